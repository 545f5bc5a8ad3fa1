// The web server's password hook: the password never stays in the settings,
// only a salted digest of it does.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/settings/GlobalSettings.h"
#include "core/settings/GlobalSettingsValues.h"
#include "logging/Log.h"
#include "util/codec/Base64.h"
#include "util/time/MonotonicClock.h"
#include "util/codec/Sha1Digest.h"
#include "util/string/CStrings.h"

namespace {

constexpr uint32_t kSaltBytes = 32;

void WipeAndFree(char** text) {
    if (*text) {
        // Volatile stores so the wipe is not dropped as a dead write.
        for (volatile char* p = *text; *p; ++p) *p = 0;
        std::free(*text);
    }
    *text = nullptr;
}

}  // namespace

void HashWebuiPassword(const char* password) {
    WebUiSettingsValues& webui = g_webUiSettings;
    if (!password || !*password) {
        // No password: no digest that an empty login could match.
        std::free(webui.webui_salt);
        webui.webui_salt = StrDupOrNull("");
        std::free(webui.webui_hashword.data);
        webui.webui_hashword = SettingBytes{nullptr, 0};
    } else {
        uint8_t random[kSaltBytes];
        if (ReadRandomBytes(random, kSaltBytes) != kSaltBytes) {
            LogPrintAlways("Settings: no random bytes for the web UI password salt, password not changed");
        } else {
            const std::string salt = Base64Encode(random, kSaltBytes);
            auto* digest = static_cast<uint8_t*>(std::malloc(kSha1DigestSize));
            if (digest && Sha1Digest(salt.data(), salt.size(), digest, password, std::strlen(password))) {
                std::free(webui.webui_salt);
                webui.webui_salt = StrDupOrNull(salt.c_str());
                std::free(webui.webui_hashword.data);
                webui.webui_hashword = SettingBytes{digest, kSha1DigestSize};
            } else {
                std::free(digest);
                LogPrintAlways("Settings: cannot hash the web UI password, password not changed");
            }
        }
    }
    // The clear text never stays, whatever happened above. The password may
    // be the held value itself; it is not read after this.
    WipeAndFree(&webui.webui_password);
    webui.webui_password = StrDupOrNull("");
}
