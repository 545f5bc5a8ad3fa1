/*
 * Runs the TLS-PSK handler inside real connections between a client pool and a server pool on
 * loopback. Each side has its own copy of the folder key, so a test can give them different tokens
 * or settings. The keys and the server's share registration are prepared first, then Connect opens
 * the client's side, and the results are read from the states and bytes the two readers recorded.
 * Token windows are set around a fixed clock value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "TcpEncryptTestPipes.h"
#include "TcpTestPipes.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "net/EncryptHandlerPipe.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/TCPSocketManager.h"
#include "net/TlsPskHandler.h"
#include "support/TestFolderKey.h"
#include "util/time/CachedClock.h"

namespace {

constexpr int64_t kPskPipeNow = 2'000'000'000;

// The key bytes follow from the id, so two sides given the same id hold the same key: id 5 fills
// it with 0x55, id 7 with 0x57.
void PskPipeSetToken(KeyToken& token, int64_t id, int64_t start, int64_t end) {
    std::memset(token.key, static_cast<int>(0x50 + id), sizeof(token.key));
    token.id = id;
    token.start = start;
    token.end = end;
}

// A server pool and a client pool on loopback, each with its network thread.
class PskPipeTest : public TcpEncryptTestFixture<TcpTestReader> {
protected:
    void SetUp() override {
        // Stored before the base fixture's SetUp, so that whatever it starts already sees this
        // time.
        CachedSteadyClock.store(kPskPipeNow);
        TcpEncryptTestFixture::SetUp();
        // The equal first argument makes both keys belong to one share; the peers differ, and
        // Connect names the server's, 40.
        clientKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(1));
        serverKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(40));
    }
    void Connect() {
        auto handler = CreateOutgoingEncryptHandler(settings, clientKey, testsupport::CountingPeer(40), TCP, false,
                                                    EncryptHandler::kClient);
        ASSERT_NE(handler, nullptr);
        Open(std::move(handler));
    }
    // The negotiated token version of a connection's handler.
    static int64_t Version(ConnectionPool& pool, TcpTestReader& reader) {
        // Runs on the pool's own thread, where the handler is in use. Gives -1 when the handler is
        // not a PSK one.
        return TcpTestRunOn(pool, [&] {
            auto* enc = static_cast<EncryptHandlerPipe*>(reader.next());
            auto* psk = dynamic_cast<PSKEncryptHandler*>(enc->handler());
            return psk != nullptr ? psk->NegotiatedVersion() : -1;
        });
    }
    static SYNC_ERROR ErrorOf(TcpTestReader& reader) {
        for (const auto& seen : reader.states())
            if (seen.first == DataPipe::kError) return seen.second;
        return 0;
    }

    std::shared_ptr<FolderKey> clientKey;
    std::shared_ptr<FolderKey> serverKey;
};

TEST_F(PskPipeTest, TokensMeetAtTheServersLatestAndCarryDataBothWays) {
    // The client offers 5 and 7 but the server knows just 5, so both ends must settle on 5
    // although the client has a newer one.
    PskPipeSetToken(clientKey->olderToken, 5, kPskPipeNow - 10, kPskPipeNow + 1000);
    PskPipeSetToken(clientKey->newerToken, 7, kPskPipeNow - 5, kPskPipeNow + 2000);
    PskPipeSetToken(serverKey->newerToken, 5, kPskPipeNow - 10, kPskPipeNow + 1000);
    SyncDiscoveryRegistration share(serverKey);
    Connect();
    ASSERT_TRUE(out->WaitForState(DataPipe::kConnected));
    in = listener->Accepted();
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(in->WaitForState(DataPipe::kConnected));
    EXPECT_EQ(Version(client, *out), 5);
    EXPECT_EQ(Version(server, *in), 5);
    constexpr uint64_t kSize = uint64_t{4} << 20;
    // 64 blocks of 65536 bytes each way, queued on both sides before either is awaited, so the
    // directions overlap.
    for (uint64_t at = 0; at < kSize; at += 65536) {
        out->QueueWrite(TcpTestPatternBuffer(client, at, 65536));
        in->QueueWrite(TcpTestPatternBuffer(server, at, 65536));
    }
    ASSERT_TRUE(in->WaitForBytes(kSize));
    ASSERT_TRUE(out->WaitForBytes(kSize));
    EXPECT_EQ(in->mismatches(), 0u);
    EXPECT_EQ(out->mismatches(), 0u);
    EXPECT_EQ(ErrorOf(*out), 0);
}

TEST_F(PskPipeTest, FailedNegotiationsReachTheClient) {
    // Each case lacks one thing: the first client has no token and may not use the older exchange,
    // the second could use either but its share is not registered.
    const struct {
        const char* name;
        bool token;
        bool legacy;
        bool registered;
        SYNC_ERROR error;
    } cases[] = {
        {"no token, legacy off", false, false, true, SE_ENC_NEGOTIATION_ERROR},
        {"share unknown to the server", true, true, false, SE_ENC_UNKNOWN_SHARE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drop();
        // A fresh key, so that no token from an earlier case remains.
        clientKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(1));
        clientKey->allowOlderKex = c.legacy;
        serverKey->allowOlderKex = true;
        if (c.token) PskPipeSetToken(clientKey->newerToken, 4, kPskPipeNow - 10, kPskPipeNow + 1000);
        std::unique_ptr<SyncDiscoveryRegistration> share;
        if (c.registered) share = std::make_unique<SyncDiscoveryRegistration>(serverKey);
        Connect();
        ASSERT_TRUE(out->WaitForState(DataPipe::kError));
        EXPECT_EQ(ErrorOf(*out), c.error);
        for (const auto& seen : out->states()) EXPECT_NE(seen.first, DataPipe::kConnected);
    }
}

}  // namespace
