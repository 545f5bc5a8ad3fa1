#pragma once
// The file-system bridge: the one object through which a folder reaches its
// storage. It answers what the storage can do, knows its limits, normalises
// paths and hands out handles, lookups, listings, watchers and metadata.
// Bridges keep no state that callers can change, and are called from many
// threads at once without locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/FSMeta.h"
#include "fs/util/FileInfo.h"
#include "util/path/PathVector.h"

class AsyncIO;
class BencEntity;
class BencodeWriter;
class BencodedDict;
class ErrorInfo;
class SyncFolderNotify;
class SyncFolderNotifyCallback;
class SyncHandle;

enum class StorageType : int32_t {
    Posix = 0,
    S3 = 1,
    AzureBlob = 2,
    AzureFiles = 3,
    GoogleStorage = 4,
    // 5 is refused.
    FAT = 6,
    OneDrive = 7,
    PosixNoNotify = 8,
};

// Given to a bridge when it is made and again when the folder's settings
// change. Stored bencoded under "win"; no bridge of this platform reads it.
struct FSBridgeParams {
    bool use_ext_dir_info = false;
    bool use_get_final_path_name_by_handle = true;

    // value: the dictionary holding "win". Missing or mistyped entries give
    // the defaults.
    void Read(const BencEntity& value);
    // Writes the "win" key and its dictionary into an open dictionary.
    void Write(BencodeWriter& writer) const;
};

class FSBridgeImplBase {
public:
    FSBridgeImplBase() = default;
    virtual ~FSBridgeImplBase();
    FSBridgeImplBase(const FSBridgeImplBase&) = delete;
    FSBridgeImplBase& operator=(const FSBridgeImplBase&) = delete;

    virtual StorageType GetType() const { return StorageType::Posix; }
    // The volume's type name upper-cased; "UNKNOWN" when it cannot be read.
    virtual std::string GetFileSystemType(const std::string& path) const;
    virtual void SetParams(const FSBridgeParams& params);
    virtual bool ReservedQuery() const { return false; }

    // ---- Capabilities ----
    virtual bool IsCloud() const { return false; }
    virtual bool IsCaseSensitive() const = 0;
    virtual bool UsesVirtualFolders() const { return false; }
    virtual bool SupportsFolders() const { return true; }
    virtual bool SupportsSymlinks() const { return false; }
    virtual bool CanFollowSymlinks() const { return SupportsSymlinks(); }
    virtual bool StoresSymlinksAsFiles() const { return false; }
    virtual bool SupportsFileID() const { return true; }
    virtual bool SupportsPathByFileID() const { return true; }
    virtual bool CanReadNameOnDisk() const { return true; }
    virtual bool SupportsACL() const { return true; }
    virtual bool SupportsStreams() const { return true; }
    virtual bool SupportsRename() const { return true; }
    virtual bool SupportsFSMeta() const { return false; }
    virtual bool FSMetaWriteChangesMTime() const { return false; }
    virtual bool NoPartialFiles() const { return false; }
    virtual bool IsLocalStorage() const { return true; }
    virtual bool RequiresSequentialUpload() const { return false; }
    virtual bool RequiresPreallocation() const { return false; }
    virtual bool SupportsFileAttributes() const { return true; }
    virtual bool SupportsUnbufferedIO() const { return true; }
    virtual bool SupportsUploadSession() const { return true; }

    // ---- Limits ----
    virtual int64_t GetMinPartSize() const { return 1; }
    virtual int64_t GetMaxPartSize() const { return -1; }
    virtual int64_t GetMaxPartCount() const { return -1; }
    // Every part but the last is a multiple of this.
    virtual int64_t GetPartSizeUnit() const { return 1; }
    virtual char GetSeparator() const = 0;
    virtual bool RequiresUtf8Names() const { return false; }
    virtual uint64_t GetMaxPathLength() const = 0;
    virtual uint64_t GetMaxNameLength() const = 0;
    virtual int64_t GetMaxPathDepth() const = 0;

