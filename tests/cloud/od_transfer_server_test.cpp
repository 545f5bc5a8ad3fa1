// The Graph requests that move file contents, through the cloud connection
// against the Graph double on loopback: a whole-file put with the bearer,
// an upload session's ranges without it (202s, then 201, the expected
// ranges between them, a 429 and Graph's 400 repeated with the same
// bytes), a cancelled or forgotten session, the download location's 302
// and ranged reads from it, and an expired download address.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/ODServerTest.h"
#include "cloud/od/requests/ODCancelUploadSessionRequest.h"
#include "cloud/od/requests/ODCreateUploadSessionRequest.h"
#include "cloud/od/requests/ODDownloadRequest.h"
#include "cloud/od/requests/ODGetDriveItemLocationRequest.h"
#include "cloud/od/requests/ODGetUploadSessionStatusRequest.h"
#include "cloud/od/requests/ODPutDriveItemRequest.h"
#include "cloud/od/requests/ODUploadRangeRequest.h"
#include "fs/LineCapture.h"

namespace od_transfer_server_test {

// Runs the transfer requests one at a time through the fixture's connection and checks two sides:
// what the response reports, and what the Graph double has stored or logged. A request object is
// filled in by the time Request returns, so the tests read its response straight away. An upload
// starts with CreateSession, whose address SendRange then uses; a download starts with Location,
// whose address goes to Download. Faults and logged headers have to be configured before the
// requests they are meant for. The size here is the fragment the session tests cut their content
// into.
constexpr uint64_t kFragment = 327680;

// The bytes repeat after 251 places, and 327680 is no multiple of 251 (the remainder is 125), so
// neighbouring fragments differ and a swapped or repeated one shows in the stored content. Seed 1
// gives 1, 32, 63 and so on; another seed shifts the values, so content from one test does not
// pass for another's.
std::string Pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
    return bytes;
}

class ODTransferServerTest : public testsupport::ODServerTest {
protected:
    // ASSERT macros need a function returning void, so a failure is only recorded here and the
    // address is returned all the same. Tests that send ranges to it assert first that it is
    // usable.
    std::string CreateSession(const std::string& item) {
        auto create = std::make_shared<ODCreateUploadSessionRequest>(item);
        Connection()->Request(create);
        EXPECT_FALSE(create->response.IsError()) << create->response.error.Format(true);
        return create->response.uploadUrl;
    }
    // Sends count bytes of the content from first on, and names the whole content's size as the
    // total whichever part is sent. substr shortens a count that runs past the end, but throws if
    // first lies beyond it. The result is not checked here, since some tests expect a refusal.
    std::shared_ptr<ODUploadRangeRequest> SendRange(const std::string& url, const std::string& content, uint64_t first,
                                                    uint64_t count) {
        auto range = std::make_shared<ODUploadRangeRequest>(url, first, ByteVector(content.substr(first, count)),
                                                            static_cast<int64_t>(content.size()));
        Connection()->Request(range);
        return range;
    }
    // Asks for the item's download address without fetching any content; as in CreateSession, a
    // failure is recorded and the caller gets whatever address the response holds.
    std::string Location(const std::string& item) {
        auto location = std::make_shared<ODGetDriveItemLocationRequest>(item);
        Connection()->Request(location);
        EXPECT_FALSE(location->response.IsError()) << location->response.error.Format(true);
        return location->response.downloadUrl;
    }
    // A length of 0 with offset 0 asks for the whole file and is answered 200 instead of 206.
    // Errors are left to the caller, because refused ranges and expired addresses are part of what
    // is tested.
    std::shared_ptr<ODDownloadRequest> Download(const std::string& url, uint64_t offset, uint64_t length) {
        auto download = std::make_shared<ODDownloadRequest>(url, offset, length);
        Connection()->Request(download);
        return download;
    }
};

