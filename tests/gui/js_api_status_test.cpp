// The folder and job status commands on a started core with real folders on
// temporary directories: the folder list's record, a folder whose files
// controller is gone, peers online and offline with their sync times and
// errors, the job list, one folder's entries (deleted ones counted, files
// without counted pieces at 0.00), and the folder secrets that only a caller
// allowed to see them gets, with the web UI's rule for who that is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "gui/JsApiFoldersFixture.h"
#include "gui/webui/BaseJSApi.h"
#include "gui/webui/WebuiConnection.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/net/SockAddr.h"

namespace {

using namespace jsapitest;

using JsApiStatusTest = JsApiFoldersFixture;

// Two user folders, a service folder and a job live in the same core, and the reply must hold just
// the first two. The record of "alpha" is then compared with the live transfer field by field, so
// a renamed key or a changed default shows up here. Counts follow from the files made: "one.txt"
// holds 5 bytes and "sub/" is a directory, which gives 1 file and size 5.
TEST_F(JsApiStatusTest, FolderListHoldsEachVisibleFolderWithItsWholeRecord) {
    BaseTransfer* a = AddFolder("alpha", {{"one.txt", "12345"}, {"sub/", ""}});
    BaseTransfer* b = AddFolder("beta", {});
    ASSERT_TRUE(a && b);
    // A service folder and a job are not the user's folders.
    const std::string servicePath = root_.path() + "/service";
    std::filesystem::create_directories(servicePath);
    AddTransferParams params;
    params.path = servicePath;
    params.secret = GenerateSyncSecret();
    params.force = true;
    params.folderType = AddTransferParams::kCpuSyncFolder;
    ErrorInfo error;
    // The pointer is carried out of the lock and checked outside it. A refusal leaves its reason
    // in error, which the assertion prints.
    BaseTransfer* service = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
    ASSERT_NE(service, nullptr) << error.message;
    const std::string jobDir = root_.path() + "/job";
    std::filesystem::create_directories(jobDir);
    ASSERT_NE(AddJob(TransferJob::kSlaveJob, jobDir, 3), nullptr);

    const BencodedDict reply = Call("getsyncfolders");
    EXPECT_EQ(reply.GetInt64("status"), 200);
    // The list stands beside "status", not under "value".
    EXPECT_EQ(reply.Get("value"), nullptr);
    ASSERT_NE(ListIn(reply, "folders"), nullptr);
    EXPECT_EQ(ListIn(reply, "folders")->GetCount(), 2u) << BencToJson(reply);
    // The closing quote is part of the searched text, so an id that is merely the start of a
    // listed one, such as 1 against 12, does not match.
    EXPECT_EQ(BencToJson(reply).find("\"folderid\":\"" + Id(service) + "\""), std::string::npos);

    const BencodedDict record = FolderRecord(a);
    // The record is already a value of its own. The lock is for the reads of the live folder in
    // the comparisons that follow, since the core may work on it at the same time.
    CoreLockGuard lock;
    EXPECT_EQ(record.GetString("id"), Id(a));
    EXPECT_EQ(record.GetString("folderid"), Id(a));
    EXPECT_EQ(record.GetString("path"), a->GetPath());
    EXPECT_EQ(record.GetString("name"), "alpha");
    EXPECT_EQ(record.GetString("share_id"), a->GetFolderKey()->GetIdHex());
    EXPECT_EQ(record.GetString("secret"), a->GetFolderKey()->secret->GetFullString().GetUnprotected());
    EXPECT_EQ(record.GetString("readonlysecret"), a->GetFolderKey()->secret->GetReadOnlyFullStringPlain());
    EXPECT_EQ(record.GetInt64("secrettype"), SyncSecret::kReadWrite);
    EXPECT_TRUE(record.GetBool("has_key"));
    EXPECT_TRUE(record.GetBool("iswritable"));
    EXPECT_FALSE(record.GetBool("paused"));
    EXPECT_FALSE(record.GetBool("stopped"));
    EXPECT_EQ(record.Get("disabled"), nullptr);
    // The second argument is what a missing key gives. It is chosen to differ from the expected
    // value, here true against false and -1 against 0 below, so an absent key fails the check
    // instead of passing as the default.
    EXPECT_FALSE(record.GetBool("loading", true));
    EXPECT_EQ(record.GetInt64("locked_files", -1), 0);
    EXPECT_EQ(record.GetInt64("files"), 1);
    EXPECT_EQ(record.GetInt64("size"), 5);
    EXPECT_EQ(record.GetInt64("ondisk_files"), 1);
    EXPECT_EQ(record.GetInt64("queue_download_files", -1), 0);
    EXPECT_EQ(record.GetInt64("queue_upload_files", -1), 0);
    EXPECT_NE(record.GetString("archive").find("/.sync/Archive"), std::string::npos) << record.GetString("archive");
    // The two keys must agree with each other: level 2 when deletions are synced, 1 when they are
    // not. Which of them a new folder starts with is left open.
    EXPECT_EQ(record.GetInt64("synclevel"), record.GetInt64("sync_deletions") != 0 ? 2 : 1);
    EXPECT_NE(record.Get("available_space"), nullptr);
    ASSERT_NE(ListIn(record, "peers"), nullptr);
    EXPECT_EQ(ListIn(record, "peers")->GetCount(), 0u);
    EXPECT_EQ(record.GetInt64("onlinepeerscount", -1), 0);
    EXPECT_EQ(record.GetInt64("firstsynccompleted", -1), 0);
    EXPECT_EQ(record.GetInt64("totallastsynccompleted", -1), 0);
    // These lists have to be present even when there is nothing to put in them. Their length is
    // not checked here.
    for (const char* list : {"errors", "warnings", "priority_peers"}) EXPECT_NE(ListIn(record, list), nullptr) << list;
}

// No file is really held open by another program. The test files the error with the controller
// itself and follows the count from there to the folder's record, 0 before and 2 after.
TEST_F(JsApiStatusTest, LockedFilesCountsTheFilesAnotherProgramHolds) {
    BaseTransfer* folder = AddFolder("held", {{"a.txt", "a"}, {"b.txt", "b"}});
    ASSERT_NE(folder, nullptr);
    // Entries and folder state come into being some time after the folder is added. The block that
    // files the errors uses them without a null check, so all of them must exist before it runs.
    // The core lock is taken afresh for each try, which leaves the core free to scan in between.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        return Locked([&] {
            const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
            return fc && fc->FindEntry(PathVectorT<std::string>("a.txt", '/')) != nullptr &&
                   fc->FindEntry(PathVectorT<std::string>("b.txt", '/')) != nullptr &&
                   folder->GetFolderState() != nullptr;
        });
    }));
    EXPECT_EQ(FolderRecord(folder).GetInt64("locked_files", -1), 0);
    // Locked passes on whatever the lambda returns. This one has nothing to report, and its 0 is
    // not read.
    Locked([&] {
        const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
        for (const char* name : {"a.txt", "b.txt"}) {
            SyncFileEntry* entry = fc->FindEntry(PathVectorT<std::string>(name, '/'));
            // Status 1: the file could not be opened, another program holds it.
            fc->Errors().Add(entry, 1, 0);
            // The folder state gets the entry and not the error, so the error is filed with the
            // controller first and the state is told afterwards.
            folder->GetFolderState()->UpdateFileEntryWarnings(entry);
        }
        return 0;
    });
    EXPECT_EQ(FolderRecord(folder).GetInt64("locked_files", -1), 2) << BencToJson(FolderRecord(folder));
}

