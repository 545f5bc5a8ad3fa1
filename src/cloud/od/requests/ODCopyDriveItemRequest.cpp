#include "cloud/od/requests/ODCopyDriveItemRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

ODCopyDriveItemRequest::ODCopyDriveItemRequest(std::string itemPath, std::string destinationParent,
                                               std::string destinationName)
    : ODRequest(std::move(itemPath), "copy"),
      destinationParent_(std::move(destinationParent)),
      destinationName_(std::move(destinationName)) {}

std::string ODCopyDriveItemRequest::Body(const ODCredentials& credentials) const {
    BencodedDict body;
    // Present also for the root: Graph would otherwise copy beside the item.
    BencodedDict& parent = body.InsertDict("parentReference");
    parent.InsertString("driveId", credentials.driveId.data(), static_cast<int64_t>(credentials.driveId.size()));
    parent.InsertString("path", destinationParent_.data(), static_cast<int64_t>(destinationParent_.size()));
    if (!destinationName_.empty())
        body.InsertString("name", destinationName_.data(), static_cast<int64_t>(destinationName_.size()));
    return BencToJson(body);
}

HttpRequest ODCopyDriveItemRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_POST, Body(credentials), credentials);
}

bool ODCopyDriveItemRequest::OnResponse(const HttpServerResponse& reply) {
    ODCopyDriveItemResponse page(reply);
    if (!page.IsError()) page.monitorUrl = reply.GetHeader("Location");
    response = std::move(page);
    return true;
}
