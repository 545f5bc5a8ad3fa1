#include "core/status/BaseError.h"

#include "util/time/CoreClock.h"

BaseError::BaseError(ErrorType errorType) : type(errorType), last_updated(CoreWallNow.load()) {}

bool BaseError::IsValid() const {
    if (type != kError && type != kWarning) return false;
    if (last_updated == 0) return false;
    return !expiring || CoreNow.load() < expires_at;
}
