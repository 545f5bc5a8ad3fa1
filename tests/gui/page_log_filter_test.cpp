// Which page calls and replies reach the log: category 0x400 off copies
// nothing, polls are throttled by a clock the test sets, asynchronous
// replies compare without their ids, and secrets never show.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/LineCapture.h"
#include "gui/desktop-ui/JSSyncApiLogFilter.h"
#include "util/print/LogPrint.h"

namespace page_log_filter_test {

// Holds the filter's clock in seconds. It is a global because the fixture passes FilterSeconds by
// address, and a free function has no object to keep the value in.
std::atomic<int64_t> g_filterSeconds{1000};
int64_t FilterSeconds() { return g_filterSeconds.load(); }

class PageLogFilterTest : public ::testing::Test {
protected:
    // Tests move the clock forward, one of them as far as 1099, so each starts again at 1000 and
    // the seconds written in its steps hold in any test order.
    void SetUp() override { g_filterSeconds = 1000; }
    // The filter's lines since the last call.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        // Take hands over the captured lines and leaves the next call with newer ones, which is
        // what lets a test count the lines of a single step. rfind with position 0 is a
        // starts-with test; it drops lines that other code logged in the meantime.
        for (std::string& line : lines_.Take())
            if (line.rfind("API: ", 0) == 0) out.push_back(std::move(line));
        return out;
    }
    // All category bits are set, so the filter's own category check passes. Lines from other
    // categories arrive here too, which is why Lines sorts by prefix.
    LineCapture& lines_ = LineCapture::ForTest(0xFFFFFFFFu);
    // gtest builds a new fixture for each test, so remembered replies and check times never pass
    // from one test to the next.
    JSSyncApiLogFilter filter_{&FilterSeconds};
};

TEST_F(PageLogFilterTest, CategoryOffCopiesAndStoresNothing) {
    {
        // Clears just the LOG_API bit. The inner block ends this capture before the reply is
        // logged again, so that the second attempt reaches lines_.
        LineCapture off(0xFFFFFFFFu & ~uint32_t(LOG_API));
        filter_.LogCall("setsettings", "device_name=x");
        filter_.LogReply("version", R"({"value":"1"})", false);
        EXPECT_TRUE(off.Lines().empty());
    }
    // Had the reply been stored, the same reply would now be skipped.
    filter_.LogReply("version", R"({"value":"1"})", false);
    // The whole line is compared: an arrow for the direction, the action, then the reply in
    // parentheses. A call or reply with empty text has no parentheses at all.
    EXPECT_EQ(Lines(), (std::vector<std::string>{R"(API: <-- version({"value":"1"}))"}));
}

TEST_F(PageLogFilterTest, CallsAreLoggedMaskedAndPollsNotAtAll) {
    filter_.LogCall("getsettings", "");
    filter_.LogCall("setsettings", "password=hunter2&device_name=x");
    filter_.LogCall("addsyncfolder", R"({"secret":"ABCDEF","path":"/p"})");
    for (const char* poll : {"getsyncfolders", "getstatuses", "getchartdata", "getdiskchartdata"})
        filter_.LogCall(poll, "a=1");
    const std::vector<std::string> lines = Lines();
    // Seven calls went in: the first three leave a line each and the four polls leave none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "API: --> getsettings");
    // Only the absence of the secret is pinned, not what stands in its place, so the mask's form
    // can change without touching this test.
    EXPECT_EQ(lines[1].find("hunter2"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].rfind("API: --> setsettings(", 0), 0u);
    EXPECT_NE(lines[1].find("device_name=x"), std::string::npos);
    EXPECT_EQ(lines[2].find("ABCDEF"), std::string::npos) << lines[2];
    EXPECT_TRUE(JSSyncApiLogFilter::IsQuietCall("getpeersstat"));
    EXPECT_FALSE(JSSyncApiLogFilter::IsQuietCall("version"));
}

TEST_F(PageLogFilterTest, AThrottledReplyWaitsForItsIntervalAndTheCheckMovesOn) {
    const struct {
        int64_t second;
        const char* reply;
        bool logged;
    } steps[] = {
        {1000, R"({"a":1})", true},
        {1010, R"({"a":2})", false},  // within 30 s: not even compared
        {1030, R"({"a":1})", false},  // checked, unchanged: the check time moves on
        {1040, R"({"a":2})", false},  // within 30 s of that check
        {1060, R"({"a":2})", true},
        {1060, R"({"a":3})", false},
    };
    // The rows are one sequence on one filter, so their order matters. The row at 1040 comes 40 s
    // after the last logged line but 10 s after the check at 1030, and is held back; at 1060 the
    // interval is exactly 30 s, which is enough.
    for (const auto& step : steps) {
        g_filterSeconds = step.second;
        filter_.LogReply("getstatuses", step.reply, false);
        EXPECT_EQ(Lines().size(), step.logged ? 1u : 0u) << step.second << " " << step.reply;
    }
}

