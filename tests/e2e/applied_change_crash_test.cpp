// An agent killed right after it applied the other side's change on disk
// (placed a downloaded file, removed a deleted one, made a new folder) must
// not take that change for a change of its own after the restart: the other
// side's later change, made while it was down, is what both sides end with,
// and it is in nobody's archive.
//
// Killed after it placed downloaded files and before it saved their rows,
// the agent knows them as placed all the same: what its own user did to
// them while it was down is a change of the placed versions.

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FilesDbWriteLock.h"
#include "e2e/TwoAgents.h"
#include "fs/storage/AppliedJournal.h"

namespace e2e {
namespace {

constexpr const char* kAppliedStateInterval = "\"state_notify_interval\": 2,\n  ";


// The kinds of the records in an agent's journal that no saved row has
// covered yet, by path.
std::map<std::string, std::set<AppliedJournal::Expect::Kind>> ReadJournal(const std::string& storage) {
    std::map<std::string, std::set<AppliedJournal::Expect::Kind>> kinds;
    for (const auto& item : std::filesystem::directory_iterator(storage)) {
        if (!item.path().string().ends_with("-applied")) continue;
        for (const AppliedJournal::Record& record : AppliedJournal::ReadAll(item.path().string()))
            kinds[record.path].insert(record.expect.kind);
    }
    return kinds;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(TwoAgentsTest, AReceiverKilledRightAfterApplyingAChangeKeepsTheOtherSidesLaterChange) {
    enum class Step { kChange, kDelete, kMakeFolder };
    struct Case {
        const char* what;
        const char* path;
        Step step;
    };
    // A's change reaches B, B is killed at once; while B is down A makes a
    // later change: the file written again, or the new folder removed.
    const Case cases[] = {
        {"a changed file placed", "placed.txt", Step::kChange},
        {"a deleted file removed", "removed.txt", Step::kDelete},
        {"a new folder made", "made-folder", Step::kMakeFolder},
    };
    for (const Case& c : cases) {
        if (c.step == Step::kMakeFolder) continue;
        ASSERT_TRUE(PutFile(InA(c.path), std::string("first version of ") + c.path));
    }
    ConfigureBoth(false, kAppliedStateInterval, kAppliedStateInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string second = std::string("second version, from A, of ") + c.path;
        std::function<bool()> applied;
        switch (c.step) {
            case Step::kChange:
                ASSERT_TRUE(testsupport::WriteFile(InA(c.path), second));
                applied = [&] { return testsupport::ReadFile(InB(c.path)) == second; };
                break;
            case Step::kDelete:
                ASSERT_EQ(::unlink(InA(c.path).c_str()), 0);
                applied = [&] { return !testsupport::Exists(InB(c.path)); };
                break;
            case Step::kMakeFolder:
                ASSERT_EQ(::mkdir(InA(c.path).c_str(), 0755), 0);
                applied = [&] { return IsFolder(InB(c.path)); };
                break;
        }
        ASSERT_TRUE(PollSoon(applied)) << LogTails();
        ASSERT_TRUE(b_->Stop(SIGKILL));

        // A's next change is later than anything B saw before it was killed.
        const time_t now = ::time(nullptr);
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 1; }));
        const std::string latest = std::string("latest version, made on A while B was down, of ") + c.path;
        if (c.step == Step::kMakeFolder) {
            ASSERT_EQ(::rmdir(InA(c.path).c_str()), 0);
        } else {
            ASSERT_TRUE(testsupport::WriteFile(InA(c.path), latest));
        }
        const auto holdsLatest = [&](const std::string& path) {
            return c.step == Step::kMakeFolder ? !testsupport::Exists(path) : testsupport::ReadFile(path) == latest;
        };
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 3; }));

        ASSERT_TRUE(b_->Start());
        ASSERT_TRUE(PollUntil([&] { return holdsLatest(InA(c.path)) && holdsLatest(InB(c.path)); })) << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false));
        // Nothing undoes it afterwards.
        EXPECT_FALSE(PollUntil([&] { return !holdsLatest(InA(c.path)) || !holdsLatest(InB(c.path)); },
                               std::chrono::seconds(5)))
            << LogTails();
        EXPECT_FALSE(ArchivedContents(folderA_).count(latest)) << LogTails();
        EXPECT_FALSE(ArchivedContents(folderB_).count(latest)) << LogTails();
    }
    StopBoth(SIGTERM);
}

