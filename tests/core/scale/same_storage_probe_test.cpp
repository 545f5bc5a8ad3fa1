// The same-storage probe between a leader and two followers of one folder,
// each with its real files controller on a folder of its own, over
// cluster-transfer sockets on in-process pipes; and the leader's transfer
// state a follower's job waits for.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/SameStorageCheck.h"
#include "core/scale/CoordinatorTestTransfer.h"
#include "util/string/strfmt.h"

namespace scale_same_storage_probe_test {

using coordtest::Config;
using coordtest::Member;

// The same three peers stand in each member's config and are the identities the fixture's members
// are built with. A byte changed here must change there too.
std::vector<PeerID> ProbeTestDevices() {
    return {testsupport::CountingPeer(0x30), testsupport::CountingPeer(0x50), testsupport::CountingPeer(0x70)};
}

// A folder on another device than the test's temporary folders.
class ProbeTestOtherDevice {
public:
    // The process id in the path keeps test runs in parallel from sharing, and then deleting, one
    // folder. The folder counts as another device only while /dev/shm is a mount apart from the
    // one holding the test's temporary folders.
    ProbeTestOtherDevice() {
        std::error_code error;
        path_ = "/dev/shm/scale_probe_" + std::to_string(::getpid());
        std::filesystem::create_directories(path_, error);
    }
    ~ProbeTestOtherDevice() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Jobs queue in each member's test controller until RunJobs is called, so a test can look at the
// state between a job's start and its end. One round goes: the leader's probe job, the request, a
// follower's check job, the answer.
class ClusterSameStorageProbeTest : public coordtest::Fixture {
protected:
    void SetUp() override {
        // The base fixture comes first, then the controllers, the roles and the links. The log is
        // taken last, so that lines from this setup don't count in a test's log checks.
        Fixture::SetUp();
        leader.AddController(dir / "leader", Scaleout::ClusterID::kTypeHa);
        first.AddController(dir / "first", Scaleout::ClusterID::kTypeHa);
        second.AddController(secondFolder, Scaleout::ClusterID::kTypeHa);
        leader.Lead();
        first.Follow(leader);
        second.Follow(leader);
        links.Connect(leader, first);
        links.Connect(leader, second);
        TakeNewLogTexts();
    }
    // The tasks due now, then the sockets' deliveries.
    void Step() {
        // Cycle runs before the delivery, so what a task sends arrives within the same step. A
        // task that a delivery makes pending runs only in the next step, which is why tests can
        // see it pending in between.
        Cycle();
        links.Pump();
    }
    // The test clock one second on: the cycle's per-second step runs the
    // tasks that are due, then the sockets deliver.
    void NextSecond() {
        // The clock must move before the cycle, or tasks set for the next second would not be due
        // yet.
        g_testSteadySeconds.fetch_add(1);
        Step();
    }
    std::string ShortText(const Member& m) const { return StrFormat("%04X", m.Short()); }
    bool Answered(const Member& asker, const Member& about) const {
        // The lookup throws for a member the asker doesn't know, so a missing entry fails the test
        // instead of passing as unanswered.
        return asker.coordinator->GetMembers().at(about.Self()).probeAnswered != 0;
    }
    // 1 means the same storage and 0 a different one. A 0 says something only together with
    // Answered.
    uint8_t Answer(const Member& asker, const Member& about) const {
        return asker.coordinator->GetMembers().at(about.Self()).probeAnswer;
    }
    // The leader made its probe and sent the requests.
    void LeaderAsks() {
        // The first step only queues the job that makes the probe. RunJobs then makes it, and the
        // leader's retry a second later finds it and sends the requests. On return the followers'
        // tasks are pending, but no check has started.
        leader.coordinator->OnClusterLeader();
        Step();
        EXPECT_EQ(leader.controller->RunJobs(), std::vector<std::string>{"CreateSameStorageProbe"});
        NextSecond();
    }
    // The follower's check started and finished; its answer went out.
    void FollowerAnswers(Member& follower) {
        // A check not finished by the next second is started again.
        const std::vector<std::string> names = follower.controller->RunJobs();
        // The check must already be queued, so callers take a step after LeaderAsks. A failed
        // assertion leaves only this helper, and the test goes on.
        ASSERT_FALSE(names.empty());
        for (const std::string& name : names) EXPECT_EQ(name, "CheckSameStorageProbe");
        NextSecond();
    }

