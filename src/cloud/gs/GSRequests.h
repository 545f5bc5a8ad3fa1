#pragma once
// Google Storage requests (its XML interface with HMAC keys).

#include <string>

#include "cloud/CloudRequests.h"

class GSListBucketsRequest final : public CloudNamesRequest {};

class GSListObjectsRequest final : public CloudObjectsRequest {
public:
    GSListObjectsRequest(std::string prefix, int32_t max, std::string delimiter, std::string marker)
        : CloudObjectsRequest(std::move(prefix), max, std::move(delimiter), std::move(marker)) {}
};

// The bucket of the connection's credentials.
class GSCreateBucketRequest final : public CloudResourceRequest {};
class GSHeadBucketRequest final : public CloudResourceRequest {};