// Without a controller some facts are unknown and others are plainly zero, and the record treats
// the two differently: the first are left out, the second are still written.
TEST_F(JsApiStatusTest, AFolderWithoutFilesControllerHasNoControllerKeysAndNoQueues) {
    BaseTransfer* folder = AddFolder("bare", {{"x.txt", "x"}});
    ASSERT_NE(folder, nullptr);
    Locked([&] {
        folder->DropFilesController();
        return 0;
    });
    const BencodedDict record = FolderRecord(folder);
    // Absent is not the same as false or 0. A reader of the record can tell "nobody can say how
    // many files are locked" from "no file is locked".
    for (const char* key : {"loading", "remoteindexing", "locked_files"})
        EXPECT_EQ(record.Get(key), nullptr) << key << " in " << BencToJson(record);
    // With -1 as the fallback a 0 here means that the key was written. The fallback of true for
    // "rescanning" below does the same for a false.
    EXPECT_EQ(record.GetInt64("queue_download_files", -1), 0);
    EXPECT_EQ(record.GetInt64("queue_upload_files", -1), 0);
    EXPECT_EQ(record.GetInt64("available_space", -1), 0);
    EXPECT_FALSE(record.GetBool("rescanning", true));
}

// One peer stays online and two go offline, with sync times 0, 500 and 300. The rows of the error
// table then run through the same offline peer, so an error shown in one round also has to vanish
// in the next when its code is not one to show.
TEST_F(JsApiStatusTest, PeersShowWhetherOnlineTheirSyncTimesAndOnlyTheirShownErrors) {
    BaseTransfer* folder = AddFolder("peers", {});
    ASSERT_NE(folder, nullptr);
    const std::shared_ptr<SyncPeer> online = AddPeer(folder, 1);
    const std::shared_ptr<SyncPeer> offline = AddPeer(folder, 2);
    const std::shared_ptr<SyncPeer> later = AddPeer(folder, 3);
    ASSERT_TRUE(online && offline && later);
    Locked([&] {
        // Disconnecting comes before the times are set, so the values checked below are the ones
        // written here, whatever a disconnect does to them.
        offline->OnDisconnected();
        later->OnDisconnected();
        online->SetLastSyncCompleted(0);
        offline->SetLastSyncCompleted(500);
        later->SetLastSyncCompleted(300);
        return 0;
    });
    // Code 0 means no error. The neighbours 300 and 301 above the base fall on different sides,
    // which shows that the choice is made per code and not by a range.
    const struct {
        SYNC_ERROR code;
        bool shown;
    } errors[] = {{0, false}, {kSyncErrorBase + 300, true}, {kSyncErrorBase + 301, false}, {kSyncErrorBase + 12, true}};
    for (const auto& c : errors) {
        SCOPED_TRACE(c.code);
        Locked([&] {
            offline->syncErrorCode = c.code;
            offline->syncErrorText = "peer trouble";
            return 0;
        });
        const BencodedDict record = FolderRecord(folder);
        const BencodedList* peers = ListIn(record, "peers");
        ASSERT_NE(peers, nullptr);
        ASSERT_EQ(peers->GetCount(), 3u) << BencToJson(record);
        // One of the three peers was left connected. The list holds all three, so its length and
        // this count differ.
        EXPECT_EQ(record.GetInt64("onlinepeerscount"), 1);
        // 0 is no sync: the first is the earliest real one.
        EXPECT_EQ(record.GetInt64("firstsynccompleted"), 300);
        // The latest of 0, 500 and 300. It belongs to an offline peer, so being offline does not
        // take a peer out of the reckoning.
        EXPECT_EQ(record.GetInt64("totallastsynccompleted"), 500);
        for (size_t i = 0; i < peers->GetCount(); ++i) {
            const BencodedDict& peer = *peers->GetDict(i);
            // Peers are told apart by id, so the checks do not depend on the order of the list.
            const bool isOnline = peer.GetString("id") == online->GetPeerID().ToString();
            EXPECT_EQ(peer.GetBool("isonline"), isOnline);
            // A peer that is online now has no "lastseentime" key at all. For the two offline ones
            // it must be there.
            EXPECT_EQ(peer.Get("lastseentime") != nullptr, !isOnline) << BencToJson(peer);
            // Offline is shown as direct: no relay stands between.
            if (!isOnline) {
                EXPECT_TRUE(peer.GetBool("direct"));
            }
            EXPECT_NE(peer.Get("userid"), nullptr);
            // The error was set on this one peer. The other two have had their general checks by
            // now and are skipped.
            if (peer.GetString("id") != offline->GetPeerID().ToString()) continue;
            EXPECT_EQ(peer.GetInt64("lastsynctime"), 500);
            // The error text is set in every round, even with code 0 or a hidden code. It is the
            // code alone that decides whether the key appears.
            EXPECT_EQ(peer.Get("error") != nullptr, c.shown) << BencToJson(peer);
            if (c.shown) {
                EXPECT_EQ(peer.GetInt64("error"), c.code);
                EXPECT_EQ(peer.GetString("error_str"), "peer trouble");
            }
        }
    }
}

