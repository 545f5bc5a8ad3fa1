// The download popover: its data from real entries of a real tree, the walk
// up real process trees in /proc (and tables for the trees /proc cannot
// show: loops, process 0), the dbusmenu layout of its view, and the
// controller on the shell's loop beside a running core.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/ControllerTestRelease.h"
#include "core/MessageThreadFixture.h"
#include "core/NullErrorHandler.h"
#include "core/NullTransfer.h"
#include "core/base/RunContext.h"
#include "core/state/config/SyncConfig.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/strategy/FuseVolume.h"
#include "desktop/DesktopBus.h"
#include "desktop/PopoverController.h"
#include "desktop/PopoverDataProvider.h"
#include "desktop/PopoverMainView.h"
#include "desktop/SessionBus.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseTestFolder.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "support/TreeEntries.h"
#include "util/SyncPlatformApi.h"
#include "util/codec/TextForms.h"

namespace popover_test {

using ::testing::ElementsAre;

// The longest a wait here may take before it counts as stuck. Polls and waits end earlier once
// their condition holds.
constexpr auto kStall = std::chrono::seconds(30);

// ---- The data: real entries of a tree.

class PopoverEntriesTest : public ::testing::Test {
protected:
    // Without further arguments this is a file of one piece that has not arrived. A file without
    // pieces has to ask for total 0.
    SyncFileEntry* Entry(const std::string& name, uint64_t size, uint32_t total = 1, uint32_t have = 0,
                         FileType type = FT_FILE, SyncFileEntry* parent = nullptr) {
        SyncFileEntry* e = testsupport::AddCreatedEntry(tree_, parent, name, type);
        e->SetSizeRaw(size);
        e->SetTotalPiecesRaw(total);
        e->SetHavePiecesRaw(have);
        return e;
    }
    // Keeps the order of the items, so a comparison checks the sorting as well as the choice.
    static std::vector<uint64_t> Sizes(const PopoverBlockingDownloadItem& app) {
        std::vector<uint64_t> sizes;
        for (const PopoverBlockingDownloadDataItem& item : app.items) sizes.push_back(item.fileSize);
        return sizes;
    }

    SyncFileEntryTree tree_{std::make_shared<ShareContext>(), nullptr, '/'};
};

TEST_F(PopoverEntriesTest, AProcessKeepsItsThreeLargestFilesInOrderAndTheCountOfAll) {
    SyncFileEntry* dir = Entry("docs", 0, 0, 0, FT_DIRECTORY);
    // Each wait names the process, the folder's id and the entry it waits for.
    std::vector<PopoverDataProvider::Wait> waits;
    // The sizes come unsorted on purpose: from 10, 50, 20, 40, 30 the files of 50, 40 and 30 stay,
    // in that order.
    for (uint64_t size : {10, 50, 20, 40, 30})
        waits.push_back({4242, 7, Entry("f" + std::to_string(size), size, 1, 0, FT_FILE, dir)});
    const std::vector<PopoverBlockingDownloadItem> apps = PopoverDataProvider::Group(waits);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].app.pid, 4242);
    // The count covers all five files although only three are kept; the view takes its "more
    // files" line from the difference.
    EXPECT_EQ(apps[0].itemsCount, 5);
    EXPECT_THAT(Sizes(apps[0]), ElementsAre(50, 40, 30));
    // The file is named by its folder and its path there, for the cancel.
    EXPECT_EQ(apps[0].items[0].fileName, "f50");
    EXPECT_EQ(apps[0].items[0].path, "docs/f50");
    EXPECT_EQ(apps[0].items[0].transferId, 7u);
}

TEST_F(PopoverEntriesTest, RequestsOfOneProcessAreMergedAndProcessesAscend) {
    // The sizes 1 to 4 decide the order within a process: 300 waits for a (1) and c (3), so c
    // comes first although it was asked for later.
    SyncFileEntry* a = Entry("a", 1);
    SyncFileEntry* b = Entry("b", 2);
    SyncFileEntry* c = Entry("c", 3);
    SyncFileEntry* d = Entry("d", 4);
    // Two folders; process 300 waits in both, through two requests.
    const std::vector<PopoverBlockingDownloadItem> apps =
        PopoverDataProvider::Group({{300, 1, a}, {20, 2, b}, {300, 2, c}, {5, 1, d}});
    ASSERT_EQ(apps.size(), 3u);
    // Processes are ordered by number, not by request: 300, 20, 300, 5 becomes 5, 20, 300.
    EXPECT_EQ(apps[0].app.pid, 5);
    EXPECT_EQ(apps[1].app.pid, 20);
    EXPECT_EQ(apps[2].app.pid, 300);
    EXPECT_EQ(apps[2].itemsCount, 2);
    ASSERT_EQ(apps[2].items.size(), 2u);
    EXPECT_EQ(apps[2].items[0].fileName, "c");
    // Each file keeps the id of its own folder after the merge. A cancel needs it, because one
    // process may wait in several folders.
    EXPECT_EQ(apps[2].items[0].transferId, 2u);
    EXPECT_EQ(apps[2].items[1].fileName, "a");
    EXPECT_EQ(apps[2].items[1].transferId, 1u);
    EXPECT_TRUE(PopoverDataProvider::Group({}).empty());
}

