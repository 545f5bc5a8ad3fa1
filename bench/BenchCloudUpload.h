#pragma once
// What the cloud upload benches share: the network up with its HTTP pool,
// a sink on loopback that takes every request and answers as the provider
// would, writer threads that take parts in turn, the upload through a file
// handle and the runs from a file into a real server, and this process's
// CPU time and peak resident size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/CloudConnection.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/util/Handle.h"
#include "net/Network.h"
#include "net/QuietCoreLink.h"
#include "net/http/HttpConnectionPool.h"
#include "net/util/DnsResolver.h"
#include "net/util/InterfaceBindings.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace benchsupport {

class CloudUploadLink : public QuietCoreLink {
public:
    std::shared_ptr<TransferSettings> settings;
    // Null: host names do not resolve.
    std::shared_ptr<DnsResolver> resolver;
    std::shared_ptr<TransferSettings> GetRootSettings() override { return settings; }
    std::shared_ptr<DnsResolver> GetDnsResolver() override { return resolver; }
};

// The network up with its pool (8 requests at once), like the agent's;
// resolver: the one that names the servers (a bucket's virtual host), or
// null where they are reached by address.
class CloudUploadNet {
public:
    explicit CloudUploadNet(std::shared_ptr<DnsResolver> resolver = nullptr) {
        link_.resolver = std::move(resolver);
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
    ~CloudUploadNet() {
        pool.reset();
        Net::Stop();
        InterfaceBindings::Reset();
        Net::SetCoreLink(nullptr);
    }
    std::unique_ptr<HttpConnectionPool> pool;

private:
    std::shared_ptr<TransferSettings> settings_;
    CloudUploadLink link_;
};

// Takes every request on loopback, drops its body and sends the reply that
// the function gives for the request's head (request line and headers).
class CloudUploadSink {
public:
    using Reply = std::function<std::string(const std::string& head)>;

