// Program entry of the agent. Until the core engine exists it starts the
// logging foundation, reads the configuration file for the two keys it needs,
// prepares the storage folder and says plainly that there is nothing to run.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "logging/CachedClock.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogClass.h"
#include "util/SyncPlatformApi.h"

namespace {

constexpr const char* kProductName = "Orvanti Quorbel Agent";
constexpr size_t kMemLogSize = 1024;

struct AgentConfig {
    bool useGui = false;
    std::string storagePath;
};

// Reads the keys this program needs from the top-level object of a JSON text
// and steps over every other value. Comments are allowed, as in the full
// configuration reader.
class TopLevelJsonScanner {
public:
    TopLevelJsonScanner(const char* text, size_t size) : p_(text), end_(text + size) {}

    // On failure returns false and leaves the reason in error().
    bool Scan(AgentConfig& config) {
        if (!SkipBlank()) return false;
        if (p_ == end_ || *p_ != '{') return Fail("the text does not begin with '{'");
        ++p_;
        if (!SkipBlank()) return false;
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return ExpectEnd();
        }
        for (;;) {
            std::string key;
            if (!SkipBlank() || !ReadString(key)) return false;
            if (!SkipBlank()) return false;
            if (p_ == end_) return Truncated();
            if (*p_ != ':') return Fail("':' expected after a key");
            ++p_;
            if (!SkipBlank()) return false;
            if (key == "use_gui") {
                std::optional<bool> value = ReadBoolean();
                if (!value) return error_.empty() ? Fail("Invalid key type: 'use_gui' must be boolean") : false;
                config.useGui = *value;
            } else if (key == "storage_path") {
                if (p_ < end_ && *p_ != '"') return Fail("Invalid key type: 'storage_path' must be string");
                if (!ReadString(config.storagePath)) return false;
            } else if (!SkipValue(1)) {
                return false;
            }
            if (!SkipBlank()) return false;
            if (p_ == end_) return Truncated();
            if (*p_ == '}') {
                ++p_;
                return ExpectEnd();
            }
            if (*p_ != ',') return Fail("',' or '}' expected");
            ++p_;
        }
    }

    const std::string& error() const { return error_; }

private:
    static constexpr int kMaxDepth = 256;

    bool Fail(const char* reason) {
        error_ = reason;
        return false;
    }
    bool Truncated() { return Fail("Unexpected end of config file (are you missing '}') ?"); }

    bool ExpectEnd() {
        if (!SkipBlank()) return false;
        return p_ == end_ ? true : Fail("text follows the closing '}'");
    }

    // Blanks and comments; false only for an unterminated comment.
    bool SkipBlank() {
        while (p_ < end_) {
            char c = *p_;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++p_;
            } else if (c == '/' && end_ - p_ >= 2 && p_[1] == '/') {
                while (p_ < end_ && *p_ != '\n') ++p_;
            } else if (c == '/' && end_ - p_ >= 2 && p_[1] == '*') {
                const char* close = nullptr;
                for (const char* q = p_ + 2; q + 1 < end_; ++q) {
                    if (q[0] == '*' && q[1] == '/') {
                        close = q;
                        break;
                    }
                }
                if (close == nullptr) return Fail("unterminated comment");
                p_ = close + 2;
            } else {
                break;
            }
        }
        return true;
    }

    static int HexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool ReadHex4(uint32_t& out) {
        if (end_ - p_ < 4) return Truncated();
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int v = HexValue(p_[i]);
            if (v < 0) return Fail("bad \\u escape");
            out = out * 16 + static_cast<uint32_t>(v);
        }
        p_ += 4;
        return true;
    }

    static void AppendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool ReadString(std::string& out) {
        if (p_ == end_) return Truncated();
        if (*p_ != '"') return Fail("a string was expected");
        ++p_;
        out.clear();
        while (p_ < end_) {
            char c = *p_++;
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return Fail("control character inside a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ == end_) break;
            char e = *p_++;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!ReadHex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        uint32_t low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return Fail("unpaired surrogate");
                        p_ += 2;
                        if (!ReadHex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return Fail("unpaired surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return Fail("unpaired surrogate");
                    }
                    if (cp == 0) return Fail("NUL character inside a string");
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    return Fail("bad escape in a string");
            }
        }
        return Truncated();
    }

    bool ReadWord(const char* word) {
        size_t n = std::strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    // Empty without a message when the value is valid JSON of another type.
    std::optional<bool> ReadBoolean() {
        if (ReadWord("true")) return true;
        if (ReadWord("false")) return false;
        return std::nullopt;
    }

    bool SkipNumber() {
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        const char* digits = p_;
        while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' ||
                             *p_ == '+' || *p_ == '-')) {
            ++p_;
        }
        if (p_ == digits || start == p_) return Fail("bad value");
        return true;
    }

    bool SkipValue(int depth) {
        if (depth > kMaxDepth) return Fail("values nested too deeply");
        if (p_ == end_) return Truncated();
        char c = *p_;
        if (c == '"') {
            std::string ignored;
            return ReadString(ignored);
        }
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++p_;
            if (!SkipBlank()) return false;
            if (p_ < end_ && *p_ == close) {
                ++p_;
                return true;
            }
            for (;;) {
                if (c == '{') {
                    std::string key;
                    if (!SkipBlank() || !ReadString(key) || !SkipBlank()) return false;
                    if (p_ == end_) return Truncated();
                    if (*p_ != ':') return Fail("':' expected after a key");
                    ++p_;
                }
                if (!SkipBlank() || !SkipValue(depth + 1) || !SkipBlank()) return false;
                if (p_ == end_) return Truncated();
                if (*p_ == close) {
                    ++p_;
                    return true;
                }
                if (*p_ != ',') return Fail("',' expected between values");
                ++p_;
            }
        }
        if (ReadWord("true") || ReadWord("false") || ReadWord("null")) return true;
        return SkipNumber();
    }

    const char* p_;
    const char* end_;
    std::string error_;
};

