#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/state/config/AdvancedSettings.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"

using ::testing::Contains;

namespace {

class AdvancedSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGlobalSettingsTable();
        AdvancedSettings::GetInstance().ClearQueue();
        CreateDebugOptions();
        TakeNewLogTexts();
    }
    void TearDown() override {
        AdvancedSettings::GetInstance().ClearQueue();
        InitGlobalSettingsTable();
    }
    static bool Has(const std::vector<uint32_t>& ids, const char* name) {
        return std::find(ids.begin(), ids.end(), FindSettingId(name)) != ids.end();
    }
    AdvancedSettings& adv = AdvancedSettings::GetInstance();
};

TEST_F(AdvancedSettingsTest, SettableAndListedFollowTheFlags) {
    struct Case {
        const char* name;
        bool settable;
        bool listed;
    };
    const Case cases[] = {
        {"profiler_enabled", true, true},  // advanced
        {"check_update", true, false},     // managed only
        {"install_time", false, false},    // neither
        {"webui.port", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Has(adv.SettableIds(), c.name), c.settable) << c.name;
        EXPECT_EQ(Has(adv.ListedIds(), c.name), c.listed) << c.name;
        EXPECT_EQ(adv.IsAdvancedSetting(c.name), c.settable) << c.name;
    }
    // Table order: ids only grow.
    EXPECT_TRUE(std::is_sorted(adv.SettableIds().begin(), adv.SettableIds().end()));
    EXPECT_EQ(adv.GetAdvancedSettingType("profiler_enabled"), int32_t(kSettingBool));
    EXPECT_EQ(adv.GetAdvancedSettingType("log_ttl"), int32_t(kSettingInt32));
    EXPECT_EQ(adv.GetAdvancedSettingType("install_time"), -1);
    EXPECT_EQ(adv.GetAdvancedSettingType(nullptr), -1);
}

TEST_F(AdvancedSettingsTest, QueueChecksNameAndType) {
    EXPECT_TRUE(adv.QueueBool("profiler_enabled", true));
    EXPECT_FALSE(adv.QueueBool("log_ttl", true));  // not a bool record
    EXPECT_FALSE(adv.QueueBool("install_time", true));
    EXPECT_TRUE(adv.QueueInt("log_ttl", -3));
    EXPECT_FALSE(adv.QueueInt("no.such", 1));
    EXPECT_TRUE(adv.QueueString("tracker_mode", "lb"));
    EXPECT_FALSE(adv.QueueString("install_time", "1"));
    using Q = std::vector<AdvancedSettings::QueuedValue>;
    EXPECT_EQ(adv.Queue(), (Q{{FindSettingId("profiler_enabled"), "1"},
                              {FindSettingId("log_ttl"), "-3"},
                              {FindSettingId("tracker_mode"), "lb"}}));
}

TEST_F(AdvancedSettingsTest, ApplySetsValuesReadOnlyAndKeepsTheQueue) {
    const uint32_t id = FindSettingId("profiler_enabled");
    ASSERT_TRUE(adv.QueueBool("profiler_enabled", true));
    ASSERT_TRUE(adv.QueueInt("log_ttl", 10));
    ASSERT_TRUE(adv.QueueInt("log_ttl", 20));  // the later value wins
    adv.Apply();
    EXPECT_EQ(g_coreSettings.profiler_enabled, 1);
    EXPECT_TRUE(IsSettingReadOnlyByName("profiler_enabled"));
    EXPECT_EQ(g_coreSettings.log_ttl, 20);
    EXPECT_TRUE(IsSettingReadOnlyByName("log_ttl"));
    EXPECT_EQ(adv.Queue().size(), 3u);

    // Applying again sets the queued values again.
    g_coreSettings.profiler_enabled = 0;
    adv.Apply();
    EXPECT_EQ(GetBoolSetting(id), 1);
}

TEST_F(AdvancedSettingsTest, RefusedValueIsLoggedAndLeftAlone) {
    ASSERT_TRUE(SetSettingFromText(FindSettingId("peer_expiration_days"), "5"));
    ASSERT_TRUE(adv.QueueInt("peer_expiration_days", -1));
    adv.Apply();
    EXPECT_EQ(g_coreSettings.peer_expiration_days, 5);
    EXPECT_FALSE(IsSettingReadOnlyByName("peer_expiration_days"));
    EXPECT_THAT(TakeNewLogTexts(),
                Contains("AdvancedSettings: Ignored invalid value \"-1\" for \"peer_expiration_days\". "
                         "Current value is \"5\""));
}

}  // namespace
