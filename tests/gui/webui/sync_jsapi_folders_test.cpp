// The desktop folder commands on a started core with real folders: free
// names under the storage folder, folders made from another folder's key,
// removed folders whose files are deleted later only while no folder owns
// them, secrets, preferences, known hosts and the refusals of bad requests.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/discovery/KnownHosts.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "events/PeerID.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "gui/JsApiFoldersFixture.h"
#include "gui/webui/SyncJSApi.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"

namespace sync_jsapi_folders_test {

using jsapitest::DictIn;
using jsapitest::FileList;
using jsapitest::ListIn;
using jsapitest::Request;
namespace fs = std::filesystem;

// Each test gets a new storage directory under root_ and names it in the global
// "folders_storage_path" setting, then sends commands through sync_ as the desktop page would.
// What SetUp changes outside the object, the setting and the first-run flag, belongs to the
// process, so TearDown puts the flag back and empties the setting.
class SyncJSApiFoldersTest : public jsapitest::JsApiFoldersFixture {
protected:
    void SetUp() override {
        jsapitest::JsApiFoldersFixture::SetUp();
        RegisterGlobalSettingsHooks();
        AllowSettingsSave();
        // The flag outlives the test, so its old value is kept for TearDown. It has to be set
        // before a command is sent: the commands run once the terms count as shown.
        savedTerms_ = g_coreSettings.is_firstrun_window_shown;
        g_coreSettings.is_firstrun_window_shown = 1;
        storage_folder_ = root_.path() + "/storage";
        fs::create_directories(storage_folder_);
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to suggest
        // names under a storage path that was not set. TearDown still runs.
        ASSERT_TRUE(SetSettingFromText(FindSettingId("folders_storage_path"), storage_folder_.c_str()));
    }
    void TearDown() override {
        // Emptied because the setting would otherwise go on naming a directory under this test's
        // root_ when the next test starts.
        SetSettingFromText(FindSettingId("folders_storage_path"), "");
        g_coreSettings.is_firstrun_window_shown = savedTerms_;
        jsapitest::JsApiFoldersFixture::TearDown();
    }

    // The reply is returned whatever the status was, and the status is handed out only when a
    // pointer is given. Many refusals are a numeric "error" within the reply, so a caller that
    // expects one reads it from the returned dictionary. A pointer taken into a reply must be
    // taken again once that variable holds the next one.
    BencodedDict Run(const char* name, const BencodedDict& request = BencodedDict(), uint32_t* status = nullptr) {
        BencodedDict reply;
        const uint32_t got = sync_->Call(name, request, reply, SyncApiActionSource::DesktopUI);
        if (status != nullptr) *status = got;
        return reply;
    }
    // For refusals answered with status 500 and a text. The status check is not fatal, so the text
    // is still returned and compared when the status differs, and both mismatches show in one run.
    std::string Error(const char* name, const BencodedDict& request) {
        uint32_t status = 0;
        const BencodedDict reply = Run(name, request, &status);
        EXPECT_EQ(status, 500u) << name << " " << BencToJson(reply);
        return reply.GetStringCopy("error");
    }
    // The folder removed with its files kept, as the page does it.
    // The folder object is gone afterwards.
    void RemoveKeepingFiles(BaseTransfer* folder) {
        // Read while the folder still exists; after the command only the number is used to look
        // for it.
        const uint64_t key = folder->GetKey();
        uint32_t status = 0;
        Run("removefolder", Request({{"folderid", std::to_string(key)}}), &status);
        ASSERT_EQ(status, 200u);
        ASSERT_EQ(Locked([&] { return core_->FindTransferByKey(key, nullptr); }), nullptr);
    }

