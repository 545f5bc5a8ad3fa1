// Machine and system description for the platform services on Linux: the
// readers of /proc and /etc files, memory and CPU counters, the OS release.
#if defined(__linux__)

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
// Only makedev is used; the major/minor macros would clash with Version's fields.
#undef major
#undef minor
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/time/MonotonicClock.h"
#include "util/SyncPlatformApi.h"
#include "util/process/Version.h"
#include "util/linux/LinuxSyncPlatformApi.h"
#include "util/posix/PosixFiles.h"
#include "util/string/StringHelpers.h"
#include "util/string/Utf8.h"

namespace {

constexpr size_t kMaxCpuBrandLength = 127;

// Calls fn(line) for every line of the file, without its line break, until fn
// returns false. False when the file cannot be opened (errno kept).
template <typename Fn>
bool ForEachLine(const char* path, Fn&& fn) {
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, f)) > 0) {
        std::string_view view(line, static_cast<size_t>(n));
        if (view.back() == '\n') view.remove_suffix(1);
        if (!fn(view)) break;
    }
    std::free(line);
    std::fclose(f);
    return true;
}

// The shell-quoted value of an assignment: "..." with backslash escapes,
// '...' literally, or the bare word.
std::string UnquoteValue(std::string_view v) {
    v = TrimView(v);
    std::string out;
    if (!v.empty() && v.front() == '"') {
        for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out.push_back(v[i]);
        }
    } else if (!v.empty() && v.front() == '\'') {
        const size_t end = v.find('\'', 1);
        out.assign(v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    } else {
        out.assign(v);
    }
    return out;
}


std::string ValidUtf8OrEmpty(std::string s) {
    return IsValidUtf8(s.c_str(), s.size()) ? s : std::string();
}

}  // namespace

namespace LinuxPlatform {

uint64_t ReadMemInfoBytes(const char* path, const char* field) {
    const size_t fieldLen = std::strlen(field);
    uint64_t bytes = 0;
    ForEachLine(path, [&](std::string_view line) {
        if (line.size() <= fieldLen || line.compare(0, fieldLen, field) != 0 || line[fieldLen] != ':') return true;
        const std::string value(TrimView(line.substr(fieldLen + 1)));
        char* end = nullptr;
        errno = 0;
        const unsigned long long kb = std::strtoull(value.c_str(), &end, 10);
        if (end != value.c_str() && errno == 0 && kb <= UINT64_MAX / 1024) bytes = kb * 1024;
        return false;
    });
    return bytes;
}

int ReadHostCpuTicks(const char* path, uint64_t* total, uint64_t* busy) {
    *total = 0;
    *busy = 0;
    bool found = false;
    uint64_t fields[8] = {};
    int count = 0;
    if (!ForEachLine(path, [&](std::string_view line) {
            if (!line.starts_with("cpu ")) return true;
            found = true;
            const std::string rest(line.substr(4));
            const char* p = rest.c_str();
            for (; count < 8; ++count) {
                char* end = nullptr;
                errno = 0;
                const unsigned long long v = std::strtoull(p, &end, 10);
                if (end == p || errno != 0) break;
                fields[count] = v;
                p = end;
            }
            return false;
        })) {
        return errno ? errno : EIO;
    }
    // user, nice, system and idle are always there.
    if (!found || count < 4) return EIO;
    uint64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += fields[i];
    const uint64_t idle = fields[3] + fields[4];  // iowait is idle time too
    *total = sum;
    *busy = sum - idle;
    return 0;
}

std::string ReadCpuBrand(const char* path) {
    static constexpr const char* kKeys[] = {"model name", "cpu model", "cpu", "Processor", "Hardware"};
    constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
    std::string found[kKeyCount];
    ForEachLine(path, [&](std::string_view line) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        const std::string_view key = TrimView(line.substr(0, colon));
        for (size_t k = 0; k < kKeyCount; ++k) {
            if (found[k].empty() && key == kKeys[k]) found[k] = std::string(TrimView(line.substr(colon + 1)));
        }
        return found[0].empty();  // the preferred key ends the search
    });
    for (std::string& brand : found) {
        if (brand.empty()) continue;
        if (brand.size() > kMaxCpuBrandLength) {
            size_t cut = kMaxCpuBrandLength;
            while (cut > 0 && (static_cast<unsigned char>(brand[cut]) & 0xC0) == 0x80) --cut;
            brand.resize(cut);
        }
        return ValidUtf8OrEmpty(std::move(brand));
    }
    return std::string();
}

