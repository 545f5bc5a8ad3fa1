#pragma once
// The common base of every provider's response: the reply's status turned
// into an ErrorInfo by one rule, the provider's own error code and message
// taken from an XML or JSON error body, and one log line for a failed
// exchange. That line names the error and the provider's code, never the
// body: a body may echo the canonical request and the session token.
//
// Threads: a response is built and read on one thread.

#include <string>

#include "errors/ErrorInfo.h"

class HttpServerResponse;

class CloudResponse {
public:
    CloudResponse() = default;
    explicit CloudResponse(const HttpServerResponse& reply);
    CloudResponse(const CloudResponse&) = default;
    CloudResponse(CloudResponse&&) = default;
    CloudResponse& operator=(const CloudResponse&) = default;
    CloudResponse& operator=(CloudResponse&&) = default;
    virtual ~CloudResponse() = default;

    // A system error, a code or a status outside 200..299.
    virtual bool IsError() const { return error.HasError(); }

    ErrorInfo error;
    // The provider's own error code ("NoSuchBucket"); empty when none.
    std::string providerError;
};

// The status rule alone, for callers that learn only a status: 403 is
// EACCES, 404 ENOENT, any other status outside 200..299 SE_FS_CLOUD_ERROR.
ErrorInfo CloudErrorFromStatus(int status);

// At most this many bytes of the provider's code and message reach the log.
inline constexpr size_t kCloudLogTextLimit = 256;
