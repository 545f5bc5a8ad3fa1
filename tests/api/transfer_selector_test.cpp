// How an APIv1 call names one folder or job, read from its parameters and
// searched over the real core's folder and job lists.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/SyncApi.h"
#include "api/TransferSelector.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/SlaveTransferJob.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"

namespace {

using SelectorKind = TransferSelector::Kind;

// Values go in as C strings, so numbers reach the selector as text too and its own parsing is
// under test.
BencodedDict SelectorParams(const std::vector<std::pair<std::string, std::string>>& values) {
    BencodedDict params;
    for (const auto& [key, value] : values) params.InsertCString(key.c_str(), value.c_str());
    return params;
}

// Each row compares all six getters, so it also pins the fields that must stay zero or empty for
// the kind chosen. The rows with two designations fix the precedence: id before secret, and secret
// before share_id.
TEST(TransferSelectorRead, FirstGivenDesignationDecides) {
    const std::string secret = GenerateSyncSecret().GetUnprotected();
    // Derived from the secret, while someShareId comes from an unrelated one. The "secret" row
    // passes both, so its expected value shows which parameter was used.
    const ByteVector secretShareId = CreateSyncSecret(Secrets::String(secret))->GetShareID();
    const ByteVector someShareId = CreateSyncSecret(GenerateSyncSecret())->GetShareID();
    const std::string someShareIdText = Base32Encode(someShareId);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> params;
        SelectorKind kind;
        // Negative text is taken as a signed 64-bit number and kept as its unsigned pattern: "-2"
        // becomes 2^64 - 2, which is UINT64_MAX - 1. Digits are read up to the first other
        // character, so "0042x7" gives 42. A result of 0 or a number out of range counts as no id,
        // and the next designation is tried.
        uint64_t id;
        // A secret or share_id that is given but cannot be read still settles the kind as
        // kByShareId and leaves this empty. An empty string counts as not given, so an empty
        // secret falls through to share_id.
        ByteVector shareId;
        uint64_t jobId;
        // Both jid and jrid must be present, but their values need not be numbers: jrid "x" is
        // accepted and read as 0.
        uint64_t jobRunId;
        std::string path;
    };
    const Case cases[] = {
        {"nothing", {}, SelectorKind::kNone, 0, {}, 0, 0, ""},
        {"id", {{"id", "42"}}, SelectorKind::kById, 42, {}, 0, 0, ""},
        {"id leading zeros, trailing text", {{"id", "0042x7"}}, SelectorKind::kById, 42, {}, 0, 0, ""},
        {"id not a number alone", {{"id", "abc"}}, SelectorKind::kNone, 0, {}, 0, 0, ""},
        {"id 0 counts as absent", {{"id", "0"}, {"share_id", someShareIdText}}, SelectorKind::kByShareId, 0, someShareId, 0, 0, ""},
        {"id too large", {{"id", "99999999999999999999"}}, SelectorKind::kNone, 0, {}, 0, 0, ""},
        // The signed form replies write a large id in.
        {"id signed form", {{"id", "-2"}}, SelectorKind::kById, UINT64_MAX - 1, {}, 0, 0, ""},
        {"id most negative", {{"id", "-9223372036854775808"}}, SelectorKind::kById, uint64_t(1) << 63, {}, 0, 0, ""},
        {"id below the signed range", {{"id", "-9223372036854775809"}}, SelectorKind::kNone, 0, {}, 0, 0, ""},
        {"id minus alone", {{"id", "-"}}, SelectorKind::kNone, 0, {}, 0, 0, ""},
        {"id minus zero", {{"id", "-0"}}, SelectorKind::kNone, 0, {}, 0, 0, ""},
        {"id wins over secret", {{"id", "7"}, {"secret", secret}}, SelectorKind::kById, 7, {}, 0, 0, ""},
        {"secret", {{"secret", secret}, {"share_id", someShareIdText}}, SelectorKind::kByShareId, 0, secretShareId, 0, 0, ""},
        {"secret not a secret", {{"secret", "not a secret"}}, SelectorKind::kByShareId, 0, {}, 0, 0, ""},
        {"empty secret", {{"secret", ""}, {"share_id", someShareIdText}}, SelectorKind::kByShareId, 0, someShareId, 0, 0, ""},
        {"share_id not base32", {{"share_id", "!!"}}, SelectorKind::kByShareId, 0, {}, 0, 0, ""},
        {"empty share_id", {{"share_id", ""}}, SelectorKind::kNone, 0, {}, 0, 0, ""},
        {"jid without jrid", {{"jid", "5"}}, SelectorKind::kNone, 0, {}, 0, 0, ""},
        {"jrid without jid", {{"jrid", "5"}}, SelectorKind::kNone, 0, {}, 0, 0, ""},
        {"job ids", {{"jid", "5"}, {"jrid", "x"}}, SelectorKind::kByJobIds, 0, {}, 5, 0, ""},
        {"job ids with path", {{"jid", "5"}, {"jrid", "6"}, {"path", "/data/Reports"}}, SelectorKind::kByJobIds, 0, {}, 5, 6,
         "/data/Reports"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The dictionary is a temporary that is gone after this statement, so the selector must
        // own whatever the getters below return.
        const TransferSelector selector(SelectorParams(c.params));
        EXPECT_EQ(selector.GetKind(), c.kind);
        EXPECT_EQ(selector.GetId(), c.id);
        EXPECT_EQ(selector.GetShareId(), c.shareId);
        EXPECT_EQ(selector.GetJobId(), c.jobId);
        EXPECT_EQ(selector.GetJobRunId(), c.jobRunId);
        EXPECT_EQ(selector.GetPath(), c.path);
    }
}

// Trailing slashes are dropped before the last component is taken: "a/b//" gives "b", while "/"
// has nothing left and gives an empty string.
TEST(TransferSelectorRead, LastComponentOfAPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/data/Reports", "Reports"}, {"/data/Reports/", "Reports"}, {"Reports", "Reports"},
        {"/Reports", "Reports"},      {"a/b//", "b"},                {"", ""},
        {"/", ""},
    };
    for (const auto& [path, last] : cases) EXPECT_EQ(TransferSelector::LastComponent(path), last) << path;
}

