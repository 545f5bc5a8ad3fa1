/*
 * Checks which log prints are written, with what text and in what order, by printing in the test
 * process and reading the lines back. The tests share one options record and one log, so the
 * fixture creates the record and drains older lines before a test, and a test that prints through
 * a mask sets that mask first. TakeNewLogTexts then hands over the lines added since its last
 * call, without their time stamps. The mask table goes through CallPrint, which gives the print
 * functions one signature; the other tests call the log more directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LogTestLines.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogClass.h"
#include "util/memory/ByteVector.h"
#include "util/string/StringSerializable.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

enum class PrintFn { Print, Masked, V, Prefixed, String, CString, Lazy };

// LogPrintV takes a va_list, so this variadic shim builds one; the list may be read only between
// va_start and va_end.
void PrintVWrapper(uint32_t mask, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogPrintV(mask, fmt, ap);
    va_end(ap);
}

void PrintPrefixedWrapper(uint32_t mask, std::string_view prefix, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogPrintPrefixedV(mask, prefix, fmt, ap);
    va_end(ap);
}

// Sends text through the chosen function so that the resulting line equals text on every route.
// The text needs at least four characters, because the Prefixed route splits it there.
void CallPrint(PrintFn fn, uint32_t mask, const std::string& text) {
    switch (fn) {
        case PrintFn::Print: LogPrint(mask, "%s", text.c_str()); break;
        case PrintFn::Masked: LogPrintMasked(mask, "%s", text.c_str()); break;
        case PrintFn::V: PrintVWrapper(mask, "%s", text.c_str()); break;
        // "mask case 7" becomes the prefix "mask" and the argument " case 7", which the log joins
        // again. The temporary from substr lives until the call ends, so the view of it stays
        // valid.
        case PrintFn::Prefixed: PrintPrefixedWrapper(mask, text.substr(0, 4), "%s", text.c_str() + 4); break;
        case PrintFn::String: LogPrintString(mask, text); break;
        case PrintFn::CString: LogPrintCString(mask, text.c_str()); break;
        case PrintFn::Lazy:
            LogPrintLazy(mask, [&text](char* area, size_t capacity) {
                // A text that does not fit is cut to capacity - 1 bytes. No terminator is written:
                // the length in the returned pair says where the line ends.
                size_t n = text.size() < capacity ? text.size() : capacity - 1;
                std::memcpy(area, text.data(), n);
                return std::pair<const char*, size_t>(area, n);
            });
            break;
    }
}

// Each test sets the mask it needs, so the order of tests does not matter.
class PrintFunctionsTest : public ::testing::Test {
protected:
    // SetMasks dereferences the options record, so it must exist first; repeating the call for
    // later tests keeps the existing record. Masks keep their values from the previous test.
    void SetUp() override {
        CreateDebugOptions();
        TakeNewLogTexts();
    }
    void SetMasks(uint32_t logMask, uint32_t features = 0) {
        GetDebugOptions()->logMask.store(logMask);
        GetDebugOptions()->featuresMask.store(features);
    }
};

struct MaskCase {
    uint32_t debugMask;
    PrintFn fn;
    uint32_t lineMask;
    bool written;
};

// The masked routes write when (debugMask & lineMask) == lineMask: 0x80000000 against 0x80200000
// leaves 0x80000000, so that line is dropped, while a line mask of 0 always passes. LogPrint uses
// the same test unless bit 0x80000000 is set in the debug mask.
TEST_F(PrintFunctionsTest, MaskDecidesWhetherLineIsWritten) {
    const MaskCase cases[] = {
        // Normal logging: LogPrint writes everything, masked prints need every bit.
        {0x80000000, PrintFn::Print, 0x2, true},
        {0x80000000, PrintFn::Print, 0x80200000, true},
        {0x80000000, PrintFn::Masked, 0x2, false},
        {0x80000000, PrintFn::Masked, 0x80000000, true},
        {0x80000000, PrintFn::Masked, 0x80200000, false},
        {0x80000000, PrintFn::V, 0x2, false},
        {0x80000000, PrintFn::Prefixed, 0x2, false},
        {0x80000000, PrintFn::Prefixed, 0x80000000, true},
        {0x80000000, PrintFn::String, 0x2, false},
        {0x80000000, PrintFn::CString, 0x80000000, true},
        {0x80000000, PrintFn::Lazy, 0x80000000, true},
        {0x80000000, PrintFn::Lazy, 0x1, false},
        // A positive mask: no blanket rule for LogPrint.
        {0x00000002, PrintFn::Print, 0x8000, false},
        {0x00000002, PrintFn::Print, 0x2, true},
        {0x00000002, PrintFn::Masked, 0x2, true},
        {0x00000002, PrintFn::String, 0x2, true},
        {0x00000002, PrintFn::CString, 0x8000, false},
        // Mask 0: only lines whose own mask is 0.
        {0x00000000, PrintFn::Print, 0x0, true},
        {0x00000000, PrintFn::Masked, 0x0, true},
        {0x00000000, PrintFn::V, 0x0, true},
        {0x00000000, PrintFn::Print, 0x1, false},
        {0x00000000, PrintFn::Masked, 0x80000000, false},
        {0x00000000, PrintFn::Lazy, 0x10000000, false},
        // Level bits combine with a category.
        {0x00000001, PrintFn::Print, 0x20000001, false},
        {0x20000001, PrintFn::Print, 0x20000001, true},
        {0x20000001, PrintFn::Masked, 0x20000001, true},
        {0x20000001, PrintFn::Masked, 0x00000001, true},
        {0x20000001, PrintFn::Masked, 0x40000001, false},
        {0x20000001, PrintFn::V, 0x20000000, true},
        {0x20000001, PrintFn::Prefixed, 0x40000001, false},
        {0xFFFFFFFF, PrintFn::Masked, 0xFFFFFFFF, true},
        {0xFFFFFFEF, PrintFn::Masked, 0x80000010, false},
    };
    int index = 0;
    for (const MaskCase& c : cases) {
        // The trace is built before index++ runs, so it shows the same number as the text, and
        // index is streamed before std::hex, so it stays decimal.
        SCOPED_TRACE(::testing::Message() << "case " << index << " mask 0x" << std::hex << c.debugMask << " line 0x"
                                          << c.lineMask);
        SetMasks(c.debugMask);
        TakeNewLogTexts();
        std::string text = "mask case " + std::to_string(index++);
        CallPrint(c.fn, c.lineMask, text);
        if (c.written) {
            EXPECT_THAT(TakeNewLogTexts(), ElementsAre(text));
        } else {
            EXPECT_THAT(TakeNewLogTexts(), IsEmpty());
        }
    }
}

// A query needs every one of its bits. Under 0x80000000 a query of 0x2 is false, although LogPrint
// would write a line with that mask.
TEST_F(PrintFunctionsTest, IsLogMaskEnabledIgnoresNormalLoggingBit) {
    const struct {
        uint32_t debugMask;
        uint32_t query;
        bool enabled;
    } cases[] = {
        {0x80000000, 0x2, false},         {0x80000000, 0x80000000, true}, {0x00000002, 0x2, true},
        {0x00000002, 0x20000002, false}, {0x00000000, 0x0, true},         {0xFFFFFFFF, 0x80200000, true},
    };
    for (const auto& c : cases) {
        SetMasks(c.debugMask);
        EXPECT_EQ(IsLogMaskEnabled(c.query), c.enabled) << std::hex << c.debugMask << " " << c.query;
    }
}

// One shared bit is enough here, unlike with log masks: 0x105 & 0x6 is 0x4, so the result is true
// although bit 0x2 is missing.
TEST_F(PrintFunctionsTest, IsFeatureEnabledWhenAnyBitIsSet) {
    SetMasks(0x80000000, 0x105);
    EXPECT_TRUE(IsFeatureEnabled(0x4));
    EXPECT_TRUE(IsFeatureEnabled(0x6));
    EXPECT_TRUE(IsFeatureEnabled(0x100));
    EXPECT_FALSE(IsFeatureEnabled(0x2));
    EXPECT_FALSE(IsFeatureEnabled(0x1000));
    SetMasks(0x80000000, 0);
    EXPECT_FALSE(IsFeatureEnabled(0xFFFFFFFF));
}

TEST_F(PrintFunctionsTest, LinesArriveWholeAtEveryLength) {
    // Room left for text once the stamp is in the line area; a line stops fitting around this
    // length.
    const size_t capacity = kLogLineAreaSize - kLogStampSize;
    // Around the edge of the line area, and far past it.
    for (size_t length : {size_t(0), capacity - 1, capacity, capacity + 1, size_t(5000), size_t(200000)}) {
        std::string text(length, 'x');
        // The different last character exposes a line that lost its end. back() on an empty string
        // is undefined, hence the guard.
        if (length > 0) text.back() = 'E';
        LogPrintAlways("%s", text.c_str());
        std::vector<std::string> lines = TakeNewLogTexts();
        ASSERT_EQ(lines.size(), 1u) << length;
        EXPECT_EQ(lines[0].size(), length);
        EXPECT_EQ(lines[0], text);
    }
}

TEST_F(PrintFunctionsTest, FormattedLineCarriesArguments) {
    SetMasks(0x80000000);
    LogPrint(LOG_FILES, "%s has %d entries", "folder", 42);
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre("folder has 42 entries"));
}

TEST_F(PrintFunctionsTest, PrefixIsWrittenAsItIsBeforeTheFormattedText) {
    SetMasks(0xFFFFFFFF);
    // Percent signs of the prefix are text, at any length of prefix.
    for (size_t length : {size_t(0), size_t(10), size_t(300), size_t(5000)}) {
        // The "%%" must come out as two characters; formatting the prefix would shrink it to one
        // and fetch arguments meant for the text.
        std::string prefix = "TF[%s %d %%] [";
        prefix += std::string(length, 'p') + "%]: ";
        PrintPrefixedWrapper(LOG_FILES, prefix, "piece %d complete %s", 7, "(downloaded)");
        EXPECT_THAT(TakeNewLogTexts(), ElementsAre(prefix + "piece 7 complete (downloaded)")) << length;
    }
}

TEST_F(PrintFunctionsTest, StringIsNotUsedAsFormat) {
    SetMasks(0xFFFFFFFF);
    // Read as a format, %s and %d would fetch arguments that were not passed, and %n would write
    // through one.
    LogPrintString(LOG_NET, "100% %s %d %n");
    LogPrintCString(LOG_NET, "%s%s%s");
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre("100% %s %d %n", "%s%s%s"));
}

TEST_F(PrintFunctionsTest, EveryLineStartsWithTimeStamp) {
    LogPrintAlways("stamped");
    std::vector<std::string> raw;
    // Reads the stored lines themselves, because TakeNewLogTexts leaves out the stamp. The lambda
    // captures nothing and reaches raw through ctx.
    ForEachRecentLogLine(
        [](void* ctx, const char* line) {
            if (line != nullptr) static_cast<std::vector<std::string>*>(ctx)->push_back(line);
        },
        &raw);
    ASSERT_FALSE(raw.empty());
    // Lines of earlier tests may still be stored, so just the newest is matched, and over its
    // whole length.
    EXPECT_THAT(raw.back(), ::testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] stamped)"));
}

// An argument that logs while it is being formatted must not disturb the line
// that is being formatted around it.
class LoggingObject : public StringSerializable {
public:
    std::string ToString() const override {
        LogPrintAlways("inner %s", "line");
        return "object text";
    }
};

TEST_F(PrintFunctionsTest, LoggingFromInsideFormattingKeepsBothLines) {
    LoggingObject object;
    // %O puts the result of ToString into the line. Variadic arguments are not converted to a base
    // pointer, so the cast supplies the type explicitly. The inner line comes first, since the
    // outer one still waits for ToString to return.
    LogPrintAlways("outer [%O] end", static_cast<const StringSerializable*>(&object));
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre("inner line", "outer [object text] end"));
}

TEST_F(PrintFunctionsTest, LazyLineFromHeapTextIsCopied) {
    SetMasks(0x80000000);
    // The writer may ignore the offered area and return text of its own. That text is read after
    // the lambda returns, when big is already destroyed, so it has to sit in memory that outlives
    // the call.
    LogPrintLazy(0x80000000, [](char*, size_t) {
        std::string big(3000, 'h');
        char* heap = static_cast<char*>(std::malloc(big.size() + 1));
        std::memcpy(heap, big.c_str(), big.size() + 1);
        return std::pair<const char*, size_t>(heap, big.size());
    });
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre(std::string(3000, 'h')));
}

TEST_F(PrintFunctionsTest, LazyLineFillingWholeAreaIsKept) {
    SetMasks(0x80000000);
    size_t seenCapacity = 0;
    LogPrintLazy(0x80000000, [&seenCapacity](char* area, size_t capacity) {
        seenCapacity = capacity;
        // Using every byte leaves no room for a terminator, so the length in the pair alone marks
        // the end.
        std::memset(area, 'y', capacity);
        return std::pair<const char*, size_t>(area, capacity);
    });
    ASSERT_GT(seenCapacity, 0u);
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre(std::string(seenCapacity, 'y')));
}

TEST_F(PrintFunctionsTest, EmptyLazyWriterIsBadCallAndLogKeepsWorking) {
    SetMasks(0x80000000);
    // Calling an empty std::function throws std::bad_function_call, and the print lets it through
    // to the caller. The "after" line below shows that no partial line stays behind.
    EXPECT_THROW(LogPrintLazy(0x80000000, LazyLineWriter()), std::bad_function_call);
    // A disabled line never reaches the callable.
    EXPECT_NO_THROW(LogPrintLazy(0x1, LazyLineWriter()));
    LogPrintAlways("after");
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre("after"));
}

TEST_F(PrintFunctionsTest, HeaderItemIsPrintedAndRecorded) {
    LogPrintHeaderItem("My PeerID", "%s-%d", "ABC", 7);
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre("My PeerID: ABC-7"));
    EXPECT_EQ(GetGlobalLog().CopyHeaderItems()["My PeerID"], "ABC-7");
}

TEST_F(PrintFunctionsTest, RecentLogTextJoinsLinesWithNewlines) {
    // The exact size and count below need the stored lines to be empty from here on, whatever
    // earlier tests printed.
    CloseLogOutput();
    LogPrintAlways("first");
    LogPrintAlways("second");
    ByteVector text = GetRecentLogText();
    std::string s(text.begin(), text.end());
    ASSERT_EQ(s.size(), 2 * kLogStampSize + std::strlen("first\nsecond\n"));
    EXPECT_EQ(s.substr(kLogStampSize, 6), "first\n");
    // The second text starts after two stamps and the six characters of "first\n".
    EXPECT_EQ(s.substr(2 * kLogStampSize + 6), "second\n");
    EXPECT_EQ(GetRecentLogLineCount(), 2u);
}

TEST_F(PrintFunctionsTest, ReportAssertFailureWithoutOutputWritesNothing) {
    CloseLogOutput();
    ReportAssertFailure(QS_ASSERT_SOURCE("util/bencoding.cpp"), 12, kAssertCode);
    EXPECT_EQ(GetRecentLogLineCount(), 0u);
}

TEST_F(PrintFunctionsTest, ReportAssertFailureWithOutputLogsPathAndLine) {
    LogOutputSpec toStderr;
    toStderr.mode = kLogOutputStderr;
    ASSERT_TRUE(OpenLogOutput(toStderr));
    ReportAssertFailure(QS_ASSERT_SOURCE("util/bencoding.cpp"), 12, kAssertCode);
    // The lines are taken while the output is open; closing it afterwards keeps later tests from
    // printing to standard error.
    std::vector<std::string> lines = TakeNewLogTexts();
    CloseLogOutput();
    EXPECT_THAT(lines, ElementsAre("assert failed sync/util/bencoding.cpp:12"));
}

TEST_F(PrintFunctionsTest, LinesFromManyThreadsArriveWhole) {
    SetMasks(0x80000000);
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([t] {
            std::string pad(1500, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                // Short and long lines alternate, and the pad letter differs per thread, so a
                // piece of another thread's line would show up in the comparison.
                if (i % 2 == 0) {
                    LogPrint(LOG_NET, "t%d line %d", t, i);
                } else {
                    LogPrint(LOG_NET, "t%d line %d %s", t, i, pad.c_str());
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<std::string> lines = TakeNewLogTexts();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d line %d", &t, &i), 2) << line;
        // t was read from the line itself, so its range is checked before it indexes next.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++);  // each thread's lines stay in order
        std::string expected = "t" + std::to_string(t) + " line " + std::to_string(i);
        if (i % 2 == 1) expected += " " + std::string(1500, static_cast<char>('a' + t));
        EXPECT_EQ(line, expected);
    }
}

}  // namespace