std::string ReadEnvFileValue(const char* path, const char* key) {
    const size_t keyLen = std::strlen(key);
    std::string value;
    ForEachLine(path, [&](std::string_view line) {
        line = TrimView(line);
        if (line.size() > keyLen && line.compare(0, keyLen, key) == 0 && line[keyLen] == '=') {
            value = UnquoteValue(line.substr(keyLen + 1));  // a later assignment wins
        }
        return true;
    });
    return value;
}

bool ParseVersionNumbers(const std::string& text, int64_t out[3]) {
    out[0] = out[1] = out[2] = 0;
    size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return part > 0;
        int64_t v = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (v < INT64_MAX / 10) v = v * 10 + (text[i] - '0');
        }
        out[part] = v;
        if (i + 1 >= text.size() || text[i] != '.') return true;
        ++i;
    }
    return true;
}

std::string ReadUserDirsEntry(const std::string& file, const char* key, const std::string& home) {
    std::string value = ReadEnvFileValue(file.c_str(), key);
    if (value.starts_with("$HOME") && (value.size() == 5 || value[5] == '/')) {
        if (home.empty()) return std::string();
        value = home + value.substr(5);
    } else if (!value.starts_with("/")) {
        return std::string();
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
}

std::string LanguageFromLocaleName(const std::string& locale) {
    std::string name = locale.substr(0, locale.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return std::string();
    for (char& c : name) {
        if (c == '_') c = '-';
    }
    return name;
}

std::string MapPreferredLanguage(const std::string& language) {
    std::string code = language;
    if (code == "pt") {
        code = "ptBR";
    } else if (code == "es") {
        code = "esES";
    } else if (code == "zh-Hant") {
        code = "zhTW";
    } else if (code == "zh-Hans") {
        code = "zhCN";
    }
    std::erase(code, '-');
    return code;
}

std::vector<MountEntry> ReadMountTable(const char* path) {
    std::vector<MountEntry> mounts;
    ForEachLine(path, [&](std::string_view line) {
        const std::vector<std::string_view> f = SplitToViews(line, ' ', SIZE_MAX);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || dash + 2 >= f.size()) return true;
        unsigned major = 0, minor = 0;
        const std::string dev(f[2]);
        if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) return true;
        MountEntry entry;
        entry.device = makedev(major, minor);
        entry.mountPoint = UnescapeMountField(f[4]);
        entry.fsType = std::string(f[dash + 1]);
        entry.source = UnescapeMountField(f[dash + 2]);
        mounts.push_back(std::move(entry));
        return true;
    });
    return mounts;
}

