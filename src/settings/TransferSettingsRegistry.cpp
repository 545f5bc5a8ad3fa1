/*
 * Fills a TransferSettings root with the built-in settings and later reads two results back out of
 * such an object. Each table row passes an id, a key, a flag word and a default to a
 * RegisterSetting overload; MakeVal wraps the default in a typed value, and the root takes it
 * over. The type of the default literal picks the overload, so it also fixes the type of the slot.
 * Registration has to come before the readers: GetFSBridgeId finds a row by its key, and
 * MustAgreeSettingsFingerprint walks the ids and picks values by flag.
 */
#include "settings/TransferSettingsRegistry.h"

#include <memory>
#include <utility>

#include "util/bencode/bencoding.h"

namespace {

using TS = TransferSettings;
using StringList = TS::StringList;

// Processes whose reads must not pull files onto the on-demand volume: the
// desktop's indexers and thumbnailers, which read every file they see, and
// the agent itself.
constexpr char kFuseDownloadBlockList[] =
	"tracker-miner-fs;"
	"baloo_file;"
	"updatedb;"
	"plocate;"
	"gvfsd-metadata;"
	"tumblerd;"
	"quorbel-agent";

// The last entry is the custom-icon file, whose name ends in a carriage return.
constexpr char kLowLevelIgnoreList[] =
	".sync\n"
	".fsprobe*\n"
	"transfer_job_commit\n"
	"root_acl_entry\n"
	"*.!sync\n"
	"*.qvm\n"
	".sync.*\n"
	"Icon\r";

// T is deduced from the default, so the overload that calls this decides which TypedVal is built:
// false gives TypedVal<bool>, 4 gives TypedVal<int>. The result is returned as a pointer to the
// base, which lets the root hold values of different types side by side while owning each one.
template <class T>
std::unique_ptr<TS::BaseVal> MakeVal(uint64_t id, const char* name, uint32_t flags, T def)
{
	// The default was taken by value, so moving it here hands a string's or list's buffer on
	// without another copy. For bool, int and double the move is a plain copy.
	return std::make_unique<TS::TypedVal<T>>(id, name, flags, std::move(def));
}

}  // namespace

// The process's root is not shared yet while it is registered, so plain
// values go straight into their slots.
void RegisterSetting(TS& root, uint64_t id, const char* name, uint32_t flags, bool def)
{
	// A bare string literal would also end up in this overload. Pointer to bool is a standard
	// conversion and beats building a std::string, so "utp;tcp" without its s suffix would compile
	// and be stored as true.
	root.Register(MakeVal(id, name, flags, def));
}

// Reached by integer literals that fit an int. A larger one, such as 3000000000, has a wider type
// that converts equally well to bool, int or double, so the call is ambiguous and does not
// compile. The number is stored without a unit; whoever reads the setting has to know it.
void RegisterSetting(TS& root, uint64_t id, const char* name, uint32_t flags, int def)
{
	root.Register(MakeVal(id, name, flags, def));
}

// Needs a literal with a decimal point. 2.0 lands here, while 2 would choose the int overload and
// give the slot a different type.
void RegisterSetting(TS& root, uint64_t id, const char* name, uint32_t flags, double def)
{
	root.Register(MakeVal(id, name, flags, def));
}

// Strings, lists and durations go through RegisterLocked, while the three overloads above use
// Register and rely on the root not being shared yet. An overload added for a new type has to
// choose between the two on the same ground.
void RegisterSetting(TS& root, uint64_t id, const char* name, uint32_t flags, std::string def)
{
	// The string is moved into MakeVal and from there into the typed value, so def must not be
	// read after this call.
	root.RegisterLocked(MakeVal(id, name, flags, std::move(def)));
}

// Callers have to name the type, as in StringList{}. A bare {} could initialize a bool, an int, a
// double or a string just as well, so the compiler could not choose an overload.
void RegisterSetting(TS& root, uint64_t id, const char* name, uint32_t flags, StringList def)
{
	root.RegisterLocked(MakeVal(id, name, flags, std::move(def)));
}

// Chrono literals such as 1ms arrive here through chrono's implicit conversion, which keeps the
// length of time whatever tick Duration uses. A plain number does not convert to a duration, so 1
// without a unit would silently pick the int overload instead.
void RegisterSetting(TS& root, uint64_t id, const char* name, uint32_t flags, TS::Duration def)
{
	root.RegisterLocked(MakeVal(id, name, flags, def));
}

