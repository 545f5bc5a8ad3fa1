/*
 * Holds at most one function and calls it in the destructor; Set treats a second function as
 * fatal, and an empty guard does nothing when destroyed.
 */
#include "util/memory/ScopeExitCallback.h"

#include <utility>

#include "util/print/LogPrint.h"

namespace {
constexpr int kSetTwiceLine = 20;
}

ScopeExitCallback::~ScopeExitCallback() {
    if (!callback_) return;
    // Destroyed only after the call, so captured state outlives it.
    std::function<void()> callback = std::move(callback_);
    callback();
}

void ScopeExitCallback::Set(std::function<void()> callback) {
    if (callback_) AssertFailed(QS_ASSERT_SOURCE("util/ScopeExitCallback"), kSetTwiceLine, kAssertCode);
    callback_ = std::move(callback);
}
