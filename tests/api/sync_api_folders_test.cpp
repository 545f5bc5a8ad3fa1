// The APIv1 folder methods against the real core: listing, adding with the
// path rules (root, storage folder, links, ".."), removal, known hosts,
// moves, re-keying, secrets, virtual folders and selective clean-up.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/SyncApi.h"
#include "api/SyncApiFolders.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/discovery/KnownHosts.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/AppSecrets.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/SlaveTransferJob.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"

namespace {

// Sends named API calls with text parameters through SyncApi::Dispatch into a running core and
// checks the call code and the JSON reply. Call takes the core lock, dispatches and hands back a
// FolderCall; the tests then look at the core's own folder objects, so a reply is held against
// real state. Folders enter through the API by Add, or straight into the core by AddServiceFolder
// and AddJob. Two layers of failure stay apart: the call code, for parameters that are missing or
// name nothing, and an "error" field under code kOk, for a refusal such as a restricted path.
struct FolderCall {
    // Starts at a value other than kOk, so a dispatch that never stores its code cannot pass for a
    // success.
    SyncApi::Error code = -1;
    std::string reply;
    // The reply parsed; empty when it is not JSON.
    BencEntity json;
    // A reply that is a list or no JSON at all gives one shared empty dictionary, so lookups can
    // be chained without a type check and simply return their defaults. The reference otherwise
    // points into json and must not outlive this FolderCall.
    const BencodedDict& Dict() const {
        static const BencodedDict none;
        return json.GetType() == BENC_DICT ? static_cast<const BencodedDict&>(json) : none;
    }
};

using Params = std::vector<std::pair<std::string, std::string>>;

class SyncApiFoldersTest : public CoreFoldersFixture {
protected:
    // The slave job kind is registered before the core starts, so it is known by the time AddJob
    // asks TransferJob::Create for a kSlaveJob.
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        SlaveTransferJob::RegisterKind();
        StartCore();
    }

    FolderCall Call(const std::string& method, const Params& values) {
        BencodedDict params;
        // Values go in as text, numbers and flags too, so "1" and "12345" reach the handler as
        // strings and its own parsing is part of what is tested.
        for (const auto& [key, value] : values) params.InsertCString(key.c_str(), value.c_str());
        FolderCall call;
        // Declared before the task, so the task is destroyed first, still under the lock. The lock
        // is held until the reply is parsed.
        CoreLockGuard lock;
        CoTask::EagerTask task = SyncApi::Dispatch(method, params, call.reply, call.code, CoUtil::Scheduler::GetDefault());
        // The handler writes reply and code through references, so they mean something only once
        // the task has run to its end. None of the methods called here may suspend and finish
        // later.
        EXPECT_TRUE(task.Finished());
        call.json = BencJson::FromJson(call.reply);
        return call;
    }
    // A folder added through the API; its id, 0 on failure.
    uint64_t Add(const std::string& dir, Params extra = {}) {
        // The caller's extra parameters come first and the directory is added to the copy, so the
        // same Params can be used again for another folder.
        extra.emplace_back("dir", dir);
        const FolderCall call = Call("add_folder", extra);
        EXPECT_EQ(call.code, SyncApi::kOk);
        // The default of -1 makes a reply without an "error" field fail here; a default of 0 would
        // let it pass as a success.
        EXPECT_EQ(call.Dict().GetInt64("error", -1), 0) << call.reply;
        // Positive, or no later call could name the folder by its id.
        EXPECT_GT(call.Dict().GetInt64("id", 0), 0) << call.reply;
        return static_cast<uint64_t>(call.Dict().GetInt64("id", 0));
    }
    // Finds a folder by key among the core's folders; a job is not in that list and gives null.
    // The pointer is returned after the lock is let go, so callers lock again to read through it
    // and may use it only while the folder stays in the core.
    BaseTransfer* Folder(uint64_t id) {
        CoreLockGuard lock;
        for (BaseTransfer* folder : core_->GetFolders())
            if (folder->GetKey() == id) return folder;
        return nullptr;
    }
    // Service folders count, jobs do not: two API folders, one service folder and one job make 3.
    size_t FolderCount() {
        return Locked([&] { return core_->GetFolders().size(); });
    }
    // The ids listed by get_folders, in order.
    std::vector<int64_t> ListedIds(const Params& values) {
        const FolderCall call = Call("get_folders", values);
        EXPECT_EQ(call.code, SyncApi::kOk);
        std::vector<int64_t> ids;
        // An empty result is a valid answer, so a reply that is no list records a failure of its
        // own; otherwise it would look the same as a list with no folders.
        if (call.json.GetType() != BENC_LIST) {
            ADD_FAILURE() << call.reply;
            return ids;
        }
        const auto& list = static_cast<const BencodedList&>(call.json);
        for (size_t i = 0; i < list.GetCount(); ++i) ids.push_back(list.GetDict(i)->GetInt64("id", 0));
        return ids;
    }
    // A service folder, as the agent's own processing folder is one.
    BaseTransfer* AddServiceFolder(const std::string& dir) {
        // Goes to the core directly because the folder type is set in AddTransferParams and not
        // through an add_folder parameter here. The result may be null on failure, so callers
        // assert it before use.
        AddTransferParams params;
        params.path = dir;
        params.folderType = AddTransferParams::kCpuSyncFolder;
        ErrorInfo error;
        CoreLockGuard lock;
        BaseTransfer* folder = core_->AddTransfer(params, error, nullptr, nullptr);
        EXPECT_FALSE(error.HasError()) << error.ToString();
        return folder;
    }
    // Puts a receiving job with the given pair of console ids into the core, without the API. The
    // directory is made first. On failure it returns null after recording the failure, so callers
    // assert the result.
    BaseTransfer* AddJob(const std::string& dir, int64_t jid, int64_t jrid) {
        std::filesystem::create_directories(dir);
        BaseTransfer::MCInfo info;
        info.jid = jid;
        info.jrid = jrid;
        JobCreationParams params;
        params.runContext = core_->GetRunContext();
        params.jobType = TransferJob::kSlaveJob;
        params.folderKey = testsupport::TestFolderKey(7, testsupport::CountingPeer(7));
        params.path = dir;
        // Only the address of the local info is stored, so TransferJob::Create has to run before
        // this function returns.
        params.mcInfo = &info;
        CoreLockGuard lock;
        TransferJob* job = TransferJob::Create(params);
        // EXPECT and not ASSERT, because an ASSERT macro returns without a value and cannot stand
        // in a function that returns a pointer. The null check below therefore has to be written
        // out.
        EXPECT_NE(job, nullptr);
        if (job != nullptr) core_->AddLoadedJob(job);
        return job;
    }

