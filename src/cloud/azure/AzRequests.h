#pragma once
// Azure Blob storage requests.

#include <string>

#include "cloud/CloudRequests.h"

class AzListContainersRequest final : public CloudNamesRequest {
public:
    // max 1 to 999 is sent, 1000 and -1 send none; flags: what else to
    // include, 0 names only.
    AzListContainersRequest(std::string prefix, int32_t max, std::string marker, int flags)
        : CloudNamesRequest(std::move(prefix), max, std::move(marker)), include(flags) {}
    int include = 0;
};

class AzListBlobsRequest final : public CloudObjectsRequest {
public:
    AzListBlobsRequest(std::string prefix, int32_t max, std::string delimiter, std::string marker, int flags)
        : CloudObjectsRequest(std::move(prefix), max, std::move(delimiter), std::move(marker)), include(flags) {}
    int include = 0;
};

// The container of the connection's credentials.
class AzCreateContainerRequest final : public CloudResourceRequest {};
class AzGetContainerPropertiesRequest final : public CloudResourceRequest {};
