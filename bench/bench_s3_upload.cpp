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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudStorage.h"
#include "cloud/s3/S3FileHandle.h"
#include "cloud/s3/requests/S3PartRequests.h"
#include "core/settings/GlobalSettingsValues.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "net/Network.h"
#include "net/QuietCoreLink.h"
#include "net/http/HttpConnectionPool.h"
#include "net/util/InterfaceBindings.h"
#include "support/CloudServer.h"
#include "transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint64_t kS3UpMiB = 1024 * 1024;
constexpr uint64_t kS3UpTotal = 1024 * kS3UpMiB;
constexpr uint64_t kS3UpServerTotal = 256 * kS3UpMiB;
constexpr uint64_t kS3UpServerPart = 16 * kS3UpMiB;
constexpr double kS3UpGoalRatio = 0.8;

class S3UpLink : public QuietCoreLink {
public:
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<TransferSettings> GetRootSettings() override { return settings; }
};

// The network up with its pool (8 requests at once), like the agent's.
class S3UpNet {
public:
    S3UpNet() {
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        settings_->Set<int>(tsid::disk_worker_pool_size, 4);
        link_.settings = settings_;
        g_coreSettings.net_disable_incoming_ipv6 = 1;
        Net::SetCoreLink(&link_);
        InterfaceBindings::Init("", "");
        Net::Start(settings_);
        auto context = std::make_shared<HttpPoolContext>();
        context->settings = settings_;
        pool = std::make_unique<HttpConnectionPool>(context);
        CoreWallNow.store(Timestamp::Now().seconds);
    }
    ~S3UpNet() {
        pool.reset();
        Net::Stop();
        InterfaceBindings::Reset();
        Net::SetCoreLink(nullptr);
    }
    std::unique_ptr<HttpConnectionPool> pool;

private:
    std::shared_ptr<TransferSettings> settings_;
    S3UpLink link_;
};

// Takes every request on loopback, drops its body and answers as S3 would:
// an upload id, a part's ETag, a completion.
class S3UpSink {
public:
    S3UpSink() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listen_, 64) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~S3UpSink() {
        stopped_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_);
        std::lock_guard<std::mutex> hold(lock_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        for (std::thread& t : threads_) t.join();
    }
    uint16_t port() const { return port_; }
    uint64_t requests() const { return requests_.load(); }

private:
    void Accept() {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopped_) return;
                continue;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::lock_guard<std::mutex> hold(lock_);
            open_.push_back(fd);
            threads_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    static uint64_t ContentLength(const std::string& head) {
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            if (head.size() > at + 17 && strncasecmp(head.c_str() + at + 2, "content-length:", 15) == 0)
                return std::strtoull(head.c_str() + at + 17, nullptr, 10);
        }
        return 0;
    }
    static std::string Reply(const std::string& head) {
        const std::string line = head.substr(0, head.find("\r\n"));
        std::string body;
        std::string extra;
        if (line.rfind("POST", 0) == 0 && line.find("?uploads") != std::string::npos) {
            body = "<InitiateMultipartUploadResult><UploadId>bench-upload</UploadId></InitiateMultipartUploadResult>";
        } else if (line.rfind("POST", 0) == 0) {
            body = "<CompleteMultipartUploadResult><Key>k</Key><ETag>\"e\"</ETag></CompleteMultipartUploadResult>";
        } else {
            extra = "ETag: \"0123456789abcdef0123456789abcdef\"\r\n";
        }
        return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    void Serve(int fd) {
        std::vector<char> chunk(1 << 20);
        std::string buffer;
        for (;;) {
            size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
                if (n <= 0) return;
                buffer.append(chunk.data(), static_cast<size_t>(n));
            }
            const std::string head = buffer.substr(0, end + 4);
            uint64_t left = ContentLength(head);
            const uint64_t already = std::min<uint64_t>(left, buffer.size() - end - 4);
            buffer.erase(0, end + 4 + already);
            left -= already;
            while (left > 0) {
                const ssize_t n = ::recv(fd, chunk.data(), std::min<uint64_t>(chunk.size(), left), 0);
                if (n <= 0) return;
                left -= static_cast<uint64_t>(n);
            }
            ++requests_;
            const std::string reply = Reply(head);
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
        }
    }

    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> requests_{0};
    std::mutex lock_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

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

double S3UpCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct S3UpRun {
    double seconds = 0;
    double cpu = 0;
    uint64_t requests = 0;
    bool ok = true;
};