    explicit CloudUploadSink(Reply reply) : reply_(std::move(reply)) {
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
    ~CloudUploadSink() {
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

    // A reply with the extra header lines (each ending "\r\n") and the body.
    static std::string HttpReply(int status, const char* reason, const std::string& extra, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Answers as an S3-shaped multipart interface would: an upload id, a
    // part's ETag, a completion.
    static std::string MultipartReply(const std::string& head) {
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
        return HttpReply(200, "OK", extra, body);
    }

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
            const std::string reply = reply_(head);
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
        }
    }

    Reply reply_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> requests_{0};
    std::mutex lock_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

inline double CloudUploadCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The process's peak resident size so far, in MiB.
inline double CloudUploadPeakRssMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A file of total bytes (whole MiB) in a fixed pattern: the source of the
// runs into a real server.
inline void CloudUploadWriteSource(const std::string& file, uint64_t total) {
    constexpr uint64_t kMiB = 1024 * 1024;
    std::vector<uint8_t> block(kMiB);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 29 + 3);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (uint64_t at = 0; at < total; at += kMiB)
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    ::close(fd);
}

// The plain copy the server runs are set against: read and write loop,
// same disk; its seconds.
inline double CloudUploadPlainCopySeconds(const std::string& from, const std::string& to) {
    const auto start = std::chrono::steady_clock::now();
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint8_t> buffer(1024 * 1024);
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
        if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) std::abort();
    ::close(in);
    ::close(out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct CloudUploadRun {
    double seconds = 0;
    double cpu = 0;
    uint64_t requests = 0;
    bool ok = true;
};

// Parts 1 .. ceil(total / part) taken by the writers in turn.
template <class Work>
CloudUploadRun CloudUploadWriters(int writers, uint64_t total, uint64_t partSize, Work&& work) {
    std::atomic<uint64_t> next{1};
    std::atomic<bool> ok{true};
    const uint64_t parts = (total + partSize - 1) / partSize;
    const double cpu = CloudUploadCpuSeconds();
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
    CloudUploadRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = CloudUploadCpuSeconds() - cpu;
    run.requests = parts;
    run.ok = ok;
    return run;
}

// The upload of total bytes through a file handle of the path, as the
// torrent engine's storage writes one: open, begin with the part size, the
// parts from the writers, Flush. partData(k, offset, length) gives part k's
// bytes (null: a failure); extraRequests counts those around the parts.
template <class Handle, class PartData>
CloudUploadRun CloudUploadThroughHandle(const std::string& path, const CloudTransport& transport, int writers,
                                        uint64_t total, uint64_t partSize, uint64_t extraRequests,
                                        const PartData& partData) {
    const double cpu = CloudUploadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    Handle handle(path, transport);
    handle.Open(OpenMode::Overwrite);
    UploadPartParams params;
    params.partSize = partSize;
    CloudUploadRun run;
    if (!handle.BeginUpload(total, &params, false, nullptr)) {
        run.ok = false;
        return run;
    }
    run = CloudUploadWriters(writers, total, partSize, [&](uint64_t k, uint64_t offset, uint64_t length) {
        const uint8_t* data = partData(k, offset, length);
        return data != nullptr &&
               handle.WriteAt(data, static_cast<uint32_t>(length), offset) == static_cast<uint32_t>(length);
    });
    run.ok = run.ok && handle.Flush();
    run.requests += extraRequests;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = CloudUploadCpuSeconds() - cpu;
    return run;
}

// The runs into a real server: a scratch file of total bytes (in the
// bench's scratch folder under the name) uploaded through the handle by
// four writers, each part read from the file with pread into the writer's
// own buffer, set against a plain local copy of the same file in the same
// iteration. Counters: both rates, their ratio and the peak resident size.
template <class Handle>
void CloudUploadFromFile(benchmark::State& state, const std::string& scratchName, const std::string& path,
                         const CloudTransport& transport, uint64_t total, uint64_t partSize, uint64_t extraRequests) {
    const std::string folder = std::string(QUORBEL_BENCH_SCRATCH) + "/" + scratchName;
    std::system(("mkdir -p '" + folder + "'").c_str());
    const std::string file = folder + "/source.bin", copy = folder + "/copy.bin";
    CloudUploadWriteSource(file, total);
    const int writers = 4;
    double uploadSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        copySeconds += CloudUploadPlainCopySeconds(file, copy);

        const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::mutex buffersLock;
        std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers;
        thread_local std::vector<uint8_t>* mine = nullptr;
        const auto partData = [&](uint64_t, uint64_t offset, uint64_t length) -> const uint8_t* {
            if (mine == nullptr) {
                std::lock_guard<std::mutex> hold(buffersLock);
                buffers.push_back(std::make_unique<std::vector<uint8_t>>(partSize));
                mine = buffers.back().get();
            }
            const ssize_t n = ::pread(in, mine->data(), length, static_cast<off_t>(offset));
            return n == static_cast<ssize_t>(length) ? mine->data() : nullptr;
        };
        const CloudUploadRun run =
            CloudUploadThroughHandle<Handle>(path, transport, writers, total, partSize, extraRequests, partData);
        ::close(in);
        mine = nullptr;
        if (!run.ok) {
            state.SkipWithError("the upload failed");
            break;
        }
        state.SetIterationTime(run.seconds);
        uploadSeconds += run.seconds;
    }
    std::system(("rm -rf '" + folder + "'").c_str());
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(total) / 1e6;
    state.counters["upload_MBps"] = megabytes / uploadSeconds;
    state.counters["local_copy_MBps"] = megabytes / copySeconds;
    state.counters["ratio_to_local_copy"] = copySeconds / uploadSeconds;
    state.counters["peak_rss_MiB"] = CloudUploadPeakRssMiB();
}

// The benchmark's loop: the upload through the handle against the same
// requests sent bare, in alternating order, and the counters of both.
template <class Bare, class Handled>
void CloudUploadCompare(benchmark::State& state, uint64_t total, double goalRatio, Bare&& bare, Handled&& handled) {
    double handleSeconds = 0, bareSeconds = 0, handleCpu = 0, bareCpu = 0;
    uint64_t handleRequests = 0;
    std::vector<double> ratios;
    bool bareFirst = true;
    for (auto _ : state) {
        CloudUploadRun h, b;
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
    std::sort(ratios.begin(), ratios.end());
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(total) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["handle_MBps"] = megabytes / handleSeconds;
    state.counters["bare_MBps"] = megabytes / bareSeconds;
    state.counters["requests_per_s"] = static_cast<double>(handleRequests) / handleSeconds;
    state.counters["cpu_ms_per_MB"] = handleCpu * 1000 / megabytes;
    state.counters["bare_cpu_ms_per_MB"] = bareCpu * 1000 / megabytes;
    state.counters["ratio_baseline"] = bareSeconds / handleSeconds;
    state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["goal_ratio"] = goalRatio;
}

}  // namespace benchsupport
