/*
 * Builds the read-write on-demand strategy and, on an access change, takes the volume over from
 * its read-only counterpart before the base migration runs.
 */
#include "core/files/strategy/FuseSelectiveRWStrategy.h"

#include "core/files/strategy/FuseSelectiveROStrategy.h"

namespace {

const char* const kFuseRWSource = QS_ASSERT_SOURCE("fs/strategy/desktop/posix/FuseSelectiveRWStrategy");
constexpr int kLineFuseRWFromOther = 28;

}  // namespace

FuseSelectiveRWStrategy::FuseSelectiveRWStrategy(SyncFilesController* fc, std::shared_ptr<FuseVolume> volume)
    : FuseSelectiveStrategy(fc, std::move(volume), "FuseRW") {}

void FuseSelectiveRWStrategy::MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old,
                                                        bool& rescan) {
    auto* other = dynamic_cast<FuseSelectiveROStrategy*>(old.get());
    if (other == nullptr) AssertFailed(kFuseRWSource, kLineFuseRWFromOther, kAssertCode);
    // The volume is moved, not shared: the old strategy keeps a null pointer and must get no more
    // volume calls.
    TakeVolume(other->ReleaseVolume());
    WebSelectiveRWStrategy::MigrateOnPermissionChange(old, rescan);
}
