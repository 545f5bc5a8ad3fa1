/*
 * Connects the global settings to the interface bindings: one hook checks new bind_interface
 * values, another lets the bindings fetch the current text, and the init call publishes bindings
 * built from that text and the LAN mask.
 */
#include "core/agent/InterfaceBindingsSettings.h"

#include <string>

#include "core/base/CoreServices.h"
#include "core/state/SettingsFile.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/util/InterfaceBindings.h"

// Copies the text while the lock is held, so the result stays valid after a later settings change;
// a null pointer reads as empty.
std::string ReadBindInterfaceText() {
    SettingsLockGuard lock(GetSettingsLock());
    const char* text = g_coreSettings.bind_interface;
    return text ? std::string(text) : std::string();
}

namespace {

// Yields an empty mask while the core object or its settings do not exist yet.
std::string ReadLanMaskText() {
    if (CoreServices::Get() == nullptr) return std::string();
    const TransferSettings* settings = CoreServices::Get()->GetCoreSettings();
    return settings ? settings->Get<std::string>(tsid::net_lan_mask) : std::string();
}

}  // namespace

void InstallInterfaceBindingsHooks() {
    SetBindInterfaceChecker(&IsAcceptableBindInterface);
    InterfaceBindings::SetBindingTextSource(&ReadBindInterfaceText);
}

void InitInterfaceBindingsFromSettings() { InterfaceBindings::Init(ReadBindInterfaceText(), ReadLanMaskText()); }