std::vector<std::string> MountedVolumesFrom(const char* mountTable) {
    std::vector<std::string> volumes;
    bool rootListed = false;
    for (MountEntry& m : ReadMountTable(mountTable)) {
        rootListed = rootListed || m.mountPoint == "/";
        if (IsPseudoFileSystem(m.fsType) || IsServedByAProcess(m.fsType)) continue;
        // Containers bind single files (resolv.conf and the like) as mounts.
        struct stat st {};
        if (stat(m.mountPoint.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) continue;
        volumes.push_back(ValidUtf8OrEmpty(std::move(m.mountPoint)));
    }
    // In a chroot the root is often no mount point of its own: it is still a volume.
    struct statvfs root {};
    if (!rootListed && statvfs("/", &root) == 0) volumes.insert(volumes.begin(), "/");
    return volumes;
}

bool IsServedByAProcess(const std::string& fsType) {
    return fsType == "fuse" || fsType.starts_with("fuse.");
}

bool IsPseudoFileSystem(const std::string& fsType) {
    static constexpr std::string_view kPseudo[] = {
        "autofs",  "binfmt_misc", "bpf",       "cgroup",    "cgroup2",  "configfs", "debugfs",
        "devpts",  "devtmpfs",    "efivarfs",  "fusectl",   "hugetlbfs", "mqueue",  "nsfs",
        "proc",    "pstore",      "ramfs",     "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",
        "tmpfs",   "tracefs",
    };
    for (std::string_view p : kPseudo) {
        if (fsType == p) return true;
    }
    return false;
}

}  // namespace LinuxPlatform

namespace PlatformApi {

std::string GetPlatformName() { return "linux"; }

std::string GetVersionText() { return GetAppVersion().ToString(4); }

void GetOsVersionNumbers(int64_t out[3]) {
    // The distribution's release first; a rolling release has none, and then
    // the kernel's release is the best description of the running system.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        const std::string id = LinuxPlatform::ReadEnvFileValue(file, "VERSION_ID");
        if (!id.empty()) {
            if (LinuxPlatform::ParseVersionNumbers(id, out)) return;
            break;
        }
    }
    struct utsname u {};
    if (uname(&u) != 0 || !LinuxPlatform::ParseVersionNumbers(u.release, out)) out[0] = out[1] = out[2] = 0;
}

std::string GetOsVersionText() {
    int64_t v[3];
    GetOsVersionNumbers(v);
    return Version(static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]), 0)
        .ToString(3);
}

std::string GetComputerName() {
    std::string name = LinuxPlatform::ReadEnvFileValue("/etc/machine-info", "PRETTY_HOSTNAME");
    if (name.empty()) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0) name = host;
    }
    return ValidUtf8OrEmpty(std::move(name));
}

std::string GetCpuBrand() { return LinuxPlatform::ReadCpuBrand("/proc/cpuinfo"); }

std::string ErrnoToString(int err) {
    char buf[1024] = {};
    // The GNU form may return a static text instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf - 1);
    return text ? std::string(text) : std::string(buf);
}

uint64_t GetPhysicalMemorySize() { return LinuxPlatform::ReadMemInfoBytes("/proc/meminfo", "MemTotal"); }

uint64_t GetFreeMemorySize() { return LinuxPlatform::ReadMemInfoBytes("/proc/meminfo", "MemFree"); }

uint64_t GetResidentMemorySize() { return GetProcessResidentSize(); }

int GetCpuTicks(uint64_t* total, uint64_t* busy, uint64_t* process) {
    uint64_t t = 0, b = 0, p = 0;
    int err = LinuxPlatform::ReadHostCpuTicks("/proc/stat", &t, &b);
    if (err == 0) {
        // RUSAGE_SELF counts every thread, the finished ones included.
        rusage ru {};
        const long hz = sysconf(_SC_CLK_TCK);
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        if (getrusage(RUSAGE_SELF, &ru) != 0) {
            err = errno ? errno : EIO;
        } else if (hz <= 0 || cpus <= 0) {
            err = EINVAL;
        } else {
            const uint64_t micros = (static_cast<uint64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000u +
                                    ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
            p = micros * static_cast<uint64_t>(hz) / 1000000u * static_cast<uint64_t>(cpus);
        }
    }
    if (total) *total = t;
    if (busy) *busy = b;
    if (process) *process = p;
    return err;
}

std::vector<std::string> GetMountedVolumes() { return LinuxPlatform::MountedVolumesFrom("/proc/self/mountinfo"); }

}  // namespace PlatformApi

#endif  // __linux__
