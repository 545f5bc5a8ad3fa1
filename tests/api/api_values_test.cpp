// The folder, file-entry and script dictionaries of APIv1 replies, read
// from a real folder of the running core.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "api/ApiValues.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/status/FolderState.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferError.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/MasterTransferJob.h"
#include "core/transfer/SlaveTransferJob.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"

namespace {

// Returns the keys in the order the dictionary iterates them, so comparing with a sorted list
// checks the order as well as the set.
std::vector<std::string> ApiValueKeys(const BencodedDict& dict) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : dict.GetDictMap()) keys.push_back(key);
    return keys;
}

// The same script text goes out once per platform, and only the extension and the shell differ.
// The quotes in the script show that the text is escaped for JSON.
TEST(ApiValuesScript, OneScriptPerPlatformKeysInByteOrder) {
    const BencodedDict script = ApiValues::SerializeScript("echo \"hi\"");
    EXPECT_EQ(BencToJson(script),
              "{\"linux\":{\"ext\":\"sh\",\"script\":\"echo \\\"hi\\\"\",\"shell\":\"/bin/sh\"},"
              "\"osx\":{\"ext\":\"sh\",\"script\":\"echo \\\"hi\\\"\",\"shell\":\"/bin/sh\"},"
              "\"win\":{\"ext\":\"cmd\",\"script\":\"echo \\\"hi\\\"\",\"shell\":\"cmd.exe /q /c\"}}");
}

// Starts a core on one folder that holds an empty file, a five-byte file and a subfolder, the
// three kinds of entry the serialiser tells apart. SetUp returns only when the tree is complete,
// so tests can read it straight away under the core lock.
class ApiValuesFolderTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        std::filesystem::create_directories(dir_ + "/d");
        // Opening the stream creates the file; nothing is written, so it stays at zero bytes.
        std::ofstream(dir_ + "/zero.txt").close();
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before the core starts.
        std::ofstream(dir_ + "/a.txt") << "alpha";
        auto config = std::make_shared<SyncConfig>();
        SyncConfig::SharedFolder entry;
        entry.dir = dir_;
        entry.secret = secret_;
        entry.search_lan = false;
        entry.use_sync_trash = false;
        config->shared_folders.push_back(entry);
        StartCore(config);
        folder_ = Locked([&]() -> BaseTransfer* {
            // Any number of folders other than one gives null, so the check below covers the count
            // too.
            return core_->GetFolders().size() == 1 ? core_->GetFolders().front() : nullptr;
        });
        ASSERT_NE(folder_, nullptr);
        // Polls until the controller is ready and idle, the first scan is done, the three entries
        // exist, "a.txt" has all its pieces and the root hash is computed. Each poll takes the
        // core lock anew so that the core can work in between.
        const bool indexed = WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = folder_->GetFilesController();
            if (!fc || !fc->IsReady() || !fc->IsIdle() || fc->IsInitialScanPending()) return false;
            SyncFileEntry& root = fc->GetTree()->Root();
            const SyncFileEntry* a = root.FindByPath("a.txt");
            return a != nullptr && root.FindByPath("zero.txt") != nullptr && root.FindByPath("d") != nullptr &&
                   a->GetHavePieces() == a->GetTotalPieces() && root.IsHashFresh();
        });
        // When the wait fails, each condition is printed separately to show which one held it up.
        // The first three digits are 1 when met, and 99 stands in for the piece counts of a
        // missing "a.txt".
        if (!indexed) {
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = folder_->GetFilesController();
            ASSERT_NE(fc, nullptr);
            SyncFileEntry& root = fc->GetTree()->Root();
            const SyncFileEntry* a = root.FindByPath("a.txt");
            ADD_FAILURE() << fc->IsReady() << fc->IsIdle() << !fc->IsInitialScanPending() << " a:" << (a != nullptr)
                          << " zero:" << (root.FindByPath("zero.txt") != nullptr) << " d:" << (root.FindByPath("d") != nullptr)
                          << " pieces:" << (a ? a->GetHavePieces() : 99) << "/" << (a ? a->GetTotalPieces() : 99)
                          << " fresh:" << root.IsHashFresh();
        }
        ASSERT_TRUE(indexed);
    }
    // Takes no lock itself: the caller holds the core lock, since the entry is read directly from
    // the live tree. An unknown path records a failure and gives an empty dictionary, so the test
    // goes on without a null dereference.
    BencodedDict EntryDict(const char* path) {
        const std::shared_ptr<SyncFilesController> fc = folder_->GetFilesController();
        const SyncFileEntry* entry = fc->GetTree()->Root().FindByPath(path);
        BencodedDict out;
        if (entry == nullptr) {
            ADD_FAILURE() << "no entry " << path;
            return out;
        }
        return ApiValues::SerializeFileEntry(*entry, out, *folder_);
    }

    testsupport::TempDir data_{"api_values_data_"};
    const std::string dir_ = data_.path() + "/shared";
    const Secrets::String secret_ = GenerateSyncSecret();
    BaseTransfer* folder_ = nullptr;
};