    const std::string secret = testsupport::TestSecretText(6);
    // Members are destroyed in reverse order, so this folder and the links outlive the three
    // cluster members that use them. The secret has to stand above those members because their
    // configs are built from it.
    ProbeTestOtherDevice otherDevice;
    std::string secondFolder = dir / "second";
    coordtest::Links links;
    Member leader{0x30, Config(secret, "ha", 1, ProbeTestDevices()), root};
    Member first{0x50, Config(secret, "ha", 1, ProbeTestDevices()), root};
    Member second{0x70, Config(secret, "ha", 1, ProbeTestDevices()), root};
};

TEST_F(ClusterSameStorageProbeTest, AProbeSwitchedOffAsksNobody) {
    // Only the leader's setting is changed. The followers stay idle because no request reaches
    // them.
    leader.transfer.context->settings->Set<bool>(tsid::ha_same_storage_check, false);
    leader.coordinator->OnClusterLeader();
    Step();
    NextSecond();
    EXPECT_FALSE(leader.coordinator->GetLeaderProbeTask()->IsPending());
    EXPECT_TRUE(leader.controller->jobs.empty()) << "no probe is made";
    EXPECT_FALSE(first.coordinator->GetFollowerProbeTask()->IsPending());
    EXPECT_FALSE(second.coordinator->GetFollowerProbeTask()->IsPending());
}

TEST_F(ClusterSameStorageProbeTest, TheLeaderRetriesUntilItsProbeIsMadeThenAsksEveryFollower) {
    leader.coordinator->OnClusterLeader();
    Step();
    EXPECT_EQ(leader.controller->JobNames(), std::vector<std::string>{"CreateSameStorageProbe"});
    EXPECT_TRUE(leader.coordinator->GetLeaderProbeTask()->IsPending()) << "tried again the next second";
    EXPECT_FALSE(first.coordinator->GetFollowerProbeTask()->IsPending()) << "nothing sent yet";

    // A second passes with the job still unfinished. The retry must not queue another one, so the
    // list still holds a single name.
    NextSecond();
    EXPECT_EQ(leader.controller->JobNames(), std::vector<std::string>{"CreateSameStorageProbe"})
        << "one probe in the making";
    leader.controller->RunJobs();
    NextSecond();
    EXPECT_TRUE(first.coordinator->GetFollowerProbeTask()->IsPending());
    EXPECT_TRUE(second.coordinator->GetFollowerProbeTask()->IsPending());
    EXPECT_EQ(first.coordinator->GetFollowerProbeTask()->GetReason(), "leader request");
    EXPECT_TRUE(leader.coordinator->GetLeaderProbeTask()->IsPending()) << "retry while unanswered";
    EXPECT_EQ(leader.coordinator->GetLeaderProbeTask()->GetReason(), "retry");
}

TEST_F(ClusterSameStorageProbeTest, TheCheckEndsOnlyOnceBothFollowersAnswered) {
    LeaderAsks();
    // This step turns the followers' pending tasks into queued check jobs, which FollowerAnswers
    // needs.
    Step();
    // First follower: the same disk.
    ASSERT_TRUE(first.coordinator->GetFollowerProbeTask()->IsPending());
    FollowerAnswers(first);
    EXPECT_TRUE(Answered(first, leader)) << "the follower notes its own answer";
    EXPECT_TRUE(Answered(leader, first));
    EXPECT_EQ(Answer(leader, first), 1);
    EXPECT_FALSE(Answered(leader, second));
    EXPECT_TRUE(leader.coordinator->GetLeaderProbeTask()->IsPending());
    // The name is copied now, while the probe is current, because the file is looked up again
    // after the check has ended.
    const std::string probe = leader.controller->StorageProbe().Current()->probe;
    ASSERT_FALSE(probe.empty());
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/leader/" + probe)) << "the probe stays while one is unanswered";

    FollowerAnswers(second);
    EXPECT_TRUE(Answered(leader, second));
    EXPECT_FALSE(leader.coordinator->GetLeaderProbeTask()->IsPending()) << "all answered";
    // Removing the probe is a job too, so the file goes only when RunJobs runs it, not when the
    // last answer arrives.
    EXPECT_EQ(leader.controller->RunJobs(), std::vector<std::string>{"RemoveSameStorageProbe"});
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/leader/" + probe));
}

TEST_F(ClusterSameStorageProbeTest, TheLeaderLogsSucceededAndFailed) {
    // The second follower's folder lies on another device.
    second.transfer.share->bridge = std::make_shared<FSBridgeImpl>(otherDevice.path(), FSBridgeParams());
    // The controller from the setup works on the old folder, so a new one is built after the
    // bridge is replaced. Both second.controller and second.transfer.controller must end up at
    // this object, since the helpers run the jobs queued in the former.
    second.controller = std::make_shared<coordtest::Controller>(second.transfer.context->settings, second.transfer.share);
    second.controller->StrategyChanges().ApplyKeyChange(second.transfer.key);
    second.controller->Ready(otherDevice.path(), Scaleout::ClusterID::kTypeHa, false);
    second.transfer.controller = second.controller;

    LeaderAsks();
    Step();
    FollowerAnswers(first);
    FollowerAnswers(second);
    const std::vector<std::string> lines = LinesWith("storage probe");
    // Matching the line's end skips whatever the log puts in front and also proves that no error
    // text follows "err=" on success. A count of exactly 1 rules out a repeated line.
    const std::string succeeded = "storage probe succeeded on " + ShortText(first) + ", err=";
    const std::string failed = "storage probe failed on " + ShortText(second) + ", err=different storage";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(succeeded); }),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(failed); }), 1);
    EXPECT_EQ(Answer(leader, first), 1);
    EXPECT_EQ(Answer(leader, second), 0);
    EXPECT_TRUE(Answered(leader, second));
}

