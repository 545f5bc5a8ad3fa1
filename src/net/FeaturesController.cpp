/*
 * Keeps a process-wide list of raw controller pointers and asks it whether a numbered feature is
 * on. Register and Unregister edit the list and IsEnabled polls it under the same mutex, so a
 * controller cannot leave the list halfway through a query.
 */
#include "net/FeaturesController.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

constexpr int kDefaultFeatureA = 3;
constexpr int kDefaultFeatureB = 8;

// Function-local statics are built on first use, so a controller registered during another file's
// static initialisation still finds a constructed mutex and list.
std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}

std::vector<FeaturesController*>& Registry() {
    static std::vector<FeaturesController*> controllers;
    return controllers;
}

}  // namespace

void FeaturesController::Register(FeaturesController* controller) {
    std::lock_guard<std::mutex> hold(RegistryLock());
    std::vector<FeaturesController*>& controllers = Registry();
    if (std::find(controllers.begin(), controllers.end(), controller) == controllers.end())
        controllers.push_back(controller);
}

void FeaturesController::Unregister(FeaturesController* controller) {
    std::lock_guard<std::mutex> hold(RegistryLock());
    std::erase(Registry(), controller);
}

bool FeaturesController::IsEnabled(int feature) {
    std::lock_guard<std::mutex> hold(RegistryLock());
    const std::vector<FeaturesController*>& controllers = Registry();
    // The defaults count for an empty list alone: once a controller is registered, feature 3 is
    // off unless some controller enables it.
    if (controllers.empty()) return feature == kDefaultFeatureA || feature == kDefaultFeatureB;
    return std::any_of(controllers.begin(), controllers.end(),
                       [feature](const FeaturesController* c) { return c->IsFeatureEnabled(feature); });
}
