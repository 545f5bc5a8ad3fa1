#include "core/files/controller/SyncFilesControllerMobileBackup.h"

#include <string>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"

namespace mobile_backup {

const char* const kMobileBackupSource = QS_ASSERT_SOURCE("fs/SyncFilesControllerMobileBackup");
constexpr int kLineInconsistent = 40;

}  // namespace mobile_backup

SyncFilesControllerMobileBackup::SyncFilesControllerMobileBackup(std::shared_ptr<TransferSettings> settings_,
                                                                 std::shared_ptr<ShareContext> shareContext_)
    : SyncFilesController(std::move(settings_), std::move(shareContext_)) {
    kind = 4;
}

SyncFilesControllerMobileBackup::~SyncFilesControllerMobileBackup() = default;

bool SyncFilesControllerMobileBackup::OnFilesFromRemote(std::vector<SyncFileEntry>&& entries,
                                                        std::shared_ptr<SyncPeer> /*sender*/) {
    const ShareContext& ctx = *shareContext;
    const ByteVector name = LogName();
    const bool canSign = ctx.folderKey && ctx.folderKey->secret && ctx.folderKey->secret->CanSign();
    for (const SyncFileEntry& received : entries) {
        if (!received.CheckConsistency(ctx)) {
            ReportAssertFailure(mobile_backup::kMobileBackupSource, mobile_backup::kLineInconsistent, kAssertCode);
            break;
        }
        const auto text = received.GetPathFmt();
        SyncFileEntry* local = tree ? tree->FindByPath(received.GetPathView()) : nullptr;
        if (local == nullptr || local->GetParent() == nullptr) {
            LogPrintMasked(LOG_FILES, "FC[%R]: got unknown file %O from remote peer for mobile backup, ignoring",
                           &name, text.get());
            continue;
        }
        local->ClearOwnerID();
        if (canSign && ctx.signFilesMode != 0) ctx.folderKey->SignEntry(*local, ctx, true);
        else local->TouchOTime();
        tree->MoveToChangeListTail(local);
        SaveFiles(false, true);
        LogPrintMasked(LOG_FILES, "FC[%R]: got newer file %O from remote peer for mobile backup, updating local time",
                       &name, text.get());
    }
    entries.clear();
    return true;
}

bool SyncFilesControllerAndroidMobileBackup::HasFolderRoot() const {
    if (path.empty()) return false;
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    return !bridge || !bridge->SupportsFolders() || bridge->IsDirectory(path);
}

void SyncFilesControllerAndroidMobileBackup::InitIgnoreList() {
    if (HasFolderRoot()) SyncFilesControllerMobileBackup::InitIgnoreList();
}

void SyncFilesControllerAndroidMobileBackup::LoadIgnoreList(BencodedDict& dict) {
    if (HasFolderRoot()) SyncFilesControllerMobileBackup::LoadIgnoreList(dict);
}
