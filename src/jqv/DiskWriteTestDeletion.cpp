/*
 * Empties and removes one test folder from a pool coroutine and publishes the outcome through a
 * shared DeleteFilesState. The job copies the folder's path out of the state when it is built, so
 * folder has to be filled in before that. CoPerform starts DeleteFiles, which calls itself for
 * subfolders and hands success back through the ok reference. A failure is recorded where it
 * happens and again by the levels above, so the message kept is the innermost one. The state has
 * to be kDeleting while the job runs, since kDone replaces no other value.
 */
#include "jqv/DiskWriteTestDeletion.h"

#include <cctype>
#include <coroutine>
#include <utility>

#include "core/base/CoreServices.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/util/Handle.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kDeletionDeleteLog = 2;

// Digits from at on, at least one; the position after them.
size_t DeletionSkipDigits(const std::string& text, size_t at) {
    const size_t from = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) ++at;
    // No digit at all gives npos, which callers must test before using it as a position:
    // std::string::compare throws when the position lies past the end.
    return at == from ? std::string::npos : at;
}

}  // namespace

// ---------------------------------------------------------------- state

void DeleteFilesState::Reset() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        message_.clear();
    }
    // A plain string outside the mutex, so Reset must not run while another thread may read it.
    folder.clear();
    deleted = 0;
    errors = 0;
    total = 0;
    state = kIdle;
    returned = false;
}

void DeleteFilesState::RecordFailure(const std::string& text) {
    state = kFailed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Testing and raising the count under one lock lets a single caller be the first, even
        // when two failures arrive together.
        if (errors.load() == 0) message_ = text;
        errors.fetch_add(1);
    }
    // Set last, so a thread that sees it finds the failed state and the message in place. The walk
    // may still go on, because an entry left in place is recorded without ending it.
    returned = true;
}

std::string DeleteFilesState::GetMessage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
}

bool IsTestFileName(const std::string& name) {
    if (name.compare(0, 4, "test") != 0) return false;
    // For "test1-file20.tmp" the first digits end at 5, "-file" fills 5 to 9, the second digits
    // end at 12, and the rest must be exactly ".tmp". A longer ending such as ".tmp.bak" fails.
    size_t at = DeletionSkipDigits(name, 4);
    if (at == std::string::npos || name.compare(at, 5, "-file") != 0) return false;
    at = DeletionSkipDigits(name, at + 5);
    return at != std::string::npos && name.compare(at, std::string::npos, ".tmp") == 0;
}

// ---------------------------------------------------------------- job

DeleteFilesWorkerJob::DeleteFilesWorkerJob(std::shared_ptr<DeleteFilesState> state, std::shared_ptr<DiskIO> diskIo,
                                           int64_t driveId, std::shared_ptr<FSBridgeImplBase> bridge)
    : state_(std::move(state)),
      folderPath_(state_->folder),
      diskIo_(std::move(diskIo)),
      driveId_(driveId),
      bridge_(std::move(bridge)) {
    if (!bridge_) {
        CoreServices* core = CoreServices::Get();
        const int32_t bridgeId = core != nullptr ? GetFSBridgeId(core->GetCoreSettings()) : 0;
        bridge_ = CreateFSBridgeForType(GetFSBridgeType(bridgeId, folderPath_));
    }
}

DeleteFilesWorkerJob::~DeleteFilesWorkerJob() {
    if (finished_ || state_->state.load() != DeleteFilesState::kDeleting) return;
    state_->RecordFailure(StrFormat("DeleteFiles: deletion of temp folder \"%s\" was stopped", folderPath_.c_str()));
}

// Wrapping this hands ownership to the queue, so nobody else may own the job at this point or
// touch it after the call.
void DeleteFilesWorkerJob::Requeue() { diskIo_->QueueJob(std::unique_ptr<Worker::Job>(this), driveId_, true); }

// ---- Disk pool thread

