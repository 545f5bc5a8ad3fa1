#include "gui/linux/window-host/ConfigDialogChoice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/posix/PosixFiles.h"
#include "util/posix/ReplaceFile.h"

namespace {

constexpr const char* kChooseFile = "Please choose config file";
constexpr mode_t kConfigMode = 0600;

ConfigDialogChoice Refused(const std::string& message, const std::string& detail = std::string()) {
    return {false, message, detail};
}

// 0 or errno: the folder of path, made when missing.
int MakeFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    return CreateDirectories(path.substr(0, slash + 1).c_str()) ? 0 : (errno != 0 ? errno : EIO);
}

// 0 or errno: the whole file read.
int ReadWhole(const std::string& path, std::vector<char>* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && !S_ISREG(st.st_mode)) err = EISDIR;
    if (err == 0) {
        out->resize(static_cast<size_t>(st.st_size));
        err = ReadExact(fd, out->data(), out->size());
        if (err == 2) err = EIO;  // the file shrank while read
    }
    ::close(fd);
    return err;
}

// 0 or errno: a new file at to with the bytes of from; an existing one stays.
int CopyWithoutReplacing(const std::string& from, const std::string& to) {
    std::vector<char> bytes;
    int err = ReadWhole(from, &bytes);
    if (err == 0) err = MakeFolderOf(to);
    if (err != 0) return err;
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kConfigMode);
    if (fd < 0) return errno;
    err = WriteAll(fd, bytes.data(), bytes.size());
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    // Half a configuration is worse than none.
    if (err != 0) ::unlink(to.c_str());
    return err;
}

}  // namespace

ConfigDialogChoice AcceptConfigDialog(const std::string& tab, const std::string& chosenFile,
                                      const std::string& editorText, const std::string& configPath) {
    if (tab == "console") return {true, {}, {}};
    if (tab == "path") {
        if (chosenFile.empty()) return Refused(kChooseFile);
        struct stat st {};
        if (::stat(chosenFile.c_str(), &st) != 0) return Refused(kChooseFile, "File '" + chosenFile + "' does not exist");
        const int err = CopyWithoutReplacing(chosenFile, configPath);
        if (err != 0) return Refused(kChooseFile, std::string("Failed to copy config file: ") + std::strerror(err));
        return {true, {}, {}};
    }
    if (tab == "editor") {
        int err = MakeFolderOf(configPath);
        if (err == 0) {
            ReplaceFileOptions options;
            options.mode = kConfigMode;
            err = ReplaceFile(configPath, editorText.data(), editorText.size(), options);
        }
        if (err != 0) return Refused("Unnable to save configuration file", std::string("Error: ") + std::strerror(err));
        return {true, {}, {}};
    }
    return Refused("Invalid choice");
}
