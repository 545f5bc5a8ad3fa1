// The S3 bridge, its file information and its folder and link handles
// against a real S3-compatible server on loopback (s3rver behind the front
// that checks every signature, tests/support): what a path is (object,
// marker, prefix, bucket, typed folder, link), what the bridge answers for
// an object store, whether a folder is empty, and how folders and links
// are made and removed.
//
// Every request goes through the agent's HTTP client on the suite's pool;
// the connections' pauses pass on the real clock (no test expects one).

#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/S3FSBridgeImpl.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/S3FileInfoImpl.h"
#include "cloud/s3/S3FolderHandle.h"
#include "cloud/s3/S3SymlinkHandle.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "errors/SyncErrors.h"
#include "fs/FSBridge.h"
#include "fs/notifier/SyncFolderNotify.h"
#include "net/http/HttpClientTestSupport.h"
#include "net/http/HttpConnectionPool.h"
#include "support/CloudServer.h"
#include "support/TestFiles.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace s3_bridge_test {

using testsupport::CloudServer;

// Mode of a link (0120755).
constexpr char kLinkMode[] = "41453";

// Fixture that joins the S3 server to the agent's HTTP stack. The network, its settings and the
// connection pool are made once for the suite and shared through static members; credentials and
// the bridge are made anew for each test. Put, Head and MetaOf talk to the server over connections
// of their own, so a test can prepare and inspect objects without relying on the bridge it is
// testing.
class S3BridgeTest : public testsupport::CloudServerTest<> {
protected:
    using Base = testsupport::CloudServerTest<>;

    // The order matters: the link needs the settings, Net gets its link before it starts, and the
    // pool is made once the network is running. TearDownTestSuite undoes these steps from the pool
    // back to the base class.
    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        link = new HttpClientTestLink;
        link->settings = settings;
        // The flag is global to the process, so its old value is kept and put back when the suite
        // ends.
        previousNoIpv6 = g_coreSettings.net_disable_incoming_ipv6;
        g_coreSettings.net_disable_incoming_ipv6 = 1;
        Net::SetCoreLink(link);
        InterfaceBindings::Init("", "");
        Net::Start(settings);
        auto context = std::make_shared<HttpPoolContext>();
        context->settings = settings;
        pool = new HttpConnectionPool(context);
    }
    static void TearDownTestSuite() {
        // The pool goes before Net::Stop, so that it does not outlive the network it works on.
        delete pool;
        pool = nullptr;
        Net::Stop();
        InterfaceBindings::Reset();
        // The global pointer is cleared before the link is deleted; otherwise it would be left
        // dangling for the suites that follow.
        Net::SetCoreLink(nullptr);
        delete link;
        link = nullptr;
        settings.reset();
        g_coreSettings.net_disable_incoming_ipv6 = previousNoIpv6;
        Base::TearDownTestSuite();
    }
    void SetUp() override {
        Base::SetUp();
        // Sets the shared wall clock to the real time, as this suite runs against a real server
        // and not on a test clock.
        CoreWallNow.store(Timestamp::Now().seconds);
        // Loading an empty dictionary starts the test without stored credentials. TearDown does
        // the same, so this bucket's keys do not leak into another test.
        CloudStorage::Instance().Load(BencodedDict());
        S3Credentials c;
        c.bucket = bucket;
        c.region = "us-east-1";
        c.endpoint = server->Endpoint();
        c.proto = "http";
        c.authType = CloudAuthType::kAccessKey;
        c.accessId = Secrets::String(CloudServer::kKeyId);
        c.accessSecret = Secrets::String(CloudServer::kSecret);
        // The credentials are stored, not passed to the bridge: connections are made from a path
        // and a transport alone, so this has to happen before the first request.
        CloudStorage::Instance().Store<S3Credentials>().Set(c, true);
        bridge = std::make_shared<S3FSBridgeImpl>(Transport());
        // Remembers the length of the server's log, so that TearDown looks at this test's requests
        // only.
        mark = server->LogLines().size();
    }
    void TearDown() override {
        // Every request this test sent was signed right.
        for (const std::string& line : server->LogLinesSince(mark))
            EXPECT_EQ(line.find(" 403"), std::string::npos) << line;
        // The bridge is released while the server and the stored credentials are still there.
        bridge.reset();
        CloudStorage::Instance().Load(BencodedDict());
        Base::TearDown();
    }

    static CloudTransport Transport() { return CloudTransport{pool, &CloudClock::Real()}; }
    std::string Root() const { return "cloud://s3/us-east-1/" + bucket; }
    // An empty key means the bucket itself, without a trailing slash.
    std::string PathOf(const std::string& key) const { return key.empty() ? Root() : Root() + "/" + key; }

    // Stores an object under exactly this key, so "docs/marked/" with an empty body makes a folder
    // marker. The ASSERT leaves only this helper: the failure is recorded, but the calling test
    // goes on.
    void Put(const std::string& key, const std::string& body, const S3Metadata& meta = {},
             const std::string& contentType = std::string()) {
        auto put = std::make_shared<S3PutObjectRequest>(key, ByteVector(body), meta);
        if (!contentType.empty()) put->SetHeader("Content-Type", contentType);
        MakeS3Connection(CloudPathT<std::string>(Root(), false), Transport())->Request(put);
        ASSERT_FALSE(put->response.IsError()) << key << ": " << put->response.error.ToString();
    }
    // Returns the response unchecked, since tests also use it to see that a key answers 404.
    S3HeadObjectResponse Head(const std::string& key) {
        auto head = std::make_shared<S3HeadObjectRequest>(key);
        MakeS3Connection(CloudPathT<std::string>(Root(), false), Transport())->Request(head);
        return head->response;
    }
    // Copying into a map sorts the entries, so comparisons do not depend on the order in which the
    // server sends the headers.
    std::map<std::string, std::string> MetaOf(const std::string& key) {
        const S3HeadObjectResponse head = Head(key);
        return std::map<std::string, std::string>(head.metadata.begin(), head.metadata.end());
    }

    static inline std::shared_ptr<TransferSettings> settings;
    static inline HttpClientTestLink* link = nullptr;
    static inline HttpConnectionPool* pool = nullptr;
    static inline uint8_t previousNoIpv6 = 0;
    std::shared_ptr<S3FSBridgeImpl> bridge;
    size_t mark = 0;
};