class TransferSelectorCoreTest : public CoreFoldersFixture {
protected:
    // The slave kind is registered before any test can reach TransferJob::Create through AddJob,
    // and both folders are in the configuration before the core starts.
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        SlaveTransferJob::RegisterKind();
        auto config = std::make_shared<SyncConfig>();
        for (const std::string& dir : {dirA_, dirB_}) {
            SyncConfig::SharedFolder entry;
            entry.dir = dir;
            entry.secret = dir == dirA_ ? secretA_ : secretB_;
            entry.search_lan = false;
            entry.use_sync_trash = false;
            config->shared_folders.push_back(entry);
        }
        StartCore(config);
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on both
        // folders being loaded.
        ASSERT_EQ(Locked([&] { return core_->GetFolders().size(); }), 2u);
    }
    // A receiving job on its own folder with the console's ids.
    BaseTransfer* AddJob(const std::string& dir, int64_t jid, int64_t jrid, uint8_t seed) {
        std::filesystem::create_directories(dir);
        BaseTransfer::MCInfo info;
        info.jid = jid;
        info.jrid = jrid;
        JobCreationParams params;
        params.runContext = core_->GetRunContext();
        params.jobType = TransferJob::kSlaveJob;
        params.folderKey = testsupport::TestFolderKey(seed, testsupport::CountingPeer(seed));
        params.path = dir;
        // Points at a local variable, so it is valid just until AddJob returns.
        params.mcInfo = &info;
        // AddJob takes the core lock itself, over both creating and adding the job. The test below
        // makes its jobs first and takes its own lock afterwards.
        CoreLockGuard lock;
        TransferJob* job = TransferJob::Create(params);
        // ASSERT_NE needs a function returning void, so a failure is recorded here and the null
        // goes back to the caller to check.
        EXPECT_NE(job, nullptr);
        if (job != nullptr) core_->AddLoadedJob(job);
        return job;
    }
    // Takes no lock itself; the caller holds the core lock. Folders without a key are passed over,
    // and null means that no folder has the secret's share ID.
    BaseTransfer* FolderOf(const Secrets::String& secret) {
        const ByteVector shareId = CreateSyncSecret(secret)->GetShareID();
        for (BaseTransfer* folder : core_->GetFolders())
            if (folder->GetFolderKey() && folder->GetFolderKey()->secret->GetShareID() == shareId) return folder;
        return nullptr;
    }

    // Must stay declared before dirA_ and dirB_, whose initializers read its path.
    testsupport::TempDir data_{"transfer_selector_data_"};
    const std::string dirA_ = data_.path() + "/a";
    const std::string dirB_ = data_.path() + "/b";
    const Secrets::String secretA_ = GenerateSyncSecret();
    const Secrets::String secretB_ = GenerateSyncSecret();
};

