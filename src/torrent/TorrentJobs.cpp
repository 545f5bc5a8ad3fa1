/*
 * Runs a torrent's disk work as jobs: reading, writing and hashing data, checking what is on disk
 * before a transfer, and finishing an index. Perform does the work and leaves the outcome in
 * members such as error_ and io_; Complete then hands it to the callback. FinishPerform turns a
 * short transfer into an error; Perform calls it directly unless the storage is asynchronous, when
 * the count may not be known yet. A job holds a torrent reference from construction to
 * destruction, and the reference has to go back under the core lock, whichever thread destroys the
 * job.
 */
#include "torrent/TorrentJobs.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/BaseHash.h"
#include "fs/DiskBuffer.h"
#include "fs/FSMeta.h"
#include "fs/FSProbes.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/notifier/linux/OppLock.h"
#include "fs/SyncTypes.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "torrent/BaseTorrent.h"
#include "torrent/FileEntryError.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFolder.h"
#include "torrent/TorrentHost.h"
#include "util/print/LogPrint.h"

namespace torrent_jobs {

constexpr uint64_t kPage = AlignedBufPool::kAlignment;

// Rounds up to whole pages: with a 4096-byte page 5000 becomes 8192, while 0 and 8192 stay as they
// are. A transfer of this length reaches past the payload, so the buffer must have room up to the
// end of the page.
uint64_t RoundedLength(uint64_t size) { return (size + kPage - 1) / kPage * kPage; }

// The payload of a buffer, from its first byte (the job's start aside).
uint8_t* Payload(const DiskBuffer& buffer) { return buffer.GetData() - buffer.GetStart(); }

// What a short transfer that reports no error is: the file changed under
// the job, or, for a write, a file system with no space left.
ErrorInfo ShortTransferError(bool write, const std::string& path) {
    // A read cannot run out of space, so it goes straight to the changed-file error.
    if (write) {
        const size_t slash = path.rfind('/');
        // The slash stays in the folder name, so "/file" gives "/" and not an empty path; a bare
        // name gives the current folder.
        const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
        struct statvfs fs {};
        // f_bavail counts the blocks open to unprivileged users, so a disk with only root's
        // reserve left reads as full. A failed statvfs falls through to the changed-file error.
        if (::statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail == 0) return ErrorInfo(static_cast<int32_t>(ENOSPC));
    }
    return ErrorInfo(SE_FS_FILE_CHANGED);
}

// A handle failure without an error number still fails.
ErrorInfo FailureOf(const ErrorInfo& reported, int32_t fallback) {
    // The fallback matters because an ErrorInfo without an error would be taken for success
    // further on.
    if (reported.HasError()) return reported;
    return ErrorInfo(fallback);
}

// When the folder keeps each file's hash in its metadata attributes, the
// storage's metadata write leaves the file as it is, the entry is a file and
// (when asked) its recorded hash is not fileHash: writes the new hash there and answers
// true. A failure that means the file moved on becomes the job's error.
bool RewriteFSMeta(BaseTorrentFile* torrent, const ByteVector& fileHash, const std::string& path,
                   const char* writing, const char* failed, bool againstEntry, ErrorInfo& jobError) {
    // True means that the write was tried, not that it worked: the callers then skip reading the
    // file's info. False means that nothing was written and the caller looks at the file itself.
    const std::shared_ptr<TorrentFolder>& fc = torrent->GetFilesControllerShared();
    const std::shared_ptr<const ShareContext>& ctx = torrent->GetShareRecord();
    if (!fc || !ctx || !fc->IsFSMetaEnabled()) return false;
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!bridge || bridge->FSMetaWriteChangesMTime()) return false;
    const SyncFileEntry& entry = torrent->GetEntryCopy();
    // ReadFileJob passes againstEntry as false, having already compared the hash with the one it
    // was given.
    if (entry.GetType() != FT_FILE || (againstEntry && entry.GetHash() == fileHash)) return false;
    const FSMeta meta = entry.GetFSMeta(*ctx, fileHash);
    LogPrintMasked(LOG_FILES, writing, path.c_str(), &meta);
    std::shared_ptr<SyncHandle> handle = bridge->OpenHandle(path, FT_FILE);
    ErrorInfo error;
    if (handle &&
        handle->WriteFSMeta(meta, entry.GetSize(), static_cast<uint64_t>(entry.GetRMTimeOrMTime()), &error).success)
        return true;
    // WriteFSMeta may fail without filling error; the handle's last error is taken then, and
    // ENOENT stands for a handle that could not be made.
    if (!error.HasError()) error = handle ? handle->GetLastError() : ErrorInfo(static_cast<int32_t>(ENOENT));
    LogPrintMasked(LOG_FILES, failed, handle ? handle->GetPath().c_str() : path.c_str(), &error);
    // Any other failure is logged and leaves jobError as it was, so a file system that refuses the
    // metadata does not fail the job.
    if (error.IsPreconditionFailed() || error.IsNoSuchFile()) jobError = error;
    return true;
}

}  // namespace torrent_jobs

// ---- TorrentJob

TorrentJob::TorrentJob(BaseTorrentFile* torrent, uint64_t offset) : torrent_(torrent), offset_(offset) {
    // Paired with the one Release in the destructor, so the torrent outlives the job even if its
    // other holders let go while the job is queued.
    torrent_->AddRef();
    // Kept for the job's life, so the destroyed report goes to the same folder as the created one,
    // whatever the torrent holds by then.
    counted_ = torrent_->GetFilesControllerShared();
    if (counted_) {
        counted_->OnTorrentJobCreated();
        // TorrentAnonJob keeps this activity; the constructors of the other jobs here replace it
        // through SetOwnActivity.
        SetActivity(BaseTorrentFile::kTorrentActivity, counted_->GetJobMonitor());
    }
}

