#pragma once
// How long a test waits for something that happens at once when the code
// works: only a failing test reaches it, so it is generous for a loaded machine.

#include <chrono>

inline constexpr std::chrono::seconds kDeadline{60};