    testsupport::TempDir data_{"sync_api_folders_"};
    // Joins text and creates nothing: Add(In("a")) names a directory that does not exist yet.
    // These paths lie apart from the storage folder, which matters because add_folder refuses
    // paths in there.
    std::string In(const std::string& name) const { return data_.path() + "/" + name; }
};

// The secret of a new folder leaves no plain copy in the request.
TEST_F(SyncApiFoldersTest, AddFolderWipesThePlainSecret) {
    const Secrets::String secret = GenerateSyncSecret();
    // An own copy of the text, since the comparison at the end needs it after the request was
    // wiped.
    const std::string plain(secret.GetUnprotected());
    // The request is built by hand because Call keeps its dictionary to itself, and this test has
    // to look into the dictionary after the dispatch.
    BencodedDict params;
    params.InsertCString("dir", In("wiped").c_str());
    params.InsertCString("secret", plain.c_str());
    std::string reply;
    SyncApi::Error code = -1;
    {
        CoreLockGuard lock;
        CoTask::EagerTask task = SyncApi::Dispatch("add_folder", params, reply, code, CoUtil::Scheduler::GetDefault());
        EXPECT_TRUE(task.Finished());
    }
    EXPECT_EQ(code, SyncApi::kOk);
    const BencEntity json = BencJson::FromJson(reply);
    ASSERT_EQ(json.GetType(), BENC_DICT) << reply;
    const auto id = static_cast<uint64_t>(static_cast<const BencodedDict&>(json).GetInt64("id", 0));
    BaseTransfer* folder = Folder(id);
    ASSERT_NE(folder, nullptr) << reply;
    // Checked before the wipe: had the secret been lost on the way in, the request would hold no
    // plain text either and the last check would prove little.
    EXPECT_EQ(Locked([&] { return std::string(folder->GetSecret()->GetFullString().GetUnprotected()); }), plain);
    EXPECT_EQ(params.GetString("secret").find(plain), std::string::npos);
}