// What a path is: each case looks one path up with and without 0x80.
TEST_F(S3BridgeTest, FileInformationByObjectMarkerPrefixAndBucket) {
    // This key is an object of 3 bytes and, through the next Put, also a prefix with a key below
    // it. The flag decides which of the two a lookup reports.
    Put("docs/both", "obj");
    Put("docs/both/inner.txt", "inner");
    Put("docs/prefix/only/a.txt", "a");
    Put("docs/marked/", "", {{"mode", "16877"}});
    Put("docs/typed", "", {}, "application/directory");
    Put("docs/short-link", "target.txt", {{"mode", kLinkMode}});
    Put("docs/long-link", std::string(2000, 'x'), {{"mode", kLinkMode}});
    // The three links lie on both sides of the limit: 10 and exactly 1024 bytes are read as links,
    // 2000 bytes are too many.
    Put("docs/limit-link", std::string(1024, 'y'), {{"mode", kLinkMode}});
    // The mtime given here lies far in the past, so it cannot be confused with the time at which
    // the server stored the object.
    Put("docs/plain.txt", "plain text", {{"mode", "33188"}, {"mtime", "1000000000"}});

    enum Kind { kFile, kFolder, kLink, kBrokenLink, kMissing };
    struct Case {
        const char* key;
        uint32_t flags;
        Kind kind;
        // 1 where something stands for the folder itself: a marker, an object typed as a
        // directory, or the bucket. 2 in the other cases, which include folders known by prefix
        // alone, files, links and missing paths.
        int folderState;
        uint64_t size;
        bool timeUnknown;  // modification time -1
    };
    const Case cases[] = {
        // The object wins without 0x80, the folder with it.
        {"docs/both", 0, kFile, 2, 3, false},
        {"docs/both", S3FileInfoImpl::kFolderFirst, kFolder, 2, 0, true},
        // Only a prefix: a folder of no size and no time.
        {"docs/prefix", 0, kFolder, 2, 0, true},
        {"docs/prefix/only", S3FileInfoImpl::kFolderFirst, kFolder, 2, 0, true},
        // A marker object stands for the folder.
        {"docs/marked", 0, kFolder, 1, 0, false},
        {"docs/marked", S3FileInfoImpl::kFolderFirst, kFolder, 1, 0, false},
        // An object typed as a folder.
        {"docs/typed", 0, kFolder, 1, 0, false},
        // The bucket itself.
        {"", 0, kFolder, 1, 0, true},
        {"", S3FileInfoImpl::kFolderFirst, kFolder, 1, 0, true},
        {"docs/short-link", 0, kLink, 2, 10, false},
        {"docs/limit-link", 0, kLink, 2, 1024, false},
        // Longer than any link target: never a file.
        {"docs/long-link", 0, kBrokenLink, 2, 2000, false},
        {"docs/plain.txt", 0, kFile, 2, 10, false},
        {"docs/nothing", 0, kMissing, 2, 0, true},
        {"docs/nothing", S3FileInfoImpl::kFolderFirst, kMissing, 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " flags " + std::to_string(c.flags));
        const SyncFileInfo info = bridge->GetFileInfo(PathOf(c.key), c.flags);
        // The cast is unchecked; it holds because the record comes from the S3 bridge.
        const auto& s3 = static_cast<const S3FileInfoImpl&>(*info.GetImpl());
        EXPECT_EQ(info.IsFile(), c.kind == kFile);
        EXPECT_EQ(info.IsDirectory(), c.kind == kFolder);
        EXPECT_EQ(info.IsSymlink(), c.kind == kLink);
        EXPECT_EQ(info.IsNotFound(), c.kind == kMissing);
        // For the link that is too long, the four checks above are all false and yet this one is
        // true: the object is there, but has no usable kind.
        EXPECT_EQ(info.Exists(), c.kind != kMissing);
        EXPECT_EQ(s3.GetFolderObjectState(), c.folderState);
        EXPECT_EQ(info.GetSize(), c.size);
        // An unknown time is reported as -1 in an unsigned type, that is as the largest value, so
        // code comparing times has to test for it first.
        EXPECT_EQ(info.GetModificationTime() == static_cast<uint64_t>(-1), c.timeUnknown);
        // These answers hold for every case, found or missing: the bridge has no creation time,
        // device or file ID to give for an object.
        EXPECT_EQ(info.GetCreationTime(), static_cast<uint64_t>(-1));
        EXPECT_EQ(info.GetDeviceID(), static_cast<uint64_t>(-1));
        EXPECT_FALSE(info.GetFileID().IsValid());
        switch (c.kind) {
            case kFile:
                EXPECT_FALSE(info.GetError().HasError()) << info.GetError().ToString();
                EXPECT_FALSE(s3.GetETag().empty());
                EXPECT_EQ(info.GetPath(), PathOf(c.key));
                break;
            case kFolder: EXPECT_FALSE(info.GetError().HasError()) << info.GetError().ToString(); break;
            case kLink:
                // The object's body is the link's target, so the target's length equals the
                // reported size.
                EXPECT_EQ(info.GetSymlinkTarget().size(), c.size);
                // The next line goes through the metadata pointer, so the test stops here if there
                // is none.
                ASSERT_TRUE(info.GetFSMeta().HasImpl());
                EXPECT_TRUE(info.GetFSMeta()->IsSymlink());
                break;
            case kBrokenLink:
                EXPECT_EQ(info.GetError().code, SE_FS_INVALID_SYMLINK);
                EXPECT_EQ(info.GetError().message, "Link too long");
                // With the kind left at none, a link that cannot be read is not taken for a
                // regular file whose content is the target text.
                EXPECT_EQ(info.GetFileType(), FT_NONE);
                break;
            case kMissing:
                // A missing path carries both forms of the error: ENOENT for code that knows file
                // systems and the 404 it came from.
                EXPECT_EQ(info.GetError().system_error, ENOENT);
                EXPECT_EQ(info.GetError().http_status, 404);
                break;
        }
    }
    const SyncFileInfo link = bridge->GetFileInfo(PathOf("docs/short-link"), 0);
    EXPECT_EQ(link.GetSymlinkTarget(), "target.txt");
    const SyncFileInfo plain = bridge->GetFileInfo(PathOf("docs/plain.txt"), 0);
    ASSERT_TRUE(plain.GetFSMeta().HasImpl());
    // The metadata comes back as the text that was stored with the object.
    EXPECT_EQ(plain.GetFSMeta()->Get("mtime", false), "1000000000");
    // The stored time is the object's, not its metadata's.
    EXPECT_GT(plain.GetModificationTime(), 1000000000u);
}

