#pragma once
// An ordered list of path patterns (wildcard or regular expression) that
// answers whether a folder-relative path matches and which pattern decided.
// The ignore list, stream list, custom delays and the FAT bridge's exposure
// list are pattern lists. A list holds feeds (PatternListFeeds.h) and rebuilds
// its patterns from them; AddPattern and AddRegexPattern serve lists without
// feeds.
//
// Threads: every test and GetPatternTexts hold the list's shared mutex, so
// any number of threads test at once; adding, removing, rebuilding and
// loading hold it exclusive; SaveState holds it shared. Patterns are
// immutable once built. FindFeed, IsChanged, SetListener and SetClock take no
// lock: call them where no other thread changes the list.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/IPrioritized.h"
#include "util/path/PathVector.h"

class BencodedDict;
class BencodeWriter;
class PatternList;

// The listener of a list: told, with the list's exclusive lock held, after a
// rebuild in which some feed's texts changed. It must not test the list
// before returning.
class PatternListCallback {
public:
    virtual void OnPatternListUpdated(PatternList* list) = 0;

protected:
    ~PatternListCallback() = default;
};

class PatternList {
public:
    class Pattern;
    class WildcardPattern;
    class RegexPattern;
    class Feed;
    class FileFeed;
    class MCFeed;
    class FeedRegistry;
    // The identity of a registered feed type; 0 for none.
    using FeedTypeId = uint32_t;
    using Clock = std::function<int64_t()>;

    // Rebuilds that are not forced wait this long after the previous one.
    static constexpr int64_t kRebuildIntervalSeconds = 5;

    PatternList();
    virtual ~PatternList();
    PatternList(const PatternList&) = delete;
    PatternList& operator=(const PatternList&) = delete;

    // ---- Building patterns ----
    // Never fails; a text longer than the regex cap gives a pattern that
    // matches nothing.
    static std::unique_ptr<Pattern> CreateWildcardPattern(std::string_view text);
    // Null when the expression fails or has no component.
    static std::unique_ptr<Pattern> CreateRegexPattern(std::string_view text, bool caseless);
    static std::unique_ptr<Pattern> CreatePattern(std::string_view text, bool regex);

    // ---- Testing paths (shared lock) ----
    // The first pattern whose full test passes decides: true unless it is
    // negated. *index is its position, 0 when no quick test passed, the
    // pattern count when none matched.
    bool Match(std::string_view path, size_t* index) const;
    bool IsMatched(std::string_view path) const;
    bool MatchPath(const PathVectorT<std::string>& path) const;
    bool MatchView(const char* text, size_t length) const;
    bool MatchView(const char* text) const;
    bool MatchPathView(const PathVectorT<std::string_view>& path) const;
    // The caller holds GetSharedLock().
    bool MatchPathViewUnlocked(const PathVectorT<std::string_view>& path) const;
    bool AnyQuickTest(std::string_view path) const;
    std::shared_lock<std::shared_mutex> GetSharedLock() const;
    std::vector<std::string> GetPatternTexts() const;

    // ---- Changing patterns directly (exclusive lock; lost at a rebuild) ----
    // Negated patterns go to the front, others to the back; no re-sort.
    void AddPattern(std::string_view text);
    // A failing expression is reported as a non-fatal assertion; nothing added.
    void AddRegexPattern(std::string_view text);
    // Removes every pattern with the text's components; whether any went.
    bool RemovePattern(std::string_view text);
    // Matching order: equal neighbours dropped, then higher priority, more
    // components, negated first. The caller holds the exclusive lock.
    virtual void SortPatterns();

    // ---- Feeds (PatternListFeeds.cpp) ----
    // Replaces the first feed of the same name in place, else appends; then
    // a forced rebuild.
    void AddFeed(std::unique_ptr<Feed> feed);
    // Removes the first feed of the type; always a forced rebuild after.
    bool RemoveFeed(FeedTypeId type);
    Feed* FindFeed(FeedTypeId type) const;
    // Rebuilds from the feeds; unless forced, at most once every
    // kRebuildIntervalSeconds of the clock.
    void Rebuild(bool force);
    // SHA-1 over every pattern text with its terminating zero byte.
    std::string CalcHash() const;
    // Restores the persistent feeds, rebuilds, and sets the changed flag when
    // the saved hash differs from the list's hash now.
    virtual void LoadState(const BencodedDict& state);
    // Writes "hash" and "feeds" into a dictionary the caller opened.
    virtual void SaveState(BencodeWriter& out) const;
    bool IsChanged() const { return changed_; }
    // Entries judged by an earlier form of the list are to be judged again.
    void MarkChanged() { changed_ = true; }
    void SetListener(PatternListCallback* listener) { listener_ = listener; }
    // The clock of the rebuild throttle; CoreNow unless a test sets another.
    void SetClock(Clock clock);

protected:
    // The caller holds the exclusive lock.
    void RebuildLocked(bool force);
    bool MatchViewLocked(const PathVectorT<std::string_view>& path) const;

    std::deque<std::unique_ptr<Pattern>> patterns_;
    PatternListCallback* listener_ = nullptr;
    mutable std::shared_mutex mutex_;
    std::vector<std::unique_ptr<Feed>> feeds_;
    int64_t lastRebuild_ = 0;
    bool changed_ = false;
    Clock clock_;
};

// One pattern: a full test and a cheap necessary condition (quick test) on
// each path form. Immutable after construction.
class PatternList::Pattern : public IPrioritized {
public:
    virtual bool Equals(const Pattern& other) const = 0;
    virtual bool QuickTest(std::string_view path) const = 0;
    virtual bool QuickTest(const PathVectorT<std::string>& path) const = 0;
    virtual bool QuickTest(const PathVectorT<std::string_view>& path) const = 0;
    virtual bool Match(std::string_view path) const = 0;
    virtual bool Match(const PathVectorT<std::string>& path) const = 0;
    virtual bool Match(const PathVectorT<std::string_view>& path) const = 0;
    // Matches a name at any depth.
    virtual bool IsNameOnly() const = 0;
    virtual bool IsNegated() const = 0;
    virtual const std::string& GetText() const = 0;
    virtual const PathVectorT<std::string>& GetPathVector() const = 0;
};
