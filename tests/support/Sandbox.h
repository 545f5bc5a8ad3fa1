#pragma once
// HOME and the XDG folders (and with them the vault and the default storage
// folder) pointed into one temporary folder, so a test or benchmark run never
// reaches the user's own files.
//
// A child that inherits the sandbox (a death test run again, an agent the
// tests start) keeps it and leaves its removal to the process that made it.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

inline constexpr char kSandboxVariable[] = "QUORBEL_TEST_SANDBOX";

// Makes the sandbox and points the environment at it; empty on failure.
inline std::string MakeSandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/quorbel-test-home-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    const std::string home = pattern + "/home";
    const struct {
        const char* variable;
        std::string path;
    } folders[] = {
        {"HOME", home},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"XDG_STATE_HOME", home + "/.local/state"},
    };
    std::error_code ec;
    for (const auto& folder : folders) {
        std::filesystem::create_directories(folder.path, ec);
        if (ec) return {};
        ::setenv(folder.variable, folder.path.c_str(), 1);
    }
    ::setenv(kSandboxVariable, pattern.c_str(), 1);
    return pattern;
}

// The sandbox this process made (removed when it goes), or none when it
// inherited one.
class OwnedSandbox {
public:
    // False: no sandbox could be made.
    bool Enter() {
        if (std::getenv(kSandboxVariable) != nullptr) return true;
        path_ = MakeSandbox();
        return !path_.empty();
    }
    ~OwnedSandbox() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

private:
    std::string path_;
};

}  // namespace testsupport