// A folder's lookup asks the listing for one key only.
TEST_F(S3BridgeTest, FolderLookupAsksForOneKey) {
    // Two keys lie below the folder, so a lookup that listed everything would have more than one
    // to fetch.
    Put("many/a.txt", "a");
    Put("many/b.txt", "b");
    const size_t before = server->LogLines().size();
    // No marker exists for this folder, so it can only be found by listing.
    const SyncFileInfo info = bridge->GetFileInfo(PathOf("many"), S3FileInfoImpl::kFolderFirst);
    EXPECT_TRUE(info.IsDirectory()) << info.GetError().ToString();
    // Every listing request of the lookup (the first, and its repetition in
    // version 2 when the server's first reply has no marker to go on from)
    // asks for one key of the whole subtree.
    size_t lists = 0;
    for (const std::string& line : server->LogLinesSince(before)) {
        // Keeps the requests on the bucket itself with a query, which are the listings; requests
        // for single objects have a key after the slash.
        if (line.rfind("GET /" + bucket + "/?", 0) != 0) continue;
        ++lists;
        // The '&' belongs to the match: without it "max-keys=1000" would pass as well.
        EXPECT_NE(line.find("max-keys=1&"), std::string::npos) << line;
        // The encoded slash at the end limits the listing to keys below the folder; a prefix of
        // "many" alone would also match a key such as "many.txt".
        EXPECT_NE(line.find("prefix=many%2F"), std::string::npos) << line;
        EXPECT_EQ(line.find("delimiter"), std::string::npos) << line;
    }
    // Without this check the test would pass if no listing had been sent at all.
    EXPECT_GE(lists, 1u);
}

