#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/base/RunContext.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/HistoryEventHandler.h"
#include "jqv/HistoryReporter.h"
#include "jqv/PolicyFolders.h"
#include "jqv/PolicyJobs.h"
#include "jqv/PolicyPreparation.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "util/path/FolderPathMacros.h"
#include "util/process/ProcessState.h"

namespace {

// ---- Path rules

TEST(PolicyFolderPaths, CacheFolderPath) {
    struct Case {
        const char* prefix;
        const char* name;
        const char* mount;
        const char* expected;
    };
    const Case cases[] = {
        {"/cache", "Docs", "/Users/u/Docs", "/cache/Docs/Docs"},
        {"/cache", "", "/Users/u/Docs", "/cache/Docs"},
        {"/", "Docs", "/m/M", "/Docs/M"},
        {"\\\\srv\\c", "Docs", "/m/M", "\\\\srv\\c\\Docs\\M"},
        {"\\", "", "/m/M", "\\M"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BuildCacheFolderPath(c.prefix, c.name, c.mount), c.expected) << c.prefix << " " << c.name;
}

TEST(PolicyFolderPaths, OnlyOneComponentNames) {
    const std::pair<std::string, bool> cases[] = {
        {"Docs", true},       {"", true},           {"a.b", true},       {"..x", true},
        {".", false},         {"..", false},        {"../x", false},     {"/etc", false},
        {"a/b", false},       {"a\\b", false},      {"..\\x", false},    {std::string("a\0b", 3), false},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(IsSafeJobName(name), safe) << name;
}

// The folders storage location the process's settings give; the test sets it.
std::string g_policyFoldersStorage;

std::string ReadPolicyFoldersStorage() { return g_policyFoldersStorage; }

std::string ReadPolicyFoldersMacro(PathMacroSetting setting) {
    return setting == PathMacroSetting::FoldersStoragePath ? g_policyFoldersStorage : std::string();
}

TEST(PolicyFolderPaths, InsideFoldersStorage) {
    SetFoldersStoragePathReader(ReadPolicyFoldersStorage);
    SetPathMacroSettingReader(ReadPolicyFoldersMacro);
    const std::pair<const char*, bool> cases[] = {
        {"/srv/folders", true},     {"/srv/folders/", true},       {"/srv/folders/a/b", true},
        {"/srv/folders2", false},   {"/srv/folders/../x", false},  {"/srv", false},
        {"", false},                {"%FOLDERS_STORAGE%/a", true}, {"/srv/./folders/a", true},
    };
    g_policyFoldersStorage = "/srv/folders";
    for (const auto& [path, inside] : cases) EXPECT_EQ(IsInsideFoldersStorage(path), inside) << path;
    g_policyFoldersStorage.clear();
    EXPECT_FALSE(IsInsideFoldersStorage("/srv/folders/a"));
    SetFoldersStoragePathReader(nullptr);
    SetPathMacroSettingReader(nullptr);
}

// ---- Folders made by the real core

// The console side of the client: what it is told, kept for the test.
class FolderJobsHost final : public PolicyJobHost {
public:
    struct Report {
        std::string shareId;
        SYNC_ERROR code;
        std::string text;
    };

    const char* JobLogState() const override { return "CONNECTED"; }
    int64_t JobLogPolicyId() const override { return 2; }
    HistoryReporter* JobHistoryReporter() const override { return reporter; }
    void ReportJobError(const std::shared_ptr<FolderKey>& key, SYNC_ERROR code, const std::string& text) override {
        errors.push_back({key != nullptr ? key->GetIdHex() : std::string(), code, text});
    }
    void ReportJobStatus(const std::shared_ptr<FolderKey>& key, const std::string& status) override {
        statuses.push_back((key != nullptr ? key->GetIdHex() : std::string()) + " " + status);
    }
    int ProcessSyncFolder(const std::shared_ptr<PolicyJobEntry>& entry, int folderClass) override {
        return folders->ProcessSyncFolder(entry, folderClass);
    }
    int ProcessTransferJob(const std::shared_ptr<PolicyJobEntry>&, const BencodedDict*) override { return 1; }
    int ProcessWorkflowJob(const std::shared_ptr<FolderKey>&, const BencodedDict&) override { return 0; }
    bool ApplyWorkflowTransfer(const std::shared_ptr<FolderKey>&, const BencodedDict&) override { return false; }

    HistoryReporter* reporter = nullptr;
    PolicyFolders* folders = nullptr;
    std::vector<Report> errors;
    std::vector<std::string> statuses;
};

class FolderFailureEvents final : public HistoryEventHandler {
public:
    void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({event, transferId});
    }
    std::vector<std::pair<std::shared_ptr<const HistoryEvent>, uint64_t>> Take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::move(events_);
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::shared_ptr<const HistoryEvent>, uint64_t>> events_;
};

class PolicyFoldersTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        g_policyFoldersStorage = root_.path() + "/storage";
        std::filesystem::create_directories(g_policyFoldersStorage);
        SetFoldersStoragePathReader(ReadPolicyFoldersStorage);
        SetPathMacroSettingReader(ReadPolicyFoldersMacro);
        StartCore();
        settings_ = core_->GetRunContext()->settings;
        savedReporterSwitch_ = g_coreSettings.enable_history_reporter;
        g_coreSettings.enable_history_reporter = 1;
        // Only the job list reports to it: it needs no core notifications.
        reporter_ = std::make_unique<HistoryReporter>(nullptr);
        reporter_->AddHandler(&events_);
        host_.reporter = reporter_.get();
        jobs_ = std::make_unique<PolicyJobs>(host_, [this] { return now_; });
        folders_ = std::make_unique<PolicyFolders>(*jobs_, host_, nullptr, settings_, customPaths_);
        host_.folders = folders_.get();
    }
    void TearDown() override {
        Locked([&] {
            settings_->Reset(tsid::mc_restricted_access);
            return 0;
        });
        DropTransfers();
        if (reporter_) reporter_->RemoveHandler(&events_);
        reporter_.reset();
        g_coreSettings.enable_history_reporter = savedReporterSwitch_;
        CoreFoldersFixture::TearDown();
        SetFoldersStoragePathReader(nullptr);
        SetPathMacroSettingReader(nullptr);
        g_policyFoldersStorage.clear();
    }

