// The Graph requests that move file contents, built and fed replies
// without a server: upload sessions and their ranges ("Content-Range", no
// "Authorization" on a handed-out address), the session's expected ranges,
// the whole-file put, the download location and ranged downloads, and
// replies that are broken in the ways a request must not take for good.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cloud/od/requests/ODCancelUploadSessionRequest.h"
#include "cloud/od/requests/ODCreateUploadSessionRequest.h"
#include "cloud/od/requests/ODDownloadRequest.h"
#include "cloud/od/requests/ODGetDriveItemLocationRequest.h"
#include "cloud/od/requests/ODGetUploadSessionStatusRequest.h"
#include "cloud/od/requests/ODPutDriveItemRequest.h"
#include "cloud/od/requests/ODUploadRangeRequest.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"

namespace od_transfer_requests_test {

// Both addresses carry their permission in the query, so the tests compare them two ways. The
// request's URL must equal the constant with its query intact, while the copy meant for the log
// must not contain "tempauth". A request that goes to one of these addresses carries no bearer
// token, even though the credentials passed to it hold one.
constexpr char kSession[] = "https://up.example.net/rup/abc?tempauth=secret";
constexpr char kDownload[] = "https://dl.example.net/download.aspx?tempauth=secret";

// Credentials with the site and drive ids already filled in, so a URL can be built from them
// directly. Expected URLs show endpoint, siteId and driveId, and the token returns as "bearer
// tok". Changing one of these values breaks the literal URLs and headers compared below.
ODCredentials Resolved() {
    ODCredentials record;
    record.tenant = "t1";
    record.endpoint = "graph.example.net/v1.0";
    record.rootName = "MySite";
    record.driveName = "Documents";
    record.siteId = "site-1";
    record.driveId = "drive-1";
    record.accessToken = Secrets::String("tok");
    return record;
}

// A reply as the HTTP client hands it over.
class Reply {
public:
    // The parameters after the status have defaults, so a test names only what matters to it. The
    // reason text is always "status", which means no expectation here can depend on it.
    Reply(int status, const std::string& body = std::string(),
          const std::vector<std::pair<std::string, std::string>>& headers = {})
        : reply_(status, std::string("status")) {
        reply_.body = ByteVector(body);
        for (const auto& [name, value] : headers) reply_.headers.Set(name, value);
    }
    // Lets a Reply be passed straight to OnResponse. The reference points into this object, and a
    // temporary Reply lives until the end of the full statement, which covers the call but nothing
    // that would keep the reference longer.
    operator const HttpServerResponse&() const { return reply_; }

private:
    HttpServerResponse reply_;
};

std::string Header(const HttpRequest& http, const char* name) {
    const std::string* value = http.FindHeader(name);
    return value != nullptr ? *value : std::string("<none>");
}

// Built from pointer and length, so a zero byte in the content would not cut the comparison short.
std::string Body(const HttpRequest& http) {
    return std::string(reinterpret_cast<const char*>(http.body.data), http.body.length);
}

TEST(ODTransferRequestsTest, ContentRangeTexts) {
    struct Case {
        int64_t first, last, total;
        const char* text;
    };
    // -1 means "not known" in each position. An unknown last leaves the end blank, an unknown
    // total drops the slash and what follows, and an unknown first gives an empty text whatever
    // the other two are.
    const Case cases[] = {
        {0, 9, 100, "bytes 0-9/100"},
        {0, 9, -1, "bytes 0-9"},
        {26214400, -1, 73400320, "bytes 26214400-/73400320"},
        {5, -1, -1, "bytes 5-"},
        {-1, 9, 100, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ODUploadRangeRequest::FormatContentRange(c.first, c.last, c.total), c.text)
            << c.first << " " << c.last << " " << c.total;
}

TEST(ODTransferRequestsTest, AnUploadRangeGoesToTheSessionWithContentRangeAndNoAuthorization) {
    struct Case {
        uint64_t first;
        size_t count;
        int64_t total;
        const char* contentRange;
    };
    // The last byte is first + count - 1, so 90 and 10 give 90-99. An empty range has no last
    // byte, and therefore carries no header at all.
    const Case cases[] = {
        {0, 10, 100, "bytes 0-9/100"},
        {0, 10, -1, "bytes 0-9"},
        {90, 10, 100, "bytes 90-99/100"},
        {0, 0, 100, "<none>"},
    };
    for (const Case& c : cases) {
        // The request is made once and built twice below. Building must leave the bytes in place,
        // or a retry would send an empty body under the same Content-Range.
        ODUploadRangeRequest range(kSession, c.first, ByteVector(std::string(c.count, 'x')), c.total);
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Every attempt carries the same bytes.
            const HttpRequest http = range.BuildHttpRequest(Resolved());
            EXPECT_EQ(http.method, HTTP_PUT);
            EXPECT_EQ(http.url.ToString(), kSession);
            EXPECT_EQ(Header(http, "Content-Range"), c.contentRange) << c.first << " " << c.count;
            EXPECT_EQ(Header(http, "Range"), "<none>");
            EXPECT_EQ(Header(http, "Authorization"), "<none>");
            EXPECT_EQ(Body(http), std::string(c.count, 'x'));
            // The address authorises by itself: the log shows no query.
            EXPECT_EQ(http.logUrl.find("tempauth"), std::string::npos) << http.logUrl;
            // This flag accompanies the shortened log address. The whole-file put, whose query
            // holds only the conflict behavior, expects it to be false.
            EXPECT_TRUE(http.secretQuery);
        }
    }
}

TEST(ODTransferRequestsTest, OnlyTwoHundredAndTwoHundredOneCompleteAnUpload) {
    struct Case {
        int status;
        bool completed, error;
    };
    // 202 is neither completion nor error, so a caller has to look at both flags. The request
    // sends 3 bytes of a total of 3, yet 202 still leaves it incomplete: the status decides, not
    // the byte count.
    const Case cases[] = {
        {202, false, false}, {200, true, false}, {201, true, false},
        {404, false, true},  {416, false, true}, {500, false, true},
    };
    for (const Case& c : cases) {
        ODUploadRangeRequest range(kSession, 0, ByteVector(std::string("abc")), 3);
        // The return value is true for 404 and 500 as well, so it says nothing about success. The
        // outcome is in response.
        EXPECT_TRUE(range.OnResponse(Reply(c.status, "{}")));
        EXPECT_EQ(range.response.completed, c.completed) << c.status;
        EXPECT_EQ(range.response.IsError(), c.error) << c.status;
    }
}

TEST(ODTransferRequestsTest, TheSessionStatusListsTheExpectedRanges) {
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char* body;
        Ranges ranges;
    };
    // An open end is stored as 0, so "26214400-" becomes {26214400, 0}. A missing list, or one
    // that is not an array, gives no ranges and no error. Elements that are not strings are
    // skipped, and a start that is not a number reads as 0, which is how "x-" becomes {0, 0}.
    const Case cases[] = {
        {R"({"nextExpectedRanges":["26214400-"]})", {{26214400, 0}}},
        {R"({"nextExpectedRanges":["0-1023","2048-"]})", {{0, 1023}, {2048, 0}}},
        {R"({"expirationDateTime":"2021-06-07T08:09:10Z"})", {}},
        {R"({"nextExpectedRanges":"0-"})", {}},
        {R"({"nextExpectedRanges":[7,{"a":1},"x-"]})", {{0, 0}}},
        // Too many pieces: reported, read from the first two.
        {R"({"nextExpectedRanges":["1-2-3"]})", {{1, 2}}},
    };
    for (const Case& c : cases) {
        ODGetUploadSessionStatusRequest status(kSession);
        status.OnResponse(Reply(200, c.body));
        EXPECT_FALSE(status.response.IsError()) << c.body;
        EXPECT_EQ(status.response.expectedRanges, c.ranges) << c.body;
    }
    ODGetUploadSessionStatusRequest timed(kSession);
    timed.OnResponse(Reply(200, R"({"expirationDateTime":"2021-06-07T08:09:10.0000000Z"})"));
    // Seconds since 1970 in UTC: midnight of that day is 1623024000, and 08:09:10 adds 29350. The
    // fraction of a second is dropped, so the session creation test expects the same number from a
    // time without one.
    EXPECT_EQ(timed.response.expiration, 1623053350);

