#pragma once
// A folder of an S3 bucket. S3 has no folders: the folder this agent
// creates is an empty marker object named by the folder key and "/";
// deleting removes the marker (and, recursively, every key under the
// prefix), and a folder that only exists as a prefix deletes fine. Folders
// are never opened: reads, writes, moves and time setting are not theirs.
//
// Threads: the SyncHandle rules; no mutex, no state besides the path and the
// last error; every operation makes its own connection.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cloud/CloudFolderHandle.h"
#include "cloud/s3/S3Connection.h"
#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/requests/S3ObjectRequests.h"

struct S3FolderHandleTraits {
    using Connection = S3Connection;
    using Put = S3PutObjectRequest;
    using Delete = S3DeleteObjectRequest;
    using DirectoryEnum = S3DirectoryEnumImpl;
    // Every key under the prefix, at any depth.
    static constexpr uint32_t kAllBelow = kS3ListRecursive;
    static std::string ObjectNameOf(const S3DirectoryEnumImpl& listing) {
        const S3DirectoryEntry& entry = listing.GetS3Entry();
        return entry.etag.empty() ? entry.key + "/" : entry.key;
    }
    // The record's entries; none without a record.
    static S3Metadata MarkerMetadata(const FSMeta& meta);
    static constexpr bool kDeleteRootMarker = true;
    static constexpr const char* kLogName = "S3_HANDLE";
    static constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/s3/S3FolderHandle");
    static constexpr int kSetTimesLine = 68;
};

class S3FolderHandle final : public CloudFolderHandle<S3FolderHandleTraits> {
public:
    // transport: null for the agent's (tests give theirs).
    explicit S3FolderHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt)
        : CloudFolderHandle(path, std::move(transport)) {}

    // Replaces the marker's metadata by copying it onto itself; mtime is the
    // guard time (-1: none): the copy fails (412) once the marker changed
    // after it. The size plays no part.
    WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t mtime, ErrorInfo* out = nullptr) override;

    // Not a folder's: EINVAL.
    bool Seek(uint64_t) override { return UnsupportedOperation(); }
    bool Truncate(uint64_t, ErrorInfo*) override { return UnsupportedOperation(); }
    bool Open(OpenMode, bool, int, int, bool) override { return UnsupportedOperation(); }
    uint32_t Read(void*, uint32_t) override { return Refused(); }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IOResult*) override { return Refused(); }
    uint32_t Write(const void*, uint32_t) override { return Refused(); }
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IOResult*) override { return Refused(); }
    bool CopyFrom(const std::string&, FileType) override { return UnsupportedOperation(); }

private:
    uint32_t Refused() {
        UnsupportedOperation();
        return 0;
    }
};
