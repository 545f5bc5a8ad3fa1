// The console's "advanced_settings": absolute for the settings layer,
// additive for the global preferences, and never allowed to change the
// storage path or whom the agent trusts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/state/SettingsFile.h"
#include "core/base/SuspendState.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "jqv/PolicySettings.h"
#include "jqv/ServerAddresses.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace policy_settings_test {

// Text that does not parse to a dictionary fails the test without stopping it and yields an empty
// dictionary. The type is tested before the cast, and the result is a copy, since value ends with
// this call.
BencodedDict Json(const std::string& text) {
    BencEntity value = BencJson::FromJson(text);
    EXPECT_EQ(value.GetType(), BENC_DICT) << text;
    return value.GetType() == BENC_DICT ? static_cast<const BencodedDict&>(value) : BencodedDict();
}

std::string Global(const char* name) { return FormatSettingValue(FindSettingId(name)); }

// Runs each case against a two-level settings tree: root_ carries the registered settings, and
// layer_ is the child that the console's dictionary changes. Apply parses the JSON and passes it
// on with layer_ and addresses_; a test then looks at the returned status, the layer, the global
// preferences through Global, and the log through LinesWith.
class PolicySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGlobalSettingsTable();
        // Each table ends with an entry that has no name. Every setting gets its default text
        // again, because a value written by an earlier test in this process, such as
        // send_statistics, would otherwise still be there and change the status that Apply
        // returns.
        for (uint32_t table = 0; table < kSettingsTableCount; ++table)
            for (uint32_t index = 0; g_settingsTables[table].entries[index].name; ++index) {
                const uint32_t id = MakeSettingId(table, index);
                SetSettingFromText(id, FormatSettingDefault(id).c_str());
            }
        CreateDebugOptions();
        // The path comes before the hooks and before saving is allowed, so that settings.dat is
        // written into the temporary directory. If it cannot be set, SetUp ends here and the test
        // body does not run.
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        RegisterGlobalSettingsHooks();
        AllowSettingsSave();
        RegisterTransferSettings(*root_);
        layer_ = TransferSettings::CreateChild(*root_);
        log_ = &LineCapture::ForTest(0xFFFFFFFFu);
        log_->Clear();
    }
    void TearDown() override {
        ResetSettingsFileForTesting();
        InitGlobalSettingsTable();
        SetStoragePath("");
    }

    // The target is built anew for each call, while layer_ and addresses_ last for the whole test.
    // That is what lets a second call find the values of the first and reset those it leaves out.
    uint32_t Apply(const std::string& json) {
        AdvancedSettingsTarget target{*layer_};
        target.addresses = &addresses_;
        target.client = this;
        target.stateName = "CONNECTED";
        target.policyId = 2;
        return ApplyAdvancedSettings(Json(json), target);
    }

    size_t LinesWith(const std::string& text) const {
        const auto& lines = log_->Lines();
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    testsupport::TempDir storage_{"policy-settings-"};
    std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> layer_;
    ServerAddresses addresses_;
    LineCapture* log_ = nullptr;
};

TEST_F(PolicySettingsTest, AnOmittedSettingReturnsToItsDefaultOnce) {
    EXPECT_EQ(Apply(R"({"agent_status_update_interval": 10, "folder_defaults.known_hosts": "127.0.0.1:4000"})"), 4u);
    EXPECT_EQ(layer_->Get<int>(tsid::agent_status_update_interval), 10);
    EXPECT_EQ(ReadReportIntervals(*layer_).status, 10);

    // The interval was left out: back to its default, logged once.
    EXPECT_EQ(Apply(R"({"folder_defaults.known_hosts": "127.0.0.1:4000"})"), 2u);
    // Get alone could not tell a reset from a stored 5; the missing own value does.
    EXPECT_FALSE(layer_->HasOwnValue(tsid::agent_status_update_interval));
    EXPECT_EQ(layer_->Get<int>(tsid::agent_status_update_interval), 5);
    EXPECT_EQ(Apply(R"({"folder_defaults.known_hosts": "127.0.0.1:4000"})"), 2u);
    // Counted over all three calls so far: the third also omits the interval, but finds nothing
    // left to reset.
    EXPECT_EQ(LinesWith("Reset advanced setting \"agent_status_update_interval\" to default value"), 1u);

    // An empty dictionary resets the rest; a network setting's reset asks for a refresh.
    EXPECT_EQ(Apply("{}"), 4u);
    EXPECT_FALSE(layer_->HasOwnValue(tsid::folder_defaults_known_hosts));
    EXPECT_EQ(layer_->Get<std::string>(tsid::folder_defaults_known_hosts), "");
}

