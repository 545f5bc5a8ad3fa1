#pragma once
// The desktop UI's windows on a Linux desktop: page windows (the page
// bridge, PageWindowController) whose web views live in the window host
// process (WindowHostProcess.h, WindowHostPage.h). The host starts with the
// first window and serves every later one; a host that ends takes its
// windows with it (each closes as if the user closed it) and the next window
// starts a new one. When no host can run (no display it can open, no
// program), the windows are the web UI's pages in the browser
// (BrowserWindows.h) from then on.
//
// The host shows the UI's own pages only, at their "trovelui://sync/"
// addresses: a page of a UI folder (--uipath, whose pages the UI storage
// names by their paths) is shown at its scheme address as well, and the
// scheme handler serves it from the folder.
//
// Windows are kept until Uninstall, closed ones too (DesktopUIWindow.h's
// lifetime rule). A window's messages are answered on the windows' thread,
// one at a time: a page's script call, a chooser it waits for, a page of the
// UI scheme; a window's messages wait until its opener has told the desktop
// UI of it.
//
// Threads: Install and Uninstall on the program's main thread (the browser
// windows' rule), before the desktop UI opens windows and after the core
// has gone, inside the browser windows' Install .. Uninstall. The opener runs on any thread and never waits for the windows'
// thread; it waits for a starting host's hello, holding only lock_.

#include <string>

namespace HostedWindows {

// The window host beside the program.
std::string ProgramPath();

// With the browser windows installed (BrowserWindows::Install): this
// opener in the place of theirs; program is the window host to start.
void Install(const std::string& program);
// The browser windows' opener again; stops the windows' thread, lets every
// window go and ends the host.
void Uninstall();

// The configuration dialog in the window host program, waited for: 0 when
// the user supplied a configuration at configPath, WindowHostProtocol::
// kDialogCancelled when not, anything else when no dialog could be shown.
int RunConfigDialog(const std::string& program, const std::string& configPath, const std::string& helpAddress);

}  // namespace HostedWindows