// A's user changes the mode alone of a file and of an empty file; B sets
// them on its copies and is killed before it saved the rows. While B is down
// A's user writes both again: the restart must not take the modes B set for
// its own user's changes, versions newer than A's writes that would archive
// them on A.
TEST_F(TwoAgentsTest, AModeSetFromThePeerAndKilledBeforeTheSaveIsNoChangeOfTheReceiver) {
    const std::map<std::string, std::string> firsts = {{"mode.bin", RandomBytes(20000, 90)}, {"mode-empty", ""}};
    for (const auto& [path, first] : firsts) ASSERT_TRUE(PutFile(InA(path), first));
    ConfigureBoth(false, kAppliedStateInterval, kAppliedStateInterval);
    StartBoth();
    const auto modeOf = [](const std::string& at) {
        struct stat st {};
        return ::stat(at.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(~0u);
    };
    ASSERT_TRUE(PollUntil([&] {
        for (const auto& [path, first] : firsts)
            if (!testsupport::Exists(InB(path)) || testsupport::ReadFile(InB(path)) != first) return false;
        return true;
    })) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();
    // The rows B saved by now are all it has of the files after the kill.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    {
        FilesDbWriteLock lock(b_->Storage());
        ASSERT_TRUE(lock.Held());
        // B hears of both changes in one merge: the save after the first one
        // fails on the lock and blocks B's folder, which then declines merges.
        ASSERT_TRUE(b_->Process()->Signal(SIGSTOP));
        const size_t before = a_->LogSinceStart().size();
        for (const auto& item : firsts) ASSERT_EQ(::chmod(InA(item.first).c_str(), 0700), 0);
        ASSERT_TRUE(PollUntil([&] {
            const std::string log = a_->LogSinceStart();
            return std::all_of(firsts.begin(), firsts.end(), [&](const auto& item) {
                return log.find("new entry: \"" + InA(item.first) + "\" state:", before) != std::string::npos;
            });
        })) << LogTails();
        ASSERT_TRUE(b_->Process()->Signal(SIGCONT));
        ASSERT_TRUE(PollSoon([&] {
            for (const auto& item : firsts)
                if (modeOf(InB(item.first)) != 0700u) return false;
            return true;
        })) << LogTails();
        // Time for the completion of the steps: their save is what cannot commit.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(b_->Stop(SIGKILL));
    }

    // A's writes are later than anything B saw before it was killed.
    const time_t now = ::time(nullptr);
    ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 1; }));
    std::map<std::string, std::string> latest;
    uint32_t seed = 91;
    for (const auto& item : firsts) {
        latest[item.first] = RandomBytes(30000, seed++);
        ASSERT_TRUE(testsupport::WriteFile(InA(item.first), latest[item.first]));
    }
    // A has indexed its writes: they are what B hears of first.
    ASSERT_TRUE(PollUntil([&] {
        const std::string log = a_->LogSinceStart();
        for (const auto& item : latest)
            if (log.find("new entry: \"" + InA(item.first) + "\" state: size:30000") == std::string::npos) return false;
        return true;
    })) << LogTails();
    ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 3; }));

    ASSERT_TRUE(b_->Start());
    const auto holds = [&](const std::string& root) {
        for (const auto& [path, bytes] : latest)
            if (testsupport::ReadFile(root + "/" + path) != bytes || modeOf(root + "/" + path) != 0700u) return false;
        return true;
    };
    ASSERT_TRUE(PollUntil([&] { return holds(folderA_) && holds(folderB_); })) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    EXPECT_FALSE(PollUntil([&] { return !holds(folderA_) || !holds(folderB_); }, std::chrono::seconds(5)))
        << LogTails();
    for (const auto& [path, bytes] : latest) {
        EXPECT_FALSE(ArchivedContents(folderA_).count(bytes)) << path << "\n" << LogTails();
        EXPECT_FALSE(ArchivedContents(folderB_).count(bytes)) << path << "\n" << LogTails();
    }
    StopBoth(SIGTERM);
}

// Agents whose receiver is killed after it placed downloaded files and
// before it saved their rows.
class PlacedThenKilledTest : public TwoAgentsTest {
protected:
    // The save follows a placement at once: a kill that came after it is
    // tried again with other files.
    static constexpr int kAttempts = 12;