TEST_F(PopoverEntriesTest, ProgressIsThePiecesPresentAndZeroWhereThereIsNothingToCount) {
    struct Case {
        const char* what;
        uint64_t size;
        uint32_t total, have;
        FileType type;
        int32_t progress;
    };
    // Progress is whole percent, rounded down: 3 of 7 pieces is 42.8 and gives 42. A total of 0
    // must not be divided by, and an empty file or a folder stays at 0 even when its pieces are
    // all present.
    const std::vector<Case> cases = {
        {"3 of 7 pieces, truncated", 700, 7, 3, FT_FILE, 42},
        {"complete", 700, 7, 7, FT_FILE, 100},
        {"a stream", 100, 4, 1, FT_STREAM, 25},
        {"empty file", 0, 0, 0, FT_FILE, 0},
        {"empty file counting a piece", 0, 1, 1, FT_FILE, 0},
        {"a folder", 4096, 2, 2, FT_DIRECTORY, 0},
        // Not indexed yet: a size, no pieces.
        {"non-empty file without pieces", 500, 0, 0, FT_FILE, 0},
    };
    for (const Case& c : cases) {
        // The case's description serves as the file name, which keeps the entries apart in the one
        // tree.
        SyncFileEntry* e = Entry(c.what, c.size, c.total, c.have, c.type);
        EXPECT_EQ(PopoverBlockingDownloadDataItem::Progress(*e), c.progress) << c.what;
        // The item built from the entry must show the same number as the direct calculation.
        EXPECT_EQ(PopoverBlockingDownloadDataItem::FromEntry(3, *e).progress, c.progress) << c.what;
    }
}

// ---- The walk up the process tree.

// A process table: pid → (executable, parent); a pid not listed cannot be
// read. Counts the parents read.
struct ProcessTable {
    // An empty parent stands for a process whose executable can be read but whose parent cannot.
    std::map<int32_t, std::pair<std::string, std::optional<int32_t>>> rows;
    // Shows whether a walk that can never reach an end was cut off.
    int parentReads = 0;

    // The functions refer to this table, so it must outlive the source. A pid that is not listed
    // gives an empty path and no parent, like a process that has gone.
    PopoverProcessSource Source() {
        return PopoverProcessSource{
            [this](int32_t pid) {
                const auto it = rows.find(pid);
                return it == rows.end() ? std::string() : it->second.first;
            },
            [this](int32_t pid) -> std::optional<int32_t> {
                ++parentReads;
                const auto it = rows.find(pid);
                return it == rows.end() ? std::nullopt : it->second.second;
            }};
    }
};

TEST(PopoverProcessWalkTest, TheNearestApplicationFolderOrTheRequestersOwnExecutable) {
    struct Case {
        const char* what;
        ProcessTable table;
        int32_t pid;
        int32_t ppid;
        const char* appPath;
    };
    // ppid is the process in whose application folder the walk ended: the requester itself, an
    // ancestor, or 0 for none. In the helper's case the walk goes from 41 to 30 to 20, finds
    // /opt/Paint.app there and reports 20. Without an application the requester's own executable
    // is kept, not that of the last ancestor reached, and it is empty when the requester cannot be
    // read.
    std::vector<Case> cases = {
        {"inside an application itself",
         {{{40, {"/opt/Edit.app/bin/edit", 1}}}},
         40,
         40,
         "/opt/Edit.app"},
        {"a helper started by an application",
         {{{41, {"/usr/bin/convert", 30}}, {30, {"/usr/bin/sh", 20}}, {20, {"/opt/Paint.app/paint", 1}}}},
         41,
         20,
         "/opt/Paint.app"},
        {"no application up to process 1",
         {{{42, {"/usr/bin/cat", 10}}, {10, {"/usr/bin/bash", 1}}, {1, {"/sbin/init", 0}}}},
         42,
         0,
         "/usr/bin/cat"},
        {"an ancestor that cannot be read", {{{43, {"/usr/bin/cat", 99}}}}, 43, 0, "/usr/bin/cat"},
        {"a requester gone already", {}, 44, 0, ""},
    };
    // Not const, because the source counts its reads in the case's table.
    for (Case& c : cases) {
        PopoverBlockingDownloadAppItem app(c.pid);
        app.PrepareData(c.table.Source());
        EXPECT_EQ(app.pid, c.pid) << c.what;
        EXPECT_EQ(app.ppid, c.ppid) << c.what;
        EXPECT_EQ(app.appPath, c.appPath) << c.what;
    }
}

TEST(PopoverProcessWalkTest, ALoopOrProcessZeroNamingItselfEndsTheWalk) {
    struct Case {
        const char* what;
        ProcessTable table;
        int32_t pid;
    };
    // None of these walks can end by reaching a process without a parent: 100 leads to 200 and
    // back to 100, while 300 and 0 lead to themselves.
    std::vector<Case> cases = {
        {"two processes naming each other", {{{100, {"/usr/bin/a", 200}}, {200, {"/usr/bin/b", 100}}}}, 100},
        {"a process naming itself", {{{300, {"/usr/bin/c", 300}}}}, 300},
        {"process 0 naming itself", {{{0, {"", 0}}}}, 0},
    };
    for (Case& c : cases) {
        PopoverBlockingDownloadAppItem app(c.pid);
        app.PrepareData(c.table.Source());
        EXPECT_EQ(app.ppid, 0) << c.what;
        // The walk changes nothing about the requester: its own executable is reported, which for
        // process 0 is the empty string.
        EXPECT_EQ(app.appPath, c.table.rows[c.pid].first) << c.what;
        // The number of steps is limited, so a loop costs at most kMaxWalkSteps reads of a parent.
        EXPECT_LE(c.table.parentReads, PopoverBlockingDownloadAppItem::kMaxWalkSteps) << c.what;
    }
}