// Parts 1 .. ceil(total / part) taken by the writers in turn.
template <class Work>
S3UpRun S3UpWriters(int writers, uint64_t total, uint64_t partSize, Work&& work) {
    std::atomic<uint64_t> next{1};
    std::atomic<bool> ok{true};
    const uint64_t parts = (total + partSize - 1) / partSize;
    const double cpu = S3UpCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&] {
            for (uint64_t k; (k = next++) <= parts;) {
                const uint64_t offset = (k - 1) * partSize;
                if (!work(k, offset, std::min(partSize, total - offset))) ok = false;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    S3UpRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = S3UpCpuSeconds() - cpu;
    run.requests = parts;
    run.ok = ok;
    return run;
}

// The upload through the handle: begin, the parts, the completion.
S3UpRun S3UpThroughHandle(const std::string& path, const CloudTransport& transport, int writers, uint64_t total,
                          uint64_t partSize, const auto& partData) {
    const double cpu = S3UpCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    S3FileHandle handle(path, transport);
    handle.Open(OpenMode::Overwrite);
    const UploadPartParams params{partSize};
    S3UpRun run;
    if (!handle.BeginUpload(total, &params, false, nullptr)) {
        run.ok = false;
        return run;
    }
    run = S3UpWriters(writers, total, partSize, [&](uint64_t k, uint64_t offset, uint64_t length) {
        const uint8_t* data = partData(k, offset, length);
        return data != nullptr &&
               handle.WriteAt(data, static_cast<uint32_t>(length), offset) == static_cast<uint32_t>(length);
    });
    run.ok = run.ok && handle.Flush();
    run.requests += 2;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = S3UpCpuSeconds() - cpu;
    return run;
}

void BM_S3Upload_Loopback1GiB(benchmark::State& state) {
    const uint64_t partSize = static_cast<uint64_t>(state.range(0)) * kS3UpMiB;
    const int writers = static_cast<int>(state.range(1));
    S3UpSink sink;
    S3UpNet net;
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
        return S3UpWriters(writers, kS3UpTotal, partSize, [&](uint64_t k, uint64_t, uint64_t length) {
            S3UploadPartRequest part("bench/big.bin", static_cast<int32_t>(k), "bench-upload",
                                     ByteVector(source.data(), length));
            const std::shared_ptr<HttpServerResponse> reply = net.pool->SendRequest(part.BuildHttpRequest(credentials));
            return reply && reply->status == 200;
        });
    };
    const auto handled = [&] {
        return S3UpThroughHandle("cloud://s3/us-east-1/bench/bench/big.bin", transport, writers, kS3UpTotal, partSize,
                                 partData);
    };

    double handleSeconds = 0, bareSeconds = 0, handleCpu = 0, bareCpu = 0;
    uint64_t handleRequests = 0;
    std::vector<double> ratios;
    bool bareFirst = true;
    for (auto _ : state) {
        S3UpRun h, b;
        if (bareFirst) {
            b = bare();
            h = handled();
        } else {
            h = handled();
            b = bare();
        }
        bareFirst = !bareFirst;
        if (!h.ok || !b.ok) {
            state.SkipWithError("an upload failed");
            break;
        }
        state.SetIterationTime(h.seconds);
        handleSeconds += h.seconds;
        bareSeconds += b.seconds;
        handleCpu += h.cpu;
        bareCpu += b.cpu;
        handleRequests += h.requests;
        ratios.push_back(b.seconds / h.seconds);
    }
    CloudStorage::Instance().Load(BencodedDict());
    std::sort(ratios.begin(), ratios.end());
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(kS3UpTotal) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kS3UpTotal));
    state.counters["handle_MBps"] = megabytes / handleSeconds;
    state.counters["bare_MBps"] = megabytes / bareSeconds;
    state.counters["requests_per_s"] = static_cast<double>(handleRequests) / handleSeconds;
    state.counters["cpu_ms_per_MB"] = handleCpu * 1000 / megabytes;
    state.counters["bare_cpu_ms_per_MB"] = bareCpu * 1000 / megabytes;
    state.counters["ratio_baseline"] = bareSeconds / handleSeconds;
    state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["goal_ratio"] = kS3UpGoalRatio;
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
    S3UpNet net;
    CloudStorage::Instance().Store<S3Credentials>().Set(
        S3UpCredentials(bucket, server.Endpoint(), testsupport::CloudServer::kKeyId,
                        testsupport::CloudServer::kSecret),
        true);
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    const std::string folder = std::string(QUORBEL_BENCH_SCRATCH) + "/s3_upload_bench";
    std::system(("mkdir -p '" + folder + "'").c_str());
    const std::string file = folder + "/source.bin", copy = folder + "/copy.bin";
    {
        std::vector<uint8_t> block(kS3UpMiB);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 29 + 3);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (uint64_t at = 0; at < kS3UpServerTotal; at += kS3UpMiB)
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
        ::close(fd);
    }
    const int writers = 4;
    double uploadSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        // The plain copy: read and write loop, same disk.
        const auto copyStart = std::chrono::steady_clock::now();
        {
            const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            std::vector<uint8_t> buffer(kS3UpMiB);
            for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
                if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) std::abort();
            ::close(in);
            ::close(out);
        }
        copySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - copyStart).count();

        const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::mutex buffersLock;
        std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers;
        thread_local std::vector<uint8_t>* mine = nullptr;
        const auto partData = [&](uint64_t, uint64_t offset, uint64_t length) -> const uint8_t* {
            if (mine == nullptr) {
                std::lock_guard<std::mutex> hold(buffersLock);
                buffers.push_back(std::make_unique<std::vector<uint8_t>>(kS3UpServerPart));
                mine = buffers.back().get();
            }
            const ssize_t n = ::pread(in, mine->data(), length, static_cast<off_t>(offset));
            return n == static_cast<ssize_t>(length) ? mine->data() : nullptr;
        };
        const S3UpRun run = S3UpThroughHandle("cloud://s3/us-east-1/" + bucket + "/bench/source.bin", transport,
                                              writers, kS3UpServerTotal, kS3UpServerPart, partData);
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
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(kS3UpServerTotal) / 1e6;
    state.counters["upload_MBps"] = megabytes / uploadSeconds;
    state.counters["local_copy_MBps"] = megabytes / copySeconds;
    state.counters["ratio_to_local_copy"] = copySeconds / uploadSeconds;
}
BENCHMARK(BM_S3Upload_S3rver256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
