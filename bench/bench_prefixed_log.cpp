// A torrent's log line, "TF[folder] [torrent][path]: " before its text: the
// prefix made once and joined to the format, so the line is formatted in one
// pass, against formatting the text first and printing it behind the prefix.
// Both go through the process log's print path with debug logging on.

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <string>

#include "logging/DebugOptions.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr const char* kPrefixedLogPath = "/tmp/bench-w1/B/small/042/04217.bin";

void PrefixedLogOnePass(const std::string& prefix, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogPrintPrefixedV(LOG_FILES, prefix, fmt, ap);
    va_end(ap);
}

void PrefixedLogTwoPasses(const ByteVector& name, const void* self, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = StrFormatV(fmt, ap);
    va_end(ap);
    LogPrintMasked(LOG_FILES, "TF[%R] [%p][%s]: %s", &name, self, kPrefixedLogPath, text.c_str());
}

void BM_TorrentLogLine(benchmark::State& state) {
    CreateDebugOptions();
    GetDebugOptions()->logMask.store(0xFFFFFFFF);
    const ByteVector name(std::string("\x4a\x9b\x89\x0c"));
    const std::string prefix = StrFormat("TF[%R] [%p][%s]: ", &name, &name, kPrefixedLogPath);
    int piece = 0;
    for (auto _ : state) {
        PrefixedLogOnePass(prefix, "change state from \"%s\" to \"%s\", piece %d", "LOADED", "DOWNLOAD", ++piece);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TorrentLogLine);

void BM_TorrentLogLine_BaselineTwoPasses(benchmark::State& state) {
    CreateDebugOptions();
    GetDebugOptions()->logMask.store(0xFFFFFFFF);
    const ByteVector name(std::string("\x4a\x9b\x89\x0c"));
    int piece = 0;
    for (auto _ : state) {
        PrefixedLogTwoPasses(name, &name, "change state from \"%s\" to \"%s\", piece %d", "LOADED", "DOWNLOAD",
                             ++piece);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TorrentLogLine_BaselineTwoPasses);

}  // namespace
