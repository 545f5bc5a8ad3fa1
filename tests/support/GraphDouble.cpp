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
bool GraphDouble::ExpireDownloads() { return Control("/__graph/expire_downloads", ""); }
bool GraphDouble::ForgetSessions() { return Control("/__graph/forget_sessions", ""); }
bool GraphDouble::Clear() { return Control("/__graph/clear", ""); }

std::vector<std::string> GraphDouble::Lines(const std::string& path, const std::string& json) {
    std::vector<std::string> lines;
    std::string body;
    std::string target = path;
    if (!json.empty()) target += "?json=" + QueryEncode(json);
    if (pid_ <= 0 || LoopbackPost(port_, target, &body) != 200) return lines;
    std::stringstream text(body);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> GraphDouble::Requests() { return Lines("/__graph/log", ""); }

// Names and paths of the tests are plain text: JSON needs only quotes and
// backslashes escaped.
static std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

bool GraphDouble::Item(const std::string& drive, const std::string& path, std::string* content) {
    if (pid_ <= 0) return false;
    const std::string json = "{\"drive\":" + JsonText(drive) + ",\"path\":" + JsonText(path) + "}";
    return LoopbackPost(port_, "/__graph/item?json=" + QueryEncode(json), content) == 200;
}

std::vector<std::string> GraphDouble::Items(const std::string& drive) {
    return Lines("/__graph/items", "{\"drive\":" + JsonText(drive) + "}");
}

std::vector<std::string> GraphDouble::Sessions() { return Lines("/__graph/sessions", ""); }

void GraphDouble::Stop() {
    StopProcess(pid_);
    pid_ = -1;
}

}  // namespace testsupport
