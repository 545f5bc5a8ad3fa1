/*
 * Free functions through which the program reaches the one global log object, made on first use by
 * GetGlobalLog. The print functions check the mask and hand over finished text; the lazy form lets
 * the caller write straight into the line area from BeginLine. Functions that read recent lines
 * wrap a void callback so that it fits the log's own callback type. Console reports go around the
 * log's queue to a descriptor that RedirectStdioToLog sets aside before 2 is pointed at the log
 * file.
 */
#include "logging/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "logging/LogClass.h"
#include "util/memory/ByteVector.h"
#include "util/posix/PosixFiles.h"
#include "util/string/strfmt.h"

namespace {

// Compares as integers, since < on pointers into different objects has no specified result. The
// end is exclusive: with begin 1000 and size 50, 1049 is inside and 1050 is not.
bool PointsInto(const char* p, const char* begin, size_t size) {
    auto value = reinterpret_cast<uintptr_t>(p);
    auto start = reinterpret_cast<uintptr_t>(begin);
    return begin != nullptr && value >= start && value < start + size;
}

// Without memory for an area the writer gets a null pointer and capacity 0, so it then has to
// return a malloc'd text.
void LogWriteLazy(const LazyLineWriter& writer) {
    LogClass& log = GetGlobalLog();
    if (log.IsStopping()) return;
    Memory::ArenaSpan area = log.BeginLine();
    char* buffer = area.empty() ? nullptr : area.chars();
    size_t capacity = area.empty() ? 0 : static_cast<size_t>(area.length);
    auto [text, length] = writer(buffer, capacity);
    if (text == nullptr) return;
    if (PointsInto(text, buffer, capacity)) {
        // What the area holds from text onward: a text 10 bytes into an area of 100 leaves 90, so
        // a reported length of 120 is cut to 90.
        size_t room = capacity - static_cast<size_t>(text - buffer);
        if (text == buffer && length < capacity) {
            log.CommitLine(std::move(area), length);
        } else {
            // Not at the start of the area, or no room for the NUL: copy it out.
            log.AppendText(std::move(area), text, length < room ? length : room);
        }
    } else {
        // AppendText has copied the text when it returns, so the free may follow directly.
        log.AppendText(std::move(area), text, length);
        std::free(const_cast<char*>(text));
    }
}

struct VoidLineCallback {
    void (*callback)(void* ctx, const char* line);
    void* ctx;
};

// The standard error the process was started with; its own descriptor once
// RedirectStdioToLog has pointed 2 at the log file.
std::atomic<int> g_logConsoleErrorFd{STDERR_FILENO};
std::atomic<bool> g_logExitReasonReported{false};

void WriteAllToConsoleError(const std::string& bytes) {
    (void)WriteAll(g_logConsoleErrorFd.load(std::memory_order_acquire), bytes.data(), bytes.size());
}

// Runs of white space that hold a line break become one space.
std::string OneLine(const std::string& text) {
    std::string line;
    line.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t end = i;
        bool breaks = false;
        while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) {
            breaks = breaks || text[end] == '\n' || text[end] == '\r';
            ++end;
        }
        if (end == i) {
            line += text[i++];
        } else if (breaks) {
            // For 'a', space, newline, space, 'b', newline, the first run becomes one space and
            // the last one vanishes, giving "a b". A run at the start vanishes too.
            if (!line.empty() && end < text.size()) line += ' ';
            i = end;
        } else {
            // A run without a line break is kept as it is: two spaces stay two.
            line.append(text, i, end - i);
            i = end;
        }
    }
    return line;
}

// Returns true so that the reading loop runs to its end; the target gets the closing null line as
// well.
bool ForwardLine(void* ctx, const char* line) {
    auto* target = static_cast<VoidLineCallback*>(ctx);
    target->callback(target->ctx, line);
    return true;
}

}  // namespace

void LogPrintString(uint32_t mask, const std::string& text) {
    if (!IsLogMaskEnabled(mask)) return;
    if (GetGlobalLog().IsStopping()) return;
    GetGlobalLog().WriteLine(text);
}

void LogPrintCString(uint32_t mask, const char* text) {
    if (!IsLogMaskEnabled(mask)) return;
    LogWriteText(text);
}

void LogPrintLazy(uint32_t mask, const LazyLineWriter& writer) {
    if (!IsLogMaskEnabled(mask)) return;
    LogWriteLazy(writer);
}

void LogPrintHeaderItem(const char* key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Formatted once, because the same text is logged now and stored for the header of log files
    // begun later.
    char* value = StrFormatAllocV(fmt, ap);
    va_end(ap);
    const char* shown = value != nullptr ? value : "";
    LogPrintAlways("%s: %s", key, shown);
    GetGlobalLog().AddHeaderItem(key != nullptr ? key : "", shown);
    std::free(value);
}

void LogWriteText(const char* text) {
    LogClass& log = GetGlobalLog();
    if (log.IsStopping()) return;
    log.WriteLine(text);
}

// Runs in the crash-signal handler: never waits for a lock that the crashing
// thread may hold.
void FlushLogBuffers() { GetGlobalLog().FlushIfFree(); }

void StartLogToStderr() {
    LogClass& log = GetGlobalLog();
    // False when the writer already runs or this is a forked child; the output then stays as it
    // is.
    if (log.Start(std::string())) {
        LogOutputSpec spec;
        spec.mode = kLogOutputStderr;
        log.SetTarget(spec);
    }
}

bool OpenLogOutput(const LogOutputSpec& spec) { return GetGlobalLog().SetTarget(spec); }

// Empties the ring, but not the queue: SetTarget still writes the queued lines to the old output
// before it switches.
void CloseLogOutput() {
    LogClass& log = GetGlobalLog();
    log.ClearRecentLines();
    log.SetTarget(LogOutputSpec());
}

void CloseLogFile() { GetGlobalLog().Close(); }

void RedirectStdioToLog() {
    if (g_logConsoleErrorFd.load(std::memory_order_acquire) == STDERR_FILENO) {
        // Takes the lowest free descriptor from 3 up, closed on exec. This must precede
        // RedirectStdio, which may replace 2; a later call finds a number other than 2 and keeps
        // it.
        const int kept = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (kept >= 0) g_logConsoleErrorFd.store(kept, std::memory_order_release);
    }
    GetGlobalLog().RedirectStdio();
}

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
    // A first guess of 30 bytes a line. The count may also change before ReadAllLines takes its
    // snapshot.
    text.reserve(30 * static_cast<size_t>(log.GetRecentLineCount()));
    log.ReadAllLines(
        [](void* ctx, const char* line) {
            // ReadAllLines ends with a null line, which adds no text.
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

void ReportToConsole(const std::string& text) {
    const std::string line = OneLine(text);
    if (!GetGlobalLog().WritesToStderr()) LogPrintAlways("%s", line.c_str());
    WriteAllToConsoleError(line + "\n");
}

void ReportExitReason(const std::string& text) {
    // Set before the report, so the flag is already true while the line is being written.
    g_logExitReasonReported.store(true, std::memory_order_release);
    ReportToConsole(text);
}

bool ExitReasonReported() { return g_logExitReasonReported.load(std::memory_order_acquire); }