TEST_F(ODTransferServerTest, AWholeFileIsPutWithTheBearerAndReadBackInRanges) {
    // Has to come before the put, since the log lines compared below carry these two headers.
    ASSERT_TRUE(graph->Configure(R"({"log_headers":["Authorization","Range"]})"));
    const std::string content = Pattern(100, 1);
    auto put = std::make_shared<ODPutDriveItemRequest>("d/a.txt", ByteVector(content));
    Connection()->Request(put);
    ASSERT_FALSE(put->response.IsError()) << put->response.error.Format(true);
    EXPECT_EQ(put->response.info.size, 100);
    EXPECT_EQ(put->response.info.type, FT_FILE);
    EXPECT_EQ(Stored("d/a.txt"), content);

    const std::string url = Location("d/a.txt");
    ASSERT_FALSE(url.empty());
    const std::string token(record.accessToken.View());
    // The full list is compared, so a repeated or additional request fails the test too. It has to
    // be read before the downloads, which add lines of their own. The 302 is the last answer here:
    // the connection hands the address back and does not follow it.
    EXPECT_EQ(GraphRequests(),
              (std::vector<std::string>{
                  std::string("PUT ") + kDriveRoot +
                      ":/d%2Fa.txt:/content?%40microsoft.graph.conflictBehavior=replace 201 Authorization=bearer " +
                      token + " Range=-",
                  std::string("GET ") + kDriveRoot + ":/d%2Fa.txt:/content 302 Authorization=bearer " + token +
                      " Range=-",
              }));

    struct Case {
        uint64_t offset, length;
        int status;
        std::string bytes;
    };
    // With 100 bytes stored, a range from 95 of length 10 is cut to the 5 bytes left and still
    // answers 206, while one starting at 100 has no byte to give.
    const Case cases[] = {
        {10, 10, 206, content.substr(10, 10)},
        {95, 10, 206, content.substr(95)},
        {0, 0, 200, content},
        // Past the end: the service's refusal, no bytes.
        {100, 10, 416, ""},
    };
    for (const Case& c : cases) {
        const auto download = Download(url, c.offset, c.length);
        // The status sits in the error record for successful answers as well, so 200, 206 and 416
        // are read from the same field.
        EXPECT_EQ(download->response.error.http_status, c.status) << c.offset;
        EXPECT_EQ(std::string(download->response.bytes.begin(), download->response.bytes.end()), c.bytes) << c.offset;
    }
    // Handed-out addresses are sent without the bearer.
    for (const std::string& line : GraphRequests())
        if (line.find("/__download/") != std::string::npos) {
            EXPECT_NE(line.find("Authorization=-"), std::string::npos) << line;
        }

    ASSERT_TRUE(graph->ExpireDownloads());
    // The same address served ranges a moment ago; once expired it answers 401 and the body is not
    // handed out as file content.
    const auto expired = Download(url, 0, 10);
    EXPECT_EQ(expired->response.error.http_status, 401);
    EXPECT_TRUE(expired->response.bytes.empty());
    // Expiry concerns the address, not the item: asking again yields a new one, which is how a
    // caller can go on.
    EXPECT_EQ(Location("d/a.txt").empty(), false);
}

TEST_F(ODTransferServerTest, AnEmptyFileIsPutAsOne) {
    auto put = std::make_shared<ODPutDriveItemRequest>("empty.txt", ByteVector());
    Connection()->Request(put);
    ASSERT_FALSE(put->response.IsError()) << put->response.error.Format(true);
    // Stored gives "<missing>" for an item that is not there, so an empty string means that the
    // file exists and holds nothing.
    EXPECT_EQ(Stored("empty.txt"), "");
    // Compares the whole drive, so the put must have left exactly one item, of size 0.
    EXPECT_EQ(graph->Items(kDrive), std::vector<std::string>{
                                        "empty.txt 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"});
}

