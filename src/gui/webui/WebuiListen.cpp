#include "gui/webui/WebuiListen.h"

#include <string>

#include "core/SettingsFile.h"
#include "core/settings/GlobalSettings.h"
#include "net/http/WebUiConfig.h"
#include "util/bencode/bencoding.h"
#include "util/path/Paths.h"

namespace {

constexpr const char* kWebuiListenKey = "webui.listen";

std::string FormatWebuiListen(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

std::string ReadWebuiListen() {
    SettingsLockGuard lock(GetSettingsLock());
    const BencEntity* value = GetSettingsDict().Get(kWebuiListenKey);
    if (value != nullptr && value->GetType() == BENC_STRING) return value->GetString();
    return GetWebUiServerConfig().listen;
}

void WriteWebuiListen(const std::string& text) {
    SettingsLockGuard lock(GetSettingsLock());
    BencEntity value;
    value.SetString(text.data(), static_cast<int64_t>(text.size()));
    GetSettingsDict().Set(kWebuiListenKey, std::move(value));
}

void SetWebuiListenHost(const std::string& host) {
    SettingsLockGuard lock(GetSettingsLock());
    WriteWebuiListen(FormatWebuiListen(host, ParseHostPort(ReadWebuiListen()).port));
}

void SetWebuiListenPort(int port) {
    SettingsLockGuard lock(GetSettingsLock());
    WriteWebuiListen(FormatWebuiListen(ParseHostPort(ReadWebuiListen()).host, port));
}

int GetWebuiListenPort() { return ParseHostPort(ReadWebuiListen()).port; }
