/*
 * Moves the file policy state into a read-write strategy from the one it replaces, and puts the
 * policy step in front of the caller's callback on renames and moves. The casts come first, since
 * the state can be released by a policy cache class alone.
 */
#include "core/files/strategy/FilePolicyCacheRWStrategy.h"

#include "core/files/strategy/FilePolicyCacheROStrategy.h"

namespace {

const char* const kPolicyRWSource = QS_ASSERT_SOURCE("fs/strategy/FilePolicyCacheRWStrategy");
constexpr int kLinePolicyRWFromOther = 15;
constexpr int kLinePolicyRWFromSame = 23;

}  // namespace

void FilePolicyCacheRWStrategy::MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old,
                                                          bool& rescan) {
    auto* other = dynamic_cast<FilePolicyCacheROStrategy*>(old.get());
    if (other == nullptr) AssertFailed(kPolicyRWSource, kLinePolicyRWFromOther, kAssertCode);
    FuseSelectiveRWStrategy::MigrateOnPermissionChange(old, rescan);
    TakePolicyState(other->ReleasePolicyState());
}

void FilePolicyCacheRWStrategy::MigrateOnStrategyChange(const std::shared_ptr<FilesControllerStrategy>& old) {
    auto* same = dynamic_cast<FilePolicyCacheRWStrategy*>(old.get());
    if (same == nullptr) AssertFailed(kPolicyRWSource, kLinePolicyRWFromSame, kAssertCode);
    TakePolicyState(same->ReleasePolicyState());
    FuseSelectiveRWStrategy::MigrateOnStrategyChange(old);
}

// The wrapped callback is never empty, so a new entry gets the policy even when the caller passes
// no callback.
SyncFileEntry* FilePolicyCacheRWStrategy::OnFileRenamed(const SyncFileInfo& from, const SyncFileInfo& to,
                                                        SyncFileEntry* fromEntry, SyncFileEntry* toEntry,
                                                        const ScanContext& scan, const RenameCallback& callback) {
    return FuseSelectiveRWStrategy::OnFileRenamed(from, to, fromEntry, toEntry, scan, WithPolicy(callback));
}

// The wrapper captures this strategy by plain pointer, so it must not be called after the strategy
// is gone.
SyncFileEntry* FilePolicyCacheRWStrategy::MoveBranch(const std::string& from, const std::string& to,
                                                     const std::string& path, const ScanContext& scan,
                                                     const RenameCallback& callback) {
    return FuseSelectiveRWStrategy::MoveBranch(from, to, path, scan, WithPolicy(callback));
}