// One folder is added with a full secret and one with a read-only secret, and both are listed for
// callers who may and may not see secrets. The scopes are nested on purpose: the innermost one
// decides, and its end brings back the answer of the one around it.
TEST_F(JsApiStatusTest, SecretsGoOnlyToACallerAllowedToSeeThem) {
    BaseTransfer* writable = AddFolder("rw", {});
    const Secrets::String full = GenerateSyncSecret();
    // This key never joins a folder. It serves to derive the read-only form of the full secret,
    // which is used to add the second folder and is then the value expected back in its record.
    const std::shared_ptr<FolderKey> model = FolderKey::Create(std::string(full.GetUnprotected()), 1);
    ASSERT_TRUE(model && model->secret);
    BaseTransfer* readOnly = AddFolder("ro", {}, model->secret->GetReadOnlyFullString());
    ASSERT_TRUE(writable && readOnly);

    const BencodedDict ro = FolderRecord(readOnly);
    // For a read-only folder the read-only string is the whole secret, so it stands under "secret"
    // and there is no separate "readonlysecret" beside it.
    EXPECT_EQ(ro.GetString("secret"), model->secret->GetReadOnlyFullStringPlain());
    EXPECT_EQ(ro.Get("readonlysecret"), nullptr);
    EXPECT_EQ(ro.GetInt64("secrettype"), SyncSecret::kReadOnly);
    EXPECT_FALSE(ro.GetBool("iswritable", true));

    {
        // Until this block ends, calls are answered as for a caller who may not see secrets.
        const ScopedJsApiCaller remote(false);
        // A key of the request grants nothing.
        BencodedDict reply;
        api_->Call("getsyncfolders", Request({{"secretsallowed", "true"}, {"authenticated", "1"}}), reply,
                   SyncApiActionSource::WebUI);
        // Searching the rendered reply covers both folders at any depth. The quotes matter:
        // "secrettype" starts with the same letters and is allowed to stay.
        const std::string json = BencToJson(reply);
        EXPECT_EQ(json.find("\"secret\""), std::string::npos) << json;
        EXPECT_EQ(json.find("\"readonlysecret\""), std::string::npos) << json;
        // What kind of key a folder has is no secret.
        EXPECT_NE(json.find("\"secrettype\":1"), std::string::npos) << json;
        {
            // An inner scope decides for its own calls only.
            const ScopedJsApiCaller local(true);
            EXPECT_NE(FolderRecord(writable).Get("secret"), nullptr);
        }
        // The inner scope has ended, so the outer refusal holds again.
        EXPECT_EQ(FolderRecord(writable).Get("secret"), nullptr);
    }
    // With no scope alive a call made by the test counts as allowed. The same folder now shows
    // both secrets, which proves that they were withheld before and not lost.
    EXPECT_NE(FolderRecord(writable).Get("secret"), nullptr);
    EXPECT_NE(FolderRecord(writable).Get("readonlysecret"), nullptr);
}

