// Three agents on loopback, C idle. A's user moves a folder away (renamed,
// or renamed into another folder) or deletes it whole while B's user,
// before B hears of it, edits a file of it, adds one, removes one, or edits
// a file of its subfolder: with B held (SIGSTOP), killed (SIGKILL) or
// stopped cleanly while its user works, and B back once C holds A's change.
// Nothing B's user wrote is lost: an edit or a new file keeps its place under
// the old name, which comes back for it and only for it; what B's user
// removed stays away at the old name, and the folder A moved keeps what A
// moved. Every folder holds the same tree, byte for byte, and keeps holding
// it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "e2e/AgentRing.h"

namespace e2e {
namespace {

constexpr int kEditMovePeers = 3;
constexpr int kEditMoveB = 1;
constexpr std::chrono::seconds kEditMoveSettle{90};
// What a peer does with what it heard comes in steps: the folders must hold
// for this long once they match.
constexpr std::chrono::seconds kEditMoveSteady{5};
// B's log line once its first scan after a start is done.
constexpr const char* kFirstScanDone = "finished periodic scan for";
// B's log line once its tree holds a file's new version, up to its path.
const std::string kRecorded = "new entry (full state): {\"path\":\"";

// What B's user does in the old folder.
enum EditMoveWork : unsigned {
    kEditsFile = 1,         // docs/a.txt
    kAddsFile = 2,          // docs/new.txt
    kRemovesFile = 4,       // docs/b.txt
    kEditsInSubfolder = 8,  // docs/sub/c.txt
};

// How B is away while its user works.
enum class BAway {
    kHeld,    // stopped, resumed with its inotify queue
    kKilled,  // killed right after its user's writes, started again
    kDown,     // killed first, its user works while it is down; started
               // while A and C are held, so that its first scan records the
               // work before their removals arrive
    kStopped,  // as kDown, but stopped cleanly (SIGTERM) with its records saved
};

// What A's user does with docs.
enum class AMoves {
    kRenames,            // docs -> papers
    kIntoAnotherFolder,  // docs -> box/papers
    kDeletes,            // rm -r docs
};

struct EditMoveCase {
    const char* name;
    AMoves moves;
    unsigned work;
    BAway away;
    bool moveFirst = false;  // A moves before B's user works, else a second after
};

const EditMoveCase kEditMoveCases[] = {
    {"MovedIntoAFolderAllWorkWhileBIsHeld", AMoves::kIntoAnotherFolder, kEditsFile | kAddsFile | kRemovesFile,
     BAway::kHeld},
    {"MovedIntoAFolderRemovalOnlyWhileBIsHeld", AMoves::kIntoAnotherFolder, kRemovesFile, BAway::kHeld},
    {"RenamedSubfolderEditWhileBIsHeld", AMoves::kRenames, kEditsInSubfolder, BAway::kHeld},
    {"RenamedAllWorkAfterTheMoveWhileBIsHeld", AMoves::kRenames, kEditsFile | kAddsFile | kRemovesFile, BAway::kHeld,
     true},
    {"MovedIntoAFolderAllWorkAsBIsKilled", AMoves::kIntoAnotherFolder,
     kEditsFile | kAddsFile | kRemovesFile | kEditsInSubfolder, BAway::kKilled},
    {"RenamedAllWorkWhileBIsDown", AMoves::kRenames, kEditsFile | kAddsFile | kRemovesFile, BAway::kDown},
    {"MovedIntoAFolderSubfolderEditWhileBIsDown", AMoves::kIntoAnotherFolder, kEditsInSubfolder | kRemovesFile,
     BAway::kDown},
    {"RenamedAllWorkAfterTheMoveWhileBIsDown", AMoves::kRenames, kEditsFile | kAddsFile | kRemovesFile, BAway::kDown,
     true},
    {"DeletedAllWorkWhileBIsHeld", AMoves::kDeletes, kEditsFile | kAddsFile | kRemovesFile, BAway::kHeld},
    {"DeletedAllWorkAsBIsKilled", AMoves::kDeletes, kEditsFile | kAddsFile | kRemovesFile | kEditsInSubfolder,
     BAway::kKilled},
    {"DeletedAllWorkWhileBIsDown", AMoves::kDeletes, kEditsFile | kAddsFile | kRemovesFile, BAway::kDown},
    {"DeletedSubfolderEditWhileBIsDown", AMoves::kDeletes, kEditsInSubfolder, BAway::kDown},
    {"DeletedAllWorkAfterTheDeletionWhileBIsDown", AMoves::kDeletes, kEditsFile | kAddsFile | kRemovesFile,
     BAway::kDown, true},
    {"DeletedAllWorkWhileBIsStopped", AMoves::kDeletes, kEditsFile | kAddsFile | kRemovesFile | kEditsInSubfolder,
     BAway::kStopped},
    {"MovedIntoAFolderAllWorkWhileBIsStopped", AMoves::kIntoAnotherFolder,
     kEditsFile | kAddsFile | kRemovesFile | kEditsInSubfolder, BAway::kStopped},
};

void PrintTo(const EditMoveCase& c, std::ostream* out) { *out << c.name; }

class EditedWhileMovedTest : public ::testing::TestWithParam<EditMoveCase> {
protected:
    void SetUp() override { ASSERT_TRUE(ring_.Configure()); }
    std::string In(int agent, const std::string& relative) const { return ring_.In(agent, relative); }
    bool Has(int agent, const std::string& relative) const { return ring_.Has(agent, relative); }

