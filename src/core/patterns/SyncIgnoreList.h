#pragma once
// A folder's ignore list: the paths it does not synchronise. Its patterns come
// from up to four feeds: the internal names (priority 64, so nothing brings
// them back), the built-in defaults or the folder's .sync/IgnoreList file, and
// the console's text. Also the console feed of the shared-locks ignore list,
// whose lines are regular expressions.
//
// Threads: as PatternList; the setters take the list's exclusive lock.

#include <array>
#include <string>
#include <string_view>

#include "core/patterns/PatternList.h"
#include "core/patterns/PatternListFeeds.h"

class SyncIgnoreList : public PatternList {
public:
    class ManagementClientFeed;
    class InternalsFeed;
    class DefaultsFeed;
    class IgnoreListFeed;

    static constexpr size_t kDefaultCount = 49;
    // The built-in texts, in order.
    static const std::array<const char*, kDefaultCount>& DefaultTexts();
    // The default IgnoreList file without its byte-order mark: five header
    // lines, then each default text and a line feed.
    static std::string DefaultFileText();

    // Sets the internal names from the text (LF separates; '\' becomes '/'),
    // replacing earlier ones.
    void SetInternals(std::string_view text);
    // Without `defaults`: neither defaults nor file. With it: the file at
    // `path` (canonical form) when given, else the built-in defaults.
    virtual void SetIgnoreListFile(bool defaults, const std::string& path);
    // The console's text (CR and LF separate; '\' becomes '/'); whether the
    // list changed. The same text again changes nothing.
    virtual bool SetMCFeed(std::string_view text);
    // The path is ignored by one of the internal names.
    bool IsInternalMatch(std::string_view path) const;
};

class SyncIgnoreList::ManagementClientFeed : public PatternList::MCFeed {
public:
    const char* GetName() const override { return "ManagementClientFeed"; }
};

// Line feeds alone separate, so a carriage return stays part of a text.
class SyncIgnoreList::InternalsFeed final : public SyncIgnoreList::ManagementClientFeed {
public:
    static constexpr int32_t kPriority = 64;
    InternalsFeed() { priority = kPriority; }
    const char* GetName() const override { return "InternalsFeed"; }
    std::vector<char> GetSeparators() const override { return {'\n'}; }
};

class SyncIgnoreList::DefaultsFeed final : public PatternList::Feed {
public:
    DefaultsFeed();
    // The built-in texts stand: saved texts are not appended to them again,
    // so a state saved and restored at every start does not grow.
    void Load(const BencodedDict& data) override;
    bool IsPersistent() const override { return true; }
    const char* GetName() const override { return "DefaultsFeed"; }
};

class SyncIgnoreList::IgnoreListFeed final : public PatternList::FileFeed {
public:
    const char* GetName() const override { return "IgnoreListFileFeed"; }
    void CreateDefaultFile() override;
};

class SharedLocksIgnoreList : public PatternList {
public:
    class ManagementClientFeed;
};

class SharedLocksIgnoreList::ManagementClientFeed final : public PatternList::MCFeed {
public:
    const char* GetName() const override { return "SharedLocksManagementClientFeed"; }
    bool IsRegex() const override { return true; }
};
