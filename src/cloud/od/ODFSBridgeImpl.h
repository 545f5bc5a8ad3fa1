#pragma once
// The bridge of a folder kept in a OneDrive or SharePoint drive through
// Microsoft Graph. Folders are real items (created level by level), an
// item is moved or renamed with one request, and a file reaches the drive
// whole or through an upload session whose ranges must arrive in order,
// in parts of 5 MiB to 60 MiB. No file ids, ACLs, streams or asynchronous
// handles; names match ignoring case.
//
// Every operation works from the cloud path texts it is given: the
// connection finds the Graph credentials by the path's storage key.
//
// Threads: any; the bridge holds no state but the transport it hands on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/CloudFSBridge.h"

class ODFSBridgeImpl final : public CloudFSBridge {
public:
    // transport: null for the agent's; tests give theirs, and every handle,
    // lookup and listing of the bridge sends through it.
    explicit ODFSBridgeImpl(std::optional<CloudTransport> transport = std::nullopt);
    ~ODFSBridgeImpl() override;

    // Hands the OneDrive maker to the bridge factory.
    static void Install();

    StorageType GetType() const override { return StorageType::OneDrive; }
    std::string GetFileSystemType(const std::string& path) const override;

    // ---- Capabilities ----
    bool IsCaseSensitive() const override { return false; }
    bool SupportsFileID() const override { return false; }
    bool SupportsPathByFileID() const override { return false; }
    bool CanReadNameOnDisk() const override { return false; }
    bool SupportsACL() const override { return false; }
    bool SupportsStreams() const override { return false; }
    bool NoPartialFiles() const override { return true; }
    bool IsLocalStorage() const override { return false; }
    // An upload session takes only the range it expects next.
    bool RequiresSequentialUpload() const override { return true; }
    bool SupportsUploadSession() const override { return true; }

    // ---- Limits ----
    // Both multiples of the 327,680 bytes a session's ranges are made of.
    int64_t GetMinPartSize() const override { return 5242880; }
    int64_t GetMaxPartSize() const override { return 62914560; }
    int64_t GetPartSizeUnit() const override { return 327680; }
    uint64_t GetMaxPathLength() const override { return 384; }
    uint64_t GetMaxNameLength() const override { return 384; }
    int64_t GetMaxPathDepth() const override { return -1; }

    // Each of # % * / : < > ? \ | becomes "_", and so does white space at
    // the start and at the end; the limit is not used.
    std::string TruncateName(const std::string& name, size_t limit) const override;
    // Every level from the top, those that exist too (a 409 counts as
    // made); the first failure stops it, its error in error.
    bool CreateFolder(const std::string& path, ErrorInfo* error) const override;
    // One move inside the source's drive, after the destination's folders
    // are made; the folders stay when the move fails.
    bool Rename(const std::string& from, const std::string& to, ErrorInfo* error) const override;

    // Types 1 and 4 give a file handle, 2 a folder handle; any other type is
    // a caller's mistake (fatal assertion).
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override;
    std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string&, AsyncIO*) const override { return nullptr; }
    // Looks the item up at once; the flags are not used.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override;
    // From an entry of a listing of that folder, without a request.
    SyncFileInfo GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const override;
    SyncFileInfo GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const override;
    // Kept only when its first page came.
    SyncDirectoryEnum OpenDirectoryEnum(const std::string& path) const override;

private:
    std::optional<CloudTransport> transport_;
};
