// The Azure Files folder listing on the Azure Files double: 16 names a page,
// every entry with its properties (sizes, file ids, a file's tag without
// quotes, none for a folder), the share's root with bare paths, an empty
// folder, a page found empty after a full one, a failed lookup that keeps
// the entries before it, a repeated page asked again with its marker (no
// name twice), and no credentials answered locally. Names the folder cannot
// hold come from a recorded server the double cannot be made to give.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/af/AfDirectoryEnumImpl.h"
#include "cloud/af/requests/AfFileRequests.h"
#include "fs/LineCapture.h"
#include "support/CloudServer.h"
#include "support/HttpTestServer.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace af_directory_enum_test {

using testsupport::AzureFilesServer;
using testsupport::CloudFault;

// "F name size", "D name" per entry; "! status" for an error.
std::vector<std::string> WalkAll(AfDirectoryEnumImpl& listing) {
    std::vector<std::string> seen;
    for (size_t guard = 0; listing.IsValid() && guard < 1000; ++guard) {
        if (listing.GetError().HasError()) {
            seen.push_back("! " + std::to_string(listing.GetError().http_status));
            break;
        }
        const AfDirectoryEntry& entry = listing.GetAfEntry();
        EXPECT_EQ(listing.GetName(), entry.name);
        seen.push_back(listing.GetEntryType() == FT_DIRECTORY ? "D " + entry.name
                                                              : "F " + entry.name + " " + std::to_string(entry.size));
        listing.Next(false);
    }
    return seen;
}

class AfDirectoryEnumTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new AzureFilesServer;
        http.Start();
    }
    static void TearDownTestSuite() {
        http.Stop();
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server != nullptr && server->Running()) << server->Failure();
        CoreWallNow.store(Timestamp::Now().seconds);
        CloudStorage::Instance().Load(BencodedDict());
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        share = server->NewShare(info != nullptr ? info->name() : "test");
        ASSERT_FALSE(share.empty()) << server->Failure();
        CloudStorage::Instance().Store<AfCredentials>().Set(Credentials(), true);
        http.clock.Take();
        mark = server->LogLines().size();
    }
    void TearDown() override {
        server->ClearFaults();
        CloudStorage::Instance().Load(BencodedDict());
    }

    AfCredentials Credentials() const {
        AfCredentials c;
        c.account = AzureFilesServer::kAccount;
        c.container = share;
        c.endpoint = server->Endpoint();
        c.proto = "http";
        c.authType = CloudAuthType::kAccountKey;
        c.key = Secrets::String(AzureFilesServer::kKey);
        return c;
    }
    std::string PathOf(const std::string& inside) const {
        std::string path = std::string("cloud://af/") + AzureFilesServer::kAccount + "/" + share;
        if (!inside.empty()) path += "/" + inside;
        return path;
    }
    // The double's request lines of this test, by method.
    std::vector<std::string> Sent(const std::string& method) const {
        std::vector<std::string> lines;
        for (const std::string& line : server->LogLinesSince(mark))
            if (line.starts_with(method + " ")) lines.push_back(line);
        return lines;
    }

    static inline AzureFilesServer* server = nullptr;
    static inline testsupport::CloudTestHttp http;
    std::string share;
    size_t mark = 0;
};

TEST_F(AfDirectoryEnumTest, AnEmptyFolderEndsAtOnce) {
    ASSERT_TRUE(server->MakeFolders(share, "empty"));
    AfDirectoryEnumImpl listing(PathOf("empty"), http.Transport());
    EXPECT_FALSE(listing.GetError().HasError());
    EXPECT_FALSE(listing.IsValid());
    EXPECT_EQ(listing.GetEntryType(), FT_NONE);
    EXPECT_EQ(Sent("GET").size(), 1u);
    EXPECT_TRUE(Sent("HEAD").empty());
}

