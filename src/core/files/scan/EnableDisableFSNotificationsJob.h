#pragma once
// Brings a folder's watch in line with its switches: starts watching when
// the folder may and does not, stops when it may not and does. After a stop
// no notification will settle the entries still waiting for one, so every
// entry's pending-event flag is cleared.
//
// Threads: constructed, prepared and completed on the core thread with the
// core lock held; it has no disk part. The clearing walk yields every 8192
// entries; across a pause it holds folders by path and their children by
// name, so an entry removed meanwhile is skipped, never touched.

#include <cstdint>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "util/path/PathVector.h"

class EnableDisableFSNotificationsJob final : public BaseEntryCoJob {
public:
    explicit EnableDisableFSNotificationsJob(SyncFilesController* fc);

    const char* GetName() override { return "EnableDisableFSNotificationsJob"; }
    FCPriority GetPriority() const override { return FCPriority::High; }
    // The can-watch answer of the last preparation.
    bool GetCanWatch() const { return canWatch_ != 0; }

    // How the controller queues it: deferred to the core thread's next pass.
    static void Queue(SyncFilesController* fc);

protected:
    EntryJobState CoPrepare(SyncFilesController* fc) override;
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;
    CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;

private:
    // A folder on the walk's way down and the names of its children when
    // it was entered.
    struct Frame {
        SyncFileEntry* folder;
        PathVectorT<std::string> path;
        std::vector<std::string> names;
        size_t next = 0;
    };
    static Frame Enter(SyncFileEntry* folder, PathVectorT<std::string> path);
    // After a pause: drops the frames whose folder is no longer at its path.
    static void Revalidate(SyncFilesController* fc, std::vector<Frame>& frames);

    uint8_t canWatch_ = 0;
};