TEST_F(TransferSelectorCoreTest, FoldersAreFoundByIdShareIdOrSecret) {
    CoreLockGuard lock;
    BaseTransfer* a = FolderOf(secretA_);
    BaseTransfer* b = FolderOf(secretB_);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a->GetKey(), 0u);
    const std::string idB = std::to_string(b->GetKey());
    const std::string shareA = Base32Encode(a->GetFolderKey()->secret->GetShareID());
    const std::string secretA = secretA_.GetUnprotected();
    // One more than the sum of both keys, so it equals neither unless the sum wraps: keys 3 and 5
    // give 9.
    const std::string unknownId = std::to_string(a->GetKey() + b->GetKey() + 1);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> params;
        BaseTransfer* found;
        // The code is set even when a folder is found, so success shows in the pointer alone.
        // kMissingParameter means that no usable designation was given; one that finds nothing
        // gives kInvalidParameter.
        int code;
    };
    // The wrong id comes with a secret that would find folder a, yet null is expected: once an id
    // is given, a failed search does not fall back to the secret.
    const Case cases[] = {
        {"id", {{"id", idB}}, b, SyncApi::kInvalidParameter},
        {"share id", {{"share_id", shareA}}, a, SyncApi::kInvalidParameter},
        {"secret", {{"secret", secretA}}, a, SyncApi::kInvalidParameter},
        {"id 0 with share id", {{"id", "0"}, {"share_id", shareA}}, a, SyncApi::kInvalidParameter},
        {"wrong id with a secret", {{"id", unknownId}, {"secret", secretA}}, nullptr, SyncApi::kInvalidParameter},
        {"share id of nothing", {{"share_id", "AAAAAAAA"}}, nullptr, SyncApi::kInvalidParameter},
        {"secret that is none", {{"secret", "x"}}, nullptr, SyncApi::kInvalidParameter},
        {"nothing named", {{"folder", "a"}}, nullptr, SyncApi::kMissingParameter},
        {"jid without jrid", {{"jid", "5"}}, nullptr, SyncApi::kMissingParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BencodedDict params = SelectorParams(c.params);
        EXPECT_EQ(FindFolder(params), c.found);
        EXPECT_EQ(FindJob(params), nullptr);
        // Reset for each row, so a code left over from the previous row cannot pass the check.
        int code = -1;
        EXPECT_EQ(FindFolderOrJob(params, code), c.found);
        EXPECT_EQ(code, c.code);
    }
}

// The near misses share ids 5 and 6 with the wanted job: "ports" would pass a suffix comparison,
// "Report" a prefix one, and "Reports2" one that ignores extra text. The wanted job is added after
// them. Its parent directory differs from the one in the parameter, since just the last component
// counts.
TEST_F(TransferSelectorCoreTest, JobPathMustEqualTheJobsLastComponent) {
    // Has the wanted last component but run id 7, so a matching path alone must not be enough.
    BaseTransfer* other = AddJob(data_.path() + "/other/Reports", 5, 7, 20);
    BaseTransfer* ports = AddJob(data_.path() + "/x/ports", 5, 6, 21);
    BaseTransfer* report = AddJob(data_.path() + "/x/Report", 5, 6, 22);
    BaseTransfer* reports2 = AddJob(data_.path() + "/x/Reports2", 5, 6, 23);
    BaseTransfer* reports = AddJob(data_.path() + "/y/Reports", 5, 6, 24);
    ASSERT_NE(reports, nullptr);
    CoreLockGuard lock;
    const BencodedDict byPath = SelectorParams({{"jid", "5"}, {"jrid", "6"}, {"path", "/data/Reports"}});
    const TransferSelector selector(byPath);
    struct Case {
        BaseTransfer* job;
        bool matches;
    };
    const Case cases[] = {{other, false}, {ports, false}, {report, false}, {reports2, false}, {reports, true}};
    for (const Case& c : cases) {
        // Stops the test before a null job is dereferenced in the next statement.
        ASSERT_NE(c.job, nullptr);
        EXPECT_EQ(selector.Matches(*c.job), c.matches) << c.job->GetPath();
    }
    EXPECT_EQ(FindJob(byPath), reports);
    int code = -1;
    EXPECT_EQ(FindFolderOrJob(byPath, code), reports);
    // Job ids designate no folder, although FindFolderOrJob accepts the same parameters.
    EXPECT_EQ(FindFolder(byPath), nullptr);

    // Without a path the ids alone decide: the first job in the list's order.
    const BencodedDict byIds = SelectorParams({{"jid", "5"}, {"jrid", "7"}});
    EXPECT_EQ(FindJob(byIds), other);
    const BencodedDict noJob = SelectorParams({{"jid", "5"}, {"jrid", "8"}});
    EXPECT_EQ(FindFolderOrJob(noJob, code), nullptr);
    // Both ids were given but fit no job, hence an invalid parameter and not a missing one.
    EXPECT_EQ(code, SyncApi::kInvalidParameter);
}

}  // namespace
