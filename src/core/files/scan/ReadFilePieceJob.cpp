#include "core/files/scan/ReadFilePieceJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/DiskBuffer.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/posix/ConfinedRemoval.h"
#include "fs/ShareContext.h"
#include "fs/posix/LocalFS.h"
#include "util/print/LogPrint.h"

namespace {

constexpr int32_t kReadFromDiskActivity = 7;
constexpr int32_t kHashingActivity = 6;

// The entry now at the path: a job that names none where one exists counts
// as outdated.
FileEntryWeakPtr EntryAt(SyncFilesController* fc, const std::string& diskPath) {
    return FileEntryWeakPtr(fc->FindEntryByFullPath(diskPath));
}

int32_t StepOf(EntryJobState state) {
    return static_cast<int32_t>(state);
}

}  // namespace

ReadFilePieceJob::Context::Context(uint64_t length, Callback fn) : chunkLength(length), callback(std::move(fn)) {}

// Closing the handle releases the file; the lock goes after it.
ReadFilePieceJob::Context::~Context() {
    if (handle) handle->Close();
    handle.reset();
    lock.reset();
}

void ReadFilePieceJob::Context::OnOppLockBroken() {
    if (handle) handle->Close();
}

ReadFilePieceJob::ReadFilePieceJob(const std::string& diskPath, unsigned long long chunkLength, Callback callback,
                                   SyncFilesController* fc)
    : TridentJob(fc, fc->GetRelativePath(diskPath), EntryAt(fc, diskPath)),
      context_(std::make_unique<Context>(chunkLength, std::move(callback))),
      diskPath_(diskPath) {
    // The handle is shared with the lock-break notice: it keeps a mutex.
    if (const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge()) {
        context_->handle = bridge->OpenHandle(diskPath, FT_FILE);
        if (context_->handle) context_->handle->EnsureMutex();
    }
    if (const std::shared_ptr<ShareContext>& ctx = fc->GetShareContextShared();
        ctx && ctx->folderKey && ctx->folderKey->hashProvider)
        hashes_ = ctx->folderKey->hashProvider;
    SetActivity(kReadFromDiskActivity, nullptr);
}

ReadFilePieceJob::ReadFilePieceJob(ReadFilePieceJob& previous)
    : TridentJob(previous.GetController(), previous.GetController()->GetRelativePath(previous.diskPath_),
                 EntryAt(previous.GetController(), previous.diskPath_)),
      context_(std::move(previous.context_)),
      diskPath_(previous.diskPath_),
      hashes_(previous.hashes_),
      async_(previous.async_) {
    SetActivity(kReadFromDiskActivity, nullptr);
}

ReadFilePieceJob::~ReadFilePieceJob() {
    // Dropped before completing: the caller still hears once.
    if (context_ && context_->callback) context_->callback(0, nullptr, ByteVector(), ErrorInfo());
}

void ReadFilePieceJob::Queue(SyncFilesController* fc, std::unique_ptr<ReadFilePieceJob> job) {
    QueueJobParams params;
    params.driveId = -1;
    fc->QueueJob(kReadFromDiskActivity, std::move(job), params);
}

std::string ReadFilePieceJob::GetActivityInfo() const {
    if (!context_ || context_->offset == 0) return diskPath_;
    return diskPath_ + " offset: " + std::to_string(context_->offset);
}

int32_t ReadFilePieceJob::Prepare(SyncFilesController* fc) {
    if (fc != nullptr) {
        const std::shared_ptr<ShareContext>& ctx = fc->GetShareContextShared();
        const std::shared_ptr<TransferSettings>& settings = fc->GetSettings();
        lockAllowed_ = ctx && ctx->probes && ctx->probes->AreOppLocksSupported() && settings &&
                       settings->Get<bool>(tsid::fs_opplocks_enabled);
        logName_ = fc->LogName();
        root_ = fc->GetRootPath();
        bridge_ = fc->GetFSBridge();
    }
    return StepOf(EntryJobState::PerformDisk);
}

bool ReadFilePieceJob::OpenFile() {
    Context& ctx = *context_;
    if (!ctx.handle) {
        ctx.error = ErrorInfo(static_cast<int32_t>(ENOENT));
        return false;
    }
    if (ctx.handle->IsOpen()) return true;
    // A file of the folder is opened through its folder opened below the
    // root: a link on the way, there now or swapped in since the path was
    // taken, is never followed. Made before the lock, the only other user.
    int dirFd = -1;
    const PathVectorT<std::string> relative = confined_removal::RelativeUnder(root_, diskPath_);
    if (bridge_ && !bridge_->IsCloud() && !relative.empty()) {
        const int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string name;
        dirFd = rootFd < 0 ? -1 : LocalFS::OpenParentUnderRoot(rootFd, relative.GetPath(), &name);
        const int err = errno;
        if (rootFd >= 0) ::close(rootFd);
        if (dirFd < 0) {
            ctx.error = ErrorInfo(static_cast<int32_t>(err != 0 ? err : EIO));
            LogPrintMasked(LOG_FILES, "FC[%R]: Unable to open file \"%s\", its folder is not reachable below the root - %O",
                           &logName_, diskPath_.c_str(), &ctx.error);
            return false;
        }
        ctx.handle = bridge_->OpenHandle(LocalFS::PathInFolderFd(dirFd, name), FT_FILE);
        ctx.handle->EnsureMutex();
    }
    const bool opened = OpenHandleLocked(ctx);
    LocalFS::CloseFd(dirFd);
    return opened;
}