    // ---- Names and paths ----
    virtual std::string TruncateName(const std::string& name, size_t limit) const = 0;
    virtual std::string NormalizePath(const std::string& path, bool keepAsIs) const = 0;
    // Creates every missing folder above the last component.
    virtual bool CreatePath(const std::string& path, ErrorInfo* error) const;
    // Creates the folder and every missing folder above it.
    virtual bool CreateFolder(const std::string& path, ErrorInfo* error) const;
    // A lookup with flags 0: its error clear and a regular file / a folder.
    virtual bool IsFile(const std::string& path) const;
    virtual bool IsDirectory(const std::string& path) const;
    // A lookup with flags 0 failed with ENOENT or ENOTDIR.
    virtual bool IsNotFound(const std::string& path) const;
    virtual bool IsFolderEmpty(const std::string& path, ErrorInfo* error) const;
    // Empty when the item cannot be found by its id.
    virtual std::string GetPathByFileID(const FileID& id) const;
    // Never replaces an existing target unless only letter case changes.
    virtual bool Rename(const std::string& from, const std::string& to, ErrorInfo* error) const;
    // The two items trade names in one step; EINVAL (or ENOSYS, EOPNOTSUPP,
    // EXDEV) where the file system cannot.
    virtual bool Exchange(const std::string& a, const std::string& b, ErrorInfo* error) const;
    virtual std::string GetDiskIOPath(const std::string& path) const { return path; }
    virtual std::string TranslatePath(const std::string& path) const { return path; }

    // ---- Handles, lookups, listings, watchers, metadata ----
    // A new handle, not yet open.
    virtual std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const = 0;
    virtual std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string& path, AsyncIO* owner) const = 0;
    virtual SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const = 0;
    // An entry of a listing of that folder. Local bridges look the entry's
    // name up; a bridge that builds the lookup from its listing's record
    // answers an entry of another storage's listing with a failed lookup
    // (EINVAL) that never reads as missing.
    virtual SyncFileInfo GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const = 0;
    virtual SyncFileInfo GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const = 0;
    // Null for an empty folder; one that cannot be opened keeps its error.
    virtual SyncDirectoryEnum OpenDirectoryEnum(const std::string& path) const = 0;
    virtual SyncDirectoryEnum OpenDirectoryEnumWithFlags(const std::string& path, uint32_t flags) const;
    // The lookup (with flags) of an item in path's folder whose name is
    // another spelling of path's last name: the same once Unicode is
    // composed (NFC), other than that name itself and the names in skip.
    // The composed and decomposed spellings are looked up first; only when
    // neither is there, the name has two marks or more to compose and
    // mayList is set, is the folder listed, once, for a name that mixes
    // both forms (of several, the first in byte order). Null when none is
    // there, and at once for a name of ASCII bytes. Any thread; it blocks.
    SyncFileInfo FindRespelled(const std::string& path, uint32_t flags, const std::vector<std::string>& skip = {},
                               bool mayList = true) const;
    // A listing costs a new item's lookup in proportion to its folder: one
    // for each item a peer brings would make a large folder's sync
    // quadratic, so those lookups list folders of at most this many items.
    static constexpr size_t kRespelledListingMost = 2048;
    // Null when the storage delivers no change notifications.
    virtual std::unique_ptr<SyncFolderNotify> CreateFolderNotify(SyncFolderNotifyCallback* callback,
                                                                 bool useSystemWatchSubtree) const;
    virtual FSMeta CreateFSMeta() const;
    virtual FSMeta CreateFSMetaFromAttributes(const FSMetaImplBase::Attributes& attributes,
                                              const ShareContext& context) const;
};

// Stands in for a storage the folder must no longer touch: every operation
// fails, and nothing is ever reported missing, so nothing is taken for deleted.
class FSBridgeImplFaulty : public FSBridgeImplBase {
public:
    std::string GetFileSystemType(const std::string& path) const override;
    bool IsCaseSensitive() const override { return false; }
    char GetSeparator() const override { return '/'; }
    uint64_t GetMaxPathLength() const override { return 1024; }
    uint64_t GetMaxNameLength() const override { return 255; }
    int64_t GetMaxPathDepth() const override { return 1024; }
    std::string TruncateName(const std::string& name, size_t limit) const override;
    std::string NormalizePath(const std::string& path, bool keepAsIs) const override;
    bool CreatePath(const std::string& path, ErrorInfo* error) const override;
    bool CreateFolder(const std::string& path, ErrorInfo* error) const override;
    bool IsFile(const std::string&) const override { return true; }
    bool IsDirectory(const std::string&) const override { return true; }
    bool IsNotFound(const std::string&) const override { return false; }
    bool IsFolderEmpty(const std::string& path, ErrorInfo* error) const override;
    std::string GetPathByFileID(const FileID&) const override { return std::string(); }
    bool Rename(const std::string& from, const std::string& to, ErrorInfo* error) const override;
    bool Exchange(const std::string& a, const std::string& b, ErrorInfo* error) const override;
    // Handles that never open.
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override;
    std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string& path, AsyncIO* owner) const override;
    // Failed lookups (EINVAL) that never read as missing.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override;
    SyncFileInfo GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const override;
    SyncFileInfo GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const override;
    SyncDirectoryEnum OpenDirectoryEnum(const std::string&) const override { return SyncDirectoryEnum(); }
};

