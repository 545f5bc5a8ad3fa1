// The Azure Blob listing, file information, folder and link handles and
// bridge against azurite on loopback (tests/support CloudServer, which
// checks every Shared Key signature itself): which blobs become files,
// folders and links, the marker lookups and link reads of full mode, the
// names a folder cannot hold, pages, emptiness, recursive deletes and a
// missing container.
//
// Every request goes through the agent's HTTP client on the suite's pool;
// the connections' pauses pass on a recording clock.

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/azure/AzConnection.h"
#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/AzFSBridgeImpl.h"
#include "cloud/azure/AzFileInfoImpl.h"
#include "cloud/azure/AzFolderHandle.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "cloud/azure/requests/AzListRequests.h"
#include "errors/SyncErrors.h"
#include "fs/FSBridge.h"
#include "fs/LineCapture.h"
#include "support/CloudServer.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace az_bridge_server_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Meta = CloudMetaMap;

// Mode of a link (0120777) and of a file (0100644).
constexpr char kLinkMode[] = "41471";
constexpr char kFileMode[] = "33188";

// What a walk through a listing met: "F name", "D name" (with "+" or "-"
// for a marker state), "L name" per entry, in order.
struct Walk {
    std::vector<std::string> entries;
    std::vector<AzDirectoryEnumImpl::Entry> details;
    ErrorInfo error;
    bool validAtError = false;
};

class AzBridgeServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new testsupport::AzuriteServer();
        http.Start();
    }
    static void TearDownTestSuite() {
        http.Stop();
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server != nullptr && server->Running()) << server->Failure();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        container = server->NewContainerName(info != nullptr ? info->name() : "test");
        CoreWallNow.store(Timestamp::Now().seconds);
        CloudStorage::Instance().Load(BencodedDict());
        CloudStorage::Instance().Store<AzCredentials>().Set(Credentials(container), true);
        auto create = std::make_shared<AzCreateContainerRequest>();
        Connection()->Request(create);
        ASSERT_FALSE(create->response.IsError()) << create->response.error.ToString();
        bridge = std::make_shared<AzFSBridgeImpl>(Transport());
    }
    void TearDown() override {
        bridge.reset();
        CloudStorage::Instance().Load(BencodedDict());
    }

    static AzCredentials Credentials(const std::string& name) {
        AzCredentials c;
        c.account = testsupport::AzuriteServer::kAccount;
        c.container = name;
        c.endpoint = server->Endpoint();
        c.proto = "http";
        c.authType = CloudAuthType::kAccountKey;
        c.key = Secrets::String(std::string(testsupport::AzuriteServer::kKey));
        return c;
    }
    static CloudTransport Transport() { return http.Transport(); }
    std::string Root() const { return "cloud://azure/devstoreaccount1/" + container; }
    std::string PathOf(const std::string& name) const { return name.empty() ? Root() : Root() + "/" + name; }
    std::shared_ptr<AzConnection> Connection() const {
        return MakeAzConnection(CloudPathT<std::string>(Root(), false), Transport());
    }

    void Put(const std::string& name, const std::string& body, const Meta& meta = {}) {
        auto put = std::make_shared<AzPutBlobRequest>(name, ByteVector(body), meta);
        Connection()->Request(put);
        ASSERT_FALSE(put->response.IsError()) << name << ": " << put->response.error.ToString();
    }
    AzGetBlobPropertiesResponse Head(const std::string& name) {
        auto head = std::make_shared<AzGetBlobPropertiesRequest>(name);
        Connection()->Request(head);
        return head->response;
    }
    std::map<std::string, std::string> MetaOf(const std::string& name) {
        const AzGetBlobPropertiesResponse head = Head(name);
        return std::map<std::string, std::string>(head.metadata.begin(), head.metadata.end());
    }
    // Every blob of the container, committed ones, at any depth.
    std::vector<std::string> AllBlobs() {
        auto list = std::make_shared<AzListBlobsRequest>("", -1, "", "", 0);
        Connection()->Request(list);
        EXPECT_FALSE(list->response.IsError()) << list->response.error.ToString();
        std::vector<std::string> names;
        for (const auto& item : list->response.items) names.push_back(item.name);
        return names;
    }
    // A block that is never committed: the blob exists only as uncommitted.
    void PutUncommittedBlock(const std::string& name) {
        auto block = std::make_shared<AzPutBlockRequest>(name, ByteVector(std::string(29, 'i')),
                                                         ByteVector(std::string("part")));
        Connection()->Request(block);
        ASSERT_FALSE(block->response.IsError()) << block->response.error.ToString();
    }

    Walk WalkListing(const std::string& folder, uint32_t flags) {
        Walk walk;
        AzDirectoryEnumImpl listing(PathOf(folder), flags, Transport());
        for (size_t guard = 0; listing.IsValid() && guard < 10000; ++guard) {
            if (listing.GetError().HasError()) {
                walk.error = listing.GetError();
                walk.validAtError = listing.IsValid();
                break;
            }
            const AzDirectoryEnumImpl::Entry& entry = listing.GetAzEntry();
            std::string line;
            switch (listing.GetEntryType()) {
                case FT_DIRECTORY:
                    line = "D " + entry.name;
                    if (entry.markerState) line += *entry.markerState ? " +" : " -";
                    break;
                case FT_SYMLINK: line = "L " + entry.name; break;
                default: line = "F " + entry.name; break;
            }
            walk.entries.push_back(line);
            walk.details.push_back(entry);
            listing.Next(false);
        }
        return walk;
    }

    static inline testsupport::AzuriteServer* server = nullptr;
    static inline testsupport::CloudTestHttp http;
    std::string container;
    std::shared_ptr<AzFSBridgeImpl> bridge;
};

