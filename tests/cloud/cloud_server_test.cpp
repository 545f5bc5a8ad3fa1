// The cloud tests' server as the clients meet it: s3rver behind the front,
// spoken to with requests signed here by hand (Signature Version 4 with
// OpenSSL) over a plain socket. What the front must refuse, what it answers
// in the server's place and the faults a test can ask for.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/CloudServer.h"
#include "support/LoopbackConnect.h"

namespace cloud_server_test {

using testsupport::CloudFault;
using testsupport::CloudServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends hand-signed HTTP requests to a running CloudServer and checks status, body, headers and
// the server's log. Do puts the test's bucket before the path and hands over to Send, which builds
// the canonical request, signs it through Sha256Hex, Hmac and Hex, and parses the answer into a
// Reply. Between and Reply::Code pick values out of the XML bodies. Tests on the fixture share the
// server it gives them, so they take a mark in the log first and use up or clear the faults they
// add. The stop test starts a server of its own, because stopping ends it.
std::string Hex(const unsigned char* data, size_t size) {
    std::string out;
    // Two hex digits and the null that snprintf writes after them.
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof(two), "%02x", data[i]);
        out += two;
    }
    return out;
}

std::string Sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return Hex(digest, size);
}

// Returns the raw 32 digest bytes, not hex, because Send feeds one result in as the key of the
// next. The length goes to the string constructor since a digest may hold null bytes.
std::string Hmac(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &size);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string AmzDateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Sixteen characters such as 20240131T235959Z and the null; strftime fails when the buffer is
    // shorter.
    char text[17];
    std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// What came back from one request. A status of 0 means that no connection was made or that what
