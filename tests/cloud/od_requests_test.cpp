// The Graph requests as built and as they read replies, without a server:
// addresses and log addresses, headers, queries, bodies, and the reply
// parsers of drive items, listings, copy monitors, sites, drives and tokens.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "cloud/od/requests/ODCopyDriveItemRequest.h"
#include "cloud/od/requests/ODCreateDriveItemRequest.h"
#include "cloud/od/requests/ODDeleteDriveItemRequest.h"
#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "cloud/od/requests/ODGetCopyingStatusRequest.h"
#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "cloud/od/requests/ODListDrivesRequest.h"
#include "cloud/od/requests/ODListSitesRequest.h"
#include "cloud/od/requests/ODMoveDriveItemRequest.h"
#include "cloud/od/requests/ODSetDriveItemMetadataRequest.h"
#include "fs/LineCapture.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"

namespace od_requests_test {

// Requests are built from fixed credentials and fed replies made in memory, so no test here opens
// a connection. Resolved() supplies the record, HeaderOf() and BodyOf() read what a request would
// send, and Reply() makes the answer given to OnResponse(). OnResponse() returns true when the
// request is finished, also with an error, and false when it has changed itself to ask for a
// further page. Several tests pass a second reply to the same object to check that nothing of the
// first one stays behind.
constexpr char kBase[] = "https://graph.microsoft.com/v1.0";

// Names and ids differ on purpose: the address sent carries the ids, the one logged carries the
// names, so a mix-up shows in the comparison. The endpoint is left unset, and the requests then go
// to the host in kBase.
ODCredentials Resolved() {
    ODCredentials record;
    record.tenant = "t1";
    record.rootName = "My Site";
    record.driveName = "Documents";
    record.siteId = "site-1";
    record.driveId = "drive-1";
    record.accessToken = Secrets::String("tok-1");
    return record;
}

std::string HeaderOf(const HttpRequest& request, const char* name) {
    const std::string* value = request.FindHeader(name);
    return value ? *value : "<none>";
}

// The length is passed along because the body is a counted block of bytes and need not end with a
// zero byte.
std::string BodyOf(const HttpRequest& request) {
    return std::string(reinterpret_cast<const char*>(request.body.data), request.body.length);
}

// Callers dereference the returned pointer inside the call to OnResponse(), so the reply is
// destroyed at the end of that statement. What a request needs from it later has to be copied.
std::unique_ptr<HttpServerResponse> Reply(int status, const std::string& body,
                                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto reply = std::make_unique<HttpServerResponse>(status, std::string());
    for (const auto& [name, value] : headers) reply->headers.Set(name, value);
    reply->body = ByteVector(body.data(), body.size());
    return reply;
}

// A request of the base alone with a byte range: the range is the upload and
// download requests' field, set here as they set it.
class RangedRequest final : public ODRequest {
public:
    RangedRequest(uint64_t offset, uint64_t length) : ODRequest("r.bin", "content") { SetRange(offset, length); }
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override {
        return MakeHttpRequest(HTTP_GET, credentials);
    }
    bool OnResponse(const HttpServerResponse&) override { return true; }
};

// The smallest request to an address that Graph handed out. The overridden builder takes no
// credentials, so a derived request has no token at hand that it could add by mistake.
class MonitorRequest final : public ODPreAuthRequest {
public:
    explicit MonitorRequest(std::string url) : ODPreAuthRequest(std::move(url)) {}
    HttpRequest BuildPreAuthHttpRequest() override { return MakePreAuthHttpRequest(HTTP_GET); }
    bool OnResponse(const HttpServerResponse&) override { return true; }
};

// ---- Addresses

TEST(ODRequestAddressTest, ItemPathsRootAndDriveSegments) {
    struct Case {
        const char* path;
        bool siteResolved;
        bool driveResolved;
        const char* url;
        const char* logUrl;
    };
    const std::string site = std::string(kBase) + "/sites/site-1";
    // The listing's action is "children". At the root it follows directly, and for an item the
    // path stands between colons. An empty path and "/" both mean the root, a trailing slash is
    // dropped, and inner slashes are encoded: "a/b/" becomes "root:/a%2Fb:/children".
    const Case cases[] = {
        {"", true, true, "/sites/site-1/drives/drive-1/root/children", "/sites/My Site/drives/Documents/root/children"},
        {"/", true, true, "/sites/site-1/drives/drive-1/root/children", "/sites/My Site/drives/Documents/root/children"},
        {"a/b/", true, true, "/sites/site-1/drives/drive-1/root:/a%2Fb:/children",
         "/sites/My Site/drives/Documents/root:/a%2Fb:/children"},
        {"Docs/a b.txt", true, true, "/sites/site-1/drives/drive-1/root:/Docs%2Fa%20b.txt:/children",
         "/sites/My Site/drives/Documents/root:/Docs%2Fa%20b.txt:/children"},
        // An id not resolved yet leaves its segment out of both texts.
        {"a", true, false, "/sites/site-1:/a:/children", "/sites/My Site:/a:/children"},
        {"", false, false, "/children", "/children"},
    };
    for (const Case& c : cases) {
        ODCredentials record = Resolved();
        // The names stay set when the ids are cleared, so the logged address must depend on the
        // ids too, or it would name a site that is not in the address sent.
        if (!c.siteResolved) record.siteId.clear();
        if (!c.driveResolved) record.driveId.clear();
        ODListDriveItemsRequest list(c.path, 10, "");
        const ODRequest::Urls urls = list.BuildUrl(record);
        EXPECT_EQ(urls.url, kBase + std::string(c.url)) << c.path;
        EXPECT_EQ(urls.logUrl, kBase + std::string(c.logUrl)) << c.path;
    }
}

TEST(ODRequestAddressTest, ActionsOnAnItemAndTheItemItself) {
    const ODCredentials record = Resolved();
    const std::string drive = std::string(kBase) + "/sites/site-1/drives/drive-1/root";
    // Without an action the path has no closing colon. The copy below has one, which separates the
    // path from "/copy".
    EXPECT_EQ(ODDeleteDriveItemRequest("x/y.txt").BuildUrl(record).url, drive + ":/x%2Fy.txt");
    EXPECT_EQ(ODCopyDriveItemRequest("x", "", "").BuildUrl(record).url, drive + ":/x:/copy");
    // The address of a new item is its parent's "children"; the name "n" travels in the body.
    EXPECT_EQ(ODCreateDriveItemRequest("", "n", FT_DIRECTORY, -1, -1).BuildUrl(record).url, drive + "/children");
    // The sites listing names neither root nor drive; the drives one no drive.
    EXPECT_EQ(ODListSitesRequest(-1, "").BuildUrl(record).url, std::string(kBase) + "/sites");
    EXPECT_EQ(ODListDrivesRequest().BuildUrl(record).url, std::string(kBase) + "/sites/site-1/drives");
    ODCredentials unresolved = record;
    unresolved.siteId.clear();
    EXPECT_EQ(ODListDrivesRequest().BuildUrl(unresolved).url, std::string(kBase) + "/drives");
}

TEST(ODRequestAddressTest, TheBearerTokenOnlyWhereTheCredentialsHoldOne) {
    ODCredentials record = Resolved();
    ODDeleteDriveItemRequest del("a");
    EXPECT_EQ(HeaderOf(del.BuildHttpRequest(record), "Authorization"), "bearer tok-1");
    // The same request object is built a second time: the token is read from the credentials at
    // each build and not kept in the request, so a changed token takes effect on the next attempt.
    record.accessToken = Secrets::String();
    EXPECT_EQ(HeaderOf(del.BuildHttpRequest(record), "Authorization"), "<none>");
    // An address Graph handed out: never, whatever the credentials hold.
    MonitorRequest monitor("https://monitor.example/job/1?sig=abc&token=def");
    EXPECT_EQ(HeaderOf(monitor.BuildHttpRequest(Resolved()), "Authorization"), "<none>");
}

TEST(ODRequestAddressTest, AHandedOutAddressIsSentWholeAndLoggedWithoutItsQuery) {
    const struct {
        const char* url;
        const char* logUrl;
    } cases[] = {
        {"https://up.example/up/abc?tempauth=xyz", "https://up.example/up/abc"},
        {"https://user:pw@up.example:8443/a/b#frag", "https://up.example:8443/a/b"},
        {"http://127.0.0.1:5000/monitor/7", "http://127.0.0.1:5000/monitor/7"},
        {"https://host.example?x=1", "https://host.example"},
    };
    for (const auto& c : cases) {
        MonitorRequest monitor(c.url);
        const ODRequest::Urls urls = monitor.BuildUrl(Resolved());
        EXPECT_EQ(urls.url, c.url);
        EXPECT_EQ(urls.logUrl, c.logUrl);
        // The built request has to carry the shortened address as well, not just the result of
        // BuildUrl().
        EXPECT_EQ(monitor.BuildHttpRequest(Resolved()).logUrl, c.logUrl);
    }
}

TEST(ODRequestAddressTest, RangeOnlyWithALength) {
    // A length of 0 means no range at all, even with an offset of 100. Otherwise the last byte is
    // inclusive, offset + length - 1: offset 0 with length 10 ends at 9, and offset 100 with
    // length 1 ends at 100.
    EXPECT_EQ(HeaderOf(RangedRequest(100, 0).BuildHttpRequest(Resolved()), "Range"), "<none>");
    EXPECT_EQ(HeaderOf(RangedRequest(0, 10).BuildHttpRequest(Resolved()), "Range"), "bytes=0-9");
    EXPECT_EQ(HeaderOf(RangedRequest(100, 1).BuildHttpRequest(Resolved()), "Range"), "bytes=100-100");
}

TEST(ODRequestAddressTest, QueryNamesAndValuesAreEncodedAndALaterValueWins) {
    // The request brings its own "$select". Parameters are kept by name, so adding that name again
    // replaces the value and does not send it twice, and removing it leaves no query.
    ODGetDriveItemMetadataRequest get("a");
    EXPECT_EQ(get.BuildHttpRequest(Resolved()).url.GetQuery(),
              "%24select=eTag%2Cname%2Csize%2CfileSystemInfo%2Cfolder%2Cfile");
    get.AddQueryParam("$select", "name");
    HttpRequest http = get.BuildHttpRequest(Resolved());
    EXPECT_EQ(http.url.GetQuery(), "%24select=name");
    // The log line shows the query beside the names of root and drive.
    EXPECT_EQ(http.logUrl, std::string(kBase) + "/sites/My Site/drives/Documents/root:/a?%24select=name");
    get.RemoveQueryParam("$select");
    EXPECT_EQ(get.BuildHttpRequest(Resolved()).url.GetQuery(), "");

    // Creating a file asks Graph to replace an existing item of that name. The "@" of the
    // parameter's name has to be encoded like any value.
    ODCreateDriveItemRequest create("d", "a.txt", FT_FILE, -1, -1);
    EXPECT_EQ(create.BuildHttpRequest(Resolved()).url.ToString(),
              std::string(kBase) + "/sites/site-1/drives/drive-1/root:/d:/children?%40microsoft.graph.conflictBehavior=replace");
}

TEST(ODRequestAddressTest, ExtraHeadersAndTheContentType) {
    ODMoveDriveItemRequest move("a", "", "b");
    move.SetHeader("If-Match", "\"e1\"");
    // Setting a header again replaces its value, so a repeated attempt with a newer tag does not
    // send both.
    move.SetHeader("If-Match", "\"e2\"");
    const HttpRequest http = move.BuildHttpRequest(Resolved());
    EXPECT_EQ(http.method, HTTP_PATCH);
    EXPECT_EQ(HeaderOf(http, "If-Match"), "\"e2\"");
    EXPECT_EQ(HeaderOf(http, "Content-Type"), "application/json");
    // The length is compared with the body actually built, so the two cannot drift apart when the
    // body's format changes.
    EXPECT_EQ(HeaderOf(http, "Content-Length"), std::to_string(BodyOf(http).size()));
    const HttpRequest del = ODDeleteDriveItemRequest("a").BuildHttpRequest(Resolved());
    EXPECT_EQ(del.method, HTTP_DELETE);
    // A delete carries no body, which is why its content is checked by length and not as JSON.
    EXPECT_EQ(del.body.length, 0u);
}

// ---- Bodies

TEST(ODRequestBodyTest, CreateMoveCopyAndTimes) {
    const ODCredentials record = Resolved();
    constexpr int64_t k2021 = 1609556645;  // 2021-01-02T03:04:05Z
    struct Case {
        std::string body;
        const char* expected;
    };
    // The texts are compared exactly, and this works because the keys come out in alphabetical
    // order. A time of -1 is left out, and with both times unset the whole "fileSystemInfo" is
    // missing. A move without a destination has no "parentReference", unlike a copy.
    const Case cases[] = {
        {ODCreateDriveItemRequest("", "A", FT_DIRECTORY, -1, -1).Body(), R"({"folder":{},"name":"A"})"},
        {ODCreateDriveItemRequest("", "a.txt", FT_FILE, -1, -1).Body(), R"({"file":{},"name":"a.txt"})"},
        // Any type other than a folder is a file.
        {ODCreateDriveItemRequest("", "x", 7, -1, -1).Body(), R"({"file":{},"name":"x"})"},
        {ODCreateDriveItemRequest("", "a", FT_FILE, k2021, -1).Body(),
         R"({"file":{},"fileSystemInfo":{"lastModifiedDateTime":"2021-01-02T03:04:05.0000000Z"},"name":"a"})"},
        {ODCreateDriveItemRequest("", "a", FT_FILE, k2021, k2021 + 1).Body(),
         R"({"file":{},"fileSystemInfo":{"createdDateTime":"2021-01-02T03:04:06.0000000Z",)"
         R"("lastModifiedDateTime":"2021-01-02T03:04:05.0000000Z"},"name":"a"})"},
        {ODSetDriveItemMetadataRequest("a", -1, -1).Body(), "{}"},
        {ODSetDriveItemMetadataRequest("a", -1, k2021).Body(),
         R"({"fileSystemInfo":{"createdDateTime":"2021-01-02T03:04:05.0000000Z"}})"},
        // Into the root: "parentReference" still, with an empty path.
        {ODCopyDriveItemRequest("a", "", "").Body(record), R"({"parentReference":{"driveId":"drive-1","path":""}})"},
        {ODCopyDriveItemRequest("a", "/drive/root:/d", "b \"q\"").Body(record),
         R"({"name":"b \"q\"","parentReference":{"driveId":"drive-1","path":"/drive/root:/d"}})"},
        {ODMoveDriveItemRequest("a", "", "b").Body(record), R"({"name":"b"})"},
        {ODMoveDriveItemRequest("a", "/drive/root:/d", "").Body(record),
         R"({"parentReference":{"driveId":"drive-1","path":"/drive/root:/d"}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.body, c.expected);
    // Checks that the built request sends the same text that Body() returns.
    const HttpRequest http = ODCreateDriveItemRequest("", "A", FT_DIRECTORY, -1, -1).BuildHttpRequest(record);
    EXPECT_EQ(http.method, HTTP_POST);
    EXPECT_EQ(BodyOf(http), R"({"folder":{},"name":"A"})");
}

// The caller's mistakes: refused with EINVAL and a report, never the end
// of the agent.
TEST(ODRequestBodyTest, AMoveWithoutDestinationAndBadPageSizesAreRefused) {
    // Opened before the requests are made, so that the assertion is captured at whatever point the
    // refusal is logged.
    LineCapture log;
    // With neither a destination nor a new name there is nothing to change. One of the two is
    // enough, as the bodies of a pure rename and a pure move show.
    ODMoveDriveItemRequest move("a", "", "");
    EXPECT_TRUE(move.Refused());
    EXPECT_EQ(move.response.error.system_error, EINVAL);
    // These lie just outside the accepted values: -1 stands for collecting all pages, and 1 to
    // 5000 is a page size. The loop below takes the edges from the inside.
    for (const int32_t size : {0, -2, 5001}) {
        ODListDriveItemsRequest list("", size, "");
        EXPECT_TRUE(list.Refused()) << size;
        EXPECT_EQ(list.response.error.system_error, EINVAL) << size;
    }
    for (const int32_t size : {-1, 1, 5000}) EXPECT_FALSE(ODListDriveItemsRequest("", size, "").Refused()) << size;
    EXPECT_TRUE(log.Contains("assert failed sync/cloud/od/requests/ODMoveDriveItemRequest"));
    EXPECT_TRUE(log.Contains("assert failed sync/cloud/od/requests/ODListDriveItemsRequest"));
}

// ---- Replies

TEST(ODReplyTest, ItemLookups) {
    // The expected outcome of one lookup. An error flag with a system error of 0 is possible: an
    // unreadable body fails the request without matching a system error code.
    struct Case {
        int status;
        std::string body;
        bool error;
        int systemError;
        FileType type;
        int64_t size;
        int64_t modified;
        int64_t created;
    };
    // A field of the wrong type counts as missing: the size "12" is a string and gives 0, and a
    // list as "fileSystemInfo" gives no times. An item with neither "file" nor "folder" is taken
    // as a file. Fractions of a second are dropped, so 08:09:10.5 gives 1623053350, and an
    // unreadable time gives -1 without failing the request.
    const Case cases[] = {
        {404, R"({"error":{"code":"itemNotFound","message":"gone"}})", true, ENOENT, FT_NONE, 0, -1, -1},
        {200, R"({"name":"d","folder":{"childCount":2},"size":7,"eTag":"e"})", false, 0, FT_DIRECTORY, 7, -1, -1},
        // Without "fileSystemInfo" both times are unknown.
        {200, R"({"name":"f","file":{},"size":12})", false, 0, FT_FILE, 12, -1, -1},
        {200, R"({"name":"f","file":{},"size":1,"fileSystemInfo":{"lastModifiedDateTime":"2021-06-07T08:09:10.5Z",)"
              R"("createdDateTime":"not a time"}})",
         false, 0, FT_FILE, 1, 1623053350, -1},
        {200, R"({"name":"f","size":"12","fileSystemInfo":[1]})", false, 0, FT_FILE, 0, -1, -1},
        // Bodies that are no object: the request's error, no item.
        {200, "", true, 0, FT_NONE, 0, -1, -1},
        {200, "not json", true, 0, FT_NONE, 0, -1, -1},
        {200, R"({"name":"f","file":{},"si)", true, 0, FT_NONE, 0, -1, -1},
        {200, "[1,2]", true, 0, FT_NONE, 0, -1, -1},
    };
    for (const Case& c : cases) {
        ODGetDriveItemMetadataRequest get("f");
        // True in all rows, the failed ones included: a lookup has no further page, so one reply
        // finishes it.
        EXPECT_TRUE(get.OnResponse(*Reply(c.status, c.body)));
        const ODGetDriveItemMetadataResponse& r = get.response;
        EXPECT_EQ(r.IsError(), c.error) << c.body;
        EXPECT_EQ(r.error.system_error, c.systemError) << c.body;
        EXPECT_EQ(r.info.type, c.type) << c.body;
        EXPECT_EQ(r.info.size, c.size) << c.body;
        EXPECT_EQ(r.info.modificationTime, c.modified) << c.body;
        EXPECT_EQ(r.info.creationTime, c.created) << c.body;
    }
    // Graph answers a change of metadata with the item, and its new tag is read from that reply
    // without a second lookup.
    ODSetDriveItemMetadataRequest set("f", 5, -1);
    set.OnResponse(*Reply(200, R"({"name":"f","file":{},"eTag":"e2"})"));
    EXPECT_EQ(set.response.info.etag, "e2");
    ODCreateDriveItemRequest create("", "d", FT_DIRECTORY, -1, -1);
    // The tag's quotes belong to its value and are kept, so it can go back unchanged in a header
    // such as "If-Match".
    create.OnResponse(*Reply(201, R"({"name":"d","folder":{},"eTag":"\"c1\""})"));
    EXPECT_EQ(create.response.etag, "\"c1\"");
}

TEST(ODReplyTest, CopyAndItsMonitor) {
    ODCopyDriveItemRequest copy("a", "", "b");
    // An accepted copy has an empty body. What matters is the "Location" header, the address at
    // which the copy's progress is polled.
    copy.OnResponse(*Reply(202, "", {{"Location", "https://m.example/monitor/1?x=y"}}));
    EXPECT_FALSE(copy.response.IsError());
    EXPECT_EQ(copy.response.monitorUrl, "https://m.example/monitor/1?x=y");
    // The failed reply has a "Location" too, and the object still holds the address of the first
    // one. Neither may be offered for polling after an error.
    copy.OnResponse(*Reply(409, R"({"error":{"code":"nameAlreadyExists","message":"m"}})",
                           {{"Location", "https://m.example/x"}}));
    EXPECT_TRUE(copy.response.IsError());
    EXPECT_EQ(copy.response.monitorUrl, "");

    struct Case {
        std::string body;
        ODCopyStatus status;
        int percentage;
    };
    // Percentages are cut to whole numbers, 57.9 to 57, and then held in range: 300.5 gives 100
    // and -4 gives 0. A percentage sent as a string gives 0.
    const Case cases[] = {
        {R"({"status":"inProgress","percentageComplete":57.9})", kODCopyInProgress, 57},
        {R"({"status":"completed","percentageComplete":100})", kODCopyCompleted, 100},
        {R"({"status":"notStarted"})", kODCopyNotStarted, 0},
        {R"({"status":"failed","percentageComplete":3})", kODCopyFailed, 3},
        {R"({"status":"cancelled"})", kODCopyCancelled, 0},
        {R"({"status":"waiting"})", kODCopyWaiting, 0},
        {R"({"status":"cancelPending"})", kODCopyCancelPending, 0},
        // Unknown texts keep the caller polling.
        {R"({"status":"whatever","percentageComplete":12.2})", kODCopyNotStarted, 12},
        {R"({"percentageComplete":"50"})", kODCopyNotStarted, 0},
        // Out of range numbers stay within 0..100.
        {R"({"status":"inProgress","percentageComplete":300.5})", kODCopyInProgress, 100},
        {R"({"status":"inProgress","percentageComplete":-4})", kODCopyInProgress, 0},
    };
    for (const Case& c : cases) {
        ODGetCopyingStatusRequest monitor("https://m.example/monitor/1");
        EXPECT_TRUE(monitor.OnResponse(*Reply(200, c.body)));
        // Even a failed or cancelled copy is no error of this request: the monitor was asked and
        // it answered. The caller has to look at the status.
        EXPECT_FALSE(monitor.response.IsError()) << c.body;
        EXPECT_EQ(monitor.status, c.status) << c.body;
        EXPECT_EQ(monitor.percentage, c.percentage) << c.body;
        EXPECT_EQ(monitor.response.status, c.status) << c.body;
    }
}

TEST(ODReplyTest, ListingPages) {
    // Four entries of which two are kept: the package and the bare number 7 are left out, and the
    // folder after them is still read. The link has one parameter name encoded and one plain, so
    // names have to be decoded before "$skiptoken" is looked for.
    const std::string page =
        R"({"value":[{"name":"a","file":{},"size":3},{"name":"pkg","package":{}},7,)"
        R"({"name":"d","folder":{}}],"@odata.nextLink":"https://g.example/v1.0/x/children?%24top=2&$skiptoken=a%2Bb%3D"})";
    ODListDriveItemsRequest list("", 2, "");
    EXPECT_TRUE(list.OnResponse(*Reply(200, page)));
    ASSERT_EQ(list.response.items.size(), 2u);
    EXPECT_EQ(list.response.items[0].name, "a");
    EXPECT_EQ(list.response.items[1].type, FT_DIRECTORY);
    // Decoded once here; encoded once again when it is sent.
    EXPECT_EQ(list.response.nextSkipToken, "a+b=");
    // Feeds the token back as a caller would. It has to appear as "a%2Bb%3D" again, as in the
    // link; encoding it without decoding it first would give "a%252Bb%253D".
    ODListDriveItemsRequest next("", 2, list.response.nextSkipToken);
    EXPECT_EQ(next.BuildHttpRequest(Resolved()).url.GetQuery(),
              "%24top=2&%24skiptoken=a%2Bb%3D&%24select=eTag%2Cname%2Csize%2CfileSystemInfo%2Cfolder%2Cfile");

    const struct {
        const char* body;
        const char* token;
    } links[] = {
        {R"({"value":[],"@odata.nextLink":"https://g.example/x?$top=2"})", ""},
        {R"({"value":[],"@odata.nextLink":"not a url"})", ""},
        {R"({"value":[],"@odata.nextLink":7})", ""},
        {R"({"value":{}})", ""},
    };
    for (const auto& c : links) {
        ODListDriveItemsRequest one("", 2, "");
        one.OnResponse(*Reply(200, c.body));
        EXPECT_FALSE(one.response.IsError()) << c.body;
        EXPECT_EQ(one.response.nextSkipToken, c.token) << c.body;
        EXPECT_TRUE(one.response.items.empty()) << c.body;
    }
    ODListDriveItemsRequest cut("", 2, "");
    // Half of the page still contains the complete first entry. It must not be returned, because
    // the body as a whole cannot be parsed.
    cut.OnResponse(*Reply(200, page.substr(0, page.size() / 2)));
    EXPECT_TRUE(cut.response.IsError());
    EXPECT_TRUE(cut.response.items.empty());
}

// Collect-all: the request changes itself page by page; a repeated attempt
// starts again from the first page with nothing gathered.
TEST(ODReplyTest, ACollectAllListingFollowsItsPagesAndRestartsOnARepeat) {
    // Builds a page with one file and, if a token is given, a link to the next page. An empty
    // token leaves the link out, which marks the last page.
    const auto pageOf = [](const char* name, const char* next) {
        std::string body = std::string(R"({"value":[{"name":")") + name + R"(","file":{}}])";
        if (next[0] != '\0') body += std::string(R"(,"@odata.nextLink":"https://g.example/c?$skiptoken=)") + next + "\"";
        return body + "}";
    };
    ODListDriveItemsRequest list("d", -1, "");
    const std::string first = list.BuildHttpRequest(Resolved()).url.GetQuery();
    EXPECT_EQ(first, "%24select=eTag%2Cname%2Csize%2CfileSystemInfo%2Cfolder%2Cfile");
    // False means that the listing is not finished. The request has taken over the token, so
    // building it again asks for the second page.
    EXPECT_FALSE(list.OnResponse(*Reply(200, pageOf("a", "p2"))));
    EXPECT_EQ(list.BuildHttpRequest(Resolved()).url.GetQuery(), first + "&%24skiptoken=p2");
    // A failed page ends the attempt with true although a page was gathered before it. Whether to
    // try again is up to the caller.
    EXPECT_TRUE(list.OnResponse(*Reply(503, "")));
    EXPECT_TRUE(list.response.IsError());
    // The step a repeat needs: it clears the error, the gathered items and the token together.
    // Were "a" kept, the names below would be a, a, b, c.
    list.Reset();
    EXPECT_FALSE(list.response.IsError());
    EXPECT_EQ(list.BuildHttpRequest(Resolved()).url.GetQuery(), first);
    EXPECT_FALSE(list.OnResponse(*Reply(200, pageOf("a", "p2"))));
    EXPECT_FALSE(list.OnResponse(*Reply(200, pageOf("b", "p3"))));
    EXPECT_TRUE(list.OnResponse(*Reply(200, pageOf("c", ""))));
    std::vector<std::string> names;
    for (const ODDriveItemInfo& item : list.response.items) names.push_back(item.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(list.response.nextSkipToken, "");

    // A service that names the page just read as the next one again ends it.
    ODListDriveItemsRequest loop("d", -1, "");
    EXPECT_FALSE(loop.OnResponse(*Reply(200, pageOf("a", "p2"))));
    // This reply answers the request for "p2" and names "p2" again. Following it would ask for the
    // same page for ever, so the listing ends with an error.
    EXPECT_TRUE(loop.OnResponse(*Reply(200, pageOf("b", "p2"))));
    EXPECT_TRUE(loop.response.IsError());
}

TEST(ODReplyTest, SitesAndDrives) {
    LineCapture log;
    ODListSitesRequest sites(50, "");
    EXPECT_EQ(sites.BuildHttpRequest(Resolved()).url.GetQuery(), "%24top=50&%24select=id%2Cname%2CdisplayName");
    // The id is the middle of three comma-separated parts: "host.example,coll-1,web-1" gives
    // "coll-1". Two parts are refused with a logged assertion, and an entry with neither name is
    // dropped. An empty name is accepted, and so is an empty middle part, as ",," shows.
    EXPECT_TRUE(sites.OnResponse(*Reply(
        200, R"({"value":[{"id":"host.example,coll-1,web-1","name":"One","displayName":"One site"},)"
             R"({"id":"host.example,coll-2","name":"Two"},{"id":"h,coll-3,w","name":"","displayName":"Shown"},)"
             R"({"id":"h,coll-4,w"},{"id":",,","name":"Empty parts"}],"@odata.nextLink":"https://g/sites?$skiptoken=s2"})")));
    std::vector<std::string> ids;
    for (const ODSiteInfo& site : sites.response.sites) ids.push_back(site.id + ":" + site.name + ":" + site.displayName);
    EXPECT_EQ(ids, (std::vector<std::string>{"coll-1:One:One site", "coll-3::Shown", ":Empty parts:"}));
    // One page asked for: the caller continues from the token.
    EXPECT_EQ(sites.response.nextSkipToken, "s2");
    EXPECT_TRUE(log.Contains("assert failed sync/cloud/od/requests/ODListSitesRequest"));

    ODListDrivesRequest drives;
    EXPECT_EQ(drives.BuildHttpRequest(Resolved()).url.GetQuery(), "%24select=id%2Cname%2ClastModifiedDateTime%2Cquota");
    // The three drives have a full quota, none, and one that is a number instead of an object. The
    // quota is extra information, so the last two are kept with zeros and not dropped.
    drives.OnResponse(*Reply(200, R"({"value":[{"id":"d1","name":"Documents","lastModifiedDateTime":"2021-01-02T03:04:05Z",)"
                                  R"("quota":{"used":10,"total":100}},{"id":"d2","name":"NoQuota"},)"
                                  R"({"id":"d3","name":"BadQuota","quota":5}]})"));
    ASSERT_EQ(drives.response.drives.size(), 3u);
    EXPECT_EQ(drives.response.drives[0].modificationTime, 1609556645);
    EXPECT_EQ(drives.response.drives[0].quotaUsed, 10);
    EXPECT_EQ(drives.response.drives[0].quotaTotal, 100);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(drives.response.drives[i].modificationTime, -1);
        EXPECT_EQ(drives.response.drives[i].quotaUsed, 0);
        EXPECT_EQ(drives.response.drives[i].quotaTotal, 0);
    }
    // The same object still holds three drives from the reply before. An error has to empty the
    // list, so that a caller does not take old drives for the current ones.
    drives.OnResponse(*Reply(403, R"({"error":{"code":"accessDenied","message":"no"}})"));
    EXPECT_TRUE(drives.response.IsError());
    EXPECT_EQ(drives.response.error.system_error, EACCES);
    EXPECT_TRUE(drives.response.drives.empty());
}

TEST(ODReplyTest, TheTokenExchange) {
    ODCredentials record = Resolved();
    // An endpoint other than the default, so that a token request sent to the record's endpoint
    // would be noticed.
    record.endpoint = "elsewhere.example/v9";
    record.clientId = "app";
    // The secret contains the three characters that would break a form: "&" and "=" separate
    // fields, and "+" is read as a space. In the body they become %26, %3D and %2B.
    record.clientSecret = Secrets::String("a&b=c+d");
    ODGetAccessTokenRequest token;
    const HttpRequest http = token.BuildHttpRequest(record);
    // The identity platform's host, whatever Graph endpoint the record names.
    EXPECT_EQ(http.url.ToString(), "https://login.microsoftonline.com/t1/oauth2/v2.0/token");
    EXPECT_EQ(http.method, HTTP_POST);
    // The reply contains the token itself, so the request is marked to keep its body out of the
    // log.
    EXPECT_TRUE(http.hideResponseBody);
    // The record still holds "tok-1" from Resolved(). The exchange proves itself with the client
    // secret and must not send the old token along.
    EXPECT_EQ(HeaderOf(http, "Authorization"), "<none>");
    EXPECT_EQ(HeaderOf(http, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(BodyOf(http), "client_id=app&client_secret=a%26b%3Dc%2Bd&scope=https%3A%2F%2Fgraph.microsoft.com%2F."
                            "default&grant_type=client_credentials");

    struct Case {
        int status;
        const char* body;
        bool error;
        const char* token;
        int64_t lifetime;
        const char* message;
    };
    // A reply without a lifetime is a success with 0. One with a lifetime but no token is an
    // error, and its 60 is not passed on. In the last row "error" is a string, not the object that
    // Graph's other replies use, and the message comes from "error_description".
    const Case cases[] = {
        {200, R"({"access_token":"T","expires_in":60})", false, "T", 60, ""},
        {200, R"({"access_token":"T"})", false, "T", 0, ""},
        {200, R"({"expires_in":60})", true, "", 0, "The token reply has no access token"},
        {200, "{\"access_tok", true, "", 0, "The reply of Microsoft Graph is not a JSON object"},
        {400, R"({"error":"invalid_client","error_description":"Bad secret"})", true, "", 0, "Bad secret"},
    };
    for (const Case& c : cases) {
        ODGetAccessTokenRequest exchange;
        EXPECT_TRUE(exchange.OnResponse(*Reply(c.status, c.body)));
        EXPECT_EQ(exchange.response.IsError(), c.error) << c.body;
        EXPECT_EQ(exchange.response.accessToken.View(), c.token) << c.body;
        EXPECT_EQ(exchange.response.expiresIn, c.lifetime) << c.body;
        EXPECT_EQ(exchange.response.error.message, c.message) << c.body;
        // After Reset() neither the error nor the token of the last attempt remains, whichever way
        // that attempt ended.
        exchange.Reset();
        EXPECT_FALSE(exchange.response.IsError());
        EXPECT_TRUE(exchange.response.accessToken.empty());
    }
}

}  // namespace od_requests_test
