#pragma once
// The root of every condition that stays visible for a while (core errors,
// folder errors and warnings): whether it is an error or a warning, when it
// last changed, whether it is shown yet and whether it is due to disappear.
//
// Threads: created anywhere, then changed and read on the core thread only.
// The clocks it reads are the core's cached ones (CoreNow, CoreWallNow).

#include <cstdint>

class BaseError {
public:
    // Any other value makes the object invalid.
    enum ErrorType : int32_t { kError = 1, kWarning = 2 };

    // last_updated is the core's cached wall-clock time.
    explicit BaseError(ErrorType type);
    virtual ~BaseError() = default;

    // A known type, a last-updated time, and not past a delayed removal.
    virtual bool IsValid() const;

    ErrorType type;
    // Wall-clock seconds of creation or of the last change; 0 is invalid.
    int64_t last_updated;
    uint64_t id = 0;
    // Shown; core errors start hidden until their delay has passed.
    bool active = true;
    // A delayed removal is under way: invalid from expires_at on.
    bool expiring = false;
    // Steady seconds after `created` before the object is activated.
    int64_t delay = 0;
    // Steady seconds at creation, for kinds that use a delay.
    int64_t created = 0;
    int64_t expires_at = 0;
};
