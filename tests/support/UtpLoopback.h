#pragma once
// Two uTP sides (UtpEndpoint) on two UDP sockets of 127.0.0.1, run by one
// thread that polls both sockets, hands every datagram to its side's intake,
// writes the streams and runs both sides' passes. The send path can lose,
// reorder, swallow or refuse datagrams; a third socket can spray the two
// sides with foreign datagrams. Streams carry a seeded byte pattern, hashed
// with SHA-256 where it is written and where it is read.
//
// Threads: one, the caller's; nothing here blocks longer than a poll of 1 ms.

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/UtpEndpoint.h"

namespace testsupport::utp {

// A non-blocking UDP socket bound to 127.0.0.1 with buffers large enough
// that a fast sender does not overrun them at once.
class UtpUdpSocket {
public:
    UtpUdpSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        const int size = 16 << 20;
        // Forcing needs privilege; without it the kernel caps the plain request.
        for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
            if (::setsockopt(fd_, SOL_SOCKET, forced, &size, sizeof(size)) != 0)
                ::setsockopt(fd_, SOL_SOCKET, plain, &size, sizeof(size));
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address_);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~UtpUdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    UtpUdpSocket(const UtpUdpSocket&) = delete;
    UtpUdpSocket& operator=(const UtpUdpSocket&) = delete;

    int fd() const { return fd_; }
    const sockaddr_in& address() const { return address_; }

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

// The send callback's road to the socket, with the faults a test asks for.
class UtpLoopbackWire final : public UtpWire {
public:
    UtpLoopbackWire(int fd, uint64_t seed) : fd_(fd), random_(seed) {}

    // Chances per datagram, 0 to 1.
    void SetLoss(double loss) { loss_ = loss; }
    void SetReorder(double reorder) { reorder_ = reorder; }
    // Every datagram vanishes as if the peer had gone.
    void SetBlackhole(bool on) { blackhole_ = on; }
    // The next `count` datagrams vanish.
    void DropNext(int count) { dropCount_ = count; }
    // The next `count` sends report `status` (1 would block, 2 failed) and send nothing.
    void RefuseNext(int count, int status) {
        refuseCount_ = count;
        refuseStatus_ = status;
    }

    ssize_t Send(const uint8_t* buf, size_t len, const sockaddr* to, socklen_t toLen, int& status) override {
        ++offered_;
        if (len >= 12) lastSent_.assign(buf, buf + std::min<size_t>(len, 64));
        if (refuseCount_ > 0) {
            --refuseCount_;
            ++refused_;
            status = refuseStatus_;
            return -1;
        }
        status = 0;
        if (dropCount_ > 0 || blackhole_ || (loss_ > 0 && Chance() < loss_)) {
            if (dropCount_ > 0) --dropCount_;
            ++dropped_;
            return static_cast<ssize_t>(len);
        }
        if (reorder_ > 0 && Chance() < reorder_) {
            held_.push_back({std::vector<uint8_t>(buf, buf + len), CopyAddress(to, toLen), toLen});
            ++reordered_;
            return static_cast<ssize_t>(len);
        }
        const ssize_t sent = ::sendto(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, to, toLen);
        if (sent < 0) {
            status = errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? 1 : 2;
            ++failed_;
            return -1;
        }
        // A held datagram goes out after the one that followed it.
        FlushHeld();
        return sent;
    }

    void FlushHeld() {
        for (const Held& held : held_)
            ::sendto(fd_, held.bytes.data(), held.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&held.to), held.toLen);
        held_.clear();
    }

    // The first bytes of the last datagram the side sent (for look-alikes).
    const std::vector<uint8_t>& lastSent() const { return lastSent_; }
    uint64_t offered() const { return offered_; }
    uint64_t dropped() const { return dropped_; }
    uint64_t reordered() const { return reordered_; }
    uint64_t refused() const { return refused_; }
    uint64_t failed() const { return failed_; }

private:
    struct Held {
        std::vector<uint8_t> bytes;
        sockaddr_storage to;
        socklen_t toLen;
    };

    static sockaddr_storage CopyAddress(const sockaddr* to, socklen_t toLen) {
        sockaddr_storage copy{};
        std::memcpy(&copy, to, std::min<size_t>(toLen, sizeof(copy)));
        return copy;
    }

    double Chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }

    int fd_;
    std::mt19937_64 random_;
    double loss_ = 0;
    double reorder_ = 0;
    bool blackhole_ = false;
    int dropCount_ = 0;
    int refuseCount_ = 0;
    int refuseStatus_ = 0;
    std::vector<Held> held_;
    std::vector<uint8_t> lastSent_;
    uint64_t offered_ = 0, dropped_ = 0, reordered_ = 0, refused_ = 0, failed_ = 0;
};

