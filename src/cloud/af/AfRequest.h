#pragma once
// The base of every Azure Files REST request: the path of a file or
// directory inside the share, and what the Azure Blob requests share with
// it (range, query parameters, headers, URL, Shared Key or SAS). Subclasses
// add their parameters, choose method and body, and read the reply into the
// response they embed.
//
// The connection drives a request: Reset before every repeated attempt,
// then BuildHttpRequest, send, OnResponse, again while OnResponse returns
// false (the next page of a listing). Every build stamps "x-ms-date" afresh
// and signs again.
//
// Threads: a request is used by one thread at a time (the one running the
// exchange). Building reads the core's wall clock without a lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/azure/AzRequest.h"

struct AfCredentials;

inline constexpr std::string_view kAfServiceVersion = "2019-07-07";

// The response base of the Azure Files family.
class AfResponse : public CloudResponse {
public:
    AfResponse() = default;
    explicit AfResponse(const HttpServerResponse& reply) : CloudResponse(reply) {}
};

class AfRequest : public AzStorageRequest {
public:
    // The path inside the share, unencoded, "/"-separated, no leading "/";
    // empty for the share and the account.
    explicit AfRequest(std::string path);
    virtual ~AfRequest();

    virtual HttpRequest BuildHttpRequest(const AfCredentials& credentials) = 0;
    // True when the exchange is complete, false to build and send again.
    virtual bool OnResponse(HttpServerResponse& reply) = 0;
    // Before every repeated attempt: forget what earlier attempts gathered.
    virtual void Reset() {}

    // "now" for -1, else "2021-03-04T05:06:07.0000000Z".
    void SetTimeHeader(std::string name, int64_t seconds);
    void SetSizeHeader(std::string name, uint64_t value);

    static AzUrl BuildUrl(std::string_view path, const AfCredentials& credentials);

    // The complete request at the given time (seconds since 1970 UTC), with
    // a copy of `size` bytes from `body`.
    HttpRequest MakeHttpRequest(HttpMethod method, const uint8_t* body, size_t size, const AfCredentials& credentials,
                                int64_t now) const;
    // At the core's wall-clock time.
    HttpRequest MakeHttpRequest(HttpMethod method, const uint8_t* body, size_t size,
                                const AfCredentials& credentials) const;
    HttpRequest MakeHttpRequest(HttpMethod method, const AfCredentials& credentials) const {
        return MakeHttpRequest(method, nullptr, 0, credentials);
    }
};
