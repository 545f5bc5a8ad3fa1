#pragma once
// The bridge of a folder kept in an Azure Blob container: the answers of an
// object store (no folders of its own, no renames, no ids, metadata kept
// with each blob, whole blobs only, block uploads of 32 KiB to 100 MiB
// parts) and the Azure Blob handles, lookups, listings and metadata records.
//
// Threads: any; the bridge holds no state but the transport it hands on.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cloud/CloudConnection.h"
#include "cloud/CloudFSBridge.h"

class AzFSBridgeImpl final : public CloudFSBridge {
public:
    // transport: null for the agent's; tests give theirs, and every handle,
    // lookup and listing of the bridge sends through it.
    explicit AzFSBridgeImpl(std::optional<CloudTransport> transport = std::nullopt)
        : transport_(std::move(transport)) {}
    ~AzFSBridgeImpl() override;

    // Hands the Azure Blob maker to the bridge factory.
    static void Install();

    StorageType GetType() const override { return StorageType::AzureBlob; }
    std::string GetFileSystemType(const std::string& path) const override;

    // ---- Capabilities ----
    bool IsCaseSensitive() const override { return true; }
    bool UsesVirtualFolders() const override { return true; }
    bool SupportsFolders() const override { return false; }
    bool SupportsSymlinks() const override { return true; }
    bool CanFollowSymlinks() const override { return false; }
    bool StoresSymlinksAsFiles() const override { return true; }
    bool SupportsFileID() const override { return false; }
    bool SupportsPathByFileID() const override { return false; }
    bool CanReadNameOnDisk() const override { return false; }
    bool SupportsACL() const override { return false; }
    bool SupportsStreams() const override { return false; }
    bool SupportsRename() const override { return false; }
    bool SupportsFSMeta() const override { return true; }
    bool FSMetaWriteChangesMTime() const override { return true; }
    bool NoPartialFiles() const override { return true; }
    bool IsLocalStorage() const override { return false; }
    bool RequiresPreallocation() const override { return false; }
    bool SupportsFileAttributes() const override { return false; }
    bool SupportsUnbufferedIO() const override { return false; }

    // ---- Limits ----
    // The parts of a block upload.
    int64_t GetMinPartSize() const override { return 32768; }
    int64_t GetMaxPartSize() const override { return 104857600; }
    int64_t GetMaxPartCount() const override { return 10000; }
    uint64_t GetMaxPathLength() const override { return 1024; }
    uint64_t GetMaxNameLength() const override { return 1024; }
    int64_t GetMaxPathDepth() const override { return -1; }

    // A last "." or "/" becomes "_", so does every CR and LF; the limit is
    // not applied.
    std::string TruncateName(const std::string& name, size_t limit) const override;
    // A probe listing (one item, uncommitted blobs too): nothing listed, or
    // no such folder, is empty; a listed blob is not; another failure is
    // copied into error and answers false.
    bool IsFolderEmpty(const std::string& path, ErrorInfo* error) const override;

    // Types 1 and 4 give a file handle, 2 a folder handle, 3 a link handle;
    // any other type is a caller's mistake (fatal assertion).
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override;
    // No asynchronous handles: null.
    std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string& path, AsyncIO* owner) const override;
    // Looks the path up at once.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override;
    // From an entry of an Azure Blob listing of that folder, without a request.
    SyncFileInfo GetFileInfoForEntry(const std::string& folderPath, const struct dirent* entry) const override;
    // The handle's path, looked up with flags 0.
    SyncFileInfo GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const override;
    SyncDirectoryEnum OpenDirectoryEnum(const std::string& path) const override;
    SyncDirectoryEnum OpenDirectoryEnumWithFlags(const std::string& path, uint32_t flags) const override;
    FSMeta CreateFSMeta() const override;
    FSMeta CreateFSMetaFromAttributes(const FSMetaImplBase::Attributes& attributes,
                                      const ShareContext& context) const override;

private:
    std::optional<CloudTransport> transport_;
};
