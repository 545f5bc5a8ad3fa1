#pragma once
// The agent's optional features by number. No controller registers features
// yet, so the answer is the one without controllers: only features 3 and 8
// are on; feature 5 (uTP2, uTP3 and relaying over uTP3) stays off.
//
// Threads: any thread; no state.

class FeaturesController {
public:
    static constexpr int kUtpTransports = 5;

    static bool IsEnabled(int feature);
};
