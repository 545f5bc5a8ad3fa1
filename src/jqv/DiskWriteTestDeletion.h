#pragma once
// Deleting the disk write test's files: a coroutine job on the action pool
// walks the test's dated folder, unlinks the test files one by one (going
// into real subfolders, never through a link), removes each folder once it
// is empty and yields after every 8192 files, so that the pool's other jobs
// get their turn. Only "test<N>-file<N>.tmp" entries are deleted; anything
// else stays, is reported, and keeps its folder. Nothing is ever removed
// recursively.
//
// Threads: the walk runs on the action pool's thread; Complete and Requeue on
// the core thread. DeleteFilesState is shared by the action handler, the
// test's conducting job (core thread) and the deletion job (pool thread):
// its counters, state and flag are atomics, the folder is set on the core
// thread before the job exists, and the message is behind a mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fs/CoJob.h"

class DiskIO;
class FSBridgeImplBase;

class DeleteFilesState {
public:
    enum State : int32_t { kIdle = 0, kDeleting = 1, kDone = 2, kFailed = 3 };

    void Reset();
    // The first failure's text becomes the message; every one counts.
    void RecordFailure(const std::string& text);
    std::string GetMessage() const;

    std::string folder;
    std::atomic<uint64_t> deleted{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> total{0};
    std::atomic<int32_t> state{kIdle};
    std::atomic<bool> returned{false};

private:
    mutable std::mutex mutex_;
    std::string message_;
};

// True for "test<digits>-file<digits>.tmp".
bool IsTestFileName(const std::string& name);

class DeleteFilesWorkerJob : public Worker::CoJob {
public:
    // Files deleted between two turns on the pool.
    static constexpr uint64_t kYieldMask = 8191;

    // bridge: the storage the folder is walked through; null takes the
    // local bridge of the folder's path.
    DeleteFilesWorkerJob(std::shared_ptr<DeleteFilesState> state, std::shared_ptr<DiskIO> diskIo, int64_t driveId,
                         std::shared_ptr<FSBridgeImplBase> bridge = nullptr);
    // A job dropped unrun or half way (a stopping pool) leaves no deletion
    // that seems to run for ever.
    ~DeleteFilesWorkerJob() override;

    const char* GetName() override { return "DeleteFilesWorkerJob"; }
    void Requeue() override;
    CoTask::EagerTask CoPerform(const std::shared_ptr<Context>& context) override;

private:
    CoTask::EagerTask DeleteFiles(std::string path, bool& ok);

    std::shared_ptr<DeleteFilesState> state_;
    std::string folderPath_;
    std::shared_ptr<DiskIO> diskIo_;
    int64_t driveId_;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    uint64_t counter_ = 0;
    bool finished_ = false;
};
