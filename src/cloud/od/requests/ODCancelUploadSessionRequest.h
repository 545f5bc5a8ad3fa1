#pragma once
// DELETE of an upload session's address: the session and the bytes it
// holds are dropped.
//
// Threads: one at a time (ODRequest).

#include <string>
#include <utility>

#include "cloud/od/requests/ODRequest.h"

class ODCancelUploadSessionResponse : public ODResponse {
public:
    using ODResponse::ODResponse;
};

class ODCancelUploadSessionRequest final : public ODPreAuthRequest {
public:
    explicit ODCancelUploadSessionRequest(std::string uploadUrl) : ODPreAuthRequest(std::move(uploadUrl)) {}
    HttpRequest BuildPreAuthHttpRequest() override;
    bool OnResponse(const HttpServerResponse& reply) override;

    ODCancelUploadSessionResponse response;
};
