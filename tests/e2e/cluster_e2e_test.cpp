// Agents of one high-availability cluster as processes on loopback: three
// members serve one folder whose "cluster_info" lists them, at a heartbeat
// of two seconds. They elect one leader, follow it, hear its heartbeats and
// answer its same-storage probe; a killed or stopped leader is replaced by
// a survivor and follows once it is back; a member on another file system
// reports different storage; an agent that holds the cluster secret but is
// no member changes nothing; the secret reaches no log. Two members of a
// gateway cluster keep their quiet channel, and one fetches what the other
// announced; selective members fetch an announced file into folders they
// had not selected.
//
// The members find each other by their LAN pings (the cluster's discovery
// admits member ids only, so known hosts, which give addresses, do not seed
// it), and their console is the test's: as every agent with a management
// server, a member counts the console as a voter, so the console here
// approves each term above the last one it approved.
//
// Threads: the test thread owns the agents; the console serves on threads of
// its own.

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/SyncSecret.h"
#include "e2e/TwoAgents.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/ByteVector.h"

namespace e2e {
namespace {

using testsupport::JsonValue;
using testsupport::TestConsole;

constexpr int kHeartbeatSeconds = 2;
// A leader's heartbeats as far apart as the log may show them on a loaded
// machine: the default interval (7 s) is outside.
constexpr int64_t kHeartbeatGapMinMs = 1000;
constexpr int64_t kHeartbeatGapMaxMs = 5000;
// Heartbeats looked at in a row.
constexpr size_t kHeartbeatsLookedAt = 5;
// Longer than the network's default idle time-out of a stream (30 s).
constexpr std::chrono::seconds kQuietChannel{40};
// The member id: kind byte, the cluster's last nine identifier bytes, the
// device part of the agent's id.
constexpr uint8_t kClusterMemberKind = 0x24;
constexpr size_t kPeerIdBytes = 20;
constexpr size_t kClusterPartBytes = 9;
constexpr size_t kDevicePartOffset = 10;
constexpr size_t kClusterShortIdBytes = 2;

// The lines of the cluster's election that end a member's lead: it follows,
// stands again, gives up or refuses it.
const char* const kLeadEnds[] = {"following new leader", "follower set election timeout", "candidate term=",
                                 "giving up leadership", "rejecting leadership", "outdated, wait"};

std::string Hex(const std::string& bytes) { return HexEncode(bytes.data(), bytes.size()); }

std::string ShortHex(const std::string& id) { return Hex(id.substr(id.size() - kClusterShortIdBytes)); }

// "[YYYY-MM-DD HH:MM:SS.mmm]" at the start of a log line, in milliseconds of
// the agents' common clock; nullopt for a line without it.
std::optional<int64_t> LineTime(const std::string& line) {
    tm parts{};
    int millis = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
        return std::nullopt;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return int64_t(timegm(&parts)) * 1000 + millis;
}

std::vector<std::string> Lines(const std::string& text) { return LinesWith(text, ""); }

size_t Count(const std::string& text, const std::string& needle) { return LinesWith(text, needle).size(); }

std::string FirstLines(const std::vector<std::string>& lines, size_t count) {
    std::string text;
    for (size_t i = 0; i < lines.size() && i < count; ++i) text += lines[i] + "\n";
    return text;
}

// A console that approves agents and, as the cluster's witness, each term
// above the last one it approved for the cluster ("electedClusterLeader"
// without further peers).
class WitnessConsole {
public:
    WitnessConsole() {
        console.OnMessage("id", {TestConsole::AuthStatus("approved"), TestConsole::Policy(1)});
        console.OnMessage("ping", {R"({"m":"ping"})"});
        console.OnMessage("electClusterLeader", [this](const JsonValue& request) { return Answer(request); });
    }
    // The console's thread answers from the terms: it stops before they go.
    ~WitnessConsole() { console.Stop(); }

    // Terms approved so far.
    int Approvals() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return approvals_;
    }

    TestConsole console;

private:
    std::vector<std::string> Answer(const JsonValue& request) {
        const std::string clid = request.String("clid");
        const std::pair<int64_t, int64_t> term{request.Integer("clv").value_or(0), request.Integer("elv").value_or(0)};
        std::lock_guard<std::mutex> hold(mutex_);
        auto [last, fresh] = approved_.try_emplace(clid, term);
        if (!fresh && term <= last->second) return {};
        last->second = term;
        ++approvals_;
        return {R"({"m":"action","action":"electedClusterLeader","token":"witness-)" + std::to_string(approvals_) +
                R"(","clid":")" + clid + R"(","clv":)" + std::to_string(term.first) + R"(,"elv":)" +
                std::to_string(term.second) + R"(,"prev":{"peers":{},"list":[]}})"};
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::pair<int64_t, int64_t>> approved_;
    int approvals_ = 0;
};

