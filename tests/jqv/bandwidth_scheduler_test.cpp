// The weekly bandwidth schedule on a real core: the rates, switches and
// pause it applies hour by hour of the local clock (a test clock and a time
// zone of the test's own), its rule sets as the console and the user give
// them, and its entry in sync.dat across a restart of the core.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/base/SuspendState.h"
#include "core/state/config/SyncConfig.h"
#include "settings/GlobalSettings.h"
#include "core/state/SettingsFile.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/LineCapture.h"
#include "jqv/BandwidthScheduler.h"
#include "jqv/ManagementClient.h"
#include "support/ScopedTimeZone.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace {

using Limits = BandwidthScheduler::Limits;

// Three hours east of UTC, no daylight saving: the hours the scheduler sees
// are not those of UTC.
constexpr char kTestZone[] = "XST-3";

BencodedList ScheduleRulesFromJson(const std::string& json) {
    BencEntity value = BencJson::FromJson(json);
    EXPECT_EQ(value.GetType(), BENC_LIST) << json;
    return value.GetType() == BENC_LIST ? static_cast<BencodedList&&>(value) : BencodedList();
}

BencodedDict ScheduleDictFromJson(const std::string& json) {
    BencEntity value = BencJson::FromJson(json);
    EXPECT_EQ(value.GetType(), BENC_DICT) << json;
    return value.GetType() == BENC_DICT ? static_cast<BencodedDict&&>(value) : BencodedDict();
}

std::string ScheduleRulesJson(const BandwidthScheduler& scheduler, BandwidthScheduler::RuleSet set) {
    BencodedList rules;
    scheduler.GetRules(rules, set);
    return BencToJson(rules);
}

class BandwidthSchedulerTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        savedDown_ = g_coreSettings.max_dl_rate;
        savedUp_ = g_coreSettings.max_ul_rate;
        StartCore();
        scheduler_ = std::make_unique<BandwidthScheduler>(core_->GetSuspendControl(), [this] { return now_; });
        SetLocal(14, 10);
    }
    void TearDown() override {
        if (core_ != nullptr) Locked([&] {
                core_->Resume(SuspendState::kBandwidthScheduler);
                if (core_->GetSuspendControl().UploadsOff()) core_->SetUploadsOff(false);
                if (core_->GetSuspendControl().DownloadsOff()) core_->SetDownloadsOff(false);
                return true;
            });
        scheduler_.reset();
        CoreFoldersFixture::TearDown();
        g_coreSettings.max_dl_rate = savedDown_;
        g_coreSettings.max_ul_rate = savedUp_;
    }

    // The test clock at a local time of December 2026 (the 14th is a Monday).
    void SetLocal(int dayOfMonth, int hour) {
        tm local{};
        local.tm_year = 2026 - 1900;
        local.tm_mon = 11;
        local.tm_mday = dayOfMonth;
        local.tm_hour = hour;
        local.tm_isdst = -1;
        now_ = static_cast<int64_t>(mktime(&local));
    }
    void Tick() {
        Locked([&] {
            scheduler_->SecondsTick();
            return true;
        });
    }
    void SetRules(BandwidthScheduler::RuleSet set, const std::string& json, bool* changed = nullptr) {
        bool ignored = false;
        EXPECT_EQ(scheduler_->SetRules(set, ScheduleRulesFromJson(json), changed != nullptr ? changed : &ignored), 0);
    }
    static void SetRates(int32_t down, int32_t up) {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.max_dl_rate = down;
        g_coreSettings.max_ul_rate = up;
    }
    // max_dl_rate, max_ul_rate.
    static Limits Rates() {
        SettingsLockGuard lock(GetSettingsLock());
        return {g_coreSettings.max_dl_rate, g_coreSettings.max_ul_rate};
    }
    bool PausedByScheduler() {
        return Locked([&] { return core_->GetPauseState().Has(SuspendState::kBandwidthScheduler); });
    }
    // The core's effective rates, as the console reads them.
    Limits Effective() {
        return Locked([&] { return Limits{core_->GetDownloadLimit(), core_->GetUploadLimit()}; });
    }

    testsupport::ScopedTimeZone zone_{kTestZone};
    int64_t now_ = 0;
    std::unique_ptr<BandwidthScheduler> scheduler_;
    int32_t savedDown_ = 0;
    int32_t savedUp_ = 0;
};

