#pragma once
// The listing of a folder in a Google Storage bucket. A bucket has no
// folders: a folder is a name prefix ending in "/", sometimes with an empty
// marker object named by the prefix itself, which carries the folder's
// metadata. The listing asks for the names under the folder's prefix page
// by page ("/" as delimiter: objects give files, common prefixes folders),
// and, when asked for details, fetches the metadata of every object and
// folder marker with Head Object requests (all of a page in flight at
// once) and the targets of small links. Names the folder cannot hold as
// paths (CloudKeyNames.h) are left out with a log line.
//
// Threads: used by one thread at a time (its consumer's); its lookups run
// on the connection's HTTP pool while it waits for them in order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudDirectoryEnum.h"
#include "cloud/CloudHandle.h"
#include "cloud/gs/GSConnection.h"
#include "fs/util/FileInfo.h"

// Listing flags, any combination.
enum : uint32_t {
    // Pages of 16 names; the metadata of every object (and every folder's
    // marker) is looked up.
    kGSListMetadata = 0x2,
    // Every folder's marker is looked up, also without kGSListMetadata.
    kGSListDetailed = 0x4,
    // Pages of one name (only the first entry is wanted); before 0x2.
    kGSListFirstOnly = 0x8,
    // Every object below the prefix at any depth, without a delimiter.
    kGSListRecursive = 0x10,
};

struct GSDirectoryEntry {
    // The full object name, without a trailing "/".
    std::string name;
    // Without quotes; empty for a folder.
    std::string etag;
    // As listed, seconds since 1970 (UTC); -1 when the listing gave none.
    int64_t modificationTime = -1;
    uint64_t size = 0;
    // The user metadata of the object (the marker's for a folder) as its
    // lookup gave it; null when none was made.
    std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> metadata;
    // Detailed listings, folders only: whether the marker object exists.
    bool markerFound = false;
    bool listedFolder = false;
    // Detailed listings: the content of a link of at most kCloudMaxLinkSize
    // bytes.
    std::optional<std::string> linkTarget;
    // A link longer than kCloudMaxLinkSize: still a link, never a file,
    // whose information carries SE_FS_INVALID_SYMLINK.
    bool linkTooLong = false;

    // Folder (empty ETag); link (a non-empty target, or too long to read);
    // else file.
    FileType GetType() const;
};

class GSDirectoryEnumImpl final
    : public CloudDirectoryEnum<GSDirectoryEntry, GSConnection, &GSDirectoryEntry::name> {
public:
    using Entry = GSDirectoryEntry;

    // path: a cloud path of the folder (the bucket's root too); the first
    // page is fetched here. Never fails: an error is kept for GetError and
    // IsValid. transport: null for the agent's (tests give theirs).
    GSDirectoryEnumImpl(const std::string& path, uint32_t flags,
                        std::optional<CloudTransport> transport = std::nullopt);
    ~GSDirectoryEnumImpl() override;

    // Only while an entry is waiting.
    const Entry& GetGSEntry() const { return entries_.front(); }
    // Names left out so far because the folder cannot hold them as paths.
    uint64_t GetSkippedNames() const { return skippedNames_; }

private:
    bool FetchPage() override;
    // The lookups and link reads of a detailed page; false when one failed.
    bool AddDetailed(std::vector<Entry>&& page);

    uint64_t skippedNames_ = 0;
};
