// The agent's window host: shows the agent's page windows, or its
// configuration dialog, with GTK and WebKitGTK in a process of their own, so
// that the agent itself never loads a display library. The agent starts it
// with the line on descriptor 3 (gui/linux/WindowHostProtocol.h), or with
// "--config-dialog <sync.conf path> <help address>".

#include <signal.h>

#include <string>

#include "gui/linux/WindowHostProtocol.h"
#include "gui/linux/window-host/ChooseConfigDialog.h"
#include "gui/linux/window-host/GtkPageWindows.h"

int main(int argc, char** argv) {
    // A write to an agent that has gone fails; it must not end the windows'
    // last moments with a signal.
    signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && std::string(argv[1]) == WindowHostProtocol::kConfigDialogOption) {
        const std::string configPath = argv[2];
        const std::string helpAddress = argv[3];
        return ChooseConfigDialog::Run(configPath, helpAddress, &argc, &argv);
    }
    return GtkPageWindows::Serve(WindowHostProtocol::kLinkDescriptor, &argc, &argv);
}
