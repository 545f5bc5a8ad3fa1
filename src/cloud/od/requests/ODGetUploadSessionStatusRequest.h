#pragma once
// GET of an upload session's address: how far the service got
// ("nextExpectedRanges") and until when the session lives. A session the
// service no longer has answers 404 (ErrorInfo::IsNoSuchFile) or 401.
//
// Threads: one at a time (ODRequest).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/od/requests/ODRequest.h"

class ODGetUploadSessionStatusResponse : public ODResponse {
public:
    ODGetUploadSessionStatusResponse() = default;
    explicit ODGetUploadSessionStatusResponse(const HttpServerResponse& reply);
    // Seconds since 1970 of "expirationDateTime"; -1 when absent.
    int64_t expiration = -1;
    // (first byte, last byte) of each "F-L" text in reply order; the last
    // byte is 0 for an open range "F-". A text with more than one "-" is
    // reported (not fatal) and read from its first two pieces; elements
    // that are no text are left out.
    std::vector<std::pair<uint64_t, uint64_t>> expectedRanges;
};

class ODGetUploadSessionStatusRequest final : public ODPreAuthRequest {
public:
    explicit ODGetUploadSessionStatusRequest(std::string uploadUrl) : ODPreAuthRequest(std::move(uploadUrl)) {}
    HttpRequest BuildPreAuthHttpRequest() override;
    bool OnResponse(const HttpServerResponse& reply) override;

    ODGetUploadSessionStatusResponse response;
};
