// Choosing the local copies an on-demand volume frees: the least recently
// accessed eligible files that cover the bytes to free.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/UnusedFilesCleanupScanContext.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/scan/ScanFolderJob.h"
#include "fs/LineCapture.h"
#include "fs/tree/TreeFixture.h"

namespace unused_files_test {

using F = SyncFileEntry;
using tree_fixture::Tree;

// Any non-zero id serves as another agent here; FilesOnlyHereStay writes 0 as the owner id to make
// a file the folder's own.
constexpr uint32_t kForeignOwner = 7;
// These two texts are looked up inside the logged line, so they must stay substrings of the
// reasons the scan logs.
constexpr char kOwnedLocally[] = "owned locally with no priority peers";
constexpr char kNotUploaded[] = "not uploaded to priority peers yet";

// The flag is read through the listener pointer the controller holds, so a test can flip it
// between scans without building a new controller.
class PriorityTransfer : public FilesControllerListenerStub {
public:
    bool HasPriorityPeers() override { return priorityPeers; }
    bool priorityPeers = false;
};

// Supplies the scan with just a share context, a listener and a root path; the lookups answer with
// nothing found. Both pointers are borrowed and must outlive the controller.
class Controller : public SyncFilesController {
public:
    Controller(const ShareContext* ctx, FilesControllerListener* transfer) : ctx_(ctx), transfer_(transfer) {}
    SyncFileEntry* FindEntry(const PathVectorT<std::string>&) const override { return nullptr; }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    // Shows up as the prefix of the full path in the expected log line, "/srv/f/d/f...".
    std::string GetRootPath() const override { return "/srv/f"; }
    // Not owned: the test's tree keeps the context.
    std::shared_ptr<const ShareContext> GetShareContext() const override {
        // The aliasing constructor with an empty owner gives a pointer that reads as ctx_ but
        // counts and deletes nothing. When ctx_ is null the result is null too, which
        // WithoutTheFolderContextNothingIsFreed relies on.
        return std::shared_ptr<const ShareContext>(std::shared_ptr<const ShareContext>(), ctx_);
    }
    FilesControllerListener* GetListener() const override { return transfer_; }

private:
    const ShareContext* ctx_;
    FilesControllerListener* transfer_;
};

// Members are initialised in declaration order: the controller takes pointers into the tree and
// the transfer, and the folder is added to the tree, so both must come first.
struct UnusedFiles : ::testing::Test {
    Tree t;
    PriorityTransfer transfer;
    std::shared_ptr<Controller> controller = std::make_shared<Controller>(t.ctx.get(), &transfer);
    SyncFileEntry* folder = t.Add(&t.root(), "d");
    // Grows with every File call, giving each entry a distinct name in the folder: f0, f1 and so
    // on.
    int names = 0;