// Meant to run once on a fresh root, before anything looks a setting up. The using directives stay
// inside the function because the tsid names are short and common, and because the s and ms
// suffixes that steer overload choice are needed just here. Keys are string literals, so they live
// as long as the process however the value holds them.
void RegisterTransferSettings(TS& root)
{
	using namespace tsid;
	using namespace std::string_literals;
	using namespace std::chrono_literals;

	// A row reads: id, key text, flag bits, default. The id and the key are separate arguments
	// that nothing here compares, so a copied row needs both changed.
	RegisterSetting(root, tunnel_compress_stream, "tunnel_compress_stream", 0x82, false);
	RegisterSetting(root, tunnel_compress_delay_size, "tunnel_compress_delay_size", 0x82, 102400);
	RegisterSetting(root, tunnel_compress_delay_time, "tunnel_compress_delay_time", 0x82, 10000);
	// Several names packed into one string with semicolons between them. The setting is a single
	// std::string, not a StringList, so a reader has to split it. The s suffix is what makes it a
	// string at all.
	RegisterSetting(root, tunnel_protocols, "tunnel_protocols", 0x82, "utp;utp2;utp3;tcp;proxy;proxy_utp3;inproc"s);
	RegisterSetting(root, tunnel_ciphers, "tunnel_ciphers", 0x82, "SYNC-SRP;DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384"s);
	// 2097152 is 2 * 1024 * 1024, or 2^21. Its counterpart torrent_min_piece_size is registered
	// much further down with 32768, or 2^15, six doublings lower; look at both when changing
	// either.
	RegisterSetting(root, torrent_max_piece_size, "torrent_max_piece_size", 0x200, 2097152);
	// Written 0 and not false so that the slot is an int and can hold more than two values. The
	// literal alone decides this; no other part of the row states the type.
	RegisterSetting(root, torrent_piece_size_policy, "torrent_piece_size_policy", 0, 0);
	RegisterSetting(root, torrent_rolling_checksum, "torrent_rolling_checksum", 0, true);
	RegisterSetting(root, torrent_check_job_limit, "torrent_check_job_limit", 0, 4);
	RegisterSetting(root, torrent_assert_on_wrong_piece_hash, "torrent_assert_on_wrong_piece_hash", 0, false);
	RegisterSetting(root, prefer_utp2_lan, "prefer_utp2_lan", 0x82, false);
	RegisterSetting(root, lan_encrypt_data, "lan_encrypt_data", 0x82, true);
	// 0xA00 is 0x800 and 0x200 together, and normalize_unicode_paths further down adds 0x80 to
	// make 0xA80. The one flag this code tests itself is kTsFlagMustAgree, so editing a flag word
	// can move a setting into or out of the bytes built by MustAgreeSettingsFingerprint.
	RegisterSetting(root, posix_fs_acl_mode, "posix_fs_acl_mode", 0xA00, 0);
	RegisterSetting(root, windows_fs_acl_mode, "windows_fs_acl_mode", 0xA00, 0);
	RegisterSetting(root, transfer_job_skip_locked_files, "transfer_job_skip_locked_files", 0x40, false);
	RegisterSetting(root, transfer_job_mutex_lock, "transfer_job_mutex_lock", 0x240, true);
	// kLowLevelIgnoreList carries its own literal ".sync" entry. It does not follow this default,
	// so a new folder name here would have to be added there as well if it is to be listed.
	RegisterSetting(root, transfer_job_prefs_folder_name, "transfer_job_prefs_folder_name", 0x40, ".sync"s);
	RegisterSetting(root, transfer_job_force_owner_to_hash_file, "transfer_job_force_owner_to_hash_file", 0xA00, true);
	RegisterSetting(root, transfer_job_rescan_enabled, "transfer_job_rescan_enabled", 0x40, true);
	// 86400 is 24 * 3600, so the hot interval in the next row is one twenty-fourth of this one.
	// Both are bare ints, and their unit is set by the code that reads them.
	RegisterSetting(root, folder_rescan_interval, "folder_rescan_interval", 0x80, 86400);
	RegisterSetting(root, folder_rescan_interval_hot, "folder_rescan_interval_hot", 0x80, 3600);
	RegisterSetting(root, transfer_job_rescan_history_limit, "transfer_job_rescan_history_limit", 0x40, 30);
	RegisterSetting(root, transfer_job_rescan_hot_threshold, "transfer_job_rescan_hot_threshold", 0x40, 86400);
	RegisterSetting(root, transfer_job_verify_downloaded_files, "transfer_job_verify_downloaded_files", 0x80, false);
	// An int because -1 has to stay distinct from 0 and 1. In a bool slot the -1 would turn into
	// true and the third state would be lost.
	RegisterSetting(root, transfer_job_exact_timestamps, "transfer_job_exact_timestamps", 0x40, -1);
	RegisterSetting(root, transfer_job_exact_ctime_timestamps, "transfer_job_exact_ctime_timestamps", 0x40, -1);
	RegisterSetting(root, transfer_job_unused_files_cleanup_timeout, "transfer_job_unused_files_cleanup_timeout", 0x40, 0);
	RegisterSetting(root, transfer_job_unused_files_cleanup_interval, "transfer_job_unused_files_cleanup_interval", 0x40, 30);
	// The low and high marks are two independent rows, 70 and 90. Registering them ties nothing
	// together, so changing one leaves the other where it was.
	RegisterSetting(root, transfer_job_unused_files_cleanup_low_watermark_percent, "transfer_job_unused_files_cleanup_low_watermark_percent", 0x40, 70);
	RegisterSetting(root, transfer_job_unused_files_cleanup_high_watermark_percent, "transfer_job_unused_files_cleanup_high_watermark_percent", 0x40, 90);
	RegisterSetting(root, transfer_job_keep_suffixes, "transfer_job_keep_suffixes", 0x40, false);
	RegisterSetting(root, transfer_job_sign_files, "transfer_job_sign_files", 0xA00, 0);
	RegisterSetting(root, transfer_job_hashing_algo, "transfer_job_hashing_algo", 0xA00, 1);
	RegisterSetting(root, ignore_symlinks, "ignore_symlinks", 0x280, false);
	// The key has a dot where the id has an underscore. Lookups by name go by the key text, so
	// "folder_defaults.use_tracker" is the spelling to use in them, not the identifier.
	RegisterSetting(root, folder_defaults_use_tracker, "folder_defaults.use_tracker", 0x82, true);
	RegisterSetting(root, folder_defaults_lan_discovery_mode, "folder_defaults.lan_discovery_mode", 0x82, 3);
	RegisterSetting(root, folder_defaults_use_relay, "folder_defaults.use_relay", 0x82, true);
	RegisterSetting(root, folder_defaults_delete_unknown_files, "folder_defaults.delete_unknown_files", 0x80, false);
	RegisterSetting(root, delete_synced_files, "delete_synced_files", 0x80, false);
	RegisterSetting(root, delete_synced_files_to, "delete_synced_files_to", 0x80, ""s);
	RegisterSetting(root, delete_synced_files_ttl, "delete_synced_files_ttl", 0x80, 2592000);
	// Not interchangeable with delete_synced_files above: that row defaults to false and this one
	// to true, and each has its own id.
	RegisterSetting(root, delete_synced_files_enabled, "delete_synced_files_enabled", 0x80, true);
	RegisterSetting(root, delete_synced_files_use_archive, "delete_synced_files_use_archive", 0x80, true);
	RegisterSetting(root, transfer_priority_peers, "transfer_priority_peers", 0x200, ""s);
	RegisterSetting(root, sync_ro_delete_unknown_files, "sync_ro_delete_unknown_files", 0x80, false);
	RegisterSetting(root, overwrite_changes, "overwrite_changes", 0x80, 0);
	RegisterSetting(root, folder_defaults_known_hosts, "folder_defaults.known_hosts", 0x82, ""s);
	RegisterSetting(root, lazy_indexing, "lazy_indexing", 0x80, true);
	RegisterSetting(root, direct_torrent_enabled, "direct_torrent_enabled", 0x80, true);
	RegisterSetting(root, direct_torrent_forced, "direct_torrent_forced", 0x80, false);
	// 536870912 is 512 * 1024 * 1024, or 2^29. The slot is an int, whose 32-bit maximum is
	// 2147483647, so this default can be doubled once to 2^30 but not twice.
	RegisterSetting(root, direct_torrent_mem_limit, "direct_torrent_mem_limit", 0x80, 536870912);
	RegisterSetting(root, direct_torrent_use_suffix, "direct_torrent_use_suffix", 0x80, true);
	RegisterSetting(root, prioritize_initial_indexing, "prioritize_initial_indexing", 0x80, true);
	RegisterSetting(root, prioritize_initial_indexing_mode, "prioritize_initial_indexing_mode", 0, 1);
	RegisterSetting(root, force_start_initial_indexing, "force_start_initial_indexing", 0, true);
	RegisterSetting(root, sync_extended_attributes, "sync_extended_attributes", 0x280, true);
	RegisterSetting(root, fix_conflicting_paths, "fix_conflicting_paths", 0x80, true);
	RegisterSetting(root, fix_unsupported_name_characters, "fix_unsupported_name_characters", 0x80, true);
	RegisterSetting(root, events_logging, "events_logging", 0, true);
	RegisterSetting(root, net_udp_ipv4_mtu, "net.udp_ipv4_mtu", 0x82, 1500);
	RegisterSetting(root, net_udp_ipv6_mtu, "net.udp_ipv6_mtu", 0x82, 1500);
	RegisterSetting(root, events_logging_level, "events_logging_level", 0, 6);
	RegisterSetting(root, prefer_net_over_disk_operations, "prefer_net_over_disk_operations", 0, true);
	RegisterSetting(root, prefer_net_over_disk_operations_forced, "prefer_net_over_disk_operations_forced", 0, false);
	RegisterSetting(root, download_priority, "download_priority", 0x80, 0);
	RegisterSetting(root, transfer_events_logging_level, "transfer_events_logging_level", 0, 6);
	// Kept as text on purpose of type: without the quotes 0.0 would become a double slot. A reader
	// gets the characters "0.0" and has to parse them, whereas the _gb row below holds an int.
	RegisterSetting(root, disk_min_free_space, "disk_min_free_space", 0x80, "0.0"s);
	RegisterSetting(root, disk_min_free_space_gb, "disk_min_free_space_gb", 0x80, 0);
	RegisterSetting(root, disk_worker_pool_size, "disk_worker_pool_size", 0x180, 4);
	RegisterSetting(root, disk_worker_per_job, "disk_worker_per_job", 0x180, false);
	RegisterSetting(root, disk_max_parallel_io, "disk_max_parallel_io", 0x100, 8);
	RegisterSetting(root, parallel_indexing, "parallel_indexing", 0x80, false);
	RegisterSetting(root, enable_file_system_notifications, "enable_file_system_notifications", 0x80, true);
	// Here just the underscore between 8 and 3 becomes a dot in the key; the others stay. Keys
	// can't be derived from ids by a blanket replacement.
	RegisterSetting(root, convert_8_3_names, "convert_8.3_names", 0x100, false);
	RegisterSetting(root, db_save_interval, "db_save_interval", 0, 300);
	RegisterSetting(root, db_save_metadata_interval, "db_save_metadata_interval", 0, 30);
	RegisterSetting(root, db_save_files_count_limit, "db_save_files_count_limit", 0, 10000);
	RegisterSetting(root, db_save_cache_size_limit, "db_save_cache_size_limit", 0, 10);
	RegisterSetting(root, db_save_trash_interval, "db_save_trash_interval", 0, 300);
	RegisterSetting(root, db_locate_in_prefs_folder, "db_locate_in_prefs_folder", 0x200, false);
	RegisterSetting(root, db_synchronous_mode, "db_synchronous_mode", 0x100, 2);
	RegisterSetting(root, db_journal_mode, "db_journal_mode", 0x100, "WAL"s);
	RegisterSetting(root, db_preload_on_startup_mode, "db_preload_on_startup_mode", 0, 2);
	RegisterSetting(root, keep_expired_transfer_num, "keep_expired_transfer_num", 0x80, 100);
	RegisterSetting(root, normalize_unicode_paths, "normalize_unicode_paths", 0xA80, true);
	RegisterSetting(root, build_script_working_dir, "build_script_working_dir", 0, false);
	RegisterSetting(root, mutex_file_check_interval, "mutex_file_check_interval", 0, 15);
	RegisterSetting(root, scanner_min_file_age, "scanner_min_file_age", 0, 0);
	RegisterSetting(root, scanner_max_file_age, "scanner_max_file_age", 0, 0);
	RegisterSetting(root, peer_data_timeout, "peer_data_timeout", 0, 300);
	RegisterSetting(root, peer_inactive_timeout, "peer_inactive_timeout", 0, 300);
	RegisterSetting(root, peer_inactive_synced_timeout, "peer_inactive_synced_timeout", 0, 30);
	RegisterSetting(root, peer_pending_lowat, "peer_pending_lowat", 0, 0.8);
	// The .0 matters. With a plain 2 this row would register an int, unlike peer_pending_lowat
	// above it, and a reader asking for a double would be asking for the wrong type.
	RegisterSetting(root, peer_queue_factor, "peer_queue_factor", 0, 2.0);
	RegisterSetting(root, peer_min_queue, "peer_min_queue", 0x40, 1048576);
	// 268435456 is 2^28, which is 256 times the 1048576, or 2^20, of peer_min_queue.
	RegisterSetting(root, peer_max_queue, "peer_max_queue", 0x40, 268435456);
	RegisterSetting(root, peer_min_dl_files, "peer_min_dl_files", 0x40, 1);
	RegisterSetting(root, torrent_stick_diskworker, "torrent_stick_diskworker", 0x40, false);
	RegisterSetting(root, torrent_can_download_sequentially, "torrent_can_download_sequentially", 0x40, true);
	RegisterSetting(root, torrent_inactive_timeout, "torrent_inactive_timeout", 0, 300);
	// These three keys keep the underscore after net, while many later ones are written with a
	// dot, as in "net.utp3.max_send_buf_pkts". The prefix does not tell which form applies, so
	// copy the key from its row.
	RegisterSetting(root, net_default_timeout, "net_default_timeout", 0, 30);
	RegisterSetting(root, net_tunnel_timeout, "net_tunnel_timeout", 0, 300);
	RegisterSetting(root, net_http_timeout, "net_http_timeout", 0, 120);
	RegisterSetting(root, torrent_min_piece_size, "torrent_min_piece_size", 0x200, 32768);
	RegisterSetting(root, preallocate, "preallocate", 0, false);
	// The default lies in the IPv4 loopback block, so it reaches nothing beyond the local machine.
	RegisterSetting(root, mgmt_server_peer_stub_addr, "mgmt_server_peer_stub_addr", 0, "127.0.38.39"s);
	RegisterSetting(root, mgmt_server_peer, "mgmt_server_peer", 0, false);
	RegisterSetting(root, recheck_locked_files_interval, "recheck_locked_files_interval", 0x80, 600);
	RegisterSetting(root, system_native_placeholders, "system_native_placeholders", 0x80, false);
	RegisterSetting(root, system_native_placeholders_on_demand_population, "system_native_placeholders_on_demand_population", 0x280, true);
	RegisterSetting(root, system_native_placeholders_reg_root, "system_native_placeholders_reg_root", 0x240, "UserSyncRoots"s);
	// Three parts joined by exclamation marks, the shape Windows uses for sync root ids: provider,
	// security identifier, account. The middle part is the well-known SID for Everyone rather than
	// the SID of one user. Spaces and separators are part of the id.
	RegisterSetting(root, system_native_placeholders_sync_root_name, "system_native_placeholders_sync_root_name", 0x240, "Orvanti Quorbel Agent!S-1-1-0!AllFolders"s);
	RegisterSetting(root, system_native_placeholders_sync_root_guid, "system_native_placeholders_sync_root_guid", 0x240, "{7C1E52D0-9A4B-4F36-B8E2-1D6F0A93C54E}"s);
	RegisterSetting(root, recreate_placeholders_on_removal, "recreate_placeholders_on_removal", 0x80, false);
	RegisterSetting(root, disk_check_free_space, "disk_check_free_space", 0, true);
	RegisterSetting(root, disk_list_interval, "disk_list_interval", 0, 60);
	RegisterSetting(root, client_api_enabled, "client_api_enabled", 0x2, false);
	RegisterSetting(root, client_api_port, "client_api_port", 0x2, 3840);
	RegisterSetting(root, client_api_token_auth, "client_api_token_auth", 0x2, true);
	// This row has to stay ahead of the Set call below, which works on the same id. The bool named
	// in that call matches the type deduced from false here; changing this default to an int would
	// leave the two out of step.
	RegisterSetting(root, async_io, "async_io", 0x100, false);
	// No folder may turn asynchronous disk I/O on.
	root.Set<bool>(async_io, false, true);
	RegisterSetting(root, async_io_max_requests, "async_io_max_requests", 0x100, 32);
	RegisterSetting(root, async_full_file_indexing, "async_full_file_indexing", 0, true);
	// An empty list, not an empty string: a loop over it runs zero times and no splitting is
	// involved. This is the form used where entries are kept as separate elements.
	RegisterSetting(root, allowed_peers, "allowed_peers", 0x42, StringList{});
	RegisterSetting(root, seed_partially_completed_files, "seed_partially_completed_files", 0, true);
	RegisterSetting(root, fs_write_file_attributes, "fs_write_file_attributes", 0, true);
	RegisterSetting(root, fs_query_file_id, "fs_query_file_id", 0, false);
	RegisterSetting(root, fs_indexing_flag_delay, "fs_indexing_flag_delay", 0, 3);
	RegisterSetting(root, fs_api_getfinalpathnamebyhandle_available, "fs_api_getfinalpathnamebyhandle_available", 0, true);
	RegisterSetting(root, fs_tree_page_size, "fs_tree_page_size", 0x100, 1048576);
	RegisterSetting(root, fs_symlinks_supported, "fs_symlinks_supported", 0, true);
	RegisterSetting(root, fs_prefer_sequential_indexing, "fs_prefer_sequential_indexing", 0, true);
	RegisterSetting(root, fs_sequential_indexing_threshold, "fs_sequential_indexing_threshold", 0, 2097152);
	RegisterSetting(root, fs_indexing_read_buffer_size, "fs_indexing_read_buffer_size", 0, 2097152);
	RegisterSetting(root, fs_mtime_resolution, "fs_mtime_resolution", 0, -1);
	RegisterSetting(root, fs_emulate_copy_file, "fs_emulate_copy_file", 0, false);
	RegisterSetting(root, fs_fuse_storage_prefix, "fs_fuse_storage_prefix", 0x40, ""s);
	RegisterSetting(root, fs_fuse_download_retries, "fs_fuse_download_retries", 0x40, 3);
	// The explicit std::string is needed because the constant is a char array. Passed as it is, it
	// would decay to a pointer and select the bool overload. In the constant, neighbouring
	// literals are joined by the compiler, so a missing semicolon would fuse two process names
	// into one.
	RegisterSetting(root, fs_fuse_download_block_list, "fs_fuse_download_block_list", 0x80, std::string(kFuseDownloadBlockList));
	RegisterSetting(root, fs_fuse_daemon_timeout, "fs_fuse_daemon_timeout", 0x180, 600);
	RegisterSetting(root, fs_fuse_request_timeout, "fs_fuse_request_timeout", 0x80, 420);
	RegisterSetting(root, fs_fuse_no_peers_timeout, "fs_fuse_no_peers_timeout", 0x80, 10);
	// One string holding several FUSE options separated by spaces. allow_other opens the mount to
	// users besides the one who mounted it, and default_permissions has the kernel check file
	// modes for them; dropping the second while keeping the first would leave that check to the
	// file system itself.
	RegisterSetting(root, fs_fuse_mount_options, "fs_fuse_mount_options", 0x40, "-ofsname=orvantifs -odefault_permissions -oauto_unmount -oallow_other"s);
	RegisterSetting(root, fs_update_disk_stat_interval, "fs_update_disk_stat_interval", 0x80, 3600);
	RegisterSetting(root, fs_max_path_component_length, "fs_max_path_component_length", 0x280, 0);
	RegisterSetting(root, fs_place_incomplete_downloads_in_target_dir, "fs_place_incomplete_downloads_in_target_dir", 0x80, false);
	// GetFSBridgeId looks this row up by the text "fs_bridge_id" and reads it as an int. Renaming
	// the key here alone would make that lookup miss and fall back to the overrides or to 0.
	RegisterSetting(root, fs_bridge_id, "fs_bridge_id", 0x80, 0);
	RegisterSetting(root, fs_fat_expose_real_stats_interval, "fs_fat_expose_real_stats_interval", 0x180, 300);
	RegisterSetting(root, fs_fat_patterns, "fs_fat_patterns", 0x580, ""s);
	RegisterSetting(root, fs_scan_jobs_limit, "fs_scan_jobs_limit", 0, 32);
	RegisterSetting(root, fs_od_ids_cache_ttl, "fs_od_ids_cache_ttl", 0x40, 300);
	RegisterSetting(root, fs_enable_meta, "fs_enable_meta", 0x40, true);
	RegisterSetting(root, fs_create_fake_folders, "fs_create_fake_folders", 0x40, true);
	RegisterSetting(root, torrent_disk_write_aggregation, "torrent_disk_write_aggregation", 0, 0);
	RegisterSetting(root, merge_max_message_files, "merge_max_message_files", 0, 1000);
	RegisterSetting(root, merge_max_message_nodes, "merge_max_message_nodes", 0, 10000);
	RegisterSetting(root, merge_max_message_requests, "merge_max_message_requests", 0, 10000);
	RegisterSetting(root, merge_max_concurrent, "merge_max_concurrent", 0, 5);
	RegisterSetting(root, merge_max_cache_tree_entries, "merge_max_cache_tree_entries", 0, 1000000);
	RegisterSetting(root, merge_while_paused, "merge_while_paused", 0, false);
	RegisterSetting(root, merge_full_availability, "merge_full_availability", 0xA00, false);
	RegisterSetting(root, merge_full, "merge_full", 0, 0);
	RegisterSetting(root, merge_blocks_downloads, "merge_blocks_downloads", 0, true);
	RegisterSetting(root, merge_enabled, "merge_enabled", 0, true);
	RegisterSetting(root, choke_peers, "choke_peers", 0, false);
	RegisterSetting(root, partial_availability_request_size, "partial_availability_request_size", 0, 10000);
	RegisterSetting(root, partial_availability_timeout, "partial_availability_timeout", 0, 30);
	RegisterSetting(root, partial_availability_timeout_extended, "partial_availability_timeout_extended", 0, 30);
	RegisterSetting(root, allow_pause_from_ui, "allow_pause_from_ui", 0, false);
	RegisterSetting(root, priority_peers, "priority_peers", 0, ""s);
	RegisterSetting(root, file_deduplication, "file_deduplication", 0, false);
	RegisterSetting(root, notify_file_edit_conflict_time_diff, "notify_file_edit_conflict_time_diff", 0, 0);
	RegisterSetting(root, history_max_events, "history_max_events", 0, 20000);
	RegisterSetting(root, tracker_protocols, "tracker_protocols", 0x82, "utp;tcp"s);
	RegisterSetting(root, background_activity_duration, "background_activity_duration", 0, 3600);
	RegisterSetting(root, default_max_download_size, "default_max_download_size", 0, 1048576);
	RegisterSetting(root, update_peer_stat_interval, "update_peer_stat_interval", 0x40, 5);
	RegisterSetting(root, reset_file_error_interval, "reset_file_error_interval", 0x40, 60);
	RegisterSetting(root, change_strategy_interval, "change_strategy_interval", 0x40, 10);
	RegisterSetting(root, state_notify_interval, "state_notify_interval", 0x40, 10);
	RegisterSetting(root, sync_fix_fs_errors_interval, "sync_fix_fs_errors_interval", 0x40, 300);
	RegisterSetting(root, cleanup_local_files_interval, "cleanup_local_files_interval", 0, 600);
	RegisterSetting(root, mc_events_pack_size, "mc_events_pack_size", 0, 30);
	RegisterSetting(root, mc_events_ttl, "mc_events_ttl", 0, 172800);
	RegisterSetting(root, mc_events_send_interval, "mc_events_send_interval", 0, 10);
	RegisterSetting(root, mc_events_request_priority_interval, "mc_events_request_priority_interval", 0, 60);
	RegisterSetting(root, detect_stuck_jobs_timeout, "detect_stuck_jobs_timeout", 0, 300);
	RegisterSetting(root, force_monitoring_active_jobs, "force_monitoring_active_jobs", 0x100, false);
	RegisterSetting(root, recheck_errors_interval, "recheck_errors_interval", 0, 10);
	RegisterSetting(root, entries_limit_in_errors, "entries_limit_in_errors", 0, 100);
	RegisterSetting(root, events_logging_errors_filter, "events_logging_errors_filter", 0, ""s);
	RegisterSetting(root, events_logging_filter, "events_logging_filter", 0, ""s);
	RegisterSetting(root, etag_disable_endpoints, "etag_disable_endpoints", 0x200, "*backblaze*"s);
	RegisterSetting(root, peer_download_queue_size, "peer_download_queue_size", 0, 100000);
	RegisterSetting(root, peer_resolve_queue_size, "peer_resolve_queue_size", 0, 100000);
	RegisterSetting(root, peer_notify_queue_size, "peer_notify_queue_size", 0, 10000);
	RegisterSetting(root, file_download_priority, "file_download_priority", 0, ""s);
	RegisterSetting(root, priority_files_finder_queue_size, "priority_files_finder_queue_size", 0, 10000);
	RegisterSetting(root, priority_files_finder_queue_processing_interval, "priority_files_finder_queue_processing_interval", 0, 1);
	RegisterSetting(root, allow_upload_if_any_of_predefined_peers_has_file, "allow_upload_if_any_of_predefined_peers_has_file", 0, true);
	RegisterSetting(root, peer_max_active_downloads, "peer_max_active_downloads", 0x80, 500);
	RegisterSetting(root, max_active_downloads, "max_active_downloads", 0x80, 1000);
	RegisterSetting(root, archive_queue_size, "archive_queue_size", 0x40, 10000);
	RegisterSetting(root, archive_max_torrents, "archive_max_torrents", 0x40, 16);
	RegisterSetting(root, tree_scan_task_interval, "tree_scan_task_interval", 0x40, 1);
	RegisterSetting(root, tree_hash_calc_interval, "tree_hash_calc_interval", 0x40, 5);
	RegisterSetting(root, external_addr, "external_addr", 0, ""s);
	RegisterSetting(root, net_utp3_max_send_buf_pkts, "net.utp3.max_send_buf_pkts", 0x42, 200000);
	RegisterSetting(root, net_max_so_sndbuf, "net.max_so_sndbuf", 0x42, 2097152);
	RegisterSetting(root, net_utp3_max_send_threads, "net.utp3.max_send_threads", 0x42, 2);
	// First of the rows that use the Duration overload. The ms suffix supplies both the unit and
	// the type.
	RegisterSetting(root, net_utp3_expected_send_duration, "net.utp3.expected_send_duration", 0x42, 1ms);
	RegisterSetting(root, net_utp3_max_speed_diff, "net.utp3.max_speed_diff", 0x42, 0.1);
	RegisterSetting(root, net_utp3_mmsg_buffer_factor, "net.utp3.mmsg_buffer_factor", 0x42, 3);
	RegisterSetting(root, net_enable_utp3, "net.enable_utp3", 0x42, true);
	RegisterSetting(root, net_utp3_max_loss_rate, "net.utp3.max_loss_rate", 0x42, 0.05);
	RegisterSetting(root, net_utp3_ack_repeat_times, "net.utp3.ack_repeat_times", 0x42, 1);
	RegisterSetting(root, net_utp3_initial_send_buf_pkts, "net.utp3.initial_send_buf_pkts", 0x42, 100);
	// The unit comes from the literal and not from the ending of the key: 5000ms is five seconds.
	// The same holds for the other duration rows, so a number can't be moved between suffixes
	// without converting it.
	RegisterSetting(root, net_utp3_rtt_track_period_usec, "net.utp3.rtt_track_period_usec", 0x42, 5000ms);
	RegisterSetting(root, net_utp3_initial_recv_buf_pkts, "net.utp3.initial_recv_buf_pkts", 0x42, 100);
	RegisterSetting(root, net_utp3_max_expected_rtt_ms, "net.utp3.max_expected_rtt_ms", 0x42, 4000ms);
	RegisterSetting(root, net_utp3_speed_per_worker, "net.utp3.speed_per_worker", 0x42, 200);
	RegisterSetting(root, net_utp3_dispatch_queue_run, "net.utp3.dispatch_queue_run", 0x42, 100);
	RegisterSetting(root, net_utp3_min_cwnd_ptks, "net.utp3.min_cwnd_ptks", 0x42, 1);
	RegisterSetting(root, net_max_so_rcvbuf, "net.max_so_rcvbuf", 0x42, 20971520);
	RegisterSetting(root, net_utp3_max_recv_bytes, "net.utp3.max_recv_bytes", 0x42, 1048576);
	RegisterSetting(root, net_utp3_send_buf_over_cwnd_factor, "net.utp3.send_buf_over_cwnd_factor", 0x42, 3.0);
	RegisterSetting(root, net_utp3_rtt_sample_period_usec, "net.utp3.rtt_sample_period_usec", 0x42, 500ms);
	RegisterSetting(root, net_utp3_max_socket_threads, "net.utp3.max_socket_threads", 0x42, 1);
	// 10485760 is 10 * 1024 * 1024, half of the 20971520 registered for net.max_so_rcvbuf a few
	// rows up.
	RegisterSetting(root, net_initial_so_rcvbuf, "net.initial_so_rcvbuf", 0x42, 10485760);
	RegisterSetting(root, net_worker_thread_late_factor, "net.worker_thread_late_factor", 0x42, 20);
	RegisterSetting(root, net_utp3_max_recv_buf_pkts, "net.utp3.max_recv_buf_pkts", 0x42, 200000);
	RegisterSetting(root, net_utp3_max_recvmmsg_pkts_per_call, "net.utp3.max_recvmmsg_pkts_per_call", 0x42, 100);
	RegisterSetting(root, net_utp3_nagle_delay_max, "net.utp3.nagle_delay_max", 0x42, 3ms);
	RegisterSetting(root, net_utp3_max_total_mem_percent, "net.utp3.max_total_mem_percent", 0x42, 50);
	RegisterSetting(root, net_utp3_max_mem_per_socket_percent, "net.utp3.max_mem_per_socket_percent", 0x42, 5);
	RegisterSetting(root, net_utp3_multiport, "net.utp3.multiport", 0x42, false);
	// The key extends "net.utp3.multiport", which is itself a bool setting in the row above. The
	// dots are therefore just characters in a flat name; a reader that turned them into nested
	// levels would need multiport to be a value and a container at once.
	RegisterSetting(root, net_utp3_multiport_ports, "net.utp3.multiport.ports", 0x42, ""s);
	RegisterSetting(root, net_tcp_streams, "net.tcp.streams", 0x42, 1);
	RegisterSetting(root, net_tcp_threads, "net.tcp.threads", 0x42, 1);
	RegisterSetting(root, net_tcp_multiport_bind, "net.tcp.multiport.bind", 0x42, ""s);
	RegisterSetting(root, net_http_threads, "net.http.threads", 0x42, 0);
	RegisterSetting(root, net_speed_hard_limit_kbps, "net.speed_hard_limit_kbps", 0x42, 1300000);
	RegisterSetting(root, net_utp3_max_packet_size_with_headers, "net.utp3.max_packet_size_with_headers", 0x42, 1500);
	RegisterSetting(root, net_enable_mmsg, "net.enable_mmsg", 0x42, false);
	RegisterSetting(root, net_numa_node, "net.numa_node", 0x140, 0);
	RegisterSetting(root, net_tcp_so_rcvbuf, "net.tcp.so_rcvbuf", 0x42, 5242880);
	RegisterSetting(root, net_tcp_so_sndbuf, "net.tcp.so_sndbuf", 0x42, 1048576);
	RegisterSetting(root, net_udp_so_rcvbuf, "net.udp.so_rcvbuf", 0x42, 20971520);
	RegisterSetting(root, net_udp_so_sndbuf, "net.udp.so_sndbuf", 0x42, 2097152);
	RegisterSetting(root, net_override_os_sockbuf_limit, "net.override_os_sockbuf_limit", 0x42, false);
	RegisterSetting(root, rate_limit_cloud_connections, "rate_limit_cloud_connections", 0, false);
	RegisterSetting(root, net_rate_limit_precise, "net.rate_limit_precise", 0x42, false);
	RegisterSetting(root, pause_if, "pause_if", 0, ""s);
	// 524288000 is 500 * 1024 * 1024. The packet size in the next row, 1048576, goes into it
	// exactly 500 times.
	RegisterSetting(root, net_speed_test_max_bdp, "net.speed_test.max_bdp", 0x40, 524288000);
	RegisterSetting(root, net_speed_test_pkt_size, "net.speed_test.pkt_size", 0x40, 1048576);
	RegisterSetting(root, mc_can_manage_bandwidth_limit, "mc_can_manage_bandwidth_limit", 0x40, false);
	RegisterSetting(root, mc_can_manage_name, "mc_can_manage_name", 0x40, false);
	RegisterSetting(root, mc_restricted_access, "mc_restricted_access", 0x40, false);
	RegisterSetting(root, mc_custom_path_cache_ttl, "mc_custom_path_cache_ttl", 0x40, 2592000);
	RegisterSetting(root, proxy_server_local_addrs, "proxy_server_local_addrs", 0x42, StringList{});
	RegisterSetting(root, proxy_server_enabled, "proxy_server_enabled", 0x140, false);
	// 1080 is the registered port for SOCKS.
	RegisterSetting(root, socks_server_port, "socks_server_port", 0x42, 1080);
	RegisterSetting(root, mc_proxy, "mc_proxy", 0x42, ""s);
	RegisterSetting(root, mc_address, "mc_address", 0x42, ""s);
	RegisterSetting(root, proxy_server_allow_wan_tunnels, "proxy_server_allow_wan_tunnels", 0x42, false);
	RegisterSetting(root, events_connection_use_mc, "events_connection_use_mc", 0x42, true);
	RegisterSetting(root, mc_file_upload_part_size, "mc_file_upload_part_size", 0x40, 10485760);
	RegisterSetting(root, use_synctrash_folder, "use_synctrash_folder", 0x80, true);
	// Holds an int, 2, although the key starts like an on/off switch. Code that reads it has to
	// ask for an int.
	RegisterSetting(root, enable_core_dump, "enable_core_dump", 0x40, 2);
	RegisterSetting(root, large_block_allocator_per_worker_mb, "large_block_allocator.per_worker_mb", 0x140, 10);
	RegisterSetting(root, large_block_allocator_pool_min_kb, "large_block_allocator.pool_min_kb", 0x140, 2);
	RegisterSetting(root, large_block_allocator_pool_max_kb, "large_block_allocator.pool_max_kb", 0x140, 500);
	RegisterSetting(root, large_block_allocator_max_worker_count, "large_block_allocator.max_worker_count", 0x140, 100);
	// Two characters of text, not an empty string, so a test for emptiness does not recognize this
	// default.
	RegisterSetting(root, file_delay, "file_delay", 0x40, "{}"s);
	RegisterSetting(root, tunnel_recheck_interval, "tunnel_recheck_interval", 0x42, 10);
	RegisterSetting(root, tunnel_ping_interval, "tunnel_ping_interval", 0x42, 20);
	RegisterSetting(root, follow_symlinks, "follow_symlinks", 0x40, false);
	// The owner part of a Windows security descriptor in SDDL text form: "O:" followed by the
	// Everyone SID. The next two rows give the group part and a DACL marked as auto-inherited.
	// Each default keeps its own prefix, so the parts must not be given a second one when joined.
	RegisterSetting(root, default_usid, "default_usid", 0x240, "O:S-1-1-0"s);
	RegisterSetting(root, default_gsid, "default_gsid", 0x240, "G:S-1-1-0"s);
	RegisterSetting(root, default_sddl, "default_sddl", 0x240, "D:AI"s);
	RegisterSetting(root, default_uid, "default_uid", 0x240, 0);
	RegisterSetting(root, default_gid, "default_gid", 0x240, 0);
	RegisterSetting(root, default_uname, "default_uname", 0x240, ""s);
	RegisterSetting(root, default_gname, "default_gname", 0x240, ""s);
	// The mode is in decimal: 420 is octal 0644, since 6 * 64 + 4 * 8 + 4 = 420. Typing 644 here
	// would set different bits.
	RegisterSetting(root, default_file_perm, "default_file_perm", 0x240, 420);
	// 493 is octal 0755: 7 * 64 + 5 * 8 + 5 = 493. Compared with the file default, it adds the
	// execute bit for owner, group and others, which a directory needs in order to be entered.
	RegisterSetting(root, default_dir_perm, "default_dir_perm", 0x240, 493);
	RegisterSetting(root, net_lan_mask, "net.lan_mask", 0x42, ""s);
	RegisterSetting(root, sync_trash_ttl, "sync_trash_ttl", 0x40, 30);
	// Patterns are separated by "\n", and the last has none after it. An entry added behind
	// "Icon\r" needs a newline put between them, or the two become one name. Splitting must leave
	// the "\r" alone, since trimming whitespace would change the name being matched. The
	// std::string wrapper again keeps the array from selecting the bool overload.
	RegisterSetting(root, low_level_ignorelist, "low_level_ignorelist", 0x440, std::string(kLowLevelIgnoreList));
	RegisterSetting(root, create_ignorelist, "create_ignorelist", 0x40, true);
	RegisterSetting(root, max_file_size_for_versioning, "max_file_size_for_versioning", 0x40, 1000);
	RegisterSetting(root, shared_locks, "shared_locks", 0x80, false);
	RegisterSetting(root, shared_locks_server_peer, "shared_locks_server_peer", 0x40, ""s);
	RegisterSetting(root, shared_locks_sync_interval, "shared_locks_sync_interval", 0x40, 5);
	RegisterSetting(root, shared_locks_mc_listing_action_max_cache_age, "shared_locks_mc_listing_action_max_cache_age", 0x40, 0);
	RegisterSetting(root, shared_locks_ignore_list, "shared_locks_ignore_list", 0x480, ""s);
	RegisterSetting(root, shared_locks_merge_enabled, "shared_locks_merge_enabled", 0, true);
	RegisterSetting(root, shared_locks_lock_timeout, "shared_locks_lock_timeout", 0x80, 18000);
	RegisterSetting(root, shared_locks_drv_log_level, "shared_locks_drv_log_level", 0x80, 1);
	RegisterSetting(root, shared_locks_drv_log_filename, "shared_locks_drv_log_filename", 0x80, ""s);
	RegisterSetting(root, shared_locks_drv_log_buffer, "shared_locks_drv_log_buffer", 0x40, 0);
	RegisterSetting(root, shared_locks_allowed_access_when_no_server, "shared_locks_allowed_access_when_no_server", 0x40, 1);
	RegisterSetting(root, shared_locks_report_ro_lock_events, "shared_locks_report_ro_lock_events", 0x80, false);
	RegisterSetting(root, shared_locks_strict_access_checks, "shared_locks_strict_access_checks", 0x80, false);
	RegisterSetting(root, net_tls_require_mc_tokens, "net.tls.require_mc_tokens", 0x42, true);
	// This key has a dot after tss, while "tss_download_file_updates" near the end of the table
	// has an underscore.
	RegisterSetting(root, tss_file_version, "tss.file_version", 0x40, true);
	RegisterSetting(root, force_file_system_notifications, "force_file_system_notifications", 0x240, false);
	RegisterSetting(root, force_full_rescan_on_lost_file_events, "force_full_rescan_on_lost_file_events", 0x40, false);
	RegisterSetting(root, file_system_notifications_buffer_size, "file_system_notifications_buffer_size", 0x140, 512);
	RegisterSetting(root, file_system_notifications_use_system_watch_subtree, "file_system_notifications_use_system_watch_subtree", 0x140, true);
	RegisterSetting(root, sync_deletions, "sync_deletions", 0x140, true);
	RegisterSetting(root, transfer_job_remove_prefs_folder, "transfer_job_remove_prefs_folder", 0x40, false);
	RegisterSetting(root, allow_files_download, "allow_files_download", 0x40, true);
	RegisterSetting(root, allow_files_upload, "allow_files_upload", 0x40, true);
	RegisterSetting(root, fs_create_mutex_file, "fs_create_mutex_file", 0x240, true);
	RegisterSetting(root, fs_opplocks_enabled, "fs_opplocks_enabled", 0x40, true);
	RegisterSetting(root, wave_and_go_timeout, "wave_and_go_timeout", 0x40, 0);
	RegisterSetting(root, force_sequential_download, "force_sequential_download", 0x40, false);
	RegisterSetting(root, enable_network_notifications, "enable_network_notifications", 0x42, true);
	RegisterSetting(root, allow_server_trusted_cert_hostname, "allow_server_trusted_cert_hostname", 0x42, ""s);
	RegisterSetting(root, mc_ca_path, "mc_ca_path", 0x42, ""s);
	RegisterSetting(root, request_availability_interval, "request_availability_interval", 0x40, 60);
	RegisterSetting(root, agent_resources_update_interval, "agent_resources_update_interval", 0x40, 60);
	RegisterSetting(root, agent_status_update_interval, "agent_status_update_interval", 0x40, 5);
	RegisterSetting(root, agent_stats_update_interval, "agent_stats_update_interval", 0x40, 5);
	RegisterSetting(root, enable_drive_test_check, "enable_drive_test_check", 0x40, true);
	RegisterSetting(root, transfer_job_retain_file_hashes, "transfer_job_retain_file_hashes", 0x40, false);
	RegisterSetting(root, transfer_job_retain_file_hashes_metadata, "transfer_job_retain_file_hashes_metadata", 0x40, false);
	RegisterSetting(root, transfer_job_terminate_script_on_shutdown, "transfer_job_terminate_script_on_shutdown", 0x80, false);
	RegisterSetting(root, transfer_job_script_timeout_on_termination, "transfer_job_script_timeout_on_termination", 0x80, 60);
	RegisterSetting(root, gateway_cache_cleanup_interval, "gateway_cache_cleanup_interval", 0, 300);
	RegisterSetting(root, gateway_cache_entry_ttl, "gateway_cache_entry_ttl", 0, 3600);
	RegisterSetting(root, raft_hb_sec, "raft_hb_sec", 0, 7);
	RegisterSetting(root, ha_same_storage_check, "ha_same_storage_check", 0, true);
	RegisterSetting(root, gws_extra_file_copies, "gws_extra_file_copies", 0, 0);
	RegisterSetting(root, archive_cc_retry_interval, "archive_cc_retry_interval", 0, 3600);
	RegisterSetting(root, tss_download_file_updates, "tss_download_file_updates", 0, false);
	RegisterSetting(root, transfer_pre_move_retry_interval, "transfer_pre_move_retry_interval", 0, 60);
	RegisterSetting(root, peer_max_seed_queue_mb, "peer_max_seed_queue_mb", 0x40, 100);
}

