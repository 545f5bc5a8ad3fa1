// A 1 GiB log uploaded by a feedback report (its file sender: parts read on
// the disk pool, hashed, one POST at a time) to a sink on loopback, beside
// the same parts posted one after another by the bare HTTP client, in the
// same iteration. Goals: the report's rate at least 0.8 of the bare client's,
// and the peak resident size during the report's upload at most one part
// plus 16 MiB above what the process held before it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "BenchCloudUpload.h"
#include "BenchFolderCore.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "feedback/BaseFeedback.h"
#include "feedback/FeedbackManager.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpOutgoingMessage.h"

namespace {

constexpr uint64_t kFeedbackLogBytes = 1024ull * 1024 * 1024;

// The log as the one file of a report.
class OneLogReport final : public BaseFeedback {
public:
    OneLogReport(std::shared_ptr<RunContext> context, int32_t queue, std::string url, std::string path)
        : BaseFeedback(std::move(context), queue, std::move(url)), path_(std::move(path)) {}
    // The report's content is decided here: the single file whose path the constructor kept.
    void PreparePartOfFeedback() override { AddFile(path_, false); }

private:
    std::string path_;
};

// A line of /proc/self/status ("VmRSS", "VmHWM"), in MiB.
double FeedbackStatusMiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon makes the whole key match, not just the start of a longer one. A line such as
    // "VmRSS:   20480 kB" gives 20.0, as strtod skips the blanks and stops at the unit. A missing
    // key gives -1.
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
    return -1;
}

// The peak resident size starts again from the current one.
void FeedbackResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    // On Linux, writing 5 here sets VmHWM back to the current resident size. The stream is flushed
    // when it closes at the end of the function, so the reset is done by the time the caller goes
    // on.
    clear << "5";
}

// Seconds for the bare client to post the file's parts one after another,
// each read whole first; negative on a failed request.
double FeedbackBarePostSeconds(const std::string& path, const std::string& url, uint64_t partSize) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    bool ok = fd >= 0;
    // Rounded up so that a remainder gets a part of its own; partSize must not be zero. With parts
    // of 100 MiB, 1 GiB makes 11: ten full ones and a last one of 24 MiB.
    const uint64_t parts = (kFeedbackLogBytes + partSize - 1) / partSize;
    for (uint64_t k = 0; ok && k < parts; ++k) {
        const uint64_t length = std::min(partSize, kFeedbackLogBytes - k * partSize);
        ByteVector body;
        body.resize(static_cast<size_t>(length));
        // A short read counts as a failure, just like an error, so a truncated file cannot pass as
        // a fast upload.
        ok = ::pread(fd, body.data(), length, static_cast<off_t>(k * partSize)) == static_cast<ssize_t>(length);
        if (!ok) break;
        // A promise cannot be copied, so it is shared between the posted task and the reply
        // callback, both of which may have to fulfil it.
        auto done = std::make_shared<std::promise<int>>();
        std::future<int> status = done->get_future();
        // Keeps the connection alive after the task that starts it has returned. The reply
        // callback holds this pointer as well, so the connection and its callback could keep each
        // other alive until it is reset below.
        auto held = std::make_shared<std::shared_ptr<HttpClientConnection>>();
        HttpRequest request(HTTP_POST, url + "?part=" + std::to_string(k + 1));
        request.SetBody(std::move(body), CONTENT_TYPE_OCTET_STREAM);
        auto shared = std::make_shared<HttpRequest>(std::move(request));
        SyncMessageThread::Get().PostTask([shared, done, held] {
            *held = HttpClientConnection::SendRequest(
                std::move(*shared),
                [done, held](HttpClientConnection& connection) {
                    done->set_value(connection.result().status);
                    connection.ForceClose();
                },
                false);
            // No connection means no reply callback, so the promise is fulfilled here. Otherwise
            // the wait below would never end; 0 is not 200, so the part counts as failed.
            if (!*held) done->set_value(0);
        });
        // Waiting for the status before the next turn keeps a single request in flight.
        ok = status.get() == 200;
        // The connection is released on the message thread, where it was made, not on this one.
        SyncMessageThread::Get().PostTask([held] { held->reset(); });
    }
    if (fd >= 0) ::close(fd);
    return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1;
}

