// The Azure Files bridge and folder handle: the bridge's answers and name
// clean-up, and on the Azure Files double folders created level by level
// (an existing level counts only when it is a folder), recursive deletes
// with read-only items, listings and the file information made of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/AfServerTest.h"
#include "cloud/af/AfDirectoryEnumImpl.h"
#include "cloud/af/AfFSBridgeImpl.h"
#include "cloud/af/AfFileHandle.h"
#include "cloud/af/AfFileInfoImpl.h"
#include "cloud/af/AfFolderHandle.h"
#include "fs/FSBridge.h"
#include "fs/notifier/SyncFolderNotify.h"
#include "fs/util/Handle.h"

namespace af_bridge_test {

using testsupport::AfServerTest;
using testsupport::AzureFilesServer;
using testsupport::CloudFault;

constexpr char kRoot[] = "cloud://af/acct/share";

TEST(AfBridge, TruncateNameReplacesWhatTheShareRefusesAndShortens) {
    const AfFSBridgeImpl bridge;
    const std::pair<std::string, std::string> cases[] = {
        {"a:b?.txt", "a_b_.txt"},
        {"\"*/:<>?\\|", "_________"},
        {"plain name.txt", "plain name.txt"},
        {"", ""},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(bridge.TruncateName(name, 255), expected) << name;
    // The limit as on a local disk: the extension kept, no character cut.
    const std::string shortened = bridge.TruncateName(std::string(300, 'n') + ".txt", 255);
    EXPECT_EQ(shortened.size(), 255u);
    EXPECT_TRUE(shortened.ends_with("n.txt")) << shortened;
    const std::string accented = bridge.TruncateName(std::string(253, 'e') + "\xc3\xa9\xc3\xa9", 254);
    EXPECT_EQ(accented, std::string(253, 'e'));
}

// What a share answers, in the bridge interface's order.
TEST(AfBridge, AnswersOfAShare) {
    const AfFSBridgeImpl bridge;
    const FSBridgeImplBase& b = bridge;
    EXPECT_EQ(b.GetType(), StorageType::AzureFiles);
    EXPECT_EQ(b.GetFileSystemType(kRoot), "AzureFiles");
    const std::vector<std::pair<const char*, bool>> answers = {
        {"IsCloud", b.IsCloud()},
        {"IsCaseSensitive", b.IsCaseSensitive()},
        {"UsesVirtualFolders", b.UsesVirtualFolders()},
        {"SupportsFolders", b.SupportsFolders()},
        {"SupportsFileID", b.SupportsFileID()},
        {"SupportsPathByFileID", b.SupportsPathByFileID()},
        {"CanReadNameOnDisk", b.CanReadNameOnDisk()},
        {"SupportsACL", b.SupportsACL()},
        {"SupportsStreams", b.SupportsStreams()},
        {"SupportsRename", b.SupportsRename()},
        {"NoPartialFiles", b.NoPartialFiles()},
        {"IsLocalStorage", b.IsLocalStorage()},
        {"RequiresPreallocation", b.RequiresPreallocation()},
        {"SupportsFileAttributes", b.SupportsFileAttributes()},
    };
    const bool expected[] = {true, false, false, true, true, false, false, false, false, false, false, false, true,
                             true};
    ASSERT_EQ(answers.size(), std::size(expected));
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].second, expected[i]) << answers[i].first;
    EXPECT_EQ(b.GetSeparator(), '/');
    EXPECT_EQ(b.GetMaxPartSize(), 4194304);
    EXPECT_EQ(b.GetMaxPathLength(), 2048u);
    EXPECT_EQ(b.GetMaxNameLength(), 255u);
    EXPECT_EQ(b.GetMaxPathDepth(), 254);
    EXPECT_EQ(b.OpenAsyncHandle(std::string(kRoot) + "/a", nullptr), nullptr);
    EXPECT_EQ(b.CreateFolderNotify(nullptr, false), nullptr);
    const auto file = b.OpenHandle(std::string(kRoot) + "/f", FT_FILE);
    EXPECT_NE(dynamic_cast<AfFileHandle*>(file.get()), nullptr);
    EXPECT_NE(dynamic_cast<AfFileHandle*>(b.OpenHandle(std::string(kRoot) + "/f", FT_EMPTY_FILE).get()), nullptr);
    const auto folder = b.OpenHandle(std::string(kRoot) + "/d", FT_DIRECTORY);
    EXPECT_NE(dynamic_cast<AfFolderHandle*>(folder.get()), nullptr);
    EXPECT_EQ(folder->GetType(), FT_DIRECTORY);
}

