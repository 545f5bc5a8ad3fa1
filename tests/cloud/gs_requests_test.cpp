// The Google Storage request family without a server: what the base builds
// and signs (address, the two header forms, payload hash, range, query
// encoding, the signed-header list), what each request sends, and what it
// makes of replies: quoted ETags, metadata of both prefixes, pages of
// listings with a retry between them, and documents without their root.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "cloud/SigV4.h"
#include "cloud/gs/GSRequest.h"
#include "cloud/gs/requests/GSBucketRequests.h"
#include "cloud/gs/requests/GSListRequests.h"
#include "cloud/gs/requests/GSMultipartRequests.h"
#include "cloud/gs/requests/GSObjectRequests.h"
#include "errors/SyncErrors.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/string/StringHelpers.h"

namespace gs_requests_test {

// A fixed signing time keeps the date headers and the credential scope predictable. The HTTP and
// XML dates in the replies below name the same second, so parsed times can be compared with it
// too.
constexpr int64_t kNow = 1700000000;  // 20231114T221320Z

// Returns a fresh value on each call, so a test can change the bucket of its copy without touching
// the others. The port in the endpoint has to show up in both the URL and the Host header.
GSCredentials Media() {
    GSCredentials c;
    c.bucket = "media";
    c.project = "p1";
    c.endpoint = "gs.test:8443";
    c.authType = CloudAuthType::kAccessKey;
    c.accessId = Secrets::String("GOOG1ID");
    c.accessSecret = Secrets::String("secret");
    return c;
}

// Tests often pass *Reply(...) straight to OnResponse: the temporary lives until the end of that
// full expression, so it outlasts the call.
std::unique_ptr<HttpServerResponse> Reply(int status, const std::string& body = std::string()) {
    auto reply = std::make_unique<HttpServerResponse>(status, std::string());
    reply->body = ByteVector(body.data(), body.size());
    return reply;
}

std::string HeaderOf(const HttpRequest& request, const char* name) {
    const std::string* value = request.FindHeader(name);
    return value ? *value : "<none>";
}

std::string BodyOf(const HttpRequest& request) {
    // The length is passed explicitly because a body is raw bytes and need not end in a null
    // character.
    return std::string(reinterpret_cast<const char*>(request.body.data), request.body.length);
}

// A bare request of the base: its path, parameters and headers as given.
class BareRequest final : public GSRequest {
public:
    explicit BareRequest(std::string path, std::string prefix = std::string(kGSHeaderPrefix))
        : GSRequest(std::move(path)) {
        // The prefix has to be in place before a request is built, since it names the date and
        // hash headers and decides whether the project is sent.
        headerPrefix_ = std::move(prefix);
    }
    // Fills the base's range fields directly. A length of 0 stands for no range at all, whatever
    // the offset is.
    void SetRange(uint64_t offset, uint64_t length) {
        rangeOffset_ = offset;
        rangeLength_ = length;
    }
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override {
        // Signs with kNow instead of the clock, which is what lets the tests compare the date
        // header and the credential scope literally.
        return MakeSignedRequest(HTTP_GET, nullptr, 0, credentials, kNow);
    }
    // True means that the call is finished. The paged listings below return false to ask for
    // another request, built from their updated parameters.
    bool OnResponse(HttpServerResponse&) override { return true; }
};

// ---- Base

TEST(GSRequestBase, AddressesTheBucketAsVirtualHostAndEncodesThePath) {
    // '/', '~', '-', '.' and '_' pass unchanged, other bytes are escaped one by one, so the two
    // UTF-8 bytes of the umlaut become %C3%BC. A '%' turns into %25: a path is taken as plain
    // text, and one encoded beforehand would be encoded twice.
    struct Case {
        const char* path;
        const char* bucket;
        const char* url;
    } cases[] = {
        {"", "media", "https://media.gs.test:8443/"},
        {"a b/\xC3\xBC", "media", "https://media.gs.test:8443/a%20b/%C3%BC"},
        {"x~y/-._z", "media", "https://media.gs.test:8443/x~y/-._z"},
        {"q?#%+", "media", "https://media.gs.test:8443/q%3F%23%25%2B"},
        // The service itself: path style on the endpoint.
        {"", "", "https://gs.test:8443/"},
    };
    for (const Case& c : cases) {
        GSCredentials credentials = Media();
        credentials.bucket = c.bucket;
        const HttpRequest request = BareRequest(c.path).BuildHttpRequest(credentials);
        EXPECT_EQ(request.url.ToString(), c.url) << c.path;
        // Host has to agree with the URL, port included, as it is among the signed headers. An
        // empty bucket puts neither a name nor a dot in front of the endpoint.
        EXPECT_EQ(HeaderOf(request, "Host"), std::string(*c.bucket ? "media." : "") + "gs.test:8443");
    }
    EXPECT_EQ(GSRequestUrl("http", "127.0.0.1:9", "", ""), "http://127.0.0.1:9/");
}

TEST(GSRequestBase, TheHeaderPrefixNamesDateAndHashAndOnlyGoogleSendsTheProject) {
    const std::string emptyHash = Sha256Hex("", 0);
    // Pins the helper to the known SHA-256 of no bytes, so that the comparisons with emptyHash
    // below do not merely check the helper against itself.
    EXPECT_EQ(emptyHash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    struct Case {
        // Both arrays have to be filled completely: a shorter list would leave null pointers,
        // which the loops below would pass on as header names.
        const char* prefix;
        const char* present[3];
        const char* absent[4];
    } cases[] = {
        {"x-goog-", {"x-goog-date", "x-goog-project-id", "x-goog-content-sha256"},
         {"x-amz-date", "x-amz-content-sha256", "Content-Type", "Range"}},
        {"x-amz-", {"x-amz-date", "x-amz-content-sha256", "Content-Length"},
         {"x-goog-date", "x-goog-project-id", "x-goog-content-sha256", "Content-Type"}},
    };
    for (const Case& c : cases) {
        const HttpRequest request = BareRequest("o", c.prefix).BuildHttpRequest(Media());
        for (const char* name : c.present) EXPECT_NE(HeaderOf(request, name), "<none>") << c.prefix << name;
        for (const char* name : c.absent) EXPECT_EQ(HeaderOf(request, name), "<none>") << c.prefix << name;
        EXPECT_EQ(HeaderOf(request, (std::string(c.prefix) + "date").c_str()), "20231114T221320Z");
        EXPECT_EQ(HeaderOf(request, (std::string(c.prefix) + "content-sha256").c_str()), emptyHash);
        // A request without a body still states its length.
        EXPECT_EQ(HeaderOf(request, "Content-Length"), "0");
    }
    EXPECT_EQ(HeaderOf(BareRequest("o").BuildHttpRequest(Media()), "x-goog-project-id"), "p1");
}

TEST(GSRequestBase, RangeQueryAndSignedHeaders) {
    BareRequest ranged("o");
    // The end of a byte range is inclusive: 100 + 50 - 1 = 149.
    ranged.SetRange(100, 50);
    EXPECT_EQ(HeaderOf(ranged.BuildHttpRequest(Media()), "Range"), "bytes=100-149");
    BareRequest unranged("o");
    // With a length of 0 there is no last byte to name, so the header is left out although the
    // offset is 100.
    unranged.SetRange(100, 0);
    EXPECT_EQ(HeaderOf(unranged.BuildHttpRequest(Media()), "Range"), "<none>");

    // The last value of a name is the one sent and signed; '/' as %2F.
    BareRequest query("o");
    // The second "z" replaces the first, and the parameters are sent sorted by name, not in the
    // order of the calls. "flag" keeps its '=' despite the empty value.
    query.AddQueryParameter("z", "1");
    query.AddQueryParameter("a", "x/y");
    query.AddQueryParameter("z", "2");
    query.AddQueryParameter("flag", "");
    query.SetHeader("x-goog-meta-mode", "420");
    const HttpRequest request = query.BuildHttpRequest(Media());
    EXPECT_EQ(request.url.GetPathAndQuery(), "/o?a=x%2Fy&flag=&z=2");
    // The canonical request must contain the same query text as the URL. If the two differed in
    // order or escaping, the server would compute another signature and refuse the request.
    const std::string canonical = SigV4CanonicalRequest(request, Sha256Hex("", 0), nullptr);
    EXPECT_NE(canonical.find("\na=x%2Fy&flag=&z=2\n"), std::string::npos) << canonical;
    query.RemoveQueryParameter("z");
    // Building does not use up the request: after a parameter is removed, the same object builds
    // the shorter query.
    EXPECT_EQ(query.BuildHttpRequest(Media()).url.GetPathAndQuery(), "/o?a=x%2Fy&flag=");

    // Every header the request holds, lower case and sorted; never
    // Authorization.
    BareRequest all("o");
    all.SetRange(0, 10);
    all.SetHeader("X-Goog-Meta-B", "b");
    const HttpRequest built = all.BuildHttpRequest(Media());
    std::vector<std::string> names;
    // The expected list is derived from the headers actually sent, so a header that goes out
    // unsigned makes the comparison fail.
    for (const HttpHeaderMap::Field& field : built.headers) {
        std::string name = field.name;
        // The lambda takes an unsigned char because std::tolower is undefined for negative values
        // other than EOF.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // Authorization carries the signature and cannot be part of what is signed.
        if (name != "authorization") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string expected;
    for (const std::string& name : names) expected += (expected.empty() ? "" : ";") + name;
    // Guards the derived list itself: a header missing from both the request and the list would
    // otherwise go unnoticed. Names sorting before "host", such as content-length, may precede
    // this stretch.
    EXPECT_NE(expected.find("host;range;x-goog-content-sha256;x-goog-date;x-goog-meta-b;x-goog-project-id"),
              std::string::npos);
    const std::string authorization = HeaderOf(built, "Authorization");
    // rfind with position 0 tests for a prefix. The comparison stops after "Signature=", so the
    // scope and the header list are pinned but the signature's own value is not.
    EXPECT_EQ(authorization.rfind("AWS4-HMAC-SHA256 Credential=GOOG1ID/20231114/nowhere-1/s3/aws4_request, "
                                  "SignedHeaders=" + expected + ", Signature=",
                                  0),
              0u)
        << authorization;
}

// ---- Objects

TEST(GSObjectRequests, WhatEachSendsAndItsQuotedETags) {
    GSGetObjectRequest get("dir/f", 5, 10);
    const HttpRequest getHttp = get.BuildHttpRequest(Media());
    EXPECT_EQ(getHttp.method, HTTP_GET);
    // Ten bytes from offset 5 end at 5 + 10 - 1 = 14; without the two numbers the whole object is
    // asked for.
    EXPECT_EQ(HeaderOf(getHttp, "Range"), "bytes=5-14");
    EXPECT_EQ(HeaderOf(GSGetObjectRequest("dir/f").BuildHttpRequest(Media()), "Range"), "<none>");
    auto body = Reply(404, "<Error><Code>NoSuchKey</Code></Error>");
    get.OnResponse(*body);
    // A 404 is reported as system_error 2 here as well as by the two HEAD requests further down.
    // The reply's body is still kept in data.
    EXPECT_EQ(get.response.error.system_error, 2);
    EXPECT_EQ(std::string(get.response.data.begin(), get.response.data.end()), "<Error><Code>NoSuchKey</Code></Error>");

    const std::string text = "bytes";
    GSPutObjectRequest put("dir/f", ByteVector(text.data(), text.size()), {{"mode", "420"}, {"un", "a\r\nb"}});
    const HttpRequest putHttp = put.BuildHttpRequest(Media());
    EXPECT_EQ(putHttp.method, HTTP_PUT);
    EXPECT_EQ(BodyOf(putHttp), text);
    // The upload uses the x-amz- form of the headers, which is why the project header is absent
    // below.
    EXPECT_EQ(HeaderOf(putHttp, "x-amz-meta-mode"), "420");
    // No header is broken by a value.
    EXPECT_EQ(HeaderOf(putHttp, "x-amz-meta-un"), "a%0D%0Ab");
    EXPECT_EQ(HeaderOf(putHttp, "x-goog-project-id"), "<none>");
    EXPECT_EQ(HeaderOf(putHttp, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(HeaderOf(putHttp, "x-amz-content-sha256"), Sha256Hex(text.data(), text.size()));
    // A second build has to yield the same body, because a repeated attempt builds the request
    // again from the same object.
    EXPECT_EQ(BodyOf(put.BuildHttpRequest(Media())), text);
    // The header's value includes the quotes; the response holds the bare tag.
    auto quoted = Reply(200);
    quoted->headers.Set("ETag", "\"abc\"");
    put.OnResponse(*quoted);
    EXPECT_EQ(put.response.etag, "abc");

    GSHeadObjectRequest head("dir/f");
    EXPECT_EQ(head.BuildHttpRequest(Media()).method, HTTP_HEAD);
    auto headers = Reply(200);
    headers->headers.Set("ETag", "\"e1\"");
    headers->headers.Set("Content-Type", "application/directory");
    headers->headers.Set("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
    headers->headers.Set("x-goog-meta-mode", "33188");
    headers->headers.Set("x-amz-meta-mtime", "86400");
    // A name that consists of the prefix alone has no key and is dropped. The
    // stored-content-length header shares "x-goog-" but not "meta-", so it does not count as
    // metadata either.
    headers->headers.Set("x-goog-meta-", "nothing");
    headers->headers.Set("x-goog-stored-content-length", "7");
    headers->contentLength = 7;
    head.OnResponse(*headers);
    EXPECT_EQ(head.response.etag, "e1");
    EXPECT_EQ(head.response.contentType, "application/directory");
    EXPECT_EQ(head.response.lastModified, kNow);
    EXPECT_EQ(head.response.size, 7u);
    // Comparing vectors checks the order as well: the keys appear as their headers were set,
    // whichever of the two prefixes they had.
    const std::vector<std::pair<std::string, std::string>> metadata = {{"mode", "33188"}, {"mtime", "86400"}};
    EXPECT_EQ(head.response.metadata, metadata);
    GSHeadObjectRequest missing("gone");
    missing.OnResponse(*Reply(404));
    EXPECT_EQ(missing.response.error.system_error, 2);
    // -1 marks an unknown time, since 0 would be a valid one.
    EXPECT_EQ(missing.response.lastModified, -1);

    EXPECT_EQ(GSDeleteObjectRequest("dir/f").BuildHttpRequest(Media()).method, HTTP_DELETE);
}

TEST(GSObjectRequests, TheCopyFormsAndTheirReplies) {
    // The requests are held by pointer so that each row can use a different constructor form.
    // Passing a map, even an empty one, means REPLACE; without a map no directive is sent and the
    // source's metadata stays. A time of -1 sets no condition.
    struct Case {
        const char* name;
        std::unique_ptr<GSCopyObjectRequest> copy;
        const char* directive;
        const char* meta;
        const char* since;
    } cases[] = {
        {"source's metadata", std::make_unique<GSCopyObjectRequest>("to", "from dir/f"), "<none>", "<none>", "<none>"},
        {"empty map", std::make_unique<GSCopyObjectRequest>("to", "from dir/f", GSMetadata()), "REPLACE", "<none>",
         "<none>"},
        {"new map", std::make_unique<GSCopyObjectRequest>("to", "from dir/f", GSMetadata{{"mode", "1"}}), "REPLACE",
         "1", "<none>"},
        {"no time", std::make_unique<GSCopyObjectRequest>("to", "from dir/f", GSMetadata{{"mode", "1"}}, -1),
         "REPLACE", "1", "<none>"},
        {"unmodified since", std::make_unique<GSCopyObjectRequest>("to", "from dir/f", GSMetadata(), kNow), "REPLACE",
         "<none>", "Tue, 14 Nov 2023 22:13:20 GMT"},
    };
    for (const Case& c : cases) {
        const HttpRequest http = c.copy->BuildHttpRequest(Media());
        EXPECT_EQ(http.method, HTTP_PUT) << c.name;
        // The source is written as '/', the bucket of the credentials, '/' and the encoded key. It
        // is therefore complete only when the request is built, not when it is constructed.
        EXPECT_EQ(HeaderOf(http, "x-amz-copy-source"), "/media/from%20dir/f") << c.name;
        EXPECT_EQ(HeaderOf(http, "x-amz-metadata-directive"), c.directive) << c.name;
        EXPECT_EQ(HeaderOf(http, "x-amz-meta-mode"), c.meta) << c.name;
        EXPECT_EQ(HeaderOf(http, "x-amz-copy-source-if-unmodified-since"), c.since) << c.name;
        EXPECT_NE(HeaderOf(http, "x-amz-date"), "<none>") << c.name;
        EXPECT_EQ(HeaderOf(http, "x-goog-project-id"), "<none>") << c.name;
    }
    // The same object takes three replies in turn, so each OnResponse has to replace the former
    // result. The empty etag at the end shows that "c1" does not outlive a later failure.
    GSCopyObjectRequest copy("to", "from");
    copy.OnResponse(*Reply(200, "<CopyObjectResult><LastModified>2023-11-14T22:13:20.500Z</LastModified>"
                                "<ETag>\"c1\"</ETag></CopyObjectResult>"));
    EXPECT_FALSE(copy.response.IsError());
    EXPECT_EQ(copy.response.etag, "c1");
    // The fraction .500 is dropped, not rounded, leaving whole seconds.
    EXPECT_EQ(copy.response.lastModified, kNow);
    // A 200 with an error document, or with nothing readable, is no copy.
    copy.OnResponse(*Reply(200, "<Error><Code>InternalError</Code><Message>later</Message></Error>"));
    EXPECT_TRUE(copy.response.IsError());
    EXPECT_EQ(copy.response.providerError, "InternalError");
    copy.OnResponse(*Reply(200, "<Other/>"));
    // A readable document with the wrong root counts as an incomplete body: success is claimed
    // only with the expected result element.
    EXPECT_EQ(copy.response.error.code, SE_HTTP_CLIENT_INCOMPLETE_BODY);
    EXPECT_EQ(copy.response.etag, "");
}

// ---- Listings

std::string Page(const std::string& contents, bool truncated, const std::string& next) {
    // The contents are inserted as raw XML, so a caller can pass objects, common prefixes or both.
    // An empty next leaves the token element out entirely, which the test of endless listings
    // relies on.
    return "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + contents +
           "<IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>" +
           (next.empty() ? "" : "<NextContinuationToken>" + next + "</NextContinuationToken>") +
           "</ListBucketResult>";
}

// The quotes are written as entities, so they must be decoded before they can be stripped. The
// fraction .999 would move the time to the next second if it were rounded. The key is not escaped,
// so callers must avoid markup characters.
std::string Object(const std::string& key) {
    return "<Contents><Key>" + key + "</Key><LastModified>2023-11-14T22:13:20.999Z</LastModified>"
           "<ETag>&quot;" + key + "-tag&quot;</ETag><Size>12</Size></Contents>";
}

TEST(GSListObjects, ParametersOfTheListing) {
    // A page size of 1000 is not sent, and neither is -1, while 16 and 999 are. The prefix is sent
    // even when empty; an empty delimiter or token is left out. The names appear sorted because
    // the query is signed in that order.
    struct Case {
        const char* prefix;
        int32_t maxKeys;
        const char* delimiter;
        const char* token;
        const char* query;
    } cases[] = {
        {"a/", 1000, "/", "", "/?delimiter=%2F&list-type=2&prefix=a%2F"},
        {"a/", 16, "/", "", "/?delimiter=%2F&list-type=2&max-keys=16&prefix=a%2F"},
        {"", -1, "", "", "/?list-type=2&prefix="},
        {"", 999, "", "t/1", "/?continuation-token=t%2F1&list-type=2&max-keys=999&prefix="},
    };
    for (const Case& c : cases) {
        GSListObjectsRequest list(c.prefix, c.maxKeys, c.delimiter, c.token);
        const HttpRequest http = list.BuildHttpRequest(Media());
        EXPECT_EQ(http.url.GetPathAndQuery(), c.query);
        EXPECT_EQ(http.url.GetHost(), "media.gs.test");
        EXPECT_FALSE(http.logEnabled);
    }
}

TEST(GSListObjectsDeathTest, PageSizesOutOfRangeAreRefused) {
    // Valid sizes are -1 and 1 to 1000, and the constructor ends the process for others; -2 shows
    // that not every negative number means "all pages". The empty pattern accepts whatever message
    // is printed.
    for (const int32_t maxKeys : {0, 1001, -2}) EXPECT_DEATH(GSListObjectsRequest("", maxKeys, "", ""), "") << maxKeys;
}

TEST(GSListObjects, EntriesPrefixesAndPages) {
    // One page of sixteen: the call ends with the next token.
    GSListObjectsRequest one("a/", 16, "/", "");
    // With an explicit page size the call is finished after one reply, even though the page is
    // truncated. Going on is left to the caller, who gets the token in the response.
    EXPECT_TRUE(one.OnResponse(*Reply(200, Page(Object("a/x") + "<CommonPrefixes><Prefix>a/b/</Prefix>"
                                                 "</CommonPrefixes>", true, "T1"))));
    ASSERT_EQ(one.response.entries.size(), 2u);
    EXPECT_EQ(one.response.entries[0].name, "a/x");
    EXPECT_EQ(one.response.entries[0].etag, "a/x-tag");
    EXPECT_EQ(one.response.entries[0].lastModified, kNow);
    EXPECT_EQ(one.response.entries[0].size, 12u);
    // With a delimiter the prefix "a/b/" loses its trailing '/' and is listed like an object's
    // name. It has no ETag and no time, hence the empty tag and -1.
    EXPECT_EQ(one.response.entries[1].name, "a/b");
    EXPECT_EQ(one.response.entries[1].etag, "");
    EXPECT_EQ(one.response.entries[1].lastModified, -1);
    EXPECT_EQ(one.response.nextContinuationToken, "T1");
    // Without a delimiter the prefix stays whole.
    GSListObjectsRequest whole("a/", 16, "", "");
    whole.OnResponse(*Reply(200, Page("<CommonPrefixes><Prefix>a/b/</Prefix></CommonPrefixes>", false, "")));
    EXPECT_EQ(whole.response.entries.at(0).name, "a/b/");

    // -1 gathers the pages; a repeated attempt keeps the caller's token and
    // drops the tokens and entries it added.
    GSListObjectsRequest all("", -1, "", "START");
    // The first round breaks off on its third page and the second runs to the end on the same
    // object, so whatever the first left behind would show up in the second.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        if (attempt > 0) all.Reset();
        // After Reset the query must hold START again and not T2, the last token of the failed
        // round; otherwise the retry would skip the first pages.
        EXPECT_EQ(all.BuildHttpRequest(Media()).url.GetPathAndQuery(), "/?continuation-token=START&list-type=2&prefix=");
        EXPECT_FALSE(all.OnResponse(*Reply(200, Page(Object("p1"), true, "T1"))));
        EXPECT_EQ(all.BuildHttpRequest(Media()).url.GetPathAndQuery(), "/?continuation-token=T1&list-type=2&prefix=");
        EXPECT_FALSE(all.OnResponse(*Reply(200, Page(Object("p2"), true, "T2"))));
        // The parameters are list-type, prefix and one continuation-token: each page's token
        // replaces the one before instead of being added to it.
        EXPECT_EQ(all.GetQueryParameters().size(), 3u);
        if (attempt == 0) {
            // The third page fails: the connection tries again.
            EXPECT_TRUE(all.OnResponse(*Reply(503)));
            // Entries of the earlier pages are dropped on failure, so that a partial listing
            // cannot be taken for a complete one.
            EXPECT_TRUE(all.response.entries.empty());
            continue;
        }
        EXPECT_TRUE(all.OnResponse(*Reply(200, Page(Object("p3"), false, ""))));
    }
    std::vector<std::string> names;
    for (const GSObjectEntry& entry : all.response.entries) names.push_back(entry.name);
    // Each name appears once and in page order. Entries kept from the first round would appear
    // here as duplicates.
    EXPECT_EQ(names, (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_FALSE(all.response.IsError());

    // A truncated page whose token is missing or comes again fails: the same
    // page would come back for ever.
    for (const char* next : {"", "T1", "START"}) {
        // The three cases are no token, the token just used, and the caller's own from two
        // requests back. The last one shows that comparing with the previous token alone would not
        // be enough to notice a loop.
        GSListObjectsRequest looping("", -1, "", "START");
        ASSERT_FALSE(looping.OnResponse(*Reply(200, Page(Object("p1"), true, "T1"))));
        EXPECT_TRUE(looping.OnResponse(*Reply(200, Page(Object("p2"), true, next)))) << next;
        EXPECT_TRUE(looping.response.IsError()) << next;
        EXPECT_TRUE(looping.response.entries.empty()) << next;
    }
    // No root: an incomplete body, never an empty folder.
    GSListObjectsRequest rootless("", 16, "", "");
    EXPECT_TRUE(rootless.OnResponse(*Reply(200, "<Other/>")));
    EXPECT_EQ(rootless.response.error.code, SE_HTTP_CLIENT_INCOMPLETE_BODY);
    // Text that is no XML at all has to fail like a wrong root. The object was used before, so an
    // error must also be reported on a second reply.
    EXPECT_TRUE(rootless.OnResponse(*Reply(200, "not xml <")));
    EXPECT_TRUE(rootless.response.IsError());
}

TEST(GSListBuckets, NamesAndAReplyWithoutItsRoot) {
    GSListBucketsRequest list;
    GSCredentials service = Media();
    // Buckets are listed on the service itself, so the bucket has to be empty for the URL to be
    // the bare endpoint.
    service.bucket.clear();
    EXPECT_EQ(list.BuildHttpRequest(service).url.ToString(), "https://gs.test:8443/");
    EXPECT_TRUE(list.OnResponse(*Reply(200, "<ListAllMyBucketsResult><Buckets><Bucket><Name>a</Name></Bucket>"
                                            "<Bucket><Name>b</Name></Bucket></Buckets></ListAllMyBucketsResult>")));
    EXPECT_EQ(list.response.names, (std::vector<std::string>{"a", "b"}));
    // The root alone is a valid reply for an account without buckets: no error and no names. The
    // next reply has names but no root and is refused, which keeps "none" and "unreadable" apart.
    list.OnResponse(*Reply(200, "<ListAllMyBucketsResult/>"));
    EXPECT_FALSE(list.response.IsError());
    EXPECT_TRUE(list.response.names.empty());
    list.OnResponse(*Reply(200, "<Buckets><Bucket><Name>a</Name></Bucket></Buckets>"));
    EXPECT_EQ(list.response.error.code, SE_HTTP_CLIENT_INCOMPLETE_BODY);
    // The message names both the missing element and the request class, so changing either name
    // changes this text.
    EXPECT_EQ(list.response.error.message, "ListAllMyBucketsResult is missing from GSListBucketsRequest response");
    EXPECT_TRUE(list.response.names.empty());
}

TEST(GSBucketRequests, VerbsOnTheBucketRoot) {
    EXPECT_EQ(GSCreateBucketRequest().BuildHttpRequest(Media()).method, HTTP_PUT);
    EXPECT_EQ(GSDeleteBucketRequest().BuildHttpRequest(Media()).method, HTTP_DELETE);
    GSHeadBucketRequest head;
    const HttpRequest http = head.BuildHttpRequest(Media());
    EXPECT_EQ(http.method, HTTP_HEAD);
    EXPECT_EQ(http.url.ToString(), "https://media.gs.test:8443/");
    // Bucket requests use the x-goog- form, in which the project is sent, unlike the object upload
    // and copy above.
    EXPECT_EQ(HeaderOf(http, "x-goog-project-id"), "p1");
    auto reply = Reply(404);
    reply->headers.Set("Server", "front");
    head.OnResponse(*reply);
    EXPECT_EQ(head.response.server, "front");
    EXPECT_EQ(head.response.error.system_error, 2);
}

// ---- Multipart and compose

TEST(GSMultipart, PartsTheirETagsAndTheCompletionOrder) {
    const std::string bytes = "part three";
    GSUploadPartRequest part("big file", 3, "U", ByteVector(bytes.data(), bytes.size()));
    const HttpRequest http = part.BuildHttpRequest(Media());
    EXPECT_EQ(http.method, HTTP_PUT);
    // Part number and upload id travel in the query while the key stays in the path, where its
    // space is encoded.
    EXPECT_EQ(http.url.GetPathAndQuery(), "/big%20file?partNumber=3&uploadId=U");
    EXPECT_EQ(HeaderOf(http, "x-goog-project-id"), "p1");
    EXPECT_EQ(BodyOf(http), bytes);
    // Quotes are removed only as a pair with something between them: "\"a\"" gives a, whereas a
    // lone opening quote or an empty pair is left as received.
    const struct {
        const char* header;
        const char* etag;
    } etags[] = {{"\"abc\"", "abc"}, {"\"\"", "\"\""}, {"\"a\"", "a"}, {"\"a", "\"a"}, {"abc", "abc"}};
    for (const auto& c : etags) {
        auto reply = Reply(200);
        reply->headers.Set("ETag", c.header);
        part.OnResponse(*reply);
        EXPECT_EQ(part.response.part.etag, c.etag) << c.header;
        // Number and size are not in the reply; they come from the request, so the resulting part
        // can be handed on to the completion as it is.
        EXPECT_EQ(part.response.part.number, 3);
        EXPECT_EQ(part.response.part.size, bytes.size());
    }
    part.OnResponse(*Reply(500));
    // After a failure the part is cleared, so the number 3 and the tag of the previous reply are
    // not mistaken for an uploaded part.
    EXPECT_EQ(part.response.part.number, 0);
    EXPECT_EQ(part.response.part.etag, "");

    // Tags are written into the document as given: a quoted one keeps its quotes, escaped as
    // entities, and a bare one gets none added.
    GSCompleteMultipartUploadRequest complete("big file", "U", {{1, 5, "\"A\""}, {2, 3, "B"}});
    const HttpRequest done = complete.BuildHttpRequest(Media());
    EXPECT_EQ(done.method, HTTP_POST);
    EXPECT_EQ(done.url.GetPathAndQuery(), "/big%20file?uploadId=U");
    const std::string document = BodyOf(done);
    EXPECT_EQ(document, complete.PartListDocument());
    const size_t one = document.find("<PartNumber>1</PartNumber>");
    const size_t a = document.find("<ETag>&quot;A&quot;</ETag>");
    const size_t two = document.find("<PartNumber>2</PartNumber>");
    const size_t b = document.find("<ETag>B</ETag>");
    // The positions must be known to exist before they are compared. npos is the largest value, so
    // a missing last tag would otherwise satisfy two < b.
    ASSERT_TRUE(one != std::string::npos && a != std::string::npos && two != std::string::npos &&
                b != std::string::npos)
        << document;
    EXPECT_TRUE(one < a && a < two && two < b) << document;
    EXPECT_EQ(document.rfind("<CompleteMultipartUpload>", 0), 0u) << document;
    complete.OnResponse(*Reply(200, "<CompleteMultipartUploadResult><Key>big file</Key><ETag>\"x-2\"</ETag>"
                                    "</CompleteMultipartUploadResult>"));
    // The completed object's tag keeps its quotes, unlike the tag of a single part or a plain
    // upload.
    EXPECT_EQ(complete.response.etag, "\"x-2\"");
    EXPECT_EQ(complete.response.key, "big file");
    // Completion can also answer 200 with an error document, so the status alone does not decide
    // success.
    complete.OnResponse(*Reply(200, "<Error><Code>InvalidPart</Code><Message>no</Message></Error>"));
    EXPECT_TRUE(complete.response.IsError());
    EXPECT_EQ(complete.response.providerError, "InvalidPart");

    GSInitMultipartUploadRequest init("big file");
    const HttpRequest started = init.BuildHttpRequest(Media());
    EXPECT_EQ(started.method, HTTP_POST);
    // "uploads" is a bare flag but is sent with its '=', the same text that is used for signing.
    EXPECT_EQ(started.url.GetPathAndQuery(), "/big%20file?uploads=");
    init.OnResponse(*Reply(200, "<InitiateMultipartUploadResult><UploadId>U-1</UploadId>"
                                "</InitiateMultipartUploadResult>"));
    EXPECT_EQ(init.response.uploadId, "U-1");
    // An upload without its id could be neither completed nor aborted.
    init.OnResponse(*Reply(200, "<InitiateMultipartUploadResult></InitiateMultipartUploadResult>"));
    // The id U-1 of the earlier reply must not survive, or the caller would go on with an upload
    // this reply did not start.
    EXPECT_EQ(init.response.uploadId, "");
    EXPECT_EQ(init.response.error.code, SE_HTTP_CLIENT_INCOMPLETE_BODY);

    GSAbortMultipartUploadRequest abort("big file", "U");
    EXPECT_EQ(abort.BuildHttpRequest(Media()).method, HTTP_DELETE);
    // Aborting uses the same address as completing; the method alone tells them apart.
    EXPECT_EQ(abort.BuildHttpRequest(Media()).url.GetPathAndQuery(), "/big%20file?uploadId=U");
}

// Builds a page with parts first to first + count - 1, each of size n * 10. PartsPage(3, 2, true,
// 4) holds parts 3 and 4 with sizes 30 and 40 and the marker 4. A next of 0 leaves the marker out.
std::string PartsPage(int first, int count, bool truncated, int next) {
    std::string page = "<ListPartsResult>";
    for (int n = first; n < first + count; ++n)
        page += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"e" + std::to_string(n) +
                "\"</ETag><Size>" + std::to_string(n * 10) + "</Size></Part>";
    page += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    if (next != 0) page += "<NextPartNumberMarker>" + std::to_string(next) + "</NextPartNumberMarker>";
    return page + "</ListPartsResult>";
}

TEST(GSMultipart, PartsOverThreePagesAndARetryFromTheFirst) {
    GSListPartsRequest list("big", "U");
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        if (attempt > 0) list.Reset();
        // In the second round this shows that Reset removed the marker 2 of the failed round; with
        // it left in, parts 1 and 2 would be missing from the result.
        EXPECT_EQ(list.BuildHttpRequest(Media()).url.GetPathAndQuery(), "/big?uploadId=U");
        EXPECT_FALSE(list.OnResponse(*Reply(200, PartsPage(1, 2, true, 2))));
        EXPECT_EQ(list.BuildHttpRequest(Media()).url.GetPathAndQuery(), "/big?part-number-marker=2&uploadId=U");
        if (attempt == 0) {
            EXPECT_TRUE(list.OnResponse(*Reply(500)));
            // As with object listings, the parts already gathered are dropped when a later page
            // fails.
            EXPECT_TRUE(list.response.parts.empty());
            continue;
        }
        EXPECT_FALSE(list.OnResponse(*Reply(200, PartsPage(3, 2, true, 4))));
        // Just uploadId and one marker: 4 has replaced 2.
        EXPECT_EQ(list.GetQueryParameters().size(), 2u);
        EXPECT_EQ(list.BuildHttpRequest(Media()).url.GetPathAndQuery(), "/big?part-number-marker=4&uploadId=U");
        EXPECT_TRUE(list.OnResponse(*Reply(200, PartsPage(5, 1, false, 0))));
    }
    ASSERT_EQ(list.response.parts.size(), 5u);
    for (int n = 1; n <= 5; ++n) {
        // Parts are numbered from 1 and the vector from 0, hence n - 1. The tags keep their quotes
        // in this listing.
        EXPECT_EQ(list.response.parts[n - 1].number, n);
        EXPECT_EQ(list.response.parts[n - 1].size, static_cast<uint64_t>(n * 10));
        EXPECT_EQ(list.response.parts[n - 1].etag, "\"e" + std::to_string(n) + "\"");
    }
    // A marker that does not move on ends the listing with an error.
    GSListPartsRequest stuck("big", "U");
    // The first page moves the marker from none to 1 and is accepted. The second names 1 again, so
    // asking once more would bring the same page.
    EXPECT_FALSE(stuck.OnResponse(*Reply(200, PartsPage(1, 1, true, 1))));
    EXPECT_TRUE(stuck.OnResponse(*Reply(200, PartsPage(1, 1, true, 1))));
    EXPECT_TRUE(stuck.response.IsError());

    GSListMultipartUploadsRequest uploads("dir/");
    EXPECT_EQ(uploads.BuildHttpRequest(Media()).url.GetPathAndQuery(), "/?prefix=dir%2F&uploads=");
    EXPECT_EQ(GSListMultipartUploadsRequest("").BuildHttpRequest(Media()).url.GetPathAndQuery(), "/?prefix=&uploads=");
    // Uploads are continued by two markers, key and upload id, since one key can have several
    // unfinished uploads. Both have to appear in the next query.
    EXPECT_FALSE(uploads.OnResponse(*Reply(200, "<ListMultipartUploadsResult><Upload><Key>dir/a</Key><UploadId>1"
                                                "</UploadId><Initiated>then</Initiated></Upload><IsTruncated>true"
                                                "</IsTruncated><NextKeyMarker>dir/a</NextKeyMarker>"
                                                "<NextUploadIdMarker>1</NextUploadIdMarker>"
                                                "</ListMultipartUploadsResult>")));
    EXPECT_EQ(uploads.BuildHttpRequest(Media()).url.GetPathAndQuery(),
              "/?key-marker=dir%2Fa&prefix=dir%2F&upload-id-marker=1&uploads=");
    EXPECT_TRUE(uploads.OnResponse(*Reply(200, "<ListMultipartUploadsResult><Upload><Key>dir/b</Key><UploadId>2"
                                               "</UploadId></Upload><IsTruncated>false</IsTruncated>"
                                               "</ListMultipartUploadsResult>")));
    ASSERT_EQ(uploads.response.uploads.size(), 2u);
    // The start time is kept as the text received, without being parsed, so even "then" passes
    // through.
    EXPECT_EQ(uploads.response.uploads[0].initiated, "then");
    EXPECT_EQ(uploads.response.uploads[1].uploadId, "2");
    uploads.Reset();
    EXPECT_TRUE(uploads.response.uploads.empty());
    // Reset clears both markers along with the uploads but keeps the prefix the request was made
    // with.
    EXPECT_EQ(uploads.BuildHttpRequest(Media()).url.GetPathAndQuery(), "/?prefix=dir%2F&uploads=");
}

TEST(GSCompose, ThirtyTwoSourcesAndTheirCount) {
    std::vector<std::string> sources;
    // 32 is the largest number accepted; the death test below uses 33. The first name carries
    // markup characters to show that names are escaped in the document.
    for (int i = 0; i < 32; ++i) sources.push_back("p/" + std::to_string(i) + (i == 0 ? " <&>" : ""));
    GSComposeObjectsRequest compose("joined", std::move(sources));
    const HttpRequest http = compose.BuildHttpRequest(Media());
    EXPECT_EQ(http.method, HTTP_PUT);
    EXPECT_EQ(http.url.GetPathAndQuery(), "/joined?compose=");
    const std::string document = BodyOf(http);
    EXPECT_EQ(document.rfind("<ComposeRequest>", 0), 0u) << document;
    // The line break and tabs belong to the expected text, so a change in the document's
    // indentation fails here too.
    EXPECT_NE(document.find("<Component>\n\t\t<Name>p/0 &lt;&amp;&gt;</Name>"), std::string::npos) << document;
    size_t count = 0;
    // Each search starts one past the last hit; starting at the hit itself would find it again for
    // ever.
    for (size_t at = document.find("<Component>"); at != std::string::npos; at = document.find("<Component>", at + 1))
        ++count;
    EXPECT_EQ(count, 32u);
    auto reply = Reply(200);
    reply->headers.Set("ETag", "\"c\"");
    reply->headers.Set("x-goog-component-count", "5");
    compose.OnResponse(*reply);
    EXPECT_EQ(compose.response.etag, "\"c\"");
    // The count is read from the reply's header and not from the number of sources: 5 is reported
    // although 32 were sent.
    EXPECT_EQ(compose.response.componentCount, 5);
    compose.OnResponse(*Reply(200));
    // Without the header the count is 0, which also shows that the 5 of the earlier reply has been
    // replaced.
    EXPECT_EQ(compose.response.componentCount, 0);
}

TEST(GSComposeDeathTest, MoreThanThirtyTwoSourcesAreRefused) {
    // The check is made in the constructor, so the process ends before a request could be built.
    EXPECT_DEATH(GSComposeObjectsRequest("joined", std::vector<std::string>(33, "p")), "");
}

}  // namespace gs_requests_test
