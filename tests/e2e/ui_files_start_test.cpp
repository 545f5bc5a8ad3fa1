// The agent as a process picks the source of its UI files at start-up: the
// bundle "webui.zip" beside the program, or the folder given with --uipath.
// A missing or broken bundle is logged by the ZIP reader and the agent runs
// on; with --uipath the bundle is never opened.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/TestFiles.h"

namespace ui_files_start_test {

constexpr auto kStopDeadline = std::chrono::seconds(20);
constexpr const char* kBrokenLine = "ZIP: Can't get zip's global info.";
constexpr const char* kMissingLine = "ZIP: Data is broken. Error is 2";

class UiFilesStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        testsupport::HeldLoopbackPort held;
        port_ = held.port();
        ASSERT_NE(port_, 0);
        agent_ = std::make_unique<e2e::Agent>("ui-files-agent", root_ / "home");
        agent_->Configure(port_, port_ + 1, {}, "");
        // The program from a folder of the test's own, where its bundle is
        // looked for. A hard link: the program names its folder by the path
        // it was started with.
        ASSERT_EQ(::link(QUORBEL_AGENT_BINARY, program_.c_str()), 0) << QUORBEL_AGENT_BINARY;
    }

    // Starts, checks the log, stops; the log of the run.
    std::string Run(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--config", agent_->ConfigPath()};
        args.insert(args.end(), extra.begin(), extra.end());
        const size_t before = testsupport::ReadAgentLog(agent_->Storage()).size();
        testsupport::AgentProcess process(program_, agent_->Home(), args);
        EXPECT_TRUE(testsupport::WaitAgentStarted(process, agent_->Storage(), e2e::kStepDeadline))
            << process.Ending() << process.Output();
        EXPECT_TRUE(process.Running());
        EXPECT_EQ(testsupport::StopAgent(process, SIGTERM, kStopDeadline), 0) << process.Output();
        return testsupport::ReadAgentLog(agent_->Storage()).substr(before);
    }

    testsupport::TempDir root_{"ui-files-start-"};
    const std::string program_ = root_ / "quorbel-agent";
    uint16_t port_ = 0;
    std::unique_ptr<e2e::Agent> agent_;
};

TEST_F(UiFilesStartTest, MissingOrBrokenBundleIsLoggedAndTheFolderOptionSkipsIt) {
    struct Case {
        const char* what;
        const char* bundle;  // null: no file
        std::vector<std::string> extra;
        const char* line;    // null: neither reader line
    };
    const Case cases[] = {
        {"no bundle", nullptr, {}, kMissingLine},
        {"broken bundle", "PK\x03\x04 not really an archive", {}, kBrokenLine},
        {"folder option", "PK\x03\x04 not really an archive", {"--uipath", root_.path()}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((root_ / "webui.zip").c_str());
        if (c.bundle != nullptr) {
            ASSERT_TRUE(testsupport::WriteFile(root_ / "webui.zip", c.bundle));
        }
        const std::string log = Run(c.extra);
        for (const char* line : {kMissingLine, kBrokenLine}) {
            const bool expected = c.line != nullptr && std::string(c.line) == line;
            EXPECT_EQ(e2e::LinesWith(log, line).size(), expected ? 1u : 0u) << line << "\n" << log;
        }
    }
}

}  // namespace ui_files_start_test