// One agent of the tests with what the test knows of it.
struct Member {
    std::unique_ptr<Agent> agent;
    uint16_t port = 0;
    std::string device;   // its device id, 20 bytes
    std::string id;       // its id in the cluster, 20 bytes
    std::string shortId;  // "%04X" of the log lines
    std::string dir;
    // Global configuration members of its own (each with a trailing comma).
    std::string extra;
    // Log offsets at each start: the runs of the process.
    std::vector<size_t> runs;

    std::string Log() const { return agent->Log(); }
    std::string LogFrom(size_t offset) const {
        const std::string log = Log();
        return offset <= log.size() ? log.substr(offset) : std::string();
    }
    std::string LogSinceStart() const { return LogFrom(runs.empty() ? 0 : runs.back()); }
    void Launch() {
        runs.push_back(Log().size());
        agent->Launch();
    }
};

class ClusterE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        ASSERT_NE(witness_.console.Port(), 0) << "the test console did not start";
        std::mt19937 random(std::random_device{}());
        clusterSecret_ = RandomSecret(random);
        folderSecret_ = RandomSecret(random);
        const std::shared_ptr<SyncSecret> cluster = CreateSyncSecret(clusterSecret_);
        ASSERT_TRUE(cluster);
        const ByteVector& identifier = cluster->GetShareID();
        ASSERT_GT(identifier.size(), kClusterPartBytes);
        identifier_.assign(identifier.begin(), identifier.end());
        clusterLog_ = "CL[" + ShortHex(identifier_) + "]: ";
    }

    void TearDown() override {
        for (Member& member : members_)
            if (member.agent->Process() != nullptr) {
                (void)member.agent->Process()->Signal(SIGCONT);
                (void)member.agent->Stop(SIGKILL);
            }
        if (!otherFileSystem_.empty()) std::filesystem::remove_all(otherFileSystem_);
    }

    // count agents, each started once without folders to learn its id.
    void MakeAgents(size_t count) {
        std::vector<std::unique_ptr<testsupport::HeldLoopbackPort>> held;
        for (size_t i = 0; i < count; ++i) {
            held.push_back(std::make_unique<testsupport::HeldLoopbackPort>());
            ASSERT_NE(held.back()->port(), 0);
            Member member;
            const std::string name = std::to_string(i);
            member.agent = std::make_unique<Agent>("cluster-" + name, root_ / ("home-" + name));
            member.agent->management = "{\"host\": \"" + witness_.console.Address() + "\"}";
            member.port = held.back()->port();
            members_.push_back(std::move(member));
        }
        held.clear();
        for (Member& member : members_) {
            member.agent->Configure(member.port, 0, {});
            member.Launch();
        }
        for (Member& member : members_) ASSERT_TRUE(member.agent->WaitStarted());
        for (Member& member : members_) {
            ASSERT_TRUE(member.agent->Stop(SIGTERM));
            const ByteVector device =
                Base32Decode(testsupport::ReadFile(member.agent->Storage() + "/sync.peerid"));
            ASSERT_EQ(device.size(), kPeerIdBytes) << member.agent->Name();
            member.device.assign(device.begin(), device.end());
            member.id = std::string(1, char(kClusterMemberKind)) +
                        identifier_.substr(identifier_.size() - kClusterPartBytes) +
                        member.device.substr(kDevicePartOffset);
            member.shortId = ShortHex(member.id);
        }
    }

    // The "agents" list of these members (their device ids).
    std::string AgentsList(const std::vector<size_t>& which) const {
        std::string list;
        for (size_t i : which) list += (list.empty() ? "\"" : ", \"") + Hex(members_[i].device) + "\"";
        return "[" + list + "]";
    }

    // The member's folder in dir, of a cluster of this type and version v
    // with these agents; folderExtra (with a trailing comma) goes into the
    // folder's entry.
    void ConfigureMember(size_t i, const std::string& dir, const std::string& agents, int version,
                         const std::string& type = "ha", const std::string& folderExtra = "") {
        Member& member = members_[i];
        member.dir = dir;
        std::filesystem::create_directories(dir);
        member.agent->folderMembers =
            folderExtra +
            "\"use_relay_server\": false, \"use_tracker\": false, \"search_lan\": true, \"settings\": "
            "{\"cluster_info\": {\"secret\": \"" + clusterSecret_ + "\", \"type\": \"" + type + "\", \"v\": " +
            std::to_string(version) + ", \"agents\": " + agents + "}}";
        // The election's pace is the agent's: every cluster of a process
        // elects at one pace.
        member.agent->Configure(member.port, 0, {{dir, folderSecret_}},
                                member.extra + "\"raft_hb_sec\": " + std::to_string(heartbeat_) + ",\n  ");
    }

    // The first three agents, on one folder path, started at once.
    void StartThreeOnOnePath() {
        ConfigureThree({Shared(), Shared(), Shared()});
        StartMembers({0, 1, 2});
    }
    void ConfigureThree(const std::vector<std::string>& dirs) {
        for (size_t i = 0; i < 3; ++i) ConfigureMember(i, dirs[i], AgentsList({0, 1, 2}), 1);
    }
    void StartMembers(const std::vector<size_t>& which) {
        for (size_t i : which) members_[i].Launch();
        for (size_t i : which) ASSERT_TRUE(members_[i].agent->WaitStarted());
    }
    std::string Shared() const { return root_ / "shared"; }

    // The cluster's election lines of text.
    std::vector<std::string> ElectionLines(const std::string& text) const { return LinesWith(text, clusterLog_); }

    // The member that has taken the lead since its offset and holds it,
    // when every other given member's last leader since its offset is it.
    std::optional<size_t> AgreedLeader(const std::vector<size_t>& which, const std::map<size_t, size_t>& from) const {
        std::optional<size_t> leader;
        for (size_t i : which)
            if (StillLeads(i, from.at(i))) leader = i;
        if (!leader) return std::nullopt;
        for (size_t i : which) {
            if (i == *leader) continue;
            if (!FollowsSince(i, *leader, from.at(i))) return std::nullopt;
        }
        return leader;
    }
    // Took the lead since offset and nothing has ended it.
    bool StillLeads(size_t i, size_t offset) const {
        bool leads = false;
        for (const std::string& line : ElectionLines(members_[i].LogFrom(offset))) {
            if (line.find("taking the lead") != std::string::npos) leads = true;
            for (const char* end : kLeadEnds)
                if (line.find(end) != std::string::npos) leads = false;
        }
        return leads;
    }
    // Has followed the leader since offset, and neither followed another,
    // stood nor led after it.
    bool FollowsSince(size_t i, size_t leader, size_t offset) const {
        std::string last;
        for (const std::string& line : ElectionLines(members_[i].LogFrom(offset)))
            for (const char* event : {"following new leader ", "candidate term=", "taking the lead"})
                if (line.find(event) != std::string::npos) last = line;
        return last.find("following new leader " + members_[leader].shortId) != std::string::npos;
    }
    std::map<size_t, size_t> Offsets(const std::vector<size_t>& which) const {
        std::map<size_t, size_t> offsets;
        for (size_t i : which) offsets[i] = members_[i].runs.empty() ? 0 : members_[i].runs.back();
        return offsets;
    }
    std::map<size_t, size_t> LogEnds(const std::vector<size_t>& which) const {
        std::map<size_t, size_t> ends;
        for (size_t i : which) ends[i] = members_[i].Log().size();
        return ends;
    }
    // Waits until the given members agree on one leader since the offsets.
    ::testing::AssertionResult WaitLeader(const std::vector<size_t>& which, const std::map<size_t, size_t>& from,
                                          size_t& leader, std::chrono::seconds limit = kStepDeadline) {
        std::optional<size_t> agreed;
        if (PollUntil([&] { return (agreed = AgreedLeader(which, from)).has_value(); }, limit)) {
            leader = *agreed;
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the members agree on no leader\n" << Elections();
    }

    // Every lead of every run of the members as [start, end] of the log clock;
    // a lead still held ends now, one of a run that ended ends with the run.
    struct Lead {
        size_t member;
        int64_t start;
        int64_t end;
    };
    std::vector<Lead> Leads() const {
        std::vector<Lead> leads;
        for (size_t i = 0; i < members_.size(); ++i) {
            const std::string log = members_[i].Log();
            for (size_t run = 0; run < members_[i].runs.size(); ++run) {
                const size_t begin = members_[i].runs[run];
                const size_t end = run + 1 < members_[i].runs.size() ? members_[i].runs[run + 1] : log.size();
                const std::string text = log.substr(begin, end - begin);
                std::optional<int64_t> start;
                int64_t last = 0;
                for (const std::string& line : Lines(text)) {
                    const std::optional<int64_t> at = LineTime(line);
                    if (!at) continue;
                    last = *at;
                    if (line.find(clusterLog_) == std::string::npos) continue;
                    if (line.find("taking the lead") != std::string::npos) start = *at;
                    for (const char* ending : kLeadEnds)
                        if (start && line.find(ending) != std::string::npos) {
                            leads.push_back({i, *start, *at});
                            start.reset();
                        }
                }
                if (start) leads.push_back({i, *start, last});
            }
        }
        return leads;
    }

    // The election lines of every member, for failure messages.
    std::string Elections() const {
        std::string text;
        for (const Member& member : members_) {
            text += "---- " + member.agent->Name() + " (" + member.shortId + ")\n";
            const std::vector<std::string> lines = ElectionLines(member.Log());
            const size_t first = lines.size() > 40 ? lines.size() - 40 : 0;
            for (size_t k = first; k < lines.size(); ++k) text += lines[k] + "\n";
        }
        return text;
    }
    // The cluster-transfer lines of every member (its sockets and probes).
    std::string TransferLines() const {
        std::string text;
        for (const Member& member : members_) {
            text += "---- " + member.agent->Name() + " (" + member.shortId + ")\n";
            for (const char* needle : {"CT[", "storage"})
                for (const std::string& line : LinesWith(member.Log(), needle)) text += line + "\n";
        }
        return text;
    }

    // Neither the log nor the output of any agent holds the cluster secret.
    void ExpectSecretInNoLog() const {
        for (const Member& member : members_) {
            EXPECT_EQ(member.Log().find(clusterSecret_), std::string::npos) << member.agent->Name();
            if (const testsupport::AgentProcess* process = member.agent->Process()) {
                EXPECT_EQ(process->Output().find(clusterSecret_), std::string::npos) << member.agent->Name();
            }
        }
    }

    // The leader's last heartbeats are H apart, and every follower approved
    // the last one it sent.
    void ExpectHeartbeats(size_t leader, const std::vector<size_t>& followers) {
        const std::string sending = clusterLog_ + "sending leader heartbeat term=";
        ASSERT_TRUE(PollUntil([&] {
            return Count(members_[leader].LogSinceStart(), sending) > kHeartbeatsLookedAt;
        })) << Elections();
        const std::string log = members_[leader].LogSinceStart();
        const std::vector<std::string> beats = LinesWith(log, sending);
        std::vector<int64_t> times;
        for (size_t k = beats.size() - kHeartbeatsLookedAt; k < beats.size(); ++k) times.push_back(*LineTime(beats[k]));
        for (size_t k = 1; k < times.size(); ++k) {
            EXPECT_GE(times[k] - times[k - 1], kHeartbeatGapMinMs) << beats[k];
            EXPECT_LE(times[k] - times[k - 1], kHeartbeatGapMaxMs) << beats[k];
        }
        // "...term=1:300" of the one before the last: its approvals are in.
        const std::string line = beats[beats.size() - 2];
        const std::string term = line.substr(line.find("term=") + 5);
        for (size_t f : followers)
            EXPECT_NE(log.find(clusterLog_ + "peer " + members_[f].shortId + " approved my vote for term=" + term),
                      std::string::npos)
                << members_[f].agent->Name() << " did not approve " << term << "\n"
                << Elections();
    }

    // Each follower answered the leader's probe: the same storage on the
    // leader's path, different storage on another.
    void ExpectProbeAnswers(size_t leader, const std::vector<size_t>& followers) {
        const Member& lead = members_[leader];
        for (size_t f : followers) {
            const Member& member = members_[f];
            const bool same = member.dir == lead.dir;
            const std::string leaderLine = same ? "storage probe succeeded on " + member.shortId + ", err=\n"
                                                : "storage probe failed on " + member.shortId +
                                                      ", err=different storage\n";
            const std::string followerLine = same ? "same storage check complete with err=\n"
                                                  : "same storage check complete with err=different storage\n";
            EXPECT_TRUE(PollUntil([&] { return lead.LogSinceStart().find(leaderLine) != std::string::npos; }))
                << "the leader did not log: " << leaderLine << TransferLines();
            // The follower may log its own end after the answer went out.
            EXPECT_TRUE(PollUntil([&] { return member.LogSinceStart().find(followerLine) != std::string::npos; }))
                << member.agent->Name() << " did not log: " << followerLine << TransferLines();
            // On one path the probe file itself is seen; on another file
            // system neither the file nor the disk is the leader's.
            const std::string how = same ? "same storage check succeeded with fsprobe " + lead.dir + "/.fsprobe."
                                         : "same storage check failed, probe=.fsprobe.";
            EXPECT_NE(member.LogSinceStart().find(how), std::string::npos)
                << member.agent->Name() << " did not log: " << how << TransferLines();
        }
    }

    testsupport::TempDir root_{"cluster-e2e-"};
    WitnessConsole witness_;
    std::string clusterSecret_;
    std::string folderSecret_;
    std::string identifier_;
    std::string clusterLog_;
    std::vector<Member> members_;
    std::string otherFileSystem_;
    int heartbeat_ = kHeartbeatSeconds;
};

