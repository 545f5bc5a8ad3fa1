// The transfer job's controller over files picked from anywhere on disk:
// adding files and folders by absolute path, the root file, selection for
// download into chosen disk paths, and the commit entry with its trust
// rules. Driven through the real core with test paths.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files/folder/CommitInfo.h"
#include "core/files/folder/FSEvent.h"
#include "fs/FSBridge.h"
#include "core/RealFolderFixture.h"
#include "core/files/controller/SyncFilesControllerVirtual.h"
#include "errors/ErrorInfo.h"
#include "crypto/FolderKey.h"
#include "util/codec/Base64.h"
#include "fs/LineCapture.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace virtual_controller_test {

// What the add requests tell the transfer, in order.
class AddListener final : public FilesControllerListenerStub {
public:
    // One line per callback as kind:path:message, so a test compares a whole event as one string.
    // The tests read and empty it through Locked, the same lock the controller is driven under.
    std::vector<std::string> heard;

    // This callback carries the tree path, while the skipped and failed lines are matched in the
    // tests with a disk path. An empty tree path leaves two colons in a row, as in "listed::root
    // tree path is occupied already".
    void OnJobFileListed(const std::string& treePath, const ErrorInfo& error) override {
        heard.push_back("listed:" + treePath + ":" + error.message);
    }
    int32_t OnFileSkipped(const std::string& path, const ErrorInfo& reason) override {
        heard.push_back("skipped:" + path + ":" + reason.message);
        return 0;
    }
    void OnJobAddFailed(const std::string& path, const ErrorInfo& error) override {
        heard.push_back("failed:" + path + ":" + error.message);
    }
};

// Each test waits for Initialized(), asks for something with Add(), waits for its effect with
// Has(), Heard(line) or Idle(), and then inspects the controller inside Locked. Entries are looked
// up anew under the lock instead of being kept across waits.
class VirtualController : public realfolder::RealFolderFixture<AddListener> {
protected:
    void SetUp() override {
        RealFolderFixture::SetUp();
        std::filesystem::create_directories(picked_);
        // A key that signs: commit entries count only when signed.
        key_ = FolderKey::Create("G" + Base32Encode(ByteVector(std::string(32, '\x07'))), 2);
        // A failed ASSERT returns from SetUp here, before the null key would be dereferenced.
        ASSERT_TRUE(key_);
        key_->FormatShortPeerId(testsupport::CountingPeer(5));
        StartVirtual(nullptr);
    }
    // A controller of kind 2 on the job folder, new or from a saved record;
    // atLoad runs under the same lock, while the database loads.
    void StartVirtual(const BencodedDict* stored, const std::function<void()>& atLoad = {}) {
        // Held to the end of the function, so work that needs this lock cannot run between the
        // load, atLoad and the registration of the transfer.
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*Core().GetRunContext()->settings);
        settings->Set<int>(tsid::folder_rescan_interval, 86400);
        settings->Set<int>(tsid::folder_rescan_interval_hot, 86400);
        settings->Set<int>(tsid::transfer_job_sign_files, 1);
        // Every start gets a new ShareContext. After a restart, what the controller knows comes
        // from the stored record and the disk, not from memory of the run before.
        fc_ = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 2);
        AddTransferParams params;
        params.path = folder_;
        params.folderKey = key_;
        params.cluster = std::make_shared<FolderCluster>();
        if (stored != nullptr)
            fc_->LoadConfig(params, *stored, 0, true, &listener_, Core().GetDiskIO(), {},
                            Core().GetJobActivityMonitor());
        else
            fc_->Init(params, 0, &listener_, Core().GetDiskIO(), {}, Core().GetJobActivityMonitor());
        if (atLoad) atLoad();
        transfer_ = std::make_unique<realfolder::RealFolderTransfer>();
        transfer_->controller = fc_;
        Core().RegisterTransfer(transfer_.get());
    }
    bool Initialized() {
        // The lock is taken for each poll and given back between polls. Held across the whole
        // wait, it would keep out the very work that is being waited for.
        return WaitTicking([&] { return Locked([&] { return fc_->IsInitialized(); }); });
    }
    void SkipLocked(bool on) {
        // Changes the settings of the running controller, so it applies to requests made
        // afterwards. Tests switch it between two adds of the same file.
        Locked([&] { fc_->GetSettings()->Set<bool>(tsid::transfer_job_skip_locked_files, on); });
    }
    void Add(const std::string& diskPath, const std::string& treePath) {
        // The request may finish after this returns, so a caller waits before looking at its
        // result. An empty treePath offers diskPath as the root file; an empty diskPath makes a
        // folder in the tree alone.
        Locked([&] { fc_->AddFile(diskPath, treePath); });
    }
    // By tree names: an entry with an absolute name on disk is not found by
    // the path lookups, which go by names on disk.
    SyncFileEntry* Entry(const std::string& treePath) {
        // The caller holds the core lock. For "F/a.txt" the walk goes from the root to its child
        // F, then to a.txt among F's children.
        SyncFileEntry* current = fc_->GetRootEntry();
        for (std::string_view name : PathVectorT<std::string>(treePath, '/')) {
            // A name that is not found makes current null, and the remaining names keep it null.
            // So a missing parent gives a null result, just as a missing last name does.
            FileEntryArray* children = current != nullptr ? current->GetChildrenArray() : nullptr;
            current = children != nullptr ? children->Find(name) : nullptr;
        }
        return current;
    }
    bool Has(const std::string& treePath) {
        // Shows that the entry has appeared, not that the work on it is over. Tests that go on to
        // change the file or the entry wait for Idle() as well.
        return WaitTicking([&] { return Locked([&] { return Entry(treePath) != nullptr; }); });
    }
    bool Heard(const std::string& line) {
        // Matches a whole line and leaves the list as it was, unlike the overload without
        // arguments, which empties it.
        return WaitTicking([&] {
            return Locked([&] {
                return std::find(listener_.heard.begin(), listener_.heard.end(), line) != listener_.heard.end();
            });
        });
    }
    // Waits until no job of the controller runs or waits.
    bool Idle() {
        return WaitTicking([&] { return Locked([&] { return fc_->IsIdle(); }); });
    }
    std::vector<std::string> Heard() {
        // Takes the lines and empties the list in one step under the lock, so no event falls
        // between the two. Called with its result dropped, it clears what earlier requests
        // reported.
        return Locked([&] { return std::exchange(listener_.heard, {}); });
    }
    static std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& part) {
        std::vector<std::string> out;
        for (const std::string& line : lines)
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }

    // dir_ belongs to a base class and is therefore constructed before this initializer uses it.
    const std::string picked_ = dir_ / "picked";
};

