#include "settings/TransferSettingsRegistry.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include "util/bencode/bencoding.h"

namespace {

using TS = TransferSettings;
using namespace std::chrono_literals;

static_assert(tsid::tunnel_compress_stream == 0);
static_assert(tsid::async_io == 119);
static_assert(tsid::peer_max_seed_queue_mb == TS::kNumSettings - 1);

std::shared_ptr<TS> MakeRegisteredRoot()
{
	auto root = std::make_shared<TS>(nullptr);
	RegisterTransferSettings(*root);
	return root;
}

std::vector<std::string> Split(const std::string& s, char sep)
{
	std::vector<std::string> out;
	std::stringstream in(s);
	for (std::string part; std::getline(in, part, sep);)
		out.push_back(part);
	return out;
}

TEST(FolderSettingsRegistry, EveryIdHasOneNamedTypedValue)
{
	auto root = MakeRegisteredRoot();
	constexpr uint32_t kKnownBits = 0x1 | 0x2 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800;
	std::set<std::string> names;
	std::map<std::type_index, int> perType;
	for (uint64_t id = 0; id < TS::kNumSettings; ++id) {
		SCOPED_TRACE(id);
		ASSERT_TRUE(root->HasValue(id));
		const TS::BaseVal* v = root->GetEffective(id);
		EXPECT_EQ(v->id, id);
		ASSERT_FALSE(v->name.empty());
		EXPECT_TRUE(names.insert(v->name).second) << "duplicate name " << v->name;
		EXPECT_EQ(root->FindIdByName(v->name), int64_t(id));
		EXPECT_EQ(v->flags & 1u, 1u);
		EXPECT_EQ(v->flags & ~kKnownBits, 0u) << std::hex << v->flags;
		EXPECT_EQ(v->ro, id == tsid::async_io ? 1 : 0);
		++perType[std::type_index(root->GetType(id))];
	}
	EXPECT_FALSE(root->HasValue(TS::kNumSettings));
	EXPECT_EQ(root->GetType(TS::kNumSettings), typeid(TS::UnknownKeyType));

	// Every value has one of the six types, in the table's proportions.
	EXPECT_EQ(perType[typeid(bool)], 107);
	EXPECT_EQ(perType[typeid(int)], 178);
	EXPECT_EQ(perType[typeid(double)], 5);
	EXPECT_EQ(perType[typeid(std::string)], 41);
	EXPECT_EQ(perType[typeid(TS::StringList)], 2);
	EXPECT_EQ(perType[typeid(TS::Duration)], 5);
	EXPECT_EQ(perType.size(), 6u);
}

using Default = std::variant<bool, int, double, std::string, TS::StringList, TS::Duration>;

struct Spot {
	uint64_t id;
	const char* name;
	Default def;
	uint32_t flags;  // as stored, with bit 0x1
};

TEST(FolderSettingsRegistry, SpotChecks)
{
	const Spot kSpots[] = {
		{tsid::tunnel_compress_stream, "tunnel_compress_stream", false, 0x83},
		{tsid::tunnel_protocols, "tunnel_protocols", std::string("utp;utp2;utp3;tcp;proxy;proxy_utp3;inproc"), 0x83},
		{tsid::posix_fs_acl_mode, "posix_fs_acl_mode", 0, 0xA01},
		{tsid::transfer_job_exact_timestamps, "transfer_job_exact_timestamps", -1, 0x41},
		{tsid::direct_torrent_mem_limit, "direct_torrent_mem_limit", 536870912, 0x81},
		{tsid::disk_worker_pool_size, "disk_worker_pool_size", 4, 0x181},
		{tsid::convert_8_3_names, "convert_8.3_names", false, 0x101},
		{tsid::db_journal_mode, "db_journal_mode", std::string("WAL"), 0x101},
		{tsid::normalize_unicode_paths, "normalize_unicode_paths", true, 0xA81},
		{tsid::peer_pending_lowat, "peer_pending_lowat", 0.8, 0x1},
		{tsid::peer_queue_factor, "peer_queue_factor", 2.0, 0x1},
		{tsid::net_default_timeout, "net_default_timeout", 30, 0x1},
		{tsid::system_native_placeholders_sync_root_name, "system_native_placeholders_sync_root_name",
		 std::string("Orvanti Quorbel Agent!S-1-1-0!AllFolders"), 0x241},
		{tsid::async_io, "async_io", false, 0x101},
		{tsid::allowed_peers, "allowed_peers", TS::StringList{}, 0x43},
		{tsid::fs_fuse_mount_options, "fs_fuse_mount_options",
		 std::string("-ofsname=orvantifs -odefault_permissions -oauto_unmount -oallow_other"), 0x41},
		{tsid::fs_fat_patterns, "fs_fat_patterns", std::string(""), 0x581},
		{tsid::net_utp3_expected_send_duration, "net.utp3.expected_send_duration", TS::Duration(1ms), 0x43},
		{tsid::net_utp3_max_speed_diff, "net.utp3.max_speed_diff", 0.1, 0x43},
		{tsid::net_utp3_rtt_track_period_usec, "net.utp3.rtt_track_period_usec", TS::Duration(5000ms), 0x43},
		{tsid::net_utp3_max_expected_rtt_ms, "net.utp3.max_expected_rtt_ms", TS::Duration(4000ms), 0x43},
		{tsid::net_speed_hard_limit_kbps, "net.speed_hard_limit_kbps", 1300000, 0x43},
		{tsid::net_utp3_multiport_ports, "net.utp3.multiport.ports", std::string(""), 0x43},
		{tsid::proxy_server_local_addrs, "proxy_server_local_addrs", TS::StringList{}, 0x43},
		{tsid::file_delay, "file_delay", std::string("{}"), 0x41},
		{tsid::default_usid, "default_usid", std::string("O:S-1-1-0"), 0x241},
		{tsid::low_level_ignorelist, "low_level_ignorelist",
		 std::string(".sync\n.fsprobe*\ntransfer_job_commit\nroot_acl_entry\n*.!sync\n*.qvm\n.sync.*\nIcon\r"), 0x441},
		{tsid::shared_locks_ignore_list, "shared_locks_ignore_list", std::string(""), 0x481},
		{tsid::peer_max_seed_queue_mb, "peer_max_seed_queue_mb", 100, 0x41},
	};
	auto root = MakeRegisteredRoot();
	for (const Spot& s : kSpots) {
		SCOPED_TRACE(s.name);
		EXPECT_EQ(root->GetName(s.id), s.name);
		EXPECT_EQ(root->GetEffective(s.id)->flags, s.flags);
		std::visit(
			[&](const auto& want) {
				using T = std::decay_t<decltype(want)>;
				ASSERT_EQ(root->GetType(s.id), typeid(T));
				EXPECT_EQ(root->Get<T>(s.id), want);
			},
			s.def);
	}
}

TEST(FolderSettingsRegistry, DownloadBlockListIsOneSemicolonSeparatedText)
{
	auto root = MakeRegisteredRoot();
	const std::string list = root->Get<std::string>(tsid::fs_fuse_download_block_list);
	const auto parts = Split(list, ';');
	const std::vector<std::string> want = {"tracker-miner-fs", "baloo_file", "updatedb", "plocate",
	                                       "gvfsd-metadata",   "tumblerd",   "quorbel-agent"};
	EXPECT_EQ(parts, want);
	EXPECT_NE(list.back(), ';');
}

TEST(FolderSettingsRegistry, AsyncIoCannotBeEnabledInAnyLayer)
{
	auto root = std::make_shared<TS>(nullptr);
	auto config = TS::CreateChild(*root);
	auto folder = TS::CreateChild(*config);
	// An own value sitting in a descendant before registration is swept away.
	folder->Register(std::make_unique<TS::TypedVal<bool>>(tsid::async_io, "async_io", 0x100, true));
	RegisterTransferSettings(*root);

	EXPECT_FALSE(folder->HasValue(tsid::async_io));
	EXPECT_FALSE(folder->Get<bool>(tsid::async_io));
	EXPECT_EQ(root->GetEffective(tsid::async_io)->ro, 1);

	EXPECT_FALSE(folder->Set<bool>(tsid::async_io, true));
	EXPECT_FALSE(config->SetFromString(tsid::async_io, "true"));
	EXPECT_FALSE(root->Set<bool>(tsid::async_io, true));
	EXPECT_FALSE(root->Reset(tsid::async_io));
	EXPECT_FALSE(folder->Get<bool>(tsid::async_io));
	EXPECT_FALSE(config->HasValue(tsid::async_io));
}

TEST(FolderSettingsRegistry, RegisteringAgainRestoresEveryDefault)
{
	auto root = MakeRegisteredRoot();
	auto folder = TS::CreateChild(*root);
	ASSERT_TRUE(root->Set<int>(tsid::net_default_timeout, 60));
	ASSERT_TRUE(root->Set<std::string>(tsid::db_journal_mode, "DELETE", true));
	ASSERT_TRUE(root->SetFromString(tsid::net_utp3_max_expected_rtt_ms, "10"));
	ASSERT_TRUE(folder->Set<int>(tsid::net_http_timeout, 5));
	// A stray value of the wrong type in a registered slot.
	root->Register(std::make_unique<TS::TypedVal<int>>(tsid::peer_pending_lowat, "junk", 0, 1));

	RegisterTransferSettings(*root);

	EXPECT_EQ(root->Get<int>(tsid::net_default_timeout), 30);
	EXPECT_EQ(root->Get<std::string>(tsid::db_journal_mode), "WAL");
	EXPECT_EQ(root->GetEffective(tsid::db_journal_mode)->ro, 0);
	EXPECT_EQ(root->Get<TS::Duration>(tsid::net_utp3_max_expected_rtt_ms), 4000ms);
	EXPECT_EQ(root->GetName(tsid::peer_pending_lowat), "peer_pending_lowat");
	EXPECT_EQ(root->Get<double>(tsid::peer_pending_lowat), 0.8);
	EXPECT_EQ(root->GetEffective(tsid::async_io)->ro, 1);
	// Folders keep their own values; only the defaults are renewed.
	EXPECT_EQ(folder->Get<int>(tsid::net_http_timeout), 5);
	EXPECT_EQ(folder->Get<int>(tsid::net_default_timeout), 30);
}

TEST(FolderSettingsRegistry, FolderLayerReadsRegisteredDefaults)
{
	auto root = MakeRegisteredRoot();
	auto config = TS::CreateChild(*root);
	auto folder = TS::CreateChild(*config);

	EXPECT_EQ(folder->Get<int>(tsid::net_default_timeout), 30);
	EXPECT_EQ(folder->Get<double>(tsid::peer_pending_lowat), 0.8);
	EXPECT_EQ(folder->Get<TS::Duration>(tsid::net_utp3_max_expected_rtt_ms), 4000ms);
	EXPECT_EQ(folder->Get<std::string>(tsid::transfer_job_prefs_folder_name), ".sync");
	EXPECT_TRUE(folder->Get<TS::StringList>(tsid::allowed_peers).empty());
	EXPECT_TRUE(folder->Get<bool>(tsid::lan_encrypt_data));
	EXPECT_FALSE(folder->IsOverridden(tsid::net_default_timeout));
	EXPECT_EQ(folder->GetName(100), "net_default_timeout");
	EXPECT_EQ(folder->GetName(337), "peer_max_seed_queue_mb");
	EXPECT_EQ(folder->FindIdByName("net.utp3.max_expected_rtt_ms"), int64_t(tsid::net_utp3_max_expected_rtt_ms));

	// A folder's own value starts from the default and leaves the root alone.
	ASSERT_TRUE(folder->SetFromString(tsid::net_utp3_max_expected_rtt_ms, "2500"));
	ASSERT_TRUE(folder->SetFromString(tsid::allowed_peers, "[\"a\",\"b\"]"));
	EXPECT_EQ(folder->Get<TS::Duration>(tsid::net_utp3_max_expected_rtt_ms), 2500ms);
	EXPECT_EQ(folder->Get<TS::StringList>(tsid::allowed_peers), (TS::StringList{"a", "b"}));
	EXPECT_EQ(folder->GetEffective(tsid::allowed_peers)->flags, 0x43u);
	EXPECT_EQ(root->Get<TS::Duration>(tsid::net_utp3_max_expected_rtt_ms), 4000ms);
	ASSERT_TRUE(folder->Reset(tsid::net_utp3_max_expected_rtt_ms));
	EXPECT_EQ(folder->Get<TS::Duration>(tsid::net_utp3_max_expected_rtt_ms), 4000ms);
}

TEST(FolderSettingsRegistry, HelperReplacesSlotWithFreshWritableValue)
{
	auto root = std::make_shared<TS>(nullptr);
	root->Register(std::make_unique<TS::TypedVal<int>>(7, "old", 0x100, 3));
	root->Set<int>(7, 4, true);
	RegisterSetting(*root, 7, "fresh", 0x200, std::string("x"));
	const TS::BaseVal* v = root->GetEffective(7);
	EXPECT_EQ(v->name, "fresh");
	EXPECT_EQ(v->flags, 0x201u);
	EXPECT_EQ(v->ro, 0);
	EXPECT_EQ(root->Get<std::string>(7), "x");
	EXPECT_TRUE(root->Set<std::string>(7, "y"));
}

// The bridge id is looked up by name, so a layer that registers it under
// another id still answers.
std::shared_ptr<TS> FolderWithBridgeId(int bridgeId)
{
	constexpr uint64_t kBridgeIdSetting = 3;
	auto root = std::make_shared<TS>(nullptr);
	root->Register(std::make_unique<TS::TypedVal<int>>(1, "other_setting", 0, 4));
	root->Register(std::make_unique<TS::TypedVal<int>>(kBridgeIdSetting, "fs_bridge_id", 0, 0));
	auto folder = TS::CreateChild(*root);
	folder->Set<int>(kBridgeIdSetting, bridgeId);
	// The child keeps its parent alive.
	return folder;
}

TEST(FolderSettingsRegistry, BridgeIdFromSettingsOrOverrideDictionary)
{
	EXPECT_EQ(GetFSBridgeId(FolderWithBridgeId(6).get()), 6);
	EXPECT_EQ(GetFSBridgeId(FolderWithBridgeId(-1).get()), -1);

	const auto settings = FolderWithBridgeId(0);
	BencodedDict overrides;
	overrides.InsertInt("fs_bridge_id", 8);
	EXPECT_EQ(GetFSBridgeId(settings.get(), &overrides), 8);
	BencodedDict unrelated;
	unrelated.InsertInt("other_setting", 8);
	EXPECT_EQ(GetFSBridgeId(settings.get(), &unrelated), 0);
	// Without registered settings the override still counts.
	EXPECT_EQ(GetFSBridgeId(nullptr, &overrides), 8);
	EXPECT_EQ(GetFSBridgeId(nullptr), 0);
}

}  // namespace
