#pragma once
// The page's start-up timings ("uilt", "uifdt" and its user agent) go to the
// usage statistics' start-up record, which sends the start-up report once
// it is complete.
//
// Threads: Install and Uninstall on any thread; the hooks run on the page's
// thread with the core lock held, which guards the record.

namespace PageTimings {

void Install();
void Uninstall();

}  // namespace PageTimings
