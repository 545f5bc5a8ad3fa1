// APIv1 file-tree and download methods against a running core: listings,
// the pieces held of a file, selecting a file and the checks of its disk
// path, and the download list.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/SyncApiFolderFixture.h"
#include "core/state/SettingsFile.h"
#include "errors/SyncErrors.h"
#include "fs/ShareContext.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace {

// Three pieces of the smallest piece size, the last one short.
const std::string kThreePieces(3 * 32768 - 100, 'p');

// Collects the names in the order of the listing and leaves sorting to the caller. Each element
// has to be a dictionary, since the result of GetDict is used without a check.
std::vector<std::string> Names(const std::string& json) {
    std::vector<std::string> names;
    const BencodedList list = BencJson::FromJsonList(json);
    for (size_t i = 0; i < list.GetCount(); ++i) names.push_back(list.GetDict(i)->GetStringCopy("name"));
    return names;
}

class SyncApiFilesTest : public SyncApiFolderFixture {
protected:
    void SetUp() override {
        SyncApiFolderFixture::SetUp();
        // A name that ends in a slash stands for a directory, so "d/" comes before the file inside
        // it. "zero" is an empty file, the case of an entry without pieces.
        StartWithFiles({{"a.txt", "alpha"}, {"big.bin", kThreePieces}, {"d/", ""}, {"d/inner.txt", "in"}, {"zero", ""}});
    }
};

TEST_F(SyncApiFilesTest, ListingsFollowThePathAndTheChildrenFlag) {
    struct Case {
        const char* name;
        const char* path;          // null: absent
        const char* listChildren;  // null: absent
        std::vector<std::string> names;
        bool dictionary;  // the reply is one entry's dictionary
        const char* dictName;
    };
    // With list_children "0" the reply is a dictionary and otherwise a list, even for a single
    // file: "d/inner.txt" gives a list of one. A path that doesn't exist is no error but an empty
    // list or "{}".
    const Case cases[] = {
        {"root by default", nullptr, nullptr, {"a.txt", "big.bin", "d", "zero"}, false, nullptr},
        {"a folder", "d", "1", {"inner.txt"}, false, nullptr},
        {"a file alone", "d/inner.txt", "1", {"inner.txt"}, false, nullptr},
        {"a file's dictionary", "a.txt", "0", {}, true, "a.txt"},
        {"nothing there", "missing", "1", {}, false, nullptr},
        {"nothing there, no children", "missing", "0", {}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict params;
        params.InsertCString("id", FolderId().c_str());
        // A null pointer leaves the parameter out altogether, so the first case tests the defaults
        // and not an empty path.
        if (c.path) params.InsertCString("path", c.path);
        if (c.listChildren) params.InsertCString("list_children", c.listChildren);
        const SyncApiCall call = Call("get_files", params);
        ASSERT_EQ(call.code, SyncApi::kOk);
        if (c.dictionary) {
            const BencodedDict dict = BencodedDictFromJson(call.reply);
            if (c.dictName) {
                EXPECT_EQ(dict.GetStringCopy("name"), c.dictName);
            } else {
                EXPECT_EQ(call.reply, "{}");
            }
            continue;
        }
        std::vector<std::string> names = Names(call.reply);
        // The names are sorted before the comparison, so the test doesn't depend on the order in
        // which entries are listed.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << call.reply;
    }
    EXPECT_EQ(Call("get_files", {}).code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("get_files", {{"id", "999999"}}).code, SyncApi::kInvalidParameter);
}

TEST_F(SyncApiFilesTest, PiecesHeldComeFromTheCountOrTheBitmap) {
    {
        CoreLockGuard lock;
        // The file has 3 * 32768 - 100 = 98204 bytes: two full pieces and a third of 32668 bytes,
        // which still counts as a piece.
        ASSERT_EQ(Entry("big.bin")->GetTotalPieces(), 3u);
    }
    EXPECT_EQ(Call("get_file_pieces", {{"id", FolderId()}, {"path", "big.bin"}}).reply, "[0,1,2]");
    // A folder, an empty file, a missing entry and the root have no pieces to list, and all four
    // give an empty list and not an error.
    for (const char* path : {"d", "zero", "missing", ""}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Call("get_file_pieces", {{"id", FolderId()}, {"path", path}}).reply, "[]");
    }
    std::string partial;
    {
        // Two of three pieces held, bitmap byte 5: pieces 0 and 2.
        CoreLockGuard lock;
        SyncFileEntry* big = Entry("big.bin");
        const std::shared_ptr<SyncFilesController> fc = folder_->GetFilesController();
        const uint8_t bitmap[] = {5};
        // The byte 5 is binary 101, so bits 0 and 2 are set and piece 1 is missing. The count
        // passed beside it has to agree with the number of set bits, here 2. With fewer pieces
        // than the total, the list can only come from the bitmap.
        big->SetHavePieces(2, bitmap, *fc->GetShareContextShared(), true, false);
        ASSERT_EQ(big->GetHavePieces(), 2u);
        SyncApiCall call;
        // Dispatch is called directly under the lock already held here. Setting the pieces and
        // reading them back happen in one hold, so nothing else that takes the lock can change the
        // entry in between.
        CoTask::EagerTask task = SyncApi::Dispatch("get_file_pieces", BencodedDictFromJson("{\"id\":\"" + FolderId() +
                                                                                              "\",\"path\":\"big.bin\"}"),
                                                   call.reply, call.code, CoUtil::Scheduler::GetDefault());
        partial = call.reply;
        // None held: nothing listed.
        big->SetHavePieces(0, {}, *fc->GetShareContextShared(), true, false);
        SyncApiCall none;
        CoTask::EagerTask again = SyncApi::Dispatch("get_file_pieces", BencodedDictFromJson("{\"id\":\"" + FolderId() +
                                                                                               "\",\"path\":\"big.bin\"}"),
                                                    none.reply, none.code, CoUtil::Scheduler::GetDefault());
        EXPECT_EQ(none.reply, "[]");
    }
    EXPECT_EQ(partial, "[0,2]");
}

