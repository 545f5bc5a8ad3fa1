// What the transfer does when one of its settings changes, the settings that
// need a core restart, and local sync mode.
#include "core/transfer/BaseTransfer.h"

#include <algorithm>

#include "core/status/FolderState.h"
#include "core/discovery/KnownHosts.h"
#include "core/base/RunContext.h"
#include "core/state/links/TransferEventsLogLink.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "net/DiscoverySettings.h"
#include "net/PeersPolicy.h"
#include "core/transfer/TransferLog.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace {

template <class T>
bool ReactionValue(const TransferSettings::BaseVal* value, T& out) {
    if (value == nullptr || value->GetType() != typeid(T)) return false;
    out = static_cast<const TransferSettings::TypedVal<T>*>(value)->GetValue();
    return true;
}

// A value as text, to keep the one in effect at start-up and compare with it.
std::string SettingText(const TransferSettings::BaseVal& value) {
    BencodedDict holder;
    value.WriteTo("v", holder);
    return BencToJson(holder);
}

}  // namespace

void BaseTransfer::OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                                    const TransferSettings::BaseVal* old) {
    ApplySettings(id, now, old);
}

void BaseTransfer::ApplySettings(uint64_t id, const TransferSettings::BaseVal* now,
                                 const TransferSettings::BaseVal* old) {
    bool flag = false;
    int number = 0;
    std::string text;
    switch (id) {
        case tsid::tunnel_protocols:
        case tsid::net_enable_utp3: ReloadTransports(); break;
        case tsid::folder_defaults_known_hosts:
            // The first call (no old value) comes when the transfer starts
            // listening: an empty text then leaves the stored hosts alone.
            if (ReactionValue(now, text) && (old != nullptr || !text.empty())) {
                knownHosts->SetHosts(text);
                if (!text.empty()) knownHosts->SetUseKnownHosts(true);
            }
            break;
        case tsid::allowed_peers: {
            // The value copies itself under its reader guard.
            TransferSettings::StringList list;
            if (ReactionValue(now, list)) peersPolicy->SetAllowedPeers(list);
            break;
        }
        case tsid::merge_while_paused:
            // Pause and Unpause read the setting themselves; a change while
            // paused moves the folder between merging and stopped.
            if (old != nullptr) ApplyMergeWhilePaused();
            break;
        case tsid::choke_peers: {
            bool before = false;
            if (ReactionValue(now, flag) && !flag && ReactionValue(old, before) && before)
                UpdateNumberOfActivePeers(true);
            break;
        }
        case tsid::priority_peers:
            if (ReactionValue(now, text)) ApplyPriorityPeers(text);
            break;
        case tsid::detect_stuck_jobs_timeout:
            if (jobActivityMonitor != nullptr && ReactionValue(now, number)) {
                TransferLog::Folder(*this, TransferLog::kFolderMask, "update detect_stuck_jobs_timeout=%d", number);
                jobActivityMonitor->SetStuckTimeout(number);
            }
            break;
        case tsid::entries_limit_in_errors:
            if (ReactionValue(now, number)) folderState->SetEntriesLimit(static_cast<uint64_t>(std::max(number, 0)));
            break;
        case tsid::shared_locks: UpdateSharedLocksServer(); break;
        case tsid::shared_locks_server_peer:
            if (ReactionValue(now, text)) ApplySharedLocksServerPeer(text);
            break;
        case tsid::net_tls_require_mc_tokens:
            if (key != nullptr && ReactionValue(now, flag)) key->allowOlderKex = !flag;
            break;
        case tsid::allow_files_download:
            if (ReactionValue(now, flag)) folderState->SetDownloadsDisabled(!flag);
            break;
        case tsid::allow_files_upload:
            if (ReactionValue(now, flag)) folderState->SetUploadsDisabled(!flag);
            break;
        case tsid::transfer_events_logging_level:
            if (eventsLog != nullptr && ReactionValue(now, number)) eventsLog->SetLevel(number);
            break;
        default: break;
    }

    if (now != nullptr && now->NeedsRestart()) {
        const auto stored = restartRequiredSettings.find(now->name);
        if (stored != restartRequiredSettings.end()) {
            if (stored->second == SettingText(*now)) {
                TransferLog::Folder(*this, TransferLog::kFolderMask, "setting '%s' reset to applied value",
                                    now->name.c_str());
                restartRequiredSettings.erase(stored);
            }
        } else if (old != nullptr) {
            TransferLog::Folder(*this, TransferLog::kFolderMask,
                                "setting '%s' has been updated, a core restart %s requested", now->name.c_str(),
                                restartRequiredSettings.empty() ? "will be" : "already");
            restartRequiredSettings.emplace(now->name, SettingText(*old));
        }
    }
    // No per-folder cache of derived values exists for a change to empty.
}

void BaseTransfer::EnableLocalSyncMode() {
    localSync = true;
    TransferSettings& layer = *runContext->settings;
    // Each value is set with notification, then pinned: a later settings
    // push must not take the folder off this machine.
    const auto pin = [&layer](uint64_t id, auto value) {
        const TransferSettings::BaseVal* own = layer.HasOwnValue(id) ? layer.GetEffective(id) : nullptr;
        if (own == nullptr || own->ro == 0) layer.Set(id, value);
        if (TransferSettings::BaseVal* pinned = layer.GetOrCreateValue(id)) pinned->ro = 1;
    };
    pin(tsid::tunnel_protocols, std::string("inproc"));
    pin(tsid::folder_defaults_lan_discovery_mode, 0);
    pin(tsid::folder_defaults_use_tracker, false);
    pin(tsid::folder_defaults_use_relay, false);
    TransferLog::Folder(*this, TransferLog::kFolderMask, "enabled local sync mode");
}

void BaseTransfer::ReloadTransports() {
    if (discoverySettings != nullptr) discoverySettings->RecomputeTransports();
}