bool ReadFilePieceJob::OpenHandleLocked(Context& ctx) {
    ctx.lock = CreateOppLock(0, diskPath_, lockAllowed_, &ctx);
    if (ctx.lock && ctx.lock->GetErrorCode() != 0) {
        ctx.error.system_error = ctx.lock->GetErrorCode();
        LogPrintMasked(LOG_FILES, "FC[%R]: ReadFilePieceJob: failed to obtain opp lock for file \"%s\" - %u",
                       &logName_, diskPath_.c_str(), static_cast<uint32_t>(ctx.lock->GetErrorCode()));
        return false;
    }
    if (!ctx.handle->Open(OpenMode::Read, true)) {
        ctx.error = ctx.handle->GetLastError();
        if (!ctx.error.HasError()) ctx.error = ErrorInfo(static_cast<int32_t>(EIO));
        LogPrintMasked(LOG_FILES, "FC[%R]: Unable to open file \"%s\" - %O", &logName_, diskPath_.c_str(),
                       &ctx.error);
        return false;
    }
    ctx.size = ctx.handle->GetSize();
    return true;
}

int32_t ReadFilePieceJob::PerformDisk(SyncFilesController* fc) {
    if (!context_ || !OpenFile()) return StepOf(EntryJobState::Complete);
    Context& ctx = *context_;
    const uint64_t remaining = ctx.size > ctx.offset ? ctx.size - ctx.offset : 0;
    const uint64_t length = remaining < ctx.chunkLength ? remaining : ctx.chunkLength;
    buffer_ = DiskBuffer::Allocate(length);
    if (!buffer_) {
        ctx.error = ErrorInfo(static_cast<int32_t>(ENOMEM));
        return StepOf(EntryJobState::Complete);
    }
    readResult_ = IOResult();
    readResult_.count = length == 0 ? 0 : ctx.handle->ReadAt(buffer_->GetData(), static_cast<uint32_t>(length),
                                                              ctx.offset, &readResult_);
    return OnCancel(fc);
}

int32_t ReadFilePieceJob::OnCancel(SyncFilesController* /*fc*/) {
    if (!context_) return StepOf(EntryJobState::Complete);
    Context& ctx = *context_;
    if (ctx.error.HasError()) return StepOf(EntryJobState::Complete);
    if (buffer_ && readResult_.count >= buffer_->GetSpanSize() && buffer_->GetSpanSize() != 0)
        return StepOf(EntryJobState::Perform);
    // A short read: the file shrank (or went) since it was opened.
    ErrorInfo error = readResult_.HasError() ? static_cast<const ErrorInfo&>(readResult_) : ctx.handle->GetLastError();
    if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(ENOENT));
    ctx.error = error;
    const uint64_t length = buffer_ ? buffer_->GetSpanSize() : 0;
    LogPrintMasked(LOG_FILES, "FC[%R]: Unable to read from file \"%s\" (%Lu %Lu) - %O", &logName_, diskPath_.c_str(),
                   ctx.offset, length, &ctx.error);
    buffer_.reset();
    return StepOf(EntryJobState::Complete);
}

int32_t ReadFilePieceJob::PerformWorker(SyncFilesController* /*fc*/) {
    if (buffer_ && hashes_ != nullptr) {
        std::unique_ptr<BaseHash> hash = hashes_->NewPieceHash();
        hash->Update(buffer_->GetData(), static_cast<size_t>(buffer_->GetSpanSize()));
        digest_.assign(hash->DigestSize(), 0);
        hash->Final(digest_.data(), digest_.size());
    }
    return StepOf(EntryJobState::Complete);
}

bool ReadFilePieceJob::Complete(SyncFilesController* fc) {
    if (!context_) return true;
    std::shared_ptr<DiskBuffer> buffer = std::move(buffer_);
    const bool readOn = context_->callback(context_->offset, std::move(buffer), digest_, context_->error);
    // An error, or the end of the file, ends the chain whatever the caller says.
    if (readOn && !context_->error.HasError() && context_->offset + context_->chunkLength < context_->size &&
        fc != nullptr && !fc->IsStopping()) {
        context_->offset += context_->chunkLength;
        Queue(fc, std::make_unique<ReadFilePieceJob>(*this));
    }
    context_.reset();
    return true;
}