TEST(PopoverProcessWalkTest, TheParentIsReadAfterTheLastParenthesisOfTheName) {
    // In /proc/<pid>/stat the name stands in parentheses, followed by the state and the parent.
    // The name may itself hold blanks and parentheses, so the fields are counted from the last
    // one: "12 (a) b (c)) R 56 12" gives 56. Parent 0 is a valid answer, while an unclosed name, a
    // missing field or a negative number gives none.
    EXPECT_EQ(PopoverBlockingDownloadAppItem::ParentFromStat("12 (cat) S 34 12 12 0 -1"), 34);
    EXPECT_EQ(PopoverBlockingDownloadAppItem::ParentFromStat("12 (a) b (c)) R 56 12"), 56);
    EXPECT_EQ(PopoverBlockingDownloadAppItem::ParentFromStat("1 (init) S 0 1 1"), 0);
    EXPECT_EQ(PopoverBlockingDownloadAppItem::ParentFromStat("12 (cat S 34"), std::nullopt);
    EXPECT_EQ(PopoverBlockingDownloadAppItem::ParentFromStat("12 (cat) S"), std::nullopt);
    EXPECT_EQ(PopoverBlockingDownloadAppItem::ParentFromStat("12 (cat) S -3"), std::nullopt);
    // With one application folder inside another the outer one counts. A path without any is
    // returned unchanged.
    EXPECT_EQ(PopoverBlockingDownloadAppItem::AppPathFromBinaryPath("/a/X.app/Contents/b.app/x"), "/a/X.app");
    EXPECT_EQ(PopoverBlockingDownloadAppItem::AppPathFromBinaryPath("/usr/bin/x"), "/usr/bin/x");
}

// Uses the form that reports errors through ec, so a process that has gone gives an empty string
// instead of an exception.
std::string ExecutableOf(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Real processes: a shell copied into an application folder starts a
// program that lies outside any; the program is traced to the shell's folder.
TEST(PopoverProcessWalkTest, ARealProgramIsTracedThroughProcToItsApplication) {
    testsupport::TempDir dir("popover-walk-");
    const std::string app = dir.path() + "/Tool.app";
    std::filesystem::create_directories(app + "/bin");
    // A copy, not a link: /proc names the file actually executed, and a link would lead back to
    // the shell outside the application folder.
    std::filesystem::copy_file("/bin/sh", app + "/bin/sh");
    std::filesystem::permissions(app + "/bin/sh", std::filesystem::perms::owner_all);
    const pid_t shell = fork();
    if (shell == 0) {
        // "; exit" keeps the shell waiting for sleep instead of becoming it.
        execl((app + "/bin/sh").c_str(), "sh", "-c", "/bin/sleep 60; exit 0", static_cast<char*>(nullptr));
        // Reached only if the program could not be started. The child must end here and not carry
        // on as a second copy of the test.
        _exit(127);
    }
    ASSERT_GT(shell, 0);
    pid_t sleeper = 0;
    // The shell may not have started its child yet, and a child just forked still runs the shell's
    // executable. The wait therefore ends only when the child's executable is sleep; the link
    // shows /usr/bin/sleep although the command says /bin/sleep, since /bin leads to /usr/bin
    // there.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            std::ifstream in("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
            return static_cast<bool>(in >> sleeper) && ExecutableOf(sleeper) == "/usr/bin/sleep";
        },
        kStall));

    // sleep lies outside the folder, so the answer comes from its parent, whose pid becomes ppid.
    PopoverBlockingDownloadAppItem helper(sleeper);
    helper.PrepareData();
    EXPECT_EQ(helper.ppid, shell);
    EXPECT_EQ(helper.appPath, app);
    // The shell lies in the folder itself, so the walk ends at its first step and ppid is its own
    // pid.
    PopoverBlockingDownloadAppItem shellItem(shell);
    shellItem.PrepareData();
    EXPECT_EQ(shellItem.ppid, shell);
    EXPECT_EQ(shellItem.appPath, app);
    // This test program lies in no application folder: its own path.
    PopoverBlockingDownloadAppItem self(getpid());
    self.PrepareData();
    EXPECT_EQ(self.ppid, 0);
    EXPECT_EQ(self.appPath, ExecutableOf(getpid()));

    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    // Only killed, not waited for: it is the shell's child, not this program's. The check matters
    // because kill with pid 0 would reach the test's whole process group.
    if (sleeper > 0) kill(sleeper, SIGKILL);
}

// ---- The view.