// The factory makes the Azure Files bridge once it is handed in.
TEST(AfBridge, FactoryMakesTheAzureFilesBridge) {
    AfFSBridgeImpl::Install();
    const FSBridge made = CreateFSBridge(StorageType::AzureFiles, std::string(kRoot) + "/dir", FSBridgeParams());
    EXPECT_NE(dynamic_cast<AfFSBridgeImpl*>(made.get()), nullptr);
    EXPECT_EQ(GetFSBridgeType(0, kRoot), StorageType::AzureFiles);
    EXPECT_TRUE(SetCloudBridgeMaker(StorageType::AzureFiles, nullptr));
    EXPECT_NE(dynamic_cast<FSBridgeImplFaulty*>(CreateFSBridgeForType(StorageType::AzureFiles).get()), nullptr);
}

class AfBridgeServerTest : public AfServerTest {
protected:
    void SetUp() override {
        AfServerTest::SetUp();
        bridge = std::make_unique<AfFSBridgeImpl>(Transport());
    }
    // "<method> <path>[?restype=directory]" of the requests since Mark():
    // listings as "LIST <path>".
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        for (std::string request : SentRequests()) {
            const size_t query = request.find('?');
            const std::string params = query == std::string::npos ? "" : request.substr(query);
            if (query != std::string::npos) request.erase(query);
            if (params.find("comp=list") != std::string::npos) request = "LIST" + request.substr(request.find(' '));
            else if (params.find("restype=directory") != std::string::npos) request += " dir";
            if (params.find("comp=properties") != std::string::npos) request += " properties";
            out.push_back(request);
        }
        return out;
    }
    std::vector<std::string> Tree() const { return server->Tree(share); }

    std::unique_ptr<AfFSBridgeImpl> bridge;
};

