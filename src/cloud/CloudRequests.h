#pragma once
// The shapes that the providers' requests share: a list of names (buckets,
// containers, shares, sites, drives), a list of objects with entity tags
// under a prefix and delimiter, a list of folder items with their kinds,
// and a request about the credentials' resource itself. Every list comes
// with the provider's marker for the next one (empty at the end).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudConnection.h"

class CloudNamesRequest : public CloudRequest {
public:
    // maxResults -1: the provider's own page size; an empty marker is not sent.
    std::string prefix;
    int32_t maxResults = -1;
    std::string marker;

    std::vector<std::string> names;
    std::string nextMarker;

protected:
    CloudNamesRequest() = default;
    CloudNamesRequest(std::string namePrefix, int32_t max, std::string from)
        : prefix(std::move(namePrefix)), maxResults(max), marker(std::move(from)) {}
};

class CloudObjectsRequest : public CloudRequest {
public:
    struct Entry {
        // Common prefixes: without their trailing delimiter, empty tag.
        std::string name;
        std::string tag;
    };
    std::string prefix;
    int32_t maxResults = -1;
    std::string delimiter;
    std::string marker;

    std::vector<Entry> entries;
    std::string nextMarker;

protected:
    CloudObjectsRequest(std::string under, int32_t max, std::string delim, std::string from)
        : prefix(std::move(under)), maxResults(max), delimiter(std::move(delim)), marker(std::move(from)) {}
};

// FileType of a folder item.
inline constexpr int kCloudItemFolder = 2;

class CloudItemsRequest : public CloudRequest {
public:
    struct Item {
        std::string name;
        int kind = 0;
    };
    std::string folder;
    std::string namePrefix;
    int32_t maxResults = -1;
    std::string marker;

    std::vector<Item> items;
    std::string nextMarker;

protected:
    CloudItemsRequest(std::string in, std::string prefix, int32_t max, std::string from)
        : folder(std::move(in)), namePrefix(std::move(prefix)), maxResults(max), marker(std::move(from)) {}
};

// Creates or checks the bucket, container or share of the credentials.
class CloudResourceRequest : public CloudRequest {
protected:
    CloudResourceRequest() = default;
};