std::string CurrentDirectory() {
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return std::string();
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

std::string MakeAbsolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::string cwd = CurrentDirectory();
    if (cwd.empty()) return path;
    if (cwd.back() != '/') cwd += '/';
    return cwd + path;
}

void PrintUsage() {
    std::printf("\n%s %d.%d.%d.%d (%d)\n", kProductName, QUORBEL_VERSION_MAJOR, QUORBEL_VERSION_MINOR,
                QUORBEL_VERSION_PATCH, QUORBEL_VERSION_BUILD, QUORBEL_VERSION_BUILD);
    std::printf("Usage:\n\t  %s [ options ... ]\n", kProductName);
    std::printf("Options:\n");
    struct Option {
        const char* name;
        const char* placeholder;
        const char* help;
    };
    const Option options[] = {
        {"help", "", "Print this message"},
        {"config", "<path>", "Use a configuration file"},
        {"debug", "", "Also print every log line to standard output"},
    };
    for (const Option& option : options) {
        std::string text = std::string("--") + option.name + " " + option.placeholder;
        std::printf("\t%-*s %s\n", 65, text.c_str(), option.help);
    }
}

// Reports a configuration failure the way the full reader does: the text on
// standard output, the failure in the log.
bool ConfigFailure(const std::string& path, const std::string& message) {
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
    LogPrint(LOG_GENERAL, "Can't parse config file \"%s\": \"%s\"", path.c_str(), message.c_str());
    return false;
}

bool ReadConfigFile(const std::string& path, AgentConfig& config) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ConfigFailure(path, "Error while opening config file " + path);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return ConfigFailure(path, "Error while reading config file " + path);
    }
    if (info.st_size == 0) {
        close(fd);
        return ConfigFailure(path, "Error: config file \"" + path + "\" is empty");
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != text.size()) return ConfigFailure(path, "Error while reading config file " + path);
    TopLevelJsonScanner scanner(text.data(), text.size());
    if (!scanner.Scan(config)) return ConfigFailure(path, scanner.error());
    return true;
}

// Creates the folder and any missing parents, each private to the user.
bool MakeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}


std::string g_storageFolder;

// Writes out what the log holds before the default action ends the process;
// SA_RESETHAND makes the second delivery take that default action.
void OnCrashSignal(int) { FlushLogBuffers(); }

void InstallCrashHandler() {
    struct sigaction action {};
    action.sa_handler = OnCrashSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGILL, SIGBUS, SIGFPE}) sigaction(sig, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    char memLog[kMemLogSize];
    MemLogStart(memLog, sizeof memLog);
    PlatformApi::SaveCommandLine(argc, argv);
    UpdateCachedClocks();
    MemLogPrint("start, %d arguments", argc);

    CreateDebugOptions();
    StartLogToStderr();
    InstallCrashHandler();

    std::vector<std::string> configPaths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            PrintUsage();
            return 0;
        }
        if (arg == "--config") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::printf("Specify config file name.\n");
                PrintUsage();
                return 1;
            }
            configPaths.push_back(MakeAbsolute(argv[++i]));
            continue;
        }
        if (arg == "--debug") {
            SetLogEchoToStdout(true);
            continue;
        }
        LogPrintAlways("Option %s is not supported yet and is ignored", arg.c_str());
    }

    AgentConfig config;
    for (const std::string& path : configPaths) {
        if (!ReadConfigFile(path, config)) {
            FlushLog();
            return 1;
        }
    }

    std::string storage;
    if (!config.storagePath.empty()) {
        storage = MakeAbsolute(config.storagePath);
        struct stat info {};
        if (stat(storage.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            ConfigFailure(configPaths.back(), "Storage path specified in config file does not exist.");
            FlushLog();
            return 1;
        }
        if (storage.size() > 1 && storage.back() == '/') storage.pop_back();
    } else {
        storage = PlatformApi::GetDefaultStorageFolder();
        if (!MakeFolders(storage)) {
            int err = errno;
            std::printf("Can't create storage folder %s: %s\n", storage.c_str(), std::strerror(err));
            LogPrintAlways("Can't create storage folder %s: %s", storage.c_str(), std::strerror(err));
            FlushLog();
            return 1;
        }
    }

    g_storageFolder = storage;
    PlatformApi::SetStoragePathReader([] { return g_storageFolder; });
    GetDebugOptions()->SetStorageFolder(storage);
    GetDebugOptions()->LoadFromEnvironment();

    // From here on the log goes to sync.log in the storage folder.
    LogOutputSpec logFile;
    logFile.mode = kLogOutputFile;
    logFile.directory = storage;
    logFile.fileName = kLogFileName;
    OpenLogOutput(logFile);
    EnsureOldLogFiles();

    MemLogPrint("storage folder %s", storage.c_str());
    LogPrintAlways("%s %d.%d.%d.%d started (%s), storage folder \"%s\"", kProductName, QUORBEL_VERSION_MAJOR,
                   QUORBEL_VERSION_MINOR, QUORBEL_VERSION_PATCH, QUORBEL_VERSION_BUILD,
                   config.useGui ? "user interface requested" : "headless", storage.c_str());
    LogPrintAlways("The core engine is not built yet; there is nothing to run. Exiting.");
    std::printf("Log: %s/%s\nThe core engine is not built yet; there is nothing to run.\n", storage.c_str(),
                kLogFileName);
    FlushLog();
    return 0;
}