// Records built from listing entries, without a request.
TEST_F(S3BridgeTest, FileInformationFromListingEntries) {
    // The entries are filled in by hand and mostly copied from one another, so each differs from
    // its source in just the fields that are set after the copy.
    struct Case {
        const char* what;
        S3DirectoryEntry entry;
        FileType type;
        int folderState;
        SYNC_ERROR code;
    };
    S3DirectoryEntry file;
    file.key = "docs/a.txt";
    file.etag = "abc";
    file.modificationTime = 1700000000;
    file.size = 7;
    S3DirectoryEntry marked;
    marked.key = "docs/sub";
    marked.folderMarker = true;
    // Differs from the marked folder in this flag alone, which moves the expected folder state
    // from 1 to 2.
    S3DirectoryEntry prefixOnly = marked;
    prefixOnly.folderMarker = false;
    S3DirectoryEntry link = file;
    link.key = "docs/link";
    // The pointer is shared with the copies made below, so the long and the unread link carry the
    // link's mode too.
    link.metadata = std::make_shared<std::vector<std::pair<std::string, std::string>>>(
        std::vector<std::pair<std::string, std::string>>{{"mode", kLinkMode}});
    link.linkTarget = "a.txt";
    S3DirectoryEntry longLink = link;
    longLink.key = "docs/long";
    // One byte over the limit of 1024. As the listing does for such a link, the entry has no
    // target and says why.
    longLink.size = 1025;
    longLink.linkTarget.reset();
    longLink.linkTooLong = true;
    // A link whose target the listing could not have read.
    S3DirectoryEntry unread = longLink;
    unread.linkTooLong = false;
    const std::vector<Case> cases = {
        {"file", file, FT_FILE, 2, 0},
        {"folder with marker", marked, FT_DIRECTORY, 1, 0},
        {"folder by prefix", prefixOnly, FT_DIRECTORY, 2, 0},
        {"link", link, FT_SYMLINK, 2, 0},
        {"link over 1024 bytes", longLink, FT_NONE, 2, SE_FS_INVALID_SYMLINK},
        {"link metadata without a target", unread, FT_NONE, 2, SE_FS_INVALID_SYMLINK},
    };
    // From here on nothing may reach the server; the count is compared after the loop.
    const size_t before = server->LogLines().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The name is left empty on purpose: the path expected below comes from the entry's full
        // key, which is "docs/a.txt" under the bucket's root, not from folder and name.
        const SyncFileInfo info =
            bridge->GetFileInfoForEntry(Root() + "/docs", DirectoryEntry("", c.entry.GetType(), c.entry));
        EXPECT_EQ(info.GetFileType(), c.type);
        EXPECT_EQ(info.GetError().code, c.code);
        EXPECT_EQ(info.GetPath(), Root() + "/" + c.entry.key);
        EXPECT_EQ(static_cast<const S3FileInfoImpl&>(*info.GetImpl()).GetFolderObjectState(), c.folderState);
        // An entry with an error must not look like a file as well, or a caller that checks the
        // kind first would miss the error.
        EXPECT_FALSE(info.IsFile() && c.code != 0);
    }
    EXPECT_EQ(server->LogLinesSince(before).size(), 0u);
}

