// The Graph requests against the Graph double on loopback: the token
// exchange, collect-all listings of children and sites with a failing page,
// repeats of throttled and refused requests, and the drive-item requests
// changing the double's store.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/od/ODConnection.h"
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
#include "support/GraphDouble.h"
#include "core/transfer/CloudCredentials.h"
#include "util/time/CoreClock.h"

namespace od_requests_server_test {

using testsupport::GraphDouble;

// Each test runs real request classes over loopback HTTP against one shared GraphDouble, then
// checks both the parsed response and the request lines the double recorded. The fixture starts
// the transport and the double once per suite, and clears and reconfigures the double before each
// test. Most tests call Connect(), which fetches a token, stores a finished credentials record and
// moves the mark past the token request. They then add items or faults to the double, send
// requests through Run(), and read the lines since the mark with Graph(). Pauses between attempts
// are recorded by the test clock, and the expected lists rely on it being emptied first.
constexpr char kSecret[] = "a&b=c+d";
constexpr char kDrive[] = "/v1.0/sites/site-1/drives/drive-1/root";

class ODRequestsServerTest : public ::testing::Test {
protected:
    // Redirects the token exchange to the double, since that request does not take its host from
    // the record's endpoint. A double that failed to start is not reported here but by the
    // assertion in SetUp(), so each test shows the reason.
    static void SetUpTestSuite() {
        http.Start();
        graph = new GraphDouble();
        if (graph->Running()) SetODIdentityEndpointForTesting(graph->Endpoint());
    }
    static void TearDownTestSuite() {
        // The identity endpoint is changed while the double still exists, so it does not go on
        // naming a server that has been deleted.
        SetODIdentityEndpointForTesting("");
        delete graph;
        graph = nullptr;
        http.Stop();
    }
    // Brings shared state back to a known start: the double outlives a single test, so its
    // requests, items, faults and clients have to be cleared and set again each time.
    void SetUp() override {
        ASSERT_TRUE(graph != nullptr && graph->Running()) << (graph != nullptr ? graph->Failure() : "");
        ASSERT_TRUE(graph->Clear());
        // The tenant, client id, secret, site name and drive name must agree with Record(). The
        // site's id has three parts, and the middle one, "site-1", is the key its drives are
        // listed under and the id Connect() stores.
        ASSERT_TRUE(graph->Configure(std::string(R"({"clients":{"t1":{"id":"app","secret":")") + kSecret +
                                     R"("}},"sites":[{"id":"h,site-1,w","name":"MySite"}],)"
                                     R"("drives":{"site-1":[{"id":"drive-1","name":"Documents"}]}})"));
        // Take() empties the recorded pauses. Without this call a pause from an earlier test would
        // appear in the next exact comparison.
        http.clock.Take();
        // A fixed wall time makes the expirations computed in Connect() the same on each run.
        CoreWallNow = 1'900'000'000;
    }
    // Connect() puts its record into the process-wide CloudStorage, which outlives the test.
    // Loading an empty dictionary resets the store before the next test.
    void TearDown() override { CloudStorage::Instance().Load(BencodedDict()); }

    // Credentials as a user would enter them: names but no token and no resolved ids. "http" is
    // needed because the double is reached over plain loopback HTTP.
    static ODCredentials Record() {
        ODCredentials record;
        record.tenant = "t1";
        record.authType = CloudAuthType::kClientSecret;
        record.clientId = "app";
        record.clientSecret = Secrets::String(kSecret);
        record.endpoint = graph->GraphEndpoint();
        record.proto = "http";
        record.rootName = "MySite";
        record.driveName = "Documents";
        return record;
    }
    // Sends the exchange straight through the pool instead of an ODConnection, so one call is one
    // request and a refusal reaches the test unrepeated.
    static ODGetAccessTokenResponse Token(const ODCredentials& record) {
        ODGetAccessTokenRequest token;
        token.OnResponse(*http.pool->SendRequest(token.BuildHttpRequest(record)));
        return std::move(token.response);
    }
    // A record with a token of the double and resolved ids, stored; the
    // connection of its key.
    static std::shared_ptr<ODConnection> Connect() {
        ODCredentials record = Record();
        const ODGetAccessTokenResponse token = Token(record);
        EXPECT_FALSE(token.IsError()) << token.error.Format(true);
        record.accessToken = token.accessToken;
        // Both expirations lie ahead of the fixed clock: the token lasts until 1'900'003'600 and
        // the ids until 1'900'000'300. The tests can therefore expect request lists without a
        // token exchange or an id lookup.
        record.expiration = CoreWallNow + 3600;
        record.siteId = "site-1";
        record.driveId = "drive-1";
        record.idsExpiration = CoreWallNow + 300;
        // The connection is given just the key, so the record has to be in the store before a
        // request needs it.
        CloudStorage::Instance().Store<ODCredentials>().Set(record, true);
        // Set after the token exchange, so that its POST line does not show up in Graph().
        Mark();
        return std::make_shared<ODConnection>(record.GetKey(), http.Transport());
    }
    // Sends the request through the connection, with its repeats and pauses, and returns the
    // result as the concrete type. The cast is unchecked: it holds only as long as Request() hands
    // back an object of the type passed in.
    template <class T>
    static std::shared_ptr<T> Run(ODConnection& connection, std::shared_ptr<T> request) {
        return std::static_pointer_cast<T>(connection.Request(request));
    }
    // Clearing the double would forget the token too.
    static void Mark() { mark = graph->Requests().size(); }
    // The request lines since the mark.
    static std::vector<std::string> Graph() {
        std::vector<std::string> lines = graph->Requests();
        // The clamp keeps the range valid when the double holds fewer lines than the mark: with a
        // mark of 3 and 2 lines left, both are erased instead of running past the end.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())));
        return lines;
    }

    static inline testsupport::CloudTestHttp http;
    static inline GraphDouble* graph = nullptr;
    // Index of the first request line that belongs to the current check. It is shared by the whole
    // suite, so a test that uses Graph() has to set it first, through Connect() or Mark().
    static inline size_t mark = 0;
};

