// Uploads through the Google Storage file handle.
// - loopback: 1 GiB as a multipart upload in 8 MiB parts from 1 and 4
//   writer threads, against a sink in this process that takes any request
//   and answers as the service does (the bucket's virtual host gs.test
//   named on loopback, plain HTTP); beside it in the same iteration the same
//   signed Upload Part requests (built and signed with the payload's
//   SHA-256, sent through the same HTTP pool) with nothing of the handle or
//   the connection around them. Goal: the handle at 0.8 of the bare rate or
//   better (ratio_median, the median of the iterations' ratios, >=
//   goal_ratio). Reported too: requests per second and CPU milliseconds per
//   MB (this process, sink included, both sides alike).
// - s3rver: 256 MiB read from a scratch file and uploaded through the
//   handle into s3rver behind the front in its Google Storage mode (TLS at
//   gs.test, tests/support), as a ratio to a plain local copy of the same
//   file (read and write loop, same disk) in the same run. No goal: the
//   test server is slow on its own.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchCloudUpload.h"
#include "cloud/CloudStorage.h"
#include "cloud/gs/GSFileHandle.h"
#include "cloud/gs/requests/GSMultipartRequests.h"
#include "net/http/HttpConnectionPool.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"
#include "core/transfer/CloudCredentials.h"

namespace {

constexpr uint64_t kGSUpMiB = 1024 * 1024;
constexpr uint64_t kGSUpTotal = 1024 * kGSUpMiB;
constexpr uint64_t kGSUpPart = 8 * kGSUpMiB;
constexpr uint64_t kGSUpServerTotal = 256 * kGSUpMiB;
constexpr double kGSUpGoalRatio = 0.8;

GSCredentials GSUpCredentials(const std::string& bucket, const std::string& endpoint, const std::string& proto) {
    GSCredentials c;
    c.bucket = bucket;
    c.project = testsupport::CloudServer::kGsProject;
    c.endpoint = endpoint;
    c.proto = proto;
    c.authType = CloudAuthType::kAccessKey;
    c.accessId = Secrets::String(testsupport::CloudServer::kGsAccessId);
    c.accessSecret = Secrets::String(testsupport::CloudServer::kGsSecret);
    return c;
}

std::string GSUpPath(const std::string& bucket, const std::string& name) {
    return std::string("cloud://gs/") + testsupport::CloudServer::kGsProject + "/" + bucket + "/" + name;
}

void BM_GSUpload_Loopback1GiB(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    testsupport::ScopedLoopbackNames names({testsupport::CloudServer::kGsHost});
    benchsupport::CloudUploadSink sink(benchsupport::CloudUploadSink::MultipartReply);
    benchsupport::CloudUploadNet net(names.resolver());
    const GSCredentials credentials =
        GSUpCredentials("bench", std::string(testsupport::CloudServer::kGsHost) + ":" + std::to_string(sink.port()),
                        "http");
    CloudStorage::Instance().Store<GSCredentials>().Set(credentials, true);
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    const std::string path = GSUpPath("bench", "bench/big.bin");
    std::vector<uint8_t> source(kGSUpPart);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
    const auto partData = [&](uint64_t, uint64_t, uint64_t) { return source.data(); };

    // The same Upload Part requests, signed and sent through the same pool, bare.
    const auto bare = [&] {
        const auto send = [&](uint64_t k, uint64_t, uint64_t length) {
            GSUploadPartRequest part("bench/big.bin", static_cast<int32_t>(k), "bench-upload",
                                     ByteVector(source.data(), length));
            const std::shared_ptr<HttpServerResponse> reply = net.pool->SendRequest(part.BuildHttpRequest(credentials));
            return reply && reply->status == 200;
        };
        return benchsupport::CloudUploadWriters(writers, kGSUpTotal, kGSUpPart, send);
    };
    const auto handled = [&] {
        // Initiate and complete around the parts.
        const benchsupport::CloudUploadRun run = benchsupport::CloudUploadThroughHandle<GSFileHandle>(
            path, transport, writers, kGSUpTotal, kGSUpPart, 2, partData);
        CloudStorage::Instance().RemoveUpload(CloudStorage::Instance().GetUpload(path));
        return run;
    };

    benchsupport::CloudUploadCompare(state, kGSUpTotal, kGSUpGoalRatio, bare, handled);
    CloudStorage::Instance().Load(BencodedDict());
    state.counters["peak_rss_MiB"] = benchsupport::CloudUploadPeakRssMiB();
}
BENCHMARK(BM_GSUpload_Loopback1GiB)
    ->ArgsProduct({{1, 4}})
    ->ArgNames({"writers"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_GSUpload_S3rver256MiB(benchmark::State& state) {
    testsupport::CloudServer server(testsupport::CloudServer::Mode::Gs);
    if (!server.Running()) {
        state.SkipWithError(server.Failure().c_str());
        return;
    }
    const std::string bucket = server.NewBucket("bench");
    testsupport::ScopedLoopbackNames names({testsupport::CloudServer::kGsHost});
    testsupport::ScopedTrustedCA trust(server.CaFile());
    if (bucket.empty() || !trust.loaded()) {
        state.SkipWithError("no bucket or no CA of the front");
        return;
    }
    benchsupport::CloudUploadNet net(names.resolver());
    CloudStorage::Instance().Store<GSCredentials>().Set(GSUpCredentials(bucket, server.Endpoint(), "https"), true);
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    benchsupport::CloudUploadFromFile<GSFileHandle>(state, "gs_upload_bench", GSUpPath(bucket, "bench/source.bin"),
                                                    transport, kGSUpServerTotal, kGSUpPart, 2);
    CloudStorage::Instance().Load(BencodedDict());
}
BENCHMARK(BM_GSUpload_S3rver256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
