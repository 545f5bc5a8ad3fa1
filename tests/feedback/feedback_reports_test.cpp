// Reports as the manager runs them: one that queues nothing, the last-query
// flag across senders, cancelling by token while reports prepare, a report
// whose preparation cannot be queued, and archives zipped in one second.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "FeedbackFixture.h"
#include "fs/DiskIO.h"
#include "jqv/FeedbackUploads.h"
#include "support/ZipReader.h"

namespace feedback_reports_test {

using feedbacktest::FeedbackFixture;
using feedbacktest::Has;
using feedbacktest::ScriptedReport;
using feedbacktest::Target;

// Adds nothing to the fixture; it only gives these tests their own suite name.
class FeedbackReportsTest : public FeedbackFixture {};

TEST_F(FeedbackReportsTest, AReportThatQueuesNothingFinishesAtOnceAndIsUnlisted) {
    struct Case {
        bool failed;
        BaseFeedback::State state;
    };
    for (const Case c : {Case{false, BaseFeedback::State::Done}, Case{true, BaseFeedback::State::DoneWithErrors}}) {
        SCOPED_TRACE(c.failed);
        // The callback is the report's preparation. It adds no sender, so there is nothing to
        // send, and the failed flag alone decides between the two end states.
        const std::shared_ptr<ScriptedReport> report = Create([failed = c.failed](ScriptedReport& r) {
            if (failed) r.SetFailed();
        });
        ASSERT_TRUE(WaitFinished(report));
        EXPECT_EQ(report->GetState(), c.state);
        EXPECT_EQ(Locked([&] { return manager_->Count(); }), 0u);
        // Nothing to send counts as complete, for the failed report too.
        EXPECT_EQ(report->GetPercent(), 100u);
    }
    EXPECT_TRUE(server_.Received().empty());
}

TEST_F(FeedbackReportsTest, AReportWhosePreparationIsNotQueuedFinishesWithErrors) {
    // No disk pool: the owner of the pools is gone.
    auto report = std::make_shared<ScriptedReport>(std::make_shared<RunContext>(), 0, server_.Url("/up"), "",
                                                   [](ScriptedReport& r) { r.Add<FeedbackEstimatedSizeSender>(1); });
    // The failure shows at once: Start returns false and the end state is already set, with no
    // wait in between.
    EXPECT_FALSE(Locked([&] { return report->Start(); }));
    EXPECT_EQ(report->GetState(), BaseFeedback::State::DoneWithErrors);
    EXPECT_EQ(Locked([&] { return manager_->GetActiveFeedback(); }), nullptr);
}

TEST_F(FeedbackReportsTest, TheLastQueryFlagIsOnEveryRequestOfTheLastSenderOnly) {
    const std::string first = files_.path() + "/first.log";
    const std::string last = files_.path() + "/last.log";
    // With parts of 1024 bytes, 1500 bytes make two parts, of 1024 and 476, so each file takes two
    // requests.
    ASSERT_TRUE(testsupport::WriteFile(first, std::string(1500, 'f')));
    ASSERT_TRUE(testsupport::WriteFile(last, std::string(1500, 'l')));
    SetPartSize(1024);
    // The last file's first try fails: its retry carries the flag too.
    AnswerWith([](const HttpTestServer::Request& request) {
        const std::string target = Target(request);
        return Has(target, "file_name=last.log&part=1&") && Has(target, "attempt=1") ? 500 : 200;
    });
    const std::shared_ptr<ScriptedReport> report = Create([&](ScriptedReport& r) {
        r.AddFile(first, false);
        r.AddFile(last, false);
    });
    // Gives the time the retry is due; 0 is taken as "none armed". Firing the timers at that time
    // runs the retry without sitting out the real delay.
    const int64_t due = WaitRetryArmed(report);
    ASSERT_NE(due, 0);
    FireTimersAt(due);
    ASSERT_TRUE(WaitFinished(report));
    EXPECT_EQ(report->GetState(), BaseFeedback::State::Done);
    std::vector<std::string> flags;
    for (const HttpTestServer::Request& request : server_.Received()) {
        const std::string target = Target(request);
        EXPECT_TRUE(Has(target, "&total_files=2&")) << target;
        // The first four letters of the file name and the flag: "first.log" without the flag
        // becomes "firs0", "last.log" with it "last1".
        flags.push_back(target.substr(target.find("&file_name=") + 11, 4) + (Has(target, "&last_query=1&") ? "1" : "0"));
    }
    // Two parts of the first file, two of the last and one retry make five requests.
    EXPECT_EQ(flags, (std::vector<std::string>{"firs0", "firs0", "last1", "last1", "last1"}));
}

TEST_F(FeedbackReportsTest, CancelByTokenCancelsTheMatchingReportsOnly) {
    std::promise<void> release;
    // Shared, because each of the three callbacks keeps its own copy and waits on it; a plain
    // future could be waited for through one owner only.
    std::shared_future<void> released = release.get_future().share();
    const auto held = [released](ScriptedReport& r) {
        released.wait();
        r.Add<FeedbackEstimatedSizeSender>(uint64_t{1});
    };
    const std::shared_ptr<ScriptedReport> none = Create(held, "");
    const std::shared_ptr<ScriptedReport> a = Create(held, "a");
    const std::shared_ptr<ScriptedReport> b = Create(held, "b");
    // The checks run in one locked call while the preparations are still held, so no report can
    // finish and change the count in between.
    Locked([&] {
        EXPECT_EQ(manager_->GetActiveFeedback(), none);
        // A token that no report has cancels nothing.
        manager_->CancelByToken("nobody");
        EXPECT_EQ(manager_->Count(), 3u);
        // The empty token is no wildcard: it matches only the report made without a token, so the
        // count goes from 3 to 2.
        manager_->CancelByToken("");
        EXPECT_EQ(manager_->Count(), 2u);
        EXPECT_TRUE(none->IsCancelled());
        EXPECT_FALSE(a->IsCancelled());
        EXPECT_FALSE(b->IsCancelled());
        // Still preparing, but cancelled: no longer the active one.
        EXPECT_EQ(manager_->GetActiveFeedback(), a);
        return true;
    });
    // Comes after the checks; let go earlier, the reports could finish and leave the list by
    // themselves.
    release.set_value();
    ASSERT_TRUE(WaitFinished(a));
    ASSERT_TRUE(WaitFinished(b));
    ASSERT_TRUE(WaitFinished(none));
    std::set<std::string> tokens;
    for (const HttpTestServer::Request& request : server_.Received())
        tokens.insert(std::to_string(Has(Target(request), "reportid=" + std::to_string(none->GetReportId()))));
    // One request each from the two reports that were not cancelled.
    EXPECT_EQ(server_.Received().size(), 2u);
    EXPECT_EQ(tokens, (std::set<std::string>{"0"}));
    EXPECT_EQ(Locked([&] { return manager_->Count(); }), 0u);
}

TEST_F(FeedbackReportsTest, TwoBuffersZippedInOneSecondMakeTwoArchives) {
    std::vector<std::string> archives;
    const std::shared_ptr<ScriptedReport> report = Create([&](ScriptedReport& r) {
        // Both buffers get the same inner name, so the archive names have to differ by what is
        // added to it.
        ByteVector one(std::string("first"));
        ByteVector two(std::string("second"));
        EXPECT_TRUE(r.AddZippedBuffer(one, "files.csv"));
        EXPECT_TRUE(r.AddZippedBuffer(two, "files.csv"));
    });
    ASSERT_TRUE(WaitFinished(report));
    const std::vector<HttpTestServer::Request> received = server_.Received();
    ASSERT_EQ(received.size(), 2u);
    std::vector<std::string> names;
    std::vector<std::string> contents;
    for (const HttpTestServer::Request& request : received) {
        const std::string target = Target(request);
        const size_t at = target.find("&file_name=") + 11;
        names.push_back(target.substr(at, target.find('&', at) - at));
        // The same copy is overwritten for each request; its entries are read before the next
        // round.
        const std::string copy = files_.path() + "/copy.zip";
        ASSERT_TRUE(testsupport::WriteFile(copy, request.body));
        const std::vector<testsupport::ZipEntry> entries = testsupport::ReadZip(copy);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "files.csv");
        contents.push_back(entries[0].content);
    }
    EXPECT_NE(names[0], names[1]);
    // "files.csv.<second>.<random>.zip": within one second only the random
    // part tells them apart.
    const std::regex form(R"(files\.csv\.([0-9]+)\.[0-9]+\.zip)");
    std::smatch first;
    std::smatch second;
    ASSERT_TRUE(std::regex_match(names[0], first, form)) << names[0];
    ASSERT_TRUE(std::regex_match(names[1], second, form)) << names[1];
    // The archives arrive in the order in which they were added.
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
    // Sent archives are deleted from the storage folder.
    for (const std::string& name : names) EXPECT_FALSE(testsupport::Exists(storage_.path() + "/" + name));
}

