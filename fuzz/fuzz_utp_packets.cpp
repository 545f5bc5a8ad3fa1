// Datagrams into the intake of both uTP variants, as the UDP socket manager
// hands them over (uTP2 first, uTP when uTP2 declines), while a connected uTP
// stream and a connected uTP2 stream run between two sides, so the data,
// acknowledgement, loss-report and close paths are reached and not only the
// header checks. The sides talk through an in-memory network on a clock and
// random source the target steps, so an input always replays the same way.
//
// An input is a list of records: control byte, delta byte, 16-bit length
// (big-endian, at most 2048), then the datagram.
//   control bits 0-1: the side that receives it (0 uTP acceptor, 1 uTP2
//                     acceptor, 2 uTP initiator, 3 uTP2 initiator);
//   bit 2: it comes from a stranger's address, else from the side's peer;
//   bit 3: the connection id, sequence and acknowledgement numbers are taken
//          from the peer's last packet of the datagram's variant, the
//          sequence number moved by the delta byte (signed), so a mutated
//          packet lands inside the live connection;
//   bits 4-6: how far the clock moves first (0, 1 ms, 10 ms, 100 ms, 500 ms,
//             1 s, 3 s, 10 s);
//   bit 7: both streams write 4 KiB first.
// After each record the network delivers what the sides sent and every side
// runs its pass. When the input ends, every socket is closed and the clock
// runs on: both contexts of every side must end empty (nothing lingers for
// ever), and the contexts' destruction frees the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "support/UtpEndpoint.h"

namespace {

using testsupport::utp::UtpEndpoint;
using testsupport::utp::UtpKind;
using testsupport::utp::UtpManualWorld;
using testsupport::utp::UtpWire;

// The line of the failed check goes to the crash report.
void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}

constexpr size_t kUtpFuzzMaxDatagram = 2048;
constexpr size_t kUtpFuzzQueueLimit = 4096;
constexpr uint64_t kUtpFuzzSteps[8] = {0, 1000, 10000, 100000, 500000, 1000000, 3000000, 10000000};
constexpr uint16_t kUtpFuzzStranger = 40999;

sockaddr_in UtpFuzzAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

struct UtpFuzzDatagram {
    std::vector<uint8_t> bytes;
    uint16_t from;
    uint16_t to;
};

// Datagrams in flight between the sides, in the order they were sent.
struct UtpFuzzNetwork {
    std::deque<UtpFuzzDatagram> queue;
};

class UtpFuzzWire final : public UtpWire {
public:
    UtpFuzzWire(UtpFuzzNetwork& network, uint16_t port) : network_(network), port_(port) {}

    ssize_t Send(const uint8_t* buf, size_t len, const sockaddr* to, socklen_t toLen, int& status) override {
        Check(buf != nullptr && to != nullptr && toLen >= sizeof(sockaddr_in) && to->sa_family == AF_INET);
        Check(len >= 12 && len <= kUtpFuzzMaxDatagram);
        status = 0;
        const uint8_t version = buf[0] & 0x0F;
        Check(version == 2 || version == 3);
        (version == 2 ? lastUtp_ : lastUtp2_).assign(buf, buf + len);
        // A full network loses what does not fit, as a socket buffer would.
        if (network_.queue.size() < kUtpFuzzQueueLimit)
            network_.queue.push_back({std::vector<uint8_t>(buf, buf + len), port_,
                                      ntohs(reinterpret_cast<const sockaddr_in*>(to)->sin_port)});
        return static_cast<ssize_t>(len);
    }

    const std::vector<uint8_t>& last(uint8_t version) const { return version == 2 ? lastUtp_ : lastUtp2_; }

private:
    UtpFuzzNetwork& network_;
    uint16_t port_;
    std::vector<uint8_t> lastUtp_;
    std::vector<uint8_t> lastUtp2_;
};

struct UtpFuzzSide {
    UtpFuzzSide(UtpKind kind, UtpFuzzNetwork& network, uint16_t port, UtpManualWorld& world)
        : port(port), address(UtpFuzzAddress(port)), wire(network, port), endpoint(kind, wire, nullptr, {}, &world) {}

    uint16_t port;
    sockaddr_in address;
    UtpFuzzWire wire;
    UtpEndpoint endpoint;
    UtpFuzzSide* peer = nullptr;
};

class UtpFuzzWorld {
public:
    UtpFuzzWorld()
        : utpInitiator_(UtpKind::Utp, network_, 40001, clock_),
          utpAcceptor_(UtpKind::Utp, network_, 40002, clock_),
          utp2Initiator_(UtpKind::Utp2Cubic, network_, 40003, clock_),
          utp2Acceptor_(UtpKind::Utp2Cubic, network_, 40004, clock_) {
        Pair(utpInitiator_, utpAcceptor_);
        Pair(utp2Initiator_, utp2Acceptor_);
        Check(utpInitiator_.endpoint.Connect(utpAcceptor_.address) == 0);
        Check(utp2Initiator_.endpoint.Connect(utp2Acceptor_.address) == 0);
        Deliver();
        // The initiators speak first; then both streams carry data both ways.
        Write();
        Deliver();
        Write();
        Deliver();
    }

