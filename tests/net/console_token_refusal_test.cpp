// A tunnel refused because no console key token was offered while tokens
// are required says so in one line per folder, peer and address, over real
// handshakes on loopback; and the bounded memory behind "once".

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TcpEncryptTestPipes.h"
#include "TcpTestPipes.h"
#include "crypto/FolderKey.h"
#include "fs/LineCapture.h"
#include "net/ConsoleTokenRefusal.h"
#include "net/EncryptHandler.h"
#include "net/OnceLoggedKeys.h"
#include "net/SyncDiscoveryRegistration.h"
#include "support/TestFolderKey.h"

namespace console_token_refusal_test {

TEST(OnceLoggedKeysTest, EachKeyOnceWithinTheLimitAndTheOldestForgottenFirst) {
    OnceLoggedKeys keys(2);
    const struct {
        const char* key;
        bool first;
    } steps[] = {
        {"a", true},  {"a", false}, {"b", true}, {"a", false}, {"b", false},
        {"c", true},  // "a" is forgotten
        {"b", false}, {"a", true},  // "b" is forgotten
        {"c", false}, {"b", true},
    };
    for (const auto& step : steps) EXPECT_EQ(keys.First(step.key), step.first) << step.key;
    EXPECT_EQ(keys.size(), 2u);
    keys.Clear();
    EXPECT_TRUE(keys.First("c"));
}

// Several openings of one client to one listener; the handlers and their
// keys as the case says.
class ConsoleTokenRefusalTest : public TcpEncryptTestFixture<TcpTestReader> {
protected:
    void SetUp() override {
        TcpEncryptTestFixture::SetUp();
        ForgetConsoleTokenRefusals();
    }
    void TearDown() override {
        attempts_.clear();
        TcpEncryptTestFixture::TearDown();
    }
    // One more connection to the listener (made at the first); waits until
    // the refusing side's end of it failed.
    ::testing::AssertionResult FailOnce(const std::shared_ptr<FolderKey>& key, const PeerID& remote,
                                        const char* handlerName, bool refusedByOpener) {
        if (!listener) listener = TcpEncryptTestListen<TcpTestReader>(server, settings);
        auto handler = CreateOutgoingEncryptHandler(settings, key, remote, TCP, false, EncryptHandler::kClient);
        if (std::string(handler->GetName()) != handlerName)
            return ::testing::AssertionFailure() << "handler " << handler->GetName();
        const SockAddr to = SockAddr::FromIPv4(0x7F000001, listener->GetBoundAddress().port);
        attempts_.push_back(TcpEncryptTestConnect<TcpTestReader>(client, to, settings, std::move(handler)));
        std::shared_ptr<TcpTestReader> refusing = attempts_.back();
        if (!refusedByOpener) {
            refusing = listener->Accepted();
            listener->Drop();  // the next attempt waits for its own
            if (refusing == nullptr) return ::testing::AssertionFailure() << "nothing accepted";
            attempts_.push_back(refusing);
        }
        const DataPipe::State state = refusing->WaitForStateFrom(DataPipe::kConnected).first;
        if (state < DataPipe::kConnected) return ::testing::AssertionFailure() << "no end";
        if (state == DataPipe::kConnected) return ::testing::AssertionFailure() << "connected";
        return ::testing::AssertionSuccess();
    }
    uint16_t ListenPort() const { return listener->GetBoundAddress().port; }

private:
    std::vector<std::shared_ptr<TcpTestReader>> attempts_;
};

TEST_F(ConsoleTokenRefusalTest, RefusingSideNamesTheSettingOncePerAddress) {
    constexpr int kAttempts = 3;
    const struct {
        const char* name;
        bool openerLegacy;
        uint8_t remoteKind;  // at most 31: an older agent, met with SRP where allowed
        const char* handler;
        bool refusedByOpener;
    } cases[] = {
        {"neither allows the older exchange", false, 40, "TLS-PSK", true},
        {"only the opener allows it, over TLS-PSK", true, 40, "TLS-PSK", false},
        {"only the opener allows it, over SRP", true, 1, "SRP", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drop();
        ForgetConsoleTokenRefusals();
        LineCapture lines;
        auto openerKey = testsupport::TestFolderKey(17, testsupport::CountingPeer(2));
        auto listenerKey = testsupport::TestFolderKey(17, testsupport::CountingPeer(c.remoteKind));
        openerKey->allowOlderKex = c.openerLegacy;
        listenerKey->allowOlderKex = false;
        SyncDiscoveryRegistration share(listenerKey);
        for (int i = 0; i < kAttempts; ++i)
            ASSERT_TRUE(FailOnce(openerKey, testsupport::CountingPeer(c.remoteKind), c.handler, c.refusedByOpener)) << "attempt " << i;

        const std::vector<std::string> refusals = lines.Matching("Tunnel ");
        ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(refusals);
        const std::string expected = c.refusedByOpener
                                         ? "Tunnel to 127.0.0.1:" + std::to_string(ListenPort()) + " (peer "
                                         : std::string("Tunnel from 127.0.0.1 refused for folder ");
        EXPECT_EQ(refusals[0].rfind(expected, 0), 0u) << refusals[0];
        EXPECT_NE(refusals[0].find(listenerKey->idText), std::string::npos) << refusals[0];
        EXPECT_NE(refusals[0].find("no console key token and \"net.tls.require_mc_tokens\" is on"), std::string::npos)
            << refusals[0];
    }
}

}  // namespace console_token_refusal_test
