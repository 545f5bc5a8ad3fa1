#include "util/time/CoreClock.h"

std::atomic<int64_t> CoreNow{0};
std::atomic<int64_t> CoreWallNow{0};
