#include "support/GraphDouble.h"

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "support/ServerProcess.h"

namespace testsupport {

GraphDouble::GraphDouble() {
    std::string pattern = (std::filesystem::temp_directory_path() / "graph_double_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        failure_ = "cannot make a folder for the Graph double";
        return;
    }
    folder_ = pattern;
    pid_ = LaunchListening({QUORBEL_PYTHON, "-B", QUORBEL_GRAPH_DOUBLE_SCRIPT}, folder_ + "/graph.out",
                           "Graph double listening on 127.0.0.1:", &port_, &failure_,
                           "the Graph double needs python3");
}

GraphDouble::~GraphDouble() {
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool GraphDouble::Control(const std::string& path, const std::string& json) {
    if (pid_ <= 0) return false;
    std::string target = path;
    if (!json.empty()) target += "?json=" + QueryEncode(json);
    return LoopbackPost(port_, target) == 200;
}

bool GraphDouble::Configure(const std::string& json) { return Control("/__graph/config", json); }
bool GraphDouble::Fault(const std::string& json) { return Control("/__graph/fault", json); }
bool GraphDouble::MakeTokensStale() { return Control("/__graph/stale", ""); }
bool GraphDouble::Clear() { return Control("/__graph/clear", ""); }

std::vector<std::string> GraphDouble::Requests() {
    std::vector<std::string> lines;
    std::string body;
    if (pid_ <= 0 || LoopbackPost(port_, "/__graph/log", &body) != 200) return lines;
    std::stringstream text(body);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

void GraphDouble::Stop() {
    StopProcess(pid_);
    pid_ = -1;
}

}  // namespace testsupport
