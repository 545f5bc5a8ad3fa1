// The same-storage probe of a high-availability group on a real folder: the
// leader's probe file, a follower's verdict with its folder error and watch,
// the health answer, and breaking the folder's file-system access.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/status/ErrorHandler.h"
#include "core/RealFolderFixture.h"
#include "core/files/folder/SameStorageCheck.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "crypto/FolderKey.h"
#include "fs/FSBridge.h"
#include "util/string/strfmt.h"

namespace same_storage_probe_test {

// ProbeErrors drops reports of other scopes, so a test that reads its code or text sees the
// same-storage verdict alone.
constexpr ErrorScope kSameStorageScope = static_cast<ErrorScope>(13);
// Used for both rescan intervals, so that no periodic rescan falls into a test and upsets its
// checks of IsIdle() or of the log.
constexpr int kLongInterval = 86400;
// An id with this value matches no storage: a request that carries it for both ids can pass only
// through its probe file.
constexpr uint64_t kNoId = Scaleout::SameStorageCheckRequest::kNoId;

// The folder's errors of the same-storage scope, as the folder state would
// hold them. Message thread, core lock.
class ProbeErrors final : public ErrorHandler {
public:
    // The cast gives null for errors of another type, and those are skipped like errors of another
    // scope.
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        const auto* e = dynamic_cast<const TransferError*>(error.get());
        if (e == nullptr || e->error_scope != kSameStorageScope) return;
        code = e->error;
        text = e->description;
        ++reports;
    }
    // Clearing a single error is ignored; code goes back to 0 only when the whole scope is reset.
    void ResetError(ErrorScope, SYNC_ERROR) override {}
    void ResetErrorsScope(ErrorScope scope) override {
        if (scope != kSameStorageScope) return;
        code = 0;
        text.clear();
        ++reports;
    }
    void RemoveErrorsIf(const ErrorPredicate&) override {}
    SYNC_ERROR GetScopeErrorCode(ErrorScope scope) const override { return scope == kSameStorageScope ? code : 0; }

    SYNC_ERROR code = 0;
    std::string text;
    // Counts errors and resets alike. With code still 0 it tells a scope that was reported fine
    // from one that was never reported at all.
    int reports = 0;
};