// Creating the folder a/b writes one empty blob "a/b/" and nothing else;
// its metadata lives on that marker, never on a blob named like the folder.
TEST_F(AzBridgeServerTest, FolderIsOneMarkerBlobWithTheFolderMetadata) {
    ErrorInfo error;
    ASSERT_TRUE(bridge->CreateFolder(PathOf("a/b"), &error)) << error.ToString();
    EXPECT_EQ(AllBlobs(), std::vector<std::string>{"a/b/"});
    EXPECT_EQ(Head("a/b/").size, 0);
    const SyncFileInfo folder = bridge->GetFileInfo(PathOf("a/b"), 0);
    EXPECT_TRUE(folder.IsDirectory()) << folder.GetError().ToString();
    EXPECT_EQ(static_cast<const AzFileInfoImpl&>(*folder.GetImpl()).GetMarkerState(), 1);

    // A file of the same name beside the folder keeps its own metadata.
    Put("a/b", "a file named like the folder", {{"mode", kFileMode}});
    const std::shared_ptr<SyncHandle> handle = bridge->OpenHandle(PathOf("a/b"), FT_DIRECTORY);
    FSMeta meta = bridge->CreateFSMeta();
    ASSERT_TRUE(meta->Set("mode", "16877", false));
    const WriteFSMetaResult written = handle->WriteFSMeta(meta, 0, static_cast<uint64_t>(-1), &error);
    ASSERT_TRUE(written.success) << error.ToString();
    EXPECT_EQ(MetaOf("a/b/"), (std::map<std::string, std::string>{{"mode", "16877"}}));
    EXPECT_EQ(MetaOf("a/b"), (std::map<std::string, std::string>{{"mode", kFileMode}}));
    EXPECT_EQ(written.time, WriteFSMetaResult::Time::kChanged);
    EXPECT_EQ(written.mtime, Head("a/b/").lastModified);
    // The lookup that reads the folder first sees the marker's metadata.
    const SyncFileInfo again = bridge->GetFileInfo(PathOf("a/b"), AzFileInfoImpl::kFolderFirst);
    ASSERT_TRUE(again.IsDirectory());
    ASSERT_TRUE(again.GetFSMeta().HasImpl());
    EXPECT_EQ(again.GetFSMeta()->Get("mode", false), "16877");
    // A guard time before the marker's last change refuses the write.
    const WriteFSMetaResult guarded =
        handle->WriteFSMeta(meta, 0, static_cast<uint64_t>(Head("a/b/").lastModified - 3600), &error);
    EXPECT_FALSE(guarded.success);
    EXPECT_EQ(error.http_status, 412);
}