TEST_F(SyncApiFoldersTest, ListingNamesOneFolderOrEveryFolderButServiceOnesAndNeverJobs) {
    const uint64_t a = Add(In("a"));
    const uint64_t b = Add(In("b"));
    ASSERT_NE(AddServiceFolder(In("service")), nullptr);
    ASSERT_NE(AddJob(In("job"), 11, 12), nullptr);
    // a, b and the service folder; the job is not counted. All three kinds are now present for the
    // listings below.
    ASSERT_EQ(FolderCount(), 3u);
    // The listing order is the order of adding, and the vectors are compared element by element.
    const std::vector<int64_t> both{int64_t(a), int64_t(b)};

    struct Case {
        const char* what;
        Params params;
        std::vector<int64_t> ids;
    };
    // A selector that matches nothing is no error: "12345", "x" and the job's pair 11 and 12 each
    // give the full list, as if nothing had been asked for. The caller cannot see the miss in the
    // call code. remove_folder, in contrast, refuses an unknown id.
    const Case cases[] = {
        {"no selector", {}, both},
        {"one by id", {{"id", std::to_string(b)}}, {int64_t(b)}},
        {"an id of no folder", {{"id", "12345"}}, both},
        {"the job's ids", {{"jid", "11"}, {"jrid", "12"}}, both},
        {"an id that is no number", {{"id", "x"}}, both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ListedIds(c.params), c.ids);
    }
    // The entry is the folder dictionary with its path.
    const FolderCall one = Call("get_folders", {{"id", std::to_string(a)}});
    // The cast below is valid only for a list, so the type is asserted first.
    ASSERT_EQ(one.json.GetType(), BENC_LIST);
    const BencodedDict* entry = static_cast<const BencodedList&>(one.json).GetDict(0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetString("dir"), In("a"));
}

TEST_F(SyncApiFoldersTest, AddedFoldersStartWithTheApiOverridesAndTheirClusterDescription) {
    EXPECT_EQ(BencToJson(SyncApi::FolderOverrides()), "{\"net.tls.require_mc_tokens\":0}");
    struct Case {
        const char* what;
        const char* clusterInfo;  // null: absent
        std::string description;
    };
    // Text that is no JSON object counts as an empty description and does not stop the folder from
    // being added. The object comes back with its keys in sorted order: type, name goes in and
    // name, type comes out. An empty description in this table marks the case with its own checks
    // further down.
    const Case cases[] = {
        {"absent", nullptr, "{}"},
        {"not JSON", "{cluster", "{}"},
        {"a JSON list", "[1,2]", "{}"},
        {"a JSON text", "\"x\"", "{}"},
        {"an object", "{\"type\":0,\"name\":\"c\"}", "{\"name\":\"c\",\"type\":0}"},
        {"with a secret", "{\"secret\":\"CLUSTERSECRETTEXT\"}", ""},
    };
    // Gives each case a directory of its own, from cluster0 to cluster5, so no case meets the
    // folder of an earlier one.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Params extra;
        // A null leaves the parameter out of the request, which is a different case from sending
        // it with an empty text.
        if (c.clusterInfo != nullptr) extra.emplace_back("cluster_info", c.clusterInfo);
        const uint64_t id = Add(In("cluster" + std::to_string(n++)), extra);
        BaseTransfer* folder = Folder(id);
        ASSERT_NE(folder, nullptr);
        Locked([&] {
            // The lambda returns an int, so ASSERT, which returns without a value, cannot be used
            // in it. The pointer is tested again in both branches instead.
            EXPECT_NE(folder->GetClusterDescription(), nullptr);
            if (folder->GetClusterDescription() != nullptr && !c.description.empty()) {
                EXPECT_EQ(BencToJson(*folder->GetClusterDescription()), c.description);
            } else if (folder->GetClusterDescription() != nullptr) {
                // The secret is kept in its stored form, never as given.
                const BencodedDict& held = *folder->GetClusterDescription();
                // The protected text replaces the plain one under the same key; nothing is added
                // beside it.
                EXPECT_EQ(held.GetDictMap().size(), 1u);
                EXPECT_FALSE(held.GetString("secret").empty());
                // Searches the whole rendered dictionary, so a plain copy under another key or
                // inside a longer value would be found too.
                EXPECT_EQ(BencToJson(held).find("CLUSTERSECRETTEXT"), std::string::npos) << BencToJson(held);
                // Turning the stored form back shows that the secret was protected and not just
                // dropped or garbled.
                EXPECT_EQ(Secrets::String::FromProtected(held.GetString("secret")).GetUnprotected(), "CLUSTERSECRETTEXT");
            }
            return 0;
        });
        // Tunnels of an API folder do without console key tokens, once its
        // files controller took the overrides over.
        EXPECT_TRUE(testsupport::WaitUntil([&] {
            return Locked([&] { return !folder->GetSettings()->Get<bool>(tsid::net_tls_require_mc_tokens); });
        }));
        // The key of a folder made through the API also has allowOlderKex set, in each of the
        // cluster_info cases.
        EXPECT_TRUE(Locked([&] { return folder->GetFolderKey()->allowOlderKex; }));
    }
}