    // Made anew with each test's fixture object. The list of preserved paths and the shutdown mark
    // are set through this object, so the tests that use them start from a new one.
    std::shared_ptr<SyncJSApi> sync_ = std::make_shared<SyncJSApi>();
    std::string storage_folder_;
    uint8_t savedTerms_ = 0;
};

// The bare name is tried first, then the name with a number in brackets. With "Photos" and "Photos
// (1)" on disk the first free one is "Photos (2)", while "Music", which nothing uses, comes back
// without a number.
TEST_F(SyncJSApiFoldersTest, SuggestedPathSkipsTakenNamesAndStopsAfterAThousand) {
    fs::create_directories(storage_folder_ + "/Photos");
    fs::create_directories(storage_folder_ + "/Photos (1)");
    BencodedDict reply = Run("getsuggestedpath", Request({{"foldername", "Photos"}}));
    EXPECT_EQ(reply.GetStringCopy("path"), storage_folder_ + "/Photos (2)") << BencToJson(reply);
    EXPECT_GT(reply.GetInt64("available_space", 0), 0);

    reply = Run("getsuggestedpath", Request({{"foldername", "Music"}}));
    EXPECT_EQ(reply.GetStringCopy("path"), storage_folder_ + "/Music");

    // A file takes a name as well as a folder does.
    ASSERT_TRUE(testsupport::WriteFile(storage_folder_ + "/Notes", "x"));
    reply = Run("getsuggestedpath", Request({{"foldername", "Notes"}}));
    EXPECT_EQ(reply.GetStringCopy("path"), storage_folder_ + "/Notes (1)");

    fs::create_directories(storage_folder_ + "/Full");
    // Together with the bare "Full" this takes a thousand names, up to "Full (999)". "Full (1000)"
    // is free, yet the search gives up before it and reports that the folder exists.
    for (int i = 1; i < 1000; ++i) fs::create_directories(storage_folder_ + "/Full (" + std::to_string(i) + ")");
    reply = Run("getsuggestedpath", Request({{"foldername", "Full"}}));
    // This refusal is a number with a message inside the reply, and "path" is left out, so a page
    // can tell it from a suggestion by the missing key.
    EXPECT_EQ(reply.GetInt64("error", 0), static_cast<int64_t>(SE_FS_FOLDER_EXISTS)) << BencToJson(reply);
    EXPECT_EQ(reply.GetStringCopy("message"), "Destination folder already exists");
    EXPECT_EQ(reply.Get("path"), nullptr);

    // A missing parameter is refused the other way, with status 500 and a text.
    EXPECT_EQ(Error("getsuggestedpath", BencodedDict()), "'foldername' parameter is required");
}

// A request with only a path gets a new read-write secret. The reply is checked against the secret
// parsed back and against the folder the core holds, not just for having its keys.
TEST_F(SyncJSApiFoldersTest, AddedFolderAnswersItsIdAndSecrets) {
    const std::string path = root_.path() + "/added";
    BencodedDict reply = Run("addsyncfolder", Request({{"path", path}}));
    const BencodedDict* value = DictIn(reply, "value");
    ASSERT_NE(value, nullptr) << BencToJson(reply);
    EXPECT_EQ(value->Get("error"), nullptr) << BencToJson(reply);
    EXPECT_EQ(value->GetStringCopy("path"), path);
    EXPECT_EQ(value->GetInt64("secrettype", 0), SyncSecret::kReadWrite);
    // Parsing the answered secret lets the test derive the read-only form itself. If
    // "readonlysecret" came from another key, the comparison below would fail.
    const std::shared_ptr<SyncSecret> secret = CreateSyncSecret(value->GetStringCopy("secret"));
    ASSERT_NE(secret, nullptr);
    EXPECT_TRUE(secret->IsReadWrite());
    EXPECT_EQ(value->GetStringCopy("readonlysecret"), secret->GetReadOnlyFullStringPlain());
    const std::string id = value->GetStringCopy("folderid");
    // The id travels as decimal text and is turned back into the core's key. An empty id makes
    // std::stoull throw, which gtest reports as a failure of this test.
    BaseTransfer* folder = Locked([&] { return core_->FindTransferByKey(std::stoull(id), nullptr); });
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->GetPath(), path);

    // The core's refusal comes inside "value", beside the path asked for.
    reply = Run("addsyncfolder", Request({{"path", path}, {"secret", "not a secret"}}));
    value = DictIn(reply, "value");
    ASSERT_NE(value, nullptr);
    // The request is wrong twice: its path already belongs to a folder and its secret does not
    // parse. Only a nonzero error is asked for, so the test does not fix which of the two is found
    // first.
    EXPECT_NE(value->GetInt64("error", 0), 0) << BencToJson(reply);
    EXPECT_FALSE(value->GetStringCopy("message").empty());
    // The secret is given back just as it was sent, while the missing "folderid" shows that no
    // folder was added.
    EXPECT_EQ(value->GetStringCopy("secret"), "not a secret");
    EXPECT_EQ(value->Get("folderid"), nullptr);

    EXPECT_EQ(Error("addsyncfolder", BencodedDict()), "'path' parameter is required");
}

