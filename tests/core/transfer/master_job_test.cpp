// The distributing end of a transfer job, driven through the real core: its
// sources and their places in the job tree, the commit that indexes them in
// a virtual files controller and writes the commit entry, the previous run
// whose file hashes it may keep, and its stored record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/folder/CommitInfo.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/status/TransferWarningFiles.h"
#include "core/files/folder/TransferSize.h"
#include "events/SyncCoreListener.h"
#include "core/status/FolderState.h"
#include "core/transfer/ScriptLauncher.h"
#include "core/RealFolderFixture.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/tree/FileEntryArray.h"
#include "logging/LogTestLines.h"
#include "torrent/FileEntryError.h"
#include "core/transfer/MasterTransferJob.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/time/CoreClock.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/peers/ReferencePeerAvailabilityResolver.h"
#include "core/files/jobs/CleanupMasterTransferJob.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace {

// Holds the core, the source folder and the jobs of one test. NewMaster and Restore hand each job
// to the core and also list it in jobs_; Drop takes it out of both, and TearDown drops what a test
// left.
class MasterJobTest : public realfolder::RealFolderFixture<> {
protected:
    // The base set-up comes first because the steps after it use the running core. The job kind is
    // registered before a test can create or restore a master.
    void SetUp() override {
        RealFolderFixture::SetUp();
        RegisterMasterTransferJobKind();
        std::filesystem::create_directories(sources_);
        std::filesystem::create_directories(scriptTmp_);
        ::setenv("TMPDIR", scriptTmp_.c_str(), 1);
        launcher_ = std::make_shared<ScriptLauncher>(Core().GetRunContext());
        // A key that signs, so commit entries count after a restart too.
        masterKey_ = FolderKey::Create("G" + Base32Encode(ByteVector(std::string(32, '\x09'))), 2);
        ASSERT_TRUE(masterKey_);
        masterKey_->FormatShortPeerId(testsupport::CountingPeer(9));
    }
    // Jobs go first, while the core still runs, then the launcher under the core lock, and the
    // base fixture last. Drop removes its job from jobs_, which is what ends the loop.
    void TearDown() override {
        while (!jobs_.empty()) Drop(jobs_.back());
        {
            CoreLockGuard lock;
            launcher_.reset();
        }
        // The environment belongs to the whole test process, so the variable gets its old value
        // back, or is removed when there was none, and later tests don't see this test's folder.
        if (hadTmpDir_) ::setenv("TMPDIR", savedTmpDir_.c_str(), 1);
        else ::unsetenv("TMPDIR");
        RealFolderFixture::TearDown();
    }

    // A new master of the console job jid, run jrid, with the given settings.
    MasterTransferJob* NewMaster(int64_t jid = 7, int64_t jrid = 1, const BencodedDict* settings = nullptr) {
        // Held from creation to registration, so code that takes the core lock can't meet a job
        // that the core doesn't know yet.
        CoreLockGuard lock;
        JobCreationParams params;
        params.runContext = Core().GetRunContext();
        params.jobType = TransferJob::kMasterJob;
        // Each job gets its own key object made from the same secret, so the jobs of one test
        // share their key, and runs of one console job differ in their ids alone.
        params.folderKey = FolderKey::Create(*masterKey_, masterKey_->secret);
        BaseTransfer::MCInfo info;
        info.jid = jid;
        info.jrid = jrid;
        // Points at a local variable, so the parameters are good only for the Create call in this
        // function.
        params.mcInfo = &info;
        if (settings != nullptr) params.settings = std::make_shared<BencodedDict>(*settings);
        params.scriptLauncher = launcher_;
        // The cast relies on the job type asked for above. A null result is passed on before the
        // job is used or listed, so tests check for it.
        auto* job = static_cast<MasterTransferJob*>(TransferJob::Create(params));
        if (job == nullptr) return nullptr;
        job->GetSettings()->Set<int>(tsid::transfer_job_sign_files, 1);
        Core().AddLoadedJob(job);
        jobs_.push_back(job);
        return job;
    }
    // The job from its stored record, as the core reads sync.dat.
    MasterTransferJob* Restore(const BencodedDict& record) {
        CoreLockGuard lock;
        auto* job = static_cast<MasterTransferJob*>(
            TransferJob::CreateFromRecord(record, Core().GetRunContext(), false, nullptr, nullptr));
        if (job == nullptr) return nullptr;
        Core().AddLoadedJob(job);
        jobs_.push_back(job);
        return job;
    }
    // SerializeFields writes fields without the enclosing dictionary, so its start and end are
    // added here. Tests edit the result to restore a job in a state that is hard to stop in.
    static BencodedDict Record(MasterTransferJob* job) {
        CoreLockGuard lock;
        BencodeWriter writer;
        writer.WriteRaw("d");
        job->SerializeFields(writer);
        writer.WriteRaw("e");
        return BencodedDict(writer.Bytes());
    }
    // Takes a job out of the core and then lets its files controller go. The controller has to be
    // fetched first, since the job is not touched again after DeactivateTransfer; the erase below
    // just compares the pointer's value.
    void Drop(MasterTransferJob* job) {
        std::shared_ptr<SyncFilesController> fc;
        {
            CoreLockGuard lock;
            fc = job->GetFilesController();
            Core().DeactivateTransfer(job, false);
        }
        std::erase(jobs_, job);
        // A job without a controller, such as a completed one, needs no more. Otherwise the
        // release runs with the core lock given back, as the block above has ended.
        if (fc) {
            std::vector<std::shared_ptr<SyncFilesController>> held{fc};
            ReleaseController(held, fc);
        }
    }

