// The strand's wrapper job on the disk pool and its hand-over to the next.

#include "jqv/TransferEventsStrand.h"

#include <utility>

#include "fs/DiskIO.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kStrandSource = QS_ASSERT_SOURCE("jqv/TransferEventsStrand");

class StrandJob final : public Worker::Job {
public:
    StrandJob(std::unique_ptr<Worker::Job> inner, std::shared_ptr<TransferEventsStrand> strand)
        : inner_(std::move(inner)), strand_(std::move(strand)) {}
    ~StrandJob() override {
        // Dropped unrun (the pool stopped): the strand must not wait for it.
        if (!released_) strand_->Release();
    }
    bool Perform() override {
        // Our jobs never ask to be queued again.
        if (!inner_->Perform()) ReportAssertFailure(kStrandSource, 1, kAssertCode);
        released_ = true;
        strand_->Release();
        return true;
    }
    bool Complete() override {
        inner_->Complete();
        return true;
    }
    const char* GetName() override { return inner_->GetName(); }

private:
    std::unique_ptr<Worker::Job> inner_;
    std::shared_ptr<TransferEventsStrand> strand_;
    bool released_ = false;
};

}  // namespace

void TransferEventsStrand::Submit(std::unique_ptr<Worker::Job> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) {
            waiting_.push_back(std::move(job));
            return;
        }
        running_ = true;
    }
    Start(std::move(job));
}

void TransferEventsStrand::Release() {
    std::unique_ptr<Worker::Job> next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.empty()) {
            running_ = false;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    Start(std::move(next));
}

void TransferEventsStrand::Start(std::unique_ptr<Worker::Job> job) {
    if (std::shared_ptr<DiskIO> diskIo = diskIo_.lock()) {
        // Completes on the core thread's disk queue.
        diskIo->QueueJobOnDiskQueue(std::make_unique<StrandJob>(std::move(job), shared_from_this()));
        return;
    }
    // The pools are gone: nothing runs any more. Dropped outside the lock, as
    // a dropped context hands its followers back here.
    std::deque<std::unique_ptr<Worker::Job>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(waiting_);
        running_ = false;
    }
    job.reset();
    dropped.clear();
}