// "origin_id" names the folder whose key the new one takes, and "read_only" picks which form of
// it. A read-only folder cannot supply a writable key, and an id that finds no folder is refused
// whatever the flag says.
TEST_F(SyncJSApiFoldersTest, FolderFromAnotherFoldersKey) {
    const std::shared_ptr<SyncSecret> rw = CreateSyncSecret(GenerateSyncSecret());
    ASSERT_NE(rw, nullptr);
    // The folder is given only the read-only form of the generated secret, which makes it an
    // origin without a writable key.
    BaseTransfer* readOnly = AddFolder("ro", {}, rw->GetReadOnlyFullString());
    ASSERT_NE(readOnly, nullptr);
    BaseTransfer* writable = AddFolder("rw", {});
    ASSERT_NE(writable, nullptr);

    struct Case {
        // Held as text because that is how ids are sent, which also allows "x", an id that is no
        // number.
        std::string originId;
        // Null means the key is left out of the request, which is a different request from sending
        // "false".
        const char* readOnlyFlag;
        const char* error;
    };
    // The first two rows show that a missing "read_only" counts as false. The last three ask for a
    // read-only copy, so the refusal of a writable key cannot apply and the failed lookup is what
    // answers; "0" and "x" get the same text as an unused number.
    const std::vector<Case> cases = {
        {Id(readOnly), "false", "Can't get RW key from RO folder"},
        {Id(readOnly), nullptr, "Can't get RW key from RO folder"},
        {"12345", "true", "Can't find folder by origin_id"},
        {"0", "true", "Can't find folder by origin_id"},
        {"x", "true", "Can't find folder by origin_id"},
    };
    for (const Case& c : cases) {
        BencodedDict request = Request({{"path", root_.path() + "/copy"}, {"origin_id", c.originId}});
        if (c.readOnlyFlag != nullptr) request.InsertCString("read_only", c.readOnlyFlag);
        EXPECT_EQ(Error("addsyncfolder", request), c.error) << c.originId;
    }
    // Checked after all the refusals: they come before the destination directory is made.
    EXPECT_FALSE(fs::exists(root_.path() + "/copy"));

    // A read-only copy of a writable folder is keyed with the same share:
    // the core knows it as the folder it already holds.
    const BencodedDict reply =
        Run("addsyncfolder",
            Request({{"path", root_.path() + "/copy"}, {"origin_id", Id(writable)}, {"read_only", "1"}}));
    const BencodedDict* value = DictIn(reply, "value");
    ASSERT_NE(value, nullptr) << BencToJson(reply);
    // Here the request itself passed, with "1" taken as true, and it is the core that refuses.
    // That is why the error is a number inside "value" and not a text with status 500.
    EXPECT_EQ(value->GetInt64("error", 0), static_cast<int64_t>(SE_SM_DUPLICATE_FOLDER)) << BencToJson(reply);
    EXPECT_EQ(value->Get("folderid"), nullptr);
}

// Removing a folder with its files kept puts its path on the list that PreservedPaths returns.
// "deletepath" works from that list alone, so the test tries a path that was not listed, a listed
// path spelled differently, the listed path itself, and the same path once more.
TEST_F(SyncJSApiFoldersTest, DeletePathDeletesOnlyPreservedFilesNoFolderOwns) {
    BaseTransfer* kept = AddFolder("kept", {{"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta"}});
    ASSERT_NE(kept, nullptr);
    // Copied now, because the folder object is gone after the next step and the path is needed to
    // the end of the test.
    const std::string keptPath = kept->GetPath();
    ASSERT_NO_FATAL_FAILURE(RemoveKeepingFiles(kept));
    EXPECT_TRUE(fs::exists(keptPath + "/a.txt"));
    EXPECT_EQ(sync_->PreservedPaths(), std::vector<std::string>{keptPath});

    // Never listed: nothing happens.
    BaseTransfer* other = AddFolder("other", {{"c.txt", "gamma"}});
    ASSERT_NE(other, nullptr);
    BencodedDict reply = Run("deletepath", Request({{"path", other->GetPath()}}));
    // A path that is not listed is no error: the status is 200 and only "value" tells that nothing
    // was deleted.
    EXPECT_EQ(BencToJson(reply), R"({"status":200,"value":false})");
    EXPECT_TRUE(fs::exists(other->GetPath() + "/c.txt"));
    reply = Run("deletepath", Request({{"path", keptPath + "/"}}));
    // The default handed to GetBool is the opposite of the expected value, here and in the later
    // checks, so a reply without the key fails instead of passing by accident.
    EXPECT_FALSE(reply.GetBool("value", true)) << "matched byte for byte only";

    reply = Run("deletepath", Request({{"path", keptPath}}));
    EXPECT_TRUE(reply.GetBool("value", false)) << BencToJson(reply);
    EXPECT_FALSE(fs::exists(keptPath));
    // Deleted once: the entry is gone, and a new directory there stays.
    EXPECT_TRUE(sync_->PreservedPaths().empty());
    // Made again at the same path to show that the first deletion used up the entry. If the entry
    // had stayed, this second request would delete a directory that has nothing to do with the
    // removed folder.
    fs::create_directories(keptPath);
    reply = Run("deletepath", Request({{"path", keptPath}}));
    EXPECT_FALSE(reply.GetBool("value", true));
    EXPECT_TRUE(fs::exists(keptPath));

    EXPECT_EQ(Error("deletepath", BencodedDict()), "'path' parameter is required");
}