// Job records combine keys that a folder lacks, such as the script window and the connection
// state, with the status record that folders have too. Both groups are looked for in the same
// dictionary.
TEST_F(JsApiStatusTest, JobListStartsWithTheJobKeysThenTheRecord) {
    const std::string dir = root_.path() + "/job";
    std::filesystem::create_directories(dir);
    BaseTransfer* job = AddJob(TransferJob::kSlaveJob, dir, 7);
    ASSERT_NE(job, nullptr);
    Locked([&] {
        // AddJob hands back the base type, and the cast relies on a job being a TransferJob. The
        // window set here must come back below as start 3600 and duration 600.
        static_cast<TransferJob*>(job)->SetScriptWindow(0, ScriptWindow{3600, 600});
        return 0;
    });
    const BencodedDict reply = Call("getsyncjobs");
    EXPECT_EQ(reply.GetInt64("status"), 200);
    // Unlike the folder list, which stands beside "status", the jobs are nested one level down,
    // under "value".
    const BencodedDict* value = DictIn(reply, "value");
    ASSERT_NE(value, nullptr) << BencToJson(reply);
    const BencodedList* jobs = ListIn(*value, "jobs");
    ASSERT_NE(jobs, nullptr);
    ASSERT_EQ(jobs->GetCount(), 1u);
    const BencodedDict& record = *jobs->GetDict(0);
    CoreLockGuard lock;
    EXPECT_TRUE(record.GetBool("is_connected"));
    EXPECT_EQ(record.GetInt64("master", -1), 0);
    EXPECT_EQ(record.GetInt64("type"), TransferJob::kSlaveJob);
    EXPECT_EQ(record.GetInt64("state"), job->GetJobState());
    EXPECT_EQ(record.GetString("path"), dir);
    EXPECT_EQ(record.GetString("id"), Id(job));
    EXPECT_NE(record.Get("ttl"), nullptr);
    const BencodedDict* window = DictIn(record, "script_execution_window");
    ASSERT_NE(window, nullptr) << BencToJson(record);
    EXPECT_EQ(window->GetInt64("start"), 3600);
    EXPECT_EQ(window->GetInt64("duration"), 600);
    // The status record follows the job keys.
    for (const char* key : {"status", "share_id", "peers", "warnings", "down_status"})
        EXPECT_NE(record.Get(key), nullptr) << key;
}

