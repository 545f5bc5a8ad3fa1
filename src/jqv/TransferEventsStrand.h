#pragma once
// TransferEventsStrand: the disk jobs of one events log run one at a time,
// in the order they were handed over, on the core's service disk pool; so
// no two of them ever touch one file at once, however many threads the pool
// has. It also numbers the log's format jobs (formatOrder), whose
// completions hand the writes over in flush order.
//
// Threads: Submit from any thread; the mutex guards the waiting jobs and
// the running flag. A job's completion runs on the core thread's disk queue.

#include <deque>
#include <memory>
#include <mutex>

#include "fs/Worker.h"

class DiskIO;

class TransferEventsStrand : public std::enable_shared_from_this<TransferEventsStrand> {
public:
    // Weak: queued jobs hold the strand, and must not keep the pools alive.
    // Once the pools are gone, jobs are dropped unrun.
    explicit TransferEventsStrand(const std::shared_ptr<DiskIO>& diskIo) : diskIo_(diskIo) {}

    // The job must finish in one Perform (never ask to be queued again).
    void Submit(std::unique_ptr<Worker::Job> job);
    // The running job has done its disk work (or was dropped unrun).
    void Release();

    Worker::OrderCounters formatOrder;

private:
    void Start(std::unique_ptr<Worker::Job> job);

    std::weak_ptr<DiskIO> diskIo_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Worker::Job>> waiting_;
    bool running_ = false;
};