// Being listed is not enough: a path that a folder added later shares, contains or lies within
// must be left alone, since deleting it would take that folder's files.
TEST_F(SyncJSApiFoldersTest, DeletePathRefusesFilesALaterFolderOwns) {
    // The removed folder's and the later folder's places under the root:
    // the same, the later one inside, the later one around.
    struct Case {
        const char* removed;
        const char* later;
    };
    // In the last pair "outer/inner" is removed and "outer" added, so the listed path lies within
    // a live folder. In the middle pair "around" is listed and the live folder is below it. A
    // check in one direction only would miss one of the two.
    for (const Case& c : {Case{"same", "same"}, Case{"around", "around/inner"}, Case{"outer/inner", "outer"}}) {
        SCOPED_TRACE(c.removed);
        BaseTransfer* removed = AddFolder(c.removed, {{"old.txt", "old"}});
        ASSERT_NE(removed, nullptr);
        const std::string path = removed->GetPath();
        ASSERT_NO_FATAL_FAILURE(RemoveKeepingFiles(removed));
        BaseTransfer* later = AddFolder(c.later, {{"new.txt", "new"}});
        ASSERT_NE(later, nullptr);

        const BencodedDict reply = Run("deletepath", Request({{"path", path}}));
        EXPECT_FALSE(reply.GetBool("value", true)) << BencToJson(reply);
        // Unlike a path that was not listed, an owned one is refused with an error number beside
        // the false "value".
        EXPECT_EQ(reply.GetInt64("error", 0), static_cast<int64_t>(SE_FS_RESTRICTED_AREA));
        EXPECT_TRUE(fs::exists(later->GetPath() + "/new.txt"));
        // The old file has to survive as well as the new one: a refused request deletes nothing,
        // not even the part that the removed folder left behind.
        EXPECT_TRUE(fs::exists(path + "/old.txt"));
    }

    // Once the core shuts down nothing is deleted.
    BaseTransfer* last = AddFolder("last", {{"x.txt", "x"}});
    ASSERT_NE(last, nullptr);
    const std::string lastPath = last->GetPath();
    ASSERT_NO_FATAL_FAILURE(RemoveKeepingFiles(last));
    // The path is listed and no folder owns it, so the shutdown is the one thing left that can
    // stop the deletion. It comes last because commands sent through this object are refused from
    // here on.
    sync_->SetShuttingDown();
    EXPECT_EQ(Error("deletepath", Request({{"path", lastPath}})), "Rezo is shutting down");
    EXPECT_TRUE(fs::exists(lastPath + "/x.txt"));
}

// In a selective folder the files found on disk start out selected, and unselecting one removes
// its local copy. The test follows three files, so that a change to "drop.txt" can be told from a
// change to the whole folder.
TEST_F(SyncJSApiFoldersTest, FileModeOfASelectiveFolder) {
    const std::string path = root_.path() + "/selective";
    fs::create_directories(path + "/docs");
    ASSERT_TRUE(testsupport::WriteFile(path + "/keep.txt", "keep"));
    ASSERT_TRUE(testsupport::WriteFile(path + "/drop.txt", "drop"));
    ASSERT_TRUE(testsupport::WriteFile(path + "/docs/d.txt", "d"));
    // Files there already: the user confirms with "force".
    const BencodedDict asked = Run("addsyncfolder", Request({{"path", path}, {"selectivesync", "1"}}));
    ASSERT_NE(DictIn(asked, "value"), nullptr);
    // The same request with "force" added is accepted below, so this error is a question to the
    // user and not a final refusal.
    EXPECT_EQ(DictIn(asked, "value")->GetInt64("error", 0), static_cast<int64_t>(SE_FS_FOLDER_NOT_EMPTY));
    const BencodedDict added =
        Run("addsyncfolder", Request({{"path", path}, {"selectivesync", "1"}, {"force", "true"}}));
    const BencodedDict* value = DictIn(added, "value");
    ASSERT_NE(value, nullptr);
    const std::string id = value->GetStringCopy("folderid");
    ASSERT_FALSE(id.empty()) << BencToJson(added);
    BaseTransfer* folder = Locked([&] { return core_->FindTransferByKey(std::stoull(id), nullptr); });
    ASSERT_NE(folder, nullptr);
    // Returns null while the controller is missing, not ready or without a tree, so it can be
    // polled before the folder is indexed. The entry belongs to the tree, which is why the caller
    // holds the core lock while it reads one.
    const auto entry = [&](const char* relative) -> SyncFileEntry* {
        const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
        return fc && fc->IsReady() && fc->GetTree() != nullptr ? fc->GetTree()->Root().FindByPath(relative) : nullptr;
    };
    // Each poll takes the core lock for itself and lets it go again, which leaves the core free
    // between polls. Waiting for all three files, with two seen as selected, gives the commands
    // below a known start.
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        const SyncFileEntry* keep = entry("keep.txt");
        const SyncFileEntry* drop = entry("drop.txt");
        return keep != nullptr && drop != nullptr && entry("docs/d.txt") != nullptr && keep->IsSelected() &&
               drop->IsSelected();
    }));

    // The mark the file has already: nothing to do.
    uint32_t status = 0;
    Run("setfilemode", Request({{"folderid", id}, {"path", "keep.txt"}, {"selected", "true"}}), &status);
    EXPECT_EQ(status, 200u);
    // Unselected here: the local copy goes, the others keep theirs.
    Run("setfilemode", Request({{"folderid", id}, {"path", "drop.txt"}, {"selected", "false"}}), &status);
    EXPECT_EQ(status, 200u);
    // Waited for, since the answer to the command does not promise that the file is gone already.
    EXPECT_TRUE(WaitWhileCoreTicks([&] { return !fs::exists(path + "/drop.txt"); }));
    EXPECT_TRUE(fs::exists(path + "/keep.txt"));
    EXPECT_TRUE(fs::exists(path + "/docs/d.txt"));
    // The root is never acted on.
    Run("setfilemode", Request({{"folderid", id}, {"path", ""}, {"selected", "false"}}), &status);
    // An empty path names the folder's root. It is answered like a success, but had the root been
    // unselected, every local copy would have been at stake.
    EXPECT_EQ(status, 200u);
    EXPECT_TRUE(fs::exists(path + "/keep.txt"));
}