TEST_F(BandwidthSchedulerTest, ConsoleRuleHoldsInItsLocalHoursAndTheUserGlobalsOutside) {
    SetRates(0, 0);
    scheduler_->Load(nullptr);
    scheduler_->SetGlobalDownloadLimit(300, BandwidthScheduler::kUser);
    SetRules(BandwidthScheduler::kConsole, R"([{"day":0,"start":9,"end":17,"down_limit":100,"up_limit":50}])");

    // Monday 10:00 here is 07:00 in UTC, outside the rule's hours there.
    SetLocal(14, 10);
    Tick();
    EXPECT_EQ(Rates(), (Limits{100, 50}));
    EXPECT_EQ(Effective(), (Limits{100, 50}));

    SetLocal(14, 17);
    Tick();
    EXPECT_EQ(Rates(), (Limits{300, 0}));
    EXPECT_EQ(Effective(), (Limits{300, -1}));

    // The same hour of Tuesday has no rule either.
    SetLocal(15, 10);
    Tick();
    EXPECT_EQ(Rates(), (Limits{300, 0}));
}

TEST_F(BandwidthSchedulerTest, BothDirectionsStoppedPauseTheCoreUntilTheNextHour) {
    SetRules(BandwidthScheduler::kConsole, R"([{"day":0,"start":10,"end":11,"down_limit":0,"up_limit":0}])");
    SetLocal(14, 10);
    Tick();
    EXPECT_TRUE(PausedByScheduler());
    EXPECT_EQ(Effective(), (Limits{0, 0}));

    // Ticks within the hour change nothing.
    now_ += 59;
    Tick();
    EXPECT_TRUE(PausedByScheduler());

    SetLocal(14, 11);
    Tick();
    EXPECT_FALSE(PausedByScheduler());
    EXPECT_FALSE(Locked([&] { return core_->GetSuspendControl().UploadsOff(); }));
    EXPECT_FALSE(Locked([&] { return core_->GetSuspendControl().DownloadsOff(); }));
}

TEST_F(BandwidthSchedulerTest, StoppedUploadKeepsItsRate) {
    SetRates(0, 70);
    SetRules(BandwidthScheduler::kConsole, R"([{"day":0,"start":0,"end":24,"down_limit":200,"up_limit":0}])");
    Tick();
    EXPECT_EQ(Rates(), (Limits{200, 70}));
    EXPECT_TRUE(Locked([&] { return core_->GetSuspendControl().UploadsOff(); }));
    EXPECT_FALSE(Locked([&] { return core_->GetSuspendControl().DownloadsOff(); }));
    EXPECT_FALSE(PausedByScheduler());
    EXPECT_EQ(Effective(), (Limits{200, 0}));
}