// The three kinds of entry share one set of keys. A file with content adds its size and piece
// counts, a folder adds its explicit-existence flag, and an empty file adds nothing, not even a
// size of 0.
TEST_F(ApiValuesFolderTest, FileEntryKeysFollowTheEntryKind) {
    CoreLockGuard lock;
    const std::vector<std::string> common = {
        "acls", "always_download", "ctime", "disk_ctime", "disk_mtime", "disk_name", "download", "etag",
        "exists_locally", "hash", "ignored", "ignored_modified", "inode", "invalidated", "is_system_placeholder",
        "mtime", "name", "owner", "perm", "state", "time", "type"};
    struct Case {
        const char* path;
        const char* type;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"zero.txt", "empty", {}},
        {"a.txt", "file", {"have_pieces", "size", "total_pieces"}},
        {"d", "folder", {"folder_exists_explicitly"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const BencodedDict dict = EntryDict(c.path);
        // Merges the shared and the extra keys and sorts them, so a missing key, an unexpected one
        // or a wrong order each fail the comparison. A key added to the serialiser has to be added
        // here too.
        std::vector<std::string> keys = common;
        keys.insert(keys.end(), c.extra.begin(), c.extra.end());
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(ApiValueKeys(dict), keys);
        EXPECT_EQ(dict.GetStringCopy("type"), c.type);
        EXPECT_EQ(dict.GetStringCopy("name"), c.path);
        EXPECT_EQ(dict.GetStringCopy("state"), "created");
        EXPECT_EQ(dict.GetInt64("exists_locally"), 1);
        ASSERT_NE(dict.Get("acls"), nullptr);
        EXPECT_EQ(dict.Get("acls")->GetType(), BENC_DICT);
        // The JSON text lists the keys in byte order as well.
        const std::string json = BencToJson(dict);
        EXPECT_LT(json.find("\"acls\""), json.find("\"always_download\"")) << json;
        EXPECT_LT(json.find("\"owner\""), json.find("\"perm\"")) << json;
    }
    const BencodedDict a = EntryDict("a.txt");
    // "alpha" has five bytes.
    EXPECT_EQ(a.GetInt64("size"), 5);
    EXPECT_EQ(a.GetInt64("have_pieces"), a.GetInt64("total_pieces"));
    // Whole bytes as upper-case hex digits; an empty hash would match as well. The owner below
    // must have exactly 40 digits, that is 20 bytes.
    EXPECT_TRUE(std::regex_match(a.GetStringCopy("hash"), std::regex("([0-9A-F]{2})*"))) << a.GetStringCopy("hash");
    EXPECT_TRUE(std::regex_match(a.GetStringCopy("owner"), std::regex("[0-9A-F]{40}"))) << a.GetStringCopy("owner");
    EXPECT_EQ(EntryDict("d").GetInt64("folder_exists_explicitly"), 1);
}

TEST_F(ApiValuesFolderTest, FolderDictionaryAndItsTreeHash) {
    CoreLockGuard lock;
    BencodedDict dict;
    ApiValues::SerializeFolder(*folder_, dict);
    EXPECT_EQ(dict.GetInt64("id"), static_cast<int64_t>(folder_->GetKey()));
    // The share id can be worked out from the secret alone, so the expected value does not come
    // from the folder under test.
    EXPECT_EQ(dict.GetStringCopy("share_id"), Base32Encode(CreateSyncSecret(secret_)->GetShareID()));
    EXPECT_EQ(dict.GetStringCopy("secret"), secret_.GetUnprotected());
    EXPECT_EQ(dict.GetStringCopy("type"), "read_write");
    // The default of -1 tells a missing key from a stored 0.
    EXPECT_EQ(dict.GetInt64("cluster_role", -1), 0);
    // Outside a cluster these keys are left out, not written empty.
    EXPECT_EQ(dict.Get("cluster_id"), nullptr);
    EXPECT_EQ(dict.Get("cluster_peerid"), nullptr);
    EXPECT_EQ(dict.GetInt64("loaded"), 1);
    EXPECT_EQ(dict.GetInt64("paused"), 0);
    ASSERT_NE(dict.Get("warnings"), nullptr);
    EXPECT_EQ(dict.Get("warnings")->GetType(), BENC_LIST);
    ASSERT_NE(dict.Get("errors"), nullptr);
    EXPECT_NE(dict.Get("tree_ts"), nullptr);
    const std::string hash = dict.GetStringCopy("tree_hash");
    EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9A-F]{40}"))) << hash;
    // All zeros is the text for a hash that is not computed yet, so an indexed folder must show
    // something else.
    EXPECT_NE(hash, std::string(40, '0'));

    // A tree whose hash is not computed yet: zeros, twice the digest size.
    SyncFileEntryTree* tree = folder_->GetFilesController()->GetTree();
    // The zeros below are expected of a tree that does not compute its hash on demand, so that is
    // made sure of first.
    ASSERT_FALSE(tree->IsHashOnDemand());
    // Invalidating one file is enough to make the hash of the whole tree stale.
    tree->Root().FindByPath("a.txt")->InvalidateTreeHash();
    BencodedDict stale;
    ApiValues::SerializeFolder(*folder_, stale);
    EXPECT_EQ(stale.GetStringCopy("tree_hash"), std::string(40, '0'));

    // A follower of a cluster names the cluster, its own peer and the leader.
    const std::shared_ptr<ShareContext> ctx = folder_->GetFilesController()->GetShareContextShared();
    ctx->clusterRole = ClusterRole::kFollower;
    ctx->remoteClusterId = ByteVector{0xab, 0x01};
    ctx->clusterLeader = testsupport::CountingPeer(40);
    BencodedDict follower;
    ApiValues::SerializeFolder(*folder_, follower);
    // Only the role changes; the leader's id stays set. The missing "leader_peerid" further down
    // therefore shows that the role decides about that key, not whether a leader is known.
    ctx->clusterRole = ClusterRole::kLeader;
    BencodedDict leader;
    ApiValues::SerializeFolder(*folder_, leader);
    // Restored before the checks, which work on the dictionaries already filled.
    ctx->clusterRole = ClusterRole::kNone;
    ctx->remoteClusterId.clear();
    ctx->clusterLeader.reset();
    // The enum's number itself goes into the reply, so renumbering the roles would change what
    // clients read.
    EXPECT_EQ(follower.GetInt64("cluster_role"), 5);
    // The bytes 0xab and 0x01 become two upper-case hex digits each, with the leading zero kept.
    EXPECT_EQ(follower.GetStringCopy("cluster_id"), "AB01");
    EXPECT_TRUE(std::regex_match(follower.GetStringCopy("cluster_peerid"), std::regex("[0-9A-F]{40}")));
    const PeerID leaderId = testsupport::CountingPeer(40);
    EXPECT_EQ(follower.GetStringCopy("leader_peerid"), ApiValues::HexText(ByteVector(leaderId.bytes.begin(), leaderId.bytes.end())));
    EXPECT_EQ(leader.GetStringCopy("cluster_id"), "AB01");
    EXPECT_EQ(leader.Get("leader_peerid"), nullptr);

    // An earlier value of a key is kept.
    BencodedDict preset;
    preset.InsertCString("secret", "kept");
    ApiValues::SerializeFolder(*folder_, preset);
    EXPECT_EQ(preset.GetStringCopy("secret"), "kept");
}

