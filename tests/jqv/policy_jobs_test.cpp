// The console's job list: entries and their paths, the dispatch of a policy's
// jobs by type with the pending list and its announcements, the folder key
// of a job with the console's tokens, the transfer bound to a job id, and the
// once-a-minute memory of a job's failures in the history.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "errors/SyncErrors.h"
#include "events/PendingJob.h"
#include "events/SyncCoreListener.h"
#include "settings/GlobalSettingsValues.h"
#include "crypto/AppSecrets.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "crypto/SyncSecret.h"
#include "jqv/HistoryEventHandler.h"
#include "jqv/HistoryReporter.h"
#include "jqv/PolicyJobs.h"
#include "jqv/PolicyPreparation.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string NewJobSecret() { return std::string(GenerateSyncSecret().GetUnprotected()); }

BencodedDict PolicyJob(const std::string& type, const std::string& id, const std::string& secret, const std::string& path,
                 const std::string& name = "job") {
    BencodedDict job;
    job.InsertStringChecked("type", type);
    job.InsertStringChecked("id", id);
    job.InsertStringChecked("secret", secret);
    job.InsertStringChecked("name", name);
    if (!path.empty()) job.InsertStringChecked("path", path);
    job.InsertInt64("jid", 7);
    job.InsertInt64("jrid", 9);
    // As the stored policy holds it.
    EncryptSecretEntry(job);
    return job;
}

// The management client's side as the job list sees it: each handler answers
// from a script of results per job name and records what it was given.
class ScriptedJobHost final : public PolicyJobHost {
public:
    const char* JobLogState() const override { return "CONNECTED"; }
    int64_t JobLogPolicyId() const override { return 2; }
    HistoryReporter* JobHistoryReporter() const override { return reporter; }
    void ReportJobError(const std::shared_ptr<FolderKey>&, SYNC_ERROR, const std::string&) override {}
    void ReportJobStatus(const std::shared_ptr<FolderKey>&, const std::string&) override {}

    int ProcessSyncFolder(const std::shared_ptr<PolicyJobEntry>& entry, int folderClass) override {
        calls.push_back("folder:" + entry->name + ":" + std::to_string(folderClass) + ":" + entry->path);
        return Next(entry->name);
    }
    int ProcessTransferJob(const std::shared_ptr<PolicyJobEntry>& entry, const BencodedDict* scripts) override {
        calls.push_back("transfer:" + entry->name + (scripts != nullptr ? ":scripts" : ""));
        return Next(entry->name);
    }
    int ProcessWorkflowJob(const std::shared_ptr<FolderKey>&, const BencodedDict& job) override {
        calls.push_back("workflowJob:" + job.GetStringCopy("name"));
        return Next(job.GetStringCopy("name"));
    }
    bool ApplyWorkflowTransfer(const std::shared_ptr<FolderKey>&, const BencodedDict& job) override {
        calls.push_back("workflowTransfer:" + job.GetStringCopy("name"));
        return Next(job.GetStringCopy("name")) != 0;
    }

    // The result given for the name at each call; the last one repeats.
    std::map<std::string, std::deque<int>> results;
    std::vector<std::string> calls;
    HistoryReporter* reporter = nullptr;

private:
    int Next(const std::string& name) {
        std::deque<int>& queue = results[name];
        if (queue.empty()) return kJobUpToDate;
        const int r = queue.front();
        if (queue.size() > 1) queue.pop_front();
        return r;
    }
};

// What the web UI is told, announcement by announcement.
class PendingJobsRecorder final : public SyncCoreListener {
public:
    void OnPendingJobsChanged(const std::vector<PendingJob>& jobs) override {
        std::vector<std::string> names;
        for (const PendingJob& job : jobs) names.push_back(job.name + "@" + job.path);
        announcements.push_back(names);
        last = jobs;
    }
    std::vector<std::vector<std::string>> announcements;
    std::vector<PendingJob> last;
};

class PolicyJobsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SyncManager::AddListener(CoreListener{&recorder_, "pending jobs recorder"})); }
    void TearDown() override { SyncManager::RemoveListener(&recorder_); }

    // A policy's job as an element of the list: its entry made from the dictionary,
    // or the pending entry of the same share and type taken over.
    // With borrow the entry refers to the job, as the client's entries refer
    // to the policy they are applied from.
    std::pair<ByteVector, std::shared_ptr<PolicyJobEntry>> Element(const BencodedDict& job, bool borrow = false) {
        std::shared_ptr<FolderKey> key = jobs_.MakeFolderKey(job, 0, nullptr);
        const std::string type = job.GetStringCopy("type");
        EXPECT_NE(key, nullptr);
        if (key == nullptr) return {ByteVector(), std::make_shared<PolicyJobEntry>(type, job, nullptr, borrow)};
        ByteVector shareId = key->secret->GetShareID();
        for (const auto& [id, entry] : jobs_.GetPendingJobs()) {
            if (id == shareId && entry->type == type) {
                entry->UpdatePending(job, key, borrow);
                return {shareId, entry};
            }
        }
        return {shareId, std::make_shared<PolicyJobEntry>(type, job, key, borrow)};
    }
    int Process(const std::vector<BencodedDict>& jobs, const BencodedDict* scripts = nullptr) {
        PolicyJobList list;
        for (const BencodedDict& job : jobs) list.push_back(Element(job, true));
        CoreLockGuard lock;
        return jobs_.ProcessJobs(list, scripts);
    }
    std::vector<std::string> PendingNames() const {
        std::vector<std::string> names;
        for (const auto& [id, entry] : jobs_.GetPendingJobs()) names.push_back(entry->name);
        return names;
    }

    int64_t now_ = 1000000;
    ScriptedJobHost host_;
    PolicyJobs jobs_{host_, [this] { return now_; }};
    PendingJobsRecorder recorder_;
};

TEST_F(PolicyJobsTest, AnEntryKeepsThePathTheUserChoseWhileThePolicyKeepsItsOwn) {
    const std::string secret = NewJobSecret();
    std::shared_ptr<FolderKey> key = FolderKey::Create(secret, 1);
    PolicyJobEntry entry("sync", PolicyJob("sync", "a", secret, "%USERDEFINED%", "Docs"), key);
    EXPECT_EQ(entry.path, "%USERDEFINED%");
    EXPECT_EQ(entry.jid, 7);
    EXPECT_EQ(entry.jrid, 9);
    EXPECT_EQ(entry.name, "Docs");
    EXPECT_TRUE(entry.IsUserDefinedPath());
    EXPECT_TRUE(entry.force);
    EXPECT_FALSE(entry.changed);
    EXPECT_FALSE(entry.pending);

    entry.MarkPending();
    entry.SetError(SE_SM_DUPLICATE_FOLDER, "taken");
    entry.SetPath("/home/u/Docs");
    EXPECT_EQ(entry.errorCode, 0);
    EXPECT_EQ(entry.errorMessage, "");

    // The same policy path again: the user's choice stays, and so does pending.
    entry.Update(PolicyJob("sync", "a", secret, "%USERDEFINED%", "Docs 2"), key);
    EXPECT_EQ(entry.path, "/home/u/Docs");
    EXPECT_EQ(entry.name, "Docs 2");
    EXPECT_TRUE(entry.pending);

    // A new policy path replaces it and ends the wait for the user.
    entry.Update(PolicyJob("sync", "a", secret, "/srv/Docs", "Docs 2"), key);
    EXPECT_EQ(entry.path, "/srv/Docs");
    EXPECT_EQ(entry.policyPath, "/srv/Docs");
    EXPECT_FALSE(entry.pending);
    EXPECT_FALSE(entry.IsUserDefinedPath());
}