// Links of up to 1024 bytes are links, longer ones never files: by lookup,
// by full listing and by the handle that writes them.
TEST_F(AzBridgeServerTest, LinksOf1024And1025Bytes) {
    FSMeta meta = bridge->CreateFSMeta();
    ASSERT_TRUE(meta->Set("mode", kLinkMode, false));
    const std::string limit(1024, 't');
    ErrorInfo error;
    const std::shared_ptr<SyncHandle> written = bridge->OpenHandle(PathOf("links/limit"), FT_SYMLINK);
    ASSERT_TRUE(written->CreateWithMeta(CreateArg(limit), meta, &error)) << error.ToString();
    const std::shared_ptr<SyncHandle> refused = bridge->OpenHandle(PathOf("links/refused"), FT_SYMLINK);
    EXPECT_FALSE(refused->CreateWithMeta(CreateArg(std::string(1025, 't')), meta, &error));
    EXPECT_EQ(error.code, SE_FS_INVALID_SYMLINK);
    EXPECT_EQ(error.message, "Link too long");
    EXPECT_EQ(Head("links/refused").error.http_status, 404);
    // Another client wrote a longer one.
    Put("links/long", std::string(1025, 'x'), {{"mode", kLinkMode}});
    Put("links/empty", "", {{"mode", kLinkMode}});

    const SyncFileInfo atLimit = bridge->GetFileInfo(PathOf("links/limit"), 0);
    EXPECT_TRUE(atLimit.IsSymlink()) << atLimit.GetError().ToString();
    EXPECT_EQ(atLimit.GetSymlinkTarget(), limit);
    LineCapture capture;
    const SyncFileInfo tooLong = bridge->GetFileInfo(PathOf("links/long"), 0);
    EXPECT_FALSE(tooLong.IsFile());
    EXPECT_FALSE(tooLong.IsSymlink());
    EXPECT_TRUE(tooLong.Exists());
    EXPECT_EQ(tooLong.GetError().code, SE_FS_INVALID_SYMLINK);
    EXPECT_EQ(tooLong.GetError().message, "Link too long");
    EXPECT_EQ(tooLong.GetSize(), 1025u);
    EXPECT_TRUE(capture.Contains("AZFILE_INFO[" + PathOf("links/long") + "]: Link too long"));
    EXPECT_TRUE(bridge->GetFileInfo(PathOf("links/empty"), 0).IsFile());

    const Walk full = WalkListing("links", kAzListMetadata | kAzListFull);
    EXPECT_FALSE(full.error.HasError()) << full.error.ToString();
    EXPECT_EQ(full.entries, (std::vector<std::string>{"F links/empty", "L links/limit", "L links/long"}));
    for (const AzDirectoryEnumImpl::Entry& entry : full.details) {
        SCOPED_TRACE(entry.name);
        const SyncFileInfo info =
            bridge->GetFileInfoForEntry(PathOf("links"), DirectoryEntry("", entry.GetType(), entry));
        if (entry.name == "links/limit") {
            EXPECT_EQ(info.GetSymlinkTarget(), limit);
        }
        if (entry.name == "links/long") {
            EXPECT_EQ(info.GetError().code, SE_FS_INVALID_SYMLINK);
            EXPECT_FALSE(info.IsFile());
        }
    }
}

