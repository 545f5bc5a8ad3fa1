// The Azure Files listings without a server, driven as the connection drives
// them (build, reply, again while OnResponse asks for it; Reset before a
// repeated attempt): page sizes, parameters, pages gathered with their
// markers, a repeated attempt that keeps the caller's marker, names with
// XML references, and replies that are no listing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/af/requests/AfListRequests.h"
#include "fs/util/FileInfo.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/codec/Base64.h"

namespace af_list_requests_test {

AfCredentials Default(const std::string& share = "s") {
    AfCredentials c;
    c.account = "acct";
    c.container = share;
    c.authType = CloudAuthType::kAccountKey;
    c.key = Secrets::String(Base64Encode("k", 1));
    return c;
}

std::unique_ptr<HttpServerResponse> Reply(int status, const std::string& body = std::string()) {
    auto reply = std::make_unique<HttpServerResponse>(status, std::string());
    reply->body = ByteVector(body.data(), body.size());
    return reply;
}

// A page of files (name and size), directories and the next marker.
std::string Page(const std::vector<std::string>& files, const std::vector<std::string>& directories = {},
                 const std::string& next = std::string()) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ShareName=\"s\"><Entries>";
    for (const std::string& name : files)
        body += "<File><Name>" + name + "</Name><Properties><Content-Length>" + std::to_string(name.size()) +
                "</Content-Length></Properties></File>";
    for (const std::string& name : directories) body += "<Directory><Name>" + name + "</Name></Directory>";
    body += "</Entries><NextMarker>" + next + "</NextMarker></EnumerationResults>";
    return body;
}

std::string SharesPage(const std::vector<std::string>& shares, const std::string& next = std::string()) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Shares>";
    for (const std::string& name : shares) body += "<Share><Name>" + name + "</Name><Properties/></Share>";
    body += "</Shares><NextMarker>" + next + "</NextMarker></EnumerationResults>";
    return body;
}

std::string Query(AfRequest& request, const AfCredentials& credentials = Default()) {
    return request.BuildHttpRequest(credentials).url.GetPathAndQuery();
}

std::vector<std::string> Names(const AfListFilesResponse& response) {
    std::vector<std::string> names;
    for (const AfListEntry& entry : response.entries)
        names.push_back(entry.name + (entry.kind == FT_DIRECTORY ? "/" : "") + ":" + std::to_string(entry.size));
    return names;
}