// SHA-256 over everything fed to it.
class UtpSha256 {
public:
    UtpSha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~UtpSha256() { EVP_MD_CTX_free(context_); }
    UtpSha256(const UtpSha256&) = delete;
    UtpSha256& operator=(const UtpSha256&) = delete;

    void Update(const uint8_t* buf, size_t len) { EVP_DigestUpdate(context_, buf, len); }
    // Hex text of the digest so far; the running hash goes on.
    std::string Hex() const {
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(copy, context_);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(copy, digest, &length);
        EVP_MD_CTX_free(copy);
        std::string text;
        char pair[3];
        for (unsigned int i = 0; i < length; ++i) {
            std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
            text += pair;
        }
        return text;
    }

private:
    EVP_MD_CTX* context_;
};

// Takes what is offered, up to a quota per call as the owner's read quota
// does (0: everything); hashes it unless hashing is off (the bench).
class UtpHashSink final : public UtpSink {
public:
    explicit UtpHashSink(bool hash) : hash_(hash) {}
    void SetQuota(size_t quota) { quota_ = quota; }
    size_t Take(const uint8_t* buf, size_t len) override {
        if (quota_ != 0) len = std::min(len, quota_);
        if (hash_) sha_.Update(buf, len);
        return len;
    }
    std::string Hex() const { return sha_.Hex(); }

private:
    bool hash_;
    size_t quota_ = 0;
    UtpSha256 sha_;
};

// A seeded byte pattern of a given length, offered in blocks and hashed as
// the stream takes it.
class UtpPatternSource {
public:
    UtpPatternSource(uint64_t seed, uint64_t total, bool hash) : state_(seed | 1), total_(total), hash_(hash) {}

    uint64_t total() const { return total_; }
    uint64_t written() const { return written_; }
    bool Done() const { return written_ == total_; }

    // The next bytes to write (empty when done).
    std::pair<const uint8_t*, size_t> Next() {
        if (position_ == block_.size()) Refill();
        const uint64_t left = total_ - written_;
        return {block_.data() + position_, static_cast<size_t>(std::min<uint64_t>(block_.size() - position_, left))};
    }

    void Taken(size_t n) {
        if (hash_) sha_.Update(block_.data() + position_, n);
        position_ += n;
        written_ += n;
    }

    std::string Hex() const { return sha_.Hex(); }

private:
    void Refill() {
        // xorshift64*: cheap and never repeats within a stream.
        for (size_t i = 0; i < block_.size(); i += 8) {
            state_ ^= state_ >> 12;
            state_ ^= state_ << 25;
            state_ ^= state_ >> 27;
            const uint64_t word = state_ * 0x2545F4914F6CDD1DULL;
            std::memcpy(block_.data() + i, &word, 8);
        }
        position_ = 0;
    }

    uint64_t state_;
    uint64_t total_;
    bool hash_;
    uint64_t written_ = 0;
    std::array<uint8_t, 64 * 1024> block_{};
    size_t position_ = block_.size();
    UtpSha256 sha_;
};

struct UtpLoopbackOptions {
    UtpKind kind = UtpKind::Utp;
    uint64_t seed = 1;
    bool hash = true;
    Utp2Rates rates;
};

// One side: its socket, the wire and sink of its endpoint, what it writes.
struct UtpLoopbackSide {
    UtpLoopbackSide(const UtpLoopbackOptions& options, uint64_t seed)
        : wire(socket.fd(), seed), sink(options.hash), endpoint(options.kind, wire, &sink, options.rates),
          hash(options.hash), patternSeed(seed * 0x9E3779B97F4A7C15ULL) {}

    UtpUdpSocket socket;
    UtpLoopbackWire wire;
    UtpHashSink sink;
    UtpEndpoint endpoint;
    bool hash;
    uint64_t patternSeed;
    std::unique_ptr<UtpPatternSource> source;
    uint64_t datagramsIn = 0;
};

class UtpLoopback {
public:
    explicit UtpLoopback(const UtpLoopbackOptions& options)
        : options_(options), a_(options, options.seed * 2 + 1), b_(options, options.seed * 2 + 2),
          noiseRandom_(options.seed ^ 0x5EED) {
        a_.endpoint.ExpectPeer(b_.socket.address());
        b_.endpoint.ExpectPeer(a_.socket.address());
    }

