#pragma once
// Two agents as real processes on one machine, each with its own home,
// storage folder and configuration file, that know each other only by their
// loopback port. Every wait polls with a deadline; nothing leaves loopback.
//
// Threads: the test thread owns everything here.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/AgentProcess.h"
#include "support/TestFiles.h"

namespace e2e {

// How many times slower the agents run in a sanitizer build: every wait of a
// scenario is that much longer there, as the test's own bound is
// (tests/CMakeLists.txt).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// How long one step of a scenario may take on a loaded machine.
inline constexpr std::chrono::seconds kStepDeadline{60 * kSanitizerSlowdown};

// One item of a synchronised tree, relative to the folder root.
struct TreeItem {
    bool directory = false;
    uint64_t size = 0;
    int64_t mtime = 0;  // seconds
    std::string content;
    bool operator==(const TreeItem& other) const = default;
};
using Tree = std::map<std::string, TreeItem>;

// The folder's items without its ".sync" service folder; with contents when
// withContents.
Tree ReadTree(const std::string& root, bool withContents);
// Names ending in ".!sync" (partial downloads) below root, ".sync" left out.
std::vector<std::string> PartialFiles(const std::string& root);
// The bytes of every file in the folder's archive (".sync/Archive").
std::set<std::string> ArchivedContents(const std::string& folder);
// Every item of a with the same kind, size, time and bytes in b, and no more
// items in b. Empty when equal, else the first difference.
std::string CompareTrees(const Tree& a, const Tree& b, bool compareTimes);
// Deterministic bytes for a file of the test.
std::string RandomBytes(size_t size, uint32_t seed);
// Writes a file, making the folders on its way.
bool PutFile(const std::string& path, const std::string& content);
// A file of size random bytes written at staging, outside any folder, then
// moved to path in whole, so that an agent indexes one finished file that
// nothing compresses.
bool PutLargeRandomFile(const std::string& staging, const std::string& path, uint64_t size);
// Polls every 50 ms until done holds or limit passes.
bool PollUntil(const std::function<bool()>& done, std::chrono::seconds limit = kStepDeadline);
// The same as fast as it can: for a kill that must come a moment after what
// it waits for (a placement before the save of its row).
bool PollSoon(const std::function<bool()>& done, std::chrono::seconds limit = kStepDeadline);
// Once a later second than now has begun.
::testing::AssertionResult NextSecond();
// The lines of text that contain needle.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);
// The last lines of text.
std::string Tail(const std::string& text, size_t lines);
// A folder secret of random letters.
std::string RandomSecret(std::mt19937& random);
// Empties a stopped agent's files databases in its storage folder, as a
// damage does, and removes what would be read over them (the write-ahead
// log, its index, the applied-changes file); false when it holds none.
bool EmptyFilesDatabases(const std::string& storage);

// One shared folder of an agent's configuration.
struct FolderConfig {
    std::string dir;
    std::string secret;
};

class Agent {
public:
    Agent(std::string name, std::string home);

    const std::string& Name() const { return name_; }
    const std::string& Home() const { return home_; }
    std::string Storage() const { return home_ + "/storage"; }
    std::string ConfigPath() const { return home_ + "/agent.json"; }
    uint16_t Port() const { return port_; }
    std::string Log() const;
    // The process, null while stopped.
    testsupport::AgentProcess* Process() { return process_.get(); }

