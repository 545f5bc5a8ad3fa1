#pragma once
// The bridge of a folder kept in an Azure Blob container: the answers of an
// object store (CloudObjectFSBridge.h), block uploads of 32 KiB to 100 MiB
// parts, and the Azure Blob handles, lookups, listings and metadata records.
//
// Threads: any; the bridge holds no state but the transport it hands on.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudObjectFSBridge.h"
#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/AzFileHandle.h"
#include "cloud/azure/AzFileInfoImpl.h"
#include "cloud/azure/AzFolderHandle.h"
#include "cloud/azure/AzSymlinkHandle.h"

struct AzFSBridgeParts {
    using FileHandle = AzFileHandle;
    using FolderHandle = AzFolderHandle;
    using SymlinkHandle = AzSymlinkHandle;
    using FileInfo = AzFileInfoImpl;
    using DirectoryEnum = AzDirectoryEnumImpl;
    using Meta = AzFSMetaImpl;
    // One item, uncommitted blobs too.
    static constexpr uint32_t kProbeFlags = kAzListProbe;
    static bool IsMissingFolder(const ErrorInfo& error) {
        return error.system_error == ENOENT || error.system_error == ENAMETOOLONG;
    }
    static constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/azure/AzFSBridgeImpl");
    static constexpr int kOpenHandleLine = 61;
};

class AzFSBridgeImpl final : public CloudObjectFSBridge<AzFSBridgeParts> {
public:
    // transport: null for the agent's; tests give theirs, and every handle,
    // lookup and listing of the bridge sends through it.
    explicit AzFSBridgeImpl(std::optional<CloudTransport> transport = std::nullopt);
    ~AzFSBridgeImpl() override;

    // Hands the Azure Blob maker to the bridge factory.
    static void Install();

    StorageType GetType() const override { return StorageType::AzureBlob; }
    std::string GetFileSystemType(const std::string& path) const override;

    // ---- Limits ----
    // The parts of a block upload.
    int64_t GetMinPartSize() const override { return 32768; }
    int64_t GetMaxPartSize() const override { return 104857600; }

    // A last "." or "/" becomes "_", so does every CR and LF; the limit is
    // not applied.
    std::string TruncateName(const std::string& name, size_t limit) const override;
};
