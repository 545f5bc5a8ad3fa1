#pragma once
// One operation the driver delivered to an on-demand volume. A request is
// built on the volume's loop thread by its adapter (FuseOperations.cpp),
// runs its first check there and then moves step by step: its core steps
// run on the core thread under the core lock, its disk step in a
// FuseDiskJob on a disk worker, and between steps it may wait in the
// volume's list until the files it needs are downloaded. It answers the
// driver exactly once and is destroyed after that.
//
// Threads: whoever holds the request (the volume's queue, a core task, the
// waiting list, a disk job, a completion callback) is its only owner and
// alone calls its steps. Answers from anywhere are serialised by the reply
// lock: whoever answers first takes the driver's handle, a later answer
// finds none and sends nothing. The wait list holds entries by weak
// reference and is read on the core thread only.
//
// Every request counts in its volume's live requests from construction to
// destruction, whoever holds it, so that one past the request time-out is
// answered ETIMEDOUT even when its holder never acts again
// (AnswerTimedOut). The path is written under the reply lock, so that such
// an answer from another thread may name it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "fs/SyncFileEntry.h"
#include "volume/FuseDriver.h"
#include "util/path/PathVector.h"

class FUSEVolume;
class FuseFileHandle;
class SyncFilesController;

class FuseRequest {
public:
    // The answer of every step.
    enum State : int32_t {
        // Perform on the core thread.
        PROCEED = 0,
        // Parked until every entry of the wait list is downloaded.
        WAIT = 1,
        // PerformOnDisk in a FuseDiskJob on the folder's disk pool.
        RUN_ON_DISK = 2,
        // PerformOnDisk in a FuseDiskJob queued as one of the folder's entry
        // jobs, ordered under the job path.
        RUN_AS_ENTRY_JOB = 3,
        // PerformAfterDisk now (from Perform) or after the disk step.
        RUN_AFTER_DISK = 4,
        // Answered: the holder destroys it.
        DONE = 5,
        // Handed to another owner: the holder lets go without destroying.
        DETACHED = 6,
    };

    struct WaitItem {
        FileEntryWeakPtr entry;
        // Failed download attempts of the entry.
        int32_t failures = 0;
    };

    // Loop thread. Counts itself in the volume's live requests.
    FuseRequest(FUSEVolume* volume, fuse_req_t request);
    // Leaves the live requests first, then runs the destroy callback. A
    // request still holding the driver's handle here would leave the kernel
    // waiting: fatal.
    virtual ~FuseRequest();
    FuseRequest(const FuseRequest&) = delete;
    FuseRequest& operator=(const FuseRequest&) = delete;

    virtual const char* GetName() const = 0;
    // Loop thread: PROCEED, RUN_ON_DISK, RUN_AS_ENTRY_JOB, DONE or DETACHED.
    virtual State CheckState();
    // Core thread.
    virtual State Perform() { return DONE; }
    // Core thread, once the wait list is empty: RUN_ON_DISK,
    // RUN_AS_ENTRY_JOB, DONE or DETACHED.
    virtual State ResumeAfterWait() { return DONE; }
    // A disk worker: only the request's own fields and the file system.
    virtual State PerformOnDisk() { return DONE; }
    // Core thread: DONE or DETACHED.
    virtual State PerformAfterDisk() { return DONE; }
    virtual FuseFileHandle* GetFileHandle() const { return nullptr; }
    // Holds every later request of the volume until it is destroyed.
    virtual bool IsExclusive() const { return false; }
    // Done in its disk step, it may be destroyed there: nothing it holds
    // needs the core thread to go.
    virtual bool EndsOnDisk() const { return false; }

    // Answers with errno err (0: success without data) unless answered
    // already; a failure raises the volume's state-changed flag and logs
    // the line with text when there is one. Always DONE.
    State ReplyError(int err, const char* text = nullptr);
    // The other answers: answer(driver, handle) runs under the reply lock
    // only while the handle is still held, which it then no longer is.
    // False when it was answered already (or no driver is loaded).
    bool Reply(const std::function<void(const FuseDriverTable&, fuse_req_t)>& answer);
    bool IsAnswered() const;

