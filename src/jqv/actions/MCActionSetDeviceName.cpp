// "set_device_name": the console renames the agent, unless the
// configuration file names it. The core stores the name and tells its
// listeners; the console learns it from the next hello.

#include <string>

#include "core/agent/FileSync.h"
#include "core/state/config/SyncConfig.h"
#include "jqv/MCActionsHandler.h"

bool MCActionsHandler::ActionSetDeviceName(const std::string& token, const BencodedDict& request) {
    SyncManager* core = SyncManager::syncManager;
    if (core != nullptr && core->GetConfig() && !core->GetConfig()->device_name.empty()) {
        SendActionError(token, "Device name is specified in agent config");
        return false;
    }
    const BencEntity* name = request.Get("name");
    const std::string text = name != nullptr && name->GetType() == BENC_STRING ? name->GetString() : std::string();
    if (text.empty()) {
        SendActionError(token, "Device name cannot be empty");
        return false;
    }
    if (core != nullptr) core->SetDeviceName(text);
    SendActionInfo(token, std::string(), "action", BencodedDict(), true);
    return true;
}
