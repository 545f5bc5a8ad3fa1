#pragma once
// Print functions, masks and assertions. Every subsystem logs through these.
// A masked line is written only when every bit of its mask is set in the
// debug-log mask; LogPrint also writes whenever that mask is negative.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

class ByteVector;
struct LogOutputSpec;

// Category bits.
enum LogMaskCategory : uint32_t {
    LOG_NET = 0x1,
    LOG_FILES = 0x2,
    LOG_MC_EVENTS = 0x4,
    LOG_SCANNER = 0x8,
    LOG_MAPPING = 0x10,
    LOG_PEER_WIRE = 0x20,
    LOG_MERGE = 0x40,
    LOG_DB = 0x80,
    LOG_JS = 0x200,
    LOG_API = 0x400,
    LOG_UI = 0x800,
    LOG_TLS = 0x1000,
    LOG_DISCOVERY = 0x4000,
    LOG_GENERAL = 0x8000,
    LOG_MC = 0x200000,
    LOG_QCPU = 0x800000,
    LOG_MEMORY = 0x1000000,
    LOG_DETAIL = 0x10000000,
    LOG_INFO = 0x20000000,
    LOG_WARNING = 0x40000000,
    LOG_ERROR = 0x80000000,
};

// The code assertion callers pass; not interpreted.
constexpr uint32_t kAssertCode = 0x4010001;

void LogPrint(uint32_t mask, const char* fmt, ...);
void LogPrintMasked(uint32_t mask, const char* fmt, ...);
void LogPrintV(uint32_t mask, const char* fmt, va_list ap);
void LogPrintString(uint32_t mask, const std::string& text);
void LogPrintCString(uint32_t mask, const char* text);
// The callable gets the free line area (pointer, capacity) and returns the text
// as (pointer, length): inside the area, or a malloc'd text that is freed here.
using LazyLineWriter = std::function<std::pair<const char*, size_t>(char* area, size_t capacity)>;
void LogPrintLazy(uint32_t mask, const LazyLineWriter& writer);
void LogPrintAlways(const char* fmt, ...);
void LogPrintHeaderItem(const char* key, const char* fmt, ...);

bool IsLogMaskEnabled(uint32_t mask);
bool IsFeatureEnabled(uint32_t bits);

// Non-fatal: logs "assert failed <path>:<line>" when the log has an output.
void ReportAssertFailure(const char* path, int line, uint32_t code);
// Fatal: reports, flushes the log, raises SIGINT, aborts.
[[noreturn]] void AssertFailed(const char* path, int line, uint32_t code);

// Forwarders to the global log object.
void LogWriteText(const char* text);
void FlushLog();
// The crash-time flush: writes both line buffers unless the log's locks stay
// busy (the crashing thread may hold them).
void FlushLogBuffers();
void StartLogToStderr();
// Opens the described output (mode 0 none, 1 standard error); false when it
// cannot be opened, the previous output then stays.
bool OpenLogOutput(const LogOutputSpec& spec);
void CloseLogOutput();
void CloseLogFile();
// Standard output and error write into the log file from now on.
void RedirectStdioToLog();
// Rotates the log file into an archive; without noWait returns once the
// archive exists. Returns the archive's time.
int64_t RotateLog(bool noWait);
// Makes sure the archived-log manager exists.
void EnsureOldLogFiles();
// Calls back (time, full path) for each archived log, oldest first, while
// archiving is paused, until the callback returns false.
void WithOldLogFiles(const std::function<bool(int64_t time, const std::string& path)>& callback);
// Receives failures of the log's own file operations (code, text).
void SetLogErrorCallback(std::function<void(int code, const std::string& message)> callback);
bool HasLogDirectory();
const char* GetLogFileName();
size_t GetRecentLogLineCount();
void ForEachRecentLogLine(void (*callback)(void* ctx, const char* line), void* ctx);
void ReadNewLogLines(void (*callback)(void* ctx, const char* line), void* ctx);
ByteVector GetRecentLogText();

void ConsolePrint(const std::string& text);
void ConsolePrintLine(const std::string& text);

// In-memory start log, found in memory images by its marker.
void MemLogStart(char* buffer, size_t size);
void MemLogAppend(const void* bytes, size_t length);
void MemLogAppendString(const std::string& text);
void MemLogPrint(const char* fmt, ...);
void MemLogPrintV(const char* fmt, va_list ap);

// Source path of the calling file from "sync/" on, as assertion callers pass it.
#define QS_ASSERT_SOURCE(name) "sync/" name
