#pragma once
// The bridge of a folder kept in an S3 bucket (or an S3-compatible
// endpoint): the answers of an object store (no folders of its own, no
// renames, no ids, metadata kept with each object, whole objects only) and
// the S3 handles, lookups, listings and metadata records.
//
// Threads: any; the bridge holds no state but the transport it hands on.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cloud/CloudConnection.h"
#include "cloud/CloudFSBridge.h"

class S3FSBridgeImpl final : public CloudFSBridge {
public:
    // transport: null for the agent's; tests give theirs, and every handle,
    // lookup and listing of the bridge sends through it.
    explicit S3FSBridgeImpl(std::optional<CloudTransport> transport = std::nullopt)
        : transport_(std::move(transport)) {}
    ~S3FSBridgeImpl() override;

    // Hands the S3 maker to the bridge factory.
    static void Install();

    StorageType GetType() const override { return StorageType::S3; }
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
    bool RequiresSequentialUpload() const override { return false; }
    bool RequiresPreallocation() const override { return false; }
    bool SupportsFileAttributes() const override { return false; }
    bool SupportsUnbufferedIO() const override { return false; }
    bool SupportsUploadSession() const override { return false; }

    // ---- Limits ----
    int64_t GetMinPartSize() const override { return 5242880; }
    int64_t GetMaxPartCount() const override { return 10000; }
    bool RequiresUtf8Names() const override { return true; }
    uint64_t GetMaxPathLength() const override { return 1024; }
    uint64_t GetMaxNameLength() const override { return 1024; }
    int64_t GetMaxPathDepth() const override { return -1; }

    std::string TruncateName(const std::string& name, size_t limit) const override;
    // A listing asking for one key: nothing listed, or no such folder, is
    // empty; a listed key is not; another failure is copied into error and
    // answers false.
    bool IsFolderEmpty(const std::string& path, ErrorInfo* error) const override;

    // Types 1 and 4 give a file handle, 2 a folder handle, 3 a link handle;
    // any other type is a caller's mistake (fatal assertion).
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override;
    // No asynchronous handles: null.
    std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string& path, AsyncIO* owner) const override;
    // Looks the path up at once.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override;
    // From an entry of an S3 listing of that root, without a request.
    SyncFileInfo GetFileInfoForEntry(const std::string& rootPath, const struct dirent* entry) const override;
    // The handle's path, looked up with flags 0.
    SyncFileInfo GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const override;
    SyncDirectoryEnum OpenDirectoryEnum(const std::string& path) const override;
    SyncDirectoryEnum OpenDirectoryEnumWithFlags(const std::string& path, uint32_t flags) const override;
    FSMeta CreateFSMeta() const override;
    FSMeta CreateFSMetaFromAttributes(const FSMetaImplBase::Attributes& attributes,
                                      const ShareContext& context) const override;

private:
    CloudTransport Transport() const { return transport_ ? *transport_ : CloudTransport::Agent(); }

    std::optional<CloudTransport> transport_;
};
