// The folder's cluster role and cluster, as its transfer changes them.

#include "core/files/folder/ClusterRoleChanges.h"

#include <memory>
#include <optional>

#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FilesControllerMessages.h"
#include "core/files/folder/FolderCluster.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/SyncMutexFile.h"
#include "events/PeerID.h"
#include "fs/ClusterRole.h"
#include "fs/ShareContext.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

const char* const kRoleChangesSource = QS_ASSERT_SOURCE("fs/SyncFilesController");
constexpr int kLineClusterTypeChanged = 6474;

// The queued message applies the change after the caller has returned, so it gets a copy of the
// peer id and not the caller's pointer. A null pointer becomes an empty optional.
std::optional<PeerID> CopyLeader(const PeerID* peer) {
    return peer != nullptr ? std::optional<PeerID>(*peer) : std::nullopt;
}

}  // namespace

// ---- The transfer's requests

void ClusterRoleChanges::RequestRole(bool leader, const PeerID* previousLeader, const PeerID* newLeader) {
    fc_.QueueEntryMessage(
        std::make_unique<ChangeClusterRoleMessage>(&fc_, leader ? ClusterRole::kLeader : ClusterRole::kFollower,
                                                   CopyLeader(previousLeader), CopyLeader(newLeader)),
        QueueJobParams());
}

void ClusterRoleChanges::RequestChange(bool leave, const BencodedDict& config) {
    fc_.QueueEntryMessage(std::make_unique<ChangeClusterMessage>(&fc_, leave, config), QueueJobParams());
}

// ---- Role changes

void ClusterRoleChanges::ApplyRole(uint8_t role, const PeerID* previousLeader, const PeerID* newLeader) {
    ShareContext& ctx = *fc_.shareContext;
    // A repeated announcement ends here: a follower of leader A told again to follow A returns. If
    // the leader is now B, it goes on, but keeps its running work and its strategy, because the
    // role itself has not changed.
    if (ctx.clusterRole == role) {
        const bool bothAbsent = !ctx.clusterLeader && newLeader == nullptr;
        const bool same = ctx.clusterLeader && newLeader != nullptr && *ctx.clusterLeader == *newLeader;
        if (bothAbsent || same) return;
    } else {
        fc_.strategyChanges.AbortWork();
    }
    uint8_t old = ctx.clusterRole;
    // Another member leads: this one first steps down on its own.
    if (old == ClusterRole::kLeader && newLeader != nullptr) {
        // The step down is reported as a change of its own, without leaders. For a leader that is
        // to follow B, SetClusterRole first gets leader to follower with null peers, then follower
        // to follower with the previous leader and B.
        ctx.clusterRole = role;
        ctx.clusterLeader.reset();
        if (role != ClusterRole::kLeader) fc_.strategyChanges.RecreateStrategy();
        fc_.SetClusterRole(ClusterRole::kLeader, role, nullptr, nullptr);
        // The second half now starts from the role already reached, so the strategy is not made a
        // second time below.
        old = role;
    }
    // The context is written before the strategy is recreated and the change is reported, so both
    // find the new role and leader there.
    ctx.clusterRole = role;
    ctx.clusterLeader = CopyLeader(newLeader);
    if (old != role) fc_.strategyChanges.RecreateStrategy();
    fc_.SetClusterRole(old, role, previousLeader, newLeader);
}

// ---- Cluster changes

void ClusterRoleChanges::ApplyChange(bool leave, const BencodedDict& config) {
    ShareContext& ctx = *fc_.shareContext;
    // Taken before a leave clears the context: whether this member has to step down depends on the
    // role it had until now.
    const uint8_t old = ctx.clusterRole;
    fc_.strategyChanges.AbortWork();
    if (leave) {
        ctx.clusterRole = ClusterRole::kNone;
        ctx.remoteClusterId.clear();
        ctx.clusterLeader.reset();
    }
    if (old != ClusterRole::kNone && old != ClusterRole::kFollower) {
        const uint8_t was = ctx.clusterRole;
        ctx.clusterRole = ClusterRole::kFollower;
        ctx.clusterLeader.reset();
        fc_.strategyChanges.RecreateStrategy();
        fc_.SetClusterRole(was, ClusterRole::kFollower, nullptr, nullptr);
    }
    if (fc_.cluster) {
        // Rebuild replaces the cluster object, so the old type has to be read first.
        const uint8_t type = fc_.cluster->type;
        Rebuild(old, config);
        // A change to or from no cluster passes; a switch between two real types raises the
        // assert, and the code then goes on.
        if (type != FolderCluster::kTypeNone && fc_.cluster && fc_.cluster->type != FolderCluster::kTypeNone &&
            fc_.cluster->type != type)
            AssertFailed(kRoleChangesSource, kLineClusterTypeChanged, kAssertCode);
        // This is the type before the rebuild: a folder that was in a gateway cluster keeps its
        // strategy, as does one that has just joined such a cluster, by the test below.
        if (type == FolderCluster::kTypeGws) return;
    } else {
        Rebuild(old, config);
    }
    if (!fc_.cluster || fc_.cluster->type != FolderCluster::kTypeGws) fc_.strategyChanges.RecreateStrategy();
}

void ClusterRoleChanges::Rebuild(uint8_t /*previousRole*/, const BencodedDict& config) {
    // Null as well when the controller has no listener. The cluster object then stays, and the
    // role is as ApplyChange left it.
    auto* host = dynamic_cast<FolderClusterHost*>(fc_.GetListener());
    if (host == nullptr) {
        const ByteVector name = fc_.LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: no transfer to rebuild the cluster with", &name);
        return;
    }
    // The transfer stays stopped until the context describes the new cluster; Start comes after
    // the last write to it.
    host->Stop(2, true, false);
    fc_.cluster = host->RecreateCluster(config, true);
    fc_.transferValue = host->GetTransferValue();
    // What the members of the cluster announced is learnt from now on; a
    // folder that joins a gateway cluster while it runs needs it as much as
    // one that started in it.
    fc_.MakeGatewayCache();
    // The mutex file holds the old cluster's value: it is made again once
    // the transfer runs with the new one.
    const bool released = fc_.mutexFile && fc_.mutexFile->IsEnabled();
    if (released) fc_.mutexFile.reset();

    ShareContext& ctx = *fc_.shareContext;
    if (fc_.cluster && !fc_.cluster->remoteClusterId.empty()) {
        // A member of this type begins as a follower, without a leader, until a role request says
        // otherwise. Other types with a cluster id keep the role they have.
        if (fc_.cluster->type == FolderCluster::kTypeHa) ctx.clusterRole = ClusterRole::kFollower;
        ctx.remoteClusterId = fc_.cluster->remoteClusterId;
    } else {
        ctx.clusterRole = ClusterRole::kNone;
        ctx.remoteClusterId.clear();
    }
    ctx.clusterType = fc_.cluster ? fc_.cluster->type : FolderCluster::kTypeNone;
    ctx.clusterLeader.reset();

    if (host->HasDiscovery()) host->RestartDiscovery(false);
    host->Start(2, true);
    if (!released) return;
    // The task holds the controller weakly, so it does not prolong its life. The folder may go or
    // begin to stop before the task runs, hence both tests.
    SyncMessageThread::Get().PostTask([weak = fc_.weak_from_this()] {
        const std::shared_ptr<SyncFilesController> fc = weak.lock();
        if (fc && !fc->IsStopping()) fc->CreateMutexFile(1);
    });
}