TEST_F(PolicyJobsTest, SettingAnErrorMarksTheEntryChangedOnlyForNews) {
    std::shared_ptr<FolderKey> key = FolderKey::Create(NewJobSecret(), 1);
    PolicyJobEntry entry("sync", BencodedDict(), key);
    struct Step {
        SYNC_ERROR code;
        std::string text;
        SYNC_ERROR wantCode;
        std::string wantMessage;
        bool wantChanged;
    };
    const std::string duplicate = SyncErrorMessage(SE_SM_DUPLICATE_FOLDER);
    const Step steps[] = {
        {SE_SM_DUPLICATE_FOLDER, "", SE_SM_DUPLICATE_FOLDER, duplicate, true},     // the code's own message
        {SE_SM_DUPLICATE_FOLDER, "", SE_SM_DUPLICATE_FOLDER, duplicate, false},    // same code, no text: no news
        {SE_SM_DUPLICATE_FOLDER, duplicate, SE_SM_DUPLICATE_FOLDER, duplicate, false},  // same text
        {SE_SM_DUPLICATE_FOLDER, "other job", SE_SM_DUPLICATE_FOLDER, "other job", true},
        {0, "", 0, "", false},  // cleared without news
    };
    for (const Step& step : steps) {
        entry.ClearChanged();
        entry.SetError(step.code, step.text);
        EXPECT_EQ(entry.errorCode, step.wantCode) << step.text;
        EXPECT_EQ(entry.errorMessage, step.wantMessage) << step.text;
        EXPECT_EQ(entry.changed, step.wantChanged) << step.text;
    }
}

TEST_F(PolicyJobsTest, OnlyATransferWithAWritingKeyIsAReadWriteTransfer) {
    const std::string secret = NewJobSecret();
    const std::string readOnly = CreateSyncSecret(secret)->GetReadOnlyFullStringPlain();
    struct Case {
        const char* type;
        std::string secret;
        bool readWrite;
        bool script;
    };
    const Case cases[] = {
        {"transfer", secret, true, false},
        {"transfer", readOnly, false, false},
        {"script", secret, false, true},
        {"sync", secret, false, false},
    };
    for (const Case& c : cases) {
        PolicyJobEntry entry(c.type, BencodedDict(), FolderKey::Create(c.secret, 1));
        EXPECT_EQ(entry.IsReadWriteTransfer(), c.readWrite) << c.type;
        EXPECT_EQ(entry.IsScript(), c.script) << c.type;
    }
}

TEST_F(PolicyJobsTest, EachTypeGoesToItsHandlerAndTheResultsAreOred) {
    BencodedDict scripts;
    scripts.InsertDict("post");
    host_.results["F"] = {kJobFailed};
    host_.results["W"] = {kJobNothing};
    host_.results["R"] = {0};  // the dispatcher refuses
    host_.results["P"] = {kJobPostponed};
    const int result = Process({PolicyJob("sync", "1", NewJobSecret(), "/a", "S"), PolicyJob("storage", "2", NewJobSecret(), "/b", "F"),
                                PolicyJob("cache", "3", NewJobSecret(), "/c", "C"), PolicyJob("hybrid", "4", NewJobSecret(), "/d", "H"),
                                PolicyJob("transfer", "5", NewJobSecret(), "/e", "T"), PolicyJob("script", "6", NewJobSecret(), "", "X"),
                                PolicyJob("workflowJob", "7", NewJobSecret(), "", "W"),
                                PolicyJob("workflowTransfer", "8", NewJobSecret(), "", "R"),
                                PolicyJob("backup", "9", NewJobSecret(), "/f", "U"), PolicyJob("sync", "10", NewJobSecret(), "/g", "P")},
                               &scripts);
    // Postponed adds nothing; an unknown type is skipped.
    EXPECT_EQ(result, kJobFailed | kJobUpToDate);
    EXPECT_THAT(host_.calls,
                ElementsAre("folder:S:0:/a", "folder:F:0:/b", "folder:C:0:/c", "folder:H:0:/d", "transfer:T:scripts",
                            "transfer:X:scripts", "workflowJob:W", "workflowTransfer:R", "folder:P:0:/g"));
    EXPECT_THAT(PendingNames(), ElementsAre("P"));
}

