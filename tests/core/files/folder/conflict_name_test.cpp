// Conflict names: how they are built, how a folder job finds a free one, and
// how a sibling gets its own name back on storage that ignores letter case
// (a bridge double here, a vfat image where the machine can mount one).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/ConflictName.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FilesControllerMessages.h"
#include "core/files/jobs/FixConflictNameJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TreeEntries.h"
#include "util/string/CStrings.h"
#include "core/FolderParams.h"

namespace {

namespace fs = std::filesystem;

// ---- Bridge doubles

// A local folder that answers like storage ignoring letter case: a lookup
// without the exact-name flag finds a name that differs only in case.
class ConflictNoCaseBridge final : public FSBridgeImpl {
public:
    using FSBridgeImpl::FSBridgeImpl;
    bool IsCaseSensitive() const override { return false; }
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override {
        // An exact-name lookup goes straight to the real folder. With only Report.txt stored,
        // asking for report.txt finds nothing here but finds Report.txt without the flag, and that
        // difference is how a name held by another spelling shows up.
        if ((flags & LOOKUP_CHECK_STORED_NAME) != 0) return FSBridgeImpl::GetFileInfo(path, flags);
        const size_t cut = path.rfind('/');
        const std::string folder = path.substr(0, cut);
        const std::string name = path.substr(cut + 1);
        if (DIR* dir = ::opendir(folder.c_str())) {
            std::string found;
            // The scan doesn't stop at a match, so if the host folder holds several spellings of
            // the name, the last one read wins. A folder that can't be opened, or one with no
            // match, falls through to the plain lookup of the path as asked.
            while (const dirent* d = ::readdir(dir))
                if (CompareUtf8NoCase(d->d_name, name.c_str()) == 0) found = d->d_name;
            ::closedir(dir);
            // The lookup uses the spelling found in the folder, because the host's own file system
            // may not find the item under the spelling asked for.
            if (!found.empty()) return FSBridgeImpl::GetFileInfo(folder + "/" + found, flags);
        }
        return FSBridgeImpl::GetFileInfo(path, flags);
    }
    // The storage keeps one item per name ignoring case.
    bool Rename(const std::string& from, const std::string& to, ErrorInfo* error) const override {
        // A target that exists in any letter case blocks the rename, unless the two paths differ
        // only in case. So Report.txt to report.txt goes through as a change of spelling, while
        // report.Conflict.txt to report.txt fails with EEXIST as long as Report.txt is there.
        if (GetFileInfo(to, 0).Exists() && CompareUtf8NoCase(from.c_str(), to.c_str()) != 0) {
            if (error != nullptr) *error = ErrorInfo(EEXIST);
            return false;
        }
        return FSBridgeImpl::Rename(from, to, error);
    }
};

// Every name is taken by a file that differs only in case.
class ConflictAlwaysTakenBridge final : public FSBridgeImpl {
public:
    using FSBridgeImpl::FSBridgeImpl;
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override {
        // The exact lookup is sent to a path that no test creates, and the loose one below answers
        // with the root folder, which exists. Together they make a candidate look taken by another
        // spelling whatever its counter is.
        if ((flags & LOOKUP_CHECK_STORED_NAME) != 0) return FSBridgeImpl::GetFileInfo(path + ".missing", flags);
        return FSBridgeImpl::GetFileInfo(GetRootPath(), flags);
    }
};

// ---- The controller under test

class ConflictController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SetUpStrategy;
    using SyncFilesController::SyncFilesController;

    // Jobs are kept instead of run, so a test can count them, check their type and step through
    // them itself. Nothing empties the list by itself: a test that counts later jobs has to clear
    // the earlier ones first.
    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams&) override {
        queued.push_back(std::move(job));
    }
    // Only the tree changes here. onDisk sets the exists flag but writes no file, so a test that
    // needs the file calls Touch as well. The flags are set before OnEntryInserted, so the
    // controller is told of an entry that is already selected and has its final exists state.
    SyncFileEntry* Add(const std::string& name, FileType type, bool onDisk, SyncFileEntry* parent = nullptr) {
        SyncFileEntry* entry = testsupport::AddCreatedEntry(*tree, parent, name, type);
        entry->SetOwnerTimeRaw(1);
        entry->SetFlag(SyncFileEntry::selected, true);
        entry->SetFlag(SyncFileEntry::exists, onDisk);
        OnEntryInserted(entry);
        return entry;
    }
    SyncFileEntry* At(const std::string& path) const { return tree->FindByPath(path); }
    // The bridge sits in the share context, and Start makes a new context. A double therefore has
    // to be put in after Start, or it is lost with the old controller.
    void UseBridge(std::shared_ptr<FSBridgeImplBase> bridge) { shareContext->bridge = std::move(bridge); }
    void SetKindForTest(uint8_t value) { kind = value; }

    std::vector<std::unique_ptr<BaseEntryJob>> queued;
};

