// APIv1 preferences: check everything a call gives, then apply and save it.

#include "api/SyncApiPrefs.h"

#include <strings.h>

#include <climits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "api/TransferSelector.h"
#include "core/agent/ApplySettings.h"
#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/discovery/KnownHosts.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/AdvancedSettings.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncTrashFolder.h"
#include "jqv/BandwidthScheduler.h"
#include "jqv/ManagementClient.h"
#include "lang/SyncLocalization.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"

namespace SyncApi {

namespace {

// Debug feature bits that switch discovery off whatever the settings say.
constexpr uint32_t kFeatureNoLanDiscovery = 1;
// FolderPrefs tests this bit on the way out: use_relay_server is then answered as 0, while the
// folder's stored setting stays as it is.
constexpr uint32_t kFeatureNoRelay = 8;
// lan_discovery_mode of a folder that searches the LAN.
constexpr int kLanDiscoveryOn = 3;

// A parameter as the handlers read it: absent, one text, or something else
// (a parameter given twice arrives as a list).
struct Param {
    // Present with a null text marks a value of another type than a string; both setters answer
    // that with kInvalidParameter.
    bool present = false;
    // Borrowed from the request's dictionary, so it is good only while that dictionary lives
    // unchanged. Whatever must last longer, such as an entry of a plan, copies the string.
    const std::string* text = nullptr;
};

// The three outcomes are {false, null} for an absent key, {true, null} for a list or other type,
// and {true, text} for a string. An empty string is the third case; the callers decide what it
// means.
Param ReadParam(const BencodedDict& params, const char* key) {
    const BencEntity* e = params.Get(key);
    if (!e) return {};
    if (e->GetType() != BENC_STRING) return {true, nullptr};
    return {true, &e->GetString()};
}

// A whole number text (base 0) of the 32-bit range.
bool ReadInt32(const std::string& text, int32_t* out) {
    int64_t n = 0;
    // The range is tested on the 64-bit number, before the cast could cut it: "2147483648" parses
    // but is turned down here. On failure *out keeps what it held.
    if (ParseInt64(text.c_str(), &n) != kNumberParseOk || n < INT32_MIN || n > INT32_MAX) return false;
    *out = static_cast<int32_t>(n);
    return true;
}

// One global value to set, with its record's id.
struct GlobalChange {
    // Index into the settings table, as GetSettingEntry and SetSettingFromText take it; the text
    // beside it has been through CanonicalSettingText.
    uint32_t id;
    std::string text;
};

// What one given value of a global setting would do.
enum class Change { kNone, kApply };

// The text SetSettingFromText stores as meant: numbers in decimal, a bool
// as "1" or "0"; other texts as given. The text has passed
// IsSettingTextAcceptable.
std::string CanonicalSettingText(const SettingsTableEntry& entry, const std::string& text) {
    const SettingType type = entry.Type();
    // The types not named here have no second spelling known to this function, so their text goes
    // through untouched.
    if (type != kSettingBool && type != kSettingInt32 && type != kSettingByte && type != kSettingInt64) return text;
    int64_t n = 0;
    // The words are caught before the number parser sees them. For a bool, "TRUE" gives n = 1,
    // "false" leaves n at 0 and "7" parses to 7; the return below makes them "1", "0" and "1". For
    // an int32, "0x10" parses to 16 and is returned as "16".
    if (type == kSettingBool && strcasecmp(text.c_str(), "true") == 0) n = 1;
    else if (type != kSettingBool || strcasecmp(text.c_str(), "false") != 0) ParseInt64(text.c_str(), &n);
    if (type == kSettingBool) return n != 0 ? "1" : "0";
    return std::to_string(n);
}

// kOk with change kApply and the text to store when the text is a value of
// the record that differs from the current one; the same value is no change
// (and no refusal, so that a reply sent back unchanged is accepted).
Error CheckGlobal(uint32_t id, const std::string& text, GlobalChange* out, Change* change) {
    *change = Change::kNone;
    // A null entry means the id is not in the table, so a name that leads to no record ends as an
    // invalid parameter instead of a crash below.
    const SettingsTableEntry* entry = GetSettingEntry(id);
    if (!entry) return kInvalidParameter;
    // Held while the current value is formatted and compared, and let go on return; ApplySetPrefs
    // takes the lock anew for the writing.
    SettingsLockGuard lock(GetSettingsLock());
    if (!IsSettingTextAcceptable(id, text.c_str())) return kInvalidParameter;
    const std::string canonical = CanonicalSettingText(*entry, text);
    // Both sides are compared as text, so the new one first takes the form the setting would be
    // printed in. This has to stay ahead of the read-only test, or sending back the present value
    // of a read-only setting would be refused.
    if (NormalizeSettingText(id, canonical.c_str()) == FormatSettingValue(id)) return kOk;
    // Reached only with a differing value. The refusal is logged under the setting's name and
    // fails the whole call, since the callers stop at the first error.
    if (entry->read_only) {
        TransferSettings::LogRefusedAsReadOnly(entry->name);
        return kRefused;
    }
    *out = {id, canonical};
    *change = Change::kApply;
    return kOk;
}

// The same for a value of a settings layer: it must convert to the
// setting's type.
Error CheckLayerValue(const TransferSettings& layer, uint64_t id, const std::string& text, Change* change) {
    *change = Change::kNone;
    // The value in force serves as both the type to convert to and the value to compare with; null
    // means the layer knows no such id.
    const TransferSettings::BaseVal* current = layer.GetEffective(id);
    if (!current) return kInvalidParameter;
    // The clone brings the setting's type along, and the trial conversion writes into it. The
    // layer itself is left alone, as a later parameter of the same call may still fail.
    std::unique_ptr<TransferSettings::BaseVal> wanted = current->Clone();
    BencEntity e;
    e.SetString(text.data(), static_cast<int64_t>(text.size()));
    if (!wanted->AssignFromBenc(e, nullptr)) return kInvalidParameter;
    // Compared as converted values, so two spellings of one value count as no change. As with the
    // globals, this precedes the read-only test.
    if (wanted->Equals(*current)) return kOk;
    if (current->ro) {
        TransferSettings::LogRefusedAsReadOnly(current->name.c_str());
        return kRefused;
    }
    *change = Change::kApply;
    return kOk;
}

// A typed value for a layer: refused when the value in force is read-only
// and differs.
template <class T>
Error CheckLayerTyped(const TransferSettings& layer, uint64_t id, T value) {
    const TransferSettings::BaseVal* current = layer.GetEffective(id);
    // An unknown id passes, because there is no read-only value to protect. The current value is
    // read as T only once the setting is known to be read-only.
    if (!current || !current->ro || layer.Get<T>(id) == value) return kOk;
    TransferSettings::LogRefusedAsReadOnly(current->name.c_str());
    return kRefused;
}

uint32_t SettingId(const char* name) { return FindSettingId(name); }

// Everything a set_prefs call changes, all of it checked.
struct PrefsPlan {
    // Filled only when the given name differs from the present one; empty means there is nothing
    // to rename.
    std::optional<std::string> deviceName;
    std::vector<GlobalChange> globals;
    // Unlike the other fields, the two limits are also set when the given value equals the current
    // one, so a filled limit doesn't mean a changed setting.
    std::optional<int32_t> downloadLimit;
    std::optional<int32_t> uploadLimit;
    // Kept apart from globals because a new language also needs its file loaded once the id is
    // stored.
    std::optional<int32_t> language;
    // Layer ids with the text as the caller gave it; SetFromString converts it again when the plan
    // is applied.
    std::vector<std::pair<uint64_t, std::string>> folderDefaults;
    bool networkReload = false;
};

// Returns kOk for an unchanged value too, without adding it to the plan. The caller therefore
// learns only whether to go on, not whether something will be written.
Error PlanGlobal(const char* name, const std::string& text, PrefsPlan& plan) {
    GlobalChange value{};
    Change change = Change::kNone;
    const Error check = CheckGlobal(SettingId(name), text, &value, &change);
    if (check == kOk && change == Change::kApply) plan.globals.push_back(std::move(value));
    return check;
}

// CheckGlobal is used here for its verdict alone: its canonical text and its change flag are
// dropped, and the number goes into the plan's own field for ApplyLimits.
Error PlanLimit(const char* setting, const std::string& text, std::optional<int32_t>& limit) {
    GlobalChange value{};
    Change change = Change::kNone;
    const Error check = CheckGlobal(SettingId(setting), text, &value, &change);
    if (check != kOk) return check;
    // Given again though unchanged: the scheduler's rule takes it (the
    // console's rule may have hidden the user's).
    ReadInt32(text, &limit.emplace());
    return kOk;
}

// A language parameter: a code ("de", "de.UTF-8") or an id in decimal.
bool ReadLanguage(const std::string& text, int32_t* id) {
    const unsigned char first = static_cast<unsigned char>(text[0]);
    // A leading digit or minus sign picks the id form, and everything else is taken for a code. An
    // empty text would read as the terminating zero, fall into the code branch and be turned down
    // there.
    if (first != '-' && (first < '0' || first > '9')) {
        // Without a dot, find gives npos and substr keeps the whole text. "de.UTF-8" is cut to
        // "de", which LanguageCodeToId packs into 25956.
        const std::string_view code = std::string_view(text).substr(0, text.find('.'));
        // Four letters fill the id.
        if (code.empty() || code.size() > 4) return false;
        *id = LanguageCodeToId(code);
        return true;
    }
    // -1 is the lowest id taken; it is also what LanguageCodeToId gives for an empty code.
    return ReadInt32(text, id) && *id >= -1;
}

// Reads the request in three passes: the fixed keys, the advanced settings by name, then the core
// layer's settings by name. The first bad value ends it, leaving a half-filled plan that the
// caller must drop. Keys that none of the passes looks for are ignored.
Error PlanSetPrefs(const BencodedDict& params, SyncManager& core, PrefsPlan& plan) {
    for (const char* key : {"device_name", "listening_port", "use_upnp", "download_limit", "upload_limit", "lang"}) {
        const Param p = ReadParam(params, key);
        if (!p.present) continue;
        if (!p.text) return kInvalidParameter;
        const std::string& text = *p.text;
        // For these six keys an empty text means "leave as it is". The two loops further down have
        // no such rule and hand an empty text to the check.
        if (text.empty()) continue;
        const std::string_view k = key;
        Error check = kOk;
        if (k == "device_name") {
            if (text != core.GetDeviceName()) plan.deviceName = text;
        } else if (k == "listening_port") {
            // Compared with and stored in bind_port, whereas the reply's listening_port comes from
            // actual_bind_port; the two numbers can differ.
            check = PlanGlobal("bind_port", text, plan);
        } else if (k == "use_upnp") {
            int32_t flag = 0;
            if (!ReadInt32(text, &flag)) return kInvalidParameter;
            // Reduced to "1" or "0" first, so every non-zero number switches it on: "5" is checked
            // and stored as "1".
            check = PlanGlobal("upnp", flag != 0 ? "1" : "0", plan);
        } else if (k == "download_limit") {
            check = PlanLimit("max_dl_rate", text, plan.downloadLimit);
        } else if (k == "upload_limit") {
            check = PlanLimit("max_ul_rate", text, plan.uploadLimit);
        } else {
            int32_t id = -1;
            if (!ReadLanguage(text, &id)) return kInvalidParameter;
            GlobalChange value{};
            Change change = Change::kNone;
            // The id is checked in decimal whichever way it was given, so "de" and "25956" lead to
            // the same result. PlanGlobal isn't used, as it would file the change under globals
            // and the language file would not be loaded.
            check = CheckGlobal(SettingId("language"), std::to_string(id), &value, &change);
            if (check == kOk && change == Change::kApply) plan.language = id;
        }
        if (check != kOk) return check;
    }

    // The loop runs over the settings and looks each one up in the request, so a name outside the
    // settable list can't get into the plan by this way.
    for (const uint32_t id : AdvancedSettings::GetInstance().SettableIds()) {
        const SettingsTableEntry* entry = GetSettingEntry(id);
        if (!entry || !entry->name) continue;
        const Param p = ReadParam(params, entry->name);
        if (!p.present) continue;
        if (!p.text) return kInvalidParameter;
        GlobalChange value{};
        Change change = Change::kNone;
        if (const Error check = CheckGlobal(id, *p.text, &value, &change); check != kOk) return check;
        if (change == Change::kApply) plan.globals.push_back(std::move(value));
    }

    if (const TransferSettings* layer = core.GetCoreSettings()) {
        for (uint64_t id = 0; id < TransferSettings::kNumSettings; ++id) {
            const std::string& name = layer->GetName(id);
            // Ids without a name can't be addressed by a request.
            if (name.empty()) continue;
            const Param p = ReadParam(params, name.c_str());
            if (!p.present) continue;
            if (!p.text) return kInvalidParameter;
            Change change = Change::kNone;
            if (const Error check = CheckLayerValue(*layer, id, *p.text, &change); check != kOk) return check;
            if (change == Change::kApply) plan.folderDefaults.emplace_back(id, *p.text);
        }
    }
    // Presence alone counts and the value isn't read: network_reload=0 asks for the reload as
    // well.
    plan.networkReload = params.Get("network_reload") != nullptr;
    return kOk;
}

// The scheduler's form of a limit: -1 for none.
int32_t SchedulerLimit(int32_t limit) { return limit == 0 ? BandwidthScheduler::kNoLimit : limit; }

void ApplyLimits(const PrefsPlan& plan) {
    // The scheduler stores the limits it combines in max_dl_rate and
    // max_ul_rate; an agent without one takes them as they are.
    BandwidthScheduler* scheduler = BandwidthScheduler::Get();
    // The plan holds the settings' form, where 0 stands for no limit. With a scheduler 0 is turned
    // into kNoLimit on the way; without one the plain "0" is stored.
    if (plan.downloadLimit) {
        if (scheduler)
            scheduler->SetGlobalDownloadLimit(SchedulerLimit(*plan.downloadLimit), BandwidthScheduler::kUser);
        else SetSettingFromText(SettingId("max_dl_rate"), std::to_string(*plan.downloadLimit).c_str());
    }
    if (plan.uploadLimit) {
        if (scheduler)
            scheduler->SetGlobalUploadLimit(SchedulerLimit(*plan.uploadLimit), BandwidthScheduler::kUser);
        else SetSettingFromText(SettingId("max_ul_rate"), std::to_string(*plan.uploadLimit).c_str());
    }
}

// Expects a plan that passed PlanSetPrefs in full, since nothing here can refuse a value or undo
// an earlier step.
void ApplySetPrefs(const PrefsPlan& plan, SyncManager& core) {
    if (plan.deviceName) core.SetDeviceName(*plan.deviceName);
    {
        // The inner block ends the lock before the limits, the language file and the saving, so
        // none of those is called with it held by this function.
        SettingsLockGuard lock(GetSettingsLock());
        for (const GlobalChange& change : plan.globals) SetSettingFromText(change.id, change.text.c_str());
        if (plan.language) g_coreSettings.language = *plan.language;
    }
    ApplyLimits(plan);
    // Gets the address of the stored id, so it has to come after the assignment above.
    if (plan.language) LoadLanguageFile(&g_coreSettings.language);
    if (TransferSettings* layer = core.GetCoreSettings()) {
        for (const auto& [id, text] : plan.folderDefaults) {
            // A failure is logged and passed over: the values before it are in force by now, and
            // the caller still gets kOk.
            if (!layer->SetFromString(id, text))
                LogPrint(LOG_API, "APIv1: failed to apply %s - incompatible type", layer->GetName(id).c_str());
        }
    }
    // Saved once everything above is set, so that a single write covers the whole call, and before
    // the change is announced to the running agent.
    SaveSettingsFile();
    ApplySettingsChange(plan.networkReload, false);
}

// Nothing is applied unless every value passed its check.
Error CheckAndApplyPrefs(const BencodedDict& params, bool* limitsGiven) {
    // Without a core there is no device name to compare and no layer to write to, so the call is
    // refused before a parameter is read.
    SyncManager* core = SyncManager::syncManager;
    if (!core) return kRefused;
    PrefsPlan plan;
    if (const Error check = PlanSetPrefs(params, *core, plan); check != kOk) return check;
    ApplySetPrefs(plan, *core);
    *limitsGiven = plan.downloadLimit || plan.uploadLimit;
    return kOk;
}

int64_t LastPolicyId(const SyncManager& core) {
    // The cast gives null both for a missing client and for one of another class, so both end in
    // -1.
    if (const auto* client = dynamic_cast<const ManagedClient*>(core.GetConsoleClient()))
        return client->JobLogPolicyId();
    return -1;
}

std::string PrefsReply() {
    BencodedDict out;
    SyncManager* core = SyncManager::syncManager;
    // Works without a core too: the name is then empty and the policy id -1, while the settings
    // below are still reported.
    const std::string name = core ? core->GetDeviceName() : std::string();
    out.InsertString("device_name", name.data(), static_cast<int64_t>(name.size()));
    out.InsertInt64("last_policy_id", core ? LastPolicyId(*core) : -1);
    // Taken after the core's own values are fetched and held until the JSON is built, so the
    // settings in one reply belong together.
    SettingsLockGuard lock(GetSettingsLock());
    out.InsertInt64("listening_port", g_coreSettings.actual_bind_port);
    out.InsertInt64("use_upnp", g_coreSettings.upnp ? 1 : 0);
    out.InsertInt64("download_limit", g_coreSettings.max_dl_rate);
    out.InsertInt64("upload_limit", g_coreSettings.max_ul_rate);
    out.InsertInt64("lang", g_coreSettings.language);
    const std::string iso = LanguageIdToIso(g_coreSettings.language);
    out.InsertString("lang_iso", iso.data(), static_cast<int64_t>(iso.size()));
    for (const uint32_t id : AdvancedSettings::GetInstance().ListedIds()) {
        const SettingsTableEntry* entry = GetSettingEntry(id);
        if (!entry || !entry->name) continue;
        // Bools go out as the integers 0 and 1, the other types as text, numbers included.
        if (entry->Type() == kSettingBool) {
            out.InsertInt64(entry->name, GetBoolSetting(id));
        } else {
            const std::string text = FormatSettingValue(id);
            out.InsertString(entry->name, text.data(), static_cast<int64_t>(text.size()));
        }
    }
    return BencToJson(out);
}

// ---- Folder preferences

bool IsJob(const BaseTransfer& transfer) { return transfer.GetTransferKind() != BaseTransfer::kSyncFolderKind; }

BencodedDict FolderPrefs(BaseTransfer& transfer) {
    BencodedDict out;
    const std::shared_ptr<TransferSettings> layer = transfer.GetSettings();
    // A transfer without a settings layer reports the switches taken from it as 0.
    const bool relay = layer && layer->Get<bool>(tsid::folder_defaults_use_relay);
    out.InsertInt64("use_relay_server", relay && !IsFeatureEnabled(kFeatureNoRelay) ? 1 : 0);
    out.InsertInt64("use_tracker", layer && layer->Get<bool>(tsid::folder_defaults_use_tracker) ? 1 : 0);
    // Each non-zero mode counts as searching, though switching it on through set_folder_prefs
    // stores kLanDiscoveryOn: a folder at mode 1 is reported as 1 just like one at mode 3.
    const bool lan = layer && layer->Get<int>(tsid::folder_defaults_lan_discovery_mode) != 0;
    out.InsertInt64("search_lan", lan && !IsFeatureEnabled(kFeatureNoLanDiscovery) ? 1 : 0);
    out.InsertInt64("use_hosts", transfer.GetKnownHosts().GetUseKnownHosts() ? 1 : 0);
    const FolderState* state = transfer.GetFolderState();
    // Counts a pause from any source, while set_folder_prefs sets and lifts the user's pause only.
    // A reply to paused=0 can therefore still say 1.
    out.InsertInt64("paused", state && state->IsPaused(FolderState::kAnySource) ? 1 : 0);
    const std::shared_ptr<SyncFilesController> controller = transfer.GetFilesController();
    // Without a files controller these three keys are left out of the reply, not given as 0.
    if (controller) {
        out.InsertInt64("overwrite_changes", controller->GetOverwriteMode());
        out.InsertInt64("lazy_indexing", controller->IsLazyIndexing() ? 1 : 0);
        out.InsertInt64("posix_fs_acl_mode", controller->IsPosixAclSyncEnabled() ? controller->GetAclMode() : 0);
    }
    if (!IsJob(transfer)) {
        const SyncTrashFolder* trash = controller ? controller->GetTrashFolder() : nullptr;
        const SyncFolder* folder = transfer.AsSyncFolder();
        // The trash object's own state wins when there is one; the folder's flag is asked only in
        // its absence, and with neither the answer is 0.
        const bool useTrash = trash ? trash->IsEnabled() : folder && folder->GetUseSyncTrash();
        out.InsertInt64("use_sync_trash", useTrash ? 1 : 0);
        const bool selective = transfer.IsSelectiveSync();
        out.InsertInt64("selective_sync", selective ? 1 : 0);
        out.InsertInt64("is_tss", selective && layer && layer->Get<bool>(tsid::system_native_placeholders) ? 1 : 0);
    }
    return out;
}

// The keys of the folder table that set_folder_prefs reads, each as a
// number once checked.
struct FolderPlan {
    // An empty optional means the key was absent, had an empty text, or isn't read for this call;
    // a filled one holds the number as given, not yet reduced to a flag.
    std::optional<int32_t> useRelay, useTracker, searchLan, useTrash, useHosts, overwrite, lazy, posixAcl, paused;
    std::vector<std::pair<uint64_t, std::string>> settings;
    // Leaves out paused, which the callers test beside it: a request with either kind of key has
    // its by-name settings passed over.
    bool AnyTableKey() const {
        return useRelay || useTracker || searchLan || useTrash || useHosts || overwrite || lazy || posixAcl;
    }
};

// Looks for read-only settings the plan would change and writes nothing, so that SetFolderPrefs
// can still refuse the whole call.
Error CheckFolderPlan(BaseTransfer& transfer, const FolderPlan& plan) {
    const std::shared_ptr<TransferSettings> layer = transfer.GetSettings();
    if (!layer) return kOk;
    const bool controller = transfer.HasFilesController();
    Error check = kOk;
    // The first refusal sticks: once check is no longer kOk, the later calls of both lambdas do
    // nothing, and that first error is returned.
    auto flag = [&](const std::optional<int32_t>& v, uint64_t id) {
        if (v && check == kOk) check = CheckLayerTyped<bool>(*layer, id, *v != 0);
    };
    auto number = [&](const std::optional<int32_t>& v, uint64_t id) {
        if (v && check == kOk) check = CheckLayerTyped<int>(*layer, id, *v);
    };
    flag(plan.useRelay, tsid::folder_defaults_use_relay);
    flag(plan.useTracker, tsid::folder_defaults_use_tracker);
    // Mapped to the mode that would be stored before comparing. With a read-only mode of 3,
    // search_lan=1 becomes 3 and passes, whereas a bare 1 would look like a change and be refused.
    if (plan.searchLan)
        number(std::optional<int32_t>(*plan.searchLan != 0 ? kLanDiscoveryOn : 0),
               tsid::folder_defaults_lan_discovery_mode);
    if (!IsJob(transfer)) flag(plan.useTrash, tsid::use_synctrash_folder);
    // These three are applied only through a controller, so without one they are not checked
    // either.
    if (controller) {
        number(plan.overwrite, tsid::overwrite_changes);
        flag(plan.lazy, tsid::lazy_indexing);
        number(plan.posixAcl, tsid::posix_fs_acl_mode);
    }
    return check;
}

void ApplyFolderPlan(BaseTransfer& transfer, const FolderPlan& plan) {
    const std::shared_ptr<TransferSettings> layer = transfer.GetSettings();
    const std::shared_ptr<SyncFilesController> controller = transfer.GetFilesController();
    SyncFolder* folder = transfer.AsSyncFolder();
    if (layer) {
        if (plan.useRelay) layer->Set<bool>(tsid::folder_defaults_use_relay, *plan.useRelay != 0);
        if (plan.useTracker) layer->Set<bool>(tsid::folder_defaults_use_tracker, *plan.useTracker != 0);
    }
    if (plan.searchLan) {
        // A folder's discovery also switches the LAN search's mode.
        if (folder) folder->SetSearchLan(*plan.searchLan != 0);
        else if (layer)
            layer->Set<int>(tsid::folder_defaults_lan_discovery_mode, *plan.searchLan != 0 ? kLanDiscoveryOn : 0);
    }
    if (plan.useTrash) {
        const bool on = *plan.useTrash != 0;
        // A sync folder gets both calls, the use setting and the enabling of its trash; another
        // transfer has just the controller's trash object to switch, if it exists.
        if (folder) {
            folder->SetUseTrash(on);
            folder->SetTrashEnabled(on);
        } else if (controller) {
            if (SyncTrashFolder* trash = controller->GetTrashFolder()) trash->SetEnabled(on);
        }
    }
    if (plan.useHosts) transfer.GetKnownHosts().SetUseKnownHosts(*plan.useHosts != 0);
    if (controller) {
        if (plan.overwrite) controller->SetOverwriteModeSetting(*plan.overwrite);
        if (plan.lazy) controller->SetLazyIndexing(*plan.lazy != 0);
        if (plan.posixAcl && layer) layer->Set<int>(tsid::posix_fs_acl_mode, *plan.posixAcl);
    }
    // The same condition under which SetFolderPrefs collects the settings; the two must stay
    // alike, or checked settings would be dropped here.
    if (!plan.AnyTableKey() && !plan.paused && layer) {
        for (const auto& [id, text] : plan.settings) {
            if (!layer->SetFromString(id, text))
                LogPrint(LOG_API, "APIv1: failed to apply %s - incompatible type", layer->GetName(id).c_str());
        }
    }
    // Comes last, so a transfer being resumed already has the new settings. Both branches name the
    // user as the source and leave other pauses standing.
    if (plan.paused) {
        if (*plan.paused != 0) transfer.Pause(BaseTransfer::kPauseUser, "API request");
        else transfer.Unpause(BaseTransfer::kPauseUser, "");
    }
}

}  // namespace

int32_t LanguageCodeToId(std::string_view code) {
    code = code.substr(0, code.find('.'));
    if (code.empty()) return -1;
    uint32_t id = 0;
    // The first letter goes into the lowest byte: "de" is 0x64 | 0x65 << 8 = 0x6564, or 25956.
    // Letters after the fourth are dropped. The cast to uint8_t comes first because a signed char
    // above 0x7F would otherwise spread its sign over the higher bytes.
    for (size_t i = 0; i < code.size() && i < 4; ++i)
        id |= static_cast<uint32_t>(static_cast<uint8_t>(code[i])) << (8 * i);
    return static_cast<int32_t>(id);
}

std::string LanguageIdToIso(int32_t id) {
    // Id 0 holds no letters to unpack, so it is answered as English; negative ids give an empty
    // text.
    if (id == 0) return "en";
    if (id < 0) return {};
    std::string iso;
    // Undoes the packing from the lowest byte up: 0x6564 gives 'd', the shift leaves 0x65, which
    // gives 'e', and the loop ends as no higher byte is left. The test stands after the push so
    // that the last letter isn't lost.
    for (uint32_t v = static_cast<uint32_t>(id);; v >>= 8) {
        iso.push_back(static_cast<char>(v & 0x7F));
        if (v <= 0xFF) break;
    }
    return iso;
}

// The arguments are pointers and references, and reply is written after the wait, so the caller
// must keep it alive until the task is done. On an error the reply stays untouched.
CoTask::EagerTask SetPrefs(const BencodedDict* params, std::string& reply, Error& code,
                           CoUtil::Scheduler& scheduler) {
    bool limitsGiven = false;
    code = CheckAndApplyPrefs(*params, &limitsGiven);
    if (code != kOk) co_return;
    // Other requests are served while the pools take the limits over.
    if (limitsGiven) co_await BandwidthScheduler::ApplyRateLimitsTask(scheduler);
    // Built after the wait, so it shows the settings as they are then, including what other
    // requests changed in the meantime.
    reply = PrefsReply();
}

Error GetPrefs(const BencodedDict*, std::string& reply) {
    reply = PrefsReply();
    return kOk;
}

Error GetFolderPrefs(const BencodedDict* params, std::string& reply) {
    int code = kOk;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    // The lookup has put its reason into code by the time it returns null; the reply is left as it
    // was.
    if (!transfer) return code;
    reply = BencToJson(FolderPrefs(*transfer));
    return kOk;
}

Error SetFolderPrefs(const BencodedDict* params, std::string& reply) {
    int code = kOk;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (!transfer) return code;
    FolderPlan plan;
    // A null slot marks a key that is recognised and must still be a whole number, but whose value
    // is then dropped: selective_sync=1 changes nothing, selective_sync=abc fails the call.
    const std::pair<const char*, std::optional<int32_t>*> keys[] = {
        {"use_sync_trash", &plan.useTrash},   {"use_relay_server", &plan.useRelay},
        {"use_only_relay_server", nullptr},   {"search_lan", &plan.searchLan},
        {"use_hosts", &plan.useHosts},        {"use_tracker", &plan.useTracker},
        {"selective_sync", nullptr},          {"overwrite_changes", &plan.overwrite},
        {"lazy_indexing", &plan.lazy},        {"windows_fs_acl_mode", nullptr},
        {"posix_fs_acl_mode", &plan.posixAcl}, {"paused", &plan.paused},
    };
    for (const auto& [key, slot] : keys) {
        const Param p = ReadParam(*params, key);
        if (!p.present) continue;
        if (!p.text) return kInvalidParameter;
        if (p.text->empty()) continue;
        int32_t value = 0;
        if (!ReadInt32(*p.text, &value)) return kInvalidParameter;
        if (slot) *slot = value;
    }
    if (const Error check = CheckFolderPlan(*transfer, plan); check != kOk) return check;
    const std::shared_ptr<TransferSettings> layer = transfer->GetSettings();
    // Settings by name are looked at only when no table key or paused was filled above. In a mixed
    // request they are neither checked nor applied, so even a bad value among them causes no
    // error.
    if (!plan.AnyTableKey() && !plan.paused && layer) {
        for (uint64_t id = 0; id < TransferSettings::kNumSettings; ++id) {
            const std::string& name = layer->GetName(id);
            if (name.empty()) continue;
            const Param p = ReadParam(*params, name.c_str());
            if (!p.present) continue;
            if (!p.text) return kInvalidParameter;
            if (p.text->empty()) continue;
            Change change = Change::kNone;
            // Still ahead of the first write, so one bad setting leaves the transfer as it was.
            if (const Error check = CheckLayerValue(*layer, id, *p.text, &change); check != kOk) return check;
            if (change == Change::kApply) plan.settings.emplace_back(id, *p.text);
        }
    }
    ApplyFolderPlan(*transfer, plan);
    // Read back from the transfer, not from the plan, so the caller sees what took effect.
    reply = BencToJson(FolderPrefs(*transfer));
    return kOk;
}

}  // namespace SyncApi
