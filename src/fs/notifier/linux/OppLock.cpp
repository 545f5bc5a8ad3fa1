/*
 * Grants each request at once with a stub lock that never calls its listener.
 */
#include "fs/notifier/linux/OppLock.h"

OppLockListener::~OppLockListener() = default;

OppLock::~OppLock() = default;

bool OppLock::IsAsync() const { return false; }

std::shared_ptr<OppLock> CreateOppLock(uint32_t, const std::string& path, bool, OppLockListener*) {
    return std::make_shared<StubOppLock>(path);
}