TEST(AfListRequestsTest, PageSizesAndParameters) {
    struct Case {
        int32_t pageSize;
        std::string directory;
        std::string prefix;
        std::string marker;
        std::string query;
    };
    const Case cases[] = {
        {5000, "", "", "", "/s/?restype=directory&comp=list"},
        {-1, "", "", "", "/s/?restype=directory&comp=list"},
        {4999, "", "", "", "/s/?maxresults=4999&restype=directory&comp=list"},
        {16, "dir/a b", "re", "M1", "/s/dir%2Fa%20b?maxresults=16&prefix=re&marker=M1&restype=directory&comp=list"},
        {1, "d", "report", "", "/s/d?maxresults=1&prefix=report&restype=directory&comp=list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pageSize);
        AfListFilesRequest request(c.directory, c.prefix, c.pageSize, c.marker);
        const HttpRequest http = request.BuildHttpRequest(Default());
        EXPECT_EQ(http.url.GetPathAndQuery(), c.query);
        // Listing replies stay out of the HTTP log.
        EXPECT_FALSE(http.logEnabled);
    }
    struct ShareCase {
        int32_t pageSize;
        int include;
        std::string query;
    };
    const ShareCase shareCases[] = {
        {1000, 0, "/?comp=list"},
        {-1, 0, "/?comp=list"},
        {999, 0, "/?maxresults=999&comp=list"},
        {5, AF_LIST_SHARES_METADATA | AF_LIST_SHARES_DELETED, "/?maxresults=5&include=metadata%2Cdeleted&comp=list"},
        {5, AF_LIST_SHARES_SNAPSHOTS, "/?maxresults=5&include=snapshots&comp=list"},
    };
    for (const ShareCase& c : shareCases) {
        SCOPED_TRACE(c.pageSize);
        AfListSharesRequest request("", c.pageSize, "", c.include);
        EXPECT_EQ(Query(request, Default("")), c.query);
    }
    AfListSharesRequest prefixed("pre", 10, "M", 0);
    EXPECT_EQ(Query(prefixed, Default("")), "/?maxresults=10&prefix=pre&marker=M&comp=list");
}

TEST(AfListRequestsDeathTest, PageSizesOutOfRangeAreProgrammingErrors) {
    for (const int32_t pageSize : {0, -2, 5001})
        EXPECT_DEATH(AfListFilesRequest("", "", pageSize, ""), "") << pageSize;
    for (const int32_t pageSize : {0, -2, 1001}) EXPECT_DEATH(AfListSharesRequest("", pageSize, "", 0), "") << pageSize;
}

TEST(AfListRequestsTest, OnePageAndTheEmptyDirectory) {
    AfListFilesRequest empty("", "", 16, "");
    EXPECT_TRUE(empty.OnResponse(*Reply(200, Page({}))));
    EXPECT_FALSE(empty.response.IsError());
    EXPECT_TRUE(empty.response.entries.empty());
    EXPECT_TRUE(empty.response.nextMarker.empty());

    // A page of a one-page call ends it, its marker given to the caller;
    // the query keeps only the caller's marker.
    AfListFilesRequest page("d", "", 16, "M0");
    EXPECT_TRUE(page.OnResponse(*Reply(200, Page({"a.txt", "noprops"}, {"sub"}, "M1"))));
    EXPECT_EQ(Names(page.response), (std::vector<std::string>{"a.txt:5", "noprops:7", "sub/:0"}));
    EXPECT_EQ(page.response.nextMarker, "M1");
    EXPECT_EQ(Query(page), "/s/d?maxresults=16&marker=M0&restype=directory&comp=list");

    // A file without properties has size 0 and kind 1.
    AfListFilesRequest bare("", "", 16, "");
    bare.OnResponse(*Reply(200, "<EnumerationResults><Entries><File><Name>f</Name></File></Entries>"
                                "<NextMarker/></EnumerationResults>"));
    ASSERT_EQ(bare.response.entries.size(), 1u);
    EXPECT_EQ(bare.response.entries[0].kind, FT_FILE);
    EXPECT_EQ(bare.response.entries[0].size, 0u);
}

TEST(AfListRequestsTest, EveryPageInOneCall) {
    AfListFilesRequest all("d", "", -1, "");
    const std::string pages[] = {Page({"a"}, {}, "M1"), Page({"b"}, {"c"}, "M2"), Page({"e"})};
    std::vector<std::string> queries;
    bool done = false;
    for (const std::string& body : pages) {
        ASSERT_FALSE(done);
        queries.push_back(Query(all));
        done = all.OnResponse(*Reply(200, body));
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(queries, (std::vector<std::string>{"/s/d?restype=directory&comp=list",
                                                 "/s/d?restype=directory&comp=list&marker=M1",
                                                 "/s/d?restype=directory&comp=list&marker=M2"}));
    EXPECT_EQ(Names(all.response), (std::vector<std::string>{"a:1", "b:1", "c/:0", "e:1"}));
    EXPECT_EQ(all.response.nextMarker, "M2");

    // A page that lists entries but no marker ends the call.
    AfListFilesRequest ends("d", "", -1, "");
    EXPECT_TRUE(ends.OnResponse(*Reply(200, Page({"x", "y"}))));

    // An error page drops what was gathered.
    AfListFilesRequest failing("d", "", -1, "");
    EXPECT_FALSE(failing.OnResponse(*Reply(200, Page({"a"}, {}, "M1"))));
    EXPECT_TRUE(failing.OnResponse(*Reply(503)));
    EXPECT_TRUE(failing.response.IsError());
    EXPECT_TRUE(failing.response.entries.empty());
}

// The connection repeats a failed attempt after Reset: the caller's page is
// asked again, never the folder's first one, and an all-pages call starts
// again from the caller's marker.
TEST(AfListRequestsTest, ARepeatedAttemptKeepsTheCallersMarker) {
    AfListFilesRequest page("d", "", 16, "M5");
    page.OnResponse(*Reply(503));
    page.Reset();
    EXPECT_EQ(Query(page), "/s/d?maxresults=16&marker=M5&restype=directory&comp=list");
    EXPECT_TRUE(page.OnResponse(*Reply(200, Page({"p"}, {}, "M6"))));
    EXPECT_EQ(Names(page.response), (std::vector<std::string>{"p:1"}));

    AfListFilesRequest all("d", "", -1, "");
    EXPECT_FALSE(all.OnResponse(*Reply(200, Page({"a"}, {}, "M1"))));
    all.OnResponse(*Reply(500));
    all.Reset();
    EXPECT_EQ(Query(all), "/s/d?restype=directory&comp=list");
    EXPECT_TRUE(all.response.entries.empty());
    EXPECT_TRUE(all.response.nextMarker.empty());

    AfListFilesRequest from("d", "", -1, "M0");
    EXPECT_FALSE(from.OnResponse(*Reply(200, Page({"a"}, {}, "M1"))));
    from.Reset();
    EXPECT_EQ(Query(from), "/s/d?restype=directory&comp=list&marker=M0");

    AfListSharesRequest shares("", 10, "S3", 0);
    shares.OnResponse(*Reply(503));
    shares.Reset();
    EXPECT_EQ(Query(shares, Default("")), "/?maxresults=10&marker=S3&comp=list");
}

TEST(AfListRequestsTest, NamesWithReferencesAndShares) {
    AfListFilesRequest files("", "", 16, "");
    files.OnResponse(*Reply(200, Page({"a&amp;b &lt;c&gt;"}, {"&#x44;ir"})));
    ASSERT_EQ(files.response.entries.size(), 2u);
    EXPECT_EQ(files.response.entries[0].name, "a&b <c>");
    EXPECT_EQ(files.response.entries[1].name, "Dir");

    AfListSharesRequest shares("", -1, "", 0);
    EXPECT_FALSE(shares.OnResponse(*Reply(200, SharesPage({"one", "t&amp;wo"}, "N1"))));
    EXPECT_TRUE(shares.OnResponse(*Reply(200, SharesPage({"three"}))));
    EXPECT_EQ(shares.response.names, (std::vector<std::string>{"one", "t&wo", "three"}));
}

TEST(AfListRequestsTest, RepliesThatAreNoListingAreErrors) {
    const std::string cases[] = {
        "not xml <",
        "<Other/>",
        "<EnumerationResults><Entries/></EnumerationResults>",
        "<EnumerationResults><Entries><File><Properties/></File></Entries><NextMarker/></EnumerationResults>",
        "<EnumerationResults><Entries><File><Name>a</Name><Properties><Content-Length></Content-Length>"
        "</Properties></File></Entries><NextMarker/></EnumerationResults>",
        "<EnumerationResults><Entries><File><Name>a</Name><Properties><Content-Length>x1</Content-Length>"
        "</Properties></File></Entries><NextMarker/></EnumerationResults>",
        // A next marker equal to the one asked with would list the page for ever.
        Page({"a"}, {}, "M0"),
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body);
        AfListFilesRequest request("", "", -1, "M0");
        EXPECT_TRUE(request.OnResponse(*Reply(200, body)));
        EXPECT_TRUE(request.response.IsError());
        EXPECT_TRUE(request.response.entries.empty());
    }
    AfListSharesRequest shares("", -1, "", 0);
    EXPECT_TRUE(shares.OnResponse(*Reply(200, "<EnumerationResults><Shares><Share/></Shares><NextMarker/>"
                                              "</EnumerationResults>")));
    EXPECT_TRUE(shares.response.IsError());
}

}  // namespace af_list_requests_test