// One leader, heartbeats every H, the probe on one path; the leader killed,
// a survivor leads, and the killed member follows once restarted. No two
// leads overlap.
TEST_F(ClusterE2eTest, OneLeaderIsElectedAndASurvivorTakesOverWhenItIsKilled) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(3));
    ASSERT_NO_FATAL_FAILURE(StartThreeOnOnePath());
    for (const Member& member : members_) {
        const std::string own = clusterLog_ + "change local peerid to " + Hex(member.id);
        EXPECT_TRUE(PollUntil([&] { return member.LogSinceStart().find(own) != std::string::npos; }))
            << member.agent->Name() << " is not the member the configuration names\n"
            << Elections();
    }
    size_t leader = 0;
    ASSERT_TRUE(WaitLeader({0, 1, 2}, Offsets({0, 1, 2}), leader));
    std::vector<size_t> followers;
    for (size_t i = 0; i < 3; ++i)
        if (i != leader) followers.push_back(i);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Count(members_[i].LogSinceStart(), clusterLog_ + "taking the lead"), i == leader ? 1u : 0u)
            << Elections();
    ASSERT_NO_FATAL_FAILURE(ExpectHeartbeats(leader, followers));
    ExpectProbeAnswers(leader, followers);
    EXPECT_GT(witness_.Approvals(), 0) << "the console took no part";

    // The leader goes without a word: a survivor stands and leads.
    const std::map<size_t, size_t> beforeKill = LogEnds(followers);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(members_[leader].agent->Stop(SIGKILL));
    size_t next = 0;
    ASSERT_TRUE(WaitLeader(followers, beforeKill, next));
    const auto failover =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    std::printf("[          ] failover after the kill took %.1f s\n", double(failover.count()) / 1000);
    const size_t other = followers[0] == next ? followers[1] : followers[0];
    ASSERT_NO_FATAL_FAILURE(ExpectHeartbeats(next, {other}));

    // Back again, the killed member follows the new leader.
    members_[leader].Launch();
    ASSERT_TRUE(members_[leader].agent->WaitStarted());
    std::map<size_t, size_t> all = beforeKill;
    all[leader] = members_[leader].runs.back();
    ASSERT_TRUE(PollUntil([&] { return FollowsSince(leader, next, all[leader]) && StillLeads(next, all[next]); }))
        << "the restarted member does not follow the new leader\n"
        << Elections();

    const std::vector<Lead> leads = Leads();
    for (size_t a = 0; a < leads.size(); ++a)
        for (size_t b = a + 1; b < leads.size(); ++b) {
            const bool apart = leads[a].end < leads[b].start || leads[b].end < leads[a].start;
            EXPECT_TRUE(apart) << members_[leads[a].member].agent->Name() << " led " << leads[a].start << ".."
                               << leads[a].end << ", " << members_[leads[b].member].agent->Name() << " led "
                               << leads[b].start << ".." << leads[b].end << "\n"
                               << Elections();
        }
    ExpectSecretInNoLog();
    for (Member& member : members_) ASSERT_TRUE(member.agent->Stop(SIGTERM));
}

