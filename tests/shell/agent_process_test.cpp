// The agent as a process: the real binary started with fork/exec in a
// temporary folder that is also its home, so nothing reaches the user's.

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/state/config/CommandLineOptions.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/TestFolderKey.h"
#include "support/TestFiles.h"

using testsupport::HeldLoopbackPort;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

constexpr auto kExitDeadline = std::chrono::seconds(60);
constexpr auto kStopDeadline = std::chrono::seconds(10);

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The agent binary with args by default; with a program, that program with args.
class AgentProcess : public testsupport::AgentProcess {
public:
    AgentProcess(const std::string& home, const std::vector<std::string>& args, mode_t umaskInChild = 022,
                 const std::string& program = QUORBEL_AGENT_BINARY,
                 Streams streams = Streams::kMerged)
        : testsupport::AgentProcess(program, home, args, umaskInChild, streams) {}
    std::optional<int> WaitExit(std::chrono::seconds limit = kExitDeadline) {
        return testsupport::AgentProcess::WaitExit(limit);
    }
};

class AgentProcessTest : public ::testing::Test {
protected:
    std::string Home() const { return home_.path(); }
    std::string Storage() const { return home_.path() + "/storage"; }
    std::string In(const std::string& name) const { return Storage() + "/" + name; }
    std::string DefaultStorage() const { return home_.path() + "/xdg/Orvanti Quorbel Agent"; }

    // A configuration with a storage folder that exists, a device name and a
    // management server on loopback (nothing listens there); extra: more
    // members, each followed by a comma.
    std::string WriteConfig(const std::string& extra = "") {
        ::mkdir(Storage().c_str(), 0700);
        const std::string path = Home() + "/agent.json";
        WriteFile(path,
                  "{\n  " + extra + "\"use_gui\": false,\n  \"storage_path\": \"storage\",\n  \"device_name\": \"proc-box-3\",\n"
                  "  \"management_server\": {\"host\": \"127.0.0.1:1\"}\n}\n");
        return path;
    }

    // The agent is up: every state file is there, the pid file names it and
    // its start has ended.
    bool WaitStarted(AgentProcess& agent) { return testsupport::WaitAgentStarted(agent, Storage(), kExitDeadline); }

    void StopAndExpectCleanExit(AgentProcess& agent, int signal = SIGTERM) {
        ASSERT_EQ(::kill(agent.pid(), signal), 0);
        const auto begin = std::chrono::steady_clock::now();
        std::optional<int> code = agent.WaitExit(kStopDeadline);
        ASSERT_TRUE(code.has_value()) << "after signal " << signal << ": " << agent.Ending() << "\n"
                                      << agent.Output();
        EXPECT_EQ(*code, 0);
        EXPECT_LE(std::chrono::steady_clock::now() - begin, kStopDeadline);
    }

    TempDir home_{"agent-proc-"};
};

// The helper itself: an agent killed by a signal is reported as such at
// once, not as one that failed to exit in time.
TEST_F(AgentProcessTest, HelperTellsADeathBySignalFromATimeOut) {
    AgentProcess agent(Home(), {"--config", WriteConfig()});
    ASSERT_TRUE(WaitStarted(agent)) << agent.Output();
    ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.WaitExit(kStopDeadline), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kStopDeadline);
    EXPECT_EQ(agent.Ending(), "killed by signal " + std::to_string(SIGKILL));
}

// The helper itself: what a sanitizer reports in the process lands in a file
// of its own, not in the agent's log, and fails the test that ran it, even
// one that looked only at the exit. Every sanitizer's variable names the file.
TEST_F(AgentProcessTest, HelperFailsTheTestOnASanitizerReportOfTheProcess) {
    for (const char* variable : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const std::string script = std::string("printf 'WARNING: a report\\n' > \"${") + variable +
                                   "##*log_path=}.$$\"; exit 66";
        EXPECT_NONFATAL_FAILURE(
            {
                AgentProcess reporter(Home(), {"-c", script}, 022, "/bin/sh");
                EXPECT_EQ(reporter.WaitExit(), 66);
            },
            "WARNING: a report");
    }
    AgentProcess quiet(Home(), {"-c", "exit 0"}, 022, "/bin/sh");
    EXPECT_EQ(quiet.WaitExit(), 0);
}

