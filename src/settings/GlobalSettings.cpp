#include "settings/GlobalSettings.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "settings/GlobalSettingsValues.h"
#include "logging/Log.h"
#include "logging/LogSettings.h"
#include "util/bencode/BencRender.h"
#include "util/string/CStrings.h"
#include "util/string/NumberParse.h"

static_assert(std::is_standard_layout_v<CoreSettingsValues>, "records locate values by offsetof");
static_assert(std::is_standard_layout_v<WebUiSettingsValues>, "records locate values by offsetof");

// Clang 14 cannot run libstdc++ 12's std::string constructor at compile
// time; there the records are initialised with the other globals.
#if defined(__clang__) && __clang_major__ < 15
#define QS_SETTINGS_CONSTINIT
#else
#define QS_SETTINGS_CONSTINIT constinit
#endif
QS_SETTINGS_CONSTINIT CoreSettingsValues g_coreSettings{};
bool g_remoteTimes = false;
QS_SETTINGS_CONSTINIT WebUiSettingsValues g_webUiSettings{};

namespace {

#define QS_SETTINGS_SOURCE QS_ASSERT_SOURCE("core/settings")

constexpr uint32_t M = kSettingManaged;
constexpr uint32_t A = kSettingAdvanced;
constexpr uint32_t R = kSettingRestart;

constexpr SettingsTableEntry Num(const char* name, uint64_t offset, SettingType type, int64_t def, uint32_t attrs = 0,
                                 SettingValidator validator = nullptr, uint64_t extra = 0) {
    return SettingsTableEntry{name, offset, type | attrs, extra, SettingDefault(def), validator, 0};
}
constexpr SettingsTableEntry Int32(const char* name, uint64_t offset, int64_t def, uint32_t attrs = 0,
                                   SettingValidator validator = nullptr) {
    return Num(name, offset, kSettingInt32, def, attrs, validator);
}
constexpr SettingsTableEntry Int64(const char* name, uint64_t offset, int64_t def, uint32_t attrs = 0,
                                   SettingValidator validator = nullptr) {
    return Num(name, offset, kSettingInt64, def, attrs, validator);
}
constexpr SettingsTableEntry Bool(const char* name, uint64_t offset, bool def, uint32_t attrs = 0,
                                  uint64_t extra = 0) {
    return Num(name, offset, kSettingBool, def ? 1 : 0, attrs, nullptr, extra);
}
constexpr SettingsTableEntry Str(const char* name, uint64_t offset, SettingType type, const char* def,
                                 uint32_t attrs = 0, SettingValidator validator = nullptr) {
    return SettingsTableEntry{name, offset, type | attrs, 0, SettingDefault(def), validator, 0};
}
constexpr SettingsTableEntry Text(const char* name, uint64_t offset, const char* def, uint32_t attrs = 0,
                                  SettingValidator validator = nullptr) {
    return Str(name, offset, kSettingText, def, attrs, validator);
}
constexpr SettingsTableEntry End() { return SettingsTableEntry{nullptr, 0, 0, 0, SettingDefault(int64_t{0}), nullptr, 0}; }

#define C(field) offsetof(CoreSettingsValues, field)
#define W(field) offsetof(WebUiSettingsValues, field)

// The share-link service this build points new links at.
constexpr char kShareLinkServer[] = "https://link.orvanti.example";

SettingsTableEntry g_coreEntries[kCoreSettingCount + 1] = {
    Int64("install_time", C(install_time), 0),
    Int64("offer_last_shown", C(offer_last_shown), 0),
    Int32("offers_shown", C(offers_shown), 0),
    Int32("offers_opened", C(offers_opened), 0),
    Int32("offers_last_id", C(offers_last_id), 0),
    Text("share_link_server", C(share_link_server), kShareLinkServer),
    Bool("show_share_file_dialog", C(show_share_file_dialog), true),
    Int32("share_file_ttl", C(share_file_ttl), 3, A, ValidateShareFileTtl),
    Text("files_default_path", C(files_default_path), "", M),
    Int64("ui_version", C(ui_version), 0),
    Text("webui_local_storage", C(webui_local_storage), ""),
    Bool("show_copy_key", C(show_copy_key), false),
    Bool("delete_from_remote_notified", C(delete_from_remote_notified), false),
    Text("install_path_folder", C(install_path_folder), ""),
    Text("install_path_text", C(install_path_text), ""),
    Text("install_path_image", C(install_path_image), ""),
    SettingsTableEntry{"mainWndLocation", C(mainWndLocation), kSettingBlob, kMainWndLocationSize,
                       SettingDefault(int64_t{0}), nullptr, 0},
    Text("folders_storage_path", C(folders_storage_path), "", M),
    Text("downloads_folder_path", C(downloads_folder_path), "", M | R),
    Text("user_profile_folder_path", C(user_profile_folder_path), "", M),
    Text("home_folder_path", C(home_folder_path), "", M | R),
    Int32("md_update_interval", C(md_update_interval), 300, M),
    Int32("md_last_seen_update_interval", C(md_last_seen_update_interval), 86400),
    Bool("md_auto_add_folders", C(md_auto_add_folders), true),
    Bool("send_statistics", C(send_statistics), false, A),
    Bool("is_aod", C(is_aod), false),
    Int64("history_time_limit", C(history_time_limit), 30),
    Int64("history_log_size", C(history_log_size), 100),
    Bool("enable_history_reporter", C(enable_history_reporter), true, A | R),
    Int32("skipped_version", C(skipped_version), 0),
    Bool("disable_remove_from_all_devices", C(disable_remove_from_all_devices), false, A),
    Int32("md_device_expiration_time", C(md_device_expiration_time), 2592000, M),
    Text("vendor", C(vendor), "", M),
    Bool("confirm_exit", C(confirm_exit), true),
    Bool("close_to_tray", C(close_to_tray), true),
    Bool("minimize_to_tray", C(minimize_to_tray), true),
    Bool("start_minimized", C(start_minimized), true),
    Bool("tray_activate", C(tray_activate), true),
    Bool("tray.show", C(tray_show), true),
    Bool("tray.single_click", C(tray_single_click), false),
    Bool("activate_on_file", C(activate_on_file), true),
    Bool("silent_auto_updates", C(silent_auto_updates), false),
    Bool("check_assoc_on_start", C(check_assoc_on_start), true),
    Bool("gui.report_problems", C(gui_report_problems), true),
    Bool("check_update", C(check_update), false, M),
    Bool("display_new_version", C(display_new_version), true),
    Bool("check_update_beta", C(check_update_beta), false),
    Bool("anoninfo", C(anoninfo), true),
    Int64("tu", C(tu), 0),
    Int64("td", C(td), 0),
    Int32("fd", C(fd), 0),
    Int64("rt", C(rt), 0),
    Int32("st", C(st), 0),
    Int32("v", C(v), 0),
    Int64("lit", C(lit), 0),
    Int64("lit_remote", C(lit_remote), 0),
    Int64("fgt", C(fgt), 0),
    Int64("born_on", C(born_on), 0),
    Int64("born_on_remote", C(born_on_remote), 0),
    Int32("language", C(language), -1),
    Bool("notify_complete", C(notify_complete), true, A),
    Int32("gui.update_rate", C(gui_update_rate), 1000, 0, ValidateUpdateRate),
    Bool("gui.use_bits", C(gui_use_bits), true, M),
    Text("exe_path", C(exe_path), ""),
    Int32("runs_since_born", C(runs_since_born), 0),
    Int32("runtime_since_born", C(runtime_since_born), 0),
    Int32("initial_install_version", C(initial_install_version), 0, M),
    Bool("is_email_set", C(is_email_set), false),
    Bool("is_firstrun_window_shown", C(is_firstrun_window_shown), false),
    Bool("is_webui_language_set", C(is_webui_language_set), false),
    Bool("is_webui_credentials_set", C(is_webui_credentials_set), false),
    Int32("agreed_userterms_version", C(agreed_userterms_version), 0),
    Int32("campaign_code", C(campaign_code), 0),
    Str("computer_id", C(computer_id), kSettingExactText, nullptr),
    Str("peer_id", C(peer_id), kSettingBytes, nullptr),
    Text("tracker_mode", C(tracker_mode), "lb", M, ValidateTrackerMode),
    Bool("service_folders.use_relay", C(service_folders_use_relay), true, M),
    Bool("service_folders.use_tracker", C(service_folders_use_tracker), true, M),
    Bool("service_folders.use_lan_broadcast", C(service_folders_use_lan_broadcast), true, M),
    Text("service_folders.known_hosts", C(service_folders_known_hosts), "", M),
    Int32("peer_expiration_days", C(peer_expiration_days), 1, A, ValidateNonNegative),
    Int32("logger_mask", C(logger_mask), -1, 0, ValidateByteRange),
    Int64("log_size", C(log_size), 1000, A),
    Int32("free_space_warning_threshold", C(free_space_warning_threshold), 1024, A),
    Int32("log_ttl", C(log_ttl), 90, A),
    Int32("max_compressed_logs", C(max_compressed_logs), 100, A),
    Bool("profiler_enabled", C(profiler_enabled), false, A),
    Int32("config_refresh_interval", C(config_refresh_interval), 3600, A),
    Int32("config_save_interval", C(config_save_interval), 600, A),
    Int32("settings_saved_systime", C(settings_saved_systime), 0),
    Bool("disk_low_priority", C(disk_low_priority), false, A | R),
    Int64("diskio_cache_limit", C(diskio_cache_limit), 500, M | R),
    Int32("hashing_memory_limit", C(hashing_memory_limit), 128, M),
    Int32("worker_threads_count", C(worker_threads_count), 0, A | R),
    Bool("show_service_disk_thread", C(show_service_disk_thread), false, A),
    Bool("enable_warning_no_source", C(enable_warning_no_source), true, A),
    Bool("upnp", C(upnp), true),
    Str("upnp_cached_host", C(upnp_cached_host), kSettingString, "", M),
    Int32("upnp.external_tcp_port", C(upnp_external_tcp_port), 0),
    Int32("upnp.external_udp_port", C(upnp_external_udp_port), 0),
    Str("upnp.external_ip", C(upnp_external_ip), kSettingString, ""),
    Bool("net.enable_api", C(net_enable_api), false, M),
    Text("net.bind_ip", C(net_bind_ip), ""),
    Text("net.outgoing_ip", C(net_outgoing_ip), ""),
    Int32("net.outgoing_port", C(net_outgoing_port), 0, 0, ValidatePort),
    Int32("net.outgoing_max_port", C(net_outgoing_max_port), 0, 0, ValidatePort),
    Bool("net.upnp_tcp_only", C(net_upnp_tcp_only), false),
    Bool("net.disable_ipv4", C(net_disable_ipv4), false, M, kSettingZeroReadsAsDefault),
    Bool("net.disable_ipv6", C(net_disable_ipv6), true, M, kSettingZeroReadsAsDefault),
    Bool("net.disable_incoming_ipv6", C(net_disable_incoming_ipv6), false, M | R),
    Text("net.friendly_name", C(net_friendly_name), ""),
    Bool("net.allow_lan_connections", C(net_allow_lan_connections), true, M),
    Bool("net.enable_utp2", C(net_enable_utp2), true, A),
    Int64("net.utp2_limit", C(net_utp2_limit), 0, M),
    Text("net.utp2_congestion", C(net_utp2_congestion), "wan", M, ValidateCongestion),
    Int64("net.utp2_max_rate", C(net_utp2_max_rate), 125829120, M, ValidateInt32),
    Int64("net.utp2_initial_rate", C(net_utp2_initial_rate), 10000000, M, ValidateInt32),
    Int64("net.utp2_rtt_correction", C(net_utp2_rtt_correction), 10000, M, ValidateInt32),
    Int64("net.utp2_min_rate", C(net_utp2_min_rate), 262144, M, ValidateInt32),
    Int64("net.utp2_max_loss", C(net_utp2_max_loss), 50, M, ValidateInt32),
    Int32("max_dl_rate", C(max_dl_rate), 0, 0, ValidateNonNegative),
    Int32("max_ul_rate", C(max_ul_rate), 0, 0, ValidateNonNegative),
    Bool("rate_limit_local_peers", C(rate_limit_local_peers), false, A),
    Bool("only_proxied_conns", C(only_proxied_conns), false),
    Bool("no_local_dns", C(no_local_dns), false),
    Text("bind_interface", C(bind_interface), "", A, ValidateBindInterface),
    Bool("use_only_bind_interface", C(use_only_bind_interface), false, A),
    Int32("bind_port", C(bind_port), 0, 0, ValidatePort),
    Int32("actual_bind_port", C(actual_bind_port), 0, 0, ValidatePort),
    Bool("rand_port_on_start", C(rand_port_on_start), false),
    Int32("external_port", C(external_port), 0, A, ValidatePort),
    Bool("allow_untrusted_https", C(allow_untrusted_https), false, M),
    Str("selfcert", C(selfcert), kSettingBytes, nullptr),
    Int32("max_packet_size", C(max_packet_size), 32, A),
    Bool("pex", C(pex), true, M),
    Int32("max_chunk_size", C(max_chunk_size), 262144, M),
    Int32("partial_piece_ttl", C(partial_piece_ttl), 86400, M),
    Int32("max_torrent_metadata_size", C(max_torrent_metadata_size), 128, A),
    Int32("transfer_peers_limit", C(transfer_peers_limit), 50, M, ValidateNonNegative),
    Int32("max_active_uploads", C(max_active_uploads), 2000, M, ValidatePositive),
    Int32("sync_max_time_diff", C(sync_max_time_diff), 600, A),
    Bool("ignore_mtime_assign_errors", C(ignore_mtime_assign_errors), false, A),
    Bool("enable_placeholders", C(enable_placeholders), false, M),
    Bool("advanced_preallocate", C(advanced_preallocate), false, M),
    Bool("unbuffered_io", C(unbuffered_io), false, M),
    Bool("managed_selective_sync", C(managed_selective_sync), false, M),
    Int64("direct_torrent_max_file_size", C(direct_torrent_max_file_size), 10485760, M | R),
    Int32("max_running_scripts", C(max_running_scripts), 32, M),
    Bool("collect_stats", C(collect_stats), true, M),
    Int64("quorbel_cpu_max_cache_size", C(quorbel_cpu_max_cache_size), 52428800, M | R),
    Bool("send_crash_dumps", C(send_crash_dumps), false, A),
    End(),
};

constexpr uint32_t kWebUiPasswordIndex = 3;

SettingsTableEntry g_webUiEntries[kWebUiSettingCount + 1] = {
    Num("webui.enable", W(webui_enable), kSettingByte, 0, 0, ValidateZeroOrOne),
    Bool("webui.token_auth", W(webui_token_auth), true),
    Str("webui.username", W(webui_username), kSettingExactText, "admin", 0, ValidateUserName),
    Str("webui.password", W(webui_password), kSettingExactText, ""),
    Str("webui.hashword", W(webui_hashword), kSettingBytes, nullptr),
    Str("webui.salt", W(webui_salt), kSettingExactText, ""),
    Str("webui.restrict", W(webui_restrict), kSettingExactText, "", 0, ValidateAddressList),
    Int32("webui.port", W(webui_port), 8888, 0, ValidatePort),
    Num("webui.only_localhost", W(webui_only_localhost), kSettingByte, 1, 0, ValidateZeroOrOne),
    Str("webui.update_message", W(webui_update_message), kSettingExactText, nullptr),
    End(),
};

#undef C
#undef W

constexpr uint32_t kTableCounts[kSettingsTableCount] = {kCoreSettingCount, kWebUiSettingCount};

void ReportBadId(int line) { ReportAssertFailure(QS_SETTINGS_SOURCE, line, kAssertCode); }

inline uint8_t* ValueOf(uint32_t id, const SettingsTableEntry& entry) {
    return static_cast<uint8_t*>(g_settingsTables[id >> 16].values) + entry.offset;
}

inline SettingsTableEntry* FindEntry(uint32_t id) {
    const uint32_t table = id >> 16;
    const uint32_t index = id & 0xFFFF;
    if (table >= kSettingsTableCount || index >= kTableCounts[table]) return nullptr;
    return &g_settingsTables[table].entries[index];
}

SettingsTableEntry* EntryByName(const char* name, int line) {
    const uint32_t id = FindSettingId(name);
    if (id == kInvalidSettingId) {
        ReportBadId(line);
        return nullptr;
    }
    return FindEntry(id);
}

void ReplaceHeapText(char** field, const char* text) {
    char* copy = StrDupOrNull(text);
    std::free(*field);
    *field = copy;
}

std::string FormatNumber(SettingType type, int64_t value) {
    switch (type) {
        case kSettingInt32:
            return std::to_string(static_cast<int32_t>(value));
        case kSettingByte:
            return std::to_string(static_cast<uint8_t>(value));
        case kSettingBool:
            return value ? "true" : "false";
        default:
            return std::to_string(value);
    }
}

// Frees the heap part of a value and leaves it zero.
void ClearValue(const SettingsTableEntry& entry, uint8_t* value) {
    switch (entry.Type()) {
        case kSettingText:
        case kSettingExactText: {
            char** text = reinterpret_cast<char**>(value);
            std::free(*text);
            *text = nullptr;
            break;
        }
        case kSettingBytes: {
            auto* bytes = reinterpret_cast<SettingBytes*>(value);
            std::free(bytes->data);
            *bytes = SettingBytes{nullptr, 0};
            break;
        }
        case kSettingString:
            reinterpret_cast<std::string*>(value)->clear();
            break;
        case kSettingBlob:
            std::memset(value, 0, entry.extra);
            break;
        case kSettingInt32:
            *reinterpret_cast<int32_t*>(value) = 0;
            break;
        case kSettingInt64:
            *reinterpret_cast<int64_t*>(value) = 0;
            break;
        default:
            *value = 0;
            break;
    }
}

}  // namespace