TorrentJob::~TorrentJob() {
    if (counted_) counted_->OnTorrentJobDestroyed();
    // A stopping disk pool deletes its jobs on its own thread.
    if (Torrents::HoldsCoreLock()) {
        // This may be the last reference, and the torrent must not go away without the core lock.
        // With the lock held it can be given back on the spot.
        torrent_->Release();
        return;
    }
    // The reference goes with the task: given back when it ran, or when it
    // is destroyed unrun at shutdown; a refused one waits for the loop's end.
    std::shared_ptr<BaseTorrentFile> held(torrent_, [](BaseTorrentFile* torrent) { torrent->Release(); });
    // A shared_ptr with a releasing deleter makes the task copyable, as std::function requires,
    // and still gives the reference back just once, however many copies were made.
    std::function<void()> release = [held = std::move(held)]() mutable { held.reset(); };
    // A refused post leaves the work with the caller, so release is still full when it is passed
    // on a second time.
    if (!Torrents::PostToCoreThread(std::move(release))) Torrents::RunAfterCoreLoop(std::move(release));
}

void TorrentJob::SetOwnActivity(int32_t activity) {
    SetActivity(activity, counted_ ? counted_->GetJobMonitor() : nullptr);
}

bool TorrentJob::ShouldRunBefore(const std::unique_ptr<Worker::Job>& other) const {
    // A job of another order type has no torrent to compare, and the cast below would be wrong for
    // it.
    if (other->GetOrderType() != typeid(TorrentJob)) return true;
    const auto* peer = static_cast<const TorrentJob*>(other.get());
    // Jobs of one torrent are kept together and sorted by GetOrderKey among themselves. Addresses
    // are compared as integers because < on pointers to unrelated objects has no specified result;
    // which torrent comes first is arbitrary but stays the same.
    if (peer->torrent_ != torrent_)
        return reinterpret_cast<uintptr_t>(torrent_) < reinterpret_cast<uintptr_t>(peer->torrent_);
    return GetOrderKey() < peer->GetOrderKey();
}

std::string TorrentJob::GetActivityInfo() const { return torrent_->GetPath(); }

std::string TorrentJob::PathWithOffset(uint64_t end) const {
    if (end == 0) return torrent_->GetPath();
    return JobActivityMonitor::FormatWithOffset(torrent_->GetPath().c_str(), static_cast<int64_t>(end));
}

bool TorrentJob::TorrentDeleted() const { return torrent_->IsDeleted(); }

// ---- ReadJob

ReadJob::ReadJob(BaseTorrentFile* torrent, Callback callback, uint64_t offset, std::shared_ptr<DiskBuffer> buffer,
                 int32_t fileType)
    : TorrentJob(torrent, offset), buffer_(std::move(buffer)), fileType_(fileType), callback_(std::move(callback)) {
    SetOwnActivity(kReadActivity);
}

// Asynchronous storage may still be filling the buffer when ReadAt returns. True keeps Perform
// from calling FinishPerform, whose count check would come too soon.
bool ReadJob::IsRepeatable() const {
    const FileStorage* storage = torrent_->GetFileStorage();
    return storage != nullptr && storage->IsAsync();
}

std::string ReadJob::GetActivityInfo() const { return PathWithOffset(offset_ + buffer_->GetSize()); }

bool ReadJob::Perform() {
    // A deleted torrent ends the job without an error. Complete still calls the callback, with a
    // buffer that was not read.
    if (TorrentDeleted()) {
        SetDone(true);
        return true;
    }
    FileStorage* storage = torrent_->GetFileStorage();
    std::shared_lock<std::shared_mutex> held;
    // Taken before GetHandle and held until Perform returns, so the handle is looked up and used
    // under the same lock.
    if (storage) held = storage->HoldHandles();
    std::shared_ptr<SyncHandle> handle = storage ? storage->GetHandle(fileType_, 0, error_) : nullptr;
    if (!handle || !handle->IsOpen()) {
        // A missing handle without an error number still has to fail the job, or the callback
        // would take the unread buffer for data.
        if (!error_.HasError()) error_.system_error = EBADF;
        LogPrintMasked(LOG_FILES, "ReadJob: unable to get handle to file \"%s\" - %O",
                       handle ? handle->GetPath().c_str() : "", &error_);
        SetDone(true);
        FinishPerform();
        return true;
    }
    io_ = IoStatus();
    // The read asks for whole pages, but FinishPerform measures against the unrounded size. With a
    // 4096-byte page a 5000-byte buffer asks for 8192; a file that ends after those 5000 bytes
    // gives a count of 5000 and passes.
    handle->ReadAt(torrent_jobs::Payload(*buffer_),
                   static_cast<uint32_t>(torrent_jobs::RoundedLength(buffer_->GetSize())), offset_, &io_);
    if (!IsRepeatable()) FinishPerform();
    return true;
}

bool ReadJob::FinishPerform() {
    // An error from opening the file is kept as it is, and a short read for a deleted torrent is
    // not reported.
    if (error_.HasError() || TorrentDeleted() || io_.count >= buffer_->GetSize()) return true;
    FileStorage* storage = torrent_->GetFileStorage();
    const std::string path = storage ? storage->GetPath(kFileStorageOriginal) : std::string();
    error_ = io_.HasError() ? static_cast<const ErrorInfo&>(io_) : torrent_jobs::ShortTransferError(false, path);
    LogPrintMasked(LOG_FILES, "ReadJob: unable to read from file \"%s\" %Lu(%z) - %O", path.c_str(), offset_,
                   static_cast<size_t>(buffer_->GetSize()), &error_);
    return true;
}