using FSBridge = std::shared_ptr<FSBridgeImplBase>;

// Storage types without a bridge class in this build get the faulty bridge;
// a type outside 0..8 gives null; type 5 is a programming error.
FSBridge CreateFSBridge(StorageType type, const std::string& rootPath, const FSBridgeParams& params);
// The cloud storages' bridges (types 1, 2, 3, 4 and 7) come from the layer
// above, which hands in a maker per type when it starts; CreateFSBridge
// calls it from any thread. A cloud type without a maker gets the faulty
// bridge. An empty maker removes the type's; false for a type that is no
// cloud storage type. Thread-safe.
using CloudBridgeMaker = std::function<FSBridge(const std::string& rootPath, const FSBridgeParams& params)>;
bool SetCloudBridgeMaker(StorageType type, CloudBridgeMaker maker);
// For the answers of a storage kind: empty root path, default parameters.
FSBridge CreateFSBridgeForType(StorageType type);
// A kind no bridge is made for (CreateFSBridge gives null).
inline constexpr StorageType kNoStorageType = static_cast<StorageType>(-1);
// The folder's fs_bridge_id, or the cloud provider of a "cloud:" path; never
// 5 and never above 8. A "cloud:" path that is no valid cloud path (unknown
// provider, resource incomplete) gives kNoStorageType (with a log line).
StorageType GetFSBridgeType(int32_t bridgeId, const std::string& path);

// OpenHandle with the lookup's path and kind.
std::shared_ptr<SyncHandle> OpenHandleForFileInfo(const FSBridgeImplBase& bridge, const SyncFileInfo& info);
// OpenHandle with the path vector's full text.
std::shared_ptr<SyncHandle> OpenHandleForPathVector(const FSBridgeImplBase& bridge,
                                                    const PathVectorT<std::string>& path, FileType type);
std::shared_ptr<SyncHandle> OpenHandleForPathVector(const FSBridgeImplBase& bridge,
                                                    const PathVectorT<std::string_view>& path, FileType type);

class SyncFileEntry;

// A path carried by scan and event handlers with its entries and lookup.
struct FolderPathContext {
    // What the context needs of the folder's files controller (core thread).
    class Controller {
    public:
        // The part of a full path below the folder root.
        virtual std::string GetRelativePath(const std::string& fullPath) const = 0;
        virtual char GetDelimiter() const = 0;
        // Carries the tree's names-on-disk mode.
        virtual SyncFileEntry* GetRootEntry() const = 0;
        // By exact names; null when a component is missing.
        virtual SyncFileEntry* FindEntry(const PathVectorT<std::string>& relativePath) const = 0;
        // As FindEntry, also by names on disk in names-on-disk mode.
        virtual SyncFileEntry* FindEntryWithNamesOnDisk(const PathVectorT<std::string>& relativePath) const = 0;
        // The names-on-disk index must not be used.
        virtual bool RefusesNamesOnDiskLookup() const = 0;

    protected:
        ~Controller() = default;
    };

    FolderPathContext() = default;
    FolderPathContext(std::shared_ptr<SyncFileInfo> lookup, PathVectorT<std::string> relativePath,
                      std::string path, SyncFileEntry* parentEntry, SyncFileEntry* entry);
    // Entries resolved, with the names-on-disk index; no lookup.
    FolderPathContext(const std::string& path, const Controller& controller);
    // The entry's full path on disk; no lookup.
    FolderPathContext(SyncFileEntry* entry, const Controller& controller);
    FolderPathContext(const SyncFileInfo& lookup, SyncFileEntry* entry, const Controller& controller);
    FolderPathContext(const SyncFileInfo& lookup, const Controller& controller);
    FolderPathContext(const SyncFileInfo& lookup, const std::string& relativePath, const Controller& controller,
                      bool createLookup);
    FolderPathContext(const SyncFileInfo& lookup, PathVectorT<std::string> relativePath,
                      const Controller& controller, bool createLookup);

    // The parent entry, then the entry of the last component.
    void ResolveEntries(const Controller& controller, bool createLookup);

    // Replaces the lookup with a new one of the path through the bridge.
    void Refresh(const FSBridgeImplBase& bridge, uint32_t flags);

    std::string path;
    PathVectorT<std::string> relativePath;
    SyncFileEntry* entry = nullptr;
    SyncFileEntry* parentEntry = nullptr;
    std::shared_ptr<SyncFileInfo> lookup;
};