    bool SocketsReady() const { return a_.socket.fd() >= 0 && b_.socket.fd() >= 0; }
    UtpLoopbackSide& a() { return a_; }
    UtpLoopbackSide& b() { return b_; }
    const UtpLoopbackOptions& options() const { return options_; }

    // A opens the stream to B; the engine's connect result.
    int Connect() { return a_.endpoint.Connect(b_.socket.address()); }

    // Each side writes its own pattern of the given length.
    void StartStreams(uint64_t aToB, uint64_t bToA) {
        a_.source = std::make_unique<UtpPatternSource>(a_.patternSeed, aToB, options_.hash);
        b_.source = std::make_unique<UtpPatternSource>(b_.patternSeed, bToA, options_.hash);
    }

    // Foreign datagrams from a third socket, `perPass` to each side every pass.
    bool StartNoise(int perPass) {
        noise_ = std::make_unique<UtpUdpSocket>();
        noisePerPass_ = perPass;
        return noise_->fd() >= 0;
    }
    void StopNoise() { noisePerPass_ = 0; }
    uint64_t noiseSent() const { return noiseSent_; }
    uint64_t noiseAnswers() const { return noiseAnswers_; }

    // One turn of the loop.
    void Pump() {
        pollfd fds[3] = {{a_.socket.fd(), POLLIN, 0}, {b_.socket.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (noise_) fds[2].fd = noise_->fd();
        ::poll(fds, noise_ ? 3 : 2, busy_ ? 0 : 1);
        bool busy = Receive(a_) | Receive(b_);
        if (noise_) Spray();
        busy |= WriteMore(a_) | WriteMore(b_);
        a_.endpoint.Pass();
        b_.endpoint.Pass();
        a_.wire.FlushHeld();
        b_.wire.FlushHeld();
        // Paced packets keep the loop spinning while they leave; once none has
        // left for a while (a silent peer, a shut window) it waits on the
        // sockets instead of burning a core until a timeout.
        const size_t pending = a_.endpoint.Pending() + b_.endpoint.Pending();
        const uint64_t offered = a_.wire.offered() + b_.wire.offered();
        const auto now = std::chrono::steady_clock::now();
        if (busy || pending != lastPending_ || offered != lastOffered_) lastMoved_ = now;
        lastPending_ = pending;
        lastOffered_ = offered;
        busy_ = busy || (pending != 0 && now - lastMoved_ < kPendingSpin);
    }

    // Pumps until done() holds or the bound passes; whether done() held. It
    // pumps at least once, so what the sides report is from after the call.
    template <class Done>
    bool PumpUntil(Done done, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        do {
            Pump();
            if (done()) return true;
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // Pumps until done() holds or neither side has read a new byte for
    // `quiet`; whether done() held. A stream is finite, so this ends: it
    // catches a stall without bounding how long a lossy link may take.
    template <class Done>
    bool PumpWhileMoving(Done done, std::chrono::milliseconds quiet) {
        uint64_t seen = a_.endpoint.state().received + b_.endpoint.state().received;
        auto moved = std::chrono::steady_clock::now();
        do {
            Pump();
            if (done()) return true;
            const uint64_t now = a_.endpoint.state().received + b_.endpoint.state().received;
            if (now != seen) {
                seen = now;
                moved = std::chrono::steady_clock::now();
            }
        } while (std::chrono::steady_clock::now() - moved < quiet);
        return false;
    }

    // Both streams written and read to the end.
    bool StreamsDone() {
        return a_.source && b_.source && a_.source->Done() && b_.source->Done() &&
               b_.endpoint.state().received == a_.source->total() &&
               a_.endpoint.state().received == b_.source->total();
    }

    std::string Describe() {
        std::string text = std::string(UtpKindName(options_.kind)) + " seed " + std::to_string(options_.seed);
        for (UtpLoopbackSide* side : {&a_, &b_}) {
            const UtpStreamState& s = side->endpoint.state();
            text += side == &a_ ? "\n A:" : "\n B:";
            text += " written " + std::to_string(side->source ? side->source->written() : 0) + " read " +
                    std::to_string(s.received) + " connected " + std::to_string(s.connected) + " writable " +
                    std::to_string(s.writable) + " eof " + std::to_string(s.eof) + " error " +
                    std::to_string(s.error) + " datagrams in " + std::to_string(side->datagramsIn) + " out " +
                    std::to_string(side->wire.offered()) + " dropped " + std::to_string(side->wire.dropped()) +
                    " reordered " + std::to_string(side->wire.reordered()) + " send errors " +
                    std::to_string(side->wire.failed()) + " sockets " + std::to_string(side->endpoint.utpCount()) +
                    "/" + std::to_string(side->endpoint.utp2Count()) + " pending " +
                    std::to_string(side->endpoint.Pending());
        }
        return text;
    }

private:
    // Drains up to a bound per pass, so timers and acknowledgements keep turning.
    bool Receive(UtpLoopbackSide& side) {
        constexpr unsigned kBatch = 32;
        constexpr int kRoundsPerPass = 8;
        static thread_local std::array<std::array<uint8_t, 2048>, kBatch> buffers;
        std::array<mmsghdr, kBatch> messages{};
        std::array<iovec, kBatch> vectors{};
        std::array<sockaddr_in, kBatch> sources{};
        const auto* local = reinterpret_cast<const sockaddr*>(&side.socket.address());
        bool any = false;
        for (int round = 0; round < kRoundsPerPass; ++round) {
            for (unsigned i = 0; i < kBatch; ++i) {
                vectors[i] = {buffers[i].data(), buffers[i].size()};
                messages[i].msg_hdr = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &sources[i];
                messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
            }
            const int count = ::recvmmsg(side.socket.fd(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (count <= 0) break;
            any = true;
            for (int i = 0; i < count; ++i) {
                ++side.datagramsIn;
                side.endpoint.Intake(buffers[i].data(), messages[i].msg_len,
                                     reinterpret_cast<const sockaddr*>(&sources[i]), messages[i].msg_hdr.msg_namelen,
                                     local, sizeof(sockaddr_in));
            }
            if (static_cast<unsigned>(count) < kBatch) break;
        }
        return any;
    }

    bool WriteMore(UtpLoopbackSide& side) {
        if (!side.source) return false;
        bool any = false;
        while (!side.source->Done() && side.endpoint.state().writable && side.endpoint.HasStream()) {
            const auto [bytes, length] = side.source->Next();
            const ssize_t taken = side.endpoint.Write(bytes, length);
            if (taken <= 0) break;
            side.source->Taken(static_cast<size_t>(taken));
            any = true;
        }
        return any;
    }

    // Pure garbage, well-formed headers of either kind with random fields, and
    // look-alikes of the stream's own packets, all from the wrong address.
    void Spray() {
        uint8_t buf[1500];
        for (int i = 0; i < noisePerPass_; ++i) {
            for (UtpLoopbackSide* side : {&a_, &b_}) {
                size_t length = noiseRandom_() % sizeof(buf);
                for (size_t at = 0; at < length; ++at) buf[at] = static_cast<uint8_t>(noiseRandom_());
                switch (noiseRandom_() % 4) {
                    case 0: break;
                    case 1:  // a first-variant header
                        length = std::max<size_t>(length, 20);
                        buf[0] = static_cast<uint8_t>((noiseRandom_() % 5) << 4 | 2);
                        buf[1] = static_cast<uint8_t>(noiseRandom_() % 3);
                        break;
                    case 2:  // a second-variant header
                        length = std::max<size_t>(length, 12);
                        buf[0] = static_cast<uint8_t>((noiseRandom_() % 5) << 4 | 3);
                        break;
                    default: {  // the peer's last packet with other numbers and payload
                        const UtpLoopbackSide& peer = side == &a_ ? b_ : a_;
                        const std::vector<uint8_t>& last = peer.wire.lastSent();
                        length = std::max(length, last.size());
                        std::memcpy(buf, last.data(), std::min<size_t>(last.size(), 4));
                        break;
                    }
                }
                ::sendto(noise_->fd(), buf, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&side->socket.address()), sizeof(sockaddr_in));
                ++noiseSent_;
            }
        }
        while (::recv(noise_->fd(), buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++noiseAnswers_;
    }

    UtpLoopbackOptions options_;
    UtpLoopbackSide a_;
    UtpLoopbackSide b_;
    bool busy_ = true;
    static constexpr std::chrono::milliseconds kPendingSpin{5};
    size_t lastPending_ = 0;
    uint64_t lastOffered_ = 0;
    std::chrono::steady_clock::time_point lastMoved_ = std::chrono::steady_clock::now();
    std::unique_ptr<UtpUdpSocket> noise_;
    int noisePerPass_ = 0;
    std::mt19937_64 noiseRandom_;
    uint64_t noiseSent_ = 0;
    uint64_t noiseAnswers_ = 0;
};

}  // namespace testsupport::utp
