// The desktop's shared files on Linux: the freedesktop.org trash, the GTK
// bookmarks the file managers show as favourites, the XDG autostart entry,
// the application entry of the URL scheme, the application defaults and the
// DMI serial number. Each works headless: these are plain files.
#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "util/print/LogPrint.h"
#include "util/SyncPlatformApi.h"
#include "util/linux/LinuxSyncPlatformApi.h"
#include "util/posix/ReplaceFile.h"
#include "util/string/Utf8.h"

namespace {

constexpr const char* kDmiSerialFile = "/sys/class/dmi/id/product_serial";
constexpr size_t kMaxSerialLength = 19;
constexpr const char* kDefaultsFolderName = "orvanti-quorbel-agent";
constexpr const char* kProductName = "Orvanti Quorbel Agent";
// Names tried in a trash before giving up: "name", "name.2", ... "name.N".
constexpr int kMaxTrashNameTries = 1000;

std::string AbsoluteEnvValue(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string XdgHome(const char* variable, const char* fallbackBelowHome) {
    std::string dir = AbsoluteEnvValue(variable);
    if (!dir.empty()) return dir;
    const std::string home = PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderHome);
    return home.empty() ? std::string() : home + "/" + fallbackBelowHome;
}

bool MakeFolders(const std::string& path, mode_t mode) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the whole text to a new file beside path, then renames it over path.
// Desktop files are read by the desktop, not secrets: 0644 unless told.
bool ReplaceTextFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ReplaceFileOptions options;
    options.mode = mode;
    return ReplaceFile(path, text.data(), text.size(), options) == 0;
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folder itself is resolved; a link as the last component stays a link.
std::string AbsoluteItemPath(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::string();
    char resolved[PATH_MAX];
    if (::realpath(parent.c_str(), resolved) == nullptr) return std::string();
    const std::string folder = resolved;
    return (folder == "/" ? "" : folder) + "/" + name;
}

// The highest folder above path on the same device: its mount point.
std::string TopFolderOf(const std::string& absolutePath, dev_t device) {
    std::string top = absolutePath;
    for (;;) {
        const size_t slash = top.find_last_of('/');
        if (slash == std::string::npos) return top;
        const std::string parent = slash == 0 ? "/" : top.substr(0, slash);
        struct stat st {};
        if (parent == top || ::stat(parent.c_str(), &st) != 0 || st.st_dev != device) return top;
        top = parent;
        if (top == "/") return top;
    }
}

std::string LocalTimeText(std::time_t when) {
    std::tm local {};
    ::localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Desktop entry quoting of one Exec argument.
std::string QuoteExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string SelfExecutable() {
    char path[PATH_MAX + 1] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string DefaultsFolder() {
    const std::string config = XdgHome("XDG_CONFIG_HOME", ".config");
    return config.empty() ? std::string() : config + "/" + kDefaultsFolderName;
}

// A key is a file name of its own: letters, digits and '_' only.
bool IsDefaultsKey(const std::string& key) {
    if (key.empty()) return false;
    for (const char c : key) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) return false;
    }
    return true;
}

std::string AutoStartFolder() {
    const std::string config = XdgHome("XDG_CONFIG_HOME", ".config");
    return config.empty() ? std::string() : config + "/autostart";
}

// The program an Exec line starts, without quotes and without its folders.
std::string ExecProgramName(const std::string& exec) {
    std::string program;
    size_t i = 0;
    if (!exec.empty() && exec[0] == '"') {
        for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            program += exec[i];
        }
    } else {
        program = exec.substr(0, exec.find(' '));
    }
    const size_t slash = program.find_last_of('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

// The bookmark URI of an absolute folder, without a trailing '/'; empty for
// anything else.
std::string FavoriteUri(const std::string& folder) {
    if (folder.empty() || folder[0] != '/') return {};
    std::string uri = "file://" + LinuxPlatform::PercentEncodePath(folder);
    while (uri.size() > 8 && uri.back() == '/') uri.pop_back();
    return uri;
}

// A bookmark line names its URI, then optionally a label after a space.
bool IsBookmarkOf(const std::string& line, const std::string& uri) { return line.substr(0, line.find(' ')) == uri; }

}  // namespace

namespace LinuxPlatform {

std::string ReadMachineSerial(const char* path) {
    std::string text = ReadTextFile(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.pop_back();
    if (text.size() > kMaxSerialLength) text.resize(kMaxSerialLength);
    return IsValidUtf8(text.c_str(), text.size()) ? text : std::string();
}

std::string PercentEncodePath(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string HomeTrashFolder() {
    const std::string data = XdgHome("XDG_DATA_HOME", ".local/share");
    return data.empty() ? std::string() : data + "/Trash";
}

TrashPlace FindTrashFor(const std::string& absolutePath) {
    struct stat item {};
    if (::lstat(absolutePath.c_str(), &item) != 0) return {};
    const std::string homeTrash = HomeTrashFolder();
    if (!homeTrash.empty()) {
        // The home trash's volume: the trash itself, else the nearest folder above it.
        std::string probe = homeTrash;
        struct stat st {};
        while (::stat(probe.c_str(), &st) != 0 && probe.find('/') != std::string::npos && probe != "/") {
            const size_t slash = probe.find_last_of('/');
            probe = slash == 0 ? "/" : probe.substr(0, slash);
        }
        if (st.st_dev == item.st_dev) return {homeTrash, std::string()};
    }
    const std::string top = TopFolderOf(absolutePath, item.st_dev);
    return {(top == "/" ? "" : top) + "/.Trash-" + std::to_string(::getuid()), top};
}

bool MoveIntoTrash(const std::string& absolutePath, const TrashPlace& place) {
    if (place.folder.empty() || absolutePath.empty()) return false;
    const std::string files = place.folder + "/files";
    const std::string info = place.folder + "/info";
    if (!MakeFolders(files, 0700) || !MakeFolders(info, 0700)) return false;

    // A trash on another volume records the path from that volume's top.
    std::string recorded = absolutePath;
    if (!place.topFolder.empty() && place.topFolder != "/") recorded = absolutePath.substr(place.topFolder.size() + 1);
    else if (place.topFolder == "/") recorded = absolutePath.substr(1);
    const std::string text = "[Trash Info]\nPath=" + PercentEncodePath(recorded) +
                             "\nDeletionDate=" + LocalTimeText(std::time(nullptr)) + "\n";

    const std::string base = absolutePath.substr(absolutePath.find_last_of('/') + 1);
    for (int attempt = 1; attempt <= kMaxTrashNameTries; ++attempt) {
        const std::string name = attempt == 1 ? base : base + "." + std::to_string(attempt);
        const std::string infoPath = info + "/" + name + ".trashinfo";
        // The info file claims the name; its creation is the lock.
        const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        const std::string target = files + "/" + name;
        struct stat st {};
        if (written && ::lstat(target.c_str(), &st) != 0 && ::rename(absolutePath.c_str(), target.c_str()) == 0)
            return true;
        const int err = errno;
        ::unlink(infoPath.c_str());
        if (written && ::lstat(target.c_str(), &st) == 0) continue;
        LogPrint(LOG_UI, "PlatformApi: can't move %s to the trash: %s", absolutePath.c_str(),
                 PlatformApi::ErrnoToString(err).c_str());
        return false;
    }
    return false;
}

std::string AutoStartEntryText(const std::string& executable) {
    return std::string("[Desktop Entry]\nType=Application\nName=") + kProductName +
           "\nExec=" + QuoteExecArgument(executable) + " --minimized\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// No field code: the agent takes no link; a start is all a link asks for.
std::string SchemeHandlerEntryText(const std::string& executable) {
    return std::string("[Desktop Entry]\nType=Application\nName=") + kProductName +
           "\nExec=" + QuoteExecArgument(executable) + "\nTerminal=false\nMimeType=x-scheme-handler/" +
           PlatformApi::kUrlScheme + ";\n";
}

}  // namespace LinuxPlatform

namespace PlatformApi {

std::string GetDocumentsFolder() {
    const std::string dir = GetKnownFolder(1);
    if (!dir.empty()) return dir;
    // No configured folder is normal without xdg-user-dirs: the conventional place.
    const std::string home = GetHomeFolder(kHomeFolderHome);
    return home.empty() ? std::string() : home + "/Documents";
}

std::string GetMachineSerialNumber() { return LinuxPlatform::ReadMachineSerial(kDmiSerialFile); }

bool MoveToTrash(const std::string& path) {
    const std::string absolute = AbsoluteItemPath(path);
    if (absolute.empty()) return false;
    return LinuxPlatform::MoveIntoTrash(absolute, LinuxPlatform::FindTrashFor(absolute));
}

bool AddFinderFavorite(const std::string& folder) {
    const std::string config = XdgHome("XDG_CONFIG_HOME", ".config");
    const std::string uri = FavoriteUri(folder);
    if (config.empty() || uri.empty()) return false;
    const std::string path = config + "/gtk-3.0/bookmarks";
    std::string text = ReadTextFile(path);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (IsBookmarkOf(line, uri)) return false;
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += uri + "\n";
    return MakeFolders(config + "/gtk-3.0", 0700) && ReplaceTextFile(path, text);
}

bool RemoveFinderFavorite(const std::string& folder) {
    const std::string config = XdgHome("XDG_CONFIG_HOME", ".config");
    const std::string uri = FavoriteUri(folder);
    if (config.empty() || uri.empty()) return false;
    const std::string path = config + "/gtk-3.0/bookmarks";
    std::istringstream lines(ReadTextFile(path));
    std::string kept;
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
        if (IsBookmarkOf(line, uri)) {
            found = true;
        } else {
            kept += line + "\n";
        }
    }
    return found && ReplaceTextFile(path, kept);
}

bool IsAutoStartEnabled() {
    const std::string folder = AutoStartFolder();
    if (folder.empty()) return false;
    const std::string text = ReadTextFile(folder + "/" + kDesktopEntryName);
    return !text.empty() && text.find("\nHidden=true") == std::string::npos;
}

void SetAutoStart(bool enabled) {
    const std::string folder = AutoStartFolder();
    if (folder.empty()) return;
    const std::string path = folder + "/" + kDesktopEntryName;
    if (!enabled) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            LogPrint(LOG_UI, "PlatformApi: can't remove %s: %s", path.c_str(), ErrnoToString(errno).c_str());
        return;
    }
    const std::string executable = SelfExecutable();
    if (executable.empty() || !MakeFolders(folder, 0700) ||
        !ReplaceTextFile(path, LinuxPlatform::AutoStartEntryText(executable)))
        LogPrint(LOG_UI, "PlatformApi: can't write %s", path.c_str());
}

std::string WriteUrlSchemeHandlerEntry() {
    const std::string data = XdgHome("XDG_DATA_HOME", ".local/share");
    const std::string executable = SelfExecutable();
    if (data.empty() || executable.empty()) {
        LogPrint(LOG_UI, "PlatformApi: no place for the %s entry", kUrlScheme);
        return std::string();
    }
    const std::string folder = data + "/applications";
    const std::string path = folder + "/" + kDesktopEntryName;
    const std::string text = LinuxPlatform::SchemeHandlerEntryText(executable);
    // Rewritten only when it changed: the desktop's menus watch this folder.
    if (ReadTextFile(path) == text) return path;
    if (!MakeFolders(folder, 0700) || !ReplaceTextFile(path, text)) {
        LogPrint(LOG_UI, "PlatformApi: can't write %s", path.c_str());
        return std::string();
    }
    return path;
}

std::string GetAppDefault(const std::string& key) {
    const std::string folder = DefaultsFolder();
    if (folder.empty() || !IsDefaultsKey(key)) return std::string();
    return ReadTextFile(folder + "/" + key);
}

bool SetAppDefault(const std::string& key, const std::string& value) {
    const std::string folder = DefaultsFolder();
    if (folder.empty() || !IsDefaultsKey(key)) return false;
    const std::string path = folder + "/" + key;
    if (!MakeFolders(folder, 0700) || !ReplaceTextFile(path, value, 0600)) {
        LogPrint(LOG_UI, "PlatformApi: can't write %s", path.c_str());
        return false;
    }
    return true;
}

bool RemoveAppFromAutoStart(const std::string& appFileName) {
    const std::string folder = AutoStartFolder();
    if (folder.empty() || appFileName.empty()) return false;
    bool removed = false;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() < 9 || name.compare(name.size() - 8, 8, ".desktop") != 0) continue;
            const std::string path = folder + "/" + name;
            std::istringstream lines(ReadTextFile(path));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("Exec=", 0) != 0) continue;
                if (ExecProgramName(line.substr(5)) == appFileName && ::unlink(path.c_str()) == 0) removed = true;
                break;
            }
        }
        ::closedir(dir);
    }
    return removed;
}

}  // namespace PlatformApi

#endif  // __linux__
