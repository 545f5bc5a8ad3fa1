// Gives a stopped agent a web UI account, as the web UI's first login will
// once it exists: the agent's own settings code loads settings.dat from the
// storage folder, takes the user name and the password's salted digest, and
// writes the file back.
//
//   test_webui_password <storage> <user name> <password> [<setting>=<value> ...]
//
// Further global settings given by name are set too (the first-run
// acceptance "is_firstrun_window_shown=1", for example).
// Exit 0 when settings.dat was written.

#include <cstdio>
#include <string>

#include "core/state/SettingsFile.h"
#include "settings/GlobalSettings.h"
#include "logging/DebugOptions.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "webui password: usage: <storage> <user name> <password> [<setting>=<value> ...]\n");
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
    for (int i = 4; i < argc; ++i) {
        const std::string pair = argv[i];
        const size_t eq = pair.find('=');
        const uint32_t id = eq == std::string::npos ? kInvalidSettingId : FindSettingId(pair.substr(0, eq).c_str());
        if (id == kInvalidSettingId || !SetSettingFromText(id, pair.c_str() + eq + 1)) {
            std::fprintf(stderr, "webui password: setting %s refused\n", argv[i]);
            return 1;
        }
    }
    if (!SaveSettingsFile()) {
        std::fprintf(stderr, "webui password: settings.dat not written\n");
        return 1;
    }
    return 0;
}
