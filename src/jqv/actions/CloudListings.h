#pragma once
// The cloud listings behind "get_folders_list" and "get_fs_entries_list": a
// provider's buckets, containers, shares, sites or drives, or the
// sub-folders or files of a cloud folder, as resumable ListingTasks. A
// folder listing reads the resource that the path names; the credentials
// must belong to the path's region, account, project or tenant.
//
// Threads: started and resumed on the action pool's thread; every batch
// blocks it through the provider's requests and their retries.

#include <cstdint>
#include <memory>
#include <string>

#include "jqv/actions/ListingTask.h"

class BencodedDict;

enum class CloudListingKind : uint8_t {
    kTopLevel,  // "folders": what the account holds
    kFolders,
    kFiles,
};

struct CloudListingStart {
    std::unique_ptr<ListingTask> task;
    std::string error;
};

// path: normalised, beginning with "cloud:"; credentials: the request's
// "creds", copied.
CloudListingStart StartCloudListing(const std::string& path, const BencodedDict& credentials, CloudListingKind kind,
                                    uint64_t pageSize);