bool ReadJob::Complete() {
    // The buffer is passed on failure too, so a callback must test the error before it uses the
    // bytes.
    if (callback_) callback_(error_, *buffer_);
    return true;
}

// ---- Write jobs

TorrentWriteJob::TorrentWriteJob(BaseTorrentFile* torrent, Callback callback, uint64_t offset,
                                 std::shared_ptr<DiskBuffer> buffer)
    : TorrentJob(torrent, offset),
      preferredWorker_(torrent->GetWriteWorker()),
      buffer_(std::move(buffer)),
      callback_(std::move(callback)) {
    SetOwnActivity(kWriteActivity);
}

bool TorrentWriteJob::IsRepeatable() const {
    const FileStorage* storage = torrent_->GetFileStorage();
    return storage != nullptr && storage->IsAsync();
}

std::string TorrentWriteJob::GetActivityInfo() const { return PathWithOffset(offset_ + buffer_->GetSpanSize()); }

// Serves the log texts. With pieces of 4 MiB an offset of 9 MiB lies in piece 2. Without storage
// or a piece size the answer is 0, which also avoids a division by zero.
uint32_t TorrentWriteJob::PieceIndex() const {
    FileStorage* storage = torrent_->GetFileStorage();
    const uint64_t pieceSize = storage ? storage->GetPieceSize(0) : 0;
    return pieceSize != 0 ? static_cast<uint32_t>(offset_ / pieceSize) : 0;
}

bool TorrentWriteJob::Perform() {
    if (TorrentDeleted()) {
        SetDone(true);
        return true;
    }
    FileStorage* storage = torrent_->GetFileStorage();
    std::shared_ptr<SyncHandle> handle =
        storage ? storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), error_) : nullptr;
    if (!handle || !handle->IsOpen()) {
        if (!error_.HasError()) error_.system_error = EBADF;
        LogOpenFailure(handle ? handle->GetPath() : std::string());
        SetDone(true);
        return true;
    }
    // The buffer's data span: a view into a cached piece writes just its
    // chunk.
    const uint64_t size = buffer_->GetSpanSize();
    // A noCache handle is written in whole pages: 5000 bytes become 8192 with a 4096-byte page.
    // FinishPerform then truncates the file at offset_ + 5000, which cuts whatever lies beyond, so
    // only the chunk that ends the file may have a length that is no multiple of the page.
    const uint64_t length = handle->noCache ? torrent_jobs::RoundedLength(size) : size;
    padded_ = length > size;
    io_ = IoStatus();
    // Tried only for an unpadded chunk. The count is set to the full size, so FinishPerform takes
    // the skipped write for a complete one and returns before it needs a handle; handle_ is still
    // unset at this point.
    if (!padded_ && storage->LeavesZerosAsHole(*handle, offset_, buffer_->GetData(), size)) {
        // Left a hole: a sparse file takes no more room here than on its owner's disk.
        io_.count = static_cast<uint32_t>(size);
        FinishPerform();
        return true;
    }
    // Stored before the write starts: on asynchronous storage FinishPerform may run after the
    // local handle is gone, and it needs the handle for the path and the truncate.
    handle_ = handle;
    handle->WriteAt(buffer_->GetData(), static_cast<uint32_t>(length), offset_, &io_);
    if (!IsRepeatable()) FinishPerform();
    return true;
}

bool TorrentWriteJob::FinishPerform() {
    if (error_.HasError() || TorrentDeleted()) return true;
    // The handle the write went through: the storage keeps it open until
    // the torrent no longer needs it.
    std::shared_ptr<SyncHandle> handle = std::move(handle_);
    const uint64_t size = buffer_->GetSpanSize();
    // A padded chunk goes on even when all its bytes were written, because the rest of its last
    // page is still in the file.
    if (io_.count >= size && !padded_) return true;
    const std::string path = handle ? handle->GetPath() : std::string();
    // The count is held against the data, not the rounded length: for 5000 bytes written as 8192,
    // a count of 6000 passes and 4999 fails.
    if (io_.count < size) {
        // Never success: a short write with no error number is a changed
        // file, or a full disk.
        error_ = io_.HasError() ? static_cast<const ErrorInfo&>(io_) : torrent_jobs::ShortTransferError(true, path);
        LogWriteFailure(path);
        return true;
    }
    if (padded_ && handle) {
        ErrorInfo failure;
        if (!handle->Truncate(offset_ + size, &failure)) {
            // Truncate may fail without filling failure; the handle's last error is tried next and
            // EIO comes last, so a file that kept its padding is not reported as written.
            error_ = torrent_jobs::FailureOf(failure.HasError() ? failure : handle->GetLastError(), EIO);
            LogTruncateFailure(path);
        }
    }
    return true;
}

bool TorrentWriteJob::Complete() {
    // Called without a null test, unlike in ReadJob, so a write job must be given a callback.
    callback_(error_);
    return true;
}

// The two write jobs share their I/O and differ here in the wording of the log lines. Perform and
// FinishPerform set error_ before they call these methods, which print it.
void WriteChunkJob::LogOpenFailure(const std::string& path) {
    LogPrintMasked(LOG_FILES, "WriteJob: unable to get handle to file \"%s\" - %O", path.c_str(), &error_);
}

void WriteChunkJob::LogWriteFailure(const std::string& path) {
    LogPrintMasked(LOG_FILES, "WriteJob: unable to write to file \"%s\" %Lu(%z) - %O", path.c_str(), offset_,
                   static_cast<size_t>(buffer_->GetSpanSize()), &error_);
}

