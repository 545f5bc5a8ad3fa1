#pragma once
// The small values a files-controller job carries through its queue: its
// class, the state its next step asks for, and how it is queued.
//
// Threads: plain values, copied wherever they are kept.

#include <cstdint>

// The class queue of a job or message; a higher class is served first, class
// Idle only while no torrent of the folder is loaded.
enum class FCPriority : int32_t {
    Idle = 0,
    Background = 1,
    Low = 2,
    Normal = 3,
    High = 4,
    Urgent = 5,
};

// The next step a started entry job asks for.
enum class EntryJobState : int32_t {
    // Nothing to do: the job is deleted.
    Skip = 1,
    // Perform on the core's shared worker pool.
    Perform = 2,
    // Perform on the disk pool of the job's drive.
    PerformDisk = 3,
    // Complete at once on the core thread.
    Complete = 4,
};

// "SKIP", "PERFORM", "PERFORM_DISK", "COMPLETE", else "UNKNOWN".
const char* EntryJobStateName(int32_t state);

struct QueueJobParams {
    // How QueueJob treats the job.
    enum Mode : uint8_t {
        kModeNormal = 0,
        // Queued without a dispatch step now.
        kModeNoDispatch = 1,
        // Never deferred because of nesting depth.
        kModeNoNestingDeferral = 2,
        // Always through the intake, queued on the core thread's next pass.
        kModeDeferred = 3,
    };

    // The disk pool for a job whose next step is PerformDisk; -1: the folder's.
    int64_t driveId = -1;
    // At the front of its class queue.
    bool front = false;
    // Started at once: no class queue, no path check, no running limit.
    bool untracked = false;
    uint8_t mode = kModeNormal;
    // Accepted while the controller shuts down.
    bool evenWhileStopping = false;
    // A step on the folder database: waits until the database's running job is gone.
    bool database = false;
    // Kept out of the queues while the folder is busy (entry jobs waiting or
    // external work such as torrent jobs alive) and queued as the busy count
    // drops to zero: a job that gave way to that work gains nothing by
    // running again before it ends.
    bool untilNotBusy = false;
};
