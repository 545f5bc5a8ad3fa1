#pragma once
// What the cloud reply fuzzers share: a reply made of the input, and the
// exchange of a request that asks for page after page.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "net/http/HttpIncomingMessage.h"
#include "util/memory/ByteVector.h"

inline void FuzzReplyCheck(bool ok) {
    if (!ok) std::abort();
}

inline constexpr int kFuzzReplyStatuses[] = {200, 201, 202, 204, 206, 302, 400, 401,
                                             403, 404, 409, 416, 429, 500, 503, 0};

// A collect-all listing is asked again while its request says so; a reply
// that names a further page every time must still end it.
inline constexpr int kFuzzReplyMaxPages = 64;

// data[0] is the caller's, data[1] picks the status; the bytes up to the
// first NUL are header lines ("Name: value"), the rest is the body.
inline std::unique_ptr<HttpServerResponse> FuzzReplyOf(const uint8_t* data, size_t size) {
    const int status = kFuzzReplyStatuses[data[1] % (sizeof kFuzzReplyStatuses / sizeof kFuzzReplyStatuses[0])];
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t split = rest.find('\0');
    std::string_view headers = split == std::string_view::npos ? std::string_view() : rest.substr(0, split);
    const std::string_view body = split == std::string_view::npos ? rest : rest.substr(split + 1);
    auto reply = std::make_unique<HttpServerResponse>(status, std::string());
    while (!headers.empty()) {
        const size_t end = headers.find('\n');
        const std::string_view line = headers.substr(0, end);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            reply->headers.Set(line.substr(0, colon), value);
        }
        if (end == std::string_view::npos) break;
        headers.remove_prefix(end + 1);
    }
    // Exactly the input's bytes, so that a read past them is caught.
    reply->body = ByteVector(body.data(), body.size());
    return reply;
}

template <class Request>
void FuzzReplyPages(Request& request, HttpServerResponse& reply) {
    int pages = 0;
    while (!request.OnResponse(reply)) FuzzReplyCheck(++pages < kFuzzReplyMaxPages);
}
