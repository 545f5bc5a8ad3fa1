#pragma once
// What the page services of the page API object (JSSyncApiIDispatch) need
// from layers above the web UI: where the page's own start-up timings go.
// The usage statistics of the desktop shell install the hooks; without them
// the timings are dropped.
//
// Threads: the hooks run on the page's thread with the core lock held; the
// table is read through an atomic pointer and must outlive its installation.

#include <cstdint>
#include <string>

struct PageTimingHooks {
    // A start-up timing of the page: "uilt" (loaded) or "uifdt" (first data
    // shown), at now seconds since 1970.
    void (*timing)(const char* name, int64_t now) = nullptr;
    // The page's user agent text.
    void (*userAgent)(const std::string& ua) = nullptr;
};

namespace PageServices {

// Null removes the table.
void SetTimingHooks(const PageTimingHooks* hooks);

// The address check of "openurl": http and https addresses with a host,
// mailto addresses; nothing else (no local files, no scripts, no programs).
bool IsOpenableUrl(const std::string& url);

}  // namespace PageServices