// The disk part of a folder job that places a file: here only its name.
class ConflictPlaceJob final : public BaseEntryCoJob {
public:
    // The copy is held by reference and written to while the job runs, so it has to outlive the
    // job.
    ConflictPlaceJob(SyncFilesController* fc, SyncFileEntry& copy, SyncFileEntry* treeEntry)
        : BaseEntryCoJob(fc, treeEntry), copy_(copy), treeEntry_(treeEntry) {}
    bool placed = false;

protected:
    // The job asks for the disk step at once, so the name search in CoPerform is the whole of its
    // work.
    EntryJobState CoPrepare(SyncFilesController*) override { return EntryJobState::PerformDisk; }
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler&) override {
        // The search reports through the reference to placed, which stays false if the job is
        // dropped before the search ends or if no name could be given.
        co_await fc->Conflicts().CheckFSConflict(*this, copy_, treeEntry_, placed);
    }
    CoTask::EagerTask CoComplete(SyncFilesController*, CoUtil::Scheduler&) override { co_return; }

private:
    SyncFileEntry& copy_;
    SyncFileEntry* treeEntry_;
};

class ConflictListener final : public FilesControllerListenerStub {
public:
    bool OnEntryErrorAdded(SyncFileEntry*, uint32_t status) override {
        added.push_back(status);
        return true;
    }
    bool OnEntryErrorRemoved(SyncFileEntry*, uint32_t status) override {
        removed.push_back(status);
        return true;
    }
    void OnEntryStatusChanged(SyncFileEntry*) override { ++statusChanges; }
    // Statuses are kept in call order with repeats, so comparing a list with {7} also proves that
    // the listener was told exactly once.
    std::vector<uint32_t> added, removed;
    int statusChanges = 0;
};

