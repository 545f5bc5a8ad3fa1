// "restart": the agent quits and starts its own executable again with the
// arguments it was started with. While on-demand volumes exist, programs
// that keep files of a mounted one open hold the quit back unless the
// console forces it: unmounting under them would fail their reads.
//
// Threads: the core thread; the grace timer is one of its coarse timers,
// the programs are looked for on a thread of their own and answered here.

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/CoreServices.h"
#include "core/base/SyncMessageThread.h"
#include "errors/SyncErrors.h"
#include "core/files/strategy/FuseVolume.h"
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

bool RestartNow(MCActionsHandler& handler, const std::string& token) {
    std::shared_ptr<CoarseThreadTimer>& pending = PendingRestart();
    if (!PlatformApi::ExitNotRequested() || (pending && pending->due != 0)) {
        handler.SendActionError(token, "Not supported");
        return false;
    }
    handler.SendActionInfo(token, "Ok", "action", BencodedDict(), true);
    // Asked again by the time it fires (the local API): nothing more to do.
    pending = SyncMessageThread::Get().GetTimers().Add(
        std::make_shared<CoarseThreadTimer>([] { (void)PlatformApi::RequestRestart(); }, kReplyGraceSeconds, 0));
    return true;
}

std::string AppsPreventingText(const FuseVolume::AppsAccessing& apps) {
    std::string names;
    for (const auto& [pid, path] : apps) names += (names.empty() ? "" : "', '") + path;
    const bool one = apps.size() == 1;
    return "'" + names + "' on the Agent machine " + (one ? "is" : "are") +
           " preventing the Agent shutdown. The local user needs to close the app" + (one ? "" : "s") +
           " manually for the Agent, or select to forcibly shutdown the Agent.";
}

}  // namespace restart_action
}  // namespace

bool MCActionsHandler::ActionRestart(const std::string& token, const BencodedDict& request) {
    using namespace restart_action;
    const std::shared_ptr<CoarseThreadTimer>& pending = PendingRestart();
    const bool quitting = !PlatformApi::ExitNotRequested() || (pending && pending->due != 0);
    if (quitting || CoreServices::liveFuseVolumes.load(std::memory_order_acquire) <= 0 ||
        request.GetBool("force", false))
        return RestartNow(*this, token);
    // The one reply goes when the programs are known; the handler lives
    // until then.
    FuseVolume::AsyncGetAppsAccessingToFuse(
        [self = shared_from_this(), token](FuseVolume::AppsAccessing apps, bool complete) {
            if (!complete) self->SendActionError(token, "Internal error");
            else if (apps.empty()) (void)RestartNow(*self, token);
            else
                self->SendActionReply(token, AppsPreventingText(apps), nullptr, BencodedDict(),
                                      SE_FUSE_APPS_PREVENT_UNMOUNT, true);
        },
        std::string());
    return true;
}
