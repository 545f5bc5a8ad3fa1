#pragma once
// The one wrapper around PCRE2: an expression compiled once (with JIT) and
// searched from any number of threads, each with its own match context, JIT
// stack and match data. Expressions come from the console, settings and
// folder files, so they are untrusted: the text is capped in length and every
// search runs under a match limit and a depth limit, with the JIT stack capped
// at 512 KiB. A search that reaches a limit answers no match; the first such
// search of a pattern is logged.
//
// Threads: construction and destruction on one thread, not overlapping any
// search; Search, GetThreadMatchData and LimitReached from any thread. The
// per-thread table is guarded by its own shared mutex; each record is then
// used only by its thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "errors/ErrorInfo.h"

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;
struct pcre2_real_match_data_8;

namespace sync_regex {

template <class CharT, bool kJitOnly>
class Pcre2Regex;

// Only the byte-text, JIT-only form exists.
template <>
class Pcre2Regex<char, true> {
public:
    // Longest expression text compiled; longer ones fail with PCRE2's own
    // "too long" error.
    static constexpr size_t kMaxPatternLength = 4096;
    // Backtracking steps and nesting a search may use before it gives up.
    static constexpr uint32_t kMatchLimit = 1000000;
    static constexpr uint32_t kDepthLimit = 10000;
    static constexpr size_t kJitStackStart = 32768;
    static constexpr size_t kJitStackMax = 524288;

    // One thread's PCRE2 scratch memory for one pattern.
    struct ThreadMatchData {
        ThreadMatchData() = default;
        ThreadMatchData(const ThreadMatchData&) = delete;
        ThreadMatchData& operator=(const ThreadMatchData&) = delete;
        ~ThreadMatchData();

        pcre2_real_match_context_8* matchContext = nullptr;
        pcre2_real_jit_stack_8* jitStack = nullptr;
        pcre2_real_match_data_8* matchData = nullptr;
        ErrorInfo status;
    };

    // The rules an expression is read by. kEcmaScript comes closest to
    // ECMAScript: \u and \x escapes in its form, an unset back reference
    // matching the empty text, "$" only at the very end, and "." stopping at
    // CR and LF.
    enum class Grammar { kPcre2, kEcmaScript };

    class Pattern {
    public:
        // Compiles the zero-terminated text; a bad expression never throws,
        // its outcome is in GetError().
        Pattern(const char* text, bool caseless, Grammar grammar = Grammar::kPcre2);
        ~Pattern();
        Pattern(const Pattern&) = delete;
        Pattern& operator=(const Pattern&) = delete;

        // Empty status when compiling succeeded; otherwise PCRE2's message
        // with its error code as the system error.
        const ErrorInfo& GetError() const { return status_; }
        const std::string& GetSource() const { return source_; }
        // The calling thread's record, made on its first call and kept until
        // the pattern goes; a record that failed to build stays failed.
        ThreadMatchData* GetThreadMatchData() const;
        // Whether the expression matches anywhere in the subject. False for a
        // failed pattern or record, and when the search reached a limit.
        bool Search(const char* subject, size_t length) const;
        // Some search of this pattern reached a limit.
        bool LimitReached() const { return limitReached_.load(std::memory_order_relaxed); }

    private:
        pcre2_real_code_8* code_ = nullptr;
        ErrorInfo status_;
        std::string source_;
        mutable std::shared_mutex tableMutex_;
        mutable std::unordered_map<pthread_t, std::unique_ptr<ThreadMatchData>> table_;
        mutable std::atomic<bool> limitReached_{false};
        // Never reused, so a thread's cached record of a pattern that is gone
        // is never taken for another's.
        const uint64_t id_;
        // Compiled and JIT-compiled without error.
        bool usable_ = false;
    };
};

}  // namespace sync_regex

using Pcre2Regex = sync_regex::Pcre2Regex<char, true>;