void WriteChunkJob::LogTruncateFailure(const std::string& path) {
    LogPrintMasked(LOG_FILES, "WriteChunkJob: unable to truncate file \"%s\" - %O", path.c_str(), &error_);
}

void WritePieceJob::LogOpenFailure(const std::string& path) {
    LogPrintMasked(LOG_FILES, "Unable to open suffix file \"%s\" to copy piece %u from local file - %O", path.c_str(),
                   PieceIndex(), &error_);
}

void WritePieceJob::LogWriteFailure(const std::string& path) {
    LogPrintMasked(LOG_FILES, "Unable to write to suffix file \"%s\" to copy piece %u from local file - %O",
                   path.c_str(), PieceIndex(), &error_);
}

void WritePieceJob::LogTruncateFailure(const std::string& path) {
    LogPrintMasked(LOG_FILES, "WritePieceJob: unable to truncate file \"%s\" - %O", path.c_str(), &error_);
}

// ---- HashJob

HashJob::HashJob(BaseTorrentFile* torrent, std::unique_ptr<BaseHash> hash, uint64_t offset,
                 std::shared_ptr<DiskBuffer> buffer, Callback callback)
    : TorrentJob(torrent, offset), hash_(std::move(hash)), buffer_(std::move(buffer)), callback_(std::move(callback)) {
    SetOwnActivity(kHashingActivity);
}

// Defined here, where BaseHash is a complete type, as deleting through a unique_ptr requires.
HashJob::~HashJob() = default;

std::string HashJob::GetActivityInfo() const {
    return PathWithOffset(offset_ + buffer_->GetSize() - buffer_->GetStart());
}

bool HashJob::Perform() {
    // Only the buffer's data span is hashed, in one go. hash_ is dropped at the end, so a job can
    // hash once only.
    hash_->Update(buffer_->GetData(), static_cast<size_t>(buffer_->GetSpanSize()));
    // Final writes into the digest's own storage, so the digest needs its full size first.
    digest_ = ByteVector(hash_->DigestSize(), 0);
    hash_->Final(digest_.data(), digest_.size());
    hash_.reset();
    return true;
}

bool HashJob::Complete() {
    // The digest is moved out, so a second call would pass on an empty or unspecified one. The
    // buffer goes back with it.
    callback_(std::move(digest_), error_, buffer_);
    return true;
}

// ---- InitialRecheckJob

InitialRecheckJob::InitialRecheckJob(BaseTorrentFile* torrent, const SyncFileEntry& entry,
                                     const SyncFileEntry& holderEntry,
                                     std::shared_ptr<TorrentFolder> filesController, Callback callback)
    : TorrentJob(torrent, 0),
      entry_(entry),
      holderEntry_(holderEntry),
      filesController_(std::move(filesController)),
      callback_(std::move(callback)) {
    SetOwnActivity(kRecheckActivity);
    const std::shared_ptr<const ShareContext>& ctx = torrent->GetShareRecord();
    // The size is worked out only for an entry that is not on disk yet, as its pieces are looked
    // for in the suffix file. CheckSuffix returns early for the others and does not use it.
    if (entry_.ExistsOnDisk(true) || !ctx) return;
    const ByteVector bitmap = entry_.GetPieces(*ctx);
    const uint32_t total = entry_.GetTotalPieces();
    if (bitmap.empty() || total == 0) return;
    // Walks down from the last piece to the highest one had; bits count from the low end of each
    // byte. With a bitmap byte of 0x05 and 4 pieces, bit 3 is clear and bit 2 is set, so the walk
    // stops at piece 2.
    for (uint32_t i = total; i-- > 0;) {
        const size_t byte = i / 8;
        if (byte < bitmap.size() && (bitmap[byte] >> (i % 8) & 1) != 0) {
            // The division rounds down and gives at most the real piece length, so this is a lower
            // bound. For 1000 bytes in pieces of 300 there are 4 pieces; piece 2 ends at 900, and
            // 3 * (1000 / 4) = 750 is expected. A shorter suffix cannot hold that piece whole.
            expectedSuffixSize_ = (uint64_t{i} + 1) * (entry_.GetSize() / total);
            break;
        }
    }
}

std::string InitialRecheckJob::GetActivityInfo() const { return entry_.GetFullPath(); }

bool InitialRecheckJob::Perform() {
    const std::shared_ptr<FSBridgeImplBase> bridge = filesController_ ? filesController_->GetFSBridge() : nullptr;
    if (!bridge) {
        error_ = ErrorInfo(static_cast<int32_t>(EBADF));
        return true;
    }
    if (entry_.GetType() != FT_FILE) {
        CheckStream(bridge);
        return true;
    }
    fileInfo_ = bridge->GetFileInfo(entry_.GetFullPath(), LOOKUP_CHECK_STORED_NAME);
    // The suffix is examined, truncated or created only when the file itself passed, so a rejected
    // entry leaves it as it is.
    if (CheckFileUnchanged()) CheckSuffix();
    return true;
}