TEST_F(ClusterSameStorageProbeTest, ARequestFromAnotherMemberIsIgnored) {
    // The setup links the leader to each follower but not the followers to each other.
    links.Connect(first, second);
    BencodedDict body;
    Scaleout::SameStorageCheckRequest{".fsprobe.x", PeerID(), 1, 2}.WriteTo(body);
    second.coordinator->GetConnectionTo(first.Self())->SendDict(body, Scaleout::ClusterTransferPkt::SameStorageReq);
    links.Pump();
    EXPECT_TRUE(Logged("ignore storage probe request from " + ShortText(second) + ", not my leader"));
    EXPECT_FALSE(first.coordinator->GetFollowerProbeTask()->IsPending());
}

TEST_F(ClusterSameStorageProbeTest, AFollowerWhoseLeaderChangedCancelsItsCheck) {
    LeaderAsks();
    ASSERT_TRUE(first.coordinator->GetFollowerProbeTask()->IsPending());
    // The leader changes after the request has arrived but before the cycle that would start the
    // check.
    first.Follow(second);
    TakeNewLogTexts();
    Step();
    EXPECT_TRUE(Logged("cancelling probe task for " + ShortText(leader) + ", not leader anymore"));
    EXPECT_FALSE(first.coordinator->GetFollowerProbeTask()->IsPending());
    EXPECT_TRUE(first.controller->jobs.empty()) << "no check is started";
    // One more second shows that no late answer goes out either.
    NextSecond();
    EXPECT_FALSE(Answered(leader, first)) << "nothing was sent";
}

// Answers belong to one leadership: a member that answered its leader and
// leads later asks that member too.
TEST_F(ClusterSameStorageProbeTest, ANewLeaderAsksEveryMemberAgain) {
    LeaderAsks();
    Step();
    FollowerAnswers(first);
    ASSERT_TRUE(Answered(first, leader));

    // The others follow the new leader before it asks, since a follower ignores requests from a
    // member that isn't its leader.
    leader.Follow(first);
    second.Follow(first);
    leader.coordinator->OnClusterLeaderChanged(std::nullopt, first.Self());
    first.Lead();
    first.coordinator->OnClusterLeader();
    // The old answer is dropped as soon as leadership starts, before any step runs.
    EXPECT_FALSE(Answered(first, leader));
    Step();
    first.controller->RunJobs();
    NextSecond();
    EXPECT_TRUE(leader.coordinator->GetFollowerProbeTask()->IsPending()) << "the old leader is asked";
}

TEST_F(ClusterSameStorageProbeTest, TheLeaderConfirmsOnlyAStatePassed) {
    struct Row {
        const char* name;
        bool leads;
        const char* past;
        int passed;
    };
    // The follower asks about "script" in each row. A leader past "script" confirms once, and one
    // past "other" doesn't. In the third row the state matches, but the member asked is following
    // second, so the count stays 0.
    const Row rows[] = {
        {"past the state", true, "script", 1},
        {"not past it", true, "other", 0},
        {"not the leader", false, "script", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The members live through all rows, so the count starts again at 0 here and the leader's
        // role is restored at the end of each row.
        first.transfer.leaderPassed = 0;
        leader.transfer.pastState = row.past;
        if (!row.leads) leader.Follow(second);
        first.coordinator->RequestLeaderTransferState("script");
        if (row.passed != 0) {
            EXPECT_TRUE(links.PumpUntil([&] { return first.transfer.leaderPassed != 0; }));
        }
        // Where no confirmation is expected there is nothing to wait for, so two rounds give a
        // request and a wrong reply time to arrive. In the first row they would reveal a second
        // confirmation.
        links.Pump();
        links.Pump();
        EXPECT_EQ(first.transfer.leaderPassed, row.passed);
        leader.Lead();
    }
}

TEST_F(ClusterSameStorageProbeTest, ALeaderStateAnswerCountsOnlyFromTheLeader) {
    links.Connect(first, second);
    second.coordinator->GetConnectionTo(first.Self())->SendCmd(Scaleout::ClusterTransferPkt::LeaderMinTransferStateResp);
    links.Pump();
    EXPECT_EQ(first.transfer.leaderPassed, 0);
    // The same command now comes from the leader and counts, which shows that the 0 above was due
    // to the sender. Ending at 1 also means second's command was not added later.
    leader.coordinator->GetConnectionTo(first.Self())->SendCmd(Scaleout::ClusterTransferPkt::LeaderMinTransferStateResp);
    EXPECT_TRUE(links.PumpUntil([&] { return first.transfer.leaderPassed == 1; }));
}

}  // namespace scale_same_storage_probe_test
