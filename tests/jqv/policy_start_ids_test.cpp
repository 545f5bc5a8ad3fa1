// A newer "startId" from the console takes a folder or job out of a running
// core so that it is made again; the answer of the on-demand volume's check
// finds the transfer again by its key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/status/FolderState.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferError.h"
#include "core/status/TransferErrorKinds.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/MountedTestVolume.h"
#include "core/files/strategy/FuseVolume.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/PolicyJobs.h"
#include "jqv/PolicyStartIds.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/bencoding.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// std::nullopt leaves the key out altogether, so a test can tell a policy without a startId from
// one that sends 0.
BencodedDict JobWithStartId(std::optional<int64_t> startId) {
    BencodedDict job;
    job.InsertStringChecked("id", "job");
    if (startId) job.InsertInt64("startId", *startId);
    return job;
}

using testsupport::MountedTestVolume;

// The job list's client side, which the removal of a transfer never calls.
class IdleJobHost final : public PolicyJobHost {
public:
    const char* JobLogState() const override { return "CONNECTED"; }
    int64_t JobLogPolicyId() const override { return 2; }
    HistoryReporter* JobHistoryReporter() const override { return nullptr; }
    void ReportJobError(const std::shared_ptr<FolderKey>&, SYNC_ERROR, const std::string&) override {}
    void ReportJobStatus(const std::shared_ptr<FolderKey>&, const std::string&) override {}
    // The host exists because PolicyJobs takes one; should a dispatch reach it after all, it
    // answers with failure instead of a made job.
    int ProcessSyncFolder(const std::shared_ptr<PolicyJobEntry>&, int) override { return kJobFailed; }
    int ProcessTransferJob(const std::shared_ptr<PolicyJobEntry>&, const BencodedDict*) override { return kJobFailed; }
    int ProcessWorkflowJob(const std::shared_ptr<FolderKey>&, const BencodedDict&) override { return kJobFailed; }
    bool ApplyWorkflowTransfer(const std::shared_ptr<FolderKey>&, const BencodedDict&) override { return false; }
};

// Follows a start id through PolicyStartIds on real transfers of a running core. Apply goes
// through ProcessTransferStartId, which returns true when it has taken the transfer out.
// OnAppsChecked, the answer to a volume check, can remove it too and then passes the last policy
// to the second callback, which stores it in applied_. InCore, jobMap and the log show the result.
class PolicyStartIdsTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        StartCore();
        // The three keys let a test see which parts of the last policy survive when it is applied
        // again.
        last_.InsertInt64("policy_id", 2);
        last_.InsertList("tags");
        last_.InsertList("items");
    }

    // A folder made as the console's folder code makes it, with its startId.
    BaseTransfer* AddFolder(const std::string& name, int64_t startId, const std::string& mountPath = "") {
        const std::string path = data_.path() + "/" + name;
        std::filesystem::create_directories(path);
        AddTransferParams params;
        params.path = path;
        if (!mountPath.empty()) {
            params.secondPath = mountPath;
            params.selectiveSync = true;
        }
        params.secret = GenerateSyncSecret();
        params.name = name;
        params.force = true;
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] {
            BaseTransfer* made = core_->AddTransfer(params, error, nullptr, nullptr);
            // Set under the same lock as the creation, so no other holder of the core lock meets
            // the folder without its start id.
            if (made != nullptr) made->SetJobStartId(startId);
            return made;
        });
        EXPECT_NE(folder, nullptr) << error.message;
        return folder;
    }
    bool WaitLoaded(BaseTransfer* transfer) {
        // The lock is taken anew for each try and is free in between, so that code which needs it
        // can go on loading. A transfer without a controller counts as not loaded.
        return WaitTicking([&] {
            return Locked([&] {
                const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
                return fc != nullptr && fc->AreFilesLoaded();
            });
        });
    }
    // A job of the kind on a directory of its own, registered in the core.
    BaseTransfer* AddJob(int jobType, const std::string& name, int64_t startId, uint8_t seed) {
        const std::string path = data_.path() + "/" + name;
        std::filesystem::create_directories(path);
        BaseTransfer::MCInfo info;
        // One seed serves as jid, jrid and source of the folder key; callers give each job its own
        // (40, 41, 42) so that no two share a key.
        info.jid = seed;
        info.jrid = seed;
        info.startId = startId;
        JobCreationParams params;
        params.runContext = core_->GetRunContext();
        params.jobType = jobType;
        params.folderKey = testsupport::TestFolderKey(seed, testsupport::CountingPeer(seed));
        params.path = path;
        params.mcInfo = &info;
        CoreLockGuard lock;
        TransferJob* job = TransferJob::Create(params);
        EXPECT_NE(job, nullptr);
        if (job != nullptr) core_->AddLoadedJob(job);
        return job;
    }
    // Compares addresses and never looks into the transfer, so it may be asked about one that has
    // been removed.
    bool InCore(BaseTransfer* transfer) {
        return Locked([&] {
            const auto& all = core_->GetTransfers();
            return std::find(all.begin(), all.end(), transfer) != all.end();
        });
    }
    bool Apply(BaseTransfer* transfer, std::optional<int64_t> startId) {
        CoreLockGuard lock;
        return startIds_.ProcessTransferStartId(transfer, JobWithStartId(startId));
    }
    // Takes all new log texts, not only the matching ones. A line that is not asked for in this
    // call is gone for the next.
    std::vector<std::string> LogLines(const std::string& text) {
        std::vector<std::string> lines;
        for (std::string& line : TakeNewLogTexts())
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    }

    testsupport::TempDir data_{"policy_start_ids_"};
    BencodedDict last_;
    bool hasLast_ = true;
    std::vector<BencodedDict> applied_;
    IdleJobHost host_;
    PolicyJobs jobs_{host_};
    // Declared last, so it is built after and destroyed before the members that its callbacks
    // read. Setting hasLast_ to false makes the first callback answer null, as for a client
    // without a last policy.
    PolicyStartIds startIds_{jobs_, this, [this]() -> const BencodedDict* { return hasLast_ ? &last_ : nullptr; },
                             [this](const BencodedDict& policy) { applied_.push_back(policy); }};
};