TEST_F(AgentProcessTest, HelpPrintsTheUsageTextAndExitsZero) {
    AgentProcess agent(Home(), {"--help"});
    EXPECT_EQ(agent.WaitExit(), 0);
    EXPECT_NE(agent.Output().find(FormatUsageText(false)), std::string::npos) << agent.Output();
    EXPECT_FALSE(Exists(DefaultStorage() + "/settings.dat"));
}

// A wrong command line: the reason, then the usage text, exit 2, and nothing
// made in the home folder or the default storage folder.
TEST_F(AgentProcessTest, UnknownOrIncompleteOptionPrintsWhyAndUsageExitsTwo) {
    const std::string config = WriteConfig();
    const std::set<std::string> before = testsupport::ListDir(Home());
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--bogus"}, "Can't accept '--bogus' as argument\n"},
        {{"-h"}, "Can't accept '-h' as argument\n"},
        {{"--version"}, "Can't accept '--version' as argument\n"},
        {{"--storage"}, "Option '--storage' needs a value: <path>\n"},
        {{"--config", config, "--storage"}, "Option '--storage' needs a value: <path>\n"},
        {{"--config"}, "Option '--config' needs a value: <path>\n"},
    };
    for (const Case& c : cases) {
        AgentProcess agent(Home(), c.args);
        EXPECT_EQ(agent.WaitExit(), 2) << c.args.front();
        const std::string out = agent.Output();
        EXPECT_EQ(out.find(c.message), 0u) << out;
        EXPECT_NE(out.find(FormatUsageText(false)), std::string::npos) << out;
    }
    std::set<std::string> after;
    for (const std::string& name : testsupport::ListDir(Home()))
        if (name.rfind("out-", 0) != 0) after.insert(name);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(testsupport::ListDir(Storage()).empty());
    EXPECT_FALSE(Exists(DefaultStorage()));
}

TEST_F(AgentProcessTest, Benc2JsPrintsJsonOrSaysWhyNot) {
    WriteFile(Home() + "/ok.dat", "d1:ai1e1:bl1:xee");
    WriteFile(Home() + "/empty.dat", "");
    WriteFile(Home() + "/scalar.dat", "i5e");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string output;
    };
    const Case cases[] = {
        {{"--benc2js", "ok.dat"}, 0, "{\"a\":1,\"b\":[\"x\"]}\n"},
        {{"--benc2js", "empty.dat"}, 1, "File \"empty.dat\" is empty\n"},
        {{"--benc2js", "scalar.dat"}, 1, "Invalid file \"scalar.dat\": not a bencoded dictionary or list\n"},
        {{"--benc2js", "missing.dat"}, 1, "Can't open file \"missing.dat\": "},
        {{"--benc2js"}, 2, "Option '--benc2js' needs a value: <file>\n" + FormatUsageText(false)},
    };
    for (const Case& c : cases) {
        AgentProcess agent(Home(), c.args);
        EXPECT_EQ(agent.WaitExit(), c.code) << c.args.back();
        EXPECT_EQ(agent.Output().find(c.output), 0u) << agent.Output();
    }
    // A tool never touches a storage folder.
    EXPECT_FALSE(Exists(DefaultStorage()));
}

// A folder database written by the agent's own storage code, read back by
// the tool: one line per entry, and nothing made where there was none.
TEST_F(AgentProcessTest, TestDbPrintsTheEntriesOfAFolderDatabase) {
    const std::string mainPath = Home() + "/folder.db";
    {
        auto settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        ShareContext context;
        context.SetKeyAndSettings(testsupport::TestFolderKey(5, testsupport::CountingPeer(5)), settings);
        SyncDb db(mainPath, nullptr);
        db.Open(*settings, 0);
        context.peerIds->SetDb(&db);
        context.peerIds->SaveOwnIfPending();
        {
            SqliteTransaction transaction(&db.GetMainDb());
            ASSERT_TRUE(db.FlushKeyValueTables());
        }
        SqliteStatement statement;
        ByteVector data;
        for (const char* path : {"docs", "docs/report.txt"}) {
            SyncFileEntry e;
            const PathVectorT<std::string> p(path, '/');
            e.GetRootRecord()->relativePath = p;
            e.SetName(p.GetFileName());
            e.SetTypeRaw(p.size() == 1 ? FT_DIRECTORY : FT_FILE);
            e.SetStateRaw(SyncFileEntry::kCreated);
            e.WriteBinary(data);
            ASSERT_TRUE(db.WriteFileRow(path, data, statement));
        }
        context.peerIds->SetDb(nullptr);
    }
    AgentProcess agent(Home(), {"--testdb", mainPath});
    EXPECT_EQ(agent.WaitExit(), 0);
    const std::string out = agent.Output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_NE(out.find("report.txt"), std::string::npos) << out;

    AgentProcess missing(Home(), {"--testdb", Home() + "/none.db"});
    EXPECT_EQ(missing.WaitExit(), 1);
    EXPECT_EQ(missing.Output().find("No folder database at"), 0u) << missing.Output();
    EXPECT_FALSE(Exists(Home() + "/none.files2.db"));
    EXPECT_FALSE(Exists(DefaultStorage()));
}