PopoverBlockingDownloadItem App(int32_t pid, const std::string& appPath, int files) {
    // Builds what the grouping would deliver: the full count of files but at most three items. The
    // path is set directly, so no process with this pid has to exist.
    PopoverBlockingDownloadItem app;
    app.app = PopoverBlockingDownloadAppItem(pid);
    app.app.appPath = appPath;
    app.itemsCount = files;
    for (int i = 0; i < files && i < 3; ++i) {
        PopoverBlockingDownloadDataItem item;
        item.fileName = "file" + std::to_string(i) + ".bin";
        item.path = "dir/" + item.fileName;
        item.transferId = 11;
        item.fileSize = 1000;
        item.progress = 50;
        app.items.push_back(item);
    }
    return app;
}

// Takes direct children only and writes separators as "--", so one comparison covers the lines and
// the divisions between them.
std::vector<std::string> Labels(const PopoverMenuNode& node) {
    std::vector<std::string> labels;
    for (const PopoverMenuNode& child : node.children)
        labels.push_back(child.item.separator ? "--" : child.item.label);
    return labels;
}

// Returns the first direct child with this label, or null. The pointer leads into the node's own
// list, so it must not be kept across a SetData.
const PopoverMenuNode* ByLabel(const PopoverMenuNode& node, const std::string& label) {
    for (const PopoverMenuNode& child : node.children)
        if (child.item.label == label) return &child;
    return nullptr;
}

// Collects properties with a text or a truth value; others are left out. A key that is missing may
// therefore also belong to a property of another type.
std::map<std::string, std::string> TextProperties(const PopoverMenuNode& node) {
    std::map<std::string, std::string> out;
    for (const TrayProperty& p : PopoverMainView::Properties(node)) {
        if (const auto* s = std::get_if<std::string>(&p.value)) out[p.name] = *s;
        if (const auto* b = std::get_if<bool>(&p.value)) out[p.name] = *b ? "true" : "false";
    }
    return out;
}

struct RecordingDelegate final : PopoverMainView::Delegate {
    // Copies, so that they stay readable after the view has dropped the row.
    std::vector<PopoverBlockingDownloadDataItem> cancelled;
    int more = 0;
    void OnItemCancelClick(const PopoverBlockingDownloadDataItem& item) override { cancelled.push_back(item); }
    void OnMoreClick() override { ++more; }
};

TEST(PopoverMainViewTest, NobodyWaitingShowsNoActiveDownloadsAndBothRates) {
    PopoverMainView view;
    // Made with the same function the view uses, so the test does not fix how a size is written.
    const std::string zero = StringForSize(0, false) + "/s";
    EXPECT_THAT(Labels(view.Root()), ElementsAre("No active downloads", "--", zero, zero, "More..."));
    // A rate of 0 is greyed; rates above it are not.
    EXPECT_FALSE(view.Root().children[2].item.enabled);
    EXPECT_EQ(view.Root().children[2].item.iconName, PopoverMainView::kDownIcon);
    PopoverData data;
    // Only the download rate is set, so child 2 becomes active while child 3, the other rate,
    // stays greyed.
    data.statusData.downSpeed = 2048;
    view.SetData(data);
    EXPECT_EQ(view.Root().children[2].item.label, StringForSize(2048, false) + "/s");
    EXPECT_TRUE(view.Root().children[2].item.enabled);
    EXPECT_FALSE(view.Root().children[3].item.enabled);
    data.useBits = true;
    view.SetData(data);
    EXPECT_EQ(view.Root().children[2].item.label, StringForSize(2048, true) + "/s");
    // If both forms read alike, the check above could not tell whether useBits had an effect.
    EXPECT_NE(StringForSize(2048, true), StringForSize(2048, false));
    // In the dbusmenu protocol this property tells the panel that a node has children to show.
    EXPECT_EQ(TextProperties(view.Root())["children-display"], "submenu");
}

TEST(PopoverMainViewTest, FiveFilesShowThreeRowsAndTheRestCountedThreeShowNoFooter) {
    PopoverMainView view;
    PopoverData data;
    // One process with more files than the three rows and one with exactly three: 5 - 3 leaves
    // "And 2 more files...", 3 - 3 leaves no line at all.
    data.appBlockingDownloads = {App(10, "/opt/Paint.app", 5), App(20, "/usr/bin/cat", 3)};
    view.SetData(data);
    const std::string zero = StringForSize(0, false) + "/s";
    EXPECT_THAT(Labels(view.Root()),
                ElementsAre("Paint.app is waiting for:", "file0.bin", "file1.bin", "file2.bin", "And 2 more files...",
                            "--", "cat is waiting for:", "file0.bin", "file1.bin", "file2.bin", "--", zero, zero,
                            "More..."));
    EXPECT_EQ(PopoverMainView::FooterTitle(5), "And 2 more files...");
    EXPECT_EQ(PopoverMainView::FooterTitle(3), "");
    // A row opens its submenu: the progress, what arrived of the size, cancel.
    const PopoverMenuNode& row = view.Root().children[1];
    // 50 percent of 1000 bytes gives the 500 shown as arrived.
    EXPECT_THAT(Labels(row), ElementsAre("50%", StringForSize(500, false) + " of " + StringForSize(1000, false),
                                         "Cancel"));
    EXPECT_EQ(TextProperties(row)["children-display"], "submenu");
    const std::map<std::string, std::string> cancel = TextProperties(row.children[2]);
    EXPECT_EQ(cancel.at("icon-name"), PopoverMainView::kCancelIcon);
    EXPECT_EQ(cancel.at("enabled"), "true");
    // The cancel line has no children and must not be announced as a submenu.
    EXPECT_EQ(cancel.count("children-display"), 0u);
    // Child 5 follows the first process's title, its three rows and the line for the rest, which
    // are children 0 to 4.
    EXPECT_EQ(TextProperties(view.Root().children[5])["type"], "separator");
}