// Full mode looks every folder's marker up (its state and metadata) and
// reads short links; simple mode does neither.
TEST_F(AzBridgeServerTest, FullModeListingWithMarkerStates) {
    Put("dir/", "");  // the listed folder's own marker: never an entry
    Put("dir/marked/", "", {{"mode", "16877"}});
    Put("dir/marked/x.txt", "x");
    Put("dir/bare/y.txt", "y");
    Put("dir/link", "marked/x.txt", {{"mode", kLinkMode}});
    Put("dir/plain.txt", "plain", {{"mode", kFileMode}});
    Put("dirside.txt", "not below dir/");

    const Walk simple = WalkListing("dir", 0);
    EXPECT_FALSE(simple.error.HasError()) << simple.error.ToString();
    EXPECT_EQ(simple.entries,
              (std::vector<std::string>{"F dir/link", "F dir/plain.txt", "D dir/bare", "D dir/marked"}));
    const Walk full = WalkListing("dir", kAzListMetadata | kAzListFull);
    EXPECT_FALSE(full.error.HasError()) << full.error.ToString();
    EXPECT_EQ(full.entries,
              (std::vector<std::string>{"L dir/link", "F dir/plain.txt", "D dir/bare -", "D dir/marked +"}));
    for (const AzDirectoryEnumImpl::Entry& entry : full.details) {
        if (entry.name == "dir/marked") {
            ASSERT_NE(entry.metadata, nullptr);
            EXPECT_EQ(*entry.metadata, (Pairs{{"mode", "16877"}}));
        }
        if (entry.name == "dir/bare") {
            EXPECT_EQ(entry.metadata, nullptr);
        }
        if (entry.name == "dir/link") {
            EXPECT_EQ(entry.linkTarget, std::optional<std::string>("marked/x.txt"));
        }
    }
    // The container's root lists bare top-level names.
    const Walk root = WalkListing("", 0);
    EXPECT_EQ(root.entries, (std::vector<std::string>{"F dirside.txt", "D dir"}));
    // Flat: every blob below, markers as folders.
    const Walk flat = WalkListing("dir/marked", kAzListFlat);
    EXPECT_EQ(flat.entries, (std::vector<std::string>{"F dir/marked/x.txt"}));
    EXPECT_EQ(WalkListing("dir", kAzListFlat).entries,
              (std::vector<std::string>{"F dir/bare/y.txt", "F dir/link", "D dir/marked", "F dir/marked/x.txt",
                                        "F dir/plain.txt"}));
}

// Blob names the folder cannot hold as paths are left out, one log line
// each, never turned into paths outside the folder.
TEST_F(AzBridgeServerTest, UnusableNamesAreLeftOut) {
    Put("box/good.txt", "good");
    Put("box/../escape.txt", "up");
    Put("box/./here.txt", "dot");
    Put("box//double.txt", "empty name");
    Put("box/sub/../../x", "deep");
    LineCapture capture;
    const Walk walk = WalkListing("box", kAzListMetadata | kAzListFull);
    EXPECT_FALSE(walk.error.HasError()) << walk.error.ToString();
    EXPECT_EQ(walk.entries, (std::vector<std::string>{"F box/good.txt", "D box/sub -"}));
    const Walk flat = WalkListing("box", kAzListFlat);
    EXPECT_EQ(flat.entries, (std::vector<std::string>{"F box/good.txt"}));
    size_t leftOut = 0;
    for (const std::string& line : capture.Lines()) leftOut += line.find("\" left out, ") != std::string::npos;
    // Three virtual folders of the delimited listing, four blobs of the flat one.
    EXPECT_EQ(leftOut, 3u + 4u);
}

// A probe finds a blob that is still being uploaded: the folder is not
// empty; a marker alone is no content; nothing at all is empty.
TEST_F(AzBridgeServerTest, IsFolderEmptyWithAnUncommittedBlob) {
    Put("hollow/", "");
    PutUncommittedBlock("pending/upload.bin");
    Put("full/deep/x.txt", "x");
    ErrorInfo error;
    EXPECT_TRUE(bridge->IsFolderEmpty(PathOf("hollow"), &error));
    EXPECT_FALSE(bridge->IsFolderEmpty(PathOf("pending"), &error));
    EXPECT_FALSE(bridge->IsFolderEmpty(PathOf("full"), &error));
    EXPECT_TRUE(bridge->IsFolderEmpty(PathOf("nowhere"), &error));
    EXPECT_FALSE(error.HasError()) << error.ToString();
    // The probe listing alone sees it; the folder's ordinary listing does not.
    EXPECT_EQ(WalkListing("pending", kAzListProbe).entries, (std::vector<std::string>{"F pending/upload.bin"}));
    EXPECT_TRUE(WalkListing("pending", 0).entries.empty());
    EXPECT_TRUE(bridge->OpenDirectoryEnum(PathOf("hollow")).IsNull());
}

