#pragma once
// The bridge of a folder kept in an object store (a bucket, a container):
// the answers of a store with no folders of its own, no renames, no ids,
// metadata kept with each object and whole objects only, and the provider's
// handles, lookups, listings and metadata records. The provider's bridge
// derives from it and gives its type, file-system name, name rule and part
// limits.
//
// Parts: FileHandle, FolderHandle, SymlinkHandle (each made of a path and
// the transport), FileInfo (a lookup of a path with flags and the
// transport, or an entry of a listing of a folder), DirectoryEnum (a path,
// flags and the transport; RecordOf gives a listing entry's record), Meta
// (empty, or of attributes), kProbeFlags (a listing of one entry),
// IsMissingFolder (a probe's error that means no such folder), kSource and
// kOpenHandleLine (the assertion of a type no handle is made for).
//
// Threads: any; the bridge holds no state but the transport it hands on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cloud/CloudConnection.h"
#include "cloud/CloudFSBridge.h"
#include "errors/ErrorInfo.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/print/LogPrint.h"

template <class Parts>
class CloudObjectFSBridge : public CloudFSBridge {
public:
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

    // ---- Limits ----
    int64_t GetMaxPartCount() const override { return 10000; }
    uint64_t GetMaxPathLength() const override { return 1024; }
    uint64_t GetMaxNameLength() const override { return 1024; }
    int64_t GetMaxPathDepth() const override { return -1; }

    // A probe listing (one entry): nothing listed, or no such folder, is
    // empty; a listed entry is not; another failure is copied into error
    // and answers false.
    bool IsFolderEmpty(const std::string& path, ErrorInfo* error) const override {
        const SyncDirectoryEnum listing = OpenDirectoryEnumWithFlags(path, Parts::kProbeFlags);
        if (!listing) return true;
        const ErrorInfo& failure = listing.GetError();
        if (!failure.HasError()) return false;
        if (Parts::IsMissingFolder(failure)) return true;
        if (error) {
            error->message = failure.message;
            error->code = failure.code;
            error->system_error = failure.system_error;
            error->http_status = failure.http_status;
        }
        return false;
    }

    // Types 1 and 4 give a file handle, 2 a folder handle, 3 a link handle;
    // any other type is a caller's mistake (fatal assertion).
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override {
        switch (type) {
            case FT_FILE:
            case FT_EMPTY_FILE: return std::make_shared<typename Parts::FileHandle>(path, transport_);
            case FT_DIRECTORY: return std::make_shared<typename Parts::FolderHandle>(path, transport_);
            case FT_SYMLINK: return std::make_shared<typename Parts::SymlinkHandle>(path, transport_);
            default: break;
        }
        AssertFailed(Parts::kSource, Parts::kOpenHandleLine, kAssertCode);
    }
    // No asynchronous handles: null.
    std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string&, AsyncIO*) const override { return nullptr; }
    // Looks the path up at once.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override {
        return SyncFileInfo(std::make_shared<typename Parts::FileInfo>(path, flags, transport_));
    }
    // From an entry of a listing of that folder, without a request.
    SyncFileInfo GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const override {
        const auto* record = Parts::DirectoryEnum::RecordOf(entry);
        if (record == nullptr) return SyncFileInfo::MakeInvalid();
        return SyncFileInfo(std::make_shared<typename Parts::FileInfo>(folderPath, *record));
    }
    // The handle's path, looked up with flags 0.
    SyncFileInfo GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const override {
        return GetFileInfo(handle->GetPath(), 0);
    }
    SyncDirectoryEnum OpenDirectoryEnum(const std::string& path) const override {
        return OpenDirectoryEnumWithFlags(path, 0);
    }
    SyncDirectoryEnum OpenDirectoryEnumWithFlags(const std::string& path, uint32_t flags) const override {
        return SyncDirectoryEnum::Create(std::make_shared<typename Parts::DirectoryEnum>(path, flags, transport_));
    }
    FSMeta CreateFSMeta() const override { return FSMeta(std::make_shared<typename Parts::Meta>()); }
    FSMeta CreateFSMetaFromAttributes(const FSMetaImplBase::Attributes& attributes,
                                      const ShareContext& context) const override {
        return FSMeta(std::make_shared<typename Parts::Meta>(attributes, context));
    }

protected:
    // transport: null for the agent's; tests give theirs, and every handle,
    // lookup and listing of the bridge sends through it.
    explicit CloudObjectFSBridge(std::optional<CloudTransport> transport) : transport_(std::move(transport)) {}

    std::optional<CloudTransport> transport_;
};
