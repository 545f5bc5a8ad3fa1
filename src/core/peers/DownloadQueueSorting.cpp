#include "core/peers/DownloadQueueSorting.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/patterns/Pcre2Regex.h"
#include "core/peers/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "util/codec/ShareWeights.h"
#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"

namespace queue_sorting {

constexpr uint32_t kRuleLogMask = LOG_INFO | LOG_GENERAL;

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

struct RuleText {
    std::string_view priority;
    std::string_view expression;
};

// The significant lines of the text, each cut into its priority and its
// expression.
std::vector<RuleText> SplitRules(std::string_view text) {
    std::vector<RuleText> rules;
    for (const std::string_view raw : SplitToViews(text, '\n', std::numeric_limits<size_t>::max())) {
        const std::string_view line = TrimView(raw);
        if (line.empty() || line.front() == '#') continue;
        // A line led by its expression has no priority before it, whatever
        // follows the expression.
        if (line.front() == '/') Fail("there is no priority. error string: " + std::string(line));
        const size_t space = line.find(' ');
        if (space == std::string_view::npos)
            Fail("there is missing regex after priority. error string: " + std::string(line));
        rules.push_back({line.substr(0, space), TrimView(line.substr(space + 1))});
    }
    return rules;
}

bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The decimal value kept in 32 bits; digits beyond that range wrap instead
// of failing the conversion.
int32_t ParsePriority(std::string_view digits) {
    uint32_t value = 0;
    for (const char c : digits) value = value * 10u + static_cast<uint32_t>(c - '0');
    return static_cast<int32_t>(value);
}

bool NewerFirst(SyncFileEntry* a, SyncFileEntry* b) { return a->GetMTime() > b->GetMTime(); }
bool OlderFirst(SyncFileEntry* a, SyncFileEntry* b) { return a->GetMTime() < b->GetMTime(); }

}  // namespace queue_sorting

struct DownloadQueueSortingByFilename::Rule {
    int32_t priority;
    std::unique_ptr<const Pcre2Regex::Pattern> expression;
};

DownloadQueueSortingByFilename::DownloadQueueSortingByFilename(const std::string& rules)
    : DownloadQueueSorting(kByFilename) {
    const std::vector<queue_sorting::RuleText> texts = queue_sorting::SplitRules(rules);
    if (texts.empty()) queue_sorting::Fail("rules string is empty after normalization");
    for (const queue_sorting::RuleText& text : texts) {
        if (!queue_sorting::AllDigits(text.priority)) queue_sorting::Fail("only numbers are allowed as a priority");
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = i + 1; j < texts.size(); ++j) {
            if (texts[i].expression == texts[j].expression) queue_sorting::Fail("duplicated regexes not allowed");
        }
    }
    rules_.reserve(texts.size());
    for (const queue_sorting::RuleText& text : texts) {
        const std::string_view expression = text.expression;
        const bool caseless = expression.size() >= 3 && expression.back() == 'i';
        // The closing slash must be another one than the opening slash.
        const size_t closing = expression.size() - (caseless ? 2 : 1);
        if (expression.size() < 2 || expression.front() != '/' || closing == 0 || expression[closing] != '/') {
            queue_sorting::Fail(
                "regex must be wrapped by forward slashes as delimiter with optional \"i\" modifier in the end");
        }
        const std::string body(expression.substr(1, closing - 1));
        if (body.empty()) queue_sorting::Fail("regex body is empty");
        auto pattern =
            std::make_unique<const Pcre2Regex::Pattern>(body.c_str(), caseless, Pcre2Regex::Grammar::kEcmaScript);
        if (pattern->GetError().HasError()) {
            queue_sorting::Fail("invalid regex: " + std::string(expression) +
                                " regex error: " + pattern->GetError().message);
        }
        const int32_t priority = queue_sorting::ParsePriority(text.priority);
        rules_.push_back({priority, std::move(pattern)});
        LogPrintMasked(queue_sorting::kRuleLogMask, "DownloadQueueSortingByFilename: regex=\"%S\", priority=%d",
                       body.c_str(), priority);
    }
}

DownloadQueueSortingByFilename::~DownloadQueueSortingByFilename() = default;

DownloadQueueSorting::Comparator DownloadQueueSortingByFilename::GetQueueComparator() const {
    return [this](SyncFileEntry* a, SyncFileEntry* b) { return GetCachedFilePriority(b) < GetCachedFilePriority(a); };
}

int32_t DownloadQueueSortingByFilename::GetFilePriority(SyncFileEntry* entry) const {
    const std::string path = entry->GetPath();
    for (const Rule& rule : rules_) {
        // A search that reaches the expression's limits counts as no match.
        if (rule.expression->Search(path.data(), path.size())) return rule.priority;
    }
    return defaultPriority_;
}

int32_t DownloadQueueSortingByFilename::GetCachedFilePriority(SyncFileEntry* entry) const {
    const int32_t cached = entry->GetCachedPriority();
    if (cached != SyncFileEntry::kNoCachedPriority) return cached;
    const int32_t priority = GetFilePriority(entry);
    entry->SetCachedPriority(priority);
    return priority;
}