// A leader stopped until a survivor leads gives the lead up once it runs
// again, and follows.
TEST_F(ClusterE2eTest, AStoppedLeaderFollowsTheNewOneOnceItRunsAgain) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(3));
    ASSERT_NO_FATAL_FAILURE(StartThreeOnOnePath());
    size_t leader = 0;
    ASSERT_TRUE(WaitLeader({0, 1, 2}, Offsets({0, 1, 2}), leader));
    std::vector<size_t> followers;
    for (size_t i = 0; i < 3; ++i)
        if (i != leader) followers.push_back(i);

    const std::map<size_t, size_t> beforeStop = LogEnds(followers);
    ASSERT_TRUE(members_[leader].agent->Process()->Signal(SIGSTOP));
    size_t next = 0;
    const ::testing::AssertionResult replaced = WaitLeader(followers, beforeStop, next);
    const size_t resumedAt = members_[leader].Log().size();
    ASSERT_TRUE(members_[leader].agent->Process()->Signal(SIGCONT));
    ASSERT_TRUE(replaced);

    ASSERT_TRUE(PollUntil([&] { return FollowsSince(leader, next, resumedAt); }))
        << "the old leader does not follow the new one; it logged since it ran again:\n"
        << FirstLines(ElectionLines(members_[leader].LogFrom(resumedAt)), 30) << Elections();
    const std::string after = members_[leader].LogFrom(resumedAt);
    EXPECT_EQ(Count(after, clusterLog_ + "taking the lead"), 0u) << Elections();
    EXPECT_TRUE(StillLeads(next, beforeStop.at(next))) << Elections();
    std::printf("[          ] the old leader %s\n",
                Count(after, clusterLog_ + "leader term") != 0 ? "logged that its term was not re-approved"
                                                                 : "followed the newer term at once");
    ExpectSecretInNoLog();
    for (Member& member : members_) ASSERT_TRUE(member.agent->Stop(SIGTERM));
}