TEST_F(ODTransferServerTest, AnUploadSessionTakesItsRangesInOrderAndFinishesWithTheLast) {
    ASSERT_TRUE(graph->Configure(R"({"log_headers":["Authorization","Content-Range"]})"));
    // Three full fragments and a short one: 3 * 327680 + 100 = 983140 bytes, the total named in
    // the Content-Range lines below.
    const std::string content = Pattern(3 * kFragment + 100, 2);
    const std::string url = CreateSession("big/file.bin");
    ASSERT_FALSE(url.empty());
    for (uint64_t first = 0; first < content.size(); first += kFragment) {
        // The last pass starts at 983040 and takes the 100 bytes left instead of a full fragment.
        const uint64_t count = std::min<uint64_t>(kFragment, content.size() - first);
        const auto range = SendRange(url, content, first, count);
        ASSERT_FALSE(range->response.IsError()) << first << ": " << range->response.error.Format(true);
        // Only the range that reaches the end may report completion; here that is 983040 + 100 ==
        // 983140, and the three before it must report false.
        const bool last = first + count == content.size();
        EXPECT_EQ(range->response.completed, last) << first;
        // The session ends with its last range, so a status request after it would fail; the loop
        // leaves before asking.
        if (last) break;
        auto status = std::make_shared<ODGetUploadSessionStatusRequest>(url);
        Connection()->Request(status);
        ASSERT_FALSE(status->response.IsError()) << status->response.error.Format(true);
        // One range is still expected, starting where the sent one stopped and with 0 as its end:
        // after the first fragment that is {327680, 0}.
        EXPECT_EQ(status->response.expectedRanges,
                  (std::vector<std::pair<uint64_t, uint64_t>>{{first + count, 0}}));
        EXPECT_GT(status->response.expiration, CoreWallNow.load());
    }
    EXPECT_EQ(Stored("big/file.bin"), content);

    std::vector<std::string> ranges;
    // Searching for a space from position 4 skips "PUT " and finds the end of the address. Cutting
    // there leaves the status and headers, which can be compared without knowing the session's
    // address.
    for (const std::string& line : GraphRequests())
        if (line.rfind("PUT /__upload/", 0) == 0) ranges.push_back(line.substr(line.find(' ', 4) + 1));
    // Both ends of a Content-Range are inclusive, so 327680 bytes from 0 end at 327679 and the
    // next range starts at 327680.
    EXPECT_EQ(ranges, (std::vector<std::string>{
                          "202 Authorization=- Content-Range=bytes 0-327679/983140",
                          "202 Authorization=- Content-Range=bytes 327680-655359/983140",
                          "202 Authorization=- Content-Range=bytes 655360-983039/983140",
                          "201 Authorization=- Content-Range=bytes 983040-983139/983140",
                      }));
    // Done: the session is gone.
    auto after = std::make_shared<ODGetUploadSessionStatusRequest>(url);
    Connection()->Request(after);
    EXPECT_TRUE(after->response.error.IsNoSuchFile()) << after->response.error.Format(true);
}

TEST_F(ODTransferServerTest, ARangeRefusedForAMomentIsSentAgainWithTheSameBytes) {
    const std::string content = Pattern(2 * kFragment, 3);
    const std::string url = CreateSession("r.bin");
    ASSERT_FALSE(url.empty());
    ASSERT_TRUE(graph->Fault(R"({"match":"PUT /__upload/","status":429,"retry_after":"1"})"));
    // "after":1 lets one matching request through first. The resulting order is 429, 202, 400,
    // 201: the first range meets the 429 and the second one the 400.
    ASSERT_TRUE(graph->Fault(R"({"match":"PUT /__upload/","status":400,"after":1})"));
    // Empties the list of recorded pauses, so that the checks below see just those caused by the
    // ranges.
    http.clock.Take();
    EXPECT_FALSE(SendRange(url, content, 0, kFragment)->response.IsError());
    // The retry_after of "1" second becomes a single pause of 1000 ms, passed on the test's clock.
    EXPECT_EQ(http.clock.Take(), std::vector<int>{1000});
    const auto last = SendRange(url, content, kFragment, kFragment);
    EXPECT_FALSE(last->response.IsError()) << last->response.error.Format(true);
    EXPECT_TRUE(last->response.completed);
    // The 400 came without a retry_after, and the connection still waits 1000 ms before it repeats
    // the range.
    EXPECT_EQ(http.clock.Take(), std::vector<int>{1000});
    // Equal content shows that the repeated ranges carried the same bytes at the same offsets.
    EXPECT_EQ(Stored("r.bin"), content);
    std::vector<std::string> statuses;
    // No headers are added to the log in this test, so the status is the last word of the line.
    for (const std::string& line : GraphRequests())
        if (line.rfind("PUT /__upload/", 0) == 0) statuses.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(statuses, (std::vector<std::string>{"429", "202", "400", "201"}));
}