    struct File {
        const char* name;
        size_t size;
    };
    // A writes files of these names and about these sizes below a new
    // folder; B is killed as soon as its journal records all of them placed.
    // The save B asks for then follows within milliseconds, and its log
    // shows a placement only with its next batch, often after that save:
    // the journal is what tells. Repeated until the journal B left still
    // holds every placement as it recorded it; the paths of that attempt.
    // Fails after kAttempts kills that came too late.
    ::testing::AssertionResult KillBeforeSaving(const std::vector<File>& files, std::vector<std::string>* paths) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            paths->clear();
            for (size_t i = 0; i < files.size(); ++i) {
                paths->push_back("attempt-" + std::to_string(attempt) + "/" + files[i].name);
                bytes_[paths->back()] = RandomBytes(files[i].size + attempt, 10 * attempt + i);
            }
            for (const std::string& path : *paths)
                if (!PutFile(InA(path), bytes_[path])) return ::testing::AssertionFailure() << "cannot write " << path;
            // Recorded as placed (in place with its times), or saved already:
            // no record left and A's bytes here.
            const auto placedEach = [&] {
                const auto journal = ReadJournal(b_->Storage());
                return std::all_of(paths->begin(), paths->end(), [&](const std::string& path) {
                    const auto kinds = journal.find(path);
                    return kinds != journal.end() ? kinds->second.count(AppliedJournal::Expect::kSeen) != 0
                                                  : testsupport::ReadFile(InB(path)) == bytes_[path];
                });
            };
            if (!PollSoon(placedEach)) return ::testing::AssertionFailure() << "B placed nothing\n" << LogTails();
            if (!b_->Stop(SIGKILL)) return ::testing::AssertionFailure() << "B did not stop";
            for (const std::string& path : *paths)
                if (testsupport::ReadFile(InB(path)) != bytes_[path])
                    return ::testing::AssertionFailure() << path << " is not in place";
            // The journal as the placements left it: each one's record and the
            // record of it done. A save's rewrite keeps only the newer of them.
            const auto left = ReadJournal(b_->Storage());
            if (std::all_of(paths->begin(), paths->end(), [&](const std::string& path) {
                    const auto kinds = left.find(path);
                    return kinds != left.end() && kinds->second.count(AppliedJournal::Expect::kFile) &&
                           kinds->second.count(AppliedJournal::Expect::kSeen);
                }))
                return ::testing::AssertionSuccess();
            if (::testing::AssertionResult started = b_->Start(); !started) return started;
            if (::testing::AssertionResult equal = WaitTreesEqual(false); !equal) return equal;
        }
        return ::testing::AssertionFailure() << "B saved the rows of what it placed before each of " << kAttempts
                                             << " kills";
    }

    // What A wrote at each path.
    std::map<std::string, std::string> bytes_;
};

// While B is down its user deletes one placed file and edits the other.
// Both are changes of the placed versions: they reach A, and the deleted
// file is never fetched again.
TEST_F(PlacedThenKilledTest, WhatTheReceiversUserDidMeanwhileReachesThePeer) {
    ConfigureBoth(false, kAppliedStateInterval, kAppliedStateInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));
    std::vector<std::string> paths;
    ASSERT_TRUE(KillBeforeSaving({{"deleted.bin", 30000}, {"edited.bin", 31000}}, &paths));
    const std::string& deleted = paths[0];
    const std::string& edited = paths[1];

    // B's user acts later than anything B saw before it was killed.
    const time_t now = ::time(nullptr);
    ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 1; }));
    ASSERT_EQ(::unlink(InB(deleted).c_str()), 0);
    const std::string latest = RandomBytes(45000, 777);
    ASSERT_TRUE(testsupport::WriteFile(InB(edited), latest));
    ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 3; }));

    ASSERT_TRUE(b_->Start());
    const auto holds = [&](const std::string& root) {
        return !testsupport::Exists(root + "/" + deleted) && testsupport::ReadFile(root + "/" + edited) == latest;
    };
    const auto describe = [&](const std::string& root) {
        const std::string now = testsupport::ReadFile(root + "/" + edited);
        return std::string(testsupport::Exists(root + "/" + deleted) ? "the deleted file is there" : "no deleted file") +
               ", the edited file holds " + (now == latest ? "the edit" : std::to_string(now.size()) + " other bytes");
    };
    ASSERT_TRUE(PollUntil([&] { return holds(folderA_) && holds(folderB_); }))
        << "A: " << describe(folderA_) << "; B: " << describe(folderB_) << "\n" << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    // Nothing undoes it afterwards: the deleted file never comes back.
    EXPECT_FALSE(PollUntil([&] { return !holds(folderA_) || !holds(folderB_); }, std::chrono::seconds(8)))
        << "A: " << describe(folderA_) << "; B: " << describe(folderB_) << "\n" << LogTails();
    StopBoth(SIGTERM);
}

