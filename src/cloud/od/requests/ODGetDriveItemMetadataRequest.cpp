#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/bencoding.h"

ODGetDriveItemMetadataResponse::ODGetDriveItemMetadataResponse(const HttpServerResponse& reply) : ODResponse(reply) {
    if (IsError()) return;
    BencEntity document;
    if (const BencodedDict* root = ReadObject(reply, document)) info = ODDriveItemInfo::Read(*root);
}

ODGetDriveItemMetadataRequest::ODGetDriveItemMetadataRequest(std::string itemPath)
    : ODRequest(std::move(itemPath), std::string()) {
    AddQueryParam("$select", kSelect);
}

HttpRequest ODGetDriveItemMetadataRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool ODGetDriveItemMetadataRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODGetDriveItemMetadataResponse(reply);
    return true;
}