    // A folder job of the policy.
    static BencodedDict Job(const std::string& id, const std::string& secret, const std::string& path,
                            const std::string& name = "F1") {
        BencodedDict job;
        job.InsertStringChecked("id", id);
        job.InsertStringChecked("secret", secret);
        if (!path.empty()) job.InsertStringChecked("path", path);
        if (!name.empty()) job.InsertStringChecked("name", name);
        job.InsertInt64("jid", 7);
        // As the stored policy holds it.
        EncryptSecretEntry(job);
        return job;
    }
    std::shared_ptr<PolicyJobEntry> Entry(const BencodedDict& job, const std::string& type = "sync") {
        std::shared_ptr<FolderKey> key = jobs_->MakeFolderKey(job, 0, settings_.get());
        EXPECT_NE(key, nullptr);
        return std::make_shared<PolicyJobEntry>(type, job, key);
    }
    int Process(const std::shared_ptr<PolicyJobEntry>& entry) {
        return Locked([&] { return folders_->ProcessSyncFolder(entry, PolicyFolders::kPolicyFolder); });
    }
    size_t FolderCount() {
        return Locked([&] { return core_->GetFolders().size(); });
    }
    BaseTransfer* FolderAt(const std::string& path) {
        return Locked([&] { return core_->FindFolderByPath(path); });
    }
    std::string Dir(const std::string& rest) const { return root_.path() + rest; }
    void SetRestricted() {
        Locked([&] { return settings_->Set<bool>(tsid::mc_restricted_access, true); });
    }

    testsupport::TempDir root_{"policy-folders-"};
    std::shared_ptr<TransferSettings> settings_;
    std::unique_ptr<HistoryReporter> reporter_;
    uint8_t savedReporterSwitch_ = 0;
    FolderFailureEvents events_;
    FolderJobsHost host_;
    int64_t now_ = 1000;
    std::unique_ptr<PolicyJobs> jobs_;
    std::map<int64_t, CustomPathCacheEntry> customPaths_;
    std::unique_ptr<PolicyFolders> folders_;
};

