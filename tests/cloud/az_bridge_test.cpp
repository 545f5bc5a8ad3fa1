// The Azure Blob bridge's answers, its name clean-up and the file
// information it makes from listing entries: nothing here sends a request.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/AzFSBridgeImpl.h"
#include "cloud/azure/AzFileInfoImpl.h"
#include "errors/SyncErrors.h"
#include "fs/FSBridge.h"
#include "fs/notifier/SyncFolderNotify.h"
#include "fs/util/Handle.h"

namespace az_bridge_test {

// It has no trailing slash, so the tests append "/" and a name to it and compare whole paths.
constexpr char kRoot[] = "cloud://azure/devstoreaccount1/sync";
// Mode of a link (0120777).
constexpr char kLinkMode[] = "41471";

// A dot or slash is replaced only as the last character: ".." becomes "._" and "a.b" stays.
// Carriage returns and line feeds are replaced wherever they stand, one underscore for each, so
// "cr\r\nlf." turns into "cr__lf_" and the length never changes in these cases.
TEST(AzBridge, TruncateNameMendsWhatBlobNamesCannotEndOrHold) {
    const AzFSBridgeImpl bridge;
    // Longer than both the 255 passed below and the 1024 that GetMaxNameLength answers, yet it
    // comes back whole.
    const std::string longName(2000, 'n');
    const std::pair<std::string, std::string> cases[] = {
        {"report.", "report_"},
        {"a/", "a_"},
        {"a.b", "a.b"},
        {"..", "._"},
        {"line\nbreak", "line_break"},
        {"cr\r\nlf.", "cr__lf_"},
        {"", ""},
        // The limit is not applied.
        {longName, longName},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(bridge.TruncateName(name, 255), expected) << name;
}

// What an object store answers, in the bridge interface's order.
TEST(AzBridge, AnswersOfAnObjectStore) {
    const AzFSBridgeImpl bridge;
    const FSBridgeImplBase& b = bridge;
    EXPECT_EQ(b.GetType(), StorageType::AzureBlob);
    EXPECT_EQ(b.GetFileSystemType(kRoot), "AzureBlob");
    // Each answer carries its question's name, so a failed comparison says which one differs.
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
        {"SupportsUploadSession", b.SupportsUploadSession()},
    };
    // Matched to the answers by position alone: a new question needs its value at the same place
    // here. The fourth value, for instance, says that SupportsFolders is false although
    // UsesVirtualFolders, just before it, is true.
    const bool expected[] = {true,  true, true, false, true,  false, true,  false, false, false, false,
                             false, false, true, true,  true, false, false, false, false, false};
    // Must stop the test on a mismatch, since the loop indexes both lists by the length of the
    // first. It catches a missing value but not two swapped ones.
    ASSERT_EQ(answers.size(), std::size(expected));
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].second, expected[i]) << answers[i].first;
    EXPECT_EQ(b.GetSeparator(), '/');
    EXPECT_EQ(b.GetMinPartSize(), 32768);
    // 100 MiB; with 10000 parts at most, an upload in parts tops out at 1,048,576,000,000 bytes.
    EXPECT_EQ(b.GetMaxPartSize(), 104857600);
    EXPECT_EQ(b.GetMaxPartCount(), 10000);
    EXPECT_EQ(b.GetMaxPathLength(), 1024u);
    EXPECT_EQ(b.GetMaxNameLength(), 1024u);
    EXPECT_EQ(b.GetMaxPathDepth(), -1);
    // Asynchronous handles and folder notifications are answered with null, not with an object
    // that fails later, so callers have to check.
    EXPECT_EQ(b.OpenAsyncHandle(std::string(kRoot) + "/a", nullptr), nullptr);
    EXPECT_EQ(b.CreateFolderNotify(nullptr, false), nullptr);
    const FSMeta empty = b.CreateFSMeta();
    ASSERT_TRUE(empty.HasImpl());
    EXPECT_EQ(empty->ToString(), "{}");
    EXPECT_EQ(b.OpenHandle(std::string(kRoot) + "/f", FT_FILE)->GetType(), FT_FILE);
    // An empty file has no handle type of its own; the handle reports a plain file.
    EXPECT_EQ(b.OpenHandle(std::string(kRoot) + "/f", FT_EMPTY_FILE)->GetType(), FT_FILE);
    EXPECT_EQ(b.OpenHandle(std::string(kRoot) + "/d", FT_DIRECTORY)->GetType(), FT_DIRECTORY);
    EXPECT_EQ(b.OpenHandle(std::string(kRoot) + "/l", FT_SYMLINK)->GetType(), FT_SYMLINK);
}

