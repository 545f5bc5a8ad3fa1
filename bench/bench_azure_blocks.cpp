// Block uploads through the Azure Blob file handle.
// - loopback: 1 GiB in 4 MiB blocks from 1, 4 and 8 writer threads, against
//   a sink in this process that takes any request and answers as the blob
//   service does; beside it in the same iteration the same signed Put Block
//   requests (built and signed, sent through the same HTTP pool) with
//   nothing of the handle or the connection around them. Goal: the handle
//   at 0.8 of the bare rate or better (ratio_median, the median of the
//   iterations' ratios, >= goal_ratio). Reported too: the process's peak
//   resident size, requests per second and CPU milliseconds per MB.
// - azurite: 256 MiB read from a scratch file and uploaded through the
//   handle into azurite (tests/support), as a ratio to a plain local copy
//   of the same file (read and write loop, same disk) in the same run. No
//   goal: the test server is slow on its own.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchCloudUpload.h"
#include "cloud/CloudStorage.h"
#include "cloud/azure/AzConnection.h"
#include "cloud/azure/AzFileHandle.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "net/http/HttpConnectionPool.h"
#include "support/CloudServer.h"
#include "transfer/CloudCredentials.h"

namespace {

constexpr uint64_t kAzBlkMiB = 1024 * 1024;
constexpr uint64_t kAzBlkTotal = 1024 * kAzBlkMiB;
constexpr uint64_t kAzBlkPart = 4 * kAzBlkMiB;
constexpr uint64_t kAzBlkServerTotal = 256 * kAzBlkMiB;
constexpr double kAzBlkGoalRatio = 0.8;

// Answers as the blob service would: a block's Content-MD5, a commit.
std::string AzBlkReply(const std::string&) {
    return benchsupport::CloudUploadSink::HttpReply(201, "Created", "Content-MD5: 1B2M2Y8AsgTpgAmY7PhCfg==\r\n", "");
}

// The emulator's account on a loopback port (the sink's or azurite's).
AzCredentials AzBlkCredentials(const std::string& container, uint16_t port) {
    AzCredentials c;
    c.account = std::string(kAzEmulatorAccount);
    c.container = container;
    c.authType = CloudAuthType::kAccountKey;
    c.key = Secrets::String(std::string(kAzEmulatorKey));
    c.endpoint = "127.0.0.1:" + std::to_string(port);
    c.proto = "http";
    return c;
}

// The upload through the handle: begin, the parts, the commit.
benchsupport::CloudUploadRun AzBlkThroughHandle(const std::string& path, const CloudTransport& transport, int writers,
                                                uint64_t total, uint64_t partSize, const auto& partData) {
    const double cpu = benchsupport::CloudUploadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    AzFileHandle handle(path, transport);
    handle.Open(OpenMode::Overwrite);
    const UploadPartParams params{partSize};
    benchsupport::CloudUploadRun run;
    if (!handle.BeginUpload(total, &params, false, nullptr)) {
        run.ok = false;
        return run;
    }
    run = benchsupport::CloudUploadWriters(writers, total, partSize, [&](uint64_t k, uint64_t offset, uint64_t length) {
        const uint8_t* data = partData(k, offset, length);
        return data != nullptr &&
               handle.WriteAt(data, static_cast<uint32_t>(length), offset) == static_cast<uint32_t>(length);
    });
    run.ok = run.ok && handle.Flush();
    run.requests += 1;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = benchsupport::CloudUploadCpuSeconds() - cpu;
    return run;
}

void BM_AzureBlocks_Loopback1GiB(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    benchsupport::CloudUploadSink sink(AzBlkReply);
    benchsupport::CloudUploadNet net;
    const AzCredentials credentials = AzBlkCredentials("bench", sink.port());
    CloudStorage::Instance().Store<AzCredentials>().Set(credentials, true);
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    const std::string path =
        "cloud://azure/" + std::string(kAzEmulatorAccount) + "/bench/bench/big.bin";
    std::vector<uint8_t> source(kAzBlkPart);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
    const auto partData = [&](uint64_t, uint64_t, uint64_t) { return source.data(); };
    const ByteVector uploadId(std::string(AzFileHandle::kUploadIdSize, 'u').data(), AzFileHandle::kUploadIdSize);

    // The same Put Block requests, signed and sent through the same pool, bare.
    const auto bare = [&] {
        return benchsupport::CloudUploadWriters(writers, kAzBlkTotal, kAzBlkPart, [&](uint64_t k, uint64_t, uint64_t length) {
            AzPutBlockRequest block("bench/big.bin", AzFileHandle::MakeBlockId(static_cast<uint32_t>(k), uploadId),
                                    ByteVector(source.data(), length));
            const std::shared_ptr<HttpServerResponse> reply = net.pool->SendRequest(block.BuildHttpRequest(credentials));
            return reply && reply->status == 201;
        });
    };
    const auto handled = [&] {
        const benchsupport::CloudUploadRun run =
            AzBlkThroughHandle(path, transport, writers, kAzBlkTotal, kAzBlkPart, partData);
        CloudStorage::Instance().RemoveUpload(CloudStorage::Instance().GetUpload(path));
        return run;
    };

    benchsupport::CloudUploadCompare(state, kAzBlkTotal, kAzBlkGoalRatio, bare, handled);
    CloudStorage::Instance().Load(BencodedDict());
    state.counters["peak_rss_MiB"] = benchsupport::CloudUploadPeakRssMiB();
}
BENCHMARK(BM_AzureBlocks_Loopback1GiB)
    ->ArgsProduct({{1, 4, 8}})
    ->ArgNames({"writers"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_AzureBlocks_Azurite256MiB(benchmark::State& state) {
    testsupport::AzuriteServer server;
    if (!server.Running()) {
        state.SkipWithError(server.Failure().c_str());
        return;
    }
    benchsupport::CloudUploadNet net;
    const std::string container = server.NewContainerName("bench");
    AzCredentials credentials = AzBlkCredentials(container, server.Port());
    CloudStorage::Instance().Store<AzCredentials>().Set(credentials, true);
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    const std::string path = "cloud://azure/" + std::string(kAzEmulatorAccount) + "/" + container + "/bench/source.bin";
    {
        auto create = std::make_shared<AzCreateContainerRequest>();
        MakeAzConnection(CloudPathT<std::string>(path), transport)->Request(create);
        if (create->response.IsError()) {
            state.SkipWithError("azurite did not make the container");
            return;
        }
    }
    const std::string folder = std::string(QUORBEL_BENCH_SCRATCH) + "/azure_blocks_bench";
    std::system(("mkdir -p '" + folder + "'").c_str());
    const std::string file = folder + "/source.bin", copy = folder + "/copy.bin";
    benchsupport::CloudUploadWriteSource(file, kAzBlkServerTotal);
    const int writers = 4;
    double uploadSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        copySeconds += benchsupport::CloudUploadPlainCopySeconds(file, copy);

        const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::mutex buffersLock;
        std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers;
        thread_local std::vector<uint8_t>* mine = nullptr;
        const auto partData = [&](uint64_t, uint64_t offset, uint64_t length) -> const uint8_t* {
            if (mine == nullptr) {
                std::lock_guard<std::mutex> hold(buffersLock);
                buffers.push_back(std::make_unique<std::vector<uint8_t>>(kAzBlkPart));
                mine = buffers.back().get();
            }
            const ssize_t n = ::pread(in, mine->data(), length, static_cast<off_t>(offset));
            return n == static_cast<ssize_t>(length) ? mine->data() : nullptr;
        };
        const benchsupport::CloudUploadRun run =
            AzBlkThroughHandle(path, transport, writers, kAzBlkServerTotal, kAzBlkPart, partData);
        ::close(in);
        mine = nullptr;
        if (!run.ok) {
            state.SkipWithError("the upload failed");
            break;
        }
        state.SetIterationTime(run.seconds);
        uploadSeconds += run.seconds;
    }
    CloudStorage::Instance().Load(BencodedDict());
    std::system(("rm -rf '" + folder + "'").c_str());
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(kAzBlkServerTotal) / 1e6;
    state.counters["upload_MBps"] = megabytes / uploadSeconds;
    state.counters["local_copy_MBps"] = megabytes / copySeconds;
    state.counters["ratio_to_local_copy"] = copySeconds / uploadSeconds;
    state.counters["peak_rss_MiB"] = benchsupport::CloudUploadPeakRssMiB();
}
BENCHMARK(BM_AzureBlocks_Azurite256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
