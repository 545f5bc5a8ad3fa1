#pragma once
// A running core, its feedback manager, and an HTTP server on 127.0.0.1 that
// records every request and answers with the status the test chooses. The
// reports are ScriptedReport: its preparation runs the test's script on the
// disk worker. Retries are driven by firing the core's coarse timers at the
// time the test names, so no test waits ten seconds.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "feedback/BaseFeedback.h"
#include "feedback/FeedbackManager.h"
#include "feedback/FeedbackSenders.h"
#include "support/HttpTestServer.h"
#include "support/TestFiles.h"

namespace feedbacktest {

class ScriptedReport final : public BaseFeedback {
public:
    using Script = std::function<void(ScriptedReport&)>;
    ScriptedReport(std::shared_ptr<RunContext> context, int32_t queue, std::string url, std::string token,
                   Script script)
        : BaseFeedback(std::move(context), queue, std::move(url), std::move(token)), script_(std::move(script)) {}
    void PreparePartOfFeedback() override {
        if (script_) script_(*this);
    }
    using BaseFeedback::AddSender;
    template <class Sender, class... Args>
    void Add(Args&&... args) {
        AddSender(std::make_shared<Sender>(shared_from_this(), std::forward<Args>(args)...));
    }

private:
    Script script_;
};

// The request line's target: path and query.
inline std::string Target(const HttpTestServer::Request& request) {
    const size_t start = request.head.find(' ') + 1;
    return request.head.substr(start, request.head.find(' ', start) - start);
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string HeaderValue(const HttpTestServer::Request& request, const std::string& name) {
    std::string lower;
    for (char c : request.head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "<none>";
    size_t begin = at + 3 + name.size();
    while (begin < request.head.size() && request.head[begin] == ' ') ++begin;
    return request.head.substr(begin, request.head.find("\r\n", begin) - begin);
}

class FeedbackFixture : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartCore());
        Locked([&] {
            manager_ = std::make_unique<FeedbackManager>(core_);
            return true;
        });
        TakeNewLogTexts();
    }
    void TearDown() override {
        Locked([&] {
            manager_.reset();
            return true;
        });
        server_.Stop();
        CoreFoldersFixture::TearDown();
    }

    void SetPartSize(int32_t size) {
        Locked([&] { return core_->GetRunContext()->settings->Set<int32_t>(tsid::mc_file_upload_part_size, size); });
    }
    std::shared_ptr<ScriptedReport> Create(ScriptedReport::Script script, const std::string& token = "") {
        return Locked([&] { return manager_->Create<ScriptedReport>(server_.Url("/up"), token, std::move(script)); });
    }
    static bool Finished(const std::shared_ptr<BaseFeedback>& report) {
        CoreLockGuard lock;
        const BaseFeedback::State state = report->GetState();
        return state == BaseFeedback::State::Done || state == BaseFeedback::State::DoneWithErrors;
    }
    static bool WaitFinished(const std::shared_ptr<BaseFeedback>& report) {
        return testsupport::WaitUntil([&] { return Finished(report); });
    }
    bool WaitRequests(size_t count) {
        return testsupport::WaitUntil([&] { return server_.Received().size() >= count; });
    }
    // The front sender's armed retry, once there is one: its due time (ms);
    // 0 when the report finished first.
    static int64_t WaitRetryArmed(const std::shared_ptr<BaseFeedback>& report) {
        int64_t due = 0;
        testsupport::WaitUntil([&] {
            CoreLockGuard lock;
            const std::shared_ptr<BaseFeedbackSender> sender = report->FrontSender();
            due = sender ? sender->RetryDue() : 0;
            return due != 0 || Finished(report);
        });
        return due;
    }
    // Fires the core's coarse timers as if the clock read `now` (ms).
    static void FireTimersAt(int64_t now) {
        CoreLockGuard lock;
        SyncMessageThread::Get().GetTimers().RunDue(now);
    }
    // Every "FEEDBACK: " line logged since the last call.
    std::vector<std::string> FeedbackLines() {
        logged_ = LinesStartingWith("FEEDBACK: ");
        return logged_;
    }

    HttpTestServer::Reply Answer(const HttpTestServer::Request& request) {
        int status = 200;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (status_) status = status_(request);
        }
        HttpTestServer::Reply reply;
        reply.bytes = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\n\r\n";
        return reply;
    }
    void AnswerWith(std::function<int(const HttpTestServer::Request&)> status) {
        std::lock_guard<std::mutex> hold(mutex_);
        status_ = std::move(status);
    }

    std::mutex mutex_;
    std::function<int(const HttpTestServer::Request&)> status_;
    HttpTestServer server_{[this](const HttpTestServer::Request& request) { return Answer(request); }};
    std::unique_ptr<FeedbackManager> manager_;
    testsupport::TempDir files_{"feedback_files_"};
    std::vector<std::string> logged_;
};

}  // namespace feedbacktest
