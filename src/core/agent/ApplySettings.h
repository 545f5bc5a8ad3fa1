#pragma once
// Making changes of global settings take effect. Global settings are plain
// values; the components that copied one (the network layer's binding, port
// mapping, the core's listeners) learn of a change only through here.
//
// Threads: any thread. ApplySettingsChange and ReapplyNetworkSettings take
// the settings lock, and inside it the bind state's writer side, never the
// reverse. ApplySettingsDict takes no lock of its own; the setting-changed
// hook runs on the caller's thread.

#include <cstdint>
#include <functional>
#include <string>

#include "util/net/SockAddr.h"

class BencodedDict;

// Agent main-loop message: global settings changed (no argument).
constexpr uint32_t kAgentMessageSettingsChanged = 262;
// State word handed to port mapping with every re-application.
constexpr uint32_t kPortMappingStateWord = 5;

// Connections to port mapping, the torrent session, the core and the agent
// main loop, which are built elsewhere. Installed during start-up (or by a
// test) before other threads apply settings; an empty hook falls back to the
// default named beside it.
struct ApplySettingsHooks {
    // Port mapping: enabled, TCP only, state word. Default: none.
    std::function<void(bool enabled, bool tcpOnly, uint32_t stateWord)> setPortMapping;
    // net.rate_limit_precise through the core's folder-defaults chain. Default: false.
    std::function<bool()> readPreciseRateLimit;
    // The torrent session's current listen address and port; false when
    // there is none. Default: none.
    std::function<bool(SockAddr* address)> getSessionListenAddress;
    // The core's PostAgentMessage with no argument. Default: none.
    std::function<void(uint32_t code)> postAgentMessage;
    // OnSettingValueChanged of every core listener, in list order. Secret
    // values arrive masked. Default: none.
    std::function<void(const std::string& name, const std::string& oldValue, const std::string& newValue)>
        settingValueChanged;
};

// Replaces every hook; ApplySettingsHooks{} restores the defaults.
void SetApplySettingsHooks(ApplySettingsHooks hooks);

// Re-applies the network settings; posts the network state's connection
// type again (a network reload) when forced or when the listen address that
// bind_interface and bind_port ask for differs from the torrent session's;
// then, with notify, posts kAgentMessageSettingsChanged.
void ApplySettingsChange(bool forceNetworkChange, bool notify);

// Copies the network-related global settings into the network layer's bind
// state (Net::GetBindState), port mapping and the bandwidth globals. Takes
// the settings lock (recursively when the caller holds it already).
void ReapplyNetworkSettings();
// The same, for callers already holding the settings lock.
void ReapplyNetworkSettingsLocked();

// Applies the console's dictionary of global settings, then resets every
// advanced and managed setting it omits to its default. Read-only settings
// are left alone unless force. changed (may be null) is set when a named
// value was applied; restartRequired (may be null) when an applied or reset
// setting takes effect only after a core restart. False when a key was
// unknown or a value could not be applied; the other keys are applied anyway.
bool ApplySettingsDict(const BencodedDict& dict, bool* changed, bool force, bool* restartRequired = nullptr);