TEST_F(SyncApiFoldersTest, PathsOutsideTheRootOrInTheStorageFolderAreRefusedAndNothingIsAdded) {
    const std::string root = In("root");
    std::filesystem::create_directories(root + "/inside");
    std::filesystem::create_directories(In("outside"));
    // Both links lie inside the root by name and lead out of it, so comparing the given text with
    // the root would let them through. Only the resolved path tells.
    ASSERT_EQ(::symlink(In("outside").c_str(), (root + "/to-outside").c_str()), 0);
    ASSERT_EQ(::symlink(storage_.path().c_str(), (root + "/to-storage").c_str()), 0);
    // Expects the same refusal for each path. force is set so that a directory with files in it
    // cannot be refused for that reason, which would hide a missing path rule.
    const auto refusedAll = [&](const std::vector<std::string>& dirs) {
        for (const std::string& dir : dirs) {
            SCOPED_TRACE(dir);
            const FolderCall call = Call("add_folder", {{"dir", dir}, {"force", "1"}});
            EXPECT_EQ(call.code, SyncApi::kOk);
            // Here the default is 0, so a reply without an "error" field fails the check.
            EXPECT_EQ(call.Dict().GetInt64("error", 0), SE_FS_RESTRICTED_AREA) << call.reply;
            EXPECT_FALSE(call.Dict().GetString("message").empty()) << call.reply;
            // A refused call must not hand out an id that a caller could go on to use.
            EXPECT_EQ(call.Dict().Get("id"), nullptr);
        }
    };
    // No root: the storage folder is kept out by its own rule, however named.
    refusedAll({storage_.path(), storage_.path() + "/", storage_.path() + "/new", storage_.path() + "/a/b",
                root + "/to-storage", root + "/to-storage/sub", root + "/inside/../to-storage/x",
                storage_.path() + "/../" + std::filesystem::path(storage_.path()).filename().string()});
    // A root: nothing outside it, through ".." or a link either.
    ASSERT_TRUE(Locked([&] { return core_->SetDirectoryRoot(root); }));
    // Traced: root/inside/../../outside climbs two levels and ends in outside, the same place as
    // root/../outside. root/to-outside/sub names a directory that does not exist, so the link has
    // to be followed in the part of the path that does.
    refusedAll({In("outside"), root + "/../outside", root + "/inside/../../outside", root + "/to-outside",
                root + "/to-outside/sub", "/tmp"});
    EXPECT_EQ(FolderCount(), 0u);
    // A refusal has to come before any directory is made. The second check looks through the link,
    // where sub would have appeared inside the storage folder.
    EXPECT_FALSE(std::filesystem::exists(storage_.path() + "/new"));
    EXPECT_FALSE(std::filesystem::exists(root + "/to-storage/sub"));

    // Inside the root, given with "..": the folder gets the resolved path.
    const uint64_t id = Add(root + "/inside/../kept");
    BaseTransfer* folder = Folder(id);
    ASSERT_NE(folder, nullptr);
    // inside/../kept becomes kept. The stored path is the resolved one, so later comparisons work
    // on a path without "..".
    EXPECT_EQ(Locked([&] { return folder->GetPath(); }), root + "/kept");

    // A move follows the same rules.
    for (const std::string& dir : {storage_.path(), root + "/to-storage/sub", In("outside")}) {
        SCOPED_TRACE(dir);
        // The root is still set, and all three targets lie outside it once links are followed. The
        // path is read again after each try, since a refused move must leave the folder where it
        // was.
        const FolderCall moved = Call("set_folder_path", {{"id", std::to_string(id)}, {"dir", dir}, {"force", "1"}});
        EXPECT_EQ(moved.code, SyncApi::kOk);
        EXPECT_EQ(moved.Dict().GetInt64("error", 0), SE_FS_RESTRICTED_AREA) << moved.reply;
        EXPECT_EQ(Locked([&] { return folder->GetPath(); }), root + "/kept");
    }
}