TEST(BandwidthSchedulerCombine, UserAndConsoleLimits) {
    struct Case {
        int32_t user;
        int32_t console;
        int32_t combined;
    };
    const Case cases[] = {
        {300, 100, 100}, {100, 300, 100}, {0, 100, 0}, {100, 0, 0}, {-1, 100, 100}, {100, -1, 100}, {-1, -1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BandwidthScheduler::Combine(c.user, c.console), c.combined) << c.user << " and " << c.console;
}

TEST_F(BandwidthSchedulerTest, UserGlobalStopCombinesWithConsoleHours) {
    // A stored user global of 0 stops the direction once a rule set is on.
    scheduler_->Load(&static_cast<const BencEntity&>(
        ScheduleDictFromJson(R"({"user":{"enabled":0,"global_up":-1,"global_down":0,"rules":[]},"mc":{}})")));
    SetRules(BandwidthScheduler::kConsole, R"([{"day":0,"start":0,"end":24,"down_limit":100,"up_limit":40}])");
    Tick();
    EXPECT_TRUE(Locked([&] { return core_->GetSuspendControl().DownloadsOff(); }));
    EXPECT_EQ(Effective(), (Limits{0, 40}));
}

TEST_F(BandwidthSchedulerTest, WithoutRuleSetsGlobalZeroMeansUnlimitedAndStopsNothing) {
    SetRates(500, 500);
    scheduler_->Load(&static_cast<const BencEntity&>(
        ScheduleDictFromJson(R"({"user":{"enabled":0,"global_up":0,"global_down":0},"mc":{"global_up":-1}})")));
    Tick();
    EXPECT_EQ(Rates(), (Limits{0, 0}));
    EXPECT_EQ(Effective(), (Limits{-1, -1}));
    EXPECT_FALSE(PausedByScheduler());
}

TEST_F(BandwidthSchedulerTest, DisablingTheConsoleSetLiftsItsLimitsAtOnce) {
    SetRules(BandwidthScheduler::kConsole, R"([{"day":0,"start":0,"end":24,"down_limit":0,"up_limit":0}])");
    Tick();
    ASSERT_TRUE(PausedByScheduler());
    Locked([&] {
        scheduler_->DisableRules(BandwidthScheduler::kConsole);
        return true;
    });
    EXPECT_FALSE(scheduler_->IsEnabled(BandwidthScheduler::kConsole));
    EXPECT_FALSE(PausedByScheduler());
    EXPECT_EQ(Effective(), (Limits{-1, -1}));
}

TEST_F(BandwidthSchedulerTest, RulesAreMergedWhenReadAndHourlyWhenSaved) {
    SetRules(BandwidthScheduler::kUser,
             R"([{"day":2,"start":9,"end":17,"down_limit":100,"up_limit":50},
                 {"day":6,"start":23,"end":24,"down_limit":-1,"up_limit":5}])");
    EXPECT_EQ(ScheduleRulesJson(*scheduler_, BandwidthScheduler::kUser),
              R"([{"day":2,"down_limit":100,"end":17,"start":9,"up_limit":50},)"
              R"({"day":6,"down_limit":-1,"end":24,"start":23,"up_limit":5}])");
    EXPECT_EQ(ScheduleRulesJson(*scheduler_, BandwidthScheduler::kConsole), "[]");

    BencodeWriter out;
    scheduler_->Save(out);
    std::string expected = "d4:userd7:enabledi1e9:global_upi-1e11:global_downi-1e5:rulesl";
    for (int hour = 9; hour < 17; ++hour)
        expected += "d3:dayi2e5:starti" + std::to_string(hour) + "e3:endi" + std::to_string(hour + 1) +
                    "e10:down_limiti100e8:up_limiti50ee";
    expected += "d3:dayi6e5:starti23e3:endi24e10:down_limiti-1e8:up_limiti5ee";
    expected += "ee2:mcd7:enabledi0e9:global_upi-1e11:global_downi-1e5:rulesleee";
    const ByteVector& bytes = out.Bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

TEST_F(BandwidthSchedulerTest, RulesOutsideTheTableAreSkippedWithALogLine) {
    struct Case {
        const char* name;
        const char* rules;
        bool changed;
        const char* kept;
        int logged;
    };
    const Case cases[] = {
        {"day 7", R"([{"day":7,"start":0,"end":24,"down_limit":100}])", false, "[]", 1},
        {"end 30", R"([{"day":1,"start":20,"end":30,"down_limit":100}])", false, "[]", 1},
        {"negative day and start",
         R"([{"day":-1,"start":0,"end":2,"down_limit":1},{"day":0,"start":-2,"end":2,"down_limit":1}])", false,
         "[]", 2},
        {"start not below end, silently", R"([{"day":0,"start":9,"end":9,"down_limit":100}])", false, "[]", 0},
        {"a good rule beside a bad one",
         R"([{"day":9,"start":0,"end":1,"up_limit":3},{"day":6,"start":0,"end":24,"down_limit":7,"up_limit":-1}])",
         true, R"([{"day":6,"down_limit":7,"end":24,"start":0,"up_limit":-1}])", 1},
        {"only (-1, -1) pairs", R"([{"day":0,"start":0,"end":24,"down_limit":-1,"up_limit":-1}])", false, "[]", 0},
    };
    for (const Case& c : cases) {
        LineCapture capture(LOG_GENERAL);
        bool changed = !c.changed;
        SetRules(BandwidthScheduler::kConsole, c.rules, &changed);
        EXPECT_EQ(changed, c.changed) << c.name;
        EXPECT_TRUE(scheduler_->IsEnabled(BandwidthScheduler::kConsole)) << c.name;
        EXPECT_EQ(ScheduleRulesJson(*scheduler_, BandwidthScheduler::kConsole), c.kept) << c.name;
        EXPECT_EQ(static_cast<int>(capture.Matching("Scheduler: Skip rule out of the week").size()), c.logged)
            << c.name;
    }
}

TEST_F(BandwidthSchedulerTest, StoredScheduleForms) {
    struct Case {
        const char* name;
        const char* stored;
        bool userEnabled;
        bool consoleEnabled;
        const char* userRules;
        const char* consoleRules;
        Limits userGlobal;
        Limits consoleGlobal;
    };
    const Case cases[] = {
        {"both sets", R"({"user":{"enabled":1,"global_up":20,"global_down":30,
             "rules":[{"day":1,"start":2,"end":3,"down_limit":4,"up_limit":5}]},
             "mc":{"enabled":0,"rules":[{"day":0,"start":0,"end":1,"down_limit":0,"up_limit":0}]}})",
         true, false, R"([{"day":1,"down_limit":4,"end":3,"start":2,"up_limit":5}])",
         R"([{"day":0,"down_limit":0,"end":1,"start":0,"up_limit":0}])", {30, 20}, {-1, -1}},
        {"without user: the console's", R"({"enabled":1,"global_down":8,
             "rules":[{"day":3,"start":5,"end":7,"down_limit":1,"up_limit":2}]})",
         false, true, "[]", R"([{"day":3,"down_limit":1,"end":7,"start":5,"up_limit":2}])", {-1, -1}, {8, -1}},
        {"enabled of another kind", R"({"user":{"enabled":"1"},"mc":{"enabled":1}})", false, true, "[]", "[]",
         {-1, -1}, {-1, -1}},
        {"user of another kind, mc still read", R"({"user":5,"mc":{"global_up":9}})", false, false, "[]", "[]",
         {-1, -1}, {-1, 9}},
    };
    for (const Case& c : cases) {
        BandwidthScheduler scheduler(core_->GetSuspendControl(), [this] { return now_; });
        const BencodedDict stored = ScheduleDictFromJson(c.stored);
        scheduler.Load(&stored);
        EXPECT_EQ(scheduler.IsEnabled(BandwidthScheduler::kUser), c.userEnabled) << c.name;
        EXPECT_EQ(scheduler.IsEnabled(BandwidthScheduler::kConsole), c.consoleEnabled) << c.name;
        EXPECT_EQ(ScheduleRulesJson(scheduler, BandwidthScheduler::kUser), c.userRules) << c.name;
        EXPECT_EQ(ScheduleRulesJson(scheduler, BandwidthScheduler::kConsole), c.consoleRules) << c.name;
        EXPECT_EQ((Limits{scheduler.GetGlobalDownloadLimit(BandwidthScheduler::kUser),
                          scheduler.GetGlobalUploadLimit(BandwidthScheduler::kUser)}),
                  c.userGlobal)
            << c.name;
        EXPECT_EQ((Limits{scheduler.GetGlobalDownloadLimit(BandwidthScheduler::kConsole),
                          scheduler.GetGlobalUploadLimit(BandwidthScheduler::kConsole)}),
                  c.consoleGlobal)
            << c.name;
    }
}

