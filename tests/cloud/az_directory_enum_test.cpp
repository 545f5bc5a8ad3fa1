// The Azure Blob folder listing against recorded service replies served on
// loopback: pages in order with the marker each page was asked with, a
// repeated page that keeps the caller's marker, pages whose items are all
// left out, and the failures of a full-mode page (a marker lookup, a link
// read), none of which offers a half-looked-up page.

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "support/HttpTestServer.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace az_directory_enum_test {

constexpr char kTime[] = "Thu, 04 Mar 2021 05:06:07 GMT";

std::string BlobXml(const std::string& name, uint64_t size, const std::string& metadata = std::string()) {
    return "<Blob><Name>" + name + "</Name><Properties><Last-Modified>" + kTime +
           "</Last-Modified><Etag>0x8D1</Etag><Content-Length>" + std::to_string(size) +
           "</Content-Length></Properties>" + (metadata.empty() ? "" : "<Metadata>" + metadata + "</Metadata>") +
           "</Blob>";
}
std::string PrefixXml(const std::string& name) { return "<BlobPrefix><Name>" + name + "</Name></BlobPrefix>"; }
std::string PageXml(const std::string& items, const std::string& next) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ContainerName=\"sync\"><Blobs>" + items +
           "</Blobs><NextMarker>" + next + "</NextMarker></EnumerationResults>";
}
HttpTestServer::Reply Status(int status, const std::string& code) {
    const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>" + code +
                             "</Code><Message>recorded</Message></Error>";
    HttpTestServer::Reply reply;
    reply.bytes = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nContent-Type: application/xml\r\n\r\n" + body;
    // A HEAD's reply has no body: the connection ends after it.
    reply.close = true;
    return reply;
}
HttpTestServer::Reply Empty(const std::string& headers = std::string()) {
    HttpTestServer::Reply reply;
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + headers + "\r\n";
    return reply;
}

// The value of a query parameter of a request line; "(none)" when absent.
std::string QueryValue(const std::string& head, const std::string& name) {
    const std::string line = head.substr(0, head.find("\r\n"));
    for (const char* sep : {"?", "&"}) {
        const size_t at = line.find(std::string(sep) + name + "=");
        if (at == std::string::npos) continue;
        const size_t begin = at + name.size() + 2;
        const size_t end = line.find_first_of("& ", begin);
        return line.substr(begin, end - begin);
    }
    return "(none)";
}
std::string MethodAndPath(const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t space = line.find(' ');
    const size_t query = line.find_first_of("? ", space + 1);
    return line.substr(0, query);
}

class AzDirectoryEnumTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        http.Start();
    }
    static void TearDownTestSuite() {
        http.Stop();
    }
    void SetUp() override {
        CoreWallNow.store(Timestamp::Now().seconds);
        CloudStorage::Instance().Load(BencodedDict());
    }
    void TearDown() override { CloudStorage::Instance().Load(BencodedDict()); }

    // Credentials for the recorded server.
    static void Serve(const HttpTestServer& server) {
        AzCredentials c;
        c.account = "devstoreaccount1";
        c.container = "sync";
        c.endpoint = "127.0.0.1:" + std::to_string(server.port());
        c.proto = "http";
        c.authType = CloudAuthType::kAccountKey;
        c.key = Secrets::String(std::string(kAzEmulatorKey));
        CloudStorage::Instance().Store<AzCredentials>().Set(c, true);
    }
    static CloudTransport Transport() { return http.Transport(); }

    // "F name", "D name", "L name" per entry; "! status" for an error.
    std::vector<std::string> WalkAll(AzDirectoryEnumImpl& listing) {
        std::vector<std::string> seen;
        for (size_t guard = 0; listing.IsValid() && guard < 100; ++guard) {
            if (listing.GetError().HasError()) {
                seen.push_back("! " + std::to_string(listing.GetError().http_status));
                EXPECT_TRUE(listing.Next(false));
                EXPECT_TRUE(listing.IsValid());
                break;
            }
            const char* type = listing.GetEntryType() == FT_DIRECTORY ? "D "
                               : listing.GetEntryType() == FT_SYMLINK ? "L "
                                                                      : "F ";
            seen.push_back(type + listing.GetAzEntry().name);
            listing.Next(false);
        }
        return seen;
    }

    static inline testsupport::CloudTestHttp http;
};

