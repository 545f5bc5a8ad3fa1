#pragma once
// The bridge of a folder kept in an S3 bucket (or an S3-compatible
// endpoint): the answers of an object store (CloudObjectFSBridge.h) with
// the S3 handles, lookups, listings and metadata records.
//
// Threads: any; the bridge holds no state but the transport it hands on.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudObjectFSBridge.h"
#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/S3FileHandle.h"
#include "cloud/s3/S3FileInfoImpl.h"
#include "cloud/s3/S3FolderHandle.h"
#include "cloud/s3/S3SymlinkHandle.h"

struct S3FSBridgeParts {
    using FileHandle = S3FileHandle;
    using FolderHandle = S3FolderHandle;
    using SymlinkHandle = S3SymlinkHandle;
    using FileInfo = S3FileInfoImpl;
    using DirectoryEnum = S3DirectoryEnumImpl;
    using Meta = S3FSMetaImpl;
    // One key asked for.
    static constexpr uint32_t kProbeFlags = kS3ListFirstOnly;
    static bool IsMissingFolder(const ErrorInfo& error) {
        return error.system_error == 2 || error.system_error == 63;
    }
    static constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/s3/S3FSBridgeImpl");
    static constexpr int kOpenHandleLine = 38;
};

class S3FSBridgeImpl final : public CloudObjectFSBridge<S3FSBridgeParts> {
public:
    // transport: null for the agent's; tests give theirs, and every handle,
    // lookup and listing of the bridge sends through it.
    explicit S3FSBridgeImpl(std::optional<CloudTransport> transport = std::nullopt);
    ~S3FSBridgeImpl() override;

    // Hands the S3 maker to the bridge factory.
    static void Install();

    StorageType GetType() const override { return StorageType::S3; }
    std::string GetFileSystemType(const std::string& path) const override;

    // ---- Limits ----
    int64_t GetMinPartSize() const override { return 5242880; }
    bool RequiresUtf8Names() const override { return true; }

    std::string TruncateName(const std::string& name, size_t limit) const override;
};