TEST_F(BandwidthSchedulerTest, NoStoredScheduleTakesTheRatePreferencesAsUserGlobals) {
    SetRates(0, 25);
    scheduler_->Load(nullptr);
    EXPECT_EQ(scheduler_->GetGlobalDownloadLimit(BandwidthScheduler::kUser), -1);
    EXPECT_EQ(scheduler_->GetGlobalUploadLimit(BandwidthScheduler::kUser), 25);
    // A requested 0 is no change.
    scheduler_->SetGlobalUploadLimit(0, BandwidthScheduler::kUser);
    EXPECT_EQ(scheduler_->GetGlobalUploadLimit(BandwidthScheduler::kUser), 25);
}

// The core makes its own scheduler when one is installed, ticks it, and
// writes it into sync.dat; a new core on the same storage reads it back.
class BandwidthScheduleRestart : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        savedDown_ = g_coreSettings.max_dl_rate;
        savedUp_ = g_coreSettings.max_ul_rate;
        BandwidthScheduling::Install();
    }
    void TearDown() override {
        CoreFoldersFixture::TearDown();
        BandwidthScheduling::Uninstall();
        g_coreSettings.max_dl_rate = savedDown_;
        g_coreSettings.max_ul_rate = savedUp_;
    }
    int32_t savedDown_ = 0;
    int32_t savedUp_ = 0;
};

