#pragma once
// The values blocks of the two global settings tables. Owners of a value
// read and write its field directly (under the settings lock where they
// touch groups of values); everything by name or id goes through
// GlobalSettings.h. Every field starts as zero or null and receives its
// default or stored value when the settings file is read.
//
// Field names are the setting names with '.' written as '_'.

#include <cstdint>
#include <string>

#include "settings/GlobalSettings.h"

constexpr uint64_t kMainWndLocationSize = 16;

// Table 0, in table order.
struct CoreSettingsValues {
    int64_t install_time;
    int64_t offer_last_shown;
    int32_t offers_shown;
    int32_t offers_opened;
    int32_t offers_last_id;
    char* share_link_server;
    uint8_t show_share_file_dialog;
    int32_t share_file_ttl;
    char* files_default_path;
    int64_t ui_version;
    char* webui_local_storage;
    uint8_t show_copy_key;
    uint8_t delete_from_remote_notified;
    char* install_path_folder;
    char* install_path_text;
    char* install_path_image;
    uint8_t mainWndLocation[kMainWndLocationSize];
    char* folders_storage_path;
    char* downloads_folder_path;
    char* user_profile_folder_path;
    char* home_folder_path;
    int32_t md_update_interval;
    int32_t md_last_seen_update_interval;
    uint8_t md_auto_add_folders;
    uint8_t send_statistics;
    uint8_t is_aod;
    int64_t history_time_limit;
    int64_t history_log_size;
    uint8_t enable_history_reporter;
    int32_t skipped_version;
    uint8_t disable_remove_from_all_devices;
    int32_t md_device_expiration_time;
    char* vendor;
    uint8_t confirm_exit;
    uint8_t close_to_tray;
    uint8_t minimize_to_tray;
    uint8_t start_minimized;
    uint8_t tray_activate;
    uint8_t tray_show;
    uint8_t tray_single_click;
    uint8_t activate_on_file;
    uint8_t silent_auto_updates;
    uint8_t check_assoc_on_start;
    uint8_t gui_report_problems;
    uint8_t check_update;
    uint8_t display_new_version;
    uint8_t check_update_beta;
    uint8_t anoninfo;
    int64_t tu;
    int64_t td;
    int32_t fd;
    int64_t rt;
    int32_t st;
    int32_t v;
    int64_t lit;
    int64_t lit_remote;
    int64_t fgt;
    int64_t born_on;
    int64_t born_on_remote;
    int32_t language;
    uint8_t notify_complete;
    int32_t gui_update_rate;
    uint8_t gui_use_bits;
    char* exe_path;
    int32_t runs_since_born;
    int32_t runtime_since_born;
    int32_t initial_install_version;
    uint8_t is_email_set;
    uint8_t is_firstrun_window_shown;
    uint8_t is_webui_language_set;
    uint8_t is_webui_credentials_set;
    int32_t agreed_userterms_version;
    int32_t campaign_code;
    char* computer_id;
    SettingBytes peer_id;
    char* tracker_mode;
    uint8_t service_folders_use_relay;
    uint8_t service_folders_use_tracker;
    uint8_t service_folders_use_lan_broadcast;
    char* service_folders_known_hosts;
    int32_t peer_expiration_days;
    int32_t logger_mask;
    int64_t log_size;
    int32_t free_space_warning_threshold;
    int32_t log_ttl;
    int32_t max_compressed_logs;
    uint8_t profiler_enabled;
    int32_t config_refresh_interval;
    int32_t config_save_interval;
    int32_t settings_saved_systime;
    uint8_t disk_low_priority;
    int64_t diskio_cache_limit;
    int32_t hashing_memory_limit;
    int32_t worker_threads_count;
    uint8_t show_service_disk_thread;
    uint8_t enable_warning_no_source;
    uint8_t upnp;
    std::string upnp_cached_host;
    int32_t upnp_external_tcp_port;
    int32_t upnp_external_udp_port;
    std::string upnp_external_ip;
    uint8_t net_enable_api;
    char* net_bind_ip;
    char* net_outgoing_ip;
    int32_t net_outgoing_port;
    int32_t net_outgoing_max_port;
    uint8_t net_upnp_tcp_only;
    uint8_t net_disable_ipv4;
    uint8_t net_disable_ipv6;
    uint8_t net_disable_incoming_ipv6;
    char* net_friendly_name;
    uint8_t net_allow_lan_connections;
    uint8_t net_enable_utp2;
    int64_t net_utp2_limit;
    char* net_utp2_congestion;
    int64_t net_utp2_max_rate;
    int64_t net_utp2_initial_rate;
    int64_t net_utp2_rtt_correction;
    int64_t net_utp2_min_rate;
    int64_t net_utp2_max_loss;
    int32_t max_dl_rate;
    int32_t max_ul_rate;
    uint8_t rate_limit_local_peers;
    uint8_t only_proxied_conns;
    uint8_t no_local_dns;
    char* bind_interface;
    uint8_t use_only_bind_interface;
    int32_t bind_port;
    int32_t actual_bind_port;
    uint8_t rand_port_on_start;
    int32_t external_port;
    uint8_t allow_untrusted_https;
    SettingBytes selfcert;
    int32_t max_packet_size;
    uint8_t pex;
    int32_t max_chunk_size;
    int32_t partial_piece_ttl;
    int32_t max_torrent_metadata_size;
    int32_t transfer_peers_limit;
    int32_t max_active_uploads;
    int32_t sync_max_time_diff;
    uint8_t ignore_mtime_assign_errors;
    uint8_t enable_placeholders;
    uint8_t advanced_preallocate;
    uint8_t unbuffered_io;
    uint8_t managed_selective_sync;
    int64_t direct_torrent_max_file_size;
    int32_t max_running_scripts;
    uint8_t collect_stats;
    int64_t quorbel_cpu_max_cache_size;
    // Console log uploads may carry the crash dumps only while this is on.
    uint8_t send_crash_dumps;
};

// Table 1: the web UI settings group, read by the embedded HTTP server and
// the web UI bridge.
struct WebUiSettingsValues {
    uint8_t webui_enable;
    uint8_t webui_token_auth;
    char* webui_username;
    char* webui_password;
    SettingBytes webui_hashword;
    char* webui_salt;
    char* webui_restrict;
    int32_t webui_port;
    uint8_t webui_only_localhost;
    char* webui_update_message;
};

extern CoreSettingsValues g_coreSettings;
// The remote-times option, off: when on, a failure to set a file's times is
// tolerated and every entry keeps the storage's own times.
extern bool g_remoteTimes;
extern WebUiSettingsValues g_webUiSettings;
