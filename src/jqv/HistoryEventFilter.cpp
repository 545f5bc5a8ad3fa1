#include "jqv/HistoryEventFilter.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "errors/SyncErrors.h"
#include "jqv/HistoryEventHandler.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"
#include "util/string/StringHelpers.h"

namespace {

constexpr int32_t kAgentDefaultLevel = kHistoryInfo;
constexpr uint32_t kFieldsPerWord = 15;
constexpr uint64_t kFilterWordLimit = uint64_t(1) << (2 * kFieldsPerWord);

// Type-list words that hold the category masks of types 3, 4 and 5.
constexpr size_t kInformationWord = 2;
constexpr size_t kTraceWord = 3;
constexpr size_t kFileEventWord = 4;

void ReportBadFilterText(int line) { ReportAssertFailure(QS_ASSERT_SOURCE("jqv/HistoryEventFilter"), line, kAssertCode); }

// "types;kinds" in two pieces; an empty text is two empty pieces.
bool SplitFilterText(std::string_view text, std::vector<std::string>& pieces) {
    if (text.empty()) {
        pieces.assign(2, std::string());
        return true;
    }
    pieces = SplitStringByChar(text, ';', true);
    return pieces.size() == 2;
}

uint32_t WordAt(const std::vector<uint32_t>& words, size_t index) { return index < words.size() ? words[index] : 0; }

// The first value of the JSON text when it is an array; none otherwise.
std::optional<BencodedList> ParseErrorList(const std::string& json) {
    if (json.empty()) return std::nullopt;
    BencEntity value = BencJson::FromJson(json);
    if (value.GetType() != BENC_LIST) return std::nullopt;
    BencodedList list;
    static_cast<BencEntity&>(list) = std::move(value);
    return list;
}

}  // namespace

bool ParseFilterWords(std::string_view text, std::vector<uint64_t>& words) {
    words.clear();
    if (text.empty()) return true;
    for (const std::string& piece : SplitStringByChar(text, ',', true)) {
        uint64_t value = 0;
        if (!piece.empty() && ParseUInt64(piece.c_str(), &value) != kNumberParseOk) {
            ReportBadFilterText(__LINE__);
            words.clear();
            return false;
        }
        if (value >= kFilterWordLimit) {
            ReportBadFilterText(__LINE__);
            words.clear();
            return false;
        }
        words.push_back(value);
    }
    return true;
}

uint32_t MergeFilterWord(uint64_t base, uint64_t override) {
    uint32_t result = 0;
    for (uint32_t field = 0; field < kFieldsPerWord && (base | override) != 0; ++field, base >>= 2, override >>= 2) {
        const uint64_t over = override & 3;
        const bool on = (over & 2) != 0 || ((over & 1) == 0 && (base & 2) != 0);
        if (on) result |= uint32_t(1) << field;
    }
    return result;
}

std::vector<uint32_t> MergeFilterWords(const std::vector<uint64_t>& base, const std::vector<uint64_t>& override) {
    std::vector<uint32_t> merged(std::max(base.size(), override.size()));
    for (size_t i = 0; i < merged.size(); ++i)
        merged[i] = MergeFilterWord(i < base.size() ? base[i] : 0, i < override.size() ? override[i] : 0);
    return merged;
}

void AddErrorTypes(const BencodedList& list, std::map<int64_t, int32_t>& types) {
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* entry = list.GetDict(i);
        if (!entry) continue;
        const int64_t code = SyncErrorFromName(entry->GetString("e"));
        const int32_t type = entry->GetInt("t", 0);
        if (code < 1 || type < 0 || type > kHistoryWarning) continue;
        types[code] = type;
    }
}

HistoryEventFilter HistoryEventFilter::ForAgent(const HistoryFilterSettings& agent) {
    HistoryEventFilter filter;
    filter.SetLevel(agent.level == HistoryFilterSettings::kDefaultLevel ? kAgentDefaultLevel : agent.level);
    const std::optional<BencodedList> errors = ParseErrorList(agent.errorsFilter);
    filter.SetErrorTypes(nullptr, errors ? &*errors : nullptr);
    filter.SetFilterText(std::string_view(), agent.filter);
    return filter;
}

HistoryEventFilter HistoryEventFilter::ForFolder(const HistoryEventFilter& agentFilter,
                                                 const HistoryFilterSettings& agent,
                                                 const HistoryFilterSettings& folder) {
    HistoryEventFilter filter;
    filter.SetLevel(folder.level == HistoryFilterSettings::kDefaultLevel ? agentFilter.Level() : folder.level);
    const std::optional<BencodedList> base = ParseErrorList(agent.errorsFilter);
    const std::optional<BencodedList> own = ParseErrorList(folder.errorsFilter);
    filter.SetErrorTypes(base ? &*base : nullptr, own ? &*own : nullptr);
    filter.SetFilterText(agent.filter, folder.filter);
    return filter;
}

void HistoryEventFilter::SetFilterText(std::string_view base, std::string_view override) {
    std::vector<std::string> basePieces;
    std::vector<std::string> overPieces;
    if (!SplitFilterText(base, basePieces) || !SplitFilterText(override, overPieces)) {
        ReportBadFilterText(__LINE__);
        return;
    }
    std::vector<uint64_t> baseTypes, overTypes, baseKinds, overKinds;
    if (!ParseFilterWords(basePieces[0], baseTypes) || !ParseFilterWords(overPieces[0], overTypes) ||
        !ParseFilterWords(basePieces[1], baseKinds) || !ParseFilterWords(overPieces[1], overKinds))
        return;
    // Words 0 and 1 (errors, warnings) are read but mask nothing.
    const std::vector<uint32_t> types = MergeFilterWords(baseTypes, overTypes);
    infoMask_ = WordAt(types, kInformationWord);
    traceMask_ = WordAt(types, kTraceWord);
    fileMask_ = WordAt(types, kFileEventWord);
    kindBits_ = MergeFilterWords(baseKinds, overKinds);
}

void HistoryEventFilter::SetErrorTypes(const BencodedList* base, const BencodedList* override) {
    std::map<int64_t, int32_t> types;
    if (base) AddErrorTypes(*base, types);
    if (override) AddErrorTypes(*override, types);
    errorTypes_ = std::move(types);
}

int32_t HistoryEventFilter::Check(const std::shared_ptr<const HistoryEvent>& event) const { return Check(*event); }

int32_t HistoryEventFilter::Check(const HistoryEvent& event) const {
    if (level_ <= 0) return 0;
    int32_t type = event.type;
    if (event.code != 0) {
        switch (type) {
            case kHistoryError: {
                auto it = errorTypes_.find(static_cast<int64_t>(event.code));
                if (it != errorTypes_.end()) type = it->second;
                break;
            }
            case kHistoryInfo:
                if (event.code & infoMask_) return 0;
                break;
            case kHistoryTrace:
                if (event.code & traceMask_) return 0;
                break;
            case kHistoryFile:
                if (event.code & fileMask_) return 0;
                break;
            default:
                break;
        }
    }
    if (type > level_) return 0;
    const size_t word = event.kind / kFieldsPerWord;
    if (word < kindBits_.size() && (kindBits_[word] >> (event.kind % kFieldsPerWord)) & 1) return 0;
    return type;
}
