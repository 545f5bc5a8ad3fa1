#pragma once
// Linux side of the platform services (util/SyncPlatformApi.h): the readers
// of the kernel's and the desktop's text files behind them. Each takes the
// file to read, so the same code reads /proc and /etc in production and a
// prepared file in tests.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace LinuxPlatform {

// The value of "field:" in a /proc/meminfo-style file, in bytes (the file
// counts kB); 0 when the file or the field is missing.
uint64_t ReadMemInfoBytes(const char* path, const char* field);

// Host CPU ticks from the "cpu" line of a /proc/stat-style file, summed over
// all processors: total = user + nice + system + idle + iowait + irq +
// softirq + steal (the fields present), busy = total - idle - iowait.
// Returns 0, or an errno value with both outputs 0.
int ReadHostCpuTicks(const char* path, uint64_t* total, uint64_t* busy);

// The processor's model from a /proc/cpuinfo-style file: the first of
// "model name", "cpu model", "cpu", "Processor", "Hardware" that is present,
// cut to 127 bytes (never inside a UTF-8 sequence); empty when none.
std::string ReadCpuBrand(const char* path);

// The value of KEY in a shell-style KEY=value file (os-release,
// machine-info), quotes and escapes removed; empty when missing.
std::string ReadEnvFileValue(const char* path, const char* key);

// Up to three leading dot-separated numbers: "22.04" gives 22, 4, 0 and
// "6.1.0-18-amd64" 6, 1, 0. False, with all zero, when the text does not
// start with a digit.
bool ParseVersionNumbers(const std::string& text, int64_t out[3]);

// The folder KEY (such as "XDG_DOWNLOAD_DIR") of a user-dirs.dirs file, with
// "$HOME" replaced by home and trailing '/' removed; empty when the file,
// the key or an absolute value is missing.
std::string ReadUserDirsEntry(const std::string& file, const char* key, const std::string& home);

// The language part of a locale name with '-' between language and region:
// "pt_BR.UTF-8" gives "pt-BR", "sr@latin" "sr"; empty for "", "C" and "POSIX"
// (with or without a codeset).
std::string LanguageFromLocaleName(const std::string& locale);
// The language code the rest of the system uses: exactly "pt" becomes
// "ptBR", "es" "esES", "zh-Hant" "zhTW", "zh-Hans" "zhCN"; then every '-'
// is removed ("en-US" gives "enUS", "es-419" "es419").
std::string MapPreferredLanguage(const std::string& language);

// One line of a /proc/self/mountinfo-style file.
struct MountEntry {
    dev_t device = 0;        // major:minor of the mounted file system
    std::string mountPoint;  // escapes undone
    std::string fsType;
    std::string source;      // escapes undone
};
// The mounts in file order; empty when the file cannot be read.
std::vector<MountEntry> ReadMountTable(const char* path);
// GetMountedVolumes from the given table; "/" comes first when the table
// does not list it (a chroot whose root is no mount point).
std::vector<std::string> MountedVolumesFrom(const char* mountTable);
// File systems that are kernel interfaces or memory, not volumes.
bool IsPseudoFileSystem(const std::string& fsType);
// Volumes a user-space server answers for (the on-demand volumes of any
// agent among them): a stat waits for that process, which may be stuck or
// waiting for us, so they are not listed. Block-device ones (fuseblk) are.
bool IsServedByAProcess(const std::string& fsType);

// The serial number in a DMI product_serial-style file: trailing blanks and
// line breaks removed, at most 19 bytes; empty when unreadable or not UTF-8.
std::string ReadMachineSerial(const char* path);

// A path as a URI path: every byte other than letters, digits and "/-_.~"
// as %XX (upper-case hex).
std::string PercentEncodePath(const std::string& path);

// $XDG_DATA_HOME/Trash, else ~/.local/share/Trash; empty without a home.
std::string HomeTrashFolder();
// The freedesktop.org trash an item goes to: the home trash when the item
// is on the home trash's volume (topFolder empty), else "<top>/.Trash-<uid>"
// of the item's volume, whose top folder is topFolder. Empty folder when the
// item does not exist.
struct TrashPlace {
    std::string folder;
    std::string topFolder;
};
TrashPlace FindTrashFor(const std::string& absolutePath);
// Moves the item (absolute path, a link not followed) into the trash's
// "files" folder under a free name ("name", "name.2", ...), with
// "info/<name>.trashinfo" recording the path (relative to topFolder when
// set) and the local deletion time. Made folders are owner-only. False, the
// item left where it was, on any failure.
bool MoveIntoTrash(const std::string& absolutePath, const TrashPlace& place);

// The autostart desktop entry that starts the executable at login, with
// "--minimized": a start at login opens no window.
std::string AutoStartEntryText(const std::string& executable);
// The application entry that makes the executable the handler of the
// agent's URL scheme (kUrlScheme).
std::string SchemeHandlerEntryText(const std::string& executable);

}  // namespace LinuxPlatform