// With no "secret" in the request a new one is made, and with one it is parsed and described. A
// key that is present but empty counts as a bad secret and not as a request for a new one.
TEST_F(SyncJSApiFoldersTest, SecretParsedOrGenerated) {
    BencodedDict reply = Run("secret");
    const BencodedDict* value = DictIn(reply, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetInt64("secrettype", 0), SyncSecret::kReadWrite);
    const std::string generated = value->GetStringCopy("secret");
    // Indexing an empty std::string at zero reads its terminating null character, so a missing
    // secret fails this check without reading out of bounds.
    EXPECT_EQ(generated[0], 'A');
    const std::string readOnly = value->GetStringCopy("readonlysecret");
    EXPECT_FALSE(readOnly.empty());

    reply = Run("secret", Request({{"secret", readOnly}}));
    value = DictIn(reply, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetInt64("secrettype", 0), SyncSecret::kReadOnly);
    EXPECT_EQ(value->GetStringCopy("secret"), readOnly);
    // The secret sent is already the read-only form, so it comes back as "secret" and no second
    // form is listed.
    EXPECT_EQ(value->Get("readonlysecret"), nullptr);

    EXPECT_EQ(Error("secret", Request({{"secret", ""}})), "Invalid 'secret' parameter");
    EXPECT_EQ(Error("secret", Request({{"secret", "nonsense"}})), "'Invalid secret key");
}

// The name has to be a single path component. The folder is made directly under the platform's
// temporary folder, and what could lead elsewhere is refused.
TEST_F(SyncJSApiFoldersTest, TempFolderStaysInsideTheTemporaryFolder) {
    // The process id keeps test runs going on at the same time from meeting in the shared
    // temporary folder.
    const std::string name = "qa-sync-jsapi-" + std::to_string(::getpid());
    const BencodedDict reply = Run("createtempfolder", Request({{"name", name}}));
    const std::string path = PlatformApi::GetTempFolder() + "/" + name;
    EXPECT_EQ(reply.GetStringCopy("value"), path);
    EXPECT_TRUE(fs::is_directory(path));
    // The directory lies outside root_, so the test removes it by itself. std::filesystem::remove
    // takes away a directory only when it is empty.
    fs::remove(path);

    // An empty name would be the temporary folder itself and ".." its parent; "../escape" leads
    // out of it. "a/b" would stay inside, but it is refused as well because it has more than one
    // component.
    for (const char* bad : {"", "..", "../escape", "a/b"})
        EXPECT_EQ(Error("createtempfolder", Request({{"name", bad}})), "'name' parameter is invalid") << bad;
    EXPECT_EQ(Error("createtempfolder", BencodedDict()), "'name' parameter is required");
}

TEST_F(SyncJSApiFoldersTest, StoragePathSetAndRead) {
    // Neither "new" nor "storage" exists yet, so the command has to make the parent too.
    const std::string wanted = root_.path() + "/new/storage";
    BencodedDict reply = Run("setfoldersstoragepath", Request({{"path", wanted}}));
    EXPECT_EQ(reply.GetStringCopy("path"), wanted) << BencToJson(reply);
    EXPECT_TRUE(fs::is_directory(wanted));
    reply = Run("getfoldersstoragepath");
    EXPECT_EQ(reply.GetStringCopy("value"), wanted);
    EXPECT_GT(reply.GetInt64("available_space", 0), 0);
    // Shows that the new path is in use and not merely stored: the next suggestion is built on it.
    reply = Run("getsuggestedpath", Request({{"foldername", "Docs"}}));
    EXPECT_EQ(reply.GetStringCopy("path"), wanted + "/Docs");

    EXPECT_EQ(Error("setfoldersstoragepath", BencodedDict()), "path is needed");
}

