#include "torrent/FileStorage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "events/PeerID.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/posix/ConfinedRemoval.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/Handle.h"
#include "torrent/BaseTorrent.h"
#include "torrent/TorrentFolder.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace file_storage {

constexpr const char* kAssertSource = QS_ASSERT_SOURCE("torrent/filestorage");
constexpr int32_t kLockRefused = 300;

// A file below the folder root (the entry's own place, or a partial file
// beside it) is opened through its folder opened below the root, following no
// link: a folder swapped for a link never leads a read or write outside.
// Files elsewhere, and storages that are not local folders, keep their path.
class AnchoredOpen {
public:
    AnchoredOpen(const std::string& root, const std::string& path) {
        if (root.empty()) return;
        const PathVectorT<std::string> relative = confined_removal::RelativeUnder(root, path);
        if (relative.empty()) return;
        const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string name;
        fd_ = rootFd < 0 ? -1 : LocalFS::OpenParentUnderRoot(rootFd, relative.GetPath(), &name_);
        error_ = fd_ < 0 ? (errno != 0 ? errno : EIO) : 0;
        if (rootFd >= 0) ::close(rootFd);
        if (fd_ >= 0) through_ = LocalFS::PathInFolderFd(fd_, name_);
    }
    ~AnchoredOpen() { LocalFS::CloseFd(fd_); }
    AnchoredOpen(const AnchoredOpen&) = delete;
    AnchoredOpen& operator=(const AnchoredOpen&) = delete;

    // 0, or why the folder is not reachable below the root.
    int Error() const { return error_; }
    // Empty when the path is used as it is.
    const std::string& Through() const { return through_; }

    // A download in progress is nobody else's to read, whatever mode the
    // file gets when it is complete: a file that a creating mode would make
    // is made here readable and writable by its owner only, and the mode to
    // open it with afterwards is returned; error gets why that failed.
    int32_t CreateOwnerOnly(int32_t mode, int& error) const {
        const auto open = static_cast<OpenMode>(mode);
        const bool overwrite = open == OpenMode::Overwrite;
        if (fd_ < 0 || (!overwrite && open != OpenMode::ReadWrite && open != OpenMode::Append)) return mode;
        if (overwrite && ::unlinkat(fd_, name_.c_str(), 0) != 0 && errno != ENOENT) {
            error = errno;
            return mode;
        }
        int fd;
        do fd = ::openat(fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) ::close(fd);
        else if (errno != EEXIST || overwrite) error = errno;
        // Fresh and empty: nothing is left for the truncation to do.
        return overwrite ? static_cast<int32_t>(OpenMode::ReadWrite) : mode;
    }

private:
    int fd_ = -1;
    std::string name_;
    int error_ = 0;
    std::string through_;
};

// Received data is seldom zero: the first word nearly always decides, and a
// block of zeros costs one pass that ORs words together.
bool AllZero(const uint8_t* data, uint64_t size) {
    constexpr uint64_t kWord = sizeof(uint64_t);
    constexpr uint64_t kStride = 8 * kWord;
    uint64_t at = 0;
    for (; at + kStride <= size; at += kStride) {
        uint64_t words[8];
        std::memcpy(words, data + at, sizeof words);
        uint64_t any = 0;
        for (const uint64_t w : words) any |= w;
        if (any != 0) return false;
    }
    for (; at < size; ++at)
        if (data[at] != 0) return false;
    return true;
}

}  // namespace file_storage

FileStorage::FileStorage(BaseTorrentFile* torrent) : torrent_(torrent) {}

FileStorage::~FileStorage() {
    CloseFileHandle();
    CloseSuffixHandle();
}

void FileStorage::Init(const SyncFileEntry& entry) {
    const std::shared_ptr<const ShareContext>& ctx = torrent_->GetShareRecord();
    std::string originalPath = entry.GetFullPath();
    fileSize_ = entry.GetSize();
    pieceCount_ = entry.GetTotalPieces();
    handleType_ = FT_FILE;
    if (entry.GetType() == FT_STREAM) {
        if (!entry.HasFlag(SyncFileEntry::streamInFile))
            handleType_ = entry.ExistsOnDisk(false) ? FT_STREAM : FT_FILE;
        else if (ctx)
            originalPath = entry.GetStreamFilePath(*ctx);
    }
    const std::string partial = torrent_->GetPartialSuffix();
    const std::string suffixPath = torrent_->IsDirectWrite() || partial.empty() ? originalPath : partial;
    async_ = torrent_->UseAsyncIO() && handleType_ == FT_FILE;

    std::shared_ptr<SyncHandle> suffix = CreateHandle(suffixPath);
    std::shared_ptr<SyncHandle> file = CreateHandle(originalPath);
    const ByteVector hash = entry.GetHash();
    std::string stamp = VersionStamp(entry, entry.GetOwnerTime());
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    suffixHandle_ = std::move(suffix);
    fileHandle_ = std::move(file);
    uploadBegun_ = uploadEnded_ = false;
    fileHash_ = HexEncode(hash.data(), hash.size());
    versionStamp_ = std::move(stamp);
    versionOwnerTime_ = entry.GetOwnerTime();
}

