// The first data of a fresh uTP3 connection, written the moment the
// connecting side is connected, reaches the accepting side at once: it is
// neither lost nor sent again by the time-out, and the round trip the
// sender measures from the handshake stays far below that time-out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net/utp3/threads/Utp3StreamPair.h"

namespace {

using Utp3Test::StreamPair;

// Sum of the numbers after every `key` in `text`.
uint64_t U3fSumOf(const std::string& text, const std::string& key)
{
    uint64_t sum = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        sum += std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
    return sum;
}

// The largest number after `key` in `text`.
uint64_t U3fMaxOf(const std::string& text, const std::string& key)
{
    uint64_t most = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        most = std::max<uint64_t>(most, std::strtoull(text.c_str() + at + key.size(), nullptr, 10));
    return most;
}

TEST(Utp3EngineFirstWrite, DataWrittenOnConnectArrivesWithoutAResend)
{
    // Each round is a new connection; one lost first packet is enough to fail.
    constexpr int kRounds = 8;
    constexpr uint64_t kBytes = 16 * 1024;
    for (int round = 0; round < kRounds; ++round) {
        StreamPair pair(0, kBytes, false);
        ASSERT_TRUE(pair.listenerPublished);
        // The client's pump writes as soon as its socket is connected, as a
        // pipe writes what waited for the connection.
        pair.client.Call([&] { pair.clientEnd->StartSending(); });
        std::string status;
        const bool arrived = Utp3Test::WaitFor(
            [&] {
                status += pair.client.StatusText();
                return pair.serverEnd->receivedBytes.load() == kBytes;
            },
            30000);
        status += pair.client.StatusText();
        pair.client.Shutdown();
        pair.server.Shutdown();
        ASSERT_TRUE(arrived) << "round " << round << ": server got " << pair.serverEnd->receivedBytes.load() << "\n"
                             << status;
        EXPECT_EQ(U3fSumOf(status, " tr1=") + U3fSumOf(status, " other="), 0u) << "round " << round << "\n" << status;
        // A sample that waited for the retransmission time-out is at least a second.
        EXPECT_LT(U3fMaxOf(status, "rtt={max="), 1000u) << "round " << round << "\n" << status;
    }
}

}  // namespace
