// The decisions the cluster role wrappers make the same over every strategy
// they wrap.

#include "core/files/strategy/ClusterFollowerStrategy.h"

#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "util/print/LogPrint.h"

namespace {

const char* const kFollowerSource = QS_ASSERT_SOURCE("fs/strategy/ClusterFollowerStrategy");
constexpr int kLineFollowerUpdate = 84;
constexpr int kLineComplementOverwrite = 184;

}  // namespace

namespace cluster_strategy {

void ClearLocalFilesTree(SyncFilesController* fc) { fc->ClearAuxTree(); }

bool LeaderTakesAsUnchanged(SyncFilesController* fc, bool keyReadWrite, SyncFileEntry* entry) {
    return !entry->HasDiskSize() && entry->ExistsOnDisk(false) && !fc->IsContinuousTransfer() && keyReadWrite;
}

bool TakeInsertedEntryAsPresent(SyncFilesController* fc, bool keyReadWrite, SyncFileEntry* entry) {
    if (fc->IsContinuousTransfer() || !keyReadWrite) return false;
    const ShareContext& ctx = *fc->GetShareContextShared();
    entry->SetExists(true, entry->IsFolderOnDisk(false), ctx);
    entry->SetPVInfo(PVInfo(*entry, ctx, true, false), ctx);
    return true;
}

bool FollowerSeesEntryUpdated(SyncFilesController* fc, SyncFileEntry* entry, const SyncFileInfo& info) {
    if (!fc->EntryMatchesDiskState(entry, info)) return true;
    return !entry->ExistsOnDisk(false);
}

SyncFileEntry* FollowerLocalUpdate(SyncFilesController* fc, bool keyReadWrite, ReadOnlyStrategy& complement,
                                   NewEntryJobContext& context) {
    const int mode = fc->GetOverwriteMode();
    if (keyReadWrite || mode != 0) return complement.OnFileUpdated(context);
    // The cluster sets the mode of its followers; until it has, the file on
    // the shared storage is left alone.
    ReportAssertFailure(kFollowerSource, kLineFollowerUpdate, kAssertCode);
    SyncFileEntry* entry = fc->FindEntry(context.pathVector);
    SyncFileEntry* fresh = context.newEntry.get();
    if (entry == nullptr || fresh == nullptr) return complement.OnFileUpdated(context);
    const ByteVector name = fc->LogName();
    const auto path = fresh->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: local file %O updated on a follower with overwrite mode %d, will invalidate",
                   &name, path.get(), mode);
    complement.SetInvalidated(entry, true, true);
    return nullptr;
}

bool ComplementOverwriteAnswer(SyncFilesController* fc, bool answer) {
    if (answer) return true;
    const int mode = fc->GetOverwriteMode();
    if (mode == 2) return false;
    ReportAssertFailure(kFollowerSource, kLineComplementOverwrite, kAssertCode);
    const ByteVector name = fc->LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: follower keeps a local change with overwrite mode %d, will invalidate", &name,
                   mode);
    return false;
}

}  // namespace cluster_strategy
