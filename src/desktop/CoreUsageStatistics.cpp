#include "desktop/CoreUsageStatistics.h"

#include "api/SyncApiConnection.h"
#include "core/CancelDownloadingEntryMessage.h"
#include "core/CoreLock.h"
#include "core/CoreStateFile.h"
#include "core/FileSync.h"
#include "core/SyncPeer.h"
#include "core/TransferSize.h"
#include "core/UIStartupOptions.h"
#include "desktop/UsageStatistics.h"
#include "feedback/LogFeedback.h"
#include "gui/webui/SyncUIListener.h"
#include "transfer/SyncFolder.h"

namespace {

std::vector<UsageFolder> CoreFolders(SyncManager& core) {
    std::vector<UsageFolder> folders;
    for (BaseTransfer* transfer : core.GetTransfers()) {
        const auto* folder = dynamic_cast<const SyncFolder*>(transfer);
        if (folder == nullptr || folder->IsHidden()) continue;
        UsageFolder out;
        out.displayPath = folder->GetPath();
        const TransferSize* size = folder->GetTransferSizeOrNull();
        out.files = size != nullptr ? size->GetTreeSize().GetFiles() : 0;
        out.selectiveSync = folder->IsSelectiveSync();
        out.access = folder->GetAccessType() == 1 ? 1 : 2;
        for (const std::shared_ptr<SyncPeer>& peer : folder->GetPeers()) {
            if (!peer) continue;
            const PeerID id = peer->GetPeerID();
            const ByteVector& user = peer->GetUserId();
            out.peers.push_back({std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()),
                                 std::string(reinterpret_cast<const char*>(user.data()), user.size()),
                                 peer->IsOnline(), peer->GetLastSeen()});
        }
        folders.push_back(std::move(out));
    }
    return folders;
}

// The core's tick and shutdown announcement reach the statistics on the
// core thread with the core lock held, as their own rules ask.
class CoreTickLink final : public SyncCoreListener {
public:
    void OnSecondsTick(int64_t) override { GetUsageStatistics().OnSecondsTick(); }
    void OnShuttingDown() override { GetUsageStatistics().OnShutdown(); }
};

CoreTickLink& TickLink() {
    static CoreTickLink link;
    return link;
}

std::map<std::string, std::string> RequestParams() { return GetUsageStatistics().GetRequestParams(); }

}  // namespace

UsageStatistics& GetUsageStatistics() {
    static UsageStatistics statistics;
    return statistics;
}

void AttachUsageStatistics(SyncManager& core) {
    CoreLockGuard lock;
    UsageStatistics& statistics = GetUsageStatistics();
    statistics.SetCoreView({
        [] { return SyncManager::IsStarted(); },
        [&core] { return core.IsShutdownStarted(); },
        [&core] { return CoreFolders(core); },
        [] { return !SyncApiConnection::GetRestToken().empty(); },
        [] { return SyncApiConnection::TakeRequestCounts(); },
        [] { return CancelDownloadingEntryMessage::GetCancelledCount(); },
    });
    core.GetStateFile().AttachSection("stat", &statistics);
    SyncManager::AddListener(CoreListener{&TickLink(), "Usage statistics"});
    SetStatisticsParamsSource(&RequestParams);
}

void DetachUsageStatistics(SyncManager& core) {
    CoreLockGuard lock;
    SyncManager::RemoveListener(&TickLink());
    GetUsageStatistics().CancelRequests();
    SetStatisticsParamsSource(nullptr);
    core.GetStateFile().AttachSection("stat", nullptr);
    GetUsageStatistics().SetCoreView({});
}

namespace {

void StartWithUsageStatistics(const SyncConfig& config) {
    RunUIStartup(config);
    // The core object exists and its Init has not read the state file yet.
    GetUsageStatistics().Init();
    AttachUsageStatistics(*SyncManager::syncManager);
}

}  // namespace

void InstallUsageStatisticsStartup() { SetUIStartupStep(&StartWithUsageStatistics); }

void ReleaseUsageStatistics() {
    CoreLockGuard lock;
    SyncManager::RemoveListener(&TickLink());
    GetUsageStatistics().CancelRequests();
    SetStatisticsParamsSource(nullptr);
    GetUsageStatistics().SetCoreView({});
}