// The rows build on each other: each dictionary repeats the keys before it, since a key left out
// would be reset and count as a change itself. So a row's status comes from its new key alone. The
// third row repeats the second and falls from 4 to 2, because lan_encrypt_data is already false.
TEST_F(PolicySettingsTest, StatusByWhatChanged) {
    struct Case {
        const char* json;
        uint32_t status;
    };
    const std::vector<Case> cases = {
        {R"({"agent_status_update_interval": 7})", 2},
        {R"({"agent_status_update_interval": 7, "lan_encrypt_data": false})", 4},
        {R"({"agent_status_update_interval": 7, "lan_encrypt_data": false})", 2},
        {R"({"agent_status_update_interval": 7, "lan_encrypt_data": false, "send_statistics": true})", 4},
        {R"({"agent_status_update_interval": 7, "lan_encrypt_data": false, "send_statistics": true,
             "mc_address": "10.0.0.9:8444"})", 4},
    };
    for (const Case& c : cases) EXPECT_EQ(Apply(c.json), c.status) << c.json;
    EXPECT_EQ(Global("send_statistics"), "true");
    EXPECT_EQ(addresses_.directAddress.GetText(), "10.0.0.9:8444");
    // A changed preference is saved.
    EXPECT_TRUE(testsupport::Exists(storage_ / "settings.dat"));
}

TEST_F(PolicySettingsTest, TrustAndRightsSettingsAreNeitherSetNorReset) {
    // A value of its own is needed here: it tells an ignored key, which leaves the path as it is,
    // from one that was reset.
    layer_->Set<std::string>(tsid::mc_ca_path, "/etc/console-ca.pem");
    EXPECT_EQ(Apply(R"({"mc_can_manage_name": true, "mc_restricted_access": true,
                        "allow_server_trusted_cert_hostname": "evil.example", "mc_ca_path": "/tmp/evil.pem",
                        "allow_untrusted_https": true})"),
              2u);
    for (const uint64_t id : {tsid::mc_can_manage_name, tsid::mc_restricted_access,
                              tsid::allow_server_trusted_cert_hostname})
        EXPECT_FALSE(layer_->HasOwnValue(id)) << layer_->GetName(id);
    EXPECT_EQ(layer_->Get<std::string>(tsid::mc_ca_path), "/etc/console-ca.pem");
    EXPECT_EQ(Global("allow_untrusted_https"), "false");
    EXPECT_EQ(LinesWith("'allow_untrusted_https'"), 1u);
    // Omitted, the locally set trust stays too.
    Apply("{}");
    EXPECT_EQ(layer_->Get<std::string>(tsid::mc_ca_path), "/etc/console-ca.pem");
}

TEST_F(PolicySettingsTest, ConsolePortZeroIsDroppedOnlyWhileNoPortIsConfigured) {
    struct Case {
        const char* configured;
        const char* json;
        const char* port;
    };
    const std::vector<Case> cases = {
        {"0", R"({"bind_port": 0})", "0"},
        {"0", R"({"bind_port": "0"})", "0"},
        {"0", R"({"bind_port": 4100})", "4100"},
        {"5000", R"({"bind_port": 4200})", "4200"},
    };
    for (const Case& c : cases) {
        // Written straight into the table, so no row depends on the port that the row before it
        // left; without this the last row would start from 4100 instead of 5000.
        ASSERT_TRUE(SetSettingFromText(FindSettingId("bind_port"), c.configured));
        log_->Clear();
        Apply(c.json);
        EXPECT_EQ(Global("bind_port"), c.port) << c.json;
        // A dropped zero leaves no trace: with 0 configured and 0 or "0" sent, not even a log line
        // names the key.
        if (std::string(c.port) == "0") {
            EXPECT_EQ(LinesWith("\"bind_port\""), 0u) << c.json;
        }
    }
}

