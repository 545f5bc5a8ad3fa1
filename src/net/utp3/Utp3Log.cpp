/*
 * Passes log texts to a replaceable sink and keeps trace records in a fixed table until they are
 * dumped through that same sink. Log copies the current sink under the lock and calls it
 * afterwards. TraceToggle starts and stops a tracing period; TraceRecord claims slots by a
 * counter, and TraceDump prints and empties them.
 */
#include "net/utp3/Utp3Log.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace Utp3 {

namespace {

void WriteStdout(std::string text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The sink may be replaced while another context's threads log (one context
// per address family), so it is swapped under a lock and called outside it.
struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<const LogSink> sink = std::make_shared<const LogSink>(WriteStdout);
};

SinkSlot& Slot() {
    static SinkSlot* slot = new SinkSlot();  // never freed: threads may log during exit
    return *slot;
}

// The new sink is built before the lock is taken, which keeps the allocation out of the locked
// part.
void Install(LogSink sink) {
    auto fresh = std::make_shared<const LogSink>(std::move(sink));
    SinkSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.sink = std::move(fresh);
}

// A null tag marks an empty slot. The texts are kept as pointers, not copied.
struct TraceEntry {
    const char* tag;
    const char* text;
    uint64_t values[4];
    int64_t timeNs;
};

struct Trace {
    std::array<TraceEntry, kTraceRecords> records{};
    std::atomic<uint64_t> next{0};
    std::atomic<uint8_t> enabled{0};
    std::atomic<uint8_t> dumpGuard{0};
    std::atomic<int64_t> startNs{0};
};

Trace& TheTrace() {
    static Trace* trace = new Trace();  // 4.5 MB; never freed so records outlive static destruction
    return *trace;
}

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void Log(std::string text) {
    std::shared_ptr<const LogSink> sink;
    {
        SinkSlot& slot = Slot();
        std::lock_guard<std::mutex> lock(slot.mutex);
        // The copied pointer keeps this sink alive while it runs, even if another thread installs
        // a new one meanwhile.
        sink = slot.sink;
    }
    if (*sink) (*sink)(std::move(text));
}

void SetLogSink(LogSink sink) { Install(sink ? std::move(sink) : LogSink(WriteStdout)); }

void ResetLogSink() { Install(WriteStdout); }

void TraceRecord(const char* tag, const char* text, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    Trace& t = TheTrace();
    const uint64_t i = t.next.fetch_add(1, std::memory_order_relaxed);
    // Index 65536 is the first beyond the table and maps to slot 0, so the dump must run before
    // that slot is overwritten. Only one thread can draw this index.
    if (i == kTraceRecords) {
        t.enabled.store(0);
        TraceDump();
    }
    TraceEntry& e = t.records[i % kTraceRecords];
    e.tag = tag;
    e.text = text;
    e.values[0] = a;
    e.values[1] = b;
    e.values[2] = c;
    e.values[3] = d;
    e.timeNs = SteadyNs();
}

void TraceToggle() {
    Trace& t = TheTrace();
    if (t.enabled.load()) {
        Log("UTP3 inmem logging off");
        t.enabled.store(0);
        TraceDump();
    } else {
        Log("UTP3 inmem logging enabled");
        // Enabled is set last, so whoever sees tracing on also finds the new start time and a dump
        // allowed.
        t.startNs.store(SteadyNs());
        t.dumpGuard.store(0);
        t.enabled.store(1);
    }
}

bool TraceEnabled() { return TheTrace().enabled.load() != 0; }

void TraceDump() {
    Trace& t = TheTrace();
    uint8_t expected = 0;
    // The first caller takes the guard and later ones return until TraceToggle clears it.
    if (!t.dumpGuard.compare_exchange_strong(expected, 1)) return;
    const int64_t start = t.startNs.load();
    for (TraceEntry& e : t.records) {
        if (!e.tag) continue;
        // Whole milliseconds since the start: 2500000 ns prints as 2ms.
        std::string line = std::to_string((e.timeNs - start) / 1000000);
        line += "ms: \t";
        line += e.tag;
        line += "\t";
        line += e.text ? e.text : "";
        for (uint64_t v : e.values) {
            line += "\t";
            line += std::to_string(v);
        }
        Log(std::move(line));
        // Empties the slot, so the next dump does not print this record again.
        e.tag = nullptr;
    }
    Log("UTP3 inmem dump complete");
}

}  // namespace Utp3