SettingsTable g_settingsTables[kSettingsTableCount] = {
    {&g_coreSettings, g_coreEntries},
    {&g_webUiSettings, g_webUiEntries},
};

void InitGlobalSettingsTable() {
    for (uint32_t table = 0; table < kSettingsTableCount; ++table) {
        for (uint32_t index = 0; index < kTableCounts[table]; ++index) {
            const uint32_t id = MakeSettingId(table, index);
            SettingsTableEntry& entry = g_settingsTables[table].entries[index];
            entry.read_only = 0;
            ClearValue(entry, ValueOf(id, entry));
        }
    }
}

SettingsTableEntry* GetSettingEntry(uint32_t id) {
    SettingsTableEntry* entry = FindEntry(id);
    if (!entry) ReportBadId(__LINE__);
    return entry;
}

void* GetSettingValuePtr(uint32_t id) {
    SettingsTableEntry* entry = GetSettingEntry(id);
    return entry ? ValueOf(id, *entry) : nullptr;
}

uint32_t FindSettingId(const char* name) {
    if (!name) return kInvalidSettingId;
    for (uint32_t table = 0; table < kSettingsTableCount; ++table) {
        const SettingsTableEntry* entries = g_settingsTables[table].entries;
        for (uint32_t index = 0; entries[index].name; ++index) {
            // First byte before the call: most records differ there.
            if (entries[index].name[0] == name[0] && std::strcmp(entries[index].name, name) == 0)
                return MakeSettingId(table, index);
        }
    }
    return kInvalidSettingId;
}

