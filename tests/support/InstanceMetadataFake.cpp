#include "support/InstanceMetadataFake.h"

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "support/ServerProcess.h"

namespace testsupport {

InstanceMetadataFake::InstanceMetadataFake() {
    std::string pattern = (std::filesystem::temp_directory_path() / "imds_fake_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        failure_ = "cannot make a folder for the instance metadata fake";
        return;
    }
    folder_ = pattern;
    pid_ = LaunchListening({QUORBEL_PYTHON, "-B", QUORBEL_IMDS_FAKE_SCRIPT}, folder_ + "/imds.out",
                           "IMDS fake listening on 127.0.0.1:", &port_, &failure_,
                           "the instance metadata fake needs python3");
}

InstanceMetadataFake::~InstanceMetadataFake() {
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool InstanceMetadataFake::Set(const std::vector<std::pair<std::string, std::string>>& script) {
    if (pid_ <= 0) return false;
    std::string target = "/__imds/set";
    char separator = '?';
    for (const auto& [key, value] : script) {
        target += separator + QueryEncode(key) + "=" + QueryEncode(value);
        separator = '&';
    }
    return LoopbackPost(port_, target) == 200;
}

bool InstanceMetadataFake::Clear() { return pid_ > 0 && LoopbackPost(port_, "/__imds/clear") == 200; }

std::vector<std::string> InstanceMetadataFake::Requests() {
    std::vector<std::string> lines;
    std::string body;
    if (pid_ <= 0 || LoopbackPost(port_, "/__imds/log", &body) != 200) return lines;
    std::stringstream text(body);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

void InstanceMetadataFake::Stop() {
    StopProcess(pid_);
    pid_ = -1;
}

}  // namespace testsupport
