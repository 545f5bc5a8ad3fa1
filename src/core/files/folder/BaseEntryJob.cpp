/*
 * Ties a job to its folder's controller and to a target, given as a path, an entry or both, and
 * undoes the job's bookkeeping there once, whichever thread drops it. CountOnQueue and
 * ResolveEntry start that bookkeeping; Release ends it, through Unregister or the destructor.
 * Coroutine jobs run in slices and put themselves back on the queue until their worker part and
 * then their completing part have finished. Messages do their whole work in GetNextState.
 */
#include "core/files/folder/BaseEntryJob.h"

#include <cstdio>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"

// Takes the raw number, so a value outside 1 to 4, such as 0, still gets a printable name.
const char* EntryJobStateName(int32_t state) {
    switch (state) {
        case 1:
            return "SKIP";
        case 2:
            return "PERFORM";
        case 3:
            return "PERFORM_DISK";
        case 4:
            return "COMPLETE";
        default:
            return "UNKNOWN";
    }
}

namespace {

// For a controller that no shared_ptr owns, weak_from_this gives an empty reference and does not
// throw; HadSharedOwner relies on that.
std::weak_ptr<SyncFilesController> WeakRefOf(SyncFilesController* fc) {
    return fc != nullptr ? fc->weak_from_this() : std::weak_ptr<SyncFilesController>();
}

// Whether the reference was ever taken from a shared owner (expired or not).
bool HadSharedOwner(const std::weak_ptr<SyncFilesController>& ref) {
    // An expired reference still differs in ownership order from an empty one, while expired() is
    // true for both. This tells a controller that is gone from one that was never shared.
    const std::weak_ptr<SyncFilesController> none;
    return ref.owner_before(none) || none.owner_before(ref);
}

char DelimiterOf(const SyncFilesController* fc) {
    return fc != nullptr ? fc->GetDelimiter() : '/';
}

}  // namespace

BaseEntryJob::BaseEntryJob(SyncFilesController* fc)
    : fc_(fc), fcRef_(WeakRefOf(fc)), targetPath_(DelimiterOf(fc)), flags_(kWanted | kFromPath) {}

BaseEntryJob::BaseEntryJob(SyncFilesController* fc, const std::string& diskPath)
    : fc_(fc),
      fcRef_(WeakRefOf(fc)),
      targetPath_(fc != nullptr ? fc->GetRelativePath(diskPath) : diskPath, DelimiterOf(fc)),
      flags_(kWanted | kFromPath) {
    // An empty relative path is not looked up, so the job then has no entry.
    if (fc != nullptr && !targetPath_.IsEmpty()) entry_.Reset(fc->FindEntry(targetPath_));
}

BaseEntryJob::BaseEntryJob(SyncFilesController* fc, SyncFileEntry* entry)
    : fc_(fc), fcRef_(WeakRefOf(fc)), targetPath_(DelimiterOf(fc)) {
    if (entry == nullptr) return;
    targetPath_ = entry->GetPathVector();
    if (entry->IsInTree()) entry_.Reset(entry);
}

BaseEntryJob::BaseEntryJob(SyncFilesController* fc, const std::string& relativePath, const FileEntryWeakPtr& entry,
                           bool fromPath)
    : fc_(fc),
      fcRef_(WeakRefOf(fc)),
      targetPath_(relativePath, DelimiterOf(fc)),
      entry_(entry),
      flags_(static_cast<uint8_t>(kWanted | (fromPath ? kFromPath : 0))) {}

BaseEntryJob::BaseEntryJob(SyncFilesController* fc, PathVectorT<std::string> path, const FileEntryWeakPtr& entry,
                           bool fromPath)
    : fc_(fc),
      fcRef_(WeakRefOf(fc)),
      targetPath_(std::move(path)),
      entry_(entry),
      flags_(static_cast<uint8_t>(kWanted | (fromPath ? kFromPath : 0))) {}

BaseEntryJob::~BaseEntryJob() {
    Release();
}

// The marks are cleared before the release is handed on, so Unregister followed by the destructor
// releases once. The lambda carries copies and uses the job's address only as a key, because it
// may run after the job is destroyed. Counting and registration are undone separately: a job that
// was counted but never reached ResolveEntry is only uncounted.
void BaseEntryJob::Release() {
    const bool registered = IsRegistered();
    const int32_t counted = countedClass_;
    if (!registered && counted == kNotCounted) return;
    flags_ &= static_cast<uint8_t>(~kRegistered);
    countedClass_ = kNotCounted;
    std::shared_ptr<const PathVectorT<std::string>> path = std::move(runningPath_);
    const void* key = this;
    const bool untracked = untracked_;
    untracked_ = false;
    ReleaseOnCoreThread([key, registered, untracked, counted, path = std::move(path)](SyncFilesController& fc) {
        if (counted != kNotCounted) fc.JobQueue().UncountQueuedJob(counted);
        if (registered) fc.OnEntryJobFinished(key, untracked, path.get());
    });
}