// arrived was not an HTTP/1.1 head. declaredLength is kept apart from the body's size so that a
// HEAD reply or a cut body can be told by comparing them.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    size_t declaredLength = 0;

    // The text of the first Code element, or empty if a tag is missing. In
    // "<Code>NoSuchKey</Code>" start is 0 and end is 15, so 9 characters are taken from position
    // 6.
    std::string Code() const {
        const size_t start = body.find("<Code>");
        const size_t end = body.find("</Code>");
        return start == std::string::npos || end == std::string::npos ? "" : body.substr(start + 6, end - start - 6);
    }
    // Looks a header up by its name, which must be given in lower case. The search runs on a
    // lowered copy of the same length, so positions found there also hold in head, and the value
    // keeps its case.
    std::string Header(const std::string& lowerName) const {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t at = lower.find("\r\n" + lowerName + ":");
        if (at == std::string::npos) return {};
        // The 3 steps over the line break before the name and the colon after it: for etag found
        // at 0, the search for the value starts at 7. An empty value stops at its own line end and
        // gives an empty string.
        const size_t start = head.find_first_not_of(' ', at + lowerName.size() + 3);
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// A request to the port, signed with the secret unless it is empty. The
// target is written as canonical (its path encoded, its query sorted); the
// headers are signed as given, with host, x-amz-date and the body's hash.
// drop: a header signed but left out of what is sent.
Reply Send(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
           Headers headers = {}, const std::string& secret = CloudServer::kSecret, const std::string& drop = "") {
    // Read once, because the header, the scope and the string to sign must carry the same time;
    // two readings could fall on either side of a second or of midnight.
    const std::string date = AmzDateNow();
    headers.emplace_back("host", "127.0.0.1:" + std::to_string(port));
    headers.emplace_back("x-amz-content-sha256", Sha256Hex(body));
    headers.emplace_back("x-amz-date", date);
    // Signature Version 4 wants the headers ordered by name. Names are signed as they stand, so
    // callers have to pass them in lower case.
    std::sort(headers.begin(), headers.end());
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
        // The dropped header is missing from the wire but still goes through the signing loop
        // below, so the server gets a SignedHeaders list naming something it did not receive.
        if (name != drop) request += name + ": " + value + "\r\n";
    }
    // With an empty secret no Authorization header is written at all, which is how a test sends an
    // unsigned request.
    if (!secret.empty()) {
        const size_t mark = target.find('?');
        std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
        std::vector<std::string> pairs;
        for (size_t start = 0; start < query.size();) {
            size_t end = query.find('&', start);
            if (end == std::string::npos) end = query.size();
            std::string pair = query.substr(start, end - start);
            // A parameter without a value is signed with an equals sign: "uploads" becomes
            // "uploads=". The request line still sends it as the caller wrote it.
            if (pair.find('=') == std::string::npos) pair += '=';
            pairs.push_back(pair);
            start = end + 1;
        }
        // Sorting after the equals signs are added puts the pairs in canonical order even if the
        // target has them otherwise, as when the paging test appends key-marker behind uploads.
        std::sort(pairs.begin(), pairs.end());
        query.clear();
        for (const std::string& pair : pairs) query += (query.empty() ? "" : "&") + pair;
        std::string canonicalHeaders, names;
        for (const auto& [name, value] : headers) {
            canonicalHeaders += name + ":" + value + "\n";
            names += (names.empty() ? "" : ";") + name;
        }
        // If there is no query, mark is npos and substr takes the whole target as the path. The
        // header lines already end in a line feed, so the extra one makes the blank line that the
        // canonical form needs before the signed names.
        const std::string canonical = method + "\n" + target.substr(0, mark) + "\n" + query + "\n" +
                                      canonicalHeaders + "\n" + names + "\n" + Sha256Hex(body);
        // The credential scope starts with the day, the first eight characters of the date; the
        // same eight go into the key below.
        const std::string scope = date.substr(0, 8) + "/us-east-1/s3/aws4_request";
        const std::string toSign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + Sha256Hex(canonical);
        // The signing key is a chain: the secret signs the day, that result signs the region, then
        // the service, then the closing word. The order is fixed by the scheme, and another order
        // gives a signature the server rejects.
        std::string key = Hmac("AWS4" + secret, date.substr(0, 8));
        for (const char* part : {"us-east-1", "s3", "aws4_request"}) key = Hmac(key, part);
        const std::string signature = Hmac(key, toSign);
        request += "Authorization: AWS4-HMAC-SHA256 Credential=" + std::string(CloudServer::kKeyId) + "/" + scope +
                   ", SignedHeaders=" + names + ", Signature=" +
                   Hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) + "\r\n";
    }
    // Asking for the connection to be closed lets the read loop below end at the end of the
    // stream, without having to work out where the body stops.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

    Reply reply;
    const int fd = testsupport::ConnectLoopback(port);
    if (fd < 0) return reply;
    // The limit holds for one recv, not for the whole exchange. When it runs out recv returns -1,
    // the loop ends and whatever arrived is parsed.
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string received;
    // send may take less than it is offered, so the rest is sent again from where it stopped.
    // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE
    // that would end the test program.
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send does not give up the exchange: the server may have answered before it read
        // the whole body, and that answer is still read.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
    close(fd);
    const size_t split = received.find("\r\n\r\n");
    // Anything without an HTTP/1.1 status line and a complete head leaves the reply at its
    // defaults, so a status check in the test fails.
    if (received.compare(0, 9, "HTTP/1.1 ") != 0 || split == std::string::npos) return reply;
    reply.status = std::atoi(received.c_str() + 9);
    // Keeps the last header's line end, which Header needs to find where that value stops.
    reply.head = received.substr(0, split + 2);
    reply.body = received.substr(split + 4);
    // Without a Content-Length the header text is empty and this becomes 0.
    reply.declaredLength = std::strtoull(reply.Header("content-length").c_str(), nullptr, 10);
    return reply;
}

// The text between the first open at or after from and the next close, or empty when one of them
// is missing. Passing "<" as close reads up to the next tag: "<Size>4</Size>" with "<Size>" gives
// "4".
std::string Between(const std::string& text, const std::string& open, const std::string& close, size_t from = 0) {
    const size_t start = text.find(open, from);
    if (start == std::string::npos) return {};
    const size_t end = text.find(close, start + open.size());
    return end == std::string::npos ? std::string() : text.substr(start + open.size(), end - start - open.size());
}

class CloudServerFrontTest : public testsupport::CloudServerTest<> {
protected:
    // The path follows the bucket directly, so it starts with a slash for an object or with a
    // question mark for a request on the bucket itself, such as "?uploads".
    Reply Do(const std::string& method, const std::string& path, const std::string& body = "", Headers headers = {},
             const std::string& secret = CloudServer::kSecret, const std::string& drop = "") {
        return Send(server->Port(), method, "/" + bucket + path, body, std::move(headers), secret, drop);
    }
};