    // The lock is taken anew for each look at the state and not held across the wait. A state the
    // job merely passes through can be missed between two looks, so tests wait for states it rests
    // in.
    bool ReachesState(MasterTransferJob* job, JobState wanted) {
        return WaitTicking([&] { return Locked([&] { return job->GetJobStateValue() == wanted; }); });
    }
    // The controller becomes ready some time after the job is created, so tests wait for this
    // before they commit or look into the tree.
    bool ControllerReady(MasterTransferJob* job) {
        return WaitTicking([&] {
            return Locked([&] {
                const std::shared_ptr<SyncFilesController> fc = job->GetFilesController();
                return fc && fc->IsInitialized();
            });
        });
    }
    // The names below the tree path in the job's tree, sorted; "<none>"
    // when the tree path is missing.
    static std::vector<std::string> Children(MasterTransferJob* job, const std::string& treePath) {
        CoreLockGuard lock;
        const std::shared_ptr<SyncFilesController> fc = job->GetFilesController();
        SyncFileEntry* current = fc ? fc->GetRootEntry() : nullptr;
        // An empty tree path has no parts, so the loop doesn't run and the root itself is listed.
        // When a part is missing, current becomes null and stays null through the remaining parts.
        for (std::string_view name : PathVectorT<std::string>(treePath, '/')) {
            FileEntryArray* children = current != nullptr ? current->GetChildrenArray() : nullptr;
            current = children != nullptr ? children->Find(name) : nullptr;
        }
        if (current == nullptr) return {"<none>"};
        std::vector<std::string> names;
        if (FileEntryArray* children = current->GetChildrenArray())
            for (size_t i = 0; i < children->Size(); ++i) names.emplace_back(children->At(i)->GetName());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Where the job reads the tree item from (what a peer's download gets);
    // "<none>" when the tree path is missing.
    static std::string DiskPathOf(MasterTransferJob* job, const std::string& treePath) {
        CoreLockGuard lock;
        const std::shared_ptr<SyncFilesController> fc = job->GetFilesController();
        SyncFileEntry* current = fc ? fc->GetRootEntry() : nullptr;
        for (std::string_view name : PathVectorT<std::string>(treePath, '/')) {
            FileEntryArray* children = current != nullptr ? current->GetChildrenArray() : nullptr;
            current = children != nullptr ? children->Find(name) : nullptr;
        }
        // The tree path and the place on disk need not match: "d1/d2/deep.txt" in the tree may be
        // read from "nested/d1/d2/deep.txt" below the sources.
        return current != nullptr ? current->GetFullPath() : "<none>";
    }
    // Counts lines, not occurrences: a line that holds the text twice counts once.
    static size_t CountLines(const std::vector<std::string>& lines, const std::string& part) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }
    // Makes the missing parent folders, so a test can name a nested file at once, and returns the
    // absolute path that AddPath takes.
    std::string Source(const std::string& relative, const std::string& text) {
        const std::string path = sources_ + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        Write(path, text);
        return path;
    }

    const std::string sources_ = dir_ / "sources";
    std::shared_ptr<FolderKey> masterKey_;
    // Scripts are real /bin/sh children: a launcher on the core's pools.
    std::shared_ptr<ScriptLauncher> launcher_;
    std::vector<MasterTransferJob*> jobs_;
    const std::string scriptTmp_ = dir_ / "tmp";
    // Both values are read while the fixture is constructed, before SetUp changes the variable.
    // The flag must stay declared ahead of the saved text, whose initialiser uses it and would
    // otherwise read it too early.
    const bool hadTmpDir_ = std::getenv("TMPDIR") != nullptr;
    const std::string savedTmpDir_ = hadTmpDir_ ? std::getenv("TMPDIR") : "";
};

// {"linux": {"shell": "/bin/sh", "ext": "sh", "script": text}}
BencodedDict MasterShellCommand(const std::string& script, const std::string& shell = "/bin/sh") {
    BencodedDict entry;
    entry.InsertString("shell", shell.c_str());
    entry.InsertString("ext", "sh");
    entry.InsertString("script", script.c_str());
    BencodedDict command;
    command.Insert("linux", entry);
    return command;
}

TEST_F(MasterJobTest, ATreePathTakesOneSourceAndPlacesOutsideTheTreeOrTheSharedAreaAreRefused) {
    const std::string a = Source("a.txt", "a");
    const std::string b = Source("b.txt", "b");
    MasterTransferJob* job = NewMaster();
    ASSERT_NE(job, nullptr);
    // The checks run under one lock and need no wait for the files controller: adding a path is
    // decided at once, against the job's own list.
    CoreLockGuard lock;
    ErrorInfo error;
    EXPECT_TRUE(job->AddPath(a, "x", false, &error));
    EXPECT_TRUE(job->AddPath(a, "x", false, &error)) << "the same source again changes nothing";
    EXPECT_FALSE(job->AddPath(b, "x", false, &error));
    EXPECT_EQ(error.code, SE_SM_DUPLICATE_FOLDER);
    // The message names the refused source first, then the tree path and the source that keeps it.
    EXPECT_EQ(error.message, b + " => x already defined as " + a);
    ASSERT_EQ(job->GetPathList().Pairs().size(), 1u);

    const struct {
        const char* treePath;
        SYNC_ERROR code;
    } refused[] = {{"../x", SE_FS_INVALID_PATH}, {"/etc/x", SE_FS_INVALID_PATH}, {"d/./x", SE_FS_INVALID_PATH},
                   {"d//x", SE_FS_INVALID_PATH}, {"d/..", SE_FS_INVALID_PATH}};
    // Each case gets its own error object, so a code left by an earlier refusal can't make a later
    // one pass.
    for (const auto& c : refused) {
        ErrorInfo why;
        EXPECT_FALSE(job->AddPath(b, c.treePath, false, &why)) << c.treePath;
        EXPECT_EQ(why.code, c.code) << c.treePath;
    }
    ErrorInfo cloud;
    // A cloud path as a source is refused with its own code, and like the refusals above it leaves
    // the list at one pair.
    EXPECT_FALSE(job->AddPath("cloud:s3/bucket/x", "c", false, &cloud));
    EXPECT_EQ(cloud.code, SE_FS_CLOUD_ERROR);
    EXPECT_EQ(job->GetPathList().Pairs().size(), 1u);
    // This holds as long as no working directory is set; one that is set takes the place of the
    // first source.
    EXPECT_EQ(job->GetPath(), a) << "scripts run in the first source's place";
}

TEST_F(MasterJobTest, WithADirectoryRootASourceOutsideItIsRefused) {
    const std::string inside = Source("root/in.txt", "in");
    const std::string outside = Source("out.txt", "out");
    {
        // The root is set before the job exists, so the rule is in force from its first AddPath
        // on.
        CoreLockGuard lock;
        ASSERT_TRUE(Core().SetDirectoryRoot(sources_ + "/root"));
        Core().SetDirectoryRootPolicy(0);
    }
    MasterTransferJob* job = NewMaster();
    ASSERT_NE(job, nullptr);
    CoreLockGuard lock;
    const struct {
        std::string path;
        bool accepted;
    } cases[] = {
        {inside, true},
        {outside, false},
        // ".." and a link are resolved before the check.
        {sources_ + "/root/../out.txt", false},
        {sources_ + "/root/link", false},
    };
    // The link lies inside the root and points outside. It must exist before the loop, since a
    // check that resolves links can only follow one that is there.
    std::filesystem::create_symlink(outside, sources_ + "/root/link");
    int n = 0;
    for (const auto& c : cases) {
        ErrorInfo error;
        // Each source gets a tree path of its own, "t0" to "t3", so a refusal can't come from a
        // tree path that is already taken.
        EXPECT_EQ(job->AddPath(c.path, "t" + std::to_string(n++), false, &error), c.accepted) << c.path;
        EXPECT_EQ(error.code, c.accepted ? 0 : SE_FS_RESTRICTED_AREA) << c.path;
    }
    // Takes the restriction off again, so it isn't in force for the fixture's teardown.
    Core().SetDirectoryRoot(std::string());
}

TEST_F(MasterJobTest, ACommitInTreeModeIndexesTheSourcesAndWritesTheCommitEntryOnce) {
    const std::string x = Source("a/x", "xx");
    const std::string y = Source("b/y", "yyy");
    MasterTransferJob* job = NewMaster();
    ASSERT_NE(job, nullptr);
    // The job is committed only after its controller is ready, so the state checked next is the
    // one in which it waits for the commit.
    ASSERT_TRUE(ControllerReady(job));
    Locked([&] {
        EXPECT_EQ(job->GetJobStateValue(), JobState::WAITING_COMMIT);
        EXPECT_TRUE(job->AddPath(x, "d1/x", true, nullptr));
        EXPECT_TRUE(job->AddPath(y, "d1/y", true, nullptr));
        job->SetExpiration(3600);
        // An empty pre-indexing command counts as done at once.
        job->Commit();
    });
    // The sources lie in different folders, "a" and "b", but the tree shows both below "d1": the
    // tree path alone decides the place.
    ASSERT_TRUE(ReachesState(job, JobState::SEEDING));
    EXPECT_EQ(Children(job, "d1"), (std::vector<std::string>{"x", "y"}));
    Locked([&] {
        const std::optional<CommitInfo> commit = job->GetFilesController()->GetCommitInfo();
        ASSERT_TRUE(commit.has_value());
        EXPECT_FALSE(commit->treeHash.empty());
        // The commit entry carries the job's expiration, so a change to how SetExpiration counts
        // has to keep the two equal.
        EXPECT_EQ(commit->expiration, job->GetExpiration());
    });
    // Empties the log of the first commit's lines, so the count below belongs to the second commit
    // alone.
    TakeNewLogTexts();
    // The second commit is refused with a single log line and leaves the state at SEEDING, so it
    // starts no second indexing.
    Locked([&] { job->Commit(); });
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_EQ(CountLines(lines, "won't apply commit twice"), 1u);
    Locked([&] { EXPECT_EQ(job->GetJobStateValue(), JobState::SEEDING); });
}

TEST_F(MasterJobTest, ACommitWithoutPathsOrAfterTheControllerWentChangesNothing) {
    MasterTransferJob* job = NewMaster();
    ASSERT_NE(job, nullptr);
    TakeNewLogTexts();
    // With no source in the list the commit just logs. The job stays in WAITING_COMMIT, so paths
    // can still be added and committed later.
    Locked([&] { job->Commit(); });
    EXPECT_EQ(CountLines(TakeNewLogTexts(), "paths is empty"), 1u);
    Locked([&] { EXPECT_EQ(job->GetJobStateValue(), JobState::WAITING_COMMIT); });
}

TEST_F(MasterJobTest, TheStoredJobLoadsBackWithItsListAndGoesOnFromWhereItWas) {
    const std::string x = Source("s/x", "xx");
    MasterTransferJob* job = NewMaster();
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(ControllerReady(job));
    Locked([&] {
        ASSERT_TRUE(job->AddPath(x, "d/x", true, nullptr));
        job->SetWorkingDir(sources_);
        job->Commit();
    });
    ASSERT_TRUE(ReachesState(job, JobState::SEEDING));
    const BencodedDict record = Record(job);
    EXPECT_EQ(record.GetInt("path_list_create_parents"), 1);
    EXPECT_EQ(record.GetString("working_dir"), sources_);
    EXPECT_EQ(record.GetInt("job_type"), 0);
    // The first job leaves the core before its record is loaded, so two jobs with the same key and
    // run are not there at once.
    Drop(job);

    MasterTransferJob* again = Restore(record);
    ASSERT_NE(again, nullptr);
    Locked([&] {
        EXPECT_EQ(again->GetJobStateValue(), JobState::SEEDING);
        ASSERT_EQ(again->GetPathList().Pairs().size(), 1u);
        EXPECT_EQ(again->GetPathList().First().path, x);
        EXPECT_EQ(again->GetPathList().First().treePath, "d/x");
        EXPECT_TRUE(again->GetPathList().CreateParents());
        // The working directory wins over the first source, which here is "s/x" further down.
        EXPECT_EQ(again->GetPath(), sources_);
    });
    // Writing the restored job again must give the same values for these fields. A field that
    // loads but isn't saved would pass the checks above and be lost at the second restart.
    const BencodedDict written = Record(again);
    for (const char* key : {"path_list", "path_list_create_parents", "working_dir", "job_state"}) {
        ASSERT_NE(written.Get(key), nullptr) << key;
        EXPECT_TRUE(written.Get(key)->Equals(*record.Get(key))) << key;
    }
}

TEST_F(MasterJobTest, APreviousRunIsLookedForOnlyWhenFileHashesAreKept) {
    BencodedDict keep;
    keep.InsertInt("transfer_job_retain_file_hashes", 1);
    // Without the setting the job doesn't even search, so the lookup line is expected zero times,
    // and once when the setting is on.
    const struct {
        const char* name;
        const BencodedDict* settings;
        size_t lookups;
    } cases[] = {{"hashes not kept", nullptr, 0}, {"hashes kept", &keep, 1}};
    for (const auto& c : cases) {
        TakeNewLogTexts();
        MasterTransferJob* job = NewMaster(7, 2, c.settings);
        ASSERT_NE(job, nullptr) << c.name;
        const std::vector<std::string> lines = TakeNewLogTexts();
        EXPECT_EQ(CountLines(lines, "looking for previous run transfer"), c.lookups) << c.name;
        // No earlier run of this job exists, so none is found.
        EXPECT_EQ(CountLines(lines, "found previous run transfer"), 0u) << c.name;
        // Both rounds use job 7 and run 2, so the first has to be gone before the second is
        // created.
        Drop(job);
    }
}

TEST_F(MasterJobTest, AStoredJobGoesOnFromItsStateAndAFinishedOneStaysFinished) {
    const std::string x = Source("r/x", "xx");
    MasterTransferJob* first = NewMaster();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(ControllerReady(first));
    Locked([&] { ASSERT_TRUE(first->AddPath(x, "d/x", true, nullptr)); });
    // Taken while the job waits for its commit, with its source already listed. Each case below is
    // this record with another state put in, as if the program had stopped there.
    const BencodedDict waiting = Record(first);
    Drop(first);

    const struct {
        JobState stored;
        JobState reached;
        bool hasController;
    } cases[] = {
        // The pre-indexing command runs again, then the sources go in.
        {JobState::EXECUTING_PRE_SCRIPT, JobState::SEEDING, true},
        // The sources go into the new controller again.
        {JobState::WORKING, JobState::SEEDING, true},
        {JobState::COMPLETED, JobState::COMPLETED, false},
    };
    for (const auto& c : cases) {
        BencodedDict record = waiting;
        // The old value is erased before the new one goes in, so the record holds the state once.
        record.Erase("job_state");
        record.InsertInt("job_state", static_cast<int32_t>(c.stored));
        MasterTransferJob* job = Restore(record);
        ASSERT_NE(job, nullptr) << static_cast<int>(c.stored);
        ASSERT_TRUE(ReachesState(job, c.reached)) << static_cast<int>(c.stored);
        // The finished job comes back without a files controller, while the two that go on build
        // one and index the source again.
        Locked([&] { EXPECT_EQ(job->GetFilesController() != nullptr, c.hasController); });
        if (c.hasController) {
            EXPECT_EQ(Children(job, "d"), std::vector<std::string>{"x"}) << static_cast<int>(c.stored);
        } else {
            // Nothing to commit without a files controller.
            Locked([&] { job->Commit(); });
            Locked([&] { EXPECT_EQ(job->GetJobStateValue(), JobState::COMPLETED); });
        }
        Drop(job);
    }
}

// A one-time master sends its sources as they were; a new source that fails
// to index is not sent as an entry carrying the error, whether the job is
// new or restored with its files controller's record.
TEST_F(MasterJobTest, NewAndRestoredMastersTurnOffEntriesForNewFilesThatFailToIndex) {
    const std::string x = Source("ix/x", "xx");
    MasterTransferJob* job = NewMaster();
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(ControllerReady(job));
    Locked([&] {
        // Checked on the fresh job first; the restored one below takes another path through the
        // code and needs the setting applied there as well.
        EXPECT_FALSE(job->GetFilesController()->GetEntryOnIndexFailure());
        ASSERT_TRUE(job->AddPath(x, "x", false, nullptr));
        job->Commit();
    });
    ASSERT_TRUE(ReachesState(job, JobState::SEEDING));
    BencodedDict record = Record(job);
    // Makes sure the record carries the controller's part, since otherwise the restore would build
    // a fresh controller and not test the loaded one.
    ASSERT_NE(record.Get("fc"), nullptr);
    Drop(job);
    record.Erase("job_state");
    // Set back from SEEDING to WORKING, a state in which the restored job still has sources to
    // index, so the setting matters there.
    record.InsertInt("job_state", static_cast<int32_t>(JobState::WORKING));
    MasterTransferJob* restored = Restore(record);
    ASSERT_NE(restored, nullptr);
    ASSERT_TRUE(ControllerReady(restored));
    Locked([&] { EXPECT_FALSE(restored->GetFilesController()->GetEntryOnIndexFailure()); });
}

TEST_F(MasterJobTest, AMissingSourceEndsTheJobInCriticalError) {
    MasterTransferJob* job = NewMaster();
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(ControllerReady(job));
    const std::string gone = sources_ + "/gone.txt";
    Locked([&] {
        // The path is accepted although nothing is there: AddPath doesn't ask for an existing
        // file. The failure shows after the commit, when the source is to be indexed.
        ASSERT_TRUE(job->AddPath(gone, "gone.txt", false, nullptr));
        job->Commit();
    });
    ASSERT_TRUE(ReachesState(job, JobState::CRITICAL_ERROR));
    Locked([&] {
        EXPECT_TRUE(job->GetFolderState()->HasErrorCode(SE_OPERATION_ABORTED));
        // A finish time is set for a failed job too, not just for a completed one.
        EXPECT_NE(job->GetFinishTime(), 0);
    });
}

// The controller refuses a tree path its ignore list matches: the job ends
// as for a missing source, naming the path.
TEST_F(MasterJobTest, ASourceUnderAnIgnoredTreePathEndsTheJobInCriticalError) {
    const std::string ignored = Source(".DS_Store", "finder data");
    MasterTransferJob* job = NewMaster();
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(ControllerReady(job));
    Locked([&] {
        // AddPath takes it, as the ignore list is the controller's and plays no part when the list
        // of sources is built.
        ASSERT_TRUE(job->AddPath(ignored, ".DS_Store", false, nullptr));
        job->Commit();
    });
    ASSERT_TRUE(ReachesState(job, JobState::CRITICAL_ERROR));
    // The folder state takes the error in on the core thread's next pass.
    ASSERT_TRUE(WaitTicking(
        [&] { return Locked([&] { return job->GetFolderState()->HasErrorCode(SE_OPERATION_ABORTED); }); }));
    Locked([&] {
        const std::string text = job->GetFolderState()->GetErrorInfo().message;
        // The message must give the reason and the tree path, since the error code is the same one
        // a missing source gives.
        EXPECT_NE(text.find("path is ignored"), std::string::npos) << text;
        EXPECT_NE(text.find("on path: \".DS_Store\""), std::string::npos) << text;
    });
}

TEST_F(MasterJobTest, WithDeleteSyncedFilesButNoReferencePeerTheCompletedJobKeepsItsSourcesAndSaysSo) {
    const std::string x = Source("k/x", "keep me");
    // Nothing but separators and an item that decodes to nothing.
    for (const char* peers : {"", ";;", "!!"}) {
        SCOPED_TRACE(peers);
        BencodedDict settings;
        settings.InsertInt("delete_synced_files", 1);
        settings.InsertString("transfer_priority_peers", peers);
        MasterTransferJob* job = NewMaster(7, 1, &settings);
        ASSERT_NE(job, nullptr);
        ASSERT_TRUE(ControllerReady(job));
        Locked([&] {
            ASSERT_TRUE(job->AddPath(x, "x", false, nullptr));
            job->Commit();
        });
        ASSERT_TRUE(ReachesState(job, JobState::SEEDING));
        TakeNewLogTexts();
        Locked([&] { job->Complete(); });
        ASSERT_TRUE(ReachesState(job, JobState::COMPLETED));
        // The list is repeated in the log line as it was written, so the text is compared with the
        // raw setting and not with what was parsed from it.
        EXPECT_EQ(CountLines(TakeNewLogTexts(), std::string("Skip cleanup, no ref peers in job profile: ") + peers),
                  1u);
        Locked([&] {
            // The job ends as COMPLETED and not in CRITICAL_ERROR; the skipped clean-up shows as
            // an error in the folder state beside it.
            EXPECT_TRUE(job->GetFolderState()->HasErrorCode(SE_CLEANUP_FAILED));
            EXPECT_NE(job->GetFinishTime(), 0);
            EXPECT_EQ(job->GetFilesController(), nullptr) << "released once completed";
            EXPECT_EQ(job->GetResolverCount(), 0u);
        });
        EXPECT_TRUE(std::filesystem::exists(x));
        Drop(job);
    }
}

TEST_F(MasterJobTest, ThePreviousRunIsTheLatestExpiredRunOfTheSameJob) {
    BencodedDict keep;
    keep.InsertInt("transfer_job_retain_file_hashes", 1);
    // Runs 1 and 3 of job 7 expire, run 2 is still going, job 8's run 4
    // expired too: run 5 of job 7 takes run 3.
    MasterTransferJob* run1 = NewMaster(7, 1, &keep);
    MasterTransferJob* run2 = NewMaster(7, 2, &keep);
    MasterTransferJob* run3 = NewMaster(7, 3, &keep);
    MasterTransferJob* other = NewMaster(8, 4, &keep);
    // All four jobs stay in the core at once, so the lookup has wrong candidates to pass over: an
    // older run, a running one and another job's.
    ASSERT_TRUE(run1 && run2 && run3 && other);
    for (MasterTransferJob* job : {run1, run3, other}) {
        ASSERT_TRUE(ControllerReady(job));
        // Only these three are ended. Run 2 keeps its controller and state, which makes it no
        // candidate although it is nearer to run 5 than run 1.
        Locked([&] { job->EndTransfer(JobState::EXPIRED); });
    }
    TakeNewLogTexts();
    MasterTransferJob* run5 = NewMaster(7, 5, &keep);
    ASSERT_NE(run5, nullptr);
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_EQ(CountLines(lines, "found previous run transfer: {jid: 7, jrid: 3}"), 1u);
    // The second count has no ids in its text, so it would also catch a further line that names a
    // wrong run.
    EXPECT_EQ(CountLines(lines, "found previous run transfer"), 1u);
}

TEST_F(MasterJobTest, ThePreIndexingScriptRunsFirstAndTheCommitEntryCarriesTheReceiversCommands) {
    Source("tree/a.txt", "a");
    MasterTransferJob* job = NewMaster();
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(ControllerReady(job));
    Locked([&] {
        ErrorInfo error;
        // A shell given by a relative path never runs.
        EXPECT_FALSE(job->SetMasterCommand(MasterShellCommand("true", "sh"), &error));
        EXPECT_TRUE(error.HasError());
        // The script runs in the first source: what it writes is sent too.
        ASSERT_TRUE(job->SetMasterCommand(MasterShellCommand("echo made > b.txt"), &error));
        ASSERT_TRUE(job->SetCommand(MasterShellCommand("echo post-download"), &error));
        ASSERT_TRUE(job->SetCompleteCommand(MasterShellCommand("echo complete"), &error));
        // The whole folder goes to the tree's root. The script writes "b.txt" by a relative name,
        // so it lands in this folder, which is the script's working place.
        ASSERT_TRUE(job->AddPath(sources_ + "/tree", "", false, &error));
        job->Commit();
    });
    ASSERT_TRUE(ReachesState(job, JobState::SEEDING));
    // "b.txt" in the tree proves the order: the script had ended before the folder was indexed.
    // The third name is the commit entry itself, which lies at the root among the files.
    EXPECT_EQ(Children(job, ""), (std::vector<std::string>{"a.txt", "b.txt", "transfer_job_commit"}));
    Locked([&] {
        const std::optional<CommitInfo> commit = job->GetFilesController()->GetCommitInfo();
        ASSERT_TRUE(commit.has_value());
        // The commit entry stores its payload as the link text. The two commands for receivers
        // must be in it, while the master's own script must not leave this device.
        const std::string payload = commit->entry->GetLink();
        EXPECT_NE(payload.find("echo post-download"), std::string::npos) << payload;
        EXPECT_NE(payload.find("echo complete"), std::string::npos) << payload;
        EXPECT_EQ(payload.find("echo made"), std::string::npos) << "the pre-indexing script stays here";
    });
}

// A source given as the job tree's root brings its nested folders along,
// also when the job is restored from its record before it indexed them; and
// once indexed, the job lets its peers sync with it.
TEST_F(MasterJobTest, ASourceAtTheTreeRootBringsItsNestedFolders) {
    // One file at the top and one two folders down, so a tree that takes in just the first level
    // would fail.
    Source("nested/top.txt", "t");
    Source("nested/d1/d2/deep.txt", "d");
    for (const bool restored : {false, true}) {
        SCOPED_TRACE(restored ? "restored" : "new");
        MasterTransferJob* job = NewMaster();
        ASSERT_NE(job, nullptr);
        if (restored) {
            // The source is listed but never committed, so the record holds no indexed files. The
            // state put in below makes the restored job do that work without a Commit call.
            Locked([&] { ASSERT_TRUE(job->AddPath(sources_ + "/nested", "", false, nullptr)); });
            BencodedDict record = Record(job);
            Drop(job);
            record.Erase("job_state");
            record.InsertInt("job_state", static_cast<int32_t>(JobState::WORKING));
            job = Restore(record);
            ASSERT_NE(job, nullptr);
        } else {
            ASSERT_TRUE(ControllerReady(job));
            Locked([&] {
                ASSERT_TRUE(job->AddPath(sources_ + "/nested", "", false, nullptr));
                job->Commit();
            });
        }
        ASSERT_TRUE(ReachesState(job, JobState::SEEDING));
        EXPECT_EQ(Children(job, ""), (std::vector<std::string>{"d1", "top.txt", "transfer_job_commit"}));
        EXPECT_EQ(Children(job, "d1/d2"), (std::vector<std::string>{"deep.txt"}));
        // Read from the source, also when the source was added again while
        // the restored job's database loaded.
        EXPECT_EQ(DiskPathOf(job, "d1/d2/deep.txt"), sources_ + "/nested/d1/d2/deep.txt");
        EXPECT_EQ(DiskPathOf(job, "top.txt"), sources_ + "/nested/top.txt");
        // Its peers' state syncs and merges are not held back.
        EXPECT_FALSE(Locked([&] { return job->IsInitialIndexingPrioritized(nullptr); }));
        Drop(job);
    }
}

// The cluster's role requests go through the job's files controller: a
// follower leaves its pre-indexing script to the leader and asks for the
// leader's state every other second, stops its downloads
// while no leader is known, and runs the script itself once it takes the
// lead; a new leader checks its commit again.
TEST_F(MasterJobTest, AFollowerRunsItsDeferredScriptOnceItTakesTheLead) {
    Source("tree/a.txt", "a");
    const PeerID other = testsupport::CountingPeer(0x30);
    // A job of another console id with nothing to commit, used for the leadership call alone and
    // dropped before the real case.
    MasterTransferJob* idle = NewMaster(8);
    ASSERT_NE(idle, nullptr);
    ASSERT_TRUE(ControllerReady(idle));
    // Reads the role from the share context under the lock. A role request takes effect later, so
    // the tests wait for the value instead of checking it right after the call.
    const auto role = [&](MasterTransferJob* job) {
        return Locked([&] { return int(job->GetFilesController()->GetShareContext()->clusterRole); });
    };
    Locked([&] { idle->NotifyClusterLeadership(); });
    ASSERT_TRUE(WaitTicking([&] { return role(idle) == 1; }));
    // Taking the lead must queue a new check of the commit; the reason text tells this task from
    // one queued for another cause.
    Locked([&] { EXPECT_EQ(idle->GetApplyCommitTask()->GetReason(), "redo commit on new leader"); });
    Drop(idle);

    MasterTransferJob* job = NewMaster();
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(ControllerReady(job));
    // The two arguments are the old and the new leader. Here none was known and another peer takes
    // over; the call further down passes them the other way round, as that leader is lost.
    Locked([&] { job->NotifyClusterLeaderChanged(std::nullopt, other); });
    ASSERT_TRUE(WaitTicking([&] { return role(job) == 5; }));
    Locked([&] {
        ErrorInfo error;
        ASSERT_TRUE(job->SetMasterCommand(MasterShellCommand("echo made > b.txt"), &error));
        ASSERT_TRUE(job->AddPath(sources_ + "/tree", "", false, &error));
        job->Commit();
    });
    // The follower waits for the leader: its script stage does not run.
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return job->HasDeferredCommand(); }); }));
    Locked([&] { EXPECT_FALSE(job->GetStageName().empty()); });

    TakeNewLogTexts();
    Locked([&] { job->NotifyClusterLeaderChanged(other, std::nullopt); });
    std::vector<std::string> lines;
    ASSERT_TRUE(WaitTicking([&] {
        // Reading the log takes the lines out of it, so they are gathered across the repeated
        // calls. Counting only the newest batch could miss the line when it came in an earlier
        // one.
        for (std::string& line : TakeNewLogTexts()) lines.push_back(std::move(line));
        return CountLines(lines, "stop all downloads until leader connection is ready") == 1;
    }));
    Locked([&] {
        // Losing the leader must not start the script. The job keeps waiting until it is told that
        // it leads.
        EXPECT_TRUE(job->HasDeferredCommand());
        EXPECT_EQ(job->GetJobStateValue(), JobState::EXECUTING_PRE_SCRIPT);
    });

    Locked([&] { job->NotifyClusterLeadership(); });
    ASSERT_TRUE(ReachesState(job, JobState::SEEDING));
    EXPECT_EQ(role(job), 1);
    EXPECT_FALSE(Locked([&] { return job->HasDeferredCommand(); }));
    // "b.txt" shows that the deferred script did run after the change of role, and before the
    // folder was indexed.
    EXPECT_EQ(Children(job, ""), (std::vector<std::string>{"a.txt", "b.txt", "transfer_job_commit"}));
}

