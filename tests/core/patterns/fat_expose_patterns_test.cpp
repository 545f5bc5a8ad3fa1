#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/patterns/FATExposePatterns.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/fat-bridge/FATExposeCache.h"
#include "util/time/CoreClock.h"

namespace {

TEST(FATExposePatternsTest, LinesOfTheSettingAreTheOnlyPatterns) {
    const FATExposePatterns patterns("*.dat\r\n\r\nsub/held\nlog*");
    std::vector<std::string> texts = patterns.GetPatternTexts();
    ASSERT_EQ(texts.size(), 3u);
    // Deeper patterns decide first.
    EXPECT_EQ(texts[0], "sub/held");
    const struct {
        const char* path;
        bool matched;
    } rows[] = {{"/vol/f/a.dat", true},  {"/vol/f/a.txt", false}, {"sub/held/x", true},
                {"x/sub/held", false},   {"/vol/f/log1", true},    {"/vol/f/a.!sync", false},
                {"/vol/f/.sync/ID", false}};
    for (const auto& row : rows) EXPECT_EQ(patterns.IsMatched(row.path), row.matched) << row.path;
    EXPECT_TRUE(FATExposePatterns("").GetPatternTexts().empty());
}

TEST(FATExposePatternsTest, CacheOverThePatternsHoldsBackNamedPaths) {
    const int64_t saved = CoreNow.load();
    FATExposeCache cache(std::make_unique<FATExposePatterns>("*.dat"), 300);
    CoreNow = 1000;
    EXPECT_EQ(cache.Expose("/v/a.dat", 1, 3)->size, 3u);
    CoreNow = 1010;
    EXPECT_EQ(cache.Expose("/v/a.dat", 2, 10)->size, 3u);
    EXPECT_FALSE(cache.Expose("/v/a.txt", 2, 10));
    CoreNow = saved;
}

// The process-wide cache takes the agent-wide layer's text when first used.
TEST(FATExposePatternsTest, InstalledSourceReadsTheAgentWideSettings) {
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    std::shared_ptr<TransferSettings> agent = TransferSettings::CreateChild(*root);
    agent->Set<std::string>(tsid::fs_fat_patterns, "*.held");
    InstallFATExposeSource(agent);
    const int64_t saved = CoreNow.load();
    CoreNow = 5000;
    EXPECT_TRUE(FATExposeCache::Get().Expose("/v/x.held", 1, 1));
    EXPECT_FALSE(FATExposeCache::Get().Expose("/v/x.dat", 1, 1));
    CoreNow = saved;
}

}  // namespace
