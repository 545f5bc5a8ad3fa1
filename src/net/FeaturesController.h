#pragma once
// The agent's optional features by number, answered by the registered
// feature controllers. With none registered only features 3 and 8 are on;
// feature 5 (uTP2, uTP3 and relaying over uTP3) is then off. The agent itself
// registers no controller; programs that embed the core may.
//
// Threads: any thread; one mutex guards the registry. A controller's
// IsFeatureEnabled is called under it and must not register or unregister.

class FeaturesController {
public:
    static constexpr int kUtpTransports = 5;

    virtual ~FeaturesController() = default;
    // This controller's answer for the feature.
    virtual bool IsFeatureEnabled(int feature) const = 0;

    // A controller stays registered until Unregister, which the owner calls
    // before destroying it; registering twice counts once.
    static void Register(FeaturesController* controller);
    static void Unregister(FeaturesController* controller);
    // True when a registered controller enables the feature; without any
    // controller, true for features 3 and 8 only.
    static bool IsEnabled(int feature);
};
