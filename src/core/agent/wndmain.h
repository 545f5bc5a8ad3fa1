#pragma once
// The core main: turns a process start into a running agent (InitCore), runs
// the agent main loop until a quit is requested and tears the core down
// (RunAgent). The program entry chooses the threads they run on.
//
// Threads: RunAgent runs after InitCore, on that thread or another; PostAgentMessage and
// RequestQuit may be called from any thread.

#include <cstdint>
#include <memory>

class ArgParser;
class SyncConfig;

// Agent main-loop message codes.
constexpr uint32_t kAgentMsgNotification = 0x8004;
constexpr uint32_t kAgentMsgQuit = 0x8012;
constexpr uint32_t kAgentMsgTimer = 0x7fff;
// Notification codes carried by kAgentMsgNotification.
constexpr uint32_t kAgentNotifyQuit = 259;

// The version this build stores in the global setting "v" (4.1.1).
constexpr int32_t kAgentVersionNumber = 4 << 24 | 1 << 16 | 1;

// -1 when the agent is to run; otherwise the process exit code: 0 after the
// help text, 1 for a failure, 3 for a first launch without configuration.
int InitCore(void* context, int argc, char** argv);
// Runs the agent main loop on the calling thread, then shuts the core down;
// returns the stored exit code.
int RunAgent(const char* revision, const char* version);
// Whether InitCore found no settings file in the storage folder: the
// agent's first start there (the settings are saved soon after).
bool IsFirstLaunch();
// Shuts down and destroys what InitCore left when it answered other than -1.
void DestroyCore();

// Appends an agent notification {0x8004, code, data} when the queue exists.
void PostAgentMessage(uint32_t code, void* data);
// Appends {0x7fff} when the queue exists: the network session's tick, on
// which the main loop handles a termination signal.
void PostAgentTimer();
// Once per process: sets the quit flag and appends {0x8012}.
void RequestQuit();

// The configuration from the command line's configuration files and
// options; empty on failure (the reason was printed and logged).
std::shared_ptr<SyncConfig> ParseCommandLine(const char* programPath, ArgParser& args);
