/*
 * Reads a JSON configuration file into a SyncConfig in one pass. YAJL calls the parser back for
 * each token; open sections and pending keys are Frames on a stack, and a frame's kind says which
 * section the next key belongs to. A scalar pops its key's frame, is checked against the key table
 * or the setting registries, and is stored in the config, its settings layer or the
 * AdvancedSettings queue. A folder's "settings" object bypasses the frames and is copied into a
 * dictionary through a second stack. The first callback to return false ends the parse.
 */
#include "core/state/config/ConfigFile.h"

#include <sys/stat.h>
#include <yajl/yajl_parse.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>

#include "core/state/config/AdvancedSettings.h"
#include "settings/TransferSettings.h"
#include "settings/GlobalSettings.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "logging/Log.h"
#include "util/codec/TextCodecs.h"
#include "util/SyncPlatformApi.h"
#include "util/posix/PosixFiles.h"
#include "util/string/strfmt.h"

namespace {

// What a key may hold. Array and Map mark keys that open a list or section, so no scalar ever
// matches them.
enum class RowKind { String, Integer, Boolean, Array, Map };

// One permitted pairing of key, value kind and sections. mask is a set of section bits tested with
// &, and a key that takes two kinds has two rows.
struct KeyRow {
    const char* key;
    RowKind kind;
    int32_t mask;
};

constexpr int32_t G = kConfigGlobal;
constexpr int32_t W = kConfigWebUi;
constexpr int32_t F = kConfigSharedFolder;
constexpr int32_t FC = kConfigFolderConfig;
constexpr int32_t M = kConfigManagement;

// overwrite_changes has an integer and a boolean row, both for shared folders. Rows of one key
// need the same mask, because CheckKeyContext sees only the first of them through FindRow.
constexpr KeyRow kKeyTable[] = {
    {"device_name", RowKind::String, G},
    {"use_gui", RowKind::Boolean, G},
    {"agree_to_EULA", RowKind::String, G},
    {"check_for_updates", RowKind::Boolean, G},
    {"display_new_version", RowKind::Boolean, G},
    {"listening_port", RowKind::Integer, G},
    {"storage_path", RowKind::String, G},
    {"pid_file", RowKind::String, G},
    {"upload_limit", RowKind::Integer, G},
    {"download_limit", RowKind::Integer, G},
    {"use_upnp", RowKind::Boolean, G},
    {"autostart", RowKind::Boolean, W},
    {"listen", RowKind::String, W},
    {"allow_empty_password", RowKind::Boolean, W},
    {"ssl_certificate", RowKind::String, W},
    {"ssl_private_key", RowKind::String, W},
    {"force_https", RowKind::Boolean, W},
    {"secret", RowKind::String, F},
    {"dir", RowKind::String, F},
    {"use_relay_server", RowKind::Boolean, F},
    {"use_tracker", RowKind::Boolean, F},
    {"overwrite_changes", RowKind::Integer, F},
    {"overwrite_changes", RowKind::Boolean, F},
    {"search_lan", RowKind::Boolean, F},
    {"use_sync_trash", RowKind::Boolean, F},
    {"selective_sync", RowKind::Boolean, F},
    {"shared_folders", RowKind::Array, G},
    {"storages", RowKind::Array, G},
    {"dir_whitelist", RowKind::Array, W},
    {"known_hosts", RowKind::Array, F},
    {"settings", RowKind::Map, F},
    {"webui", RowKind::Map, G},
    {"directory_root", RowKind::String, G},
    {"directory_root_policy", RowKind::String, G},
    {"context", RowKind::String, W},
    {"cmd_pipe_name", RowKind::String, G},
    {"folder_config", RowKind::Map, G},
    {"trackers", RowKind::Array, FC},
    {"relays", RowKind::Array, FC},
    {"mobile_push_proxies", RowKind::Array, FC},
    {"addr", RowKind::String, FC},
    {"addr6", RowKind::String, FC},
    {"addrs", RowKind::String, kConfigRelays},
    {"management_server", RowKind::Map, G},
    {"host", RowKind::String, M},
    {"cert_authority_fingerprint", RowKind::String, M},
    {"disable_cert_check", RowKind::Boolean, M},
    {"bootstrap_token", RowKind::String, M},
    {"tags", RowKind::Map, G},
    {"ftests_interceptor_pipe", RowKind::String, G},
};

// Accepted with a warning and then ignored: OnScalar drops the value, so a file that still has
// them loads.
constexpr const char* kDeprecatedKeys[] = {
    "lan_use_tcp", "use_dht", "folder_defaults.use_dht", "max_msg_size", "management_storage",
    "connect_more_peers_interval",
};

// Gives the first row only, enough to know that the key exists and where it belongs; its value
// kinds need a walk over all rows.
const KeyRow* FindRow(const std::string& key) {
    for (const KeyRow& row : kKeyTable)
        if (key == row.key) return &row;
    return nullptr;
}

// A table key that belongs to the section (a key may also name a setting
// that the global section takes).
bool IsTableKeyIn(const std::string& key, int32_t section) {
    for (const KeyRow& row : kKeyTable)
        if (key == row.key && (row.mask & section)) return true;
    return false;
}

bool IsDeprecated(const std::string& key) {
    for (const char* k : kDeprecatedKeys)
        if (key == k) return true;
    return false;
}

const char* SectionText(int32_t mask) {
    switch (mask) {
        case kConfigGlobal: return "global config section";
        case kConfigWebUi: return "webui config section";
        case kConfigSharedFolder: return "folder config section";
        case kConfigFolderConfig: return "folder_config configuration section";
        case kConfigRelays: return "relays configuration section";
        default: return "";
    }
}

// At least one character, and only upper case, digits and underscore: "SITE_1" passes, "site" and
// "" do not.
bool IsTagName(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Sections whose array elements are bare strings. Their frame stands for the whole array, so
// OnScalar puts it back after each element.
bool IsArrayElementSection(int32_t code) {
    return code == kConfigKnownHosts || code == kConfigDirWhitelist || code == kConfigLocalAddrs ||
           code == kConfigRelayAddrs;
}

// A range test, so it depends on no unrelated section code lying between kConfigFolderConfig and
// kConfigMobilePushProxies.
bool IsAddressSection(int32_t code) { return code >= kConfigFolderConfig && code <= kConfigMobilePushProxies; }

// ---- YAJL glue ----

using Parser = SyncConfig::ConfigParser;
Parser& P(void* ctx) { return *static_cast<Parser*>(ctx); }

// The bool results become the int YAJL expects: 0 cancels the parse, anything else continues.
int CbNull(void* ctx) { return P(ctx).OnNull(); }
int CbBool(void* ctx, int v) { return P(ctx).OnBool(v != 0); }
int CbInteger(void* ctx, long long v) { return P(ctx).OnInteger(v); }
int CbDouble(void* ctx, double v) { return P(ctx).OnDouble(v); }
// YAJL's text is not null-terminated and stays its own, so it is copied with its length.
int CbString(void* ctx, const unsigned char* s, size_t n) {
    return P(ctx).OnString(std::string(reinterpret_cast<const char*>(s), n));
}
int CbStartMap(void* ctx) { return P(ctx).OnStartMap(); }
int CbKey(void* ctx, const unsigned char* s, size_t n) {
    return P(ctx).OnKey(std::string(reinterpret_cast<const char*>(s), n));
}
int CbEndMap(void* ctx) { return P(ctx).OnEndMap(); }
int CbStartArray(void* ctx) { return P(ctx).OnStartArray(); }
int CbEndArray(void* ctx) { return P(ctx).OnEndArray(); }

// The order is fixed by yajl_callbacks. The null entry is the raw number callback; if it were set,
// YAJL would call it in place of the integer and double ones.
constexpr yajl_callbacks kCallbacks = {
    &CbNull, &CbBool, &CbInteger, &CbDouble, nullptr, &CbString, &CbStartMap, &CbKey, &CbEndMap, &CbStartArray,
    &CbEndArray,
};

// Kind of value an advanced setting takes, from its global type.
RowKind AdvancedKind(int32_t type) {
    if (type == kSettingText || type == kSettingExactText) return RowKind::String;
    if (type == kSettingBool) return RowKind::Boolean;
    return RowKind::Integer;
}

// Kind of value a per-folder setting takes; false for types a file cannot give.
bool FolderSettingKind(const std::type_info& type, RowKind* kind) {
    if (type == typeid(std::string)) *kind = RowKind::String;
    else if (type == typeid(int)) *kind = RowKind::Integer;
    else if (type == typeid(bool)) *kind = RowKind::Boolean;
    else if (type == typeid(TransferSettings::StringList)) *kind = RowKind::Array;
    else return false;
    return true;
}

const char* KindText(RowKind kind) {
    switch (kind) {
        case RowKind::String: return "string";
        case RowKind::Integer: return "integer";
        case RowKind::Boolean: return "boolean";
        case RowKind::Array: return "array";
        case RowKind::Map: return "";
    }
    return "";
}

}  // namespace

// ---- Parser ----

SyncConfig::ConfigParser::ConfigParser(SyncConfig& config) : config_(config) {}
SyncConfig::ConfigParser::~ConfigParser() = default;

// Records the message and returns false, so a callback can end the parse with a single return.
bool SyncConfig::ConfigParser::Fail(std::string message) {
    config_.last_error = std::move(message);
    return false;
}

// Runs the whole text through the callbacks. Success takes two things: YAJL found no error, and
// the end of the outermost object set completed_. An input such as {"use_gui": true without its
// closing brace passes the first test and fails the second.
bool SyncConfig::ConfigParser::Parse(const char* text, size_t length) {
    yajl_handle h = yajl_alloc(&kCallbacks, nullptr, this);
    if (!h) return Fail("out of memory");
    yajl_config(h, yajl_allow_comments, 1);
    // Emptied first, so that after a cancel an empty text means no callback gave a reason.
    config_.last_error.clear();
    // One pass, without completing the document: an unclosed outermost
    // object is reported below with the file's own message.
    const yajl_status status = yajl_parse(h, reinterpret_cast<const unsigned char*>(text), length);
    bool ok = status == yajl_status_ok;
    if (status == yajl_status_error) {
        // Must run before yajl_free, since the description is built from the handle and given back
        // through it by yajl_free_error.
        unsigned char* desc = yajl_get_error(h, 1, reinterpret_cast<const unsigned char*>(text), length);
        config_.last_error = desc ? reinterpret_cast<const char*>(desc) : "parse error";
        if (desc) yajl_free_error(h, desc);
    } else if (status == yajl_status_client_canceled && config_.last_error.empty()) {
        config_.last_error = "parse error";
    }
    yajl_free(h);
    if (ok && !completed_) {
        config_.last_error = "Unexpected end of config file (are you missing '}') ?";
        ok = false;
    }
    return ok;
}

// Decides whether key may stand in section. Tags and storage entries take free names. Otherwise a
// table row must cover the section, or the key must be a setting name in the global section.
// "listen" inside webui passes; at the top level it is refused with "must be in webui config
// section", unless a setting has that name too.
bool SyncConfig::ConfigParser::CheckKeyContext(const std::string& key, int32_t section) {
    if (section == kConfigTags || section == kConfigStorage || section == kConfigStorages) return true;
    const KeyRow* row = FindRow(key);
    if (row && (row->mask & section)) return true;
    const bool isSetting = config_.registry_layer->FindIdByName(key) >= 0 ||
                           AdvancedSettings::GetInstance().IsAdvancedSetting(key.c_str());
    if (isSetting && section == kConfigGlobal) return true;
    if (isSetting && !row)
        return Fail(StrFormat("Invalid key context: '%s' must be in %s", key.c_str(), "global config section"));
    if (!row) return Fail(StrFormat("Invalid key '%s'", key.c_str()));
    return Fail(StrFormat("Invalid key context: '%s' must be in %s", key.c_str(), SectionText(row->mask)));
}

// An opening brace means one of four things: a nested container in a captured dictionary, the
// outermost object, the start of a folder's settings, or a section. In the last case no frame is
// pushed; the frame OnKey left for the key changes its kind. For "webui": { the frame goes from
// kConfigGlobal to kConfigWebUi, and the keys inside inherit that.
bool SyncConfig::ConfigParser::OnStartMap() {
    if (Captures()) {
        capture_.push_back({CaptureSlot(true, false), {}});
        return true;
    }
    if (frames_.empty()) {
        Frame outer;
        outer.kind = kConfigGlobal;
        outer.key = "SYNC_CONFIG";
        frames_.push_back(std::move(outer));
        return true;
    }
    Frame& top = frames_.back();
    if (!CheckKeyContext(top.key, top.kind)) return false;
    // Tested before the key names below, because a storage entry may have a key of any name,
    // "webui" included.
    if (top.kind == kConfigStorage)
        return Fail(StrFormat("Invalid type of '%s'. Must not be map", top.key.c_str()));
    if (top.kind == kConfigSharedFolder && top.key == "settings" && frames_.size() >= 2) {
        // The folder being built lives in the frame below the key's. Its dictionary is emptied, so
        // a repeated "settings" replaces the first. The pointer stays valid because no frame is
        // pushed or popped while capturing.
        BencodedDict& settings = frames_[frames_.size() - 2].folder.settings;
        settings = BencodedDict();
        capture_.push_back({&settings, {}});
        return true;
    }
    // An element object reuses its array's frame: shared_folders and storages switch to the
    // element kind here, and OnEndMap switches them back. Elements of the address lists keep the
    // kind they have.
    if (top.key == "webui") top.kind = kConfigWebUi;
    else if (top.key == "shared_folders") top.kind = kConfigSharedFolder;
    else if (top.key == "management_server") top.kind = kConfigManagement;
    else if (top.key == "tags") top.kind = kConfigTags;
    else if (top.kind == kConfigStorages) top.kind = kConfigStorage;
    else if (top.key == "folder_config") top.kind = kConfigFolderConfig;
    else if (!(top.kind & kConfigFolderConfig))
        return Fail(StrFormat("Invalid type of '%s'. Must not be map", top.key.c_str()));
    return true;
}

// Pushes a frame for the key, to be taken off by its value or by the end of its section. Tag names
// are checked by their characters, storage keys not at all; other keys, unless deprecated, must be
// known and allowed in the current section.
bool SyncConfig::ConfigParser::OnKey(const std::string& key) {
    if (Captures()) {
        capture_.back().key = key;
        return true;
    }
    if (frames_.empty()) return Fail(StrFormat("Unexpected key '%s'. Must be inside {  }", key.c_str()));
    const int32_t section = frames_.back().kind;
    if (section == kConfigTags) {
        if (!IsTagName(key))
            return Fail(StrFormat("Invalid tag name '%s' (allowed charachters: A..Z,0..9,_)", key.c_str()));
    } else if (section == kConfigStorage) {
        // A storage entry's keys are the console's; its provider reads them.
    } else if (IsDeprecated(key)) {
        LogPrintMasked(LOG_INFO | LOG_GENERAL, "Warning: config option '%s' is deprecated", key.c_str());
    } else {
        const bool known = FindRow(key) || config_.registry_layer->FindIdByName(key) >= 0 ||
                           AdvancedSettings::GetInstance().IsAdvancedSetting(key.c_str());
        if (!known) return Fail(StrFormat("Invalid key '%s'", key.c_str()));
        if (!CheckKeyContext(key, section)) return false;
    }
    Frame f;
    // The key starts with the enclosing section's kind; a following { or [ may change it.
    f.kind = section;
    f.key = key;
    frames_.push_back(std::move(f));
    return true;
}

// Like a section's opening brace, [ works on the key's frame instead of pushing one, and the kind
// set here tells later callbacks where the elements go. shared_folders keeps its kind until an
// element object opens.
bool SyncConfig::ConfigParser::OnStartArray() {
    if (Captures()) {
        capture_.push_back({CaptureSlot(false, true), {}});
        return true;
    }
    if (frames_.empty()) return Fail("Unexpected begin of array. Must be inside { }");
    Frame& top = frames_.back();
    if (!CheckKeyContext(top.key, top.kind)) return false;
    if (top.kind == kConfigStorage) {
        return Fail(StrFormat("Invalid type of '%s'. Must not be array", top.key.c_str()));
    } else if (top.key == "known_hosts") {
        top.kind = kConfigKnownHosts;
    } else if (top.key == "shared_folders") {
    } else if (top.key == "storages" && top.kind == kConfigGlobal) {
        top.kind = kConfigStorages;
    } else if (top.key == "proxy_server_local_addrs") {
        top.kind = kConfigLocalAddrs;
        top.collected.clear();
    } else if (top.key == "addrs" && top.kind == kConfigRelays) {
        top.kind = kConfigRelayAddrs;
        // One list per "addrs" array, so ["a", "b"] becomes a single relay entry with two
        // addresses.
        config_.relays.emplace_back();
    } else if (top.key == "dir_whitelist") {
        top.kind = kConfigDirWhitelist;
    } else if (top.key == "trackers") {
        top.kind = kConfigTrackers;
    } else if (top.key == "relays") {
        top.kind = kConfigRelays;
    } else if (top.key == "mobile_push_proxies") {
        top.kind = kConfigMobilePushProxies;
    } else {
        return Fail(StrFormat("Invalid type of '%s'. Must not be array", top.key.c_str()));
    }
    return true;
}

// Closes what the top frame's kind stands for. Element objects of shared_folders and storages hand
// over their data and keep the frame for the next element; the other sections drop it. For address
// lists the dropped frame is that of the element's address key, leaving the list's own frame in
// place.
bool SyncConfig::ConfigParser::OnEndMap() {
    if (Captures()) return CaptureEnd();
    if (frames_.empty()) return Fail("Unexpected end of map");
    Frame& top = frames_.back();
    switch (top.kind) {
        case kConfigSharedFolder: {
            SharedFolder& acc = top.folder;
            // A folder lacking either is logged and dropped; the parse goes on.
            if (!acc.dir.empty() && !acc.secret.empty()) {
                config_.shared_folders.push_back(std::move(acc));
            } else {
                LogPrintMasked(LOG_INFO | LOG_GENERAL, "Shared folder in config must have secret and path!");
            }
            // The same frame serves the next element, which must not inherit hosts, settings or
            // flags from this one.
            acc = SharedFolder();
            top.kind = kConfigGlobal;
            return true;
        }
        case kConfigStorage:
            config_.storages.push_back(std::make_shared<Secrets::BencodedDictWipe>(std::move(top.storage)));
            top.storage = BencodedDict();
            top.kind = kConfigStorages;
            return true;
        case kConfigWebUi:
        case kConfigFolderConfig:
        case kConfigTrackers:
        case kConfigRelays:
        case kConfigMobilePushProxies:
        case kConfigManagement:
        case kConfigTags:
        case kConfigRelayAddrs:
            frames_.pop_back();
            return true;
        case kConfigGlobal:
            frames_.pop_back();
            // Only the outermost object may leave the stack empty. A shared_folders given as a
            // bare object still has its frame here, so the file is refused.
            if (!frames_.empty()) return Fail("Unexpected end of config");
            completed_ = true;
            return true;
        default:
            return Fail("Unexpected end of map");
    }
}

bool SyncConfig::ConfigParser::OnEndArray() {
    if (Captures()) return CaptureEnd();
    if (frames_.empty()) return Fail("Unexpected end of array");
    Frame& top = frames_.back();
    // The addresses were gathered in the frame and go into the layer as one list, now that it is
    // complete.
    if (top.kind == kConfigLocalAddrs) {
        config_.config_layer->Set(tsid::proxy_server_local_addrs, top.collected, true);
        top.collected.clear();
    }
    // A relay's "addrs" frame stays until the closing brace of its element, where OnEndMap removes
    // it.
    if (top.kind != kConfigRelayAddrs) frames_.pop_back();
    return true;
}

bool SyncConfig::ConfigParser::OnNull() {
    // A null inside a captured dictionary is skipped: its key adds no entry.
    if (Captures()) return true;
    if (frames_.empty()) return Fail("Invalid null value");
    return Fail(StrFormat("Invalid value for key '%s'", frames_.back().key.c_str()));
}

// Fractional numbers have no place in the file, captured settings included: 1.5 ends the parse
// wherever it stands.
bool SyncConfig::ConfigParser::OnDouble(double value) {
    if (frames_.empty()) return Fail(StrFormat("Invalid value %f", value));
    return Fail(StrFormat("Invalid value %f for key '%s'", value, frames_.back().key.c_str()));
}

bool SyncConfig::ConfigParser::OnBool(bool value) {
    if (Captures()) {
        CaptureScalar(false, value ? 1 : 0, std::string());
        return true;
    }
    if (frames_.empty()) return Fail(StrFormat("Invalid key '%s'", value ? "true" : "false"));
    return OnScalar(Kind::Boolean, value, 0, std::string());
}

bool SyncConfig::ConfigParser::OnInteger(long long value) {
    if (Captures()) {
        CaptureScalar(false, value, std::string());
        return true;
    }
    if (frames_.empty()) return Fail(StrFormat("Invalid key '%Ld'", static_cast<int64_t>(value)));
    return OnScalar(Kind::Integer, false, static_cast<int32_t>(value), std::string());
}

bool SyncConfig::ConfigParser::OnString(const std::string& value) {
    if (Captures()) {
        CaptureScalar(true, 0, value);
        return true;
    }
    if (frames_.empty()) return Fail(StrFormat("Invalid key '%s'", value.c_str()));
    return OnScalar(Kind::String, false, 0, value);
}

// Makes a nested container inside the innermost open one, under the last key for a dictionary or
// at the end for a list, and returns it for the capture stack. The parent is not touched again
// until the child ends, which keeps the pointer good.
BencEntity* SyncConfig::ConfigParser::CaptureSlot(bool dict, bool list) {
    Capture& top = capture_.back();
    if (top.container->GetType() == BENC_DICT) {
        auto* d = static_cast<BencodedDict*>(top.container);
        if (dict) return &d->InsertDict(top.key.c_str());
        if (list) return &d->InsertList(top.key.c_str());
        return nullptr;
    }
    auto* l = static_cast<BencodedList*>(top.container);
    if (dict) return &l->AppendDict();
    if (list) return &l->AppendList();
    return nullptr;
}

void SyncConfig::ConfigParser::CaptureScalar(bool isString, int64_t n, const std::string& s) {
    Capture& top = capture_.back();
    if (top.container->GetType() == BENC_DICT) {
        auto* d = static_cast<BencodedDict*>(top.container);
        if (isString) d->InsertString(top.key.c_str(), s.data(), static_cast<int64_t>(s.size()));
        else d->InsertInt64(top.key.c_str(), n);
        return;
    }
    auto* l = static_cast<BencodedList*>(top.container);
    if (isString) l->AppendString(s.data(), s.size());
    else l->AppendInt64(n);
}

// Returns to the enclosing container. When the outermost one ends, the frame of "settings" goes
// too, and the next key sees the folder's frame again.
bool SyncConfig::ConfigParser::CaptureEnd() {
    capture_.pop_back();
    // The dictionary ended: its key frame goes.
    if (capture_.empty() && !frames_.empty()) frames_.pop_back();
    return true;
}

// Accepts or refuses a scalar's kind before it is stored, so ApplyValue can rely on the argument
// that fits the key. Table rows valid in this section come first, then per-folder settings, then
// advanced settings.
bool SyncConfig::ConfigParser::CheckKind(const Frame& frame, Kind kind) {
    const RowKind want = kind == Kind::String ? RowKind::String
                         : kind == Kind::Integer ? RowKind::Integer
                                                 : RowKind::Boolean;
    if (frame.kind == kConfigStorage) return true;
    if (frame.kind == kConfigTags) {
        if (kind == Kind::String) return true;
        return Fail(StrFormat("Invalid type for tag '%s' (only string value allowed)", frame.key.c_str()));
    }
    const KeyRow* first = nullptr;
    // A key may be both a folder key and a global setting; at the top level its folder rows do not
    // count, and the registries decide.
    const bool tableKeyHere = IsTableKeyIn(frame.key, frame.kind);
    for (const KeyRow& row : kKeyTable) {
        if (!tableKeyHere) break;
        if (frame.key != row.key) continue;
        if (row.kind == want) return true;
        // Kept for the message: overwrite_changes accepts 2 by its integer row and true by its
        // boolean row, while "yes" is refused with "must be integer".
        if (!first) first = &row;
    }
    if (!first) {
        const int64_t id = config_.registry_layer->FindIdByName(frame.key);
        if (id >= 0) {
            RowKind kindOf = RowKind::Map;
            if (FolderSettingKind(config_.registry_layer->GetType(uint64_t(id)), &kindOf) && kindOf == want) return true;
            return Fail(StrFormat("Invalid key type: '%s' must be %s", frame.key.c_str(), KindText(kindOf)));
        }
        const int32_t type = AdvancedSettings::GetInstance().GetAdvancedSettingType(frame.key.c_str());
        if (type >= 0) {
            const RowKind kindOf = AdvancedKind(type);
            if (kindOf == want) return true;
            return Fail(StrFormat("Invalid key type: '%s' must be %s", frame.key.c_str(), KindText(kindOf)));
        }
        return Fail(StrFormat("Invalid key '%s'", frame.key.c_str()));
    }
    // A scalar key given a value of another scalar kind names the kind it
    // takes; a section or list key given a scalar is not a key for it.
    if (first->kind == RowKind::Array || first->kind == RowKind::Map)
        return Fail(StrFormat("Invalid key '%s'", frame.key.c_str()));
    return Fail(StrFormat("Invalid key type: '%s' must be %s", frame.key.c_str(), KindText(first->kind)));
}

// Takes the key's frame off first, so that during ApplyValue frames_.back() is the enclosing
// object, such as the folder or storage entry the value belongs to. For "dir": "/data" in a
// folder, the frame of "dir" is popped and the path is written to the frame of shared_folders.
bool SyncConfig::ConfigParser::OnScalar(Kind kind, bool b, int32_t n, const std::string& s) {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (IsDeprecated(frame.key) && frame.kind != kConfigTags) return true;
    const bool element = IsArrayElementSection(frame.kind);
    // String elements skip the check: the frame's key names the list itself, which is registered
    // as an array, so CheckKind would refuse them.
    if (!(element && kind == Kind::String) && !CheckKind(frame, kind)) return false;
    if (!ApplyValue(frame, kind, b, n, s)) return false;
    // Array frames stay open until the array ends; an address key's frame
    // until its element object ends.
    if (element || IsAddressSection(frame.kind)) frames_.push_back(std::move(frame));
    return true;
}

// Stores one checked value, with the section's kind choosing the target. frame is already off the
// stack but OnScalar may put it back, so what is added to frame.collected survives to the next
// element.
bool SyncConfig::ConfigParser::ApplyValue(Frame& frame, Kind kind, bool b, int32_t n, const std::string& s) {
    const std::string& key = frame.key;
    SyncConfig& c = config_;
    switch (frame.kind) {
        case kConfigKnownHosts:
            if (!frames_.empty()) frames_.back().folder.known_hosts.push_back(s);
            return true;
        case kConfigDirWhitelist:
            c.dir_whitelist.push_back(s);
            return true;
        case kConfigLocalAddrs:
            frame.collected.push_back(s);
            return true;
        case kConfigRelayAddrs:
            if (c.relays.empty()) c.relays.emplace_back();
            c.relays.back().push_back(s);
            return true;
        case kConfigFolderConfig:
        case kConfigTrackers:
        case kConfigRelays:
        case kConfigMobilePushProxies: {
            if (key != "addr" && key != "addr6") return true;
            // A single "addr" or "addr6" becomes a list of one address in the vector of its
            // section.
            std::vector<AddressList>* lists = frame.kind == kConfigTrackers   ? &c.trackers
                                              : frame.kind == kConfigRelays   ? &c.relays
                                              : frame.kind == kConfigMobilePushProxies ? &c.mobile_push_proxies
                                                                              : nullptr;
            if (lists) lists->push_back(AddressList{s});
            return true;
        }
        case kConfigTags:
            c.management->tags.emplace(key, s);
            return true;
        case kConfigStorage: {
            if (frames_.empty()) return true;
            BencodedDict& entry = frames_.back().storage;
            if (kind == Kind::String) entry.InsertStringChecked(key.c_str(), s);
            else if (kind == Kind::Boolean) entry.InsertBool(key.c_str(), b);
            else entry.InsertInt(key.c_str(), n);
            return true;
        }
        case kConfigManagement:
            if (key == "host") {
                c.management->host = s;
            } else if (key == "cert_authority_fingerprint") {
                // Hex needs two digits per byte: "AB12" has a fitting length, "ABC" is refused.
                // Only the length is tested here.
                if (s.size() % 2 != 0)
                    return Fail(StrFormat("Invalid value '%s' for key '%s'", s.c_str(), key.c_str()));
                auto bytes = std::make_shared<ByteVector>();
                AppendHexBytes(s.c_str(), *bytes);
                c.management->cert_authority_fingerprint = std::move(bytes);
            } else if (key == "disable_cert_check") {
                c.management->disable_cert_check = b;
            } else if (key == "bootstrap_token") {
                c.management->bootstrap_token = Secrets::String(std::string_view(s));
            }
            return true;
        case kConfigSharedFolder: {
            if (frames_.empty()) return true;
            SharedFolder& acc = frames_.back().folder;
            // overwrite_changes is stored as a number: true gives 1, false gives 0, and an integer
            // goes in unchanged.
            if (key == "secret") acc.secret = Secrets::String(std::string_view(s));
            else if (key == "dir") acc.dir = s;
            else if (key == "use_relay_server") acc.use_relay_server = b;
            else if (key == "use_tracker") acc.use_tracker = b;
            else if (key == "overwrite_changes") acc.overwrite_changes = kind == Kind::Boolean ? (b ? 1 : 0) : n;
            else if (key == "search_lan") acc.search_lan = b;
            else if (key == "use_sync_trash") acc.use_sync_trash = b;
            else if (key == "selective_sync") acc.selective_sync = b;
            return true;
        }
        case kConfigWebUi:
            if (key == "autostart") c.autostart = b;
            else if (key == "listen") {
                c.listen = s;
                c.listen_set = true;
            } else if (key == "allow_empty_password") c.allow_empty_password = b ? 1 : 0;
            else if (key == "ssl_certificate") c.ssl_certificate = s;
            else if (key == "ssl_private_key") c.ssl_private_key = s;
            else if (key == "force_https") c.force_https = b;
            else if (key == "context") c.webui_context = s;
            return true;
        case kConfigGlobal:
            break;
        default:
            return true;
    }
    // The table wins over a setting of the same name. A key that the table knows only for other
    // sections, yet passed as a setting name, goes to ApplySetting.
    if (!IsTableKeyIn(key, kConfigGlobal)) return ApplySetting(key, kind, b, n, s);
    if (key == "device_name") c.device_name = s;
    else if (key == "use_gui") c.use_gui = c.show_tray = b;
    else if (key == "agree_to_EULA") c.agree_to_EULA = s;
    else if (key == "check_for_updates") c.check_for_updates = b ? 1 : 0;
    else if (key == "display_new_version") c.display_new_version = b ? 1 : 0;
    else if (key == "listening_port") c.listening_port = n;
    else if (key == "storage_path") c.storage_path = s;
    else if (key == "pid_file") c.pid_file = s;
    else if (key == "upload_limit") c.upload_limit = n;
    else if (key == "download_limit") c.download_limit = n;
    else if (key == "use_upnp") c.use_upnp = b ? 1 : 0;
    else if (key == "directory_root") c.directory_root = s;
    else if (key == "directory_root_policy") {
        // Exact, case-sensitive words: "all" is 0, "belowroot" is 1, and anything else ends the
        // parse.
        if (s == "all") c.directory_root_policy = 0;
        else if (s == "belowroot") c.directory_root_policy = 1;
        else return Fail(StrFormat("Invalid value '%s' for key '%s'", s.c_str(), key.c_str()));
        c.directory_root_policy_set = true;
    } else if (key == "cmd_pipe_name") c.cmd_pipe_name = s;
    else if (key == "ftests_interceptor_pipe") c.ftests_interceptor_pipe = s;
    return true;
}

// Stores a key that is a setting name. Per-folder settings are looked up first and go straight
// into the config layer; the rest wait in the AdvancedSettings queue and take effect only when its
// Apply runs.
bool SyncConfig::ConfigParser::ApplySetting(const std::string& key, Kind kind, bool b, int32_t n, const std::string& s) {
    TransferSettings& layer = *config_.config_layer;
    const int64_t id = config_.registry_layer->FindIdByName(key);
    if (id >= 0) {
        // A value that is already read-only is kept; the layer logs it.
        switch (kind) {
            case Kind::Boolean: layer.Set<bool>(uint64_t(id), b, true); break;
            case Kind::Integer: layer.Set<int>(uint64_t(id), n, true); break;
            case Kind::String: layer.Set<std::string>(uint64_t(id), s, true); break;
        }
        return true;
    }
    AdvancedSettings& adv = AdvancedSettings::GetInstance();
    // The results are not needed: CheckKind has already found the name and matched its type.
    switch (kind) {
        case Kind::Boolean: adv.QueueBool(key.c_str(), b); break;
        case Kind::Integer: adv.QueueInt(key.c_str(), n); break;
        case Kind::String: adv.QueueString(key.c_str(), s); break;
    }
    return true;
}

// ---- Reading a file ----

bool SyncConfig::ReadConfigFile(const std::string& path) {
    config_path = path;
    // Stays false for open, read and syntax failures and turns true once the text was parsed;
    // ConfigFileFailure picks "Can't parse" or "Can't use" by it.
    last_file_parsed = false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        last_error = StrFormat("Error while opening config file %s: %s", path.c_str(),
                               PlatformApi::ErrnoToString(errno).c_str());
        return false;
    }
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || st.st_size == 0) {
        std::fclose(f);
        last_error = StrFormat("Error: config file \"%s\" is empty", path.c_str());
        return false;
    }
    std::string text(size_t(st.st_size), '\0');
    const size_t got = std::fread(text.data(), 1, text.size(), f);
    // A short read without an error: the file shrank while being read.
    const int readError = std::ferror(f) ? errno : EIO;
    std::fclose(f);
    if (got != text.size()) {
        last_error = StrFormat("Error while reading config file %s: %s", path.c_str(),
                               PlatformApi::ErrnoToString(readError).c_str());
        return false;
    }
    {
        ConfigParser parser(*this);
        const bool parsed = parser.Parse(text.data(), text.size());
        // The file may hold secrets; leave no copy behind.
        Secrets::WipeString(text);
        if (!parsed) return false;
    }
    last_file_parsed = true;
    // A storage path that was set earlier wins; the file's is then neither checked nor set here.
    if (!storage_path.empty() && GetStoragePath()[0] == '\0') {
        if (!PosixFs::IsPathAccessible(storage_path.c_str())) {
            // The path and the system's reason (missing, out of reach): the
            // sentence alone names neither.
            const int error = errno;
            last_error = StrFormat("Storage path specified in config file does not exist. \"%s\": %s",
                                   storage_path.c_str(), PlatformApi::ErrnoToString(error).c_str());
            return false;
        }
        std::string chosen = storage_path;
        // One trailing slash goes: "/data/" becomes "/data", while "/" stays as it is.
        if (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
        SetStoragePath(chosen);
    }
    // Tested on the config, not on this file alone, so with several files the host may come from
    // an earlier one. The text counts as parsed by now, so the failure is reported as "Can't use
    // config file".
    if (management->host.empty()) {
        last_error = "Management server is not configured";
        return false;
    }
    return true;
}
