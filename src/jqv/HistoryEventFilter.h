#pragma once
// HistoryEventFilter: decides whether the console gets a history event and
// under which type. Configured from three folder settings (level, filter
// text, error-type list); a fresh filter passes every event with its own
// type.
//
// Filter texts are "type list;kind list", each a comma list of words of
// fifteen two-bit fields (0 not set, 1 off, 2 or 3 on). A folder's words
// override the agent's field by field; where the folder leaves a field
// unset, the agent's decides.
//
// Threads: none of its own and no lock. The console queue builds filters on
// the core thread, never changes one it has published, and calls Check
// under its own mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct HistoryEvent;
class BencodedList;

// The three folder settings a filter is made of, as read for the agent or
// for one folder.
struct HistoryFilterSettings {
    static constexpr int32_t kDefaultLevel = 6;
    int32_t level = kDefaultLevel;  // events_logging_level
    std::string filter;             // events_logging_filter
    std::string errorsFilter;       // events_logging_errors_filter (JSON)
};

class HistoryEventFilter {
public:
    // Agent-wide filter: the default level 6 means 3 (errors, warnings and
    // information).
    static HistoryEventFilter ForAgent(const HistoryFilterSettings& agent);
    // A folder's filter over the agent's: its default level is the agent
    // filter's level, its error list and filter text override the agent's.
    static HistoryEventFilter ForFolder(const HistoryEventFilter& agentFilter, const HistoryFilterSettings& agent,
                                        const HistoryFilterSettings& folder);

    void SetLevel(int32_t level) { level_ = level; }
    // Sets masks and kind bits from the merged texts; a text that is not two
    // ";" pieces of number lists leaves them as they were.
    void SetFilterText(std::string_view base, std::string_view override);
    // Replaces the error-type map: the base list, then the override list
    // (either may be null), a later entry for a code winning.
    void SetErrorTypes(const BencodedList* base, const BencodedList* override);

    // The type to send the event under; 0 suppresses it.
    int32_t Check(const std::shared_ptr<const HistoryEvent>& event) const;
    int32_t Check(const HistoryEvent& event) const;

    int32_t Level() const { return level_; }
    uint32_t InformationMask() const { return infoMask_; }
    uint32_t TraceMask() const { return traceMask_; }
    uint32_t FileEventMask() const { return fileMask_; }
    const std::vector<uint32_t>& KindBits() const { return kindBits_; }
    const std::map<int64_t, int32_t>& ErrorTypes() const { return errorTypes_; }

private:
    int32_t level_ = 7;
    uint32_t infoMask_ = 0;
    uint32_t traceMask_ = 0;
    uint32_t fileMask_ = 0;
    std::vector<uint32_t> kindBits_;
    std::map<int64_t, int32_t> errorTypes_;
};

// Comma list of numbers in C notation, each below 2^30; an empty text is no
// words, an empty piece is 0. False (with an assertion report) otherwise.
bool ParseFilterWords(std::string_view text, std::vector<uint64_t>& words);
// Field by field: the override's on or off wins; where it is not set, the
// base's on counts. As long as the longer list; bit j of a result word is
// field j.
std::vector<uint32_t> MergeFilterWords(const std::vector<uint64_t>& base, const std::vector<uint64_t>& override);
uint32_t MergeFilterWord(uint64_t base, uint64_t override);
// Adds the entries {"e": error name, "t": type 0..2} of the list; others are
// skipped.
void AddErrorTypes(const BencodedList& list, std::map<int64_t, int32_t>& types);