bool InitialRecheckJob::CheckFileUnchanged() {
    const bool exists = fileInfo_.Exists();
    if (exists && (fileInfo_.GetError().HasError() || static_cast<int64_t>(fileInfo_.GetModificationTime()) == -1)) {
        LogPrintMasked(LOG_FILES, "unable to obtain file info for file \"%s\", error: %O", fileInfo_.GetPath().c_str(),
                       &fileInfo_.GetError());
        error_ = fileInfo_.GetError();
        return false;
    }
    const std::shared_ptr<FSBridgeImplBase> bridge = filesController_->GetFSBridge();
    // Only a missing file needs this check, since an existing one shows that its parent is there.
    // A path of one name has no parent entry and is passed over.
    if (!exists && bridge->SupportsFolders() && entry_.GetPathVector().size() > 1) {
        const std::string path = fileInfo_.GetPath();
        const std::string parent = path.substr(0, path.rfind('/'));
        if (!bridge->IsDirectory(parent)) {
            LogPrintMasked(LOG_FILES,
                           "parent \"%s\" is modified on disk - rejecting file \"%s\" until parent info is updated",
                           parent.c_str(), path.c_str());
            // A rejection goes into result_ and leaves error_ unset: the entry is behind the disk,
            // but no disk call failed.
            result_.rejected = true;
            result_.entryError = std::make_shared<FileEntryError>(FileEntryErrorCode::ParentChanged, ErrorInfo());
            return false;
        }
    }
    // Overwrite mode 1 goes on without comparing; IsEntryUpdatedOnDisk is not called then.
    if (filesController_->GetOverwriteMode() == 1 || !filesController_->IsEntryUpdatedOnDisk(&entry_, fileInfo_))
        return true;
    LogPrintMasked(LOG_FILES, "file \"%s\" is modified on disk - rejecting until file info is updated",
                   fileInfo_.GetPath().c_str());
    result_.rejected = true;
    // Only this rejection asks for an info update; the one for a changed parent does not.
    result_.needsInfoUpdate = true;
    result_.entryError = std::make_shared<FileEntryError>(FileEntryErrorCode::FileChanged, ErrorInfo());
    return false;
}

void InitialRecheckJob::CheckSuffix() {
    if (entry_.ExistsOnDisk(true)) return;
    FileStorage* storage = torrent_->GetFileStorage();
    if (storage == nullptr) {
        error_ = ErrorInfo(static_cast<int32_t>(EBADF));
        return;
    }
    // A direct write reaches the suffix through the storage's handle and returns from this block
    // on every path, so the checks by path below are for the other torrents.
    if (torrent_->IsDirectWrite()) {
        ErrorInfo local;
        std::shared_ptr<SyncHandle> handle = storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), local);
        // ENOENT is let through: without a handle the suffix then simply counts as missing.
        if (local.HasError() && local.system_error != ENOENT) {
            LogPrintMasked(LOG_FILES, "unable to create handle for suffix file \"%s\", error: %O",
                           handle ? handle->GetPath().c_str() : "", &local);
            error_ = local;
            return;
        }
        // A cloud object is not there until its upload completes: pieces
        // already had live in the upload the open above took up again.
        if (handle && handle->IsOpen() && handle->HasPendingUpload() && entry_.GetHavePieces() != 0) {
            LogPrintMasked(LOG_FILES, "suffix \"%s\" is an upload in progress, won't perform recheck",
                           handle->GetPath().c_str());
            result_.suffixExists = true;
            // The upload's data cannot be measured as a file yet, so the size worked out from the
            // piece bitmap stands in.
            result_.suffixSize = expectedSuffixSize_;
            return;
        }
        // No pieces are recorded, yet the upload may have kept parts. Their ranges go into the
        // result, since the entry's bitmap says nothing of them. With no ranges the handle is
        // treated below like any other suffix.
        if (handle && handle->IsOpen() && handle->HasPendingUpload() && entry_.GetHavePieces() == 0) {
            result_.keptRanges = handle->GetKeptUploadRanges();
            if (!result_.keptRanges.empty()) {
                LogPrintMasked(LOG_FILES, "suffix \"%s\" is an upload with %z parts kept, won't perform recheck",
                               handle->GetPath().c_str(), result_.keptRanges.size());
                result_.suffixExists = true;
                result_.suffixSize = expectedSuffixSize_;
                return;
            }
        }
        // The suffix counts as existing only if ClearImmutableFlag succeeds on its handle, and its
        // size is read only then.
        result_.suffixExists = handle && handle->ClearImmutableFlag();
        if (result_.suffixExists) result_.suffixSize = handle->GetSize();
        return;
    }
    const std::string suffixPath = storage->GetPath(kFileStoragePartial);
    const std::shared_ptr<FSBridgeImplBase> bridge = filesController_->GetFSBridge();
    SyncFileInfo suffix = bridge->GetFileInfo(suffixPath, 0);
    const bool exists = suffix.Exists() && !suffix.GetError().HasError();
    const uint64_t size = exists ? suffix.GetSize() : 0;
    // Pieces are recorded but the suffix is too short to hold them: with 750 bytes expected, 500
    // on disk count as no suffix. A missing file has size 0 and ends here as well. error_ stays
    // unset, and the return keeps an empty suffix from being made below.
    if (entry_.GetSize() != 0 && entry_.GetHavePieces() != 0 && size < expectedSuffixSize_) {
        LogPrintMasked(LOG_FILES, "unexpected suffix file \"%s\" size %Lu, expected %Lu", suffixPath.c_str(), size,
                       expectedSuffixSize_);
        result_.suffixExists = false;
        return;
    }
    // Bytes past the entry's size cannot belong to it. They are cut off and the rest is kept, so
    // pieces already had are not lost.
    if (exists && size > entry_.GetSize()) {
        LogPrintMasked(LOG_FILES,
                       "unexpected suffix file \"%s\" (\"%s\") size %Lu, expected <= %Lu (too large), will truncate",
                       suffixPath.c_str(), entry_.GetFullPath().c_str(), size, entry_.GetSize());
        std::shared_ptr<SyncHandle> handle = bridge->OpenHandle(suffixPath, FT_FILE);
        ErrorInfo openError;
        if (!handle || !OpenHandleBelowRoot(*handle, static_cast<int32_t>(OpenMode::ReadWriteExisting),
                                            TorrentFolderRoot(*torrent_), openError)) {
            error_ = torrent_jobs::FailureOf(openError, EBADF);
            LogPrintMasked(LOG_FILES, "failed to open file \"%s\" (\"%s\") for truncating - %O", suffixPath.c_str(),
                           entry_.GetFullPath().c_str(), &error_);
            return;
        }
        ErrorInfo failure;
        if (!handle->Truncate(entry_.GetSize(), &failure)) {
            error_ = torrent_jobs::FailureOf(failure.HasError() ? failure : handle->GetLastError(), EIO);
            LogPrintMasked(LOG_FILES, "failed to truncate \"%s\" (\"%s\") from %Lu to %Lu - %O", suffixPath.c_str(),
                           entry_.GetFullPath().c_str(), size, entry_.GetSize(), &error_);
            return;
        }
        handle->Close();
        // Read again after the truncate, or the result would carry the old, too large size.
        suffix = bridge->GetFileInfo(suffixPath, 0);
    }
    // exists still dates from before the truncate; only suffix was refreshed.
    if (exists) {
        LogPrintMasked(LOG_FILES, "suffix \"%s\" exists on disk, won't perform recheck", suffixPath.c_str());
        result_.suffixExists = true;
        result_.suffixSize = suffix.GetSize();
        return;
    }
    ErrorInfo local;
    // Reached only when the lookup gave no usable suffix. An empty one is made now, so a place
    // that cannot be written fails this check and not the first write.
    std::shared_ptr<SyncHandle> handle = storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::Overwrite), local);
    if (!handle || !handle->IsOpen()) {
        LogPrintMasked(LOG_FILES, "unable to create empty suffix for file \"%s\", error: %O", suffixPath.c_str(),
                       &local);
        error_ = torrent_jobs::FailureOf(local, EBADF);
    }
}