TEST_F(AfBridgeServerTest, FoldersAreCreatedLevelByLevelAndAnExistingLevelCounts) {
    ASSERT_TRUE(server->MakeFolders(share, "a"));
    Mark();
    ErrorInfo error;
    EXPECT_TRUE(bridge->CreateFolder(PathOf("a/b/c"), &error)) << error.ToString();
    // The existing first level answers 409 and is confirmed a folder.
    EXPECT_EQ(Requests(), (std::vector<std::string>{"PUT /a dir", "HEAD /a dir", "PUT /a%2Fb dir",
                                                    "PUT /a%2Fb%2Fc dir"}));
    EXPECT_EQ(Tree(), (std::vector<std::string>{"d a", "d a/b", "d a/b/c"}));

    Mark();
    EXPECT_TRUE(bridge->CreateFolder(PathOf(""), &error));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(AfBridgeServerTest, AFileInTheWayIsNoFolder) {
    ASSERT_TRUE(server->MakeFolders(share, "a"));
    ASSERT_TRUE(server->PutFile(share, "a/b", "a file"));
    AfFolderHandle folder(PathOf("a/b"), Transport());
    EXPECT_FALSE(folder.Create());
    EXPECT_EQ(folder.GetLastError().http_status, 409);

    Mark();
    ErrorInfo error;
    EXPECT_FALSE(bridge->CreateFolder(PathOf("a/b/c"), &error));
    EXPECT_EQ(error.http_status, 409);
    // Stopped at the level that failed.
    EXPECT_EQ(Requests(), (std::vector<std::string>{"PUT /a dir", "HEAD /a dir", "PUT /a%2Fb dir", "HEAD /a%2Fb dir"}));
    EXPECT_EQ(Tree(), (std::vector<std::string>{"d a", "f a/b 6"}));
}

TEST_F(AfBridgeServerTest, ARecursiveDeleteWalksTheTreeAndMakesReadOnlyItemsWritable) {
    ASSERT_TRUE(server->MakeFolders(share, "top/sub/deep"));
    ASSERT_TRUE(server->MakeFolders(share, "keep"));
    for (const char* file : {"top/1.txt", "top/2.txt", "top/sub/3.txt", "top/sub/deep/4.txt", "keep/5.txt"})
        ASSERT_TRUE(server->PutFile(share, file, "x"));
    ASSERT_TRUE(server->SetAttributes(share, "top/2.txt", "ReadOnly"));
    ASSERT_TRUE(server->SetAttributes(share, "top/sub", "ReadOnly"));
    const auto folder = bridge->OpenHandle(PathOf("top"), FT_DIRECTORY);
    ASSERT_TRUE(folder->Open(OpenMode::Read));
    Mark();
    EXPECT_TRUE(folder->Delete(true)) << folder->GetLastError().ToString();
    const std::vector<std::string> requests = Requests();
    EXPECT_EQ(Tree(), (std::vector<std::string>{"d keep", "f keep/5.txt 1"}));
    // Depth first, the folder itself last; the read-only items refused once.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "LIST /top");
    EXPECT_EQ(requests.back(), "DELETE /top dir");
    const auto position = [&](const std::string& request) {
        return std::find(requests.begin(), requests.end(), request) - requests.begin();
    };
    EXPECT_LT(position("DELETE /top%2Fsub%2Fdeep dir"), position("DELETE /top%2Fsub dir"));
    EXPECT_LT(position("HEAD /top%2F2.txt"), position("PUT /top%2F2.txt properties"));
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "DELETE /top%2F2.txt"), 2);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "DELETE /top%2Fsub dir"), 2);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "DELETE /top%2F1.txt"), 1);
    EXPECT_EQ(requests.size(), 16u);
}

TEST_F(AfBridgeServerTest, DeletesThatStop) {
    ASSERT_TRUE(server->MakeFolders(share, "empty"));
    AfFolderHandle empty(PathOf("empty"), Transport());
    Mark();
    EXPECT_TRUE(empty.Delete(true));
    EXPECT_EQ(Requests(), (std::vector<std::string>{"LIST /empty", "DELETE /empty dir"}));

    ASSERT_TRUE(server->MakeFolders(share, "full/sub"));
    ASSERT_TRUE(server->PutFile(share, "full/a.txt", "a"));
    AfFolderHandle full(PathOf("full"), Transport());
    // Not recursive: the share's refusal is the failure.
    EXPECT_FALSE(full.Delete(false));
    EXPECT_EQ(full.GetLastError().http_status, 409);
    // A subfolder whose listing fails: nothing above it is deleted.
    ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Status, "GET", "full%2Fsub", -1, 403)));
    ErrorInfo error;
    EXPECT_FALSE(full.Delete(true, &error));
    EXPECT_EQ(error.http_status, 403);
    // The file listed before the subfolder was on its way: it is gone when
    // the delete returns, nothing is deleted after.
    EXPECT_EQ(Tree(), (std::vector<std::string>{"d full", "d full/sub"}));
    server->ClearFaults();
    ASSERT_TRUE(server->PutFile(share, "full/sub/b.txt", "b"));

    // The share's root: its items by their bare names; the root stays.
    Mark();
    AfFolderHandle root(PathOf(""), Transport());
    EXPECT_TRUE(root.Delete(true)) << root.GetLastError().ToString();
    EXPECT_TRUE(Tree().empty());
    const std::vector<std::string> requests = Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "DELETE /full%2Fsub%2Fb.txt"), 1);
    EXPECT_EQ(requests.front(), "LIST /");
    EXPECT_EQ(requests.back(), "DELETE /full dir");
}

