#pragma once
// File lookups and folder listings: the storage-independent interfaces, the
// shared owners callers hold, and the identity of a file on its device.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "errors/ErrorInfo.h"

struct stat;
class BencodedDict;
class ByteVector;
class DirectoryEntry;
class FSMeta;
class ShareContext;

// Kind of an item of a storage.
enum FileType : int32_t {
    FT_NONE = 0,
    FT_FILE = 1,
    FT_DIRECTORY = 2,
    FT_SYMLINK = 3,
    FT_EMPTY_FILE = 4,
    FT_STREAM = 5,
};

// Lookup flags.
enum : uint32_t {
    LOOKUP_CHECK_STORED_NAME = 0x1,  // a different case or normalisation fails with ENOENT
    LOOKUP_FETCH_STORED_NAME = 0x8,  // the stored name goes to the name field
    LOOKUP_FOLLOW_SYMLINK = 0x40,    // describe the target of a final link
};

// Device number (high) and inode (low) of an item.
struct FileID {
    uint64_t high = 0;
    uint64_t low = 0;

    bool IsValid() const { return high != 0 || low != 0; }
    friend bool operator==(const FileID& a, const FileID& b) { return a.high == b.high && a.low == b.low; }
    bool operator!=(const FileID& o) const { return !(*this == o); }
    friend bool operator<(const FileID& a, const FileID& b) {
        return a.high != b.high ? a.high < b.high : a.low < b.low;
    }

    // "high:low" in decimal.
    std::string ToString() const;
    // Keys "id_high" and "id_low"; missing keys read as 0.
    void WriteDict(BencodedDict& out) const;
    static FileID FromDict(const BencodedDict& dict);
    // 16 bytes: high, then low, each little-endian.
    static constexpr size_t kByteSize = 16;
    void ToBytes(uint8_t* out) const;
    ByteVector ToBytes() const;
    // Null or fewer than 16 bytes give the invalid id.
    static FileID FromBytes(const void* data, size_t length);
};

// (name, size) of one stream (extended attribute) of an item.
using FileStreamList = std::vector<std::pair<std::string, uint32_t>>;

class FileInfoImplBase {
public:
    FileInfoImplBase() = default;
    explicit FileInfoImplBase(std::string path) : path_(std::move(path)) {}
    FileInfoImplBase(const FileInfoImplBase&) = delete;
    FileInfoImplBase& operator=(const FileInfoImplBase&) = delete;
    virtual ~FileInfoImplBase();

    virtual const struct stat* GetStat() const { return nullptr; }
    virtual const std::string& GetPath() const { return path_; }
    virtual const std::string& GetName() const { return name_; }
    virtual void SetName(const std::string& name) { name_ = name; }
    virtual bool IsFile() const = 0;
    virtual bool IsDirectory() const = 0;
    virtual bool IsSymlink() const = 0;
    virtual bool IsExecutable() const = 0;
    virtual int64_t ReservedQueryA() const { return 0; }
    virtual int64_t ReservedQueryB(int64_t) const { return 0; }
    virtual uint64_t GetSize() const = 0;
    virtual FileID GetFileID() const = 0;
    virtual uint64_t GetModificationTime() const = 0;
    virtual uint64_t GetCreationTime() const = 0;
    virtual uint64_t GetAccessTime() const = 0;
    // -1 when the path is empty or the lookup failed.
    virtual uint64_t GetDeviceID() const = 0;
    virtual uint32_t GetUID() const = 0;
    virtual uint32_t GetGID() const = 0;
    virtual std::string GetOwnerName() const = 0;
    virtual std::string GetGroupName() const = 0;
    // mode & 0777
    virtual uint32_t GetPermissions() const = 0;
    virtual const std::string& GetAcl() const = 0;
    // Windows-style attribute word (pinned 0x80000, unpinned 0x100000).
    virtual uint32_t GetAttributes() const { return 0; }
    // A process-wide empty set unless the storage keeps metadata.
    virtual const FSMeta& GetFSMeta() const;
    // Attribute word: 0x1 read-only, 0x8 executable, 0x10 folder.
    virtual uint32_t GetEntryFlags() const { return 0; }
    virtual int64_t ReservedQueryC() const { return 0; }
    virtual bool Refresh(uint32_t flags) = 0;
    // The system error is neither ENOENT nor ENOTDIR.
    virtual bool Exists() const = 0;
    virtual uint32_t GetCloudStatus() const { return 0; }
    // The system error is ENOENT or ENOTDIR.
    virtual bool IsNotFound() const = 0;
    // Fills the stream list; false on failure.
    virtual bool GetStreams() = 0;
    // False only when the item is known to have no extended attributes at
    // all, so that GetStreams would list none; leaves the lookup as it is.
    virtual bool MayHaveStreams() const { return true; }
    virtual bool IsAclAvailable(const ShareContext* aclContext) const = 0;
    virtual int64_t ReservedQueryD() const { return 0; }
    virtual bool ReservedQueryE() const { return true; }
    // Told after the item's attributes were changed through a handle.
    virtual bool AttributesChanged() { return true; }

protected:
    friend class SyncFileInfo;

