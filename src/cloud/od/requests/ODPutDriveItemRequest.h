#pragma once
// PUT "<item>:/content?@microsoft.graph.conflictBehavior=replace": a whole
// file in one request (an empty one too). The bytes are held once and
// copied into every attempt. The reply is the stored item; one that is no
// item object fails the request.
//
// Threads: one at a time (ODRequest).

#include <string>

#include "cloud/od/requests/ODDriveItemInfo.h"
#include "cloud/od/requests/ODRequest.h"
#include "util/memory/ByteVector.h"

class ODPutDriveItemResponse : public ODResponse {
public:
    ODPutDriveItemResponse() = default;
    explicit ODPutDriveItemResponse(const HttpServerResponse& reply);
    ODDriveItemInfo info;
};

class ODPutDriveItemRequest final : public ODRequest {
public:
    ODPutDriveItemRequest(std::string itemPath, ByteVector bytes);
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    ODPutDriveItemResponse response;

private:
    ByteVector bytes_;
};