// The factory makes the Azure Blob bridge once it is handed in.
TEST(AzBridge, FactoryMakesTheAzureBlobBridge) {
    // The maker is registered for the whole process, so this has to come before the factory calls,
    // and the test takes it out again at its end.
    AzFSBridgeImpl::Install();
    const FSBridge made = CreateFSBridge(StorageType::AzureBlob, std::string(kRoot) + "/dir", FSBridgeParams());
    EXPECT_NE(dynamic_cast<AzFSBridgeImpl*>(made.get()), nullptr);
    EXPECT_EQ(GetFSBridgeType(0, kRoot), StorageType::AzureBlob);
    // Handing in null withdraws the maker. The factory then still returns an object, the faulty
    // bridge, and not a null pointer.
    EXPECT_TRUE(SetCloudBridgeMaker(StorageType::AzureBlob, nullptr));
    EXPECT_NE(dynamic_cast<FSBridgeImplFaulty*>(CreateFSBridgeForType(StorageType::AzureBlob).get()), nullptr);
}

// Records built from listing entries, without a request: a link the
// listing could not read is never a file.
TEST(AzBridge, FileInformationFromListingEntries) {
    using Entry = AzDirectoryEnumImpl::Entry;
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The link entries are copies of this one, taken as it stands at that point: etag, time and
    // size 7 carry over unless overwritten.
    Entry file;
    file.name = "docs/a.txt";
    file.etag = "0x8D";
    file.lastModified = 1700000000;
    file.size = 7;
    file.metadata = std::make_shared<Pairs>(Pairs{{"mode", "33188"}});
    Entry marked;
    marked.name = "docs/sub";
    marked.folder = true;
    marked.markerState = true;
    // The marker state has three values: true is reported as 1, false as 2 and unset as 0.
    Entry prefixOnly = marked;
    prefixOnly.markerState = false;
    Entry simpleFolder = marked;
    simpleFolder.markerState.reset();
    Entry link = file;
    link.name = "docs/link";
    link.metadata = std::make_shared<Pairs>(Pairs{{"mode", kLinkMode}});
    link.linkTarget = "a.txt";
    // Link mode with size 0 is listed as a file and becomes an empty file without an error, even
    // though a target is set.
    Entry emptyLink = link;
    emptyLink.size = 0;
    emptyLink.linkTarget = "";
    // One byte over the limit of 1024. The flag keeps the entry listed as a link although it has
    // no target.
    Entry longLink = link;
    longLink.name = "docs/long";
    longLink.size = 1025;
    longLink.linkTarget.reset();
    longLink.linkTooLong = true;
    // Listed without full mode: the metadata says link, no target came.
    Entry unreadLong = longLink;
    // Without the flag the entry is listed as a file, and its size of 1025 alone has to lead to
    // "Link too long".
    unreadLong.linkTooLong = false;
    Entry unreadShort = link;
    unreadShort.linkTarget.reset();
    // The entry is held by reference, so the locals above must outlive the table. A null message
    // leaves the text unchecked, while "" demands an empty one.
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
        {"folder listed simply", simpleFolder, FT_DIRECTORY, FT_DIRECTORY, 0, 0, ""},
        {"link", link, FT_SYMLINK, FT_SYMLINK, 0, 0, ""},
        {"empty link", emptyLink, FT_FILE, FT_EMPTY_FILE, 0, 0, ""},
        {"link over 1024 bytes", longLink, FT_SYMLINK, FT_NONE, 0, SE_FS_INVALID_SYMLINK, "Link too long"},
        {"long link listed simply", unreadLong, FT_FILE, FT_NONE, 0, SE_FS_INVALID_SYMLINK, "Link too long"},
        {"short link listed simply", unreadShort, FT_FILE, FT_NONE, 0, SE_FS_INVALID_SYMLINK, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.entry.GetType(), c.listed);
        const SyncFileInfo info =
            AzFSBridgeImpl().GetFileInfoForEntry(std::string(kRoot) + "/docs", DirectoryEntry("", c.entry.GetType(), c.entry));
        EXPECT_EQ(info.GetFileType(), c.type);
        EXPECT_EQ(info.GetError().code, c.code);
        if (c.message) {
            EXPECT_EQ(info.GetError().message, c.message);
        }
        // Entry names count from the container, not from the listed folder: "docs/a.txt" listed in
        // "docs" gives one "docs" in the path, not two.
        EXPECT_EQ(info.GetPath(), std::string(kRoot) + "/" + c.entry.name);
        const auto& az = static_cast<const AzFileInfoImpl&>(*info.GetImpl());
        EXPECT_EQ(az.GetMarkerState(), c.markerState);
        EXPECT_EQ(az.GetETag(), c.entry.etag);
        EXPECT_EQ(info.GetSize(), c.entry.size);
        EXPECT_EQ(info.GetAccessTime(), info.GetModificationTime());
        EXPECT_FALSE(info.IsFile() && c.code != 0);
    }
    // The target comes back as it was read, not resolved against the link's folder.
    EXPECT_EQ(AzFSBridgeImpl().GetFileInfoForEntry(kRoot, DirectoryEntry("", link.GetType(), link)).GetSymlinkTarget(),
              "a.txt");
}

}  // namespace az_bridge_test