// Gives a test a temporary share folder and a controller over it, with helpers that play the parts
// of the job queue, the disk worker and the folder watch. Start and TearDown take the core lock
// themselves and are called without it; test bodies take it before they touch the tree.
class ConflictNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterTransferSettings(*rootSettings_);
        folder_ = dir_.path() + "/share";
        fs::create_directories(folder_ + "/.sync");
        Start(folder_);
    }
    void TearDown() override {
        CoreLockGuard lock;
        // Queued jobs were built with a pointer to this controller, so they go first, while it is
        // still whole. The null check lets TearDown run twice, which the vfat test relies on.
        if (fc_) fc_->queued.clear();
        fc_.reset();
    }
    void Start(const std::string& folder) {
        CoreLockGuard lock;
        if (fc_) fc_->queued.clear();
        // A fresh child of the root settings and a fresh share context mean that a setting, bridge
        // or name limit changed on one controller doesn't reach the next one.
        fc_ = std::make_shared<ConflictController>(TransferSettings::CreateChild(*rootSettings_),
                                                   std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(folder, 1);
        fc_->SetUp(params, &listener_, nullptr, {});
        ASSERT_TRUE(fc_->SetUpStrategy(params, nullptr));
    }

    static void Touch(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The steps as the queue runs them; the first state.
    EntryJobState Run(BaseEntryJob& job) {
        // Only PerformDisk leads to both steps. Complete skips the disk part, and any other state,
        // such as Skip for a name that is already right, ends the job here with nothing run.
        const EntryJobState state = job.GetNextState(fc_.get());
        if (state == EntryJobState::PerformDisk) {
            EXPECT_TRUE(job.Perform(fc_.get()));
        }
        if (state == EntryJobState::PerformDisk || state == EntryJobState::Complete) {
            EXPECT_TRUE(job.Complete(fc_.get()));
        }
        return state;
    }
    // The job's disk runs on this thread as a worker would run them, each
    // hop's step between two runs as the core thread runs it; placed.
    bool CheckFSConflict(SyncFileEntry& copy, SyncFileEntry* treeEntry) {
        ConflictPlaceJob job(fc_.get(), copy, treeEntry);
        EXPECT_EQ(job.GetNextState(fc_.get()), EntryJobState::PerformDisk);
        // One hop per candidate and one to record the outcome.
        constexpr int32_t kMaxRuns = ConflictNames::kMaxCandidates + 2;
        // The bound matters only for a job that never finishes: the loop then ends and the phase
        // check below fails, instead of the test hanging.
        for (int32_t runs = 0; job.GetPhase() == BaseEntryCoJob::kDiskRunning && runs <= kMaxRuns; ++runs) {
            // Perform comes first because the job starts in its disk part. It runs until the job
            // needs the tree, and RunCoreStep then does that piece, so the two alternate until the
            // job leaves kDiskRunning.
            job.Perform(fc_.get());
            job.RunCoreStep();
        }
        EXPECT_EQ(job.GetPhase(), BaseEntryCoJob::kWorkerDone);
        return job.placed;
    }
    // Report.txt then report.txt: the second is placed as a folder job
    // would, under the name CheckFSConflict gives it.
    void PlaceTwoNamesDifferingInCase(const std::string& folder) {
        // The two files get different texts, so a later Read can tell which of them ended up under
        // a name; on storage that ignores case the name alone would not show it.
        fc_->Add("Report.txt", FT_FILE, true);
        Touch(folder + "/Report.txt", "first");
        second_ = fc_->Add("report.txt", FT_FILE, false);
        SyncFileEntry* second = second_;
        // A folder job works on a copy of the entry while the tree keeps its own. The search has
        // to give both the same name, since the file is written by the copy's path and later
        // lookups go by the tree.
        SyncFileEntry copy(*second);
        ASSERT_TRUE(CheckFSConflict(copy, second));
        ASSERT_TRUE(second->HasNameOnDisk());
        EXPECT_EQ(second->GetNameOnDiskView(), copy.GetNameOnDiskView());
        EXPECT_EQ(fc_->GetEntryDiskPath(copy), folder + "/report.Conflict.txt");
        // The listener hears of the new name through a message.
        ASSERT_EQ(fc_->queued.size(), 1u);
        EXPECT_NE(dynamic_cast<NotifyConflictNameMessage*>(fc_->queued.front().get()), nullptr);
        // The message is dropped so that a later check for one queued job counts only the fix job.
        fc_->queued.clear();
        Touch(fc_->GetEntryDiskPath(copy), "second");
        second->SetFlag(SyncFileEntry::exists, true);
    }
    // Report.txt goes from the disk and the folder watch reports it.
    void RemoveFirstAndFix(const std::string& folder) {
        // The file goes before the event is sent, so the controller finds the name free when it
        // looks for a sibling that the removed file had blocked.
        fs::remove(folder + "/Report.txt");
        SyncFileEntry* first = fc_->At("Report.txt");
        ASSERT_NE(first, nullptr);
        fc_->Watch().ProcessPathRemoval(FSEvent(first, *fc_));
    }

    LineCapture capture_;
    // The tree's report.txt (names on disk hide it from lookups by path).
    SyncFileEntry* second_ = nullptr;
    testsupport::TempDir dir_{"conflict_name"};
    std::string folder_;
    // The controller gets the address of this listener. Members are destroyed in reverse order, so
    // the listener stays declared above fc_ to outlive it.
    ConflictListener listener_;
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ConflictController> fc_;
};

// ---- Names

TEST(ConflictNames, BaseSuffixAndExtension) {
    // The extension starts at the last dot, so archive.tar.gz splits into archive.tar and .gz. A
    // dot at the very end or in a folder part starts no extension, and .profile is all extension
    // with an empty base. Counter 0 adds no digit to the Conflict form, while the numbered form
    // shows the counter plus one: 2 gives (3). A length limit of 0 leaves the name uncut.
    struct Case {
        const char* name;
        int32_t counter;
        bool numbered;
        const char* expected;
    };
    const Case cases[] = {
        {"archive.tar.gz", 0, false, "archive.tar.Conflict.gz"},
        {"notes.", 0, false, "notes..Conflict"},
        {".profile", 0, false, ".Conflict.profile"},
        {"Makefile", 0, false, "Makefile.Conflict"},
        {"Makefile", 1, false, "Makefile.Conflict1"},
        {"report.pdf", 0, false, "report.Conflict.pdf"},
        {"report.pdf", 1, false, "report.Conflict1.pdf"},
        {"report.pdf", 2, false, "report.Conflict2.pdf"},
        {"report.pdf", 0, true, "report (1).pdf"},
        {"report.pdf", 2, true, "report (3).pdf"},
        {"dir.d/file", 0, false, "dir.d/file.Conflict"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(conflict_name::Make(c.name, c.counter, c.numbered, 0), c.expected) << c.name << " " << c.counter;
}

TEST(ConflictNames, AnOverLongNameKeepsSuffixAndExtension) {
    const std::string name = std::string(300, 'a') + ".txt";
    // The name is 304 bytes and the limit 255. ".Conflict12.txt" takes 15 of them, which leaves
    // room for at most 240 letters of the base; the base is what gets cut, never the suffix or the
    // extension.
    const std::string made = conflict_name::Make(name, 12, false, 255);
    EXPECT_LE(made.size(), 255u);
    EXPECT_EQ(made.substr(made.size() - 15), ".Conflict12.txt");
    EXPECT_EQ(made.substr(0, 10), std::string(10, 'a'));
    // Multi-byte text is cut between characters.
    std::string wide;
    // Each character here is two bytes, 400 in all. ".Conflict.md" takes 12 of the 255, leaving
    // 243, an odd number: a cut by bytes alone would split a character, so a right cut stops at
    // 242 or less and the remainder check below comes out even.
    for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
    const std::string cut = conflict_name::Make(wide + ".md", 0, false, 255);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(cut.substr(cut.size() - 12), ".Conflict.md");
    EXPECT_EQ((cut.size() - 12) % 2, 0u);
}

TEST_F(ConflictNameTest, ControllerNamesFollowItsKindAndTheMaximumNameLength) {
    CoreLockGuard lock;
    EXPECT_EQ(fc_->Conflicts().MakeName("report.pdf", 0, true), "report.Conflict.pdf");
    // Kind 2 switches to the numbered form, and kind 0 below brings back the Conflict form.
    fc_->SetKindForTest(2);
    EXPECT_EQ(fc_->Conflicts().MakeName("report.pdf", 0, true), "report (1).pdf");
    fc_->SetKindForTest(0);
    // ".Conflict3.txt" is 14 bytes, so a limit of 60 leaves 46 for the base. With fitting off the
    // same name comes out at 94 bytes, over the limit.
    fc_->GetShareContextShared()->maxPathComponentLength = 60;
    const std::string name = std::string(80, 'n') + ".txt";
    const std::string made = fc_->Conflicts().MakeName(name, 3, true);
    EXPECT_EQ(made, std::string(46, 'n') + ".Conflict3.txt");
    // Without fitting the name stays whole.
    EXPECT_EQ(fc_->Conflicts().MakeName(name, 3, false), std::string(80, 'n') + ".Conflict3.txt");
}

TEST_F(ConflictNameTest, APathOfTheMaximumLengthIsSupportedAndOneByteMoreIsNot) {
    CoreLockGuard lock;
    // Folders of 200 bytes until the last name fits in one component.
    SyncFileEntry* parent = nullptr;
    // Measures the path in front of a child of the current parent, slash included, by adding a
    // probe file and taking off its name. The probes stay in the tree, so the counter gives each a
    // new name.
    auto parentLength = [&] {
        static int probes = 0;
        SyncFileEntry* probe = fc_->Add("p" + std::to_string(++probes), FT_FILE, false, parent);
        return fc_->GetEntryDiskPath(*probe).size() - probe->GetName().size();
    };
    // Linux's PATH_MAX counts the terminating NUL.
    constexpr size_t kMax = PATH_MAX - 1;
    // A folder adds 201 bytes, its name and a slash. The loop stops once 250 or fewer are left, so
    // the last name is 50 to 250 bytes, and one byte more is still a legal component: only the
    // whole path can be too long. At most 20 folders are needed, so the letters don't run past
    // 't'.
    for (char c = 'a'; kMax - parentLength() > 250; ++c) parent = fc_->Add(std::string(200, c), FT_DIRECTORY, false, parent);
    const size_t last = kMax - parentLength();
    SyncFileEntry* exact = fc_->Add(std::string(last, 'x'), FT_FILE, false, parent);
    SyncFileEntry* over = fc_->Add(std::string(last + 1, 'y'), FT_FILE, false, parent);
    ASSERT_EQ(fc_->GetEntryDiskPath(*exact).size(), kMax);
    EXPECT_EQ(fc_->Conflicts().SupportedNameFor(*exact).status, 0);
    EXPECT_EQ(fc_->Conflicts().SupportedNameFor(*over).status, 8);
    // An unsupported path leaves the name as it was: status 8 is an answer about the whole path,
    // not a request for a conflict name.
    EXPECT_EQ(fc_->Conflicts().SupportedNameFor(*over).name, over->GetName());
}

// A cloud storage whose paths inside it may be 16 bytes long.
class ConflictCloudBridge final : public FSBridgeImpl {
public:
    using FSBridgeImpl::FSBridgeImpl;
    bool IsCloud() const override { return true; }
    // The test measures "dir/" plus a name: 4 + 12 = 16 just fits, and 4 + 13 = 17 gives status 8.
    // If any part of the root were counted, the 12-byte names would fail too.
    uint64_t GetMaxPathLength() const override { return 16; }
};

// The path a cloud storage limits is the one inside it: provider, region and
// bucket (or the three parts of od) do not count, however many slashes the
// folder's root was written with.
TEST_F(ConflictNameTest, ACloudFolderMeasuresThePathInsideTheStorage) {
    struct Case {
        const char* root;
        size_t nameLength;  // below "dir": "dir/" and the name
        uint32_t status;
    };
    const Case cases[] = {
        {"cloud://s3/eu-west-1/photos", 12, 0},
        {"cloud://s3/eu-west-1/photos", 13, 8},
        {"cloud:/s3/eu-west-1/photos", 12, 0},
        {"cloud:/s3/eu-west-1/photos", 13, 8},
        {"cloud://od/tenant/sites/drive", 12, 0},
        {"cloud://od/tenant/sites/drive", 13, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + std::to_string(c.nameLength));
        Start(c.root);
        CoreLockGuard lock;
        // The double is built on the local test folder and differs from a plain one only in its
        // cloud answers. The paths under test come from the root given to Start.
        fc_->UseBridge(std::make_shared<ConflictCloudBridge>(folder_, FSBridgeParams()));
        SyncFileEntry* dir = fc_->Add("dir", FT_DIRECTORY, false);
        SyncFileEntry* entry = fc_->Add(std::string(c.nameLength, 'n'), FT_FILE, false, dir);
        // The disk path keeps the root exactly as written, with one slash or two, so leaving out
        // the storage's own parts can't rely on a fixed offset.
        EXPECT_EQ(fc_->GetEntryDiskPath(*entry), std::string(c.root) + "/dir/" + std::string(entry->GetName()));
        EXPECT_EQ(fc_->Conflicts().SupportedNameFor(*entry).status, c.status);
    }
}

// ---- Finding a free name

TEST_F(ConflictNameTest, TheCandidateLoopIsBoundedAndEndsWithStatusSeven) {
    CoreLockGuard lock;
    fc_->UseBridge(std::make_shared<ConflictAlwaysTakenBridge>(folder_, FSBridgeParams()));
    SyncFileEntry* entry = fc_->Add("report.txt", FT_FILE, false);
    SyncFileEntry copy(*entry);
    capture_.Clear();
    EXPECT_FALSE(CheckFSConflict(copy, entry));
    EXPECT_TRUE(entry->HasErrorStatus(7));
    EXPECT_TRUE(copy.HasErrorStatus(7));
    EXPECT_FALSE(entry->HasNameOnDisk());
    // Many candidates were refused, but the listener hears of one error, for the outcome of the
    // whole search.
    EXPECT_EQ(listener_.added, std::vector<uint32_t>{7});
    // The last name tried carries the last counter.
    const std::string lastTried =
        "Check fs duplicates, original: " + folder_ + "/report.Conflict" +
        std::to_string(ConflictNames::kMaxCandidates - 1) + ".txt (0 1)";
    // Counters start at 0, so the last one tried is kMaxCandidates - 1. Looking for that name and
    // for the one after it pins the bound from both sides.
    bool sawLast = false, sawBeyond = false;
    const std::string beyond = "report.Conflict" + std::to_string(ConflictNames::kMaxCandidates) + ".txt";
    for (const std::string& line : capture_.Lines()) {
        sawLast = sawLast || line.find(lastTried) != std::string::npos;
        sawBeyond = sawBeyond || line.find(beyond) != std::string::npos;
    }
    EXPECT_TRUE(sawLast);
    EXPECT_FALSE(sawBeyond);
}

TEST_F(ConflictNameTest, AFreeSupportedNameClearsAnEarlierConflictNameButNotAnAbsoluteOne) {
    CoreLockGuard lock;
    fc_->UseBridge(std::make_shared<ConflictNoCaseBridge>(folder_, FSBridgeParams()));
    SyncFileEntry* plain = fc_->Add("plain.txt", FT_FILE, false);
    // Nothing in the folder holds plain.txt, so the old conflict name has lost its reason, and the
    // search drops it from both the copy and the tree entry.
    plain->SetNameOnDisk("plain.Conflict.txt");
    SyncFileEntry plainCopy(*plain);
    EXPECT_TRUE(CheckFSConflict(plainCopy, plain));
    EXPECT_FALSE(plainCopy.HasNameOnDisk());
    EXPECT_FALSE(plain->HasNameOnDisk());

    SyncFileEntry* elsewhere = fc_->Add("elsewhere.txt", FT_FILE, false);
    // An absolute name on disk says where the file is rather than which spelling it got. Clearing
    // it would point the entry back into the share folder.
    elsewhere->SetNameOnDisk(dir_.path() + "/other/elsewhere.txt");
    SyncFileEntry elsewhereCopy(*elsewhere);
    EXPECT_TRUE(CheckFSConflict(elsewhereCopy, elsewhere));
    EXPECT_TRUE(elsewhere->HasAbsoluteNameOnDisk());
    EXPECT_TRUE(elsewhereCopy.HasAbsoluteNameOnDisk());
}

TEST_F(ConflictNameTest, ATreeSiblingHoldingTheNameOnDiskPushesToTheNextCounter) {
    CoreLockGuard lock;
    fc_->UseBridge(std::make_shared<ConflictNoCaseBridge>(folder_, FSBridgeParams()));
    Touch(folder_ + "/Report.txt", "first");
    fc_->Add("Report.txt", FT_FILE, true);
    // Not yet on disk, but known to hold the first conflict name.
    SyncFileEntry* held = fc_->Add("REPORT.txt", FT_FILE, false);
    // Report.txt blocks the plain name on disk. The first candidate, report.Conflict.txt, has no
    // file, so a disk lookup alone would call it free; only the tree shows that another entry
    // holds it, and the search moves on to counter 1.
    held->SetNameOnDisk("report.Conflict.txt");
    SyncFileEntry* entry = fc_->Add("report.txt", FT_FILE, false);
    SyncFileEntry copy(*entry);
    EXPECT_TRUE(CheckFSConflict(copy, entry));
    EXPECT_EQ(entry->GetNameOnDiskView(), "report.Conflict1.txt");
}

TEST_F(ConflictNameTest, AJobDroppedWhileItsHopWaitsEndsThereAndLeavesTheTree) {
    // The lock is taken only in short blocks in this test. The worker thread below needs it
    // between its runs, so holding it while waiting for the worker would block both.
    fc_->UseBridge(std::make_shared<ConflictNoCaseBridge>(folder_, FSBridgeParams()));
    Touch(folder_ + "/Report.txt", "first");
    SyncFileEntry* entry = nullptr;
    SyncFileEntry copy;
    {
        CoreLockGuard lock;
        fc_->Add("Report.txt", FT_FILE, true);
        entry = fc_->Add("report.txt", FT_FILE, false);
        copy = *entry;
    }
    auto job = std::make_unique<ConflictPlaceJob>(fc_.get(), copy, entry);
    {
        CoreLockGuard lock;
        ASSERT_EQ(job->GetNextState(fc_.get()), EntryJobState::PerformDisk);
    }
    // No core loop runs: a worker that waited for the tree would never return.
    auto disk = std::async(std::launch::async, [&] {
        for (int runs = 0; runs < 3; ++runs) {
            // The disk part runs without the core lock, as it does on a worker; only the check of
            // the copy and the core step that follow are done under it.
            job->Perform(fc_.get());
            CoreLockGuard lock;
            // The controller stops once the name is found: its queue drops
            // the job with the last step not run.
            if (copy.HasNameOnDisk()) return;
            job->RunCoreStep();
        }
    });
    ASSERT_EQ(disk.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    disk.get();
    // The job is still in its disk phase because the step that records the outcome never ran. The
    // copy already has its name, but the tree entry is changed only in that step, so dropping the
    // job leaves the tree as it was and sends no message.
    EXPECT_EQ(job->GetPhase(), BaseEntryCoJob::kDiskRunning);
    EXPECT_EQ(copy.GetNameOnDiskView(), "report.Conflict.txt");
    CoreLockGuard lock;
    job.reset();
    EXPECT_FALSE(entry->HasNameOnDisk());
    EXPECT_TRUE(fc_->queued.empty()) << "no message for a name the tree never got";
}

// ---- Fixing on storage that ignores case

TEST_F(ConflictNameTest, TheSecondNameDifferingInCaseGetsItsOwnNameBackWhenTheFirstGoes) {
    CoreLockGuard lock;
    fc_->UseBridge(std::make_shared<ConflictNoCaseBridge>(folder_, FSBridgeParams()));
    PlaceTwoNamesDifferingInCase(folder_);
    RemoveFirstAndFix(folder_);
    ASSERT_EQ(fc_->queued.size(), 1u);
    auto* job = dynamic_cast<FixConflictNameJob*>(fc_->queued.front().get());
    ASSERT_NE(job, nullptr);
    // The job holds the whole folder.
    EXPECT_TRUE(job->GetEffectivePath().empty());
    // Report.txt is gone, so the bridge no longer refuses report.txt as a target. The disk step
    // renames the file, and Complete then takes the conflict name off the tree entry.
    EXPECT_EQ(Run(*job), EntryJobState::PerformDisk);
    EXPECT_TRUE(job->IsRenameDone());
    EXPECT_FALSE(second_->HasNameOnDisk());
    EXPECT_EQ(Read(folder_ + "/report.txt"), "second");
    EXPECT_FALSE(fs::exists(folder_ + "/report.Conflict.txt"));
    EXPECT_TRUE(capture_.Saw("/report.txt\" has been fixed"));
}

TEST_F(ConflictNameTest, AUsersSpellingOfANameInAnotherUnicodeFormIsNoConflictNameToFix) {
    CoreLockGuard lock;
    // The tree holds the composed name; the user's file is decomposed.
    const std::string composed = "caf\xc3\xa9.txt", decomposed = "cafe\xcc\x81.txt";
    SyncFileEntry* entry = fc_->Add(composed, FT_FILE, true);
    // Both names read the same but differ in bytes: one accented letter against a plain e with a
    // combining accent. A plain comparison would take the user's file for a conflict name and
    // rename it.
    entry->SetNameOnDisk(decomposed);
    Touch(folder_ + "/" + decomposed, "the user's");
    fc_->Conflicts().CheckScannedName(entry, nullptr);
    // A sibling's removal looks for a name it blocked.
    SyncFileEntry* sibling = fc_->Add(composed + ".bak", FT_FILE, true);
    EXPECT_FALSE(fc_->Conflicts().FixName(sibling));
    EXPECT_TRUE(fc_->queued.empty());
    EXPECT_EQ(entry->GetNameOnDiskView(), decomposed);
    // A conflict name proper is still fixed.
    SyncFileEntry* named = fc_->Add("notes.txt", FT_FILE, true);
    named->SetNameOnDisk("notes.Conflict.txt");
    Touch(folder_ + "/notes.Conflict.txt", "x");
    fc_->Conflicts().CheckScannedName(named, nullptr);
    ASSERT_EQ(fc_->queued.size(), 1u);
    EXPECT_NE(dynamic_cast<FixConflictNameJob*>(fc_->queued.front().get()), nullptr);
}

TEST_F(ConflictNameTest, AJobWhoseNamesCameBackInLineEndsAsFixedAlready) {
    CoreLockGuard lock;
    fc_->UseBridge(std::make_shared<ConflictNoCaseBridge>(folder_, FSBridgeParams()));
    PlaceTwoNamesDifferingInCase(folder_);
    SyncFileEntry* second = second_;

    // Before the start: nothing left to fix.
    FixConflictNameJob early(fc_.get(), second);
    // The name goes after the job was built but before it is asked for its state, so the job has
    // to look at the entry again at the start and answers Skip.
    second->RemoveNameOnDisk();
    capture_.Clear();
    EXPECT_EQ(Run(early), EntryJobState::Skip);
    EXPECT_TRUE(capture_.Saw("/report.txt\" - was fixed already"));

    // Between the start and the disk step (the name length changed back):
    // the paths come out equal, nothing is renamed and nothing is wrong.
    SyncFileEntry* longName = fc_->Add("abcdefghij.txt", FT_FILE, true);
    Touch(folder_ + "/abcdefghij.txt", "long");
    // The name is 14 bytes, so with a limit of 8 it no longer fits and the job sees work to do.
    // Setting the limit back to 0, which means none, before the disk step makes the wanted path
    // equal to the present one.
    fc_->GetShareContextShared()->maxPathComponentLength = 8;
    FixConflictNameJob late(fc_.get(), longName);
    ASSERT_EQ(late.GetNextState(fc_.get()), EntryJobState::PerformDisk);
    fc_->GetShareContextShared()->maxPathComponentLength = 0;
    capture_.Clear();
    // Finding nothing to rename counts as success, but IsRenameDone stays false, and Complete must
    // leave the entry without a name on disk.
    EXPECT_TRUE(late.Perform(fc_.get()));
    EXPECT_FALSE(late.IsRenameDone());
    EXPECT_TRUE(capture_.Saw("/abcdefghij.txt\" - was fixed already"));
    EXPECT_TRUE(late.Complete(fc_.get()));
    EXPECT_FALSE(longName->HasNameOnDisk());
    EXPECT_EQ(Read(folder_ + "/abcdefghij.txt"), "long");
}

TEST_F(ConflictNameTest, WithFixConflictingPathsOffNoNameIsGivenAndNoJobQueued) {
    CoreLockGuard lock;
    fc_->UseBridge(std::make_shared<ConflictNoCaseBridge>(folder_, FSBridgeParams()));
    // A conflict name given while the setting was on.
    PlaceTwoNamesDifferingInCase(folder_);
    // Turning the setting off stops new names and new fix jobs but doesn't undo a name already
    // given: the second entry keeps its conflict name even after Report.txt goes, since its file
    // is still stored under it.
    fc_->GetSettings()->Set<bool>(tsid::fix_conflicting_paths, false);
    SyncFileEntry* third = fc_->Add("REPORT.TXT", FT_FILE, false);
    SyncFileEntry copy(*third);
    EXPECT_TRUE(CheckFSConflict(copy, third));
    EXPECT_FALSE(copy.HasNameOnDisk());
    RemoveFirstAndFix(folder_);
    EXPECT_TRUE(fc_->queued.empty());
    EXPECT_TRUE(second_->HasNameOnDisk());
}

TEST_F(ConflictNameTest, ADownloadedFileUnderAnotherNameCarriesStatusSevenUntilPlacedRight) {
    CoreLockGuard lock;
    fc_->GetSettings()->Set<bool>(tsid::fix_conflicting_paths, false);
    SyncFileEntry* entry = fc_->Add("report.txt", FT_FILE, true);
    Touch(folder_ + "/report.txt", "x");
    // The storage kept the name of an item already there.
    SyncFileInfo otherName(folder_ + "/report.txt", uint32_t{0});
    // The info is made for report.txt and then given another spelling, which imitates storage that
    // kept the old item's name. CheckDownloadedName compares that stored name with the entry's: a
    // difference adds status 7 and returns true, a match removes it and returns false.
    otherName.SetName(folder_ + "/Report.txt");
    EXPECT_TRUE(fc_->Conflicts().CheckDownloadedName(entry, otherName));
    EXPECT_TRUE(entry->HasErrorStatus(7));
    SyncFileInfo sameName(folder_ + "/report.txt", uint32_t{LOOKUP_FETCH_STORED_NAME});
    EXPECT_FALSE(fc_->Conflicts().CheckDownloadedName(entry, sameName));
    EXPECT_FALSE(entry->HasErrorStatus(7));
    EXPECT_EQ(listener_.removed, std::vector<uint32_t>{7});
}

// ---- A vfat image, where the machine can mount one

// A FAT16 volume of 16 MiB: boot sector, two FATs, an empty root folder.
bool ConflictWriteFatImage(const std::string& path) {
    // 32768 sectors of 512 bytes make 16 MiB. Less 4 reserved, 64 for the FATs and 32 for the root
    // folder, 32668 sectors remain, or 8167 clusters of 4. That count falls in the FAT16 range,
    // and the 8192 two-byte entries of a 32-sector FAT cover it, so a change to one of these sizes
    // means checking the others.
    constexpr uint32_t kSectors = 32768;
    std::vector<uint8_t> boot(512, 0);
    const uint8_t jump[] = {0xEB, 0x3C, 0x90};
    std::memcpy(boot.data(), jump, 3);
    std::memcpy(boot.data() + 3, "MSWIN4.1", 8);
    // FAT stores its numbers low byte first: 512 becomes 0x00, 0x02.
    auto put16 = [&](size_t at, uint16_t v) {
        boot[at] = static_cast<uint8_t>(v);
        boot[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(11, 512);    // bytes per sector
    boot[13] = 4;      // sectors per cluster
    put16(14, 4);      // reserved sectors
    boot[16] = 2;      // FATs
    put16(17, 512);    // root entries
    put16(19, kSectors);
    boot[21] = 0xF8;   // fixed disk
    put16(22, 32);     // sectors per FAT
    put16(24, 32);
    put16(26, 64);
    boot[36] = 0x80;
    boot[38] = 0x29;
    std::memcpy(boot.data() + 43, "CONFLICTS  ", 11);
    std::memcpy(boot.data() + 54, "FAT16   ", 8);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(boot.data()), 512);
    // The boot sector is the first of the 4 reserved ones. These three fill the rest, so that the
    // first FAT starts at sector 4.
    std::vector<uint8_t> zero(512 * 3, 0);
    out.write(reinterpret_cast<const char*>(zero.data()), static_cast<std::streamsize>(zero.size()));
    for (int fat = 0; fat < 2; ++fat) {
        std::vector<uint8_t> table(512 * 32, 0);
        table[0] = 0xF8;
        table[1] = 0xFF;
        table[2] = 0xFF;
        table[3] = 0xFF;
        out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
    }
    out.close();
    // The file is closed first so that the buffered bytes are written before the size changes.
    // Growing it from 68 sectors adds zeros, which read as an empty root folder and free data
    // area.
    fs::resize_file(path, uint64_t{kSectors} * 512);
    return out.good() || fs::file_size(path) == uint64_t{kSectors} * 512;
}

bool ConflictKernelHasVfat() {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.find("vfat") != std::string::npos) return true;
    return false;
}

// Mounted for one test, unmounted (and the loop device released) after.
class ConflictVfatMount {
public:
    // A check that fails stores its reason and leaves mounted_ false, so the test can skip with
    // that reason instead of failing. mounted_ is set last, after the mount worked, and the
    // destructor unmounts only then.
    explicit ConflictVfatMount(const std::string& base) : image_(base + "/fat.img"), point_(base + "/fat") {
        if (::geteuid() != 0) {
            reason_ = "not running as root";
            return;
        }
        if (!ConflictKernelHasVfat()) {
            reason_ = "the kernel offers no vfat";
            return;
        }
        fs::create_directories(point_);
        if (!ConflictWriteFatImage(image_)) {
            reason_ = "could not write the image";
            return;
        }
        const std::string command = "mount -t vfat -o loop,uid=" + std::to_string(::getuid()) + " '" + image_ +
                                    "' '" + point_ + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            reason_ = "loop mounts are not allowed here";
            return;
        }
        mounted_ = true;
    }
    ~ConflictVfatMount() {
        if (!mounted_) return;
        // The loop device goes with the unmount (mount sets autoclear).
        const std::string command = "umount '" + point_ + "'";
        // A destructor can't return an error, so a failed unmount is recorded as a test failure,
        // with the path left behind.
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "left mounted: " << point_;
    }
    // A copy would unmount the same point a second time.
    ConflictVfatMount(const ConflictVfatMount&) = delete;
    ConflictVfatMount& operator=(const ConflictVfatMount&) = delete;

    bool IsMounted() const { return mounted_; }
    const std::string& Reason() const { return reason_; }
    const std::string& Point() const { return point_; }

private:
    std::string image_;
    std::string point_;
    std::string reason_;
    bool mounted_ = false;
};

TEST_F(ConflictNameTest, OnAVfatVolumeTheSecondNameIsStoredApartAndGetsItsNameBack) {
    ConflictVfatMount mount(dir_.path());
    if (!mount.IsMounted()) {
        std::fprintf(stderr, "vfat test skipped: %s\n", mount.Reason().c_str());
        GTEST_SKIP() << "vfat: " << mount.Reason();
    }
    const std::string folder = mount.Point() + "/share";
    fs::create_directories(folder + "/.sync");
    // This replaces the controller from SetUp with one on the mounted volume. No double is put in,
    // so the check below tests that the real bridge notices the storage ignores case.
    Start(folder);
    {
        CoreLockGuard lock;
        ASSERT_FALSE(fc_->GetFSBridge()->IsCaseSensitive());
        PlaceTwoNamesDifferingInCase(folder);
        EXPECT_EQ(Read(folder + "/Report.txt"), "first");
        RemoveFirstAndFix(folder);
        ASSERT_EQ(fc_->queued.size(), 1u);
        EXPECT_EQ(Run(*fc_->queued.front()), EntryJobState::PerformDisk);
        EXPECT_FALSE(second_->HasNameOnDisk());
        EXPECT_EQ(Read(folder + "/report.txt"), "second");
        fc_->queued.clear();
    }
    // The mount object unmounts when the test body ends, before the framework calls TearDown. The
    // controller is released here first, since a volume with files still open can't be unmounted;
    // the later call finds nothing left to do.
    TearDown();
}

}  // namespace