// With a directory root set, the core limits where folders may lie. Both the suggested name and
// the storage path have to respect it, and a refused request leaves the disk and the setting as
// they were.
TEST_F(SyncJSApiFoldersTest, PathsOutsideTheDirectoryRootRefused) {
    const std::string allowed = root_.path() + "/allowed";
    fs::create_directories(allowed + "/present");
    ASSERT_TRUE(Locked([&] { return core_->SetDirectoryRoot(allowed); }));

    // The storage folder lies outside the root.
    BencodedDict reply = Run("getsuggestedpath", Request({{"foldername", "Docs"}}));
    EXPECT_EQ(reply.GetInt64("error", 0), static_cast<int64_t>(SE_FS_RESTRICTED_AREA)) << BencToJson(reply);
    EXPECT_EQ(reply.GetStringCopy("message"), "Access to destination folder not permitted");
    EXPECT_EQ(reply.Get("path"), nullptr);

    struct Case {
        std::string path;
        // Zero stands for success, which is also what GetInt64 gives when the reply has no
        // "error".
        SYNC_ERROR error;
    };
    const std::vector<Case> cases = {
        {root_.path() + "/elsewhere", SE_FS_RESTRICTED_AREA},
        // Inside the root nothing is made.
        {allowed + "/missing", SE_FS_NO_FOLDER},
        {allowed + "/present", 0},
    };
    // Without a root a missing storage folder is made, as the test before this one shows. With a
    // root it must exist: "missing" lies inside and still gets SE_FS_NO_FOLDER, while "elsewhere"
    // is refused for its place.
    for (const Case& c : cases) {
        reply = Run("setfoldersstoragepath", Request({{"path", c.path}}));
        EXPECT_EQ(reply.GetInt64("error", 0), static_cast<int64_t>(c.error)) << c.path << " " << BencToJson(reply);
        // A refused path is not given back, so the text read here is empty; only the accepted one
        // is repeated.
        EXPECT_EQ(reply.GetStringCopy("path"), c.error == 0 ? c.path : std::string()) << c.path;
    }
    EXPECT_FALSE(fs::exists(allowed + "/missing"));
    EXPECT_FALSE(fs::exists(root_.path() + "/elsewhere"));
    // Only the last case was accepted, so the setting must hold that path.
    EXPECT_EQ(Run("getfoldersstoragepath").GetStringCopy("value"), allowed + "/present");
}

