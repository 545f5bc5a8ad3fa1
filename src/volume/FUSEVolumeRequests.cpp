// Request dispatch: the incoming queue, exclusive requests, and the routing
// of each step's answer to the core thread, the disk pool, the entry-job
// queue or the waiting list; the live requests and their time-out.
#include <sys/stat.h>

#include <cerrno>
#include <list>
#include <vector>
#include <memory>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/FuseFileHandle.h"
#include "volume/FUSEVolume.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

[[noreturn]] void BadState() { AssertFailed(QS_ASSERT_SOURCE(__FILE__), __LINE__, kAssertCode); }

}  // namespace

// Requests bound for the core thread, carried by one posted task: requests
// dispatched before the core starts the task join it, so a burst costs the
// core one message. A task discarded unrun (the core stopping) still answers
// what it holds.
struct FUSEVolume::CoreBatch {
    std::mutex mutex;
    bool taken = false;
    std::vector<std::unique_ptr<FuseRequest>> requests;

    ~CoreBatch() {
        for (const std::unique_ptr<FuseRequest>& request : requests)
            if (request) request->ReplyError(EPIPE);
    }
    // False once the core has taken the batch.
    bool Add(std::unique_ptr<FuseRequest>& request) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (taken) return false;
        requests.push_back(std::move(request));
        return true;
    }
    std::vector<std::unique_ptr<FuseRequest>> Take() {
        const std::lock_guard<std::mutex> lock(mutex);
        taken = true;
        return std::move(requests);
    }
};

std::unique_ptr<FuseRequest> FUSEVolume::SendToCore(std::unique_ptr<FuseRequest> request) {
    if (const std::shared_ptr<CoreBatch> open = coreBatch.lock(); open && open->Add(request)) return nullptr;
    auto batch = std::make_shared<CoreBatch>();
    batch->requests.push_back(std::move(request));
    std::weak_ptr<FUSEVolume> weak = weak_from_this();
    const bool posted = SyncMessageThread::Get().PostTask([weak, batch] {
        std::vector<std::unique_ptr<FuseRequest>> requests = batch->Take();
        std::shared_ptr<FUSEVolume> volume = weak.lock();
        // The volume is gone with its session: nothing can be answered, and
        // the requests count in nobody.
        if (!volume) {
            for (std::unique_ptr<FuseRequest>& r : requests) (void)r.release();
            return;
        }
        for (std::unique_ptr<FuseRequest>& r : requests) {
            if (!volume->CanProcessRequests()) {
                r->ReplyError(EPIPE);
                r.reset();
                continue;
            }
            volume->PerformRequest(std::move(r));
        }
    });
    if (posted) {
        coreBatch = batch;
        return nullptr;
    }
    std::unique_ptr<FuseRequest> unsent = std::move(batch->requests.front());
    batch->requests.clear();
    unsent->ReplyError(EPIPE);
    return unsent;
}