TEST(PopoverMainViewTest, ACancelReachesTheRowTheUserSawAndNothingOnceItIsGone) {
    // Declared before the view, which keeps its address.
    RecordingDelegate delegate;
    PopoverMainView view(&delegate);
    PopoverData data;
    data.appBlockingDownloads = {App(10, "/opt/Paint.app", 2)};
    view.SetData(data);
    // Child 2 of the root is the second file, after the title and file0; its own child 2 is the
    // cancel line after progress and size.
    const int32_t cancelId = view.Root().children[2].children[2].item.id;
    const int32_t moreId = ByLabel(view.Root(), "More...")->item.id;

    // A refresh with the same files keeps the ids.
    view.SetData(data);
    // The panel may send a click for a menu it drew before the refresh, so the same file must keep
    // its id.
    EXPECT_EQ(view.Root().children[2].children[2].item.id, cancelId);
    EXPECT_TRUE(view.Click(cancelId));
    ASSERT_EQ(delegate.cancelled.size(), 1u);
    EXPECT_EQ(delegate.cancelled[0].transferId, 11u);
    EXPECT_EQ(delegate.cancelled[0].path, "dir/file1.bin");

    // The file is done: its row and its ids go; the old id reaches nothing.
    data.appBlockingDownloads = {App(10, "/opt/Paint.app", 1)};
    view.SetData(data);
    // The id is not given to another row either, so a late click cannot cancel a different file.
    EXPECT_EQ(view.Find(cancelId), nullptr);
    EXPECT_FALSE(view.Click(cancelId));
    EXPECT_EQ(delegate.cancelled.size(), 1u);
    // Lines that are no buttons do nothing.
    EXPECT_TRUE(view.Click(view.Root().children[0].item.id));
    EXPECT_EQ(delegate.cancelled.size(), 1u);
    // This id was read before both refreshes and still works.
    EXPECT_TRUE(view.Click(moreId));
    EXPECT_EQ(delegate.more, 1);
}

// ---- The controller on the shell's loop, beside a running core.

struct TrayMenuAsker final : PopoverController::Delegate {
    // Raised on the loop's thread and read by the test's thread.
    std::atomic<int> shown{0};
    void ShowTrayMenu() override { ++shown; }
};

class PopoverControllerTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        // The storage path belongs to the whole process, so the old one is kept for TearDown.
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        // The core is created only after the storage path is set, so that it starts on this test's
        // own folder.
        SyncManager::Create();
        ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        ASSERT_TRUE(bus_.Connected());
        loop_ = std::thread([this] { bus_.Run(); });
        // Made on the loop's thread, and so used and destroyed there too; the tests reach it only
        // through OnLoop.
        OnLoop([this] { controller_ = PopoverController::Create(bus_, &asker_); });
    }
    // The reverse of SetUp: the controller goes while the loop still runs, the loop ends next, and
    // the core is destroyed last, because the controller collects its data from it.
    void TearDown() override {
        OnLoop([this] { controller_.reset(); });
        bus_.Stop();
        if (loop_.joinable()) loop_.join();
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    // Runs fn on the loop and waits for it, so callers may capture locals by reference and read
    // the results afterwards.
    template <class F>
    void OnLoop(F fn) {
        RunOnBusLoop(bus_, std::move(fn), kStall);
    }
    // The number grows with the refreshes of the view, which lets a test wait for a new picture or
    // show that none came.
    uint32_t Revision() {
        uint32_t revision = 0;
        OnLoop([&] { revision = controller_->MainView().Revision(); });
        return revision;
    }
    bool Shown() {
        bool shown = false;
        OnLoop([&] { shown = controller_->IsShown(); });
        return shown;
    }

    testsupport::TempDir storage_{"popover-core-storage-"};
    std::string previousStorage_;
    PrivateSessionBus session_;
    DesktopBus bus_{session_.Address()};
    std::thread loop_;
    TrayMenuAsker asker_;
    std::shared_ptr<PopoverController> controller_;
};

TEST_F(PopoverControllerTest, OpenRefreshesAtOnceThenEverySecondUntilAClickClosesIt) {
    // Taken before opening, so the first refresh cannot be missed.
    const uint32_t start = Revision();
    OnLoop([this] { controller_->OpenPanel(); });
    EXPECT_TRUE(Shown());
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Revision() >= start + 1; }, kStall));
    // Nobody waits: the empty picture, collected from the core.
    OnLoop([this] {
        EXPECT_TRUE(controller_->MainView().Data().appBlockingDownloads.empty());
        EXPECT_EQ(controller_->MainView().Root().children[0].item.label, "No active downloads");
    });
    // One refresh came with the opening, so reaching start + 3 takes at least two more from the
    // timer.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Revision() >= start + 3; }, kStall));

    // A click on the item while it is open closes it: the refreshes stop.
    OnLoop([this] { controller_->OpenPanel(); });
    EXPECT_FALSE(Shown());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a collection in flight lands
    const uint32_t closed = Revision();
    // Longer than two periods of the one-second refresh, so a timer still running would have
    // changed the number.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(Revision(), closed);
}