// Preferences are written as text and read back as typed values. Three rounds are made: a mix of
// values, the opposite of two of them, and the stopped state in both directions.
TEST_F(SyncJSApiFoldersTest, FolderPreferencesRoundTrip) {
    BaseTransfer* folder = AddFolder("prefs", {});
    ASSERT_NE(folder, nullptr);
    // The LAN search's mode is the process's: put back as it was.
    const BencodedDict before = Run("folderpref", Request({{"id", Id(folder)}}));
    ASSERT_NE(DictIn(before, "value"), nullptr);
    const bool searchLan = DictIn(before, "value")->GetBool("searchlan", false);
    uint32_t status = 0;
    // The request mixes "false" with "0" and "true" with "1" on purpose: both spellings of a
    // switch have to be understood.
    Run("setfolderpref",
        Request({{"id", Id(folder)}, {"relay", "false"}, {"usetracker", "0"}, {"searchlan", "true"},
                 {"usehosts", "1"}, {"paused", "true"}, {"deletetotrash", "false"}}),
        &status);
    EXPECT_EQ(status, 200u);
    BencodedDict reply = Run("folderpref", Request({{"id", Id(folder)}}));
    const BencodedDict* value = DictIn(reply, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_FALSE(value->GetBool("relay", true));
    EXPECT_FALSE(value->GetBool("usetracker", true));
    EXPECT_TRUE(value->GetBool("searchlan", false));
    EXPECT_TRUE(value->GetBool("usehosts", false));
    EXPECT_TRUE(value->GetBool("paused", false));
    EXPECT_FALSE(value->GetBool("deletetotrash", true));
    EXPECT_TRUE(value->GetBool("iswritable", false));
    EXPECT_EQ(value->GetInt64("secrettype", 0), SyncSecret::kReadWrite);
    // Compared with the key the folder itself holds, so the reply cannot pass with a secret of
    // some other folder.
    EXPECT_EQ(value->GetStringCopy("readonlysecret"), folder->GetFolderKey()->secret->GetReadOnlyFullStringPlain());
    EXPECT_EQ(value->Get("override"), nullptr);

    Run("setfolderpref", Request({{"id", Id(folder)}, {"paused", "false"}, {"searchlan", "0"}}));
    reply = Run("folderpref", Request({{"id", Id(folder)}}));
    value = DictIn(reply, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_FALSE(value->GetBool("paused", true));
    // "paused" and "stopped" are reported apart: ending the pause must not leave the folder
    // stopped.
    EXPECT_FALSE(value->GetBool("stopped", true));
    EXPECT_FALSE(value->GetBool("searchlan", true));

    // True comes first, so that the second pass starts from a stopped folder and really tests the
    // way back.
    for (const bool stopped : {true, false}) {
        Run("setfolderpref", Request({{"id", Id(folder)}, {"stopped", stopped ? "true" : "false"}}));
        reply = Run("folderpref", Request({{"id", Id(folder)}}));
        value = DictIn(reply, "value");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->GetBool("stopped", !stopped), stopped);
    }

    // Written back through the same command, in the value read before the first change.
    Run("setfolderpref", Request({{"id", Id(folder)}, {"searchlan", searchLan ? "1" : "0"}}));

    EXPECT_EQ(Error("folderpref", Request({{"id", "999"}})), "can't find folder by folderid");
    // A request without an id gets the same text as one whose id finds no folder.
    EXPECT_EQ(Error("setfolderpref", BencodedDict()), "can't find folder by folderid");
}

// The hosts are sent as one text separated by commas and listed one by one, numbered from zero in
// the order given.
TEST_F(SyncJSApiFoldersTest, KnownHostsSetAndListed) {
    BaseTransfer* folder = AddFolder("hosts", {});
    ASSERT_NE(folder, nullptr);
    uint32_t status = 0;
    Run("setknownhosts", Request({{"id", Id(folder)}, {"hosts", "a.example:4000,b.example:5000"}}), &status);
    EXPECT_EQ(status, 200u);
    const BencodedDict reply = Run("knownhosts", Request({{"id", Id(folder)}}));
    // The whole list is compared as rendered text, which fixes the order, the numbering and the
    // absence of further keys in one check.
    EXPECT_EQ(BencToJson(*reply.Get("value")),
              R"([{"index":0,"peer":"a.example:4000"},{"index":1,"peer":"b.example:5000"}])");

    EXPECT_EQ(Error("knownhosts", Request({{"id", "1"}})), "can't find folder by folderid");
    EXPECT_EQ(Error("setknownhosts", Request({{"id", Id(folder)}, {"isfolder", "false"}})),
              "'folderid', 'hosts' parameters are required");
}

// The queue is built from what the folder lacks and the peer has. Both sides are set by hand, so
// the result does not depend on a real transfer.
TEST_F(SyncJSApiFoldersTest, QueueCountsEveryItemAndListsUpToMax) {
    BaseTransfer* folder =
        AddFolder("queue", {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}, {"d.txt", "delta"}});
    ASSERT_NE(folder, nullptr);
    const std::shared_ptr<SyncPeer> peer = AddPeer(folder, 7);
    ASSERT_NE(peer, nullptr);
    const std::vector<std::string> lacking = {"a.txt", "b.txt", "c.txt"};
    // Three files this agent lacks and the peer holds whole; d.txt is here.
    // The core stays locked until the pieces are given back: the files are
    // whole on disk, and a check the core ran meanwhile would rightly say so.
    CoreLockGuard lock;
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    // The peer's availability is made for this controller first; the loop then fills it in for
    // each file.
    peer->CreateAvailability(*fc);
    for (const std::string& name : lacking) {
        SyncFileEntry* entry = fc->GetTree()->Root().FindByPath(name);
        ASSERT_NE(entry, nullptr);
        // A file without pieces would be whole with none of them held, and clearing its count
        // would not make it lacking.
        ASSERT_GT(entry->GetTotalPieces(), 0u);
        // Only the count in the entry changes, not the file on disk. With none held here and the
        // full count set for the peer, the file becomes one to download; "d.txt" is left as it is
        // and must not be listed.
        entry->SetHavePiecesRaw(0);
        peer->GetAvailability()->SetAvailability(*entry, entry->GetTotalPieces(), {}, 0);
    }
    const PeerID id = peer->GetPeerID();
    const std::string peerText = PeerID::ToHexString(&id);
    BencodedDict reply = Run("queue", Request({{"id", Id(folder)}, {"peer", peerText}, {"max", "1"}}));
    const BencodedDict* value = DictIn(reply, "value");
    ASSERT_NE(value, nullptr) << BencToJson(reply);
    // "max" shortens the list but not the count: one file is listed below while the total stays
    // three.
    EXPECT_EQ(value->GetInt64("totalfiles", 0), 3) << BencToJson(reply);
    const BencodedList* files = ListIn(*value, "files");
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(files->GetCount(), 1u);
    EXPECT_EQ(files->GetDict(0)->GetStringCopy("action"), "down");
    EXPECT_EQ(files->GetDict(0)->GetStringCopy("file"), "a.txt");
    // The five bytes of "alpha", the file's full size.
    EXPECT_EQ(files->GetDict(0)->GetInt64("size", 0), 5);

    // Without "max" up to fifty: all three, in tree order.
    reply = Run("queue", Request({{"id", Id(folder)}, {"peer", peerText}}));
    value = DictIn(reply, "value");
    ASSERT_NE(value, nullptr);
    files = ListIn(*value, "files");
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(files->GetCount(), 3u) << BencToJson(reply);
    for (size_t i = 0; i < lacking.size(); ++i) EXPECT_EQ(files->GetDict(i)->GetStringCopy("file"), lacking[i]);

    for (const std::string& name : lacking) {
        SyncFileEntry* entry = fc->GetTree()->Root().FindByPath(name);
        // Done while the lock is still held, since it is released only when the test body ends.
        entry->SetHavePiecesRaw(entry->GetTotalPieces());
    }
}

