// Behaviour that depends on process-wide state set once (the options record,
// the stopped log) runs in a fresh child process of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "LogTestLines.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The child re-runs only this test from the start, so it sees none of the
// state other tests left behind.
class FreshProcessTest : public ::testing::Test {
protected:
    // The flag must be set before EXPECT_EXIT starts the child. The "fast" style would fork this
    // process and carry over its options record and log.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Without an options record the masked prints write nothing, not even for a line mask of 0, which
// passes once a record exists.
TEST_F(FreshProcessTest, BeforeOptionsExistOnlyUnmaskedPrintsWrite) {
    // The child reports through its exit code, since its variables are lost to the parent.
    EXPECT_EXIT(
        {
            bool ok = GetDebugOptions() == nullptr;
            LogPrint(0x2, "print");
            LogPrint(0x80000000, "print error");
            LogPrintMasked(0x0, "masked");
            LogPrintString(0x0, "string");
            LogPrintAlways("always %d", 1);
            std::vector<std::string> lines = TakeNewLogTexts();
            ok = ok && lines.size() == 1 && lines[0] == "always 1";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Setting 0x2 between the two creations tells a kept record from one reset in place, which would
// show 0x80000000 again.
TEST_F(FreshProcessTest, OptionsStartWithNormalLoggingAndAreCreatedOnce) {
    EXPECT_EXIT(
        {
            CreateDebugOptions();
            DebugOptions* first = GetDebugOptions();
            bool ok = first != nullptr && first->GetLogMask() == 0x80000000u && first->GetFeaturesMask() == 0;
            first->SetLogMask(0x2);
            CreateDebugOptions();
            ok = ok && GetDebugOptions() == first && first->GetLogMask() == 0x2;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The starting mask would let the late LogPrint and the LogPrintString with mask 0 through, so it
// is the flush that stops them. The child checks that the line count stays 1, the parent that
// standard error lacks the text.
TEST_F(FreshProcessTest, AfterFlushLogNothingIsWritten) {
    EXPECT_EXIT(
        {
            CreateDebugOptions();
            StartLogToStderr();
            LogPrintAlways("before flush");
            FlushLog();
            size_t count = GetRecentLogLineCount();
            LogPrintAlways("after flush");
            LogPrint(0x2, "after flush");
            LogPrintString(0x0, "after flush");
            LogWriteText("after flush");
            LogPrintHeaderItem("key", "%s", "after flush");
            std::_Exit(count == 1 && GetRecentLogLineCount() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), Not(HasSubstr("after flush")));
}

// The line mask 0x8000 passes because LogPrint writes everything under the starting mask
// 0x80000000.
TEST_F(FreshProcessTest, StartLogToStderrWritesStampedLines) {
    EXPECT_EXIT(
        {
            CreateDebugOptions();
            StartLogToStderr();
            LogPrint(0x8000, "to standard error %d", 5);
            // The writer thread writes asynchronously; stopping it writes
            // every queued line.
            FlushLog();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::ContainsRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\.[0-9]{3}\] to standard error 5)"));
}

// EXPECT_DEATH searches the child's standard error for the pattern, so the report must get there
// before the process dies.
TEST_F(FreshProcessTest, AssertFailedReportsAndDies) {
    EXPECT_DEATH(
        {
            CreateDebugOptions();
            StartLogToStderr();
            AssertFailed(QS_ASSERT_SOURCE("util/bencoding.cpp"), 77, kAssertCode);
        },
        "assert failed sync/util/bencoding.cpp:77");
}

// With SIGINT ignored the process must still end, here by SIGABRT. No options record is created,
// so the report does not depend on one.
TEST_F(FreshProcessTest, AssertFailedEndsProcessWhenInterruptIsIgnored) {
    EXPECT_EXIT(
        {
            signal(SIGINT, SIG_IGN);
            StartLogToStderr();
            AssertFailed(QS_ASSERT_SOURCE("core/x.cpp"), 3, kAssertCode);
        },
        ::testing::KilledBySignal(SIGABRT), "assert failed sync/core/x.cpp:3");
}

// With no output open nothing is reported, yet the process still ends, here by SIGINT.
TEST_F(FreshProcessTest, AssertFailedWithoutOutputDiesSilently) {
    EXPECT_EXIT(AssertFailed(QS_ASSERT_SOURCE("core/x.cpp"), 3, kAssertCode), ::testing::KilledBySignal(SIGINT),
                Not(HasSubstr("assert failed")));
}

}  // namespace
