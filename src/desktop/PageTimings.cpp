/*
 * Copies the page's two timings and its user agent into the start-up record and tells the usage
 * statistics after each one, so that they can check whether it is complete.
 */
#include "desktop/PageTimings.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "desktop/CoreUsageStatistics.h"
#include "desktop/UsageStatistics.h"
#include "gui/desktop-ui/JSSyncApiPageServices.h"

namespace page_timings {

void Timing(const char* name, int64_t now) {
    UsageStatistics& statistics = GetUsageStatistics();
    UsageStatistics::StartupTimes& times = statistics.Startup();
    if (strcmp(name, "uilt") == 0) times.uilt = now;
    else if (strcmp(name, "uifdt") == 0) times.uifdt = now;
    else return;
    statistics.OnStartupTiming();
}

void UserAgent(const std::string& ua) {
    UsageStatistics& statistics = GetUsageStatistics();
    statistics.Startup().ua = ua;
    statistics.OnStartupTiming();
}

// Has static storage because Install hands out its address.
const PageTimingHooks kHooks{&Timing, &UserAgent};

}  // namespace page_timings

void PageTimings::Install() { PageServices::SetTimingHooks(&page_timings::kHooks); }

void PageTimings::Uninstall() { PageServices::SetTimingHooks(nullptr); }
