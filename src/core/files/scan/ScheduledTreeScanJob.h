#pragma once
// A scheduled walk over a folder's entry tree that queues one job per
// marked entry (or one per batch of them), keeps at most as many of its jobs
// alive as the job type allows and sleeps until enough have gone, and gives
// the core thread back every 8192 entries.
//
// The walk keeps no pointer into the tree while it sleeps or yields: its
// cursor parks on names and positions and finds its place again, skipping
// what was removed meanwhile.
//
// A job type T supplies: T(controller, entry) (or, batching, a nested Batch
// with Add(controller, entry), Size() and T(controller, Batch&&) plus
// GetBatchLimit(controller)); static ShouldScan(entry), CanQueueMore(
// outstanding, controller), GetQueueParams(controller); optionally
// CreateTreeFilter().
//
// Threads: the walk, OnJobFinished and Resume run on the core thread with
// the core lock held (the jobs are destroyed there).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/base/CoTask.h"
#include "core/files/folder/FCJobTypes.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/EntryTreeCursor.h"
#include "util/print/LogPrint.h"

// The second base of every job a tree walk queues: its destruction tells the
// walk, which counts its live jobs.
class ScheduledTreeScanJobRefCnt {
public:
    class Callback {
    public:
        virtual void OnJobFinished() = 0;

    protected:
        virtual ~Callback() = default;
    };
    // Shared by the walk and its jobs; the walk clears it when it goes, so a
    // job that outlives it tells nobody.
    struct Link {
        Callback* target = nullptr;
    };

    ScheduledTreeScanJobRefCnt() = default;
    virtual ~ScheduledTreeScanJobRefCnt() {
        if (link_ && link_->target != nullptr) link_->target->OnJobFinished();
    }
    ScheduledTreeScanJobRefCnt(const ScheduledTreeScanJobRefCnt&) = delete;
    ScheduledTreeScanJobRefCnt& operator=(const ScheduledTreeScanJobRefCnt&) = delete;

    void SetScanLink(std::shared_ptr<Link> link) { link_ = std::move(link); }

private:
    std::shared_ptr<Link> link_;
};

template <class T>
concept BatchingScanJob = requires { typename T::Batch; };

template <class T>
concept FilteringScanJob = requires { T::CreateTreeFilter(); };

// The batch a walk keeps between entries; nothing for a per-entry job.
template <class T>
struct ScanJobBatchOf {
    struct Type {
        size_t Size() const { return 0; }
    };
};
template <BatchingScanJob T>
struct ScanJobBatchOf<T> {
    using Type = typename T::Batch;
};

template <class T>
class ScheduledTreeScanJob : public ScheduledBaseCoTask<CoTask::LazyTask>, public ScheduledTreeScanJobRefCnt::Callback {
public:
    using Base = ScheduledBaseCoTask<CoTask::LazyTask>;
    static constexpr uint64_t kSliceMask = 8191;
    static constexpr uint32_t kLineOutstandingZero = 22;

    // An empty interval function: the walk starts as soon as it is scheduled.
    ScheduledTreeScanJob(SyncFilesController* fc, std::function<int()> interval, const char* name)
        : Base(std::move(interval), [this](CoUtil::Scheduler& scheduler) { return Scanner(scheduler); }, name),
          fc_(fc),
          link_(std::make_shared<ScheduledTreeScanJobRefCnt::Link>()) {
        link_->target = this;
    }
    ~ScheduledTreeScanJob() override {
        link_->target = nullptr;
        Abort();
    }

    void OnJobFinished() override {
        if (outstanding_ == 0) AssertFailed(QS_ASSERT_SOURCE("fs/jobs/ScheduledTreeScanJob"), kLineOutstandingZero,
                                            kAssertCode);
        --outstanding_;
        Resume();
    }
    // Wakes a walk that waits for its jobs once it may queue again.
    void Resume() {
        if (IsSuspended() && T::CanQueueMore(outstanding_, fc_)) Base::Resume();
    }
    uint64_t GetOutstanding() const { return outstanding_; }

private:
    void QueueOne(std::unique_ptr<T> job) {
        ++outstanding_;
        job->SetScanLink(link_);
        fc_->QueueDefaultJob(std::move(job), T::GetQueueParams(fc_));
    }

    CoTask::LazyTask Scanner(CoUtil::Scheduler& scheduler) {
        std::unique_ptr<SyncFileEntry::IteratorFilter> filter;
        if constexpr (FilteringScanJob<T>) filter = T::CreateTreeFilter();
        EntryTreeCursor cursor;
        // A run aborted while it sleeps finds its place again before the
        // filter goes, so the filter can leave the tree as it must.
        struct ResumeOnAbort {
            EntryTreeCursor& cursor;
            SyncFilesController* fc;
            ~ResumeOnAbort() {
                if (cursor.IsParked()) cursor.Resume(fc->GetRootEntry());
            }
        } guard{cursor, fc_};
        cursor.Start(fc_->GetRootEntry(), filter.get());
        while (!cursor.AtEnd()) {
            SyncFileEntry* entry = cursor.Current();
            bool queued = false;
            if (T::ShouldScan(entry)) {
                if constexpr (BatchingScanJob<T>) {
                    batch_.Add(fc_, entry);
                    if (batch_.Size() >= T::GetBatchLimit(fc_)) {
                        QueueOne(std::make_unique<T>(fc_, std::exchange(batch_, typename ScanJobBatchOf<T>::Type())));
                        queued = true;
                    }
                } else {
                    QueueOne(std::make_unique<T>(fc_, entry));
                    queued = true;
                }
            }
            cursor.Advance();
            if (queued && !T::CanQueueMore(outstanding_, fc_)) {
                cursor.Park();
                co_await CoTask::WaitForResume{};
                cursor.Resume(fc_->GetRootEntry());
            }
            const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
            if (yields) cursor.Park();
            co_await scheduler.Yield();
            if (yields) cursor.Resume(fc_->GetRootEntry());
        }
        if constexpr (BatchingScanJob<T>) {
            if (batch_.Size() != 0)
                QueueOne(std::make_unique<T>(fc_, std::exchange(batch_, typename ScanJobBatchOf<T>::Type())));
        }
    }

    SyncFilesController* fc_;
    std::shared_ptr<ScheduledTreeScanJobRefCnt::Link> link_;
    uint64_t outstanding_ = 0;
    // Entries taken for the next job of a batching walk.
    typename ScanJobBatchOf<T>::Type batch_;
};