TEST_F(FeedbackReportsTest, ShutdownCancelsTheActiveReportAndTeardownCancelsAll) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const auto held = [released](ScriptedReport& r) {
        released.wait();
        r.Add<FeedbackEstimatedSizeSender>(uint64_t{1});
    };
    const std::shared_ptr<ScriptedReport> first = Create(held, "a");
    const std::shared_ptr<ScriptedReport> second = Create(held, "b");
    const std::shared_ptr<ScriptedReport> third = Create(held, "c");
    // Held in preparation, the three reports stay listed, so the active one can be followed as it
    // moves from the first to the second and then to none.
    Locked([&] {
        // What the web UI's "shutdown" reaches.
        static_cast<JsApiFeedbackManager&>(*manager_).CancelActiveFeedback();
        EXPECT_TRUE(first->IsCancelled());
        EXPECT_FALSE(second->IsCancelled());
        EXPECT_EQ(manager_->GetActiveFeedback(), second);
        manager_->CancelAll();
        // The list is empty at once, although the preparations are still waiting.
        EXPECT_EQ(manager_->Count(), 0u);
        EXPECT_TRUE(second->IsCancelled());
        EXPECT_TRUE(third->IsCancelled());
        EXPECT_EQ(manager_->GetActiveFeedback(), nullptr);
        return true;
    });
    release.set_value();
    // The test's own pointers keep the reports alive after the manager has dropped them. A
    // cancelled report must still reach its end once its preparation is let go.
    for (const auto& report : {first, second, third}) ASSERT_TRUE(WaitFinished(report));
    EXPECT_TRUE(server_.Received().empty());
}

}  // namespace feedback_reports_test

