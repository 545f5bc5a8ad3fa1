#pragma once
// The listing of a folder in an Azure Blob container. A container has no
// folders: a folder is a blob-name prefix ending in "/", sometimes with a
// zero-length marker blob named by the prefix itself, which carries the
// folder's metadata; a link is a blob whose metadata marks it as one and
// whose content is the target. The listing asks for one level at a time
// ("/" as delimiter) page by page; in full mode it looks up every listed
// folder's marker and reads every short link, all of a page in flight at
// once. Names the folder cannot hold as paths (CloudKeyNames.h) are left
// out with a log line.
//
// Threads: used by one thread at a time (its consumer's); its lookups run
// on the connection's HTTP pool while it waits for them in order.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudDirectoryEnum.h"
#include "cloud/CloudHandle.h"
#include "cloud/azure/AzConnection.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "errors/ErrorInfo.h"
#include "fs/util/FileInfo.h"

// The longest link target (CloudHandle.h).
inline constexpr uint64_t kAzMaxLinkSize = kCloudMaxLinkSize;
inline constexpr const char* kAzLinkTooLongText = kCloudLinkTooLongText;

// Listing flags, any combination.
enum : uint32_t {
    // Each blob's metadata comes with the listing.
    kAzListMetadata = 0x2,
    // Full mode: every folder's marker blob is looked up and the target of
    // every link of at most kAzMaxLinkSize bytes is read.
    kAzListFull = 0x4,
    // Probe: pages of one item, uncommitted blobs included.
    kAzListProbe = 0x8,
    // Every blob below the prefix at any depth, without a delimiter.
    kAzListFlat = 0x10,
};

struct AzDirectoryEntry {
    // The full blob name; a folder's without its trailing "/".
    std::string name;
    // Without quotes; empty for a virtual folder.
    std::string etag;
    // Seconds since 1970 (UTC); -1 when the listing gave none.
    int64_t lastModified = -1;
    uint64_t size = 0;
    // The blob's metadata pairs (the marker's for a folder in full
    // mode); null when none came.
    std::shared_ptr<const AzMetadataPairs> metadata;
    // A virtual folder, or a blob whose name ends in "/".
    bool folder = false;
    // Full mode, folders only: whether the marker blob exists.
    std::optional<bool> markerState;
    // Full mode, links of at most kAzMaxLinkSize bytes: the content.
    std::optional<std::string> linkTarget;
    // Full mode: a link longer than kAzMaxLinkSize; still a link, whose
    // information carries SE_FS_INVALID_SYMLINK.
    bool linkTooLong = false;

    // Folder; link (a non-empty target, or too long to read); else file.
    FileType GetType() const;
};

class AzDirectoryEnumImpl final
    : public CloudDirectoryEnum<AzDirectoryEntry, AzConnection, &AzDirectoryEntry::name> {
public:
    using Entry = AzDirectoryEntry;

    // path: a cloud path of the folder (the container's root too); the
    // first page is fetched here. Never fails: an error is kept for
    // GetError and IsValid. transport: null for the agent's (tests give
    // theirs).
    AzDirectoryEnumImpl(const std::string& path, uint32_t flags,
                        std::optional<CloudTransport> transport = std::nullopt);
    ~AzDirectoryEnumImpl() override;

    // Only while an entry is waiting.
    const Entry& GetAzEntry() const { return entries_.front(); }
    // Names left out so far because the folder cannot hold them as paths.
    uint64_t GetSkippedNames() const { return skippedNames_; }

private:
    bool FetchPage() override;
    // The marker lookups and link reads of a full-mode page; false when one
    // failed.
    bool AddFull(std::vector<Entry>&& page);

    uint64_t skippedNames_ = 0;
};