void FUSEVolume::ProcessRequest(std::unique_ptr<FuseRequest> request) {
    // Answered requests go after the lock: a destroy callback must never run
    // under queueMutex.
    std::list<std::unique_ptr<FuseRequest>> finished;
    if (request) request->NoteKind();
    std::unique_lock<std::mutex> lock(queueMutex);
    if (request) {
        // Only behind an exclusive request or others does it wait in the
        // queue; else it is dispatched as it is.
        if (exclusiveRunning || !incomingRequests.empty()) {
            incomingRequests.push_back(std::move(request));
            if (exclusiveRunning) return;
        }
    } else {
        exclusiveRunning = false;
    }
    while (!exclusiveRunning && (request || !incomingRequests.empty())) {
        std::unique_ptr<FuseRequest> next;
        if (request) {
            next = std::move(request);
        } else {
            next = std::move(incomingRequests.front());
            incomingRequests.pop_front();
        }
        if (next->IsExclusive()) {
            exclusiveRunning = true;
            // The resume is posted, never run here: the request may be
            // destroyed while its destroyer holds queueMutex or is inside a
            // step on the core thread.
            std::weak_ptr<FUSEVolume> weak = weak_from_this();
            next->SetDestroyCallback([weak] {
                const bool posted = SyncMessageThread::Get().PostTask([weak] {
                    if (std::shared_ptr<FUSEVolume> volume = weak.lock()) volume->ProcessRequest(nullptr);
                });
                // Without a core the loop's teardown answers what is queued.
                if (!posted) LogPrintMasked(LOG_FILES, "FUSE: resume after an exclusive request not posted");
            });
        }
        switch (next->CheckState()) {
            case FuseRequest::PROCEED:
                if (std::unique_ptr<FuseRequest> answered = SendToCore(std::move(next)))
                    finished.push_back(std::move(answered));
                break;
            case FuseRequest::RUN_ON_DISK:
            case FuseRequest::RUN_AS_ENTRY_JOB:
                if (std::unique_ptr<FuseRequest> answered = QueueOnDisk(std::move(next)))
                    finished.push_back(std::move(answered));
                break;
            case FuseRequest::DONE:
                finished.push_back(std::move(next));
                break;
            case FuseRequest::DETACHED:
                (void)next.release();
                break;
            default:
                BadState();
        }
    }
    lock.unlock();
    finished.clear();
}

void FUSEVolume::PerformRequest(std::unique_ptr<FuseRequest> request) {
    switch (request->Perform()) {
        case FuseRequest::WAIT:
            if (request->WaitList().empty()) BadState();
            waitingRequests.push_back(std::move(request));
            return;
        case FuseRequest::RUN_ON_DISK:
            RunRequestOnDisk(std::move(request));
            return;
        case FuseRequest::RUN_AS_ENTRY_JOB:
            RunRequestAsEntryJob(std::move(request));
            return;
        case FuseRequest::RUN_AFTER_DISK: {
            const FuseRequest::State after = request->PerformAfterDisk();
            if (after == FuseRequest::DETACHED) (void)request.release();
            else if (after != FuseRequest::DONE) BadState();
            return;
        }
        case FuseRequest::DETACHED:
            (void)request.release();
            return;
        case FuseRequest::DONE:
        case FuseRequest::PROCEED:
            return;
    }
    BadState();
}

void FUSEVolume::RunRequestOnDisk(std::unique_ptr<FuseRequest> request) { QueueOnDisk(std::move(request)); }

std::unique_ptr<FuseRequest> FUSEVolume::QueueOnDisk(std::unique_ptr<FuseRequest> request) {
    const std::shared_ptr<DiskIO> diskIO = controller->GetDiskIO();
    if (!diskIO) {
        const std::string text = StrFormat("Won't process jobs anymore, shutdown = %d", IsShuttingDown() ? 1 : 0);
        request->ReplyError(EAGAIN, text.c_str());
        return request;
    }
    auto job = std::make_unique<FuseDiskJob>(std::move(request));
    job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
    diskIO->QueueJob(std::move(job), controller->GetDriveId());
    return nullptr;
}

void FUSEVolume::RunRequestAsEntryJob(std::unique_ptr<FuseRequest> request) {
    controller->QueueDefaultJob(std::make_unique<FuseDiskJob>(std::move(request)), QueueJobParams{});
}

// ---- What the kernel caches (any thread)

