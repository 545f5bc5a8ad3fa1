#pragma once
// POST "<item>:/copy": a server-side copy into a parent folder of the same
// drive. Graph answers 202 with the copy monitor's address in "Location";
// ODGetCopyingStatusRequest follows it.
//
// Threads: one at a time (ODRequest).

#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODCopyDriveItemResponse : public ODResponse {
public:
    using ODResponse::ODResponse;
    // Pre-authorised: it belongs in no log line whole.
    std::string monitorUrl;
};

class ODCopyDriveItemRequest final : public ODRequest {
public:
    // destinationParent as Graph's "parentReference" "path" takes it (empty:
    // the drive's root); an empty name keeps the item's own.
    ODCopyDriveItemRequest(std::string itemPath, std::string destinationParent, std::string destinationName);
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    std::string Body(const ODCredentials& credentials) const;

    ODCopyDriveItemResponse response;

private:
    std::string destinationParent_;
    std::string destinationName_;
};
