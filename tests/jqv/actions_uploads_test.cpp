// "upload_logs", "upload_events_log" and "cancel_upload" on a real core
// whose events archive has not had its first scan: what the uploads are
// asked, the refused servers, the events-log upload that waits for the
// archive, cancellations by token, and the real feedback manager's upload
// of an events log that finds nothing, to a server on loopback.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ActionsFixture.h"
#include "AskedUploads.h"
#include "core/services/TransferEventsArchive.h"
#include "feedback/FeedbackManager.h"
#include "jqv/FeedbackUploads.h"
#include "support/HttpTestServer.h"

namespace actions_uploads_test {

using actionstest::ActionsFixture;
using actionstest::AskedUploads;
using Upload = AskedUploads::Upload;
using Kind = AskedUploads::Kind;

class ActionsUploadsTest : public ActionsFixture {
protected:
    void SetUp() override {
        Feedback::Install(uploads_);
        ActionsFixture::SetUp();
        archive_ = core_->GetEventsArchive();
        ASSERT_NE(archive_, nullptr);
        ASSERT_FALSE(Locked([&] { return archive_->IsReady(); }));
    }
    void TearDown() override {
        ActionsFixture::TearDown();
        Feedback::Install(nullptr);
    }

    void ScanArchive() {
        Locked([&] {
            archive_->StartScan();
            return true;
        });
        ASSERT_TRUE(WaitWhileCoreTicks([&] { return Locked([&] { return archive_->IsReady(); }); }));
    }
    std::vector<Upload> Uploads() const { return uploads_->Uploads(); }

