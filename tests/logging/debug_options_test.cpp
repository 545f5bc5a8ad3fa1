#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogTestLines.h"
#include "logging/DebugOptions.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

TEST(DebugOptionsTest, SetLogMaskClearsDebugOnlyBitAndLogsValuePassedIn) {
    CreateDebugOptions();
    DebugOptions* options = GetDebugOptions();
    ASSERT_NE(options, nullptr);
    const struct {
        uint32_t value;
        uint32_t stored;
        const char* line;  // null: not written under the stored mask
    } cases[] = {
        {0xFFFFFFFF, 0xFFFFFFEF, "Debug log mask has been set to FFFFFFFF"},
        {0x80000010, 0x80000000, "Debug log mask has been set to 80000010"},
        {0x00000012, 0x00000002, nullptr},
        {0x00008000, 0x00008000, "Debug log mask has been set to 8000"},
        {0x00000000, 0x00000000, nullptr},
    };
    for (const auto& c : cases) {
        TakeNewLogTexts();
        options->SetLogMask(c.value);
        EXPECT_EQ(options->GetLogMask(), c.stored);
        if (c.line != nullptr) {
            EXPECT_THAT(TakeNewLogTexts(), ElementsAre(c.line));
        } else {
            EXPECT_THAT(TakeNewLogTexts(), IsEmpty());
        }
    }
    options->logMask.store(0x80000000);
}

TEST(DebugOptionsTest, SetFeaturesMaskStoresWholeValue) {
    CreateDebugOptions();
    DebugOptions* options = GetDebugOptions();
    options->logMask.store(0x80000000);
    TakeNewLogTexts();
    options->SetFeaturesMask(0x1130);
    EXPECT_EQ(options->GetFeaturesMask(), 0x1130u);
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre("Features mask has been set to 1130"));
    options->SetFeaturesMask(0);
    EXPECT_EQ(options->GetFeaturesMask(), 0u);
}

}  // namespace
