#pragma once
// Runs a function object once when the scope that owns the guard ends.

#include <functional>

class ScopeExitCallback {
public:
    ScopeExitCallback() = default;
    ~ScopeExitCallback();
    ScopeExitCallback(const ScopeExitCallback&) = delete;
    ScopeExitCallback& operator=(const ScopeExitCallback&) = delete;

    // The guard must still be empty: setting it twice is a fatal assertion,
    // since the first function would silently never run.
    void Set(std::function<void()> callback);

private:
    std::function<void()> callback_;
};
