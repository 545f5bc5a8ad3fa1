#include "logging/Log.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "logging/DebugOptions.h"
#include "logging/LogClass.h"
#include "util/memory/ByteVector.h"
#include "util/string/strfmt.h"

namespace {

// Every bit of the line's mask is set in the debug-log mask.
bool AllBitsEnabled(uint32_t mask, uint32_t logMask) { return (mask & ~logMask) == 0; }

bool MaskedLineWanted(uint32_t mask) {
    const DebugOptions* options = GetDebugOptions();
    return options != nullptr && AllBitsEnabled(mask, options->GetLogMask());
}

// A negative debug-log mask (normal logging) lets every LogPrint line through.
bool PrintLineWanted(uint32_t mask) {
    const DebugOptions* options = GetDebugOptions();
    if (options == nullptr) return false;
    uint32_t logMask = options->GetLogMask();
    return static_cast<int32_t>(logMask) < 0 || AllBitsEnabled(mask, logMask);
}

void LogWriteFormatted(const char* fmt, va_list ap) {
    LogClass& log = GetGlobalLog();
    if (log.IsStopping()) return;
    // The line's own arena memory; released on every way out (a %O argument
    // may throw), which gives it back to the thread's block.
    Memory::ArenaSpan area = log.BeginLine();
    char* buffer = area.empty() ? nullptr : area.chars();
    size_t capacity = area.empty() ? 0 : static_cast<size_t>(area.length);
    size_t length = 0;
    char* text = StrFormatBufOrAllocV(buffer, capacity, fmt, &length, ap);
    if (text == nullptr) return;
    if (buffer != nullptr && text == buffer) {
        log.CommitLine(std::move(area), length);
    } else {
        log.AppendText(std::move(area), text, length);
        std::free(text);
    }
}

bool PointsInto(const char* p, const char* begin, size_t size) {
    auto value = reinterpret_cast<uintptr_t>(p);
    auto start = reinterpret_cast<uintptr_t>(begin);
    return begin != nullptr && value >= start && value < start + size;
}

void LogWriteLazy(const LazyLineWriter& writer) {
    LogClass& log = GetGlobalLog();
    if (log.IsStopping()) return;
    Memory::ArenaSpan area = log.BeginLine();
    char* buffer = area.empty() ? nullptr : area.chars();
    size_t capacity = area.empty() ? 0 : static_cast<size_t>(area.length);
    auto [text, length] = writer(buffer, capacity);
    if (text == nullptr) return;
    if (PointsInto(text, buffer, capacity)) {
        size_t room = capacity - static_cast<size_t>(text - buffer);
        if (text == buffer && length < capacity) {
            log.CommitLine(std::move(area), length);
        } else {
            // Not at the start of the area, or no room for the NUL: copy it out.
            log.AppendText(std::move(area), text, length < room ? length : room);
        }
    } else {
        log.AppendText(std::move(area), text, length);
        std::free(const_cast<char*>(text));
    }
}

struct VoidLineCallback {
    void (*callback)(void* ctx, const char* line);
    void* ctx;
};

bool ForwardLine(void* ctx, const char* line) {
    auto* target = static_cast<VoidLineCallback*>(ctx);
    target->callback(target->ctx, line);
    return true;
}

}  // namespace

void LogPrint(uint32_t mask, const char* fmt, ...) {
    if (!PrintLineWanted(mask)) return;
    va_list ap;
    va_start(ap, fmt);
    LogWriteFormatted(fmt, ap);
    va_end(ap);
}

void LogPrintMasked(uint32_t mask, const char* fmt, ...) {
    if (!MaskedLineWanted(mask)) return;
    va_list ap;
    va_start(ap, fmt);
    LogWriteFormatted(fmt, ap);
    va_end(ap);
}

void LogPrintV(uint32_t mask, const char* fmt, va_list ap) {
    if (!MaskedLineWanted(mask)) return;
    va_list copy;
    va_copy(copy, ap);
    LogWriteFormatted(fmt, copy);
    va_end(copy);
}

void LogPrintString(uint32_t mask, const std::string& text) {
    if (!MaskedLineWanted(mask)) return;
    if (GetGlobalLog().IsStopping()) return;
    GetGlobalLog().WriteLine(text);
}

void LogPrintCString(uint32_t mask, const char* text) {
    if (!MaskedLineWanted(mask)) return;
    LogWriteText(text);
}

