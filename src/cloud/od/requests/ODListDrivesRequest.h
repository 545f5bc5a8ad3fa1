#pragma once
// GET "/<root kind>/<root id>/drives": the drives of the resolved root, one
// reply (no next links followed).
//
// Threads: one at a time (ODRequest).

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/od/requests/ODRequest.h"

struct ODDriveInfo {
    std::string name;
    std::string id;
    // Seconds since 1970; -1 when absent or unreadable.
    int64_t modificationTime = -1;
    // Of "quota"; 0 when absent.
    int64_t quotaUsed = 0;
    int64_t quotaTotal = 0;
};

class ODListDrivesResponse : public ODResponse {
public:
    ODListDrivesResponse() = default;
    explicit ODListDrivesResponse(const HttpServerResponse& reply);
    std::vector<ODDriveInfo> drives;
};

class ODListDrivesRequest final : public ODRequest {
public:
    ODListDrivesRequest();
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;
    void NextPage() override;
    bool UsesDrive() const override { return false; }

    ODListDrivesResponse response;
};