TEST_F(CloudServerFrontTest, ASignedPutIsStoredAndReadBack) {
    // The log may hold lines of earlier requests; the count taken here limits the comparison at
    // the end to this test's own.
    const size_t mark = server->LogLines().size();
    const Reply put = Do("PUT", "/a%20b", "hello cloud", {{"x-amz-meta-name", "Jane"}});
    ASSERT_EQ(put.status, 200) << put.body;
    const Reply get = Do("GET", "/a%20b");
    EXPECT_EQ(get.status, 200) << get.body;
    EXPECT_EQ(get.body, "hello cloud");
    EXPECT_EQ(get.Header("x-amz-meta-name"), "Jane");
    const Reply head = Do("HEAD", "/a%20b");
    EXPECT_EQ(head.status, 200);
    // A HEAD reply declares the object's 11 bytes but carries none of them.
    EXPECT_EQ(head.declaredLength, 11u);
    EXPECT_EQ(head.body, "");
    const std::vector<std::string> expected = {"PUT /" + bucket + "/a%20b 200", "GET /" + bucket + "/a%20b 200",
                                               "HEAD /" + bucket + "/a%20b 200"};
    EXPECT_EQ(server->LogLinesSince(mark), expected);
}

TEST_F(CloudServerFrontTest, RequestsWhoseSignatureDoesNotHoldAreRefused) {
    const struct {
        const char* name;
        std::string secret;
        std::string drop;
        int status;
        const char* code;
    } rows[] = {
        {"another secret", "another", "", 403, "SignatureDoesNotMatch"},
        {"a signed header not sent", CloudServer::kSecret, "x-amz-meta-name", 403, "SignatureDoesNotMatch"},
        {"not signed", "", "", 403, "AccessDenied"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const size_t mark = server->LogLines().size();
        // The metadata header is sent in each row so that the second one has a signed header to
        // leave out.
        const Reply reply = Do("PUT", "/refused", "data", {{"x-amz-meta-name", "Jane"}}, r.secret, r.drop);
        EXPECT_EQ(reply.status, r.status) << reply.body;
        EXPECT_EQ(reply.Code(), r.code) << reply.body;
        // A refused request still leaves exactly one line in the log, with the status it was
        // given.
        EXPECT_EQ(server->LogLinesSince(mark), std::vector<std::string>{"PUT /" + bucket + "/refused " +
                                                                        std::to_string(r.status)});
    }
    // The service echoes what it signed; the object was never stored.
    EXPECT_NE(Do("GET", "/refused", "", {}, "another").body.find("<CanonicalRequest>GET\n/" + bucket + "/refused"),
              std::string::npos);
    EXPECT_EQ(Do("GET", "/refused").status, 404);
}

TEST_F(CloudServerFrontTest, FaultsComeAsAskedAndThenStop) {
    ASSERT_EQ(Do("PUT", "/f", "0123456789").status, 200);
    // Kind, status and code stay at their defaults, which the checks below show to be a 503 with
    // SlowDown. The count of 2 is used up by two GETs, so the third gets the object.
    CloudFault unavailable;
    unavailable.count = 2;
    unavailable.method = "GET";
    ASSERT_TRUE(server->AddFault(unavailable));
    for (int i = 0; i < 2; ++i) {
        const Reply reply = Do("GET", "/f");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.Code(), "SlowDown");
    }
    EXPECT_EQ(Do("GET", "/f").body, "0123456789");

    // No count is set from here until the endless fault. One request uses such a fault up, which
    // is why the steps can follow one another without clearing.
    CloudFault error;
    error.kind = CloudFault::Kind::Error200;
    error.code = "InternalError";
    error.match = "/f";
    ASSERT_TRUE(server->AddFault(error));
    const Reply withError = Do("GET", "/f");
    EXPECT_EQ(withError.status, 200);
    EXPECT_EQ(withError.Code(), "InternalError");

    CloudFault truncated;
    truncated.kind = CloudFault::Kind::Truncate;
    ASSERT_TRUE(server->AddFault(truncated));
    const Reply cut = Do("GET", "/f");
    EXPECT_EQ(cut.status, 200);
    // The head still promises 10 bytes while half of them come, so a client can notice the loss by
    // comparing the two.
    EXPECT_EQ(cut.declaredLength, 10u);
    EXPECT_EQ(cut.body, "01234");

    CloudFault slow;
    slow.kind = CloudFault::Kind::Delay;
    slow.delayMs = 300;
    ASSERT_TRUE(server->AddFault(slow));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Do("GET", "/f").body, "0123456789");
    // A lower bound alone, on a clock that is not set back: a slow machine may take longer without
    // failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));

    CloudFault forever;
    // A count of -1 does not run out; the fault stays until ClearFaults.
    forever.count = -1;
    forever.status = 500;
    ASSERT_TRUE(server->AddFault(forever));
    EXPECT_EQ(Do("GET", "/f").status, 500);
    EXPECT_EQ(Do("GET", "/f").status, 500);
    ASSERT_TRUE(server->ClearFaults());
    EXPECT_EQ(Do("GET", "/f").status, 200);
}

