// "restart": the agent quits and starts its own executable again with the
// arguments it was started with. This build mounts no on-demand volumes, so
// no application can hold the quit back.
//
// Threads: the core thread; the grace timer is one of its coarse timers.

#include <cstdint>
#include <memory>
#include <string>

#include "core/SyncMessageThread.h"
#include "jqv/MCActionsHandler.h"
#include "util/SyncPlatformApi.h"
#include "util/threads/ThreadTimer.h"

namespace {
namespace restart_action {

// The quit drops the console connection at once, whatever it still has to
// write: the reply gets a second or two (the core thread's coarse clock) to
// leave first.
constexpr int64_t kReplyGraceSeconds = 2;

// The restart asked and not yet handed to the platform; core thread only.
std::shared_ptr<CoarseThreadTimer>& PendingRestart() {
    static std::shared_ptr<CoarseThreadTimer> timer;
    return timer;
}

}  // namespace restart_action
}  // namespace

bool MCActionsHandler::ActionRestart(const std::string& token, const BencodedDict& /*request*/) {
    using namespace restart_action;
    std::shared_ptr<CoarseThreadTimer>& pending = PendingRestart();
    if (!PlatformApi::ExitNotRequested() || (pending && pending->due != 0)) {
        SendActionError(token, "Not supported");
        return false;
    }
    SendActionInfo(token, "Ok", "action", BencodedDict(), true);
    // Asked again by the time it fires (the local API): nothing more to do.
    pending = SyncMessageThread::Get().GetTimers().Add(
        std::make_shared<CoarseThreadTimer>([] { (void)PlatformApi::RequestRestart(); }, kReplyGraceSeconds, 0));
    return true;
}
