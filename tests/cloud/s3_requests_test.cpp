// The S3 request family without a server: what each request sends (method,
// key, parameters, headers, body) and what it makes of replies, the ones a
// service sends when things go wrong included: a 200 that carries an error
// document, a body cut short, a listing page whose marker does not move.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "cloud/SigV4.h"
#include "cloud/s3/requests/S3MultipartRequests.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "cloud/s3/requests/S3PartRequests.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"

namespace s3_requests_test {

// These credentials serve only to build and sign requests, as no test here opens a connection. The
// bucket name shows up again in the expected values: as the first path segment ("/photos/...") and
// as the first segment of a copy source ("photos/src%20dir/a%20b").
S3Credentials Loopback() {
    S3Credentials c;
    c.bucket = "photos";
    c.region = "eu-west-1";
    c.endpoint = "127.0.0.1:9000";
    c.proto = "http";
    c.authType = CloudAuthType::kAccessKey;
    c.accessId = Secrets::String("S3RVER");
    c.accessSecret = Secrets::String("S3RVER");
    return c;
}

// The reply starts without headers, and its contentLength is not touched here. A test that depends
// on either sets it on the returned object before handing it to OnResponse.
std::unique_ptr<HttpServerResponse> Reply(int status, const std::string& body = std::string()) {
    auto reply = std::make_unique<HttpServerResponse>(status, std::string());
    reply->body = ByteVector(body.data(), body.size());
    return reply;
}

std::string HeaderOf(const HttpRequest& request, const char* name) {
    const std::string* value = request.FindHeader(name);
    return value ? *value : "<none>";
}

// The length is passed on explicitly, so a body is compared in full even if it holds zero bytes.
std::string BodyOf(const HttpRequest& request) {
    return std::string(reinterpret_cast<const char*>(request.body.data), request.body.length);
}

// Sent with status 200, this has to end as a failure whose providerError is the text of the Code
// element, "InternalError".
constexpr char kErrorIn200[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code>"
    "<Message>We encountered an internal error. Please try again.</Message></Error>";

// ---- Part uploads ----

TEST(S3UploadPart, SendsThePartAndTrimsOnePairOfQuotes) {
    const std::string bytes = "part bytes";
    // The key holds a slash and a space and the upload id holds a slash, so the expected URL below
    // shows both encodings: a slash stays a separator in the path but becomes %2F in a query
    // value.
    S3UploadPartRequest put("dir/big file", 7, "up/1", ByteVector(bytes.data(), bytes.size()));
    const HttpRequest request = put.BuildHttpRequest(Loopback());
    EXPECT_EQ(request.method, HTTP_PUT);
    EXPECT_EQ(request.url.GetPathAndQuery(), "/photos/dir/big%20file?partNumber=7&uploadId=up%2F1");
    EXPECT_EQ(BodyOf(request), bytes);
    // The signed payload hash has to be that of exactly these bytes. A server that recomputes it
    // from the body would refuse the part otherwise.
    EXPECT_EQ(HeaderOf(request, "x-amz-content-sha256"), Sha256Hex(bytes.data(), bytes.size()));
    // A retry sends the same bytes again.
    EXPECT_EQ(BodyOf(put.BuildHttpRequest(Loopback())), bytes);

    // One enclosing pair of quotes is removed, and only when both are there and something lies
    // between them: "abc" in quotes gives abc, while a lone pair of quotes or a quote on one side
    // stays as it came.
    const struct {
        const char* header;
        const char* etag;
    } cases[] = {{"\"abc\"", "abc"}, {"\"\"", "\"\""}, {"\"a", "\"a"}, {"a\"", "a\""}, {"abc", "abc"}, {"", ""}};
    for (const auto& c : cases) {
        auto reply = Reply(200);
        // The last case has an empty header text, which here means no ETag header at all. The part
        // then counts as uploaded, with an empty etag.
        if (*c.header) reply->headers.Set("ETag", c.header);
        EXPECT_TRUE(put.OnResponse(*reply));
        EXPECT_FALSE(put.response.IsError());
        EXPECT_EQ(put.response.part.etag, c.etag) << c.header;
        // The reply tells neither number nor size, so both are filled in from the request: 7 as
        // given to the constructor, and the 10 bytes of its body.
        EXPECT_EQ(put.response.part.number, 7);
        EXPECT_EQ(put.response.part.size, bytes.size());
    }
    // The same request has just taken several good replies, so this also shows that a failure
    // wipes the part left by them: number falls from 7 back to 0, and the ETag sent along with the
    // 500 is not taken over.
    auto failed = Reply(500);
    failed->headers.Set("ETag", "\"x\"");
    put.OnResponse(*failed);
    EXPECT_TRUE(put.response.IsError());
    EXPECT_EQ(put.response.part.etag, "");
    EXPECT_EQ(put.response.part.number, 0);
}

TEST(S3UploadPartCopy, NamesSourceAndRangeAndNeedsItsResult) {
    // After the source key come offset 100, length 50 and the time condition in seconds since the
    // epoch. The range header names its last byte inclusively, so it ends at 100 + 50 - 1 = 149.
    S3UploadPartCopyRequest copy("dst", 2, "u1", "src dir/a b", 100, 50, 1369353600);
    const HttpRequest request = copy.BuildHttpRequest(Loopback());
    EXPECT_EQ(request.method, HTTP_PUT);
    // The source is written as bucket, slash, key. Spaces in the key are escaped, but its slashes
    // are not.
    EXPECT_EQ(HeaderOf(request, "x-amz-copy-source"), "photos/src%20dir/a%20b");
    EXPECT_EQ(HeaderOf(request, "x-amz-copy-source-range"), "bytes=100-149");
    EXPECT_EQ(HeaderOf(request, "x-amz-copy-source-if-unmodified-since"), "Fri, 24 May 2013 00:00:00 GMT");
    EXPECT_EQ(HeaderOf(request, "Content-Length"), "0");
    // Without the last argument there is no time condition, and the header has to be absent
    // altogether, not sent with an empty or zero date.
    EXPECT_EQ(S3UploadPartCopyRequest("d", 1, "u", "s", 0, 1).GetHeaders().count(
                  "x-amz-copy-source-if-unmodified-since"),
              0u);

    // Either of two root names is accepted, with or without a namespace, but the ETag is required:
    // without it the part could not be named when the upload is completed. In the first case the
    // &quot; entities are decoded before the quotes are trimmed, which leaves e1.
    const struct {
        const char* name;
        std::string body;
        bool error;
        const char* etag;
        const char* provider;
    } cases[] = {
        {"CopyPartResult", "<CopyPartResult><LastModified>2013-05-24T00:00:00.000Z</LastModified>"
                           "<ETag>&quot;e1&quot;</ETag></CopyPartResult>",
         false, "e1", ""},
        {"CopyObjectResult", "<CopyObjectResult><ETag>\"e2\"</ETag></CopyObjectResult>", false, "e2", ""},
        {"namespaced", "<CopyPartResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><ETag>e3</ETag>"
                       "</CopyPartResult>",
         false, "e3", ""},
        {"200 with an error document", kErrorIn200, true, "", "InternalError"},
        {"no ETag", "<CopyPartResult></CopyPartResult>", true, "", ""},
        {"other root", "<Unexpected><ETag>x</ETag></Unexpected>", true, "", ""},
        {"cut short", "<CopyPartResult><ETag>\"e", true, "", ""},
        {"empty", "", true, "", ""},
    };
    // One request object takes the replies in turn, so an etag or providerError that outlived its
    // reply would fail the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = Reply(200, c.body);
        // True means that the exchange is over, not that it went well; success is read from
        // IsError.
        EXPECT_TRUE(copy.OnResponse(*reply));
        EXPECT_EQ(copy.response.IsError(), c.error);
        EXPECT_EQ(copy.response.part.etag, c.etag);
        // Only a proper error document yields a provider code. The malformed replies leave it
        // empty and are still failures under the same general cloud error.
        EXPECT_EQ(copy.response.providerError, c.provider);
        if (c.error) {
            EXPECT_EQ(copy.response.error.code, SE_FS_CLOUD_ERROR);
        } else {
            // The size is the length asked for in the constructor, as the result document carries
            // none.
            EXPECT_EQ(copy.response.part.size, 50u);
        }
    }
}

// ---- Objects ----

TEST(S3GetObject, RangeAndErrorDocument) {
    S3GetObjectRequest whole("a");
    EXPECT_EQ(HeaderOf(whole.BuildHttpRequest(Loopback()), "Range"), "<none>");
    // The arguments are offset and length, as with the part copy. The one-argument form above asks
    // for the whole object and must send no Range header.
    S3GetObjectRequest ranged("a", 100, 50);
    const HttpRequest request = ranged.BuildHttpRequest(Loopback());
    EXPECT_EQ(request.method, HTTP_GET);
    EXPECT_EQ(HeaderOf(request, "Range"), "bytes=100-149");
    // Range has to be among the signed headers. Their names are in lower case, sorted and joined
    // by semicolons, so the search text ends with a semicolon and leaves open which names follow.
    EXPECT_NE(HeaderOf(request, "Authorization").find("SignedHeaders=content-length;host;range;"), std::string::npos);

    // The status decides the error (404 becomes ENOENT), while the body is still kept in data, so
    // a caller has to check the error before taking data for the object's content.
    auto missing = Reply(404, "<Error><Code>NoSuchKey</Code></Error>");
    ranged.OnResponse(*missing);
    EXPECT_EQ(ranged.response.error.system_error, ENOENT);
    EXPECT_EQ(ranged.response.error.http_status, 404);
    EXPECT_EQ(std::string(ranged.response.data.begin(), ranged.response.data.end()),
              "<Error><Code>NoSuchKey</Code></Error>");
}

TEST(S3HeadObject, HeadersMetadataAndTimes) {
    S3HeadObjectRequest head("k");
    EXPECT_EQ(head.BuildHttpRequest(Loopback()).method, HTTP_HEAD);
    auto reply = Reply(200);
    // A reply to HEAD has no body, so the size has to come from the announced length. Here the
    // body is empty and the expected size is 1234.
    reply->contentLength = 1234;
    reply->headers.Set("ETag", "\"9b2cf535f27731c974343645a3985328\"");
    reply->headers.Set("Content-Type", "application/directory");
    reply->headers.Set("Last-Modified", "Fri, 24 May 2013 00:00:00 GMT");
    reply->headers.Set("x-amz-meta-mode", "33188");
    // Of the four metadata headers set here, two are dropped: this one, which has no name after
    // the prefix, and the next, whose prefix is in upper case. The prefix is matched with regard
    // to case.
    reply->headers.Set("x-amz-meta-", "nameless");
    reply->headers.Set("X-AMZ-META-upper", "not ours");
    // Metadata values are percent-decoded on the way in, which brings back the two inner spaces
    // and the one at the end.
    reply->headers.Set("x-amz-meta-owner", "Jane%20%20Doe%20");
    head.OnResponse(*reply);
    EXPECT_FALSE(head.response.IsError());
    EXPECT_EQ(head.response.size, 1234u);
    EXPECT_EQ(head.response.etag, "9b2cf535f27731c974343645a3985328");
    EXPECT_EQ(head.response.contentType, "application/directory");
    EXPECT_EQ(head.response.lastModified, 1369353600);
    const std::vector<std::pair<std::string, std::string>> metadata = {{"mode", "33188"}, {"owner", "Jane  Doe "}};
    EXPECT_EQ(head.response.metadata, metadata);

    // A reply without these headers has to clear what the full reply before it left behind. A
    // missing date is told as -1, since 0 would be a valid time.
    auto bare = Reply(200);
    head.OnResponse(*bare);
    EXPECT_EQ(head.response.lastModified, -1);
    EXPECT_EQ(head.response.etag, "");
    EXPECT_TRUE(head.response.metadata.empty());

    // A date that cannot be read gives the same -1 as a missing one.
    auto unparsable = Reply(200);
    unparsable->headers.Set("Last-Modified", "yesterday");
    head.OnResponse(*unparsable);
    EXPECT_EQ(head.response.lastModified, -1);
}

TEST(S3PutObject, BodyMetadataAndETag) {
    S3PutObjectRequest empty("e", ByteVector());
    const HttpRequest none = empty.BuildHttpRequest(Loopback());
    EXPECT_EQ(none.method, HTTP_PUT);
    // An empty object still announces its length, so the server need not guess whether a body
    // follows.
    EXPECT_EQ(HeaderOf(none, "Content-Length"), "0");
    EXPECT_EQ(none.body.length, 0u);

    // A raw line break would end the header line early, so the value goes out as a%0Ab. The plain
    // digits of the other value pass unchanged.
    S3PutObjectRequest put("k", ByteVector(std::string("data")), {{"note", "a\nb"}, {"mode", "420"}});
    const HttpRequest first = put.BuildHttpRequest(Loopback());
    EXPECT_EQ(BodyOf(first), "data");
    // Building must not use up the data, because a retry builds the request anew from the same
    // object.
    EXPECT_EQ(BodyOf(put.BuildHttpRequest(Loopback())), "data");
    EXPECT_EQ(HeaderOf(first, "x-amz-meta-note"), "a%0Ab");
    EXPECT_EQ(HeaderOf(first, "x-amz-meta-mode"), "420");
    auto reply = Reply(200);
    reply->headers.Set("ETag", "\"tag\"");
    put.OnResponse(*reply);
    EXPECT_EQ(put.response.etag, "tag");
}

TEST(S3CopyObject, DirectiveConditionAndReply) {
    // Without new metadata no directive is sent, and S3 then carries the source's metadata over to
    // the copy.
    S3CopyObjectRequest keep("dst", "src dir/a b");
    const HttpRequest plain = keep.BuildHttpRequest(Loopback());
    EXPECT_EQ(HeaderOf(plain, "x-amz-copy-source"), "photos/src%20dir/a%20b");
    EXPECT_EQ(HeaderOf(plain, "x-amz-metadata-directive"), "<none>");
    EXPECT_EQ(HeaderOf(plain, "x-amz-copy-source-if-unmodified-since"), "<none>");

    // Given metadata needs the REPLACE directive, since S3 otherwise keeps the source's own. The
    // -1 stands for no time condition, matching the value lastModified has when it is unknown.
    S3CopyObjectRequest replace("dst", "src", {{"mode", "420"}}, -1);
    const HttpRequest replaced = replace.BuildHttpRequest(Loopback());
    EXPECT_EQ(HeaderOf(replaced, "x-amz-metadata-directive"), "REPLACE");
    EXPECT_EQ(HeaderOf(replaced, "x-amz-meta-mode"), "420");
    EXPECT_EQ(HeaderOf(replaced, "x-amz-copy-source-if-unmodified-since"), "<none>");
    S3CopyObjectRequest conditional("dst", "src", {}, 1369353600);
    EXPECT_EQ(HeaderOf(conditional.BuildHttpRequest(Loopback()), "x-amz-copy-source-if-unmodified-since"),
              "Fri, 24 May 2013 00:00:00 GMT");

    // Unlike a part copy, an object copy succeeds without an ETag or date: an empty
    // CopyObjectResult gives "" and -1. What makes it fail is a document that is broken, cut short
    // or of another kind.
    const struct {
        const char* name;
        std::string body;
        bool error;
        const char* etag;
        int64_t lastModified;
        const char* provider;
    } cases[] = {
        {"result", "<CopyObjectResult><LastModified>2013-05-24T00:00:00.000Z</LastModified>"
                   "<ETag>&quot;e1&quot;</ETag></CopyObjectResult>",
         false, "e1", 1369353600, ""},
        {"optional elements missing", "<CopyObjectResult/>", false, "", -1, ""},
        {"200 with an error document", kErrorIn200, true, "", -1, "InternalError"},
        {"cut short", "<CopyObjectResult><ETag>", true, "", -1, ""},
        {"not XML", "OK", true, "", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = Reply(200, c.body);
        replace.OnResponse(*reply);
        EXPECT_EQ(replace.response.IsError(), c.error);
        EXPECT_EQ(replace.response.etag, c.etag);
        EXPECT_EQ(replace.response.lastModified, c.lastModified);
        EXPECT_EQ(replace.response.providerError, c.provider);
    }
    // An error status is the response's own: the body is not read as a result.
    auto denied = Reply(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
    // The two results come from different places: EACCES from the status 403, the provider's code
    // from the document in the body.
    replace.OnResponse(*denied);
    EXPECT_EQ(replace.response.error.system_error, EACCES);
    EXPECT_EQ(replace.response.providerError, "AccessDenied");
}

TEST(S3DeleteObject, IsADelete) {
    S3DeleteObjectRequest remove("k");
    EXPECT_EQ(remove.BuildHttpRequest(Loopback()).method, HTTP_DELETE);
    // 204 is the usual answer to a delete and has no body, so an empty body must not count as an
    // error here.
    auto reply = Reply(204);
    remove.OnResponse(*reply);
    EXPECT_FALSE(remove.response.IsError());
}

// ---- Multipart ----

TEST(S3InitMultipartUpload, UploadsParameterAndUploadId) {
    S3InitMultipartUploadRequest init("big", {{"mode", "420"}});
    const HttpRequest request = init.BuildHttpRequest(Loopback());
    EXPECT_EQ(request.method, HTTP_POST);
    // A parameter without a value keeps its equals sign, which is the form that the signature is
    // computed over.
    EXPECT_EQ(request.url.GetPathAndQuery(), "/photos/big?uploads=");
    // An object's metadata is given when the upload starts; the later part uploads and the
    // completion have no argument for it in these tests.
    EXPECT_EQ(HeaderOf(request, "x-amz-meta-mode"), "420");
    auto ok = Reply(200, "<InitiateMultipartUploadResult><Bucket>photos</Bucket><Key>big</Key>"
                         "<UploadId>VXBsb2FkIElE</UploadId></InitiateMultipartUploadResult>");
    init.OnResponse(*ok);
    EXPECT_FALSE(init.response.IsError());
    EXPECT_EQ(init.response.uploadId, "VXBsb2FkIElE");
    // Each of these has to fail although the status is 200, because without an id no part can be
    // sent. The last one is cut off after a readable id "x", which must not be used; nor may the
    // id from the good reply above remain.
    for (const std::string& body : {std::string("<InitiateMultipartUploadResult/>"), std::string(kErrorIn200),
                                   std::string("<InitiateMultipartUploadResult><UploadId>x")}) {
        auto bad = Reply(200, body);
        init.OnResponse(*bad);
        EXPECT_TRUE(init.response.IsError()) << body;
        EXPECT_EQ(init.response.uploadId, "");
    }
}

TEST(S3CompleteMultipartUpload, PartListInOrderAndItsResult) {
    // A part is given as number, size and etag. The etags go out as they were given, quoted or
    // not: the quotes of the first are escaped to &quot;, and b stays bare.
    S3CompleteMultipartUploadRequest complete("big", "u1", {{1, 5, "\"a\""}, {2, 5, "b"}, {3, 1, "\"c\""}});
    const HttpRequest request = complete.BuildHttpRequest(Loopback());
    EXPECT_EQ(request.method, HTTP_POST);
    EXPECT_EQ(request.url.GetPathAndQuery(), "/photos/big?uploadId=u1");
    const std::string body = BodyOf(request);
    EXPECT_EQ(body.find("<?xml"), std::string::npos);
    EXPECT_EQ(body.find("xmlns"), std::string::npos);
    const size_t one = body.find("<PartNumber>1</PartNumber>");
    const size_t a = body.find("<ETag>&quot;a&quot;</ETag>");
    const size_t two = body.find("<PartNumber>2</PartNumber>");
    const size_t b = body.find("<ETag>b</ETag>");
    const size_t three = body.find("<PartNumber>3</PartNumber>");
    // A position not found is npos, the largest size_t. Once the last position is known to be
    // found, the chain of comparisons below also fails if one of the earlier elements is missing.
    ASSERT_NE(three, std::string::npos) << body;
    EXPECT_TRUE(one < a && a < two && two < b && b < three) << body;
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the body begins with the root element.
    EXPECT_EQ(body.rfind("<CompleteMultipartUpload>", 0), 0u) << body;

    auto ok = Reply(200, "<CompleteMultipartUploadResult><Location>x</Location><Bucket>photos</Bucket>"
                         "<Key>big</Key><ETag>\"3858f62230ac3c915f300c664312c11f-3\"</ETag>"
                         "</CompleteMultipartUploadResult>");
    complete.OnResponse(*ok);
    EXPECT_FALSE(complete.response.IsError());
    EXPECT_EQ(complete.response.key, "big");
    // The etag of a completed upload keeps its quotes, in contrast to the etag of a part upload or
    // an object copy, so the two forms must not be compared directly.
    EXPECT_EQ(complete.response.etag, "\"3858f62230ac3c915f300c664312c11f-3\"");
    // S3 may send its 200 before the parts are joined and report a failure only in the body. The
    // etag of the earlier success has to be gone then.
    auto late = Reply(200, kErrorIn200);
    complete.OnResponse(*late);
    EXPECT_TRUE(complete.response.IsError());
    EXPECT_EQ(complete.response.providerError, "InternalError");
    EXPECT_EQ(complete.response.etag, "");
}

TEST(S3AbortMultipartUpload, IsADeleteOfTheUpload) {
    S3AbortMultipartUploadRequest abort("big", "u1");
    const HttpRequest request = abort.BuildHttpRequest(Loopback());
    EXPECT_EQ(request.method, HTTP_DELETE);
    EXPECT_EQ(request.url.GetPathAndQuery(), "/photos/big?uploadId=u1");
}

// A page of a part listing: parts first..last, and the paging fields.
std::string PartsPage(int first, int last, const char* truncated, const char* next) {
    std::string body = "<ListPartsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>photos</Bucket>";
    for (int n = first; n <= last; ++n)
        body += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"e" + std::to_string(n) +
                "\"</ETag><Size>5242880</Size></Part>";
    // A null pointer leaves the element out, while an empty string writes it without content. The
    // tests use this difference for both paging fields.
    if (truncated) body += std::string("<IsTruncated>") + truncated + "</IsTruncated>";
    if (next) body += std::string("<NextPartNumberMarker>") + next + "</NextPartNumberMarker>";
    return body + "</ListPartsResult>";
}

// Collecting the values in a list shows a marker that was added beside the old one instead of
// replacing it; a plain lookup would miss that.
std::vector<std::string> MarkersOf(const S3Request& request, const char* name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : request.GetQueryParams())
        if (key == name) values.push_back(value);
    return values;
}

TEST(S3ListParts, PagesGatherUntilTheLast) {
    S3ListPartsRequest list("big", "u1");
    EXPECT_EQ(list.BuildHttpRequest(Loopback()).url.GetPathAndQuery(), "/photos/big?uploadId=u1");
    auto first = Reply(200, PartsPage(1, 1000, "true", "1000"));
    // False asks the caller to build and send the same request again. By then it holds the next
    // marker, so the following page comes back and its parts are added to those already gathered.
    EXPECT_FALSE(list.OnResponse(*first));
    EXPECT_EQ(MarkersOf(list, "part-number-marker"), std::vector<std::string>{"1000"});
    auto second = Reply(200, PartsPage(1001, 2000, "true", "2000"));
    EXPECT_FALSE(list.OnResponse(*second));
    EXPECT_EQ(MarkersOf(list, "part-number-marker"), std::vector<std::string>{"2000"});
    EXPECT_NE(list.BuildHttpRequest(Loopback()).url.GetPathAndQuery().find("part-number-marker=2000"),
              std::string::npos);
    auto third = Reply(200, PartsPage(2001, 2500, "false", nullptr));
    EXPECT_TRUE(list.OnResponse(*third));
    ASSERT_EQ(list.response.parts.size(), 2500u);
    EXPECT_FALSE(list.response.IsError());
    EXPECT_EQ(list.response.parts[2499].number, 2500);
    // Listed etags keep their quotes. Trim them before comparing with the etag of a part upload.
    EXPECT_EQ(list.response.parts[0].etag, "\"e1\"");
    EXPECT_EQ(list.response.parts[0].size, 5242880u);

    // Reset returns to the first page: marker and gathered parts go together, as keeping the parts
    // would double them when the listing starts again.
    list.Reset();
    EXPECT_TRUE(MarkersOf(list, "part-number-marker").empty());
    EXPECT_TRUE(list.response.parts.empty());
}

TEST(S3ListParts, FaultyPagesFailInsteadOfRepeating) {
    // Each row is the page that follows one with parts 1 and 2 and marker 2. To go on, the new
    // marker must be a number above 2: 4 does, while 2, 1, x or none would repeat pages or loop,
    // and end in an error. The page cut to 60 characters breaks off inside its root tag.
    const struct {
        const char* name;
        std::string second;
        bool more;  // OnResponse asks for another page
        bool error;
        const char* provider;
    } cases[] = {
        {"empty IsTruncated counts as truncated", PartsPage(3, 4, "", "4"), true, false, ""},
        {"truncated without a marker", PartsPage(3, 4, "true", nullptr), false, true, ""},
        {"the same marker again", PartsPage(3, 4, "true", "2"), false, true, ""},
        {"a marker going back", PartsPage(3, 4, "true", "1"), false, true, ""},
        {"a marker that is no number", PartsPage(3, 4, "true", "x"), false, true, ""},
        {"an error on the second page", std::string(), false, true, "SlowDown"},
        {"a part without its number", "<ListPartsResult><Part><ETag>x</ETag><Size>1</Size></Part>"
                                      "<IsTruncated>false</IsTruncated></ListPartsResult>",
         false, true, ""},
        {"200 with an error document", kErrorIn200, false, true, "InternalError"},
        {"cut short", PartsPage(3, 4, "false", nullptr).substr(0, 60), false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        S3ListPartsRequest list("big", "u1");
        auto first = Reply(200, PartsPage(1, 2, "true", "2"));
        ASSERT_FALSE(list.OnResponse(*first));
        // An empty text in the table stands for a reply of another kind, a 503 with an error
        // document.
        auto second = c.second.empty() ? Reply(503, "<Error><Code>SlowDown</Code></Error>") : Reply(200, c.second);
        EXPECT_EQ(list.OnResponse(*second), !c.more);
        EXPECT_EQ(list.response.IsError(), c.error);
        EXPECT_EQ(list.response.providerError, c.provider);
        if (c.error) {
            // The two parts of the good first page are dropped too, so that a failed listing
            // cannot be taken for a short complete one.
            EXPECT_TRUE(list.response.parts.empty());
        }
        if (c.more) {
            EXPECT_EQ(list.response.parts.size(), 4u);
        }
    }
}

// The two markers may be null, which leaves them out, but truncated must not be, as it is appended
// unchecked. Keys and ids go into the XML unescaped, so pass plain text.
std::string UploadsPage(const std::vector<std::pair<std::string, std::string>>& uploads, const char* truncated,
                        const char* nextKey, const char* nextId) {
    std::string body = "<ListMultipartUploadsResult><Bucket>photos</Bucket>";
    for (const auto& [key, id] : uploads)
        body += "<Upload><Key>" + key + "</Key><UploadId>" + id +
                "</UploadId><Initiated>2013-05-24T00:00:00.000Z</Initiated></Upload>";
    body += std::string("<IsTruncated>") + truncated + "</IsTruncated>";
    if (nextKey) body += std::string("<NextKeyMarker>") + nextKey + "</NextKeyMarker>";
    if (nextId) body += std::string("<NextUploadIdMarker>") + nextId + "</NextUploadIdMarker>";
    return body + "</ListMultipartUploadsResult>";
}

TEST(S3ListMultipartUploads, PrefixAlwaysSentAndMarkersMustAdvance) {
    S3ListMultipartUploadsRequest list("");
    const HttpRequest request = list.BuildHttpRequest(Loopback());
    // An empty prefix is still sent, and the path of a request on the bucket itself ends in a
    // slash.
    EXPECT_EQ(request.url.GetPathAndQuery(), "/photos/?prefix=&uploads=");

    auto first = Reply(200, UploadsPage({{"a", "1"}, {"b", "2"}}, "true", "b", "2"));
    EXPECT_FALSE(list.OnResponse(*first));
    EXPECT_EQ(MarkersOf(list, "key-marker"), std::vector<std::string>{"b"});
    EXPECT_EQ(MarkersOf(list, "upload-id-marker"), std::vector<std::string>{"2"});
    // Uploads of one key follow their start, not their ids' order.
    auto second = Reply(200, UploadsPage({{"b", "0"}}, "true", "b", "0"));
    // The marker pair moves from b/2 to b/0. That counts as progress although the id is smaller,
    // because within one key only a change of id can be asked for.
    EXPECT_FALSE(list.OnResponse(*second));
    auto last = Reply(200, UploadsPage({{"c", "3"}}, "false", nullptr, nullptr));
    EXPECT_TRUE(list.OnResponse(*last));
    ASSERT_EQ(list.response.uploads.size(), 4u);
    EXPECT_EQ(list.response.uploads[3].key, "c");
    EXPECT_EQ(list.response.uploads[3].initiated, "2013-05-24T00:00:00.000Z");

    list.Reset();
    EXPECT_TRUE(MarkersOf(list, "key-marker").empty());
    EXPECT_TRUE(MarkersOf(list, "upload-id-marker").empty());
    EXPECT_TRUE(list.response.uploads.empty());

    // After a page ending at b/2, these claim that there is more but give the same pair again, a
    // key that sorts earlier, or no marker. Following them could go on forever, so the listing
    // ends as an error and gives up the upload it had gathered.
    for (const std::string& page : {UploadsPage({}, "true", "b", "2"), UploadsPage({}, "true", "a", "9"),
                                   UploadsPage({}, "true", nullptr, nullptr)}) {
        S3ListMultipartUploadsRequest again("p");
        auto one = Reply(200, UploadsPage({{"b", "2"}}, "true", "b", "2"));
        ASSERT_FALSE(again.OnResponse(*one));
        auto repeated = Reply(200, page);
        EXPECT_TRUE(again.OnResponse(*repeated)) << page;
        EXPECT_TRUE(again.response.IsError());
        EXPECT_TRUE(again.response.uploads.empty());
    }
}

}  // namespace s3_requests_test