std::string NewFolderSecret() { return std::string(GenerateSyncSecret().GetUnprotected()); }

std::string FolderReadOnlySecret(const std::string& secret) {
    return CreateSyncSecret(Secrets::String(secret))->GetReadOnlyFullStringPlain();
}

// Type and file policy must agree; a mismatch is skipped without a report.
TEST_F(PolicyFoldersTest, TypeAndFilePolicyMustAgree) {
    struct Case {
        const char* type;
        bool filePolicy;
    };
    const Case cases[] = {{"cache", false}, {"hybrid", false}, {"sync", true}, {"storage", true}};
    for (const Case& c : cases) {
        BencodedDict job = Job("j1", NewFolderSecret(), Dir("/f"));
        if (c.filePolicy) job.InsertDict("file_policy").InsertInt("mode", 1);
        EXPECT_EQ(Process(Entry(job, c.type)), kJobFailed) << c.type;
    }
    EXPECT_EQ(FolderCount(), 0u);
    EXPECT_TRUE(host_.errors.empty());
}

// Preferences without "sync_level" mean selective sync; no preferences mean
// a whole folder.
TEST_F(PolicyFoldersTest, SelectiveModeFromPreferences) {
    BencodedDict withPrefs = Job("j1", NewFolderSecret(), Dir("/a"));
    withPrefs.InsertDict("preferences").InsertInt("priority", 5);
    BencodedDict without = Job("j2", NewFolderSecret(), Dir("/b"));
    ASSERT_EQ(Process(Entry(withPrefs)), kJobUpToDate);
    ASSERT_EQ(Process(Entry(without)), kJobUpToDate);
    ASSERT_NE(FolderAt(Dir("/a")), nullptr);
    ASSERT_NE(FolderAt(Dir("/b")), nullptr);
    EXPECT_TRUE(Locked([&] { return FolderAt(Dir("/a"))->IsSelectiveSync(); }));
    EXPECT_FALSE(Locked([&] { return FolderAt(Dir("/b"))->IsSelectiveSync(); }));
}

// Under the console's restriction only the folders storage location is
// allowed; a path the user chooses is exempt.
TEST_F(PolicyFoldersTest, RestrictedAccess) {
    SetRestricted();
    struct Case {
        std::string path;
        int result;
        SYNC_ERROR reported;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"%HOME%/x", kJobFailed, SE_FS_NO_FOLDER, "Only %FOLDERS_STORAGE% location is allowed by policy"},
        {Dir("/outside"), kJobFailed, SE_FS_RESTRICTED_AREA, ""},
        {"cloud:s3/bucket/x", kJobFailed, SE_FS_RESTRICTED_AREA, ""},
        {"%FOLDERS_STORAGE%/in", kJobUpToDate, 0, ""},
        {"%USERDEFINED%", kJobPostponed, 0, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        host_.errors.clear();
        const std::shared_ptr<PolicyJobEntry> entry = Entry(Job("r" + std::to_string(++n), NewFolderSecret(), c.path));
        EXPECT_EQ(Process(entry), c.result);
        if (c.reported == 0) {
            EXPECT_TRUE(host_.errors.empty());
            continue;
        }
        ASSERT_EQ(host_.errors.size(), 1u);
        EXPECT_EQ(host_.errors[0].code, c.reported);
        if (!c.text.empty()) {
            EXPECT_EQ(host_.errors[0].text, c.text);
        }
        if (c.reported == SE_FS_RESTRICTED_AREA) {
            EXPECT_EQ(entry->errorCode, SE_FS_RESTRICTED_AREA);
        }
    }
    EXPECT_NE(FolderAt(g_policyFoldersStorage + "/in"), nullptr);
    EXPECT_EQ(FolderCount(), 1u);

    // The user chooses a path outside the location for the postponed job.
    const std::shared_ptr<PolicyJobEntry> chosen = Entry(Job("u1", NewFolderSecret(), "%USERDEFINED%"));
    ASSERT_EQ(Process(chosen), kJobPostponed);
    EXPECT_EQ(host_.statuses.back(), chosen->key->GetIdHex() + " path not selected");
    chosen->SetPath(Dir("/mine"));
    ASSERT_EQ(Process(chosen), kJobUpToDate);
    BaseTransfer* folder = FolderAt(Dir("/mine"));
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->IsUserDefinedPath());
    ASSERT_EQ(customPaths_.count(7), 1u);
    EXPECT_EQ(customPaths_[7].path, Dir("/mine"));
}