// The controller is reached through Locked, which takes the core lock for one call, and results of
// jobs are awaited with WaitTicking. A test that reads a job's outcome without such a wait would
// race with the job.
class SameStorageProbeTest : public realfolder::RealFolderFixture<> {
protected:
    // The debug mask is shared by the whole process, so it is cleared here. Otherwise a feature
    // switched on by one test would still be on in the next.
    void TearDown() override {
        GetDebugOptions()->featuresMask.store(0);
        RealFolderFixture::TearDown();
    }
    // As Start, with the error handler, and settled.
    void StartFolder(bool mutexFile = false) {
        {
            // The inner block ends before the wait, so the lock is not held while the folder
            // settles.
            CoreLockGuard lock;
            auto settings = TransferSettings::CreateChild(*Core().GetRunContext()->settings);
            settings->Set<int>(tsid::folder_rescan_interval, kLongInterval);
            settings->Set<int>(tsid::folder_rescan_interval_hot, kLongInterval);
            // Set before Create and Init, which build the folder from these settings. Only the
            // health test asks for a mutex file.
            settings->Set<bool>(tsid::transfer_job_mutex_lock, mutexFile);
            fc_ = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 0);
            AddTransferParams params;
            params.path = folder_;
            params.folderKey = key_;
            params.cluster = std::make_shared<FolderCluster>();
            fc_->Init(params, 0, &listener_, Core().GetDiskIO(), errors_, Core().GetJobActivityMonitor());
            transfer_ = std::make_unique<realfolder::RealFolderTransfer>();
            transfer_->controller = fc_;
            // Registration takes a raw pointer and transfer_ stays the owner, so the object has to
            // live as long as it is registered.
            Core().RegisterTransfer(transfer_.get());
        }
        // A failed ASSERT returns from this helper only; the calling test still runs on.
        ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    }
    // The leader's probe name for this folder's key and peer.
    std::string OwnProbeName() const {
        const PeerID& peer = key_->GetPeerID();
        // The last two bytes of the peer id, high byte first: 0xBE and 0xEF give BEEF. The padding
        // in %04X keeps four digits for small values, so 0x00 and 0x0F give 000F.
        const unsigned shortPeer = (unsigned(peer.bytes[18]) << 8) | peer.bytes[19];
        return StrFormat(".fsprobe.%s.%04X", key_->GetIdHex().c_str(), shortPeer);
    }
    // lstat looks at the path itself and does not follow a link. If it fails, the test is marked
    // failed and the zeroed struct yields 0.
    static uint64_t Device(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return static_cast<uint64_t>(st.st_dev);
    }
    // Every byte is 0x42, so the short form of this peer is 4242, the ending of the remote probe
    // name used below.
    static PeerID OtherPeer() {
        PeerID peer;
        peer.bytes.fill(0x42);
        return peer;
    }
    // Asks the leader's question until its probe is ready.
    Scaleout::SameStorageCheckRequest AwaitOwnProbe() {
        // The first GetOwn must say no and start the work; the polls that follow call the same
        // method until it fills the request. This needs a folder with no probe of its own ready,
        // or the first expectation fails.
        Scaleout::SameStorageCheckRequest out;
        EXPECT_FALSE(Locked([&] { return fc_->StorageProbe().GetOwn(out); })) << "the first call starts the probe";
        EXPECT_TRUE(WaitTicking([&] { return Locked([&] { return fc_->StorageProbe().GetOwn(out); }); }));
        return out;
    }
    // Asks the follower's question and waits for the check it starts.
    std::shared_ptr<SameStorageCheck> Check(const Scaleout::SameStorageCheckRequest& request) {
        // A return of 0 means that the check was started and has no answer yet. Current() may
        // still hold the check of an earlier request, so the wait goes on until the current one
        // describes this request. After a timeout the result can be null.
        EXPECT_EQ(Locked([&] { return fc_->StorageProbe().Check(request); }), 0);
        std::shared_ptr<SameStorageCheck> done;
        EXPECT_TRUE(WaitTicking([&] {
            done = Locked([&] { return fc_->StorageProbe().Current(); });
            return done && done->Describes(request);
        }));
        return done;
    }
    bool Watching() {
        return Locked([&] { return fc_->Watch().IsRunning(); });
    }
    // Taking the log lines uses them up, including those of the same batch after the match.
    // Successive calls must therefore look for texts in the order in which they are logged.
    bool LogSeen(const std::string& text) {
        return WaitTicking([&] {
            for (const std::string& line : TakeNewLogTexts())
                if (line.find(text) != std::string::npos) return true;
            return false;
        });
    }
    bool Exists(const std::string& path) const { return std::filesystem::exists(path); }

    std::shared_ptr<ProbeErrors> errors_ = std::make_shared<ProbeErrors>();
};

// The accepted form is the prefix, 40 or 64 hex digits in either case, a dot and exactly four hex
// digits. The name comes from another member and is looked up under the folder path, so a
// separator or a parent step must not pass.
TEST(SameStorageProbeName, OnlyTheExactFormIsAccepted) {
    const std::string id40(40, 'a');
    const std::string id64(64, 'F');
    // The rows with a slash keep the lengths right, so that the character alone decides: 39
    // letters and a slash make 40 characters, and BE/F has four.
    const struct {
        std::string name;
        bool valid;
    } rows[] = {
        {".fsprobe." + id40 + ".BEEF", true},
        {".fsprobe." + id64 + ".00ff", true},
        {"", false},
        {".fsprobe", false},
        {".fsprobe." + id40, false},
        {".fsprobe." + id40 + ".", false},
        {".fsprobe." + std::string(39, 'a') + ".BEEF", false},
        {".fsprobe." + id40 + ".BEE", false},
        {".fsprobe." + id40 + ".BEEF0", false},
        {".fsprobe." + id40 + ".BEEG", false},
        {".fsprobe." + id40 + ".BE/F", false},
        {".fsprobe." + id40 + ".BEEF/..", false},
        {"../.fsprobe." + id40 + ".BEEF", false},
        {".fsprobe." + id40.substr(1) + "/.BEEF", false},
        {".FSPROBE." + id40 + ".BEEF", false},
        {"x.fsprobe." + id40 + ".BEEF", false},
    };
    for (const auto& row : rows) EXPECT_EQ(IsValidSameStorageProbeName(row.name), row.valid) << row.name;
}