TEST_F(PopoverControllerTest, ThePanelClosingOnItsOwnStopsTheRefreshAndMoreAsksForTheTrayMenu) {
    bool known = false;
    // Id 0 is the root of a dbusmenu, whose "opened" and "closed" the panel reports when the menu
    // appears and disappears. These events set the state directly, whereas OpenPanel toggles it.
    OnLoop([&] { known = controller_->HandleEvent(0, "opened"); });
    EXPECT_TRUE(known);
    EXPECT_TRUE(Shown());
    OnLoop([&] { known = controller_->HandleEvent(0, "closed"); });
    EXPECT_FALSE(Shown());

    int32_t moreId = 0;
    OnLoop([&] { moreId = ByLabel(controller_->MainView().Root(), "More...")->item.id; });
    OnLoop([&] { known = controller_->HandleEvent(moreId, "clicked"); });
    EXPECT_TRUE(known);
    EXPECT_EQ(asker_.shown.load(), 1);
    // No line of the view has this id, and the event is reported as unknown.
    OnLoop([&] { known = controller_->HandleEvent(9999, "clicked"); });
    EXPECT_FALSE(known);
}

// A controller gone before its collection returns gets nothing.
TEST_F(PopoverControllerTest, ACollectionFinishingAfterTheControllerWentIsDropped) {
    // Both steps run in one function on the loop, so the completion cannot get in between them: it
    // finds the controller gone however quickly the core answers.
    OnLoop([this] {
        controller_->UpdatePopoverDataAsync();
        controller_.reset();
    });
    // The core thread has run the job; its completion finds no controller.
    SyncMessageThread::Get().RunAsync<void>(std::function<void()>([] {})).get();
    // An empty function posted behind the completion: once it has run, the completion has had its
    // turn.
    OnLoop([] {});
    EXPECT_EQ(controller_, nullptr);
}

// ---- Real processes waiting for files of two volumes the kernel mounted.

// A folder of the core under its own id.
class KeyedFolder final : public NullTransfer {
public:
    // The key is what the popover's items carry as transferId, so it tells the two folders apart
    // in the results.
    explicit KeyedFolder(uint64_t key) : key_(key) {}
    uint64_t GetKey() const override { return key_; }

private:
    uint64_t key_;
};