TEST_F(AgentProcessTest, FirstStartWithoutConfigurationExitsThreeAndWritesNothing) {
    AgentProcess agent(Home(), {}, 022, QUORBEL_AGENT_BINARY, testsupport::AgentProcess::Streams::kSeparate);
    EXPECT_EQ(agent.WaitExit(), 3);
    // One line, which also says where the file goes and how to name another.
    EXPECT_EQ(agent.ErrorOutput(), "Configuration file was not supplied during first launch: put it in " +
                                       DefaultStorage() + "/sync.conf or start with --config FILE\n");
    EXPECT_EQ(agent.Output(), "");
    EXPECT_FALSE(Exists(DefaultStorage() + "/settings.dat"));
    EXPECT_FALSE(Exists(DefaultStorage() + "/sync.log"));
}

TEST_F(AgentProcessTest, AStorageFolderThatCannotBeMadeIsAnErrorNotTheDefaultFolder) {
    const std::string config = WriteConfig();
    WriteFile(Home() + "/plain-file", "x");
    AgentProcess agent(Home(), {"--config", config, "--storage", Home() + "/plain-file/storage"});
    EXPECT_EQ(agent.WaitExit(), 1);
    EXPECT_NE(agent.Output().find("Can't create storage folder"), std::string::npos) << agent.Output();
    EXPECT_FALSE(Exists(DefaultStorage()));
    EXPECT_FALSE(Exists(In("settings.dat")));
}

TEST_F(AgentProcessTest, RunsRefusesASecondInstanceStopsOnSigtermAndKeepsItsIdentity) {
    const std::string config = WriteConfig();
    std::string peerId;
    {
        // Files owner-only even when the process mask allows everything.
        AgentProcess first(Home(), {"--config", config}, 0);
        ASSERT_TRUE(WaitStarted(first)) << first.Output();
        for (const char* name : {"settings.dat", "sync.dat", "sync.log", "sync.pid"})
            EXPECT_EQ(testsupport::Lstat(In(name)).st_mode & 077, 0u) << name;
        const std::string settingsBefore = ReadFile(In("settings.dat"));
        const struct stat settingsStat = testsupport::Lstat(In("settings.dat"));

        AgentProcess second(Home(), {"--config", config}, 022, QUORBEL_AGENT_BINARY,
                            testsupport::AgentProcess::Streams::kSeparate);
        EXPECT_EQ(second.WaitExit(), 1);
        // One line, and only it: the pid file's line break is not part of
        // the message.
        EXPECT_EQ(second.ErrorOutput(), "Can't lock pid file. It seems Orvanti Quorbel Agent is already running with pid " +
                                            std::to_string(first.pid()) + "\n");
        EXPECT_EQ(second.Output(), "");
        // The first is untouched: running, its pid file, settings and log its own.
        EXPECT_TRUE(first.Running());
        EXPECT_EQ(ReadFile(In("sync.pid")), std::to_string(first.pid()) + "\n");
        EXPECT_EQ(ReadFile(In("settings.dat")), settingsBefore);
        EXPECT_EQ(testsupport::Lstat(In("settings.dat")).st_mtim.tv_nsec, settingsStat.st_mtim.tv_nsec);
        EXPECT_EQ(ReadFile(In("sync.log")).find("Can't lock pid file"), std::string::npos);

        StopAndExpectCleanExit(first);
        EXPECT_EQ(first.Output().find("Could not save"), std::string::npos) << first.Output();
        const std::string log = ReadFile(In("sync.log"));
        // A first start: the missing settings file is no failure.
        EXPECT_EQ(log.find("Can't load/save the settings file"), std::string::npos) << log;
        // What the kernel offers, as this process finds it.
        const int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_NE(log.find(v6 >= 0 ? "] IPv6 is available\n" : "] IPv6 is not available: "), std::string::npos) << log;
        if (v6 >= 0) ::close(v6);
        EXPECT_NE(log.find("Received shutdown request via signal 15"), std::string::npos);
        EXPECT_NE(log.find("] Shutdown\n"), std::string::npos) << log;
        EXPECT_NE(ReadFile(In("sync.dat")).find("proc-box-3"), std::string::npos);
        peerId = ReadFile(In("sync.peerid"));
        ASSERT_FALSE(peerId.empty());
    }
    {
        AgentProcess again(Home(), {"--config", config});
        ASSERT_TRUE(WaitStarted(again)) << again.Output();
        EXPECT_EQ(ReadFile(In("sync.peerid")), peerId);
        // SIGINT (Ctrl+C) stops it the same way.
        StopAndExpectCleanExit(again, SIGINT);
        EXPECT_NE(ReadFile(In("sync.log")).find("Received shutdown request via signal 2"), std::string::npos);
    }
}