TEST_F(SameStorageProbeTest, LeaderProbeIsNamedForKeyAndPeerAndRemovedWhenDone) {
    StartFolder();
    // Drops the lines of the start, so that the count below covers the probe alone.
    TakeNewLogTexts();
    const Scaleout::SameStorageCheckRequest probe = AwaitOwnProbe();
    // Waiting for idle lets a second creation job, if the repeated questions had queued one,
    // finish and log before the lines are counted.
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return fc_->IsIdle(); }); }));
    // Asked again and again while it was being made, it was made once.
    size_t made = 0;
    for (const std::string& line : TakeNewLogTexts())
        made += line.find("created same storage probe") != std::string::npos ? 1 : 0;
    EXPECT_EQ(made, 1u);
    EXPECT_EQ(probe.probe, OwnProbeName());
    EXPECT_TRUE(IsValidSameStorageProbeName(probe.probe));
    EXPECT_TRUE(probe.peer == key_->GetPeerID());
    EXPECT_EQ(probe.deviceId, Device(folder_));
    EXPECT_EQ(probe.diskId, Device(folder_)) << "the disk id of a local folder is its device";
    EXPECT_TRUE(Exists(Full(probe.probe)));
    EXPECT_TRUE(Locked([&] { return errors_->reports > 0 && errors_->code == 0; })) << "the scope is reported fine";

    // Another member's probe to examine ends this member's own first.
    const std::string remoteName = ".fsprobe." + key_->GetIdHex() + ".4242";
    ASSERT_TRUE(testsupport::WriteFile(Full(remoteName), ""));
    Scaleout::SameStorageCheckRequest remote;
    // The ids keep their defaults, which match no storage, as the last request of the verdict test
    // shows. The file is thus the only proof that can make this check succeed.
    remote.probe = remoteName;
    remote.peer = OtherPeer();
    EXPECT_TRUE(Check(remote)->result);
    // The removal is a job of its own, so its log line is awaited before the file is looked for.
    // The error value after the equals sign is left open.
    EXPECT_TRUE(LogSeen("same storage probe " + probe.probe + " removed with err="));
    EXPECT_FALSE(Exists(Full(probe.probe)));

    // A remote member's probe is never removed here.
    Locked([&] { fc_->StorageProbe().Finish(false); });
    // Finish changes nothing while the current check belongs to another member: the check stays,
    // no job is queued and the file survives.
    EXPECT_NE(Locked([&] { return fc_->StorageProbe().Current(); }), nullptr);
    EXPECT_TRUE(Locked([&] { return fc_->IsIdle(); }));
    EXPECT_TRUE(Exists(Full(remoteName)));

    // Shutting down removes a probe of its own.
    const std::string again = AwaitOwnProbe().probe;
    ASSERT_TRUE(Exists(Full(again)));
    // The file is looked for right after Stop, without a wait, so the removal has to be complete
    // when Stop returns.
    Stop();
    EXPECT_FALSE(Exists(Full(again)));
}

TEST_F(SameStorageProbeTest, ProbeThatCannotBeCreatedLeavesTheIdsAndNothingIsDeleted) {
    // A folder under the probe's name: the file cannot be made.
    std::filesystem::create_directories(Full(OwnProbeName()));
    StartFolder();
    TakeNewLogTexts();
    // The question is still answered when the file cannot be made: the name stays empty and the
    // ids are filled in, which leaves a follower the comparison by device.
    const Scaleout::SameStorageCheckRequest probe = AwaitOwnProbe();
    EXPECT_EQ(probe.probe, "");
    EXPECT_EQ(probe.deviceId, Device(folder_));
    EXPECT_TRUE(LogSeen("failed creating probe " + Full(OwnProbeName())));

    Locked([&] { fc_->StorageProbe().Finish(false); });
    // The two spaces surround the empty name. Joined to the folder path, an empty name would mean
    // the folder itself, hence the check below that the folder still exists.
    EXPECT_TRUE(LogSeen("same storage probe  removed with err=SE_OBJECT_NOT_FOUND"));
    EXPECT_TRUE(Exists(Full(OwnProbeName())));
    EXPECT_TRUE(Exists(folder_));
}

// One follower question after another on one folder; each starts a check.
struct FollowerRow {
    const char* name;
    // The request's probe name; "" none.
    std::string probe;
    // The ids: 0 none (all ones), 1 this folder's, 2 this disk on another device.
    int ids;
    // Expected verdict, and also the expected state of the watch: it runs after a success and is
    // stopped after a failure.
    bool same;
    std::string logged;
};

