#pragma once
// Collects the download popover's data from the core: every folder's
// on-demand volume is asked for its open requests, the files they wait for
// are grouped by the asking process (ascending process ids), each process
// keeps its three largest files and the count of all, and each process is
// traced to its application. The rates are the core's network rates of its
// last tick.
//
// PopoverJob is the way there and back: Perform runs on the core thread,
// Complete on the shell's loop. UpdatePopoverDataJob is the controller's
// job; it holds the controller weakly, so that a popover gone meanwhile
// gets nothing.
//
// Threads: GetPopoverData on the core thread (never the shell's loop: it
// takes the core lock and reads /proc); it holds the core lock for the scan
// only and walks the process trees after it. Group runs with the core lock
// held.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/PopoverData.h"

class PopoverController;
class SyncFileEntry;

class PopoverDataProvider {
public:
    // One file a process waits for.
    struct Wait {
        int32_t pid = 0;
        uint64_t transferId = 0;
        const SyncFileEntry* entry = nullptr;
    };

    static PopoverData GetPopoverData(const PopoverProcessSource& processes = PopoverProcessSource::Proc());
    // The waits by process in ascending order, each process's largest files
    // first (equal sizes in the order they came), at most three of them.
    static std::vector<PopoverBlockingDownloadItem> Group(const std::vector<Wait>& waits);
};

// A job that runs on the core thread and completes on the shell's loop.
class PopoverJob {
public:
    // Runs fn on the shell's loop (DesktopBus::Post).
    using LoopPost = std::function<void(std::function<void()> fn)>;

    virtual ~PopoverJob() = default;
    // Core thread; true asks for Complete.
    virtual bool Perform() = 0;
    // The shell's loop.
    virtual void Complete() = 0;

    // Any thread. A job the core thread refuses (it is stopping) is dropped;
    // the job lives until its completion has run.
    static void PerformInMessageThread(std::shared_ptr<PopoverJob> job, LoopPost toLoop);
};

class UpdatePopoverDataJob final : public PopoverJob {
public:
    explicit UpdatePopoverDataJob(std::weak_ptr<PopoverController> controller) : controller_(std::move(controller)) {}
    bool Perform() override;
    void Complete() override;

private:
    std::weak_ptr<PopoverController> controller_;
    // Written by Perform, read by Complete after the hand-over.
    PopoverData data_;
};