// A member stopped for some seconds through its local API: once the stop
// ends by itself its cluster talks again, and the leader hears its approvals
// as before.
TEST_F(ClusterE2eTest, AMemberStoppedForSomeSecondsTakesPartAgainWhenTheStopEnds) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(3));
    std::vector<uint16_t> apiPorts;
    for (Member& member : members_) {
        testsupport::HeldLoopbackPort held;
        ASSERT_NE(held.port(), 0);
        apiPorts.push_back(held.port());
        const testsupport::ToolRun writer =
            testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(), {member.agent->Storage(), "admin", "pw"});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        member.extra = "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(held.port()) + ",\n  ";
    }
    ASSERT_NO_FATAL_FAILURE(StartThreeOnOnePath());
    size_t leader = 0;
    ASSERT_TRUE(WaitLeader({0, 1, 2}, Offsets({0, 1, 2}), leader));
    const size_t follower = leader == 0 ? 1 : 0;
    const std::string approved = clusterLog_ + "peer " + members_[follower].shortId + " approved my vote for term=";
    ASSERT_TRUE(PollUntil([&] { return Count(members_[leader].LogSinceStart(), approved) > 0; })) << Elections();

    const uint16_t api = apiPorts[follower];
    ASSERT_TRUE(PollUntil([&] { return testsupport::ConnectsToLoopback(api); }));
    const std::string token = testsupport::ReadFile(members_[follower].agent->Storage() + "/client_api.token");
    const testsupport::CurlReply stopped = testsupport::ParseCurlReply(
        testsupport::RunTool("/usr/bin/curl", root_.path(),
                             {"-s", "-i", "--max-time", "30", "-X", "PATCH", "-H", "Content-Type: application/json",
                              "--data-binary", R"({"paused": true, "resume_timer": 3})",
                              "http://127.0.0.1:" + std::to_string(api) + "/api/v3/client?token=" + token})
            .output);
    ASSERT_EQ(stopped.status, 200) << stopped.raw;
    ASSERT_TRUE(PollUntil([&] { return members_[follower].LogSinceStart().find("start transfers") != std::string::npos; }))
        << "the timed stop did not end";
    const size_t afterStop = members_[leader].Log().size();
    EXPECT_TRUE(PollUntil([&] { return Count(members_[leader].LogFrom(afterStop), approved) > 0; }, kQuietChannel))
        << members_[follower].agent->Name() << " takes no part after its stop ended\n"
        << Elections();
    for (Member& member : members_) ASSERT_TRUE(member.agent->Stop(SIGTERM));
}

