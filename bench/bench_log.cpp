// Log-line throughput: producer threads format lines into their line arenas
// and the writer thread appends them to a log file. One iteration is a whole
// run from the first line to the last line written, so lines/s includes the
// writer draining the buffers.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogClass.h"
#include "logging/LogSettings.h"
#include "util/string/strfmt.h"

namespace {

constexpr int kLinesPerThread = 25000;

class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/bench-log-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~ScratchDir() {
        nftw(
            path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The print functions' path: format in place, commit.
void ProduceLines(LogClass& log, int thread) {
    const char* folder = "Documents/Projects";
    for (int i = 0; i < kLinesPerThread; ++i) {
        Memory::ArenaSpan area = log.BeginLine();
        size_t length = StrFormatBuf(area.chars(), static_cast<size_t>(area.length),
                                     "FC[%s]: thread %d piece %d of %d received in %d ms", folder, thread, i,
                                     kLinesPerThread, i % 977);
        log.CommitLine(std::move(area), length);
    }
}

void BM_LogLinesToFile(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    LogSettings::SetLogSize(0);  // measure writing, not archiving
    ScratchDir dir;
    for (auto _ : state) {
        state.PauseTiming();
        std::remove((dir.path() + "/" + kLogFileName).c_str());
        auto log = std::make_unique<LogClass>();
        log->Start(dir.path());
        LogOutputSpec spec;
        spec.mode = kLogOutputFile;
        spec.fileName = kLogFileName;
        log->SetTarget(spec);
        state.ResumeTiming();

        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t) producers.emplace_back([&log, t] { ProduceLines(*log, t); });
        for (std::thread& producer : producers) producer.join();
        log->Stop();  // returns once every line is in the file

        state.PauseTiming();
        log.reset();
        state.ResumeTiming();
    }
    LogSettings::SetLogSize(LogSettings::kDefaultLogSizeMB);
    state.SetItemsProcessed(state.iterations() * threads * kLinesPerThread);
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(threads) * kLinesPerThread, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_LogLinesToFile)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A producer that does some work between its lines, as the core thread does
// per folder entry: the writer keeps up, so what the producer pays per line
// is dominated by waking the writer. Against the same work without lines.
constexpr int kPacedLines = 20000;

uint64_t PacedWork(uint64_t seed, int64_t rounds) {
    for (int64_t r = 0; r < rounds; ++r) seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed;
}

void RunPacedProducer(benchmark::State& state, bool withLines) {
    const int64_t rounds = state.range(0);
    LogSettings::SetLogSize(0);
    ScratchDir dir;
    auto log = std::make_unique<LogClass>();
    log->Start(dir.path());
    LogOutputSpec spec;
    spec.mode = kLogOutputFile;
    spec.fileName = kLogFileName;
    log->SetTarget(spec);
    uint64_t seed = 1;
    for (auto _ : state) {
        for (int i = 0; i < kPacedLines; ++i) {
            seed = PacedWork(seed, rounds);
            if (!withLines) continue;
            Memory::ArenaSpan area = log->BeginLine();
            size_t length = StrFormatBuf(area.chars(), static_cast<size_t>(area.length),
                                         "FC[%s]: new entry %d of %d, state %llu", "Documents", i, kPacedLines,
                                         static_cast<unsigned long long>(seed & 0xffff));
            log->CommitLine(std::move(area), length);
        }
    }
    benchmark::DoNotOptimize(seed);
    log->Stop();
    LogSettings::SetLogSize(LogSettings::kDefaultLogSizeMB);
    state.SetItemsProcessed(state.iterations() * kPacedLines);
}

void BM_LogPacedProducer(benchmark::State& state) { RunPacedProducer(state, true); }
void BM_LogPacedProducer_BaselineNoLines(benchmark::State& state) { RunPacedProducer(state, false); }
BENCHMARK(BM_LogPacedProducer)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogPacedProducer_BaselineNoLines)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
