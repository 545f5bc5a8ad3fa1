#pragma once
// OneDrive and SharePoint requests through Microsoft Graph.

#include <cstdint>
#include <string>

#include "cloud/CloudRequests.h"

class ODListSitesRequest final : public CloudNamesRequest {
public:
    // pageSize -1: none; an empty skip token is not sent.
    ODListSitesRequest(int32_t pageSize, std::string skipToken)
        : CloudNamesRequest(std::string(), pageSize, std::move(skipToken)) {}
};

// The drives of the credentials' root.
class ODListDrivesRequest final : public CloudNamesRequest {};

// The items of a folder of the credentials' drive.
class ODListDriveItemsRequest final : public CloudItemsRequest {
public:
    ODListDriveItemsRequest(std::string path, int32_t pageSize, std::string skipToken)
        : CloudItemsRequest(std::move(path), std::string(), pageSize, std::move(skipToken)) {}
};

// An item named `name` among the children of `parent` in the credentials'
// drive, replacing one of the same name; times -1: none.
class ODCreateDriveItemRequest final : public CloudRequest {
public:
    ODCreateDriveItemRequest(std::string parentPath, std::string itemName, int itemKind, int64_t created,
                             int64_t modified)
        : parent(std::move(parentPath)), name(std::move(itemName)), kind(itemKind), ctime(created), mtime(modified) {}
    std::string parent;
    std::string name;
    int kind;
    int64_t ctime;
    int64_t mtime;
};
