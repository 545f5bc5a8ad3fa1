#pragma once
// The platform services: the flat set of operations through which the core
// and the desktop shell learn about the machine, the user and the running
// process, find well-known folders and the application's resources, hand work
// to the desktop, and end or restart the program. Logic elsewhere calls these
// instead of system interfaces; each platform supplies one implementation of
// this list (util/linux/ on Linux). Child processes are PlatformApi::RunProcess
// (util/posix/ChildProcess.h).
//
// Rules for every operation:
// - Texts are UTF-8 std::string; a value that is missing gives empty text.
// - Nothing throws. Failure is the value given with each operation (empty
//   text, 0, false, an empty list), in places also a non-fatal assertion report.
// - Headless, desktop operations (browser, file manager, dialogs, pasteboard,
//   update checks, windows) log what was asked and answer their failure
//   value. In a desktop session the desktop shell installs its forms of the
//   browser, file manager, alert, appearance, clipboard and chooser
//   operations (SetDesktopHooks).
//   The trash, bookmarks and login items are plain files and work without one.
//
// Threads: operations keep no shared state except the saved command line
// (written once at program start, before other threads), the restart flag,
// the chosen bundle and the hooks; all may run on any thread.

#include <cstdint>
#include <string>
#include <vector>

class DesktopUI;
class SyncWindowController;

// One window of the desktop UI as the platform opens it: a kind from the UI's
// "config.json" (gui/desktop-ui/DesktopUI.h), its page and the text handed
// to the page.
struct DesktopWindowInfo {
    std::string id;
    // The page: a name in the UI storage, its address once the window opens.
    std::string html;
    std::string parameter;
    // Both -1: centred.
    int32_t x = -1;
    int32_t y = -1;
    int32_t width = 0;
    int32_t height = 0;
    bool topmost = false;
    // -1 in the file: the width or height.
    int32_t minWidth = -1;
    int32_t minHeight = -1;
    bool resizeable = true;
};

