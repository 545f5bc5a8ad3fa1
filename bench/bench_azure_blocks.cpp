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
#include "core/transfer/CloudCredentials.h"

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
            // The commit after the parts.
            benchsupport::CloudUploadThroughHandle<AzFileHandle>(path, transport, writers, kAzBlkTotal, kAzBlkPart, 1,
                                                                 partData);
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
    benchsupport::CloudUploadFromFile<AzFileHandle>(state, "azure_blocks_bench", path, transport, kAzBlkServerTotal,
                                                    kAzBlkPart, 1);
    CloudStorage::Instance().Load(BencodedDict());
}
BENCHMARK(BM_AzureBlocks_Azurite256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
