#pragma once
// The log's own functions beside the print functions: output, rotation,
// archived logs and the recent lines. Every subsystem logs through these.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "util/print/LogPrint.h"

class ByteVector;
struct LogOutputSpec;

void LogPrintString(uint32_t mask, const std::string& text);
void LogPrintCString(uint32_t mask, const char* text);
// The callable gets the free line area (pointer, capacity) and returns the text
// as (pointer, length): inside the area, or a malloc'd text that is freed here.
using LazyLineWriter = std::function<std::pair<const char*, size_t>(char* area, size_t capacity)>;
void LogPrintLazy(uint32_t mask, const LazyLineWriter& writer);
void LogPrintHeaderItem(const char* key, const char* fmt, ...);

// Forwarders to the global log object.
void LogWriteText(const char* text);
// The crash-time flush: writes both line buffers unless the log's locks stay
// busy (the crashing thread may hold them).
void FlushLogBuffers();
void StartLogToStderr();
// Opens the described output (mode 0 none, 1 standard error); false when it
// cannot be opened, the previous output then stays.
bool OpenLogOutput(const LogOutputSpec& spec);
void CloseLogOutput();
void CloseLogFile();
// Standard output and error write into the log file from now on; the
// standard error the process was started with is kept for ReportExitReason.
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

// Why the process ends early (a failed start, a failed save at the end): one
// line in the log and one on the standard error the process was started
// with, also after RedirectStdioToLog. While the log itself writes to that
// standard error (before its file is open), the line goes there once, plain.
// Line breaks in text become spaces. Any thread; the caller flushes the log
// before the process ends.
void ReportExitReason(const std::string& text);
// Whether ReportExitReason ran in this process.
bool ExitReasonReported();
// A mistake the agent worked around or a service it could not start, which
// the user who started it must see: one line in the log and one on the
// standard error the process was started with, as ReportExitReason writes
// it, without ending anything. Any thread.
void ReportToConsole(const std::string& text);

// In-memory start log, found in memory images by its marker.
void MemLogStart(char* buffer, size_t size);
void MemLogAppend(const void* bytes, size_t length);
void MemLogAppendString(const std::string& text);
void MemLogPrint(const char* fmt, ...);
void MemLogPrintV(const char* fmt, va_list ap);