// Every bridge reads a listing's entries through the same accessors: the
// name below the folder and the kind, whatever the storage. The S3 bridge
// builds its lookups from its own listing's record and answers an entry of
// a local listing with a failed lookup that never reads as missing; the
// local bridge looks an S3 entry up by its name.
TEST_F(S3BridgeTest, ListingEntriesAreReadByNameKindAndTheirOwnRecord) {
    Put("sync/big.bin", "12345");
    Put("sync/c/inner.txt", "abc");
    // The defaulted comparison is what lets the two maps be compared as a whole below.
    struct Listed {
        FileType type;
        std::string path;
        uint64_t size;
        bool operator==(const Listed&) const = default;
    };
    std::map<std::string, Listed> listed;
    // The enumeration turns false at its end, and the ASSERT in the body stops the test on an
    // entry with an error.
    for (SyncDirectoryEnum e = bridge->OpenDirectoryEnum(PathOf("sync")); e; e.Next()) {
        ASSERT_FALSE(e.GetError().HasError()) << e.GetError().ToString();
        const DirectoryEntry entry = e.GetEntry();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry.GetName(), e.GetName());
        // Asking an S3 entry for a local record gives null and not a misread pointer; this is how
        // a bridge can tell that an entry is not its own.
        EXPECT_EQ(entry.GetRecord<struct dirent>(), nullptr);
        const SyncFileInfo info = bridge->GetFileInfoForEntry(PathOf("sync"), entry);
        EXPECT_FALSE(info.GetError().HasError()) << info.GetError().ToString();
        listed[std::string(entry.GetName())] = {entry.GetType(), info.GetPath(), info.GetSize()};
    }
    // "c" was never stored as an object. It appears once, as a folder of size 0, because a key
    // lies below it.
    const std::map<std::string, Listed> expected = {
        {"big.bin", {FT_FILE, PathOf("sync/big.bin"), 5}},
        {"c", {FT_DIRECTORY, PathOf("sync/c"), 0}},
    };
    EXPECT_EQ(listed, expected);

    testsupport::TempDir local("s3e_");
    // The local file has the same name as the S3 object but 11 bytes instead of 5, so the size
    // tells which storage answered.
    ASSERT_TRUE(testsupport::WriteFile(local / "big.bin", "local bytes"));
    const FSBridge posix = CreateFSBridge(StorageType::Posix, local.path(), FSBridgeParams{});
    SyncDirectoryEnum localListing = posix->OpenDirectoryEnum(local.path());
    ASSERT_TRUE(localListing);
    ASSERT_TRUE(localListing.GetEntry());
    const SyncFileInfo foreign = bridge->GetFileInfoForEntry(PathOf("sync"), localListing.GetEntry());
    // EINVAL says that the question was wrong, not that the file is gone. Were it reported as not
    // found, a caller could take an existing file for a deleted one.
    EXPECT_EQ(foreign.GetError().system_error, EINVAL);
    EXPECT_FALSE(foreign.IsNotFound());
    EXPECT_FALSE(foreign.HasPath());

    SyncDirectoryEnum s3Listing = bridge->OpenDirectoryEnum(PathOf("sync"));
    ASSERT_TRUE(s3Listing);
    // Relies on the listing's order, in which "big.bin" comes before "c".
    ASSERT_EQ(s3Listing.GetName(), "big.bin");
    // The other direction works, because the local bridge needs no record: it joins the folder
    // with the entry's name and looks at the disk.
    const SyncFileInfo byName = posix->GetFileInfoForEntry(local.path(), s3Listing.GetEntry());
    EXPECT_EQ(byName.GetPath(), local / "big.bin");
    EXPECT_EQ(byName.GetSize(), 11u);
}

