// A rename the on-demand volume made on disk, applied to the tree. Core
// thread, core lock held, like every strategy call.
#include "core/files/strategy/FilesControllerStrategy.h"

#include "core/files/folder/ScanContext.h"

SyncFileEntry* FilesControllerStrategy::OnEntryRenamed(const std::string& from, const std::string& to,
                                                       const std::string& newName, const ScanContext& scan) {
    // A read-only strategy's MoveBranch is a broken invariant: the folder
    // never changes its tree from local moves.
    if (GetStrategy() != 0) return nullptr;
    return MoveBranch(from, to, newName, scan, RenameCallback());
}