// Each entry carries what its lookup said; a folder never a tag. At the
// share's root the entries' paths are their bare names.
TEST_F(AfDirectoryEnumTest, EntriesCarryTheirPropertiesAtTheRootToo) {
    ASSERT_TRUE(server->MakeFolders(share, "sub"));
    ASSERT_TRUE(server->PutFile(share, "a b.txt", "12345"));
    ASSERT_TRUE(server->PutZeros(share, "big.bin", 4194305));
    AfDirectoryEnumImpl listing(PathOf(""), http.Transport());
    std::vector<AfDirectoryEntry> entries;
    for (; listing.IsValid() && !listing.GetError().HasError(); listing.Next(false))
        entries.push_back(listing.GetAfEntry());
    ASSERT_FALSE(listing.GetError().HasError()) << listing.GetError().ToString();
    ASSERT_EQ(entries.size(), 3u);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(entries[0].name, "a b.txt");
    EXPECT_EQ(entries[0].size, 5u);
    EXPECT_EQ(entries[1].name, "big.bin");
    EXPECT_EQ(entries[1].size, 4194305u);
    EXPECT_EQ(entries[2].name, "sub");
    EXPECT_EQ(entries[2].GetType(), FT_DIRECTORY);
    EXPECT_EQ(entries[2].etag, "");
    for (const AfDirectoryEntry& entry : entries) {
        EXPECT_NE(entry.fileId, 0u) << entry.name;
        EXPECT_NE(entry.lastWriteTime, -1) << entry.name;
        EXPECT_NE(entry.creationTime, -1) << entry.name;
        if (entry.GetType() == FT_FILE) {
            EXPECT_FALSE(entry.etag.empty()) << entry.name;
            EXPECT_EQ(entry.etag.find('"'), std::string::npos) << entry.etag;
        }
    }
    const std::vector<std::string> heads = Sent("HEAD");
    ASSERT_EQ(heads.size(), 3u);
    const std::string root = std::string("HEAD /") + AzureFilesServer::kAccount + "/" + share + "/";
    for (const std::string& name : {std::string("a%20b.txt "), std::string("big.bin "), std::string("sub?restype=directory ")})
        EXPECT_EQ(std::count_if(heads.begin(), heads.end(), [&](const std::string& l) { return l.starts_with(root + name); }), 1)
            << name;
}

// Sixteen names fill the first page; the next, asked with its marker after
// the seventeenth name went, is empty and the listing ends.
TEST_F(AfDirectoryEnumTest, SixteenEntriesThenAnEmptyPage) {
    ASSERT_TRUE(server->MakeFolders(share, "dir"));
    std::vector<std::string> expected;
    for (int i = 0; i < 17; ++i) {
        const std::string name = "f" + std::to_string(10 + i);
        ASSERT_TRUE(server->PutFile(share, "dir/" + name, std::string(static_cast<size_t>(i), 'x')));
        if (i < 16) expected.push_back("F " + name + " " + std::to_string(i));
    }
    AfDirectoryEnumImpl listing(PathOf("dir"), http.Transport());
    EXPECT_EQ(Sent("HEAD").size(), 16u);
    auto remove = std::make_shared<AfDeleteFileRequest>("dir/f26", FT_FILE);
    AfConnection(CloudPathT<std::string>(PathOf("dir")), http.Transport()).Request(remove);
    ASSERT_FALSE(remove->response.IsError()) << remove->response.error.ToString();
    EXPECT_EQ(WalkAll(listing), expected);
    EXPECT_FALSE(listing.IsValid());
    const std::vector<std::string> lists = Sent("GET");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].find("marker="), std::string::npos) << lists[0];
    EXPECT_NE(lists[1].find("marker="), std::string::npos) << lists[1];
    for (const std::string& line : lists) EXPECT_NE(line.find("maxresults=16"), std::string::npos) << line;
}

// A lookup that fails (the file went between listing and lookup) ends the
// listing there: the entries before it stay, the rest of the page is still
// awaited, no further page is asked for.
TEST_F(AfDirectoryEnumTest, AFailedLookupKeepsTheEntriesBeforeIt) {
    ASSERT_TRUE(server->MakeFolders(share, "dir"));
    for (const char* name : {"aaa", "bbb", "ccc"}) ASSERT_TRUE(server->PutFile(share, std::string("dir/") + name, "1"));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(server->PutFile(share, "dir/z" + std::to_string(10 + i), "1"));
    CloudFault gone(CloudFault::Kind::Status, "HEAD", "%2Fbbb", 1, 404);
    ASSERT_TRUE(server->AddFault(gone));
    AfDirectoryEnumImpl listing(PathOf("dir"), http.Transport());
    EXPECT_TRUE(listing.IsValid());
    EXPECT_EQ(listing.GetError().http_status, 404);
    EXPECT_EQ(listing.GetError().system_error, 2);
    EXPECT_EQ(listing.GetName(), "aaa");
    EXPECT_EQ(Sent("HEAD").size(), 16u);
    EXPECT_TRUE(listing.Next(false));
    EXPECT_EQ(listing.GetError().http_status, 404);
    EXPECT_EQ(Sent("GET").size(), 1u);
}

