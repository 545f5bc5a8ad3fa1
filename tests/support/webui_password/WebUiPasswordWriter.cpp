// Gives a stopped agent a web UI account, as the web UI's first login will
// once it exists: the agent's own settings code loads settings.dat from the
// storage folder, takes the user name and the password's salted digest, and
// writes the file back.
//
//   test_webui_password <storage> <user name> <password>
//
// Exit 0 when settings.dat was written.

#include <cstdio>
#include <string>

#include "core/SettingsFile.h"
#include "core/settings/GlobalSettings.h"
#include "logging/DebugOptions.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "webui password: usage: <storage> <user name> <password>\n");
        return 1;
    }
    CreateDebugOptions();
    if (!SetStoragePath(argv[1])) {
        std::fprintf(stderr, "webui password: storage folder refused\n");
        return 1;
    }
    LoadSettingsFile();
    AllowSettingsSave();
    if (!SetSettingFromText(FindSettingId("webui.username"), argv[2])) {
        std::fprintf(stderr, "webui password: user name refused\n");
        return 1;
    }
    SetWebUIPassword(argv[3]);
    if (!SaveSettingsFile()) {
        std::fprintf(stderr, "webui password: settings.dat not written\n");
        return 1;
    }
    return 0;
}
