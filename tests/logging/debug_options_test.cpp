/*
 * Checks how a debug options record takes its masks and test settings from setters, hexadecimal or
 * JSON text, environment variables and debug.txt, and how it writes that file back. The first two
 * tests and the last act on the process-wide record; the others mostly drive the fixture's own
 * record, whose storage folder is a fresh temporary one. Many checks plant a marker value, make
 * one call and see whether the marker survived. Log output is checked through TakeNewLogTexts,
 * which hands over the lines written since the previous call, so a test drains it before the step
 * it wants to observe.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "LogTestLines.h"
#include "util/time/CachedClock.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using namespace testsupport;

// Bit 0x10 is dropped from what is stored, while the log line prints the value passed in, as
// uppercase hexadecimal without leading zeros. 0x80000010 is stored as 0x80000000 but logged as
// 80000010. The line itself is subject to the new mask: 0x80000000 and 0x8000 let it through, 0x2
// and 0 do not.
TEST(DebugOptionsTest, SetLogMaskClearsDebugOnlyBitAndLogsValuePassedIn) {
    CreateDebugOptions();
    DebugOptions* options = GetDebugOptions();
    ASSERT_NE(options, nullptr);
    const struct {
        uint32_t value;
        uint32_t stored;
        const char* line;  // null: not written under the stored mask
    } cases[] = {
        {0xFFFFFFFF, 0xFFFFFFEF, "Debug log mask has been set to FFFFFFFF"},
        {0x80000010, 0x80000000, "Debug log mask has been set to 80000010"},
        {0x00000012, 0x00000002, nullptr},
        {0x00008000, 0x00008000, "Debug log mask has been set to 8000"},
        {0x00000000, 0x00000000, nullptr},
    };
    for (const auto& c : cases) {
        TakeNewLogTexts();
        options->SetLogMask(c.value);
        EXPECT_EQ(options->GetLogMask(), c.stored);
        if (c.line != nullptr) {
            EXPECT_THAT(TakeNewLogTexts(), ElementsAre(c.line));
        } else {
            EXPECT_THAT(TakeNewLogTexts(), IsEmpty());
        }
    }
    // No fixture cleans up after this test, so it puts the shared record back to the normal mask
    // itself.
    options->logMask.store(0x80000000);
}

TEST(DebugOptionsTest, SetFeaturesMaskStoresWholeValue) {
    CreateDebugOptions();
    DebugOptions* options = GetDebugOptions();
    options->logMask.store(0x80000000);
    TakeNewLogTexts();
    // Unlike the log mask, the features mask loses no bit: 0x1130 contains 0x10 and still comes
    // back whole.
    options->SetFeaturesMask(0x1130);
    EXPECT_EQ(options->GetFeaturesMask(), 0x1130u);
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre("Features mask has been set to 1130"));
    options->SetFeaturesMask(0);
    EXPECT_EQ(options->GetFeaturesMask(), 0u);
}

// A private storage folder per test, the global record at normal logging, and
// the process-wide words the tests touch put back afterwards.
class DebugFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0x80000000);
        savedWallClock_ = CachedWallClock.load();
        SaveEnv("ORVANTI_SYNC_DEBUG_LOG", savedLog_);
        SaveEnv("ORVANTI_SYNC_DEBUG_FEATURES", savedFeatures_);
        // Variables set in the shell that runs the tests would otherwise steer
        // LoadFromEnvironment. They must be saved first, since unsetenv discards the value.
        unsetenv("ORVANTI_SYNC_DEBUG_LOG");
        unsetenv("ORVANTI_SYNC_DEBUG_FEATURES");
        options_.SetStorageFolder(folder_.path());
        TakeNewLogTexts();
    }

    void TearDown() override {
        RestoreEnv("ORVANTI_SYNC_DEBUG_LOG", savedLog_);
        RestoreEnv("ORVANTI_SYNC_DEBUG_FEATURES", savedFeatures_);
        CachedWallClock.store(savedWallClock_);
        GetDebugOptions()->logMask.store(0x80000000);
        LogHttpAuthHeaderErrors.store(0);
    }

    static void SaveEnv(const char* name, std::optional<std::string>& slot) {
        const char* value = std::getenv(name);
        // An unset variable becomes nullopt and an empty one an empty string; the two must stay
        // apart because RestoreEnv unsets the first and sets the second. The text is copied, as
        // the pointer from getenv may not outlive a later setenv or unsetenv.
        slot = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    static void RestoreEnv(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            setenv(name, slot->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

    void WriteDebugFile(const std::string& text) { WriteFile(path_, text); }
    std::string ReadDebugFile() const { return ReadFile(path_); }
    std::set<std::string> ListFolder() const { return ListDir(folder_.path()); }

    void SetFileTime(int64_t seconds) {
        // utimensat takes the access time first and the modification time second; both get the
        // same whole second. A chosen time lets the reload tests change the file without waiting
        // for the real clock to move on.
        const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }

    DebugOptions options_;
    TempDir folder_{"debug-options-"};
    // Built from folder_, so it has to stay declared after it: members are initialised in
    // declaration order.
    std::string path_ = folder_ / "debug.txt";

private:
    int64_t savedWallClock_ = 0;
    std::optional<std::string> savedLog_;
    std::optional<std::string> savedFeatures_;
};

TEST_F(DebugFileTest, ParseAppliesEitherForm) {
    // Numbers are hexadecimal with an optional 0x, split by white space, and bit 0x10 is dropped
    // from the mask, so 1f becomes 0xF. Reading stops at the first character that is no digit:
    // 12zz 5 gives mask 0x12, stored as 0x2, and the 5 is not reached. In JSON, a log_mask that is
    // absent or empty means 0x80000000, whereas one that is no number means 0.
    const struct {
        const char* text;
        uint32_t mask;
        uint32_t features;
    } cases[] = {
        {"FFFFFFFF\n0\n", 0xFFFFFFEF, 0},
        {"80000000\n0\n", 0x80000000, 0},
        {"2", 0x2, 0},
        {"  1f \t 1130 ", 0xF, 0x1130},
        {"0x8000 0X4", 0x8000, 0x4},
        {"ffffffff", 0xFFFFFFEF, 0},
        {"123456789 1", 0xFFFFFFEF, 0x1},  // too large for 32 bits: all ones
        {"zz 5", 0, 0},
        {"12zz 5", 0x2, 0},
        {"\n", 0, 0},
        {R"({"log_mask":"ffff","features_mask":"8"})", 0xFFEF, 0x8},
        {R"({"update_server":"https://u.test"})", 0x80000000, 0},
        {R"({"log_mask":"","features_mask":""})", 0x80000000, 0},
        {R"({"log_mask":"xyz","features_mask":"q"})", 0, 0},
        {R"({"log_mask":"80008000","other":[1,2],"features_mask":"100"})", 0x80008000, 0x100},
    };
    for (const auto& c : cases) {
        options_.logMask.store(0x12345678);
        options_.featuresMask.store(0xABC);
        EXPECT_TRUE(options_.Parse(c.text)) << c.text;
        EXPECT_EQ(options_.GetLogMask(), c.mask) << c.text;
        EXPECT_EQ(options_.GetFeaturesMask(), c.features) << c.text;
    }
}

// An empty text is refused, although a lone newline is accepted as two zeros above. A text
// starting with a brace has to be valid JSON to its end: a correct object followed by more text
// changes nothing, not even the mask it names.
TEST_F(DebugFileTest, ParseRefusesEmptyAndBrokenJsonWithoutChange) {
    for (const char* text : {"", "{", "{\"log_mask\":", "{\"log_mask\":\"ff\"} trailing", "{'a':1}"}) {
        options_.logMask.store(0x12345678);
        options_.featuresMask.store(0xABC);
        TakeNewLogTexts();
        // Starts as true so that a call which throws, and therefore assigns nothing, also fails
        // the check on applied.
        bool applied = true;
        EXPECT_NO_THROW(applied = options_.Parse(text)) << text;
        EXPECT_FALSE(applied) << text;
        EXPECT_EQ(options_.GetLogMask(), 0x12345678u) << text;
        EXPECT_EQ(options_.GetFeaturesMask(), 0xABCu) << text;
        EXPECT_THAT(TakeNewLogTexts(), IsEmpty()) << text;
    }
}

TEST_F(DebugFileTest, ParseLogsBothMasksAsRead) {
    EXPECT_TRUE(options_.Parse("FFFFFFFF 1130"));
    EXPECT_THAT(TakeNewLogTexts(),
                ElementsAre("Debug log mask has been set to FFFFFFFF", "Features mask has been set to 1130"));
}

// A time adjustment that is negative, missing or not a JSON number becomes 0, and an update server
// that is not a string becomes empty. None of these makes Parse fail.
TEST_F(DebugFileTest, JsonTimeAdjustmentsAndUpdateServer) {
    const struct {
        const char* text;
        int64_t notifications;
        int64_t management;
        const char* server;
    } cases[] = {
        {R"({"notifications_time_adj":1700000000,"management_server_time_adj":45,"update_server":"https://a.test"})",
         1700000000, 45, "https://a.test"},
        {R"({"management_server_time_adj":-30})", 0, 0, ""},
        {R"({"notifications_time_adj":-5,"management_server_time_adj":0})", 0, 0, ""},
        {R"({"notifications_time_adj":"12","update_server":7})", 0, 0, ""},
    };
    for (const auto& c : cases) {
        options_.notificationsTime.store(99);
        options_.managementServerTimeAdj.store(99);
        ASSERT_TRUE(options_.Parse(c.text)) << c.text;
        EXPECT_EQ(options_.notificationsTime.load(), c.notifications) << c.text;
        EXPECT_EQ(options_.GetManagementServerTimeAdj(), c.management) << c.text;
        // The first row leaves a server behind, so the rows after it also show that a load without
        // a usable one clears it.
        EXPECT_EQ(options_.GetUpdateServer(), c.server) << c.text;
    }
}

// A test's servers on loopback are reached by name: the names and what is
// below them, nothing that merely ends with the same letters.
TEST_F(DebugFileTest, LoopbackNamesCoverTheNameAndItsSubdomainsAndEachLoadReplacesThem) {
    // The empty text and the number 7 are passed over without ending the list, since other.test
    // behind them still matches. Upper case in GS.test plays no part in the comparison.
    ASSERT_TRUE(options_.Parse(R"({"log_mask":"1","loopback_names":["GS.test","", 7, "other.test"]})"));
    // A trailing dot is tolerated, and a match has to begin at a label boundary with something
    // before the dot: bkt.gs.test passes, bktgs.test and .gs.test do not. An empty host does not
    // match, even though the list contained an empty text.
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"gs.test", true},       {"bkt.gs.test", true}, {"a.b.GS.TEST", true}, {"gs.test.", true},
        {"bktgs.test", false},   {".gs.test", false},    {"gs.test.example", false},
        {"test", false},         {"", false},           {"other.test", true},
    };
    for (const auto& c : cases) EXPECT_EQ(options_.IsLoopbackName(c.host), c.loopback) << c.host;
    // Each load replaces the list: a JSON text without it, or the two-number form, leaves none.
    ASSERT_TRUE(options_.Parse(R"({"log_mask":"1"})"));
    EXPECT_FALSE(options_.IsLoopbackName("bkt.gs.test"));
    ASSERT_TRUE(options_.Parse(R"({"loopback_names":["gs.test"]})"));
    ASSERT_TRUE(options_.Parse("1\n0\n"));
    EXPECT_FALSE(options_.IsLoopbackName("gs.test"));
    // A text that is not a list changes nothing but the list.
    ASSERT_TRUE(options_.Parse(R"({"loopback_names":"gs.test"})"));
    EXPECT_FALSE(options_.IsLoopbackName("gs.test"));
}

// The identity double's address is taken only as a loopback address with a
// port: a name, another host or a broken port leaves none (and says so).
TEST_F(DebugFileTest, IdentityEndpointIsLoopbackAddressAndPortOnlyAndEachLoadReplacesIt) {
    // Accepted are 127.x.x.x addresses and [::1] in brackets, each with a decimal port from 1 to
    // 65535. Port 0, 65536, a sign, trailing letters or a path lead to an empty result, and so
    // does localhost, which is a name.
    const struct {
        const char* value;
        const char* kept;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {"127.1.2.3:1", "127.1.2.3:1"},
        {"[::1]:65535", "[::1]:65535"},
        {"", ""},
        {"127.0.0.1", ""},
        {"127.0.0.1:", ""},
        {"127.0.0.1:0", ""},
        {"127.0.0.1:65536", ""},
        {"127.0.0.1:80x", ""},
        {"127.0.0.1:-1", ""},
        {"127.0.0.1:123456", ""},
        {"localhost:8080", ""},
        {"127.0.0.1.example.net:443", ""},
        {"10.0.0.1:8080", ""},
        {"login.microsoftonline.com:443", ""},
        {"::1:8080", ""},
        {"[::2]:8080", ""},
        {"http://127.0.0.1:8080", ""},
        {"127.0.0.1:8080/path", ""},
    };
    for (const auto& c : cases) {
        // Plants a valid endpoint first: an empty result after the second Parse then proves that
        // the old value was removed.
        ASSERT_TRUE(options_.Parse(R"({"od_identity_endpoint":"127.0.0.9:9"})"));
        ASSERT_EQ(options_.GetODIdentityEndpoint(), "127.0.0.9:9");
        TakeNewLogTexts();
        ASSERT_TRUE(options_.Parse(std::string(R"({"od_identity_endpoint":")") + c.value + "\"}")) << c.value;
        EXPECT_EQ(options_.GetODIdentityEndpoint(), c.kept) << c.value;
        // An empty value is a way to say none, so it leaves no endpoint without the refusal line.
        // A row counts as refused when it gave a value and nothing was kept.
        const bool refused = *c.value != '\0' && *c.kept == '\0';
        const std::vector<std::string> lines = TakeNewLogTexts();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "Debug option od_identity_endpoint refused: not a loopback address and port"),
                  refused ? 1 : 0)
            << c.value;
    }
    // Not a text, a JSON text without it, or the two-number form: none.
    for (const char* text : {R"({"od_identity_endpoint":8080})", R"({"log_mask":"1"})", "1\n0\n"}) {
        ASSERT_TRUE(options_.Parse(R"({"od_identity_endpoint":"127.0.0.1:8080"})"));
        ASSERT_TRUE(options_.Parse(text)) << text;
        EXPECT_EQ(options_.GetODIdentityEndpoint(), "") << text;
    }
}

// The lock-client script of tests is off unless the JSON form names it.
TEST_F(DebugFileTest, SharedLocksScriptOnlyFromTheJsonFormAndEachLoadReplacesIt) {
    EXPECT_EQ(options_.GetSharedLocksScript(), "");
    ASSERT_TRUE(options_.Parse(R"({"sl_script":"/tmp/locks script.txt"})"));
    EXPECT_EQ(options_.GetSharedLocksScript(), "/tmp/locks script.txt");
    for (const char* text : {R"({"sl_script":5})", R"({"log_mask":"1"})", "1\n0\n"}) {
        ASSERT_TRUE(options_.Parse(R"({"sl_script":"/tmp/s.txt"})"));
        ASSERT_TRUE(options_.Parse(text)) << text;
        EXPECT_EQ(options_.GetSharedLocksScript(), "") << text;
    }
}

TEST_F(DebugFileTest, MissingOrEmptyFileTurnsEverythingOnAndIsWrittenOwnerOnly) {
    for (bool emptyFile : {false, true}) {
        if (emptyFile) WriteDebugFile("");
        options_.logMask.store(0x80000000);
        {
            // With a umask of 0 the system removes no permission bits, so the 0600 checked below
            // has to come from Load itself.
            ScopedUmask noMask(0);
            options_.Load();
        }
        EXPECT_EQ(options_.GetLogMask(), 0xFFFFFFEFu);
        EXPECT_EQ(options_.GetFeaturesMask(), 0u);
        EXPECT_EQ(ReadDebugFile(), "FFFFFFFF\n0\n");
        struct stat info;
        ASSERT_EQ(stat(path_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_THAT(ListFolder(), ElementsAre("debug.txt"));
        unlink(path_.c_str());
    }
}

TEST_F(DebugFileTest, LoadClearsDebugOnlyBitAndSetsAuthHeaderFlag) {
    // The auth flag becomes all ones when debug logging is on and 0 when it is off. For 30 8 the
    // mask 0x30 loses 0x10 and becomes 0x20, which still counts as debug logging; 0x80000000 alone
    // does not.
    const struct {
        const char* file;
        uint32_t mask;
        uint32_t features;
        uint32_t authFlag;
        bool debugLogging;
    } cases[] = {
        {"80000000\n0\n", 0x80000000, 0, 0, false},
        {"FFFFFFFF\n", 0xFFFFFFEF, 0, 0xFFFFFFFF, true},
        {"30 8", 0x20, 0x8, 0xFFFFFFFF, true},
        {R"({"update_server":"https://u.test"})", 0x80000000, 0, 0, false},
    };
    for (const auto& c : cases) {
        WriteDebugFile(c.file);
        LogHttpAuthHeaderErrors.store(0x5);
        options_.Load();
        EXPECT_EQ(options_.GetLogMask(), c.mask) << c.file;
        EXPECT_EQ(options_.GetFeaturesMask(), c.features) << c.file;
        EXPECT_EQ(LogHttpAuthHeaderErrors.load(), c.authFlag) << c.file;
        EXPECT_EQ(options_.IsDebugLoggingEnabled(), c.debugLogging) << c.file;
        EXPECT_EQ(ReadDebugFile(), c.file) << "a readable file is not rewritten";
    }
    EXPECT_EQ(options_.GetUpdateServer(), "https://u.test");

    // Broken JSON keeps the masks, less the debug-only bit.
    options_.logMask.store(0x80000010);
    options_.featuresMask.store(0x4);
    WriteDebugFile("{broken");
    options_.Load();
    // Parse refuses the text and leaves the mask alone, so clearing 0x10 is a separate step that
    // Load performs even after a failed parse.
    EXPECT_EQ(options_.GetLogMask(), 0x80000000u);
    EXPECT_EQ(options_.GetFeaturesMask(), 0x4u);
}

TEST_F(DebugFileTest, SaveReplacesTheFileAtomically) {
    WriteDebugFile("1\n2\n");
    chmod(path_.c_str(), 0644);
    // The open descriptor stays tied to the old file after its name points elsewhere, which is the
    // means to tell replacement from overwriting.
    const int oldFile = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(oldFile, 0);

    options_.SetDebugLogging(false);
    options_.featuresMask.store(0x1130);
    EXPECT_TRUE(options_.Save());
    EXPECT_EQ(ReadDebugFile(), "80000000\n1130\n");
    struct stat info;
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_THAT(ListFolder(), ElementsAre("debug.txt"));

    // The old file was replaced, not written into.
    char old[16] = {};
    EXPECT_EQ(pread(oldFile, old, sizeof(old) - 1, 0), 4);
    EXPECT_STREQ(old, "1\n2\n");
    close(oldFile);
}

TEST_F(DebugFileTest, SaveFailureIsLoggedAndKeepsValues) {
    GetDebugOptions()->logMask.store(0xFFFFFFFF);
    options_.SetStorageFolder(folder_ / "missing");
    options_.logMask.store(0x8000);
    EXPECT_FALSE(options_.Save());
    EXPECT_EQ(options_.GetLogMask(), 0x8000u);
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre("Can't save debug options to file " + (folder_ / "missing/debug.txt")));
    EXPECT_THAT(ListFolder(), IsEmpty());
}

TEST_F(DebugFileTest, DebugLoggingSwitchStoresWholeMasksWithoutLogging) {
    options_.SetDebugLogging(true);
    // Bit 0x10 stays set here, unlike with SetLogMask, which would have stored 0xFFFFFFEF.
    EXPECT_EQ(options_.GetLogMask(), 0xFFFFFFFFu);
    EXPECT_TRUE(options_.IsDebugLoggingEnabled());
    options_.SetDebugLogging(false);
    EXPECT_EQ(options_.GetLogMask(), 0x80000000u);
    EXPECT_FALSE(options_.IsDebugLoggingEnabled());
    EXPECT_THAT(TakeNewLogTexts(), IsEmpty());

    for (uint32_t mask : {0x1u, 0x40000000u, 0x7FFFFFFFu}) {
        options_.logMask.store(mask);
        EXPECT_TRUE(options_.IsDebugLoggingEnabled()) << mask;
    }
    options_.logMask.store(0);
    EXPECT_FALSE(options_.IsDebugLoggingEnabled());
}

TEST_F(DebugFileTest, FeatureTestMatchesAnyBit) {
    options_.featuresMask.store(0x1 | 0x100);
    EXPECT_TRUE(options_.IsFeatureEnabled(0x1));
    EXPECT_TRUE(options_.IsFeatureEnabled(0x100));
    // One shared bit is enough: 0x102 and the stored 0x101 have 0x100 in common. A request for 0
    // has no bit to share and gives false.
    EXPECT_TRUE(options_.IsFeatureEnabled(0x2 | 0x100));
    EXPECT_FALSE(options_.IsFeatureEnabled(0x2 | 0x4 | 0x1000));
    EXPECT_FALSE(options_.IsFeatureEnabled(0));
}

TEST_F(DebugFileTest, EnvironmentWinsAtStartUpAndFileAtFirstReload) {
    WriteDebugFile("FFFFFFFF\n1130\n");
    SetFileTime(1000);
    setenv("ORVANTI_SYNC_DEBUG_LOG", "2", 1);
    options_.LoadFromEnvironment();
    EXPECT_EQ(options_.GetLogMask(), 0x2u);
    EXPECT_EQ(options_.GetFeaturesMask(), 0u);

    CachedWallClock.store(1700000001);  // not a multiple of five: no check
    options_.ReloadIfChanged();
    EXPECT_EQ(options_.GetLogMask(), 0x2u);

    // 1700000005 divides by five, so the file is looked at now. Start-up from the environment did
    // not take over the file's time, hence the file counts as changed and replaces both values.
    CachedWallClock.store(1700000005);
    options_.ReloadIfChanged();
    EXPECT_EQ(options_.GetLogMask(), 0xFFFFFFEFu);
    EXPECT_EQ(options_.GetFeaturesMask(), 0x1130u);
}

TEST_F(DebugFileTest, EnvironmentBothVariables) {
    setenv("ORVANTI_SYNC_DEBUG_LOG", "ff", 1);
    setenv("ORVANTI_SYNC_DEBUG_FEATURES", "8", 1);
    options_.LoadFromEnvironment();
    EXPECT_EQ(options_.GetLogMask(), 0xEFu);
    EXPECT_EQ(options_.GetFeaturesMask(), 0x8u);
    EXPECT_THAT(ListFolder(), IsEmpty()) << "debug.txt is not touched";
}

TEST_F(DebugFileTest, WithoutEnvironmentStartUpLoadsTheFile) {
    // An empty log variable counts as absent, and the features variable has no effect without it:
    // the 8 is ignored, and the missing file is created with the full mask.
    setenv("ORVANTI_SYNC_DEBUG_LOG", "", 1);
    setenv("ORVANTI_SYNC_DEBUG_FEATURES", "8", 1);
    options_.LoadFromEnvironment();
    EXPECT_EQ(options_.GetLogMask(), 0xFFFFFFEFu);
    EXPECT_EQ(options_.GetFeaturesMask(), 0u);
    EXPECT_EQ(ReadDebugFile(), "FFFFFFFF\n0\n");
}

TEST_F(DebugFileTest, ReloadOnlyWhenTheFileTimeChanges) {
    CachedWallClock.store(1700000010);
    WriteDebugFile("80000000\n1\n");
    SetFileTime(2000);
    options_.ReloadIfChanged();
    EXPECT_EQ(options_.GetFeaturesMask(), 0x1u);

    // Same time: the file is not read again.
    options_.featuresMask.store(0x7);
    options_.ReloadIfChanged();
    EXPECT_EQ(options_.GetFeaturesMask(), 0x7u);

    WriteDebugFile("80000000\n2\n");
    // One second of difference is enough to count as changed. The time has to be set after
    // writing, because the write stamps the file with the real time.
    SetFileTime(2001);
    options_.ReloadIfChanged();
    EXPECT_EQ(options_.GetFeaturesMask(), 0x2u);

    // A missing file is no reason to reload (or to write one).
    unlink(path_.c_str());
    options_.featuresMask.store(0x7);
    options_.ReloadIfChanged();
    EXPECT_EQ(options_.GetFeaturesMask(), 0x7u);
    EXPECT_THAT(ListFolder(), IsEmpty());
}

TEST_F(DebugFileTest, ZeroLogMaskStopsTheReloadUntilASetterChangesIt) {
    CachedWallClock.store(1700000015);
    WriteDebugFile("FFFFFFFF\n4\n");
    // A zero mask keeps ReloadIfChanged from taking in the file. Clock and file do call for a
    // reload, as the second call shows with the same file and the same second.
    options_.logMask.store(0);
    options_.ReloadIfChanged();
    EXPECT_EQ(options_.GetLogMask(), 0u);
    EXPECT_EQ(options_.GetFeaturesMask(), 0u);

    options_.SetLogMask(0x80000000);
    options_.ReloadIfChanged();
    EXPECT_EQ(options_.GetLogMask(), 0xFFFFFFEFu);
    EXPECT_EQ(options_.GetFeaturesMask(), 0x4u);
}

TEST_F(DebugFileTest, NotificationsTimeAndUpdateServerOfTheRecord) {
    DebugOptions* global = GetDebugOptions();
    global->notificationsTime.store(0);
    CachedWallClock.store(1700000123);
    // A stored time of 0 means not set, so the cached wall clock is returned; a non-zero one such
    // as 1600000000 takes its place.
    EXPECT_EQ(GetNotificationsTime(), 1700000123);
    global->notificationsTime.store(1600000000);
    EXPECT_EQ(GetNotificationsTime(), 1600000000);
    // TearDown does not put this field back, so the test does it itself.
    global->notificationsTime.store(0);

    global->SetStorageFolder(folder_.path());
    ASSERT_TRUE(global->Parse(R"({"log_mask":"80000000","update_server":"https://u.test"})"));
    EXPECT_EQ(GetUpdateServerSetting(), "https://u.test");
    EXPECT_EQ(MakeSubscribeUrl("a+b@x.test", "pro&x=1"),
              "https://u.test/subscribe.php?email=a%2Bb%40x.test&target=pro%26x%3D1");
    EXPECT_EQ(MakeSubscribeUrl("YWI/Yw==", ""), "https://u.test/subscribe.php?email=YWI%2FYw%3D%3D&target=");

    ASSERT_TRUE(global->Parse(R"({"log_mask":"80000000"})"));
    const std::string fallback = GetUpdateServerSetting();
    EXPECT_EQ(fallback.rfind("https://", 0), 0u) << fallback;
    EXPECT_EQ(GetUpdateServerSetting(), fallback);

    EXPECT_TRUE(IsLogMaskNonZero());
    global->logMask.store(0);
    EXPECT_FALSE(IsLogMaskNonZero());
    global->logMask.store(0x80000000);
}

}  // namespace