std::string FileStorage::VersionStamp(const SyncFileEntry& entry, uint64_t ownerTime) const {
    // The owner's version, where no hash tells it: who made it, when, and
    // the file's time; none while the owner is unknown.
    const std::shared_ptr<const ShareContext>& ctx = torrent_->GetShareRecord();
    const PeerID* owner = ctx ? entry.GetOwner(*ctx) : nullptr;
    if (owner == nullptr) return std::string();
    return HexEncode(owner->bytes.data(), owner->bytes.size()) + ":" + std::to_string(ownerTime) + ":" +
           std::to_string(entry.GetMTime());
}

void FileStorage::FollowEntry(const SyncFileEntry& newer) {
    const ByteVector bytes = newer.GetHash();
    const std::string hash = HexEncode(bytes.data(), bytes.size());
    const std::string stamp = VersionStamp(newer, newer.GetOwnerTime());
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The owner time apart: an owner that hashes a file it made known
    // without a hash (lazy indexing) gives the version a new owner time,
    // its bytes and file time unchanged.
    const std::string stampAsHeld = VersionStamp(newer, versionOwnerTime_);
    if (fileHash_.empty() && versionStamp_.empty()) return;
    bool same = false;
    if (!hash.empty() && !fileHash_.empty()) same = hash == fileHash_;
    else if (!versionStamp_.empty() && stamp == versionStamp_) same = true;
    else same = !hash.empty() && !versionStamp_.empty() && stampAsHeld == versionStamp_;
    if (same) {
        // The stamp stays the one the bytes came under: a start from a state
        // saved before this entry still names it.
        if (hash.empty() || hash == fileHash_) return;
        fileHash_ = hash;
    } else {
        // Bytes of two versions may lie side by side now: none is shown.
        LogPrintMasked(LOG_FILES, "FSTORAGE: \"%s\" goes on with another version (%s), its bytes hold none known",
                       newer.GetFullPath().c_str(), stamp.empty() ? "owner unknown" : stamp.c_str());
        fileHash_.clear();
        versionStamp_.clear();
    }
    if (!uploadBegun_ || !suffixHandle_ || !suffixHandle_->IsOpen()) return;
    UploadPartParams version;
    version.fileHash = fileHash_;
    version.versionStamp = versionStamp_;
    suffixHandle_->RecordUploadVersion(version);
}

void FileStorage::SetFileHash(const ByteVector& hash) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fileHash_ = HexEncode(hash.data(), hash.size());
}

std::shared_ptr<SyncHandle> FileStorage::CreateHandle(const std::string& path) const {
    const std::shared_ptr<const ShareContext>& ctx = torrent_->GetShareRecord();
    std::shared_ptr<SyncHandle> handle;
    if (ctx && ctx->bridge) {
        const std::shared_ptr<TorrentFolder>& fc = torrent_->GetFilesControllerShared();
        std::shared_ptr<DiskIO> io = fc ? fc->GetDiskIO() : nullptr;
        handle = async_ && io ? ctx->bridge->OpenAsyncHandle(path, io.get())
                              : ctx->bridge->OpenHandle(path, static_cast<FileType>(handleType_));
    }
    // Without a bridge the handle never opens: its open reports the error.
    if (!handle) handle = CreateLocalSyncHandle(path, static_cast<FileType>(handleType_));
    // Several disk workers write the torrent's pieces through this one
    // handle, and a failed write records its error in it.
    handle->EnsureMutex();
    return handle;
}

void FileStorage::SetPieceInfo(uint64_t count, uint64_t size) {
    pieceCount_ = count;
    pieceSize_ = size;
}

uint64_t FileStorage::GetPieceSize(uint64_t index) const {
    if (pieceCount_ != 0 && index == pieceCount_ - 1) return fileSize_ - pieceSize_ * index;
    return pieceSize_;
}

std::string FileStorage::GetPath(int32_t type) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::shared_ptr<SyncHandle>& handle = type == kFileStorageOriginal ? fileHandle_ : suffixHandle_;
    return handle ? handle->GetPath() : std::string();
}

std::shared_ptr<SyncHandle> FileStorage::GetHandle(int32_t type, int32_t mode, ErrorInfo& error) {
    if (type == kFileStorageOriginal) return GetFileHandle(mode, error);
    if (mode == 0 || mode == 3) mode = static_cast<int32_t>(OpenMode::ReadWriteExisting);
    return GetSuffixHandle(mode, error);
}

