/*
 * Gives the Azure Files requests their endpoint, service version and header formats, and leaves
 * URL building and signing to the storage base. Both body-taking forms of MakeHttpRequest end in
 * MakeStorageRequest and differ only in where the time comes from.
 */
#include "cloud/af/AfRequest.h"

#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

AfRequest::AfRequest(std::string path) : AzStorageRequest(std::move(path), kAfDefaultEndpoint, kAfServiceVersion) {}

AfRequest::~AfRequest() = default;

void AfRequest::SetTimeHeader(std::string name, int64_t seconds) {
    SetHeader(std::move(name),
              seconds == -1 ? std::string("now") : Timestamp::Format(Timestamp::FromSeconds(seconds), kTimestampIso8601));
}

void AfRequest::SetSizeHeader(std::string name, uint64_t value) { SetHeader(std::move(name), std::to_string(value)); }

AzUrl AfRequest::BuildUrl(std::string_view path, const AfCredentials& credentials) {
    return AzStorageRequest::BuildUrl(path, credentials, kAfDefaultEndpoint);
}

HttpRequest AfRequest::MakeHttpRequest(HttpMethod method, const uint8_t* body, size_t size,
                                       const AfCredentials& credentials, int64_t now) const {
    return MakeStorageRequest(method, body, size, credentials, now);
}

HttpRequest AfRequest::MakeHttpRequest(HttpMethod method, const uint8_t* body, size_t size,
                                       const AfCredentials& credentials) const {
    // Relaxed order is enough: the clock is a lone number, and no other data is read on the
    // strength of it.
    return MakeStorageRequest(method, body, size, credentials, CoreWallNow.load(std::memory_order_relaxed));
}