// The disk path has to be judged by where it leads. The link and the ".." walk both begin with the
// permitted "outside" directory but end in the storage folder, so comparing only the beginning of
// the text would let them pass.
TEST_F(SyncApiFilesTest, FileSelectionRefusesDiskPathsInTheStorageFolderOrOutsideTheRoot) {
    const std::string storage = GetStoragePath();
    const std::string outside = data_.path() + "/outside";
    std::filesystem::create_directories(outside);
    // A link into the storage folder, and a ".." walk into it.
    ASSERT_EQ(::symlink(storage.c_str(), (outside + "/to_storage").c_str()), 0);
    // The storage path is made relative to the data directory and put behind "outside/..". If it
    // were "store" below the data directory, the walk would read "outside/../store".
    const std::string walk = outside + "/../" + std::filesystem::path(storage).lexically_relative(data_.path()).string();
    struct Case {
        const char* name;
        std::string fsPath;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"no disk path", "", false},
        {"a plain destination", outside + "/copy.txt", false},
        {"the storage folder", storage, true},
        {"inside the storage folder", storage + "/settings.dat", true},
        {"through a link", outside + "/to_storage/settings.dat", true},
        {"through ..", walk + "/x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SyncApiCall call =
            Call("set_file_prefs", {{"id", FolderId()}, {"path", "a.txt"}, {"download", "1"}, {"fs_path", c.fsPath}});
        EXPECT_EQ(call.code, SyncApi::kOk);
        if (c.refused) {
            const BencodedDict reply = BencodedDictFromJson(call.reply);
            // The refusal is carried in the reply, with its message, while the method's own code
            // stays kOk. An accepted selection answers with an empty list.
            EXPECT_EQ(reply.GetInt64("error"), static_cast<int64_t>(SE_FS_RESTRICTED_AREA)) << call.reply;
            EXPECT_EQ(reply.GetStringCopy("message"), SyncErrorMessage(SE_FS_RESTRICTED_AREA));
        } else {
            EXPECT_EQ(call.reply, "[]");
        }
    }
    // Below a directory root only what lies under it may be named.
    Locked([&] { return core_->SetDirectoryRoot(dir_); });
    // The path is of the same kind as the plain destination accepted above, so the refusal here
    // comes from the directory root alone.
    const SyncApiCall outsideRoot =
        Call("set_file_prefs", {{"id", FolderId()}, {"path", "a.txt"}, {"download", "1"}, {"fs_path", outside + "/c"}});
    EXPECT_EQ(BencodedDictFromJson(outsideRoot.reply).GetInt64("error"), static_cast<int64_t>(SE_FS_RESTRICTED_AREA));
    Locked([&] { return core_->SetDirectoryRoot(""); });
}

TEST_F(SyncApiFilesTest, FileSelectionNeedsItsFolderAndEntry) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> params;
        SyncApi::Error code;
    };
    // A selection needs the folder id and a path; a share_id doesn't replace the id. Neither
    // "download" nor "always_download" is required: with both absent the call still succeeds.
    const std::vector<Case> cases = {
        {"no folder named", {{"path", "a.txt"}}, SyncApi::kMissingParameter},
        {"share id is not enough", {{"share_id", "AAAA"}, {"path", "a.txt"}}, SyncApi::kMissingParameter},
        {"no path", {{"id", FolderId()}}, SyncApi::kMissingParameter},
        {"unknown folder", {{"id", "999999"}, {"path", "a.txt"}}, SyncApi::kInvalidParameter},
        {"no such entry", {{"id", FolderId()}, {"path", "missing"}}, SyncApi::kInvalidParameter},
        {"cancel", {{"id", FolderId()}, {"path", "a.txt"}}, SyncApi::kOk},
        {"always", {{"id", FolderId()}, {"path", "a.txt"}, {"always_download", "1"}}, SyncApi::kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict params;
        for (const auto& [key, value] : c.params) params.InsertCString(key, value.c_str());
        const SyncApiCall call = Call("set_file_prefs", params);
        EXPECT_EQ(call.code, c.code);
        if (c.code == SyncApi::kOk) {
            EXPECT_EQ(call.reply, "[]");
        }
    }
}

// All files of the folder were written locally, so nothing is left to fetch. Asking for piece and
// connection details must not add entries to the empty list.
TEST_F(SyncApiFilesTest, DownloadListOfAnAgentWithNothingToFetch) {
    EXPECT_EQ(Call("get_num_active_torrents", {}).reply, "{\"num\":0}");
    EXPECT_EQ(Call("get_active_torrents", {{"file_pieces_info", "True"}, {"torrent_connections", "True"}}).reply,
              "{\"torrents\":[]}");
}

}  // namespace
