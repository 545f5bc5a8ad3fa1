#include "shared-locks/actions/SharedLocksListing.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "shared-locks/SharedLocksRegistry.h"
#include "shared-locks/SharedLocksServer.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/Clocks.h"
#include "util/time/CoreClock.h"

namespace {

constexpr size_t kTokenCapacity = 5;

struct LockSnapshot {
    std::mutex mutex;
    std::vector<LockEntry> rows;
    int64_t gatherTick = 0;
    // Empty before the first gather: no folder's key.
    LockSnapshotKey key;
    std::optional<SortList> lastSort;
};

LockSnapshot& Snapshot() {
    static LockSnapshot snapshot;
    return snapshot;
}

struct TokenRing {
    std::mutex mutex;
    std::deque<std::pair<std::string, std::shared_ptr<LockListingGenerator>>> entries;
};

TokenRing& Tokens() {
    static TokenRing ring;
    return ring;
}

int64_t Now() { return CoreNow.load(std::memory_order_relaxed); }

std::string CsvQuote(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string CsvValue(const BencEntity& value) {
    switch (value.GetType()) {
        case BENC_INT:
        case BENC_BIGINT:
            return StrFormat("%lld", static_cast<long long>(value.GetInt64(0)));
        case BENC_BOOL:
            return value.GetBool(false) ? "true" : "false";
        case BENC_STRING:
            return CsvQuote(value.GetString());
        default:
            ReportAssertFailure(QS_ASSERT_SOURCE("shared-locks/actions/SharedLocksListing"), __LINE__, kAssertCode);
            return std::string();
    }
}

}  // namespace

// ---------------------------------------------------------------- rows and pages

std::string CollectLockEntries(const SharedLocksServer& server, std::vector<LockEntry>& rows,
                               const std::atomic<bool>& cancel) {
    const int64_t now = Now();
    server.Read([&](const SLTree& tree) {
        tree.ForEachNode([&](const SLNode& node) {
            if (cancel.load()) return;
            if (node.Locks().empty()) {
                if (node.LockOwner() != 0) rows.push_back(LockEntry::FromOwner(node, server, now));
                return;
            }
            for (const SLClientLock& lock : node.Locks())
                if (lock.peerKey != 0 && lock.access != 0) rows.push_back(LockEntry::FromLock(node, lock, server));
        });
    });
    return cancel.load() ? "Canceled" : std::string();
}

size_t PresentLockPage(BencodedDict& page, const std::vector<LockEntry>& rows, size_t start, uint64_t skip,
                       uint64_t maxEntries, const SharedLocksQuery& query, int64_t tick, int64_t time, bool& more) {
    BencodedList& list = page.InsertList("lockedFiles");
    const size_t count = start < rows.size() ? rows.size() - start : 0;
    list.Reserve(static_cast<size_t>(std::min<uint64_t>(maxEntries, count)));
    uint64_t remaining = maxEntries;
    more = false;
    size_t at = start;
    for (; at < rows.size(); ++at) {
        if (!query.Execute(rows[at]).IsMatched()) continue;
        if (remaining == 0) {
            more = true;
            break;
        }
        if (skip != 0) {
            --skip;
            continue;
        }
        rows[at].ToDict(list.AppendDict(), tick);
        --remaining;
    }
    page.InsertInt64("currentTime", time);
    return at - std::min(at, start);
}

std::string LockRowsToCsv(const BencEntity* lockedFiles) {
    if (lockedFiles == nullptr || lockedFiles->GetType() != BENC_LIST) return std::string();
    const auto& list = static_cast<const BencodedList&>(*lockedFiles);
    if (list.GetCount() == 0) return std::string();
    const BencodedDict* first = list.GetDict(0);
    if (first == nullptr || first->GetType() != BENC_DICT) {
        ReportAssertFailure(QS_ASSERT_SOURCE("shared-locks/actions/SharedLocksListing"), __LINE__, kAssertCode);
        return std::string();
    }
    std::string out;
    for (const auto& [key, value] : first->GetDictMap()) {
        if (!out.empty()) out.push_back(',');
        out += key;
    }
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencEntity* element = list.At(i);
        if (element == nullptr || element->GetType() != BENC_DICT) {
            ReportAssertFailure(QS_ASSERT_SOURCE("shared-locks/actions/SharedLocksListing"), __LINE__, kAssertCode);
            continue;
        }
        out.push_back('\n');
        bool firstField = true;
        for (const auto& [key, value] : element->GetDictMap()) {
            if (!firstField) out.push_back(',');
            firstField = false;
            out += CsvValue(value);
        }
    }
    return out;
}

// ---------------------------------------------------------------- the generator

