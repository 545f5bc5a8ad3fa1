// The requests a report's senders make, as a server on 127.0.0.1 receives
// them: files in parts with the hash on the last part, the retry rule and
// how answers are judged, the error note, the size estimate and the ping.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FeedbackFixture.h"
#include "crypto/BaseHash.h"
#include "crypto/Hashes.h"
#include "util/codec/TextCodecs.h"
#include "util/threads/ThreadTimer.h"

namespace feedback_uploads_test {

using feedbacktest::FeedbackFixture;
using feedbacktest::HeaderValue;
using feedbacktest::ScriptedReport;
using feedbacktest::Target;
using feedbacktest::Has;

std::string Sha256Hex(const std::string& bytes) {
    std::unique_ptr<BaseHash> hash = Sha2Factory();
    hash->Update(bytes.data(), bytes.size());
    uint8_t digest[32];
    hash->Final(digest, sizeof digest);
    return HexEncode(digest, sizeof digest);
}

std::string Bytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

class FeedbackUploadsTest : public FeedbackFixture {
protected:
    std::string MakeFile(const std::string& name, const std::string& content) {
        const std::string path = files_.path() + "/" + name;
        EXPECT_TRUE(testsupport::WriteFile(path, content));
        return path;
    }
    std::shared_ptr<ScriptedReport> SendFile(const std::string& path, bool deleteAfterSend = false) {
        return Create([path, deleteAfterSend](ScriptedReport& report) { report.AddFile(path, deleteAfterSend); });
    }
    // Fires each armed retry at its due time, until the report ends.
    void RetryUntilFinished(const std::shared_ptr<BaseFeedback>& report) {
        while (!Finished(report)) {
            const int64_t due = WaitRetryArmed(report);
            if (due == 0) break;
            FireTimersAt(due);
        }
    }
};

TEST_F(FeedbackUploadsTest, AFileGoesInPartsWithTheHashOnTheLastOnly) {
    SetPartSize(1024);
    struct Case {
        size_t size;
        std::vector<std::string> parts;  // expected keys of each request
    };
    const Case cases[] = {
        {1024, {"part=1&total_parts=1&hash="}},
        {1025, {"part=1&total_parts=2&attempt=1", "part=2&total_parts=2&hash="}},
        {1, {"part=1&total_parts=1&hash="}},
        {2048, {"part=1&total_parts=2&attempt=1", "part=2&total_parts=2&hash="}},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = Bytes(c.size);
        const std::string path = MakeFile("part" + std::to_string(c.size) + ".log", content);
        const std::shared_ptr<ScriptedReport> report = SendFile(path);
        ASSERT_TRUE(WaitFinished(report));
        EXPECT_EQ(report->GetState(), BaseFeedback::State::Done);
        const std::vector<HttpTestServer::Request> received = server_.Received();
        ASSERT_EQ(received.size(), seen + c.parts.size());
        std::string sent;
        for (size_t i = 0; i < c.parts.size(); ++i) {
            const HttpTestServer::Request& request = received[seen + i];
            const std::string target = Target(request);
            EXPECT_EQ(request.head.rfind("POST /up?", 0), 0u) << request.head;
            EXPECT_TRUE(Has(target, "&file_name=part" + std::to_string(c.size) + ".log&" + c.parts[i])) << target;
            const bool last = i + 1 == c.parts.size();
            EXPECT_EQ(Has(target, "&hash="), last) << target;
            if (last) {
                EXPECT_TRUE(Has(target, "&hash=" + Sha256Hex(content) + "&attempt=1")) << target;
            }
            EXPECT_EQ(HeaderValue(request, "content-type"), "application/octet-stream");
            EXPECT_LE(request.body.size(), 1024u);
            sent += request.body;
        }
        EXPECT_EQ(sent, content);
        seen = received.size();
    }
}

TEST_F(FeedbackUploadsTest, TheReportKeysComeFirst) {
    const std::string path = MakeFile("keys.log", "x");
    const std::shared_ptr<ScriptedReport> report = SendFile(path);
    ASSERT_TRUE(WaitFinished(report));
    ASSERT_EQ(server_.Received().size(), 1u);
    const std::string peer = Locked([&] { return core_->GetStateFile().GetPeerId().ToString(); });
    EXPECT_EQ(Target(server_.Received()[0]),
              "/up?v=67174401&peerid=" + peer + "&reportid=" + std::to_string(report->GetReportId()) +
                  "&last_query=1&total_files=1&type=0&file_name=keys.log&part=1&total_parts=1&hash=" +
                  Sha256Hex("x") + "&attempt=1");
}

TEST_F(FeedbackUploadsTest, APartSizeOfZeroFallsBackToTheDefault) {
    SetPartSize(0);
    const std::string content = Bytes(1025);
    const std::shared_ptr<ScriptedReport> report = SendFile(MakeFile("zero.log", content));
    ASSERT_TRUE(WaitFinished(report));
    ASSERT_EQ(server_.Received().size(), 1u);
    EXPECT_TRUE(Has(Target(server_.Received()[0]), "&part=1&total_parts=1&hash="));
    EXPECT_EQ(server_.Received()[0].body, content);
    EXPECT_TRUE(HasLine(FeedbackLines(), "FEEDBACK: Ignored part size 0, using 10485760"));
}

TEST_F(FeedbackUploadsTest, AFailedPartIsTriedFourTimesTenSecondsApartAndTheNextStartsAtAttemptOne) {
    SetPartSize(1024);
    AnswerWith([](const HttpTestServer::Request& request) {
        const std::string target = Target(request);
        return Has(target, "part=1&") && !Has(target, "attempt=4") ? 500 : 200;
    });
    const std::shared_ptr<ScriptedReport> report = SendFile(MakeFile("retry.log", Bytes(1025)));
    for (size_t tries = 1; tries < 4; ++tries) {
        ASSERT_TRUE(WaitRequests(tries));
        const int64_t due = WaitRetryArmed(report);
        ASSERT_NE(due, 0);
        // Armed ten seconds ahead of a moment no later than now.
        EXPECT_LE(due, CoarseThreadTimer::Now() + 10000);
        EXPECT_GT(due, CoarseThreadTimer::Now() + 5000);
        FireTimersAt(due - 1);
        EXPECT_EQ(server_.Received().size(), tries);
        FireTimersAt(due);
    }
    ASSERT_TRUE(WaitFinished(report));
    EXPECT_EQ(report->GetState(), BaseFeedback::State::Done);
    std::vector<std::string> targets;
    for (const HttpTestServer::Request& request : server_.Received()) {
        const std::string target = Target(request);
        targets.push_back(target.substr(target.find("&part=")));
    }
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "&part=1&total_parts=2&attempt=1", "&part=1&total_parts=2&attempt=2",
                           "&part=1&total_parts=2&attempt=3", "&part=1&total_parts=2&attempt=4",
                           "&part=2&total_parts=2&hash=" + Sha256Hex(Bytes(1025)) + "&attempt=1"}));
    const std::vector<std::string> lines = FeedbackLines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "FEEDBACK: failure - error: 500", "FEEDBACK: Retrying. Tries left - 3",
                         "FEEDBACK: failure - error: 500", "FEEDBACK: Retrying. Tries left - 2",
                         "FEEDBACK: failure - error: 500", "FEEDBACK: Retrying. Tries left - 1"}));
}

