// The Azure Blob listings without a server, driven as the connection drives
// them (build, reply, again while OnResponse asks for it; Reset before a
// repeated attempt): page sizes, parameters, pages gathered with their
// markers, a repeated attempt that starts again from the caller's marker,
// and replies that are no listing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/azure/requests/AzListRequests.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/codec/Base64.h"

namespace az_list_requests_test {

// Shared key credentials for every request built here. The key goes through Base64Encode because
// the credentials hold it in encoded form. The container "c" is what puts "/c/" at the start of
// the expected paths, so changing it changes nearly every query string below.
AzCredentials Default() {
    AzCredentials c;
    c.account = "acct";
    c.container = "c";
    c.authType = CloudAuthType::kAccountKey;
    c.key = Secrets::String(Base64Encode("k", 1));
    return c;
}

// Builds a reply with no server behind it. The body is copied by pointer and length, and leaving
// it out gives an empty body, as the 403 and 503 replies further down do.
std::unique_ptr<HttpServerResponse> Reply(int status, const std::string& body = std::string()) {
    auto reply = std::make_unique<HttpServerResponse>(status, std::string());
    reply->body = ByteVector(body.data(), body.size());
    return reply;
}

// A page of blobs (names), folders (prefixes) and the next marker.
std::string Page(const std::vector<std::string>& blobs, const std::vector<std::string>& folders = {},
                 const std::string& next = std::string()) {
    // Names go into the XML unescaped, so callers must not pass "&" or "<" in them. NextMarker is
    // written even when next is empty, and that empty element is what ends a listing that gathers
    // every page.
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs>";
    for (const std::string& name : blobs)
        body += "<Blob><Name>" + name +
                "</Name><Properties><Last-Modified>Thu, 04 Mar 2021 05:06:07 GMT</Last-Modified>"
                "<Etag>\"0x1\"</Etag><Content-Length>3</Content-Length></Properties></Blob>";
    for (const std::string& name : folders) body += "<BlobPrefix><Name>" + name + "</Name></BlobPrefix>";
    body += "</Blobs><NextMarker>" + next + "</NextMarker></EnumerationResults>";
    return body;
}

// Builds the request afresh on each call, so calling it between replies shows which marker the
// request would send next.
std::string Query(AzRequest& request) { return request.BuildHttpRequest(Default()).url.GetPathAndQuery(); }

// Flattens the items to one string each, with "+" after a folder, so that a single comparison
// checks names, order and kind. A blob "a" reads as "a" and a folder "dir/sub" as "dir/sub+".
std::vector<std::string> Names(const AzListBlobsResponse& response) {
    std::vector<std::string> names;
    for (const AzBlobItem& item : response.items) names.push_back(item.name + (item.prefix ? "+" : ""));
    return names;
}

TEST(AzListRequestsTest, PageSizesAndParameters) {
    struct Case {
        // 1 to 999 is sent as maxresults. Both 1000 and -1 leave the parameter out, yet they
        // differ in OnResponse: -1 goes on to further pages, a positive size stops after one.
        int32_t max;
        std::string prefix;
        std::string delimiter;
        std::string marker;
        int include;
        std::string query;
    };
    // The strings are compared whole, so parameter order counts. prefix is written even when
    // empty, while delimiter, marker and include vanish when empty or 0. The include names come
    // out in a fixed order whatever the order of the flags: METADATA | COPY gives
    // "copy%2Cmetadata".
    const Case cases[] = {
        {1000, "", "", "", 0, "/c/?prefix=&restype=container&comp=list"},
        {-1, "dir/", "/", "", 0, "/c/?prefix=dir%2F&delimiter=%2F&restype=container&comp=list"},
        {999, "p", "", "M", AZ_LIST_INCLUDE_METADATA | AZ_LIST_INCLUDE_COPY,
         "/c/?maxresults=999&prefix=p&marker=M&include=copy%2Cmetadata&restype=container&comp=list"},
        {1, "", "", "", AZ_LIST_INCLUDE_DELETED | AZ_LIST_INCLUDE_UNCOMMITTED | AZ_LIST_INCLUDE_SNAPSHOTS,
         "/c/?maxresults=1&prefix=&include=deleted%2Cuncommittedblobs%2Csnapshots&restype=container&comp=list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        AzListBlobsRequest request(c.prefix, c.max, c.delimiter, c.marker, c.include);
        const HttpRequest http = request.BuildHttpRequest(Default());
        EXPECT_EQ(http.url.GetPathAndQuery(), c.query);
        EXPECT_FALSE(http.logEnabled);
    }
    // An empty prefix is signed with nothing after the colon.
    AzListBlobsRequest empty("", 1000, "", "", 0);
    const std::string text = AzStringToSign(empty.BuildHttpRequest(Default()), "acct");
    // The newlines on both sides make the match cover a whole line, so a prefix line carrying any
    // value would fail.
    EXPECT_NE(text.find("\nprefix:\n"), std::string::npos) << text;

    // A container listing has no restype parameter, which is how its query differs from a blob
    // listing.
    AzListContainersRequest containers("", 999, "M", AZ_LIST_CONTAINERS_INCLUDE_METADATA);
    EXPECT_EQ(Query(containers), "/c/?maxresults=999&prefix=&marker=M&include=metadata&comp=list");
    AzListContainersRequest account("x", -1, "", 0);
    AzCredentials wide = Default();
    // The path follows the credentials: with a container set it is "/c/", without one it is "/".
    wide.container.clear();
    const HttpRequest http = account.BuildHttpRequest(wide);
    EXPECT_EQ(http.url.GetPathAndQuery(), "/?prefix=x&comp=list");
    EXPECT_TRUE(http.logEnabled);
}

TEST(AzListRequestsDeathTest, PageSizesOutOfRangeAreProgrammingErrors) {
    // These are the nearest values outside what is accepted, which is -1 or 1 to 1000. The check
    // sits in the constructor, so no request has to be built. EXPECT_DEATH runs the statement in a
    // child process, which lets the loop go on, and the empty pattern accepts any output.
    for (const int32_t max : {0, 1001, -2}) {
        EXPECT_DEATH(AzListBlobsRequest("", max, "", "", 0), "") << max;
        EXPECT_DEATH(AzListContainersRequest("", max, "", 0), "") << max;
    }
}

TEST(AzListRequestsTest, BlobsThenFoldersWithTheirFields) {
    AzListBlobsRequest request("dir/", 100, "/", "", 0);
    std::string body = Page({"dir/a"}, {"dir/sub/"}, "M");
    // A second blob with metadata, an empty "Metadata" on the first.
    body.replace(body.find("</Blob>"), 7, "<Metadata/></Blob><Blob><Name>dir/b</Name><Properties>"
                                          "<Content-Length>x</Content-Length></Properties><Metadata><mode>33188</mode>"
                                          "<mtime>5</mtime></Metadata></Blob>");
    // True means done, although the page carries the marker "M": a size of 100 asks for one page
    // only.
    EXPECT_TRUE(request.OnResponse(*Reply(200, body)));
    EXPECT_FALSE(request.response.IsError()) << request.response.error.ToString();
    // With the delimiter "/" the folder loses its trailing slash, so "dir/sub/" is listed as
    // "dir/sub".
    EXPECT_EQ(Names(request.response), (std::vector<std::string>{"dir/a", "dir/b", "dir/sub+"}));
    const AzBlobItem& a = request.response.items[0];
    // The quotes around the ETag in the XML are stripped.
    EXPECT_EQ(a.etag, "0x1");
    EXPECT_EQ(a.size, 3u);
    EXPECT_EQ(a.lastModified, 1614834367);
    // An empty Metadata element gives an empty list, while an absent one gives null, as the folder
    // below shows. The ASSERT stops the test before a null pointer is dereferenced.
    ASSERT_TRUE(a.metadata != nullptr);
    EXPECT_TRUE(a.metadata->empty());
    const AzBlobItem& b = request.response.items[1];
    // A missing date reads as -1. A length that is no number, here "x", reads as 0 and the listing
    // still succeeds, whereas a blob with no length element at all is an error.
    EXPECT_EQ(b.lastModified, -1);
    EXPECT_EQ(b.size, 0u);
    ASSERT_TRUE(b.metadata != nullptr);
    EXPECT_EQ(*b.metadata, (AzMetadataPairs{{"mode", "33188"}, {"mtime", "5"}}));
    const AzBlobItem& folder = request.response.items[2];
    EXPECT_TRUE(folder.metadata == nullptr);
    EXPECT_TRUE(folder.etag.empty());
    // One page asked for: the marker is the caller's to follow.
    EXPECT_EQ(request.response.nextMarker, "M");

    // Without a delimiter a prefix name stays whole.
    AzListBlobsRequest whole("", 100, "", "", 0);
    EXPECT_TRUE(whole.OnResponse(*Reply(200, Page({}, {"dir/sub/"}))));
    EXPECT_EQ(Names(whole.response), (std::vector<std::string>{"dir/sub/+"}));
}

// Every page in one call: three sends, the second and third with the
// markers, the items in order, the last marker kept.
TEST(AzListRequestsTest, EveryPageGatheredInOneCall) {
    AzListBlobsRequest request("", -1, "", "", 0);
    EXPECT_EQ(Query(request), "/c/?prefix=&restype=container&comp=list");
    EXPECT_FALSE(request.OnResponse(*Reply(200, Page({"a"}, {}, "M1"))));
    // A marker taken from a reply is appended after comp=list, whereas the caller's own marker
    // stands between prefix and restype.
    EXPECT_EQ(Query(request), "/c/?prefix=&restype=container&comp=list&marker=M1");
    EXPECT_FALSE(request.OnResponse(*Reply(200, Page({"b"}, {}, "M2"))));
    const std::string third = Query(request);
    EXPECT_EQ(third, "/c/?prefix=&restype=container&comp=list&marker=M2");
    EXPECT_TRUE(request.OnResponse(*Reply(200, Page({"c"}))));
    EXPECT_EQ(Names(request.response), (std::vector<std::string>{"a", "b", "c"}));
    // The last page's empty marker ends the loop but does not overwrite the stored one, so "M2"
    // remains.
    EXPECT_EQ(request.response.nextMarker, "M2");
}

// A failure on the second page: the first page's items go; the repeated
// attempt asks again from where the caller started, its own marker kept,
// so no page is listed twice or skipped.
TEST(AzListRequestsTest, ARepeatedAttemptStartsAgainFromTheCallersMarker) {
    for (const std::string& start : {std::string(), std::string("M0")}) {
        SCOPED_TRACE(start);
        AzListBlobsRequest request("", -1, "", start, 0);
        const std::string first = Query(request);
        EXPECT_FALSE(request.OnResponse(*Reply(200, Page({"a"}, {}, "M1"))));
        // An error reply returns true, since this attempt has nothing more to send, and it clears
        // the item and the marker gathered from the first page.
        EXPECT_TRUE(request.OnResponse(*Reply(500, "<Error><Code>InternalError</Code><Message>m</Message></Error>")));
        EXPECT_TRUE(request.response.IsError());
        EXPECT_TRUE(request.response.items.empty());
        EXPECT_TRUE(request.response.nextMarker.empty());
        request.Reset();
        EXPECT_FALSE(request.response.IsError());
        const std::string again = Query(request);
        EXPECT_EQ(again.find("M1"), std::string::npos) << again;
        EXPECT_EQ(again.find("marker=M0") != std::string::npos, !start.empty()) << again;
        // Equal length rules out a marker parameter that is left over or written twice.
        EXPECT_EQ(again.size(), first.size());
        EXPECT_FALSE(request.OnResponse(*Reply(200, Page({"a"}, {}, "M1"))));
        EXPECT_TRUE(request.OnResponse(*Reply(200, Page({"b"}))));
        EXPECT_EQ(Names(request.response), (std::vector<std::string>{"a", "b"}));
    }
    // One page asked after the caller's marker: a repeat asks that page again.
    AzListBlobsRequest page("", 100, "", "M5", 0);
    page.OnResponse(*Reply(503));
    page.Reset();
    EXPECT_NE(Query(page).find("marker=M5"), std::string::npos);
}

TEST(AzListRequestsTest, RepliesThatAreNoListingAreErrors) {
    const std::string noName = "<EnumerationResults><Blobs><Blob><Properties><Content-Length>1</Content-Length>"
                               "</Properties></Blob></Blobs></EnumerationResults>";
    const std::string noLength = "<EnumerationResults><Blobs><Blob><Name>a</Name><Properties/></Blob></Blobs>"
                                 "</EnumerationResults>";
    for (const std::string& body : {std::string("not xml <"), std::string("<Other/>"), noName, noLength,
                                    std::string("<EnumerationResults><Blobs><BlobPrefix/></Blobs></EnumerationResults>")}) {
        SCOPED_TRACE(body);
        // A good first page comes before each bad body, so the empty item list below proves that
        // items already gathered are dropped too.
        AzListBlobsRequest request("", -1, "/", "", 0);
        EXPECT_FALSE(request.OnResponse(*Reply(200, Page({"a"}, {}, "M1"))));
        EXPECT_TRUE(request.OnResponse(*Reply(200, body)));
        EXPECT_TRUE(request.response.IsError());
        EXPECT_TRUE(request.response.items.empty());
    }
    // A marker that repeats the one it was asked with would never end.
    AzListBlobsRequest stuck("", -1, "", "", 0);
    // No request is built between the two replies, so the marker that the second is compared with
    // is the one OnResponse kept from the first.
    EXPECT_FALSE(stuck.OnResponse(*Reply(200, Page({"a"}, {}, "M1"))));
    EXPECT_TRUE(stuck.OnResponse(*Reply(200, Page({"b"}, {}, "M1"))));
    EXPECT_TRUE(stuck.response.IsError());
    EXPECT_TRUE(stuck.response.items.empty());
}

TEST(AzListRequestsTest, ContainersInPages) {
    // The container counterpart of Page. It writes no Last-Modified, which is why the date below
    // is -1.
    auto page = [](const std::vector<std::string>& names, const std::string& next) {
        std::string body = "<EnumerationResults><Containers>";
        for (const std::string& name : names)
            body += "<Container><Name>" + name + "</Name><Properties><Etag>\"e-" + name +
                    "\"</Etag></Properties></Container>";
        return body + "</Containers><NextMarker>" + next + "</NextMarker></EnumerationResults>";
    };
    AzListContainersRequest request("", -1, "", 0);
    EXPECT_FALSE(request.OnResponse(*Reply(200, page({"one"}, "M1"))));
    EXPECT_TRUE(request.OnResponse(*Reply(200, page({"two"}, ""))));
    ASSERT_EQ(request.response.items.size(), 2u);
    EXPECT_EQ(request.response.items[1].name, "two");
    EXPECT_EQ(request.response.items[1].etag, "e-two");
    EXPECT_EQ(request.response.items[1].lastModified, -1);
    EXPECT_EQ(request.response.nextMarker, "M1");
    // Reset also empties a listing that succeeded, and the next query carries no marker because
    // the caller gave none.
    request.Reset();
    EXPECT_TRUE(request.response.items.empty());
    EXPECT_EQ(Query(request).find("marker"), std::string::npos);
    EXPECT_TRUE(request.OnResponse(*Reply(403)));
    EXPECT_TRUE(request.response.IsError());
}

}  // namespace az_list_requests_test