TEST_F(PolicyStartIdsTest, OnlyALargerStartIdRemovesTheFolderAndTheRemadeOneStays) {
    BaseTransfer* folder = AddFolder("Docs", 5);
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(WaitLoaded(folder));
    EXPECT_FALSE(Apply(nullptr, 6));

    struct Case {
        const char* what;
        std::optional<int64_t> startId;
    };
    // Each of these is held against the folder's 5 and none is larger, so the folder stays; 6 is
    // then the first that removes it.
    const Case unchanged[] = {{"absent", std::nullopt}, {"zero", 0}, {"equal", 5}, {"older", 4}, {"negative", -1}};
    for (const Case& c : unchanged) {
        EXPECT_FALSE(Apply(folder, c.startId)) << c.what;
        EXPECT_TRUE(InCore(folder)) << c.what;
    }

    // Its job id lets go of it with it.
    jobs_.jobMap["job"] = folder;
    jobs_.jobMap["other"] = nullptr;
    EXPECT_TRUE(Apply(folder, 6));
    EXPECT_FALSE(InCore(folder));
    EXPECT_EQ(jobs_.jobMap.count("job"), 0u);
    EXPECT_EQ(jobs_.jobMap.count("other"), 1u);
    EXPECT_THAT(LogLines("will be recreated"), ElementsAre(::testing::HasSubstr("transfer Docs[")));

    // The caller makes it anew with the policy's startId: the same policy
    // again leaves it alone.
    ASSERT_TRUE(WaitForRetiredControllers());
    // Uses the directory of the removed folder again, hence the wait for the retired controllers
    // first. It carries the policy's 6, and 6 is not larger than 6.
    BaseTransfer* remade = AddFolder("Docs", 6);
    ASSERT_NE(remade, nullptr);
    ASSERT_TRUE(WaitLoaded(remade));
    EXPECT_FALSE(Apply(remade, 6));
    EXPECT_TRUE(InCore(remade));
    // Removal through ProcessTransferStartId leaves the re-creation to its caller; unlike the
    // answer of a volume check, it applies no policy itself.
    EXPECT_THAT(applied_, IsEmpty());
}

TEST_F(PolicyStartIdsTest, OnlyScriptOnlyAndExpiredJobsAreRemadeWithoutALoadedController) {
    BaseTransfer* script = AddJob(TransferJob::kScriptOnlyJob, "script", 1, 40);
    BaseTransfer* expired = AddJob(TransferJob::kSlaveJob, "expired", 1, 41);
    // Made with the same job type as expired; the state set below is what sets the two apart and
    // decides their different results.
    BaseTransfer* waiting = AddJob(TransferJob::kSlaveJob, "waiting", 1, 42);
    ASSERT_NE(script, nullptr);
    ASSERT_NE(expired, nullptr);
    ASSERT_NE(waiting, nullptr);
    {
        CoreLockGuard lock;
        for (BaseTransfer* job : {script, expired, waiting}) {
            const std::shared_ptr<SyncFilesController> fc = job->GetFilesController();
            ASSERT_TRUE(fc == nullptr || !fc->AreFilesLoaded()) << job->GetName();
        }
        static_cast<TransferJob*>(expired)->SetState(JobState::EXPIRED);
    }
    TakeNewLogTexts();

    // 2 is larger than the job's 1, so the refusal comes from the controller that is not loaded
    // and not from the start id.
    EXPECT_FALSE(Apply(waiting, 2));
    EXPECT_TRUE(InCore(waiting));
    EXPECT_EQ(LogLines("will not be recreated, bcs fc isn't loaded").size(), 1u);

    EXPECT_TRUE(Apply(script, 2));
    EXPECT_FALSE(InCore(script));
    EXPECT_TRUE(Apply(expired, 2));
    EXPECT_FALSE(InCore(expired));
}