TEST_F(VirtualController, TheFirstRootFileNamesTheTreeRootAndAnotherIsRefused) {
    ASSERT_TRUE(Initialized());
    const std::string report = picked_ + "/report.pdf";
    Write(report, "pdf");
    Add(report, "");
    // There is no wait between Add and these checks: the root has its name by the time AddFile
    // returns. The entry below the root comes later, and Has waits for it.
    Locked([&] {
        EXPECT_EQ(fc_->GetTree()->Root().GetName(), report);
        EXPECT_EQ(fc_->GetAuxTree()->Root().GetName(), report);
        EXPECT_EQ(fc_->GetTreeRootPath(), report);
        EXPECT_EQ(fc_->GetPathForDiskIO(), report);
        // The saved form must hold the path too, since a restart rebuilds the root from this
        // record.
        const BencodedDict config = fc_->GetConfig();
        EXPECT_EQ(config.GetString("tree_root_path"), report);
        EXPECT_EQ(config.GetString("first_added_path"), report);
    });
    // The file itself becomes the entry named after it below the root.
    EXPECT_TRUE(Has("report.pdf"));

    const std::string other = picked_ + "/other.pdf";
    Write(other, "other");
    Add(other, "");
    EXPECT_TRUE(Heard("listed::root tree path is occupied already"));
    Locked([&] { EXPECT_EQ(fc_->GetTree()->Root().GetName(), report); });
    // The same root path again is accepted.
    Heard();
    // The list was emptied just before, or the refusal of other.pdf would still match "occupied".
    // Idle comes before the check because a missing line proves something once no job is left to
    // report it.
    Add(report, "");
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(Matching(Heard(), "occupied").empty());
}