// The storage folder is taken away while the agent runs: neither the
// settings nor the state can be saved at the end, and the exit says so.
TEST_F(AgentProcessTest, FailedSaveAtShutdownExitsNonZeroWithOneLineOnStderr) {
    const std::string config = WriteConfig();
    AgentProcess agent(Home(), {"--config", config});
    ASSERT_TRUE(WaitStarted(agent)) << agent.Output();
    const std::string moved = Home() + "/storage-moved";
    ASSERT_EQ(::rename(Storage().c_str(), moved.c_str()), 0);
    ASSERT_TRUE(WriteFile(Storage(), "in the way"));

    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    const std::optional<int> code = agent.WaitExit(kStopDeadline);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    const std::string out = agent.Output();
    const std::string line = "Could not save the settings and state to " + Storage() + " at shutdown; see sync.log\n";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
    EXPECT_EQ(out.find("Could not save"), out.rfind("Could not save")) << out;
    EXPECT_NE(ReadFile(moved + "/sync.log").find(line), std::string::npos);
}

// The configured listening port is the one the agent listens on from its
// start; the network session's shutdown still ends within the deadline.
TEST_F(AgentProcessTest, ListensOnItsConfiguredPortAndStopsInTime) {
    HeldLoopbackPort held;
    ASSERT_NE(held.port(), 0);
    const std::string config = WriteConfig("\"listening_port\": " + std::to_string(held.port()) + ",\n  ");
    held.Release();
    AgentProcess agent(Home(), {"--config", config});
    ASSERT_TRUE(WaitStarted(agent)) << agent.Output();
    EXPECT_TRUE(WaitUntil([&] { return testsupport::ConnectsToLoopback(held.port()); }, kStopDeadline));
    StopAndExpectCleanExit(agent);
    const std::string log = ReadFile(In("sync.log"));
    EXPECT_EQ(log.find("Bind port"), std::string::npos) << log;
    EXPECT_NE(log.find("shutdown: connection pool empty"), std::string::npos) << log;
}

// What `make run` runs: one line once the agent has started, then the
// agent's own exit code.
TEST_F(AgentProcessTest, RunScriptSaysWhereTheAgentRuns) {
    const std::string config = WriteConfig();
    AgentProcess script(Home(), {QUORBEL_RUN_SCRIPT, QUORBEL_AGENT_BINARY, config, "storage"}, 022, "/bin/bash");
    const std::string prefix = "Agent started: pid ";
    ASSERT_TRUE(WaitUntil([&] { return !script.Running() || script.Output().find(prefix) != std::string::npos; },
                          kExitDeadline))
        << script.Output();
    const std::string out = script.Output();
    const size_t at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string pid = std::to_string(std::stol(out.substr(at + prefix.size())));
    EXPECT_EQ(ReadFile(In("sync.pid")), pid + "\n");
    EXPECT_NE(out.find(prefix + pid + ", storage folder " + Storage() + ", log " + Storage() + "/sync.log\n"),
              std::string::npos)
        << out;
    ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
    EXPECT_EQ(script.WaitExit(kStopDeadline), 0) << script.Output();
    EXPECT_NE(ReadFile(In("sync.log")).find("Received shutdown request via signal 15"), std::string::npos);
}