    // Every folder holds expected and goes on holding it for kEditMoveSteady.
    ::testing::AssertionResult AllKeep(const FolderContent& expected) {
        std::chrono::steady_clock::time_point since{};
        const bool kept = PollUntil(
            [&] {
                if (!ring_.AllHold(expected, std::chrono::seconds(0))) {
                    since = {};
                    return false;
                }
                const auto now = std::chrono::steady_clock::now();
                if (since == std::chrono::steady_clock::time_point{}) since = now;
                return now - since >= kEditMoveSteady;
            },
            kEditMoveSettle);
        if (kept) return ::testing::AssertionSuccess();
        ::testing::AssertionResult held = ring_.AllHold(expected, std::chrono::seconds(0));
        std::string archived;
        for (const std::string& bytes : ArchivedContents(ring_.folders[kEditMoveB]))
            archived += "  " + std::to_string(bytes.size()) + " bytes\n";
        return ::testing::AssertionFailure() << (held ? "held, but not steadily\n" : held.message()) << "B's archive\n"
                                             << archived << "---- B's log\n"
                                             << Tail(ring_.agents[kEditMoveB]->Log(), 60);
    }

    AgentRing ring_{kEditMovePeers, "edit-move"};
};

// The next wall-clock second, and a little: a time one second after now.
void SleepIntoNextSecond() {
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::ceil<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())) +
                                  std::chrono::milliseconds(50));
}