TEST_F(PolicySettingsTest, EmptyFusePrefixAndStoragePathAreIgnored) {
    ASSERT_TRUE(SetSettingFromText(FindSettingId("folders_storage_path"), storage_.path().c_str()));
    // Sets the prefix that the next call must leave alone: the empty value there neither
    // overwrites it nor counts as an omission that resets it.
    Apply(R"({"fs_fuse_storage_prefix": "/mnt/od"})");
    Apply(R"({"fs_fuse_storage_prefix": "", "folders_storage_path": "/tmp/elsewhere"})");
    EXPECT_EQ(layer_->Get<std::string>(tsid::fs_fuse_storage_prefix), "/mnt/od");
    EXPECT_EQ(LinesWith("FS_FUSE_STORAGE_PREFIX shouldn't be empty, empty value will be ignored"), 1u);
    EXPECT_EQ(Global("folders_storage_path"), storage_.path());
}

TEST_F(PolicySettingsTest, BadKeysAndValuesAreLoggedAndTheOthersApplied) {
    // The last argument makes the value read-only, as the logged "is RO" shows; the console's 3
    // therefore does not replace 99.
    layer_->Set<int>(tsid::agent_stats_update_interval, 99, true);
    Apply(R"({"no_such_setting": 1, "agent_status_update_interval": [1, 2], "agent_stats_update_interval": 3,
              "agent_resources_update_interval": 17})");
    EXPECT_EQ(LinesWith("Settings: invalid option key name: \"no_such_setting\""), 1u);
    EXPECT_EQ(LinesWith("Can't apply advanced setting 'agent_status_update_interval'"), 1u);
    EXPECT_EQ(LinesWith("\"agent_stats_update_interval\" is RO"), 1u);
    const ReportIntervals intervals = ReadReportIntervals(*layer_);
    EXPECT_EQ(intervals.status, 5);
    EXPECT_EQ(intervals.stats, 99);
    // 17 arrives although three other keys of the same dictionary were refused.
    EXPECT_EQ(intervals.resources, 17);
}

TEST_F(PolicySettingsTest, LoggerMaskSetsTheDebugMask) {
    Apply(R"({"logger_mask": 255})");
    // 255 is 0xFF; the mask that results lacks the bit 0x10.
    EXPECT_EQ(GetDebugOptions()->GetLogMask(), 0xEFu);
}

}  // namespace policy_settings_test

namespace policy_settings_pause_test {

// Unlike the fixture above, this one creates a SyncManager, because the pause it checks is state
// of the core. The base fixture is set up first and torn down last, with the manager living in
// between.
class PolicySettingsPauseTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        InitGlobalSettingsTable();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        SyncManager::Create();
        RegisterTransferSettings(*root_);
        layer_ = TransferSettings::CreateChild(*root_);
    }
    void TearDown() override {
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    bool PausedByUser() {
        CoreLockGuard lock;
        return SyncManager::syncManager->GetPauseState().Has(SuspendState::kUserPause);
    }

    testsupport::TempDir storage_{"policy-settings-pause-"};
    std::string previousStorage_;
    std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> layer_;
};

TEST_F(PolicySettingsPauseTest, AUserPauseIsLiftedOnlyWhenTheUiMayNotPause) {
    {
        CoreLockGuard lock;
        SyncManager::syncManager->Pause(SuspendState::kUserPause, 0);
    }
    ASSERT_TRUE(PausedByUser());
    // The order matters: the pause set above must outlast the first case, and the second then
    // lifts it. The other way round, the case that expects a pause would find none left.
    for (const auto& [json, paused] : {std::pair{R"({"allow_pause_from_ui": true})", true},
                                       std::pair{R"({"allow_pause_from_ui": false})", false}}) {
        AdvancedSettingsTarget target{*layer_};
        target.core = SyncManager::syncManager;
        {
            CoreLockGuard lock;
            ApplyAdvancedSettings(policy_settings_test::Json(json), target);
        }
        EXPECT_EQ(PausedByUser(), paused) << json;
    }
}

}  // namespace policy_settings_pause_test