void InitialRecheckJob::Reject(int32_t code) {
    // Wraps error_ as it stands, so a caller with a disk error must set error_ first. A changed
    // parent is rejected with the code alone.
    result_.rejected = true;
    result_.entryError = std::make_shared<FileEntryError>(code, error_);
}

// A stream belongs to an owner file, so the owner is checked before anything else. After that a
// stream that should be on disk is looked for, and for one that is not there yet the place is
// prepared.
void InitialRecheckJob::CheckStream(const std::shared_ptr<FSBridgeImplBase>& bridge) {
    const std::shared_ptr<const ShareContext>& ctx = torrent_->GetShareRecord();
    FileStorage* storage = torrent_->GetFileStorage();
    if (!ctx || storage == nullptr) {
        error_ = ErrorInfo(static_cast<int32_t>(EBADF));
        return;
    }
    const std::string streamPath = entry_.GetFullPath();
    // The last slash parts the owner from the stream: "/share/doc.txt/notes" gives the owner
    // "/share/doc.txt" and the stream name "notes".
    const size_t cut = streamPath.rfind('/');
    const std::string holderPath = cut == std::string::npos ? std::string() : streamPath.substr(0, cut);
    const std::string streamName = cut == std::string::npos ? streamPath : streamPath.substr(cut + 1);
    SyncFileInfo holder = bridge->GetFileInfo(holderPath, LOOKUP_CHECK_STORED_NAME);
    const std::string partialPath = storage->GetPath(kFileStoragePartial);
    const SyncFileInfo partial = bridge->GetFileInfo(partialPath, 0);

    if (!holder.Exists()) {
        LogPrintMasked(LOG_FILES, "stream \"%s\" owner does not exists on disk, stream check has failed",
                       streamPath.c_str());
        // A missing owner may come without an error of its own, and ENOENT fills in. This has to
        // precede Reject, which copies error_ into the entry's error.
        error_ = torrent_jobs::FailureOf(holder.GetError(), ENOENT);
        Reject(FileEntryErrorCode::ParentRemoved);
        return;
    }
    // The owner is compared with the disk only if its entry passes the consistency check;
    // otherwise the comparison is skipped and the stream goes on.
    if (holderEntry_.CheckConsistency(*ctx) && filesController_->IsEntryUpdatedOnDisk(&holderEntry_, holder)) {
        LogPrintMasked(LOG_FILES,
                       "Parent \"%s\" is modified on disk - rejecting stream \"%s\" until parent info is updated",
                       holderPath.c_str(), streamPath.c_str());
        Reject(FileEntryErrorCode::ParentChanged);
        return;
    }
    const bool inFile = entry_.HasFlag(SyncFileEntry::streamInFile);
    if (entry_.ExistsOnDisk(true)) {
        if (!inFile) {
            // Has to come before GetCachedStreams, which reads the list gathered here. A failed
            // listing rejects the stream just as a missing name does.
            if (!holder.GetStreams()) {
                LogPrintMasked(LOG_FILES, "stream \"%s\" was not found, list streams failed - %O", streamPath.c_str(),
                               &holder.GetError());
                error_ = torrent_jobs::FailureOf(holder.GetError(), EIO);
                Reject(FileEntryErrorCode::FileRemoved);
                return;
            }
            // Returning with result_ and error_ untouched is how a stream is accepted.
            for (const auto& stream : holder.GetCachedStreams())
                if (stream.first == streamName) return;
            LogPrintMasked(LOG_FILES, "stream \"%s\" does not exists on disk, stream check has failed",
                           streamPath.c_str());
            error_.system_error = ENOENT;
            Reject(FileEntryErrorCode::FileRemoved);
            return;
        }
        // With streamInFile set the stream's bytes are in a file of their own, so that file is
        // looked up and the owner's stream list is not asked.
        const SyncFileInfo stored = bridge->GetFileInfo(entry_.GetStreamFilePath(*ctx), 0);
        if (!stored.Exists() || stored.GetError().HasError()) {
            error_ = torrent_jobs::FailureOf(stored.GetError(), ENOENT);
            LogPrintMasked(LOG_FILES, "failed to check stream \"%s\" in stream storage, error=%O", streamPath.c_str(),
                           &error_);
            Reject(FileEntryErrorCode::FileRemoved);
        }
        return;
    }
    // Nothing of the stream is had: a leftover partial file is stale.
    if (partial.Exists()) {
        std::shared_ptr<SyncHandle> leftover = bridge->OpenHandle(partialPath, FT_FILE);
        if (leftover) leftover->Delete();
    }
    // Only the path for the stream's file is made here. The outcome goes to a local and does not
    // enter the job's result.
    if (inFile) {
        const std::string stored = entry_.GetStreamFilePath(*ctx);
        LogPrintMasked(LOG_FILES, "stream \"%s\" is marked as stored in file, building path \"%s\"",
                       streamPath.c_str(), stored.c_str());
        ErrorInfo ignored;
        bridge->CreatePath(stored, &ignored);
    }
}