TEST_F(MasterJobTest, RemovingAFinishedJobDeletesTheDatabaseItKeptForALaterRun) {
    MasterTransferJob* job = NewMaster();
    ASSERT_NE(job, nullptr);
    // A new job is created just for a complete record, whose state and controller part are then
    // replaced.
    BencodedDict record = Record(job);
    Drop(job);
    const std::string kept = storage_.path() + "/kept_run.db";
    const std::string other = storage_.path() + "/other_run.db";
    // Plain files stand for the databases. One is named in the record and the other is not, which
    // shows that the removal goes by the name and not by the folder.
    Write(kept, "database");
    Write(other, "database");
    BencodedDict fc;
    fc.InsertString("db_name", "kept_run.db");
    record.Erase("fc");
    record.Insert("fc", fc);
    record.Erase("job_state");
    // A finished state, so the restored job builds no controller. The database name then comes
    // from the stored record, and the removal has to work from that.
    record.InsertInt("job_state", static_cast<int32_t>(JobState::EXPIRED));
    MasterTransferJob* finished = Restore(record);
    ASSERT_NE(finished, nullptr);
    Locked([&] { EXPECT_EQ(finished->GetFilesController(), nullptr); });
    EXPECT_TRUE(std::filesystem::exists(kept)) << "kept while the job is there";
    Drop(finished);
    // The deletion may come some time after the job was dropped, hence the wait. The second file
    // is looked at after it, when a wrong deletion would have had its chance.
    EXPECT_TRUE(WaitTicking([&] { return !std::filesystem::exists(kept); }));
    EXPECT_TRUE(std::filesystem::exists(other));
}

