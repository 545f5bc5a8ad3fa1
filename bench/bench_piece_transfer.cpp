// 256 MiB from one folder's torrent to another's in one process: requested,
// served from disk, written, hashed and moved into place over an in-process
// stream. Beside it, the single-thread baseline that reads the source,
// SHA-1-hashes each piece and writes the copy. Goal: the transfer at least
// as fast as the baseline (I/O, hashing and transfer overlap). Counters:
// requests per MiB, the largest chunk asked for, and the most aligned
// buffer memory (both folders' pieces and chunks, sampled each
// millisecond) the transfer held, beside the baseline's one piece buffer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/Sha1.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/SyncTypes.h"
#include "torrent/PeerConnData.h"
#include "torrent/folder/RealFolderPairFixture.h"

namespace bench_piece_transfer {

constexpr size_t kPieceTransferFileSize = size_t{256} << 20;
// The piece size a 256 MiB file gets by default.
constexpr size_t kBaselinePiece = size_t{256} << 10;

std::string RandomData(size_t size) {
    std::mt19937_64 random(11);
    std::string data(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        std::memcpy(data.data() + i, &word, 8);
    }
    return data;
}

const std::string& Data() {
    static const std::string data = RandomData(kPieceTransferFileSize);
    return data;
}

// The two folders of the test fixture, driven by hand.
class Pair final : public real_folder_pair::RealFolderPairTest {
public:
    void TestBody() override {}
    void Open() {
        // The agent reads its settings file before the core starts: the disk
        // cache and the buffer pool get their default size, not none.
        cacheLimit_ = g_coreSettings.diskio_cache_limit;
        CreateDebugOptions();
        logMask_ = GetDebugOptions()->logMask.load();
        g_coreSettings.diskio_cache_limit = GetSettingEntry(FindSettingId("diskio_cache_limit"))->defaultValue.number;
        SetUp();
    }
    void Close() {
        TearDown();
        g_coreSettings.diskio_cache_limit = cacheLimit_;
        GetDebugOptions()->logMask.store(logMask_);
    }
    // Seconds from the connection to B's file in place; 0 on failure.
    double Transfer() {
        // Only the lines logged always (the fixture turns every debug line
        // on): the measure is not of the debug log.
        LineCapture quiet(0);
        GetDebugOptions()->logMask.store(0);
        Prepare(Data(), std::string(), false);
        if (b_.torrent == nullptr || ::testing::Test::HasFatalFailure()) return 0;
        auto requests = std::make_shared<std::atomic<uint64_t>>(0);
        auto chunk = std::make_shared<std::atomic<uint64_t>>(0);
        // A answers each request with a 13-byte piece head written alone.
        tamperA_ = [requests, chunk](std::vector<uint8_t>& bytes) {
            if (bytes.size() != 13 || bytes[4] != PeerConnData::QS_PIECE) return;
            requests->fetch_add(1, std::memory_order_relaxed);
            const uint64_t length =
                (uint64_t{bytes[0]} << 24 | uint64_t{bytes[1]} << 16 | uint64_t{bytes[2]} << 8 | bytes[3]) - 9;
            if (length > chunk->load(std::memory_order_relaxed)) chunk->store(length, std::memory_order_relaxed);
        };
        const auto start = std::chrono::steady_clock::now();
        const uint64_t buffersBefore = AlignedBufPool::LiveBytes();
        uint64_t buffersMost = buffersBefore;
        Connect();
        const int64_t base = g_testSteadySeconds.load();
        bool done = false;
        while (std::chrono::steady_clock::now() - start < std::chrono::minutes(5)) {
            buffersMost = std::max(buffersMost, AlignedBufPool::LiveBytes());
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The core's clock follows the real one: rates are measured per second.
            if (base + int64_t(t) != g_testSteadySeconds.load()) {
                g_testSteadySeconds.store(base + int64_t(t));
                SyncMessageThread::Get().Wake();
            }
            if (Locked([&] { return b_.torrent->IsDeleted(); }) && !PartialLeft()) {
                done = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        requests_ = requests->load();
        chunk_ = chunk->load();
        buffers_ = buffersMost - buffersBefore;
        return done ? seconds : 0;
    }
    bool Intact() { return testsupport::ReadFile(b_.folder + "/file.bin") == Data(); }

    uint64_t requests_ = 0;
    uint64_t chunk_ = 0;
    uint64_t buffers_ = 0;

private:
    int64_t cacheLimit_ = 0;
    uint32_t logMask_ = 0;
};

void BM_TwoTorrentsInProcess(benchmark::State& state) {
    Data();
    for (auto _ : state) {
        Pair pair;
        pair.Open();
        const double seconds = pair.Transfer();
        const bool intact = seconds > 0 && pair.Intact();
        state.counters["requests_per_MiB"] = double(pair.requests_) / double(kPieceTransferFileSize >> 20);
        state.counters["chunk_size"] = double(pair.chunk_);
        state.counters["buffers_MiB"] = double(pair.buffers_) / double(1 << 20);
        pair.Close();
        if (!intact) {
            state.SkipWithError("the file did not arrive whole");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPieceTransferFileSize));
}
BENCHMARK(BM_TwoTorrentsInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Reads the source, hashes each piece with SHA-1 and writes the copy, one
// piece at a time on one thread.
void BM_SingleThreadCopyBaseline(benchmark::State& state) {
    testsupport::TempDir dir("bench_piece_copy_");
    const std::string source = dir / "source.bin";
    const std::string target = dir / "copy.bin";
    if (!testsupport::WriteFile(source, Data())) {
        state.SkipWithError("no source");
        return;
    }
    std::vector<uint8_t> buffer(kBaselinePiece);
    uint8_t digest[Sha1::kDigestSize];
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int in = ::open(source.c_str(), O_RDONLY);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        bool ok = in >= 0 && out >= 0;
        for (size_t done = 0; ok && done < kPieceTransferFileSize;) {
            const ssize_t got = ::read(in, buffer.data(), buffer.size());
            if (got <= 0) {
                ok = false;
                break;
            }
            Sha1 hash;
            hash.Update(buffer.data(), size_t(got));
            hash.Final(digest, sizeof(digest));
            benchmark::DoNotOptimize(digest);
            ok = ::write(out, buffer.data(), size_t(got)) == got;
            done += size_t(got);
        }
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        state.counters["buffers_MiB"] = double(buffer.size()) / double(1 << 20);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("copy failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPieceTransferFileSize));
}
BENCHMARK(BM_SingleThreadCopyBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace bench_piece_transfer