TEST_F(ODRequestsServerTest, TheTokenExchangeCarriesTheSecretIntactAndLogsNoBody) {
    // This adds to what SetUp() configured: the client of "t1" is still known, and just the token
    // lifetime changes.
    ASSERT_TRUE(graph->Configure(R"({"ttl":60})"));
    // The capture has to exist before the exchange, since the checks below look for the lines
    // which that exchange logs.
    LineCapture log(0xFFFFFFFFu);
    const ODGetAccessTokenResponse token = Token(Record());
    ASSERT_FALSE(token.IsError()) << token.error.Format(true);
    EXPECT_EQ(token.expiresIn, 60);
    EXPECT_EQ(token.accessToken.View(), "graph-token-1");
    // The double decodes the form and compares every field: the secret
    // arrived as it is, the scope and the grant type too.
    EXPECT_EQ(graph->Requests(), std::vector<std::string>{"POST /t1/oauth2/v2.0/token 200 client_id=app"});
    EXPECT_TRUE(log.Contains("RESP_BODY: {...} size "));
    for (const std::string& line : log.Take()) {
        EXPECT_EQ(line.find("graph-token-"), std::string::npos) << line;
        // "c%2Bd" is the end of the secret as the form encodes it, so finding it in a line would
        // mean the request body was logged.
        EXPECT_EQ(line.find("c%2Bd"), std::string::npos) << line;
    }

    // With a null lifetime the exchange still succeeds and expiresIn is 0, so a caller has to tell
    // 0 from a real number of seconds.
    ASSERT_TRUE(graph->Configure(R"({"ttl":null})"));
    const ODGetAccessTokenResponse lasting = Token(Record());
    ASSERT_FALSE(lasting.IsError()) << lasting.error.Format(true);
    EXPECT_EQ(lasting.expiresIn, 0);

    ODCredentials wrong = Record();
    // This is what "a&b=c+d" would become if its "+" were sent unencoded and decoded as a space.
    // The 401 shows that the double tells the two apart, so the success above does prove the
    // encoding.
    wrong.clientSecret = Secrets::String("a&b=c d");
    const ODGetAccessTokenResponse refused = Token(wrong);
    EXPECT_TRUE(refused.IsError());
    EXPECT_EQ(refused.error.http_status, 401);
    EXPECT_EQ(refused.error.message, "The client is not known.");
    EXPECT_TRUE(refused.accessToken.empty());
}

