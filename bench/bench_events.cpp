// History events on the real core.
// - A folder's events log: 50,000 events written with history_log_size 1 MiB
//   (about ten rotations), every file then archived, and every line counted
//   back from the archives: none may be lost. Baseline: the same formatted
//   lines appended to one file with plain writes.
// - The reporter's fan-out: 200,000 events through HistoryReporter::Report
//   into the console event queue and ten folder logs, with the latency of
//   each call (p99) and the process's resident memory. Baseline: the same
//   events into one handler that only counts them.
// - The queue's drain: 100,000 queued events sent to the test console, which
//   confirms each batch at once, at pack sizes 30 and 300.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolderCore.h"
#include "core/base/CoreLock.h"
#include "core/NullTransfer.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/posix/LocalFS.h"
#include "core/base/RunContext.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "jqv/HistoryReporter.h"
#include "jqv/MCEventHandler.h"
#include "jqv/ManagementClient.h"
#include "jqv/TransferEventHandler.h"
#include "support/TestConsole.h"
#include "logging/DebugOptions.h"
#include "util/archive/ZipArchive.h"
#include "util/memory/DataSource.h"

namespace {

constexpr int kEventsLogRunEvents = 50000;
constexpr uint64_t kEventsLogFolderId = 7;

std::shared_ptr<HistoryEvent> EventsLogBenchEvent(int i) {
    const std::string data = "{\"path\":\"documents/report " + std::to_string(i) +
                             ".xlsx\",\"name\":\"report.xlsx\",\"size\":123456,\"state\":\"Added\"}";
    return MakeHistoryEvent(32, kHistoryFile, 1, "Added file \"report " + std::to_string(i) + ".xlsx\"", "Photos",
                            ByteVector(data.begin(), data.end()));
}

// The bench's own lines: agent-wide events of the core land in the log too.
size_t EventsLogCountLines(const std::string& text) {
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("| Added file \"report ", at)) != std::string::npos; ++at) ++lines;
    return lines;
}

// Lines in the folder's archives; -1 while any log file is still unzipped.
long EventsLogArchivedLines(const std::string& folder) {
    std::vector<std::string> names;
    LocalFS::ListDirectory(&names, folder.c_str(), true);
    long lines = 0;
    for (const std::string& name : names) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) return -1;
        ZipReader reader;
        reader.Open(std::make_shared<FileData>(folder + "/" + name));
        ByteVector out;
        if (reader.names.size() != 1 || !reader.ReadFile(reader.names[0], out, true)) return -1;
        lines += static_cast<long>(EventsLogCountLines(std::string(out.begin(), out.end())));
    }
    return lines;
}

