// Uploads through the S3 file handle.
// - loopback: 1 GiB as a multipart upload in 5 MiB and 64 MiB parts from 1
//   and 4 writer threads, against a sink in this process that takes any
//   request and answers as S3 does; beside it in the same iteration the
//   same signed part PUTs (request built and signed, sent through the same
//   HTTP pool) with nothing of the handle or the connection around them.
//   Goal: the handle at 0.8 of the bare rate or better (ratio_median, the
//   median of the iterations' ratios, >= goal_ratio). Reported too:
//   requests per second and CPU milliseconds per MB (this process, sink
//   included, both sides alike).
// - s3rver: 256 MiB read from a scratch file and uploaded through the
//   handle into s3rver behind the verifying front (tests/support), as a
//   ratio to a plain local copy of the same file (read and write loop, same
//   disk) in the same run. No goal: the test server is slow on its own.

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
#include "cloud/s3/S3FileHandle.h"
#include "cloud/s3/requests/S3PartRequests.h"
#include "net/http/HttpConnectionPool.h"
#include "support/CloudServer.h"
#include "core/transfer/CloudCredentials.h"

namespace {

constexpr uint64_t kS3UpMiB = 1024 * 1024;
constexpr uint64_t kS3UpTotal = 1024 * kS3UpMiB;
constexpr uint64_t kS3UpServerTotal = 256 * kS3UpMiB;
constexpr uint64_t kS3UpServerPart = 16 * kS3UpMiB;
constexpr double kS3UpGoalRatio = 0.8;

S3Credentials S3UpCredentials(const std::string& bucket, const std::string& endpoint, const char* id,
                              const char* secret) {
    S3Credentials c;
    c.bucket = bucket;
    c.region = "us-east-1";
    c.endpoint = endpoint;
    c.proto = "http";
    c.authType = CloudAuthType::kAccessKey;
    c.accessId = Secrets::String(id);
    c.accessSecret = Secrets::String(secret);
    return c;
}

void BM_S3Upload_Loopback1GiB(benchmark::State& state) {
    const uint64_t partSize = static_cast<uint64_t>(state.range(0)) * kS3UpMiB;
    const int writers = static_cast<int>(state.range(1));
    benchsupport::CloudUploadSink sink(benchsupport::CloudUploadSink::MultipartReply);
    benchsupport::CloudUploadNet net;
    const S3Credentials credentials =
        S3UpCredentials("bench", "127.0.0.1:" + std::to_string(sink.port()), "AKIAIOSFODNN7EXAMPLE",
                        "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    CloudStorage::Instance().Store<S3Credentials>().Set(credentials, true);
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    std::vector<uint8_t> source(partSize);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
    const auto partData = [&](uint64_t, uint64_t, uint64_t) { return source.data(); };

    // The same part PUTs, signed and sent through the same pool, bare.
    const auto bare = [&] {
        return benchsupport::CloudUploadWriters(writers, kS3UpTotal, partSize, [&](uint64_t k, uint64_t, uint64_t length) {
            S3UploadPartRequest part("bench/big.bin", static_cast<int32_t>(k), "bench-upload",
                                     ByteVector(source.data(), length));
            const std::shared_ptr<HttpServerResponse> reply = net.pool->SendRequest(part.BuildHttpRequest(credentials));
            return reply && reply->status == 200;
        });
    };
    const auto handled = [&] {
        // Initiate and complete around the parts.
        return benchsupport::CloudUploadThroughHandle<S3FileHandle>("cloud://s3/us-east-1/bench/bench/big.bin",
                                                                    transport, writers, kS3UpTotal, partSize, 2,
                                                                    partData);
    };

    benchsupport::CloudUploadCompare(state, kS3UpTotal, kS3UpGoalRatio, bare, handled);
    CloudStorage::Instance().Load(BencodedDict());
}
BENCHMARK(BM_S3Upload_Loopback1GiB)
    ->ArgsProduct({{5, 64}, {1, 4}})
    ->ArgNames({"part_MiB", "writers"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_S3Upload_S3rver256MiB(benchmark::State& state) {
    testsupport::CloudServer server;
    if (!server.Running()) {
        state.SkipWithError(server.Failure().c_str());
        return;
    }
    const std::string bucket = server.NewBucket("bench");
    benchsupport::CloudUploadNet net;
    CloudStorage::Instance().Store<S3Credentials>().Set(
        S3UpCredentials(bucket, server.Endpoint(), testsupport::CloudServer::kKeyId,
                        testsupport::CloudServer::kSecret),
        true);
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    benchsupport::CloudUploadFromFile<S3FileHandle>(state, "s3_upload_bench",
                                                    "cloud://s3/us-east-1/" + bucket + "/bench/source.bin", transport,
                                                    kS3UpServerTotal, kS3UpServerPart, 2);
    CloudStorage::Instance().Load(BencodedDict());
}
BENCHMARK(BM_S3Upload_S3rver256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
