/*
 * Moves the file policy state into a read-only strategy from the one it replaces. Both methods
 * cast the old strategy to the single class they accept and assert on a mismatch before they use
 * the result; afterwards the old strategy holds no state.
 */
#include "core/files/strategy/FilePolicyCacheROStrategy.h"

#include "core/files/strategy/FilePolicyCacheRWStrategy.h"

namespace {

const char* const kPolicyROSource = QS_ASSERT_SOURCE("fs/strategy/FilePolicyCacheROStrategy");
constexpr int kLinePolicyROFromOther = 14;
constexpr int kLinePolicyROFromSame = 22;

}  // namespace

void FilePolicyCacheROStrategy::MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old,
                                                          bool& rescan) {
    auto* other = dynamic_cast<FilePolicyCacheRWStrategy*>(old.get());
    if (other == nullptr) AssertFailed(kPolicyROSource, kLinePolicyROFromOther, kAssertCode);
    FuseSelectiveROStrategy::MigrateOnPermissionChange(old, rescan);
    // The base migration has run by now, while the old strategy still had its state.
    TakePolicyState(other->ReleasePolicyState());
}

void FilePolicyCacheROStrategy::MigrateOnStrategyChange(const std::shared_ptr<FilesControllerStrategy>& old) {
    auto* same = dynamic_cast<FilePolicyCacheROStrategy*>(old.get());
    if (same == nullptr) AssertFailed(kPolicyROSource, kLinePolicyROFromSame, kAssertCode);
    TakePolicyState(same->ReleasePolicyState());
    FuseSelectiveROStrategy::MigrateOnStrategyChange(old);
}