TEST_F(FeedbackUploadsTest, AnswersAreJudgedByStatus) {
    struct Case {
        int status;
        size_t requests;
        BaseFeedback::State state;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {200, 1, BaseFeedback::State::Done, {}},
        {302, 1, BaseFeedback::State::Done, {}},
        {400, 1, BaseFeedback::State::DoneWithErrors, {"FEEDBACK: failure - error: 400"}},
        {500, 4, BaseFeedback::State::DoneWithErrors,
         {"FEEDBACK: failure - error: 500", "FEEDBACK: Retrying. Tries left - 3", "FEEDBACK: failure - error: 500",
          "FEEDBACK: Retrying. Tries left - 2", "FEEDBACK: failure - error: 500",
          "FEEDBACK: Retrying. Tries left - 1", "FEEDBACK: failure - error: 500"}},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        AnswerWith([status = c.status](const HttpTestServer::Request&) { return status; });
        FeedbackLines();
        const std::shared_ptr<ScriptedReport> report = SendFile(MakeFile(std::to_string(c.status) + ".log", "abc"));
        RetryUntilFinished(report);
        ASSERT_TRUE(WaitFinished(report));
        EXPECT_EQ(report->GetState(), c.state);
        EXPECT_EQ(server_.Received().size() - seen, c.requests);
        seen = server_.Received().size();
        EXPECT_EQ(FeedbackLines(), c.lines);
    }
}

