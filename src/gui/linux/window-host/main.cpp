// The agent's window host: shows the agent's page windows (and its
// configuration dialog) with GTK and WebKitGTK in a process of their own, so
// that the agent itself never loads a display library. The agent starts it
// with the line on descriptor 3 (gui/linux/WindowHostProtocol.h).

#include <signal.h>

#include <cstring>

#include "gui/linux/WindowHostProtocol.h"
#include "gui/linux/window-host/GtkPageWindows.h"

int main(int argc, char** argv) {
    // A write to an agent that has gone fails; it must not end the windows'
    // last moments with a signal.
    signal(SIGPIPE, SIG_IGN);
    return GtkPageWindows::Serve(WindowHostProtocol::kLinkDescriptor, &argc, &argv);
}
