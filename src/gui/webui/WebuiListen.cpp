#include "gui/webui/WebuiListen.h"

#include <string>

#include "core/state/SettingsFile.h"
#include "settings/GlobalSettings.h"
#include "net/http/WebUiConfig.h"
#include "util/path/Paths.h"

namespace {

std::string FormatWebuiListen(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

// The settings file's own holder of the record: it writes the record from
// there at every save, so a value put into its dictionary directly would be
// lost at the next save.
std::string ReadWebuiListen() {
    SettingsLockGuard lock(GetSettingsLock());
    const std::string held = GetWebuiListenAddress();
    return held.empty() ? GetWebUiServerConfig().listen : held;
}

void WriteWebuiListen(const std::string& text) { SetWebuiListenAddress(text); }

void SetWebuiListenHost(const std::string& host) {
    SettingsLockGuard lock(GetSettingsLock());
    WriteWebuiListen(FormatWebuiListen(host, ParseHostPort(ReadWebuiListen()).port));
}

void SetWebuiListenPort(int port) {
    SettingsLockGuard lock(GetSettingsLock());
    WriteWebuiListen(FormatWebuiListen(ParseHostPort(ReadWebuiListen()).host, port));
}

int GetWebuiListenPort() { return ParseHostPort(ReadWebuiListen()).port; }
