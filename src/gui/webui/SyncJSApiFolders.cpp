// The desktop folder commands.
#include "gui/webui/SyncJSApi.h"

void SyncJSApi::RegisterFolderCommands() {}
