// Two contexts of the first uTP variant over real loopback UDP sockets, IPv4
// and IPv6, with the built-in clock: addresses survive the trip through the
// packed form and a stream arrives whole in both directions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "net/utp/Utp.h"
#include "net/utp/UtpSocket.h"

namespace {

// One end of the loopback pair. Its address is stored as the context's userdata and the callbacks
// cast it back, so an instance must stay in place from UtpLoopOpen until its context is destroyed.
struct UtpLoopSide {
    int fd = -1;
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    struct_utp_context* ctx = nullptr;
    // Filled by the test on the initiating side and by UtpLoopAccept on the other, where it stays
    // null until a connection has come in.
    UTPSocket* sock = nullptr;
    std::string received;
    // Raised by UtpLoopState and lowered by the test's write loop when UTP_Write takes nothing, so
    // it tells whether another write is worth trying.
    bool writable = false;
    bool eof = false;
    int error = 0;
};

uint64_t UtpLoopSend(utp_callback_arguments* a) {
    auto* side = static_cast<UtpLoopSide*>(UTP_GetContextUserdata(a->context));
    return uint64_t(sendto(side->fd, a->buf, a->len, 0, a->address, a->address_len));
}
uint64_t UtpLoopRead(utp_callback_arguments* a) {
    static_cast<UtpLoopSide*>(UTP_GetContextUserdata(a->context))->received.append(
        reinterpret_cast<const char*>(a->buf), a->len);
    return 0;
}
uint64_t UtpLoopAccept(utp_callback_arguments* a) {
    static_cast<UtpLoopSide*>(UTP_GetContextUserdata(a->context))->sock = a->socket;
    return 0;
}
uint64_t UtpLoopState(utp_callback_arguments* a) {
    auto* side = static_cast<UtpLoopSide*>(UTP_GetContextUserdata(a->context));
    if (a->state == UTP_STATE_CONNECT || a->state == UTP_STATE_WRITABLE)
        side->writable = true;
    if (a->state == UTP_STATE_EOF)
        side->eof = true;
    return 0;
}
uint64_t UtpLoopError(utp_callback_arguments* a) {
    static_cast<UtpLoopSide*>(UTP_GetContextUserdata(a->context))->error = a->error_code;
    return 0;
}

// The port is left at zero, so bind lets the kernel pick a free one and parallel runs do not
// collide. A false return comes straight after the failed socket or bind call, so errno still
// holds the reason the test prints.
bool UtpLoopOpen(UtpLoopSide& side, bool v6, const uint32_t* packetSize) {
    // Non-blocking is required: UtpLoopPoll reads until recvfrom fails, and a blocking socket
    // would hang there once its queue is empty.
    side.fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (side.fd < 0)
        return false;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        std::memcpy(&side.addr, &a, sizeof a);
        side.addrLen = sizeof a;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(&side.addr, &a, sizeof a);
        side.addrLen = sizeof a;
    }
    if (bind(side.fd, reinterpret_cast<sockaddr*>(&side.addr), side.addrLen) != 0)
        return false;
    // Replaces port zero with the bound port. The other side connects to this address, and the
    // peer name check compares against it.
    getsockname(side.fd, reinterpret_cast<sockaddr*>(&side.addr), &side.addrLen);
    side.ctx = UTP_Init(packetSize);
    UTP_SetContextUserdata(side.ctx, &side);
    UTP_SetCallback(side.ctx, UTP_SENDTO, UtpLoopSend);
    UTP_SetCallback(side.ctx, UTP_ON_READ, UtpLoopRead);
    UTP_SetCallback(side.ctx, UTP_ON_ACCEPT, UtpLoopAccept);
    UTP_SetCallback(side.ctx, UTP_ON_STATE_CHANGE, UtpLoopState);
    UTP_SetCallback(side.ctx, UTP_ON_ERROR, UtpLoopError);
    return true;
}

// One step of the event loop: wait for input on either socket, then drain each socket into its
// context and run that context's timers. The result of poll is not needed, because the
// non-blocking reads find out for themselves what has arrived.
void UtpLoopPoll(UtpLoopSide (&sides)[2], int timeoutMs) {
    pollfd p[2] = {{sides[0].fd, POLLIN, 0}, {sides[1].fd, POLLIN, 0}};
    poll(p, 2, timeoutMs);
    uint8_t buf[65536];
    for (auto& side : sides) {
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(side.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // An empty queue ends the loop here. A zero-length datagram gives n == 0 and is still
            // handed to the context.
            if (n < 0)
                break;
            UTP_ProcessUdp(side.ctx, buf, size_t(n), reinterpret_cast<sockaddr*>(&from), fromLen,
                           reinterpret_cast<sockaddr*>(&side.addr), side.addrLen);
        }
        // Reached even when nothing arrived, so timers keep running through silence; timeoutMs
        // bounds how long poll can hold them back.
        if (UTP_CheckTimeouts(side.ctx))
            UTP_IssueDeferredAcks(side.ctx);
    }
}

}  // namespace

