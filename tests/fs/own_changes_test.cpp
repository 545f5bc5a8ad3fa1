// The agent's own changes as the folder watcher tells them from others: the
// table on its own, then the real inotify watcher with a writer that marks
// its changes the way the post-download jobs do.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/notifier/OwnChanges.h"
#include "fs/notifier/linux/SyncFolderNotifyImpl.h"
#include "fs/NotifiedPaths.h"
#include "support/Deadline.h"
#include "support/TestFiles.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

bool Touch(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// What another program does to the item right after the agent left it.
struct OutsideCase {
    const char* name;
    std::function<bool(const std::string& path)> change;
};

TEST(OwnChangesTable, AnyOutsideChangeAfterTheSettleEndsTheMark) {
    TempDir dir("own_changes.");
    const std::string other = dir / "other";
    ASSERT_TRUE(WriteFile(other, "other bytes"));
    const OutsideCase cases[] = {
        {"same size, new bytes", [](const std::string& p) { return WriteFile(p, "agent's bytEs"); }},
        {"appended", [](const std::string& p) { return WriteFile(p, "agent's bytes and more"); }},
        {"mode", [](const std::string& p) { return ::chmod(p.c_str(), 0600) == 0; }},
        {"times set back to the agent's", [](const std::string& p) { return Touch(p, 1500000000); }},
        {"removed", [](const std::string& p) { return ::unlink(p.c_str()) == 0; }},
        {"replaced by a rename", [&](const std::string& p) { return ::rename(other.c_str(), p.c_str()) == 0; }},
    };
    for (const OutsideCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnChanges table;
        const std::string path = dir / "file";
        ::unlink(path.c_str());
        table.Begin(path);
        // While the writer works, whatever happens there is its own.
        EXPECT_TRUE(table.IsOwn(path));
        ASSERT_TRUE(WriteFile(path, "agent's bytes"));
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        ASSERT_TRUE(Touch(path, 1500000000));
        EXPECT_TRUE(table.IsOwn(path));
        table.Settle(path);
        EXPECT_TRUE(table.IsOwn(path)) << "the item as the writer left it";
        EXPECT_TRUE(table.IsOwn(path)) << "a later event of the same change";

        ASSERT_TRUE(c.change(path));
        EXPECT_FALSE(table.IsOwn(path));
        EXPECT_EQ(table.Size(), 0u);
        if (c.name == std::string("replaced by a rename")) {
            ASSERT_TRUE(WriteFile(other, "other bytes"));
        }
    }
}

// Another program writes between the writer's last step and its settle: a
// writer that says what it left learns of it, and nothing is hidden.
TEST(OwnChangesTable, AWriteBeforeTheSettleIsNotTakenForTheWritersOwn) {
    TempDir dir("own_changes.");
    const std::string path = dir / "placed";
    const OwnChanges::Left left{13, 1500000000};
    const OutsideCase cases[] = {
        {"nothing", [](const std::string&) { return true; }},
        {"same size, new bytes", [](const std::string& p) { return WriteFile(p, "agent's bytEs"); }},
        {"appended", [](const std::string& p) { return WriteFile(p, "agent's bytes and more"); }},
        {"removed", [](const std::string& p) { return ::unlink(p.c_str()) == 0; }},
        {"a folder in its place", [](const std::string& p) { return ::unlink(p.c_str()) == 0 && ::mkdir(p.c_str(), 0755) == 0; }},
    };
    for (const OutsideCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnChanges table;
        ::rmdir(path.c_str());
        table.Begin(path);
        ASSERT_TRUE(WriteFile(path, "agent's bytes"));
        ASSERT_TRUE(Touch(path, left.mtimeSec));
        ASSERT_TRUE(c.change(path));
        const bool untouched = c.name == std::string("nothing");
        EXPECT_EQ(table.Settle(path, &left), untouched);
        EXPECT_EQ(table.IsOwn(path), untouched);
    }
}

TEST(OwnChangesTable, AbsenceSettledAndUnmarkedPaths) {
    TempDir dir("own_changes.");
    OwnChanges table;
    const std::string gone = dir / "partial";
    ASSERT_TRUE(WriteFile(gone, "partial"));
    table.Begin(gone);
    ASSERT_EQ(::rename(gone.c_str(), (dir / "placed").c_str()), 0);
    table.Settle(gone);
    EXPECT_TRUE(table.IsOwn(gone)) << "moved away by the writer";
    ASSERT_TRUE(WriteFile(gone, "made again by someone else"));
    EXPECT_FALSE(table.IsOwn(gone));

    EXPECT_FALSE(table.IsOwn(dir / "never marked"));
    const std::string given = dir / "given up";
    table.Begin(given);
    table.Forget(given);
    EXPECT_FALSE(table.IsOwn(given));
    EXPECT_EQ(table.Size(), 0u);
}

// A writer that renamed the item away itself settles the absence without a
// look: nothing at the name is hidden beyond that absence, whether somebody
// makes the item again after the settle or already did before it.
TEST(OwnChangesTable, AnAbsenceSettledByTheWriterHidesOnlyTheAbsence) {
    TempDir dir("own_changes.");
    const std::string gone = dir / "partial";
    const std::string placed = dir / "placed";
    struct Case {
        const char* name;
        bool madeBeforeTheSettle;
    };
    for (const Case c : {Case{"made again after the settle", false}, Case{"made again before the settle", true}}) {
        SCOPED_TRACE(c.name);
        OwnChanges table;
        ::unlink(gone.c_str());
        ASSERT_TRUE(WriteFile(gone, "partial"));
        table.Begin(gone);
        ASSERT_EQ(::rename(gone.c_str(), placed.c_str()), 0);
        if (c.madeBeforeTheSettle) {
            ASSERT_TRUE(WriteFile(gone, "made again by someone else"));
        }
        table.SettleAbsent(gone);
        if (!c.madeBeforeTheSettle) {
            EXPECT_TRUE(table.IsOwn(gone)) << "moved away by the writer";
            ASSERT_TRUE(WriteFile(gone, "made again by someone else"));
        }
        EXPECT_FALSE(table.IsOwn(gone));
        EXPECT_EQ(table.Size(), 0u) << "the first look that finds the item ends the mark";
    }
}

// The events of one read of the kernel's queue happened before the read:
// the look taken for the first of them judges the others, and an outside
// change made after it waits for its own events. A mark the writer renewed
// since the look is judged by a new look.
TEST(OwnChangesTable, TheEventsOfOneReadAreJudgedByOneLookAtTheItem) {
    TempDir dir("own_changes.");
    const std::string path = dir / "file";
    struct Case {
        const char* name;
        bool renewedByTheWriter;
    };
    for (const Case c : {Case{"changed by someone else", false}, Case{"written again by the writer", true}}) {
        SCOPED_TRACE(c.name);
        OwnChanges table;
        OwnChanges::Looks looks;
        ::unlink(path.c_str());
        table.Begin(path);
        ASSERT_TRUE(WriteFile(path, "agent's bytes"));
        table.Settle(path);
        EXPECT_TRUE(table.IsOwn(path, &looks));

        if (c.renewedByTheWriter) table.Begin(path);
        ASSERT_TRUE(WriteFile(path, "agent's bytes and more"));
        if (c.renewedByTheWriter) table.Settle(path);
        EXPECT_TRUE(table.IsOwn(path, &looks)) << "an event of the same read";

        // The next read holds the events of the second write.
        looks.Clear();
        EXPECT_EQ(table.IsOwn(path, &looks), c.renewedByTheWriter);
        EXPECT_EQ(table.Size(), c.renewedByTheWriter ? 1u : 0u);
    }
}

class OwnChangesWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(::mkdir((dir_ / ".sync").c_str(), 0755), 0);
        watcher_ = std::make_unique<SyncFolderNotifyImpl>(&paths_);
        watcher_->AddPath(dir_.path(), true);
        watcher_->Update();
        ASSERT_TRUE(WaitUntil([&] { return watcher_->IsWatching(dir_.path()); }, kDeadline));
    }
    void TearDown() override { watcher_.reset(); }

    // A download placed as the post-download jobs place one: written to a
    // partial file, renamed over the target, its times set, both settled.
    void PlaceDownload(const std::string& partial, const std::string& target, const std::string& bytes) {
        OwnChanges& own = OwnChanges::Shared();
        own.Begin(target);
        own.Begin(partial);
        ASSERT_TRUE(WriteFile(partial, bytes));
        ASSERT_EQ(::rename(partial.c_str(), target.c_str()), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
        ASSERT_TRUE(Touch(target, 1500000000));
        own.Settle(target);
        own.Settle(partial);
    }

    TempDir dir_{"own_changes_watch."};
    NotifiedPaths paths_;
    std::unique_ptr<SyncFolderNotifyImpl> watcher_;
};