int32_t GetSettingType(uint32_t id) {
    const SettingsTableEntry* entry = GetSettingEntry(id);
    return entry ? static_cast<int32_t>(entry->Type()) : -1;
}

int64_t ReadSettingNumber(SettingType type, const uint8_t* value) {
    switch (type) {
        case kSettingInt32:
            return *reinterpret_cast<const int32_t*>(value);
        case kSettingByte:
        case kSettingBool:
            return *value;
        default:
            return *reinterpret_cast<const int64_t*>(value);
    }
}

void StoreSettingNumber(SettingType type, uint8_t* value, int64_t number) {
    switch (type) {
        case kSettingInt32:
            *reinterpret_cast<int32_t*>(value) = static_cast<int32_t>(static_cast<uint32_t>(number));
            break;
        case kSettingByte:
            *value = static_cast<uint8_t>(number);
            break;
        case kSettingBool:
            *value = number != 0 ? 1 : 0;
            break;
        default:
            *reinterpret_cast<int64_t*>(value) = number;
            break;
    }
}

int32_t GetBoolSetting(uint32_t id) {
    const SettingsTableEntry* entry = GetSettingEntry(id);
    if (!entry || entry->Type() != kSettingBool) return -1;
    return *ValueOf(id, *entry) ? 1 : 0;
}