    // A session the service no longer has.
    ODGetUploadSessionStatusRequest gone(kSession);
    gone.OnResponse(Reply(404, R"({"error":{"code":"itemNotFound","message":"gone"}})"));
    EXPECT_TRUE(gone.response.error.IsNoSuchFile());
    EXPECT_TRUE(gone.response.expectedRanges.empty());
    // Status 200 does not rescue a body that fails to parse. The last text breaks off after a
    // readable "0-", and even that range must not be reported.
    for (const char* broken : {"", "not json", R"({"nextExpectedRanges":["0-")"}) {
        ODGetUploadSessionStatusRequest status(kSession);
        status.OnResponse(Reply(200, broken));
        EXPECT_TRUE(status.response.IsError()) << broken;
        EXPECT_TRUE(status.response.expectedRanges.empty()) << broken;
    }
    // The request object is a temporary and is gone after this statement, so what is checked below
    // must belong to the HttpRequest itself.
    const HttpRequest http = ODGetUploadSessionStatusRequest(kSession).BuildHttpRequest(Resolved());
    EXPECT_EQ(http.method, HTTP_GET);
    EXPECT_EQ(Header(http, "Authorization"), "<none>");
    const HttpRequest cancel = ODCancelUploadSessionRequest(kSession).BuildHttpRequest(Resolved());
    EXPECT_EQ(cancel.method, HTTP_DELETE);
    EXPECT_EQ(cancel.url.ToString(), kSession);
    EXPECT_EQ(Header(cancel, "Authorization"), "<none>");
}