// The sweep keeps a live user-chosen folder's transfer id in its remembered
// path, which a disconnect needs to forget that path; a folder gone leaves
// only the path, to age out.
TEST_F(PolicyFoldersTest, SweepKeepsTheUserChosenFolderItRemembers) {
    const std::shared_ptr<PolicyJobEntry> chosen = Entry(Job("u1", NewFolderSecret(), "%USERDEFINED%"));
    ASSERT_EQ(Process(chosen), kJobPostponed);
    chosen->SetPath(Dir("/mine"));
    ASSERT_EQ(Process(chosen), kJobUpToDate);
    BaseTransfer* folder = FolderAt(Dir("/mine"));
    ASSERT_NE(folder, nullptr);
    const int64_t id = Locked([&] { return static_cast<int64_t>(folder->GetId()); });
    Locked([&] { return folders_->SweepCustomPaths(3600), 0; });
    ASSERT_EQ(customPaths_.count(7), 1u);
    EXPECT_EQ(customPaths_[7].transferId, id);
    EXPECT_EQ(customPaths_[7].path, Dir("/mine"));

    DropTransfers();
    Locked([&] { return folders_->SweepCustomPaths(3600), 0; });
    ASSERT_EQ(customPaths_.count(7), 1u);
    EXPECT_EQ(customPaths_[7].transferId, 0);
    EXPECT_EQ(customPaths_[7].path, Dir("/mine"));
}

// A user path remembered for the job's jid is used without asking again.
TEST_F(PolicyFoldersTest, RememberedUserPathReused) {
    customPaths_[7] = CustomPathCacheEntry{Dir("/remembered"), 0, 0};
    const std::shared_ptr<PolicyJobEntry> entry = Entry(Job("j1", NewFolderSecret(), "%USERDEFINED%"));
    ASSERT_EQ(Process(entry), kJobUpToDate);
    BaseTransfer* folder = FolderAt(Dir("/remembered"));
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->IsUserDefinedPath());
    EXPECT_TRUE(host_.statuses.empty());
}

// Without "path" the folder goes to the folders storage location under its
// name; the name must be one path component.
TEST_F(PolicyFoldersTest, PathFromStorageAndName) {
    struct Case {
        std::string name;
        int result;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"Docs", kJobUpToDate, ""},
        {"", kJobFailed, "\"path\" and \"name\" params not found"},
        {"../x", kJobFailed, "Folder name \"../x\" must be a single path component"},
        {"..", kJobFailed, "Folder name \"..\" must be a single path component"},
        {Dir("/abs"), kJobFailed, "Folder name \"" + Dir("/abs") + "\" must be a single path component"},
        {"a\\b", kJobFailed, "Folder name \"a\\b\" must be a single path component"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.errors.clear();
        EXPECT_EQ(Process(Entry(Job("n" + std::to_string(++n), NewFolderSecret(), "", c.name))), c.result);
        if (c.error.empty()) continue;
        ASSERT_EQ(host_.errors.size(), 1u);
        EXPECT_EQ(host_.errors[0].code, SE_FS_NO_FOLDER);
        EXPECT_EQ(host_.errors[0].text, c.error);
    }
    EXPECT_NE(FolderAt(g_policyFoldersStorage + "/Docs"), nullptr);
    EXPECT_EQ(FolderCount(), 1u);
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/x"));
    EXPECT_FALSE(std::filesystem::exists(Dir("/abs")));
}