TEST_F(OwnChangesWatchTest, APlacedDownloadIsNoNewsButAChangeRightAfterItIs) {
    const std::string partial = dir_ / ".sync/0123.!sync";
    const std::string target = dir_ / "placed.bin";
    PlaceDownload(partial, target, "downloaded bytes");
    // At once, before the first event of the download is even read: the
    // move of the partial file comes with it, as any rename would.
    ASSERT_TRUE(WriteFile(target, "changed by someone else"));
    ASSERT_TRUE(WaitUntil([&] { return paths_.Has(target); }, kDeadline)) << paths_.Dump();

    const std::string quiet = dir_ / "quiet.bin";
    PlaceDownload(dir_ / ".sync/4567.!sync", quiet, "left alone");
    ASSERT_TRUE(paths_.Drain());
    EXPECT_FALSE(paths_.Has(quiet)) << paths_.Dump();
    EXPECT_FALSE(paths_.Has(dir_ / ".sync/4567.!sync")) << paths_.Dump();
}

TEST_F(OwnChangesWatchTest, AFolderTheAgentMadeIsStillWatched) {
    const std::string folder = dir_ / "made";
    OwnChanges& own = OwnChanges::Shared();
    own.Begin(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    own.Settle(folder);
    ASSERT_TRUE(paths_.Drain());
    EXPECT_FALSE(paths_.Has(folder)) << paths_.Dump();

    const std::string inside = folder + "/new.txt";
    ASSERT_TRUE(WriteFile(inside, "made by someone else"));
    EXPECT_TRUE(WaitUntil([&] { return paths_.Has(inside); }, kDeadline)) << paths_.Dump();
}

}  // namespace