TEST_F(VirtualController, AFolderWithoutAPathExistsInTheTreeOnly) {
    ASSERT_TRUE(Initialized());
    Add("", "docs");
    ASSERT_TRUE(Has("docs"));
    Locked([&] {
        SyncFileEntry* docs = Entry("docs");
        EXPECT_EQ(docs->GetType(), FT_DIRECTORY);
        // With no disk path there is no mode to read, and the entry carries 0755.
        EXPECT_EQ(docs->GetPerm(), 0755u);
    });
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/docs"));
}

TEST_F(VirtualController, SelectingAFolderForDownloadGivesItsCreatedEntriesNamesOnDisk) {
    ASSERT_TRUE(Initialized());
    const std::string source = picked_ + "/a.txt";
    Write(source, "alpha");
    Add("", "F");
    ASSERT_TRUE(Has("F"));
    Add(source, "F/a.txt");
    ASSERT_TRUE(Has("F/a.txt"));
    ASSERT_TRUE(Idle());
    const std::string target = dir_ / "dl/F";
    // The folder is selected alone, with its new place on disk. Its child is not named here and
    // must follow through the controller.
    Locked([&] { EXPECT_TRUE(fc_->SelectFileForDownload(Entry("F"), false, target)); });
    // The child's name on disk moves from picked/a.txt to dl/F/a.txt: the target followed by its
    // name in the tree. This may happen after the call returns, hence the wait.
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] { return Entry("F/a.txt")->GetNameOnDisk() == target + "/a.txt"; });
    }));
    Locked([&] {
        SyncFileEntry* folder = Entry("F");
        EXPECT_EQ(folder->GetNameOnDisk(), target);
        EXPECT_TRUE(folder->IsSelected());
        EXPECT_TRUE(Entry("F/a.txt")->IsSelected());
    });
    // A file known by its absolute name on disk is found by its tree name.
    const std::string solo = picked_ + "/solo.txt";
    Write(solo, "solo");
    Add(solo, "solo.txt");
    ASSERT_TRUE(Has("solo.txt"));
    ASSERT_TRUE(Idle());
    const std::string soloTarget = dir_ / "dl/solo.txt";
    Locked([&] { fc_->SelectFileForDownload(Entry("solo.txt"), false, soloTarget); });
    EXPECT_TRUE(WaitTicking([&] {
        // Both conditions are read under one lock, so they hold at the same moment and not one
        // after the other.
        return Locked([&] { return Entry("solo.txt")->GetNameOnDisk() == soloTarget && Entry("solo.txt")->IsSelected(); });
    }));
}

TEST_F(VirtualController, ACommitEntryIsWrittenOnceWhileTheTreeIsUnchangedAndLoggedMasked) {
    ASSERT_TRUE(Initialized());
    Add("", "docs");
    ASSERT_TRUE(Has("docs"));
    LineCapture& capture = LineCapture::ForTest(LOG_FILES);
    // Drops the lines logged so far, so the count below covers the two calls alone.
    capture.Take();
    BencodedDict command;
    command.InsertString("run", "SECRET-CMD");
    // Both calls run under one lock, so the tree cannot change between them. The second then finds
    // the same tree and writes nothing, which leaves one "created service entry" line for two
    // calls.
    Locked([&] {
        fc_->CreateCommitEntry(42, command, BencodedDict());
        fc_->CreateCommitEntry(42, command, BencodedDict());
    });
    std::vector<std::string> created = Matching(capture.Take(), "created service entry");
    ASSERT_EQ(created.size(), 1u);
    // The log line shows stars where the command was, while the entry's link, checked below, still
    // holds its text.
    EXPECT_EQ(created[0].find("SECRET-CMD"), std::string::npos) << created[0];
    EXPECT_NE(created[0].find("***"), std::string::npos) << created[0];
    Locked([&] {
        EXPECT_TRUE(fc_->CommitEntry().IsApplied());
        const std::optional<CommitInfo> info = fc_->GetCommitInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->expiration, 42);
        EXPECT_FALSE(info->treeHash.empty());
        // The payload keeps the command for the job, as data.
        EXPECT_NE(info->entry->GetLink().find("SECRET-CMD"), std::string::npos);
    });

    // A changed tree writes it again, and the old record goes stale.
    Add("", "more");
    ASSERT_TRUE(Has("more"));
    // The folder "more" has changed the tree since the last entry. The earlier Take emptied the
    // capture, so the count of 1 belongs to this call.
    Locked([&] { fc_->CreateCommitEntry(43, command, BencodedDict()); });
    EXPECT_EQ(Matching(capture.Take(), "created service entry").size(), 1u);
    Locked([&] {
        const std::optional<CommitInfo> info = fc_->GetCommitInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->expiration, 43);
        // Rewritten by someone: the cached record no longer stands.
        fc_->CreateServiceEntry(R"({"expiration":7,"tree_hash":""})", SyncFilesController::kCommitEntryName, -1);
        // Asked before GetCommitInfo, which then reads the rewritten entry and gives its
        // expiration of 7 in place of 43.
        EXPECT_TRUE(fc_->IsCommitInfoMissing());
        EXPECT_EQ(fc_->GetCommitInfo()->expiration, 7);
    });
}