TEST_F(SameStorageProbeTest, FollowerVerdictSetsTheFolderErrorAndTheWatch) {
    const std::string valid = ".fsprobe.0123456789ABCDEF0123456789ABCDEF01234567.BEEF";
    ASSERT_TRUE(testsupport::WriteFile(Full(valid), ""));
    std::filesystem::create_directories(Full("sub"));
    // This file and the next one really exist, so the rows that name them can fail only because of
    // the form of the name, not because nothing was found.
    ASSERT_TRUE(testsupport::WriteFile(Full("sub/" + valid), ""));
    ASSERT_TRUE(testsupport::WriteFile(Full(valid + ".x"), ""));
    const std::string missing = ".fsprobe.0123456789abcdef0123456789abcdef01234567.0001";
    // All rows run on one folder, so their order tells more than each verdict: a success after a
    // failure also shows that the error is cleared and the watch runs again.
    const FollowerRow rows[] = {
        {"probe file seen", valid, 0, true, "same storage check succeeded with fsprobe " + Full(valid)},
        {"neither file nor ids", "", 0, false, "same storage check failed, probe= err="},
        {"missing file, same ids", missing, 1, true, "same storage check succeeded with disk="},
        {"name with a separator", "sub/" + valid, 0, false, "ignoring malformed same storage probe name"},
        {"same ids without a name", "", 1, true, "same storage check succeeded with disk="},
        {"parent folder as name", "..", 0, false, "ignoring malformed same storage probe name"},
        {"missing file, other device", missing, 2, false, "same storage check failed, probe=" + missing},
        {"name beyond the form", valid + ".x", 0, false, "ignoring malformed same storage probe name"},
    };
    StartFolder();
    Locked([&] { fc_->GetShareContextShared()->clusterGroupName = "east"; });
    const uint64_t device = Device(folder_);
    uint32_t otherPeer = 0;
    for (const FollowerRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows expect the same malformed-name text, so lines left from an earlier row must
        // not satisfy this one.
        TakeNewLogTexts();
        Scaleout::SameStorageCheckRequest request;
        request.probe = row.probe;
        request.peer = OtherPeer();
        // A different peer for each row makes each request new. A repeat of one that passed would
        // be answered at once and Check would not return 0.
        request.peer.bytes[0] = static_cast<uint8_t>(++otherPeer);
        request.diskId = row.ids == 0 ? kNoId : device;
        // Value 2 keeps the disk id equal and shifts the device id by one, so an equal disk alone
        // must not count as the same storage.
        request.deviceId = row.ids == 0 ? kNoId : row.ids == 1 ? device : device + 1;
        const std::shared_ptr<SameStorageCheck> check = Check(request);
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(check->result, row.same);
        EXPECT_TRUE(LogSeen(row.logged));
        EXPECT_EQ(Watching(), row.same);
        // The return inside leaves the lambda only; the loop goes on with the next row.
        Locked([&] {
            if (row.same) {
                EXPECT_EQ(errors_->code, 0u);
                return;
            }
            EXPECT_EQ(errors_->code, SE_FOLLOWER_USES_DIFFERENT_STORAGE);
            EXPECT_EQ(errors_->text,
                      "Storage path is misconfigured for High Availability group east: agents are not "
                      "synchronizing the same storage. Please check storage mounting configuration.");
            // A failed check keeps the watch stopped.
            fc_->TryStart();
            EXPECT_FALSE(fc_->Watch().IsRunning());
        });
    }
    // Without a group name the text names none.
    Locked([&] { fc_->GetShareContextShared()->clusterGroupName.clear(); });
    Scaleout::SameStorageCheckRequest none;
    none.peer = OtherPeer();
    EXPECT_FALSE(Check(none)->result);
    const std::string text = Locked([&] { return errors_->text; });
    // rfind from position 0 is a prefix test. The colon directly after the word group shows that
    // no stray space is left where the name would stand.
    EXPECT_EQ(text.rfind("Storage path is misconfigured for High Availability group: ", 0), 0u) << text;
}

