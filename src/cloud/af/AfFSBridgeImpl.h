#pragma once
// The bridge of a folder kept in an Azure file share. Unlike the object
// stores, a share has folders of its own (created level by level), file
// ids, attributes and times, and names matched ignoring case; files are
// created at their final length, so the folder preallocates, and written in
// ranges of at most 4 MiB. No renames, streams, ACLs or asynchronous
// handles.
//
// Threads: any; the bridge holds no state but the transport it hands on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/CloudFSBridge.h"

class AfFSBridgeImpl final : public CloudFSBridge {
public:
    // transport: null for the agent's; tests give theirs, and every handle,
    // lookup and listing of the bridge sends through it.
    explicit AfFSBridgeImpl(std::optional<CloudTransport> transport = std::nullopt);
    ~AfFSBridgeImpl() override;

    // Hands the Azure Files maker to the bridge factory.
    static void Install();

    StorageType GetType() const override { return StorageType::AzureFiles; }
    std::string GetFileSystemType(const std::string& path) const override;

    // ---- Capabilities ----
    bool IsCaseSensitive() const override { return false; }
    bool SupportsPathByFileID() const override { return false; }
    bool CanReadNameOnDisk() const override { return false; }
    bool SupportsACL() const override { return false; }
    bool SupportsStreams() const override { return false; }
    bool SupportsRename() const override { return false; }
    bool IsLocalStorage() const override { return false; }
    bool RequiresPreallocation() const override { return true; }

    // ---- Limits ----
    // The largest range one write carries.
    int64_t GetMaxPartSize() const override { return 4194304; }
    uint64_t GetMaxPathLength() const override { return 2048; }
    uint64_t GetMaxNameLength() const override { return 255; }
    int64_t GetMaxPathDepth() const override { return 254; }

    // Each of " * / : < > ? \ | becomes "_", then the name is shortened to
    // the limit as on a local disk (the extension kept, no character split).
    std::string TruncateName(const std::string& name, size_t limit) const override;
    // The folder and every missing folder above it, level by level; a level
    // that exists as a folder counts as made.
    bool CreateFolder(const std::string& path, ErrorInfo* error) const override;

    // Types 1 and 4 give a file handle, 2 a folder handle; any other type is
    // a caller's mistake (fatal assertion).
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override;
    std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string&, AsyncIO*) const override { return nullptr; }
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override;
    // From an entry of a listing of that folder, without a request.
    SyncFileInfo GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const override;
    SyncFileInfo GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const override;
    // Null for an empty folder; one whose first page failed keeps its error.
    SyncDirectoryEnum OpenDirectoryEnum(const std::string& path) const override;

private:
    std::optional<CloudTransport> transport_;
};
