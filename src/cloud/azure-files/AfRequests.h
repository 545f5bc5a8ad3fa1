#pragma once
// Azure Files requests.

#include <string>

#include "cloud/CloudRequests.h"

class AfListSharesRequest final : public CloudNamesRequest {
public:
    AfListSharesRequest(std::string prefix, int32_t max, std::string marker, int flags)
        : CloudNamesRequest(std::move(prefix), max, std::move(marker)), include(flags) {}
    int include = 0;
};

// A folder of the credentials' share.
class AfListFilesRequest final : public CloudItemsRequest {
public:
    AfListFilesRequest(std::string folder, std::string namePrefix, int32_t max, std::string marker)
        : CloudItemsRequest(std::move(folder), std::move(namePrefix), max, std::move(marker)) {}
};

// The share of the connection's credentials.
class AfCreateShareRequest final : public CloudResourceRequest {};
