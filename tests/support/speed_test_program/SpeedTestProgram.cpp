// The agent's core with one network speed test, as the console action and
// the local API method will start it once they exist:
//
//   test_speed_program --secret S --direction 1|2|3 [--duration N]
//       [--allowance N] [--packet-size N] [--max-bdp N]
//       [--pref name=value]... [--feature N]... [--stop-after N] [--stay 1]
//       -- <agent arguments>
//
// The core starts from the agent arguments as the agent does (headless).
// On its first second the test is made, configured and started; each status
// line goes to standard output as "status: TEXT", "ext: TEXT" or
// "complete: TEXT", and once complete the program quits (exit 0) — unless
// --stay 1 keeps the agent running, as an agent does after its test, until
// it is told to stop (SIGTERM).
// --feature N registers a features controller that enables feature N (5:
// uTP2, uTP3 and relaying over uTP3), which the agent itself never does.
// --stop-after N destroys the running test N seconds after its start, as
// the local API's "stop" does, prints "stopped" and quits.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreHooks.h"
#include "core/agent/FileSync.h"
#include "core/discovery/NetSpeedTest.h"
#include "core/base/SyncMessageThread.h"
#include "core/agent/wndmain.h"
#include "crypto/FolderKey.h"
#include "net/FeaturesController.h"
#include "shell/ProgramEntry.h"
#include "util/process/Version.h"
#include "util/time/CachedClock.h"

namespace {

struct SpeedOptions {
    std::string secret;
    int direction = 0;
    uint64_t duration = 0;
    uint64_t allowance = 0;
    uint64_t packetSize = 0;
    uint64_t maxBdp = 0;
    std::vector<std::pair<std::string, std::string>> prefs;
    int64_t stopAfter = -1;
    bool stay = false;
    std::vector<int> features;
};

// Enables the features the command line names.
class SpeedFeatures final : public FeaturesController {
public:
    explicit SpeedFeatures(std::vector<int> enabled) : enabled_(std::move(enabled)) {}
    bool IsFeatureEnabled(int feature) const override {
        return std::find(enabled_.begin(), enabled_.end(), feature) != enabled_.end();
    }

private:
    const std::vector<int> enabled_;
};

SpeedOptions g_options;
std::unique_ptr<NetSpeedTest> g_test;
int64_t g_secondsRun = 0;
bool g_started = false;
bool g_quitAsked = false;

// The core sends standard output to its log; the lines go to a copy of the
// original made before it starts.
FILE* g_out = stdout;

void SpeedPrint(const char* kind, const std::string& text) {
    std::fprintf(g_out, "%s: %s\n", kind, text.c_str());
    std::fflush(g_out);
}

void SpeedQuit() {
    if (g_quitAsked) return;
    g_quitAsked = true;
    RequestQuit();
}

// Core thread, on the core's first second.
void SpeedStart() {
    g_test = std::make_unique<NetSpeedTest>();
    g_test->SetContext(SyncManager::syncManager->GetRunContext());
    for (const auto& [name, value] : g_options.prefs) {
        if (!g_test->SetPreference(name, value)) SpeedPrint("bad preference", name + "=" + value);
    }
    g_test->SetKey(FolderKey::Create(g_options.secret, 1));
    g_test->SetDuration(g_options.duration);
    g_test->SetDirection(g_options.direction);
    g_test->SetConnectionAllowance(g_options.allowance);
    if (g_options.packetSize != 0 && !g_test->SetPacketSize(g_options.packetSize))
        SpeedPrint("refused packet size", std::to_string(g_options.packetSize));
    if (g_options.maxBdp != 0) g_test->SetMaxBdp(g_options.maxBdp);
    g_test->AttachStatusSlot([](const std::string& text, bool ext, bool complete) {
        SpeedPrint(complete ? "complete" : ext ? "ext" : "status", text);
        // The owner destroys a completed test, outside its own call.
        if (complete) SyncMessageThread::Get().PostTask([] {
            g_test.reset();
            if (!g_options.stay) SpeedQuit();
        });
    });
    g_test->Start();
}

void SpeedSecondsTick() {
    if (SyncManager* core = SyncManager::syncManager) core->SecondsTick();
    if (SyncManager::syncManager == nullptr || g_quitAsked) return;
    if (!g_test) {
        // One test per run; a staying agent goes on without one.
        if (g_started) return;
        g_started = true;
        SpeedStart();
        if (g_options.stopAfter != 0) return;
    } else {
        ++g_secondsRun;
    }
    if (g_options.stopAfter >= 0 && g_secondsRun >= g_options.stopAfter && g_test && !g_test->IsFinished()) {
        g_test.reset();
        SpeedPrint("stopped", std::string());
        SpeedQuit();
    }
}

bool SpeedParse(int argc, char** argv, std::vector<char*>* agentArgs) {
    agentArgs->push_back(argv[0]);
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--secret") {
            g_options.secret = value;
        } else if (arg == "--direction") {
            g_options.direction = std::atoi(value.c_str());
        } else if (arg == "--duration") {
            g_options.duration = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--allowance") {
            g_options.allowance = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--packet-size") {
            g_options.packetSize = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--max-bdp") {
            g_options.maxBdp = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--stop-after") {
            g_options.stopAfter = std::atoll(value.c_str());
        } else if (arg == "--stay") {
            g_options.stay = value == "1";
        } else if (arg == "--feature") {
            g_options.features.push_back(std::atoi(value.c_str()));
        } else if (arg == "--pref") {
            const size_t eq = value.find('=');
            if (eq == std::string::npos) return false;
            g_options.prefs.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else {
            return false;
        }
    }
    for (; i < argc; ++i) agentArgs->push_back(argv[i]);
    agentArgs->push_back(nullptr);
    return !g_options.secret.empty() && g_options.direction >= 1 && g_options.direction <= 3;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> agentArgs;
    if (!SpeedParse(argc, argv, &agentArgs)) {
        std::fprintf(stderr, "usage: %s --secret S --direction 1|2|3 [options] -- <agent arguments>\n", argv[0]);
        return 2;
    }
    const int out = ::dup(STDOUT_FILENO);
    if (out >= 0) {
        ::fcntl(out, F_SETFD, FD_CLOEXEC);
        if (FILE* copy = ::fdopen(out, "w")) g_out = copy;
    }
    SpeedFeatures features(g_options.features);
    if (!g_options.features.empty()) FeaturesController::Register(&features);
    UpdateCachedClocks();
    CoreHooks::SetSecondsTick(&SpeedSecondsTick);
    shell::CoreEntry core;
    core.initialize = [](int count, char** args) { return InitCore(nullptr, count, args); };
    core.runLoop = [] {
        const int code = RunAgent(GetSourceRevision(), GetAppVersion().ToString().c_str());
        // A test still running when a signal ended the core is left to the
        // process's end: its pipes went with the core.
        static_cast<void>(g_test.release());
        return code;
    };
    core.destroy = &DestroyCore;
    core.releaseInstanceLock = [] {};
    core.relaunch = [](int, char**) {};
    const int count = int(agentArgs.size()) - 1;
    const int code = shell::RunHeadlessRoad(core, count, agentArgs.data(), shell::Road::kHeadless);
    if (!g_options.features.empty()) FeaturesController::Unregister(&features);
    return code;
}