TEST_F(PolicyStartIdsTest, TheVolumeCheckAnswerFindsTheFolderByItsKey) {
    BaseTransfer* busy = AddFolder("Busy", 1);
    BaseTransfer* free = AddFolder("Free", 1);
    BaseTransfer* gone = AddFolder("Gone", 1);
    ASSERT_TRUE(busy != nullptr && free != nullptr && gone != nullptr);
    ASSERT_TRUE(WaitLoaded(busy) && WaitLoaded(free) && WaitLoaded(gone));
    // The keys are read while all three transfers live. An answer may come after its transfer is
    // gone, and then the key, not the pointer, has to show it.
    const uint64_t busyKey = Locked([&] { return busy->GetKey(); });
    const uint64_t freeKey = Locked([&] { return free->GetKey(); });
    const uint64_t goneKey = Locked([&] { return gone->GetKey(); });
    const std::string mount = data_.path() + "/mnt";

    // Removed by other means before the answer came: only logged, and the
    // old pointer is never used.
    ASSERT_TRUE(Locked([&] { return core_->DeactivateTransfer(gone, false); }));
    ASSERT_TRUE(WaitForRetiredControllers());
    TakeNewLogTexts();
    // The list is empty and complete, which would otherwise remove the folder and apply the policy
    // again; the key that is no longer found stops it.
    Locked([&] { startIds_.OnAppsChecked(goneKey, gone, mount, {}, true); return 0; });
    EXPECT_EQ(LogLines("- already deleted").size(), 1u);

    // An incomplete list decides nothing.
    Locked([&] { startIds_.OnAppsChecked(busyKey, busy, mount, {{17, "/usr/bin/editor"}}, false); return 0; });
    EXPECT_EQ(LogLines("can't get apps preventing recreation").size(), 1u);
    EXPECT_TRUE(InCore(busy));

    // An application holds the volume: the folder keeps running and shows
    // which one.
    Locked([&] {
        // Two entries, 17 and 18, with the same path: the error below names the application once.
        startIds_.OnAppsChecked(busyKey, busy, mount, {{17, "/usr/bin/editor"}, {18, "/usr/bin/editor"}}, true);
        return 0;
    });
    EXPECT_TRUE(InCore(busy));
    EXPECT_TRUE(Locked([&] { return busy->GetFolderState()->HasErrorCode(SE_FUSE_APPS_PREVENT_UNMOUNT); }));
    // The code is expected at once, while the error to show may take some ticks, so it is polled.
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            return busy->GetFolderState()->FindShownError(kErrorScopeOnDemandVolume, SE_FUSE_APPS_PREVENT_UNMOUNT) !=
                   nullptr;
        });
    }));
    const auto error = std::dynamic_pointer_cast<TransferErrorFuseRestart>(Locked([&] {
        return busy->GetFolderState()->FindShownError(kErrorScopeOnDemandVolume, SE_FUSE_APPS_PREVENT_UNMOUNT);
    }));
    ASSERT_NE(error, nullptr);
    EXPECT_THAT(error->GetApps(), ElementsAre("/usr/bin/editor"));
    EXPECT_THAT(applied_, IsEmpty());

    // The volume is free: removed, and the last policy applied again
    // without its "tags".
    jobs_.jobMap["free"] = free;
    Locked([&] { startIds_.OnAppsChecked(freeKey, free, mount, {}, true); return 0; });
    EXPECT_FALSE(InCore(free));
    EXPECT_EQ(jobs_.jobMap.count("free"), 0u);
    EXPECT_EQ(LogLines("Reapplying policy").size(), 1u);
    ASSERT_EQ(applied_.size(), 1u);
    // The policy applied is a copy of last_ without this key; last_ itself keeps its "tags", as
    // the last of these checks shows.
    EXPECT_EQ(applied_[0].Get("tags"), nullptr);
    EXPECT_EQ(applied_[0].GetInt64("policy_id", 0), 2);
    EXPECT_NE(applied_[0].Get("items"), nullptr);
    EXPECT_NE(last_.Get("tags"), nullptr);

    // Without a last policy nothing is applied.
    hasLast_ = false;
    // The same folder that an application held before: with an empty, complete list it now goes,
    // and the count of applied policies stays at 1.
    Locked([&] { startIds_.OnAppsChecked(busyKey, busy, mount, {}, true); return 0; });
    EXPECT_FALSE(InCore(busy));
    EXPECT_EQ(applied_.size(), 1u);
}

