#pragma once
// The measuring loop of the stream benches: each iteration moves the same
// bytes over the stream under test and over its two baselines (a bare UDP
// loop the bench brings, and a loopback TCP copy), in that order. The
// stream's seconds are the iteration's time (manual time); the baselines'
// rates and the ratios against them are counters.
//
// Threads: runs on the benchmark's thread; the callables run there too.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "BenchLoopback.h"

namespace benchsupport {

// stream() and bareUdp() return the seconds to move total bytes, or a negative
// value when they did not finish. goalBareUdp is the least share of the bare
// loop's rate the stream should reach. False when an iteration failed: the
// benchmark is then skipped with an error and no counter is set.
template <class Stream, class BareUdp>
bool MeasureStreamBesideBaselines(benchmark::State& state, uint64_t total, double goalBareUdp, Stream&& stream,
                                  BareUdp&& bareUdp) {
    double streamSeconds = 0, udpSeconds = 0, tcpSeconds = 0;
    for (auto _ : state) {
        const double udp = bareUdp();
        const double streamed = stream();
        const double tcp = LoopbackTcpSeconds(total);
        if (streamed < 0 || udp < 0 || tcp < 0) {
            state.SkipWithError(streamed < 0 ? "the stream did not finish" : "a baseline did not finish");
            return false;
        }
        state.SetIterationTime(streamed);
        streamSeconds += streamed;
        udpSeconds += udp;
        tcpSeconds += tcp;
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(total);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["stream_MBps"] = bytes / streamSeconds / 1e6;
    state.counters["bare_udp_MBps"] = bytes / udpSeconds / 1e6;
    state.counters["tcp_MBps"] = bytes / tcpSeconds / 1e6;
    state.counters["ratio_bare_udp"] = udpSeconds / streamSeconds;
    state.counters["ratio_tcp"] = tcpSeconds / streamSeconds;
    state.counters["goal_bare_udp"] = goalBareUdp;
    return true;
}

}  // namespace benchsupport
