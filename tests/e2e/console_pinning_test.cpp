// A pinned console certificate: another certificate on the console's address
// is refused before any hello, the pinned one is accepted again, and a
// fingerprint given in the configuration is checked from the first contact.

#include <string>

#include "e2e/ConsoleAgent.h"

namespace e2e {
namespace {

using testsupport::TestConsole;

// The agent rechecks a lost connection after 30 seconds.
constexpr std::chrono::milliseconds kPinRecheckLimit{35000};
// The core state reports the wrong fingerprint as this error code.
const std::string kInvalidFingerprintError = "code: 1000000000031";

bool AnyIncoming(const std::vector<TestConsole::Frame>& frames, size_t from) {
    for (size_t i = from; i < frames.size(); ++i)
        if (frames[i].incoming) return true;
    return false;
}

TEST_F(ConsoleAgentTest, AnotherCertificateIsRefusedAndThePinnedOneAcceptedAgain) {
    console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(WaitState("CONNECTED"));

    ASSERT_TRUE(StopAgent());

    // Started again (so it connects at once) against another certificate.
    const testsupport::ConsoleCertificate pinned = console_->Certificate();
    ASSERT_TRUE(console_->Restart(testsupport::MakeConsoleCertificate()));
    const size_t before = FrameCount();
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(console_->WaitFailedHandshakes(1, kConsoleStep)) << Context();
    ASSERT_TRUE(WaitLog(kInvalidFingerprintError)) << Context();
    EXPECT_FALSE(AnyIncoming(console_->Frames(), before)) << Context();

    const size_t afterRefusal = FrameCount();
    ASSERT_TRUE(console_->Restart(pinned));
    EXPECT_TRUE(WaitHello(afterRefusal, kPinRecheckLimit)) << Context();
}

TEST_F(ConsoleAgentTest, ConfiguredFingerprintOfAnotherCertificateIsRefusedFromFirstContact) {
    const testsupport::ConsoleCertificate other = testsupport::MakeConsoleCertificate();
    ASSERT_TRUE(StartAgent(", \"cert_authority_fingerprint\": \"" + other.FingerprintHex() + "\""));
    ASSERT_TRUE(console_->WaitFailedHandshakes(1, kConsoleStep)) << Context();
    ASSERT_TRUE(WaitLog(kInvalidFingerprintError)) << Context();
    EXPECT_EQ(console_->Connections(), 0);
    EXPECT_TRUE(console_->Frames().empty());
}

}  // namespace
}  // namespace e2e
