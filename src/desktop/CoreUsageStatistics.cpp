#include "desktop/CoreUsageStatistics.h"

#include "api/SyncApiConnection.h"
#include "core/CoreStateFile.h"
#include "core/FileSync.h"
#include "core/SyncPeer.h"
#include "core/TransferSize.h"
#include "desktop/UsageStatistics.h"
#include "feedback/LogFeedback.h"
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

std::map<std::string, std::string> RequestParams() { return GetUsageStatistics().GetRequestParams(); }

}  // namespace

UsageStatistics& GetUsageStatistics() {
    static UsageStatistics statistics;
    return statistics;
}

void AttachUsageStatistics(SyncManager& core) {
    UsageStatistics& statistics = GetUsageStatistics();
    statistics.SetCoreView({
        [] { return SyncManager::IsStarted(); },
        [&core] { return core.IsShutdownStarted(); },
        [&core] { return CoreFolders(core); },
        [] { return !SyncApiConnection::GetRestToken().empty(); },
        [] { return SyncApiConnection::TakeRequestCounts(); },
    });
    core.GetStateFile().AttachSection("stat", &statistics);
    SetStatisticsParamsSource(&RequestParams);
}

void DetachUsageStatistics(SyncManager& core) {
    SetStatisticsParamsSource(nullptr);
    core.GetStateFile().AttachSection("stat", nullptr);
    GetUsageStatistics().SetCoreView({});
}
