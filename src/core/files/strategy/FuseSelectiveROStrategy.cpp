/*
 * Builds the read-only on-demand strategy and, on an access change, takes the volume over from its
 * read-write counterpart before the base migration runs.
 */
#include "core/files/strategy/FuseSelectiveROStrategy.h"

#include "core/files/strategy/FuseSelectiveRWStrategy.h"

namespace {

const char* const kFuseROSource = QS_ASSERT_SOURCE("fs/strategy/desktop/posix/FuseSelectiveROStrategy");
constexpr int kLineFuseROFromOther = 28;

}  // namespace

FuseSelectiveROStrategy::FuseSelectiveROStrategy(SyncFilesController* fc, std::shared_ptr<FuseVolume> volume)
    : FuseSelectiveStrategy(fc, std::move(volume), "FuseRO") {}

void FuseSelectiveROStrategy::MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old,
                                                        bool& rescan) {
    auto* other = dynamic_cast<FuseSelectiveRWStrategy*>(old.get());
    if (other == nullptr) AssertFailed(kFuseROSource, kLineFuseROFromOther, kAssertCode);
    // After this the old strategy holds a null volume, so none of its volume calls may run again.
    TakeVolume(other->ReleaseVolume());
    WebSelectiveROStrategy::MigrateOnPermissionChange(old, rescan);
}
