#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/state/config/AdvancedSettings.h"
#include "core/state/config/CommandLineOptions.h"
#include "core/state/config/SyncConfig.h"
#include "settings/TransferSettings.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "util/process/ArgParser.h"
#include "util/process/ProcessState.h"
#include "util/process/Version.h"
#include "util/string/strfmt.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string Line(const std::string& head, const std::string& help) {
    std::string padded = head;
    padded.resize(65, ' ');
    return "\t" + padded + " " + help + "\n";
}

std::string Expected(const char* product) {
    const Version v = GetAppVersion();
    return StrFormat("\n%s %s (%d)\n", product, v.ToString().c_str(), v.revision) + "Usage:\n\t  " + product +
           " [ options ... ]\nOptions:\n" + Line("--help ", "Print this message") +
           Line("--config <path>", "Use a configuration file") + Line("--storage <path>", "Storage path for identity") +
           Line("--proxyport <port>",
                "Proxy listening and data transfer port . Default is 3328. Implies that proxy mode is enabled") +
           Line("--socksport <port>",
                "Proxy socks server will listen on this port. Default is 1080. Implies that proxy mode is enabled") +
           Line("--bindport <port>", "Agent listening and data transfer port. Default is random") +
           Line("--foldersstorage <dir>", "Set folders storage to specified path. Empty if not set") +
           Line("--apiport <port>", "Client API should listen on specified port. Default is 3840") +
           Line("--setting <name>=<value> ...", "Set policy parameter, specified value will be used and stored") +
           "\nFor additional info please visit help center.\n" + kHelpCenterAddress + "\n";
}

// The parser built from the table, as the agent builds it.
TEST(CommandLineOptionsTest, TableParserRefusesUnknownWordsAndMissingValues) {
    struct Case {
        std::vector<const char*> words;
        bool parsed;
        std::vector<std::string> withoutValue;
    };
    const Case cases[] = {
        {{"--config", "a.json", "--storage", "s", "--setting", "a=1", "b=2", "--proxy", "--debug"}, true, {}},
        {{"--HELP"}, true, {}},
        {{"--minimized", "--config", "a.json"}, true, {}},
        {{"--benc2js", "f.dat"}, true, {}},
        // The last of the table: none is cut off.
        {{"--debugui", "--testdb", "f.db"}, true, {}},
        {{"--bogus"}, false, {}},
        {{"--version"}, false, {}},
        {{"-h"}, false, {}},
        {{"stray", "--help"}, false, {}},
        {{"--storage"}, true, {"Option '--storage' needs a value: <path>"}},
        {{"--config", "a.json", "--storage", "--debug"}, true, {"Option '--storage' needs a value: <path>"}},
        {{"--setting", "--apiport"},
         true,
         {"Option '--apiport' needs a value: <port>", "Option '--setting' needs a value: <name>=<value> ..."}},
        {{"--benc2js"}, true, {"Option '--benc2js' needs a value: <file>"}},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"/usr/bin/agent"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(c.words.front());
        ArgParser args(GetCommandLineOptions(), kCommandLineOptionCount);
        EXPECT_EQ(args.Parse(int(argv.size()), argv.data()), c.parsed);
        if (!c.parsed) {
            EXPECT_GT(args.ErrorCount(), 0u);
            continue;
        }
        EXPECT_EQ(FindOptionsWithoutValue(args), c.withoutValue);
    }
}

TEST(CommandLineOptionsTest, UsageTextIsExact) {
    EXPECT_EQ(FormatUsageText(false), Expected("Orvanti Quorbel Agent"));
    EXPECT_EQ(FormatUsageText(true), Expected("Orvanti Quorbel Proxy"));
    const std::string text = FormatUsageText(false);
    EXPECT_THAT(text, Not(HasSubstr("uipath")));
    // The help option: two dashes, the name and a blank, padded to 65.
    EXPECT_THAT(text, HasSubstr("\t--help " + std::string(58, ' ') + " Print this message\n"));
}

class CommandLineApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        TakeNewLogTexts();
    }
    void Apply(std::vector<const char*> argv, const char* program = "/usr/bin/agent") {
        argv.insert(argv.begin(), program);
        ASSERT_TRUE(args.Parse(int(argv.size()), argv.data()));
        ApplyCommandLineOptions(args, config, program);
    }
    bool ProxyMode() const { return config.config_layer->Get<bool>(tsid::proxy_server_enabled); }

    ArgParser args{nullptr, 0};
    SyncConfig config;
};

TEST_F(CommandLineApplyTest, PortsAndSettingsAreApplied) {
    Apply({"--bindport", "5000", "--apiport", "3999", "--setting", "b=x=y", "bad", "a=1", "--setting", "a=2",
           "--unknown-but-fine"});
    EXPECT_EQ(config.listening_port, 5000);
    EXPECT_FALSE(ProxyMode());
    EXPECT_EQ(config.config_layer->Get<int>(tsid::client_api_port), 3999);
    EXPECT_TRUE(config.api_enabled);
    EXPECT_EQ(config.config_layer->GetEffective(tsid::client_api_port)->ro, 1);
    EXPECT_EQ(config.registry_layer->Get<int>(tsid::client_api_port), 3840);
    EXPECT_EQ(config.policy_params.GetString("a"), "1");  // the first value stays
    EXPECT_EQ(config.policy_params.GetString("b"), "x=y");
    EXPECT_EQ(config.policy_params.GetDictMap().size(), 2u);
    EXPECT_THAT(TakeNewLogTexts(), Contains("Can't parse setting bad"));
}

