#pragma once
// Per-path delays: a new file whose path matches is held back for the delay
// of the pattern that decides for it. Patterns and delays come from JSON
// objects (pattern -> seconds): the folder setting file_delay and the file
// FileDelayConfig in the storage folder. Patterns keep the order the feeds
// give them (keys in byte order, the setting's first), so the delay at
// position i belongs to the pattern at position i.
//
// Threads: as PatternList. The feeds fill the delay table during a rebuild,
// under the list's exclusive lock; the table is published with the patterns
// and read under the shared lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/patterns/PatternList.h"
#include "core/patterns/PatternListFeeds.h"
#include "util/bencode/bencoding.h"

class CustomDelaysList : public PatternList {
public:
    class DelaysListSettingsFeed;
    class DelaysListFileFeed;
    // Filled by the feeds, one delay per text, while a rebuild runs.
    using DelayTable = std::vector<int32_t>;

    CustomDelaysList();

    // Sets the list from the setting's text and the file at filePath
    // (written as an empty object when missing); a later call replaces both
    // feeds. The only rebuilds of this list happen here.
    void Init(const std::string& filePath, const std::string& settingsText);
    // The delay of the pattern that decides for the path; 0 when none does
    // or the deciding pattern is negated.
    int32_t GetDelay(std::string_view path) const;

    // Keeps the feeds' order and duplicates: positions pair with delays.
    void SortPatterns() override;

private:
    std::shared_ptr<DelayTable> building_;
    DelayTable delays_;
};

class CustomDelaysList::DelaysListSettingsFeed final : public PatternList::Feed {
public:
    const char* GetName() const override { return "DelaysListSettingsFeed"; }
    // The keys of its object in key order; a delay for each goes to the table.
    // Always reports a change.
    std::vector<std::string> GetPatterns(bool* changed) override;
    // The object of a JSON text whose top-level value is one; any other
    // text leaves the object as it was.
    void SetJson(const std::string& text);

    std::shared_ptr<DelayTable> table;

private:
    BencodedDict object_;
};

class CustomDelaysList::DelaysListFileFeed final : public PatternList::FileFeed {
public:
    const char* GetName() const override { return "DelaysListFileFeed"; }
    bool IsPersistent() const override { return false; }
    // The file's keys, read again when its time or size changed, else the
    // kept ones; their delays go to the table.
    std::vector<std::string> GetPatterns(bool* changed) override;
    // The file is one JSON object; anything else gives no texts.
    void ParseBuffer(const char* data, size_t length) override;
    void CreateDefaultFile() override;

    std::shared_ptr<DelayTable> table;

private:
    DelayTable delays_;  // the kept texts' delays
};