    std::string path_;
    std::string name_;
    std::string symlinkTarget_;
    ErrorInfo error_;
    FileStreamList streams_;
};

// Shared owner of one lookup; copies share the same lookup.
class SyncFileInfo {
public:
    SyncFileInfo() = default;
    explicit SyncFileInfo(std::shared_ptr<FileInfoImplBase> impl) : impl_(std::move(impl)) {}
    // A local lookup of the path, refreshed once with the flags.
    SyncFileInfo(const std::string& path, uint32_t flags);
    // A local lookup of a listing entry: the folder path joined with the
    // entry's name, refreshed with flags 0.
    SyncFileInfo(const std::string& folderPath, const DirectoryEntry& entry);
    // A local lookup with no path: clear error, exists, of no type.
    static SyncFileInfo MakeEmpty();
    // The empty lookup failed with EINVAL: it never reads as missing, so
    // nothing is taken for deleted on its word.
    static SyncFileInfo MakeInvalid();

    bool IsNull() const { return impl_ == nullptr; }
    explicit operator bool() const { return impl_ != nullptr; }
    FileInfoImplBase* GetImpl() const { return impl_.get(); }

    const struct stat* GetStat() const { return impl_->GetStat(); }
    const std::string& GetPath() const { return impl_->GetPath(); }
    const std::string& GetName() const { return impl_->GetName(); }
    void SetName(const std::string& name) { impl_->SetName(name); }
    bool IsFile() const { return impl_->IsFile(); }
    bool IsDirectory() const { return impl_->IsDirectory(); }
    bool IsSymlink() const { return impl_->IsSymlink(); }
    bool IsExecutable() const { return impl_->IsExecutable(); }
    uint64_t GetSize() const { return impl_->GetSize(); }
    FileID GetFileID() const { return impl_->GetFileID(); }
    uint64_t GetModificationTime() const { return impl_->GetModificationTime(); }
    uint64_t GetCreationTime() const { return impl_->GetCreationTime(); }
    uint64_t GetAccessTime() const { return impl_->GetAccessTime(); }
    uint64_t GetDeviceID() const { return impl_->GetDeviceID(); }
    uint32_t GetUID() const { return impl_->GetUID(); }
    uint32_t GetGID() const { return impl_->GetGID(); }
    std::string GetOwnerName() const { return impl_->GetOwnerName(); }
    std::string GetGroupName() const { return impl_->GetGroupName(); }
    uint32_t GetPermissions() const { return impl_->GetPermissions(); }
    const std::string& GetAcl() const { return impl_->GetAcl(); }
    uint32_t GetAttributes() const { return impl_->GetAttributes(); }
    const FSMeta& GetFSMeta() const { return impl_->GetFSMeta(); }
    uint32_t GetEntryFlags() const { return impl_->GetEntryFlags(); }
    bool IsEntryReadOnly() const { return (GetEntryFlags() & 0x1) != 0; }
    bool IsEntryFolder() const { return (GetEntryFlags() & 0x10) != 0; }
    bool Refresh(uint32_t flags) { return impl_->Refresh(flags); }
    bool Exists() const { return impl_->Exists(); }
    uint32_t GetCloudStatus() const { return impl_->GetCloudStatus(); }
    bool IsNotFound() const { return impl_->IsNotFound(); }
    bool GetStreams() { return impl_->GetStreams(); }
    bool MayHaveStreams() const { return impl_->MayHaveStreams(); }
    bool IsAclAvailable(const ShareContext* aclContext) const { return impl_->IsAclAvailable(aclContext); }
    bool AttributesChanged() { return impl_->AttributesChanged(); }