namespace feedback_program_test {

using feedbacktest::FeedbackFixture;

// The program's manager: the one the web UI's "shutdown" and the console's
// actions reach, its reports cancelled by the core's shutdown.
class FeedbackProgramTest : public FeedbackFixture {
protected:
    void TearDown() override {
        // Also covers a test that stops early. After a full run this is the second call, as the
        // test uninstalls the manager itself.
        FeedbackReporting::Uninstall();
        FeedbackFixture::TearDown();
    }
};

TEST_F(FeedbackProgramTest, TheInstalledManagerServesBothInterfacesAndTheCoreShutdownCancelsItsReports) {
    FeedbackReporting::Install();
    // Keeps the manager alive, so its count can still be read after the core has stopped.
    const std::shared_ptr<FeedbackManager> manager = FeedbackReporting::Get();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(Feedback::Get(), manager);
    EXPECT_EQ(GetJsApiFeedbackManager(), manager.get());
    // Held in preparation until the core is gone.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Queued before the upload starts, so that the report's preparation is still pending when the
    // core shuts down.
    core_->GetDiskIO()->RunAsync(DiskIO::kServicePoolId, [released] { released.wait(); }, [] {});
    Feedback::Get()->StartEventsLogsUpload(server_.Url("/events"), "program", {"nowhere"}, nullptr, false);
    // The report is picked up as the manager's active one; its token then shows that it is the one
    // just started.
    const std::shared_ptr<BaseFeedback> report = Locked([&] { return manager->GetActiveFeedback(); });
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->GetToken(), "program");
    // StopCore blocks the test's thread until the pools are done, so another thread has to let the
    // blocker go. Waiting for the cancel first matters: released sooner, the report could end by
    // itself; released only after StopCore, the shutdown would never return.
    std::thread releaser([&] {
        // The core's shutdown waits for its disk pools.
        testsupport::WaitUntil([&] { return report->IsCancelled(); });
        release.set_value();
    });
    StopCore();
    // The thread uses locals by reference and must be joined before they go; destroying a thread
    // that is still joinable ends the program.
    releaser.join();
    EXPECT_TRUE(report->IsCancelled());
    EXPECT_EQ(manager->Count(), 0u);
    EXPECT_TRUE(server_.Received().empty());
    // Called here as well as in TearDown, so that the test can check that both interfaces are left
    // without a manager.
    FeedbackReporting::Uninstall();
    EXPECT_EQ(Feedback::Get(), nullptr);
    EXPECT_EQ(GetJsApiFeedbackManager(), nullptr);
}

}  // namespace feedback_program_test