bool InitialRecheckJob::Complete() {
    // Perform fills fileInfo_ only for a file entry and only with a bridge, so IsNull is tested
    // before Exists.
    result_.fileExists = !fileInfo_.IsNull() && fileInfo_.Exists() && entry_.GetType() == FT_FILE;
    result_.error = error_;
    // Set after a failure or a rejection too: it says that the check ran, while error and rejected
    // tell how it ended.
    result_.completed = true;
    callback_(std::move(result_));
    return true;
}

// ---- CompleteIndexingJob

CompleteIndexingJob::CompleteIndexingJob(BaseTorrentFile* torrent, int32_t fileType,
                                         std::shared_ptr<SyncTorrentCreator> indexer, Callback callback)
    : TorrentJob(torrent, 0), indexer_(std::move(indexer)), fileType_(fileType), callback_(std::move(callback)) {
    SetOwnActivity(kReadActivity);
}

bool CompleteIndexingJob::IsRepeatable() const {
    const FileStorage* storage = torrent_->GetFileStorage();
    return storage != nullptr && storage->IsAsync();
}

bool CompleteIndexingJob::Perform() {
    if (TorrentDeleted()) {
        SetDone(true);
        return true;
    }
    // Comes first because RewriteFSMeta needs the new hash, both to write it and to compare it
    // with the entry's.
    indexer_->BuildInfo(metadata_, fileHash_);
    FileStorage* storage = torrent_->GetFileStorage();
    const std::string path = storage ? storage->GetPath(fileType_) : std::string();
    const bool rewritten = torrent_jobs::RewriteFSMeta(torrent_, fileHash_, path,
                                                       "Writing fs meta to file \"%s\" after seeding: %O",
                                                       "Failed to write fs meta to file \"%s\" after seeding - %O",
                                                       true, error_);
    // The file is examined only when no metadata write was tried. After a write, successful or
    // not, the callback gets a fileInfo_ that was never filled and has to allow for that.
    if (!rewritten) {
        std::shared_ptr<SyncHandle> handle = storage ? storage->GetHandle(fileType_, 0, error_) : nullptr;
        const std::shared_ptr<TorrentFolder>& fc = torrent_->GetFilesControllerShared();
        const std::shared_ptr<FSBridgeImplBase> bridge = fc ? fc->GetFSBridge() : nullptr;
        if (!handle || !handle->IsOpen() || !bridge) {
            if (!error_.HasError()) error_.system_error = EBADF;
            LogPrintMasked(LOG_FILES, "unable to get handle to file \"%s\" to validate it's not changed - %O",
                           handle ? handle->GetPath().c_str() : path.c_str(), &error_);
        } else {
            fileInfo_ = bridge->GetFileInfoForHandle(handle);
        }
    }
    // Nothing is left for later even on asynchronous storage, where IsRepeatable is true, so the
    // job marks itself done.
    SetDone(true);
    return true;
}

bool CompleteIndexingJob::Complete() {
    if (callback_) callback_(fileInfo_, error_, std::move(metadata_), std::move(fileHash_));
    return true;
}

// ---- ReadFileJob

ReadFileJob::ReadFileJob(BaseTorrentFile* torrent, bool createMetadata, ByteVector expectedHash, std::string path,
                         uint64_t size, Callback callback)
    : TorrentJob(torrent, 0),
      expectedHash_(std::move(expectedHash)),
      callback_(std::move(callback)),
      path_(std::move(path)),
      size_(size),
      async_(torrent->UseAsyncIO()),
      createMetadata_(createMetadata) {
    SetOwnActivity(kReadActivity);
}