// What a job's listeners hear of its files: skips with their reasons, and
// local files changed under the job. Core thread.
class MasterFileEventsHeard final : public SyncCoreListener {
public:
    std::vector<std::string> skipped;
    std::vector<std::string> changed;
    // Path and reason are joined with " | ", which the tests rebuild to compare both in one go.
    void OnFileSkipped(BaseTransfer*, const std::string& path, const std::string& reason) override {
        skipped.push_back(path + " | " + reason);
    }
    // Both kinds of change go into one list, so their order counts as well: for one failed
    // download the tests expect "changed:x" ahead of "modified:x".
    void OnLocalFileChanged(SyncFileEntry* entry, BaseTransfer*) override { changed.push_back("changed:" + entry->GetPath()); }
    void OnFileModified(SyncFileEntry* entry, BaseTransfer*) override { changed.push_back("modified:" + entry->GetPath()); }
};

// The entry at the tree path in the job's tree; null when missing. Core lock held.
SyncFileEntry* MasterTreeEntry(MasterTransferJob* job, const std::string& treePath) {
    const std::shared_ptr<SyncFilesController> fc = job->GetFilesController();
    SyncFileEntry* current = fc ? fc->GetRootEntry() : nullptr;
    for (std::string_view name : PathVectorT<std::string>(treePath, '/')) {
        FileEntryArray* children = current != nullptr ? current->GetChildrenArray() : nullptr;
        current = children != nullptr ? children->Find(name) : nullptr;
    }
    return current;
}