TEST_F(AgentProcessTest, ExplicitStorageFolderIsCreatedAndUsed) {
    const std::string config = WriteConfig();
    const std::string storage = Home() + "/made/by/agent";
    AgentProcess agent(Home(), {"--config", config, "--storage", storage});
    ASSERT_TRUE(WaitUntil(
        [&] { return !agent.Running() || ReadFile(storage + "/sync.pid") == std::to_string(agent.pid()) + "\n"; },
        kExitDeadline));
    ASSERT_TRUE(agent.Running()) << agent.Output();
    EXPECT_TRUE(WaitUntil([&] { return Exists(storage + "/sync.dat"); }, kExitDeadline));
    EXPECT_FALSE(Exists(In("settings.dat")));
    // The process keeps the mask it was started with.
    EXPECT_NE(ReadFile("/proc/" + std::to_string(agent.pid()) + "/status").find("Umask:\t0022\n"),
              std::string::npos);
    StopAndExpectCleanExit(agent);
}

// A configured folder whose cloud path names no known provider is refused
// with a log line naming it; the agent runs on and the other folder starts.
TEST_F(AgentProcessTest, ConfiguredCloudFolderOfUnknownProviderIsRefusedOthersStart) {
    const std::string local = Home() + "/local-folder";
    ASSERT_EQ(::mkdir(local.c_str(), 0755), 0);
    const std::string folders =
        "\"shared_folders\": [\n"
        "    {\"secret\": \"ACLOUDPROVIDERXXTESTAAAAAAAAAAAAA\", \"dir\": \"cloud://xx/a/b\","
        " \"use_relay_server\": false, \"use_tracker\": false, \"search_lan\": false, \"known_hosts\": []},\n"
        "    {\"secret\": \"ALOCALFOLDERBESIDECLOUDBBBBBBBBBB\", \"dir\": \"" + local + "\","
        " \"use_relay_server\": false, \"use_tracker\": false, \"search_lan\": false, \"known_hosts\": []}\n"
        "  ],\n  \"listening_port\": 0, \"use_upnp\": false, \"bind_interface\": \"127.0.0.1\",\n"
        "  \"use_only_bind_interface\": true,\n  ";
    AgentProcess agent(Home(), {"--config", WriteConfig(folders)});
    ASSERT_TRUE(WaitStarted(agent)) << agent.Ending() << "\n" << agent.Output();
    const std::string scanned = "started periodic scan for \"" + local + "\"";
    EXPECT_TRUE(WaitUntil([&] { return !agent.Running() || ReadFile(In("sync.log")).find(scanned) != std::string::npos; },
                          kExitDeadline));
    ASSERT_TRUE(agent.Running()) << agent.Ending() << "\n" << agent.Output() << ReadFile(In("sync.log"));
    const std::string log = ReadFile(In("sync.log"));
    EXPECT_NE(log.find(scanned), std::string::npos) << log;
    EXPECT_NE(log.find("Error while adding folder cloud://xx/a/b: Storage connectors location is invalid"),
              std::string::npos)
        << log;
    StopAndExpectCleanExit(agent);
}

// A configured HTTP thread count above what the network layer can run is
// refused with a log line; the agent runs on.
TEST_F(AgentProcessTest, ConfiguredHttpThreadCountAboveTheLimitIsRefused) {
    AgentProcess agent(Home(), {"--config", WriteConfig("\"net.http.threads\": 70000,\n  ")});
    ASSERT_TRUE(WaitStarted(agent)) << agent.Ending() << "\n" << agent.Output();
    ASSERT_TRUE(agent.Running()) << agent.Ending() << "\n" << agent.Output();
    const std::string log = ReadFile(In("sync.log"));
    EXPECT_NE(log.find("net.http.threads 70000 is above 65534, the HTTP threads stay as they are"), std::string::npos)
        << log;
    StopAndExpectCleanExit(agent);
}

