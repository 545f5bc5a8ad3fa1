// "upload_logs", "upload_events_log" and "cancel_upload" on a real core
// whose events archive has not had its first scan: what the recorded
// uploads receive, the refused servers, the events-log upload that waits
// for the archive, and cancellations by token.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ActionsFixture.h"
#include "core/TransferEventsArchive.h"
#include "jqv/FeedbackUploads.h"

namespace actions_uploads_test {

using actionstest::ActionsFixture;
using Upload = FeedbackUploadsRecord::Upload;
using Kind = FeedbackUploadsRecord::Kind;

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

    std::shared_ptr<FeedbackUploadsRecord> uploads_ = std::make_shared<FeedbackUploadsRecord>();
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

}  // namespace actions_uploads_test