bool FileStorage::Unbuffered() const {
    if (g_coreSettings.unbuffered_io == 0) return false;
    const std::shared_ptr<const ShareContext>& ctx = torrent_->GetShareRecord();
    return ctx && ctx->bridge && ctx->bridge->SupportsUnbufferedIO() && ctx->probes &&
           ctx->probes->IsUnbufferedIOSupported();
}

bool OpenHandleBelowRoot(SyncHandle& handle, int32_t mode, const std::string& root, ErrorInfo& error, bool noCache) {
    const std::string path = handle.GetPath();
    const file_storage::AnchoredOpen anchored(root, path);
    int failure = anchored.Error();
    if (failure == 0) mode = anchored.CreateOwnerOnly(mode, failure);
    if (failure != 0) {
        error = ErrorInfo(static_cast<int32_t>(failure));
        return false;
    }
    if (!anchored.Through().empty()) handle.SetPath(anchored.Through());
    const bool opened = handle.Open(static_cast<OpenMode>(mode), noCache);
    if (!anchored.Through().empty()) handle.SetPath(path);
    if (opened) return true;
    error = handle.GetLastError();
    if (!error.HasError()) error.system_error = EIO;
    return false;
}

std::string TorrentFolderRoot(const BaseTorrentFile& torrent) {
    const std::shared_ptr<const ShareContext>& ctx = torrent.GetShareRecord();
    if (!ctx || !ctx->bridge || ctx->bridge->IsCloud()) return std::string();
    const std::shared_ptr<TorrentFolder>& fc = torrent.GetFilesControllerShared();
    return fc ? fc->GetRootPath() : std::string();
}

bool FileStorage::OpenLogged(SyncHandle& handle, int32_t mode, ErrorInfo& error) {
    ErrorInfo failure;
    const bool opened = OpenHandleBelowRoot(handle, mode, TorrentFolderRoot(*torrent_), failure, Unbuffered());
    if (!opened) {
        error = failure;
        LogPrint(LOG_FILES, "FSTORAGE: Error opening \"%s\": %O", handle.GetPath().c_str(), &error);
        return false;
    }
    LogPrintMasked(LOG_FILES, "FSTORAGE: Opened handle %Lu - \"%s\"", static_cast<uint64_t>(handle.GetDescriptor()),
                   handle.GetPath().c_str());
    return true;
}

std::shared_ptr<SyncHandle> FileStorage::GetFileHandle(int32_t mode, ErrorInfo& error) {
    if (mode != 0 && mode != 3 && mode != -1) AssertFailed(file_storage::kAssertSource, __LINE__, kAssertCode);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!fileHandle_ || fileHandle_->IsOpen()) return fileHandle_;
    if (handleType_ == FT_FILE) {
        const std::shared_ptr<const ShareContext>& ctx = torrent_->GetShareRecord();
        const std::shared_ptr<TransferSettings>& settings = torrent_->GetSettings();
        const bool allowed = settings && settings->Get<bool>(tsid::fs_opplocks_enabled);
        const uint32_t storage = ctx && ctx->bridge ? static_cast<uint32_t>(ctx->bridge->GetType()) : 0;
        std::shared_ptr<OppLock> oppLock = CreateOppLock(storage, fileHandle_->GetPath(), allowed, this);
        if (oppLock && oppLock->GetErrorCode() != 0) {
            error.system_error = file_storage::kLockRefused;
            LogPrint(LOG_FILES, "FSTORAGE: Error obtaining opp lock for \"%s\": %u", fileHandle_->GetPath().c_str(),
                     static_cast<uint32_t>(oppLock->GetErrorCode()));
            return fileHandle_;
        }
        // A lock that may break from another thread closes the handle there.
        if (oppLock && oppLock->IsAsync()) fileHandle_->EnsureMutex();
        oppLock_ = std::move(oppLock);
    } else {
        fileHandle_->EnsureMutex();
    }
    if (mode == -1) mode = 0;
    OpenLogged(*fileHandle_, mode, error);
    return fileHandle_;
}

bool FileStorage::WritesLocally(SyncHandle& handle) const {
    if (handleType_ != FT_FILE || async_ || !handle.IsOpen()) return false;
    const std::shared_ptr<const ShareContext>& ctx = torrent_->GetShareRecord();
    return ctx && ctx->bridge && !ctx->bridge->IsCloud();
}

bool FileStorage::LeavesZerosAsHole(SyncHandle& handle, uint64_t offset, const uint8_t* data, uint64_t size) const {
    return WritesLocally(handle) && file_storage::AllZero(data, size) && handle.LeaveHole(offset, size);
}