// A seeding master with the file "x" and the folder "d" holding "d/y" and
// "d/z", ready for the file-error cases.
class MasterFileErrorTest : public MasterJobTest {
protected:
    // Returns null when a step isn't reached, so callers have to check it. The listener is added
    // last, after the indexing, so the lists start empty for the case at hand.
    MasterTransferJob* SeedingMaster() {
        const std::string x = Source("fe/x", "xx");
        Source("fe/d/y", "yy");
        Source("fe/d/z", "zz");
        MasterTransferJob* job = NewMaster();
        if (job == nullptr || !ControllerReady(job)) return nullptr;
        Locked([&] {
            EXPECT_TRUE(job->AddPath(x, "x", false, nullptr));
            EXPECT_TRUE(job->AddPath(sources_ + "/fe/d", "d", false, nullptr));
            job->Commit();
        });
        if (!ReachesState(job, JobState::SEEDING)) return nullptr;
        job->AddListener(&heard_, "file events");
        return job;
    }
    // The listener is a member of this fixture, so it is taken off each remaining job before the
    // base class drops the jobs.
    void TearDown() override {
        for (MasterTransferJob* job : jobs_) job->RemoveListener(&heard_);
        MasterJobTest::TearDown();
    }
    MasterFileEventsHeard heard_;
};

