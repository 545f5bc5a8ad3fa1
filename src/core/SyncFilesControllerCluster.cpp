// The folder's cluster role and cluster: the transfer's requests queue a
// message; the message updates the share context, rebuilds the strategy for
// the new role, rebuilds the cluster object when the cluster itself changed
// and tells the transfer.

#include <memory>
#include <optional>
#include <utility>

#include "core/FilesControllerListener.h"
#include "core/FilesControllerMessages.h"
#include "core/FolderCluster.h"
#include "core/ScheduledJob.h"
#include "core/SyncFilesController.h"
#include "core/SyncFilesControllerTasks.h"
#include "core/SyncMessageThread.h"
#include "core/SyncMutexFile.h"
#include "core/events/PeerID.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/ClusterRole.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/tree/FileEntryArray.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

const char* const kClusterSource = QS_ASSERT_SOURCE("fs/SyncFilesController");
constexpr int kLineLeaderChangedWithLeader = 6310;
constexpr int kLineLeadUnderOtherId = 6317;
constexpr int kLineClusterTypeChanged = 6474;

std::optional<PeerID> Copy(const PeerID* peer) { return peer != nullptr ? std::optional<PeerID>(*peer) : std::nullopt; }

const PeerID* Ptr(const std::optional<PeerID>& peer) { return peer ? &*peer : nullptr; }

}  // namespace

// ---- Messages

ChangeClusterRoleMessage::ChangeClusterRoleMessage(SyncFilesController* fc, uint8_t role,
                                                   std::optional<PeerID> previousLeader,
                                                   std::optional<PeerID> newLeader)
    : ClusterChangeMessage(fc), role_(role), previousLeader_(previousLeader), newLeader_(newLeader) {}

void ChangeClusterRoleMessage::Process(SyncFilesController* fc) {
    fc->ApplyClusterRoleChange(role_, Ptr(previousLeader_), Ptr(newLeader_));
}

ChangeClusterMessage::ChangeClusterMessage(SyncFilesController* fc, bool leave, const BencodedDict& config)
    : ClusterChangeMessage(fc), leave_(leave), config_(std::make_unique<BencodedDict>(config)) {}

// The configuration goes before the count is released.
ChangeClusterMessage::~ChangeClusterMessage() { config_.reset(); }

void ChangeClusterMessage::Process(SyncFilesController* fc) { fc->ApplyClusterChange(leave_, *config_); }

// ---- The transfer's requests

void SyncFilesController::ChangeClusterRole(bool leader, const PeerID* previousLeader, const PeerID* newLeader) {
    QueueEntryMessage(
        std::make_unique<ChangeClusterRoleMessage>(this, leader ? ClusterRole::kLeader : ClusterRole::kFollower,
                                                   Copy(previousLeader), Copy(newLeader)),
        QueueJobParams());
}

void SyncFilesController::ChangeCluster(bool leave, const BencodedDict& config) {
    QueueEntryMessage(std::make_unique<ChangeClusterMessage>(this, leave, config), QueueJobParams());
}

bool SyncFilesController::CanChangeRootFolder(const std::string& newRoot) const {
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    if (bridge && bridge->IsCloud()) return false;
    return strategy && strategy->CanChangeRootFolder(newRoot);
}

int SyncFilesController::FixInvalidatedFiles(const std::vector<std::string>& path) {
    SyncFileEntry* entry = GetRootEntry();
    for (const std::string& name : path) {
        const FileEntryArray* children = entry != nullptr ? entry->GetChildrenArray() : nullptr;
        entry = children != nullptr ? children->Find(name) : nullptr;
    }
    if (entry == nullptr || !strategy) return 0;
    return strategy->OnOverwriteChangesChanged(entry);
}

// ---- Role changes

void SyncFilesController::ApplyClusterRoleChange(uint8_t role, const PeerID* previousLeader,
                                                 const PeerID* newLeader) {
    ShareContext& ctx = *shareContext;
    if (ctx.clusterRole == role) {
        const bool bothAbsent = !ctx.clusterLeader && newLeader == nullptr;
        const bool same = ctx.clusterLeader && newLeader != nullptr && *ctx.clusterLeader == *newLeader;
        if (bothAbsent || same) return;
    } else {
        AbortWorkForStrategyChange();
    }
    uint8_t old = ctx.clusterRole;
    // Another member leads: this one first steps down on its own.
    if (old == ClusterRole::kLeader && newLeader != nullptr) {
        ctx.clusterRole = role;
        ctx.clusterLeader.reset();
        if (role != ClusterRole::kLeader) RecreateStrategyForChange();
        SetClusterRole(ClusterRole::kLeader, role, nullptr, nullptr);
        old = role;
    }
    ctx.clusterRole = role;
    ctx.clusterLeader = Copy(newLeader);
    if (old != role) RecreateStrategyForChange();
    SetClusterRole(old, role, previousLeader, newLeader);
}