// The multipart requests s3rver lacks are the front's, from the parts it
// forwarded; Complete is checked as S3 checks it.
TEST_F(CloudServerFrontTest, MultipartUploadsAreListedCheckedAndAborted) {
    const Reply started = Do("POST", "/big?uploads");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = Between(started.body, "<UploadId>", "</UploadId>");
    ASSERT_FALSE(id.empty()) << started.body;
    const std::string upload = "/big?uploadId=" + id;
    // 5 MiB, 5242880 bytes, is the smallest size S3 accepts for a part that is not the last one.
    const std::string big(5 * 1024 * 1024, 'a');
    std::vector<std::string> etags;
    // The part number is the count of ETags so far plus one, so etags[0] belongs to part 1 and
    // etags[2] to part 3.
    for (const std::string& part : {big, std::string(10, 'b'), std::string(10, 'c')}) {
        const Reply reply =
            Do("PUT", "/big?partNumber=" + std::to_string(etags.size() + 1) + "&uploadId=" + id, part);
        ASSERT_EQ(reply.status, 200) << reply.body;
        etags.push_back(reply.Header("etag"));
    }
    // Two of three parts fit the page: it is marked as cut, and its marker names part 2, the last
    // one shown. The next request starts after that marker and finds part 3.
    const Reply parts = Do("GET", upload + "&max-parts=2");
    EXPECT_EQ(parts.status, 200);
    EXPECT_EQ(Between(parts.body, "<IsTruncated>", "<"), "true");
    EXPECT_EQ(Between(parts.body, "<NextPartNumberMarker>", "<"), "2");
    EXPECT_EQ(Between(parts.body, "<Size>", "<"), std::to_string(big.size()));
    const Reply rest = Do("GET", upload + "&part-number-marker=2");
    EXPECT_EQ(Between(rest.body, "<IsTruncated>", "<"), "false");
    EXPECT_EQ(Between(rest.body, "<PartNumber>", "<"), "3");
    EXPECT_NE(Do("GET", "?uploads").body.find("<UploadId>" + id + "</UploadId>"), std::string::npos);

    // Sends the list as given, in its own order and with the ETags as the upload replies gave
    // them, so that a wrong list reaches the server unchanged.
    auto complete = [&](const std::vector<std::pair<int, std::string>>& list) {
        std::string xml = "<CompleteMultipartUpload>";
        for (const auto& [number, etag] : list)
            xml += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
        return Do("POST", upload, xml + "</CompleteMultipartUpload>");
    };
    // These lists are tried on the same open upload. A refusal must leave it usable, or the valid
    // Complete further down would fail.
    const struct {
        const char* name;
        std::vector<std::pair<int, std::string>> list;
        const char* code;
    } refused[] = {
        {"out of order", {{2, etags[1]}, {1, etags[0]}}, "InvalidPartOrder"},
        {"a part never sent", {{1, etags[0]}, {4, etags[2]}}, "InvalidPart"},
        {"another part's ETag", {{1, etags[1]}, {2, etags[1]}}, "InvalidPart"},
        {"a small part before the last", {{1, etags[0]}, {2, etags[1]}, {3, etags[2]}}, "EntityTooSmall"},
        {"no part", {}, "MalformedXML"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        const Reply reply = complete(r.list);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.Code(), r.code) << reply.body;
    }
    // Part numbers may have gaps. Leaving out part 2 also makes the 10-byte part 3 the last one,
    // where the minimum size does not apply.
    const Reply done = complete({{1, etags[0]}, {3, etags[2]}});
    ASSERT_EQ(done.status, 200) << done.body;
    const Reply object = Do("GET", "/big");
    EXPECT_EQ(object.body, big + std::string(10, 'c'));
    EXPECT_EQ(Do("GET", upload).Code(), "NoSuchUpload");

    // A copied part, then the upload aborted.
    const Reply second = Do("POST", "/copy?uploads");
    const std::string other = Between(second.body, "<UploadId>", "</UploadId>");
    // Both ends of the range count, so bytes 1 to 4 are four bytes, the size that the listing must
    // show.
    const Reply copied = Do("PUT", "/copy?partNumber=1&uploadId=" + other, "",
                            {{"x-amz-copy-source", "/" + bucket + "/big"}, {"x-amz-copy-source-range", "bytes=1-4"}});
    EXPECT_EQ(copied.status, 200) << copied.body;
    EXPECT_FALSE(Between(copied.body, "<ETag>", "</ETag>").empty()) << copied.body;
    EXPECT_EQ(Between(Do("GET", "/copy?uploadId=" + other).body, "<Size>", "<"), "4");
    EXPECT_EQ(Do("DELETE", "/copy?uploadId=" + other).status, 204);
    EXPECT_EQ(Do("GET", "/copy?uploadId=" + other).Code(), "NoSuchUpload");
    // The first upload was completed and the second aborted, so neither may still be listed.
    EXPECT_EQ(Do("GET", "?uploads").body.find("<Upload>"), std::string::npos);
}

