// The agent's core as the agent starts it, with features controllers that
// the agent itself never registers:
//
//   test_core_program [--feature N]... -- <agent arguments>
//
// --feature N registers a features controller that enables feature N (5:
// uTP2, uTP3 and relaying over uTP3). The core runs headless from the agent
// arguments until a signal ends it, as the agent does.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/wndmain.h"
#include "net/FeaturesController.h"
#include "shell/ProgramEntry.h"
#include "util/process/Version.h"
#include "util/time/CachedClock.h"

namespace {

class CoreTestFeatures final : public FeaturesController {
public:
    explicit CoreTestFeatures(std::vector<int> enabled) : enabled_(std::move(enabled)) {}
    bool IsFeatureEnabled(int feature) const override {
        return std::find(enabled_.begin(), enabled_.end(), feature) != enabled_.end();
    }

private:
    const std::vector<int> enabled_;
};

bool CoreTestParse(int argc, char** argv, std::vector<int>* features, std::vector<char*>* agentArgs) {
    agentArgs->push_back(argv[0]);
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg != "--feature" || i + 1 >= argc) return false;
        features->push_back(std::atoi(argv[++i]));
    }
    for (; i < argc; ++i) agentArgs->push_back(argv[i]);
    agentArgs->push_back(nullptr);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> enabled;
    std::vector<char*> agentArgs;
    if (!CoreTestParse(argc, argv, &enabled, &agentArgs)) {
        std::fprintf(stderr, "usage: %s [--feature N]... -- <agent arguments>\n", argv[0]);
        return 2;
    }
    CoreTestFeatures features(enabled);
    if (!enabled.empty()) FeaturesController::Register(&features);
    UpdateCachedClocks();
    shell::CoreEntry core;
    core.initialize = [](int count, char** args) { return InitCore(nullptr, count, args); };
    core.runLoop = [] { return RunAgent(GetSourceRevision(), GetAppVersion().ToString().c_str()); };
    core.destroy = &DestroyCore;
    core.releaseInstanceLock = [] {};
    core.relaunch = [](int, char**) {};
    const int count = int(agentArgs.size()) - 1;
    const int code = shell::RunHeadlessRoad(core, count, agentArgs.data(), shell::Road::kHeadless);
    if (!enabled.empty()) FeaturesController::Unregister(&features);
    return code;
}