// 450 children are three pages of the double's 200; the second fails once
// and the listing starts again from the first. Skip tokens hold "+", which
// must come back to the double as it gave it.
TEST_F(ODRequestsServerTest, ACollectAllListingReturnsEveryPageInOrderAlsoWhenAPageFails) {
    const std::shared_ptr<ODConnection> connection = Connect();
    // The prefix and the position of the next child form the skip token, so the pages after the
    // first are asked for with "a+b200" and "a+b400".
    ASSERT_TRUE(graph->Configure(R"({"skip_prefix":"a+b","folders":{"drive-1:big":{"children":[],"generate":450}}})"));
    // The match is made against the encoded address. With a count of 1 the fault hits the first
    // request for the second page, and the repeat gets through.
    ASSERT_TRUE(graph->Fault(R"({"match":"skiptoken=a%2Bb200","status":503,"count":1})"));
    const auto list = Run(*connection, std::make_shared<ODListDriveItemsRequest>("big", -1, ""));
    ASSERT_FALSE(list->response.IsError()) << list->response.error.Format(true);
    // The failed attempt had already gathered 200 children. If they were kept when the listing
    // started again, this would be 650.
    ASSERT_EQ(list->response.items.size(), 450u);
    for (size_t i = 0; i < 450; ++i) {
        char name[16];
        // Names are numbered from f00000 to f00449, so comparing by index checks the order and
        // finds gaps or duplicates as well as the count.
        snprintf(name, sizeof name, "f%05zu", i);
        ASSERT_EQ(list->response.items[i].name, name);
    }
    EXPECT_EQ(list->response.nextSkipToken, "");
    const std::string children = std::string("GET ") + kDrive +
                                 ":/big:/children?%24select=eTag%2Cname%2Csize%2CfileSystemInfo%2Cfolder%2Cfile";
    EXPECT_EQ(Graph(), (std::vector<std::string>{children + " 200", children + "&%24skiptoken=a%2Bb200 503",
                                                 children + " 200", children + "&%24skiptoken=a%2Bb200 200",
                                                 children + "&%24skiptoken=a%2Bb400 200"}));
    EXPECT_EQ(http.clock.Take(), std::vector<int>{1000});

    // One page asked for: one request, and where to go on.
    Mark();
    const auto page = Run(*connection, std::make_shared<ODListDriveItemsRequest>("big", 10, ""));
    EXPECT_EQ(page->response.items.size(), 10u);
    // Ten children were read from position 0, so the token names position 10. It is held decoded,
    // and the next request encodes its "+" again.
    EXPECT_EQ(page->response.nextSkipToken, "a+b10");
    const auto next = Run(*connection, std::make_shared<ODListDriveItemsRequest>("big", 10, page->response.nextSkipToken));
    ASSERT_FALSE(next->response.IsError()) << next->response.error.Format(true);
    EXPECT_EQ(next->response.items.front().name, "f00010");
    EXPECT_EQ(Graph().size(), 2u);
}

