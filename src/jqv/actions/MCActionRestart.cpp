// "restart": the agent quits and starts its own executable again with the
// arguments it was started with. This build mounts no on-demand volumes, so
// no application can hold the quit back and the restart is asked at once.

#include <string>

#include "jqv/MCActionsHandler.h"
#include "util/SyncPlatformApi.h"

bool MCActionsHandler::ActionRestart(const std::string& token, const BencodedDict& /*request*/) {
    // The quit is posted to the core thread: the reply goes out before it.
    if (PlatformApi::RequestRestart() != 0) {
        SendActionError(token, "Not supported");
        return false;
    }
    SendActionInfo(token, "Ok", "action", BencodedDict(), true);
    return true;
}