// A member on another file system answers "different storage"; an agent
// with the cluster secret that the members do not list opens election
// streams to them and changes nothing.
TEST_F(ClusterE2eTest, OtherStorageIsReportedAndAStrangerChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(4));
    std::string pattern = "/dev/shm/cluster-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "a second file system is needed at /dev/shm";
    otherFileSystem_ = pattern;
    struct stat here {}, there {};
    ASSERT_EQ(::stat(root_.path().c_str(), &here), 0);
    ASSERT_EQ(::stat(otherFileSystem_.c_str(), &there), 0);
    ASSERT_NE(here.st_dev, there.st_dev) << "/dev/shm is on the test folder's file system";

    ConfigureThree({Shared(), Shared(), otherFileSystem_ + "/folder"});
    ASSERT_NO_FATAL_FAILURE(StartMembers({0, 1, 2}));
    size_t leader = 0;
    ASSERT_TRUE(WaitLeader({0, 1, 2}, Offsets({0, 1, 2}), leader));
    std::vector<size_t> followers;
    for (size_t i = 0; i < 3; ++i)
        if (i != leader) followers.push_back(i);
    ExpectProbeAnswers(leader, followers);

    // The stranger lists itself and the members in a newer configuration.
    const std::map<size_t, size_t> beforeStranger = LogEnds({0, 1, 2});
    members_[3].agent->management = "{\"host\": \"127.0.0.1:1\"}";
    ConfigureMember(3, root_ / "stranger", AgentsList({0, 1, 2, 3}), 2);
    ASSERT_NO_FATAL_FAILURE(StartMembers({3}));
    const Member& stranger = members_[3];
    const auto refused = [&] {
        for (size_t i = 0; i < 3; ++i)
            if (members_[i].LogFrom(beforeStranger.at(i)).find(clusterLog_ + "refusing election stream from "
                                                                 "unconfigured peer " + stranger.shortId) !=
                std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(PollUntil(refused)) << "no member refused the stranger's election stream\n" << Elections();
    // It stands again after a whole election timeout: long enough for a
    // member it had reached to have acted. A slow (sanitizer) run may not
    // get there within the step's bound; the bound is as long a wait.
    PollUntil([&] { return Count(stranger.LogSinceStart(), clusterLog_ + "candidate term=") >= 2; });

    for (size_t i = 0; i < 3; ++i) {
        const std::string since = members_[i].LogFrom(beforeStranger.at(i));
        for (const char* changed : {"taking the lead", "following new leader", "candidate term=", "init v=2",
                                    "updating config from peer", "approved my vote for term=2:"})
            EXPECT_EQ(Count(since, clusterLog_ + changed), 0u) << members_[i].agent->Name() << ": " << changed << "\n"
                                                               << Elections();
    }
    EXPECT_TRUE(StillLeads(leader, members_[leader].runs.back())) << Elections();
    ExpectSecretInNoLog();
    for (Member& member : members_) ASSERT_TRUE(member.agent->Stop(SIGTERM));
}

// Two members of a gateway cluster, each on a folder path of its own; the
// second syncs selectively, so it fetches a file only when asked to. Their
// cluster-transfer channel stays up while nothing travels on it; a file
// completed on the first member is then announced to the second over it,
// and the second fetches the file because a member holds it whole.
TEST_F(ClusterE2eTest, GatewayMembersStayConnectedAndOneFetchesAFileAnotherAnnounced) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(2));
    ConfigureMember(0, root_ / "gateway-0", AgentsList({0, 1}), 1, "gws");
    ConfigureMember(1, root_ / "gateway-1", AgentsList({0, 1}), 1, "gws", "\"selective_sync\": true, ");
    ASSERT_NO_FATAL_FAILURE(StartMembers({0, 1}));
    // The member whose id sorts first opens the channel, the other takes it.
    const auto taken = [&] {
        for (const Member& member : members_)
            if (Count(member.LogSinceStart(), "recognized incoming ClusterTransfer connection") != 0) return true;
        return false;
    };
    ASSERT_TRUE(PollUntil(taken)) << "the members' channel was not opened\n" << TransferLines();
    // Both members may have dialled each other at once: a channel opened over
    // the second tunnel goes with that tunnel, but one stays, and none is
    // opened anew while the channel is quiet.
    const auto channels = [](const std::string& log) {
        size_t opened = Count(log, "recognized incoming ClusterTransfer connection");
        for (const std::string& line : LinesWith(log, "opening connection"))
            if (line.find("CT[") != std::string::npos) ++opened;
        return opened;
    };
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<size_t> quietFrom;
    for (const Member& member : members_) quietFrom.push_back(member.Log().size());
    // Quiet for longer than the network's idle time-out (30 s).
    std::this_thread::sleep_for(kQuietChannel);
    for (size_t i = 0; i < members_.size(); ++i) {
        const Member& member = members_[i];
        size_t lost = 0;
        for (const std::string& line : LinesWith(member.LogSinceStart(), "lost connection"))
            if (line.find("CT[") != std::string::npos) ++lost;
        EXPECT_LT(lost, channels(member.LogSinceStart())) << member.agent->Name() << " lost the quiet channel\n"
                                                          << TransferLines();
        EXPECT_EQ(channels(member.LogFrom(quietFrom[i])), 0u)
            << member.agent->Name() << " opened the channel again while it was quiet\n"
            << TransferLines();
    }

    const std::string content = RandomBytes(300 * 1024, 23114);
    ASSERT_TRUE(PutFile(members_[0].dir + "/announced.bin", content));
    const std::string fetched = members_[1].dir + "/announced.bin";
    EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(fetched) == content; }))
        << "the second member did not fetch the announced file\n"
        << TransferLines();
    ExpectSecretInNoLog();
    for (Member& member : members_) ASSERT_TRUE(member.agent->Stop(SIGTERM));
}