namespace PlatformApi {

// ---- Identity and system information

// "linux".
std::string GetPlatformName();
// The program's version as four dot-separated numbers.
std::string GetVersionText();
// Major, minor and patch number of the running system, from GetOsVersionNumbers.
std::string GetOsVersionText();
// Major, minor and patch of the operating system release (os-release
// VERSION_ID, else the kernel release); all zero when neither can be read.
void GetOsVersionNumbers(int64_t out[3]);
// The machine's display name (PRETTY_HOSTNAME of /etc/machine-info), else
// its host name; empty when none.
std::string GetComputerName();
// The user's full name from the account database; empty when none.
std::string GetUserFullName();
// The processor's model text, at most 127 characters; empty when unknown.
std::string GetCpuBrand();
// UUID text of the volume holding the storage folder; empty on any failure
// (also for volumes that have none, such as tmpfs or overlay).
std::string GetStorageVolumeUuid();
// The machine's serial number from the firmware (DMI product serial, which
// only root may read on most systems), at most 19 bytes; empty when it
// cannot be read. Never a stand-in such as the machine id.
std::string GetMachineSerialNumber();
// strerror_r into a zeroed 1,024-byte buffer.
std::string ErrnoToString(int err);

// ---- Memory and processor load

// Bytes of physical memory; 0 when unknown.
uint64_t GetPhysicalMemorySize();
// Bytes of free memory pages; 0 when unknown.
uint64_t GetFreeMemorySize();
// Resident size of this process; 0 on failure.
uint64_t GetResidentMemorySize();
// Three clock-tick counters: total host ticks summed over all processors,
// busy = total minus idle, and this process's CPU time (every thread, live
// or finished) in ticks multiplied by the number of processors, so that
// process/total of two readings reaches 100 % for one fully used processor.
// Returns 0, or an errno value: a failed host reading leaves all three 0, a
// failed process reading leaves process 0.
int GetCpuTicks(uint64_t* total, uint64_t* busy, uint64_t* process);

// ---- Folders and resources

enum HomeFolderKind : int32_t { kHomeFolderHome = 0, kHomeFolderUserProfile = 1 };
// $HOME, else the account's home folder; the kind makes no difference here.
std::string GetHomeFolder(int32_t kind);
// The user's downloads folder (XDG user dirs), else the home folder joined
// with the translation of "Downloads".
std::string GetDownloadsFolder();
// The user's documents folder (XDG_DOCUMENTS_DIR of user-dirs.dirs), else
// <home>/Documents; empty when no home is known.
std::string GetDocumentsFolder();
// $TMPDIR when it is an absolute path, else "/tmp"; without a trailing '/'.
std::string GetTempFolder();
// Known folders by index: 0 users, 1 documents, 2 movies, 3 music,
// 4 downloads, 5 pictures, 6 desktop. The user's folder for the row (XDG user
// dirs); empty when the index (taken as unsigned) is 7 or more or the user
// has none. Linux has no per-user folder of users, so 0 gives empty text.
std::string GetKnownFolder(int32_t index);
// The folder of the resolved executable; empty on failure.
std::string GetExecutableFolder();
// Mount points of the mounted volumes in mount order, kernel pseudo file
// systems and mounted single files left out; a path that is not UTF-8 gives
// an empty entry.
std::vector<std::string> GetMountedVolumes();
// The folder the application's resources are read from: the one chosen by
// SetSyncBundlePath, else the executable's folder.
std::string GetSyncBundle();
// Chooses the resource folder (after an upgrade moved the application).
void SetSyncBundlePath(const std::string& path);
// "ui.zip" in the resource folder when it is a file; empty when missing.
std::string GetUiBundlePath();
// Its modification time in seconds since 1970; 0 after a non-fatal
// assertion report when it cannot be read.
int64_t GetUiBundleTime();
// The user's preferred language as a code such as "enUS", "ptBR", "zhCN".
std::string GetSystemLanguage();

// ---- Desktop integration (headless stand-ins)

// In a desktop session these go to the desktop layer's hooks
// (SetDesktopHooks); headless they log and give their failure values.
void OpenUrlInBrowser(const std::string& url);
void OpenFileWithDefaultApp(const std::string& path);
void RevealInFinder(const std::string& folder, const std::vector<std::string>& names);
// Both wait while the user chooses. Empty text: no folder was chosen.
std::string ChooseFolderDialog(const std::string& startFolder);
// Empty list: nothing was chosen.
std::vector<std::string> ChooseFilesDialog(const std::string& allowedTypes, bool multiple);
// Logged; the signature fits SetShowAlertHandler (util/ThreadHelpers.h).
void ShowAlert(const char* title, const char* text);
// True when the desktop's clipboard took the text; false headless or when
// the desktop has no clipboard tool.
bool CopyTextToPasteboard(const std::string& text);
// 0 system settings, 1 date and time settings: false here. Any other value
// is a programming error: non-fatal assertion report, false.
bool OpenSystemSettings(int32_t which);
// Whether the desktop shows a dark appearance; light (false) headless.
bool IsDarkAppearance();

// A command text fixed at compile time: the consteval constructor rejects
// anything built at run time, so no path or name can reach the shell. Paths
// and names go to programs through RunProcess's argument vector.
class ShellCommandText {
public:
    consteval ShellCommandText(const char* text) : text_(text) {}  // NOLINT: implicit by design
    const char* c_str() const { return text_; }

private:
    const char* text_;
};
// Starts "/bin/sh -c command" with the caller's environment and returns at
// once; the caller gets no result. The child is reaped in the background.
void RunShellCommand(ShellCommandText command);

// The window opener installed (SetDesktopWindowOpener) shows the window;
// without one there are no desktop windows here: logs and returns null.
SyncWindowController* ShowDesktopWindow(DesktopUI* ui, const DesktopWindowInfo& window);
// The command name of the process (/proc/<pid>/comm); empty when there is
// no such process.
std::string GetAppNameForProcess(int32_t pid);
// Brings the agent with that process id to the front (a second start on its
// storage folder does so): through the desktop hooks; false headless or
// when it did not answer.
bool LaunchApplicationOfProcess(int32_t pid);
// Login items are XDG autostart entries in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart). Enabled: our entry exists and is not hidden.
bool IsAutoStartEnabled();
// Writes our entry (starting this executable) or removes it; a failure is logged.
void SetAutoStart(bool enabled);
// Removes every entry whose Exec program's file name is appFileName; true
// when one was removed.
bool RemoveAppFromAutoStart(const std::string& appFileName);
// The agent's URL scheme; a link with it starts the agent.
constexpr const char* kUrlScheme = "qvmquorbel";
// The file name of the agent's application entries (autostart and
// applications).
constexpr const char* kDesktopEntryName = "orvanti-quorbel-agent.desktop";
// Writes the application entry that handles kUrlScheme (starting this
// executable) to $XDG_DATA_HOME/applications (else ~/.local/share/...),
// 0644, unless it holds that text already. Its path, or empty when it could
// not be written (logged).
std::string WriteUrlSchemeHandlerEntry();
// Application defaults: each key one owner-only file in
// $XDG_CONFIG_HOME/orvanti-quorbel-agent (else ~/.config/...). The value is
// empty when none is stored; SetAppDefault answers false when it could not
// be written (logged).
std::string GetAppDefault(const std::string& key);
bool SetAppDefault(const std::string& key, const std::string& value);
// Moves the file or folder to the freedesktop.org trash of its volume (the
// home trash for the home volume, else <top>/.Trash-<uid>) with its
// .trashinfo; true when it was moved.
bool MoveToTrash(const std::string& path);
// Adds the folder (absolute) to the GTK bookmarks that file managers list as
// favourites ($XDG_CONFIG_HOME/gtk-3.0/bookmarks); true only when it added
// a line, false when the folder was there already or the file can't be written.
bool AddFinderFavorite(const std::string& folder);
// Removes every bookmark of the folder; true when one was found (and the
// file rewritten).
bool RemoveFinderFavorite(const std::string& folder);
// A process-wide flag (initially false); CheckForUpdatesNow does nothing.
bool IsUpdateCheckEnabled();
void SetUpdateCheckEnabled(bool enabled);
void CheckForUpdatesNow();

// ---- Process lifecycle

// Keeps owned copies of the program's arguments for RelaunchAtExit. Called
// once by the program entry before anything else here; also makes ShowAlert
// the handler of ShowAlertAsync.
void SaveCommandLine(int argc, const char* const* argv);
// Records the exit status (SetExitStatus) and asks the core to shut down by
// posting agent message kAgentMessageShutdown with argument null. Without a
// registered poster the process exits at once with the code.
void TerminateWithStatus(int32_t code, const std::string& message, bool forced);
// -1 when a restart was already requested. Otherwise sets the restart flag,
// registers RelaunchAtExit as exit handler unless the agent is a managed
// server peer (mgmt_server_peer), calls TerminateWithStatus(0, "", true) and
// returns 0.
int RequestRestart();
// True while no restart is requested.
bool ExitNotRequested();
void CancelRestartRequest();
// Exit handler: with the restart flag set, marks every descriptor from 3 on
// close-on-exec and executes /proc/self/exe with the saved arguments. Prints
// "getrlimit failed %d" or "execv() failed %d" to standard output on failure.
void RelaunchAtExit();

// ---- Hooks this platform does not provide

// Sends nothing; non-fatal assertion report.
void SendUrlRequestFallback(const std::string& url);
// Does nothing.
void ReportFileProgress(const std::string& path, double progress, bool flag);

// ---- Storage folder and locale

// $XDG_DATA_HOME/Orvanti Quorbel Agent when XDG_DATA_HOME is absolute, else
// <home>/.local/share/Orvanti Quorbel Agent; empty when no home is known.
// The storage folder unless storage_path or --storage names another.
std::string GetDefaultStorageFolder();
// Sets the locale of all categories to name; when that locale is not
// installed, to "C.UTF-8" (then "C"). Returns the locale now in force.
std::string SetProcessLocale(const char* name);

// ---- Connections to parts built elsewhere

// Agent message that asks the core to shut down.
constexpr uint32_t kAgentMessageShutdown = 259;
// The core's PostAgentMessage. Null restores the default (exit at once).
using AgentMessagePoster = void (*)(uint32_t code, void* argument);
void SetAgentMessagePoster(AgentMessagePoster poster);
// The global storage path (GetStoragePath of the core). Null restores the
// default, GetDefaultStorageFolder.
using StoragePathReader = std::string (*)();
void SetStoragePathReader(StoragePathReader reader);
// The storage folder through that reader (lower layers join relative paths
// of the settings to it); GetDefaultStorageFolder while none is installed.
std::string GetStorageFolder();
// The setting mgmt_server_peer through the core's chain of settings layers.
// Null restores the default (off).
using ManagementPeerReader = bool (*)();
void SetManagementPeerReader(ManagementPeerReader reader);
// The desktop session's forms of the desktop operations, installed by the
// desktop shell (this layer links no bus library). A null member keeps that
// operation's headless stand-in; ShowAlert logs and then calls alert. The
// hooks are read through an atomic pointer: the table must outlive its
// installation. Null restores the stand-ins.
struct DesktopHooks {
    void (*openUrl)(const std::string& url) = nullptr;
    void (*openFile)(const std::string& path) = nullptr;
    void (*reveal)(const std::string& folder, const std::vector<std::string>& names) = nullptr;
    void (*alert)(const char* title, const char* text) = nullptr;
    bool (*darkAppearance)() = nullptr;
    bool (*copyText)(const std::string& text) = nullptr;
    // Block until the user answered; empty when nothing was chosen.
    std::string (*chooseFolder)(const std::string& startFolder) = nullptr;
    std::vector<std::string> (*chooseFiles)(const std::string& allowedTypes, bool multiple) = nullptr;
    // Waits for the running agent's answer.
    bool (*activateProcess)(int32_t pid) = nullptr;
};
void SetDesktopHooks(const DesktopHooks* hooks);
// True while desktop hooks are installed: the program runs in a desktop session.
bool HasDesktopSession();
// The desktop UI's form of ShowDesktopWindow (this layer knows no windows):
// makes the window, tells ui (OnWindowOpened) before it returns, and answers
// the window or null. Null restores the stand-in. Any thread.
using DesktopWindowOpener = SyncWindowController* (*)(DesktopUI* ui, const DesktopWindowInfo& window);
void SetDesktopWindowOpener(DesktopWindowOpener opener);

}  // namespace PlatformApi