void FileStorage::Preallocate(SyncHandle& handle, ErrorInfo& error) {
    if (torrent_->GetHaveCount() != 0) return;
    if (g_coreSettings.advanced_preallocate != 0) {
        if (!handle.Allocate(fileSize_)) {
            error = handle.GetLastError();
            LogPrint(LOG_FILES, "FSTORAGE: unable to truncate (adv) suffix for file \"%s\", error %O",
                     handle.GetPath().c_str(), &error);
        }
        return;
    }
    const std::shared_ptr<TransferSettings>& settings = torrent_->GetSettings();
    if (!settings || !settings->Get<bool>(tsid::preallocate)) return;
    ErrorInfo failure;
    if (!handle.Truncate(fileSize_, &failure)) {
        if (!failure.HasError()) failure = handle.GetLastError();
        error = failure;
        LogPrint(LOG_FILES, "FSTORAGE: unable to truncate suffix for file \"%s\", error %O", handle.GetPath().c_str(),
                 &error);
    }
}

std::shared_ptr<SyncHandle> FileStorage::GetSuffixHandle(int32_t mode, ErrorInfo& error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!suffixHandle_ || suffixHandle_->IsOpen()) return suffixHandle_;
    if (uploadError_) {
        error = *uploadError_;
        return suffixHandle_;
    }
    if (!OpenLogged(*suffixHandle_, mode, error)) return suffixHandle_;
    Preallocate(*suffixHandle_, error);

    const std::shared_ptr<const ShareContext>& ctx = torrent_->GetShareRecord();
    const bool upload = torrent_->IsDirectWrite() ||
                        (ctx && ctx->bridge && ctx->bridge->NoPartialFiles() &&
                         ctx->bridge->RequiresSequentialUpload() && ctx->bridge->SupportsUploadSession());
    if (upload && !uploadEnded_) {
        ErrorInfo failure;
        UploadPartParams parts;
        parts.partSize = pieceSize_ * piecesPerWrite_;
        parts.fileHash = fileHash_;
        parts.versionStamp = versionStamp_;
        if (!suffixHandle_->BeginUpload(fileSize_, &parts, torrent_->GetHaveCount() != 0, &failure)) {
            LogPrint(LOG_FILES, "FSTORAGE: unable to initiate multipart upload for file \"%s\", error %O",
                     suffixHandle_->GetPath().c_str(), &failure);
            error = failure;
            uploadError_ = failure;
            suffixHandle_->Close();
        } else {
            uploadBegun_ = true;
        }
    }
    return suffixHandle_;
}

std::shared_ptr<OppLock> FileStorage::CloseFileHandleLocked(bool log) {
    if (fileHandle_ && fileHandle_->IsOpen()) {
        if (log)
            LogPrintMasked(LOG_FILES, "FSTORAGE: Closed handle %Lu - \"%s\"",
                           static_cast<uint64_t>(fileHandle_->GetDescriptor()), fileHandle_->GetPath().c_str());
        fileHandle_->Close();
    }
    return std::move(oppLock_);
}

void FileStorage::CloseFileHandle() {
    std::shared_ptr<OppLock> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        dropped = CloseFileHandleLocked(true);
    }
}

void FileStorage::CloseSuffixHandle() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!suffixHandle_ || !suffixHandle_->IsOpen()) return;
    if (std::exchange(uploadBegun_, false) && !suffixHandle_->HasPendingUpload()) uploadEnded_ = true;
    LogPrintMasked(LOG_FILES, "FSTORAGE: Closed handle %Lu - \"%s\"",
                   static_cast<uint64_t>(suffixHandle_->GetDescriptor()), suffixHandle_->GetPath().c_str());
    suffixHandle_->Close();
}

std::shared_lock<std::shared_mutex> FileStorage::HoldHandles() {
    const std::lock_guard<std::mutex> behindClose(closing_);
    return std::shared_lock<std::shared_mutex>(inUse_);
}

void FileStorage::CloseHandles() {
    const std::lock_guard<std::mutex> first(closing_);
    const std::unique_lock<std::shared_mutex> unused(inUse_);
    CloseFileHandle();
    CloseSuffixHandle();
}

bool FileStorage::HasOpenHandle() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return (fileHandle_ && fileHandle_->IsOpen()) || (suffixHandle_ && suffixHandle_->IsOpen());
}

bool FileStorage::HasPendingUpload() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return suffixHandle_ && suffixHandle_->IsOpen() && suffixHandle_->HasPendingUpload();
}

bool FileStorage::EndUpload(ErrorInfo& error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!suffixHandle_ || suffixHandle_->AbortUpload(nullptr, &error)) return true;
    return error.IsNoSuchFile() && !suffixHandle_->HasPendingUpload();
}

void FileStorage::OnOppLockBroken() {
    std::shared_ptr<OppLock> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        LogPrintMasked(LOG_FILES, "FSTORAGE: file \"%s\" opplock has been broken, will close handle to original file",
                       fileHandle_ ? fileHandle_->GetPath().c_str() : "");
        dropped = CloseFileHandleLocked(false);
    }
}