// A file two folders deep, completed on the first of three gateway members,
// reaches both selective members: neither has the folders above it selected,
// so they are selected and made with the file.
TEST_F(ClusterE2eTest, SelectiveGatewayMembersFetchAnAnnouncedFileWithTheFoldersAboveIt) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(3));
    const std::string agents = AgentsList({0, 1, 2});
    ConfigureMember(0, root_ / "gateway-0", agents, 1, "gws");
    for (size_t i : {1, 2})
        ConfigureMember(i, root_ / ("gateway-" + std::to_string(i)), agents, 1, "gws", "\"selective_sync\": true, ");
    ASSERT_NO_FATAL_FAILURE(StartMembers({0, 1, 2}));
    // An announcement reaches only members whose channel is up: one per pair.
    const auto channels = [&] {
        size_t taken = 0;
        for (const Member& member : members_)
            taken += Count(member.LogSinceStart(), "recognized incoming ClusterTransfer connection");
        return taken >= 3;
    };
    ASSERT_TRUE(PollUntil(channels)) << "the members' channels were not opened\n" << TransferLines();

    const std::string relative = "reports/2026/announced.bin";
    const std::string content = RandomBytes(300 * 1024, 23115);
    std::filesystem::create_directories(members_[0].dir + "/reports/2026");
    ASSERT_TRUE(PutFile(members_[0].dir + "/" + relative, content));
    for (size_t i : {1, 2}) {
        const std::string fetched = members_[i].dir + "/" + relative;
        EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(fetched) == content; }))
            << members_[i].agent->Name() << " did not fetch the announced file\n"
            << TransferLines();
    }
    for (Member& member : members_) ASSERT_TRUE(member.agent->Stop(SIGTERM));
}

