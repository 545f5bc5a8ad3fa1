#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/patterns/CustomDelaysList.h"
#include "support/TestFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

struct DelaysRow {
    const char* name;
    std::string setting;
    std::string file;  // written before Init; empty: no file
    std::vector<std::string> patterns;
    std::vector<std::pair<std::string, int32_t>> delays;
};

class CustomDelaysTest : public ::testing::TestWithParam<DelaysRow> {};

TEST_P(CustomDelaysTest, DelayOfTheDecidingPattern) {
    const DelaysRow& row = GetParam();
    TempDir dir("delays");
    const std::string path = dir.path() + "/FileDelayConfig";
    if (!row.file.empty()) {
        ASSERT_TRUE(WriteFile(path, row.file));
    }
    CustomDelaysList list;
    list.Init(path, row.setting);
    EXPECT_EQ(list.GetPatternTexts(), row.patterns);
    for (const auto& [p, delay] : row.delays) EXPECT_EQ(list.GetDelay(p), delay) << p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CustomDelaysTest,
    ::testing::Values(
        // Both sources: the setting's patterns, then the file's, each with
        // its own delay.
        DelaysRow{"BothSources", R"({"*.mov": 30})", "\xEF\xBB\xBF{\"*.psd\": 60, \"*.tmp\": 0}",
                  {"*.mov", "*.psd", "*.tmp"},
                  {{"a/b.mov", 30}, {"x.psd", 60}, {"y.tmp", 0}, {"z.txt", 0}}},
        // Key order, not written order.
        DelaysRow{"KeyOrder", R"({"b": 5, "a": 7})", "{\"z\": 1, \"c\": 2}",
                  {"a", "b", "c", "z"},
                  {{"a", 7}, {"b", 5}, {"d/c", 2}, {"z", 1}}},
        DelaysRow{"NonIntegerIsZero", R"({"x": "30", "y": 2.5, "w": true, "v": 4})", "",
                  {"v", "w", "x", "y"},
                  {{"x", 0}, {"y", 0}, {"w", 0}, {"v", 4}}},
        // '!' sorts before '*': the exception decides first.
        DelaysRow{"NegatedFirst", R"({"*": 9, "!*.log": 4})", "",
                  {"!*.log", "*"},
                  {{"a.log", 0}, {"d/b.txt", 9}}},
        // No sorting and no dropping of neighbours: the setting's "a" decides.
        DelaysRow{"DuplicatesStay", R"({"a": 1})", "{\"a\": 2}", {"a", "a"}, {{"a", 1}}},
        // Text that is not one JSON object adds nothing.
        DelaysRow{"NotObjects", "[1, 2]", "{\"a\": 1", {}, {{"a", 0}}},
        DelaysRow{"BrokenSetting", "{", "{\"b\": 3}", {"b"}, {{"b", 3}}}),
    [](const ::testing::TestParamInfo<DelaysRow>& info) { return std::string(info.param.name); });

TEST(CustomDelaysListTest, MissingFileIsWrittenAsAnEmptyObject) {
    TempDir dir("delays");
    const std::string path = dir.path() + "/FileDelayConfig";
    CustomDelaysList list;
    list.Init(path, R"({"*.mov": 30})");
    EXPECT_EQ(ReadFile(path), "\xEF\xBB\xBF{}");
    EXPECT_EQ(list.GetDelay("a.mov"), 30);
}

TEST(CustomDelaysListTest, InitAgainReplacesTheSettingAndKeepsFileDelays) {
    TempDir dir("delays");
    const std::string path = dir.path() + "/FileDelayConfig";
    ASSERT_TRUE(WriteFile(path, R"({"*.psd": 60, "*.tmp": 5})"));
    CustomDelaysList list;
    list.Init(path, R"({"*.mov": 30, "*.avi": 1})");
    list.Init(path, R"({"*.mov": 45})");
    EXPECT_EQ(list.GetPatternTexts(), (std::vector<std::string>{"*.mov", "*.psd", "*.tmp"}));
    EXPECT_EQ(list.GetDelay("a.mov"), 45);
    EXPECT_EQ(list.GetDelay("a.avi"), 0);
    EXPECT_EQ(list.GetDelay("a.psd"), 60);
    EXPECT_EQ(list.GetDelay("a.tmp"), 5);
    // A setting text that is no object gives a feed without patterns.
    list.Init(path, "not json");
    EXPECT_EQ(list.GetDelay("a.mov"), 0);
    EXPECT_EQ(list.GetDelay("a.psd"), 60);
    // A changed file is read at the next Init.
    ASSERT_TRUE(WriteFile(path, R"({"*.tmp": 7})"));
    list.Init(path, R"({"*.mov": 45})");
    EXPECT_EQ(list.GetDelay("a.tmp"), 7);
    EXPECT_EQ(list.GetDelay("a.psd"), 0);
}

}  // namespace