bool IsSettingReadOnlyByName(const char* name) {
    const SettingsTableEntry* entry = EntryByName(name, __LINE__);
    return entry && entry->read_only;
}

void SetSettingReadOnlyByName(const char* name, bool readOnly) {
    if (SettingsTableEntry* entry = EntryByName(name, __LINE__)) entry->read_only = readOnly ? 1 : 0;
}

bool SettingNeedsRestartByName(const char* name) {
    const SettingsTableEntry* entry = EntryByName(name, __LINE__);
    return entry && (entry->flags & kSettingRestart);
}

void CollectSettingIds(std::vector<uint32_t>& ids, uint32_t mask) {
    if (!ids.empty()) ReportAssertFailure(QS_SETTINGS_SOURCE, 1910, kAssertCode);
    const uint32_t bits = mask & kSettingCollectMask;
    for (uint32_t table = 0; table < kSettingsTableCount; ++table) {
        const SettingsTableEntry* entries = g_settingsTables[table].entries;
        for (uint32_t index = 0; entries[index].name; ++index)
            if (entries[index].flags & bits) ids.push_back(MakeSettingId(table, index));
    }
}

std::string FormatSettingValue(uint32_t id) {
    const SettingsTableEntry* entry = GetSettingEntry(id);
    if (!entry) return std::string();
    const uint8_t* value = ValueOf(id, *entry);
    switch (entry->Type()) {
        case kSettingText:
        case kSettingExactText: {
            const char* text = *reinterpret_cast<char* const*>(value);
            return text ? std::string(text) : std::string();
        }
        case kSettingInt32:
            return std::to_string(*reinterpret_cast<const int32_t*>(value));
        case kSettingByte:
            return std::to_string(*value);
        case kSettingBool:
            return *value ? "true" : "false";
        case kSettingInt64:
            return std::to_string(*reinterpret_cast<const int64_t*>(value));
        default:
            return std::string();
    }
}