TEST_F(SyncApiFoldersTest, CoreRefusalIsReportedInASuccessfulReply) {
    // The file makes the directory non-empty, and without force that alone is the reason for the
    // refusal.
    std::filesystem::create_directories(In("full"));
    ASSERT_TRUE(testsupport::WriteFile(In("full/file.txt"), "x"));
    // Not empty and no force: the core's code and text, call code 0.
    const FolderCall call = Call("add_folder", {{"dir", In("full")}});
    EXPECT_EQ(call.code, SyncApi::kOk);
    EXPECT_EQ(call.Dict().GetInt64("error", 0), SE_FS_FOLDER_NOT_EMPTY) << call.reply;
    EXPECT_FALSE(call.Dict().GetString("message").empty());
    EXPECT_EQ(FolderCount(), 0u);
    // A secret that is none.
    const FolderCall bad = Call("add_folder", {{"dir", In("other")}, {"secret", "not-a-secret"}});
    // The text does not parse as a secret, so the folder is refused before it joins the core; the
    // count below stays at 0.
    EXPECT_EQ(bad.Dict().GetInt64("error", 0), SE_SM_INVALID_SECRET) << bad.reply;
    // With no dir there is nothing to hand to the core, so this failure shows in the call code and
    // not in an "error" field.
    EXPECT_EQ(Call("add_folder", {}).code, SyncApi::kMissingParameter);
    EXPECT_EQ(FolderCount(), 0u);
}

TEST_F(SyncApiFoldersTest, RemovalNeedsIdOrSecretRefusesServiceFoldersAndKeepsTheFiles) {
    const Secrets::String secret = GenerateSyncSecret();
    // The secret is chosen by the test so that the folder can be named by it at the end.
    const uint64_t id = Add(In("kept"), {{"secret", secret.GetUnprotected()}});
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(testsupport::WriteFile(In("kept/file.txt"), "data"));
    BaseTransfer* service = AddServiceFolder(In("service"));
    ASSERT_NE(service, nullptr);
    const uint64_t serviceId = Locked([&] { return service->GetKey(); });
    // The share id that belongs to this very secret, so the refusal below is not caused by a wrong
    // value.
    const std::string shareId = Base32Encode(CreateSyncSecret(secret)->GetShareID());

    // A share id is not a selector for removal: although it fits an existing folder, the call
    // counts as one without id or secret.
    EXPECT_EQ(Call("remove_folder", {{"share_id", shareId}}).code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("remove_folder", {{"id", "12345"}}).code, SyncApi::kInvalidParameter);
    // The id is right and the folder exists, yet its kind forbids removal; hence a code of its
    // own, apart from the one for an unknown id.
    EXPECT_EQ(Call("remove_folder", {{"id", std::to_string(serviceId)}}).code, SyncApi::kRefused);
    // Both folders are still there after the three refusals.
    EXPECT_EQ(FolderCount(), 2u);

    const FolderCall removed = Call("remove_folder", {{"secret", secret.GetUnprotected()}});
    EXPECT_EQ(removed.code, SyncApi::kOk);
    EXPECT_EQ(removed.reply, "{\"error\":0}");
    EXPECT_EQ(Folder(id), nullptr);
    // The service folder is still in the core but is not listed, so the list is empty and not one
    // entry long.
    EXPECT_EQ(ListedIds({}), std::vector<int64_t>{});
    // Removal takes the folder out of the core only; its file stays on disk with its content.
    EXPECT_EQ(testsupport::ReadFile(In("kept/file.txt")), "data");
}