CoTask::EagerTask DeleteFilesWorkerJob::CoPerform(const std::shared_ptr<Context>& /*context*/) {
    bool ok = false;
    if (bridge_) co_await DeleteFiles(folderPath_, ok);
    if (!ok) {
        // Only the missing bridge is recorded here; DeleteFiles has recorded a failure on each
        // path that leaves ok false.
        if (!bridge_) state_->RecordFailure("DeleteFiles: no storage for the temp folder");
        LogPrintMasked(kDeletionDeleteLog, "Could not delete folder %s", folderPath_.c_str());
    }
    int32_t deleting = DeleteFilesState::kDeleting;
    // Swaps in kDone only if the state is still kDeleting, so a recorded failure is not
    // overwritten.
    state_->state.compare_exchange_strong(deleting, DeleteFilesState::kDone);
    state_->returned = true;
    finished_ = true;
}

// The path is taken by value because the coroutine can be suspended and must own it. ok refers to
// a local of the awaiting coroutine, whose frame lives on while it waits.
CoTask::EagerTask DeleteFilesWorkerJob::DeleteFiles(std::string path, bool& ok) {
    ok = true;
    bool kept = false;
    for (SyncDirectoryEnum listing = bridge_->OpenDirectoryEnum(path); listing; listing.Next()) {
        if (listing.GetError().HasError()) {
            LogPrintMasked(kDeletionDeleteLog, "DeleteFiles: walk dir failed for temp folder");
            ok = false;
            state_->RecordFailure(StrFormat("DeleteFiles: walk dir failed for temp folder \"%s\"", path.c_str()));
            co_return;
        }
        const std::string name = listing.GetName();
        const std::string child = path + "/" + name;
        // The entry itself, never a link's target.
        const SyncFileInfo info = bridge_->GetFileInfo(child, 0);
        if (info.IsNull() || info.GetError().HasError()) {
            ok = false;
            state_->RecordFailure(StrFormat("DeleteFiles: unable to look up \"%s\"", child.c_str()));
            co_return;
        }
        if (info.IsDirectory() && !info.IsSymlink()) {
            bool childOk = false;
            co_await DeleteFiles(child, childOk);
            // A subfolder that kept a foreign entry also comes back false, which ends this level
            // with its later entries unvisited.
            if (!childOk) {
                ok = false;
                state_->RecordFailure(StrFormat("DeleteFiles: unable to delete subfolder \"%s\"", name.c_str()));
                co_return;
            }
            continue;
        }
        if (!IsTestFileName(name)) {
            // Not the test's: it stays, and so does its folder.
            LogPrintMasked(kDeletionDeleteLog, "DeleteFiles: left \"%s\" in place, not a test file", child.c_str());
            state_->RecordFailure(StrFormat("DeleteFiles: not a test file, left in place \"%s\"", child.c_str()));
            kept = true;
            continue;
        }
        const std::shared_ptr<SyncHandle> handle = bridge_->OpenHandle(child, info.IsSymlink() ? FT_SYMLINK : FT_FILE);
        if (!handle || !handle->Delete(false)) {
            LogPrintMasked(kDeletionDeleteLog, "DeleteFiles: unable to delete file \"%s\"", child.c_str());
            ok = false;
            state_->RecordFailure(StrFormat("DeleteFiles: unable to delete file \"%s\"", child.c_str()));
            co_return;
        }
        state_->deleted.fetch_add(1);
        // The counter belongs to the job, not to one level, so files in many small subfolders add
        // up to a turn. The mask works because kYieldMask + 1 is a power of two.
        if (((++counter_) & kYieldMask) == 0) co_await std::suspend_always{};
    }
    if (kept) {
        ok = false;
        co_return;
    }
    // Empty by now: removed as an empty folder, never with what may be in it.
    const std::shared_ptr<SyncHandle> folder = bridge_->OpenHandle(path, FT_DIRECTORY);
    ok = folder && folder->Delete(false);
    if (!ok) {
        LogPrintMasked(kDeletionDeleteLog, "DeleteFiles: unable to delete temp folder \"%s\"", path.c_str());
        state_->RecordFailure(StrFormat("DeleteFiles: unable to delete temp folder \"%s\"", path.c_str()));
    }
}
