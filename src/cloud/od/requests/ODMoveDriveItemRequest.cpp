#include "cloud/od/requests/ODMoveDriveItemRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

ODMoveDriveItemRequest::ODMoveDriveItemRequest(std::string itemPath, std::string newParent, std::string newName)
    : ODRequest(std::move(itemPath), std::string()), newParent_(std::move(newParent)), newName_(std::move(newName)) {
    if (newParent_.empty() && newName_.empty())
        Refuse(response, QS_ASSERT_SOURCE("cloud/od/requests/ODMoveDriveItemRequest"), __LINE__,
               "A move names neither a new folder nor a new name");
}

std::string ODMoveDriveItemRequest::Body(const ODCredentials& credentials) const {
    BencodedDict body;
    if (!newName_.empty()) body.InsertString("name", newName_.data(), static_cast<int64_t>(newName_.size()));
    if (!newParent_.empty()) {
        BencodedDict& parent = body.InsertDict("parentReference");
        parent.InsertString("driveId", credentials.driveId.data(), static_cast<int64_t>(credentials.driveId.size()));
        parent.InsertString("path", newParent_.data(), static_cast<int64_t>(newParent_.size()));
    }
    return BencToJson(body);
}

HttpRequest ODMoveDriveItemRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_PATCH, Body(credentials), credentials);
}

bool ODMoveDriveItemRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODMoveDriveItemResponse(reply);
    return true;
}