// How a commit entry reads, by payload and by who wrote it.
struct PayloadCase {
    // Becomes part of the test's name, so it holds letters and digits without spaces.
    const char* name;
    const char* payload;
    // 0 signed by this agent, 1 unsigned, 2 another agent is the master.
    int writer;
    // Whether GetCommitInfo gives a record. When it is false, the two fields below are not
    // compared.
    bool counts;
    int64_t expiration;
    bool emptyHash;
};

class CommitPayloads : public VirtualController, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(CommitPayloads, ReadOrIgnoredWithTheCommandsHidden) {
    const PayloadCase& c = GetParam();
    ASSERT_TRUE(Initialized());
    LineCapture& capture = LineCapture::ForTest(LOG_FILES);
    const PeerID master = testsupport::CountingPeer(77);
    // Writing the entry, changing the mode or master and reading it back happen under one lock, so
    // nothing else can read the entry halfway.
    Locked([&] {
        ShareContext& ctx = *fc_->GetShareContextShared();
        // Signing is off just while the entry is written and is turned on again before it is read.
        // The reader, which expects signatures, then meets an entry without one.
        if (c.writer == 1) ctx.signFilesMode = 0;
        fc_->CreateServiceEntry(c.payload, SyncFilesController::kCommitEntryName, -1);
        ctx.signFilesMode = 1;
        // Set after the entry is written, so the writing is the same as in the signed cases and
        // the reading alone meets another master.
        if (c.writer == 2) fc_->SetCommitMaster(&master);
        // Removes what the writing logged, leaving the lines of the read for the loop below.
        capture.Take();
        const std::optional<CommitInfo> info = fc_->GetCommitInfo();
        // A failed ASSERT leaves this lambda, not the test: the log lines are still checked after
        // it.
        ASSERT_EQ(info.has_value(), c.counts);
        if (info) {
            EXPECT_EQ(info->expiration, c.expiration);
            EXPECT_EQ(info->treeHash.empty(), c.emptyHash);
        }
    });
    for (const std::string& line : capture.Take()) {
        // "commit entry" is part of both messages the loop tells apart, so this keeps accepted and
        // ignored entries alike.
        if (line.find("commit entry") == std::string::npos) continue;
        EXPECT_EQ(line.find("SECRET-CMD"), std::string::npos) << line;
        EXPECT_NE(line.find(c.counts ? "got commit entry" : "ignoring commit entry"), std::string::npos) << line;
    }
}