// A null transfer is allowed and adds no key. With a folder, the flags are present even when they
// are 0, which the -1 defaults tell from missing keys.
TEST_F(ApiValuesFolderTest, DifferenceKeysOnlyWithATransfer) {
    CoreLockGuard lock;
    BencodedDict none;
    ApiValues::AddTransferDiff(nullptr, none);
    EXPECT_TRUE(ApiValueKeys(none).empty());

    BencodedDict dict;
    ApiValues::AddTransferDiff(folder_, dict);
    EXPECT_EQ(dict.GetStringCopy("dir"), dir_);
    EXPECT_EQ(dict.GetStringCopy("virtual_dir"), dir_);
    EXPECT_EQ(dict.GetInt64("selective", -1), 0);
    EXPECT_EQ(dict.GetInt64("is_tss", -1), 0);
    EXPECT_NE(dict.Get("up_diff"), nullptr);
    EXPECT_NE(dict.Get("tree_hash"), nullptr);
}

// The folder's dictionary text, and the text a folder listing writes without
// the dictionary, appended to what json held.
std::string DictionaryText(BaseTransfer* folder) {
    BencodedDict dict;
    ApiValues::AddTransferDiff(folder, dict);
    // The bracket matches the one DirectText starts from, so the two results can be compared as
    // they are.
    return "[" + BencToJson(dict);
}
std::string DirectText(BaseTransfer* folder) {
    // Starts with a bracket to show that the call appends and does not replace what the string
    // held.
    std::string json = "[";
    ApiValues::AppendTransferDiffJson(*folder, json);
    return json;
}

