#pragma once
// Print functions, masks and assertions: the part of logging that every
// library uses, util included. A masked line is written only when every bit
// of its mask is set in the debug-log mask; LogPrint also writes whenever
// that mask is negative. Lines go to the installed LogLineSink (the logging
// library installs the process log before main); without one they are
// dropped. Any thread.

#include <cstdarg>
#include <cstdint>
#include <string_view>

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
void LogPrintAlways(const char* fmt, ...);
// A masked line made of prefix, written as it is, followed by what fmt makes
// of ap. One formatting pass: formatting the text first and then printing it
// behind the prefix would take two.
void LogPrintPrefixedV(uint32_t mask, std::string_view prefix, const char* fmt, va_list ap);

bool IsLogMaskEnabled(uint32_t mask);
// The debug-log mask; 0 without a sink or while no debug options exist.
uint32_t GetDebugLogMask();
bool IsFeatureEnabled(uint32_t bits);

// Non-fatal: logs "assert failed <path>:<line>" when the log has an output.
void ReportAssertFailure(const char* path, int line, uint32_t code);
// Fatal: reports, flushes the log, raises SIGINT, aborts.
[[noreturn]] void AssertFailed(const char* path, int line, uint32_t code);

// Writes every queued line and ends the log's writer.
void FlushLog();

// Source path of the calling file from "sync/" on, as assertion callers pass it.
#define QS_ASSERT_SOURCE(name) "sync/" name

// Where the print functions' lines go. Its functions are called on any
// thread, also before main and during exit.
class LogLineSink {
public:
    // The debug-log and features masks; false while no debug options exist,
    // which drops every masked line. An out slot, not an optional: asked
    // before every masked line, and an optional comes back through a stall.
    virtual bool LogMask(uint32_t* mask) const = 0;
    virtual bool FeaturesMask(uint32_t* mask) const = 0;
    virtual void WriteFormatted(const char* fmt, va_list ap) = 0;
    virtual bool HasOutput() const = 0;
    virtual void Flush() = 0;

protected:
    ~LogLineSink() = default;
};

// The sink must live for the rest of the process.
// Returns the sink it replaces, so a test sink can put the process one back.
LogLineSink* SetLogLineSink(LogLineSink* sink);
