// The desktop settings commands.
#include "gui/webui/SyncJSApi.h"

void SyncJSApi::RegisterSettingsCommands() {}
