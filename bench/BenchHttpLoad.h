/*
 * Measures a loopback HTTP server from a single thread that multiplexes its client sockets with
 * poll. DriveHttpLoad connects the clients, runs one unmeasured round and then calls Run once per
 * benchmark iteration, so the same connections serve the whole benchmark. Run appends its round
 * trips to one vector, from which the percentiles are taken at the end.
 */
#pragma once
// Keep-alive HTTP load over loopback for the server benchmarks: client
// sockets driven by one poll loop, each sending its next request once the
// whole reply to the last (its Content-Length bytes of body) has arrived.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchsupport {

class HttpLoadClients {
public:
    HttpLoadClients(uint16_t port, int connections, std::string request) : request_(std::move(request)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        for (int i = 0; i < connections; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            // A failed connect only clears ok_; the descriptor is still kept so that the
            // destructor closes it. Callers check ok() before Run.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ok_ = false;
            fds_.push_back(fd);
        }
    }
    ~HttpLoadClients() {
        for (int fd : fds_) ::close(fd);
    }
    HttpLoadClients(const HttpLoadClients&) = delete;
    HttpLoadClients& operator=(const HttpLoadClients&) = delete;
    bool ok() const { return ok_; }

    // Every connection makes rounds requests; round trips in microseconds go
    // to latencies. False when a connection failed or a reply was not 200.
    bool Run(int rounds, std::vector<double>& latencies, std::string* lastBody = nullptr) {
        const std::string& request = request_;
        const size_t n = fds_.size();
        // Requests still owed per connection. The count is tested after it is lowered, so rounds
        // must be at least 1.
        std::vector<int> left(n, rounds);
        std::vector<std::string> received(n);
        std::vector<std::chrono::steady_clock::time_point> sent(n);
        std::vector<pollfd> entries(n);
        std::vector<char> buffer(65536);
        size_t active = n;
        for (size_t i = 0; i < n; ++i) {
            entries[i] = {fds_[i], POLLIN, 0};
            sent[i] = std::chrono::steady_clock::now();
            // A short send counts as failure rather than being continued. MSG_NOSIGNAL turns a
            // connection closed by the server into an error return instead of a SIGPIPE that would
            // end the process.
            if (::send(fds_[i], request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
        }
        while (active > 0) {
            // Ten seconds without an event on any socket ends the run as failed, so a silent
            // server cannot hang the benchmark.
            if (::poll(entries.data(), entries.size(), 10000) <= 0) return false;
            for (size_t i = 0; i < n; ++i) {
                // Errors and hang-ups are let through as well, so that recv reports them and the
                // run ends instead of poll waking for them again and again.
                if ((entries[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
                const ssize_t got = ::recv(fds_[i], buffer.data(), buffer.size(), 0);
                if (got <= 0) return false;
                std::string& text = received[i];
                text.append(buffer.data(), size_t(got));
                const size_t end = text.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                // The match is case-sensitive, and one found past the end of the head belongs to
                // the body, so it does not count. The 16 below is the length of this field name
                // with its colon and space.
                const size_t field = text.find("Content-Length: ");
                if (field == std::string::npos || field > end) return false;
                const size_t length = std::strtoul(text.c_str() + field + 16, nullptr, 10);
                // With the blank line at offset 80 and a length of 5, the reply is complete at 80
                // + 4 + 5 = 89 bytes. Fewer means waiting for more; extra bytes are an error, as
                // no second request is outstanding.
                if (text.size() < end + 4 + length) continue;
                if (text.size() > end + 4 + length || text.compare(0, 12, "HTTP/1.1 200") != 0) return false;
                if (lastBody != nullptr) *lastBody = text.substr(end + 4);
                text.clear();
                const auto now = std::chrono::steady_clock::now();
                latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
                if (--left[i] == 0) {
                    // poll ignores a negative descriptor and zeroes its revents, so a finished
                    // connection drops out while the indexes of the others stay aligned.
                    entries[i].fd = -1;
                    --active;
                    continue;
                }
                // The end of one round trip is the start of the next. A trip therefore includes
                // the send and any wait while this loop handles other sockets.
                sent[i] = now;
                if (::send(fds_[i], request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
                    return false;
            }
        }
        return true;
    }

private:
    std::string request_;
    std::vector<int> fds_;
    bool ok_ = true;
};

// Reorders the caller's vector, which does no harm to later calls because rank does not depend on
// order. For 8 values, 0.50 picks index 4, the fifth smallest; 1.0 would give 8 and is held to 7.
inline double LatencyPercentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(at), values.end());
    return values[at];
}

// Each iteration makes rounds requests on every connection; reports requests
// per second and the p50/p99 round trips.
inline void DriveHttpLoad(benchmark::State& state, uint16_t port, int connections, int rounds,
                          const std::string& request) {
    HttpLoadClients clients(port, connections, request);
    if (!clients.ok()) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<double> latencies;
    // One round first: the connections are accepted and warm.
    if (!clients.Run(1, latencies)) {
        state.SkipWithError("warm-up failed");
        return;
    }
    latencies.clear();
    for (auto _ : state) {
        if (!clients.Run(rounds, latencies)) {
            state.SkipWithError("a reply was lost or wrong");
            return;
        }
    }
    // 10 iterations with 8 connections and 100 rounds make 8000 requests. The library divides a
    // rate counter by the benchmark's measured time, which is real time only if the benchmark is
    // registered that way.
    const double requests = double(state.iterations()) * connections * rounds;
    state.counters["req_per_s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
    state.counters["p50_us"] = LatencyPercentile(latencies, 0.50);
    state.counters["p99_us"] = LatencyPercentile(latencies, 0.99);
}

}  // namespace benchsupport
