// The desktop statistics, peer and port commands.
#include "gui/webui/SyncJSApi.h"

void SyncJSApi::RegisterStatisticsCommands() {}
