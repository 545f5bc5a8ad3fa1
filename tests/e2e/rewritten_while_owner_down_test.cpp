// A's user writes a new file while B and C are down, and A, which records
// it without its hash, is killed a moment later. B's user then writes a
// file of that name; C takes it. A's restart, before it meets a peer, hashes
// its own record of the previous run's last seconds (the hash it may have
// sent is not saved) and finds bytes where it knew none: it indexes them
// again. That is the version A's user made before the kill, no newer: B's
// write, made after it, stays on every agent, A's bytes at most in A's
// archive.

#include <signal.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/AgentRing.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

// From A's record of the file to the kill: long enough for the record's
// save, short enough that it falls in A's last seconds.
constexpr std::chrono::seconds kRecordSaved{2};

TEST(RewrittenWhileOwnerDown, AnOwnersRestartCheckOfItsUnhashedFileYieldsToAPeersLaterWrite) {
    AgentRing ring(3, "rewritten-while-down");
    ASSERT_TRUE(ring.Configure());
    FolderContent expected = {{"first.bin", RandomBytes(1000, 1)}};
    ASSERT_TRUE(ring.StartWithContentOnA(expected));
    ASSERT_TRUE(ring.AllHold(expected));
    Agent& a = *ring.agents[kA];
    Agent& b = *ring.agents[kB];
    Agent& c = *ring.agents[kC];
    ASSERT_TRUE(b.Stop(SIGTERM));
    ASSERT_TRUE(c.Stop(SIGTERM));

    const std::string own = RandomBytes(34769, 9);
    ASSERT_TRUE(PutFile(ring.In(kA, "x.bin"), own));
    const std::string recorded = "new entry: \"" + ring.In(kA, "x.bin") + "\"";
    ASSERT_TRUE(PollSoon([&] { return a.LogSinceStart().find(recorded) != std::string::npos; }));
    std::this_thread::sleep_for(kRecordSaved);
    ASSERT_TRUE(a.Stop(SIGKILL));

    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(c.Start());
    ASSERT_TRUE(NextSecond());
    const std::string peers = RandomBytes(36000, 10);
    ASSERT_TRUE(testsupport::WriteFile(ring.In(kB, "x.bin"), peers));
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(ring.In(kC, "x.bin")) == peers; }))
        << Tail(c.LogSinceStart(), 40);
    expected["x.bin"] = peers;

    // Held until A has checked its record and indexed the file again.
    ASSERT_TRUE(b.Process()->Signal(SIGSTOP));
    ASSERT_TRUE(c.Process()->Signal(SIGSTOP));
    ASSERT_TRUE(a.Start());
    // Against no hash: the record it loaded had none.
    const auto checked = [&] {
        for (const std::string& line : LinesWith(a.LogSinceStart(), "x.bin\" metadata: file content differs"))
            if (line.find(" != , reset pieces") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(PollUntil(checked)) << "A did not hash its record\n" << Tail(a.LogSinceStart(), 60);
    const std::string indexed = "new entry (full state): {\"path\":\"x.bin\"";
    ASSERT_TRUE(PollUntil([&] { return a.LogSinceStart().find(indexed) != std::string::npos; }))
        << Tail(a.LogSinceStart(), 60);
    ASSERT_TRUE(b.Process()->Signal(SIGCONT));
    ASSERT_TRUE(c.Process()->Signal(SIGCONT));

    EXPECT_TRUE(ring.AllHold(expected)) << Tail(a.LogSinceStart(), 60);
    for (int i = 0; i < ring.Count(); ++i) {
        SCOPED_TRACE(std::string(1, char('A' + i)));
        EXPECT_FALSE(ArchivedContents(ring.folders[i]).count(peers));
    }
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

}  // namespace
}  // namespace e2e