void BaseEntryJob::ReleaseOnCoreThread(std::function<void(SyncFilesController&)> release) {
    if (fc_ == nullptr) return;
    // Only under the core lock does the release run here: "mt" also drops
    // jobs outside it (its completion queues at the end, under their own
    // lock), and the release takes the core lock.
    if (CoreLock::IsHeldByCurrentThread()) {
        // If a shared controller has expired, fc_ dangles and must not be used; its bookkeeping
        // went with it.
        if (std::shared_ptr<SyncFilesController> fc = fcRef_.lock()) release(*fc);
        else if (!HadSharedOwner(fcRef_)) release(*fc_);  // owned by its creator, outliving its jobs
        return;
    }
    // Off the core thread: the controller may be gone or busy; its state
    // belongs to the core thread.
    SyncMessageThread::Get().PostTask([ref = fcRef_, release = std::move(release)] {
        if (std::shared_ptr<SyncFilesController> fc = ref.lock()) release(*fc);
    });
}

bool BaseEntryJob::Perform() {
    return Perform(fc_);
}

bool BaseEntryJob::Complete() {
    return Complete(fc_);
}

bool BaseEntryJob::Cancel(SyncFilesController* /*fc*/) {
    return true;
}

const char* BaseEntryJob::GetName() {
    return Worker::Job::GetName();
}

std::string BaseEntryJob::GetActivityInfo() const {
    const SyncFileEntry* entry = entry_.Get();
    return entry != nullptr ? entry->GetFullPath() : std::string();
}

// The job is registered even when its entry turns out to be outdated, so Release reports it
// finished in both cases. OnEntryResolved is called only in the outdated case, after the entry is
// cleared. fc must not be null.
bool BaseEntryJob::ResolveEntry(const std::shared_ptr<SyncFilesController>& fc) {
    flags_ |= kRegistered;
    if (!fc->IsJobEntryOutdated(entry_, targetPath_, IsFromPath())) return true;
    entry_.Reset(nullptr);
    OnEntryResolved(fc.get());
    return false;
}

// The override wins here, while GetPathText prefers the target: with target "a/old" and override
// "a/new", this gives "a/new" and GetPathText gives "a/old".
PathVectorT<std::string> BaseEntryJob::GetEffectivePath() const {
    if (overridePath_) return *overridePath_;
    if (!targetPath_.IsEmpty()) return targetPath_;
    if (const SyncFileEntry* entry = entry_.Get()) return entry->GetPathVector();
    return targetPath_;
}

std::string BaseEntryJob::GetPathText() const {
    if (!targetPath_.IsEmpty()) return targetPath_.GetPath();
    if (overridePath_) return overridePath_->GetPath();
    if (const SyncFileEntry* entry = entry_.Get()) return entry->GetPathVector().GetPathWithDelimiter('/');
    return std::string();
}

void BaseEntryJob::SetMessageFlag(bool flag) {
    if (flag) flags_ |= kMessageFlag;
    else flags_ &= static_cast<uint8_t>(~kMessageFlag);
}

void BaseEntryJob::CountOnQueue() {
    if (!CountsInQueue() || fc_ == nullptr) return;
    // The class is stored so that Release uncounts the same one, even if GetPriority answers
    // differently by then. Call this once per release, or the earlier count is lost.
    countedClass_ = static_cast<int8_t>(GetPriority());
    fc_->JobQueue().CountQueuedJob(countedClass_);
}

void BaseEntryJob::Unregister() {
    Release();
}

// ---- coroutine jobs

BaseEntryCoJob::~BaseEntryCoJob() = default;

void BaseEntryCoJob::ResetHolder() {
    holder_.task.reset();
    holder_.scheduler = CoUtil::Scheduler{0, kSliceMask};
}

void BaseEntryCoJob::RetargetToEntry(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    SetTargetPath(entry->GetPathVector());
    if (entry->IsInTree()) SetEntry(entry);
}