std::string FormatSettingDefault(uint32_t id) {
    const SettingsTableEntry* entry = GetSettingEntry(id);
    if (!entry) return std::string();
    switch (entry->Type()) {
        case kSettingText:
        case kSettingExactText:
            return entry->defaultValue.text ? std::string(entry->defaultValue.text) : std::string();
        case kSettingInt32:
        case kSettingByte:
        case kSettingBool:
        case kSettingInt64:
            return FormatNumber(entry->Type(), entry->defaultValue.number);
        default:
            return std::string();
    }
}

std::string NormalizeSettingText(uint32_t id, const char* text) {
    const SettingsTableEntry* entry = GetSettingEntry(id);
    if (!text) text = "";
    if (entry && entry->Type() == kSettingBool)
        return (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0) ? "true" : "false";
    return text;
}

void PushLogLimits() {
    const CoreSettingsValues& s = g_coreSettings;
    // A negative stored value would read as an enormous one there.
    LogSettings::SetLogSize(s.log_size >= 0 ? static_cast<uint64_t>(s.log_size) : LogSettings::kDefaultLogSizeMB);
    LogSettings::SetLogTtl(s.log_ttl >= 0 ? static_cast<uint32_t>(s.log_ttl) : LogSettings::kDefaultLogTtlDays);
    LogSettings::SetMaxCompressedLogs(s.max_compressed_logs >= 0 ? static_cast<uint32_t>(s.max_compressed_logs)
                                                                 : LogSettings::kDefaultMaxCompressedLogs);
}