TEST_F(ODTransferServerTest, ACancelledOrForgottenSessionIsNoMore) {
    const std::string content = Pattern(2 * kFragment, 4);
    const std::string url = CreateSession("c.bin");
    ASSERT_FALSE(url.empty());
    // One of two fragments is sent, so the session is still unfinished when it is cancelled.
    ASSERT_FALSE(SendRange(url, content, 0, kFragment)->response.IsError());
    auto cancel = std::make_shared<ODCancelUploadSessionRequest>(url);
    Connection()->Request(cancel);
    EXPECT_FALSE(cancel->response.IsError()) << cancel->response.error.Format(true);
    auto status = std::make_shared<ODGetUploadSessionStatusRequest>(url);
    Connection()->Request(status);
    EXPECT_TRUE(status->response.error.IsNoSuchFile());
    // This range would have completed the file. After the cancel it is refused as missing, and the
    // item must not appear.
    const auto late = SendRange(url, content, kFragment, kFragment);
    EXPECT_TRUE(late->response.error.IsNoSuchFile());
    EXPECT_FALSE(late->response.completed);
    EXPECT_EQ(Stored("c.bin"), "<missing>");

    const std::string other = CreateSession("c.bin");
    // Here the service drops the session by itself, with no cancel sent; the client sees the same
    // "no such file" as after a cancel.
    ASSERT_TRUE(graph->ForgetSessions());
    auto forgotten = std::make_shared<ODGetUploadSessionStatusRequest>(other);
    Connection()->Request(forgotten);
    EXPECT_TRUE(forgotten->response.error.IsNoSuchFile());
    EXPECT_TRUE(graph->Sessions().empty());
}

TEST_F(ODTransferServerTest, ARangeOutOfOrderIsRefusedAndNothingIsStored) {
    const std::string content = Pattern(3 * kFragment, 5);
    const std::string url = CreateSession("o.bin");
    ASSERT_FALSE(url.empty());
    // Starts at 327680 while the session still waits for byte 0.
    const auto skipped = SendRange(url, content, kFragment, kFragment);
    EXPECT_TRUE(skipped->response.IsError());
    EXPECT_EQ(skipped->response.error.http_status, 416);
    EXPECT_FALSE(skipped->response.completed);
    // The refusal does not end the session: it is still listed, with nothing taken.
    EXPECT_EQ(graph->Sessions(), std::vector<std::string>{"drive-1:o.bin 0 -"});
    EXPECT_EQ(Stored("o.bin"), "<missing>");
}

// Upload and download addresses authorise by themselves: the log shows
// their scheme, host and path, never their query.
TEST_F(ODTransferServerTest, HandedOutAddressesStayOutOfTheLogButTheirPath) {
    const std::string content = Pattern(kFragment + 10, 6);
    // Capturing starts before the session is created, so the lines that first mention its address
    // are included.
    LineCapture log;
    const std::string url = CreateSession("l.bin");
    // Has to be an ASSERT: without a '?', find gives npos, npos + 1 wraps to 0, and the part
    // searched for below would be the whole address instead of its query.
    ASSERT_NE(url.find("?tempauth="), std::string::npos) << url;
    EXPECT_FALSE(SendRange(url, content, 0, kFragment)->response.IsError());
    EXPECT_TRUE(SendRange(url, content, kFragment, 10)->response.completed);
    const std::string download = Location("l.bin");
    ASSERT_NE(download.find("?tempauth="), std::string::npos) << download;
    EXPECT_EQ(Download(download, 0, 10)->response.error.http_status, 206);
    const std::string secrets[] = {url.substr(url.find('?') + 1), download.substr(download.find('?') + 1)};
    // The two flags keep the test from passing on a silent log: the address up to its '?' must
    // have been logged for the upload and for the download.
    bool uploadLogged = false;
    bool downloadLogged = false;
    for (const std::string& line : log.Take()) {
        for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        uploadLogged = uploadLogged || line.find(url.substr(0, url.find('?'))) != std::string::npos;
        downloadLogged = downloadLogged || line.find(download.substr(0, download.find('?'))) != std::string::npos;
    }
    EXPECT_TRUE(uploadLogged);
    EXPECT_TRUE(downloadLogged);
}

}  // namespace od_transfer_server_test
