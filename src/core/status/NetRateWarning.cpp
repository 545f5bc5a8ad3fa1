/*
 * Routes the network globals' low-rate warning into the core state's error list through one
 * heap-allocated sink, kept in a file-level pointer. Installing removes the earlier sink first, so
 * at most one exists at a time.
 */
#include "core/status/NetRateWarning.h"

#include <atomic>
#include <string>

#include "core/status/CoreState.h"
#include "errors/SyncErrors.h"
#include "net/NetGlobals.h"

namespace {

constexpr int32_t kWarningDelaySeconds = 5;
constexpr int32_t kWarningPriority = 0;

class CoreRateWarningSink final : public Net::RateWarningSink {
public:
    explicit CoreRateWarningSink(CoreState& state) : state_(state) {}

    void ShowRateLimitWarning(const std::string& text) override {
        state_.AddError(BaseError::kError, SE_RATE_LIMIT_TOO_LOW_FOR_UDP, text, kWarningDelaySeconds,
                        kWarningPriority);
    }
    void RemoveRateLimitWarning() override { state_.RemoveError(SE_RATE_LIMIT_TOO_LOW_FOR_UDP, 0); }

private:
    // Held by reference, so the state must outlive the sink.
    CoreState& state_;
};

// The installed sink; the globals hold a plain pointer to it.
CoreRateWarningSink* g_sink = nullptr;

}  // namespace

void InstallRateWarningSink(CoreState& state) {
    RemoveRateWarningSink();
    g_sink = new CoreRateWarningSink(state);
    Net::GetGlobals().SetWarningSink(g_sink);
}

void RemoveRateWarningSink() {
    // The globals drop the pointer before it is deleted, or they could call a freed sink.
    Net::GetGlobals().SetWarningSink(nullptr);
    delete g_sink;
    g_sink = nullptr;
}