// The coroutine's return object: it only hands its handle to the generator,
// which owns and destroys it. Pages travel through the generator's out slot.
struct LockListingGenerator::Pages {
    struct promise_type {
        Pages get_return_object() { return Pages{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        std::suspend_always yield_value(int) noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

LockListingGenerator::LockListingGenerator(LockListingRequest request) : request_(std::move(request)) {
    handle_ = Generate(*this).handle;
}

LockListingGenerator::~LockListingGenerator() {
    if (handle_) handle_.destroy();
}

bool LockListingGenerator::Done() const { return ended_ || !handle_ || handle_.done(); }

LockListingGenerator::Pages LockListingGenerator::Generate(LockListingGenerator& self) {
    for (;;) {
        LockPage page;
        const bool ends = self.FillPage(page);
        self.ended_ = ends;
        *self.out_ = std::move(page);
        co_yield 0;
        if (ends) co_return;
    }
}

LockPage LockListingGenerator::Next() {
    std::optional<LockPage> page;
    if (Done()) return LockPage();
    out_ = &page;
    handle_.resume();
    out_ = nullptr;
    return page ? std::move(*page) : LockPage();
}

bool LockListingGenerator::FillPage(LockPage& page) {
    const bool first = !started_;
    if (first) {
        started_ = true;
        createdTick_ = Now();
        createdTime_ = CoreWallNow.load(std::memory_order_relaxed);
        position_ = 0;
    }
    if (cancel_.load()) {
        page.error = "Cancelled";
        return true;
    }
    LockSnapshot& snapshot = Snapshot();
    std::lock_guard<std::mutex> lock(snapshot.mutex);
    int64_t age = Now() - snapshot.gatherTick;
    if (age > request_.maxCacheAge || !(snapshot.key == request_.key)) {
        snapshot.rows.clear();
        const std::shared_ptr<SharedLocksServer> server = request_.server.lock();
        if (!server) {
            page.error = "The folder's lock server has stopped";
            return true;
        }
        page.error = CollectLockEntries(*server, snapshot.rows, cancel_);
        if (!page.error.empty()) return true;
        snapshot.gatherTick = Now();
        snapshot.key = request_.key;
        snapshot.lastSort.reset();
        LockListingTokens::DiscardAll();
        age = 0;
    }
    if (!snapshot.lastSort || *snapshot.lastSort != request_.sort) {
        std::sort(snapshot.rows.begin(), snapshot.rows.end(),
                  [&](const LockEntry& a, const LockEntry& b) { return LockListOrder(request_.sort, a, b); });
        snapshot.lastSort = request_.sort;
    }
    const SharedLocksQuery& query = *request_.query;
    request_.query->SetNow(createdTick_);
    // startFrom skips on the first page only: the next pages go on from
    // where it ended.
    const size_t start = first ? 0 : position_;
    const uint64_t skip = first && request_.startFromGiven ? static_cast<uint64_t>(request_.startFrom) : 0;
    const size_t consumed = PresentLockPage(page.page, snapshot.rows, start, skip, request_.maxEntries, query,
                                            createdTick_, createdTime_, page.more);
    page.page.InsertInt64("cacheAge", age);
    const int64_t matching = std::count_if(snapshot.rows.begin(), snapshot.rows.end(),
                                           [&](const LockEntry& row) { return query.Execute(row).IsMatched(); });
    page.page.InsertInt64("numberOfLocks", matching);
    position_ = start + consumed;
    return false;
}

// ---------------------------------------------------------------- tokens

bool LockListingTokens::Contains(const std::string& token) {
    TokenRing& ring = Tokens();
    std::lock_guard<std::mutex> lock(ring.mutex);
    return std::any_of(ring.entries.begin(), ring.entries.end(),
                       [&](const auto& entry) { return entry.first == token; });
}

std::shared_ptr<LockListingGenerator> LockListingTokens::Take(const std::string& token) {
    std::shared_ptr<LockListingGenerator> taken;
    TokenRing& ring = Tokens();
    std::lock_guard<std::mutex> lock(ring.mutex);
    const auto found = std::find_if(ring.entries.begin(), ring.entries.end(),
                                    [&](const auto& entry) { return entry.first == token; });
    if (found == ring.entries.end()) return taken;
    taken = std::move(found->second);
    ring.entries.erase(found);
    return taken;
}

void LockListingTokens::File(const std::string& token, std::shared_ptr<LockListingGenerator> generator) {
    std::shared_ptr<LockListingGenerator> dropped;
    TokenRing& ring = Tokens();
    std::lock_guard<std::mutex> lock(ring.mutex);
    if (ring.entries.size() == kTokenCapacity) {
        dropped = std::move(ring.entries.front().second);
        ring.entries.pop_front();
    }
    ring.entries.emplace_back(token, std::move(generator));
}

void LockListingTokens::DiscardAll() {
    decltype(TokenRing::entries) dropped;
    TokenRing& ring = Tokens();
    std::lock_guard<std::mutex> lock(ring.mutex);
    dropped.swap(ring.entries);
}

std::string LockListingTokens::NewToken() {
    uint8_t bytes[16];
    RandomBytesMt(bytes, sizeof bytes);
    return ByteVector(bytes, sizeof bytes).ToString();
}