// The same job again leaves its folder alone; another job on that path is a
// duplicate named after the first folder.
TEST_F(PolicyFoldersTest, SamePathAgainAndDuplicate) {
    const std::shared_ptr<PolicyJobEntry> first = Entry(Job("j1", NewFolderSecret(), Dir("/shared"), "F1"));
    ASSERT_EQ(Process(first), kJobUpToDate);
    BaseTransfer* folder = FolderAt(Dir("/shared"));
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(Process(first), kJobUpToDate);
    EXPECT_EQ(FolderAt(Dir("/shared")), folder);
    EXPECT_EQ(jobs_->jobMap["j1"], folder);

    const std::shared_ptr<PolicyJobEntry> second = Entry(Job("j2", NewFolderSecret(), Dir("/shared"), "F2"));
    EXPECT_EQ(Process(second), kJobFailed);
    EXPECT_EQ(second->errorCode, SE_SM_DUPLICATE_FOLDER);
    EXPECT_NE(second->errorMessage.find(" Conflicting job: F1"), std::string::npos) << second->errorMessage;
    EXPECT_EQ(FolderCount(), 1u);
}

// A new secret of the same share changes the folder's key in place; a key
// of another share makes the folder again.
TEST_F(PolicyFoldersTest, NewSecretSameShareOrOtherShare) {
    const std::string secret = NewFolderSecret();
    ASSERT_EQ(Process(Entry(Job("j1", secret, Dir("/k")))), kJobUpToDate);
    BaseTransfer* folder = FolderAt(Dir("/k"));
    ASSERT_NE(folder, nullptr);

    const std::shared_ptr<PolicyJobEntry> readOnly = Entry(Job("j1", FolderReadOnlySecret(secret), Dir("/k")));
    ASSERT_EQ(Process(readOnly), kJobUpToDate);
    EXPECT_EQ(FolderAt(Dir("/k")), folder);
    EXPECT_EQ(Locked([&] { return folder->GetFolderKey(); }), readOnly->key);

    const std::shared_ptr<PolicyJobEntry> other = Entry(Job("j1", NewFolderSecret(), Dir("/k")));
    ASSERT_EQ(Process(other), kJobUpToDate);
    BaseTransfer* remade = FolderAt(Dir("/k"));
    ASSERT_NE(remade, nullptr);
    EXPECT_EQ(Locked([&] { return remade->GetFolderKey(); }), other->key);
    EXPECT_EQ(FolderCount(), 1u);
    EXPECT_EQ(jobs_->jobMap["j1"], remade);
}

// The same secret again takes over the console's key tokens.
TEST_F(PolicyFoldersTest, SameSecretTakesNewTokens) {
    const std::string secret = NewFolderSecret();
    ASSERT_EQ(Process(Entry(Job("j1", secret, Dir("/t")))), kJobUpToDate);
    BencodedDict job = Job("j1", secret, Dir("/t"));
    BencodedList& tokens = job.InsertList("key_tokens");
    BencodedDict& token = tokens.AppendDict();
    token.InsertStringChecked("v", "token-value");
    token.InsertInt64("from", 0);
    token.InsertInt64("to", 100000);
    EncryptKeyTokens(job);
    const std::shared_ptr<PolicyJobEntry> entry = Entry(job);
    ASSERT_EQ(Process(entry), kJobUpToDate);
    const std::shared_ptr<FolderKey> key = Locked([&] { return FolderAt(Dir("/t"))->GetFolderKey(); });
    ASSERT_NE(key, nullptr);
    EXPECT_NE(key, entry->key);
    EXPECT_EQ(key->newerToken.id, 100000);
}