TEST_F(SyncApiFoldersTest, KnownHostsAreSetThroughTheFolderSettingUnlessItIsReadOnly) {
    const uint64_t id = Add(In("hosts"));
    const std::string idText = std::to_string(id);
    EXPECT_EQ(Call("get_folder_hosts", {{"id", idText}}).reply, "{\"hosts\":[]}");
    EXPECT_EQ(Call("get_folder_hosts", {}).code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("get_folder_hosts", {{"id", "999"}}).code, SyncApi::kInvalidParameter);
    EXPECT_EQ(Call("set_folder_hosts", {{"id", idText}}).code, SyncApi::kMissingParameter);
    // Hosts without an id is a missing parameter, while an id that fits no folder is an invalid
    // one.
    EXPECT_EQ(Call("set_folder_hosts", {{"hosts", "a:1"}}).code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("set_folder_hosts", {{"hosts", "a:1"}, {"id", "999"}}).code, SyncApi::kInvalidParameter);

    // One comma-separated text goes in and a JSON list comes out, in the same order. The name
    // localhost is kept as given and not turned into an address.
    const FolderCall set = Call("set_folder_hosts", {{"id", idText}, {"hosts", "127.0.0.1:4000,localhost:5"}});
    EXPECT_EQ(set.code, SyncApi::kOk);
    EXPECT_EQ(set.reply, "{\"hosts\":[\"127.0.0.1:4000\",\"localhost:5\"]}");
    EXPECT_EQ(Call("get_folder_hosts", {{"id", idText}}).reply, set.reply);

    // Read-only: refused, and the reply shows the list as it stays.
    BaseTransfer* folder = Folder(id);
    ASSERT_NE(folder, nullptr);
    Locked([&] {
        // Marks the folder's own value as read-only after it was set, so the next call meets a
        // setting that has a value but may not change.
        folder->GetSettings()->GetOrCreateValue(tsid::folder_defaults_known_hosts)->ro = 1;
        return 0;
    });
    // The reply carries no error, just the old list; a caller learns of the refusal by comparing
    // it with what was sent.
    EXPECT_EQ(Call("set_folder_hosts", {{"id", idText}, {"hosts", "127.0.0.2:1"}}).reply, set.reply);
    EXPECT_EQ(Locked([&] { return folder->GetSettings()->Get<std::string>(tsid::folder_defaults_known_hosts); }),
              "127.0.0.1:4000,localhost:5");
}

TEST_F(SyncApiFoldersTest, SecretsAreMadeOrReadInTheirForms) {
    const FolderCall made = Call("get_secrets", {});
    EXPECT_EQ(made.code, SyncApi::kOk);
    const std::string readWrite = made.Dict().GetString("read_write");
    // Parsing the returned text gives an independent source for the other two forms, which are
    // checked against it below.
    const std::shared_ptr<SyncSecret> parsed = CreateSyncSecret(readWrite);
    ASSERT_TRUE(parsed && parsed->IsReadWrite()) << made.reply;
    EXPECT_EQ(made.Dict().GetString("read_only"), parsed->GetReadOnlyFullStringPlain());
    EXPECT_EQ(made.Dict().GetString("share_id"), Base32Encode(parsed->GetShareID()));
    // Exactly the three forms, with no error field beside them.
    EXPECT_EQ(made.Dict().GetDictMap().size(), 3u);
    // Each call makes another.
    EXPECT_NE(Call("get_secrets", {}).Dict().GetString("read_write"), readWrite);

    const std::string readOnly = parsed->GetReadOnlyFullStringPlain();
    // A read-only secret cannot give back the read-write one, so that key is left out and not sent
    // empty. The share id is the same for both forms.
    const FolderCall ro = Call("get_secrets", {{"secret", readOnly}});
    EXPECT_EQ(ro.reply, "{\"read_only\":\"" + readOnly + "\",\"share_id\":\"" + Base32Encode(parsed->GetShareID()) +
                            "\"}");
    // With a usable secret given, the type is ignored: "encryption" yields the same reply as the
    // call that made the secret.
    const FolderCall rw = Call("get_secrets", {{"secret", readWrite}, {"type", "encryption"}});
    EXPECT_EQ(rw.reply, made.reply);

    struct Case {
        const char* what;
        Params params;
        const char* reply;
    };
    // The type counts when there is no secret to read, and an empty secret is the same as none, so
    // the first two cases end alike. Both kinds of failure use error 3 under call code kOk and
    // differ only in the message.
    const Case failures[] = {
        {"encryption", {{"type", "encryption"}}, "{\"error\":3,\"message\":\"Encryption secret type is not supported\"}"},
        {"encryption, empty secret", {{"type", "encryption"}, {"secret", ""}},
         "{\"error\":3,\"message\":\"Encryption secret type is not supported\"}"},
        {"no secret", {{"secret", "12345"}}, "{\"error\":3,\"message\":\"Invalid secret.\"}"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.what);
        const FolderCall call = Call("get_secrets", c.params);
        EXPECT_EQ(call.code, SyncApi::kOk);
        EXPECT_EQ(call.reply, c.reply);
    }
}

