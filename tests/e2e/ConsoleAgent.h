#pragma once
// One agent as a real process whose management console is the test's own
// (testsupport::TestConsole on loopback). The agent's connection states are
// read from its log ("changing state from \"A\" to \"B\""), what it saved from
// its sync.dat after a clean stop.
//
// Threads: the test thread owns everything here; the console serves on
// threads of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "e2e/TwoAgents.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"

namespace e2e {

// The longest a process test waits for a step the agent takes at once.
inline constexpr std::chrono::milliseconds kConsoleStep{20000};

class ConsoleAgentTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Configures the agent for the console (extra: more members of the
    // management section, each with a leading comma; folders and global
    // members as Agent::Configure takes them) and starts it.
    ::testing::AssertionResult StartAgent(const std::string& extra = "", const std::vector<FolderConfig>& folders = {},
                                          const std::string& globalExtra = "");
    // A clean stop, so that the agent saves its state.
    ::testing::AssertionResult StopAgent();

    // The log since the last start, and whether it holds the change into state.
    std::string Log() const { return agent_->LogSinceStart(); }
    bool EnteredState(const std::string& state) const;
    // Polls the log until the agent has entered state, up to limit.
    ::testing::AssertionResult WaitState(const std::string& state,
                                         std::chrono::milliseconds limit = kConsoleStep) const;
    // Polls the log until it holds needle.
    ::testing::AssertionResult WaitLog(const std::string& needle,
                                       std::chrono::milliseconds limit = kConsoleStep) const;
    // The next hello from frame index from on.
    std::optional<testsupport::JsonValue> WaitHello(size_t from = 0,
                                                    std::chrono::milliseconds limit = kConsoleStep);
    // The index the next recorded frame gets.
    size_t FrameCount() const { return console_->Frames().size(); }

    // The raw bytes of sync.dat (read after a clean stop).
    std::string SavedState() const;
    // Whether sync.dat holds the 32 bytes of fingerprint as the pinned one.
    bool SavedFingerprintIs(const std::vector<uint8_t>& fingerprint) const;
    bool SavedAnyFingerprint() const;
    // The last lines of the log and the console's record, for failures.
    std::string Context() const;

    testsupport::TempDir root_{"console-agent-"};
    std::unique_ptr<testsupport::TestConsole> console_;
    std::unique_ptr<Agent> agent_;
    uint16_t port_ = 0;
};

// Base32 text (A–Z, 2–7) of the given length.
bool IsBase32(const std::string& text, size_t length);

}  // namespace e2e