// Two separate writers produce this text and have to agree byte for byte. A member added to one
// must be added to the other, with the same position and escaping. The core lock is held
// throughout, so no value can change between the two texts being compared.
TEST_F(ApiValuesFolderTest, ListingTextIsTheDictionaryTextForEveryMember) {
    CoreLockGuard lock;
    FolderState* state = folder_->GetFolderState();
    ASSERT_NE(state, nullptr);
    const std::shared_ptr<ShareContext> ctx = folder_->GetFilesController()->GetShareContextShared();
    struct Case {
        const char* name;
        std::function<void()> change;
        // A piece of text that proves the change took effect. Without it, both writers leaving out
        // the same member would still compare equal.
        const char* shows;
    };
    // Each step keeps the ones before it.
    const Case cases[] = {
        {"indexed", [] {}, "\"tree_hash\":\""},
        {"stale tree hash",
         [&] { folder_->GetFilesController()->GetTree()->Root().FindByPath("a.txt")->InvalidateTreeHash(); },
         "0000000000\""},
        {"cluster leader",
         [&] {
             ctx->clusterRole = ClusterRole::kLeader;
             ctx->remoteClusterId = ByteVector{0xab, 0x01};
         },
         "\"cluster_id\":\"AB01\",\"cluster_peerid\":\""},
        {"cluster follower with its leader",
         [&] {
             ctx->clusterRole = ClusterRole::kFollower;
             ctx->clusterLeader = testsupport::CountingPeer(40);
         },
         "\"leader_peerid\":\""},
        {"an error whose text needs escapes",
         [&] {
             state->AddError(std::make_shared<TransferError>(ErrorScope{3}, SE_FS_NO_FOLDER, "q\"b\\n\n\x01\xc3\xa9"));
         },
         "q\\\"b\\\\n\\n\\u0001\xc3\xa9"},
        {"a warning", [&] { state->AddInvalidUnicodeWarning(PathVectorT<std::string>("d/bad", '/')); },
         "\"warnings\":[{"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The changes add up: by the last case the folder has a stale hash, a cluster role, an
        // error and a warning at once.
        c.change();
        const std::string expected = DictionaryText(folder_);
        EXPECT_EQ(DirectText(folder_), expected);
        EXPECT_NE(expected.find(c.shows), std::string::npos) << expected;
    }
    // Takes the invented cluster out of the live context while the lock is still held.
    ctx->clusterRole = ClusterRole::kNone;
    ctx->remoteClusterId.clear();
    ctx->clusterLeader.reset();
}

// A fixture of its own, because selective sync is set in the configuration before the core starts
// and ApiValuesFolderTest already starts a folder without it.
class ApiValuesSelectiveTest : public CoreFoldersFixture {
protected:
    testsupport::TempDir data_{"api_values_selective_"};
};

TEST_F(ApiValuesSelectiveTest, PlaceholderFlagShowsOnlyForASelectiveFolder) {
    const std::string dir = data_.path() + "/sel";
    std::filesystem::create_directories(dir);
    auto config = std::make_shared<SyncConfig>();
    SyncConfig::SharedFolder entry;
    entry.dir = dir;
    entry.secret = GenerateSyncSecret();
    entry.search_lan = false;
    entry.use_sync_trash = false;
    entry.selective_sync = true;
    config->shared_folders.push_back(entry);
    // There is no wait for indexing: the checks concern flags taken from the folder's settings and
    // two texts made from the same state.
    StartCore(config);
    CoreLockGuard lock;
    ASSERT_EQ(core_->GetFolders().size(), 1u);
    BaseTransfer* folder = core_->GetFolders().front();
    // Makes sure the configured flag reached the folder, as the loop would mean nothing otherwise.
    ASSERT_TRUE(folder->IsSelectiveSync());
    struct Case {
        bool placeholders;
        int64_t tss;
    };
    // The folder stays selective while the placeholder setting is switched on the live folder:
    // "selective" remains 1 and "is_tss" goes from 0 to 1. Both writers are compared in either
    // state.
    for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
        folder->GetSettings()->Set<bool>(tsid::system_native_placeholders, c.placeholders);
        BencodedDict dict;
        ApiValues::AddTransferDiff(folder, dict);
        EXPECT_EQ(dict.GetInt64("selective", -1), 1);
        EXPECT_EQ(dict.GetInt64("is_tss", -1), c.tss) << c.placeholders;
        EXPECT_EQ(DirectText(folder), DictionaryText(folder)) << c.placeholders;
    }
}