// A start that fails before the log file is open says why in one line on
// standard error, not as a log line beside a copy on standard output.
TEST_F(AgentProcessTest, EarlyStartFailuresExitOneWithOneLineOnStderr) {
    const std::string config = WriteConfig();
    WriteFile(Home() + "/plain-file", "x");
    WriteFile(Home() + "/broken.json", "{\"storage_path\": ");
    // A file that parses, naming a storage folder that is not there.
    WriteFile(Home() + "/missing.json", "{\"storage_path\": \"" + Home() +
                                            "/nowhere\", \"management_server\": {\"host\": \"127.0.0.1:1\"}}");
    struct Case {
        std::vector<std::string> args;
        std::string line;  // the start of the line
    };
    const Case cases[] = {
        {{"--config", config, "--storage", Home() + "/plain-file/storage"},
         "Can't create storage folder " + Home() + "/plain-file/storage: "},
        {{"--config", Home() + "/broken.json"}, "Can't parse config file \"" + Home() + "/broken.json\": "},
        {{"--config", Home() + "/missing.json"},
         "Can't use config file \"" + Home() + "/missing.json\": Storage path specified in config file does not exist. \"" +
             Home() + "/nowhere\": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        AgentProcess agent(Home(), c.args, 022, QUORBEL_AGENT_BINARY, testsupport::AgentProcess::Streams::kSeparate);
        EXPECT_EQ(agent.WaitExit(), 1) << agent.Ending();
        const std::string err = agent.ErrorOutput();
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(agent.Output(), "");
    }
}

// A damaged state file: without a good copy the start ends with exit code 1
// and one line on the standard error it was started with (also once the
// agent's own output goes to the log), and the log has that line too; with a
// good ".old" copy the agent starts.
struct DamageCase {
    std::vector<const char*> files;  // damaged with their ".old" copies, in this order
    bool keepOldCopy;
    const char* failing;  // the file the line names
};

class DamagedFileTest : public AgentProcessTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedFileTest, DamagedFileWithoutCopyExitsOneSayingWhyWithCopyStarts) {
    const DamageCase& c = GetParam();
    const std::string config = WriteConfig();
    {
        AgentProcess agent(Home(), {"--config", config});
        ASSERT_TRUE(WaitStarted(agent)) << agent.Output();
        StopAndExpectCleanExit(agent);
    }
    for (const char* file : c.files) {
        const std::string path = In(file);
        const std::string good = ReadFile(path);
        ASSERT_FALSE(good.empty());
        ASSERT_TRUE(WriteFile(path, "d5:brokenli1e", 0600));
        ::unlink((path + ".new").c_str());
        if (c.keepOldCopy)
            ASSERT_TRUE(WriteFile(path + ".old", good, 0600));
        else
            ::unlink((path + ".old").c_str());
    }
    ::unlink(In("sync.log").c_str());

    AgentProcess agent(Home(), {"--config", config}, 022, QUORBEL_AGENT_BINARY,
                       testsupport::AgentProcess::Streams::kSeparate);
    if (!c.keepOldCopy) {
        EXPECT_EQ(agent.WaitExit(), 1) << agent.Ending();
        const std::string err = agent.ErrorOutput();
        const std::string expected = "Failed to load " + In(c.failing) + " file. Error - Bad message";
        EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.back(), '\n') << err;
        EXPECT_EQ(agent.Output().find("Failed to load"), std::string::npos) << agent.Output();
        const std::string log = ReadFile(In("sync.log"));
        const std::string line = err.substr(0, err.size() - 1);
        EXPECT_NE(log.find("] " + line + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed to load"), log.rfind("Failed to load")) << log;
    } else {
        ASSERT_TRUE(WaitStarted(agent)) << agent.Output() << agent.ErrorOutput();
        StopAndExpectCleanExit(agent);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFileTest,
                         ::testing::Values(DamageCase{{"settings.dat"}, false, "settings.dat"},
                                           DamageCase{{"settings.dat"}, true, "settings.dat"},
                                           // Standard output and error already go to the log when
                                           // sync.dat is read.
                                           DamageCase{{"sync.dat"}, false, "sync.dat"},
                                           DamageCase{{"sync.dat"}, true, "sync.dat"},
                                           // The settings are read first; the start ends there.
                                           DamageCase{{"sync.dat", "settings.dat"}, false, "settings.dat"}));

}  // namespace
