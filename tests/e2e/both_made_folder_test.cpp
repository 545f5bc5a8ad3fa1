// Three agents on loopback. A's user and B's user each make a new folder of
// one name, with files of their own in it: at one moment (A holding its
// user's items back for a while, or not; A's user making it in place, or
// moving it in whole from elsewhere, what A's scan of the folder alone may
// find), while A is killed, or A's user as B's folder reaches A. The folder
// is one folder everywhere, holding every user's files, byte for byte on
// every agent.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/AgentRing.h"

namespace e2e {
namespace {

constexpr int kBothMadePeers = 3;

enum class When {
    // Both users make the folder at one moment.
    kAtOnce,
    // B's user first; A's user makes it once A hears of B's.
    kAsBsArrives,
    // Both while A is killed; A starts once B has taken its user's in.
    kWhileADown,
};

struct BothMadeCase {
    const char* name;
    // The folder's name as A's user and as B's user spell it.
    const char* onA;
    const char* onB;
    When when;
    // A holds its user's new items back (seconds, 0: not at all).
    int heldOnA;
    // A's user moves the folder in with its files, made outside A's folder.
    bool movedInOnA = false;
};

void PrintTo(const BothMadeCase& c, std::ostream* out) { *out << c.name; }

constexpr const char* kComposed = "both-\xc3\xa9t\xc3\xa9";
constexpr const char* kDecomposed = "both-e\xcc\x81te\xcc\x81";
const BothMadeCase kBothMadeCases[] = {
    {"PlainHeld", "both-plain", "both-plain", When::kAtOnce, 6},
    {"ComposedHeld", kComposed, kComposed, When::kAtOnce, 6},
    {"DecomposedOnAHeld", kDecomposed, kComposed, When::kAtOnce, 6},
    {"PlainAtOnce", "both-quick", "both-quick", When::kAtOnce, 0},
    {"PlainWhileADown", "both-down", "both-down", When::kWhileADown, 0},
    {"DecomposedWhileADown", kDecomposed, kComposed, When::kWhileADown, 0},
    {"PlainAsBsArrives", "both-late", "both-late", When::kAsBsArrives, 0},
    {"DecomposedOnAMovedIn", kDecomposed, kComposed, When::kAtOnce, 0, true},
    {"PlainMovedIn", "both-moved", "both-moved", When::kAtOnce, 0, true},
};

class BothMadeFolderTest : public ::testing::TestWithParam<BothMadeCase> {
protected:
    // The peers tell each other of their changes each second: B's folder
    // comes while A still looks at its user's.
    void SetUp() override { ASSERT_TRUE(ring_.Configure({}, "", "\"state_notify_interval\": 1,\n  ")); }
    std::string In(int agent, const std::string& relative) const { return ring_.In(agent, relative); }
    ::testing::AssertionResult AllHold(const FolderContent& expected) {
        ::testing::AssertionResult held = ring_.AllHold(expected, kStepDeadline, true);
        if (!held) held << "---- A's log\n" << Tail(ring_.agents[0]->Log(), 40);
        return held;
    }
    // The user's items below the folder, written in this order.
    ::testing::AssertionResult Make(int agent, const FolderContent& items) {
        for (const auto& [path, bytes] : items) {
            std::error_code error;
            if (bytes == "/") std::filesystem::create_directories(In(agent, path), error);
            else if (!PutFile(In(agent, path), bytes)) return ::testing::AssertionFailure() << "cannot write " << path;
            if (error) return ::testing::AssertionFailure() << "cannot make " << path << ": " << error.message();
        }
        return ::testing::AssertionSuccess();
    }
    // The user's items made outside the agent's folder, then the folder
    // (the first item) renamed into it whole.
    ::testing::AssertionResult MoveIn(int agent, const FolderContent& items) {
        const std::string outside = ring_.root / ("outside-" + std::string(1, char('A' + agent)));
        for (const auto& [path, bytes] : items) {
            std::error_code error;
            if (bytes == "/") std::filesystem::create_directories(outside + "/" + path, error);
            else if (!PutFile(outside + "/" + path, bytes)) return ::testing::AssertionFailure() << "cannot write " << path;
            if (error) return ::testing::AssertionFailure() << "cannot make " << path << ": " << error.message();
        }
        const std::string folder = items.begin()->first;
        std::error_code error;
        std::filesystem::rename(outside + "/" + folder, In(agent, folder), error);
        if (error) return ::testing::AssertionFailure() << "cannot move " << folder << " in: " << error.message();
        return ::testing::AssertionSuccess();
    }

