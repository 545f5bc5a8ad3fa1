#pragma once
// The hint the desktop road gives when the agent stopped because it has no
// configuration (exit code kExitCodeShowConfigChooser, 3: a first start
// without sync.conf and without --config) and no configuration dialog can be
// shown (no display the window host can open): it says where sync.conf goes
// and how --config names a file, in a notification and a log line, and ends
// with that code; it is not started again.
//
// Shell: on the desktop road, once the core has been destroyed and
// GetExitCode() answers kExitCodeShowConfigChooser, call
// ShowConfigHint(bus) on the thread that owns the DesktopBus, then return
// the code. The headless road never calls it (its exit reason is printed).
//
// Threads: the bus's own thread while its loop is not running; waits for
// the notification server's answer (at most kConfigHintWaitSeconds).

#include <string>

class DesktopBus;

constexpr int kConfigHintWaitSeconds = 5;

// The notification's texts for the default storage folder.
std::string ConfigHintSummary();
std::string ConfigHintBody();
// The sync.conf the agent reads when --config names no file.
std::string ConfigHintFilePath();

// The log line always; the notification when the bus is connected. A server
// that is missing or refuses leaves the line alone.
void ShowConfigHint(DesktopBus& bus);
