// The main of every test binary. HOME and the XDG folders (and with them the
// vault and the default storage folder) point into one temporary folder for
// the whole run, removed at the end, so no test reaches the user's own files.
//
// A child that inherits the sandbox (a death test run again, an agent the
// tests start) keeps it and leaves its removal to the process that made it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr char kSandboxVariable[] = "QUORBEL_TEST_SANDBOX";

// Makes the sandbox and points the environment at it; empty on failure.
std::string MakeSandbox() {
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

}  // namespace

int main(int argc, char** argv) {
    std::string owned;
    if (std::getenv(kSandboxVariable) == nullptr) {
        owned = MakeSandbox();
        if (owned.empty()) {
            std::fprintf(stderr, "cannot make a temporary HOME for the tests\n");
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (!owned.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(owned, ec);
    }
    return result;
}
