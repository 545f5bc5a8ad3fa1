#include "cloud/od/requests/ODPutDriveItemRequest.h"

#include <utility>

#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/bencoding.h"

ODPutDriveItemResponse::ODPutDriveItemResponse(const HttpServerResponse& reply) : ODResponse(reply) {
    if (IsError()) return;
    BencEntity document;
    if (const BencodedDict* root = ReadObject(reply, document)) info = ODDriveItemInfo::Read(*root);
}

ODPutDriveItemRequest::ODPutDriveItemRequest(std::string itemPath, ByteVector bytes)
    : ODRequest(std::move(itemPath), "content"), bytes_(std::move(bytes)) {
    AddQueryParam(kConflictParam, "replace");
}

HttpRequest ODPutDriveItemRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_PUT, bytes_.data(), bytes_.size(), credentials, CONTENT_TYPE_OCTET_STREAM);
}

bool ODPutDriveItemRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODPutDriveItemResponse(reply);
    return true;
}
