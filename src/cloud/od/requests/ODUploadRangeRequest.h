#pragma once
// PUT of one range of an upload to its session's address, with
// "Content-Range" in place of "Range" and no "Authorization". The bytes are
// held once here and copied into every attempt's HTTP request, so a
// repeated attempt sends the same range. A reply of 200 or 201 finishes
// the upload (completed); 202 asks for more.
//
// Threads: one at a time (ODRequest); the ranges of one file are sent one
// after another by its handle.

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODRequest.h"
#include "util/memory/ByteVector.h"

class ODUploadRangeResponse : public ODResponse {
public:
    ODUploadRangeResponse() = default;
    explicit ODUploadRangeResponse(const HttpServerResponse& reply);
    // This range finished the upload.
    bool completed = false;
};

class ODUploadRangeRequest final : public ODPreAuthRequest {
public:
    // totalSize: of the whole object, -1 when unknown.
    ODUploadRangeRequest(std::string uploadUrl, uint64_t firstByte, ByteVector bytes, int64_t totalSize);
    HttpRequest BuildPreAuthHttpRequest() override;
    bool OnResponse(const HttpServerResponse& reply) override;
    // "Content-Range" of the range, or none when its text is empty.
    void ApplyRange(HttpRequest& http) const override;

    // "bytes F-L", "bytes F-" when last is -1, "" when first is -1; then
    // "/T" when total is not -1 and the text is not empty.
    static std::string FormatContentRange(int64_t first, int64_t last, int64_t total);

    uint64_t GetFirstByte() const { return firstByte_; }
    uint64_t GetByteCount() const { return byteCount_; }

    ODUploadRangeResponse response;

private:
    uint64_t firstByte_;
    uint64_t byteCount_;
    ByteVector bytes_;
};