TEST_F(PolicyJobsTest, NothingToDoAnnouncesNothingAndAnEmptyPendingListIsUpToDate) {
    EXPECT_EQ(Process({}), kJobNothing);
    BencodedDict lastPolicy;
    CoreLockGuard lock;
    EXPECT_EQ(jobs_.ReapplyPendingJobs(lastPolicy), kJobUpToDate);
    EXPECT_THAT(host_.calls, IsEmpty());
    EXPECT_THAT(recorder_.announcements, IsEmpty());
}

TEST_F(PolicyJobsTest, APendingEntryIsAnnouncedOnceAndLeavesWhenThePolicyMovesIt) {
    const std::string secret = NewJobSecret();
    host_.results["Docs"] = {kJobPostponed, kJobPostponed, kJobUpToDate};

    // Postponed twice: pending, told to the user interface once.
    EXPECT_EQ(Process({PolicyJob("sync", "a", secret, "%USERDEFINED%", "Docs")}), kJobNothing);
    EXPECT_EQ(Process({PolicyJob("sync", "a", secret, "%USERDEFINED%", "Docs")}), kJobNothing);
    EXPECT_THAT(recorder_.announcements, ElementsAre(ElementsAre("Docs@%USERDEFINED%")));
    ASSERT_EQ(recorder_.last.size(), 1u);
    EXPECT_EQ(recorder_.last[0].shareId, FolderKey::Create(secret, 1)->GetIdHex());
    EXPECT_EQ(recorder_.last[0].type, "sync");
    EXPECT_THAT(PendingNames(), ElementsAre("Docs"));
    const std::shared_ptr<PolicyJobEntry> entry = jobs_.GetPendingJobs()[0].second;
    EXPECT_TRUE(entry->pending);

    // The policy gives it a path of its own: no longer pending, made, gone
    // from the list.
    EXPECT_EQ(Process({PolicyJob("sync", "a", secret, "/srv/Docs", "Docs")}), kJobUpToDate);
    EXPECT_FALSE(entry->pending);
    EXPECT_THAT(PendingNames(), IsEmpty());
    EXPECT_EQ(host_.calls.back(), "folder:Docs:0:/srv/Docs");
    EXPECT_EQ(recorder_.announcements.size(), 1u);

    // A changed entry is told again; all = true tells every pending entry.
    host_.results["Docs"] = {kJobPostponed};
    Process({PolicyJob("sync", "a", secret, "%USERDEFINED%", "Docs")});
    EXPECT_EQ(recorder_.announcements.size(), 2u);
    CoreLockGuard lock;
    jobs_.AnnouncePendingJobs(false);
    EXPECT_EQ(recorder_.announcements.size(), 2u);
    jobs_.AnnouncePendingJobs(true);
    EXPECT_EQ(recorder_.announcements.size(), 3u);
}

