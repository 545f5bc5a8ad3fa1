#include "cloud/od/requests/ODCreateDriveItemRequest.h"

#include "cloud/od/requests/ODDriveItemInfo.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

ODCreateDriveItemRequest::ODCreateDriveItemRequest(std::string parentPath, std::string name, int type,
                                                   int64_t modificationTime, int64_t creationTime)
    : ODRequest(std::move(parentPath), "children"),
      name_(std::move(name)),
      type_(type),
      modificationTime_(modificationTime),
      creationTime_(creationTime) {
    AddQueryParam(kConflictParam, "replace");
}

std::string ODCreateDriveItemRequest::Body() const {
    BencodedDict body;
    body.InsertString("name", name_.data(), static_cast<int64_t>(name_.size()));
    body.InsertDict(type_ == FT_DIRECTORY ? "folder" : "file");
    ODInsertFileSystemInfo(body, modificationTime_, creationTime_);
    return BencToJson(body);
}

HttpRequest ODCreateDriveItemRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_POST, Body(), credentials);
}

bool ODCreateDriveItemRequest::OnResponse(const HttpServerResponse& reply) {
    ODCreateDriveItemResponse page(reply);
    if (!page.IsError()) {
        BencEntity document;
        if (const BencodedDict* root = page.ReadObject(reply, document)) page.etag = ODResponse::TextOf(*root, "eTag");
    }
    response = std::move(page);
    return true;
}