TEST(ODTransferRequestsTest, ASessionIsCreatedOnTheItemAndItsAddressMustBeOne) {
    ODCreateUploadSessionRequest create("d/a b.bin");
    const HttpRequest http = create.BuildHttpRequest(Resolved());
    EXPECT_EQ(http.method, HTTP_POST);
    // The slash inside the item path is escaped as %2F and the space as %20, so the whole path
    // stays one segment between "root:/" and the closing colon.
    EXPECT_EQ(http.url.ToString(),
              "https://graph.example.net/v1.0/sites/site-1/drives/drive-1/root:/d%2Fa%20b.bin:/createUploadSession");
    // Creation goes to the Graph endpoint, not to a handed-out address, so here the bearer is
    // required.
    EXPECT_EQ(Header(http, "Authorization"), "bearer tok");
    EXPECT_EQ(Body(http), R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})");
    EXPECT_EQ(Header(http, "Content-Type"), "application/json");

    // The std::string around the first literal is needed: two character arrays cannot be joined
    // with +.
    create.OnResponse(Reply(200, std::string(R"({"uploadUrl":")") + kSession +
                                     R"(","expirationDateTime":"2021-06-07T08:09:10Z"})"));
    EXPECT_FALSE(create.response.IsError());
    EXPECT_EQ(create.response.uploadUrl, kSession);
    EXPECT_EQ(create.response.expiration, 1623053350);

    // In order: no address, a relative one, a number, an array instead of an object, and JSON cut
    // off inside the address. All arrive with status 200, and uploadUrl must stay empty so that no
    // fragment can be used as a target.
    for (const char* broken : {R"({"expirationDateTime":"2021-06-07T08:09:10Z"})", R"({"uploadUrl":"/rup/abc"})",
                               R"({"uploadUrl":7})", "[1]", R"({"uploadUrl":"https://up.exa)"}) {
        ODCreateUploadSessionRequest again("a");
        again.OnResponse(Reply(200, broken));
        EXPECT_TRUE(again.response.IsError()) << broken;
        EXPECT_TRUE(again.response.uploadUrl.empty()) << broken;
    }
}

TEST(ODTransferRequestsTest, AWholeFileIsPutOnItsContentWithTheBearer) {
    ODPutDriveItemRequest put("d/a.txt", ByteVector(std::string(100, 'p')));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HttpRequest http = put.BuildHttpRequest(Resolved());
        EXPECT_EQ(http.method, HTTP_PUT);
        // The body is the file itself, so the conflict behavior travels in the query, where its @
        // is escaped as %40. In the session request it sits in the JSON body unescaped.
        EXPECT_EQ(http.url.ToString(), "https://graph.example.net/v1.0/sites/site-1/drives/drive-1/root:/d%2Fa.txt:/"
                                       "content?%40microsoft.graph.conflictBehavior=replace");
        EXPECT_EQ(Header(http, "Authorization"), "bearer tok");
        EXPECT_EQ(Body(http), std::string(100, 'p'));
        EXPECT_FALSE(http.secretQuery);
    }
    // Graph marks a file by the presence of the "file" object, so an empty one is enough for
    // FT_FILE.
    put.OnResponse(Reply(201, R"({"id":"1","name":"a.txt","size":100,"eTag":"\"e\"","file":{}})"));
    EXPECT_FALSE(put.response.IsError());
    EXPECT_EQ(put.response.info.name, "a.txt");
    EXPECT_EQ(put.response.info.size, 100);
    EXPECT_EQ(put.response.info.type, FT_FILE);
    ODPutDriveItemRequest cut("d/a.txt", ByteVector());
    // A 201 whose item description is cut short counts as an error, because the item's details
    // cannot be read from it.
    cut.OnResponse(Reply(201, R"({"id":"1","na)"));
    EXPECT_TRUE(cut.response.IsError());
}

