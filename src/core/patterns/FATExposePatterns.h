#pragma once
// The FAT bridge's expose patterns on a pattern list: the lines of the
// setting fs_fat_patterns in one console feed (CR and LF separate), without
// the internal names an ignore list has. The bridge sits below core, so core
// hands it this matcher through the expose cache's source.
//
// Threads: any; the list guards itself.

#include <memory>
#include <string>
#include <vector>

#include "core/patterns/PatternList.h"
#include "fs/fat-bridge/FATExposeCache.h"

class TransferSettings;

class FATExposePatterns final : public FATPathMatcher {
public:
    explicit FATExposePatterns(const std::string& lines);
    bool IsMatched(const std::string& path) const override;
    std::vector<std::string> GetPatternTexts() const override;

private:
    PatternList list_;
};

// Hands the agent-wide settings layer and this matcher to the FAT expose
// cache, which reads them when it is first used.
void InstallFATExposeSource(std::shared_ptr<const TransferSettings> agentSettings);