// What an object store answers, in the bridge interface's order.
TEST_F(S3BridgeTest, AnswersOfAnObjectStore) {
    // Calls go through the interface's base class, the way the rest of the program sees a bridge.
    const FSBridgeImplBase& b = *bridge;
    EXPECT_EQ(b.GetType(), StorageType::S3);
    EXPECT_EQ(b.GetFileSystemType(Root()), "S3");
    // The answers are matched with the expected values by position, and the name serves just to
    // label a failure. A new answer has to be put at the same place in both lists.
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
        {"RequiresSequentialUpload", b.RequiresSequentialUpload()},
        {"RequiresPreallocation", b.RequiresPreallocation()},
        {"SupportsFileAttributes", b.SupportsFileAttributes()},
        {"SupportsUnbufferedIO", b.SupportsUnbufferedIO()},
        {"SupportsUploadSession", b.SupportsUploadSession()},
        {"RequiresUtf8Names", b.RequiresUtf8Names()},
    };
    const bool expected[] = {true,  true,  true,  false, true,  false, true,  false, false, false, false, false,
                             false, true,  true,  true,  false, false, false, false, false, false, true};
    // Stops before the loop if the lists differ in length, as it would otherwise read past the end
    // of the shorter one.
    ASSERT_EQ(answers.size(), std::size(expected));
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].second, expected[i]) << answers[i].first;
    EXPECT_EQ(b.GetSeparator(), '/');
    // 5242880 bytes are 5 MiB. A value of -1, as in the next check and for the path depth, means
    // that there is no limit.
    EXPECT_EQ(b.GetMinPartSize(), 5242880);
    EXPECT_EQ(b.GetMaxPartSize(), -1);
    EXPECT_EQ(b.GetMaxPartCount(), 10000);
    EXPECT_EQ(b.GetMaxPathLength(), 1024u);
    EXPECT_EQ(b.GetMaxNameLength(), 1024u);
    EXPECT_EQ(b.GetMaxPathDepth(), -1);
    const std::string longName(2000, 'n');
    // The name comes back whole, although it is longer than both the 255 asked for and the 1024
    // reported as the maximum; callers cannot rely on this bridge to shorten names.
    EXPECT_EQ(b.TruncateName(longName, 255), longName);
    EXPECT_EQ(b.OpenAsyncHandle(PathOf("a"), nullptr), nullptr);
    EXPECT_EQ(b.CreateFolderNotify(nullptr, false), nullptr);
    EXPECT_TRUE(b.CreateFSMeta().HasImpl());
    EXPECT_EQ(b.OpenHandle(PathOf("f"), FT_FILE)->GetType(), FT_FILE);
    // An empty file gets an ordinary file handle, so the kind a handle reports can differ from the
    // kind it was opened with.
    EXPECT_EQ(b.OpenHandle(PathOf("f"), FT_EMPTY_FILE)->GetType(), FT_FILE);
    EXPECT_EQ(b.OpenHandle(PathOf("d"), FT_DIRECTORY)->GetType(), FT_DIRECTORY);
    EXPECT_EQ(b.OpenHandle(PathOf("l"), FT_SYMLINK)->GetType(), FT_SYMLINK);
}

TEST_F(S3BridgeTest, IsFolderEmptyByOneListedKey) {
    Put("full/deep/x.txt", "x");
    Put("hollow/", "");
    ErrorInfo error;
    // The folder's only key lies two levels down, and it still counts as content.
    EXPECT_FALSE(bridge->IsFolderEmpty(PathOf("full"), &error));
    EXPECT_FALSE(error.HasError()) << error.ToString();
    EXPECT_FALSE(bridge->IsFolderEmpty(PathOf("full/deep"), &error));
    // The marker alone is no content.
    EXPECT_TRUE(bridge->IsFolderEmpty(PathOf("hollow"), &error));
    // A folder that does not exist is empty and no error, so a caller that needs to know whether
    // it exists has to ask GetFileInfo.
    EXPECT_TRUE(bridge->IsFolderEmpty(PathOf("nowhere"), &error));
    EXPECT_FALSE(error.HasError()) << error.ToString();
    const size_t before = server->LogLines().size();
    // At the bucket's root there is no prefix to narrow the listing, so the limit of one key keeps
    // the question cheap however many objects there are.
    EXPECT_FALSE(bridge->IsFolderEmpty(Root(), &error));
    for (const std::string& line : server->LogLinesSince(before))
        EXPECT_NE(line.find("max-keys=1&"), std::string::npos) << line;
}