// A payload without an expiration still counts and reads as 0, and an empty tree hash counts as
// well. The other three give no record: one does not parse although it is signed, and two parse
// but fail on who wrote them.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommitPayloads,
    ::testing::Values(
        PayloadCase{"NoExpiration", R"({"command":{"x":"SECRET-CMD"},"tree_hash":"MZXW6"})", 0, true, 0, false},
        PayloadCase{"EmptyTreeHash", R"({"expiration":5,"tree_hash":""})", 0, true, 5, true},
        PayloadCase{"NotJson", "SECRET-CMD {", 0, false, 0, true},
        PayloadCase{"Unsigned", R"({"command":{"x":"SECRET-CMD"},"expiration":1})", 1, false, 0, true},
        PayloadCase{"AnotherOwnersJob", R"({"complete_command":{"x":"SECRET-CMD"},"expiration":1})", 2, false, 0,
                    true}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

TEST_F(VirtualController, ARestartKeepsTheRootFileTheDiskPathAndTheCommit) {
    ASSERT_TRUE(Initialized());
    const std::string report = picked_ + "/report.pdf";
    Write(report, "pdf");
    Add(report, "");
    ASSERT_TRUE(Has("report.pdf"));
    ASSERT_TRUE(Idle());
    Locked([&] { fc_->CreateCommitEntry(9, BencodedDict(), BencodedDict()); });
    const BencodedDict record = Stop();
    // The old controller is let go before a new one starts on the same folder and key.
    fc_.reset();

    StartVirtual(&record);
    ASSERT_TRUE(Initialized());
    Locked([&] {
        EXPECT_EQ(fc_->GetTreeRootPath(), report);
        EXPECT_EQ(fc_->GetPathForDiskIO(), report);
        EXPECT_TRUE(fc_->CommitEntry().IsApplied());
        ASSERT_TRUE(fc_->GetCommitInfo().has_value());
        EXPECT_EQ(fc_->GetCommitInfo()->expiration, 9);
    });
}

// Stopped while its database loads (an agent stopped right after its
// start), the controller keeps the stored record: the next start still
// knows the job's root path.
TEST_F(VirtualController, AStopWhileTheDatabaseLoadsKeepsTheStoredRecord) {
    ASSERT_TRUE(Initialized());
    const std::string report = picked_ + "/report.pdf";
    Write(report, "pdf");
    Add(report, "");
    ASSERT_TRUE(Has("report.pdf"));
    ASSERT_TRUE(Idle());
    const BencodedDict record = Stop();
    fc_.reset();

    LineCapture& capture = LineCapture::ForTest(LOG_FILES);
    capture.Take();
    // The callback runs right after LoadConfig, with the lock still held, so the shutdown arrives
    // before the controller is initialized.
    StartVirtual(&record, [&] { fc_->Shutdown(); });
    // Initialized() cannot serve as the wait here, because the controller stays uninitialized. The
    // log line is the sign that the stop has been handled.
    ASSERT_TRUE(WaitTicking([&] { return !Matching(capture.Lines(), "not initialized, shutdown").empty(); }));
    Locked([&] {
        EXPECT_FALSE(fc_->IsInitialized());
        // The path comes from the record passed to LoadConfig. Saving a config without it here
        // would lose the root for the next start.
        EXPECT_EQ(fc_->GetConfig().GetString("tree_root_path"), report);
    });
}

TEST_F(VirtualController, AFileChangedOnDiskLeavesSynchronisation) {
    ASSERT_TRUE(Initialized());
    const std::string file = picked_ + "/c.txt";
    Write(file, "one");
    Add(file, "c.txt");
    ASSERT_TRUE(Has("c.txt"));
    ASSERT_TRUE(Idle());
    // The text grows from 3 to 15 bytes, so the change shows in the size even if both writes get
    // the same time.
    Write(file, "two, and longer");
    Locked([&] {
        SyncFileEntry* entry = Entry("c.txt");
        // Selected by hand, so that the unselected state checked below is a result of the change.
        entry->SetSelected(true);
        ASSERT_EQ(entry->GetFullPath(), file);
        FSEvent event;
        event.path = file;
        event.info = std::make_shared<SyncFileInfo>(fc_->GetFSBridge()->GetFileInfo(file, 0));
        // The event is handed over directly, with file info just read from disk, so the test does
        // not depend on when a watcher would report it.
        fc_->OnFileInfoForEntry(event, SyncFileInfo(), false, std::string(), ScanContext());
        // The entry stays in the tree but lets go of the disk: no copy, no selection, no name on
        // disk and no file ID.
        EXPECT_FALSE(entry->ExistsOnDisk(false));
        EXPECT_FALSE(entry->IsSelected());
        EXPECT_FALSE(entry->HasNameOnDisk());
        EXPECT_FALSE(entry->GetFileID().IsValid());
    });
}

// The flat add: items it cannot read, and new, changed and unchanged items.
TEST_F(VirtualController, AFolderIsAddedWithEveryFileItHolds) {
    ASSERT_TRUE(Initialized());
    std::filesystem::create_directories(picked_ + "/src");
    Write(picked_ + "/src/a.txt", "a");
    Write(picked_ + "/src/b.txt", "b");
    // Ignored by its path below the added folder: not listed.
    Write(picked_ + "/src/c.tmp", "c");
    Add(picked_ + "/src", "src");
    EXPECT_TRUE(Has("src/a.txt"));
    EXPECT_TRUE(Has("src/b.txt"));
    ASSERT_TRUE(Idle());
    // Checked after Idle, when no job is left that could still add the entry.
    Locked([&] { EXPECT_EQ(Entry("src/c.tmp"), nullptr); });

    // An ignored tree path is refused before any job runs.
    Add(picked_ + "/src/c.tmp", "c.tmp");
    EXPECT_TRUE(Heard("listed:c.tmp:path is ignored"));
    ASSERT_TRUE(Idle());
    Locked([&] { EXPECT_EQ(Entry("c.tmp"), nullptr); });
}

TEST_F(VirtualController, NewChangedAndUnchangedFilesAreToldApart) {
    ASSERT_TRUE(Initialized());
    const std::string file = picked_ + "/n.txt";
    Write(file, "first");
    Add(file, "n.txt");
    ASSERT_TRUE(Has("n.txt"));
    ASSERT_TRUE(Idle());
    // The owner time is the reference for the unchanged case: adding the same file again must not
    // move it.
    const uint64_t otime = Locked([&] { return Entry("n.txt")->GetOwnerTime(); });
    Heard();

    // Unchanged: nothing is queued and nothing reported.
    Add(file, "n.txt");
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(Heard().empty());
    EXPECT_EQ(Locked([&] { return Entry("n.txt")->GetOwnerTime(); }), otime);

    // Changed on disk since it was entered: a failure, unless skipping.
    Write(file, "second, longer");
    ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
    Add(file, "n.txt");
    EXPECT_TRUE(Heard("failed:" + file + ":changed on disk"));
    SkipLocked(true);
    // Clears the failure just heard, which would otherwise match "failed:" in the last check.
    Heard();
    Add(file, "n.txt");
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(Matching(Heard(), "failed:").empty());
}

// Items that cannot be read, with and without skipping them.
struct UnreadableCase {
    const char* name;
    // "fifo": a named pipe added by path; "gone": a known file whose disk
    // copy went, checked again; "missing": a path that does not exist.
    const char* item;
    bool skip;
    // The start of the expected line. PATH stands for the item's disk path, known once the test
    // has its folder.
    const char* expected;
};

class UnreadableItems : public VirtualController, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableItems, AreSkippedWithTheirReasonOrEndTheRequest) {
    const UnreadableCase& c = GetParam();
    ASSERT_TRUE(Initialized());
    const std::string item = picked_ + "/item";
    const std::string kind = c.item;
    if (kind == "gone") {
        Write(item, "x");
        Add(item, "item");
        ASSERT_TRUE(Has("item"));
        ASSERT_TRUE(Idle());
        // Removed after the entry is known and the jobs are done. Removed sooner, the first add
        // itself could meet the missing file.
        std::filesystem::remove(item);
    } else if (kind == "fifo") {
        // A named pipe exists and can be examined, but is neither a regular file nor a folder.
        ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0);
    }
    SkipLocked(c.skip);
    Heard();
    // A known file is checked through its entry, looked up under the same lock. The pipe and the
    // missing path go through an ordinary add.
    if (kind == "gone") Locked([&] { fc_->QueueCheckFileForFullIndexing(Entry("item")); });
    else Add(item, "item");
    std::string expected = c.expected;
    // Each case must contain PATH: without it find gives npos, and replace throws.
    expected.replace(expected.find("PATH"), 4, item);
    EXPECT_TRUE(WaitTicking([&] {
        return Locked([&] {
            for (const std::string& line : listener_.heard)
                if (line.rfind(expected, 0) == 0) return true;
            return false;
        });
    })) << expected;
}

// Skipping turns the failure of the pipe and of the gone file into a skipped line, and for the
// gone file the reason reads differently too. The missing path fails even with skipping on.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableItems,
    ::testing::Values(UnreadableCase{"UnknownTypeSkipped", "fifo", true, "skipped:PATH:unknown file type"},
                      UnreadableCase{"UnknownTypeFails", "fifo", false, "failed:PATH:unknown file type"},
                      UnreadableCase{"GoneFileSkipped", "gone", true, "skipped:PATH:can't access"},
                      UnreadableCase{"GoneFileFails", "gone", false, "failed:PATH:unable to obtain file info"},
                      UnreadableCase{"MissingRootNeverSkipped", "missing", true,
                                     "failed:PATH:unable to obtain file info"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

}  // namespace virtual_controller_test