bool ReadFileJob::Perform() {
    if (TorrentDeleted()) {
        SetDone(true);
        return true;
    }
    const std::shared_ptr<TorrentFolder>& fc = torrent_->GetFilesControllerShared();
    const std::shared_ptr<const ShareContext>& ctx = torrent_->GetShareRecord();
    const std::shared_ptr<TransferSettings>& settings = torrent_->GetSettings();
    const bool lockAllowed = ctx && ctx->probes && ctx->probes->AreOppLocksSupported() && settings &&
                             settings->Get<bool>(tsid::fs_opplocks_enabled);
    // Taken before the file is opened and kept in lock_ until FinishPerform, so it spans the whole
    // read. Both the context's probes and the setting must allow it; CreateOppLock is called
    // either way and gets the answer.
    lock_ = CreateOppLock(0, path_, lockAllowed, nullptr);
    // Having no lock object is no failure; only one that carries an error code ends the job.
    if (lock_ && lock_->GetErrorCode() != 0) {
        error_.system_error = static_cast<int32_t>(lock_->GetErrorCode());
        LogPrintMasked(LOG_FILES, "unable to obtain opp lock for file \"%s\" - %u", path_.c_str(),
                       static_cast<uint32_t>(lock_->GetErrorCode()));
        lock_.reset();
        SetDone(true);
        return true;
    }
    const std::shared_ptr<FSBridgeImplBase> bridge = fc ? fc->GetFSBridge() : nullptr;
    handle_ = bridge ? bridge->OpenHandle(path_, FT_FILE) : nullptr;
    ErrorInfo openError;
    if (!handle_ ||
        !OpenHandleBelowRoot(*handle_, static_cast<int32_t>(OpenMode::Read), TorrentFolderRoot(*torrent_), openError)) {
        error_ = torrent_jobs::FailureOf(openError, EBADF);
        LogPrintMasked(LOG_FILES, "unable to open file \"%s\" - %O", path_.c_str(), &error_);
        // Handle and lock are let go here and after a failed allocation, because FinishPerform,
        // which does it otherwise, is not called on these paths.
        handle_.reset();
        lock_.reset();
        SetDone(true);
        return true;
    }
    // One byte past the known size tells a file that grew from one that did not.
    buffer_ = DiskBuffer::Allocate(size_ + 1);
    if (!buffer_) {
        error_ = ErrorInfo(static_cast<int32_t>(ENOMEM));
        LogPrintMasked(LOG_FILES, "ReadFileJob: unable to read from file \"%s\" - %O", path_.c_str(), &error_);
        handle_.reset();
        lock_.reset();
        SetDone(true);
        return true;
    }
    io_ = IoStatus();
    // The extra byte can cost a page: with a 4096-byte page, a size_ of 4096 asks for 8192 bytes,
    // as does a size_ of 5000.
    handle_->ReadAt(torrent_jobs::Payload(*buffer_), static_cast<uint32_t>(torrent_jobs::RoundedLength(size_ + 1)), 0,
                    &io_);
    if (!IsRepeatable()) FinishPerform();
    return true;
}

bool ReadFileJob::FinishPerform() {
    // Moved into locals so that every return below lets go of both. The members are left empty, so
    // a second call would end at the null handle test.
    std::shared_ptr<SyncHandle> handle = std::move(handle_);
    std::shared_ptr<OppLock> lock = std::move(lock_);
    if (error_.HasError() || TorrentDeleted() || !handle) return true;
    // Fewer bytes than size_ without an I/O error mean that the file shrank since its size was
    // taken.
    if (io_.count < size_) {
        error_ = io_.HasError() ? static_cast<const ErrorInfo&>(io_) : ErrorInfo(SE_FS_FILE_CHANGED);
        LogPrintMasked(LOG_FILES, "ReadFileJob: unable to read from file \"%s\" - %O", path_.c_str(), &error_);
        return true;
    }
    // Only the bytes the transfer knows of; the rest grew after.
    if (buffer_->GetSize() > size_) buffer_ = std::make_shared<DiskBuffer>(buffer_->GetBuffer(), size_, 0);
    // An empty file has no piece to hash, so metadata_ and fileHash_ stay as they were
    // constructed.
    if (createMetadata_ && size_ != 0) {
        SyncTorrentCreator creator(torrent_->GetSettings(), *torrent_->GetShareRecord(), size_,
                                   torrent_->GetPieceLength());
        creator.HashBuffer(*buffer_, 0);
        creator.BuildInfo(metadata_, fileHash_);
    }
    // The tests run left to right: a file whose hash is the expected one gets no metadata write,
    // and its info is read below instead.
    const bool rewritten =
        createMetadata_ && fileHash_ != expectedHash_ &&
        torrent_jobs::RewriteFSMeta(torrent_, fileHash_, path_, "Writing fs meta to file \"%s\" after seeding (DT): %O",
                                    "Failed to write fs meta to file \"%s\" after seeding (DT) - %O", false,
                                    error_);
    if (!rewritten) {
        const std::shared_ptr<TorrentFolder>& fc = torrent_->GetFilesControllerShared();
        const std::shared_ptr<FSBridgeImplBase> bridge = fc ? fc->GetFSBridge() : nullptr;
        // Cloud storage is not asked, so the callback must accept a fileInfo_ that was never
        // filled.
        if (bridge && !bridge->IsCloud()) fileInfo_ = bridge->GetFileInfoForHandle(handle);
    }
    return true;
}

bool ReadFileJob::Complete() {
    // buffer_ is null when the lock, the open or the allocation failed, and also, with no error
    // set, when the torrent was deleted before the read. The callback must therefore test the
    // buffer as well as the error.
    callback_(error_, buffer_, fileInfo_, std::move(metadata_), std::move(fileHash_));
    return true;
}

// ---- TorrentAnonJob

TorrentAnonJob::TorrentAnonJob(BaseTorrentFile* torrent, std::function<void()> perform,
                               std::function<void()> completion)
    : TorrentJob(torrent, 0), perform_(std::move(perform)), completion_(std::move(completion)) {}

bool TorrentAnonJob::Perform() {
    // Either function may be left empty, and the test is needed because calling an empty
    // std::function throws.
    if (perform_) perform_();
    return true;
}

bool TorrentAnonJob::Complete() {
    // Unlike the read and write jobs, this one does not look at TorrentDeleted, so both functions
    // have to cope with a deleted torrent themselves.
    if (completion_) completion_();
    return true;
}