// The factory makes the S3 bridge once it is handed in, and the kind's
// answers come from it.
TEST_F(S3BridgeTest, FactoryMakesTheS3Bridge) {
    // Registers the maker for the whole process, which is why the test takes it out again at its
    // end.
    S3FSBridgeImpl::Install();
    const FSBridge made = CreateFSBridge(StorageType::S3, Root() + "/sync", FSBridgeParams());
    // The factory returns a general bridge; the cast checks which implementation is behind it.
    EXPECT_NE(dynamic_cast<S3FSBridgeImpl*>(made.get()), nullptr);
    const FSBridge answers = CreateFSBridgeForType(StorageType::S3);
    ASSERT_NE(dynamic_cast<S3FSBridgeImpl*>(answers.get()), nullptr);
    EXPECT_TRUE(answers->NoPartialFiles());
    EXPECT_FALSE(answers->SupportsStreams());
    EXPECT_TRUE(answers->IsCloud());
    // Clearing the maker restores the state from before Install. From then on the factory hands
    // out the faulty bridge and not a null pointer.
    EXPECT_TRUE(SetCloudBridgeMaker(StorageType::S3, nullptr));
    EXPECT_NE(dynamic_cast<FSBridgeImplFaulty*>(CreateFSBridgeForType(StorageType::S3).get()), nullptr);
}

TEST_F(S3BridgeTest, FolderMarkersAndRecursiveDelete) {
    const std::shared_ptr<SyncHandle> folder = bridge->OpenHandle(PathOf("tree"), FT_DIRECTORY);
    FSMeta meta = bridge->CreateFSMeta();
    ASSERT_TRUE(meta->Set("mode", "16877", false));
    ASSERT_TRUE(folder->CreateWithMeta(CreateArg(), meta)) << folder->GetLastError().ToString();
    // The key ends in a slash: that is the marker object which stands for the folder, and it has
    // no content. The metadata check that follows shows that it is really there.
    EXPECT_EQ(Head("tree/").size, 0u);
    EXPECT_EQ(MetaOf("tree/"), (std::map<std::string, std::string>{{"mode", "16877"}}));
    // Creating a folder is finished with its one object; the handle does not stay open and needs
    // no close.
    EXPECT_FALSE(folder->IsOpen());
    EXPECT_TRUE(bridge->GetFileInfo(PathOf("tree"), 0).IsDirectory());

    // The folder's metadata is the marker's.
    FSMeta next = bridge->CreateFSMeta();
    ASSERT_TRUE(next->Set("mode", "16832", false));
    ErrorInfo error;
    const WriteFSMetaResult written = folder->WriteFSMeta(next, 0, static_cast<uint64_t>(-1), &error);
    EXPECT_TRUE(written.success) << error.ToString();
    // The new metadata replaces the old as a whole: the map holds just the one mode, now 16832.
    EXPECT_EQ(MetaOf("tree/"), (std::map<std::string, std::string>{{"mode", "16832"}}));
    Put("tree/a.txt", "a");
    Put("tree/sub/", "");
    Put("tree/sub/b.txt", "b");
    // "only" and "prefix" have no markers, so a delete that went from folder marker to folder
    // marker would miss this key.
    Put("tree/only/prefix/c.txt", "c");
    // Shares the first four letters with the folder but not its slash, so it is deleted by mistake
    // if the prefix is matched without the slash.
    Put("treeside.txt", "not below tree/");
    // Another agent removed one already: its 404 is no failure.
    auto gone = std::make_shared<S3DeleteObjectRequest>("tree/a.txt");
    MakeS3Connection(CloudPathT<std::string>(Root(), false), Transport())->Request(gone);
    Put("tree/a.txt", "a");
    // The recursive delete takes the marker and everything below it, nested markers included.
    EXPECT_TRUE(folder->Delete(true, &error)) << error.ToString();
    for (const char* key : {"tree/", "tree/a.txt", "tree/sub/", "tree/sub/b.txt", "tree/only/prefix/c.txt"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Head(key).error.http_status, 404);
    }
    EXPECT_FALSE(Head("treeside.txt").IsError());
    // Again, with nothing left: still a success.
    EXPECT_TRUE(folder->Delete(true, &error)) << error.ToString();
    EXPECT_TRUE(bridge->GetFileInfo(PathOf("tree"), 0).IsNotFound());
    // A folder that only ever was a prefix deletes too.
    Put("bare/x.txt", "x");
    // Without the recursive flag the delete succeeds and leaves the folder's content: there is no
    // marker to remove, and "bare/x.txt" must still be there afterwards. Such a folder goes on
    // existing through its keys.
    EXPECT_TRUE(bridge->OpenHandle(PathOf("bare"), FT_DIRECTORY)->Delete(false, &error));
    EXPECT_FALSE(Head("bare/x.txt").IsError());
}