TEST_F(ODRequestsServerTest, SitesOfThreePagesAndTheDrivesOfTheResolvedSite) {
    const std::shared_ptr<ODConnection> connection = Connect();
    // Five sites at two a page take three requests. The id "h,s3" has two parts instead of three,
    // so that site is left out with a logged assertion while the rest of its page is kept.
    ASSERT_TRUE(graph->Configure(R"({"sites":[{"id":"h,s1,w","name":"One"},{"id":"h,s2,w","name":"Two"},)"
                                 R"({"id":"h,s3","name":"Bad"},{"id":"h,s4,w","displayName":"Four"},)"
                                 R"({"id":"h,s5,w","name":"Five"}],"site_page":2})"));
    LineCapture log;
    const auto sites = Run(*connection, std::make_shared<ODListSitesRequest>(-1, ""));
    ASSERT_FALSE(sites->response.IsError()) << sites->response.error.Format(true);
    std::vector<std::string> ids;
    for (const ODSiteInfo& site : sites->response.sites) ids.push_back(site.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s4", "s5"}));
    EXPECT_EQ(Graph().size(), 3u);
    EXPECT_TRUE(log.Contains("assert failed sync/cloud/od/requests/ODListSitesRequest"));

    // The request takes no site: the address uses "site-1" from the stored record. The drives set
    // up for it in SetUp() are still there although the list of sites was replaced.
    const auto drives = Run(*connection, std::make_shared<ODListDrivesRequest>());
    ASSERT_FALSE(drives->response.IsError()) << drives->response.error.Format(true);
    ASSERT_EQ(drives->response.drives.size(), 1u);
    EXPECT_EQ(drives->response.drives[0].id, "drive-1");
    EXPECT_EQ(Graph().back(), "GET /v1.0/sites/site-1/drives?%24select=id%2Cname%2ClastModifiedDateTime%2Cquota 200");
}

TEST_F(ODRequestsServerTest, ThrottlingIsRepeatedOnceAndGraphsBadRequestToo) {
    const std::shared_ptr<ODConnection> connection = Connect();
    ASSERT_TRUE(graph->Configure(R"({"items":{"drive-1:a.txt":{"content":"hello"}}})"));
    // One 429 and then the real answer: two requests in all. The reply asks for 30 so that a pause
    // taken from it would differ from the expected 1000.
    ASSERT_TRUE(graph->Fault(R"({"match":"root:/a.txt","status":429,"count":1,"retry_after":"30"})"));
    const auto get = Run(*connection, std::make_shared<ODGetDriveItemMetadataRequest>("a.txt"));
    ASSERT_FALSE(get->response.IsError()) << get->response.error.Format(true);
    EXPECT_EQ(get->response.info.size, 5);
    EXPECT_EQ(Graph().size(), 2u);
    // The connection's pause, not the reply's "Retry-After".
    EXPECT_EQ(http.clock.Take(), std::vector<int>{1000});

    Mark();
    // Two refusals are followed by a third attempt that succeeds. The pause doubles from 1000 to
    // 2000, and it starts at 1000 again although the previous request had waited too.
    ASSERT_TRUE(graph->Fault(R"({"match":"root:/a.txt","status":400,"count":2})"));
    const auto again = Run(*connection, std::make_shared<ODGetDriveItemMetadataRequest>("a.txt"));
    ASSERT_FALSE(again->response.IsError()) << again->response.error.Format(true);
    EXPECT_EQ(Graph().size(), 3u);
    EXPECT_EQ(http.clock.Take(), (std::vector<int>{1000, 2000}));
}

TEST_F(ODRequestsServerTest, BadRepliesFailTheRequestAndRefusedOnesSendNothing) {
    const std::shared_ptr<ODConnection> connection = Connect();
    ASSERT_TRUE(graph->Configure(R"({"items":{"drive-1:a.txt":{"content":"hello"}}})"));
    // Text that is not JSON, an object cut off in the middle, and valid JSON that is no object.
    // The second is escaped twice because it is placed inside a JSON string, which the double
    // decodes before replying.
    for (const char* body : {"not json", "{\\\"name\\\":\\\"a.t", "[]"}) {
        // The fault applies once, so a repeated attempt would have received the real item. The
        // error below therefore also shows that an unreadable reply with status 200 is not sent
        // again.
        ASSERT_TRUE(graph->Fault(std::string(R"({"match":"root:/a.txt","status":200,"count":1,"body":")") + body +
                                 "\"}"));
        const auto get = Run(*connection, std::make_shared<ODGetDriveItemMetadataRequest>("a.txt"));
        EXPECT_TRUE(get->response.IsError()) << body;
        EXPECT_EQ(get->response.info.name, "") << body;
    }
    Mark();
    // The move names neither a destination nor a new name, and the listing below asks for one item
    // more than the limit of 5000. Both end with EINVAL before a line reaches the double.
    const auto move = Run(*connection, std::make_shared<ODMoveDriveItemRequest>("a.txt", "", ""));
    EXPECT_EQ(move->response.error.system_error, EINVAL);
    const auto list = Run(*connection, std::make_shared<ODListDriveItemsRequest>("", 5001, ""));
    EXPECT_EQ(list->response.error.system_error, EINVAL);
    EXPECT_TRUE(Graph().empty());
}

// Create, look up, rename and move, set times, copy with its monitor and
// delete, each seen in the double's store.
TEST_F(ODRequestsServerTest, DriveItemRequestsChangeTheStore) {
    const std::shared_ptr<ODConnection> connection = Connect();
    // "n.txt" is served without its file system times. The copy script gives the monitor's first
    // two answers, after which the double reports the copy as completed.
    ASSERT_TRUE(graph->Configure(R"({"items":{"drive-1:d/a.txt":{"content":"hello"},"drive-1:n.txt":{"content":"x","no_fs_info":true}},)"
                                 R"("copy_script":["inProgress",{"status":"inProgress","percentageComplete":57.9}]})"));
    // The two values of -1 mean that no times are sent with the new folder.
    const auto create = Run(*connection, std::make_shared<ODCreateDriveItemRequest>("d", "sub", FT_DIRECTORY, -1, -1));
    ASSERT_FALSE(create->response.IsError()) << create->response.error.Format(true);
    EXPECT_FALSE(create->response.etag.empty());

    const auto folder = Run(*connection, std::make_shared<ODGetDriveItemMetadataRequest>("d/sub"));
    EXPECT_EQ(folder->response.info.type, FT_DIRECTORY);
    const auto file = Run(*connection, std::make_shared<ODGetDriveItemMetadataRequest>("d/a.txt"));
    EXPECT_EQ(file->response.info.type, FT_FILE);
    EXPECT_EQ(file->response.info.size, 5);
    const auto bare = Run(*connection, std::make_shared<ODGetDriveItemMetadataRequest>("n.txt"));
    ASSERT_FALSE(bare->response.IsError()) << bare->response.error.Format(true);
    EXPECT_EQ(bare->response.info.modificationTime, -1);
    EXPECT_EQ(bare->response.info.creationTime, -1);
    const auto missing = Run(*connection, std::make_shared<ODGetDriveItemMetadataRequest>("d/none"));
    EXPECT_EQ(missing->response.error.system_error, ENOENT);

    // Moves and renames in one request. The steps below use the new path, so they depend on this
    // one having succeeded.
    const auto move = Run(*connection, std::make_shared<ODMoveDriveItemRequest>("d/a.txt", "d/sub", "b.txt"));
    ASSERT_FALSE(move->response.IsError()) << move->response.error.Format(true);
    // Sets the modification time alone; -1 leaves the creation time out of the request.
    const auto times = Run(*connection, std::make_shared<ODSetDriveItemMetadataRequest>("d/sub/b.txt", 1609556645, -1));
    ASSERT_FALSE(times->response.IsError()) << times->response.error.Format(true);
    EXPECT_EQ(times->response.info.modificationTime, 1609556645);

    const auto copy = Run(*connection, std::make_shared<ODCopyDriveItemRequest>("d/sub/b.txt", "", "c.txt"));
    ASSERT_FALSE(copy->response.IsError()) << copy->response.error.Format(true);
    ASSERT_FALSE(copy->response.monitorUrl.empty());
    std::vector<std::string> steps;
    // The limit of five polls turns a copy that does not complete into a failed comparison below
    // instead of an endless loop.
    for (int poll = 0; poll < 5; ++poll) {
        const auto monitor = Run(*connection, std::make_shared<ODGetCopyingStatusRequest>(copy->response.monitorUrl));
        ASSERT_FALSE(monitor->response.IsError()) << monitor->response.error.Format(true);
        steps.push_back(std::to_string(monitor->status) + "/" + std::to_string(monitor->percentage));
        if (monitor->status == kODCopyCompleted) break;
    }
    // An answer without a percentage counts as 0, and 57.9 is cut to 57, not rounded. The last
    // entry is the completed state, which ended the loop.
    EXPECT_EQ(steps, (std::vector<std::string>{"1/0", "1/57", "2/100"}));

    std::string content;
    ASSERT_TRUE(graph->Item("drive-1", "c.txt", &content));
    EXPECT_EQ(content, "hello");
    // Deleting the folder "d" also removes "d/sub/b.txt", so the copy at the root is the one item
    // left. It also shows that the copy does not depend on its source.
    for (const char* path : {"d", "n.txt"}) {
        const auto del = Run(*connection, std::make_shared<ODDeleteDriveItemRequest>(path));
        ASSERT_FALSE(del->response.IsError()) << del->response.error.Format(true);
    }
    const std::vector<std::string> items = graph->Items("drive-1");
    ASSERT_EQ(items.size(), 1u);
    // A match at position 0 makes this a prefix test on name and size; whatever else the double
    // prints for the item is ignored.
    EXPECT_EQ(items[0].rfind("c.txt 5 ", 0), 0u) << items[0];
    // The monitor address was asked without the bearer token: the double
    // answers 401 to one that comes with it.
    for (const std::string& line : Graph())
        if (line.find("/__monitor/") != std::string::npos) {
            EXPECT_EQ(line.find(" 401"), std::string::npos) << line;
        }
}

}  // namespace od_requests_server_test
