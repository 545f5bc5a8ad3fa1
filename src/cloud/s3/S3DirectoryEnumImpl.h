#pragma once
// The listing of a folder in an S3 bucket. S3 has no folders: a folder is a
// key prefix ending in "/", sometimes with a marker object whose key is the
// prefix itself. The listing asks for the keys under the folder's prefix
// page by page, turns keys and common prefixes into files, folders and
// links, and, when asked for details, fetches each entry's metadata with
// HEAD requests (all of a page in flight at once) and the targets of small
// links with GETs. Keys the folder cannot hold as paths (CloudKeyNames.h) are
// left out with a log line and counted.
//
// Threads: used by one thread at a time (its consumer's); its HEADs and GETs
// run on the connection's HTTP pool while it waits for them in order.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudDirectoryEnum.h"
#include "cloud/CloudHandle.h"
#include "cloud/s3/S3Connection.h"
#include "errors/ErrorInfo.h"
#include "fs/util/FileInfo.h"

// The longest link target (CloudHandle.h).
inline constexpr uint64_t kS3MaxLinkSize = kCloudMaxLinkSize;
inline constexpr const char* kS3LinkTooLongText = kCloudLinkTooLongText;

// Listing flags, any combination.
enum : uint32_t {
    // Pages of 16 keys; a HEAD for every file (and every folder's marker).
    kS3ListFileDetails = 0x2,
    // A HEAD for every folder's marker object.
    kS3ListFolderDetails = 0x4,
    // Pages of one key (only the first entry is wanted); before 0x2.
    kS3ListFirstOnly = 0x8,
    // Every key under the prefix at any depth, without a delimiter.
    kS3ListRecursive = 0x10,
};

struct S3DirectoryEntry {
    // The full object key, without a trailing "/".
    std::string key;
    // Empty for a folder.
    std::string etag;
    // As listed; -1 when the listing gave none.
    int64_t modificationTime = -1;
    uint64_t size = 0;
    // User metadata from a successful HEAD, names without "x-amz-meta-";
    // null when none was made or it failed.
    std::shared_ptr<std::vector<std::pair<std::string, std::string>>> metadata;
    // Detailed listings, folders only: whether an object key + "/" exists.
    std::optional<bool> folderMarker;
    // Detailed listings: the content of a link object of at most
    // kS3MaxLinkSize bytes.
    std::optional<std::string> linkTarget;
    // A link object longer than kS3MaxLinkSize: still a link, never a file,
    // whose information carries SE_FS_INVALID_SYMLINK.
    bool linkTooLong = false;

    // Folder (empty ETag), link (a non-empty target, or too long to read),
    // else file.
    FileType GetType() const;
};

class S3DirectoryEnumImpl final
    : public CloudDirectoryEnum<S3DirectoryEntry, S3Connection, &S3DirectoryEntry::key> {
public:
    // path: a cloud path of the folder (a bucket's root too); the first
    // page is fetched here. Never fails: an error is kept for GetError and
    // IsValid. transport: null for the agent's (tests give theirs).
    S3DirectoryEnumImpl(const std::string& path, uint32_t flags,
                        std::optional<CloudTransport> transport = std::nullopt);
    ~S3DirectoryEnumImpl() override;

    // Only while an entry is waiting.
    const S3DirectoryEntry& GetS3Entry() const { return entries_.front(); }
    // Keys left out so far because the folder cannot hold them as paths.
    uint64_t GetSkippedKeys() const { return skippedKeys_; }

private:
    bool FetchPage() override;
    // The HEADs and GETs of a detailed page; false when one failed.
    bool AddDetailed(std::vector<S3DirectoryEntry>&& page);

    // Whether the continuation is a version-2 token (a version-1 marker is
    // a key).
    bool continuationIsToken_ = false;
    uint64_t skippedKeys_ = 0;
};
