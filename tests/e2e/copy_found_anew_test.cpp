// A's user moves an older file onto the name of a file every agent holds:
// A's new version of that name has the second of the move, the file keeps
// its older modification time. C places that version, loses its files
// database while down and finds the file again with no record: its copy has
// the file's modification time, earlier than A's version and than the
// version before it, which B, down all along, still holds. A's version
// stays the one of every agent: B's older one does not come back over it.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>

#include "e2e/AgentRing.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

// How long before the test the moved file was written.
constexpr int64_t kMovedFileAge = 3600;

TEST(CopyFoundAnew, AnOlderVersionDoesNotComeBackOverTheVersionACopyFoundAnewHolds) {
    AgentRing ring(3, "copy-found-anew");
    ASSERT_TRUE(ring.Configure());
    const std::string older = RandomBytes(40000, 1);
    const std::string moved = RandomBytes(50000, 2);
    ASSERT_TRUE(ring.StartWithContentOnA({{"f.bin", older}}));
    ASSERT_TRUE(ring.AllHold({{"f.bin", older}}));
    ASSERT_TRUE(ring.agents[kB]->Stop(SIGTERM));

    ASSERT_TRUE(NextSecond());
    const std::string staged = ring.root / "moved.bin";
    ASSERT_TRUE(PutFile(staged, moved));
    ASSERT_TRUE(SetMtime(staged, int64_t(::time(nullptr)) - kMovedFileAge));
    ASSERT_EQ(::rename(staged.c_str(), ring.In(kA, "f.bin").c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(ring.In(kC, "f.bin")) == moved; }))
        << Tail(ring.agents[kC]->LogSinceStart(), 40);

    ASSERT_TRUE(ring.agents[kC]->Stop(SIGTERM));
    ASSERT_TRUE(EmptyFilesDatabases(ring.agents[kC]->Storage()));
    ASSERT_TRUE(ring.agents[kC]->Start());
    // A and C have merged since C's start.
    ASSERT_TRUE(PutFile(ring.In(kA, "after-c.txt"), "made on A after C started"));
    ASSERT_TRUE(PollUntil([&] { return ring.Has(kC, "after-c.txt"); }));

    ASSERT_TRUE(ring.agents[kB]->Start());
    ASSERT_TRUE(PutFile(ring.In(kA, "after-b.txt"), "made on A after B started"));
    const FolderContent expected = {
        {"f.bin", moved}, {"after-c.txt", "made on A after C started"}, {"after-b.txt", "made on A after B started"}};
    EXPECT_TRUE(ring.AllHold(expected)) << Tail(ring.agents[kB]->LogSinceStart(), 40);
    for (int i = 0; i < ring.Count(); ++i) {
        SCOPED_TRACE(std::string(1, char('A' + i)));
        EXPECT_FALSE(ArchivedContents(ring.folders[i]).count(moved));
    }
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// C places A's folder d, then, while A is down, places the removal of the
// file A's user took out of it, after A's user had removed the folder and
// written a file d in its place: the folder's modification time is that
// later second. C loses its files database while down and finds the folder
// again with no record. It was made here before A's file: A's file stays
// on every agent, none sends it to the archive.
TEST(CopyFoundAnew, AFolderFoundAnewYieldsToAPeersFileWrittenAfterItWasMade) {
    AgentRing ring(3, "folder-found-anew");
    ASSERT_TRUE(ring.Configure());
    const std::string child = RandomBytes(20000, 9);
    const std::string file = RandomBytes(30000, 10);
    ASSERT_TRUE(ring.StartWithContentOnA({{"d/x.bin", child}}));
    ASSERT_TRUE(ring.AllHold({{"d", "/"}, {"d/x.bin", child}}));

    ASSERT_TRUE(ring.agents[kC]->Stop(SIGTERM));
    ASSERT_EQ(::unlink(ring.In(kA, "d/x.bin").c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return !ring.Has(kB, "d/x.bin"); })) << Tail(ring.agents[kB]->LogSinceStart(), 40);
    ASSERT_TRUE(ring.agents[kB]->Stop(SIGTERM));

    ASSERT_TRUE(NextSecond());
    ASSERT_EQ(::rmdir(ring.In(kA, "d").c_str()), 0);
    ASSERT_TRUE(PutFile(ring.In(kA, "d"), file));
    ASSERT_TRUE(ring.agents[kA]->Stop(SIGTERM));

    ASSERT_TRUE(NextSecond());
    ASSERT_TRUE(ring.agents[kB]->Start());
    ASSERT_TRUE(ring.agents[kC]->Start());
    ASSERT_TRUE(PollUntil([&] { return !ring.Has(kC, "d/x.bin"); })) << Tail(ring.agents[kC]->LogSinceStart(), 40);
    ASSERT_TRUE(ring.agents[kC]->Stop(SIGTERM));
    ASSERT_TRUE(EmptyFilesDatabases(ring.agents[kC]->Storage()));

    ASSERT_TRUE(ring.agents[kA]->Start());
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(ring.In(kB, "d")) == file; }))
        << Tail(ring.agents[kB]->LogSinceStart(), 40);
    ASSERT_TRUE(ring.agents[kC]->Start());
    ASSERT_TRUE(PutFile(ring.In(kA, "after-c.txt"), "made on A after C started"));
    EXPECT_TRUE(ring.AllHold({{"d", file}, {"after-c.txt", "made on A after C started"}}))
        << Tail(ring.agents[kC]->LogSinceStart(), 40);
    for (int i = 0; i < ring.Count(); ++i) {
        SCOPED_TRACE(std::string(1, char('A' + i)));
        EXPECT_FALSE(ArchivedContents(ring.folders[i]).count(file));
    }
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// The peer id an agent's log names at its first start.
std::string PeerIdOf(const Agent& agent) {
    static constexpr std::string_view kLine = "My new PeerID ";
    const std::string log = agent.LogSinceStart();
    const size_t at = log.find(kLine);
    return at == std::string::npos ? std::string() : log.substr(at + kLine.size(), 40);
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(~0u);
}

