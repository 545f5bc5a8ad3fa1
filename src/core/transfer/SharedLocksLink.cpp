// The program's shared-locks maker.
#include "core/transfer/SharedLocksLink.h"

#include <utility>

namespace {

SharedLocksMaker& InstalledSharedLocksMaker() {
    static SharedLocksMaker maker;
    return maker;
}

}  // namespace

void SetSharedLocksMaker(SharedLocksMaker maker) { InstalledSharedLocksMaker() = std::move(maker); }

const SharedLocksMaker& GetSharedLocksMaker() { return InstalledSharedLocksMaker(); }
