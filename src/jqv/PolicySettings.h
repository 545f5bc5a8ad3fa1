#pragma once
// The policy's "advanced_settings": absolute for the agent-wide settings
// layer (a setting it omits returns to its default), additive for the
// global preferences. The console never changes the folders storage path,
// nor the settings that decide whom this agent trusts.
//
// Threads: the core thread, with the core lock held.

#include <cstdint>

class BencodedDict;
class ServerAddresses;
class SyncManager;
class TransferSettings;

// Where the step writes and how its log lines begin.
struct AdvancedSettingsTarget {
    // The run context's settings layer.
    TransferSettings& layer;
    // The client's console addresses (null: none to update).
    ServerAddresses* addresses = nullptr;
    // For lifting the UI pause when allow_pause_from_ui is false (null: no core).
    SyncManager* core = nullptr;
    // "JQV[%p]: " and "JQV[%s][%Ld]: " of the client.
    const void* client = nullptr;
    const char* stateName = "";
    int64_t policyId = -1;
};

// Applies the dictionary; returns the policy status 4 when a global
// preference changed or a changed setting asks for a network refresh, else 2.
uint32_t ApplyAdvancedSettings(const BencodedDict& settings, const AdvancedSettingsTarget& target);

// Seconds of the status, resources and statistics reports as the layer holds them.
struct ReportIntervals {
    int64_t status = 0;
    int64_t resources = 0;
    int64_t stats = 0;
};
ReportIntervals ReadReportIntervals(const TransferSettings& layer);

// True for the settings the console may neither set nor reset.
bool IsConsoleProtectedSetting(uint64_t id);

// Takes the web UI password out of the policy's "advanced_settings" once it
// is applied, so that the stored policy never holds it: applying it left only
// its digest in settings.dat, and a re-application of a dictionary without
// it keeps that digest (global preferences are never reset by omission).
void ForgetAppliedWebUiPassword(BencodedDict& policy);