// Either pointer may be null. A registered setting is asked first, with the overrides passed
// along; the overrides are read directly just when there is no settings object or it does not know
// the key. Without a usable value from either, the result is 0.
int32_t GetFSBridgeId(const TransferSettings* settings, const BencodedDict* overrides) {
	// The same text serves the id lookup and the dictionary lookup, so both paths agree on the
	// key. Being static, it is built once, on the first call.
	static const std::string kSettingName = "fs_bridge_id";
	int32_t t = 0;
	// A negative id stands for not found. Null settings are mapped to -1 so that both cases share
	// the fallback branch below.
	const int64_t id = settings ? settings->FindIdByName(kSettingName) : -1;
	if (id >= 0) {
		// The cast is sound because the branch has ruled out negative ids; -1 converted to
		// uint64_t would be a huge index.
		t = settings->GetIntOrOverride(static_cast<uint64_t>(id), overrides);
	} else if (overrides) {
		// A null entry means the key is absent from the dictionary, and t keeps its 0.
		if (const BencEntity* e = overrides->Get(kSettingName.c_str())) {
			// Both integer encodings are accepted, and other types are ignored rather than
			// converted: an integer 7 gives 7, while the text "7" leaves the result at 0.
			if (e->GetType() == BENC_INT || e->GetType() == BENC_BIGINT) t = static_cast<int32_t>(e->GetInt64(0));
		}
	}
	// A 0 can be the registered default, a stored 0 or the lack of any value; the caller can't
	// tell these apart.
	return t;
}

// Gathers the effective values that carry kTsFlagMustAgree into one dictionary and returns its
// serialized bytes. This is the encoded data itself, not a digest, so its length grows with the
// number of flagged settings. Changing a key, a flag or a default in the table can change the
// bytes even when no user has touched a setting.
ByteVector MustAgreeSettingsFingerprint(const TransferSettings& settings)
{
	BencodedDict dict;
	// Ids are visited in ascending order, so the values are written in the same sequence on each
	// call. An id at or above kNumSettings would not be visited, which means a new setting's id
	// must stay below that count to take part.
	for (uint64_t id = 0; id < TransferSettings::kNumSettings; ++id) {
		// May be null for an id without a value; such ids are skipped and leave no trace in the
		// result.
		const TS::BaseVal* value = settings.GetEffective(id);
		// The inner parentheses are required: != binds tighter than &, so without them the flags
		// would be masked with the result of the comparison, that is with 1. For flags 0x82 that
		// gives 0 whatever the mask is.
		if (value && (value->flags & kTsFlagMustAgree) != 0)
			value->WriteTo(dict);
	}
	// When no value is flagged, this is the encoding of an empty dictionary and not an empty byte
	// vector.
	return dict.SerializeToByteVector();
}