    // Appends the entry to the wait list; the caller has asked for its
    // download. Always WAIT.
    State WaitForDownload(SyncFileEntry* entry);
    // Core thread: cancels the downloads of the awaited entries not yet on
    // disk and empties the wait list. Answering is the caller's.
    void AbortDownloads();
    std::vector<WaitItem>& WaitList() { return waitList_; }
    std::vector<FileEntryWeakPtr> GetWaitsFor() const;

    // fullPath lies under the storage folder; the disk job is ordered under
    // its folder-relative form.
    void SetJobPath(const std::string& fullPath);
    // The job path, moved out (null when none).
    std::unique_ptr<PathVectorT<std::string>> TakeJobPath() { return std::move(jobPath_); }
    void SetDestroyCallback(std::function<void()> callback);
    // FUSEVolume::ReleaseHandle.
    void ReleaseHandle(FuseFileHandle* handle);

    // The holder's thread.
    const std::string& GetPath() const { return path_; }
    void SetPath(std::string path) {
        const std::lock_guard<std::mutex> lock(replyMutex_);
        path_ = std::move(path);
    }
    // Steady seconds at creation.
    int64_t GetCreatedSecond() const { return createdSecond_; }
    uint32_t GetPid() const { return pid_; }
    FUSEVolume* GetVolume() const { return volume_; }
    SyncFilesController* GetController() const { return controller_; }

    // A line under mask 2 behind "FUSE[%R] [%p] [name] [path]: ".
    void Log(const char* fmt, ...) const;
    std::string LogPrefix() const;
    // The prefix for the inode table's lines, which are written under mask
    // 2 only: empty while the mask is off, so that no line unwritten costs a
    // formatting.
    std::string TableLogPrefix() const;

    // Loop thread, once the request is whole and before it is queued: what
    // AnswerTimedOut needs of the request's kind. No virtual call may reach
    // a request another thread may be destroying.
    void NoteKind() {
        kindName_.store(GetName(), std::memory_order_release);
        kindRepliesNone_.store(RepliesNone(), std::memory_order_release);
    }
    // Any thread, the caller holding the volume's live-request lock (the
    // destructor waits for it): answers ETIMEDOUT (forget: the empty answer)
    // unless answered already. True when it answered.
    bool AnswerTimedOut();

protected:
    // Operations the kernel takes no answer for (forget): every answer,
    // errors included, is the empty one.
    virtual bool RepliesNone() const { return false; }

private:
    // The volume's list of live requests, under its live-request lock: no
    // allocation per request.
    friend class FUSEVolume;
    FuseRequest* livePrev_ = nullptr;
    FuseRequest* liveNext_ = nullptr;

    mutable std::mutex replyMutex_;
    fuse_req_t driverRequest_;
    const int64_t createdSecond_;
    std::unique_ptr<PathVectorT<std::string>> jobPath_;
    std::string path_ = "null";
    uint32_t pid_ = 0;
    FUSEVolume* const volume_;
    SyncFilesController* const controller_;
    std::vector<WaitItem> waitList_;
    std::shared_ptr<std::function<void()>> destroyCallback_;
    // Set by NoteKind; a request never noted answers as "request".
    std::atomic<const char*> kindName_{nullptr};
    std::atomic<bool> kindRepliesNone_{false};
};

// Carries one request through its disk step: PerformOnDisk on a worker,
// then PerformAfterDisk on the core thread (a request that ends on disk is
// destroyed on the worker). A job dropped unrun answers its
// request EPIPE "disk job rejected".
class FuseDiskJob final : public BaseEntryJob {
public:
    explicit FuseDiskJob(std::unique_ptr<FuseRequest> request);
    ~FuseDiskJob() override;

    const char* GetName() override { return "FuseDiskJob"; }
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;
    EntryJobState GetNextState(SyncFilesController* /*fc*/) override { return EntryJobState::PerformDisk; }

private:
    std::unique_ptr<FuseRequest> request_;
    std::atomic<bool> performed_{false};
    bool finished_ = false;
};
