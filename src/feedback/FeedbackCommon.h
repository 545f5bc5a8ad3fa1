#pragma once
// Small helpers the report files share.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/time/CoreClock.h"

namespace feedbackcommon {

// The category of every "FEEDBACK: " line.
constexpr uint32_t kFeedbackLog = 0x8000;

// The part after the last "/".
inline std::string BaseNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The core's wall clock, Unix seconds.
inline int64_t CoreWallSeconds() { return CoreWallNow.load(std::memory_order_relaxed); }

}  // namespace feedbackcommon