TEST_F(CommandLineApplyTest, ProxyOptionsTurnProxyModeOn) {
    Apply({"--bindport", "5000", "--proxyport", "6000", "--socksport", "1081"});
    EXPECT_FALSE(config.api_enabled);
    EXPECT_EQ(config.listening_port, 6000);  // proxyport wins
    EXPECT_TRUE(ProxyMode());
    EXPECT_EQ(config.config_layer->GetEffective(tsid::proxy_server_enabled)->ro, 1);
    EXPECT_EQ(config.config_layer->Get<int>(tsid::socks_server_port), 1081);
}

// The autostart entry's option: no first window; a later start without it
// clears the flag again.
TEST_F(CommandLineApplyTest, MinimizedSetsTheStartMinimizedFlag) {
    ArgParser table(GetCommandLineOptions(), kCommandLineOptionCount);
    const char* minimized[] = {"/usr/bin/agent", "--minimized"};
    ASSERT_TRUE(table.Parse(2, minimized));
    ApplyCommandLineOptions(table, config, minimized[0]);
    EXPECT_TRUE(GetStartMinimizedFlag());
    ASSERT_TRUE(table.Parse(1, minimized));
    ApplyCommandLineOptions(table, config, minimized[0]);
    EXPECT_FALSE(GetStartMinimizedFlag());
}

TEST_F(CommandLineApplyTest, ZeroBindPortLeavesTheListeningPort) {
    config.listening_port = 4444;
    Apply({"--bindport", "0"});
    EXPECT_EQ(config.listening_port, 4444);
}

TEST_F(CommandLineApplyTest, ProxyModeFromOptionOrProgramName) {
    Apply({"--socksport"});
    EXPECT_TRUE(ProxyMode());
    EXPECT_EQ(config.config_layer->Get<int>(tsid::socks_server_port), 1080);

    SyncConfig byName;
    ArgParser a(nullptr, 0);
    const char* argv[] = {"/opt/quorbel/Quorbel-PROXY"};
    ASSERT_TRUE(a.Parse(1, argv));
    EXPECT_TRUE(IsProxyModeRequested(a, argv[0]));
    ApplyCommandLineOptions(a, byName, argv[0]);
    EXPECT_TRUE(byName.config_layer->Get<bool>(tsid::proxy_server_enabled));
    // Only the file name counts: a folder called "proxy" above it does not.
    for (const char* path : {"/home/proxyuser/bin/agent", "/opt/Proxy/agent", "proxy/agent"}) {
        SyncConfig inFolder;
        EXPECT_FALSE(IsProxyModeRequested(a, path)) << path;
        ApplyCommandLineOptions(a, inFolder, path);
        EXPECT_FALSE(inFolder.config_layer->Get<bool>(tsid::proxy_server_enabled)) << path;
    }
    EXPECT_TRUE(IsProxyModeRequested(a, "proxy"));

    const char* plain[] = {"/usr/bin/agent", "--proxy"};
    ASSERT_TRUE(a.Parse(2, plain));
    EXPECT_TRUE(IsProxyModeRequested(a, plain[0]));
    ASSERT_TRUE(a.Parse(1, plain));
    EXPECT_FALSE(IsProxyModeRequested(a, plain[0]));
}

}  // namespace

namespace {

class CommandLineConfigTest : public CommandLineApplyTest {
protected:
    void SetUp() override {
        CommandLineApplyTest::SetUp();
        SetStoragePath("");
        const char* old = getenv("XDG_DATA_HOME");
        savedXdg = old ? old : "";
        hadXdg = old != nullptr;
        // No default file is found while these tests run.
        setenv("XDG_DATA_HOME", (dir.path() + "/xdg").c_str(), 1);
    }
    void TearDown() override {
        if (hadXdg) setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
        AdvancedSettings::GetInstance().ClearQueue();
        SetStoragePath("");
    }
    bool Load(std::vector<const char*> argv) {
        argv.insert(argv.begin(), "/usr/bin/agent");
        EXPECT_TRUE(args.Parse(int(argv.size()), argv.data()));
        return LoadConfigFilesFromCommandLine(args, config);
    }

    testsupport::TempDir dir{"cfgcl"};
    std::string savedXdg;
    bool hadXdg = false;
};

TEST_F(CommandLineConfigTest, EveryConfigFileIsReadInOrder) {
    const std::string a = dir / "a.conf";
    const std::string b = dir / "b.conf";
    ASSERT_TRUE(testsupport::WriteFile(a, R"({"device_name": "first", "management_server": {"host": "mc"}})"));
    ASSERT_TRUE(testsupport::WriteFile(b, R"({"device_name": "second", "listening_port": 9})"));
    EXPECT_TRUE(Load({"--config", a.c_str(), "--config", b.c_str()}));
    EXPECT_EQ(config.device_name, "second");
    EXPECT_EQ(config.listening_port, 9);
    EXPECT_EQ(config.config_path, b);
}

TEST_F(CommandLineConfigTest, MissingNameOrBadFileStopsTheStart) {
    EXPECT_FALSE(Load({"--config"}));

    const std::string bad = dir / "bad.conf";
    ASSERT_TRUE(testsupport::WriteFile(bad, "{"));
    SyncConfig fresh;
    ArgParser p(nullptr, 0);
    const char* argv[] = {"/usr/bin/agent", "--config", bad.c_str()};
    ASSERT_TRUE(p.Parse(3, argv));
    EXPECT_FALSE(LoadConfigFilesFromCommandLine(p, fresh));
    EXPECT_THAT(TakeNewLogTexts(), Contains("Can't parse config file \"" + bad +
                                            "\": \"Unexpected end of config file (are you missing '}') ?\""));
}

TEST_F(CommandLineConfigTest, WithoutFilesTheAgentStartsWithoutOne) {
    EXPECT_TRUE(Load({"--bindport", "1"}));
    EXPECT_TRUE(config.config_path.empty());
}

}  // namespace