void BM_EventsLogThroughRotations(benchmark::State& state) {
    benchsupport::FolderScratch scratch("bench_events_log");
    CreateDebugOptions();
    SetTaskHost(&SyncMessageThread::Get());
    SetStoragePath(scratch.Storage());
    GetDebugOptions()->SetStorageFolder(scratch.Storage());
    HistoryReporting::Install();
    int64_t savedSize = 0;
    {
        SettingsLockGuard lock(GetSettingsLock());
        savedSize = g_coreSettings.history_log_size;
        g_coreSettings.history_log_size = 1;
        g_coreSettings.enable_history_reporter = 1;
    }
    SyncManager::Create();
    SyncManager& core = *SyncManager::syncManager;
    if (!core.Init(std::make_shared<SyncConfig>())) {
        state.SkipWithError("the core did not start");
        SyncManager::Destroy();
        return;
    }
    while (SyncMessageThread::Get().GetLoopThread() == 0) std::this_thread::yield();
    HistoryReporter* reporter = core.GetHistoryReporter();
    int run = 0;
    for (auto _ : state) {
        std::unique_ptr<TransferEventHandler> handler;
        const std::string name = "bench" + std::to_string(run++);
        {
            CoreLockGuard lock;
            handler = std::make_unique<TransferEventHandler>(core);
            handler->SetTransferId(kEventsLogFolderId);
            handler->SetKeyIdText("ab12cd");
            handler->SetName(name);
        }
        for (int i = 0; i < kEventsLogRunEvents; ++i) {
            reporter->Report(EventsLogBenchEvent(i), kEventsLogFolderId);
            // As the folder's tick does, held back while a write is in flight.
            if (i % 1000 == 999) handler->TickFlush();
        }
        handler->Disable();
        handler->ArchiveAll();
        const std::string folder = TransferEventHandler::GetEventsRoot() + "/" + name;
        long lines = -1;
        for (int waited = 0; waited < 60000 && (lines = EventsLogArchivedLines(folder)) < kEventsLogRunEvents; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            CoreLockGuard lock;
            handler.reset();
        }
        if (lines != kEventsLogRunEvents) {
            state.SkipWithError("events were lost");
            break;
        }
    }
    SyncManager::Destroy();
    HistoryReporting::Uninstall();
    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.history_log_size = savedSize;
    }
    state.SetItemsProcessed(state.iterations() * kEventsLogRunEvents);
    state.SetLabel("report, format, write, rotate at 1 MiB, zip, count back");
}
BENCHMARK(BM_EventsLogThroughRotations)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_EventsLogPlainAppend(benchmark::State& state) {
    benchsupport::FolderScratch scratch("bench_events_plain");
    std::vector<std::string> lines;
    lines.reserve(kEventsLogRunEvents);
    for (int i = 0; i < kEventsLogRunEvents; ++i)
        lines.push_back(TransferEventHandler::FormatEventLine(*EventsLogBenchEvent(i)));
    const std::string path = scratch.Root() + "/plain.txt";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        for (const std::string& line : lines)
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                state.SkipWithError("write");
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations() * kEventsLogRunEvents);
    state.SetLabel("baseline: the same lines appended to one file");
}
BENCHMARK(BM_EventsLogPlainAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The reporter's fan-out and the queue's drain

constexpr int kFanOutEvents = 200000;
constexpr int kFanOutFolders = 10;
constexpr int kDrainEvents = 100000;

// The core with its history reporter on a scratch storage folder; with a
// console address, its management client connects there.
class EventsBenchCore {
public:
    EventsBenchCore(const char* prefix, const std::string& console = {}) : scratch_(prefix) {
        CreateDebugOptions();
        SetTaskHost(&SyncMessageThread::Get());
        SetStoragePath(scratch_.Storage());
        GetDebugOptions()->SetStorageFolder(scratch_.Storage());
        HistoryReporting::Install();
        if (!console.empty()) ManagementClient::Install();
        {
            SettingsLockGuard lock(GetSettingsLock());
            g_coreSettings.enable_history_reporter = 1;
            // The console's messages are framed within this limit (MiB);
            // nothing here loads the settings file that sets it.
            if (g_coreSettings.max_packet_size == 0) g_coreSettings.max_packet_size = 32;
        }
        auto config = std::make_shared<SyncConfig>();
        if (!console.empty()) {
            config->management = std::make_shared<SyncConfig::JQV>();
            config->management->host = console;
        }
        SyncManager::Create();
        ok_ = SyncManager::syncManager->Init(config);
        if (!ok_) return;
        while (SyncMessageThread::Get().GetLoopThread() == 0) std::this_thread::yield();
        CoreLockGuard lock;
        // Every type passes the agent's filter.
        Core().GetRunContext()->settings->Set<int>(tsid::events_logging_level, 5);
    }
    ~EventsBenchCore() {
        SyncManager::Destroy();
        ManagementClient::Uninstall();
        HistoryReporting::Uninstall();
    }
    EventsBenchCore(const EventsBenchCore&) = delete;
    EventsBenchCore& operator=(const EventsBenchCore&) = delete;

    bool Ok() const { return ok_; }
    SyncManager& Core() { return *SyncManager::syncManager; }
    HistoryReporter& Reporter() { return *Core().GetHistoryReporter(); }
    std::string Storage() const { return scratch_.Storage(); }

private:
    benchsupport::FolderScratch scratch_;
    bool ok_ = false;
};

// A registered folder of the core for the queue's filter, doing nothing else.
class EventsBenchTransfer final : public NullTransfer {
public:
    EventsBenchTransfer(uint64_t id, const std::shared_ptr<TransferSettings>& parent) : id_(id) {
        settings = TransferSettings::CreateChild(*parent);
    }
    uint64_t GetId() const override { return id_; }

private:
    uint64_t id_;
};

class CountingHistoryHandler final : public HistoryEventHandler {
public:
    void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>&, uint64_t) override {
        count.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> count{0};
};

double EventsBenchRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Reports the events, timing each call; p99 and RSS go to the counters.
void EventsBenchReportAll(benchmark::State& state, HistoryReporter& reporter,
                          const std::vector<std::shared_ptr<HistoryEvent>>& events,
                          const std::vector<std::unique_ptr<TransferEventHandler>>& logs) {
    std::vector<uint32_t> nanos(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        reporter.Report(events[i], 1 + i % kFanOutFolders);
        nanos[i] = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
        // As the folders' ticks do.
        if (i % 1000 == 999)
            for (const auto& log : logs) log->TickFlush();
    }
    std::nth_element(nanos.begin(), nanos.begin() + nanos.size() * 99 / 100, nanos.end());
    state.counters["p99_us"] = nanos[nanos.size() * 99 / 100] / 1000.0;
    state.counters["rss_MiB"] = EventsBenchRssMiB();
}

std::vector<std::shared_ptr<HistoryEvent>> EventsBenchFanOutEvents() {
    std::vector<std::shared_ptr<HistoryEvent>> events;
    events.reserve(kFanOutEvents);
    for (int i = 0; i < kFanOutEvents; ++i) events.push_back(EventsLogBenchEvent(i));
    return events;
}

void BM_HistoryReportQueueAndTenLogs(benchmark::State& state) {
    EventsBenchCore bench("bench_events_fanout");
    if (!bench.Ok()) {
        state.SkipWithError("the core did not start");
        return;
    }
    const std::vector<std::shared_ptr<HistoryEvent>> events = EventsBenchFanOutEvents();
    // The queue filters by the folders the core knows.
    std::vector<EventsBenchTransfer*> transfers;
    {
        CoreLockGuard lock;
        for (int folder = 1; folder <= kFanOutFolders; ++folder) {
            transfers.push_back(
                new EventsBenchTransfer(static_cast<uint64_t>(folder), bench.Core().GetRunContext()->settings));
            bench.Core().RegisterTransfer(transfers.back());
        }
    }
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        MCEventHandler::Options options;
        options.storageFolder = bench.Storage() + "/queue" + std::to_string(run);
        LocalFS::CreateDirectory(options.storageFolder.c_str());
        std::shared_ptr<MCEventHandler> queue;
        std::vector<std::unique_ptr<TransferEventHandler>> logs;
        {
            CoreLockGuard lock;
            queue = std::make_shared<MCEventHandler>(bench.Core().GetRunContext(), [] { return false; }, options);
            queue->Init();
            for (int folder = 1; folder <= kFanOutFolders; ++folder) {
                auto log = std::make_unique<TransferEventHandler>(bench.Core());
                log->SetTransferId(static_cast<uint64_t>(folder));
                log->SetKeyIdText("ab12cd");
                log->SetName("run" + std::to_string(run) + "-folder" + std::to_string(folder));
                logs.push_back(std::move(log));
            }
        }
        while (!queue->IsInitialized()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            CoreLockGuard lock;
            queue->OnPolicyApplied();
        }
        state.ResumeTiming();
        EventsBenchReportAll(state, bench.Reporter(), events, logs);
        state.PauseTiming();
        const uint64_t queued = queue->GetQueuedEventsCount(false);
        {
            CoreLockGuard lock;
            for (const auto& log : logs) log->Disable();
            logs.clear();
            queue.reset();
        }
        ++run;
        state.ResumeTiming();
        if (queued < static_cast<uint64_t>(kFanOutEvents)) {
            state.SkipWithError("events missing from the queue");
            break;
        }
    }
    {
        CoreLockGuard lock;
        for (EventsBenchTransfer* transfer : transfers) bench.Core().DeactivateTransfer(transfer, false);
    }
    state.SetItemsProcessed(state.iterations() * kFanOutEvents);
    state.SetLabel("report into the console queue and ten folder logs");
}
BENCHMARK(BM_HistoryReportQueueAndTenLogs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HistoryReportCountingHandler(benchmark::State& state) {
    EventsBenchCore bench("bench_events_count");
    if (!bench.Ok()) {
        state.SkipWithError("the core did not start");
        return;
    }
    const std::vector<std::shared_ptr<HistoryEvent>> events = EventsBenchFanOutEvents();
    CountingHistoryHandler counter;
    bench.Reporter().AddHandler(&counter);
    for (auto _ : state) EventsBenchReportAll(state, bench.Reporter(), events, {});
    bench.Reporter().RemoveHandler(&counter);
    if (counter.count.load() < static_cast<uint64_t>(state.iterations()) * kFanOutEvents)
        state.SkipWithError("events missing");
    state.SetItemsProcessed(state.iterations() * kFanOutEvents);
    state.SetLabel("baseline: the same events into one counting handler");
}
BENCHMARK(BM_HistoryReportCountingHandler)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The test console's side: every batch confirmed at priority 0 at once, and
// the moment the last expected event was confirmed.
struct EventsDrainConsole {
    std::atomic<uint64_t> confirmed{0};
    std::atomic<uint64_t> batches{0};
    std::atomic<int64_t> startNanos{0};
    std::atomic<int64_t> endNanos{0};
    uint64_t expected = 0;

    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::vector<std::string> Answer(const testsupport::JsonValue& batch) {
        const testsupport::JsonValue* events = batch.Find("events");
        const uint64_t n = events != nullptr ? events->items.size() : 0;
        batches.fetch_add(1);
        if (n != 0 && startNanos.load() == 0) startNanos = Now();
        if (confirmed.fetch_add(n) + n >= expected && n != 0 && endNanos.load() == 0) endNanos = Now();
        return {"{\"m\":\"confirm\",\"id\":\"" + batch.String("confirmId") + "\",\"data\":{\"priority\":0}}"};
    }
};

void BM_EventsQueueDrainToConsole(benchmark::State& state) {
    const auto pack = static_cast<int>(state.range(0));
    testsupport::TestConsole console;
    EventsDrainConsole drain;
    drain.expected = kDrainEvents;
    console.OnMessage("id", {testsupport::TestConsole::AuthStatus("approved")});
    console.OnMessage("events", [&drain](const testsupport::JsonValue& batch) { return drain.Answer(batch); });
    EventsBenchCore bench("bench_events_drain", console.Address());
    if (console.Port() == 0 || !bench.Ok()) {
        state.SkipWithError("the console or the core did not start");
        return;
    }
    {
        CoreLockGuard lock;
        bench.Core().GetRunContext()->settings->Set<int>(tsid::mc_events_pack_size, pack);
    }
    const auto client = [&] { return static_cast<ManagedClient*>(bench.Core().GetConsoleClient()); };
    const auto waitFor = [](const auto& done) {
        for (int waited = 0; waited < 60000 && !done(); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    if (!waitFor([&] {
            CoreLockGuard lock;
            return client() != nullptr && client()->GetState() == ManagedClient::CONNECTED;
        })) {
        state.SkipWithError("the client did not connect");
        return;
    }
    console.Send(testsupport::TestConsole::Policy(4, "\"ts\":1800000000"));
    if (!waitFor([&] {
            CoreLockGuard lock;
            return client()->GetContext().policyId == 4 && client()->GetEventHandler()->IsInitialized();
        })) {
        state.SkipWithError("no policy applied");
        return;
    }
    for (auto _ : state) {
        {
            CoreLockGuard lock;
            MCEventHandler& queue = *client()->GetEventHandler();
            for (int i = 0; i < kDrainEvents; ++i) queue.OnHistoryEvent(EventsLogBenchEvent(i), 0);
        }
        // From the first batch with events to the last confirmation: the
        // first batch waits for the send interval's tick.
        if (!waitFor([&] { return drain.endNanos.load() != 0; })) {
            state.SkipWithError("the queue did not drain");
            break;
        }
        state.SetIterationTime(static_cast<double>(drain.endNanos - drain.startNanos) / 1e9);
    }
    state.counters["batches"] = static_cast<double>(drain.batches.load());
    state.SetItemsProcessed(state.iterations() * kDrainEvents);
    state.SetLabel("queued events confirmed by the test console, pack " + std::to_string(pack));
}
BENCHMARK(BM_EventsQueueDrainToConsole)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