// The owner of a change of mode loses its files database while down and
// finds its file again with no record: its version has the file's older
// modification time, and the agent holding the change of mode takes it by
// its owner time. Another agent, down during the change, lost its records
// too; its copy of the version before is found anew with the same time and
// bytes, its owner's peer id higher. The change of mode stays on every
// agent.
TEST(CopyFoundAnew, AnOwnersVersionFoundAnewKeepsTheTimeOfTheChangeItReplaces) {
    AgentRing ring(3, "owner-found-anew");
    ASSERT_TRUE(ring.Configure());
    const std::string bytes = RandomBytes(30000, 3);
    ASSERT_TRUE(ring.StartWithContentOnA({{"f.bin", bytes}}));
    ASSERT_TRUE(ring.AllHold({{"f.bin", bytes}}));
    // Two versions alike in time and bytes go by their owners' peer ids:
    // the copy's owner is given the higher one.
    int order[] = {kA, kB, kC};
    std::string ids[3];
    for (int i = 0; i < 3; ++i) {
        ids[i] = PeerIdOf(*ring.agents[i]);
        ASSERT_EQ(ids[i].size(), 40u) << Tail(ring.agents[i]->LogSinceStart(), 20);
    }
    std::sort(std::begin(order), std::end(order), [&](int a, int b) { return ids[a] < ids[b]; });
    const int owner = order[0], holder = order[1], copier = order[2];

    ASSERT_TRUE(ring.agents[copier]->Stop(SIGTERM));
    ASSERT_TRUE(NextSecond());
    ASSERT_EQ(::chmod(ring.In(owner, "f.bin").c_str(), 0400), 0);
    ASSERT_TRUE(PollUntil([&] { return ModeOf(ring.In(holder, "f.bin")) == 0400; }))
        << Tail(ring.agents[holder]->LogSinceStart(), 40);

    ASSERT_TRUE(ring.agents[owner]->Stop(SIGTERM));
    ASSERT_TRUE(EmptyFilesDatabases(ring.agents[owner]->Storage()));
    ASSERT_TRUE(EmptyFilesDatabases(ring.agents[copier]->Storage()));
    ASSERT_TRUE(ring.agents[owner]->Start());
    // The holder has merged with the owner before the copy is found.
    ASSERT_TRUE(PutFile(ring.In(owner, "after-owner.txt"), "made after the owner started"));
    ASSERT_TRUE(PollUntil([&] { return ring.Has(holder, "after-owner.txt"); }));
    ASSERT_TRUE(ring.agents[copier]->Start());
    EXPECT_TRUE(ring.AllHold({{"f.bin", bytes}, {"after-owner.txt", "made after the owner started"}}))
        << Tail(ring.agents[copier]->LogSinceStart(), 40);
    const auto modes = [&] {
        std::string held;
        char mode[8];
        for (int i = 0; i < ring.Count(); ++i) {
            ::snprintf(mode, sizeof(mode), "%o ", unsigned(ModeOf(ring.In(i, "f.bin"))));
            held += mode;
        }
        return held;
    };
    EXPECT_TRUE(PollUntil([&] { return modes() == "400 400 400 "; }))
        << modes() << "\n" << Tail(ring.agents[owner]->LogSinceStart(), 40);
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// What A's user does to f.bin while C is down with its files database
// emptied, and what every agent holds of f.bin once C is back.
struct RemovalWhileDownCase {
    const char* name;
    // A's user moves an older file onto the name before removing it: the
    // removal names bytes older than C's copy.
    bool olderFileMovedOnFirst;
    // C's user writes the file while C is down.
    bool editedOnC;
};

void PrintTo(const RemovalWhileDownCase& c, std::ostream* out) { *out << c.name; }

class RemovalWhileDownTest : public ::testing::TestWithParam<RemovalWhileDownCase> {};

// C places A's version of f.bin, then loses its files database while down
// and finds its copy again with no record. A's removal of the file names
// an older file moved onto the name: C's copy is that removed name's
// earlier version, not its user's, and the removal stays on every agent.
// An edit C's user made while C was down stays over the removal.
TEST_P(RemovalWhileDownTest, ACopyFoundAnewYieldsToTheRemovalAndAnEditWinsOverIt) {
    const RemovalWhileDownCase& c = GetParam();
    AgentRing ring(3, "removal-while-down");
    ASSERT_TRUE(ring.Configure());
    const std::string placed = RandomBytes(50000, 4);
    const std::string moved = RandomBytes(2500, 5);
    const std::string edit = RandomBytes(30000, 6);
    // Written a minute before the agents start: C's placement changes the
    // file's status in a later second than its modification time.
    const int64_t written = int64_t(::time(nullptr)) - 60;
    ASSERT_TRUE(PutFile(ring.In(kA, "f.bin"), placed));
    ASSERT_TRUE(SetMtime(ring.In(kA, "f.bin"), written));
    for (const auto& agent : ring.agents) ASSERT_TRUE(agent->Start());
    ASSERT_TRUE(ring.AllHold({{"f.bin", placed}}));

    ASSERT_TRUE(ring.agents[kC]->Stop(SIGTERM));
    ASSERT_TRUE(EmptyFilesDatabases(ring.agents[kC]->Storage()));
    if (c.olderFileMovedOnFirst) {
        const std::string staged = ring.root / "moved.bin";
        ASSERT_TRUE(PutFile(staged, moved));
        ASSERT_TRUE(SetMtime(staged, written - kMovedFileAge));
        ASSERT_EQ(::rename(staged.c_str(), ring.In(kA, "f.bin").c_str()), 0);
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(ring.In(kB, "f.bin")) == moved; }))
            << Tail(ring.agents[kB]->LogSinceStart(), 40);
    }
    if (c.editedOnC) {
        ASSERT_TRUE(PutFile(ring.In(kC, "f.bin"), edit));
    }
    ASSERT_EQ(::unlink(ring.In(kA, "f.bin").c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return !ring.Has(kB, "f.bin"); })) << Tail(ring.agents[kB]->LogSinceStart(), 40);

    ASSERT_TRUE(NextSecond());
    ASSERT_TRUE(ring.agents[kC]->Start());
    ASSERT_TRUE(PutFile(ring.In(kA, "after-c.txt"), "made on A after C started"));
    FolderContent expected = {{"after-c.txt", "made on A after C started"}};
    if (c.editedOnC) expected["f.bin"] = edit;
    EXPECT_TRUE(ring.AllHold(expected)) << Tail(ring.agents[kC]->LogSinceStart(), 40);
    if (c.editedOnC) {
        EXPECT_FALSE(ArchivedContents(ring.folders[kC]).count(edit));
    }
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(CopyFoundAnew, RemovalWhileDownTest,
                         ::testing::Values(RemovalWhileDownCase{"OlderFileMovedOnThenRemoved", true, false},
                                           RemovalWhileDownCase{"EditedOnCAndRemovedOnA", false, true}),
                         [](const ::testing::TestParamInfo<RemovalWhileDownCase>& info) { return info.param.name; });