bool FUSEVolume::KeepsKernelCache(const FuseFileHandle& handle, const struct stat& st) {
    // Past this many files the notes start again: an open then drops what
    // the kernel cached, which costs reads and is never wrong.
    constexpr size_t kMaxNotes = 1 << 16;
    const uint64_t ino = handle.GetIno();
    if (ino == 0) return false;
    bool otherFile = false;
    {
        // A handle in the set is not freed yet; a descriptor closed under us
        // at worst names another file, which only costs the cache.
        const std::lock_guard<std::mutex> lock(handlesMutex);
        for (const FuseFileHandle* other : openHandles) {
            if (other == &handle || other->GetIno() != ino || other->IsDirectory()) continue;
            const int fd = other->Descriptor();
            struct stat its = {};
            if (fd != -1 && (::fstat(fd, &its) != 0 || its.st_dev != st.st_dev || its.st_ino != st.st_ino)) {
                otherFile = true;
                break;
            }
        }
    }
    const CachedContent now{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, otherFile};
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    const std::lock_guard<std::mutex> lock(cachedContentMutex);
    if (cachedContent.size() >= kMaxNotes && cachedContent.find(ino) == cachedContent.end()) cachedContent.clear();
    CachedContent& noted = cachedContent[ino];
    const bool keep = noted.inode != 0 && !noted.mixed && !otherFile && noted.device == now.device &&
                      noted.inode == now.inode && noted.size == now.size && same(noted.modified, now.modified) &&
                      same(noted.changed, now.changed);
    noted = now;
    return keep;
}

// ---- Live requests (any thread)

void FUSEVolume::AddLiveRequest(FuseRequest* request) {
    const std::lock_guard<std::mutex> lock(liveRequestsMutex);
    request->livePrev_ = nullptr;
    request->liveNext_ = liveRequests;
    if (liveRequests != nullptr) liveRequests->livePrev_ = request;
    liveRequests = request;
}

void FUSEVolume::RemoveLiveRequest(FuseRequest* request) {
    const std::lock_guard<std::mutex> lock(liveRequestsMutex);
    if (request->livePrev_ != nullptr) request->livePrev_->liveNext_ = request->liveNext_;
    else if (liveRequests == request) liveRequests = request->liveNext_;
    if (request->liveNext_ != nullptr) request->liveNext_->livePrev_ = request->livePrev_;
    request->livePrev_ = request->liveNext_ = nullptr;
}

void FUSEVolume::AnswerTimedOutRequests() {
    const std::shared_ptr<TransferSettings>& settings = controller->GetSettings();
    AnswerRequestsOlderThan(settings ? settings->Get<int>(tsid::fs_fuse_request_timeout) : requestTimeoutSeconds);
}

void FUSEVolume::AnswerRequestsOlderThan(int64_t seconds) {
    const int64_t now = SyncMessageThread::SteadySeconds();
    // Answered under the lock: a holder destroying its request waits in
    // RemoveLiveRequest until the answer is out.
    const std::lock_guard<std::mutex> lock(liveRequestsMutex);
    size_t answered = 0;
    for (FuseRequest* request = liveRequests; request != nullptr; request = request->liveNext_)
        if (now - request->GetCreatedSecond() >= seconds && request->AnswerTimedOut()) ++answered;
    if (answered != 0)
        Log("answered %Lu requests older than %Ld s with ETIMEDOUT", static_cast<uint64_t>(answered), static_cast<int64_t>(seconds));
}

bool FUSEVolume::AreLiveRequestsAnswered() {
    const std::lock_guard<std::mutex> lock(liveRequestsMutex);
    for (const FuseRequest* request = liveRequests; request != nullptr; request = request->liveNext_)
        if (!request->IsAnswered()) return false;
    return true;
}

bool FuseRequest::AnswerTimedOut() {
    const std::lock_guard<std::mutex> lock(replyMutex_);
    if (driverRequest_ == nullptr) return false;
    const char* name = kindName_.load(std::memory_order_acquire);
    volume_->MarkStateChanged();
    // The prefix by hand: GetName is the request's kind, which another
    // thread may be destroying.
    LogPrintMasked(LOG_FILES, "FUSE[%s] [%p] [%s] [%s]: failed with error %d: request timed out",
                   volume_->GetLogName().c_str(), static_cast<const void*>(this), name != nullptr ? name : "request",
                   path_.c_str(), ETIMEDOUT);
    const FuseDriverTable* driver = FuseDriver::Get();
    if (driver == nullptr) return false;
    if (kindRepliesNone_.load(std::memory_order_acquire)) driver->reply_none(driverRequest_);
    else driver->reply_err(driverRequest_, ETIMEDOUT);
    driverRequest_ = nullptr;
    return true;
}
