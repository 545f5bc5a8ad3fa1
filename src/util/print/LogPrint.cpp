/*
 * Sends printf-style log lines to one process-wide sink held in an atomic pointer. A writer loads
 * that pointer once, tests the line's mask against the mask the sink reports at that moment, and
 * passes format and arguments to WriteFormatted. Without a sink, lines are dropped and the mask
 * queries answer 0 or false. Failed assertions report through the same sink, without a mask test,
 * before the process ends.
 */
#include "util/print/LogPrint.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<LogLineSink*> g_sink{nullptr};

LogLineSink* Sink() { return g_sink.load(std::memory_order_acquire); }

// Every bit of the line's mask is set in the debug-log mask.
bool AllBitsEnabled(uint32_t mask, uint32_t logMask) { return (mask & ~logMask) == 0; }

// A line with mask 0x5 is dropped under log mask 0x4, since bit 0x1 is missing; mask 0 passes
// whenever LogMask succeeds. A negative log mask gets no special treatment here, unlike in
// PrintLineWanted.
bool MaskedLineWanted(LogLineSink* sink, uint32_t mask) {
    uint32_t logMask = 0;
    return sink != nullptr && sink->LogMask(&logMask) && AllBitsEnabled(mask, logMask);
}

// A negative debug-log mask (normal logging) lets every LogPrint line through.
bool PrintLineWanted(LogLineSink* sink, uint32_t mask) {
    uint32_t logMask = 0;
    if (sink == nullptr || !sink->LogMask(&logMask)) return false;
    return static_cast<int32_t>(logMask) < 0 || AllBitsEnabled(mask, logMask);
}

}  // namespace

// Returns the previous sink. The exchange does not wait for threads that have already loaded the
// old pointer, so that sink must outlive their calls.
LogLineSink* SetLogLineSink(LogLineSink* sink) { return g_sink.exchange(sink, std::memory_order_acq_rel); }

void LogPrint(uint32_t mask, const char* fmt, ...) {
    LogLineSink* sink = Sink();
    if (!PrintLineWanted(sink, mask)) return;
    va_list ap;
    va_start(ap, fmt);
    sink->WriteFormatted(fmt, ap);
    va_end(ap);
}

void LogPrintMasked(uint32_t mask, const char* fmt, ...) {
    LogLineSink* sink = Sink();
    if (!MaskedLineWanted(sink, mask)) return;
    va_list ap;
    va_start(ap, fmt);
    sink->WriteFormatted(fmt, ap);
    va_end(ap);
}

void LogPrintV(uint32_t mask, const char* fmt, va_list ap) {
    LogLineSink* sink = Sink();
    if (!MaskedLineWanted(sink, mask)) return;
    // WriteFormatted may consume the list it gets; the copy leaves the caller's ap usable.
    va_list copy;
    va_copy(copy, ap);
    sink->WriteFormatted(fmt, copy);
    va_end(copy);
}

void LogPrintPrefixedV(uint32_t mask, std::string_view prefix, const char* fmt, va_list ap) {
    LogLineSink* sink = Sink();
    if (!MaskedLineWanted(sink, mask)) return;
    // The prefix joins the format, its percent signs doubled; on the stack
    // when it fits.
    constexpr size_t kPrefixedOnStack = 512;
    const size_t fmtLength = std::char_traits<char>::length(fmt);
    // Upper bound: every prefix byte a percent sign, plus the NUL. Prefix "50% " with format "%d"
    // reserves 4 * 2 + 2 + 1 = 11 bytes and yields "50%% %d".
    const size_t most = prefix.size() * 2 + fmtLength + 1;
    char onStack[kPrefixedOnStack];
    std::string onHeap;
    char* joined = onStack;
    if (most > kPrefixedOnStack) {
        onHeap.resize(most);
        joined = onHeap.data();
    }
    char* out = joined;
    const char* from = prefix.data();
    const char* const stop = from + prefix.size();
    while (from != stop) {
        const auto* percent = static_cast<const char*>(std::memchr(from, '%', size_t(stop - from)));
        const char* upto = percent != nullptr ? percent + 1 : stop;
        std::memcpy(out, from, size_t(upto - from));
        out += upto - from;
        if (percent != nullptr) *out++ = '%';
        from = upto;
    }
    std::memcpy(out, fmt, fmtLength + 1);
    va_list copy;
    va_copy(copy, ap);
    sink->WriteFormatted(joined, copy);
    va_end(copy);
}

void LogPrintAlways(const char* fmt, ...) {
    LogLineSink* sink = Sink();
    if (sink == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    sink->WriteFormatted(fmt, ap);
    va_end(ap);
}

bool IsLogMaskEnabled(uint32_t mask) { return MaskedLineWanted(Sink(), mask); }

uint32_t GetDebugLogMask() {
    LogLineSink* sink = Sink();
    uint32_t logMask = 0;
    return sink != nullptr && sink->LogMask(&logMask) ? logMask : 0;
}

// One shared bit is enough here, while log masks need all of them; bits 0 gives false.
bool IsFeatureEnabled(uint32_t bits) {
    LogLineSink* sink = Sink();
    uint32_t features = 0;
    return sink != nullptr && sink->FeaturesMask(&features) && (features & bits) != 0;
}

void ReportAssertFailure(const char* path, int line, uint32_t /*code*/) {
    LogLineSink* sink = Sink();
    if (sink == nullptr || !sink->HasOutput()) return;
    LogPrintAlways("assert failed %S:%d", path, line);
}

void AssertFailed(const char* path, int line, uint32_t code) {
    ReportAssertFailure(path, line, code);
    // Flushed before the signal, whose default action ends the process without returning here.
    FlushLog();
    raise(SIGINT);
    // Also when SIGINT is handled or ignored the process must end here.
    abort();
}

void FlushLog() {
    if (LogLineSink* sink = Sink()) sink->Flush();
}
