#pragma once
// DELETE of a drive item (a folder with its contents).
//
// Threads: one at a time (ODRequest).

#include <string>
#include <utility>

#include "cloud/od/requests/ODRequest.h"

class ODDeleteDriveItemResponse : public ODResponse {
public:
    using ODResponse::ODResponse;
};

class ODDeleteDriveItemRequest final : public ODRequest {
public:
    explicit ODDeleteDriveItemRequest(std::string itemPath) : ODRequest(std::move(itemPath), std::string()) {}
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    ODDeleteDriveItemResponse response;
};