TEST_F(BandwidthScheduleRestart, TheScheduleSurvivesARestartOfTheCore) {
    testsupport::ScopedTimeZone zone(kTestZone);
    StartCore();
    // Every hour of the week, so the tick applies it whatever the clock says.
    std::string week = "[";
    for (int day = 0; day < 7; ++day)
        week += std::string(day ? "," : "") + R"({"day":)" + std::to_string(day) +
                R"(,"start":0,"end":24,"down_limit":120,"up_limit":60})";
    week += "]";
    Locked([&] {
        BandwidthScheduler* scheduler = BandwidthScheduler::Get();
        EXPECT_NE(scheduler, nullptr);
        if (scheduler == nullptr) return false;
        bool changed = false;
        scheduler->SetRules(BandwidthScheduler::kConsole, ScheduleRulesFromJson(week), &changed);
        scheduler->SetGlobalUploadLimit(33, BandwidthScheduler::kUser);
        return changed;
    });
    StopCore();
    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.max_dl_rate = 0;
        g_coreSettings.max_ul_rate = 0;
    }

    BencodedDict saved;
    ASSERT_EQ(LoadBencodedFile(MakeStoragePath("sync.dat"), saved), kGuardedLoaded);
    const BencEntity* stored = saved.Get("speed_schedule");
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->GetType(), BENC_DICT);
    const auto* console = static_cast<const BencodedDict*>(stored)->Get("mc");
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(static_cast<const BencodedDict*>(console)->GetInt("enabled"), 1);

    StartCore();
    Locked([&] {
        BandwidthScheduler* scheduler = BandwidthScheduler::Get();
        EXPECT_NE(scheduler, nullptr);
        if (scheduler == nullptr) return false;
        EXPECT_TRUE(scheduler->IsEnabled(BandwidthScheduler::kConsole));
        EXPECT_FALSE(scheduler->IsEnabled(BandwidthScheduler::kUser));
        EXPECT_EQ(scheduler->GetGlobalUploadLimit(BandwidthScheduler::kUser), 33);
        BencodedList rules;
        scheduler->GetRules(rules, BandwidthScheduler::kConsole);
        EXPECT_EQ(rules.GetCount(), 7u);
        return true;
    });
    // The core's own tick applies it, the user's global upload the lower.
    EXPECT_TRUE(WaitWhileCoreTicks([&] {
        return Locked([&] { return core_->GetDownloadLimit() == 120 && core_->GetUploadLimit() == 33; });
    }));
}

}  // namespace

