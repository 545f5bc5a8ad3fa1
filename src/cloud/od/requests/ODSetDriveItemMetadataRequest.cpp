#include "cloud/od/requests/ODSetDriveItemMetadataRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

ODSetDriveItemMetadataResponse::ODSetDriveItemMetadataResponse(const HttpServerResponse& reply) : ODResponse(reply) {
    if (IsError()) return;
    BencEntity document;
    if (const BencodedDict* root = ReadObject(reply, document)) info = ODDriveItemInfo::Read(*root);
}

ODSetDriveItemMetadataRequest::ODSetDriveItemMetadataRequest(std::string itemPath, int64_t modificationTime,
                                                             int64_t creationTime)
    : ODRequest(std::move(itemPath), std::string()),
      modificationTime_(modificationTime),
      creationTime_(creationTime) {}

std::string ODSetDriveItemMetadataRequest::Body() const {
    BencodedDict body;
    ODInsertFileSystemInfo(body, modificationTime_, creationTime_);
    return BencToJson(body);
}

HttpRequest ODSetDriveItemMetadataRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_PATCH, Body(), credentials);
}

bool ODSetDriveItemMetadataRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODSetDriveItemMetadataResponse(reply);
    return true;
}
