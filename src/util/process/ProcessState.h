#pragma once
// Process-wide state read when the agent stops: the exit status, written by
// the thread that decides to stop and read by the core, the desktop shell and
// the management client; the configured default location of new folders; and
// the UI debug flag and the start-minimized flag.

#include <cstdint>
#include <string>

// Codes the agent stops with besides plain exit (0).
constexpr int32_t kExitCodeShowConfigChooser = 3;
constexpr int32_t kExitCodeRelaunch = 4;

// Stores all three; the message is copied.
void SetExitStatus(int32_t code, const std::string& message, bool forced);
int32_t GetExitCode();  // 0 until set
std::string GetExitMessage();  // empty until set
// True when the shell is to quit without asking the user interface.
bool IsExitForced();

// The settings layer registers how to read the global setting
// folders_storage_path; it is read at every use.
using FoldersStoragePathReader = std::string (*)();
void SetFoldersStoragePathReader(FoldersStoragePathReader reader);

// A copy of the setting, or empty text while it is not set (or no reader is
// registered yet).
std::string GetFoldersStoragePath();

// The UI debug flag: set at start-up by the option "debugui", changed by the
// page's "setdebugmode"; not saved. Any thread.
void SetUiDebugFlag(bool on);
bool GetUiDebugFlag();

// The start-minimized flag: set at start-up by the option "minimized" (the
// autostart entry passes it); the desktop shell then opens no first window.
// Not saved. Any thread.
void SetStartMinimizedFlag(bool on);
bool GetStartMinimizedFlag();
