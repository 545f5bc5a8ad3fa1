#pragma once
// PATCH of a drive item: a new name, a new parent folder, or both. A move
// with neither is the caller's mistake: refused with EINVAL, nothing sent.
//
// Threads: one at a time (ODRequest).

#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODMoveDriveItemResponse : public ODResponse {
public:
    using ODResponse::ODResponse;
};

class ODMoveDriveItemRequest final : public ODRequest {
public:
    // An empty parent keeps the item's folder, an empty name its name.
    ODMoveDriveItemRequest(std::string itemPath, std::string newParent, std::string newName);
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    std::string Body(const ODCredentials& credentials) const;

    ODMoveDriveItemResponse response;

private:
    std::string newParent_;
    std::string newName_;
};