TEST_F(PolicyJobsTest, ThePathTheUserSetIsUsedAndKeptWhenThePolicyComesAgain) {
    const std::string secret = NewJobSecret();
    BencodedDict scripts;
    scripts.InsertDict("post");
    BencodedDict lastPolicy;
    lastPolicy.Insert("scripts", scripts);
    host_.results["Docs"] = {kJobPostponed, kJobFailed};
    Process({PolicyJob("sync", "a", secret, "%USERDEFINED%", "Docs")});
    ASSERT_THAT(PendingNames(), ElementsAre("Docs"));

    // The web UI's order: the entry, its path, then the pending jobs again.
    const std::shared_ptr<PolicyJobEntry> entry = jobs_.GetPendingJobs()[0].second;
    entry->SetPath("/home/u/Docs");
    entry->force = false;
    {
        CoreLockGuard lock;
        EXPECT_EQ(jobs_.ReapplyPendingJobs(lastPolicy), kJobFailed);
    }
    EXPECT_EQ(host_.calls.back(), "folder:Docs:0:/home/u/Docs");

    // Before the job could be made the policy arrives again with its
    // "%USERDEFINED%": the user's path stays in force.
    Process({PolicyJob("sync", "a", secret, "%USERDEFINED%", "Docs")});
    EXPECT_EQ(host_.calls.back(), "folder:Docs:0:/home/u/Docs");
    EXPECT_EQ(entry->path, "/home/u/Docs");
    EXPECT_THAT(PendingNames(), ElementsAre("Docs"));
}

TEST_F(PolicyJobsTest, APendingEntryKeepsItsJobAfterThePolicyItCameFromIsGone) {
    const std::string secret = NewJobSecret();
    host_.results["Docs"] = {kJobPostponed, kJobFailed};
    {
        std::vector<BencodedDict> policy{PolicyJob("sync", "a", secret, "%USERDEFINED%", "Docs")};
        policy[0].InsertStringChecked("eventMeta", "m1");
        Process(policy);
        // The policy's own item, overwritten before it goes, as a new policy
        // replaces the stored one.
        policy[0].Erase("eventMeta");
        policy[0].InsertStringChecked("eventMeta", "changed");
    }
    ASSERT_THAT(PendingNames(), ElementsAre("Docs"));
    const std::shared_ptr<PolicyJobEntry> entry = jobs_.GetPendingJobs()[0].second;
    EXPECT_EQ(entry->Dict().GetStringCopy("eventMeta"), "m1");
    EXPECT_EQ(entry->Dict().GetStringCopy("id"), "a");

    entry->SetPath("/home/u/Docs");
    {
        CoreLockGuard lock;
        EXPECT_EQ(jobs_.ReapplyPendingJobs(BencodedDict()), kJobFailed);
    }
    EXPECT_EQ(host_.calls.back(), "folder:Docs:0:/home/u/Docs");
    EXPECT_EQ(entry->Dict().GetStringCopy("eventMeta"), "m1");
}

TEST_F(PolicyJobsTest, TwoPendingJobsOfOneShareKeepOnlyTheFirst) {
    const std::string secret = NewJobSecret();
    host_.results["first"] = {kJobPostponed};
    host_.results["second"] = {kJobPostponed};
    PolicyJobList list;
    list.push_back(Element(PolicyJob("sync", "a", secret, "%USERDEFINED%", "first")));
    list.push_back(Element(PolicyJob("sync", "b", secret, "%USERDEFINED%", "second")));
    {
        CoreLockGuard lock;
        jobs_.ProcessJobs(list, nullptr);
    }
    EXPECT_THAT(PendingNames(), ElementsAre("first"));
}

