#pragma once
// A command-line tool run as a process to its end, for tests that drive the
// agent with curl, nc or openssl.

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/AgentProcess.h"

namespace testsupport {

struct ToolRun {
    std::optional<int> exit;
    std::string output;
};

// The tool as a process in folder, its standard output and error merged;
// it must end within 30 seconds. A missing tool fails the test:
// scripts/install-deps.sh installs it.
inline ToolRun RunTool(const std::string& tool, const std::string& folder, const std::vector<std::string>& args) {
    if (::access(tool.c_str(), X_OK) != 0) {
        ADD_FAILURE() << tool << " is missing: scripts/install-deps.sh installs it";
        return {};
    }
    AgentProcess process(tool, folder, args);
    ToolRun run;
    run.exit = process.WaitExit(std::chrono::seconds(30));
    run.output = process.Output();
    return run;
}

}  // namespace testsupport
