/*
 * Drives ReportError from short-lived worker threads and checks what a recording handler receives
 * on the "mt" loop thread. The fixture starts that loop; each test connects its handler to
 * reporters, sends reports and then flushes "mt" before reading the shared journal. The flush is
 * needed because a worker's report may still be queued when ReportError returns. The cases cover
 * text copying, dropped repeats, an out-of-range scope, a handler that dies early and a report
 * made on "mt" itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/status/ErrorHandler.h"
#include "core/status/ErrorReporter.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "core/status/TransferErrorKinds.h"
#include "logging/Log.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"
#include "support/TestFiles.h"
#include "util/threads/PosixThread.h"

using testsupport::WaitUntil;

namespace reporter_test {

// What reached the handler, and on which thread.
struct Delivery {
    bool added = false;  // false: the scope was reset
    int32_t scope = 0;
    SYNC_ERROR code = 0;
    std::string text;
    bool valid = false;
    uint64_t thread = 0;

    // Leaves out valid and thread, which Added and Reset keep at their defaults. Tests that care
    // about those two check them separately.
    bool operator==(const Delivery& o) const {
        return added == o.added && scope == o.scope && code == o.code && text == o.text;
    }
};

std::ostream& operator<<(std::ostream& out, const Delivery& d) {
    return out << (d.added ? "add " : "reset ") << d.scope << ":" << d.code << " '" << d.text << "'";
}

Delivery Added(int32_t scope, SYNC_ERROR code, std::string text) { return {true, scope, code, std::move(text)}; }
Delivery Reset(int32_t scope) { return {false, scope, 0, ""}; }

// Outlives the handler, so a delivery after the handler's end would show.
class Journal {
public:
    // Runs on the thread that delivers the report while the test thread may call Take, hence the
    // lock.
    void Record(Delivery d) {
        std::lock_guard lock(mutex_);
        deliveries_.push_back(std::move(d));
    }
    // Empties the journal as it reads, so each call returns only what arrived since the last one.
    // The table test relies on this to keep its cases apart.
    std::vector<Delivery> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(deliveries_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Delivery> deliveries_;
};

class RecordingHandler : public ErrorHandler {
public:
    explicit RecordingHandler(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        // The cast gives null for any other error type; ASSERT_NE then returns from this method,
        // so nothing is dereferenced or recorded.
        const auto* critical = dynamic_cast<const TransferCriticalError*>(error.get());
        ASSERT_NE(critical, nullptr);
        journal_->Record({true, critical->error_scope, critical->error, critical->description, critical->IsValid(),
                          CoreLock::CurrentThreadId()});
    }
    void ResetErrorsScope(ErrorScope scope) override {
        // A reset carries no error to validate, so valid is simply set to true.
        journal_->Record({false, scope, 0, "", true, CoreLock::CurrentThreadId()});
    }
    // Reporters never call these.
    void ResetError(ErrorScope, SYNC_ERROR) override { ADD_FAILURE(); }
    void RemoveErrorsIf(const ErrorPredicate&) override { ADD_FAILURE(); }
    SYNC_ERROR GetScopeErrorCode(ErrorScope) const override { return 0; }

private:
    std::shared_ptr<Journal> journal_;
};

// The folder's mutex file reports with its own scope 6; a transfer with 0.
struct MutexFileReporter : ErrorReporter<ErrorScope{6}> {};
// With 0 as its own scope the reporter drops no repeats: two equal reports for scope 3 both
// arrive.
struct TransferReporter : ErrorReporter<ErrorScope{0}> {};

constexpr SYNC_ERROR kCodeA = SE_FS_NOT_ENOUGH_FREE_SPACE;
constexpr SYNC_ERROR kCodeB = SE_SETTINGS_NO_ACCESS;

}  // namespace reporter_test

using namespace reporter_test;

class ErrorReporterTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        // Errors are stamped with the core's wall clock; 0 would make them invalid.
        savedWallNow_ = CoreWallNow.load();
        CoreWallNow = 1700000000;
        ASSERT_TRUE(mt.Start(thread_, context_));
        // The loop thread's id stays 0 until the loop is running, and tests compare delivery
        // threads with it.
        ASSERT_TRUE(WaitUntil([this] { return mt.GetLoopThread() != 0; }));
        handler_ = std::make_shared<RecordingHandler>(journal_);
    }
    void TearDown() override {
        // Undoes SetUp in reverse. The clock value lives outside the fixture, so it must be put
        // back or later tests would see it.
        mt.Stop(thread_);
        CoreWallNow = savedWallNow_;
        MessageThreadFixture::TearDown();
    }
    // Runs fn on a thread of its own, as a worker would.
    static void OnWorker(const std::function<void()>& fn) { std::thread(fn).join(); }
    // Runs fn on "mt" and waits; what was posted before has run by then.
    void OnMt(std::function<void()> fn) {
        std::future<void> done = mt.RunAsync<void>(std::move(fn));
        // The limit turns a stuck loop into a failure instead of a hang. ASSERT leaves only this
        // helper, so the calling test carries on.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        done.get();
    }
    // An empty task serves as a barrier. It covers a worker's report because OnWorker has joined
    // the thread, so the report was posted first.
    void Flush() { OnMt([] {}); }

    int64_t savedWallNow_ = 0;
    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
    PosixThread thread_;
    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
    // The fixture holds the lasting strong reference; setting it on a reporter does not keep the
    // handler alive.
    std::shared_ptr<RecordingHandler> handler_;
};

TEST_F(ErrorReporterTest, AWorkersReportArrivesOnMtWithItsOwnCopyOfTheText) {
    MutexFileReporter reporter;
    reporter.SetErrorHandler(handler_);
    std::string buffer = "mutex file is locked";
    OnWorker([&] {
        reporter.ReportError(ErrorScope{6}, kCodeA, false, buffer);
        // Had only a reference to the buffer been queued, the journal could show this text instead
        // of the first one.
        buffer = "overwritten at once";
    });
    Flush();
    const std::vector<Delivery> got = journal_->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Added(6, kCodeA, "mutex file is locked"));
    EXPECT_TRUE(got[0].valid);
    EXPECT_EQ(got[0].thread, mt.GetLoopThread());
}

TEST_F(ErrorReporterTest, RepeatsOfTheOwnScopeAreSuppressedUnlessForced) {
    struct Report {
        int32_t scope;
        SYNC_ERROR code;
        bool force;
        const char* text;
    };
    // A reporter with its own scope compares a report's code with the last one it sent for that
    // scope, starting from 0. Codes A, B, A all arrive because each differs from the one before,
    // while A, A loses the second. The text plays no part: "two" is dropped although it differs
    // from "one".
    const struct {
        const char* name;
        bool ownScopeSix;  // else the reporter of scope 0
        std::vector<Report> reports;
        std::vector<Delivery> expected;
    } cases[] = {
        {"repeat dropped, forced repeat delivered",
         true,
         {{6, kCodeA, false, "one"}, {6, kCodeA, false, "two"}, {6, kCodeA, true, "three"}},
         {Added(6, kCodeA, "one"), Added(6, kCodeA, "three")}},
        {"a new code is no repeat",
         true,
         {{6, kCodeA, false, "one"}, {6, kCodeB, false, "two"}, {6, kCodeA, false, "three"}},
         {Added(6, kCodeA, "one"), Added(6, kCodeB, "two"), Added(6, kCodeA, "three")}},
        {"0 clears the scope once; a second 0 is dropped",
         true,
         {{6, kCodeA, false, "e"}, {6, 0, false, ""}, {6, 0, false, ""}},
         {Added(6, kCodeA, "e"), Reset(6)}},
        {"a first 0 is dropped unless forced",
         true,
         {{6, 0, false, ""}, {6, 0, true, ""}},
         {Reset(6)}},
        {"other scopes are never suppressed and leave the own last code",
         true,
         {{6, kCodeA, false, "own"}, {3, kCodeA, false, "x"}, {3, kCodeA, false, "y"}, {3, 0, false, ""},
          {3, 0, false, ""}, {6, kCodeA, false, "own again"}},
         {Added(6, kCodeA, "own"), Added(3, kCodeA, "x"), Added(3, kCodeA, "y"), Reset(3), Reset(3)}},
        {"scope 0 reporter suppresses nothing",
         false,
         {{3, kCodeA, false, "a"}, {3, kCodeA, false, "a"}, {3, 0, false, ""}, {3, 0, false, ""}},
         {Added(3, kCodeA, "a"), Added(3, kCodeA, "a"), Reset(3), Reset(3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh reporters for each case, so no last code carries over from the previous one.
        MutexFileReporter own;
        TransferReporter shared;
        own.SetErrorHandler(handler_);
        shared.SetErrorHandler(handler_);
        // One worker sends the whole list, so the deliveries can be compared in order.
        OnWorker([&] {
            for (const Report& r : c.reports) {
                if (c.ownScopeSix) own.ReportError(ErrorScope{r.scope}, r.code, r.force, r.text);
                else shared.ReportError(ErrorScope{r.scope}, r.code, r.force, r.text);
            }
        });
        Flush();
        // EXPECT lets the remaining cases run after a mismatch.
        EXPECT_EQ(journal_->Take(), c.expected);
    }
}

TEST_F(ErrorReporterTest, AScopeOutsideTheRangeAssertsAndDeliversAnInvalidError) {
    TransferReporter reporter;
    reporter.SetErrorHandler(handler_);
    OnWorker([&] { reporter.ReportError(ErrorScope{15}, kCodeA, false, "beyond"); });
    Flush();
    const std::vector<Delivery> got = journal_->Take();
    ASSERT_EQ(got.size(), 1u);
    // Equality ignores valid, so this passes for the invalid error too.
    EXPECT_EQ(got[0], Added(15, kCodeA, "beyond"));
    // The folder state refuses what is not valid.
    EXPECT_FALSE(got[0].valid);

    // The assertion shows only where the log has an output.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test afresh in a child process, which thus has its own "mt"
    // loop. Exit code 0 shows that the assertion logs and lets the program go on; the pattern is
    // matched against the child's stderr.
    EXPECT_EXIT(
        {
            StartLogToStderr();
            OnWorker([&] { reporter.ReportError(ErrorScope{15}, kCodeA, false, "beyond"); });
            FlushLog();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "assert failed sync/core/ErrorReporter:");
}

TEST_F(ErrorReporterTest, AReportForAHandlerGoneBeforeMtRunsItIsDropped) {
    MutexFileReporter reporter;
    std::weak_ptr<RecordingHandler> watch = handler_;
    reporter.SetErrorHandler(handler_);

    // "mt" is held busy until the handler is gone, so the report waits in the queue.
    std::promise<void> release;
    // A shared_future can be copied into the task's capture, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    mt.PostTask([&busy, released] {
        busy.set_value();
        released.wait();
    });
    // From here "mt" sits inside the task, so the report below can only queue until release is
    // set.
    busy.get_future().wait();
    OnWorker([&] { reporter.ReportError(ErrorScope{6}, kCodeA, false, "late"); });

    handler_.reset();
    // Proves that neither the reporter nor the queued report owns the handler.
    ASSERT_TRUE(watch.expired());
    release.set_value();
    Flush();
    EXPECT_TRUE(journal_->Take().empty());

    // Once gone, later reports are dropped too; so are those of a reporter
    // whose handler was never set.
    MutexFileReporter unset;
    OnWorker([&] {
        // Uses a code other than the "late" report's, so that repeat suppression cannot be what
        // drops it.
        reporter.ReportError(ErrorScope{6}, kCodeB, false, "later");
        unset.ReportError(ErrorScope{6}, kCodeA, false, "nowhere");
    });
    Flush();
    EXPECT_TRUE(journal_->Take().empty());
}

TEST_F(ErrorReporterTest, OnMtTheReportRunsBeforeReportErrorReturns) {
    MutexFileReporter reporter;
    reporter.SetErrorHandler(handler_);
    std::vector<Delivery> duringCall;
    OnMt([&] {
        reporter.ReportError(ErrorScope{6}, kCodeA, false, "inline");
        // Taken while still inside the task: a report that had been posted instead would have to
        // wait for this task to end, and the list would be empty.
        duringCall = journal_->Take();
    });
    ASSERT_EQ(duringCall.size(), 1u);
    EXPECT_EQ(duringCall[0], Added(6, kCodeA, "inline"));
    EXPECT_EQ(duringCall[0].thread, mt.GetLoopThread());
}