TEST_F(PolicyJobsTest, TheFolderKeyTakesTheFirstOfEqualTokensAndTheTwoLatest) {
    const std::string secret = NewJobSecret();
    BencodedDict job = PolicyJob("sync", "a", secret, "/a");
    BencodedList& tokens = job.InsertList("key_tokens");
    const auto addToken = [&](const std::string& value, int64_t from, int64_t to) {
        BencodedDict& token = tokens.AppendDict();
        token.InsertStringChecked("v", value);
        token.InsertInt64("from", from);
        token.InsertInt64("to", to);
    };
    addToken("old", 100, 400);
    addToken("first", 400, 900);
    addToken("second", 500, 900);  // same "to": dropped
    addToken("middle", 300, 600);
    tokens.Append(BencEntity());  // not a dictionary: skipped
    EncryptKeyTokens(job);  // as the stored policy holds them

    const int64_t ts = 5000;  // the console's clock; ours is now_
    std::shared_ptr<FolderKey> key = jobs_.MakeFolderKey(job, ts, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetHashingAlgo(), 1);
    EXPECT_EQ(key->newerToken.id, 900);
    EXPECT_EQ(key->olderToken.id, 600);
    EXPECT_EQ(key->newerToken.start, 400 + now_ - ts);
    EXPECT_EQ(key->newerToken.end, 900 + now_ - ts);

    // The token's key: SHA-256 of its text and the folder's encryption key,
    // as the other agent computes it.
    Sha2 sha;
    sha.Update("first", 5);
    const Secrets::Blob& encryption = key->secret->GetEncryptionKey();
    sha.Update(encryption.data(), encryption.size());
    uint8_t expected[KeyToken::kKeySize];
    sha.Final(expected, sizeof(expected));
    EXPECT_EQ(std::memcmp(key->newerToken.key, expected, sizeof(expected)), 0);
}

// A known settings master key for the process while the test runs.
class JobsMasterKey {
public:
    JobsMasterKey() : key_(32) {
        for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(i * 11 + 5);
        ByteVector digest(Sha2::kDigestSize);
        Sha2().Update(key_.data(), key_.size()).Final(digest.data(), digest.size());
        installed_ = GetAppSecrets().InstallKey(key_, digest);
    }
    ~JobsMasterKey() { GetAppSecrets().InstallKey(ByteVector(), ByteVector()); }
    bool installed() const { return installed_; }

private:
    ByteVector key_;
    bool installed_ = false;
};

TEST_F(PolicyJobsTest, AJobOfTheStoredPolicyGivesTheKeyOfItsPlainSecret) {
    JobsMasterKey masterKey;
    ASSERT_TRUE(masterKey.installed());
    const std::string secret = NewJobSecret();
    const BencodedDict job = PolicyJob("sync", "a", secret, "/a");
    ASSERT_NE(job.GetString("secret"), secret);

    std::shared_ptr<FolderKey> key = jobs_.MakeFolderKey(job, 0, nullptr);
    ASSERT_NE(key, nullptr);
    // Two agents with their own master keys reach the same share.
    EXPECT_EQ(key->GetIdHex(), FolderKey::Create(secret, 1)->GetIdHex());
    EXPECT_TRUE(key->IsSameFolder(secret));
}

TEST_F(PolicyJobsTest, TheHashingAlgorithmAndAnInvalidSecret) {
    BencodedDict job = PolicyJob("transfer", "a", NewJobSecret(), "/a");
    job.InsertDict("preferences").InsertInt("transfer_job_hashing_algo", 2);
    std::shared_ptr<FolderKey> key = jobs_.MakeFolderKey(job, 0, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetHashingAlgo(), 2);

    EXPECT_EQ(jobs_.MakeFolderKey(PolicyJob("sync", "b", "not a secret", "/b"), 0, nullptr), nullptr);
    EXPECT_EQ(jobs_.MakeFolderKey(BencodedDict(), 0, nullptr), nullptr);
}

// History events that reach the handler.
class JobFailureEvents final : public HistoryEventHandler {
public:
    void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) override {
        texts.push_back(event->text + "#" + std::to_string(transferId));
    }
    std::vector<std::string> texts;
};