TEST_F(SameStorageProbeTest, AnsweredCheckIsReusedAndAFailedOneExaminedAgain) {
    StartFolder();
    const uint64_t device = Device(folder_);
    Scaleout::SameStorageCheckRequest same;
    same.peer = OtherPeer();
    same.diskId = device;
    same.deviceId = device;
    const std::shared_ptr<SameStorageCheck> first = Check(same);
    ASSERT_TRUE(first->result);
    Locked([&] {
        // The same object in Current() proves that a passed request is answered from the earlier
        // check and that no new one replaced it.
        EXPECT_EQ(fc_->StorageProbe().Check(same), 0x101);
        EXPECT_EQ(fc_->StorageProbe().Current(), first);
        EXPECT_TRUE(fc_->IsIdle()) << "no job for a known answer";
    });

    Scaleout::SameStorageCheckRequest other = same;
    // Only the device id differs from the passed request, which is enough to make it a new
    // question with a failing answer.
    other.deviceId = device + 1;
    const std::shared_ptr<SameStorageCheck> failed = Check(other);
    ASSERT_FALSE(failed->result);
    Locked([&] {
        EXPECT_EQ(fc_->StorageProbe().Check(other), 0) << "a failed check is examined again";
        // The lock is still held from the call before, so the new job cannot have completed in
        // between.
        EXPECT_FALSE(fc_->IsIdle());
    });
    // The test's own reference keeps the failed check alive, so a new check cannot get its address
    // and the pointer comparison is reliable.
    EXPECT_TRUE(WaitTicking([&] { return Locked([&] { return fc_->StorageProbe().Current() != failed; }); }));
}

TEST_F(SameStorageProbeTest, HealthIsSickWithoutALookupWhileTheMutexFileReportsAProblem) {
    StartFolder(true);
    // Held to the end of the test, so that a lookup started by IsHealthy cannot complete before
    // IsIdle is asked.
    CoreLockGuard lock;
    ASSERT_NE(fc_->GetMutexFile(), nullptr);
    fc_->GetMutexFile()->ReportState(SE_FS_NO_FOLDER, "");
    EXPECT_EQ(fc_->IsHealthy(), kFolderUnhealthy);
    EXPECT_TRUE(fc_->IsIdle()) << "no lookup was started";
    fc_->GetMutexFile()->ReportState(0, "");
    // The call returns the last known answer and starts a lookup for a later one, so healthy and
    // not idle go together here.
    EXPECT_EQ(fc_->IsHealthy(), kFolderHealthy);
    EXPECT_FALSE(fc_->IsIdle()) << "a lookup of the root was started";
}

TEST_F(SameStorageProbeTest, BreakingFileAccessNeedsTheDebugFeatureAndWaitsForIdle) {
    StartFolder();
    // Takes the core lock itself, so that it can serve directly as the condition of WaitTicking.
    const auto onFaultyBridge = [&] {
        return Locked([&] { return fc_->GetFSBridge()->GetFileSystemType(folder_) == "FaultyFS"; });
    };
    TakeNewLogTexts();
    // Without the feature bit the request is refused with a log line and is not remembered for
    // later.
    Locked([&] { fc_->BreakFSAccess(); });
    EXPECT_TRUE(LogSeen("not switching fs bridge"));
    EXPECT_FALSE(onFaultyBridge());

    GetDebugOptions()->featuresMask.store(SyncFilesController::kFeatureBreakFSAccess);
    std::promise<void> release;
    // A shared_future can be copied into the job's function, whereas a plain future can only be
    // moved.
    std::shared_future<void> released = release.get_future().share();
    // The job is queued and the switch requested under one lock. The job blocks on the future, so
    // the folder stays busy until the test releases it.
    Locked([&] {
        fc_->QueueJob([released] { released.wait(); }, [] {}, FCPriority::Normal, QueueJobParams(), "Busy");
        fc_->BreakFSAccess();
        EXPECT_FALSE(fc_->GetFSBridge()->GetFileSystemType(folder_) == "FaultyFS") << "a job is queued";
    });
    // Has to come before the wait: the blocked job would otherwise keep the folder from becoming
    // idle and the switch would never happen.
    release.set_value();
    ASSERT_TRUE(WaitTicking(onFaultyBridge));
    EXPECT_TRUE(LogSeen("switching fs bridge"));

    // The first answer comes from the lookup made before the switch.
    EXPECT_EQ(Locked([&] { return fc_->IsHealthy(); }), kFolderHealthy);
    // Each poll asks again, until a lookup made over the faulty bridge has delivered its failure.
    EXPECT_TRUE(WaitTicking([&] { return Locked([&] { return fc_->IsHealthy(); }) == kFolderUnhealthy; }));
}

}  // namespace same_storage_probe_test
