/*
 * Gives the S3 bucket and object listings request types of their own, adding no behaviour to the
 * shared cloud bases.
 */
#pragma once
// Amazon S3 requests.

#include <string>

#include "cloud/CloudRequests.h"

class S3ListBucketsRequest final : public CloudNamesRequest {};

class S3ListObjectsRequest final : public CloudObjectsRequest {
public:
    S3ListObjectsRequest(std::string prefix, int32_t maxKeys, std::string delimiter, std::string marker)
        : CloudObjectsRequest(std::move(prefix), maxKeys, std::move(delimiter), std::move(marker)) {}
};
