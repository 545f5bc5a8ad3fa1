#pragma once
// POST "<item>:/createUploadSession": an upload session for an item of the
// drive, replacing an item of that name when the last range arrives. The
// reply's "uploadUrl" is where the ranges go (ODUploadRangeRequest); it
// authorises by itself, so it is never logged whole. A good reply without
// an absolute "uploadUrl" fails the request.
//
// Threads: one at a time (ODRequest).

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODCreateUploadSessionResponse : public ODResponse {
public:
    ODCreateUploadSessionResponse() = default;
    explicit ODCreateUploadSessionResponse(const HttpServerResponse& reply);
    std::string uploadUrl;
    // Seconds since 1970 of "expirationDateTime"; -1 when absent.
    int64_t expiration = -1;
};

class ODCreateUploadSessionRequest final : public ODRequest {
public:
    explicit ODCreateUploadSessionRequest(std::string itemPath);
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    // {"item":{"@microsoft.graph.conflictBehavior":"replace"}}
    static std::string Body();

    ODCreateUploadSessionResponse response;
};