TEST_F(PolicyJobsTest, AJobFailingEveryHalfMinuteIsReportedOnceAndAgainAfterAQuietMinute) {
    const uint8_t savedEnabled = g_coreSettings.enable_history_reporter;
    g_coreSettings.enable_history_reporter = 1;
    HistoryReporter reporter(nullptr);
    g_coreSettings.enable_history_reporter = savedEnabled;
    JobFailureEvents recorder;
    ASSERT_TRUE(reporter.AddHandler(&recorder));
    host_.reporter = &reporter;

    // The caller's rule: ask, then report or only remember. The client's
    // tick prunes the memory once a second.
    const auto fail = [&](const std::string& id, SYNC_ERROR code) {
        if (jobs_.ShouldReportFailure(id, code))
            jobs_.ReportJobFailureEvent(id, code, MakeHistoryEvent(8, kHistoryError, 1, id, "", ByteVector()));
        else
            jobs_.RememberReportedFailure(id, code);
    };
    const auto tickTo = [&](int64_t until) {
        while (now_ < until) {
            ++now_;
            jobs_.PruneReportedFailures();
        }
    };
    const int64_t start = now_;
    for (int64_t t = 0; t <= 180; t += 30) {
        tickTo(start + t);
        fail("job1", SE_FS_NO_FOLDER);
    }
    // Another code of the same job and another job are their own records.
    fail("job1", SE_SM_DUPLICATE_FOLDER);
    fail("job2", SE_FS_NO_FOLDER);
    EXPECT_THAT(recorder.texts, ElementsAre("job1#0", "job1#0", "job2#0"));

    tickTo(now_ + 61);
    EXPECT_THAT(jobs_.reportedFailures, IsEmpty());
    fail("job1", SE_FS_NO_FOLDER);
    EXPECT_EQ(recorder.texts.size(), 4u);

    // Without the tick's pruning the rule holds as well.
    now_ += 61;
    EXPECT_TRUE(jobs_.ShouldReportFailure("job1", SE_FS_NO_FOLDER));
    // Nothing is remembered without a code or an id.
    jobs_.RememberReportedFailure("", SE_FS_NO_FOLDER);
    jobs_.RememberReportedFailure("job3", 0);
    EXPECT_EQ(jobs_.reportedFailures.count(""), 0u);
    EXPECT_EQ(jobs_.reportedFailures.count("job3"), 0u);
    reporter.RemoveHandler(&recorder);
}

// A job id bound to a real folder of a running core.
class PolicyJobTransferTest : public CoreFoldersFixture {
protected:
    testsupport::TempDir data_{"policy_job_transfer_"};
};

TEST_F(PolicyJobTransferTest, AJobIdBoundToATransferOfAnotherKindIsRefused) {
    auto config = std::make_shared<SyncConfig>();
    SyncConfig::SharedFolder shared;
    shared.dir = data_.path();
    shared.secret = GenerateSyncSecret();
    shared.search_lan = false;
    config->shared_folders.push_back(shared);
    StartCore(config);
    ScriptedJobHost host;
    PolicyJobs jobs(host);
    CoreLockGuard lock;
    ASSERT_EQ(core_->GetTransfers().size(), 1u);
    BaseTransfer* folder = core_->GetTransfers().front();
    jobs.jobMap["bound"] = folder;
    jobs.jobMap["empty"] = nullptr;

    struct Case {
        const char* id;
        int kind;
        bool ok;
        BaseTransfer* transfer;
    };
    const Case cases[] = {
        {"bound", BaseTransfer::kSyncFolderKind, true, folder},
        {"bound", BaseTransfer::kTransferJobKind, false, nullptr},
        {"bound", BaseTransfer::kRemoteFunctionJobKind, false, nullptr},
        {"empty", BaseTransfer::kTransferJobKind, true, nullptr},
        {"unknown", BaseTransfer::kSyncFolderKind, true, nullptr},
        {"", BaseTransfer::kSyncFolderKind, true, nullptr},
    };
    for (const Case& c : cases) {
        BencodedDict job;
        if (*c.id != '\0') job.InsertStringChecked("id", c.id);
        BaseTransfer* found = folder;
        std::string id = "stale";
        EXPECT_EQ(jobs.FindJobTransfer(job, c.kind, found, id), c.ok) << c.id << " " << c.kind;
        EXPECT_EQ(found, c.transfer) << c.id << " " << c.kind;
        EXPECT_EQ(id, c.id);
    }
}

}  // namespace
