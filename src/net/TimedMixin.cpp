/*
 * Decides whether a pipe's armed time-out has run out, measured from the last activity on its
 * chain's first active clock.
 */
#include "net/TimedMixin.h"

#include "net/DataPipeError.h"
#include "util/print/LogPrint.h"

bool TimedMixinBase::CheckTimeout(int64_t now, int64_t& remainingOut) {
    if (!armed.load(std::memory_order_relaxed)) AssertFailed(QS_ASSERT_SOURCE("net/SocketPipe"), 320, kAssertCode);
    const PipeActivityStamp* stamp = ActiveStamp();
    if (stamp == nullptr) AssertFailed(QS_ASSERT_SOURCE("net/SocketPipe"), 287, kAssertCode);
    const int64_t lastActivity = stamp->second;
    // With a time-out of 30 and activity at second 100, second 129 leaves 1 and second 130
    // expires.
    if (now - lastActivity < timeoutSeconds) {
        lastCheck = now;
        remaining = timeoutSeconds + lastActivity - now;
        remainingOut = remaining;
        return false;
    }
    expired = true;
    armed.store(false, std::memory_order_relaxed);
    RaiseTimeout(DataPipeError(SE_NET_TIMEOUT));
    return true;
}