// CoPrepare runs only while the job is new. A requeued job resumes by its phase: an unfinished
// disk part goes back to the disk, and later phases go straight to Complete.
EntryJobState BaseEntryCoJob::GetNextState(SyncFilesController* fc) {
    if (phase_ == kDiskRunning) return EntryJobState::PerformDisk;
    if (phase_ != kNew) return EntryJobState::Complete;
    const EntryJobState state = CoPrepare(fc);
    if (state == EntryJobState::Skip) return state;
    ResetHolder();
    if (state == EntryJobState::Complete) phase_ = kWorkerDone;
    else if (state == EntryJobState::PerformDisk) phase_ = kDiskRunning;
    return state;
}

bool BaseEntryCoJob::Perform(SyncFilesController* fc) {
    if (holder_.task) holder_.task->ResumeInnermost();
    else holder_.task.emplace(CoPerform(fc, holder_.scheduler));
    if (holder_.task->Finished()) {
        holder_.task.reset();
        phase_ = kWorkerDone;
    }
    return true;
}

// Decides whether the job ends or goes round again. A disk job that pauses once is requeued here,
// finishes in its second Perform, and the next call starts CoComplete. If that pauses too, the job
// is requeued in deferred mode and resumed here. A core step left by the worker part runs first,
// before the worker continues.
bool BaseEntryCoJob::Complete(SyncFilesController* fc) {
    RunCoreStep();
    if (phase_ == kCompleting) {
        holder_.task->ResumeInnermost();
    } else if (phase_ == kWorkerDone) {
        ResetHolder();
        phase_ = kCompleting;
        holder_.task.emplace(CoComplete(fc, holder_.scheduler));
    }
    if (holder_.task && !holder_.task->Finished()) {
        if (phase_ == kDiskRunning) return Requeue(fc, QueueJobParams::kModeNormal);
        if (phase_ == kCompleting) return Requeue(fc, QueueJobParams::kModeDeferred);
        return true;
    }
    holder_.task.reset();
    phase_ = kDone;
    return true;
}

bool BaseEntryCoJob::RunCoreStep() {
    if (!coreStep_) return false;
    // The field is emptied before the call, so a step that sets another one leaves it for the next
    // Complete.
    std::exchange(coreStep_, nullptr)();
    return true;
}

bool BaseEntryCoJob::Requeue(SyncFilesController* fc, uint8_t mode) {
    // The old count and registration must end before the job enters the queue again.
    Unregister();
    QueueJobParams params;
    params.front = true;
    params.mode = mode;
    params.untilNotBusy = std::exchange(untilNotBusy_, false);
    // Ownership of this passes to the new pointer, so no member may be touched afterwards. The
    // false result tells the caller of Complete that the job is not done and no longer its own.
    fc->QueueDefaultJob(std::unique_ptr<BaseEntryJob>(this), params);
    return false;
}

// ---- indexing jobs

BaseIndexingJob::BaseIndexingJob(SyncFilesController* fc) : indexingFc_(fc) {
    if (fc != nullptr) fc->JobQueue().OnIndexingJobCreated();
}

BaseIndexingJob::~BaseIndexingJob() {
    // Uses the raw pointer, so the controller must outlive its indexing jobs.
    if (indexingFc_ != nullptr) indexingFc_->JobQueue().OnIndexingJobDestroyed();
}

// ---- messages

BaseEntryMessage::BaseEntryMessage(SyncFilesController* fc) : BaseEntryJob(fc) {
    SetOwnPath();
}

BaseEntryMessage::BaseEntryMessage(SyncFilesController* fc, SyncFileEntry* entry) : BaseEntryJob(fc, entry) {
    SetOwnPath();
}

// Builds a path from the prefix and the object's address, so no two live messages share one.
// Without a controller the path stays as the constructor left it.
void BaseEntryMessage::SetOwnPath() {
    const char delimiter = GetController() != nullptr ? GetController()->GetDelimiter() : '\0';
    if (delimiter == '\0') return;
    // Room for "0x", two hex digits per pointer byte and the NUL: 19 characters with 8-byte
    // pointers.
    char address[2 + 2 * sizeof(void*) + 1];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    PathVectorT<std::string> path(delimiter);
    path.push_back(kMessagePathPrefix);
    path.push_back(address);
    SetTargetPath(std::move(path));
}

EntryJobState BaseEntryMessage::GetNextState(SyncFilesController* fc) {
    Process(fc);
    return EntryJobState::Skip;
}

UniqueBaseEntryMessage::UniqueBaseEntryMessage(SyncFilesController* fc) : BaseEntryMessage(fc) {
    // Replaces the address path with an empty one, so these messages start with the same target
    // path instead of one each.
    SetTargetPath(PathVectorT<std::string>(fc != nullptr ? fc->GetDelimiter() : '/'));
}
