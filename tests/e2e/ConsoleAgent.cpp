/*
 * Runs one agent process against a console the test itself serves and judges the agent from
 * outside, by its log, the frames the console recorded and the saved sync.dat. SetUp makes the
 * console and picks the port, StartAgent writes the configuration and launches, and the waits then
 * poll log or frames. The saved state is read after StopAgent, since TearDown kills the agent
 * outright.
 */
#include "e2e/ConsoleAgent.h"

#include <signal.h>

#include <algorithm>

#include "support/AgentProcess.h"

namespace e2e {

namespace {

// sync.dat is bencoded: a pinned fingerprint is the key and its 32 raw bytes.
const std::string kSavedFingerprintKey = "11:fingerprint32:";

// Steps back over lines + 1 newlines, because the first one found normally ends the last line.
// With "a\nb\nc\n" and 2 it passes three newlines and returns "b\nc\n"; a text with fewer newlines
// comes back whole.
std::string LastLines(const std::string& text, size_t lines) {
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace

// Lowercase letters, "=" padding and the digits 0, 1, 8 and 9 are refused.
bool IsBase32(const std::string& text, size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
           });
}

void ConsoleAgentTest::SetUp() {
    ASSERT_FALSE(root_.path().empty());
    console_ = std::make_unique<testsupport::TestConsole>();
    ASSERT_NE(console_->Port(), 0) << "the test console did not start";
    testsupport::HeldLoopbackPort held;
    ASSERT_NE(held.port(), 0);
    port_ = held.port();
    agent_ = std::make_unique<Agent>("console-agent", root_ / "home");
}

// Runs even when an assertion ended SetUp early, so either pointer may still be null.
void ConsoleAgentTest::TearDown() {
    if (agent_ && agent_->Process() != nullptr) (void)agent_->Stop(SIGKILL);
    if (console_) console_->Stop();
}

::testing::AssertionResult ConsoleAgentTest::StartAgent(const std::string& extra,
                                                        const std::vector<FolderConfig>& folders,
                                                        const std::string& globalExtra) {
    // extra lands right after the host member, hence its leading comma.
    agent_->management = "{\"host\": \"" + console_->Address() + "\"" + extra + "}";
    agent_->Configure(port_, 0, folders, globalExtra);
    return agent_->Start();
}

::testing::AssertionResult ConsoleAgentTest::StopAgent() { return agent_->Stop(SIGTERM); }

// True once the state was entered since the last start, even if the agent has left it again. The
// closing quote keeps a longer state name with the same beginning from matching.
bool ConsoleAgentTest::EnteredState(const std::string& state) const {
    for (const std::string& line : LinesWith(Log(), "changing state from"))
        if (line.find("to \"" + state + "\"") != std::string::npos) return true;
    return false;
}

::testing::AssertionResult ConsoleAgentTest::WaitState(const std::string& state,
                                                       std::chrono::milliseconds limit) const {
    // The cast drops fractions: a limit of 1500 ms polls for 1 s.
    if (PollUntil([&] { return EnteredState(state); }, std::chrono::duration_cast<std::chrono::seconds>(limit)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the agent did not enter " << state << "\n" << Context();
}

::testing::AssertionResult ConsoleAgentTest::WaitLog(const std::string& needle,
                                                     std::chrono::milliseconds limit) const {
    // A needle logged earlier in this run satisfies the wait at once.
    if (PollUntil([&] { return Log().find(needle) != std::string::npos; },
                  std::chrono::duration_cast<std::chrono::seconds>(limit)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the log does not say \"" << needle << "\"\n" << Context();
}

std::optional<testsupport::JsonValue> ConsoleAgentTest::WaitHello(size_t from, std::chrono::milliseconds limit) {
    // Passing a FrameCount() taken before a reconnect skips the hellos already recorded.
    const std::optional<testsupport::TestConsole::Frame> frame = console_->WaitFor("id", limit, from);
    if (!frame) return std::nullopt;
    return testsupport::ParseJson(frame->payload);
}

std::string ConsoleAgentTest::SavedState() const { return testsupport::ReadFile(agent_->Storage() + "/sync.dat"); }

bool ConsoleAgentTest::SavedFingerprintIs(const std::vector<uint8_t>& fingerprint) const {
    // Built from iterators, so zero bytes in the fingerprint stay part of the search.
    const std::string wanted = kSavedFingerprintKey + std::string(fingerprint.begin(), fingerprint.end());
    return SavedState().find(wanted) != std::string::npos;
}

bool ConsoleAgentTest::SavedAnyFingerprint() const {
    return SavedState().find(kSavedFingerprintKey) != std::string::npos;
}

std::string ConsoleAgentTest::Context() const {
    std::string frames;
    for (const testsupport::TestConsole::Frame& frame : console_->Frames())
        frames += std::string(frame.incoming ? "  <- " : "  -> ") + "#" + std::to_string(frame.connection) + " " +
                  frame.payload.substr(0, 300) + "\n";
    // Takes the whole log, so lines from before the last start can appear.
    return "console: " + std::to_string(console_->Connections()) + " connections, " +
           std::to_string(console_->FailedHandshakes()) + " failed handshakes\n" + frames + "log:\n" +
           LastLines(agent_->Log(), 40);
}

}  // namespace e2e
