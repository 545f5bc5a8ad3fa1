#pragma once
// The window host's page windows: GTK 3 windows, each with a title bar of
// its own (a header bar) and a WebKitGTK view under it, made and driven by
// the agent's messages on the line (gui/linux/WindowHostProtocol.h). The
// host decides nothing itself: whether a page may load, what a page of the
// agent's scheme holds and what a script message answers are the agent's
// answers. A window's frame is the window with its title bar: the page gets
// the frame less the title bar.
//
// Threads: Serve runs GTK's main loop on the calling thread (the one that
// initialised GTK), where every window is made and used; one thread of its
// own reads the line and hands each message to the loop. Writes to the line
// happen on the loop only.

namespace GtkPageWindows {

// Exit status of a host that found no display to open windows on.
constexpr int kNoDisplay = 2;

// Opens the display (GTK's arguments are taken out of argc and argv), then
// serves the line on fd until the agent closes it; then every window goes.
// The process's exit status: 0, or kNoDisplay before any message was sent.
int Serve(int fd, int* argc, char*** argv);

}  // namespace GtkPageWindows