class PopoverOnVolumesTest : public MessageThreadFixture {
protected:
    static constexpr uint64_t kFolderA = 101;
    static constexpr uint64_t kFolderB = 202;

    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        SyncManager::Create();
        ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        // Set only once the core is up. TearDown runs after a failed SetUp too, and then must
        // neither use the core's thread nor destroy the core.
        started_ = true;
        // Has to be installed before the first Mount, which expects its volume to come from here.
        // Keeping the pointers lets the tests wait for the mounts and TearDown stop them.
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            auto volume = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            volumes_.push_back(volume);
            return volume;
        });
        Mount(kFolderA, folderA_);
        Mount(kFolderB, folderB_);
    }
    // The order is what lets this finish: the readers are killed first, the volumes' stop then
    // releases them from the kernel's wait, and only after that can they be collected. Waiting for
    // them before the volumes stop would last until the limit.
    void TearDown() override {
        // A reader waits for its answer beyond any signal; the stopped
        // volumes answer it.
        for (pid_t pid : readers_) kill(pid, SIGKILL);
        for (const std::shared_ptr<FUSEVolume>& v : volumes_) {
            OnCore([&] { v->Shutdown(); });
            // A volume that does not stop in time is detached even while it is in use, so that its
            // mount does not stay behind.
            if (!testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::STOPPED; }, kStall))
                ::umount2(v->GetMountPath().c_str(), MNT_DETACH);
        }
        for (pid_t pid : readers_)
            EXPECT_TRUE(testsupport::WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, kStall))
                << "reader " << pid << " did not end";
        // The stopped volumes' driver references go on the core thread while
        // their controllers live.
        if (started_) OnCore([] {});
        // Taken by reference, since the folder's own hold on the controller is to be given up.
        for (Folder& f : folders_) {
            {
                // The lock covers only the removal from the core and is released before the
                // controller is.
                CoreLockGuard lock;
                SyncManager::syncManager->DeactivateTransfer(f.transfer, false);
            }
            std::vector<std::shared_ptr<SyncFilesController>> held{f.fc};
            std::shared_ptr<SyncFilesController> fc = f.fc;
            // Leaves held and fc as the references of this function, both handed to the release.
            f.fc.reset();
            ReleaseController(held, fc);
        }
        folders_.clear();
        volumes_.clear();
        // The maker refers to this fixture and must not remain in place after it.
        FuseVolume::SetMaker({});
        if (started_) SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    // Runs fn on the core's thread and waits without a limit, so captured locals stay valid for as
    // long as they are needed.
    template <class F>
    void OnCore(F fn) {
        SyncMessageThread::Get().RunAsync<void>(std::function<void()>(fn)).get();
    }

    struct Folder {
        uint64_t id = 0;
        std::string mount;
        std::shared_ptr<fusetest::SelectiveController> fc;
        KeyedFolder* transfer = nullptr;  // the core's once registered
    };

    void Mount(uint64_t id, const testsupport::TempDir& store) {
        SyncManager& core = *SyncManager::syncManager;
        Folder f;
        f.id = id;
        f.mount = base_.path() + "/mnt" + std::to_string(id);
        // The settings are a child of the core's own, which ties each folder's controller to the
        // running core.
        f.fc = fusetest::SelectiveController::Make(TransferSettings::CreateChild(*core.GetRunContext()->settings));
        const size_t before = volumes_.size();
        // Storage comes first, then the volume, and the folder is marked as loaded last; all of it
        // happens on the core's thread.
        OnCore([&] {
            f.fc->PrepareStorage(store.path(), core.GetDiskIO());
            f.fc->StartOnDemand(f.mount, errors_);
            f.fc->MarkLoaded();
        });
        // Exactly one volume must have been made, or back() below would be another folder's volume
        // or, on an empty list, undefined.
        ASSERT_EQ(volumes_.size(), before + 1);
        // An empty text means mounted; otherwise the text says what went wrong and appears in the
        // failure.
        ASSERT_EQ(fusetest::WaitForMount(*volumes_.back(), kStall), "");
        // Owned here until the core has accepted it, so a refused registration frees it. After
        // that release() gives it up, and the raw pointer in Folder is only for the later removal.
        auto transfer = std::make_unique<KeyedFolder>(id);
        transfer->controller = f.fc;
        {
            CoreLockGuard lock;
            ASSERT_TRUE(core.RegisterTransfer(transfer.get()));
        }
        f.transfer = transfer.release();
        folders_.push_back(f);
    }
    // A file of the folder's root known to the core, its content not here.
    void Placeholder(const Folder& f, const std::string& name, uint64_t size) {
        // One piece in total and none present, not existing on disk and not selected: reading it
        // has to wait for a download, and its progress is 0.
        OnCore([&] {
            SyncFileEntry* e = testsupport::AddCreatedEntry(*f.fc->GetTree(), nullptr, name, FT_FILE);
            e->SetSizeRaw(size);
            e->SetTotalPiecesRaw(1);
            e->SetHavePiecesRaw(0);
            e->SetFlag(SyncFileEntry::exists, false);
            e->SetSelected(false);
        });
    }
    // A child of this program reading the file, or changing its mode: it
    // waits for the content. Exits 0 when that fails (the download was
    // cancelled). A failed read the kernel tries again; a change it does not.
    pid_t StartReader(const std::string& path, bool changeMode = false) {
        // The child only makes system calls and leaves through _exit, so none of the test's
        // cleanup runs twice.
        const pid_t pid = fork();
        if (pid == 0) {
            // Dies with this program; holds none of its descriptors (the
            // volumes' devices among them: a child holding one would keep a
            // volume whose server is gone, and itself waiting on it).
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close_range(3, ~0U, 0);
            if (changeMode) _exit(chmod(path.c_str(), 0600) < 0 ? 0 : 1);
            const int fd = open(path.c_str(), O_RDONLY);
            // A code of its own: a file that could not be opened is not mistaken for a cancelled
            // download, which gives 0.
            if (fd < 0) _exit(3);
            char byte = 0;
            _exit(read(fd, &byte, 1) < 0 ? 0 : 1);
        }
        // Recorded so that TearDown ends and collects the child. A failed fork must stay out,
        // because kill with -1 would signal every process the user may signal.
        if (pid > 0) readers_.push_back(pid);
        return pid;
    }
    // The popover's data once pred holds.
    PopoverData DataWhen(const std::function<bool(const PopoverData&)>& pred) {
        // The last data is returned even when the time ran out, so the caller's own checks then
        // show what was there.
        PopoverData data;
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                data = PopoverDataProvider::GetPopoverData();
                return pred(data);
            },
            kStall));
        return data;
    }
    // Counts the rows, which stop at three for a process, not itemsCount. Each reader here waits
    // for a single file, so the two agree.
    static size_t Waiting(const PopoverData& data) {
        size_t count = 0;
        for (const PopoverBlockingDownloadItem& app : data.appBlockingDownloads) count += app.items.size();
        return count;
    }

    bool started_ = false;
    testsupport::TempDir storage_{"popover-volumes-storage-"};
    testsupport::TempDir base_{"popover-volumes-"};
    testsupport::TempDir folderA_{"popover-volumes-a-"};
    testsupport::TempDir folderB_{"popover-volumes-b-"};
    std::string previousStorage_;
    // The volume is handed only a weak pointer to the error handler, so the fixture has to keep
    // the handler alive.
    std::shared_ptr<NullErrorHandler> errors_ = std::make_shared<NullErrorHandler>();
    std::vector<std::shared_ptr<FUSEVolume>> volumes_;
    std::vector<Folder> folders_;
    std::vector<pid_t> readers_;
};