// The second page fails once; the connection asks for it again with its
// marker, not for the folder's first page: every name comes once, in order.
TEST_F(AfDirectoryEnumTest, ARepeatedPageKeepsItsMarker) {
    ASSERT_TRUE(server->MakeFolders(share, "dir"));
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "n" + std::to_string(100 + i);
        ASSERT_TRUE(server->PutFile(share, "dir/" + name, "ab"));
        expected.push_back("F " + name + " 2");
    }
    CloudFault busy(CloudFault::Kind::Status, "GET", "marker=", 1, 503);
    ASSERT_TRUE(server->AddFault(busy));
    AfDirectoryEnumImpl listing(PathOf("dir"), http.Transport());
    EXPECT_EQ(WalkAll(listing), expected);
    EXPECT_FALSE(listing.IsValid());
    const std::vector<std::string> lists = Sent("GET");
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_TRUE(lists[1].ends_with(" 503")) << lists[1];
    // The repeated request is the failed one, marker and all.
    EXPECT_EQ(lists[1].substr(0, lists[1].rfind(' ')), lists[2].substr(0, lists[2].rfind(' ')));
    EXPECT_EQ(http.clock.Take(), (std::vector<int>{1000}));
}

// Without credentials for the share nothing is sent: the local 401, one
// log line for the connection.
TEST_F(AfDirectoryEnumTest, NoCredentialsAnswerLocally) {
    CloudStorage::Instance().Load(BencodedDict());
    LineCapture log;
    AfDirectoryEnumImpl listing(PathOf("dir"), http.Transport());
    EXPECT_TRUE(listing.IsValid());
    EXPECT_EQ(listing.GetError().http_status, 401);
    EXPECT_EQ(listing.GetError().message, "Invalid credentials");
    const std::string line = std::string("No credentials \"af\" for key \"") + AzureFilesServer::kAccount + "/" + share +
                             "\"";
    EXPECT_EQ(log.Matching(line).size(), 1u);
    EXPECT_TRUE(server->LogLinesSince(mark).empty());
}

// Names the folder cannot hold as paths are left out, one log line each,
// and never looked up.
TEST(AfDirectoryEnumNamesTest, UnusableNamesAreSkippedWithOneLineEach) {
    testsupport::CloudTestHttp http;
    http.Start();
    CoreWallNow.store(Timestamp::Now().seconds);
    std::mutex mutex;
    std::vector<std::string> heads;
    HttpTestServer server([&](const HttpTestServer::Request& request) {
        if (request.head.starts_with("HEAD ")) {
            std::lock_guard<std::mutex> lock(mutex);
            heads.push_back(request.head.substr(0, request.head.find(" HTTP/")));
            HttpTestServer::Reply reply;
            reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nx-ms-file-id: 9\r\nETag: \"t\"\r\n\r\n";
            return reply;
        }
        std::string entries;
        for (const char* name : {"", ".", "..", "a/b", "ok", "x/"})
            entries += std::string("<File><Name>") + name + "</Name><Properties><Content-Length>4</Content-Length>"
                       "</Properties></File>";
        entries += "<Directory><Name>..</Name></Directory>";
        return HttpTestServer::Ok("<EnumerationResults><Entries>" + entries +
                                  "</Entries><NextMarker/></EnumerationResults>");
    });
    AfCredentials c;
    c.account = "acct";
    c.container = "s";
    c.endpoint = "127.0.0.1:" + std::to_string(server.port());
    c.proto = "http";
    c.authType = CloudAuthType::kAccountKey;
    c.key = Secrets::String("a2V5");
    CloudStorage::Instance().Store<AfCredentials>().Set(c, true);
    {
        LineCapture log;
        AfDirectoryEnumImpl listing("cloud://af/acct/s/dir", http.Transport());
        EXPECT_EQ(WalkAll(listing), (std::vector<std::string>{"F ok 4"}));
        EXPECT_EQ(listing.GetSkippedNames(), 6u);
        EXPECT_EQ(log.Matching("AF_ENUM[dir]: name ").size(), 6u);
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"HEAD /acct/s/dir%2Fok"}));
    CloudStorage::Instance().Load(BencodedDict());
    server.Stop();
    http.Stop();
}

}  // namespace af_directory_enum_test