TEST_P(EditedWhileMovedTest, WhatBsUserDidStaysAndEveryFolderAgrees) {
    const EditMoveCase& c = GetParam();
    const FolderContent before{{"docs", "/"},
                               {"docs/a.txt", RandomBytes(3000, 1)},
                               {"docs/b.txt", RandomBytes(5000, 2)},
                               {"docs/sub", "/"},
                               {"docs/sub/c.txt", RandomBytes(700, 3)},
                               {"other.txt", RandomBytes(400, 4)}};
    ASSERT_TRUE(ring_.StartWithContentOnA(before));
    ASSERT_TRUE(ring_.AllHold(before, kEditMoveSettle));

    // The folder stays where A moved it with what A moved, or is gone; what
    // B's user wrote keeps its place under the old name.
    const std::string away = c.moves == AMoves::kIntoAnotherFolder ? "box/papers" : "papers";
    FolderContent expected;
    for (const auto& [path, bytes] : before) {
        if (path.rfind("docs", 0) != 0) expected[path] = bytes;
        else if (c.moves != AMoves::kDeletes) expected[away + path.substr(4)] = bytes;
    }
    if (c.moves == AMoves::kIntoAnotherFolder) {
        ASSERT_EQ(::mkdir(In(0, "box").c_str(), 0755), 0);
        expected["box"] = "/";
    }
    FolderContent written;
    if (c.work & kEditsFile) written["docs/a.txt"] = RandomBytes(4200, 11);
    if (c.work & kAddsFile) written["docs/new.txt"] = RandomBytes(2500, 12);
    if (c.work & kEditsInSubfolder) written["docs/sub/c.txt"] = RandomBytes(1900, 13);
    for (const auto& [path, bytes] : written) {
        expected[path] = bytes;
        expected["docs"] = "/";
        if (path.rfind("docs/sub/", 0) == 0) expected["docs/sub"] = "/";
    }
    const auto work = [&] {
        for (const auto& [path, bytes] : written)
            if (!PutFile(In(kEditMoveB, path), bytes)) return false;
        return !(c.work & kRemovesFile) || ::unlink(In(kEditMoveB, "docs/b.txt").c_str()) == 0;
    };
    const auto move = [&] {
        if (c.moves != AMoves::kDeletes) return std::rename(In(0, "docs").c_str(), In(0, away).c_str()) == 0;
        std::error_code error;
        return std::filesystem::remove_all(In(0, "docs"), error) > 0 && !error;
    };

    Agent& b = *ring_.agents[kEditMoveB];
    // B's user writes in a later second than A's versions.
    SleepIntoNextSecond();
    switch (c.away) {
        case BAway::kHeld: ASSERT_TRUE(b.Process()->Signal(SIGSTOP)); break;
        case BAway::kDown: ASSERT_TRUE(b.Stop(SIGKILL)); break;
        case BAway::kStopped: ASSERT_TRUE(b.Stop(SIGTERM)); break;
        case BAway::kKilled: break;
    }
    if (c.moveFirst) {
        ASSERT_TRUE(move());
        SleepIntoNextSecond();
        ASSERT_TRUE(work());
    } else {
        ASSERT_TRUE(work());
        if (c.away == BAway::kKilled) {
            ASSERT_TRUE(b.Stop(SIGKILL));
        }
        // The move a second later than the work by the clock.
        SleepIntoNextSecond();
        ASSERT_TRUE(move());
    }
    ASSERT_TRUE(PollUntil(
        [&] { return (c.moves == AMoves::kDeletes || Has(2, away + "/sub/c.txt")) && !Has(2, "docs"); }));
    if (c.away == BAway::kHeld) {
        ASSERT_TRUE(b.Process()->Signal(SIGCONT));
    } else if (c.away == BAway::kKilled) {
        ASSERT_TRUE(b.Start());
    } else {
        for (int peer : {0, 2}) ASSERT_TRUE(ring_.agents[peer]->Process()->Signal(SIGSTOP));
        ASSERT_TRUE(b.Start());
        ASSERT_TRUE(PollUntil([&] {
            const std::string log = b.LogSinceStart();
            if (log.find(kFirstScanDone) == std::string::npos) return false;
            for (const auto& [path, bytes] : written)
                if (log.find(kRecorded + path + "\"") == std::string::npos) return false;
            return true;
        }));
        for (int peer : {0, 2}) ASSERT_TRUE(ring_.agents[peer]->Process()->Signal(SIGCONT));
    }
    EXPECT_TRUE(AllKeep(expected));
    for (const std::unique_ptr<Agent>& agent : ring_.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(ThreeAgents, EditedWhileMovedTest, ::testing::ValuesIn(kEditMoveCases),
                         [](const ::testing::TestParamInfo<EditMoveCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
