#pragma once
// The uTP3 engine's diagnostic output: one process-wide log sink and a
// fixed-size in-memory trace that time-critical code fills cheaply.
//
// Threads: any thread may log or replace the sink; the sink is swapped under
// a lock and called outside it, so a replacement never races a call. Trace
// records are taken by atomic increment and filled without a lock; a dump
// that runs meanwhile may print a record being filled.

#include <cstdint>
#include <functional>
#include <string>

namespace Utp3 {

using LogSink = std::function<void(std::string)>;

// Writes one text through the current sink; no line end is added.
void Log(std::string text);
// Installs a sink; an empty function puts the standard-output writer back.
void SetLogSink(LogSink sink);
// Makes the standard-output writer the sink again.
void ResetLogSink();

constexpr uint64_t kTraceRecords = 65536;

// Stores one record; tag and text must be texts that live for the program.
// The record that fills the table ends tracing and dumps it, once.
void TraceRecord(const char* tag, const char* text, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0,
                 uint64_t d = 0);
// Switches tracing on, or off with a dump.
void TraceToggle();
// Writes every stored record through the sink, in index order; at most one
// dump per switch-on.
void TraceDump();
bool TraceEnabled();

}  // namespace Utp3