TEST(UtpLoopbackTest, StreamBothWaysOverRealUdp) {
    struct Case {
        const char* name;
        bool v6;
        uint32_t packetSize;
    };
    // 1500 bytes less the IP and UDP headers: 20 + 8 leaves 1472 for IPv4, 40 + 8 leaves 1452 for
    // IPv6.
    const Case cases[] = {{"IPv4", false, 1500 - 28}, {"IPv6", true, 1500 - 48}};
    for (const Case& c : cases) {
        uint32_t packetSize = c.packetSize;
        UtpLoopSide sides[2];
        ASSERT_TRUE(UtpLoopOpen(sides[0], c.v6, &packetSize)) << c.name << " " << strerror(errno);
        ASSERT_TRUE(UtpLoopOpen(sides[1], c.v6, &packetSize)) << c.name << " " << strerror(errno);
        sides[0].sock = UTP_CreateSocket(sides[0].ctx);
        ASSERT_EQ(UTP_Connect(sides[0].sock, reinterpret_cast<sockaddr*>(&sides[1].addr), sides[1].addrLen), 0);

        std::string data[2];
        for (int i = 0; i < 2; ++i) {
            data[i].resize(size_t(1) << 20);
            // Different seeds give the two directions different contents, so bytes delivered to
            // the wrong side fail the comparison. The top byte is used because the low bits of a
            // generator modulo 2^32 repeat quickly. Seed 77 first gives x = 1142072648, whose top
            // byte is 68.
            uint32_t x = 77u + uint32_t(i);
            for (char& ch : data[i]) {
                x = x * 1664525u + 1013904223u;
                ch = char(x >> 24);
            }
        }
        size_t written[2] = {0, 0};
        bool closed[2] = {false, false};
        bool peerChecked = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Until both closed and both contexts have let their sockets go: the
        // first closer's FIN is acknowledged, the second lingers after the EOF.
        auto done = [&] {
            return closed[0] && closed[1] && sides[0].ctx->utp_sockets.count() == 0 &&
                   sides[1].ctx->utp_sockets.count() == 0;
        };
        while (!done() && std::chrono::steady_clock::now() < deadline && !sides[0].error && !sides[1].error) {
            for (int i = 0; i < 2; ++i) {
                UtpLoopSide& side = sides[i];
                // A closed side is skipped because its context may let the socket go during a
                // later poll, leaving the pointer dangling.
                if (!side.sock || closed[i])
                    continue;
                // The initiator speaks first; the acceptor is told when it may.
                while (side.writable && written[i] < data[i].size()) {
                    // A write may take only part of the data, so the offset moves by n and the
                    // next call continues from there.
                    ssize_t n = UTP_Write(side.sock, data[i].data() + written[i], data[i].size() - written[i]);
                    if (n <= 0) {
                        side.writable = false;
                        break;
                    }
                    written[i] += size_t(n);
                }
                if (i == 1 && !peerChecked) {
                    sockaddr_storage peer{};
                    socklen_t len = sizeof peer;
                    ASSERT_EQ(UTP_GetPeerName(side.sock, reinterpret_cast<sockaddr*>(&peer), &len), 0);
                    EXPECT_EQ(len, sides[0].addrLen) << c.name;
                    EXPECT_EQ(std::memcmp(&peer, &sides[0].addr, len), 0) << c.name;
                    peerChecked = true;
                }
                // The initiator closes once everything is out and everything came
                // in; the acceptor once it has also seen the initiator's FIN.
                if (written[i] == data[i].size() && side.received.size() == data[1 - i].size() &&
                    (i == 0 || side.eof)) {
                    // Only the sizes were compared to get here; the contents are checked after the
                    // loop.
                    UTP_Close(side.sock);
                    closed[i] = true;
                }
            }
            UtpLoopPoll(sides, 10);
        }
        EXPECT_EQ(sides[0].error, 0) << c.name;
        EXPECT_EQ(sides[1].error, 0) << c.name;
        // Compared inside EXPECT_TRUE so that a failure prints the received size and not two
        // strings of 1 MiB.
        EXPECT_TRUE(sides[1].received == data[0]) << c.name << " " << sides[1].received.size();
        EXPECT_TRUE(sides[0].received == data[1]) << c.name << " " << sides[0].received.size();
        EXPECT_TRUE(done()) << c.name;
        EXPECT_TRUE(sides[1].eof) << c.name;
        for (auto& side : sides) {
            // The context goes before the descriptor because its send callback uses side.fd.
            UTP_Destroy(side.ctx);
            close(side.fd);
        }
    }
}