TEST_F(PageLogFilterTest, ListsAreLoggedOnChangeOnly) {
    // The clock stands still here, so comparison alone decides. The final [1] is logged again
    // because it is compared with the reply just before it, not with all earlier ones: lines for
    // [1], [2] and [1].
    for (const char* reply : {"[1]", "[1]", "[2]", "[2]", "[1]"}) filter_.LogReply("getsyncjobs", reply, false);
    EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(PageLogFilterTest, UnthrottledActionsReplaceEachOthersReply) {
    // Both actions share one remembered reply. Taking turns, each finds the other's text there and
    // is logged every time, giving 2 x 3 lines.
    for (int i = 0; i < 3; ++i) {
        filter_.LogReply("version", R"({"value":"1"})", false);
        filter_.LogReply("getsettings", R"({"value":{}})", false);
    }
    EXPECT_EQ(Lines().size(), 6u);
    // The loop above ended with getsettings, so the first version reply differs and is logged; the
    // next two match it.
    for (int i = 0; i < 3; ++i) filter_.LogReply("version", R"({"value":"1"})", false);
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(PageLogFilterTest, AsynchronousRepliesCompareWithoutTheirIds) {
    // The two ids differ in length as well as in digits, so equality after hiding can't depend on
    // a fixed width.
    filter_.LogReply("getsettings", R"({"id":"123","response":{"status":200}})", true);
    filter_.LogReply("getsettings", R"({"id":"98765","response":{"status":200}})", true);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("<async message id>"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("123"), std::string::npos) << lines[0];

    const struct {
        const char* reply;
        const char* hidden;
    } cases[] = {
        {R"({"id":"1","response":{"v":2}})", R"({"id":"<async message id>","response":{"v":2}})"},
        // An object inside the response that begins with "id" is cut off.
        {R"({"id":"1","response":{"id":"7","x":1}})",
         R"({"id":"<async message id>","response":{"id":"<async message id>")"},
        {R"({"id":"unclosed)", R"({"id":"<async message id>")"},
        {R"({"value":"id"})", R"({"value":"id"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(JSSyncApiLogFilter::HideAsyncIds(c.reply), c.hidden) << c.reply;
}

TEST_F(PageLogFilterTest, SizesAreShownAsSizesAndOtherValuesLeftAlone) {
    // The number becomes a quoted text. The checks look at the quotes around it and at the missing
    // digits, and leave the wording of the size open.
    const std::string shown = JSSyncApiLogFilter::ShowSizes(R"({"available_space":1073741824,"x":1})", "available_space");
    EXPECT_EQ(shown.rfind(R"({"available_space":")", 0), 0u) << shown;
    EXPECT_EQ(shown.find("1073741824"), std::string::npos) << shown;
    EXPECT_NE(shown.find(R"(","x":1})"), std::string::npos) << shown;
    // A value that is already quoted, a negative one, a missing one and a different key all have
    // to come back byte for byte.
    for (const char* same : {R"({"available_space":"big"})", R"({"available_space":-5})", R"({"available_space":})",
                             R"({"mem":12})"})
        EXPECT_EQ(JSSyncApiLogFilter::ShowSizes(same, "available_space"), same);
    // Every occurrence, a hexadecimal one too.
    const std::string both = JSSyncApiLogFilter::ShowSizes(R"([{"mem":0x10},{"mem":2}])", "mem");
    // The second search starts one character after the first hit; from the same position it would
    // find the first occurrence again.
    const size_t first = both.find(R"({"mem":")");
    ASSERT_NE(first, std::string::npos) << both;
    EXPECT_NE(both.find(R"({"mem":")", first + 1), std::string::npos) << both;
}

TEST_F(PageLogFilterTest, AThousandPollsLogAtMostOneLinePerInterval) {
    // Ten polls a second for 100 seconds, every reply different.
    for (int poll = 0; poll < 1000; ++poll) {
        // Integer division keeps the clock still for ten polls: 0 to 9 read 1000, and the last
        // poll, 999, reads 1099. The next line would be due at 1120, after the loop.
        g_filterSeconds = 1000 + poll / 10;
        filter_.LogReply("getstatuses", R"({"n":)" + std::to_string(poll) + "}", false);
    }
    EXPECT_EQ(Lines().size(), 4u);  // at 1000, 1030, 1060 and 1090
}

TEST_F(PageLogFilterTest, QuietRepliesAndEmptyReplies) {
    // These two actions are quiet as replies as well, with or without the asynchronous flag, so
    // the two lines counted below are both from version.
    filter_.LogReply("getchartdata", "[1,2]", false);
    filter_.LogReply("getpeersstat", "[1,2]", true);
    filter_.LogReply("version", "", false);
    filter_.LogReply("version", R"({"secret":"ABCDEF"})", false);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "API: <-- version");
    EXPECT_EQ(lines[1].find("ABCDEF"), std::string::npos) << lines[1];
}

}  // namespace page_log_filter_test