    void Feed(uint8_t control, int8_t delta, const uint8_t* data, size_t len) {
        clock_.micros += kUtpFuzzSteps[(control >> 4) & 7];
        if (control & 0x80) Write();
        UtpFuzzSide& target = *sides_[control & 3];
        std::vector<uint8_t> datagram(data, data + len);
        if ((control & 0x08) != 0 && len >= 12) Patch(datagram, *target.peer, delta);
        const sockaddr_in from = (control & 0x04) != 0 ? UtpFuzzAddress(kUtpFuzzStranger) : target.peer->address;
        target.endpoint.Intake(datagram.data(), datagram.size(), reinterpret_cast<const sockaddr*>(&from),
                               sizeof(from), reinterpret_cast<const sockaddr*>(&target.address),
                               sizeof(target.address));
        Deliver();
    }

    // Closes everything and lets time run until every context is empty.
    void Finish() {
        for (UtpFuzzSide* side : sides_) side->endpoint.Close();
        for (int second = 0; second < 4000; ++second) {
            clock_.micros += 1000000;
            Deliver();
            if (Empty()) return;
        }
        Check(Empty());
    }

private:
    static void Pair(UtpFuzzSide& initiator, UtpFuzzSide& acceptor) {
        initiator.peer = &acceptor;
        acceptor.peer = &initiator;
        initiator.endpoint.ExpectPeer(acceptor.address);
        acceptor.endpoint.ExpectPeer(initiator.address);
    }

    void Write() {
        static const std::vector<uint8_t> block(4096, 0xA5);
        for (UtpFuzzSide* side : sides_) side->endpoint.Write(block.data(), block.size());
    }

    // Numbers from the peer's last packet of the same variant, so the
    // datagram is taken for part of the live connection.
    static void Patch(std::vector<uint8_t>& datagram, const UtpFuzzSide& peer, int8_t delta) {
        const uint8_t version = datagram[0] & 0x0F;
        const std::vector<uint8_t>& last = peer.wire.last(version);
        if (version == 2 && datagram.size() >= 20 && last.size() >= 20) {
            std::memcpy(&datagram[2], &last[2], 6);
            const uint16_t seq = static_cast<uint16_t>((last[4] << 8 | last[5]) + delta);
            datagram[4] = static_cast<uint8_t>(seq >> 8);
            datagram[5] = static_cast<uint8_t>(seq);
        } else if (version == 3 && last.size() >= 12) {
            std::memcpy(&datagram[2], &last[2], 10);
            uint32_t seq = uint32_t(last[4]) << 24 | uint32_t(last[5]) << 16 | uint32_t(last[6]) << 8 | last[7];
            seq += static_cast<uint32_t>(static_cast<int32_t>(delta));
            for (int i = 0; i < 4; ++i) datagram[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        }
    }

    UtpFuzzSide* SideAt(uint16_t port) {
        for (UtpFuzzSide* side : sides_)
            if (side->port == port) return side;
        return nullptr;
    }

    // Delivers in rounds, each followed by every side's pass; what is still
    // on the way after the last round stays for the next record.
    void Deliver() {
        for (int round = 0; round < 16; ++round) {
            const size_t count = network_.queue.size();
            for (size_t i = 0; i < count; ++i) {
                UtpFuzzDatagram datagram = std::move(network_.queue.front());
                network_.queue.pop_front();
                UtpFuzzSide* to = SideAt(datagram.to);
                if (to == nullptr) continue;  // answers to the stranger
                const sockaddr_in from = UtpFuzzAddress(datagram.from);
                to->endpoint.Intake(datagram.bytes.data(), datagram.bytes.size(),
                                    reinterpret_cast<const sockaddr*>(&from), sizeof(from),
                                    reinterpret_cast<const sockaddr*>(&to->address), sizeof(to->address));
            }
            for (UtpFuzzSide* side : sides_) side->endpoint.Pass();
            if (network_.queue.empty()) break;
        }
    }

    bool Empty() const {
        for (const UtpFuzzSide* side : sides_)
            if (side->endpoint.utpCount() != 0 || side->endpoint.utp2Count() != 0) return false;
        return true;
    }

    UtpManualWorld clock_;
    UtpFuzzNetwork network_;
    UtpFuzzSide utpInitiator_;
    UtpFuzzSide utpAcceptor_;
    UtpFuzzSide utp2Initiator_;
    UtpFuzzSide utp2Acceptor_;
    UtpFuzzSide* sides_[4] = {&utpAcceptor_, &utp2Acceptor_, &utpInitiator_, &utp2Initiator_};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    auto world = std::make_unique<UtpFuzzWorld>();
    size_t at = 0;
    while (at + 4 <= size) {
        const uint8_t control = data[at];
        const auto delta = static_cast<int8_t>(data[at + 1]);
        size_t length = size_t(data[at + 2]) << 8 | data[at + 3];
        at += 4;
        length = std::min({length, size - at, kUtpFuzzMaxDatagram});
        world->Feed(control, delta, data + at, length);
        at += length;
    }
    world->Finish();
    return 0;
}