// Which of two contents every agent holds first as f.bin; A's user moves
// the other onto the name while A is down, both written in one second.
struct SameSecondSwapCase {
    const char* name;
    bool largerPlaced;
};

void PrintTo(const SameSecondSwapCase& c, std::ostream* out) { *out << c.name; }

class SameSecondSwapTest : public ::testing::TestWithParam<SameSecondSwapCase> {};

// C places A's version of f.bin, then loses its files database while down
// and finds its copy again with no record, the version's second as its
// time. While A is down, A's user moves onto the name another file written
// in that second. Two versions of one time and other bytes go by their
// hashes: the rows swap the contents, so that in one of them the copy's
// hash is the higher. A's move stays on every agent.
TEST_P(SameSecondSwapTest, AnOwnersMoveOfAFileOfTheSameSecondWinsOverACopyFoundAnew) {
    const SameSecondSwapCase& c = GetParam();
    AgentRing ring(3, "same-second-swap");
    ASSERT_TRUE(ring.Configure());
    const std::string larger = RandomBytes(50000, 7);
    const std::string smaller = RandomBytes(3000, 8);
    const std::string& placed = c.largerPlaced ? larger : smaller;
    const std::string& moved = c.largerPlaced ? smaller : larger;
    // Written a minute before the agents start: C's placement changes the
    // file's status in a later second than its modification time.
    const int64_t written = int64_t(::time(nullptr)) - 60;
    ASSERT_TRUE(PutFile(ring.In(kA, "f.bin"), placed));
    ASSERT_TRUE(SetMtime(ring.In(kA, "f.bin"), written));
    for (const auto& agent : ring.agents) ASSERT_TRUE(agent->Start());
    ASSERT_TRUE(ring.AllHold({{"f.bin", placed}}));

    ASSERT_TRUE(ring.agents[kA]->Stop(SIGTERM));
    ASSERT_TRUE(ring.agents[kC]->Stop(SIGTERM));
    ASSERT_TRUE(EmptyFilesDatabases(ring.agents[kC]->Storage()));
    const std::string staged = ring.root / "moved.bin";
    ASSERT_TRUE(PutFile(staged, moved));
    ASSERT_TRUE(SetMtime(staged, written));
    ASSERT_EQ(::rename(staged.c_str(), ring.In(kA, "f.bin").c_str()), 0);

    ASSERT_TRUE(ring.agents[kA]->Start());
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(ring.In(kB, "f.bin")) == moved; }))
        << Tail(ring.agents[kB]->LogSinceStart(), 40);
    ASSERT_TRUE(ring.agents[kC]->Start());
    ASSERT_TRUE(PutFile(ring.In(kA, "after-c.txt"), "made on A after C started"));
    EXPECT_TRUE(ring.AllHold({{"f.bin", moved}, {"after-c.txt", "made on A after C started"}}))
        << Tail(ring.agents[kC]->LogSinceStart(), 40);
    EXPECT_FALSE(ArchivedContents(ring.folders[kA]).count(moved));
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(CopyFoundAnew, SameSecondSwapTest,
                         ::testing::Values(SameSecondSwapCase{"LargerPlaced", true},
                                           SameSecondSwapCase{"SmallerPlaced", false}),
                         [](const ::testing::TestParamInfo<SameSecondSwapCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