// A recursive delete of the root empties the container; blobs already gone
// (404) do not stop it; a folder without marker deletes fine.
TEST_F(AzBridgeServerTest, RecursiveDeleteEmptiesTheContainer) {
    ErrorInfo error;
    ASSERT_TRUE(bridge->CreateFolder(PathOf("tree"), &error));
    Put("tree/x", "x");
    Put("tree/c/", "");
    Put("tree/c/y", "y");
    Put("top.txt", "top");
    const std::shared_ptr<SyncHandle> tree = bridge->OpenHandle(PathOf("tree"), FT_DIRECTORY);
    EXPECT_TRUE(tree->Delete(false, &error)) << error.ToString();
    EXPECT_EQ(AllBlobs(), (std::vector<std::string>{"top.txt", "tree/c/", "tree/c/y", "tree/x"}));
    EXPECT_TRUE(tree->Delete(false, &error)) << error.ToString();
    EXPECT_TRUE(tree->Delete(true, &error)) << error.ToString();
    EXPECT_EQ(AllBlobs(), std::vector<std::string>{"top.txt"});
    Put("tree/again", "a");
    const std::shared_ptr<SyncHandle> root = bridge->OpenHandle(Root(), FT_DIRECTORY);
    EXPECT_TRUE(root->Delete(true, &error)) << error.ToString();
    EXPECT_TRUE(AllBlobs().empty());
    EXPECT_TRUE(bridge->GetFileInfo(PathOf("tree"), 0).IsNotFound());
}

// A lookup that found nothing finds the blob that appears later.
TEST_F(AzBridgeServerTest, RefreshFindsABlobThatAppeared) {
    SyncFileInfo info = bridge->GetFileInfo(PathOf("later.txt"), 0);
    EXPECT_TRUE(info.IsNotFound());
    Put("later.txt", "here now", {{"mode", kFileMode}});
    EXPECT_TRUE(info.Refresh(0));
    EXPECT_TRUE(info.IsFile()) << info.GetError().ToString();
    EXPECT_FALSE(info.GetError().HasError());
    EXPECT_EQ(info.GetSize(), 8u);
    const SyncFileInfo root = bridge->GetFileInfo(Root(), 0);
    EXPECT_TRUE(root.IsDirectory()) << root.GetError().ToString();
    EXPECT_EQ(static_cast<const AzFileInfoImpl&>(*root.GetImpl()).GetMarkerState(), 1);
    EXPECT_FALSE(static_cast<const AzFileInfoImpl&>(*root.GetImpl()).GetETag().empty());
}

// A container that does not exist: the listing keeps the error, stays
// valid and is kept by the bridge, so it never reads as an empty folder.
TEST_F(AzBridgeServerTest, MissingContainerIsAListingError) {
    CloudStorage::Instance().Store<AzCredentials>().Set(Credentials("nosuchcontainer"), true);
    const std::string path = "cloud://azure/devstoreaccount1/nosuchcontainer/dir";
    AzDirectoryEnumImpl listing(path, kAzListMetadata | kAzListFull, Transport());
    EXPECT_TRUE(listing.IsValid());
    EXPECT_EQ(listing.GetError().system_error, ENOENT);
    EXPECT_EQ(listing.GetError().http_status, 404);
    EXPECT_TRUE(listing.Next(false));
    EXPECT_TRUE(listing.IsValid());
    const SyncDirectoryEnum kept = bridge->OpenDirectoryEnum(path);
    ASSERT_FALSE(kept.IsNull());
    EXPECT_EQ(kept.GetError().http_status, 404);
    const SyncFileInfo root = bridge->GetFileInfo("cloud://azure/devstoreaccount1/nosuchcontainer", 0);
    EXPECT_FALSE(root.IsDirectory());
    EXPECT_EQ(root.GetError().http_status, 404);
}

}  // namespace az_bridge_server_test