class ApiValuesPathTest : public CoreFoldersFixture {
protected:
    testsupport::TempDir data_{"api_values_path_"};
};

TEST_F(ApiValuesPathTest, ListingTextEscapesThePathsAsTheDictionaryTextDoes) {
    // The folder name holds a quote, a backslash, the control byte 1 and a two-byte UTF-8 letter,
    // which Linux allows in a file name. Only "/" and the zero byte are ruled out there.
    const std::string dir = data_.path() + "/q\"b\\s\x01\xc3\xa9";
    std::filesystem::create_directories(dir);
    auto config = std::make_shared<SyncConfig>();
    SyncConfig::SharedFolder entry;
    entry.dir = dir;
    entry.secret = GenerateSyncSecret();
    entry.search_lan = false;
    entry.use_sync_trash = false;
    config->shared_folders.push_back(entry);
    StartCore(config);
    CoreLockGuard lock;
    ASSERT_EQ(core_->GetFolders().size(), 1u);
    BaseTransfer* folder = core_->GetFolders().front();
    const std::string expected = DictionaryText(folder);
    EXPECT_EQ(DirectText(folder), expected);
    // The search text runs on into the next key, so it also pins down where the path ends and that
    // "down_data_bytes" follows it directly.
    EXPECT_NE(expected.find("/q\\\"b\\\\s\\u0001\xc3\xa9\",\"down_data_bytes\""), std::string::npos) << expected;
}

// States 0 to 17 lie within the table; 18 and -1 are just outside its ends and give an empty text.
// The result must not be null, since EXPECT_STREQ tells null from "".
TEST(ApiValuesJob, StateNamesAndIdentityText) {
    const std::pair<int, const char*> states[] = {
        {0, "INVALID"}, {1, "WAITING_COMMIT"}, {10, "SEEDING"}, {14, "COMPLETED"},
        {17, "SCRIPT_ABORTED_ON_SHUTDOWN"}, {18, ""}, {-1, ""}};
    for (const auto& [state, name] : states) EXPECT_STREQ(ApiValues::JobStateName(state), name) << state;
    BaseTransfer::MCInfo info;
    info.jid = 12;
    info.jrid = 34;
    info.jobId = "job-a";
    // A negative start id keeps its sign in the text.
    info.startId = -5;
    EXPECT_EQ(ApiValues::McInfoText(info), "{jId:12 jrId:34 jobId:job-a startId:-5}");
}