TEST_F(MasterFileErrorTest, AnEntryWithErrorsIsSkippedWithItsReasonOnlyWhenLockedFilesAreSkipped) {
    const struct {
        const char* name;
        bool skipLocked;
        const char* treePath;
        // Recorded before the setting is taken, then the last one with it.
        std::vector<int32_t> earlier;
        int32_t last;
        // Empty: nothing skipped.
        std::string reason;
        std::vector<const char*> ignored;
    } cases[] = {
        {"locked", true, "x", {}, 1, "File is opened by another application", {"x"}},
        // The texts are looked at in their own order, not the records'.
        {"the last known text wins", true, "x", {5}, 1, "Can't set modification time", {"x"}},
        {"no known text", true, "x", {7}, 9, "File error, code = 7; File error, code = 9", {"x"}},
        {"a folder takes its files along", true, "d", {}, 12, "File error, code = 12", {"d", "d/y", "d/z"}},
        {"locked files not skipped", false, "x", {}, 1, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MasterTransferJob* job = SeedingMaster();
        ASSERT_NE(job, nullptr);
        Locked([&] {
            const std::shared_ptr<SyncFilesController> fc = job->GetFilesController();
            SyncFileEntry* entry = MasterTreeEntry(job, c.treePath);
            ASSERT_NE(entry, nullptr);
            const std::string fullPath = entry->GetFullPath();
            // Switched off while the earlier statuses are recorded, so they leave a trace on the
            // entry but skip nothing. With the setting on, the last status then decides with all
            // of them in view.
            job->GetSettings()->Set<bool>(tsid::transfer_job_skip_locked_files, false);
            for (int32_t status : c.earlier) fc->Errors().SetFSError(entry, status);
            EXPECT_TRUE(heard_.skipped.empty());
            job->GetSettings()->Set<bool>(tsid::transfer_job_skip_locked_files, c.skipLocked);
            fc->Errors().SetFSError(entry, c.last);
            // With statuses 7 and 9, neither of which has a text of its own, the reason lists both
            // in the order recorded: "File error, code = 7; File error, code = 9".
            EXPECT_EQ(heard_.skipped, c.reason.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{fullPath + " | " + c.reason});
            std::vector<std::string> ignored;
            // All four entries are looked at, not just the one with the error, so a flag on a
            // neighbour would show. For the folder "d" the flag must reach "d/y" and "d/z", though
            // one skip is reported.
            for (const char* path : {"x", "d", "d/y", "d/z"}) {
                SyncFileEntry* e = MasterTreeEntry(job, path);
                if (e != nullptr && e->HasFlag(SyncFileEntry::modificationIgnored)) ignored.emplace_back(path);
            }
            EXPECT_EQ(ignored, std::vector<std::string>(c.ignored.begin(), c.ignored.end()));
            // An entry already skipped is not skipped again.
            fc->Errors().SetFSError(entry, 19);
            // The count is taken after a further status on the same entry. It must still be one,
            // or listeners would hear of the same file twice.
            EXPECT_EQ(heard_.skipped.size(), c.reason.empty() ? 0u : 1u);
        });
        // The listener outlives the job, so its list is emptied for the next case.
        heard_.skipped.clear();
        Drop(job);
    }
}

TEST_F(MasterFileErrorTest, WhileTheSourceIsCleanedUpAnEntryTheCleanUpLeftIsNotSkipped) {
    MasterTransferJob* job = SeedingMaster();
    ASSERT_NE(job, nullptr);
    Locked([&] {
        job->GetSettings()->Set<bool>(tsid::transfer_job_skip_locked_files, true);
        // The state is set directly, so no clean-up runs and the effect of the state on the error
        // handling can be seen alone.
        job->SetState(JobState::CLEANING_UP_SRC);
        // The status the source clean-up records on an entry it could not remove.
        job->GetFilesController()->Errors().SetFSError(MasterTreeEntry(job, "x"), 16);
        EXPECT_TRUE(heard_.skipped.empty());
        // Another status in the same state still skips its entry, so the exception depends on
        // status and state together, not on the state alone.
        job->GetFilesController()->Errors().SetFSError(MasterTreeEntry(job, "d/y"), 1);
        EXPECT_EQ(heard_.skipped.size(), 1u);
    });
}

TEST_F(MasterFileErrorTest, AFailedDownloadOfAChangedFileWarnsOrIsSkippedByItsKind) {
    const struct {
        const char* name;
        bool skipLocked;
        int32_t kind;
        SYNC_ERROR code;
        bool warned;
        bool skipped;
    } cases[] = {
        {"file changed", false, FileEntryErrorCode::FileChanged, SE_NO_ERROR, true, false},
        {"parent changed", false, FileEntryErrorCode::ParentChanged, SE_NO_ERROR, true, false},
        {"written badly", false, FileEntryErrorCode::WriteToDisk, SE_NO_ERROR, false, false},
        {"shutdown kind", false, FileEntryErrorCode::Ignorable, SE_NO_ERROR, false, false},
        {"shutdown code", false, FileEntryErrorCode::FileChanged, SE_SHUTTING_DOWN, false, false},
        {"skipped", true, FileEntryErrorCode::WriteToDisk, SE_NO_ERROR, false, true},
        {"changed and skipped", true, FileEntryErrorCode::FileChanged, SE_NO_ERROR, false, true},
        {"timed out is not the file's fault", true, FileEntryErrorCode::InactiveTimeout, SE_NO_ERROR, false, false},
        // A skip is kept: one made for a download the shutdown stopped would
        // keep the file away after the restart.
        {"not skipped at shutdown (kind)", true, FileEntryErrorCode::Ignorable, SE_NO_ERROR, false, false},
        {"not skipped at shutdown (code)", true, FileEntryErrorCode::WriteToDisk, SE_SHUTTING_DOWN, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MasterTransferJob* job = SeedingMaster();
        ASSERT_NE(job, nullptr);
        Locked([&] {
            job->GetSettings()->Set<bool>(tsid::transfer_job_skip_locked_files, c.skipLocked);
            const std::shared_ptr<SyncFilesController> fc = job->GetFilesController();
            SyncFileEntry* entry = MasterTreeEntry(job, "x");
            ASSERT_NE(entry, nullptr);
            // Kept for the comparison at the end. The check that it isn't 10 already gives the
            // warned cases a real change to show.
            const int before = job->GetState();
            auto error = std::make_shared<ErrorInfo>(c.code, "write went wrong");
            // The way a torrent that ended with an error reports it.
            fc->OnTorrentUnloaded(entry, error, 0, false, false, c.kind);
            EXPECT_EQ(job->GetFolderState()->HasWarning(kWarningFileModified), c.warned);
            // One failure reaches the listeners through two calls, and both are silent when the
            // file is skipped instead.
            EXPECT_EQ(heard_.changed, c.warned ? (std::vector<std::string>{"changed:x", "modified:x"})
                                               : std::vector<std::string>{});
            EXPECT_EQ(heard_.skipped, c.skipped ? std::vector<std::string>{entry->GetFullPath() + " | write went wrong"}
                                                : std::vector<std::string>{});
            EXPECT_EQ(entry->HasFlag(SyncFileEntry::modificationIgnored), c.skipped);
            // A job whose files changed under it and that has nothing left
            // to fetch rests; otherwise the state is the transfer's own.
            EXPECT_NE(before, 10);
            EXPECT_EQ(job->GetState(), c.warned ? 10 : before);
        });
        heard_.skipped.clear();
        heard_.changed.clear();
        Drop(job);
    }
}

TEST_F(MasterFileErrorTest, TheTopLevelListLeavesOutWhatTheIgnoreListMatches) {
    MasterTransferJob* job = SeedingMaster();
    ASSERT_NE(job, nullptr);
    Locked([&] {
        // Names below the job's path are listed relative to it.
        job->SetWorkingDir(sources_ + "/fe");
        const auto sorted = [&] {
            std::vector<std::string> names = job->ListTopLevelEntries().second;
            std::sort(names.begin(), names.end());
            return names;
        };
        EXPECT_EQ(sorted(), (std::vector<std::string>{"d", "transfer_job_commit", "x"}));
        // The list takes one pattern per line. The two lines take out the commit entry and the
        // folder, and "x" remains.
        job->GetTopLevelIgnoreList().SetMCFeed("transfer_job_commit\nd");
        EXPECT_EQ(sorted(), std::vector<std::string>{"x"});
    });
}

// ---- Source clean-up

ByteVector CleanupPeerBytes(uint8_t first) {
    ByteVector id;
    for (uint8_t i = 0; i < 20; ++i) id.push_back(static_cast<uint8_t>(first + i));
    return id;
}

TEST(MasterSourceCleanupTest, ReferencePeersAreReadAsStrictHexOrElseBase32) {
    const ByteVector id = CleanupPeerBytes(0xA0);
    const std::string hex = HexEncode(id.data(), id.size());
    const std::string lower = HexEncode(id.data(), id.size(), true);
    // 40 characters, one of them no hex digit: base32 of all 40.
    const std::string nonHex = "G" + std::string("ABCDEF234567ABCDEF234567ABCDEF234567ABC");
    const std::string base32 = Base32Encode(id);
    const struct {
        const char* name;
        std::string text;
        std::vector<ByteVector> ids;
    } cases[] = {
        {"nothing", "", {}},
        {"empty items between separators", ";" + hex + ";;" + lower + ";", {id, id}},
        {"a non-hex 40-character item", nonHex, {Base32Decode(nonHex)}},
        {"base32", base32 + ";" + hex, {id, id}},
        {"an item that decodes to nothing is dropped", "!!;" + base32, {id}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MasterTransferJob::ParseReferencePeers(c.text), c.ids);
    }
    ASSERT_EQ(nonHex.size(), 40u);
    // 40 characters of 5 bits are 200 bits, which is 25 bytes. Had the text been cut to the 32
    // characters that a 20-byte id takes, it would be 20.
    EXPECT_EQ(Base32Decode(nonHex).size(), 25u) << "all 40 characters read as base32";
}

TEST(MasterSourceCleanupTest, AReferencePeerIsMatchedByTheWholeDevicePartOrAClusterMembersClusterPart) {
    const ByteVector reference = CleanupPeerBytes(0x10);
    // A plain device peer with the reference's last ten bytes.
    PeerID device;
    device.bytes[0] = PeerID::kDeviceKind;
    // The reference is 0x10 to 0x23, so the device part, bytes 10 to 19, becomes 0x1A to 0x23. The
    // bytes before it, apart from the kind, stay as they are and must not matter.
    std::copy(reference.begin() + 10, reference.end(), device.bytes.begin() + 10);
    PeerID otherByte10 = device;
    // Spoils the first byte of the device part alone. A comparison of nine bytes, as for clusters,
    // would still match this id.
    otherByte10.bytes[10] ^= 0xFF;
    // A cluster member whose cluster part is the reference's last nine bytes.
    PeerID member;
    member.bytes[0] = PeerID::kClusterMemberKind;
    // The reference's bytes 11 to 19, here 0x1B to 0x23, go to bytes 1 to 9 of the id. Byte 19 is
    // then set to another value, so the match can't come from the tail of the id.
    std::copy(reference.begin() + 11, reference.end(), member.bytes.begin() + 1);
    member.bytes[19] = 0x77;
    // The same bytes 1 to 9 on a plain device id name no cluster.
    PeerID plainWithClusterBytes = member;
    plainWithClusterBytes.bytes[0] = PeerID::kDeviceKind;
    const struct {
        const char* name;
        ByteVector reference;
        PeerID peer;
        bool matches;
    } cases[] = {
        {"the device part", reference, device, true},
        {"nine of its ten bytes", reference, otherByte10, false},
        {"a cluster member by its cluster", reference, member, true},
        {"a plain peer by bytes 1 to 9", reference, plainWithClusterBytes, false},
        {"a reference shorter than the device part", ByteVector(reference.begin() + 11, reference.end()), device,
         false},
        {"a short reference names a cluster", ByteVector(reference.begin() + 11, reference.end()), member, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MasterTransferJob::MatchesReferencePeer(c.reference, c.peer), c.matches);
    }
}

class MasterSourceCleanupJobTest : public MasterJobTest {
protected:
    // A seeding master of the folder "run" (a.txt, d/b.txt) that deletes
    // its synced files, with the reference peers given.
    // extra: a file from outside the folder, placed in the job tree too.
    MasterTransferJob* SeedingMaster(const std::string& referencePeers, const std::string& extra = "") {
        // The files are written again at each call, because an earlier round may have archived or
        // removed them.
        Source("run/a.txt", "aaa");
        Source("run/d/b.txt", "bbbb");
        BencodedDict settings;
        settings.InsertInt("delete_synced_files", 1);
        settings.InsertString("transfer_priority_peers", referencePeers.c_str());
        MasterTransferJob* job = NewMaster(7, 1, &settings);
        if (job == nullptr || !ControllerReady(job)) return nullptr;
        Locked([&] {
            // The run folder is the tree's root, so "a.txt" and "d/b.txt" are the tree paths. An
            // extra file joins them at the root although it lies elsewhere on disk.
            EXPECT_TRUE(job->AddPath(Run(), "", false, nullptr));
            if (!extra.empty()) {
                EXPECT_TRUE(job->AddPath(extra, "extra.txt", false, nullptr));
            }
            job->Commit();
        });
        return ReachesState(job, JobState::SEEDING) ? job : nullptr;
    }
    // What a reference peer holding the job's whole tree answers.
    static BencodedDict WholeTreeAnswer(MasterTransferJob* job) {
        // The answer is built from the job's own tree and its own hash, so it fits the job by
        // construction. The tests call this under the core lock, as it reads the live tree.
        SyncFileEntryTree& tree = *job->GetFilesController()->GetTree();
        BencodedDict request;
        request.InsertByteVector("tree_hash", tree.GetTreeHash(false));
        return BuildFullAvailabilityAnswer(tree, request, testsupport::CountingPeer(3), 0);
    }
    std::string Run() const { return sources_ + "/run"; }
};

TEST_F(MasterSourceCleanupJobTest, TheSourcesGoToTheRunsArchiveOnceEveryReferencePeerAnswered) {
    const ByteVector first = CleanupPeerBytes(0x10);
    const ByteVector second = CleanupPeerBytes(0x40);
    const std::string firstHex = HexEncode(first.data(), first.size());
    // The first peer twice, once in each form.
    MasterTransferJob* job =
        SeedingMaster(firstHex + ";" + HexEncode(second.data(), second.size()) + ";" + Base32Encode(first));
    ASSERT_NE(job, nullptr);
    TakeNewLogTexts();
    Locked([&] {
        job->Complete();
        EXPECT_EQ(job->GetJobStateValue(), JobState::CLEANING_UP_SRC);
        // The setting has three items, but the hex and the base32 form of the first peer decode to
        // the same id.
        EXPECT_EQ(job->GetResolverCount(), 2u) << "a peer listed twice has one resolver";
        ASSERT_NE(job->GetResolveTask(), nullptr);
        EXPECT_EQ(job->GetStatusText(), "resolving peers availability before cleanup");
        ASSERT_NE(job->FindResolver(first), nullptr);
        // One answer of two isn't enough: the status stays at resolving and both resolvers are
        // kept.
        job->FindResolver(first)->OnPeerMessage(nullptr, WholeTreeAnswer(job));
        EXPECT_EQ(job->GetStatusText(), "resolving peers availability before cleanup");
        EXPECT_EQ(job->GetResolverCount(), 2u);
        job->FindResolver(second)->OnPeerMessage(nullptr, WholeTreeAnswer(job));
        // The last answer queues the clean-up job at once.
        EXPECT_EQ(job->GetStatusText(), "cleaning up source folder");
        // The resolvers and the repeating task are gone as soon as the last answer is in, so a
        // pointer from FindResolver must not be kept across that message.
        EXPECT_EQ(job->GetResolverCount(), 0u);
        EXPECT_EQ(job->GetResolveTask(), nullptr);
    });
    ASSERT_TRUE(ReachesState(job, JobState::COMPLETED));
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_EQ(CountLines(lines, "starting cleanup job"), 1u);
    EXPECT_EQ(CountLines(lines, "cleanup complete"), 1u);
    // The archive lies in a hidden folder inside the source folder itself and is named after the
    // folder key and the run, so different runs don't share one.
    const std::string archive = Locked([&] {
        return Run() + "/.sync/" + CleanupArchiveFolderName(job->GetFolderKey()->GetIdHex(), 1);
    });
    EXPECT_EQ(testsupport::ReadFile(archive + "/a.txt"), "aaa");
    EXPECT_EQ(testsupport::ReadFile(archive + "/d/b.txt"), "bbbb");
    EXPECT_FALSE(std::filesystem::exists(Run() + "/a.txt"));
    // The emptied subfolder goes too, while the source folder itself stays, as it holds the
    // archive.
    EXPECT_FALSE(std::filesystem::exists(Run() + "/d"));
    EXPECT_TRUE(std::filesystem::is_directory(Run()));
    EXPECT_TRUE(WaitTicking([&] { return Locked([&] { return job->GetFilesController() == nullptr; }); }))
        << "released once completed";
}

// What the job's listeners hear of its clean-up: each file archived or
// removed locally. Core thread.
class CleanupFilesHeard final : public SyncCoreListener {
public:
    // The kind is put in front of the path with a colon. The test below picks the lines by that
    // prefix and cuts it off to get the path.
    void OnLocalFileArchived(SyncFileEntry* entry, BaseTransfer*) override { heard.push_back("archived:" + entry->GetPath()); }
    void OnLocalFileRemoved(SyncFileEntry* entry, BaseTransfer*) override { heard.push_back("removed:" + entry->GetPath()); }
    std::vector<std::string> heard;
};

// The clean-up hands its files to the job in batches: each file reaches
// the job's listeners as archived (with the archive) or removed (without),
// the last batch too, whether one full batch went before it or none, and
// archived ones count in the job's trash sizes.
TEST_F(MasterSourceCleanupJobTest, CleanedUpFilesAreAllReportedArchivedOrRemoved) {
    // Beside a.txt and d/b.txt: none more, or more than one batch, so that
    // one goes out while the clean-up runs.
    const ByteVector peer = CleanupPeerBytes(0x10);
    // The small round comes first, so no files of the large one are around in it. With both ways
    // of removal this makes four runs.
    for (const int extraFiles : {0, 1100}) {
        for (const bool useArchive : {true, false}) {
            SCOPED_TRACE(std::to_string(extraFiles) + (useArchive ? " archive" : " delete"));
            for (int i = 0; i < extraFiles; ++i) Source("run/many/" + std::to_string(i), "x");
            MasterTransferJob* job = SeedingMaster(HexEncode(peer.data(), peer.size()));
            ASSERT_NE(job, nullptr);
            CleanupFilesHeard heard;
            Locked([&] {
                // Set before Complete, so the choice between archive and removal is in place when
                // the clean-up starts.
                job->GetSettings()->Set<bool>(tsid::delete_synced_files_use_archive, useArchive);
                job->AddListener(&heard, "cleanup");
                job->Complete();
                ASSERT_NE(job->FindResolver(peer), nullptr);
                job->FindResolver(peer)->OnPeerMessage(nullptr, WholeTreeAnswer(job));
            });
            ASSERT_TRUE(ReachesState(job, JobState::COMPLETED));
            // The clean-up's state is gone once the job let its controller go.
            EXPECT_TRUE(WaitTicking([&] { return Locked([&] { return job->GetFilesController() == nullptr; }); }));
            Locked([&] {
                const std::string kind = useArchive ? "archived:" : "removed:";
                size_t reported = 0;
                for (const std::string& line : heard.heard) {
                    // Lines of the other kind are passed over and not counted, so files reported
                    // the wrong way show up as a number that is too low.
                    if (line.rfind(kind, 0) != 0) continue;
                    ++reported;
                    const std::string path = line.substr(kind.size());
                    EXPECT_TRUE(path == "a.txt" || path == "d/b.txt" || path.rfind("many/", 0) == 0) << path;
                }
                // The two files of the run folder come on top: 1100 extra files must give 1102
                // reports. A last batch that was not handed over would leave the number short.
                EXPECT_EQ(reported, static_cast<size_t>(extraFiles) + 2u);
                const TransferSize* size = job->GetTransferSizeOrNull();
                ASSERT_NE(size, nullptr);
                // The trash size counts files that can still be found in the archive, so plain
                // removals must leave it at zero.
                EXPECT_EQ(size->GetTrashTotalSize().GetFiles(), useArchive ? reported : 0u);
                // The listener is a local of this round, so it is taken off before it goes out of
                // scope.
                job->RemoveListener(&heard);
            });
            Drop(job);
            // Takes away the remaining files and the archive, so the next round starts from an
            // empty folder.
            std::filesystem::remove_all(Run());
        }
    }
}

TEST_F(MasterSourceCleanupJobTest, AFailedCompleteScriptEndsInCriticalErrorWithoutACleanUp) {
    const ByteVector peer = CleanupPeerBytes(0x10);
    MasterTransferJob* job = SeedingMaster(HexEncode(peer.data(), peer.size()));
    ASSERT_NE(job, nullptr);
    TakeNewLogTexts();
    Locked([&] {
        ErrorInfo error;
        // Ends with a code other than zero, which counts as a failure. The peers and the setting
        // would allow a clean-up, so it is the script alone that stops it.
        ASSERT_TRUE(job->SetCompleteCommand(MasterShellCommand("exit 3"), &error));
        job->Complete();
    });
    ASSERT_TRUE(ReachesState(job, JobState::CRITICAL_ERROR));
    Locked([&] {
        EXPECT_TRUE(job->GetFolderState()->HasErrorCode(SE_COMPLETE_COMMAND_FAILED));
        EXPECT_EQ(job->GetResolverCount(), 0u);
        EXPECT_EQ(job->GetResolveTask(), nullptr);
    });
    const std::vector<std::string> lines = TakeNewLogTexts();
    // The state is searched for in the log because a brief visit to it would leave no trace in the
    // final state.
    EXPECT_EQ(CountLines(lines, "CLEANING_UP_SRC"), 0u);
    EXPECT_EQ(CountLines(lines, "cleanup"), 0u);
    EXPECT_EQ(testsupport::ReadFile(Run() + "/a.txt"), "aaa");
    EXPECT_EQ(testsupport::ReadFile(Run() + "/d/b.txt"), "bbbb");
    Locked([&] { EXPECT_EQ(job->GetFilesController(), nullptr) << "what was kept for the clean-up is released"; });
}

TEST_F(MasterSourceCleanupJobTest, ACleanUpLeftByAStateChangeIsCancelledAtTheNextTry) {
    const ByteVector peer = CleanupPeerBytes(0x10);
    MasterTransferJob* job = SeedingMaster(HexEncode(peer.data(), peer.size()));
    ASSERT_NE(job, nullptr);
    Locked([&] {
        job->Complete();
        ASSERT_EQ(job->GetJobStateValue(), JobState::CLEANING_UP_SRC);
        // The return value tells the repeating task whether it is done: false asks for another
        // try, true ends it.
        EXPECT_FALSE(job->OnResolveReferencePeersAvailabilityTask()) << "no reference peer connected: again";
        // Moves the job out of the clean-up state while its resolve task is still there, as
        // another event could. The next try must notice this itself and touch no file.
        job->SetState(JobState::EXPIRED);
        TakeNewLogTexts();
        EXPECT_TRUE(job->OnResolveReferencePeersAvailabilityTask());
        // Counted under the core lock: the job's own resolve task may run once
        // the lock is free and say the same again.
        EXPECT_EQ(CountLines(TakeNewLogTexts(), "cancel cleanup, failover"), 1u);
    });
    EXPECT_EQ(testsupport::ReadFile(Run() + "/a.txt"), "aaa");
}

TEST_F(MasterSourceCleanupJobTest, APeerOnlineWithoutATunnelIsNeverAskedForTheReferencePeer) {
    const ByteVector reference = CleanupPeerBytes(0x10);
    MasterTransferJob* job = SeedingMaster(HexEncode(reference.data(), reference.size()));
    ASSERT_NE(job, nullptr);
    Locked([&] {
        job->Complete();
        ASSERT_EQ(job->GetJobStateValue(), JobState::CLEANING_UP_SRC);
        // Announced with the reference's id and an address, but no tunnel
        // carried that id.
        bool changed = false;
        // Makes the peer known and online under the reference's id without a connection that
        // proves the id. An id that is merely announced must not be enough to ask it for its
        // files.
        ASSERT_NE(job->AddOrUpdatePeer(PeerID::FromBytes(reference), SockAddr::FromIPv4(0x7F000001, 4001), TCP,
                                       0x04010000, ByteVector(), kPeerPlain, nullptr, changed),
                  nullptr);
        ASSERT_TRUE(job->FindPeer(PeerID::FromBytes(reference))->IsOnline());
        TakeNewLogTexts();
        // Counts as a try that reached nobody: it will be repeated, and the resolver stays in its
        // first state.
        EXPECT_FALSE(job->OnResolveReferencePeersAvailabilityTask());
        EXPECT_EQ(job->FindResolver(reference)->GetState(), ReferencePeerAvailabilityResolver::kNotResolved);
    });
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_EQ(CountLines(lines, "AVR["), 0u) << "no request went out";
}

TEST_F(MasterSourceCleanupJobTest, AFollowingMasterLeavesTheCleanUpToTheLeaderAndCompletesAfterIt) {
    const ByteVector reference = CleanupPeerBytes(0x10);
    MasterTransferJob* job = SeedingMaster(HexEncode(reference.data(), reference.size()));
    ASSERT_NE(job, nullptr);
    TakeNewLogTexts();
    Locked([&] {
        // A following member of the job's cluster.
        job->GetFilesController()->GetShareContextShared()->clusterRole = ClusterRole::kFollower;
        job->Complete();
        EXPECT_EQ(job->GetJobStateValue(), JobState::CLEANING_UP_SRC);
        EXPECT_TRUE(job->HasDeferredCommand());
        // Having no resolvers and no task shows that the follower doesn't even ask the peers; it
        // just waits for word of the leader.
        EXPECT_EQ(job->GetResolverCount(), 0u);
        EXPECT_EQ(job->GetResolveTask(), nullptr);
        // The leader has passed the stage.
        job->OnLeaderPassedTransferState();
        // The job completes inside this call, with no wait in between, as there is no work of its
        // own left.
        EXPECT_EQ(job->GetJobStateValue(), JobState::COMPLETED);
        EXPECT_FALSE(job->HasDeferredCommand());
    });
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_EQ(CountLines(lines, "defer cleanup, not a leader"), 1u);
    EXPECT_EQ(CountLines(lines, "completing cleanup as leader did"), 1u);
    EXPECT_EQ(CountLines(lines, "starting cleanup job"), 0u);
    // The leader's clean-up concerns the leader's own disk, so the follower's copy of the source
    // is still there.
    EXPECT_EQ(testsupport::ReadFile(Run() + "/a.txt"), "aaa");
}

TEST_F(MasterSourceCleanupJobTest, AnItemTakenFromOutsideTheFolderStaysWhereItIs) {
    const std::string outside = Source("elsewhere/extra.txt", "outside");
    const ByteVector peer = CleanupPeerBytes(0x10);
    MasterTransferJob* job = SeedingMaster(HexEncode(peer.data(), peer.size()), outside);
    ASSERT_NE(job, nullptr);
    Locked([&] {
        // The file is part of the job tree like the others, so it is its place on disk that keeps
        // it from being cleaned up.
        ASSERT_NE(MasterTreeEntry(job, "extra.txt"), nullptr);
        job->Complete();
        job->FindResolver(peer)->OnPeerMessage(nullptr, WholeTreeAnswer(job));
    });
    ASSERT_TRUE(ReachesState(job, JobState::COMPLETED));
    const std::string archive = Locked([&] {
        return Run() + "/.sync/" + CleanupArchiveFolderName(job->GetFolderKey()->GetIdHex(), 1);
    });
    EXPECT_EQ(testsupport::ReadFile(archive + "/a.txt"), "aaa");
    EXPECT_EQ(testsupport::ReadFile(outside), "outside");
    // Lists the whole archive instead of asking for single names, so the outside file would be
    // found wherever it had been put.
    std::vector<std::string> archived;
    for (const auto& item : std::filesystem::recursive_directory_iterator(archive))
        archived.push_back(std::filesystem::relative(item.path(), archive).string());
    std::sort(archived.begin(), archived.end());
    EXPECT_EQ(archived, (std::vector<std::string>{"a.txt", "d", "d/b.txt"}));
}

}  // namespace