void SyncFilesController::SetClusterRole(uint8_t previousRole, uint8_t newRole, const PeerID* previousLeader,
                                         const PeerID* newLeader) {
    if (previousRole == ClusterRole::kLeader) {
        if (!ClusterRole::IsFollower(shareContext->clusterRole) || newLeader != nullptr)
            AssertFailed(kClusterSource, kLineLeaderChangedWithLeader, kAssertCode);
        GetListener()->OnClusterLeaderChanged(previousRole, newRole, previousLeader, newLeader);
        return;
    }
    if (newRole == ClusterRole::kLeader) {
        const std::shared_ptr<FolderKey>& key = shareContext->folderKey;
        if (newLeader == nullptr || !key || *newLeader != key->GetPeerID())
            AssertFailed(kClusterSource, kLineLeadUnderOtherId, kAssertCode);
        GetListener()->OnClusterLeader();
        if (tasks) {
            if (tasks->checkMutex) tasks->checkMutex->GetTask()->Schedule("taking the lead");
            if (tasks->fixFSErrors) tasks->fixFSErrors->GetTask()->Schedule("taking the lead");
        }
        // Files the previous leader archived are described by their metadata.
        if (trashFolder) trashFolder->ReadMetaOnNextScan();
        return;
    }
    GetListener()->WaitForLeaderConnection(previousLeader, newLeader);
}

// ---- Cluster changes

void SyncFilesController::ApplyClusterChange(bool leave, const BencodedDict& config) {
    ShareContext& ctx = *shareContext;
    const uint8_t old = ctx.clusterRole;
    AbortWorkForStrategyChange();
    if (leave) {
        ctx.clusterRole = ClusterRole::kNone;
        ctx.remoteClusterId.clear();
        ctx.clusterLeader.reset();
    }
    if (old != ClusterRole::kNone && old != ClusterRole::kFollower) {
        const uint8_t was = ctx.clusterRole;
        ctx.clusterRole = ClusterRole::kFollower;
        ctx.clusterLeader.reset();
        RecreateStrategyForChange();
        SetClusterRole(was, ClusterRole::kFollower, nullptr, nullptr);
    }
    if (cluster) {
        const uint8_t type = cluster->type;
        ResetCluster(old, config);
        if (type != FolderCluster::kTypeNone && cluster && cluster->type != FolderCluster::kTypeNone &&
            cluster->type != type)
            AssertFailed(kClusterSource, kLineClusterTypeChanged, kAssertCode);
        if (type == FolderCluster::kTypeGws) return;
    } else {
        ResetCluster(old, config);
    }
    if (!cluster || cluster->type != FolderCluster::kTypeGws) RecreateStrategyForChange();
}

void SyncFilesController::ResetCluster(uint8_t /*previousRole*/, const BencodedDict& config) {
    auto* host = dynamic_cast<FolderClusterHost*>(GetListener());
    if (host == nullptr) {
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: no transfer to rebuild the cluster with", &name);
        return;
    }
    host->Stop(2, true, false);
    cluster = host->RecreateCluster(config, true);
    transferValue = host->GetTransferValue();
    // The mutex file holds the old cluster's value: it is made again once
    // the transfer runs with the new one.
    const bool released = mutexFile && mutexFile->IsEnabled();
    if (released) mutexFile.reset();

    ShareContext& ctx = *shareContext;
    if (cluster && !cluster->remoteClusterId.empty()) {
        if (cluster->type == FolderCluster::kTypeHa) ctx.clusterRole = ClusterRole::kFollower;
        ctx.remoteClusterId = cluster->remoteClusterId;
    } else {
        ctx.clusterRole = ClusterRole::kNone;
        ctx.remoteClusterId.clear();
    }
    ctx.clusterType = cluster ? cluster->type : FolderCluster::kTypeNone;
    ctx.clusterLeader.reset();

    if (host->HasDiscovery()) host->RestartDiscovery(false);
    host->Start(2, true);
    if (!released) return;
    SyncMessageThread::Get().PostTask([weak = weak_from_this()] {
        const std::shared_ptr<SyncFilesController> fc = weak.lock();
        if (fc && !fc->IsStopping()) fc->CreateMutexFile(1);
    });
}