TEST_F(FeedbackUploadsTest, AnEmptyFileIsNeverSent) {
    const std::string path = MakeFile("empty.log", "");
    const std::shared_ptr<ScriptedReport> report = SendFile(path);
    RetryUntilFinished(report);
    ASSERT_TRUE(WaitFinished(report));
    EXPECT_EQ(report->GetState(), BaseFeedback::State::DoneWithErrors);
    EXPECT_TRUE(server_.Received().empty());
    size_t empty = 0;
    for (const std::string& line : FeedbackLines())
        if (line == "FEEDBACK: File \"" + path + "\" is empty") ++empty;
    EXPECT_EQ(empty, 4u);
}

TEST_F(FeedbackUploadsTest, AFileThatGrowsBetweenPartsFails) {
    SetPartSize(1024);
    const std::string path = MakeFile("grows.log", Bytes(1025));
    AnswerWith([path](const HttpTestServer::Request& request) {
        // More parts than counted at the first read.
        if (Has(Target(request), "part=1&")) testsupport::WriteFile(path, Bytes(3000));
        return 200;
    });
    const std::shared_ptr<ScriptedReport> report = SendFile(path);
    RetryUntilFinished(report);
    ASSERT_TRUE(WaitFinished(report));
    EXPECT_EQ(report->GetState(), BaseFeedback::State::DoneWithErrors);
    EXPECT_EQ(server_.Received().size(), 1u);
    size_t changed = 0;
    for (const std::string& line : FeedbackLines())
        if (line == "FEEDBACK: File size has changed since last read, \"" + path + "\"") ++changed;
    EXPECT_EQ(changed, 4u);
}

TEST_F(FeedbackUploadsTest, ACancelledSenderWithAnArmedTimerSendsNothingMore) {
    AnswerWith([](const HttpTestServer::Request&) { return 500; });
    const std::string path = MakeFile("cancel.log", "abc");
    const std::shared_ptr<ScriptedReport> report = SendFile(path, true);
    ASSERT_TRUE(WaitRequests(1));
    const int64_t due = WaitRetryArmed(report);
    ASSERT_NE(due, 0);
    std::shared_ptr<BaseFeedbackSender> sender = Locked([&] { return report->FrontSender(); });
    Locked([&] {
        report->Cancel();
        return true;
    });
    EXPECT_EQ(sender->RetryDue(), 0);
    EXPECT_TRUE(sender->IsStopped());
    FireTimersAt(due + 60000);
    EXPECT_EQ(server_.Received().size(), 1u);
    // The temporary file goes with its sender.
    EXPECT_FALSE(testsupport::Exists(path));
    EXPECT_EQ(Locked([&] { return manager_->GetActiveFeedback(); }), nullptr);
}

TEST_F(FeedbackUploadsTest, TheErrorNoteTheEstimateAndThePingBodies) {
    const std::shared_ptr<ScriptedReport> report = Create([](ScriptedReport& r) {
        r.Add<FeedbackErrorSender>(std::string("Files not \"found\""));
        r.Add<FeedbackEstimatedSizeSender>(uint64_t{123456789012});
    });
    ASSERT_TRUE(WaitFinished(report));
    EXPECT_EQ(report->GetState(), BaseFeedback::State::Done);
    auto ping = std::make_shared<PingFeedbackSender>(report, server_.Url("/ping"), "a=b&c d");
    Locked([&] {
        ping->Start();
        return true;
    });
    ASSERT_TRUE(WaitRequests(3));
    const std::vector<HttpTestServer::Request> received = server_.Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(Has(Target(received[0]), "&last_query=0&total_files=2&type=0&error=1&attempt=1"));
    EXPECT_EQ(HeaderValue(received[0], "content-type"), "application/json");
    EXPECT_EQ(received[0].body, R"({"msg":"Files not \"found\""})");
    EXPECT_TRUE(Has(Target(received[1]), "&last_query=1&total_files=2&type=0&size=123456789012&attempt=1"));
    EXPECT_EQ(HeaderValue(received[1], "content-length"), "0");
    EXPECT_EQ(Target(received[2]), "/ping?token=a%3Db%26c%20d&progress=100&attempt=4");
    EXPECT_EQ(HeaderValue(received[2], "content-length"), "0");
}

}  // namespace feedback_uploads_test
