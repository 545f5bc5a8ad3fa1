#pragma once
// The desktop UI's windows on Linux, where no web view is embedded: a window
// is the web UI's page in the user's browser. Opening one opens
// "http://<web UI address>/gui/<page>#<route>" with the desktop's opener
// (xdg-open, through the platform's desktop hooks) when the program runs in
// a desktop session and the web UI listens on a loopback address; otherwise
// the address is logged, once for each address, and no window opens.
// Activating a window opens its address again; a window has no frame.
//
// Page events for a window go to the web UI sessions that wait for events
// (their long polls), and wait here, the newest kPendingLimit of them,
// until a session waits; the core's second tick hands them on.
//
// Threads: Install and Uninstall on the program's main thread, before the
// desktop UI opens windows and after it closed them. The opener and the
// windows run on any thread; the hand-over to the sessions takes the core
// lock, which guards the core's listener list the sessions are found in.

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/SyncPlatformApi.h"

struct SockAddr;

namespace BrowserWindows {

constexpr size_t kPendingLimit = 25;

// The opener becomes the platform's (PlatformApi::SetDesktopWindowOpener)
// and the hand-over hears the core's second tick.
void Install();
// Removes both; the windows made so far do nothing more (they stay valid
// objects for whoever kept a pointer).
void Uninstall();
// The opener Install installs (another opener may hand a window to it).
SyncWindowController* OpenWindow(DesktopUI* ui, const DesktopWindowInfo& window);

// The address of the window's page on a web UI listening at webUi; pageBase
// is what the UI storage puts in front of a page name (GetURL("")). The
// fragment is the parameter's "route" when it is a JSON object holding
// one, else the parameter; "index.html" is the web UI's root.
std::string WindowAddress(const SockAddr& webUi, const std::string& pageBase, const DesktopWindowInfo& window);

// Page events waiting for a web UI session.
size_t PendingCount();
// Core lock held: hands the waiting events to every session that listens;
// they stay when none does.
void DeliverPending();

}  // namespace BrowserWindows