// Killed after the move and before the times were set (where they cannot
// go on before it): the record made before the move does not match the
// file, which has a time of its own, and nothing recorded it as done. The
// placed bytes, of one piece or several, are no edit of B's: A keeps those
// files as they were, and B ends with A's files, times included. Other
// bytes of the same size, written there by B's user while B was down, are
// B's edit and reach A.
TEST_F(PlacedThenKilledTest, ThePlacedBytesWithoutTheirTimesAreNoEdit) {
    ConfigureBoth(false, kAppliedStateInterval, kAppliedStateInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));
    std::vector<std::string> paths;
    ASSERT_TRUE(KillBeforeSaving(
        {{"untimed.bin", 30000}, {"untimed-pieces.bin", 300000}, {"untimed-edited.bin", 300000}}, &paths));
    const std::string edited = paths.back();
    paths.pop_back();
    std::map<std::string, time_t> before;
    for (const std::string& path : paths) {
        struct stat st {};
        ASSERT_EQ(::stat(InA(path).c_str(), &st), 0);
        before[path] = st.st_mtime;
    }
    // B's journal as it was before the placements were recorded as done.
    std::string journal;
    for (const auto& item : std::filesystem::directory_iterator(b_->Storage()))
        if (item.path().string().ends_with("-applied")) journal = item.path().string();
    ASSERT_FALSE(journal.empty());
    const std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(journal);
    for (const std::string& path : paths)
        ASSERT_TRUE(std::any_of(records.begin(), records.end(), [&](const AppliedJournal::Record& record) {
            return record.path == path && record.expect.kind == AppliedJournal::Expect::kFile;
        })) << path;
    {
        AppliedJournal rewritten(journal);
        for (const AppliedJournal::Record& record : records)
            if (record.expect.kind != AppliedJournal::Expect::kSeen ||
                (!before.count(record.path) && record.path != edited)) {
                ASSERT_TRUE(rewritten.Append(record.path, record.expect, record.row));
            }
    }
    const time_t now = ::time(nullptr);
    ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 1; }));
    for (const std::string& path : paths) ASSERT_EQ(::utimensat(AT_FDCWD, InB(path).c_str(), nullptr, 0), 0);
    const std::string latest = RandomBytes(bytes_[edited].size(), 778);
    ASSERT_TRUE(testsupport::WriteFile(InB(edited), latest));

    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InA(edited)) == latest; })) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();
    EXPECT_FALSE(PollUntil(
        [&] {
            for (const std::string& path : paths) {
                struct stat st {};
                if (::stat(InA(path).c_str(), &st) != 0 || st.st_mtime != before[path]) return true;
            }
            return false;
        },
        std::chrono::seconds(8)))
        << "A's files changed\n" << LogTails();
    for (const std::string& path : paths) EXPECT_EQ(testsupport::ReadFile(InA(path)), bytes_[path]) << path;
    EXPECT_EQ(ArchivedContents(folderA_), std::set<std::string>{bytes_[edited]});
    StopBoth(SIGTERM);
}

// The placement of a newer version of the same file began before the
// first one's row was saved, and B was killed before it moved that file:
// its record shows a file the disk does not hold. The first placement is
// still done: its bytes are no edit of B's.
TEST_F(PlacedThenKilledTest, ANewerPlacementBegunBeforeTheSaveLeavesTheFirstOneDone) {
    ConfigureBoth(false, kAppliedStateInterval, kAppliedStateInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));
    std::vector<std::string> paths;
    ASSERT_TRUE(KillBeforeSaving({{"twice.bin", 30000}}, &paths));
    const std::string& twice = paths[0];
    struct stat before {};
    ASSERT_EQ(::stat(InA(twice).c_str(), &before), 0);
    std::string journal;
    for (const auto& item : std::filesystem::directory_iterator(b_->Storage()))
        if (item.path().string().ends_with("-applied")) journal = item.path().string();
    ASSERT_FALSE(journal.empty());
    std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(journal);
    const auto placed = std::find_if(records.begin(), records.end(), [&](const AppliedJournal::Record& record) {
        return record.path == twice && record.expect.kind == AppliedJournal::Expect::kFile;
    });
    ASSERT_NE(placed, records.end());
    AppliedJournal::Record newer = *placed;
    newer.expect.size += 1000;
    newer.expect.mtime += 5;
    records.push_back(newer);
    {
        AppliedJournal rewritten(journal);
        for (const AppliedJournal::Record& record : records) {
            ASSERT_TRUE(rewritten.Append(record.path, record.expect, record.row));
        }
    }

    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();
    EXPECT_FALSE(PollUntil(
        [&] {
            struct stat st {};
            return ::stat(InA(twice).c_str(), &st) != 0 || st.st_mtime != before.st_mtime;
        },
        std::chrono::seconds(8)))
        << "A's file changed\n" << LogTails();
    EXPECT_EQ(testsupport::ReadFile(InA(twice)), bytes_[twice]);
    EXPECT_TRUE(ArchivedContents(folderA_).empty());
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
