#pragma once
// The usage statistics' byte totals, which the program keeps above the core:
// the core's session totals and its per-second totals read them through
// this table, installed before the core starts and removed after it went.
// Without it both read 0.

#include <cstdint>

struct UsageTotals {
    uint64_t down = 0;
    uint64_t up = 0;
};

struct UsageTotalsSource {
    // Payload bytes received and sent; any thread.
    UsageTotals (*data)() = nullptr;
    // Network bytes received and sent; under the core lock.
    UsageTotals (*network)() = nullptr;
};

// The table must outlive its installation; null removes it.
void SetUsageTotalsSource(const UsageTotalsSource* source);
UsageTotals GetUsageDataTotals();
UsageTotals GetUsageNetworkTotals();
