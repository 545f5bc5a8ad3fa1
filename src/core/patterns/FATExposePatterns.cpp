/*
 * Wraps a pattern list fed from one text, and gives FATExposeCache a factory that builds such a
 * matcher from the lines it is called with.
 */
#include "core/patterns/FATExposePatterns.h"

#include <utility>

#include "core/patterns/PatternListFeeds.h"
#include "core/patterns/SyncIgnoreList.h"

FATExposePatterns::FATExposePatterns(const std::string& lines) {
    auto feed = PatternList::FeedRegistry::CreateOf<SyncIgnoreList::ManagementClientFeed>();
    // Set before AddFeed: the move hands the feed to the list and leaves this pointer empty.
    feed->SetPatterns(lines, false);
    list_.AddFeed(std::move(feed));
}

bool FATExposePatterns::IsMatched(const std::string& path) const { return list_.IsMatched(path); }

std::vector<std::string> FATExposePatterns::GetPatternTexts() const { return list_.GetPatternTexts(); }

void InstallFATExposeSource(std::shared_ptr<const TransferSettings> agentSettings) {
    FATExposeCache::SetSource(std::move(agentSettings), [](const std::string& lines) {
        return std::make_unique<FATExposePatterns>(lines);
    });
}
