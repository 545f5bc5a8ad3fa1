// The management client's side of the console actions: the handler with its
// action pool, and the realtime sessions the actions start.

#include "core/base/CoreServices.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/base/RunContext.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "jqv/MCActionsHandler.h"
#include "jqv/ManagementClient.h"
#include "jqv/PolicyJobs.h"
#include "jqv/RealtimeSessions.h"

void ManagedClient::CreateActionsHandler() {
    MCActionsHandler::Pools pools;
    if (CoreServices* core = CoreServices::Get()) {
        if (const std::shared_ptr<DiskIO>& diskIo = core->GetDiskIO()) {
            pools.diskIo = diskIo;
            pools.actionPoolId = diskIo->CreateAnonymousPool(1, false);
        }
        if (const std::shared_ptr<WorkerPool>& workers = core->GetWorkerPool()) {
            pools.workers = workers;
            pools.workerQueue = workers->GetDefaultCompletionQueue();
        }
    }
    MCActionsHandler::ClientLinks links;
    links.send = [this](BencodedDict&& message) { SendMessage(std::move(message), false); };
    links.electedClusterLeader = [this](const BencodedDict& request) { ProcessElectedClusterLeader(request); };
    links.restrictedAccess = [this] {
        return runContext_ && runContext_->settings && runContext_->settings->Get<bool>(tsid::mc_restricted_access);
    };
    links.lookupTransfer = [this](const std::string& id) -> BaseTransfer* {
        const auto found = jobs_->jobMap.find(id);
        return found != jobs_->jobMap.end() ? found->second : nullptr;
    };
    links.serverAddress = [this] { return GetServerAddressText(); };
    links.runContext = [this] { return runContext_; };
    links.realtime = [this](MCActionsHandler::RealtimeKind kind, const BencodedDict& request) {
        using Kind = MCActionsHandler::RealtimeKind;
        switch (kind) {
            case Kind::kStats:
                realtime_->Request<MCRealtimeStatsSession>(request);
                return;
            case Kind::kActiveConnections:
                realtime_->Request<MCRealtimeActiveConnectionsSession>(request);
                return;
            case Kind::kConnectivity:
                realtime_->Request<MCRealtimeConnectivitySession>(request);
                return;
            case Kind::kFolderScanStats:
                realtime_->Request<MCRealtimeFolderScanStatsSession>(request);
                return;
            case Kind::kTransfersActivity:
                realtime_->Request<MCRealtimeTransfersActivitySession>(request);
                return;
        }
    };
    actions_ = std::make_shared<MCActionsHandler>(weak_from_this(), std::move(links), std::move(pools));
}
