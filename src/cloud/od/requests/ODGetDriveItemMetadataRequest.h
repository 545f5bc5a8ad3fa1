#pragma once
// GET of one drive item's metadata.
//
// Threads: one at a time (ODRequest).

#include <string>

#include "cloud/od/requests/ODDriveItemInfo.h"
#include "cloud/od/requests/ODRequest.h"

class ODGetDriveItemMetadataResponse : public ODResponse {
public:
    ODGetDriveItemMetadataResponse() = default;
    explicit ODGetDriveItemMetadataResponse(const HttpServerResponse& reply);
    ODDriveItemInfo info;
};

class ODGetDriveItemMetadataRequest final : public ODRequest {
public:
    static constexpr char kSelect[] = "eTag,name,size,fileSystemInfo,folder,file";

    explicit ODGetDriveItemMetadataRequest(std::string itemPath);
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    ODGetDriveItemMetadataResponse response;
};