    // A foreign file with its whole local copy, eligible as it stands.
    SyncFileEntry* File(uint64_t size) {
        SyncFileEntry* e = t.Add(folder, "f" + std::to_string(names++), FT_FILE);
        e->SetSizeRaw(size);
        // An empty file has 0 of 0 pieces and a sized one 1 of 1, so both count as wholly present
        // locally. Setting the have count to 0 later turns a sized file into one without a local
        // copy.
        e->SetTotalPiecesRaw(size == 0 ? 0 : 1);
        e->SetHavePiecesRaw(size == 0 ? 0 : 1);
        e->SetFlag(F::exists, true);
        e->SetOwnerTimeRaw(1000);
        e->SetOwnerIDRaw(kForeignOwner);
        e->SetTimeRaw(500);
        return e;
    }
    static ScannedItem Item(SyncFileEntry* e, std::optional<int64_t> accessTime) {
        return ScannedItem{FileEntryWeakPtr(e), accessTime};
    }
    // Resumes the task at each yield until it is done, all on the test's own thread.
    static void Finish(CoTask::EagerTask& task) {
        while (!task.Finished()) task.ResumeInnermost();
    }
    // The scheduler lives in this frame, so the task is run to its end before returning.
    void Collect(UnusedFilesCleanupScanContext& context, std::vector<ScannedItem> items) {
        CoUtil::Scheduler yield;
        auto task = context.CollectCandidates(controller, folder, std::move(items), yield);
        Finish(task);
    }
    // Access times of the candidates, in the consumer's order.
    static std::vector<int64_t> Times(const UnusedFilesCleanupScanContext& context) {
        std::vector<int64_t> out;
        for (const auto& [time, candidate] : context.GetCandidates()) out.push_back(time);
        return out;
    }
    // An entry that no longer matches what was scanned comes out as null in its place, so the
    // length still equals the number of candidates.
    static std::vector<const SyncFileEntry*> Entries(const UnusedFilesCleanupScanContext& context) {
        std::vector<const SyncFileEntry*> out;
        for (const auto& [time, candidate] : context.GetCandidates()) out.push_back(candidate.entry.Get());
        return out;
    }
};

TEST_F(UnusedFiles, KeepsTheLeastRecentlyAccessedThatCoverTheBytesToFree) {
    auto context = std::make_shared<UnusedFilesCleanupScanContext>(25);
    Collect(*context, {Item(File(10), 1), Item(File(20), 2)});
    // Dropping time 2 would leave 10 bytes, less than the 25 wanted, so both stay although 30 is
    // more than needed.
    EXPECT_EQ(Times(*context), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(context->GetSelectedBytes(), 30u);
    // -1 means no file has been dropped yet.
    EXPECT_EQ(context->GetOldestKeptAccessTime(), -1);

    // A later batch of the same scan: 60 bytes, time 3 dropped again.
    Collect(*context, {Item(File(30), 3)});
    EXPECT_EQ(Times(*context), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(context->GetSelectedBytes(), 30u);
    // The value is the smallest access time among the dropped files, here the one just dropped.
    EXPECT_EQ(context->GetOldestKeptAccessTime(), 3);
}

TEST_F(UnusedFiles, NothingToFreeKeepsOnlyEmptyFiles) {
    auto context = std::make_shared<UnusedFilesCleanupScanContext>(0);
    SyncFileEntry* empty = File(0);
    Collect(*context, {Item(File(10), 4), Item(File(20), 3), Item(empty, 9)});
    // With a target of 0 both sized files go, since 0 remaining bytes already cover it. The empty
    // file stays even though its time 9 is the most recent.
    EXPECT_EQ(Entries(*context), (std::vector<const SyncFileEntry*>{empty}));
    EXPECT_EQ(context->GetSelectedBytes(), 0u);
    // Times 4 and 3 were both dropped, and the smaller is reported.
    EXPECT_EQ(context->GetOldestKeptAccessTime(), 3);
}

TEST_F(UnusedFiles, OfEqualTimesTheLastSeenIsDroppedFirst) {
    auto context = std::make_shared<UnusedFilesCleanupScanContext>(10);
    SyncFileEntry* first = File(10);
    // The two files hold 20 bytes and either one alone covers the 10 wanted, so only the order of
    // the items decides.
    Collect(*context, {Item(first, 5), Item(File(10), 5)});
    EXPECT_EQ(Entries(*context), (std::vector<const SyncFileEntry*>{first}));
    EXPECT_EQ(context->GetSelectedBytes(), 10u);
    EXPECT_EQ(context->GetOldestKeptAccessTime(), 5);
}

TEST_F(UnusedFiles, OnlyWholeUnpinnedFilesWithAnAccessTimeAreSelected) {
    struct Case {
        const char* what;
        std::function<void(SyncFileEntry*)> change;
        std::optional<int64_t> accessTime;
        bool selected;
    };
    // The first row changes nothing and must be selected; it shows that each later rejection comes
    // from that row's single change or access time.
    const std::vector<Case> cases = {
        {"eligible file", [](SyncFileEntry*) {}, 7, true},
        {"pinned", [](SyncFileEntry* e) { e->SetFlag(F::alwaysSelected, true); }, 7, false},
        {"pinned by its folder", [](SyncFileEntry* e) { e->SetFlag(F::alwaysSelectedInherited, true); }, 7, false},
        {"no local copy", [](SyncFileEntry* e) { e->SetHavePiecesRaw(0); }, 7, false},
        {"deleted", [](SyncFileEntry* e) { e->SetStateRaw(F::kDeleted); }, 7, false},
        {"folder", [](SyncFileEntry* e) { e->SetTypeRaw(FT_DIRECTORY); }, 7, false},
        {"symbolic link", [](SyncFileEntry* e) { e->SetTypeRaw(FT_SYMLINK); }, 7, false},
        {"owner time unset", [](SyncFileEntry* e) { e->SetOwnerTimeRaw(~uint64_t{0}); }, 7, false},
        {"no access time", [](SyncFileEntry*) {}, std::nullopt, false},
        {"access time unset", [](SyncFileEntry*) {}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncFileEntry* e = File(10);
        c.change(e);
        // The target of 100 is far above the file's 10 bytes, so an empty result means the file
        // was ineligible, not that it was surplus.
        auto context = std::make_shared<UnusedFilesCleanupScanContext>(100);
        Collect(*context, {Item(e, c.accessTime)});
        EXPECT_EQ(context->GetCandidates().size(), c.selected ? 1u : 0u);
        EXPECT_EQ(context->GetSelectedBytes(), c.selected ? 10u : 0u);
    }
}

TEST_F(UnusedFiles, FilesOnlyHereStay) {
    struct Case {
        bool priorityPeers;
        bool ownedHere;
        bool hasRemoteCopy;
        bool selected;
        const char* line;  // the reason logged, when kept
    };
    // Without priority peers the owner decides: a file owned here stays even with a remote copy,
    // and a foreign one goes with or without it. With priority peers only the remote copy counts,
    // whoever owns the file.
    const Case cases[] = {
        {false, true, true, false, kOwnedLocally},
        {false, false, false, true, nullptr},
        {false, false, true, true, nullptr},
        {true, true, false, false, kNotUploaded},
        {true, false, false, false, kNotUploaded},
        {true, true, true, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "priority " << c.priorityPeers << " owned here " << c.ownedHere
                                          << " remote copy " << c.hasRemoteCopy);
        transfer.priorityPeers = c.priorityPeers;
        SyncFileEntry* e = File(10);
        e->SetOwnerIDRaw(c.ownedHere ? 0 : kForeignOwner);
        e->SetFlag(F::hasRemoteCopy, c.hasRemoteCopy);
        auto context = std::make_shared<UnusedFilesCleanupScanContext>(100);
        // Capturing starts right before the scan, so the lines taken afterwards belong to this
        // case alone.
        LineCapture capture;
        Collect(*context, {Item(e, 7)});
        EXPECT_EQ(context->GetCandidates().size(), c.selected ? 1u : 0u);
        const std::vector<std::string> lines = capture.Take();
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            // Stops the test here if the count is wrong, because the checks below index the first
            // line.
            ASSERT_EQ(lines.size(), 1u);
            // The text ends at "f" because the number that follows in the file name differs from
            // case to case.
            EXPECT_NE(lines[0].find("Will not free-up space for file \"/srv/f/d/f"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        }
    }
}

TEST_F(UnusedFiles, AFolderWithoutOwnerTimeIsPassedOver) {
    // The file itself is eligible; only its folder lacks an owner time, and that alone excludes
    // it.
    folder->SetOwnerTimeRaw(~uint64_t{0});
    auto context = std::make_shared<UnusedFilesCleanupScanContext>(100);
    Collect(*context, {Item(File(10), 1)});
    EXPECT_TRUE(context->GetCandidates().empty());
}

TEST_F(UnusedFiles, WithoutTheFolderContextNothingIsFreed) {
    // Replaces the fixture's controller with one whose share context is null.
    controller = std::make_shared<Controller>(nullptr, &transfer);
    auto context = std::make_shared<UnusedFilesCleanupScanContext>(100);
    Collect(*context, {Item(File(10), 1)});
    EXPECT_TRUE(context->GetCandidates().empty());
}

TEST_F(UnusedFiles, AnEntryDeletedWhileTheScanYieldsIsSkipped) {
    SyncFileEntry* kept = File(10);
    SyncFileEntry* deleted = File(20);
    SyncFileEntry* last = File(30);
    auto context = std::make_shared<UnusedFilesCleanupScanContext>(100);
    CoUtil::Scheduler yield{0, 0};  // yields before every item
    auto task = context->CollectCandidates(controller, folder, {Item(kept, 1), Item(deleted, 2), Item(last, 3)}, yield);
    // The task starts at once and is now suspended before the first item, with nothing collected.
    ASSERT_FALSE(task.Finished());
    task.ResumeInnermost();  // the first item, then the yield before the second
    ASSERT_FALSE(task.Finished());
    // The item list already refers to this entry, so the scan has to notice the deletion when it
    // resumes.
    deleted->SetStateRaw(F::kDeleted);
    Finish(task);
    // One yield per item, the skipped one included.
    EXPECT_EQ(yield.counter, 3u);
    EXPECT_EQ(Entries(*context), (std::vector<const SyncFileEntry*>{kept, last}));
    // 10 from the first file plus 30 from the last; the deleted file's 20 bytes are not counted.
    EXPECT_EQ(context->GetSelectedBytes(), 40u);

    // The consumer revalidates: a candidate changed after the scan is gone.
    last->SetTimeRaw(900);
    // The time moved from the 500 set in File to 900, so the second candidate no longer resolves,
    // while its slot remains in the list.
    EXPECT_EQ(Entries(*context), (std::vector<const SyncFileEntry*>{kept, nullptr}));
}

TEST_F(UnusedFiles, AFolderListingIsWalkedInNameOrderSkippingWhatWasNotListed) {
    ScannedChildren children;
    const auto child = [&](const char* name, SyncFileEntry* entry, int32_t accessTime) {
        ScannedChild& c = children[name];
        c.entry = FileEntryWeakPtr(entry);
        c.accessTime = accessTime;
    };
    SyncFileEntry* a = File(10);
    SyncFileEntry* b = File(10);
    SyncFileEntry* c = File(10);
    // Added as c, a, b so that a walk in insertion order would drop b instead of c.
    child("c", c, 5);
    child("a", a, 5);
    child("unlisted", File(10), -1);
    child("b", b, 5);
    // A child without an entry and one with access time -1 add no bytes, which leaves a, b and c
    // with 30 in total.
    child("new", nullptr, 5);
    // Room for two of the three: the last by name goes, as the last seen.
    auto context = std::make_shared<UnusedFilesCleanupScanContext>(20);
    CoUtil::Scheduler yield;
    auto task = context->OnFolderScanned(controller, children, yield);
    Finish(task);
    EXPECT_EQ(Entries(*context), (std::vector<const SyncFileEntry*>{a, b}));

    // The listed folder is the children's parent: its missing owner time
    // passes the whole listing over.
    folder->SetOwnerTimeRaw(~uint64_t{0});
    // A fresh context, so the candidates of the first walk cannot hide the result of the second;
    // the same children are listed again.
    auto passed = std::make_shared<UnusedFilesCleanupScanContext>(20);
    auto again = passed->OnFolderScanned(controller, children, yield);
    Finish(again);
    EXPECT_TRUE(passed->GetCandidates().empty());
}

}  // namespace unused_files_test
