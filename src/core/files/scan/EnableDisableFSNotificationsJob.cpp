/*
 * Starts or stops a folder's watch on the core thread and, after a stop, clears the pending-event
 * flags through the entry tree. CoPrepare decides and does the start itself; it returns Complete
 * just when a running watch has to stop, which leads to CoComplete. There a depth-first walk keeps
 * an explicit stack of frames instead of recursing, so that it can pause at a yield, and
 * Revalidate trims that stack before the walk goes on.
 */
#include "core/files/scan/EnableDisableFSNotificationsJob.h"

#include <memory>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "util/print/LogPrint.h"

namespace enable_disable_notifications {

const char* const kNotificationsJobSource = QS_ASSERT_SOURCE("fs/jobs/EnableDisableFSNotificationsJob");
constexpr int kLinePerform = 44;

PathVectorT<std::string> OwnPath(SyncFilesController* fc) {
    PathVectorT<std::string> path(fc->GetDelimiter());
    path.push_back(std::string("messages_BFS@x!&js@J"));
    path.push_back(std::string("EnableDisableFSNotificationsJob"));
    return path;
}

}  // namespace enable_disable_notifications

EnableDisableFSNotificationsJob::EnableDisableFSNotificationsJob(SyncFilesController* fc) : BaseEntryCoJob(fc) {
    // Two of these exclude each other and wait for no other job.
    SetTargetPath(enable_disable_notifications::OwnPath(fc));
}

void EnableDisableFSNotificationsJob::Queue(SyncFilesController* fc) {
    QueueJobParams params;
    params.driveId = -1;
    params.mode = QueueJobParams::kModeDeferred;
    fc->QueueDefaultJob(std::make_unique<EnableDisableFSNotificationsJob>(fc), params);
}

EntryJobState EnableDisableFSNotificationsJob::CoPrepare(SyncFilesController* fc) {
    if (fc->IsShuttingDown() || !fc->GetFolderScanner()) return EntryJobState::Skip;
    const std::shared_ptr<TransferSettings>& settings = fc->GetSettings();
    // Missing settings count as enabled.
    const bool enabled = !settings || settings->Get<bool>(tsid::enable_file_system_notifications);
    const bool watching = fc->Watch().IsRunning();
    if (!enabled || !fc->Watch().AreNotificationsEnabled()) {
        canWatch_ = 0;
        // With no watch running there is nothing to stop and no flag to clear.
        return watching ? EntryJobState::Complete : EntryJobState::Skip;
    }
    canWatch_ = fc->Watch().CanWatchFolder() ? 1 : 0;
    if (!watching && canWatch_ != 0) {
        fc->StartFolderNotifications();
        return EntryJobState::Skip;
    }
    return watching && canWatch_ == 0 ? EntryJobState::Complete : EntryJobState::Skip;
}

CoTask::EagerTask EnableDisableFSNotificationsJob::CoPerform(SyncFilesController* /*fc*/,
                                                            CoUtil::Scheduler& /*scheduler*/) {
    // Never asks for the disk pool.
    AssertFailed(enable_disable_notifications::kNotificationsJobSource, enable_disable_notifications::kLinePerform,
                 kAssertCode);
}

EnableDisableFSNotificationsJob::Frame EnableDisableFSNotificationsJob::Enter(SyncFileEntry* folder,
                                                                            PathVectorT<std::string> path) {
    Frame frame{folder, std::move(path), {}, 0};
    const FileEntryArray& children = folder->GetChildren();
    // The names are copied because the children may change while the walk is paused; a child added
    // after this point is not visited through this frame.
    frame.names.reserve(children.Size());
    for (SyncFileEntry* child : children)
        if (child != nullptr) frame.names.emplace_back(child->GetName());
    return frame;
}

void EnableDisableFSNotificationsJob::Revalidate(SyncFilesController* fc, std::vector<Frame>& frames) {
    // Frames run from the root down, so the first mismatch invalidates the deeper ones too: if
    // frame 1 of 3 fails, resize(1) keeps the root alone. The stored pointer is compared here, not
    // followed, as its entry may be gone.
    for (size_t i = 0; i < frames.size(); ++i) {
        SyncFileEntry* at = frames[i].path.IsEmpty() ? fc->GetRootEntry() : fc->FindEntryByPathVector(frames[i].path);
        if (at != frames[i].folder) {
            // The folder went (or was replaced) and its subtree with it.
            frames.resize(i);
            return;
        }
    }
}

CoTask::EagerTask EnableDisableFSNotificationsJob::CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) {
    fc->StopFolderNotifications();
    SyncFileEntry* root = fc->GetRootEntry();
    if (root == nullptr) co_return;
    std::vector<Frame> frames;
    frames.push_back(Enter(root, PathVectorT<std::string>(fc->GetDelimiter())));
    // Children before their folder; the root itself is not visited.
    while (!frames.empty()) {
        // Taken anew each round, since a push can move the frames and Revalidate can drop them.
        Frame& top = frames.back();
        SyncFileEntry* visited = nullptr;
        if (top.next < top.names.size()) {
            const std::string& name = top.names[top.next++];
            SyncFileEntry* child = top.folder->GetChildren().Find(name);
            if (child == nullptr) continue;
            if (!child->GetChildren().IsEmpty()) {
                PathVectorT<std::string> path = top.path;
                path.push_back(name);
                frames.push_back(Enter(child, std::move(path)));
                continue;
            }
            visited = child;
        } else {
            // Read before the pop, which destroys the frame that top refers to. With root children
            // a (holding x) and b, the order is x, a, b.
            visited = top.folder;
            frames.pop_back();
            if (visited->GetParent() == nullptr) break;
        }
        // NewEntryJob drops its result for an entry while this flag is set, so a flag left behind
        // would keep blocking it.
        visited->SetPendingFSEvent(false);
        CoUtil::Scheduler::YieldAwaiter yield = scheduler.Yield();
        if (!yield.ready) {
            co_await yield;
            Revalidate(fc, frames);
        }
    }
}