// Not a test of the suite: scripts/bench-failover.sh runs it. The leader is
// killed again and again, and each time the seconds from the kill until a
// survivor's "taking the lead" shows in its log are printed as "failover N
// SECONDS". QUORBEL_FAILOVER_KILLS (default 20) and
// QUORBEL_FAILOVER_HEARTBEAT (default 2) set the count and the heartbeat.
TEST_F(ClusterE2eTest, DISABLED_FailoverTimes) {
    const char* kills = std::getenv("QUORBEL_FAILOVER_KILLS");
    const char* beat = std::getenv("QUORBEL_FAILOVER_HEARTBEAT");
    const int count = kills != nullptr ? std::atoi(kills) : 20;
    heartbeat_ = beat != nullptr ? std::atoi(beat) : kHeartbeatSeconds;
    ASSERT_GT(count, 0);
    ASSERT_GT(heartbeat_, 0);
    // Stall catches: several election timeouts of the slowest pace.
    const auto limit = std::chrono::seconds(10 * heartbeat_ + 60);
    ASSERT_NO_FATAL_FAILURE(MakeAgents(3));
    ASSERT_NO_FATAL_FAILURE(StartThreeOnOnePath());
    size_t leader = 0;
    ASSERT_TRUE(WaitLeader({0, 1, 2}, Offsets({0, 1, 2}), leader, limit));
    // The members agree just after a heartbeat: a pause of up to one
    // interval kills the leader anywhere between two.
    std::mt19937 random(std::random_device{}());
    for (int kill = 1; kill <= count; ++kill) {
        std::vector<size_t> followers;
        for (size_t i = 0; i < 3; ++i)
            if (i != leader) followers.push_back(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % (1000 * unsigned(heartbeat_))));
        const std::map<size_t, size_t> beforeKill = LogEnds(followers);
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_TRUE(members_[leader].agent->Stop(SIGKILL));
        const auto deadline = killed + limit;
        std::optional<size_t> next;
        while (!(next = AgreedLeader(followers, beforeKill))) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no survivor leads\n" << Elections();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double seconds =
            double(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed)
                       .count()) /
            1000;
        std::printf("failover %d %.2f\n", kill, seconds);
        std::fflush(stdout);
        // Back again, it follows before the next kill.
        members_[leader].Launch();
        ASSERT_TRUE(members_[leader].agent->WaitStarted());
        std::map<size_t, size_t> from = beforeKill;
        from[leader] = members_[leader].runs.back();
        ASSERT_TRUE(PollUntil([&] { return AgreedLeader({0, 1, 2}, from) == next; }, limit)) << Elections();
        leader = *next;
    }
    for (Member& member : members_) ASSERT_TRUE(member.agent->Stop(SIGTERM));
}

}  // namespace
}  // namespace e2e