    // Writes the configuration: its port, the folders, each with the other
    // agent's port as its only known host (none when otherPort is 0) and
    // folderMembers; extra global members (each with a trailing comma) go
    // first.
    void Configure(uint16_t port, uint16_t otherPort, const std::vector<FolderConfig>& folders,
                   const std::string& extra = "");
    // The same with every port of otherPorts as a known host.
    void Configure(uint16_t port, const std::vector<uint16_t>& otherPorts, const std::vector<FolderConfig>& folders,
                   const std::string& extra = "");
    // The members of each folder beside its secret, folder and known hosts:
    // by default no relay, tracker or LAN search.
    std::string folderMembers = "\"use_relay_server\": false, \"use_tracker\": false, \"search_lan\": false";
    // The "management_server" section Configure writes: by default a
    // loopback port where nothing listens.
    std::string management = "{\"host\": \"127.0.0.1:1\"}";
    // The address Configure binds the agent to and the one it knows its
    // peer at: loopback unless a test puts the agents in namespaces.
    std::string address = "127.0.0.1";
    std::string otherAddress = "127.0.0.1";
    // The program Launch starts and the arguments it gets before
    // "--config": by default the agent itself.
    std::string program = QUORBEL_AGENT_BINARY;
    std::vector<std::string> programArgs;
    // Whether Configure lets the tunnels do without console key tokens
    // ("net.tls.require_mc_tokens": false); off leaves the agent's default.
    bool tokensOptional = true;
    // Whether Configure names the device ("device_name": the agent's name);
    // off leaves the name to the agent and lets the console rename it.
    bool configuredDeviceName = true;
    // Starts the process and waits until it has started.
    ::testing::AssertionResult Start();
    // Start in two halves, so that two agents can be started at once.
    void Launch();
    ::testing::AssertionResult WaitStarted();
    // Sends signal; with SIGKILL waits for the end, else for a clean exit.
    ::testing::AssertionResult Stop(int signal);
    // Every "folder_id" of the folder records in sync.dat, read with the
    // agent's own tool while the agent is stopped.
    std::vector<int64_t> StoredFolderIds();
    // The log lines since the last start.
    std::string LogSinceStart() const;
    // What its local API on apiPort answers to method with the parameters
    // (name=value, each URL-encoded), asked as user with password and the
    // agent's token by curl run in workDir, which must have room for curl's
    // output; empty without an answer.
    std::string ApiAnswer(uint16_t apiPort, const std::string& user, const std::string& password,
                          const std::string& workDir, const std::string& method,
                          const std::vector<std::string>& parameters = {}) const;
    // Its answer to get_folders (JSON).
    std::string FoldersListing(uint16_t apiPort, const std::string& user, const std::string& password,
                               const std::string& workDir) const;
    // The error codes of every folder that listing holds.
    std::vector<int64_t> FolderErrorCodes(uint16_t apiPort, const std::string& user, const std::string& password,
                                          const std::string& workDir) const;

private:
    std::string name_;
    std::string home_;
    uint16_t port_ = 0;
    size_t logOffsetAtStart_ = 0;
    std::unique_ptr<testsupport::AgentProcess> process_;
};

// A pair of agents with two ports chosen free on loopback.
class TwoAgentsTest : public ::testing::Test {
protected:
    void SetUp() override;

    // A, B and their configurations: the shared folder and, when
    // withPrivateFolders, a second folder with a secret of each agent's own.
    void ConfigureBoth(bool withPrivateFolders = false, const std::string& extraA = "",
                       const std::string& extraB = "");
    void StartBoth();
    // Both processes are started before either is waited for.
    void StartBothAtOnce();
    void StopBoth(int signal);

    std::string InA(const std::string& relative) const { return folderA_ + "/" + relative; }
    std::string InB(const std::string& relative) const { return folderB_ + "/" + relative; }

    // B's tree equals A's (kinds, sizes, bytes, with times when asked) and
    // neither has a partial download left; the last difference on failure.
    ::testing::AssertionResult WaitTreesEqual(bool compareTimes, std::chrono::seconds limit = kStepDeadline);
    // Both logs, for failure messages: the last lines of each.
    std::string LogTails() const;

    testsupport::TempDir root_{"two-agents-"};
    std::string folderA_;
    std::string folderB_;
    std::string privateA_;
    std::string privateB_;
    std::unique_ptr<Agent> a_;
    std::unique_ptr<Agent> b_;
    uint16_t portA_ = 0;
    uint16_t portB_ = 0;
};

}  // namespace e2e