TEST_F(PopoverOnVolumesTest, ReadersOfTwoVolumesAreListedByProcessWithTheirFoldersFiles) {
    // Mounting alone must not list anybody, so whatever appears later comes from the readers.
    EXPECT_TRUE(PopoverDataProvider::GetPopoverData().appBlockingDownloads.empty());
    Placeholder(folders_[0], "big.bin", 5000);
    Placeholder(folders_[1], "small.bin", 70);
    const pid_t first = StartReader(folders_[0].mount + "/big.bin");
    const pid_t second = StartReader(folders_[1].mount + "/small.bin");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    // The readers start at their own pace, so the data is collected again until both are waiting.
    const PopoverData data = DataWhen([](const PopoverData& d) { return Waiting(d) == 2; });
    ASSERT_EQ(data.appBlockingDownloads.size(), 2u);
    const PopoverBlockingDownloadItem& low = data.appBlockingDownloads[0];
    const PopoverBlockingDownloadItem& high = data.appBlockingDownloads[1];
    EXPECT_LT(low.app.pid, high.app.pid);
    // The list ascends by pid, but a process started later may get the lower number, so the two
    // are matched by pid instead of by position.
    const PopoverBlockingDownloadItem& bigReader = low.app.pid == first ? low : high;
    const PopoverBlockingDownloadItem& smallReader = low.app.pid == first ? high : low;
    EXPECT_EQ(bigReader.app.pid, first);
    EXPECT_EQ(smallReader.app.pid, second);
    ASSERT_EQ(bigReader.items.size(), 1u);
    EXPECT_EQ(bigReader.itemsCount, 1);
    EXPECT_EQ(bigReader.items[0].fileName, "big.bin");
    EXPECT_EQ(bigReader.items[0].path, "big.bin");
    EXPECT_EQ(bigReader.items[0].transferId, kFolderA);
    EXPECT_EQ(bigReader.items[0].fileSize, 5000u);
    EXPECT_EQ(bigReader.items[0].progress, 0);
    ASSERT_EQ(smallReader.items.size(), 1u);
    EXPECT_EQ(smallReader.items[0].transferId, kFolderB);
    // The readers lie in no application folder: their own executable.
    EXPECT_EQ(bigReader.app.ppid, 0);
    // The readers were forked without starting another program, so their executable is this test's
    // own.
    EXPECT_EQ(bigReader.app.appPath, ExecutableOf(getpid()));
}

TEST_F(PopoverOnVolumesTest, CancelOnARowStopsThatDownloadAndTheRowGoesWithTheNextRefresh) {
    Placeholder(folders_[0], "wanted.bin", 900);
    Placeholder(folders_[1], "other.bin", 800);
    // Both change the mode instead of reading, so that a cancelled download ends the call with an
    // error that the child can report.
    const pid_t reader = StartReader(folders_[0].mount + "/wanted.bin", true);
    StartReader(folders_[1].mount + "/other.bin", true);
    ASSERT_GT(reader, 0);
    // Both requests must be in place before the panel opens; the data itself is not needed.
    DataWhen([](const PopoverData& d) { return Waiting(d) == 2; });

    PrivateSessionBus session;
    DesktopBus bus(session.Address());
    ASSERT_TRUE(bus.Connected());
    std::thread loop([&] { bus.Run(); });
    TrayMenuAsker asker;
    std::shared_ptr<PopoverController> controller;
    // Runs fn on the loop's thread and waits for it. The controller is touched only there, and the
    // captured locals outlive the call.
    auto onLoop = [&](const std::function<void()>& fn) {
        std::packaged_task<void()> task(fn);
        auto done = task.get_future();
        bus.Post([&task] { task(); });
        EXPECT_EQ(done.wait_for(kStall), std::future_status::ready) << "loop stalled";
    };
    // The cancel item of the row of name; 0 while there is none.
    auto cancelOf = [&](const std::string& name) {
        int32_t id = 0;
        onLoop([&] {
            // Looked up afresh on each call, since a refresh may have replaced the rows. A file's
            // row has exactly three children, progress, size and cancel, so the check also guards
            // the index.
            const PopoverMenuNode* row = ByLabel(controller->MainView().Root(), name);
            if (row != nullptr && row->children.size() == 3) id = row->children[2].item.id;
        });
        return id;
    };
    onLoop([&] {
        controller = PopoverController::Create(bus, &asker);
        // The panel stays open for the rest of the test: only then does the view refresh, show the
        // row and later lose it.
        controller->OpenPanel();
    });
    int32_t cancel = 0;
    // The predicate also stores the id, so the click below uses the one that ended the wait.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return (cancel = cancelOf("wanted.bin")) != 0; }, kStall));
    bool known = false;
    onLoop([&] { known = controller->HandleEvent(cancel, "clicked"); });
    EXPECT_TRUE(known);

    // The change fails for want of the content; the other still waits.
    int status = -1;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return waitpid(reader, &status, WNOHANG) == reader; }, kStall));
    // Exit code 0 means that the change of mode failed; 1 would mean that it went through.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Already collected by the wait above. Left in the list, its number could belong to another
    // process when TearDown sends its kill, and waiting for it again would never succeed.
    std::erase(readers_, reader);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return cancelOf("wanted.bin") == 0; }, kStall));
    // The cancel reached only the file whose row was clicked.
    EXPECT_NE(cancelOf("other.bin"), 0);

    // The controller goes on the running loop, and only then is the loop stopped. The core stays
    // up until TearDown.
    onLoop([&] { controller.reset(); });
    bus.Stop();
    loop.join();
}

}  // namespace popover_test