// A job applied again unchanged names its folder's key itself, and the
// folder keeps it; key tokens, another hashing algorithm or a folder made
// again each still get a key of their own.
TEST_F(PolicyFoldersTest, UnchangedJobKeepsItsFolderKey) {
    const std::string secret = NewFolderSecret();
    const BencodedDict job = Job("j1", secret, Dir("/r"));
    ASSERT_EQ(Process(Entry(job)), kJobUpToDate);
    BaseTransfer* folder = FolderAt(Dir("/r"));
    ASSERT_NE(folder, nullptr);
    const std::shared_ptr<FolderKey> made = Locked([&] { return folder->GetFolderKey(); });
    ASSERT_NE(made, nullptr);
    // The second time the stored text is already known to be the folder's;
    // a new encryption of the same secret is checked again.
    for (const BencodedDict& again : {job, job, Job("j1", secret, Dir("/r"))}) {
        const std::shared_ptr<PolicyJobEntry> entry = Entry(again);
        EXPECT_EQ(entry->key, made);
        ASSERT_EQ(Process(entry), kJobUpToDate);
        EXPECT_EQ(Locked([&] { return folder->GetFolderKey(); }), made);
    }

    BencodedDict withTokens = job;
    BencodedDict& token = withTokens.InsertList("key_tokens").AppendDict();
    token.InsertStringChecked("v", "token-value");
    token.InsertInt64("from", 0);
    token.InsertInt64("to", 100000);
    EncryptKeyTokens(withTokens);
    const std::shared_ptr<PolicyJobEntry> tokened = Entry(withTokens);
    EXPECT_NE(tokened->key, made);
    ASSERT_EQ(Process(tokened), kJobUpToDate);
    EXPECT_EQ(Locked([&] { return folder->GetFolderKey(); }), made);
    EXPECT_EQ(made->newerToken.id, 100000);
    // The tokens gone from the policy go from the folder's key too.
    const std::shared_ptr<PolicyJobEntry> untokened = Entry(job);
    EXPECT_NE(untokened->key, made);
    ASSERT_EQ(Process(untokened), kJobUpToDate);
    EXPECT_EQ(made->newerToken.id, 0);

    BencodedDict otherAlgo = job;
    const int algo = made->GetHashingAlgo() == 1 ? 2 : 1;
    otherAlgo.InsertDict("preferences").InsertInt("transfer_job_hashing_algo", algo);
    const std::shared_ptr<PolicyJobEntry> rehashed = Entry(otherAlgo);
    EXPECT_NE(rehashed->key, made);
    EXPECT_EQ(rehashed->key->GetHashingAlgo(), algo);

    // The folder goes after the job's key was made: the new folder does not
    // share the old one's key.
    const std::shared_ptr<PolicyJobEntry> reused = Entry(job);
    ASSERT_EQ(reused->key, made);
    Locked([&] {
        jobs_->ForgetTransfer(folder);
        return core_->DeactivateTransfer(folder, false);
    });
    ASSERT_EQ(Process(reused), kJobUpToDate);
    BaseTransfer* remade = FolderAt(Dir("/r"));
    ASSERT_NE(remade, nullptr);
    const std::shared_ptr<FolderKey> own = Locked([&] { return remade->GetFolderKey(); });
    EXPECT_NE(own, made);
    EXPECT_EQ(own, reused->key);
    EXPECT_EQ(own->GetIdHex(), made->GetIdHex());
    EXPECT_EQ(FolderCount(), 1u);
}

// A changed path moves the folder; a path that is a regular file cannot be
// a folder: one history event, however often the policy comes again.
TEST_F(PolicyFoldersTest, MovedFolderAndFailureReportedOnce) {
    const std::string secret = NewFolderSecret();
    ASSERT_EQ(Process(Entry(Job("j1", secret, Dir("/before")))), kJobUpToDate);
    BaseTransfer* folder = FolderAt(Dir("/before"));
    ASSERT_NE(folder, nullptr);

    {
        std::ofstream file(Dir("/file"));
        file << "x";
    }
    const std::shared_ptr<PolicyJobEntry> broken = Entry(Job("j2", NewFolderSecret(), Dir("/file"), "Broken"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Process(broken), kJobFailed);
        now_ += 30;
    }
    EXPECT_NE(broken->errorCode, 0u);
    EXPECT_EQ(broken->errorMessage.rfind("Failed to add folder: ", 0), 0u) << broken->errorMessage;
    // The reporter hands events to its handlers as they are reported.
    const auto events = events_.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first->kind, 8u);
    EXPECT_EQ(events[0].first->type, kHistoryError);
    EXPECT_EQ(events[0].first->source, "Broken");
    EXPECT_EQ(events[0].second, 0u);
    now_ += 61;
    EXPECT_EQ(Process(broken), kJobFailed);
    EXPECT_EQ(events_.Take().size(), 1u);

    ASSERT_EQ(Process(Entry(Job("j1", secret, Dir("/after")))), kJobUpToDate);
    EXPECT_EQ(Locked([&] { return folder->GetPath(); }), Dir("/after"));
}

}  // namespace

