#pragma once
// GET of a download address Graph handed out, with "Range" for length
// bytes from offset (the whole file for length 0) and no "Authorization".
// A good reply is 200 (the whole file) or 206 whose "Content-Range" starts
// at the offset asked for and spans the body, no longer than asked for;
// anything else fails the request (the bytes are never taken for another
// range). An expired address answers 401.
//
// Threads: one at a time (ODRequest).

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODRequest.h"
#include "util/memory/ByteVector.h"

class ODDownloadResponse : public ODResponse {
public:
    ODDownloadResponse() = default;
    // offset, length: the range asked for (length 0: the whole file).
    ODDownloadResponse(const HttpServerResponse& reply, uint64_t offset, uint64_t length);
    // The reply's body; the status is in error.http_status.
    ByteVector bytes;
};

class ODDownloadRequest final : public ODPreAuthRequest {
public:
    ODDownloadRequest(std::string downloadUrl, uint64_t offset, uint64_t length);
    HttpRequest BuildPreAuthHttpRequest() override;
    bool OnResponse(const HttpServerResponse& reply) override;

    ODDownloadResponse response;
};