    std::shared_ptr<AskedUploads> uploads_ = std::make_shared<AskedUploads>();
    std::shared_ptr<TransferEventsArchiveController> archive_;
};

TEST_F(ActionsUploadsTest, LogsUploadTakesTheRequestAndTheFirstManagementHostOnly) {
    Act(R"({"m":"action","action":"upload_logs","token":"L1","server":"https://{MANAGEMENT_HOST}/logs/{MANAGEMENT_HOST}",)"
        R"("ping_url":"http://{MANAGEMENT_HOST}:81/ping","logs_interval_from":100,"logs_interval_to":200,)"
        R"("include_dumps":true,"include_file_tree":true})");
    Act(R"({"m":"action","action":"upload_logs","token":"L2","server":"https://up.test/logs"})");
    const std::vector<Upload> uploads = Uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].kind, Kind::kLogs);
    EXPECT_EQ(uploads[0].token, "L1");
    EXPECT_EQ(uploads[0].server, "https://console.test/logs/{MANAGEMENT_HOST}");
    EXPECT_EQ(uploads[0].pingUrl, "http://console.test:81/ping");
    EXPECT_EQ(uploads[0].interval, (std::pair<int64_t, int64_t>{100, 200}));
    EXPECT_TRUE(uploads[0].includeDumps);
    EXPECT_TRUE(uploads[0].includeFileTree);
    EXPECT_EQ(uploads[1].pingUrl, "");
    EXPECT_EQ(uploads[1].interval, (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_FALSE(uploads[1].includeDumps);
    EXPECT_FALSE(uploads[1].includeFileTree);
    // None of them answers on the action channel.
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ActionsUploadsTest, RefusedServersStartNothing) {
    struct Row {
        std::string request;
        std::string error;  // empty: no reply at all
    };
    const std::vector<Row> rows = {
        {R"("action":"upload_logs")", ""},
        {R"("action":"upload_events_log","folders":["a"])", ""},
        {R"("action":"upload_events_log","server":"https://up.test/e")", ""},
        {R"("action":"upload_logs","server":"ftp://console.test/logs")", "Upload server URL must be http or https"},
        {R"("action":"upload_logs","server":"http://elsewhere.test/logs")",
         "Upload server URL must be https for a host other than the management server"},
        {R"("action":"upload_logs","server":"https://up.test/logs","ping_url":"file:///etc/passwd")",
         "Upload server URL must be http or https"},
        // The ping carries the token too: plain http only to the console's host.
        {R"("action":"upload_logs","server":"https://up.test/logs","ping_url":"http://elsewhere.test/ping")",
         "Upload server URL must be https for a host other than the management server"},
        {R"("action":"upload_events_log","server":"http://elsewhere.test/e","folders":["a"])",
         "Upload server URL must be https for a host other than the management server"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        const size_t before = Sent().size();
        Act(R"({"m":"action","token":"R",)" + row.request + "}");
        if (row.error.empty()) {
            EXPECT_EQ(Sent().size(), before);
        } else {
            ASSERT_EQ(Sent().size(), before + 1);
            EXPECT_EQ(WaitReply(before).String("error"), row.error);
        }
    }
    EXPECT_TRUE(Uploads().empty());
    // Plain http to the management server itself is taken.
    Act(R"({"m":"action","action":"upload_logs","token":"ok","server":"http://{MANAGEMENT_HOST}:8080/logs"})");
    ASSERT_EQ(Uploads().size(), 1u);
    EXPECT_EQ(Uploads()[0].server, "http://console.test:8080/logs");
}

TEST_F(ActionsUploadsTest, EventsLogUploadWaitsForTheArchiveAndCancelledInBetweenNeverStarts) {
    Act(R"({"m":"action","action":"upload_events_log","token":"E1","server":"https://{MANAGEMENT_HOST}/e",)"
        R"("folders":["f1",7,"f2"],"estimate":true,"rules":{"ranges":[{"start":1,"end":2}]}})");
    Act(R"({"m":"action","action":"upload_events_log","token":"E2","server":"https://up.test/e","folders":"f3",)"
        R"("rules":[1]})");
    EXPECT_TRUE(Uploads().empty());
    Act(R"({"m":"action","action":"cancel_upload","token":"E2"})");
    ASSERT_NO_FATAL_FAILURE(ScanArchive());
    std::vector<Upload> uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].kind, Kind::kEventsLogs);
    EXPECT_EQ(uploads[0].token, "E1");
    EXPECT_EQ(uploads[0].server, "https://console.test/e");
    EXPECT_EQ(uploads[0].folders, (std::vector<std::string>{"f1", "", "f2"}));
    EXPECT_TRUE(uploads[0].estimate);
    ASSERT_NE(uploads[0].rules, nullptr);
    EXPECT_NE(uploads[0].rules->Get("ranges"), nullptr);

    // Once ready, a request starts at once; a non-list "folders" is empty.
    Act(R"({"m":"action","action":"upload_events_log","token":"E3","server":"https://up.test/e","folders":"f3",)"
        R"("rules":[1]})");
    uploads = Uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_TRUE(uploads[1].folders.empty());
    EXPECT_EQ(uploads[1].rules, nullptr);
    EXPECT_FALSE(uploads[1].estimate);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ActionsUploadsTest, CancelUploadRemovesOnlyTheUploadsOfItsToken) {
    ASSERT_NO_FATAL_FAILURE(ScanArchive());
    Act(R"({"m":"action","action":"upload_logs","token":"A","server":"https://up.test/l"})");
    Act(R"({"m":"action","action":"upload_events_log","token":"A","server":"https://up.test/e","folders":[]})");
    Act(R"({"m":"action","action":"upload_logs","token":"B","server":"https://up.test/l"})");
    Act(R"({"m":"action","action":"cancel_upload","token":"nobody"})");
    EXPECT_EQ(Uploads().size(), 3u);
    Act(R"({"m":"action","action":"cancel_upload","token":"A"})");
    ASSERT_EQ(Uploads().size(), 1u);
    EXPECT_EQ(Uploads()[0].token, "B");
    EXPECT_TRUE(Sent().empty());
}

// The actions reach the real manager: its report posts to the server the
// console named, with the action's token on every request, and the token's
// cancel stops it.
class ActionsUploadsToServerTest : public ActionsFixture {
protected:
    void SetUp() override {
        ActionsFixture::SetUp();
        manager_ = std::make_shared<FeedbackManager>(core_);
        Feedback::Install(manager_);
        // Plain http is taken to the management server's host only.
        serverAddress_ = "127.0.0.1:8444";
        Locked([&] {
            core_->GetEventsArchive()->StartScan();
            return true;
        });
        ASSERT_TRUE(WaitWhileCoreTicks([&] { return Locked([&] { return core_->GetEventsArchive()->IsReady(); }); }));
    }
    void TearDown() override {
        Feedback::Install(nullptr);
        Locked([&] {
            manager_.reset();
            return true;
        });
        server_.Stop();
        ActionsFixture::TearDown();
    }
    static std::string Target(const HttpTestServer::Request& request) {
        const size_t start = request.head.find(' ') + 1;
        return request.head.substr(start, request.head.find(' ', start) - start);
    }

    HttpTestServer server_{[](const HttpTestServer::Request&) { return HttpTestServer::Ok(""); }};
    std::shared_ptr<FeedbackManager> manager_;
};

TEST_F(ActionsUploadsToServerTest, AnEventsLogUploadThatFindsNothingPostsFilesNotFoundWithItsToken) {
    Act(R"({"m":"action","action":"upload_events_log","token":"a=b&c","server":")" + server_.Url("/events") +
        R"(","folders":["nowhere"]})");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.Received().size() == 1; }));
    const HttpTestServer::Request request = server_.Received().front();
    const std::string target = Target(request);
    EXPECT_EQ(target.rfind("/events?v=", 0), 0u) << target;
    EXPECT_NE(target.find("&type=3&"), std::string::npos) << target;
    EXPECT_NE(target.find("&error=1&"), std::string::npos) << target;
    // The token percent-encoded as a whole: "=" and "&" both.
    EXPECT_NE(target.find("&token=a%3Db%26c&"), std::string::npos) << target;
    EXPECT_EQ(request.body, R"({"msg":"Files not found"})");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Locked([&] { return manager_->Count() == 0; }); }));
}

TEST_F(ActionsUploadsToServerTest, CancelUploadCancelsTheReportsOfItsTokenOnly) {
    // The disk pool is held: both reports stay in preparation.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    core_->GetDiskIO()->RunAsync(DiskIO::kServicePoolId, [released] { released.wait(); }, [] {});
    for (const char* token : {"A", "B"})
        Act(std::string(R"({"m":"action","action":"upload_events_log","token":")") + token + R"(","server":")" +
            server_.Url("/events") + R"(","folders":["nowhere"]})");
    ASSERT_EQ(Locked([&] { return manager_->Count(); }), 2u);
    Act(R"({"m":"action","action":"cancel_upload","token":"A"})");
    Locked([&] {
        EXPECT_EQ(manager_->Count(), 1u);
        EXPECT_EQ(manager_->Reports().front()->GetToken(), "B");
        return true;
    });
    release.set_value();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.Received().size() == 1; }));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Locked([&] { return manager_->Count() == 0; }); }));
    for (const HttpTestServer::Request& request : server_.Received())
        EXPECT_NE(Target(request).find("&token=B&"), std::string::npos) << Target(request);
}

}  // namespace actions_uploads_test
