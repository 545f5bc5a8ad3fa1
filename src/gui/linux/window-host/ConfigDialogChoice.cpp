/*
 * Carries out the OK of the configuration dialog by putting a configuration at configPath, and
 * reports a refusal as text for the user. AcceptConfigDialog picks the way by the tab's name: the
 * console fields are checked and turned into JSON, a chosen file is copied, the editor's text is
 * taken as it is. Console and editor end in WriteConfig, which replaces a file that is there,
 * while the copy goes through CopyWithoutReplacing, which does not. The helpers return 0 or an
 * errno value, and only the outer functions turn that into a message.
 */
#include "gui/linux/window-host/ConfigDialogChoice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yajl/yajl_gen.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/posix/PosixFiles.h"
#include "util/posix/ReplaceFile.h"

namespace {

constexpr const char* kChooseFile = "Please choose config file";
// Readable and writable by the owner alone, since the configuration can hold the bootstrap token.
constexpr mode_t kConfigMode = 0600;

ConfigDialogChoice Refused(const std::string& message, const std::string& detail = std::string()) {
    return {false, message, detail};
}

// 0 or errno: the folder of path, made when missing.
int MakeFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // A bare name has no folder to make, and for a file directly under the root the folder is
    // there already. For "/a/b/sync.conf" the last slash is at 4, so "/a/b/" is made.
    if (slash == std::string::npos || slash == 0) return 0;
    // A failure that left errno at 0 would look like success to the callers, so it becomes EIO.
    return CreateDirectories(path.substr(0, slash + 1).c_str()) ? 0 : (errno != 0 ? errno : EIO);
}

// 0 or errno: the whole file read.
int ReadWhole(const std::string& path, std::vector<char>* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    // Whatever is not a regular file is turned down under this one code, folders being the usual
    // case; st_size means a content length only for regular files.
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
    // The source is read in full before anything is made at the target, so an unreadable file
    // leaves no folder or empty configuration behind.
    int err = ReadWhole(from, &bytes);
    if (err == 0) err = MakeFolderOf(to);
    if (err != 0) return err;
    // O_EXCL makes the check for an existing file and its creation one step: if to is there, even
    // as the very file chosen, open fails with EEXIST and its content is untouched. It also means
    // that the unlink below can only hit a file made here.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kConfigMode);
    if (fd < 0) return errno;
    err = WriteAll(fd, bytes.data(), bytes.size());
    // Write errors may surface only at fsync or close, so both count; the first error is the one
    // kept.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    // Half a configuration is worse than none.
    if (err != 0) ::unlink(to.c_str());
    return err;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    // Only the ends are cut. For "  8080\n" first is 2 and the last kept character is at 5, so 5 -
    // 2 + 1 = 4 characters remain.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The generator quotes and escapes the value, so quotes or backslashes typed by the user cannot
// break the JSON.
void AddString(yajl_gen gen, const char* key, const std::string& value) {
    yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(key), std::strlen(key));
    yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(value.data()), value.size());
}

// The configuration text the console tab stands for.
std::string ConsoleConfigText(const std::string& host, const std::string& token, const std::string& fingerprint,
                              const std::string& storage) {
    yajl_gen gen = yajl_gen_alloc(nullptr);
    yajl_gen_config(gen, yajl_gen_beautify, 1);
    yajl_gen_map_open(gen);
    // Empty optional fields are left out rather than written as empty strings. With only host
    // "h:443" given, the result is {"management_server": {"host": "h:443"}}, spread over lines.
    if (!storage.empty()) AddString(gen, "storage_path", storage);
    const char* server = "management_server";
    yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(server), std::strlen(server));
    yajl_gen_map_open(gen);
    AddString(gen, "host", host);
    if (!token.empty()) AddString(gen, "bootstrap_token", token);
    if (!fingerprint.empty()) AddString(gen, "cert_authority_fingerprint", fingerprint);
    yajl_gen_map_close(gen);
    yajl_gen_map_close(gen);
    const unsigned char* buffer = nullptr;
    size_t length = 0;
    yajl_gen_get_buf(gen, &buffer, &length);
    // The buffer belongs to gen, so the text is copied out before gen is freed.
    std::string text(reinterpret_cast<const char*>(buffer), length);
    yajl_gen_free(gen);
    return text;
}

// 0 or errno: text replaces configPath, its folder made when missing.
int WriteConfig(const std::string& configPath, const std::string& text) {
    int err = MakeFolderOf(configPath);
    if (err == 0) {
        ReplaceFileOptions options;
        options.mode = kConfigMode;
        err = ReplaceFile(configPath, text.data(), text.size(), options);
    }
    return err;
}

ConfigDialogChoice AcceptConsole(const ConsoleFields& console, const std::string& configPath) {
    const std::string address = Trimmed(console.address);
    if (address.empty()) return Refused("Please enter the management console's address");
    const std::string port = Trimmed(console.port);
    if (!port.empty()) {
        // At most five digits are let through, so strtol cannot overflow. "70000" is parsed and
        // fails the range, while "123456", "-1" and "80a" become 0 and fail it as well.
        const bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
        const long number = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
        if (number < 1 || number > 65535) return Refused("The port must be a number from 1 to 65535");
    }
    const std::string host = port.empty() ? address : address + ":" + port;
    // The agent refuses a storage folder that is not there.
    const std::string storage = Trimmed(console.storage);
    if (!storage.empty() && storage[0] != '/') return Refused("The storage folder must be a full path");
    if (!storage.empty() && !CreateDirectories((storage + "/").c_str()))
        return Refused("Unable to make the storage folder", std::string("Error: ") + std::strerror(errno));
    // The write comes last: each refusal above leaves an existing configuration as it was.
    const int err = WriteConfig(configPath, ConsoleConfigText(host, Trimmed(console.token),
                                                              Trimmed(console.fingerprint), storage));
    if (err != 0) return Refused("Unnable to save configuration file", std::string("Error: ") + std::strerror(err));
    return {true, {}, {}};
}

}  // namespace

ConfigDialogChoice AcceptConfigDialog(const std::string& tab, const std::string& chosenFile,
                                      const std::string& editorText, const ConsoleFields& console,
                                      const std::string& configPath) {
    if (tab == "console") return AcceptConsole(console, configPath);
    if (tab == "path") {
        if (chosenFile.empty()) return Refused(kChooseFile);
        struct stat st {};
        if (::stat(chosenFile.c_str(), &st) != 0) return Refused(kChooseFile, "File '" + chosenFile + "' does not exist");
        const int err = CopyWithoutReplacing(chosenFile, configPath);
        if (err != 0) return Refused(kChooseFile, std::string("Failed to copy config file: ") + std::strerror(err));
        return {true, {}, {}};
    }
    if (tab == "editor") {
        // The text goes in as typed, neither trimmed nor parsed.
        const int err = WriteConfig(configPath, editorText);
        if (err != 0) return Refused("Unnable to save configuration file", std::string("Error: ") + std::strerror(err));
        return {true, {}, {}};
    }
    return Refused("Invalid choice");
}
