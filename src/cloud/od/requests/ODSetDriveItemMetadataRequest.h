#pragma once
// PATCH of a drive item's times ("fileSystemInfo"); the reply is the
// changed item.
//
// Threads: one at a time (ODRequest).

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODDriveItemInfo.h"
#include "cloud/od/requests/ODRequest.h"

class ODSetDriveItemMetadataResponse : public ODResponse {
public:
    ODSetDriveItemMetadataResponse() = default;
    explicit ODSetDriveItemMetadataResponse(const HttpServerResponse& reply);
    ODDriveItemInfo info;
};

class ODSetDriveItemMetadataRequest final : public ODRequest {
public:
    // Seconds since 1970, -1: not given; with neither the body is "{}".
    ODSetDriveItemMetadataRequest(std::string itemPath, int64_t modificationTime, int64_t creationTime);
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    std::string Body() const;

    ODSetDriveItemMetadataResponse response;

private:
    int64_t modificationTime_;
    int64_t creationTime_;
};