namespace {

bool IsLogLimit(const uint8_t* value) {
    return value == reinterpret_cast<const uint8_t*>(&g_coreSettings.log_size) ||
           value == reinterpret_cast<const uint8_t*>(&g_coreSettings.log_ttl) ||
           value == reinterpret_cast<const uint8_t*>(&g_coreSettings.max_compressed_logs);
}

}  // namespace

bool SetSettingFromText(uint32_t id, const char* text) {
    SettingsTableEntry* entry = GetSettingEntry(id);
    if (!entry || !text) return false;
    if (entry->validator && entry->validator(text) != kSettingValid) return false;
    uint8_t* value = ValueOf(id, *entry);
    switch (entry->Type()) {
        case kSettingExactText:
            if (entry == &g_webUiEntries[kWebUiPasswordIndex]) {
                // Read before the call: the text may be the stored password,
                // which the call wipes and frees.
                const bool given = *text != '\0';
                SetWebUIPassword(text);
                // A password set now is the account's: the local API takes it at once too.
                if (given) g_coreSettings.is_webui_credentials_set = 1;
                return true;
            }
            ReplaceHeapText(reinterpret_cast<char**>(value), text);
            return true;
        case kSettingText:
            ReplaceHeapText(reinterpret_cast<char**>(value), text);
            return true;
        case kSettingBool:
            *value = (CompareUtf8NoCase(text, "true") == 0 || ParseDecimal(text) != 0) ? 1 : 0;
            return true;
        case kSettingInt32:
            *reinterpret_cast<int32_t*>(value) = static_cast<int32_t>(static_cast<uint32_t>(ParseDecimal(text)));
            if (IsLogLimit(value)) PushLogLimits();
            return true;
        case kSettingByte:
            *value = static_cast<uint8_t>(ParseDecimal(text));
            return true;
        case kSettingInt64:
            *reinterpret_cast<int64_t*>(value) = ParseDecimal(text);
            if (IsLogLimit(value)) PushLogLimits();
            return true;
        default:
            // Blob, bytes and string values have no text form to set.
            return false;
    }
}

