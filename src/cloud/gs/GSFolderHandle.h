#pragma once
// A folder of a Google Storage bucket. A bucket has no folders: the folder
// this agent creates is an empty marker object named by the folder's path
// and "/", which carries the folder's metadata; deleting removes the marker
// (and, recursively, every object below it), and a folder that only exists
// as a prefix deletes fine. The bucket's root has no marker: deleting it
// removes what is below it and never the bucket. Folders are never opened:
// reads, writes and copies answer 0 or false and set no error.
//
// Threads: the SyncHandle rules; no mutex, no state besides the path and the
// last error; every operation makes its own connection.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cloud/CloudFolderHandle.h"
#include "cloud/gs/GSConnection.h"
#include "cloud/gs/GSDirectoryEnumImpl.h"
#include "cloud/gs/GSFSMetaImpl.h"
#include "cloud/gs/requests/GSObjectRequests.h"

struct GSFolderHandleTraits {
    using Connection = GSConnection;
    using Put = GSPutObjectRequest;
    using Delete = GSDeleteObjectRequest;
    using DirectoryEnum = GSDirectoryEnumImpl;
    // Every object below the folder, at any depth.
    static constexpr uint32_t kAllBelow = kGSListRecursive;
    static std::string ObjectNameOf(const GSDirectoryEnumImpl& listing) {
        const GSDirectoryEnumImpl::Entry& entry = listing.GetGSEntry();
        return entry.etag.empty() ? entry.name + "/" : entry.name;
    }
    // The record's entries; none without a record.
    static GSMetadata MarkerMetadata(const FSMeta& meta) { return GSRequestMetadataOf(meta).value_or(GSMetadata()); }
    // An empty name addresses the bucket itself.
    static constexpr bool kDeleteRootMarker = false;
    static constexpr const char* kLogName = "GS_HANDLE";
    static constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/gs/GSFolderHandle");
    static constexpr int kSetTimesLine = 71;
};

class GSFolderHandle final : public CloudFolderHandle<GSFolderHandleTraits> {
public:
    // transport: null for the agent's (tests give theirs).
    explicit GSFolderHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt)
        : CloudFolderHandle(path, std::move(transport)) {}

    // Replaces the marker's metadata, where lookups and listings read it
    // (never an object named like the folder, which may be a file), by
    // copying it onto itself; mtime is the guard time (UINT64_MAX: none):
    // the copy fails (412) once the marker changed after it. The size plays
    // no part. The bucket's root keeps no metadata: refused (EINVAL)
    // without a request.
    WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t mtime, ErrorInfo* out = nullptr) override;
};