TEST_F(AfBridgeServerTest, AnItemGoneMeanwhileCountsAsDeleted) {
    ASSERT_TRUE(server->MakeFolders(share, "g"));
    // The listing names a file that someone removed since.
    CloudFault listing(CloudFault::Kind::Reply, "GET", "/g?", 1, 200);
    listing.body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Entries><File><Name>ghost.txt</Name>"
        "<Properties><Content-Length>1</Content-Length></Properties></File></Entries><NextMarker />"
        "</EnumerationResults>";
    ASSERT_TRUE(server->AddFault(listing));
    AfFolderHandle folder(PathOf("g"), Transport());
    Mark();
    EXPECT_TRUE(folder.Delete(true)) << folder.GetLastError().ToString();
    EXPECT_EQ(Requests(), (std::vector<std::string>{"LIST /g", "DELETE /g%2Fghost.txt", "DELETE /g dir"}));
    EXPECT_TRUE(Tree().empty());
}

TEST_F(AfBridgeServerTest, WhetherAFolderIsEmpty) {
    ASSERT_TRUE(server->MakeFolders(share, "empty"));
    ASSERT_TRUE(server->MakeFolders(share, "full"));
    ASSERT_TRUE(server->PutFile(share, "full/a", "a"));
    ErrorInfo error;
    EXPECT_TRUE(bridge->IsFolderEmpty(PathOf("empty"), &error));
    EXPECT_FALSE(bridge->IsFolderEmpty(PathOf("full"), &error));
    EXPECT_TRUE(bridge->IsFolderEmpty(PathOf("missing"), &error));
    EXPECT_FALSE(error.HasError());
    ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Status, "GET", "empty", 1, 403)));
    EXPECT_FALSE(bridge->IsFolderEmpty(PathOf("empty"), &error));
    EXPECT_EQ(error.http_status, 403);
}

TEST_F(AfBridgeServerTest, FolderTimesAndAttributes) {
    ASSERT_TRUE(server->MakeFolders(share, "d"));
    AfFolderHandle folder(PathOf("d"), Transport());
    EXPECT_TRUE(folder.SetTimes(1700000000, 1600000000));
    EXPECT_TRUE(folder.SetAttributes(0x2));
    const AfFileInfoImpl info(PathOf("d"), LOOKUP_CHECK_STORED_NAME, Transport());
    ASSERT_TRUE(info.IsDirectory());
    EXPECT_EQ(info.GetModificationTime(), 1700000000u);
    EXPECT_EQ(info.GetCreationTime(), 1600000000u);
}

TEST_F(AfBridgeServerTest, ListingsAndTheirFileInformation) {
    ASSERT_TRUE(server->MakeFolders(share, "empty"));
    EXPECT_FALSE(bridge->OpenDirectoryEnum(PathOf("empty")));

    ASSERT_TRUE(server->MakeFolders(share, "docs/inner"));
    ASSERT_TRUE(server->PutFile(share, "docs/a.txt", "abc"));
    SyncDirectoryEnum listing = bridge->OpenDirectoryEnum(PathOf("docs"));
    ASSERT_TRUE(listing);
    std::vector<std::string> seen;
    Mark();
    do {
        ASSERT_FALSE(listing.GetError().HasError()) << listing.GetError().ToString();
        const SyncFileInfo info = bridge->GetFileInfoForEntry(PathOf("docs"), listing.GetEntry());
        seen.push_back(info.GetPath() + (info.IsDirectory() ? " dir" : " " + std::to_string(info.GetSize())));
    } while (listing.Next());
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(seen, (std::vector<std::string>{PathOf("docs/a.txt") + " 3", PathOf("docs/inner") + " dir"}));

    const auto handle = bridge->OpenHandle(PathOf("docs/a.txt"), FT_FILE);
    EXPECT_TRUE(bridge->GetFileInfoForHandle(handle).IsFile());
    EXPECT_TRUE(bridge->IsDirectory(PathOf("docs")));
    EXPECT_TRUE(bridge->IsNotFound(PathOf("docs/none")));
}

}  // namespace af_bridge_test