DownloadQueueSortingByTime::DownloadQueueSortingByTime(int32_t order) : DownloadQueueSorting(kByTime) {
    if (order == 0) queue_sorting::Fail("time priority is not set for sorting");
    comparator_ = order == kNewestFirst ? queue_sorting::NewerFirst : queue_sorting::OlderFirst;
}

using share_weights::Mix;

uint64_t AgentShareKey(const PeerID& id) { return share_weights::Fnv1a(id.bytes); }

namespace {

uint64_t ShareWeight(const SyncFileEntry& entry) {
    const std::string_view name = entry.GetName();
    return Mix(share_weights::Fnv1a({reinterpret_cast<const uint8_t*>(name.data()), name.size()}));
}

}  // namespace

size_t ShareRank(const SyncFileEntry& entry, uint64_t own, const std::vector<uint64_t>& others) {
    return share_weights::RankOf(ShareWeight(entry), own, others);
}

namespace {

// New files up to this many are put into an ordered queue one by one.
constexpr size_t kSpreadShortTail = 32;

}  // namespace

void SpreadDownloadQueue(uint64_t seed, PeerEntryQueue& queue, uint64_t own, const std::vector<uint64_t>& others) {
    // Without other agents the entry's address stands for it while it
    // lives, and a mix of it and the seed gives the place. With them the
    // entry's name gives its weight, the same on every agent.
    const auto place = [&](SyncFileEntry* entry) -> std::pair<size_t, uint64_t> {
        if (others.empty()) return {0, Mix(seed ^ uint64_t(reinterpret_cast<uintptr_t>(entry)))};
        const uint64_t weight = ShareWeight(*entry);
        const size_t rank = share_weights::RankOf(weight, own, others);
        return {rank, rank == 0 ? weight : ~weight};
    };
    using Placed = std::pair<std::pair<size_t, uint64_t>, SyncFileEntry*>;
    std::deque<SyncFileEntry*>& items = queue.items;
    uint64_t keys = Mix(seed ^ own);
    for (const uint64_t other : others) keys = Mix(keys ^ other);
    // Whatever way this pass ends, the whole queue is in order after it.
    struct Record {
        PeerEntryQueue& queue;
        uint64_t keys;
        ~Record() {
            if (queue.items.empty()) queue.spread = {};
            else queue.spread = {queue.items.size(), queue.items.back(), keys};
        }
    } record{queue, keys};
    // The queue is mostly the last pass's order with a few new files behind
    // it: the ordered front is found without copying, and a short tail is
    // put in by binary search, each probe placed on demand.
    size_t front = 0;
    const PeerEntryQueue::SpreadFront& known = queue.spread;
    if (known.length != 0 && known.length <= items.size() && known.keys == keys &&
        items[known.length - 1] == known.last)
        front = known.length;
    if (front == 0 && !items.empty()) {
        auto it = items.begin();
        Placed last(place(*it), *it);
        for (++it, front = 1; it != items.end(); ++it, ++front) {
            Placed next(place(*it), *it);
            // A repeat ends the ordered front too: it goes below.
            if (!(last < next)) break;
            last = next;
        }
    }
    if (size_t tail = items.size() - front; tail <= kSpreadShortTail) {
        std::vector<Placed> added;
        added.reserve(tail);
        for (size_t i = front; i < items.size(); ++i) added.emplace_back(place(items[i]), items[i]);
        items.resize(front);
        std::sort(added.begin(), added.end());
        // Each insertion lies after the last one: the search starts there.
        size_t from = 0;
        for (const Placed& item : added) {
            size_t low = from, high = items.size();
            while (low < high) {
                const size_t mid = low + (high - low) / 2;
                if (Placed(place(items[mid]), items[mid]) < item) low = mid + 1;
                else high = mid;
            }
            // A repeat of a queued file goes.
            if ((low < items.size() && items[low] == item.second) || (low > 0 && items[low - 1] == item.second)) {
                from = low;
                continue;
            }
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(low), item.second);
            from = low + 1;
        }
        return;
    }
    std::vector<Placed> placed;
    placed.reserve(items.size());
    for (SyncFileEntry* entry : items) placed.emplace_back(place(entry), entry);
    const auto ordered = placed.begin() + static_cast<std::ptrdiff_t>(front);
    std::sort(ordered, placed.end());
    std::inplace_merge(placed.begin(), ordered, placed.end());
    placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
    if (placed.size() == items.size()) {
        auto slot = items.begin();
        for (const Placed& item : placed) *slot++ = item.second;
        return;
    }
    items.clear();
    for (const Placed& item : placed) items.push_back(item.second);
}

bool SortDownloadQueue(const DownloadQueueSorting& sorting, PeerEntryQueue& queue) {
    const DownloadQueueSorting::Comparator comparator = sorting.GetQueueComparator();
    if (!comparator) return false;
    std::deque<SyncFileEntry*>& items = queue.items;
    // A lambda, not std::cref: clang's libstdc++ 12 check of cref's
    // exception specification recurses on std::function.
    std::sort(items.begin(), items.end(),
              [&comparator](SyncFileEntry* a, SyncFileEntry* b) { return comparator(a, b); });
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return true;
}