namespace {

// A folder shown through an on-demand volume keeps its files in a cache
// folder: beside the mount point without a prefix, never the mount point
// itself, and the job's name must be one component before it joins a prefix.
TEST_F(PolicyFoldersTest, VolumeCacheFolder) {
    struct Case {
        std::string path;
        std::string cachePath;
        std::string prefix;
        std::string name;
        int result;
        std::string created;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Dir("/a/b/M"), "", "", "F1", kJobUpToDate, Dir("/a/b/.M.cache"), ""},
        {Dir("/p/M"), "", Dir("/prefix"), "Docs", kJobUpToDate, Dir("/prefix/Docs/M"), ""},
        {Dir("/same"), Dir("/same"), "", "F1", kJobFailed, "",
         "Transparent Selective Rezo mountpoint and cache folder cannot use same directory"},
        {Dir("/r/M"), "relative/cache", "", "F1", kJobFailed, "",
         "It's not possible to use relative path for Transparent Selective Rezo mountpoint and cache folder"},
        {Dir("/q/M"), "", Dir("/prefix"), "..", kJobFailed, "", "Folder name \"..\" must be a single path component"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        host_.errors.clear();
        BencodedDict job = Job("v" + std::to_string(++n), NewFolderSecret(), c.path, c.name);
        job.InsertInt("system_native_placeholders", 1);
        if (!c.cachePath.empty()) job.InsertStringChecked("fsFuseCachePath", c.cachePath);
        BencodedDict& preferences = job.InsertDict("preferences");
        if (!c.prefix.empty()) preferences.InsertStringChecked("fs_fuse_storage_prefix", c.prefix);
        const std::shared_ptr<PolicyJobEntry> entry = Entry(job);
        EXPECT_EQ(Process(entry), c.result);
        if (!c.created.empty()) {
            EXPECT_NE(FolderAt(c.created), nullptr);
        }
        if (c.error.empty()) continue;
        EXPECT_EQ(entry->errorCode, SE_FS_NO_FOLDER);
        EXPECT_EQ(entry->errorMessage, c.error);
        ASSERT_EQ(host_.errors.size(), 1u);
        EXPECT_EQ(host_.errors[0].code, SE_FS_NO_FOLDER);
    }
    EXPECT_EQ(FolderCount(), 2u);
}

// The job's preferences: pause by the user's source, priority, and back.
TEST_F(PolicyFoldersTest, PreferencesApplied) {
    const std::string secret = NewFolderSecret();
    BencodedDict job = Job("j1", secret, Dir("/p"));
    BencodedDict& preferences = job.InsertDict("preferences");
    preferences.InsertInt("sync_level", 0);
    preferences.InsertInt("paused", 1);
    preferences.InsertInt("priority", 7);
    ASSERT_EQ(Process(Entry(job)), kJobUpToDate);
    BaseTransfer* folder = FolderAt(Dir("/p"));
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(Locked([&] { return folder->IsPaused(); }));
    EXPECT_EQ(Locked([&] { return folder->GetPriority(); }), 7);

    BencodedDict again = Job("j1", secret, Dir("/p"));
    again.InsertDict("preferences").InsertInt("sync_level", 0);
    ASSERT_EQ(Process(Entry(again)), kJobUpToDate);
    EXPECT_FALSE(Locked([&] { return folder->IsPaused(); }));
    EXPECT_EQ(Locked([&] { return folder->GetPriority(); }), 5);
}

// The console's ignore list reaches the folder: a changed one in a policy
// applied again, and an unchanged one once the folder was made anew.
TEST_F(PolicyFoldersTest, IgnoreListReachesTheFolder) {
    const std::string secret = NewFolderSecret();
    std::string path = Dir("/ign");
    const auto job = [&](const char* patterns) {
        BencodedDict made = Job("j1", secret, path);
        made.InsertDict("preferences").InsertStringChecked("ignore_list", patterns);
        return made;
    };
    // Whether the folder's list, once its messages ran, ignores the name.
    const auto ignores = [&](const std::string& name) {
        return Locked([&] {
            BaseTransfer* folder = core_->FindFolderByPath(path);
            const std::shared_ptr<SyncFilesController> fc = folder != nullptr ? folder->GetFilesController() : nullptr;
            const SyncIgnoreList* list = fc != nullptr ? fc->GetIgnoreList() : nullptr;
            return list != nullptr && list->MatchPath(PathVectorT<std::string>(name, '/'));
        });
    };
    const auto settlesTo = [&](const std::string& ignored, const std::string& kept) {
        return testsupport::WaitUntil([&] { return ignores(ignored) && !ignores(kept); });
    };

    struct Step {
        const char* patterns;
        const char* ignored;
        const char* kept;
    };
    // Made, applied again unchanged, changed, unchanged, changed back.
    for (const Step& step : {Step{"*.one", "a.one", "a.two"}, Step{"*.one", "a.one", "a.two"},
                             Step{"*.two", "a.two", "a.one"}, Step{"*.two", "a.two", "a.one"},
                             Step{"*.one", "a.one", "a.two"}}) {
        SCOPED_TRACE(step.patterns);
        ASSERT_EQ(Process(Entry(job(step.patterns))), kJobUpToDate);
        EXPECT_TRUE(settlesTo(step.ignored, step.kept));
    }

    // The folder is removed and the policy comes again unchanged, now with
    // another path: the new folder has the list too.
    Locked([&] {
        BaseTransfer* folder = core_->FindFolderByPath(path);
        jobs_->ForgetTransfer(folder);
        return core_->DeactivateTransfer(folder, false);
    });
    ASSERT_EQ(FolderCount(), 0u);
    path = Dir("/ign-again");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Process(Entry(job("*.one"))), kJobUpToDate);
    EXPECT_TRUE(settlesTo("a.one", "a.two"));
}

