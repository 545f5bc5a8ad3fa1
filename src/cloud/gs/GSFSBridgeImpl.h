#pragma once
// The bridge of a folder kept in a Google Storage bucket: the answers of an
// object store (CloudObjectFSBridge.h), multipart uploads of parts of at
// least 5 MiB, UTF-8 names, and the Google Storage handles, lookups,
// listings and metadata records.
//
// Threads: any; the bridge holds no state but the transport it hands on.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudObjectFSBridge.h"
#include "cloud/gs/GSDirectoryEnumImpl.h"
#include "cloud/gs/GSFSMetaImpl.h"
#include "cloud/gs/GSFileHandle.h"
#include "cloud/gs/GSFileInfoImpl.h"
#include "cloud/gs/GSFolderHandle.h"
#include "cloud/gs/GSSymlinkHandle.h"

struct GSFSBridgeParts {
    using FileHandle = GSFileHandle;
    using FolderHandle = GSFolderHandle;
    using SymlinkHandle = GSSymlinkHandle;
    using FileInfo = GSFileInfoImpl;
    using DirectoryEnum = GSDirectoryEnumImpl;
    using Meta = GSFSMetaImpl;
    // One name asked for.
    static constexpr uint32_t kProbeFlags = kGSListFirstOnly;
    static bool IsMissingFolder(const ErrorInfo& error) { return error.IsNoSuchFile(); }
    static constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/gs/GSFSBridgeImpl");
    static constexpr int kOpenHandleLine = 72;
};

class GSFSBridgeImpl final : public CloudObjectFSBridge<GSFSBridgeParts> {
public:
    // transport: null for the agent's; tests give theirs, and every handle,
    // lookup and listing of the bridge sends through it.
    explicit GSFSBridgeImpl(std::optional<CloudTransport> transport = std::nullopt);
    ~GSFSBridgeImpl() override;

    // Hands the Google Storage maker to the bridge factory.
    static void Install();

    StorageType GetType() const override { return StorageType::GoogleStorage; }
    std::string GetFileSystemType(const std::string& path) const override;

    // ---- Limits ----
    // Every part of a multipart upload but the last.
    int64_t GetMinPartSize() const override { return 5242880; }
    bool RequiresUtf8Names() const override { return true; }

    // Every CR and LF becomes "_"; the limit is not applied.
    std::string TruncateName(const std::string& name, size_t limit) const override;
};
