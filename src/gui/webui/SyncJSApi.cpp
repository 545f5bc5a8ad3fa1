// The desktop command set: the user-terms gate and the commands of terms,
// account, language, updates, log, feedback, statistics and e-mail.
#include "gui/webui/SyncJSApi.h"

#include <string>
#include <vector>

SyncJSApi::SyncJSApi() : baseGetSyncFolders_(FindHandler("getsyncfolders")) {
    RegisterFolderCommands();
    RegisterSettingsCommands();
    RegisterStatisticsCommands();
}

SyncJSApi::~SyncJSApi() = default;

uint32_t SyncJSApi::Call(const std::string& name, const BencodedDict& request, BencodedDict& reply,
                         SyncApiActionSource source) {
    return BaseJSApi::Call(name, request, reply, source);
}

void SyncJSApi::CallBatch(const std::vector<std::shared_ptr<JSApiCallContext>>& batch) { BaseJSApi::CallBatch(batch); }
