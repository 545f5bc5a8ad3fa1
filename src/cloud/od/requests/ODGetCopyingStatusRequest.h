#pragma once
// GET of a copy monitor's address: how far a server-side copy got.
//
// Threads: one at a time (ODRequest).

#include <cstdint>
#include <string>
#include <utility>

#include "cloud/od/requests/ODDriveItemInfo.h"
#include "cloud/od/requests/ODRequest.h"

class ODGetCopyingStatusResponse : public ODResponse {
public:
    ODGetCopyingStatusResponse() = default;
    // "status" and "percentageComplete" (a number, truncated toward zero,
    // kept within 0..100; 0 when absent).
    explicit ODGetCopyingStatusResponse(const HttpServerResponse& reply);
    uint8_t percentage = 0;
    ODCopyStatus status = kODCopyNotStarted;
};

class ODGetCopyingStatusRequest final : public ODPreAuthRequest {
public:
    explicit ODGetCopyingStatusRequest(std::string monitorUrl) : ODPreAuthRequest(std::move(monitorUrl)) {}
    HttpRequest BuildPreAuthHttpRequest() override;
    bool OnResponse(const HttpServerResponse& reply) override;

    ODGetCopyingStatusResponse response;
    // The last reply's, as in the response.
    uint8_t percentage = 0;
    ODCopyStatus status = kODCopyNotStarted;
};