// Three pages; the second fails once and is asked again with the marker
// the listing was given, never from the first page; a page whose items
// are all left out is followed to the next.
TEST_F(AzDirectoryEnumTest, PagesAskedOnceEachWithTheirMarker) {
    std::mutex mutex;
    std::vector<std::string> markers;
    int secondPageSends = 0;
    HttpTestServer server([&](const HttpTestServer::Request& request) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string marker = QueryValue(request.head, "marker");
        markers.push_back(marker);
        if (marker == "(none)") return HttpTestServer::Ok(PageXml(BlobXml("dir/a", 1) + PrefixXml("dir/sub/"), "M1"));
        if (marker == "M1") {
            if (++secondPageSends == 1) return Status(503, "ServerBusy");
            // Only names the folder cannot hold.
            return HttpTestServer::Ok(PageXml(BlobXml("dir/..", 1) + PrefixXml("dir/./"), "M2"));
        }
        if (marker == "M2") return HttpTestServer::Ok(PageXml(BlobXml("dir/c", 3), ""));
        return Status(400, "UnexpectedMarker");
    });
    Serve(server);
    AzDirectoryEnumImpl listing("cloud://azure/devstoreaccount1/sync/dir", 0, Transport());
    EXPECT_EQ(WalkAll(listing), (std::vector<std::string>{"F dir/a", "D dir/sub", "F dir/c"}));
    EXPECT_FALSE(listing.IsValid());
    EXPECT_EQ(listing.GetSkippedNames(), 2u);
    EXPECT_EQ(markers, (std::vector<std::string>{"(none)", "M1", "M1", "M2"}));
    for (const HttpTestServer::Request& request : server.Received()) {
        EXPECT_EQ(QueryValue(request.head, "prefix"), "dir%2F");
        EXPECT_EQ(QueryValue(request.head, "delimiter"), "%2F");
        EXPECT_EQ(QueryValue(request.head, "maxresults"), "(none)");
    }
}

// A probe asks for one item at a time, uncommitted blobs included, and
// keeps an item without a time.
TEST_F(AzDirectoryEnumTest, ProbeAsksForOneItemWithUncommittedBlobs) {
    HttpTestServer server([&](const HttpTestServer::Request&) {
        return HttpTestServer::Ok(PageXml(
            "<Blob><Name>dir/uploading</Name><Properties><Content-Length>0</Content-Length></Properties></Blob>", ""));
    });
    Serve(server);
    AzDirectoryEnumImpl probe("cloud://azure/devstoreaccount1/sync/dir", kAzListProbe, Transport());
    EXPECT_EQ(WalkAll(probe), std::vector<std::string>{"F dir/uploading"});
    const std::vector<HttpTestServer::Request> sent = server.Received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(QueryValue(sent[0].head, "maxresults"), "1");
    EXPECT_EQ(QueryValue(sent[0].head, "include"), "uncommittedblobs");
    // Without the probe the same item is not listed.
    AzDirectoryEnumImpl plain("cloud://azure/devstoreaccount1/sync/dir", 0, Transport());
    EXPECT_FALSE(plain.IsValid());
}

// A failed marker lookup or link read fails the page: its entries are not
// offered (a link would pass for a file), the error stays at the position
// and the listing stays valid; a vanished link (404) is only left out.
TEST_F(AzDirectoryEnumTest, FullModePageFailures) {
    struct Case {
        const char* what;
        int markerStatus;  // the answer to the marker lookup of dir/sub
        int linkStatus;    // the answer to the read of dir/link
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"all well", 200, 200, {"L dir/link", "F dir/plain", "D dir/sub"}},
        {"marker missing", 404, 200, {"L dir/link", "F dir/plain", "D dir/sub"}},
        {"link vanished", 200, 404, {"F dir/plain", "D dir/sub"}},
        {"marker lookup refused", 403, 200, {"! 403"}},
        {"link read refused", 200, 403, {"! 403"}},
    };
    const std::string links = "<mode>41471</mode>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpTestServer server([&](const HttpTestServer::Request& request) {
            const std::string target = MethodAndPath(request.head);
            if (target.rfind("GET /devstoreaccount1/sync/", 0) == 0 && QueryValue(request.head, "comp") == "list")
                return HttpTestServer::Ok(PageXml(BlobXml("dir/link", 6, links) + BlobXml("dir/plain", 5, "") +
                                                      PrefixXml("dir/sub/"),
                                                  ""));
            if (target == "HEAD /devstoreaccount1/sync/dir%2Fsub%2F")
                return c.markerStatus == 200 ? Empty("x-ms-meta-mode: 16877\r\nLast-Modified: " + std::string(kTime) +
                                                     "\r\n")
                                             : Status(c.markerStatus, "Recorded");
            if (target == "GET /devstoreaccount1/sync/dir%2Flink")
                return c.linkStatus == 200 ? HttpTestServer::Ok("target") : Status(c.linkStatus, "Recorded");
            return Status(400, "Unexpected");
        });
        Serve(server);
        AzDirectoryEnumImpl listing("cloud://azure/devstoreaccount1/sync/dir", kAzListMetadata | kAzListFull,
                                    Transport());
        EXPECT_EQ(WalkAll(listing), c.seen);
    }
}

}  // namespace az_directory_enum_test