TEST_F(S3BridgeTest, LinksUpTo1024Bytes) {
    FSMeta meta = bridge->CreateFSMeta();
    ASSERT_TRUE(meta->Set("mode", kLinkMode, false));
    const std::shared_ptr<SyncHandle> tooLong = bridge->OpenHandle(PathOf("links/long"), FT_SYMLINK);
    const size_t before = server->LogLines().size();
    ErrorInfo error;
    // One byte over the limit. The length is checked before anything is sent, so the server's log
    // must not grow.
    EXPECT_FALSE(tooLong->CreateWithMeta(CreateArg(std::string(1025, 't')), meta, &error));
    EXPECT_EQ(error.code, SE_FS_INVALID_SYMLINK);
    EXPECT_EQ(error.message, "Link too long");
    // The error is reported twice, through the argument and in the handle, so callers may use
    // either.
    EXPECT_EQ(tooLong->GetLastError().code, SE_FS_INVALID_SYMLINK);
    EXPECT_EQ(server->LogLinesSince(before).size(), 0u);

    const std::string target(1024, 't');
    const std::shared_ptr<SyncHandle> limit = bridge->OpenHandle(PathOf("links/limit"), FT_SYMLINK);
    // Exactly 1024 bytes are accepted, the same limit that the lookup applies when it reads a link
    // back.
    ASSERT_TRUE(limit->CreateWithMeta(CreateArg(target), meta, &error)) << error.ToString();
    const SyncFileInfo info = bridge->GetFileInfo(PathOf("links/limit"), 0);
    EXPECT_TRUE(info.IsSymlink());
    EXPECT_EQ(info.GetSymlinkTarget(), target);
    EXPECT_EQ(limit->GetType(), FT_SYMLINK);
    EXPECT_FALSE(limit->IsOpen());

    // Without the link's metadata the object reads back as a plain file.
    const std::shared_ptr<SyncHandle> bare = bridge->OpenHandle(PathOf("links/bare"), FT_SYMLINK);
    // What makes an object a link is the mode in its metadata, which Create without metadata does
    // not add.
    ASSERT_TRUE(bare->Create(CreateArg(std::string("a.txt")), &error)) << error.ToString();
    EXPECT_TRUE(bridge->GetFileInfo(PathOf("links/bare"), 0).IsFile());
    EXPECT_TRUE(bare->Delete(false, &error)) << error.ToString();
    EXPECT_TRUE(bridge->GetFileInfo(PathOf("links/bare"), 0).IsNotFound());
}

// Keys that cannot be paths of the folder are never looked up.
TEST_F(S3BridgeTest, UnusableKeysAreNotLookedUp) {
    const size_t before = server->LogLines().size();
    // "." and ".." would be plain text in an object key but have a meaning in a local path, so
    // such a key could not be mapped to a file of the folder.
    for (const char* path : {"/a/../b", "/a/./b"}) {
        SCOPED_TRACE(path);
        const SyncFileInfo info = bridge->GetFileInfo(Root() + path, 0);
        EXPECT_FALSE(info.IsFile());
        // The path is refused as invalid and not reported as missing, so nothing is concluded
        // about an object that was never asked for.
        EXPECT_FALSE(info.IsNotFound());
        EXPECT_EQ(info.GetError().code, SE_FS_INVALID_FILENAME);
    }
    EXPECT_EQ(server->LogLinesSince(before).size(), 0u);
}

}  // namespace s3_bridge_test