// The front's listing of the uploads in progress, in pages: by key, then
// by the order they began, each page starting after the markers.
TEST_F(CloudServerFrontTest, UploadsInProgressAreListedInPages) {
    std::vector<std::pair<std::string, std::string>> started;  // key, upload id
    for (const char* key : {"b", "a", "b", "c/d"}) {
        const Reply reply = Do("POST", std::string("/") + key + "?uploads");
        ASSERT_EQ(reply.status, 200) << reply.body;
        started.emplace_back(key, Between(reply.body, "<UploadId>", "</UploadId>"));
    }
    // Sorted by key, with the two uploads of "b" in the order they were started: indexes 1, 0, 2,
    // 3.
    const std::vector<std::pair<std::string, std::string>> expected = {started[1], started[0], started[2], started[3]};
    std::vector<std::pair<std::string, std::string>> listed;
    std::string markers;
    // Four uploads at three to a page need two pages; the bound ends the loop should the server
    // keep reporting that there is more.
    for (int page = 0; page < 4; ++page) {
        const Reply reply = Do("GET", "?max-uploads=3&uploads" + markers);
        ASSERT_EQ(reply.status, 200) << reply.body;
        for (size_t at = reply.body.find("<Upload>"); at != std::string::npos; at = reply.body.find("<Upload>", at + 1))
            listed.emplace_back(Between(reply.body, "<Key>", "</Key>", at), Between(reply.body, "<UploadId>", "<", at));
        if (Between(reply.body, "<IsTruncated>", "<") != "true") break;
        // The first page ends on the second "b". The key alone could not say which of the two
        // uploads came last, so the id goes along.
        markers = "&key-marker=" + Between(reply.body, "<NextKeyMarker>", "<") +
                  "&upload-id-marker=" + Between(reply.body, "<NextUploadIdMarker>", "<");
    }
    EXPECT_EQ(listed, expected);
    // A delimiter folds the keys below it into one prefix; a prefix narrows.
    const Reply folded = Do("GET", "?delimiter=%2F&uploads");
    EXPECT_NE(folded.body.find("<CommonPrefixes><Prefix>c/</Prefix></CommonPrefixes>"), std::string::npos);
    EXPECT_EQ(folded.body.find("<Key>c/d</Key>"), std::string::npos);
    const Reply narrowed = Do("GET", "?prefix=b&uploads");
    EXPECT_EQ(Between(narrowed.body, "<Key>", "<"), "b");
    EXPECT_EQ(narrowed.body.find("<Key>a</Key>"), std::string::npos);
}

// Uses a server of its own, since stopping the fixture's would take it from the other tests.
TEST(CloudServerStopTest, StoppedServerLeavesNothingListening) {
    CloudServer own;
    ASSERT_TRUE(own.Running()) << own.Failure();
    // Both ports are noted while the server runs, to be tried again after Stop. The connection
    // made before it shows that the later failure comes from stopping.
    const uint16_t front = own.FrontPort(), s3rver = own.ServerPort();
    EXPECT_TRUE(testsupport::ConnectsToLoopback(front));
    own.Stop();
    EXPECT_FALSE(own.Running());
    EXPECT_FALSE(testsupport::ConnectsToLoopback(front));
    EXPECT_FALSE(testsupport::ConnectsToLoopback(s3rver));
}

}  // namespace cloud_server_test