// A table of requests that are refused with status 500 and a fixed text, followed by a few that
// look similar and are accepted. The pages may show these texts, so they are compared whole.
TEST_F(SyncJSApiFoldersTest, RequestsRefusedWithTheirTexts) {
    BaseTransfer* folder = AddFolder("plain", {{"f.txt", "f"}});
    ASSERT_NE(folder, nullptr);
    struct Case {
        const char* name;
        BencodedDict request;
        const char* error;
    };
    // Within a command the rows show which check answers: for an archived file a missing hash and
    // one that cannot be decoded have different texts, and for "queue" zero is refused like a
    // negative number. The id "7" stands for a folder that does not exist.
    const std::vector<Case> cases = {
        {"removefolder", Request({{"folderid", "7"}}), "'folder' parameter is required and must be valid"},
        {"updatepath", Request({{"folderid", "7"}, {"newpath", "/x"}}), "can't find folder by folderid"},
        {"updatepath", Request({{"folderid", Id(folder)}}), "'newpath' parameter is required"},
        {"queue", Request({{"id", Id(folder)}, {"max", "0"}}), "'max' must be a positive number"},
        {"queue", Request({{"id", Id(folder)}, {"max", "-3"}}), "'max' must be a positive number"},
        {"queue", Request({{"id", "7"}}), "can't find folder by folderid"},
        {"queue", Request({{"id", Id(folder)}, {"peer", std::string(40, 'a')}}), "can't find peer by peer_id"},
        {"getarchivefilepath", Request({{"folderid", "7"}, {"hash", "AAAA"}}), "can't find folder by folderid"},
        {"getarchivefilepath", Request({{"folderid", Id(folder)}}), "'hash' value is invalid"},
        {"getarchivefilepath", Request({{"folderid", Id(folder)}, {"hash", "=="}}), "invalid hash is specified"},
        {"setfilemode", Request({{"folderid", "abc"}}), "'folderid' parameter must be a number"},
        {"setfilemode", Request({{"folderid", "7"}}), "No folder with such id"},
        {"setfilemode", Request({{"folderid", Id(folder)}, {"path", "f.txt"}}),
         "The folder is not in selective sync mode"},
        {"rescanfolder", Request({{"id", "7"}}), "Can't find folder by id"},
    };
    for (const Case& c : cases) EXPECT_EQ(Error(c.name, c.request), c.error) << c.name << " " << BencToJson(c.request);

    // Found, but nothing archived under that hash.
    const BencodedDict reply = Run("getarchivefilepath", Request({{"folderid", Id(folder)}, {"hash", "AAAAAAAA"}}));
    // An unknown hash is no error here, unlike the bad ones in the table; the path is simply
    // empty.
    EXPECT_EQ(reply.GetStringCopy("value"), "") << BencToJson(reply);
    uint32_t status = 0;
    Run("rescanfolder", Request({{"id", Id(folder)}}), &status);
    EXPECT_EQ(status, 200u);
    Run("updatepath", Request({{"folderid", Id(folder)}, {"newpath", "  " + folder->GetPath() + "\t"}}), &status);
    EXPECT_EQ(status, 200u);
    // The path was sent with spaces before it and a tab after it. It is unchanged, so the blanks
    // were cut off and not taken as part of a new path.
    EXPECT_EQ(folder->GetPath(), root_.path() + "/plain");

    // Last in the test, because the loop needs every command refused. "removefolder" is sent
    // without a "folderid" and still gets the shutdown text, so that check comes before the one
    // for parameters.
    sync_->SetShuttingDown();
    for (const char* name : {"addsyncfolder", "folderpref", "knownhosts", "removefolder", "getsuggestedpath"})
        EXPECT_EQ(Error(name, Request({{"path", "/x"}, {"foldername", "x"}, {"id", Id(folder)}})),
                  "Rezo is shutting down")
            << name;
}

}  // namespace sync_jsapi_folders_test
