#include "volume/FuseRequest.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <utility>

#include "core/files/jobs/CancelDownloadingEntryMessage.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "fs/FuseFileHandle.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseInoTable.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

FuseRequest::FuseRequest(FUSEVolume* volume, fuse_req_t request)
    : driverRequest_(request),
      createdSecond_(SyncMessageThread::SteadySeconds()),
      volume_(volume),
      controller_(volume->GetController()) {
    volume_->ActiveRequests().fetch_add(1, std::memory_order_acq_rel);
    volume_->AddLiveRequest(this);
    if (const FuseDriverTable* driver = FuseDriver::Get(); driver != nullptr && request != nullptr) {
        if (const fuse_ctx* ctx = driver->req_ctx(request)) pid_ = static_cast<uint32_t>(ctx->pid);
    }
}

FuseRequest::~FuseRequest() {
    // Waits for a time-out answer in progress on another thread.
    volume_->RemoveLiveRequest(this);
    {
        const std::lock_guard<std::mutex> lock(replyMutex_);
        if (driverRequest_ != nullptr && FuseDriver::IsLoaded()) AssertFailed(QS_ASSERT_SOURCE(__FILE__), __LINE__, kAssertCode);
    }
    if (destroyCallback_ && *destroyCallback_) (*destroyCallback_)();
    volume_->ActiveRequests().fetch_sub(1, std::memory_order_acq_rel);
}

FuseRequest::State FuseRequest::CheckState() {
    // Get logs the line when no driver is loaded; nothing can be answered then.
    return FuseDriver::Get() != nullptr ? PROCEED : DONE;
}

std::string FuseRequest::LogPrefix() const {
    return StrFormat("FUSE[%s] [%p] [%s] [%s]: ", volume_->GetLogName().c_str(), static_cast<const void*>(this),
                     GetName(), path_.c_str());
}

std::string FuseRequest::TableLogPrefix() const {
    return IsLogMaskEnabled(LOG_FILES) ? LogPrefix() : std::string();
}

void FuseRequest::Log(const char* fmt, ...) const {
    if (!IsLogMaskEnabled(LOG_FILES)) return;
    const std::string prefix = LogPrefix();
    va_list ap;
    va_start(ap, fmt);
    LogPrintPrefixedV(LOG_FILES, prefix, fmt, ap);
    va_end(ap);
}

FuseRequest::State FuseRequest::ReplyError(int err, const char* text) {
    const std::lock_guard<std::mutex> lock(replyMutex_);
    if (driverRequest_ == nullptr) return DONE;
    if (err != 0) {
        volume_->MarkStateChanged();
        if (text != nullptr) Log("failed with error %d: %s", err, text);
        else Log("failed with error %d", err);
    }
    const FuseDriverTable* driver = FuseDriver::Get();
    if (driver == nullptr) return DONE;
    if (RepliesNone()) driver->reply_none(driverRequest_);
    else driver->reply_err(driverRequest_, err);
    driverRequest_ = nullptr;
    return DONE;
}

bool FuseRequest::Reply(const std::function<void(const FuseDriverTable&, fuse_req_t)>& answer) {
    const std::lock_guard<std::mutex> lock(replyMutex_);
    if (driverRequest_ == nullptr) return false;
    const FuseDriverTable* driver = FuseDriver::Get();
    if (driver == nullptr) return false;
    const fuse_req_t taken = driverRequest_;
    driverRequest_ = nullptr;
    answer(*driver, taken);
    return true;
}

bool FuseRequest::IsAnswered() const {
    const std::lock_guard<std::mutex> lock(replyMutex_);
    return driverRequest_ == nullptr;
}

FuseRequest::State FuseRequest::WaitForDownload(SyncFileEntry* entry) {
    waitList_.push_back(WaitItem{FileEntryWeakPtr(entry), 0});
    return WAIT;
}

void FuseRequest::AbortDownloads() {
    for (const WaitItem& item : waitList_) {
        // An entry a peer deleted meanwhile has no download left to cancel.
        SyncFileEntry* entry = item.entry.Get();
        if (entry == nullptr || entry->ExistsOnDisk(true)) continue;
        controller_->QueueEntryMessage(std::make_unique<CancelDownloadingEntryMessage>(controller_, entry),
                                       QueueJobParams{});
        Log("abort downloading entry %s", entry->GetFullPath().c_str());
    }
    waitList_.clear();
}

std::vector<FileEntryWeakPtr> FuseRequest::GetWaitsFor() const {
    std::vector<FileEntryWeakPtr> result;
    result.reserve(waitList_.size());
    for (const WaitItem& item : waitList_) result.push_back(item.entry);
    return result;
}

void FuseRequest::SetJobPath(const std::string& fullPath) {
    jobPath_ = std::make_unique<PathVectorT<std::string>>(controller_->GetRelativePath(fullPath), '/');
}

void FuseRequest::SetDestroyCallback(std::function<void()> callback) {
    destroyCallback_ = std::make_shared<std::function<void()>>(std::move(callback));
}

void FuseRequest::ReleaseHandle(FuseFileHandle* handle) {
    volume_->ReleaseHandle(handle);
}

// ---- FuseDiskJob

namespace {

PathVectorT<std::string> JobPathOf(FuseRequest& request) {
    std::unique_ptr<PathVectorT<std::string>> path = request.TakeJobPath();
    return path ? std::move(*path) : PathVectorT<std::string>();
}

}  // namespace

// The request's path only orders the job among the folder's jobs: as the
// job's own path, the queue would drop it as outdated once the tree holds an
// entry there, which is the usual case for a request on a known name.
FuseDiskJob::FuseDiskJob(std::unique_ptr<FuseRequest> request)
    : BaseEntryJob(request->GetController(), PathVectorT<std::string>(), FileEntryWeakPtr(), false),
      request_(std::move(request)) {
    PathVectorT<std::string> path = JobPathOf(*request_);
    if (!path.IsEmpty()) SetTargetPath(std::move(path));
}

FuseDiskJob::~FuseDiskJob() {
    if (!performed_.load(std::memory_order_acquire) && request_) request_->ReplyError(EPIPE, "disk job rejected");
}

bool FuseDiskJob::Perform(SyncFilesController* /*fc*/) {
    performed_.store(true, std::memory_order_release);
    const FuseRequest::State state = request_->PerformOnDisk();
    if (state == FuseRequest::DETACHED) {
        (void)request_.release();
    } else if (state == FuseRequest::DONE) {
        finished_ = true;
        if (request_->EndsOnDisk()) request_.reset();
    }
    return true;
}

bool FuseDiskJob::Complete(SyncFilesController* /*fc*/) {
    if (!request_) return true;
    if (finished_) {
        request_.reset();
        return true;
    }
    if (!request_->GetVolume()->CanProcessRequests()) {
        request_->ReplyError(EPIPE, "the volume can't process requests anymore");
        request_.reset();
        return true;
    }
    if (request_->PerformAfterDisk() == FuseRequest::DETACHED) (void)request_.release();
    return true;
}
