// The messages of the folder's cluster role changes, what the transfer hears
// of a role change, and the strategy's answers on moving and restoring.

#include <memory>
#include <optional>
#include <utility>

#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/ClusterRoleChanges.h"
#include "core/files/folder/FilesControllerMessages.h"
#include "core/files/folder/FolderCluster.h"
#include "core/base/ScheduledJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/SyncMutexFile.h"
#include "events/PeerID.h"
#include "core/files/strategy/FilesControllerStrategy.h"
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

const PeerID* Ptr(const std::optional<PeerID>& peer) { return peer ? &*peer : nullptr; }

}  // namespace

// ---- Messages

ChangeClusterRoleMessage::ChangeClusterRoleMessage(SyncFilesController* fc, uint8_t role,
                                                   std::optional<PeerID> previousLeader,
                                                   std::optional<PeerID> newLeader)
    : ClusterChangeMessage(fc), role_(role), previousLeader_(previousLeader), newLeader_(newLeader) {}

void ChangeClusterRoleMessage::Process(SyncFilesController* fc) {
    fc->ClusterRoles().ApplyRole(role_, Ptr(previousLeader_), Ptr(newLeader_));
}

ChangeClusterMessage::ChangeClusterMessage(SyncFilesController* fc, bool leave, const BencodedDict& config)
    : ClusterChangeMessage(fc), leave_(leave), config_(std::make_unique<BencodedDict>(config)) {}

// The configuration goes before the count is released.
ChangeClusterMessage::~ChangeClusterMessage() { config_.reset(); }

void ChangeClusterMessage::Process(SyncFilesController* fc) { fc->ClusterRoles().ApplyChange(leave_, *config_); }

// ---- The strategy's answers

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
