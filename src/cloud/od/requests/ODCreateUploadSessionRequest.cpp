#include "cloud/od/requests/ODCreateUploadSessionRequest.h"

#include <utility>

#include "cloud/od/requests/ODHandedOutAddress.h"
#include "errors/SyncErrors.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

ODCreateUploadSessionResponse::ODCreateUploadSessionResponse(const HttpServerResponse& reply) : ODResponse(reply) {
    if (IsError()) return;
    BencEntity document;
    const BencodedDict* root = ReadObject(reply, document);
    if (root == nullptr) return;
    uploadUrl = TextOf(*root, "uploadUrl");
    expiration = TimeOf(root, "expirationDateTime");
    if (!ODIsHandedOutAddress(uploadUrl)) {
        // Every range would go nowhere: the session is of no use.
        uploadUrl.clear();
        error = ErrorInfo(SE_FS_CLOUD_ERROR, "The reply of Microsoft Graph has no upload address");
        error.http_status = reply.status;
    }
}

ODCreateUploadSessionRequest::ODCreateUploadSessionRequest(std::string itemPath)
    : ODRequest(std::move(itemPath), "createUploadSession") {}

std::string ODCreateUploadSessionRequest::Body() {
    BencodedDict body;
    body.InsertDict("item").InsertCString(kConflictParam, "replace");
    return BencToJson(body);
}

HttpRequest ODCreateUploadSessionRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_POST, Body(), credentials);
}

bool ODCreateUploadSessionRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODCreateUploadSessionResponse(reply);
    return true;
}