// The remote-function component's folder: made once, then found again.
TEST_F(PolicyFoldersTest, RemoteFunctionFolder) {
    const BencodedDict job = Job("w1", NewFolderSecret(), Dir("/cpu"));
    const std::shared_ptr<FolderKey> key = jobs_->MakeFolderKey(job, 0, settings_.get());
    ASSERT_NE(key, nullptr);
    BaseTransfer* made = Locked([&] { return folders_->CreateSyncTransfer(key, job); });
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Locked([&] { return made->GetPath(); }), Dir("/cpu"));
    EXPECT_EQ(Locked([&] { return folders_->CreateSyncTransfer(key, job); }), made);
    EXPECT_EQ(FolderCount(), 1u);
}

// The user's choice and the console's identity of a folder outlive a restart.
TEST_F(PolicyFoldersTest, UserChosenPathSurvivesRestart) {
    customPaths_[7] = CustomPathCacheEntry{Dir("/chosen"), 0, 0};
    ASSERT_EQ(Process(Entry(Job("j1", NewFolderSecret(), "%USERDEFINED%"))), kJobUpToDate);
    reporter_->RemoveHandler(&events_);
    reporter_.reset();
    host_.reporter = nullptr;
    StopCore();
    StartCore();
    settings_ = core_->GetRunContext()->settings;
    BaseTransfer* folder = nullptr;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (folder = FolderAt(Dir("/chosen"))) != nullptr; }));
    EXPECT_TRUE(Locked([&] { return folder->IsUserDefinedPath(); }));
    EXPECT_EQ(Locked([&] { return folder->GetMCInfo().jid; }), 7);
    EXPECT_EQ(Locked([&] { return folder->GetMCInfo().jobId; }), "j1");
}

}  // namespace