    AgentRing ring_{kBothMadePeers, "both-made"};
};

TEST_P(BothMadeFolderTest, EveryUsersFilesReachEveryAgent) {
    const BothMadeCase& c = GetParam();
    const std::string f = NormalizeNfc(c.onA);
    FolderContent expected{{"old.txt", RandomBytes(1500, 1)}};
    ASSERT_TRUE(PutFile(In(0, "old.txt"), expected.at("old.txt")));
    if (c.heldOnA > 0) {
        ASSERT_TRUE(PutFile(ring_.agents[0]->Storage() + "/FileDelayConfig",
                            "{\"both-*\": " + std::to_string(c.heldOnA) + "}"));
    }
    for (const std::unique_ptr<Agent>& agent : ring_.agents) ASSERT_TRUE(agent->Start());
    ASSERT_TRUE(AllHold(expected));

    // Each user's items, below the folder as that user spells it.
    const auto below = [](const std::string& folder, const FolderContent& items) {
        FolderContent out{{folder, "/"}};
        for (const auto& [path, bytes] : items) out[folder + "/" + path] = bytes;
        return out;
    };
    FolderContent ownA{{"mine-1.txt", RandomBytes(1200, 2)},
                       {"mine-2.bin", RandomBytes(40000, 3)},
                       {"a-sub", "/"},
                       {"a-sub/deep.txt", RandomBytes(700, 4)}};
    const FolderContent ownB{
        {"theirs-1.txt", RandomBytes(1300, 5)}, {"b-sub", "/"}, {"b-sub/deep.txt", RandomBytes(800, 6)}};
    // Many files: A looks at them for a while after the folder (a folder
    // moved in, long enough for B's folder to come meanwhile).
    const uint32_t many = c.movedInOnA ? 5000 : 100;
    for (uint32_t i = 0; i < many; ++i) ownA["many-" + std::to_string(i)] = RandomBytes(100 + i % 1000, 100 + i);
    const FolderContent mine = below(c.onA, ownA), theirs = below(c.onB, ownB);
    if (c.when == When::kWhileADown) {
        ASSERT_TRUE(ring_.agents[0]->Stop(SIGKILL));
        ASSERT_TRUE(Make(0, mine));
        ASSERT_TRUE(Make(1, theirs));
        const std::string taken = "new entry: \"" + In(1, std::string(c.onB) + "/b-sub/deep.txt") + "\"";
        ASSERT_TRUE(PollUntil([&] { return !LinesWith(ring_.agents[1]->LogSinceStart(), taken).empty(); }))
            << Tail(ring_.agents[1]->Log(), 40);
        ASSERT_TRUE(ring_.agents[0]->Start());
    } else if (c.when == When::kAtOnce) {
        ASSERT_TRUE(c.movedInOnA ? MoveIn(0, mine) : Make(0, mine));
        ASSERT_TRUE(Make(1, theirs));
    } else {
        const size_t from = ring_.agents[0]->LogSinceStart().size();
        ASSERT_TRUE(Make(1, theirs));
        const std::string heard = "got file from remote";
        ASSERT_TRUE(PollSoon([&] {
            for (const std::string& line : LinesWith(ring_.agents[0]->LogSinceStart().substr(from), heard))
                if (line.find("\"path\":\"" + NormalizeNfc(c.onB) + "\"") != std::string::npos) return true;
            return false;
        })) << Tail(ring_.agents[0]->Log(), 40);
        ASSERT_TRUE(Make(0, mine));
    }
    for (const auto& [path, bytes] : below(f, ownA)) expected[path] = bytes;
    for (const auto& [path, bytes] : below(f, ownB)) expected[path] = bytes;

    EXPECT_TRUE(AllHold(expected));
    for (const std::unique_ptr<Agent>& agent : ring_.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
    for (int i = 0; i < kBothMadePeers; ++i) {
        const FolderContent found = FolderContentOf(ring_.folders[i], true);
        EXPECT_TRUE(found == expected) << char('A' + i) << " holds\n" << DescribeContent(found);
    }
}

INSTANTIATE_TEST_SUITE_P(ThreeAgents, BothMadeFolderTest, ::testing::ValuesIn(kBothMadeCases),
                         [](const ::testing::TestParamInfo<BothMadeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