void BM_FeedbackLogUpload1GiB(benchmark::State& state) {
    benchsupport::FolderScratch scratch("bench_feedback");
    const std::string log = scratch.Root() + "/agent.log";
    benchsupport::CloudUploadWriteSource(log, kFeedbackLogBytes);
    benchsupport::CloudUploadSink sink([](const std::string&) {
        return benchsupport::CloudUploadSink::HttpReply(200, "OK", "", "");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(sink.port()) + "/up";
    CreateDebugOptions();
    SetTaskHost(&SyncMessageThread::Get());
    SetStoragePath(scratch.Storage());
    GetDebugOptions()->SetStorageFolder(scratch.Storage());
    SyncManager::Create();
    if (!SyncManager::syncManager->Init(std::make_shared<SyncConfig>())) {
        state.SkipWithError("the core did not start");
        return;
    }
    while (SyncMessageThread::Get().GetLoopThread() == 0) std::this_thread::yield();
    SyncManager* core = SyncManager::syncManager;
    auto manager = std::make_unique<FeedbackManager>(core);
    // The part size comes from the running core's own settings, read under the core lock, so the
    // bare client cuts the log by the same setting.
    const uint64_t partSize = static_cast<uint64_t>(
        benchsupport::FolderCore::Locked([&] { return core->GetRunContext()->settings->Get<int32_t>(tsid::mc_file_upload_part_size); }));

    double reportSeconds = 0, bareSeconds = 0, growthMiB = 0;
    for (auto _ : state) {
        // The bare upload runs first, so memory it leaves behind is already in the "before"
        // figure. The peak is reset only after that reading, which leaves the report's own growth
        // to be measured.
        const double bare = FeedbackBarePostSeconds(log, url, partSize);
        const double before = FeedbackStatusMiB("VmRSS");
        FeedbackResetPeakRss();
        const auto start = std::chrono::steady_clock::now();
        // Only the last two constructor arguments are passed here; the manager supplies the
        // context and the queue.
        const std::shared_ptr<OneLogReport> report =
            benchsupport::FolderCore::Locked([&] { return manager->Create<OneLogReport>(url, log); });
        for (;;) {
            // The lock is taken just for each look at the state and released during the sleep, so
            // the core can go on working. Polling can add about a millisecond to the measured
            // time.
            const BaseFeedback::State now = benchsupport::FolderCore::Locked([&] { return report->GetState(); });
            if (now == BaseFeedback::State::Done || now == BaseFeedback::State::DoneWithErrors) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The worst iteration is kept, not the average, because the memory goal is an upper limit.
        growthMiB = std::max(growthMiB, FeedbackStatusMiB("VmHWM") - before);
        // Checked before the sums are updated, so a failed pass adds to neither side.
        if (bare < 0 || report->GetState() != BaseFeedback::State::Done) {
            state.SkipWithError(bare < 0 ? "the bare client's post failed" : "the report failed");
            break;
        }
        // Only the report's time becomes the iteration time; the bare client's is used for the
        // counters alone.
        state.SetIterationTime(seconds);
        reportSeconds += seconds;
        bareSeconds += bare;
    }
    // Nothing has been summed if the first pass failed, and the divisions below would then be by
    // zero.
    if (reportSeconds > 0) {
        const double iterations = static_cast<double>(state.iterations());
        const double mib = static_cast<double>(kFeedbackLogBytes) / (1024.0 * 1024.0) * iterations;
        state.SetBytesProcessed(static_cast<int64_t>(kFeedbackLogBytes * state.iterations()));
        state.counters["report_MiBps"] = mib / reportSeconds;
        state.counters["bare_MiBps"] = mib / bareSeconds;
        // Both sides send the same bytes, so the rates compare as the inverse of the times: 2 s
        // bare against 2.5 s for the report gives 0.8, exactly the goal. The goals are printed
        // beside the results and not enforced.
        state.counters["ratio_vs_bare"] = bareSeconds / reportSeconds;
        state.counters["goal_ratio"] = 0.8;
        state.counters["rss_growth_MiB"] = growthMiB;
        state.counters["goal_rss_MiB"] = static_cast<double>(partSize) / (1024.0 * 1024.0) + 16;
    }
    // The manager was built on the core, so it goes first, under the core lock, before the core is
    // shut down and destroyed.
    benchsupport::FolderCore::Locked([&] {
        manager.reset();
        return true;
    });
    core->Shutdown();
    SyncManager::Destroy();
}

}  // namespace

// UseManualTime makes the library take the time set in the loop instead of its own clock, which
// would include the bare upload.
BENCHMARK(BM_FeedbackLogUpload1GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
