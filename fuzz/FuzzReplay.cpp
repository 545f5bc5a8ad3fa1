// Replays fuzz inputs without libFuzzer: `fuzz_replay TARGET PATH...` feeds
// the empty input, then every file named or inside a folder named (sorted),
// to the target's entry point, as libFuzzer does with a corpus. A target's
// check aborts the process; the signal handler names the input it was given.
// One thread, in a temporary HOME as every test binary.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/Sandbox.h"

#define QUORBEL_FUZZ_TARGET(name) extern "C" int FuzzReplay_##name(const uint8_t* data, size_t size);
#include "FuzzReplayTargets.inc"
#undef QUORBEL_FUZZ_TARGET

namespace {

struct Target {
    const char* name;
    int (*run)(const uint8_t* data, size_t size);
};

#define QUORBEL_FUZZ_TARGET(name) {#name, FuzzReplay_##name},
constexpr Target kTargets[] = {
#include "FuzzReplayTargets.inc"
};
#undef QUORBEL_FUZZ_TARGET

// The input being run, for the signal handler; written before each run.
char currentInput[4096] = "(empty input)";

void NameInputAndDie(int signal) {
    const char prefix[] = "\nfuzz_replay: stopped by a signal on input ";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    n = ::write(STDERR_FILENO, currentInput, std::strlen(currentInput));
    n = ::write(STDERR_FILENO, "\n", 1);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Exactly the file's bytes in a heap block of their size, so that a read
// past them is caught by a sanitizer build.
void RunOne(const Target& target, const std::vector<char>& bytes) {
    std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    target.run(data.get(), bytes.size());
}

// The files of the paths given, each folder's in name order; false with a
// message for a path that is missing or unreadable.
bool CollectInputs(char** paths, int count, std::vector<std::filesystem::path>& out) {
    for (int i = 0; i < count; ++i) {
        std::error_code ec;
        const std::filesystem::path path(paths[i]);
        if (std::filesystem::is_regular_file(path, ec)) {
            out.push_back(path);
            continue;
        }
        std::vector<std::filesystem::path> files;
        for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) files.push_back(it->path());
        if (ec) {
            std::fprintf(stderr, "fuzz_replay: cannot read %s: %s\n", paths[i], ec.message().c_str());
            return false;
        }
        std::sort(files.begin(), files.end());
        out.insert(out.end(), files.begin(), files.end());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz_replay TARGET FILE-OR-FOLDER...\ntargets:");
        for (const Target& target : kTargets) std::fprintf(stderr, " %s", target.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    const Target* target = nullptr;
    for (const Target& t : kTargets)
        if (std::string_view(t.name) == argv[1]) target = &t;
    if (target == nullptr) {
        std::fprintf(stderr, "fuzz_replay: no target %s\n", argv[1]);
        return 2;
    }
    std::vector<std::filesystem::path> inputs;
    if (!CollectInputs(argv + 2, argc - 2, inputs)) return 1;
    // A corpus that went missing must not pass as replayed.
    if (inputs.empty()) {
        std::fprintf(stderr, "fuzz_replay: no inputs for %s\n", target->name);
        return 1;
    }
    testsupport::OwnedSandbox sandbox;
    if (!sandbox.Enter()) {
        std::fprintf(stderr, "fuzz_replay: cannot make a temporary HOME\n");
        return 1;
    }
    for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, NameInputAndDie);

    const auto start = std::chrono::steady_clock::now();
    RunOne(*target, {});
    for (const std::filesystem::path& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "fuzz_replay: cannot read %s\n", input.c_str());
            return 1;
        }
        std::snprintf(currentInput, sizeof currentInput, "%s", input.c_str());
        RunOne(*target, bytes);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu inputs replayed in %lld ms\n", target->name, inputs.size(), static_cast<long long>(ms));
    return 0;
}
