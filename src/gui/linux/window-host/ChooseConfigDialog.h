#pragma once
// The configuration dialog the desktop road shows when the agent stopped
// for want of a configuration (exit code 3): three tabs, "console" (the
// management console's address, port, token and fingerprint and a storage
// folder), "path" (a configuration file to copy, with a chooser) and
// "editor" (the configuration's text, with a paste button shown on that tab
// only), and the buttons Help (the help page in the browser), Cancel and OK.
// OK does what ConfigDialogChoice.h says; a refusal shows an alert and the
// dialog stays. The choosers are GTK's native ones, which ask the desktop
// portal.
//
// Threads: Run on the thread that initialises GTK.

#include <string>

namespace ChooseConfigDialog {

// Opens the display and runs the dialog until the user is done: 0 when a
// configuration was supplied at configPath, WindowHostProtocol::
// kDialogCancelled when not, GtkPageWindows::kNoDisplay without a display.
int Run(const std::string& configPath, const std::string& helpAddress, int* argc, char*** argv);

}  // namespace ChooseConfigDialog
