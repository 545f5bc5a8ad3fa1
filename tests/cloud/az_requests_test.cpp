// The Azure Blob request base and requests without a server: URLs and
// their log forms, the string-to-sign line by line, SAS, and what each
// request sends and makes of recorded replies, the ones the emulator does
// not give (a 404 with a length, a copy not finished, a write without MD5,
// a block list that is no document) included.

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include "cloud/azure/AzRequest.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "fs/LineCapture.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/codec/Base64.h"
#include "util/string/StringHelpers.h"

namespace az_requests_test {

// 2021-03-04 05:06:07 UTC, a Thursday.
constexpr int64_t kNow = 1614834367;
// The same moment as kNow in the form HTTP headers use. The two must be changed together, because
// the tests pass one in and expect the other.
constexpr char kDate[] = "Thu, 04 Mar 2021 05:06:07 GMT";

// Credentials that sign with an account key. The key is stored in Base64 because the signing code
// decodes it before use. An empty container makes requests address the account itself.
AzCredentials Default(const std::string& container = "c") {
    AzCredentials c;
    c.account = "acct";
    c.container = container;
    c.authType = CloudAuthType::kAccountKey;
    c.key = Secrets::String(Base64Encode("account key bytes", 17));
    return c;
}

// The account key set by Default stays in place, so a request built with these credentials has to
// go by authType to leave the signature out. The token holds an escaped "%2B", which shows whether
// it is encoded a second time.
AzCredentials Sas(const std::string& endpoint = std::string(kAzDefaultEndpoint)) {
    AzCredentials c = Default();
    c.endpoint = endpoint;
    c.authType = CloudAuthType::kSasToken;
    c.sasToken = Secrets::String("?sv=2018-03-28&ss=b&sig=S3cr3t%2B");
    return c;
}

// A request of the base alone, as a listing or a blob call would fill it.
class BareRequest final : public AzRequest {
public:
    explicit BareRequest(std::string path, HttpMethod method = HTTP_GET, std::string body = std::string())
        : AzRequest(std::move(path)), method_(method), body_(std::move(body)) {}
    // Passes the fixed kNow as the clock, so the date header and the signature are the same on
    // every run.
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override {
        return MakeHttpRequest(method_, reinterpret_cast<const uint8_t*>(body_.data()), body_.size(), credentials,
                               kNow);
    }
    bool OnResponse(HttpServerResponse&) override { return true; }

private:
    HttpMethod method_;
    std::string body_;
};

// Gives a marker for a missing header, so that a header which is absent can be told from one sent
// with an empty value.
std::string HeaderOf(const HttpRequest& request, const char* name) {
    const std::string* value = request.FindHeader(name);
    return value ? *value : "<none>";
}

// Empty lines have to be kept: unused fields of the string-to-sign are blank lines, and the tests
// pick fields by their index.
std::vector<std::string> Lines(const std::string& text) { return SplitString(text, "\n", true); }

std::string Url(const HttpRequest& request) { return request.url.ToString(); }

// Makes a recorded reply with a status and a body. Headers and contentLength are left to the tests
// that depend on them.
std::unique_ptr<HttpServerResponse> Reply(int status, const std::string& body = std::string()) {
    auto reply = std::make_unique<HttpServerResponse>(status, std::string());
    reply->body = ByteVector(body.data(), body.size());
    return reply;
}

// ---- Base

TEST(AzRequestBaseTest, UrlsAndCanonicalResourcesByEndpoint) {
    struct Case {
        std::string endpoint;
        std::string container;
        std::string path;
        std::string url;
        std::string logUrl;
        std::string resource;  // the last line of the string-to-sign
    };
    const std::string def(kAzDefaultEndpoint);
    // With the default endpoint the account is part of the host name. With another one it is the
    // first part of the path, and since the signed resource is "/acct" followed by the URL path,
    // the account then appears twice in it. The log form puts "secret" in place of the account. A
    // slash inside a blob name is escaped, and the resource keeps that escaped form.
    const Case cases[] = {
        {def, "c", "", "https://acct." + def + "/c/", "https://secret." + def + "/c/", "/acct/c/"},
        {def, "", "", "https://acct." + def + "/", "https://secret." + def + "/", "/acct/"},
        {def, "c", "dir/a b.txt", "https://acct." + def + "/c/dir%2Fa%20b.txt",
         "https://secret." + def + "/c/dir%2Fa%20b.txt", "/acct/c/dir%2Fa%20b.txt"},
        {"127.0.0.1:10000", "c", "a.txt", "https://127.0.0.1:10000/acct/c/a.txt", "https://127.0.0.1:10000/secret/c/a.txt",
         "/acct/acct/c/a.txt"},
        // Another letter case is another endpoint: path style.
        {"BLOB.core.windows.net", "c", "a", "https://BLOB.core.windows.net/acct/c/a",
         "https://BLOB.core.windows.net/secret/c/a", "/acct/acct/c/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.path);
        AzCredentials credentials = Default(c.container);
        credentials.endpoint = c.endpoint;
        BareRequest request(c.path);
        // The URL is checked twice, from the static builder and through a finished request, so the
        // two cannot drift apart in their log forms.
        const AzUrl url = AzRequest::BuildUrl(c.path, credentials);
        EXPECT_EQ(url.url, c.url);
        EXPECT_EQ(url.logUrl, c.logUrl);
        const HttpRequest http = request.BuildHttpRequest(credentials);
        EXPECT_EQ(http.logUrl, c.logUrl);
        // The resource is the last line just because these requests have no query. Each parameter
        // would add a line after it.
        EXPECT_EQ(Lines(AzStringToSign(http, "acct")).back(), c.resource);
    }
}

TEST(AzRequestBaseTest, TheStringToSignOfARangedRead) {
    AzGetBlobRequest read("a.txt", 0, 1024);
    const AzCredentials credentials = Default();
    // Calls the base method directly, since it takes the time as an argument and BuildHttpRequest
    // does not.
    HttpRequest http = read.MakeHttpRequest(HTTP_GET, nullptr, 0, credentials, kNow);
    const std::vector<std::string> expected = {
        "GET", "", "", "", "", "", "", "", "", "", "", "bytes=0-1023", std::string("x-ms-date:") + kDate,
        "x-ms-version:2018-03-28", "/acct/c/a.txt"};
    const std::string text = AzStringToSign(http, "acct");
    EXPECT_EQ(Lines(text), expected);
    // The signature covers the exact bytes, so a line break after the last line would change it.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(HeaderOf(http, "x-ms-date"), kDate);
    EXPECT_EQ(HeaderOf(http, "Content-Length"), "0");
    EXPECT_EQ(HeaderOf(http, "Content-Type"), "<none>");
    // SharedKey, the account, and the HMAC-SHA256 of that text under the key.
    EXPECT_EQ(HeaderOf(http, "Authorization"),
              AzSharedKeyAuthorization("acct", credentials.key.View(), text));
    EXPECT_TRUE(HeaderOf(http, "Authorization").starts_with("SharedKey acct:"));
    // An HMAC-SHA256 has 32 bytes, which Base64 turns into 11 groups of 4 characters, 44 in all.
    EXPECT_EQ(HeaderOf(http, "Authorization").size(), std::string("SharedKey acct:").size() + 44);
}

// "x-ms-date" is stamped in English whatever the process locale says.
TEST(AzRequestBaseTest, TheDateIgnoresTheProcessLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The text returned by setlocale may be overwritten by the next call, so it is copied before
    // the locale is changed.
    const std::string saved = previous != nullptr ? previous : "C";
    const char* chosen = nullptr;
    // Locale names differ between systems, so several spellings are tried and the first one
    // installed is used. A failed attempt leaves the locale as it was.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "es_ES.UTF-8"})
        if (std::setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    // Without such a locale the test would prove nothing, so it is skipped and does not count as
    // passed. Nothing has to be restored at this point.
    if (chosen == nullptr) GTEST_SKIP() << "no non-English locale installed";
    BareRequest request("a");
    const std::string date = HeaderOf(request.BuildHttpRequest(Default()), "x-ms-date");
    // The locale belongs to the whole process. It is put back as soon as the date has been taken,
    // so that the check below and later tests run under the saved one.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(date, kDate) << chosen;
}

// A published example: the HMAC under a known key over a known text.
TEST(AzRequestBaseTest, TheSignatureIsTheBase64HmacUnderTheDecodedKey) {
    // HMAC-SHA256("key", "The quick brown fox jumps over the lazy dog").
    EXPECT_EQ(AzSharedKeyAuthorization("a", Base64Encode("key", 3), "The quick brown fox jumps over the lazy dog"),
              "SharedKey a:97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg=");
}

TEST(AzRequestBaseTest, ABodyIsSignedWithItsLengthAndType) {
    BareRequest put("p", HTTP_PUT, "12345");
    const HttpRequest http = put.BuildHttpRequest(Default());
    const std::vector<std::string> lines = Lines(AzStringToSign(http, "acct"));
    // A body of five bytes is signed with its length, unlike an empty one, whose line stays blank.
    EXPECT_EQ(lines[3], "5");
    // The request names no type itself. The default one is filled in for a body, and it has to be
    // in the signed text because it is also sent as a header.
    EXPECT_EQ(lines[5], "application/octet-stream");
    EXPECT_EQ(HeaderOf(http, "Content-Length"), "5");
}

TEST(AzRequestBaseTest, QueryValuesTravelEncodedAndAreSignedDecoded) {
    BareRequest listing("");
    listing.AddQueryParam("prefix", "dir/");
    listing.AddQueryParam("delimiter", "/");
    listing.AddQueryParam("restype", "container");
    listing.AddQueryParam("comp", "list");
    listing.AddQueryParam("marker", "first");
    // The same name is added twice on purpose: the later value is the one that travels and is
    // signed.
    listing.AddQueryParam("marker", "M 2");
    const HttpRequest http = listing.BuildHttpRequest(Default());
    // The URL keeps the order in which the parameters were added and escapes their values, so
    // "dir/" becomes "dir%2F".
    EXPECT_EQ(http.url.GetPathAndQuery(), "/c/?prefix=dir%2F&delimiter=%2F&restype=container&comp=list&marker=M%202");
    const std::vector<std::string> lines = Lines(AzStringToSign(http, "acct"));
    // Six lines from the end: the resource path and one line for each of the five parameters.
    const std::vector<std::string> resource(lines.end() - 6, lines.end());
    // Here the parameters are sorted by name and their values are plain, in contrast to the URL
    // above. Signing the escaped values or the order of the URL would give a signature over
    // another text.
    EXPECT_EQ(resource, (std::vector<std::string>{"/acct/c/", "comp:list", "delimiter:/", "marker:M 2", "prefix:dir/",
                                                  "restype:container"}));
    // Removed: every pair of the name.
    listing.RemoveQueryParam("marker");
    // Both values added for "marker" must be gone. Taking away a single pair would bring "first"
    // or "M 2" back into the URL.
    EXPECT_EQ(listing.BuildHttpRequest(Default()).url.GetPathAndQuery(),
              "/c/?prefix=dir%2F&delimiter=%2F&restype=container&comp=list");
}

TEST(AzRequestBaseTest, ASasTokenAuthorisesWithoutASignature) {
    // The token is accepted with and without its leading "?", and both forms must lead to the same
    // URL.
    for (const std::string& token : {std::string("?sv=2018-03-28&ss=b&sig=S3cr3t%2B"),
                                     std::string("sv=2018-03-28&ss=b&sig=S3cr3t%2B")}) {
        SCOPED_TRACE(token);
        AzCredentials credentials = Sas();
        credentials.sasToken = Secrets::String(token);
        BareRequest request("a b");
        request.AddQueryParam("comp", "metadata");
        const HttpRequest http = request.BuildHttpRequest(credentials);
        EXPECT_EQ(HeaderOf(http, "Authorization"), "<none>");
        EXPECT_EQ(HeaderOf(http, "x-ms-date"), kDate);
        EXPECT_EQ(HeaderOf(http, "x-ms-version"), "2018-03-28");
        // The token comes first and the request's own parameters follow. It is inserted as it
        // stands: escaping it again would turn "%2B" into "%252B" and spoil its signature.
        EXPECT_EQ(http.url.GetPathAndQuery(), "/c/a%20b?sv=2018-03-28&ss=b&sig=S3cr3t%2B&comp=metadata");
        // The log form replaces the whole query and not just the token, so "comp=metadata" is not
        // shown either.
        EXPECT_EQ(http.logUrl, std::string("https://secret.") + std::string(kAzDefaultEndpoint) + "/c/a%20b?secret");
        EXPECT_EQ(http.logUrl.find("S3cr3t"), std::string::npos);
    }
}

// ---- Blob requests

TEST(AzBlobRequestsTest, ReadsSendARangeOnlyWithALength) {
    // A length of 0 asks for the whole blob, so no range is sent.
    AzGetBlobRequest whole("a", 0, 0);
    EXPECT_EQ(HeaderOf(whole.BuildHttpRequest(Default()), "Range"), "<none>");
    AzGetBlobRequest part("a", 100, 50);
    const HttpRequest http = part.BuildHttpRequest(Default());
    EXPECT_EQ(http.method, HTTP_GET);
    // The end of a range is inclusive: 100 + 50 - 1 = 149.
    EXPECT_EQ(HeaderOf(http, "Range"), "bytes=100-149");
    EXPECT_EQ(Lines(AzStringToSign(http, "acct"))[11], "bytes=100-149");
    // An error reply's body is kept as the data.
    auto reply = Reply(416, "<Error><Code>InvalidRange</Code><Message>m</Message></Error>");
    // The status makes the response an error, yet the body is still stored, so a caller must look
    // at the error before treating the data as blob content.
    part.OnResponse(*reply);
    EXPECT_TRUE(part.response.IsError());
    EXPECT_FALSE(part.response.data.empty());
}

TEST(AzBlobRequestsTest, MetadataIsConditionalOnlyWithATime) {
    // A time of -1 means that there is no condition: the header is left out and its line in the
    // signed text, number 10, stays blank.
    AzSetBlobMetadataRequest always("a", {{"mode", "33188"}}, -1);
    const HttpRequest plain = always.BuildHttpRequest(Default());
    EXPECT_EQ(HeaderOf(plain, "If-Unmodified-Since"), "<none>");
    EXPECT_EQ(Lines(AzStringToSign(plain, "acct"))[10], "");
    EXPECT_EQ(HeaderOf(plain, "x-ms-meta-mode"), "33188");
    EXPECT_EQ(plain.url.GetPathAndQuery(), "/c/a?comp=metadata");

    AzSetBlobMetadataRequest conditional("a", {}, kNow);
    const HttpRequest http = conditional.BuildHttpRequest(Default());
    EXPECT_EQ(HeaderOf(http, "If-Unmodified-Since"), kDate);
    // The condition is signed as well, so the header and this line must carry the same date text.
    EXPECT_EQ(Lines(AzStringToSign(http, "acct"))[10], kDate);
}

TEST(AzBlobRequestsTest, PropertiesFromAReplyAndNoneFromA404) {
    AzGetBlobPropertiesRequest properties("a");
    EXPECT_EQ(properties.BuildHttpRequest(Default()).method, HTTP_HEAD);
    auto reply = Reply(200);
    // The quotes are part of the header value and are removed from the stored etag.
    reply->headers.Set("ETag", "\"0x8D1\"");
    reply->headers.Set("Last-Modified", kDate);
    reply->headers.Set("Content-MD5", Base64Encode("0123456789abcdef", 16));
    reply->headers.Set("x-ms-meta-qvmhash", "h");
    reply->headers.Set("x-ms-meta-mtime", "5");
    // Nothing follows the prefix here, so there is no name to store the value under and the pair
    // is skipped. The header after it begins with "x-ms-" too but is not metadata.
    reply->headers.Set("x-ms-meta-", "skipped");
    reply->headers.Set("x-ms-version", "2018-03-28");
    reply->contentLength = 12;
    properties.OnResponse(*reply);
    EXPECT_FALSE(properties.response.IsError());
    EXPECT_EQ(properties.response.size, 12);
    EXPECT_EQ(properties.response.etag, "0x8D1");
    EXPECT_EQ(properties.response.lastModified, kNow);
    EXPECT_EQ(properties.response.contentMd5.size(), 16u);
    // The prefix is cut off the names, and the pairs keep the order of the reply.
    EXPECT_EQ(properties.response.metadata, (AzMetadataPairs{{"qvmhash", "h"}, {"mtime", "5"}}));

    // The same request object takes a second reply, so metadata and time from the first must not
    // show through. The headers set here are not taken over from a 404 either.
    auto missing = Reply(404);
    missing->headers.Set("x-ms-meta-qvmhash", "h");
    missing->headers.Set("Last-Modified", kDate);
    missing->contentLength = 215;
    properties.OnResponse(*missing);
    EXPECT_EQ(properties.response.error.system_error, ENOENT);
    EXPECT_TRUE(properties.response.metadata.empty());
    EXPECT_EQ(properties.response.lastModified, -1);
    // The size is taken from the length even for a 404, where it is that of the error body. It
    // means the size of a blob only when there is no error.
    EXPECT_EQ(properties.response.size, 215);

    // A date or MD5 that cannot be parsed ends up as the value for a missing one: -1 and an empty
    // vector.
    auto odd = Reply(200);
    odd->headers.Set("Last-Modified", "yesterday");
    odd->headers.Set("Content-MD5", "not base64!");
    properties.OnResponse(*odd);
    EXPECT_EQ(properties.response.lastModified, -1);
    EXPECT_TRUE(properties.response.contentMd5.empty());
}

TEST(AzBlobRequestsTest, BlockIdsAreEncodedInTheUrlAndSignedDecoded) {
    // Base64 "+/8=" needs escaping in a query.
    const ByteVector id({0xFB, 0xFF});
    // The two bytes FB FF give "+/8=" in Base64, which has all three characters that a query must
    // escape.
    AzPutBlockRequest put("big", id, ByteVector("data", 4));
    const HttpRequest http = put.BuildHttpRequest(Default());
    EXPECT_EQ(http.url.GetPathAndQuery(), "/c/big?blockid=%2B%2F8%3D&comp=block");
    const std::vector<std::string> lines = Lines(AzStringToSign(http, "acct"));
    // The parameters are sorted, so "comp:block" is the last line and the block id the one before
    // it, in plain Base64.
    EXPECT_EQ(lines[lines.size() - 2], "blockid:+/8=");
    auto reply = Reply(201);
    reply->headers.Set("Content-MD5", Base64Encode("0123456789abcdef", 16));
    put.OnResponse(*reply);
    // The reply carries neither the id nor the size. Both come from the request, 4 being the
    // length of "data", and the MD5 is what the reply adds.
    EXPECT_EQ(put.response.block.id, id);
    EXPECT_EQ(put.response.block.size, 4u);
    EXPECT_EQ(put.response.block.contentMd5.size(), 16u);
}

TEST(AzBlobRequestsTest, ABlockListIsSentInOrderAndReadBack) {
    AzBlockRecord a{ByteVector("A-1", 3), ByteVector(), 4};
    AzBlockRecord b{ByteVector("B-2", 3), ByteVector(), 4};
    AzPutBlockListRequest commit("big", {a, b});
    // The ids are written in Base64, "A-1" as "QS0x", and in the order given. Empty MD5s in the
    // records do no harm, as the body uses the ids alone.
    EXPECT_EQ(commit.MakeBody(), "<BlockList>\n\t<Latest>QS0x</Latest>\n\t<Latest>Qi0y</Latest>\n</BlockList>\n");
    const HttpRequest http = commit.BuildHttpRequest(Default());
    EXPECT_EQ(http.url.GetPathAndQuery(), "/c/big?comp=blocklist");
    EXPECT_EQ(HeaderOf(http, "Content-Type"), "application/octet-stream");
    AzPutBlockListRequest empty("big", {});
    // No blocks still make a complete document, with a single closed element.
    EXPECT_EQ(empty.MakeBody(), "<BlockList/>\n");

    AzGetBlockListRequest read("big", AZ_BLOCK_LIST_UNCOMMITTED);
    EXPECT_EQ(read.BuildHttpRequest(Default()).url.GetPathAndQuery(), "/c/big?comp=blocklist&blocklisttype=uncommitted");
    // The second block has a size that is no number. It stays in the list with size 0, whereas a
    // block with no size element at all, tried further down, fails the whole reply.
    auto reply = Reply(200,
                       "<?xml version=\"1.0\"?><BlockList><CommittedBlocks>"
                       "<Block><Name>QS0x</Name><Size>4</Size></Block><Block><Name>Qi0y</Name><Size>x</Size></Block>"
                       "</CommittedBlocks></BlockList>");
    read.OnResponse(*reply);
    ASSERT_FALSE(read.response.IsError());
    ASSERT_EQ(read.response.committed.size(), 2u);
    EXPECT_EQ(read.response.committed[0].id, a.id);
    EXPECT_EQ(read.response.committed[0].size, 4u);
    EXPECT_EQ(read.response.committed[1].id, b.id);
    EXPECT_EQ(read.response.committed[1].size, 0u);
    // The reply has no section for uncommitted blocks, which is read as an empty list and not as
    // an error.
    EXPECT_TRUE(read.response.uncommitted.empty());

    // No document, or a block without its size: an error with nothing listed.
    for (const char* body : {"not xml <", "<Other/>", "<BlockList><UncommittedBlocks><Block><Name>QS0x</Name></Block>"
                                                      "</UncommittedBlocks></BlockList>"}) {
        SCOPED_TRACE(body);
        // The request still holds two committed blocks from the reply above, so each bad body must
        // clear the lists as well as set the error. A caller never sees a partial or an old list
        // next to an error.
        read.OnResponse(*Reply(200, body));
        EXPECT_TRUE(read.response.IsError());
        EXPECT_TRUE(read.response.committed.empty());
        EXPECT_TRUE(read.response.uncommitted.empty());
    }
}

// The source URL carries the token; the HTTP log shows its log form, so
// the token's signature never reaches a log line.
TEST(AzBlobRequestsTest, ACopySourceCarriesTheTokenButLogsItsLogForm) {
    // The path written to comes first and the source second. The time is a condition on the
    // source, as the header checked below shows.
    AzCopyBlobRequest copy("dst/b", "src/a b", {{"mode", "1"}}, kNow);
    const HttpRequest keyed = copy.BuildHttpRequest(Default());
    EXPECT_EQ(HeaderOf(keyed, "x-ms-copy-source"), std::string("https://acct.") + std::string(kAzDefaultEndpoint) + "/c/src%2Fa%20b");
    EXPECT_EQ(HeaderOf(keyed, "x-ms-source-if-unmodified-since"), kDate);
    EXPECT_EQ(HeaderOf(keyed, "x-ms-meta-mode"), "1");

    const HttpRequest sas = copy.BuildHttpRequest(Sas("127.0.0.1:10000"));
    // The token is added to the source URL unchanged, and the path in front of it is escaped once.
    EXPECT_EQ(HeaderOf(sas, "x-ms-copy-source"), "https://127.0.0.1:10000/acct/c/src%2Fa%20b?sv=2018-03-28&ss=b&sig=S3cr3t%2B");
    // The header itself must keep the token, because the service reads the source from it. The
    // text for the log is therefore kept apart, under the same header name.
    const std::string* logged = sas.logValues.Find("x-ms-copy-source");
    // Stops the test if there is no log form, since the pointer is used on the next line.
    ASSERT_NE(logged, nullptr);
    EXPECT_EQ(*logged, "https://127.0.0.1:10000/secret/c/src%2Fa%20b?secret");
    // Built again with account-key credentials: no token, no stale log form.
    EXPECT_EQ(copy.BuildHttpRequest(Default()).logValues.Find("x-ms-copy-source")->find("?secret"), std::string::npos);

    // A status of 202 says that the copy was accepted. It counts as done when the copy status is
    // "success" too.
    auto done = Reply(202);
    done->headers.Set("x-ms-copy-status", "success");
    done->headers.Set("ETag", "\"e\"");
    copy.OnResponse(*done);
    EXPECT_FALSE(copy.response.IsError());
    EXPECT_EQ(copy.response.etag, "e");
    // The object still has the etag "e" from the finished copy, and an unfinished one must drop
    // it. The empty string stands for a reply without the status header.
    for (const char* status : {"pending", ""}) {
        auto unfinished = Reply(202);
        if (*status) unfinished->headers.Set("x-ms-copy-status", status);
        copy.OnResponse(*unfinished);
        EXPECT_TRUE(copy.response.IsError()) << status;
        EXPECT_TRUE(copy.response.etag.empty()) << status;
    }
}

TEST(AzBlobRequestsTest, AWholeWriteNeedsTheServicesMd5) {
    AzPutBlobRequest put("a", ByteVector("xyz", 3), {{"mtime", "7"}});
    const HttpRequest http = put.BuildHttpRequest(Default());
    EXPECT_EQ(HeaderOf(http, "x-ms-blob-type"), "BlockBlob");
    EXPECT_EQ(HeaderOf(http, "x-ms-meta-mtime"), "7");
    EXPECT_EQ(HeaderOf(http, "Content-Length"), "3");
    // A second build sends the same bytes.
    const HttpRequest again = put.BuildHttpRequest(Default());
    // The first build must not use up the body, or a repeated request would send nothing.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.body.data), again.body.length), "xyz");

    auto written = Reply(201);
    written->headers.Set("Content-MD5", Base64Encode("0123456789abcdef", 16));
    put.OnResponse(*written);
    EXPECT_FALSE(put.response.IsError());
    // The status is that of a successful write and the response before it was good. The missing
    // MD5 alone turns this one into an error.
    put.OnResponse(*Reply(201));
    EXPECT_TRUE(put.response.IsError());
}

TEST(AzBlobRequestsTest, ContainerRequestsAddressTheContainer) {
    AzCreateContainerRequest create;
    const HttpRequest http = create.BuildHttpRequest(Default());
    EXPECT_EQ(http.method, HTTP_PUT);
    // The address is the container's path with its closing slash and no blob name.
    EXPECT_EQ(Url(http), std::string("https://acct.") + std::string(kAzDefaultEndpoint) + "/c/?restype=container");
    create.OnResponse(*Reply(201));
    EXPECT_FALSE(create.response.IsError());

    // Without a container: reported, then sent to the account.
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    // Drops the lines held so far, so that the count below starts with the two requests of the
    // loop.
    log.Take();
    for (AzRequest* request : std::vector<AzRequest*>{&create, new AzDeleteContainerRequest}) {
        const HttpRequest account = request->BuildHttpRequest(Default(""));
        // With no container the path is a bare "/". The request is still built in full, so the
        // report does not stop it.
        EXPECT_EQ(Url(account), std::string("https://acct.") + std::string(kAzDefaultEndpoint) + "/?restype=container");
        // The list mixes an object on the stack with one made by new. Just the second may be
        // deleted here, and an entry added to the list needs the same care.
        if (request != &create) delete request;
    }
    const std::vector<std::string> lines = log.Take();
    // One line for each request, in the order of the list. The count must hold before the lines
    // are indexed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("assert failed sync/cloud/azure/requests/AzCreateContainerRequest"), std::string::npos);
    EXPECT_NE(lines[1].find("assert failed sync/cloud/azure/requests/AzDeleteContainerRequest"), std::string::npos);
}

}  // namespace az_requests_test
