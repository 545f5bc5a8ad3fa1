// A folder's events log on the real core: 50,000 history events reported,
// written with history_log_size 1 MiB (about ten rotations), every file then
// archived, and every line counted back from the archives: none may be lost.
// The baseline beside it appends the same formatted lines to one file with
// plain writes, nothing rotated or zipped.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolderCore.h"
#include "core/CoreLock.h"
#include "core/FileSync.h"
#include "core/SettingsFile.h"
#include "core/SyncConfig/SyncConfig.h"
#include "core/SyncMessageThread.h"
#include "core/settings/GlobalSettings.h"
#include "core/settings/GlobalSettingsValues.h"
#include "fs/posix/LocalFS.h"
#include "jqv/HistoryReporter.h"
#include "jqv/TransferEventHandler.h"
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

}  // namespace
