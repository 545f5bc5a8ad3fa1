// Log-line throughput: producer threads format lines into their line arenas
// and the writer thread appends them to a log file. One iteration is a whole
// run from the first line to the last line written, so lines/s includes the
// writer draining the buffers. "cpu ns/line" is the CPU time of the whole
// process (producers, writer, the kernel's part of their calls) per line:
// what a line costs the agent, whatever else the machine runs.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/DebugOptions.h"
#include "logging/LogClass.h"
#include "logging/LogSettings.h"
#include "util/print/LogPrint.h"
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

int64_t ProcessCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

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

// A fresh log writing into dir's log file.
std::unique_ptr<LogClass> StartFileLog(const ScratchDir& dir) {
    std::remove((dir.path() + "/" + kLogFileName).c_str());
    auto log = std::make_unique<LogClass>();
    log->Start(dir.path());
    LogOutputSpec spec;
    spec.mode = kLogOutputFile;
    spec.fileName = kLogFileName;
    log->SetTarget(spec);
    return log;
}

// Lines per second and the process's CPU time per line over all iterations.
void ReportLines(benchmark::State& state, int threads, int64_t cpu) {
    const double lines = static_cast<double>(threads) * kLinesPerThread;
    state.SetItemsProcessed(state.iterations() * threads * kLinesPerThread);
    state.counters["lines/s"] = benchmark::Counter(lines, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu ns/line"] = static_cast<double>(cpu) / (static_cast<double>(state.iterations()) * lines);
}

void BM_LogLinesToFile(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    LogSettings::SetLogSize(0);  // measure writing, not archiving
    ScratchDir dir;
    int64_t cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<LogClass> log = StartFileLog(dir);
        const int64_t cpuBefore = ProcessCpuNanos();
        state.ResumeTiming();

        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t) producers.emplace_back([&log, t] { ProduceLines(*log, t); });
        for (std::thread& producer : producers) producer.join();
        log->Stop();  // returns once every line is in the file

        state.PauseTiming();
        cpu += ProcessCpuNanos() - cpuBefore;
        log.reset();
        state.ResumeTiming();
    }
    LogSettings::SetLogSize(LogSettings::kDefaultLogSizeMB);
    ReportLines(state, threads, cpu);
}

BENCHMARK(BM_LogLinesToFile)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The agent's own path for a line, from the print function on: the mask
// test against the debug options (every category on, as on a new install),
// formatting into the line arena (a plain and a prefixed line, as the
// receiver writes them), the buffers and the writer, into the log file of
// the bench's own log object.
class BenchLogSink final : public LogLineSink {
public:
    explicit BenchLogSink(LogClass& log) : log_(log) {}
    bool LogMask(uint32_t* mask) const override {
        *mask = GetDebugOptions()->GetLogMask();
        return true;
    }
    bool FeaturesMask(uint32_t* mask) const override {
        *mask = GetDebugOptions()->GetFeaturesMask();
        return true;
    }
    void WriteFormatted(const char* fmt, va_list ap) override { log_.WriteFormatted(fmt, ap); }
    bool HasOutput() const override { return log_.HasOutput(); }
    void Flush() override { log_.Flush(); }

private:
    LogClass& log_;
};

void PrefixedLine(const std::string& prefix, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogPrintPrefixedV(LOG_FILES, prefix, fmt, ap);
    va_end(ap);
}

void PrintLines(int thread) {
    const std::string prefix = StrFormat("TF[5665:45F3] [%p][/tmp/bench-w2-iDrQuy/B/%05d/%07d.bin]: ",
                                         static_cast<void*>(&thread), thread, thread);
    for (int i = 0; i < kLinesPerThread; i += 2) {
        LogPrintMasked(LOG_FILES, "FC[%s]: Update have pieces for entry \"%s/%05d/%07d.bin\", was: %d, now: %d",
                       "5665:45F3", "/tmp/bench-w2-iDrQuy/B", i / 100, i, 0, 1);
        PrefixedLine(prefix, "change state from \"%s\" to \"%s\"", "INVALID", "DOWNLOAD");
    }
}

void BM_LogPrintLinesToFile(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    CreateDebugOptions();
    const uint32_t savedMask = GetDebugOptions()->GetLogMask();
    GetDebugOptions()->SetLogMask(0xFFFFFFFF);
    LogSettings::SetLogSize(0);
    ScratchDir dir;
    int64_t cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<LogClass> log = StartFileLog(dir);
        BenchLogSink sink(*log);
        LogLineSink* processSink = SetLogLineSink(&sink);
        const int64_t cpuBefore = ProcessCpuNanos();
        state.ResumeTiming();

        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t) producers.emplace_back([t] { PrintLines(t); });
        for (std::thread& producer : producers) producer.join();
        log->Stop();

        state.PauseTiming();
        cpu += ProcessCpuNanos() - cpuBefore;
        SetLogLineSink(processSink);
        log.reset();
        state.ResumeTiming();
    }
    LogSettings::SetLogSize(LogSettings::kDefaultLogSizeMB);
    GetDebugOptions()->SetLogMask(savedMask);
    ReportLines(state, threads, cpu);
}

BENCHMARK(BM_LogPrintLinesToFile)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A producer that does some work between its lines, as the core thread does
// per folder entry: the writer keeps up, so what the producer pays per line
// is dominated by waking the writer. Against the same work without lines;
// "cpu ns/line" of the two differ by what a line costs the whole process.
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
    const int64_t cpuBefore = ProcessCpuNanos();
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
    const int64_t cpu = ProcessCpuNanos() - cpuBefore;
    LogSettings::SetLogSize(LogSettings::kDefaultLogSizeMB);
    state.SetItemsProcessed(state.iterations() * kPacedLines);
    state.counters["cpu ns/line"] = static_cast<double>(cpu) / static_cast<double>(state.iterations() * kPacedLines);
}

void BM_LogPacedProducer(benchmark::State& state) { RunPacedProducer(state, true); }
void BM_LogPacedProducer_BaselineNoLines(benchmark::State& state) { RunPacedProducer(state, false); }
BENCHMARK(BM_LogPacedProducer)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogPacedProducer_BaselineNoLines)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