TEST_F(SyncApiFoldersTest, NewSecretMustBeValidAndOfTheSameFolder) {
    const Secrets::String secret = GenerateSyncSecret();
    const uint64_t id = Add(In("keyed"), {{"secret", secret.GetUnprotected()}});
    BaseTransfer* folder = Folder(id);
    ASSERT_NE(folder, nullptr);
    const std::string idText = std::to_string(id);
    EXPECT_EQ(Call("set_transfer_secret", {}).code, SyncApi::kMissingParameter);
    // A missing secret is reported as an invalid parameter, like junk text, while a missing id is
    // a missing parameter.
    EXPECT_EQ(Call("set_transfer_secret", {{"id", idText}}).code, SyncApi::kInvalidParameter);
    EXPECT_EQ(Call("set_transfer_secret", {{"id", idText}, {"secret", "junk"}}).code, SyncApi::kInvalidParameter);
    // Another folder's secret is no new key of this one.
    EXPECT_EQ(Call("set_transfer_secret", {{"id", idText}, {"secret", GenerateSyncSecret().GetUnprotected()}}).code,
              SyncApi::kInvalidParameter);
    // None of the refused calls may have touched the key. The check comes before the accepted
    // call, which would put the same secret back and hide a change.
    EXPECT_EQ(Locked([&] { return folder->GetSecret()->GetFullString().GetUnprotected(); }), secret.GetUnprotected());
    // The folder's present secret passes the same-folder rule, so setting it again succeeds.
    const FolderCall same = Call("set_transfer_secret", {{"id", idText}, {"secret", secret.GetUnprotected()}});
    EXPECT_EQ(same.code, SyncApi::kOk);
    EXPECT_EQ(same.reply, "{\"error\":0}");
}

TEST_F(SyncApiFoldersTest, VirtualAndSelectiveFoldersAloneTakeTheirMethods) {
    // One folder of each kind, so each method can be tried on a folder that takes it and on one
    // that does not.
    const uint64_t plain = Add(In("plain"));
    const uint64_t virt = Add(In("virtual"), {{"virtual", "1"}});
    const uint64_t selective = Add(In("selective"), {{"selective_sync", "1"}});
    std::filesystem::create_directories(In("disk"));
    ASSERT_TRUE(testsupport::WriteFile(In("disk/file.bin"), "bytes"));

    // tree_path is missing. The folder is a virtual one, so its kind cannot be the cause of the
    // refusal.
    EXPECT_EQ(Call("add_folder_path", {{"id", std::to_string(virt)}, {"path", In("disk/file.bin")}}).code,
              SyncApi::kMissingParameter);
    // Now the parameters are complete and only the kind of folder is wrong, which gives the other
    // code.
    EXPECT_EQ(Call("add_folder_path", {{"id", std::to_string(plain)}, {"path", In("disk/file.bin")}, {"tree_path", "f"}})
                  .code,
              SyncApi::kInvalidParameter);
    EXPECT_EQ(Call("add_folder_path", {{"id", "999"}, {"path", In("disk/file.bin")}, {"tree_path", "f"}}).code,
              SyncApi::kInvalidParameter);
    // The agent's own files stay out of a virtual folder too.
    ASSERT_TRUE(testsupport::WriteFile(storage_.path() + "/held.dat", "state"));
    const FolderCall held =
        Call("add_folder_path", {{"id", std::to_string(virt)}, {"path", storage_.path() + "/held.dat"}, {"tree_path", "h"}});
    // The parameters are valid, so the call code is kOk and the path rule answers in the "error"
    // field, as it does for add_folder.
    EXPECT_EQ(held.code, SyncApi::kOk);
    EXPECT_EQ(held.Dict().GetInt64("error", 0), SE_FS_RESTRICTED_AREA) << held.reply;
    const FolderCall added =
        Call("add_folder_path", {{"id", std::to_string(virt)}, {"path", In("disk/file.bin")}, {"tree_path", "f"}});
    EXPECT_EQ(added.code, SyncApi::kOk);
    EXPECT_EQ(added.reply, "{\"error\":0}");

    EXPECT_EQ(Call("clean_folder", {}).code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("clean_folder", {{"id", std::to_string(plain)}}).code, SyncApi::kInvalidParameter);
    const FolderCall cleaned = Call("clean_folder", {{"id", std::to_string(selective)}});
    EXPECT_EQ(cleaned.code, SyncApi::kOk);
    // An empty object: success has no "error" field here, unlike add_folder_path above.
    EXPECT_EQ(cleaned.reply, "{}");
}

