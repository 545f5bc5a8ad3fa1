/*
 * Compiles an expression once, JIT-compiles it and lets many threads search it without sharing
 * PCRE2's writable match state. Search gets the calling thread's record from GetThreadMatchData,
 * which looks in a thread-local slot, then in the pattern's table, and builds a record only when
 * both miss. A failed compile or record makes searches answer false.
 */
#include "core/patterns/Pcre2Regex.h"

// Must stand before the include: pcre2.h maps its generic names, such as pcre2_compile, to the
// 8-bit functions by this value.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>

#include "util/print/LogPrint.h"

namespace sync_regex {

namespace {

constexpr size_t kPcre2MessageBuffer = 512;

bool IsLimitResult(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
           rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

ErrorInfo MakeRegexStatus(const char* message, int32_t systemError) {
    ErrorInfo status;
    status.message = message;
    status.system_error = systemError;
    return status;
}

}  // namespace

// A record whose building stopped early has null members, so each is tested before it is freed.
Pcre2Regex<char, true>::ThreadMatchData::~ThreadMatchData() {
    if (matchData) pcre2_match_data_free(matchData);
    if (jitStack) pcre2_jit_stack_free(jitStack);
    if (matchContext) pcre2_match_context_free(matchContext);
}

namespace {

// Starts at 1 because an unused cache slot has id 0, which must match no pattern.
std::atomic<uint64_t> g_nextPatternId{1};

// Each thread's last records by pattern id, so that a search of a pattern
// the thread has used finds its record without the table's lock.
struct RecordCacheSlot {
    uint64_t id = 0;
    Pcre2Regex<char, true>::ThreadMatchData* record = nullptr;
};
// Ids that differ by a multiple of 128 share a slot: patterns 1 and 129 both use slot 1. The later
// one overwrites it, and the earlier one goes back to its table, which costs a lock but no
// rebuild.
constexpr size_t kRecordCacheSlots = 128;
thread_local RecordCacheSlot t_recordCache[kRecordCacheSlots];

}  // namespace

Pcre2Regex<char, true>::Pattern::Pattern(const char* text, bool caseless, Grammar grammar)
    : source_(text ? text : ""), id_(g_nextPatternId.fetch_add(1, std::memory_order_relaxed)) {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (!context) {
        status_ = MakeRegexStatus("cannot allocate compile context", -1);
        return;
    }
    pcre2_set_max_pattern_length(context, kMaxPatternLength);
    uint32_t options = caseless ? PCRE2_CASELESS : 0u;
    if (grammar == Grammar::kEcmaScript) {
        options |= PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY;
        pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
        pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
    }
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.c_str()), PCRE2_ZERO_TERMINATED, options, &errorCode,
                          &errorOffset, context);
    pcre2_compile_context_free(context);
    if (!code_) {
        PCRE2_UCHAR message[kPcre2MessageBuffer];
        if (pcre2_get_error_message(errorCode, message, sizeof(message)) < 0) message[0] = 0;
        status_ = MakeRegexStatus(reinterpret_cast<const char*>(message), errorCode);
        return;
    }
    const int jit = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    // A JIT failure makes the pattern unusable although code_ is set, because Search calls
    // pcre2_jit_match, which has no interpreter to fall back on.
    if (jit != 0) status_ = MakeRegexStatus("JIT compilation failed", jit);
    usable_ = code_ != nullptr && !status_.HasError();
}

Pcre2Regex<char, true>::Pattern::~Pattern() {
    table_.clear();
    if (code_) pcre2_code_free(code_);
}

Pcre2Regex<char, true>::ThreadMatchData* Pcre2Regex<char, true>::Pattern::GetThreadMatchData() const {
    RecordCacheSlot& slot = t_recordCache[id_ % kRecordCacheSlots];
    if (slot.id == id_) return slot.record;
    const pthread_t self = pthread_self();
    {
        // The shared lock covers only the lookup. The record itself is held by a unique_ptr, so
        // its address stays valid when other threads' inserts rehash the table.
        std::shared_lock<std::shared_mutex> lock(tableMutex_);
        auto it = table_.find(self);
        if (it != table_.end()) {
            slot = RecordCacheSlot{id_, it->second.get()};
            return slot.record;
        }
    }
    // Built without the lock, so that other threads can go on looking up their records. A break
    // below leaves the record incomplete, yet it is still inserted, so a failure is not retried on
    // each search.
    auto record = std::make_unique<ThreadMatchData>();
    do {
        record->matchContext = pcre2_match_context_create(nullptr);
        if (!record->matchContext) {
            record->status = MakeRegexStatus("cannot allocate match context", -1);
            break;
        }
        pcre2_set_match_limit(record->matchContext, kMatchLimit);
        pcre2_set_depth_limit(record->matchContext, kDepthLimit);
        record->jitStack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
        if (!record->jitStack) {
            record->status = MakeRegexStatus("JIT compilation failed", -1);
            break;
        }
        pcre2_jit_stack_assign(record->matchContext, nullptr, record->jitStack);
        // Room for one offset pair is enough, as no offsets are read. An expression with capture
        // groups then returns 0 on a match, which is why Search takes rc >= 0 as success.
        record->matchData = pcre2_match_data_create(1, nullptr);
        if (!record->matchData) record->status = MakeRegexStatus("cannot allocate match data", -1);
    } while (false);
    std::unique_lock<std::shared_mutex> lock(tableMutex_);
    auto [it, inserted] = table_.emplace(self, std::move(record));
    (void)inserted;  // only this thread inserts its own key
    slot = RecordCacheSlot{id_, it->second.get()};
    return slot.record;
}

bool Pcre2Regex<char, true>::Pattern::Search(const char* subject, size_t length) const {
    if (!usable_) return false;
    ThreadMatchData* record = GetThreadMatchData();
    // Only a record that failed to build lacks match data.
    if (record->matchData == nullptr) return false;
    const int rc = pcre2_jit_match(code_, reinterpret_cast<PCRE2_SPTR>(subject ? subject : ""), subject ? length : 0,
                                   0, 0, record->matchData, record->matchContext);
    if (rc >= 0) return true;
    // The exchange lets exactly one thread write the line, even when several reach a limit
    // together. Other negative results, such as no match, are silent.
    if (IsLimitResult(rc) && !limitReached_.exchange(true, std::memory_order_relaxed))
        LogPrint(LOG_GENERAL, "Regex: search of \"%s\" reached its limit (%d), taken as no match", source_.c_str(), rc);
    return false;
}

}  // namespace sync_regex