    const ErrorInfo& GetError() const { return impl_->error_; }
    // Copies message, code, system error and HTTP status.
    void SetError(const ErrorInfo& error);
    bool HasPath() const { return !impl_->path_.empty(); }
    const std::string& GetSymlinkTarget() const { return impl_->symlinkTarget_; }
    // The list of the last GetStreams, without listing again.
    const FileStreamList& GetCachedStreams() const { return impl_->streams_; }
    // 0 for a failed or empty lookup; 1 file, 4 empty file, 2 folder,
    // 3 symbolic link, 0 anything else.
    FileType GetFileType() const;

    void Reset() { impl_.reset(); }
    void MoveFrom(SyncFileInfo& other) { impl_ = std::move(other.impl_); }

private:
    std::shared_ptr<FileInfoImplBase> impl_;
};

// The entry a folder listing stands on, as every listing hands it out: its
// name (one component, as listed), its kind, and the listing's own record of
// it (what the listing already knows: a local listing's system entry, a
// cloud listing's size, times, tag and link target). Only the bridge that
// made the listing reads the record, asking for its own record type; any
// other type gives null, so no caller reads one storage's entry as another's.
// A view: valid until its listing moves or ends.
class DirectoryEntry {
public:
    // No entry.
    DirectoryEntry() = default;
    template <class Record>
    DirectoryEntry(std::string_view name, FileType type, const Record& record)
        : name_(name), type_(type), record_(&record), recordType_(&typeid(Record)) {}

    explicit operator bool() const { return record_ != nullptr; }
    std::string_view GetName() const { return name_; }
    FileType GetType() const { return type_; }
    // The listing's record when it is a Record; else null.
    template <class Record>
    const Record* GetRecord() const {
        if (recordType_ == nullptr || *recordType_ != typeid(Record)) return nullptr;
        return static_cast<const Record*>(record_);
    }

private:
    std::string_view name_;
    FileType type_ = FT_NONE;
    const void* record_ = nullptr;
    const std::type_info* recordType_ = nullptr;
};

class DirectoryEnumImplBase {
public:
    DirectoryEnumImplBase() = default;
    DirectoryEnumImplBase(const DirectoryEnumImplBase&) = delete;
    DirectoryEnumImplBase& operator=(const DirectoryEnumImplBase&) = delete;
    virtual ~DirectoryEnumImplBase();

    // The current entry; none while no entry is waiting (a failed listing
    // keeps its error at the position instead).
    virtual DirectoryEntry GetEntry() const = 0;
    virtual const ErrorInfo& GetError() const = 0;
    // The current entry's kind and name, from GetEntry: FT_NONE and "" when
    // none is waiting.
    FileType GetEntryType() const { return GetEntry().GetType(); }
    std::string GetName() const { return std::string(GetEntry().GetName()); }
    // Moves to the next entry; first is true for the move made while opening.
    virtual bool Next(bool first) = 0;
    // An entry is current, or the listing carries an error.
    virtual bool IsValid() const = 0;
};

// Shared owner of one listing; null once the listing has nothing to offer.
class SyncDirectoryEnum {
public:
    SyncDirectoryEnum() = default;
    // A local listing of the folder (the flags are not used locally). Null
    // for an empty folder; a folder that cannot be opened keeps its error.
    static SyncDirectoryEnum Create(const std::string& path, uint32_t flags);
    // Keeps a listing made by a bridge under the same rule.
    static SyncDirectoryEnum Create(std::shared_ptr<DirectoryEnumImplBase> impl);

    bool IsNull() const { return impl_ == nullptr; }
    explicit operator bool() const { return impl_ != nullptr; }
    DirectoryEnumImplBase* GetImpl() const { return impl_.get(); }

    // False (and null) once the listing has ended.
    bool Next();
    FileType GetEntryType() const { return impl_->GetEntryType(); }
    DirectoryEntry GetEntry() const { return impl_->GetEntry(); }
    const ErrorInfo& GetError() const { return impl_->GetError(); }
    std::string GetName() const { return impl_->GetName(); }
    void Reset() { impl_.reset(); }

private:
    std::shared_ptr<DirectoryEnumImplBase> impl_;
};