TEST(ODTransferRequestsTest, TheDownloadLocationIsTheRedirectionsAddress) {
    const HttpRequest http = ODGetDriveItemLocationRequest("d/a.txt").BuildHttpRequest(Resolved());
    EXPECT_EQ(http.method, HTTP_GET);
    EXPECT_EQ(http.url.ToString(), "https://graph.example.net/v1.0/sites/site-1/drives/drive-1/root:/d%2Fa.txt:/content");
    EXPECT_EQ(Header(http, "Authorization"), "bearer tok");
    struct Case {
        int status;
        const char* location;
        bool error;
        const char* url;
    };
    // A usable Location is accepted with 200 as well as with 302. A relative address is refused,
    // and a 404 stays an error even when it brings a complete address. In every error case
    // downloadUrl is empty.
    const Case cases[] = {
        {302, kDownload, false, kDownload},
        {200, kDownload, false, kDownload},
        // No address to read from: nothing to follow.
        {302, nullptr, true, ""},
        {302, "/download.aspx", true, ""},
        {200, nullptr, true, ""},
        {404, kDownload, true, ""},
    };
    for (const Case& c : cases) {
        ODGetDriveItemLocationRequest location("d/a.txt");
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.location != nullptr) headers.emplace_back("Location", c.location);
        location.OnResponse(Reply(c.status, std::string(), headers));
        // The "-" stands in for a null location, since streaming a null char pointer is undefined
        // behavior.
        EXPECT_EQ(location.response.IsError(), c.error) << c.status << " " << (c.location ? c.location : "-");
        EXPECT_EQ(location.response.downloadUrl, c.url) << c.status;
    }
    ODGetDriveItemLocationRequest missing("d/a.txt");
    missing.OnResponse(Reply(404, R"({"error":{"code":"itemNotFound","message":"no"}})"));
    EXPECT_EQ(missing.response.error.system_error, 2);
}

TEST(ODTransferRequestsTest, ADownloadAsksForItsRangeAndTakesOnlyThatRange) {
    // A count of 0 asks for no particular range: no Range header is sent, and the start of 10 does
    // not appear in the request.
    const HttpRequest whole = ODDownloadRequest(kDownload, 10, 0).BuildHttpRequest(Resolved());
    EXPECT_EQ(whole.url.ToString(), kDownload);
    EXPECT_EQ(Header(whole, "Range"), "<none>");
    EXPECT_EQ(Header(whole, "Authorization"), "<none>");
    const HttpRequest ranged = ODDownloadRequest(kDownload, 10, 10).BuildHttpRequest(Resolved());
    // Both ends are inclusive: start 10 and count 10 end at 10 + 10 - 1 = 19.
    EXPECT_EQ(Header(ranged, "Range"), "bytes=10-19");
    EXPECT_EQ(Header(ranged, "Authorization"), "<none>");
    EXPECT_EQ(ranged.logUrl.find("tempauth"), std::string::npos) << ranged.logUrl;

    struct Case {
        int status;
        const char* contentRange;
        const char* body;
        bool error;
    };
    // The request asks for bytes 10 to 19. A shorter answer from the right start is accepted, as
    // 10-14 with five bytes shows, and so is an unknown total written as *. In 10-20 the eleven
    // bytes match their header but exceed the ten requested. The very long end does not fit in 64
    // bits and must fail instead of wrapping around.
    const Case cases[] = {
        {206, "bytes 10-19/100", "0123456789", false},
        {206, "bytes 10-19/*", "0123456789", false},
        {206, "bytes 10-14/100", "01234", false},
        {200, nullptr, "whole file", false},
        // Another range, a size that does not match, more than asked for,
        // no range at all or one that does not parse.
        {206, "bytes 0-9/100", "0123456789", true},
        {206, "bytes 10-19/100", "012345678", true},
        {206, "bytes 10-20/100", "0123456789a", true},
        {206, nullptr, "0123456789", true},
        {206, "bytes x-19/100", "0123456789", true},
        {206, "bytes 10-19", "0123456789", true},
        {206, "bytes 10-99999999999999999999999/100", "0123456789", true},
        {204, nullptr, "", true},
        {401, nullptr, "", true},
        {416, "bytes */100", "", true},
    };
    for (const Case& c : cases) {
        ODDownloadRequest download(kDownload, 10, 10);
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.contentRange != nullptr) headers.emplace_back("Content-Range", c.contentRange);
        download.OnResponse(Reply(c.status, c.body, headers));
        EXPECT_EQ(download.response.IsError(), c.error) << c.status << " " << (c.contentRange ? c.contentRange : "-");
        // Bytes are handed over only on success. A refused reply leaves them empty even when its
        // body held ten plausible characters.
        EXPECT_EQ(download.response.bytes, c.error ? ByteVector() : ByteVector(std::string(c.body))) << c.status;
        if (!c.error) {
            // The status is kept on success too, because it tells the two accepted kinds apart:
            // 206 bytes begin at the requested offset, while a 200 body begins at the start of the
            // file.
            EXPECT_EQ(download.response.error.http_status, c.status);
        }
    }
}

}  // namespace od_transfer_requests_test