// Creates one job of each kind in the running core and compares their dictionaries. Both carry the
// id, state, expiration and script keys. A slave job names the directory it receives into, a
// master job lists the paths it sends, and neither has the other's key.
TEST_F(ApiValuesFolderTest, JobDictionaryByKind) {
    // Done before TransferJob::Create is asked for a slave job.
    SlaveTransferJob::RegisterKind();
    const std::string slaveDir = data_.path() + "/received";
    std::filesystem::create_directories(slaveDir);
    // Held to the end of the test, because the jobs join a running core that could otherwise
    // change their state between two reads.
    CoreLockGuard lock;
    BaseTransfer::MCInfo info;
    info.jid = 5;
    info.jrid = 6;
    JobCreationParams slaveParams;
    slaveParams.runContext = core_->GetRunContext();
    slaveParams.jobType = TransferJob::kSlaveJob;
    slaveParams.folderKey = testsupport::TestFolderKey(31, testsupport::CountingPeer(31));
    slaveParams.path = slaveDir;
    // Points at the local info, which both creation calls share and which outlives them.
    slaveParams.mcInfo = &info;
    TransferJob* slave = TransferJob::Create(slaveParams);
    ASSERT_NE(slave, nullptr);
    // The test keeps using its plain pointer after handing the job to the core and does not delete
    // it.
    core_->AddLoadedJob(slave);

    // Builds the key from a fixed 32-byte pattern, so the master job is the same in each run.
    const std::shared_ptr<FolderKey> masterKey =
        FolderKey::Create("G" + Base32Encode(ByteVector(std::string(32, '\x0b'))), 2);
    ASSERT_TRUE(masterKey);
    JobCreationParams masterParams;
    masterParams.runContext = core_->GetRunContext();
    masterParams.jobType = TransferJob::kMasterJob;
    masterParams.folderKey = FolderKey::Create(*masterKey, masterKey->secret);
    masterParams.mcInfo = &info;
    // AddPath is called through the derived type, hence the cast. A null result stays null through
    // it, so the check that follows still works.
    auto* master = static_cast<MasterTransferJob*>(TransferJob::Create(masterParams));
    ASSERT_NE(master, nullptr);
    core_->AddLoadedJob(master);
    // The first path is the file on disk, the second its place in the job's tree; the two need not
    // match.
    ASSERT_TRUE(master->AddPath(dir_ + "/a.txt", "in/a.txt", false, nullptr));

    struct Case {
        TransferJob* job;
        const char* jobType;
        bool paths;
        bool dir;
    };
    const Case cases[] = {{slave, "slave", false, true}, {master, "master", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobType);
        BencodedDict dict;
        ApiValues::SerializeJob(*c.job, dict);
        EXPECT_EQ(dict.GetInt64("id"), static_cast<int64_t>(c.job->GetKey()));
        EXPECT_EQ(dict.GetStringCopy("job_type"), c.jobType);
        // A default of -1 tells a missing key from state 0.
        EXPECT_EQ(dict.GetInt64("state_num", -1), c.job->GetJobState());
        EXPECT_EQ(dict.GetStringCopy("state"), ApiValues::JobStateName(c.job->GetJobState()));
        EXPECT_EQ(dict.GetInt64("expiration", -1), c.job->GetExpiration());
        EXPECT_NE(dict.Get("finish_time"), nullptr);
        EXPECT_NE(dict.Get("script_log_file"), nullptr);
        // The key must be absent for the other kind, so this compares presence and not content.
        EXPECT_EQ(dict.Get("paths") != nullptr, c.paths);
        EXPECT_EQ(dict.Get("dir") != nullptr, c.dir);
    }
    BencodedDict slaveDict;
    ApiValues::SerializeJob(*slave, slaveDict);
    EXPECT_EQ(slaveDict.GetStringCopy("dir"), slaveDir);
    EXPECT_EQ(slaveDict.GetStringCopy("script_status_file"), "transfer_job_status.txt");
    // The slave job has been created and not run any further, so it is in state 1,
    // "WAITING_COMMIT".
    EXPECT_EQ(slaveDict.GetStringCopy("state"), "WAITING_COMMIT");
    BencodedDict masterDict;
    ApiValues::SerializeJob(*master, masterDict);
    // Each added path becomes one dictionary with the two paths as they were passed to AddPath.
    EXPECT_EQ(BencToJson(*masterDict.Get("paths")), "[{\"disk_path\":\"" + dir_ + "/a.txt\",\"tree_path\":\"in/a.txt\"}]");
}

}  // namespace