void LogPrintLazy(uint32_t mask, const LazyLineWriter& writer) {
    if (!MaskedLineWanted(mask)) return;
    LogWriteLazy(writer);
}

void LogPrintAlways(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogWriteFormatted(fmt, ap);
    va_end(ap);
}

void LogPrintHeaderItem(const char* key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* value = StrFormatAllocV(fmt, ap);
    va_end(ap);
    const char* shown = value != nullptr ? value : "";
    LogPrintAlways("%s: %s", key, shown);
    GetGlobalLog().AddHeaderItem(key != nullptr ? key : "", shown);
    std::free(value);
}

bool IsLogMaskEnabled(uint32_t mask) { return MaskedLineWanted(mask); }

bool IsFeatureEnabled(uint32_t bits) {
    const DebugOptions* options = GetDebugOptions();
    return options != nullptr && (options->GetFeaturesMask() & bits) != 0;
}

void ReportAssertFailure(const char* path, int line, uint32_t /*code*/) {
    if (!GetGlobalLog().HasOutput()) return;
    LogPrintAlways("assert failed %S:%d", path, line);
}

void AssertFailed(const char* path, int line, uint32_t code) {
    ReportAssertFailure(path, line, code);
    FlushLog();
    raise(SIGINT);
    // Also when SIGINT is handled or ignored the process must end here.
    abort();
}

void LogWriteText(const char* text) {
    LogClass& log = GetGlobalLog();
    if (log.IsStopping()) return;
    log.WriteLine(text);
}

void FlushLog() { GetGlobalLog().Stop(); }

// Runs in the crash-signal handler: never waits for a lock that the crashing
// thread may hold.
void FlushLogBuffers() { GetGlobalLog().FlushIfFree(); }

void StartLogToStderr() {
    LogClass& log = GetGlobalLog();
    if (log.Start(std::string())) {
        LogOutputSpec spec;
        spec.mode = kLogOutputStderr;
        log.SetTarget(spec);
    }
}

bool OpenLogOutput(const LogOutputSpec& spec) { return GetGlobalLog().SetTarget(spec); }

void CloseLogOutput() {
    LogClass& log = GetGlobalLog();
    log.ClearRecentLines();
    log.SetTarget(LogOutputSpec());
}

void CloseLogFile() { GetGlobalLog().Close(); }

void RedirectStdioToLog() { GetGlobalLog().RedirectStdio(); }

int64_t RotateLog(bool noWait) { return GetGlobalLog().Rotate(noWait); }

void EnsureOldLogFiles() { GetGlobalLog().InitOldLogFiles(); }

void WithOldLogFiles(const std::function<bool(int64_t time, const std::string& path)>& callback) {
    GetGlobalLog().ForEachOldLogFile(callback);
}

void SetLogErrorCallback(std::function<void(int code, const std::string& message)> callback) {
    GetGlobalLog().SetFileErrorCallback(std::move(callback));
}

bool HasLogDirectory() { return GetGlobalLog().HasDirectory(); }

const char* GetLogFileName() { return GetGlobalLog().FileNameField(); }

size_t GetRecentLogLineCount() { return static_cast<size_t>(GetGlobalLog().GetRecentLineCount()); }

void ForEachRecentLogLine(void (*callback)(void* ctx, const char* line), void* ctx) {
    VoidLineCallback target{callback, ctx};
    GetGlobalLog().ReadAllLines(ForwardLine, &target);
}

void ReadNewLogLines(void (*callback)(void* ctx, const char* line), void* ctx) {
    VoidLineCallback target{callback, ctx};
    GetGlobalLog().ReadNewLines(ForwardLine, &target);
}

ByteVector GetRecentLogText() {
    LogClass& log = GetGlobalLog();
    ByteVector text;
    text.reserve(30 * static_cast<size_t>(log.GetRecentLineCount()));
    log.ReadAllLines(
        [](void* ctx, const char* line) {
            if (line != nullptr) {
                auto* out = static_cast<ByteVector*>(ctx);
                out->Append(line, std::strlen(line));
                out->push_back('\n');
            }
            return true;
        },
        &text);
    return text;
}

void ConsolePrint(const std::string& text) { PrintToStdout("%S", text.c_str()); }

void ConsolePrintLine(const std::string& text) { PrintToStdout("%S\n", text.c_str()); }
