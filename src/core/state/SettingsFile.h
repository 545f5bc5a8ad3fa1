#pragma once
// The storage folder, where the agent keeps its state files, and the settings
// file "settings.dat" in it. The whole file is kept in memory as one
// dictionary, so keys no table knows survive a rewrite; the global settings
// tables (GlobalSettings.h) are read from it and written into it.
//
// Threads: load and save run wholly under the settings lock, on any thread.
// The storage path is set during start-up before other threads read it. The
// file's availability is reported on the core thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "settings/GlobalSettings.h"

class BencodedDict;

constexpr char kSettingsFileName[] = "settings.dat";
// The storage path buffer holds at most this many characters.
constexpr size_t kStoragePathCapacity = 1024;
constexpr size_t kMaxStoragePathLength = kStoragePathCapacity - 1;
constexpr char kStorageFolderName[] = "Orvanti Quorbel Agent";
// Bytes behind the computer id's Base64 text.
constexpr size_t kComputerIdBytes = 12;

// Loader results; anything else ends the process with kSettingsLoadFailedExit.
constexpr int kSettingsLoadedFile = 0;
constexpr int kSettingsLoadedCompanion = 1;
constexpr int kSettingsFileMissing = 2;
constexpr int kSettingsLoadFailedExit = 1;

// The settings lock (GetSettingsLock, SettingsLockGuard) is declared in
// core/settings/GlobalSettings.h.

// ---- Storage folder ----

// The storage path; empty text until set.
const char* GetStoragePath();
// Sets the storage path. A path longer than kMaxStoragePathLength is refused
// (false, errno ENAMETOOLONG, nothing changed); it is never shortened.
// A path holding a NUL is refused with EINVAL. A new path lets the next
// save create the folder again.
bool SetStoragePath(const std::string& path);
// The storage path, "/" unless it already ends with one, and the name; an
// empty storage path gives the name, an empty name the storage path.
std::string MakeStoragePath(const char* name);
std::string MakeStoragePath(const char* name, size_t length);
// The same, in canonical form (links and dot components resolved).
std::string MakeCanonicalStoragePath(const char* name);
// The default storage folder ($XDG_DATA_HOME/<folder>, else
// <home>/.local/share/<folder>, home being /tmp when unknown); without
// withFolder its parent.
std::string DefaultStoragePath(bool withFolder);
// The default storage folder; with create, every missing folder of the path
// is made owner-only (a failure is logged and the path returned anyway).
std::string CreateDefaultStoragePath(bool create);

// ---- Settings file ----

// The whole content of settings.dat.
BencodedDict& GetSettingsDict();
// Reads settings.dat into the dictionary and the tables: 0 the file, 1 a
// ".new" or ".old" companion, 2 no file (every value its default). A file
// that exists but cannot be read or parsed, with no usable companion, ends
// the process with status 255; otherwise the file is reported available
// (a missing one too: that is a first start).
int LoadSettingsFile();
// Saves are refused (with an assertion report) until this is called.
void AllowSettingsSave();
// Writes settings.dat (owner-only) from the tables and the dictionary; true
// when the file was written.
bool SaveSettingsFile();
// The last write of settings.dat failed and none has succeeded since: the
// file may lack changes the tables hold.
bool LastSettingsSaveFailed();
// Writes the settings of both tables whose flags share a bit with mask (all
// when 0) into dict, as settings.dat holds them. Keys already in dict keep
// their values.
void WriteSettingsToDict(BencodedDict& dict, uint32_t mask);

// Replace the setting and save at once.
void SetFilesDefaultPath(const char* path);
void SetFoldersStoragePath(const char* path);
// install_time; set to the core loop's wall clock (CoreWallNow) first when it is 0.
int64_t GetInstallTime();

// Reports whether settings.dat could be used to the core state; runs on the
// core thread, errno that of the failed operation. Before the core has
// started an unusable file is only logged.
void NotifyAboutSettingsFileAvailability(bool available);

// ---- Quit flag ----
void SetShuttingDown(bool shuttingDown);
bool IsShuttingDown();

// ---- The web UI's listen address ----
// The web UI owns it; until that exists the text is kept here.
std::string GetWebuiListenAddress();
void SetWebuiListenAddress(const std::string& address);
// Takes the address from "webui.listen" (empty when absent).
void LoadWebuiListenAddress(const BencodedDict& dict);
// Replaces "webui.listen" with the current address.
void SaveWebuiListenAddress(BencodedDict& dict);

// ---- Connections to parts built elsewhere ----

// Replaces how the availability report reaches the core thread (by default
// RunInMessageThread); null restores the default.
using SettingsTaskPoster = void (*)(std::function<void()>&& task);
void SetSettingsTaskPoster(SettingsTaskPoster poster);
// Calls OnSettingsLoaded of every core listener; runs under the settings lock
// at the end of every load.
using SettingsLoadedHook = void (*)();
void SetSettingsLoadedHook(SettingsLoadedHook hook);

// Routes the helpers below the core that read global settings (path macros,
// the folders storage path, the language, the storage path) to the tables.
// Every load does it, and also hands the log writer its limits (log_size,
// log_ttl, max_compressed_logs). Safe to repeat.
void RegisterGlobalSettingsHooks();

// Forgets the save permission, the folder-creation attempt, a failed save,
// the dictionary, the listen address, the hooks above and the readers
// registered by RegisterGlobalSettingsHooks, for tests that start over.
void ResetSettingsFileForTesting();