namespace {

// A change of console drops the user's schedule made under the old one.
TEST_F(BandwidthScheduleRestart, ANewConsoleSwitchesTheUserSetOff) {
    StartCore();
    auto config = std::make_shared<SyncConfig::JQV>();
    config->host = "127.0.0.1:1";
    auto client = std::make_shared<ManagedClient>(core_->GetRunContext());
    Locked([&] {
        client->Init(nullptr, config);
        BandwidthScheduler* scheduler = BandwidthScheduler::Get();
        EXPECT_NE(scheduler, nullptr);
        if (scheduler == nullptr) return false;
        bool changed = false;
        scheduler->SetRules(BandwidthScheduler::kUser,
                            ScheduleRulesFromJson(R"([{"day":1,"start":0,"end":3,"down_limit":5,"up_limit":6}])"),
                            &changed);
        scheduler->SetGlobalDownloadLimit(70, BandwidthScheduler::kUser);
        scheduler->SetGlobalUploadLimit(80, BandwidthScheduler::kUser);

        SyncConfig::JQV other;
        other.host = "127.0.0.2:2";
        client->ApplyServerConfig(other);
        EXPECT_FALSE(scheduler->IsEnabled(BandwidthScheduler::kUser));
        EXPECT_EQ(scheduler->GetGlobalDownloadLimit(BandwidthScheduler::kUser), -1);
        EXPECT_EQ(scheduler->GetGlobalUploadLimit(BandwidthScheduler::kUser), -1);
        EXPECT_EQ(core_->GetDownloadLimit(), -1);
        EXPECT_EQ(core_->GetUploadLimit(), -1);
        client->Shutdown();
        return true;
    });
}

}  // namespace

namespace {

// The limits the configuration gives are the user's: the first console, the
// scheduler's first hour and a restart over the stored schedule keep them; a
// later change of the configuration replaces them, and a change of console
// goes back to them.
class ConfiguredLimitsRestart : public BandwidthScheduleRestart {
protected:
    void SetUp() override {
        BandwidthScheduleRestart::SetUp();
        ManagementClient::Install();
    }
    void TearDown() override {
        BandwidthScheduleRestart::TearDown();
        ManagementClient::Uninstall();
    }
};

TEST_F(ConfiguredLimitsRestart, ConfiguredLimitsHoldUntilTheScheduleOrTheConsoleSaysOtherwise) {
    struct Start {
        const char* name;
        const char* console;
        int32_t downloadLimit;  // -1: not in the configuration
        int32_t uploadLimit;
        Limits effective;
    };
    const Start starts[] = {
        {"first start, first console", "127.0.0.1:1", 4096, 512, {4096, 512}},
        {"restart over the stored schedule", "127.0.0.1:1", 4096, 512, {4096, 512}},
        {"restart with a changed download limit only", "127.0.0.1:1", 2048, -1, {2048, 512}},
        {"restart with another console", "127.0.0.2:2", 2048, -1, {2048, -1}},
    };
    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.max_dl_rate = 0;
        g_coreSettings.max_ul_rate = 0;
    }
    for (const Start& s : starts) {
        auto config = std::make_shared<SyncConfig>();
        config->download_limit = s.downloadLimit;
        config->upload_limit = s.uploadLimit;
        config->management = std::make_shared<SyncConfig::JQV>();
        config->management->host = s.console;
        // As the program's start does before the core starts.
        config->ApplyToGlobals(false);
        LineCapture capture(LOG_GENERAL);
        StartCore(config);
        // The scheduler's first hour is applied by the core's own tick.
        EXPECT_TRUE(WaitWhileCoreTicks([&] { return !capture.Matching("Scheduler: Apply global rule").empty(); }))
            << s.name;
        const std::string applied = "Scheduler: Apply global rule, download limit: " +
                                    std::to_string(s.effective.down) +
                                    ", upload limit: " + std::to_string(s.effective.up);
        const std::vector<std::string> lines = capture.Matching("Scheduler: Apply");
        EXPECT_EQ(lines.empty() ? std::string() : lines.back(), applied) << s.name;
        EXPECT_EQ(Locked([&] { return Limits{core_->GetDownloadLimit(), core_->GetUploadLimit()}; }), s.effective)
            << s.name;
        StopCore();
    }
}

}  // namespace
