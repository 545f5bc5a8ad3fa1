#pragma once
// GET "<item>:/content", answered by Graph with 302 and the item's download
// address in "Location" (the HTTP client does not follow it). That address
// authorises by itself (ODDownloadRequest reads from it). A 302 is no
// error here; a reply without an absolute http(s) address fails the
// request, whatever its status.
//
// Threads: one at a time (ODRequest).

#include <string>
#include <utility>

#include "cloud/od/requests/ODRequest.h"

class ODGetDriveItemLocationResponse : public ODResponse {
public:
    ODGetDriveItemLocationResponse() = default;
    explicit ODGetDriveItemLocationResponse(const HttpServerResponse& reply);
    std::string downloadUrl;
};

class ODGetDriveItemLocationRequest final : public ODRequest {
public:
    explicit ODGetDriveItemLocationRequest(std::string itemPath) : ODRequest(std::move(itemPath), "content") {}
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    ODGetDriveItemLocationResponse response;
};
