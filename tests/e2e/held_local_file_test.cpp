// B's user writes a file at the path of A's version while B downloads it,
// and B holds its user's file back from its index for a while (the folder's
// delay for the name). B fetches A's version once at most: the placing
// keeps the user's file, and further downloads wait until B has looked at
// it, instead of fetching the whole file again at each retry and throwing
// it away. Once looked at, the merge decides; both sides end equal and
// neither version is lost.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// B holds its user's files back for this long after their last write:
// several of the retries' back-offs (3, 6, 12 s) fit in it.
constexpr const char* kHeldDelays = "{\"held-*\": 30}";
constexpr std::chrono::seconds kHold{30};
// B downloads at 512 KB/s (loopback is a local peer, which the limit spares
// unless asked): each file takes seconds, time enough to write the user's
// file while it comes.
constexpr const char* kSlowB = "\"download_limit\": 512,\n  \"rate_limit_local_peers\": true,\n  "
                               "\"state_notify_interval\": 2,\n  ";
constexpr const char* kQuickA = "\"state_notify_interval\": 2,\n  ";
constexpr size_t kFileBytes = 1536 << 10;

// Every file below root (".sync" included: the archive) whose bytes are these.
bool HoldsSomewhere(const std::string& root, const std::string& bytes) {
    for (const auto& [path, item] : ReadTree(root, true))
        if (!item.directory && item.content == bytes) return true;
    return ArchivedContents(root).count(bytes) != 0;
}

TEST_F(TwoAgentsTest, AFileTheUserWritesWhileItsPeersVersionDownloadsIsNotFetchedAgainAndAgain) {
    struct Case {
        const char* name;
        // Both sides held an earlier version, synced before.
        bool known;
    };
    const Case cases[] = {{"held-new.bin", false}, {"held-edited.bin", true}};
    for (const Case& c : cases) {
        if (c.known) {
            ASSERT_TRUE(PutFile(InA(c.name), RandomBytes(4096, 80)));
        }
    }
    ASSERT_TRUE(PutFile(InA("ready.txt"), "ready"));
    ASSERT_TRUE(PutFile(b_->Storage() + "/FileDelayConfig", kHeldDelays));
    ConfigureBoth(false, kQuickA, kSlowB);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false));

    struct Versions {
        std::string theirs, mine;
    };
    std::vector<Versions> versions;
    for (uint32_t i = 0; i < std::size(cases); ++i)
        versions.push_back({RandomBytes(kFileBytes, 81 + 2 * i), RandomBytes(kFileBytes + 100, 82 + 2 * i)});
    // The downloads B started of the file since A's new version.
    const size_t logFrom = b_->LogSinceStart().size();
    const auto downloadsOf = [&](const std::string& name) {
        size_t count = 0;
        for (const std::string& line : LinesWith(b_->LogSinceStart().substr(logFrom), "Going to connect for file"))
            count += line.find("\"" + name + "\"") != std::string::npos;
        return count;
    };
    for (size_t i = 0; i < std::size(cases); ++i) ASSERT_TRUE(testsupport::Rewrite(InA(cases[i].name), versions[i].theirs));
    // B's user writes each file while A's version of it is on its way.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(PollSoon([&] { return downloadsOf(cases[i].name) != 0; })) << LogTails();
        ASSERT_TRUE(testsupport::Rewrite(InB(cases[i].name), versions[i].mine));
    }
    const auto written = std::chrono::steady_clock::now();

    // B looks at its user's files once the hold is over; the merge decides
    // from there, and both sides end equal.
    ASSERT_TRUE(PollUntil([&] {
        if (std::chrono::steady_clock::now() - written < kHold) return false;
        for (size_t i = 0; i < std::size(cases); ++i) {
            const std::string a = testsupport::ReadFile(InA(cases[i].name));
            if (a != versions[i].mine && a != versions[i].theirs) return false;
            if (a != testsupport::ReadFile(InB(cases[i].name))) return false;
        }
        return true;
    })) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Versions& v = versions[i];
        const std::string winner = testsupport::ReadFile(InA(cases[i].name));
        const std::string& loser = winner == v.mine ? v.theirs : v.mine;
        EXPECT_TRUE(HoldsSomewhere(folderA_, loser) || HoldsSomewhere(folderB_, loser)) << LogTails();
        // The download that was running when the user wrote, and none while
        // B held the user's file back; one more once B has looked at it, if
        // the merge then gives the path A's version.
        EXPECT_LE(downloadsOf(cases[i].name), winner == v.mine ? 1u : 2u) << b_->LogSinceStart();
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