// The rows follow the order of the checks: first the id must be a number, then a folder must have
// it, then the path must lead to an entry. "12x" is refused as a whole and not read as 12, while
// "999" is well formed and fails one step later. In "a.txt/deeper" the parent is a file, so
// nothing can lie below it.
TEST_F(JsApiStatusTest, FilesListRefusesBadIdsAndPathsBeforeListing) {
    BaseTransfer* folder = AddFolder("list", {{"a.txt", "a"}});
    ASSERT_NE(folder, nullptr);
    const struct {
        std::string folderid;
        const char* path;
        const char* error;
    } cases[] = {
        // Empty looks for folder 0, which no folder has.
        {"", "", "No folder with such id"},
        {"x", "", "'folderid' parameter must be a number"},
        {"12x", "", "'folderid' parameter must be a number"},
        {"999", "", "No folder with such id"},
        {Id(folder), "missing", "Node for specified path does not exist"},
        {Id(folder), "a.txt/deeper", "Node for specified path does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folderid + " " + c.path);
        // The id goes in as text for all rows, which is what allows malformed ones to be sent.
        const BencodedDict reply = Call("getfileslist", Request({{"folderid", c.folderid}, {"path", c.path}}));
        EXPECT_EQ(reply.GetString("error"), c.error);
        EXPECT_EQ(reply.GetInt64("status"), 500);
    }
}

// A deleted file stays in the tree as an entry that no longer exists on disk. The test shows that
// such an entry still adds to "totalsize" while "files" leaves it out.
TEST_F(JsApiStatusTest, FilesListCountsDeletedChildrenButListsOnlyExistingOnes) {
    BaseTransfer* folder = AddFolder("entries", {{"a.txt", "abc"}, {"empty.txt", ""}, {"gone.txt", "g"}, {"sub/", ""}});
    ASSERT_NE(folder, nullptr);
    // The file is removed behind the core's back, so a scan has to be forced for the core to
    // notice.
    ASSERT_EQ(::remove((folder->GetPath() + "/gone.txt").c_str()), 0);
    Locked([&] {
        folder->GetFilesController()->ForceScan("", "test");
        return 0;
    });
    // The scan finishes later, on the core's own time. The entry must still be found and must be
    // marked as not existing; a null result would mean that it had left the tree, which is not the
    // state wanted here.
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        const SyncFileEntry* gone = folder->GetFilesController()->GetTree()->Root().FindByPath("gone.txt");
        return gone != nullptr && !gone->IsCreated(true);
    }));
    const BencodedDict reply = Call("getfileslist", Request({{"folderid", Id(folder)}, {"requestid", "r-7"}}));
    EXPECT_EQ(reply.GetInt64("status"), 200) << BencToJson(reply);
    const BencodedDict* value = DictIn(reply, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetString("requestid"), "r-7");
    // Four children are counted: a.txt, empty.txt, sub and the deleted gone.txt. The list below
    // has three. So "totalsize" is a number of entries, not of bytes.
    EXPECT_EQ(value->GetInt64("totalsize"), 4);
    const BencodedList* files = ListIn(*value, "files");
    ASSERT_NE(files, nullptr);
    std::vector<std::string> names;
    for (size_t i = 0; i < files->GetCount(); ++i) {
        const BencodedDict& file = *files->GetDict(i);
        names.push_back(file.GetString("name"));
        EXPECT_NE(file.Get("id"), nullptr);
        EXPECT_NE(file.Get("selectedfordownload"), nullptr);
        if (file.GetString("name") == "a.txt") {
            EXPECT_EQ(file.GetInt64("type"), FT_FILE);
            EXPECT_EQ(file.GetInt64("size"), 3);
            // Progress is a fraction written as text with two decimals, so a file that is wholly
            // here reads 1.00.
            EXPECT_EQ(file.GetString("progress"), "1.00");
        } else {
            // A folder and a file of no bytes have no progress to show.
            EXPECT_EQ(file.Get("progress"), nullptr) << file.GetString("name");
        }
    }
    // Sorting takes the order of the reply out of the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty.txt", "sub"}));

    const BencodedDict sub = Call("getfileslist", Request({{"folderid", Id(folder)}, {"path", "sub"}}));
    ASSERT_NE(DictIn(sub, "value"), nullptr) << BencToJson(sub);
    // An existing folder with no children is a good answer with 0 entries, not an error as for a
    // path that leads nowhere.
    EXPECT_EQ(DictIn(sub, "value")->GetInt64("totalsize", -1), 0);
}