TEST_F(PolicyStartIdsTest, AnOnDemandFolderWaitsForTheVolumeCheckUnlessForced) {
    FuseVolume::SetMaker([](SyncFilesController*, const std::string& path, std::weak_ptr<ErrorHandler>) {
        return std::make_shared<MountedTestVolume>(path);
    });
    // The maker is shared by the whole process; the destructor clears it on every way out, also
    // when an ASSERT returns early.
    struct MakerReset {
        ~MakerReset() { FuseVolume::SetMaker({}); }
    } makerReset;
    struct Check {
        PolicyStartIds::AppsDone done;
        std::string mountPath;
    };
    std::vector<Check> checks;
    std::vector<BencodedDict> applied;
    BencodedDict last;
    // An object of its own instead of startIds_, so that the test can destroy it while a check is
    // open. The last callback stands for starting a check: it keeps done, and the test decides
    // when the answer comes.
    auto startIds = std::make_unique<PolicyStartIds>(
        jobs_, this, [&]() -> const BencodedDict* { return &last; },
        [&](const BencodedDict& policy) { applied.push_back(policy); },
        [&](PolicyStartIds::AppsDone done, const std::string& mountPath) {
            checks.push_back({std::move(done), mountPath});
        });
    const std::string mount = data_.path() + "/mnt";
    // Files as placeholders of a selective folder: served through a volume.
    Locked([&] { return core_->GetRunContext()->settings->Set<bool>(tsid::system_native_placeholders, true); });
    BaseTransfer* folder = AddFolder("Cloud", 1, mount);
    // The setting was on just long enough for AddFolder; IsFuse below shows that the folder keeps
    // the volume it was made with.
    Locked([&] { return core_->GetRunContext()->settings->Reset(tsid::system_native_placeholders); });
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(WaitLoaded(folder));
    ASSERT_TRUE(Locked([&] { return folder->GetFilesController()->GetStrategy()->IsFuse(); }));
    // Reads startIds at each call, so it works with the second object too, but it must not be
    // called between the reset and the new one.
    const auto apply = [&](BencodedDict job) {
        CoreLockGuard lock;
        return startIds->ProcessTransferStartId(folder, job);
    };

    // The check starts for the mount point; the folder keeps running.
    EXPECT_FALSE(apply(JobWithStartId(2)));
    EXPECT_TRUE(InCore(folder));
    EXPECT_THAT(LogLines("will be recreated"), ElementsAre(::testing::HasSubstr("async = 1")));
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].mountPath, mount);

    // An application holds the volume: the folder names it and keeps
    // running, and the same policy starts another check.
    Locked([&] { checks[0].done({{5, "/usr/bin/viewer"}}, true); return 0; });
    EXPECT_TRUE(InCore(folder));
    EXPECT_TRUE(Locked([&] { return folder->GetFolderState()->HasErrorCode(SE_FUSE_APPS_PREVENT_UNMOUNT); }));
    // The folder still has start id 1, so 2 is again larger; the first check has been answered and
    // does not block a second.
    EXPECT_FALSE(apply(JobWithStartId(2)));
    ASSERT_EQ(checks.size(), 2u);

    // An answer after its starter is gone does nothing.
    startIds.reset();
    // An empty, complete list would remove the folder if the object still lived.
    Locked([&] { checks[1].done({}, true); return 0; });
    EXPECT_TRUE(InCore(folder));
    EXPECT_THAT(applied, IsEmpty());

    // "force_restart": removed at once, no check.
    startIds = std::make_unique<PolicyStartIds>(jobs_, this, nullptr, nullptr, [&](PolicyStartIds::AppsDone done,
                                                                               const std::string& mountPath) {
        // A check started by this object would become a third entry; the count of 2 at the end
        // rules that out.
        checks.push_back({std::move(done), mountPath});
    });
    BencodedDict forced = JobWithStartId(2);
    forced.InsertBool("force_restart", true);
    EXPECT_TRUE(apply(forced));
    EXPECT_FALSE(InCore(folder));
    EXPECT_EQ(checks.size(), 2u);
    // The retired controllers finish before makerReset clears the maker and the fixture tears the
    // core down.
    ASSERT_TRUE(WaitForRetiredControllers());
}

}  // namespace
