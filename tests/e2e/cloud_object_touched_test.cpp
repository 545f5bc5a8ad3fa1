// An object's own time against the one the storage agent recorded for it:
// a blob whose time moved on while the agent was down, its bytes and
// metadata unchanged, as the agent's own metadata write leaves it when a
// kill comes before the write is recorded; a peer's version written over
// an existing object.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "e2e/CloudKills.h"

namespace e2e {
namespace {

class CloudObjectTouchedTest : public CloudFolderKillsTest {};

// B's restart lists the blob and leaves it as recorded. Later A's user
// deletes the file: the deletion is newer than anything the storage
// holds, and the file stays deleted everywhere. Taken for a change of B's
// own only when the deletion came, dated then, the blob would beat it and
// come back to A and C.
TEST_P(CloudObjectTouchedTest, ABlobTouchedWhileTheAgentWasDownDoesNotBeatALaterDeletion) {
    ASSERT_NO_FATAL_FAILURE(Configure());
    const std::string name = "touched.bin", bytes = RandomBytes(4000, seed_);
    ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + name, bytes));
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Start());
    std::string difference;
    ASSERT_TRUE(PollUntil([&] { return (difference = Difference({{name, bytes}})).empty(); }))
        << Context(difference, {{name, bytes}}, "");

    ASSERT_TRUE(agents_[1]->Stop(SIGTERM));
    ASSERT_TRUE(NextSecond());
    const testsupport::ToolRun touch = Tool({"touch", prefix_ + "/" + name});
    ASSERT_EQ(touch.exit, 0) << touch.output;
    ASSERT_TRUE(agents_[1]->Start());
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(agents_[1]->LogSinceStart(), "finished periodic scan").empty(); }))
        << Tail(agents_[1]->Log(), 40);
    ASSERT_TRUE(NextSecond());

    ASSERT_EQ(::unlink((folders_[0] + "/" + name).c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return (difference = Difference({})).empty(); })) << Context(difference, {}, "");
    // Nor does a later look at the storage bring it back.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    difference = Difference({});
    EXPECT_EQ(difference, "") << Context(difference, {}, "");
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudObjectTouchedTest, ::testing::Values(KillsStore::Azure), KillsStoreName);

// B stores A's first version of a file in a new object, whose time is then
// the storage's, not the version's; A's second version goes over that
// object in the very second its user gave the file, so that the object's
// new time is the version's. B records the object's time as it now is,
// killed after the row is saved: restarted, B takes A's later rename of
// the file, and the file is found under its new name only. Recorded with
// the first object's time, the object would be taken for B's own change,
// newer than the rename, and come back under its old name on every agent.
class CloudObjectReplacedTest : public CloudFolderKillsTest {};

TEST_P(CloudObjectReplacedTest, AVersionWrittenOverAnObjectKeepsTheObjectsNewTime) {
    ASSERT_NO_FATAL_FAILURE(Configure());
    // A write in another second than its version's is tried again with
    // the next file: A takes in a file its user has just written again
    // later than one written long ago.
    constexpr int kAttempts = 4;
    const auto nameOf = [](int attempt) { return "replaced-" + std::to_string(attempt) + ".bin"; };
    const auto setTime = [](const std::string& path, time_t t) {
        const struct timespec times[2] = {{t, 0}, {t, 0}};
        return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    };
    FolderContent expected;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const std::string name = nameOf(attempt), path = folders_[0] + "/" + name;
        expected[name] = RandomBytes(3000, seed_ + attempt);
        ASSERT_TRUE(testsupport::WriteFile(path, expected[name]));
        ASSERT_TRUE(setTime(path, ::time(nullptr) - 100));
    }
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Start());
    std::string difference;
    ASSERT_TRUE(PollUntil([&] { return (difference = Difference(expected)).empty(); }))
        << Context(difference, expected, "");
    const auto objectTime = [&](const std::string& name) {
        const testsupport::ToolRun run = Tool({"modified", prefix_ + "/" + name});
        return run.exit == 0 ? std::stoll(run.output) : -1;
    };

    // B, held, is let go when the second A's user gave the file comes, A's
    // news of the version waiting for it, and writes the version within
    // that second; after a write in another second B is let go earlier or
    // later by as much (its write comes later on a loaded machine). C is
    // down: B is the first to fetch the version, before A has told its
    // hash, as the first fetch of a file just written is.
    ASSERT_TRUE(agents_[2]->Stop(SIGTERM));
    constexpr std::chrono::seconds kMostLead{2};
    std::chrono::seconds lead{0};
    std::string name;
    time_t versionTime = 0;
    long long placedAt = -1;
    for (int attempt = 1; attempt <= kAttempts && placedAt != versionTime; ++attempt) {
        // B has done with what the last placement left it.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        name = nameOf(attempt);
        const std::string path = folders_[0] + "/" + name;
        ASSERT_TRUE(agents_[1]->Process()->Signal(SIGSTOP));
        const size_t mark = agents_[1]->LogSinceStart().size();
        const std::string& bytes = expected[name] = RandomBytes(4000 + attempt * 100, seed_ + kAttempts + attempt);
        // A takes the file in some five seconds after its user's write and
        // tells B soon after.
        versionTime = ::time(nullptr) + 10;
        ASSERT_TRUE(testsupport::WriteFile(path, bytes));
        ASSERT_TRUE(setTime(path, versionTime));
        ASSERT_TRUE(PollUntil([&] {
            for (const std::string& line : LinesWith(agents_[0]->LogSinceStart(), "new entry (full state)"))
                if (line.find("\"path\":\"" + name + "\"") != std::string::npos &&
                    line.find("\"size\":" + std::to_string(bytes.size()) + ",") != std::string::npos)
                    return true;
            return false;
        })) << Tail(agents_[0]->Log(), 30);
        std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(versionTime) - lead);
        ASSERT_TRUE(agents_[1]->Process()->Signal(SIGCONT));
        std::string why;
        ASSERT_TRUE(PollUntil([&] {
            for (const std::string& line : LinesWith(agents_[1]->LogSinceStart().substr(mark),
                                                     "Finished post-download-work for entry"))
                if (line.find("/" + name + "\", result: 1") != std::string::npos)
                    return StoredBytesMatch({{name, bytes}}, &why);
            return false;
        })) << why << Tail(agents_[1]->Log(), 40);
        placedAt = objectTime(name);
        lead = std::clamp(lead + std::chrono::seconds(placedAt - versionTime), std::chrono::seconds(0), kMostLead);
    }
    ASSERT_EQ(placedAt, versionTime) << "no placement fell within its version's second";
    // Well after the save the placement's row gets.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_TRUE(agents_[1]->Stop(SIGKILL));
    ASSERT_TRUE(agents_[2]->Start());

    ASSERT_TRUE(NextSecond());
    const std::string renamed = "renamed.bin";
    ASSERT_EQ(::rename((folders_[0] + "/" + name).c_str(), (folders_[0] + "/" + renamed).c_str()), 0);
    expected[renamed] = expected[name];
    expected.erase(name);
    ASSERT_TRUE(PollUntil([&] { return FolderContentOf(folders_[2]) == expected; }));
    ASSERT_TRUE(agents_[1]->Start());
    ASSERT_TRUE(PollUntil([&] { return (difference = Difference(expected)).empty(); }))
        << Context(difference, expected, "");
    // Nor does a later look at the storage bring it back.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    difference = Difference(expected);
    EXPECT_EQ(difference, "") << Context(difference, expected, "");
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudObjectReplacedTest, ::testing::Values(KillsStore::S3, KillsStore::Azure),
                         KillsStoreName);

}  // namespace
}  // namespace e2e