// Progress is a share of pieces, and with both counters at 0 the division 0/0 would give NaN. The
// test forces that state on a file of 3 bytes and expects plain text 0.00.
TEST_F(JsApiStatusTest, AFileWithSizeButNoCountedPiecesShowsNoProgressRatherThanNaN) {
    BaseTransfer* folder = AddFolder("pieces", {{"a.txt", "abc"}});
    ASSERT_NE(folder, nullptr);
    // Zeroing the counters, asking for the list and restoring them happen under one hold of the
    // core lock, so no other thread that takes the lock sees the false counts.
    const std::string progress = Locked([&] {
        SyncFileEntry* entry = folder->GetFilesController()->GetTree()->Root().FindByPath("a.txt");
        EXPECT_NE(entry, nullptr);
        // ASSERT_NE returns without a value and so cannot be used in a lambda that returns a
        // string. The failed expectation is recorded above and the early return avoids the null
        // entry.
        if (entry == nullptr) return std::string();
        const uint32_t total = entry->GetTotalPieces();
        const uint32_t have = entry->GetHavePiecesRaw();
        entry->SetTotalPiecesRaw(0);
        entry->SetHavePiecesRaw(0);
        const BencodedDict reply = Call("getfileslist", Request({{"folderid", Id(folder)}}));
        // The real counts are put back before the reply is examined, so an odd reply cannot leave
        // the entry changed.
        entry->SetTotalPiecesRaw(total);
        entry->SetHavePiecesRaw(have);
        const BencodedList* files = DictIn(reply, "value") ? ListIn(*DictIn(reply, "value"), "files") : nullptr;
        // If the reply has another shape, its full text is returned in place of the progress, and
        // the failed comparison then prints it.
        return files != nullptr && files->GetCount() == 1 ? files->GetDict(0)->GetString("progress") : BencToJson(reply);
    });
    EXPECT_EQ(progress, "0.00");
}

}  // namespace

namespace {

TEST(WebuiSecretsTest, OnlyALoggedInCallerOverTlsOrFromThisMachineGetsSecrets) {
    const struct {
        const char* peer;
        bool authenticated;
        bool tls;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:5000", true, false, true},
        // All of 127/8 is this machine.
        {"127.0.0.2:5000", true, false, true},
        {"127.255.0.9:5000", true, false, true},
        {"[::1]:5000", true, false, true},
        {"[::ffff:127.0.0.1]:5000", true, false, true},
        {"10.0.0.5:5000", true, false, false},
        {"192.168.1.20:5000", true, false, false},
        {"[2001:db8::1]:5000", true, false, false},
        {"[::ffff:10.0.0.5]:5000", true, false, false},
        {"128.0.0.1:5000", true, false, false},
        // TLS keeps them from anyone on the path.
        {"10.0.0.5:5000", true, true, true},
        {"[2001:db8::1]:5000", true, true, true},
        // Without a login nothing goes, from anywhere.
        {"127.0.0.1:5000", false, false, false},
        {"10.0.0.5:5000", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + (c.tls ? " tls" : " plain") + (c.authenticated ? " login" : ""));
        bool ok = false;
        const SockAddr peer = SockAddr::Parse(c.peer, &ok);
        // A mistyped address in the table must stop the test here. Otherwise a row that expects a
        // refusal might pass for the wrong reason.
        ASSERT_TRUE(ok);
        EXPECT_EQ(WebuiSecretsAllowed(c.authenticated, c.tls, peer), c.allowed);
    }
}

}  // namespace