// Always-download of a virtual folder's file selects it into its disk path.
TEST_F(SyncApiFoldersTest, AlwaysDownloadSelectsAVirtualFoldersFile) {
    const uint64_t virt = Add(In("virtual-always"), {{"virtual", "1"}});
    std::filesystem::create_directories(In("source"));
    ASSERT_TRUE(testsupport::WriteFile(In("source/file.bin"), "bytes"));
    // Asserted, because the steps below wait for an entry that would never appear if this call had
    // failed.
    ASSERT_EQ(Call("add_folder_path", {{"id", std::to_string(virt)}, {"path", In("source/file.bin")}, {"tree_path", "f"}})
                  .reply,
              "{\"error\":0}");
    BaseTransfer* folder = Folder(virt);
    ASSERT_NE(folder, nullptr);
    // Looks the entry up afresh on each use; null until the tree has it under its tree_path "f".
    const auto entryOf = [&] {
        return Locked([&] { return folder->GetFilesController()->GetTree()->Root().GetChildren().Find("f"); });
    };
    // The successful reply does not mean that the entry is in the tree yet, so the test waits for
    // it before naming it by path.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return entryOf() != nullptr; }));
    // path names the file inside the folder's tree, fs_path the place on disk where it is to go.
    const FolderCall call = Call("set_file_prefs", {{"id", std::to_string(virt)},
                                                    {"path", "f"},
                                                    {"always_download", "1"},
                                                    {"fs_path", In("chosen.bin")}});
    EXPECT_EQ(call.code, SyncApi::kOk);
    EXPECT_EQ(call.reply, "[]");
    // Selection is waited for as well. The outer Locked spans both the lookup and IsSelected, so
    // the entry cannot change in between; entryOf calls Locked again inside it.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Locked([&] { return entryOf()->IsSelected(); }); }));
}

TEST_F(SyncApiFoldersTest, ReceivingJobsMoveAndTakeHostsByTheirConsoleIds) {
    BaseTransfer* job = AddJob(In("job"), 21, 22);
    ASSERT_NE(job, nullptr);
    const Params ids{{"jid", "21"}, {"jrid", "22"}};
    // Takes its argument by value and appends the job's two ids, so each call below states only
    // what is special about it.
    auto with = [&](Params more) {
        more.insert(more.end(), ids.begin(), ids.end());
        return more;
    };
    EXPECT_EQ(Call("set_folder_path", {{"dir", In("moved")}}).code, SyncApi::kMissingParameter);
    // jid 21 is right and jrid 23 is not: both have to match, or no job is named.
    EXPECT_EQ(Call("set_folder_path", {{"dir", In("moved")}, {"jid", "21"}, {"jrid", "23"}}).code,
              SyncApi::kInvalidParameter);
    // The storage folder is no place for a job's files either.
    const FolderCall refused = Call("set_folder_path", with({{"dir", storage_.path() + "/job"}}));
    EXPECT_EQ(refused.Dict().GetInt64("error", 0), SE_FS_RESTRICTED_AREA) << refused.reply;
    // The refusal leaves the job on its old path, which the accepted move below then starts from.
    EXPECT_EQ(Locked([&] { return job->GetPath(); }), In("job"));
    const FolderCall moved = Call("set_folder_path", with({{"dir", In("moved")}}));
    EXPECT_EQ(moved.code, SyncApi::kOk);
    EXPECT_EQ(moved.reply, "{\"error\":0}");
    EXPECT_EQ(Locked([&] { return job->GetPath(); }), In("moved"));

    // A job takes hosts by its pair of ids, and the reply has the same form as for a folder.
    EXPECT_EQ(Call("set_folder_hosts", with({{"hosts", "127.0.0.1:7"}})).reply, "{\"hosts\":[\"127.0.0.1:7\"]}");
    // Folder methods that name folders only do not reach the job.
    EXPECT_EQ(Call("get_folder_hosts", with({})).code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("remove_folder", with({})).code, SyncApi::kMissingParameter);
    // The job was never counted as a folder, and no call here has turned it into one.
    EXPECT_EQ(FolderCount(), 0u);
}

}  // namespace
