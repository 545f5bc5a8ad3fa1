#include "cloud/od/requests/ODListDrivesRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/bencoding.h"

ODListDrivesResponse::ODListDrivesResponse(const HttpServerResponse& reply) : ODResponse(reply) {
    if (IsError()) return;
    BencEntity document;
    const BencodedDict* root = ReadObject(reply, document);
    if (root == nullptr) return;
    const BencodedList* values = ListOf(*root, "value");
    if (values == nullptr) return;
    for (size_t i = 0; i < values->GetCount(); ++i) {
        const BencodedDict* value = values->GetDict(i);
        if (value == nullptr) continue;
        ODDriveInfo drive;
        drive.name = TextOf(*value, "name");
        drive.id = TextOf(*value, "id");
        drive.modificationTime = TimeOf(value, "lastModifiedDateTime");
        if (const BencodedDict* quota = DictOf(*value, "quota")) {
            drive.quotaUsed = IntOf(*quota, "used");
            drive.quotaTotal = IntOf(*quota, "total");
        }
        drives.push_back(std::move(drive));
    }
}

ODListDrivesRequest::ODListDrivesRequest() : ODRequest(std::string(), "drives") {
    AddQueryParam("$select", "id,name,lastModifiedDateTime,quota");
}

HttpRequest ODListDrivesRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool ODListDrivesRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODListDrivesResponse(reply);
    return true;
}

void ODListDrivesRequest::NextPage() { response = ODListDrivesResponse(); }
