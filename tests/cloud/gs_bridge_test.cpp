// The Google Storage bridge's answers, its name clean-up and the file
// information it makes from listing entries: nothing here sends a request.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudStorage.h"
#include "cloud/gs/GSDirectoryEnumImpl.h"
#include "cloud/gs/GSFSBridgeImpl.h"
#include "cloud/gs/GSFileInfoImpl.h"
#include "errors/SyncErrors.h"
#include "fs/FSBridge.h"
#include "fs/notifier/SyncFolderNotify.h"
#include "fs/util/DiskInfo.h"
#include "fs/util/Handle.h"

namespace gs_bridge_test {

constexpr char kRoot[] = "cloud://gs/p1/bkt/sync";
// Mode of a link (0120777).
constexpr char kLinkMode[] = "41471";

TEST(GSBridge, TruncateNameReplacesLineBreaksOnly) {
    const GSFSBridgeImpl bridge;
    const std::string longName(2000, 'n');
    const std::pair<std::string, std::string> cases[] = {
        {"line\nbreak", "line_break"},
        {"cr\r\nlf", "cr__lf"},
        {"report.", "report."},
        {"a.b", "a.b"},
        {"", ""},
        // The limit is not applied.
        {longName + "\n", longName + "_"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(bridge.TruncateName(name, 255), expected) << name;
}

// What an object store answers, in the bridge interface's order.
TEST(GSBridge, AnswersOfAnObjectStore) {
    const GSFSBridgeImpl bridge;
    const FSBridgeImplBase& b = bridge;
    EXPECT_EQ(b.GetType(), StorageType::GoogleStorage);
    EXPECT_EQ(b.GetFileSystemType(kRoot), "GoogleStorage");
    const std::vector<std::pair<const char*, bool>> answers = {
        {"IsCloud", b.IsCloud()},
        {"IsCaseSensitive", b.IsCaseSensitive()},
        {"UsesVirtualFolders", b.UsesVirtualFolders()},
        {"SupportsFolders", b.SupportsFolders()},
        {"SupportsSymlinks", b.SupportsSymlinks()},
        {"CanFollowSymlinks", b.CanFollowSymlinks()},
        {"StoresSymlinksAsFiles", b.StoresSymlinksAsFiles()},
        {"SupportsFileID", b.SupportsFileID()},
        {"SupportsPathByFileID", b.SupportsPathByFileID()},
        {"CanReadNameOnDisk", b.CanReadNameOnDisk()},
        {"SupportsACL", b.SupportsACL()},
        {"SupportsStreams", b.SupportsStreams()},
        {"SupportsRename", b.SupportsRename()},
        {"SupportsFSMeta", b.SupportsFSMeta()},
        {"FSMetaWriteChangesMTime", b.FSMetaWriteChangesMTime()},
        {"NoPartialFiles", b.NoPartialFiles()},
        {"IsLocalStorage", b.IsLocalStorage()},
        {"RequiresPreallocation", b.RequiresPreallocation()},
        {"SupportsFileAttributes", b.SupportsFileAttributes()},
        {"SupportsUnbufferedIO", b.SupportsUnbufferedIO()},
        {"RequiresUtf8Names", b.RequiresUtf8Names()},
    };
    const bool expected[] = {true,  true,  true, false, true,  false, true,  false, false, false, false,
                             false, false, true, true,  true,  false, false, false, false, true};
    ASSERT_EQ(answers.size(), std::size(expected));
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].second, expected[i]) << answers[i].first;
    EXPECT_EQ(b.GetSeparator(), '/');
    EXPECT_EQ(b.GetMinPartSize(), 5242880);
    EXPECT_EQ(b.GetMaxPartSize(), -1);
    EXPECT_EQ(b.GetMaxPartCount(), 10000);
    EXPECT_EQ(b.GetMaxPathLength(), 1024u);
    EXPECT_EQ(b.GetMaxNameLength(), 1024u);
    EXPECT_EQ(b.GetMaxPathDepth(), -1);
    EXPECT_EQ(b.OpenAsyncHandle(std::string(kRoot) + "/a", nullptr), nullptr);
    EXPECT_EQ(b.CreateFolderNotify(nullptr, false), nullptr);
    // Unlike the cloud bridge's, the empty record takes items.
    FSMeta empty = b.CreateFSMeta();
    ASSERT_TRUE(empty.HasImpl());
    EXPECT_TRUE(empty->Set("mtime", "1700000000", false));
    EXPECT_EQ(empty->GetMap().size(), 1u);
    EXPECT_EQ(b.OpenHandle(std::string(kRoot) + "/f", FT_FILE)->GetType(), FT_FILE);
    EXPECT_EQ(b.OpenHandle(std::string(kRoot) + "/f", FT_EMPTY_FILE)->GetType(), FT_FILE);
    EXPECT_EQ(b.OpenHandle(std::string(kRoot) + "/d", FT_DIRECTORY)->GetType(), FT_DIRECTORY);
    EXPECT_EQ(b.OpenHandle(std::string(kRoot) + "/l", FT_SYMLINK)->GetType(), FT_SYMLINK);
}

TEST(GSBridgeDeathTest, HandleOfNoKindIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const GSFSBridgeImpl bridge;
    EXPECT_DEATH(bridge.OpenHandle(std::string(kRoot) + "/x", FT_NONE), "");
}

// The factory makes the Google Storage bridge once it is handed in; the
// drive record of a bucket is one per project and bucket.
TEST(GSBridge, FactoryMakesTheGoogleStorageBridge) {
    GSFSBridgeImpl::Install();
    const FSBridge made = CreateFSBridge(StorageType::GoogleStorage, std::string(kRoot) + "/dir", FSBridgeParams());
    EXPECT_NE(dynamic_cast<GSFSBridgeImpl*>(made.get()), nullptr);
    EXPECT_EQ(GetFSBridgeType(0, kRoot), StorageType::GoogleStorage);
    EXPECT_TRUE(SetCloudBridgeMaker(StorageType::GoogleStorage, nullptr));
    EXPECT_NE(dynamic_cast<FSBridgeImplFaulty*>(CreateFSBridgeForType(StorageType::GoogleStorage).get()), nullptr);

    const DiskInfo drive = DiskInfo::Get(StorageType::GoogleStorage, kRoot, false);
    EXPECT_NE(dynamic_cast<const GSDiskInfoImpl*>(drive.GetImpl()), nullptr);
    EXPECT_EQ(drive->driveType, DRIVE_NETWORK);
    EXPECT_EQ(DiskInfo::Get(StorageType::GoogleStorage, "cloud://gs/p1/bkt/other", false)->id, drive->id);
    EXPECT_NE(DiskInfo::Get(StorageType::GoogleStorage, "cloud://gs/p1/bkt2/sync", false)->id, drive->id);
    EXPECT_NE(DiskInfo::Get(StorageType::GoogleStorage, "cloud://gs/p2/bkt/sync", false)->id, drive->id);
}

// Records built from listing entries, without a request: a link the
// listing could not read is never a file.
TEST(GSBridge, FileInformationFromListingEntries) {
    using Entry = GSDirectoryEnumImpl::Entry;
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    Entry file;
    file.name = "sync/docs/a.txt";
    file.etag = "9a0364b9e99bb480dd25e1f0284c8555";
    file.modificationTime = 1700000000;
    file.size = 7;
    file.metadata = std::make_shared<Pairs>(Pairs{{"mode", "33188"}});
    Entry marked;
    marked.name = "sync/docs/sub";
    marked.listedFolder = true;
    marked.markerFound = true;
    Entry prefixOnly = marked;
    prefixOnly.markerFound = false;
    Entry simpleFolder = marked;
    simpleFolder.listedFolder = false;
    simpleFolder.markerFound = false;
    Entry link = file;
    link.name = "sync/docs/link";
    link.metadata = std::make_shared<Pairs>(Pairs{{"mode", kLinkMode}});
    link.linkTarget = "a.txt";
    Entry emptyLink = link;
    emptyLink.size = 0;
    emptyLink.linkTarget = "";
    Entry longLink = link;
    longLink.name = "sync/docs/long";
    longLink.size = 1025;
    longLink.linkTarget.reset();
    longLink.linkTooLong = true;
    // Listed without metadata lookups of objects: no target came.
    Entry unreadLong = longLink;
    unreadLong.linkTooLong = false;
    Entry unreadShort = link;
    unreadShort.linkTarget.reset();
    struct Case {
        const char* what;
        const Entry& entry;
        FileType listed;
        FileType type;
        int markerState;
        SYNC_ERROR code;
        const char* message;
    };
    const Case cases[] = {
        {"file", file, FT_FILE, FT_FILE, 0, 0, ""},
        {"folder with marker", marked, FT_DIRECTORY, FT_DIRECTORY, 1, 0, ""},
        {"folder by prefix", prefixOnly, FT_DIRECTORY, FT_DIRECTORY, 2, 0, ""},
        {"folder listed plainly", simpleFolder, FT_DIRECTORY, FT_DIRECTORY, 0, 0, ""},
        {"link", link, FT_SYMLINK, FT_SYMLINK, 0, 0, ""},
        {"empty link", emptyLink, FT_FILE, FT_EMPTY_FILE, 0, 0, ""},
        {"link over 1024 bytes", longLink, FT_SYMLINK, FT_NONE, 0, SE_FS_INVALID_SYMLINK, "Link too long"},
        {"long link unread", unreadLong, FT_FILE, FT_NONE, 0, SE_FS_INVALID_SYMLINK, "Link too long"},
        {"short link unread", unreadShort, FT_FILE, FT_NONE, 0, SE_FS_INVALID_SYMLINK, nullptr},
    };
    const GSFSBridgeImpl bridge;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.entry.GetType(), c.listed);
        const SyncFileInfo info =
            bridge.GetFileInfoForEntry(std::string(kRoot) + "/docs", DirectoryEntry("", c.entry.GetType(), c.entry));
        EXPECT_EQ(info.GetFileType(), c.type);
        EXPECT_EQ(info.GetError().code, c.code);
        if (c.message) {
            EXPECT_EQ(info.GetError().message, c.message);
        }
        EXPECT_EQ(info.GetPath(), "cloud://gs/p1/bkt/" + c.entry.name);
        const auto& gs = static_cast<const GSFileInfoImpl&>(*info.GetImpl());
        EXPECT_EQ(gs.GetMarkerState(), c.markerState);
        EXPECT_EQ(gs.GetETag(), c.entry.etag);
        EXPECT_EQ(info.GetSize(), c.entry.size);
        EXPECT_EQ(info.GetAccessTime(), info.GetModificationTime());
        EXPECT_EQ(info.GetCreationTime(), static_cast<uint64_t>(-1));
        EXPECT_FALSE(info.IsFile() && c.code != 0);
    }
    EXPECT_EQ(bridge.GetFileInfoForEntry(kRoot, DirectoryEntry("", link.GetType(), link)).GetSymlinkTarget(),
              "a.txt");
}

// Without a record for the bucket nothing is sent: the listing ends at
// once with the local 401, a lookup finds an error that is no absence, and
// a folder cannot be made.
TEST(GSBridge, WithoutCredentialsNothingIsSent) {
    CloudStorage::Instance().Load(BencodedDict());
    const std::string path = "cloud://gs/p1/nobody/sync";
    GSDirectoryEnumImpl listing(path, kGSListMetadata);
    EXPECT_TRUE(listing.IsValid());
    EXPECT_EQ(listing.GetError().http_status, 401);
    EXPECT_EQ(listing.GetError().message, "Invalid credentials");
    EXPECT_FALSE(listing.GetEntry());
    const GSFSBridgeImpl bridge;
    const SyncFileInfo info = bridge.GetFileInfo(path + "/a", 0);
    EXPECT_EQ(info.GetError().http_status, 401);
    EXPECT_TRUE(info.Exists());
    EXPECT_FALSE(info.IsFile());
    ErrorInfo error;
    EXPECT_FALSE(bridge.IsFolderEmpty(path, &error));
    EXPECT_EQ(error.http_status, 401);
    EXPECT_FALSE(bridge.CreateFolder(path + "/d", &error));
}

}  // namespace gs_bridge_test