bool IsSettingTextAcceptable(uint32_t id, const char* text) {
    const SettingsTableEntry* entry = GetSettingEntry(id);
    if (!entry || !text) return false;
    if (entry->validator && entry->validator(text) != kSettingValid) return false;
    int64_t number = 0;
    switch (entry->Type()) {
        case kSettingText:
        case kSettingExactText: return true;
        case kSettingBool:
            if (CompareUtf8NoCase(text, "true") == 0 || CompareUtf8NoCase(text, "false") == 0) return true;
            return ParseInt64(text, &number) == kNumberParseOk;
        case kSettingInt32:
            return ParseInt64(text, &number) == kNumberParseOk && number >= INT32_MIN && number <= INT32_MAX;
        case kSettingByte: return ParseInt64(text, &number) == kNumberParseOk && number >= 0 && number <= 255;
        case kSettingInt64: return ParseInt64(text, &number) == kNumberParseOk;
        default: return false;
    }
}

bool IsSecretSetting(uint32_t id) {
    const SettingsTableEntry* entry = FindEntry(id);
    if (!entry) return false;
    switch (entry->Type()) {
        case kSettingText:
        case kSettingExactText:
        case kSettingBlob:
        case kSettingBytes:
        case kSettingString:
            break;
        default:
            return false;  // a number or a switch is never a secret
    }
    return IsSensitiveKey(entry->name);
}

std::string MaskSettingTextForLog(uint32_t id, const std::string& text) {
    return IsSecretSetting(id) ? std::string("***") : text;
}

std::string FormatSettingValueForLog(uint32_t id) { return MaskSettingTextForLog(id, FormatSettingValue(id)); }

std::recursive_mutex& GetSettingsLock() {
    // Never destroyed: threads may still take it while the process exits.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}
