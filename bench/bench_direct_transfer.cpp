// 10,000 files of 50 KiB from one folder to another in one process: each
// folder with its database, files controller and transfer on the running
// core, their streams joined in process. B already holds A's tree; timed is
// the download itself, from the moment B's record of A may download until
// every file is in place. Side by side in the same run: by version 3 direct
// transfer (all files over one shared stream), and by the piece engine with
// direct transfers off ("direct_torrent_enabled" false). Counter: files per
// second. Goal: direct transfer at least 3 times the piece engine's files
// per second.
//
// QUORBEL_BENCH_DT_FILES names another number of files.
//
// Direct transfer, 10,000 files, four alternated runs each on a shared
// 15-core machine at load 6-7: 6.5k-7.4k files/s (median 6.7k) while each
// download's end ran the peer's queue at once; 7.2k-7.9k (median 7.4k) once
// the ends of a core-thread turn share one run.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "logging/DebugOptions.h"
#include "core/transfer/TwoFolderTransfers.h"

namespace bench_direct_transfer {

constexpr size_t kDirectFileSize = 50 * 1024;
constexpr const char* kFolder = "many";

size_t FileCount() {
    const char* text = std::getenv("QUORBEL_BENCH_DT_FILES");
    const long count = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return count > 0 ? size_t(count) : 10000;
}

std::string Name(size_t index) {
    std::string digits = std::to_string(index);
    if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
    return "f" + digits;
}

// Every file differs (the same content would be found locally instead of
// downloaded): a window of one random block, its place and first bytes set
// by the file's index.
std::string Content(size_t index) {
    static const std::string block = [] {
        std::mt19937_64 random(17);
        std::string bytes(kDirectFileSize + 8192, '\0');
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const uint64_t word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        return bytes;
    }();
    std::string content = block.substr(index % 8192, kDirectFileSize);
    const uint64_t stamp = index;
    std::memcpy(content.data(), &stamp, sizeof(stamp));
    return content;
}

// The two folders of the test fixture, driven by hand.
class Pair final : public twofolders::TwoFolderTransfers {
public:
    void TestBody() override {}
    void Open(bool direct) {
        // The agent reads its settings before the core starts; the debug
        // log is off: the measure is not of it.
        defaults_.emplace(twofolders::kTransferDefaults);
        CreateDebugOptions();
        logMask_ = GetDebugOptions()->logMask.load();
        GetDebugOptions()->logMask.store(0);
        SetUp();
        const size_t count = FileCount();
        for (size_t i = 0; i < count; ++i) WriteIn(a_, std::string(kFolder) + "/" + Name(i), Content(i));
        StartBoth([direct](TransferSettings& settings) {
            settings.Set<bool>(tsid::direct_torrent_enabled, direct);
        });
    }
    void Close() {
        TearDown();
        defaults_.reset();
        GetDebugOptions()->logMask.store(logMask_);
    }
    // Seconds from B's record of A being allowed to download until every
    // file is in place; 0 on failure.
    double Transfer() {
        if (::testing::Test::HasFatalFailure()) return 0;
        // B holds A's tree and what A holds before anything downloads.
        OnCore([&] {
            for (twofolders::Agent* agent : {&a_, &b_}) agent->peer->CreateAvailability(*agent->fc);
        });
        Merge(b_, std::chrono::minutes(10));
        if (::testing::Test::HasFatalFailure()) return 0;
        const auto start = std::chrono::steady_clock::now();
        OnCore([&] {
            uint16_t port = 4000;
            for (twofolders::Agent* agent : {&a_, &b_}) {
                agent->t->canProcess = true;
                agent->peer->UpdateEndpoint(SockAddr::Parse("127.0.0.1:" + std::to_string(++port)), TCP,
                                            twofolders::kAgentVersion, ByteVector(), kPeerPlain);
            }
        });
        auto lastLook = start;
        const bool done = WaitInRealTime(
            [&] {
                // A listing of the folder now and then, not at every turn.
                const auto now = std::chrono::steady_clock::now();
                if (now - lastLook < std::chrono::milliseconds(20)) return false;
                lastLook = now;
                return InPlace() == FileCount();
            },
            std::chrono::minutes(10));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return done ? seconds : 0;
    }
    bool Intact() {
        for (size_t i = 0; i < FileCount(); ++i)
            if (testsupport::ReadFile(b_.folder + "/" + kFolder + "/" + Name(i)) != Content(i)) return false;
        return true;
    }

private:
    // B's files of their full size under their own names.
    size_t InPlace() {
        static const std::unordered_set<std::string> names = [] {
            std::unordered_set<std::string> all;
            for (size_t i = 0; i < FileCount(); ++i) all.insert(Name(i));
            return all;
        }();
        const std::string folder = b_.folder + "/" + kFolder;
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return 0;
        size_t count = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (!names.count(entry->d_name)) continue;
            struct stat info {};
            if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && size_t(info.st_size) == kDirectFileSize) ++count;
        }
        ::closedir(dir);
        return count;
    }

    std::optional<twofolders::GlobalDefaults> defaults_;
    uint32_t logMask_ = 0;
    // Newest capture: takes the lines, keeps none of them.
    LineCapture quiet_{0};
};

void BM_TwoFoldersManySmallFiles(benchmark::State& state) {
    const bool direct = state.range(0) != 0;
    const size_t count = FileCount();
    double total = 0;
    for (auto _ : state) {
        Pair pair;
        pair.Open(direct);
        const double seconds = pair.Transfer();
        const bool intact = seconds > 0 && pair.Intact();
        pair.Close();
        if (!intact) {
            state.SkipWithError("the files did not all arrive whole");
            break;
        }
        total += seconds;
        state.SetIterationTime(seconds);
    }
    if (total > 0) state.counters["files_per_s"] = double(count) * double(state.iterations()) / total;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * kDirectFileSize));
}
BENCHMARK(BM_TwoFoldersManySmallFiles)
    ->ArgName("direct")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace bench_direct_transfer
