#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/TestFiles.h"
#include "util/process/ProcessState.h"
#include "util/SyncPlatformApi.h"
#include "util/process/Version.h"
#include "util/linux/LinuxSyncPlatformApi.h"
#include "util/posix/ChildProcess.h"
#include "util/string/Utf8.h"

// Last: its major/minor macros would clash with Version's fields.
#include <sys/sysmacros.h>

extern char** environ;

namespace {

using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// Sets environment variables for a scope and puts the old values back.
class EnvGuard {
public:
    EnvGuard(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    void Unset(const char* name) { ::unsetenv(name); }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

bool IsUtf8(const std::string& s) { return IsValidUtf8(s.c_str(), s.size()); }

std::string SelfExe() {
    char buf[PATH_MAX + 1] = {};
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// ---- Identity and system information

TEST(PlatformIdentity, DescriptionsAreSane) {
    EXPECT_EQ(PlatformApi::GetPlatformName(), "linux");
    const std::string version = PlatformApi::GetVersionText();
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << version;
    EXPECT_EQ(version, GetAppVersion().ToString(4));

    const std::string os = PlatformApi::GetOsVersionText();
    EXPECT_TRUE(std::regex_match(os, std::regex(R"(\d+\.\d+\.\d+)"))) << os;
    int64_t numbers[3];
    PlatformApi::GetOsVersionNumbers(numbers);
    EXPECT_GT(numbers[0], 0);  // the kernel's release at least is always there
    EXPECT_EQ(os, std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]));

    const std::string computer = PlatformApi::GetComputerName();
    EXPECT_FALSE(computer.empty());
    EXPECT_TRUE(IsUtf8(computer));

    const std::string user = PlatformApi::GetUserFullName();
    EXPECT_TRUE(IsUtf8(user));
    EXPECT_EQ(user.find(','), std::string::npos);

    const std::string cpu = PlatformApi::GetCpuBrand();
    EXPECT_LE(cpu.size(), 127u);
    EXPECT_TRUE(IsUtf8(cpu));
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_FALSE(cpu.empty());
#endif
}

TEST(PlatformIdentity, ErrnoTexts) {
    EXPECT_EQ(PlatformApi::ErrnoToString(ENOENT), "No such file or directory");
    EXPECT_EQ(PlatformApi::ErrnoToString(EACCES), "Permission denied");
    EXPECT_FALSE(PlatformApi::ErrnoToString(99999).empty());
}

TEST(PlatformMemory, SizesAreSane) {
    const uint64_t physical = PlatformApi::GetPhysicalMemorySize();
    const uint64_t free = PlatformApi::GetFreeMemorySize();
    const uint64_t resident = PlatformApi::GetResidentMemorySize();
    EXPECT_GE(physical, 64ull << 20);
    EXPECT_GT(free, 0u);
    EXPECT_LE(free, physical);
    EXPECT_GT(resident, 0u);
    EXPECT_LT(resident, physical);
}

TEST(PlatformCpu, TicksGrowAndProcessIsCounted) {
    uint64_t total0 = 0, busy0 = 0, process0 = 0;
    ASSERT_EQ(PlatformApi::GetCpuTicks(&total0, &busy0, &process0), 0);
    EXPECT_GT(total0, 0u);
    EXPECT_LE(busy0, total0);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_GT(cpus, 0);
    EXPECT_EQ(process0 % static_cast<uint64_t>(cpus), 0u);  // scaled by the processor count

    // Burn CPU until both the host's and the process's counters moved.
    uint64_t total = 0, busy = 0, process = 0;
    volatile uint64_t sink = 0;
    const bool moved = WaitUntil(
        [&] {
            for (int i = 0; i < 2000000; ++i) sink = sink + static_cast<uint64_t>(i);
            EXPECT_EQ(PlatformApi::GetCpuTicks(&total, &busy, &process), 0);
            return total > total0 && process > process0;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(moved);
    EXPECT_GE(busy, busy0);
    EXPECT_LE(busy, total);
}

// ---- Readers of the system's files

TEST(LinuxReaders, MemInfo) {
    testsupport::TempDir dir{"platform_api_test."};
    const std::string file = dir / "meminfo";
    ASSERT_TRUE(WriteFile(file, "MemTotalX:   7 kB\nMemTotal:       16384 kB\nMemFree:  100 kB\nMem: 3 kB\n"));
    struct Case {
        const char* field;
        uint64_t want;
    } cases[] = {{"MemTotal", 16384ull * 1024}, {"MemFree", 102400}, {"Mem", 3072}, {"MemAvailable", 0}, {"Me", 0}};
    for (const Case& c : cases) EXPECT_EQ(LinuxPlatform::ReadMemInfoBytes(file.c_str(), c.field), c.want) << c.field;
    EXPECT_EQ(LinuxPlatform::ReadMemInfoBytes((dir / "missing").c_str(), "MemTotal"), 0u);
}

TEST(LinuxReaders, HostCpuTicks) {
    testsupport::TempDir dir{"platform_api_test."};
    struct Case {
        const char* content;
        int err;
        uint64_t total, busy;
    } cases[] = {
        // user nice system idle iowait irq softirq steal guest guest_nice: guests are inside user already.
        {"cpu  10 20 30 40 50 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\n", 0, 171, 81},
        {"cpu 1 2 3 4\n", 0, 10, 6},  // old kernels have four fields
        {"cpu0 1 2 3 4\n", EIO, 0, 0},
        {"cpu 1 2 x\n", EIO, 0, 0},
        {"", EIO, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string file = dir / "stat";
        ASSERT_TRUE(WriteFile(file, c.content));
        uint64_t total = 99, busy = 99;
        EXPECT_EQ(LinuxPlatform::ReadHostCpuTicks(file.c_str(), &total, &busy), c.err) << c.content;
        EXPECT_EQ(total, c.total) << c.content;
        EXPECT_EQ(busy, c.busy) << c.content;
    }
    uint64_t total = 99, busy = 99;
    EXPECT_EQ(LinuxPlatform::ReadHostCpuTicks((dir / "missing").c_str(), &total, &busy), ENOENT);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(busy, 0u);
}

TEST(LinuxReaders, CpuBrand) {
    testsupport::TempDir dir{"platform_api_test."};
    const std::string file = dir / "cpuinfo";
    struct Case {
        std::string content;
        std::string want;
    } cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
         "processor\t: 1\nmodel name\t: other\n",
         "Intel(R) Xeon(R) CPU @ 2.20GHz"},
        {"Processor\t: ARMv7 Processor rev 4 (v7l)\nHardware\t: BCM2835\n", "ARMv7 Processor rev 4 (v7l)"},
        {"Hardware\t: BCM2835\n", "BCM2835"},
        {"processor\t: 0\nBogoMIPS\t: 50.00\n", ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(file, c.content));
        EXPECT_EQ(LinuxPlatform::ReadCpuBrand(file.c_str()), c.want) << c.content;
    }
    // 126 ASCII bytes and then two-byte characters: the cut keeps whole characters only.
    std::string longName(126, 'x');
    for (int i = 0; i < 10; ++i) longName += "\xC3\xA9";
    ASSERT_TRUE(WriteFile(file, "model name : " + longName + "\n"));
    const std::string brand = LinuxPlatform::ReadCpuBrand(file.c_str());
    EXPECT_EQ(brand, std::string(126, 'x'));
    EXPECT_EQ(LinuxPlatform::ReadCpuBrand((dir / "missing").c_str()), "");
}

TEST(LinuxReaders, EnvFileValues) {
    testsupport::TempDir dir{"platform_api_test."};
    const std::string file = dir / "os-release";
    ASSERT_TRUE(WriteFile(file,
                          "# comment\nNAME='Deb ian'\nVERSION=\"12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n"
                          "PRETTY_NAME=\"say \\\"hi\\\" \\\\ now\"\n  SPACED=x\nVERSION_CODENAME=bookworm\nID=last\n"));
    struct Case {
        const char* key;
        const char* want;
    } cases[] = {{"NAME", "Deb ian"},        {"VERSION", "12 (bookworm)"}, {"VERSION_ID", "12"},
                 {"ID", "last"},             {"PRETTY_NAME", "say \"hi\" \\ now"},
                 {"SPACED", "x"},            {"MISSING", ""},             {"VERSION_I", ""}};
    for (const Case& c : cases) EXPECT_EQ(LinuxPlatform::ReadEnvFileValue(file.c_str(), c.key), c.want) << c.key;
}

TEST(LinuxReaders, VersionNumbers) {
    struct Case {
        const char* text;
        bool ok;
        int64_t a, b, c;
    } cases[] = {
        {"12", true, 12, 0, 0},           {"22.04", true, 22, 4, 0},   {"6.1.0-18-amd64", true, 6, 1, 0},
        {"1.2.3.4", true, 1, 2, 3},       {"3.18.", true, 3, 18, 0},   {"12.x", true, 12, 0, 0},
        {"rolling", false, 0, 0, 0},      {"", false, 0, 0, 0},        {".5", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        int64_t v[3] = {7, 7, 7};
        EXPECT_EQ(LinuxPlatform::ParseVersionNumbers(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v[0], c.a) << c.text;
        EXPECT_EQ(v[1], c.b) << c.text;
        EXPECT_EQ(v[2], c.c) << c.text;
    }
}

TEST(LinuxReaders, UserDirs) {
    testsupport::TempDir dir{"platform_api_test."};
    const std::string file = dir / "user-dirs.dirs";
    ASSERT_TRUE(WriteFile(file,
                          "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\n"
                          "XDG_MUSIC_DIR=\"/srv/music/\"\nXDG_DESKTOP_DIR=\"$HOME/\"\nXDG_VIDEOS_DIR=\"relative\"\n"
                          "XDG_PICTURES_DIR=\"$HOMEX/p\"\nXDG_TEMPLATES_DIR=\"$HOME\"\n"));
    struct Case {
        const char* key;
        const char* want;
    } cases[] = {{"XDG_DOWNLOAD_DIR", "/home/u/Down loads"},
                 {"XDG_MUSIC_DIR", "/srv/music"},
                 {"XDG_DESKTOP_DIR", "/home/u"},
                 {"XDG_TEMPLATES_DIR", "/home/u"},
                 {"XDG_VIDEOS_DIR", ""},
                 {"XDG_PICTURES_DIR", ""},
                 {"XDG_DOCUMENTS_DIR", ""}};
    for (const Case& c : cases) EXPECT_EQ(LinuxPlatform::ReadUserDirsEntry(file, c.key, "/home/u"), c.want) << c.key;
    EXPECT_EQ(LinuxPlatform::ReadUserDirsEntry(file, "XDG_DOWNLOAD_DIR", ""), "");
    EXPECT_EQ(LinuxPlatform::ReadUserDirsEntry(dir / "missing", "XDG_DOWNLOAD_DIR", "/home/u"), "");
}

TEST(LinuxReaders, LanguageCodes) {
    struct Case {
        const char* locale;
        const char* language;
        const char* code;
    } cases[] = {
        {"pt_BR.UTF-8", "pt-BR", "ptBR"}, {"pt", "pt", "ptBR"},         {"pt_PT", "pt-PT", "ptPT"},
        {"es", "es", "esES"},             {"es_419", "es-419", "es419"}, {"de_DE.UTF-8@euro", "de-DE", "deDE"},
        {"de", "de", "de"},               {"zh_TW.UTF-8", "zh-TW", "zhTW"}, {"zh-Hans", "zh-Hans", "zhCN"},
        {"zh-Hant", "zh-Hant", "zhTW"},   {"sr@latin", "sr", "sr"},     {"en_US.UTF-8", "en-US", "enUS"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LinuxPlatform::LanguageFromLocaleName(c.locale), c.language) << c.locale;
        EXPECT_EQ(LinuxPlatform::MapPreferredLanguage(c.language), c.code) << c.locale;
    }
    for (const char* none : {"", "C", "C.UTF-8", "POSIX", ".UTF-8"}) {
        EXPECT_EQ(LinuxPlatform::LanguageFromLocaleName(none), "") << none;
    }
}

TEST(LinuxReaders, MountTable) {
    testsupport::TempDir dir{"platform_api_test."};
    const std::string file = dir / "mountinfo";
    ASSERT_TRUE(WriteFile(file,
                          "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                          "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
                          "40 22 8:17 / /mnt/my\\040disk rw shared:5 master:2 - vfat /dev/sdb\\0401 rw\n"
                          "broken line\n"
                          "41 22 0:45 / /run/user/1000 rw - tmpfs tmpfs rw\n"));
    const std::vector<LinuxPlatform::MountEntry> mounts = LinuxPlatform::ReadMountTable(file.c_str());
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[0].fsType, "ext4");
    EXPECT_EQ(mounts[0].source, "/dev/sda2");
    EXPECT_EQ(mounts[0].device, makedev(8, 2));
    EXPECT_EQ(mounts[2].mountPoint, "/mnt/my disk");
    EXPECT_EQ(mounts[2].fsType, "vfat");
    EXPECT_EQ(mounts[2].source, "/dev/sdb 1");
    EXPECT_TRUE(LinuxPlatform::IsPseudoFileSystem(mounts[1].fsType));
    EXPECT_TRUE(LinuxPlatform::IsPseudoFileSystem(mounts[3].fsType));
    EXPECT_FALSE(LinuxPlatform::IsPseudoFileSystem("ext4"));
    EXPECT_FALSE(LinuxPlatform::IsPseudoFileSystem("fuse.sshfs"));
    EXPECT_TRUE(LinuxPlatform::ReadMountTable((dir / "missing").c_str()).empty());
}

// ---- Folders

TEST(PlatformFolders, HomeFollowsEnvironment) {
    EnvGuard env({"HOME"});
    env.Set("HOME", "/srv/someone/");
    EXPECT_EQ(PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderHome), "/srv/someone");
    EXPECT_EQ(PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderUserProfile), "/srv/someone");

    env.Unset("HOME");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    std::string want = pw->pw_dir;
    while (want.size() > 1 && want.back() == '/') want.pop_back();
    EXPECT_EQ(PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderHome), want);
    env.Set("HOME", "relative/home");  // not a usable home: the account's is taken
    EXPECT_EQ(PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderHome), want);
}

TEST(PlatformFolders, DefaultStorageFolder) {
    EnvGuard env({"HOME", "XDG_DATA_HOME"});
    env.Set("HOME", "/home/tester");
    env.Set("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(PlatformApi::GetDefaultStorageFolder(), "/data/xdg/Orvanti Quorbel Agent");
    env.Set("XDG_DATA_HOME", "relative");  // the basedir rules ignore relative paths
    EXPECT_EQ(PlatformApi::GetDefaultStorageFolder(), "/home/tester/.local/share/Orvanti Quorbel Agent");
    env.Unset("XDG_DATA_HOME");
    EXPECT_EQ(PlatformApi::GetDefaultStorageFolder(), "/home/tester/.local/share/Orvanti Quorbel Agent");
}

TEST(PlatformFolders, DownloadsAndKnownFolders) {
    testsupport::TempDir dir{"platform_api_test."};
    EnvGuard env({"HOME", "XDG_CONFIG_HOME"});
    const std::string home = dir / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    env.Set("HOME", home);
    env.Unset("XDG_CONFIG_HOME");

    // No user-dirs file: the conventional place, and no known folders.
    EXPECT_EQ(PlatformApi::GetDownloadsFolder(), home + "/Downloads");
    for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(PlatformApi::GetKnownFolder(i), "") << i;

    // The file in ~/.config when XDG_CONFIG_HOME is unset.
    ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(home + "/.config/user-dirs.dirs",
                          "XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n"
                          "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_MUSIC_DIR=\"/srv/music\"\n"
                          "XDG_PICTURES_DIR=\"$HOME/Pics\"\nXDG_VIDEOS_DIR=\"$HOME/Vids\"\n"));
    EXPECT_EQ(PlatformApi::GetDownloadsFolder(), home + "/Dl");
    const std::string want[7] = {"", home + "/Docs", home + "/Vids", "/srv/music",
                                 home + "/Dl", home + "/Pics", home + "/Desk"};
    for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(PlatformApi::GetKnownFolder(i), want[i]) << i;
    for (int32_t bad : {7, 8, -1, INT32_MIN}) EXPECT_EQ(PlatformApi::GetKnownFolder(bad), "") << bad;

    // XDG_CONFIG_HOME names another folder.
    const std::string config = dir / "config";
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(config + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/elsewhere/incoming\"\n"));
    env.Set("XDG_CONFIG_HOME", config);
    EXPECT_EQ(PlatformApi::GetDownloadsFolder(), "/elsewhere/incoming");
    EXPECT_EQ(PlatformApi::GetKnownFolder(1), "");
}

TEST(PlatformFolders, TempFolder) {
    EnvGuard env({"TMPDIR"});
    struct Case {
        const char* tmpdir;  // null: unset
        const char* want;
    } cases[] = {{"/var/tmp/", "/var/tmp"}, {"/scratch", "/scratch"}, {"relative", "/tmp"}, {"", "/tmp"},
                 {nullptr, "/tmp"},         {"/", "/"}};
    for (const Case& c : cases) {
        if (c.tmpdir) {
            env.Set("TMPDIR", c.tmpdir);
        } else {
            env.Unset("TMPDIR");
        }
        EXPECT_EQ(PlatformApi::GetTempFolder(), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
    }
}

TEST(PlatformFolders, ExecutableFolderAndResources) {
    const std::string exe = SelfExe();
    ASSERT_FALSE(exe.empty());
    const std::string folder = PlatformApi::GetExecutableFolder();
    EXPECT_EQ(folder, exe.substr(0, exe.rfind('/')));
    EXPECT_EQ(PlatformApi::GetSyncBundle(), folder);

    testsupport::TempDir dir{"platform_api_test."};
    PlatformApi::SetSyncBundlePath(dir.path() + "/");
    EXPECT_EQ(PlatformApi::GetSyncBundle(), dir.path());
    EXPECT_EQ(PlatformApi::GetUiBundlePath(), "");
    EXPECT_EQ(PlatformApi::GetUiBundleTime(), 0);  // reported, not fatal

    const std::string zip = dir / "ui.zip";
    ASSERT_TRUE(WriteFile(zip, "PK"));
    const timespec times[2] = {{1234567890, 0}, {1234567890, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, zip.c_str(), times, 0), 0);
    EXPECT_EQ(PlatformApi::GetUiBundlePath(), zip);
    EXPECT_EQ(PlatformApi::GetUiBundleTime(), 1234567890);

    PlatformApi::SetSyncBundlePath(folder);
}

// A chroot: the table does not show the root, which is listed all the same.
TEST(PlatformFolders, MountedVolumesListTheRootWhenTheTableDoesNot) {
    testsupport::TempDir dir{"platform_api_test."};
    const std::string withRoot = dir / "with-root";
    const std::string withoutRoot = dir / "without-root";
    ASSERT_TRUE(WriteFile(withRoot, "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n22 21 0:5 / /proc rw - proc proc rw\n"
                                    "23 21 8:2 / /tmp rw - ext4 /dev/sda2 rw\n"));
    ASSERT_TRUE(WriteFile(withoutRoot, "22 21 0:5 / /proc rw - proc proc rw\n23 21 8:2 / /tmp rw - ext4 /dev/sda2 rw\n"));
    EXPECT_EQ(LinuxPlatform::MountedVolumesFrom(withRoot.c_str()), (std::vector<std::string>{"/", "/tmp"}));
    EXPECT_EQ(LinuxPlatform::MountedVolumesFrom(withoutRoot.c_str()), (std::vector<std::string>{"/", "/tmp"}));
    EXPECT_EQ(LinuxPlatform::MountedVolumesFrom((dir / "none").c_str()), (std::vector<std::string>{"/"}));
}

// Volumes a process serves are never touched: a stuck server would hold the
// caller. A block device's volume is listed.
TEST(PlatformFolders, MountedVolumesLeaveOutVolumesAProcessServes) {
    testsupport::TempDir dir{"platform_api_test."};
    const std::string served = dir / "served";
    ASSERT_TRUE(WriteFile(served, "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                  "24 21 0:50 / " + dir.path() + " rw - fuse.orvantifs orvantifs rw\n"
                                  "25 21 0:51 / " + dir.path() + " rw - fuse sshfs rw\n"
                                  "26 21 8:17 / /tmp rw - fuseblk /dev/sdb1 rw\n"));
    EXPECT_EQ(LinuxPlatform::MountedVolumesFrom(served.c_str()), (std::vector<std::string>{"/", "/tmp"}));
}

TEST(PlatformFolders, MountedVolumes) {
    const std::vector<std::string> volumes = PlatformApi::GetMountedVolumes();
    ASSERT_FALSE(volumes.empty());
    bool root = false;
    for (const std::string& v : volumes) {
        root = root || v == "/";
        EXPECT_NE(v, "/proc");
        EXPECT_NE(v, "/sys");
        EXPECT_FALSE(v.starts_with("/proc/")) << v;
    }
    EXPECT_TRUE(root);
}

std::string g_storagePath;
std::string StoragePathForTest() { return g_storagePath; }

TEST(PlatformFolders, StorageVolumeUuid) {
    PlatformApi::SetStoragePathReader(&StoragePathForTest);
    g_storagePath = "/no/such/storage/folder";
    EXPECT_EQ(PlatformApi::GetStorageVolumeUuid(), "");
    // Whether "/" has a UUID depends on the machine; when it has one it is a
    // file-system UUID text.
    g_storagePath = "/";
    const std::string uuid = PlatformApi::GetStorageVolumeUuid();
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-Fa-f-]*"))) << uuid;
    PlatformApi::SetStoragePathReader(nullptr);
}

TEST(PlatformLanguage, FromLocaleEnvironment) {
    EnvGuard env({"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"});
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* want;
    } cases[] = {
        {nullptr, nullptr, nullptr, "pt_BR.UTF-8", "ptBR"},
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8", "zhTW"},
        {nullptr, nullptr, nullptr, "pt.UTF-8", "ptBR"},
        {nullptr, nullptr, "de_DE.UTF-8", "fr_FR.UTF-8", "deDE"},
        {nullptr, "es.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "esES"},
        {"fr:en", nullptr, nullptr, "de_DE.UTF-8", "fr"},
        // The C locale means no language, whatever LANGUAGE says.
        {"fr", "C", nullptr, "de_DE.UTF-8", "en"},
        {nullptr, nullptr, nullptr, "C.UTF-8", "en"},
        {nullptr, nullptr, nullptr, nullptr, "en"},
    };
    for (const Case& c : cases) {
        const char* values[] = {c.language, c.lcAll, c.lcMessages, c.lang};
        const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
        for (int i = 0; i < 4; ++i) {
            if (values[i]) {
                env.Set(names[i], values[i]);
            } else {
                env.Unset(names[i]);
            }
        }
        EXPECT_EQ(PlatformApi::GetSystemLanguage(), c.want) << (c.lang ? c.lang : "(no LANG)");
    }
}

TEST(PlatformLocale, MissingLocaleFallsBackToCUtf8) {
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    EXPECT_EQ(PlatformApi::SetProcessLocale("xx_NOWHERE.UTF-8"), "C.UTF-8");
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C.UTF-8");
    EXPECT_EQ(PlatformApi::SetProcessLocale("C"), "C");
    EXPECT_EQ(PlatformApi::SetProcessLocale(nullptr), "C.UTF-8");
    std::setlocale(LC_ALL, saved.c_str());
}

// ---- Processes and desktop stand-ins

TEST(PlatformProcess, AppNameOfProcess) {
    std::string comm = ReadFile("/proc/self/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    ASSERT_FALSE(comm.empty());
    EXPECT_EQ(PlatformApi::GetAppNameForProcess(static_cast<int32_t>(::getpid())), comm);
    EXPECT_EQ(PlatformApi::GetAppNameForProcess(-1), "");
    EXPECT_EQ(PlatformApi::GetAppNameForProcess(0), "");
    EXPECT_EQ(PlatformApi::GetAppNameForProcess(INT32_MAX), "");  // above any pid_max
}

TEST(PlatformProcess, ShellCommandRunsWithoutWaiting) {
    testsupport::TempDir dir{"platform_api_test."};
    EnvGuard env({"QS_PLATFORM_TEST_MARKER"});
    const std::string marker = dir / "ran";
    env.Set("QS_PLATFORM_TEST_MARKER", marker);
    // A constant command: the path reaches the shell through the environment.
    PlatformApi::RunShellCommand("echo ran > \"$QS_PLATFORM_TEST_MARKER.tmp\" && mv \"$QS_PLATFORM_TEST_MARKER.tmp\" "
                                 "\"$QS_PLATFORM_TEST_MARKER\"");
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(marker) == "ran\n"; }, std::chrono::seconds(60)));
}

TEST(PlatformDesktop, HeadlessAnswersFailureValues) {
    EXPECT_EQ(PlatformApi::ChooseFolderDialog("/tmp"), "");
    EXPECT_TRUE(PlatformApi::ChooseFilesDialog("*", true).empty());
    EXPECT_FALSE(PlatformApi::OpenSystemSettings(0));
    EXPECT_FALSE(PlatformApi::OpenSystemSettings(1));
    EXPECT_FALSE(PlatformApi::OpenSystemSettings(2));  // reported, not fatal
    EXPECT_FALSE(PlatformApi::OpenSystemSettings(-1));
    EXPECT_FALSE(PlatformApi::LaunchApplicationOfProcess(static_cast<int32_t>(::getpid())));
    PlatformApi::OpenUrlInBrowser("https://example.test/");
    PlatformApi::RevealInFinder("/no/such/folder", {});
    PlatformApi::CopyTextToPasteboard("text");
    PlatformApi::SendUrlRequestFallback("https://example.test/");  // reported, not fatal
}

// The desktop's shared files, each against a temporary home.
class PlatformDesktopFiles : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = dir_ / "home";
        ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
        env_.Set("HOME", home_);
        env_.Unset("XDG_CONFIG_HOME");
        env_.Unset("XDG_DATA_HOME");
    }
    std::string Item(const std::string& name, const std::string& content = "x") {
        const std::string path = dir_ / name;
        EXPECT_TRUE(WriteFile(path, content));
        return path;
    }

    testsupport::TempDir dir_{"platform_api_test."};
    EnvGuard env_{{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}};
    std::string home_;
};

TEST_F(PlatformDesktopFiles, DocumentsFolderFromUserDirsElseConventional) {
    EXPECT_EQ(PlatformApi::GetDocumentsFolder(), home_ + "/Documents");
    const std::string config = dir_ / "config";
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers/\"\n"));
    env_.Set("XDG_CONFIG_HOME", config);
    EXPECT_EQ(PlatformApi::GetDocumentsFolder(), home_ + "/Papers");
    env_.Unset("HOME");
    env_.Set("XDG_CONFIG_HOME", dir_ / "nothing");
    // The account's home folder then; never empty text joined with a name.
    EXPECT_NE(PlatformApi::GetDocumentsFolder(), "/Documents");
}

TEST_F(PlatformDesktopFiles, MachineSerialFromDmiFileOnly) {
    struct Case {
        const char* content;  // null: no file
        const char* serial;
    };
    const Case cases[] = {
        {"PF1ABCDE\n", "PF1ABCDE"},
        {"  spaced serial  \n", "  spaced serial"},
        {"0123456789012345678901234\n", "0123456789012345678"},
        {"", ""},
        {"\xff\xfe\n", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir_ / "product_serial";
        ::unlink(path.c_str());
        if (c.content) {
            ASSERT_TRUE(WriteFile(path, c.content));
        }
        EXPECT_EQ(LinuxPlatform::ReadMachineSerial(path.c_str()), c.serial) << (c.content ? c.content : "(none)");
    }
    // The real one: what the firmware file gives, never the machine id.
    const std::string serial = PlatformApi::GetMachineSerialNumber();
    EXPECT_LE(serial.size(), 19u);
    EXPECT_EQ(serial, LinuxPlatform::ReadMachineSerial("/sys/class/dmi/id/product_serial"));
    const std::string machineId = ReadFile("/etc/machine-id");
    if (!serial.empty()) {
        EXPECT_NE(machineId.substr(0, serial.size()), serial);
    }
}

TEST_F(PlatformDesktopFiles, MoveToTrashUsesTheHomeTrashWithItsInfo) {
    const std::string first = Item("report 100%.txt", "one");
    const std::string trash = home_ + "/.local/share/Trash";
    ASSERT_EQ(LinuxPlatform::FindTrashFor(first).folder, trash);
    ASSERT_TRUE(PlatformApi::MoveToTrash(first));
    EXPECT_FALSE(testsupport::Exists(first));
    EXPECT_EQ(ReadFile(trash + "/files/report 100%.txt"), "one");
    const std::string info = ReadFile(trash + "/info/report 100%.txt.trashinfo");
    EXPECT_TRUE(std::regex_match(info, std::regex("\\[Trash Info\\]\nPath=" + LinuxPlatform::PercentEncodePath(first) +
                                                  "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << info;
    EXPECT_NE(info.find("report%20100%25.txt"), std::string::npos) << info;
    EXPECT_EQ(testsupport::Lstat(trash + "/files").st_mode & 0777, 0700u);

    // A second item of the same name gets a free one; a folder moves whole.
    ASSERT_TRUE(PlatformApi::MoveToTrash(Item("report 100%.txt", "two")));
    EXPECT_EQ(ReadFile(trash + "/files/report 100%.txt.2"), "two");
    EXPECT_TRUE(testsupport::Exists(trash + "/info/report 100%.txt.2.trashinfo"));
    const std::string folder = dir_ / "album";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(folder + "/a.jpg", "a"));
    ASSERT_TRUE(PlatformApi::MoveToTrash(folder));
    EXPECT_EQ(ReadFile(trash + "/files/album/a.jpg"), "a");

    // XDG_DATA_HOME moves the home trash.
    env_.Set("XDG_DATA_HOME", dir_ / "data");
    ASSERT_TRUE(PlatformApi::MoveToTrash(Item("later")));
    EXPECT_TRUE(testsupport::Exists(dir_ / "data/Trash/files/later"));

    // Nothing to move, or a name that is no item: false, no info left behind.
    EXPECT_FALSE(PlatformApi::MoveToTrash(dir_ / "missing"));
    EXPECT_FALSE(PlatformApi::MoveToTrash(dir_ / "missing/.."));
    EXPECT_FALSE(testsupport::Exists(dir_ / "data/Trash/info/missing.trashinfo"));
}

TEST_F(PlatformDesktopFiles, TrashOfAnotherVolumeRecordsThePathFromItsTop) {
    const std::string top = dir_ / "volume";
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((top + "/sub").c_str(), 0700), 0);
    const std::string item = top + "/sub/f";
    ASSERT_TRUE(WriteFile(item, "v"));
    const LinuxPlatform::TrashPlace place{top + "/.Trash-" + std::to_string(::getuid()), top};
    ASSERT_TRUE(LinuxPlatform::MoveIntoTrash(item, place));
    EXPECT_EQ(ReadFile(place.folder + "/files/f"), "v");
    EXPECT_NE(ReadFile(place.folder + "/info/f.trashinfo").find("\nPath=sub/f\n"), std::string::npos);

    // An item on a volume other than the home trash's: that volume's trash.
    const std::string shm = "/dev/shm";
    struct stat homeStat {}, shmStat {};
    if (::stat(shm.c_str(), &shmStat) == 0 && ::stat(home_.c_str(), &homeStat) == 0 &&
        shmStat.st_dev != homeStat.st_dev && ::access(shm.c_str(), W_OK) == 0) {
        const std::string probe = shm + "/platform_api_trash_probe." + std::to_string(::getpid());
        ASSERT_TRUE(WriteFile(probe, "p"));
        const LinuxPlatform::TrashPlace found = LinuxPlatform::FindTrashFor(probe);
        ::unlink(probe.c_str());
        EXPECT_EQ(found.topFolder, shm);
        EXPECT_EQ(found.folder, shm + "/.Trash-" + std::to_string(::getuid()));
    }
}

TEST_F(PlatformDesktopFiles, FavoriteIsAddedOnceToTheGtkBookmarks) {
    const std::string bookmarks = home_ + "/.config/gtk-3.0/bookmarks";
    EXPECT_TRUE(PlatformApi::AddFinderFavorite("/srv/sync/My Folder"));
    EXPECT_FALSE(PlatformApi::AddFinderFavorite("/srv/sync/My Folder"));
    EXPECT_FALSE(PlatformApi::AddFinderFavorite("/srv/sync/My Folder/"));
    EXPECT_EQ(ReadFile(bookmarks), "file:///srv/sync/My%20Folder\n");
    // Lines of others stay; one with a label counts as the same folder.
    ASSERT_TRUE(WriteFile(bookmarks, "file:///home/u/Music Music\nfile:///srv/b Bee"));
    EXPECT_FALSE(PlatformApi::AddFinderFavorite("/srv/b"));
    EXPECT_TRUE(PlatformApi::AddFinderFavorite("/srv/c"));
    EXPECT_EQ(ReadFile(bookmarks), "file:///home/u/Music Music\nfile:///srv/b Bee\nfile:///srv/c\n");
    EXPECT_FALSE(PlatformApi::AddFinderFavorite("relative/path"));
    // Removal takes the folder's lines, with or without a label, and only those.
    EXPECT_TRUE(PlatformApi::RemoveFinderFavorite("/srv/b/"));
    EXPECT_EQ(ReadFile(bookmarks), "file:///home/u/Music Music\nfile:///srv/c\n");
    EXPECT_FALSE(PlatformApi::RemoveFinderFavorite("/srv/b"));
    EXPECT_FALSE(PlatformApi::RemoveFinderFavorite("relative/path"));
    EXPECT_EQ(ReadFile(bookmarks), "file:///home/u/Music Music\nfile:///srv/c\n");
}

// The permission bits of path; 0 when there is none.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The scheme's application entry: in the data home's applications, 0644 as
// desktop files are, written when it differs only (a rewrite makes a new
// file through the rename).
TEST_F(PlatformDesktopFiles, SchemeHandlerEntryIsWrittenOnceWhileItHoldsItsText) {
    const std::string entry = home_ + "/.local/share/applications/orvanti-quorbel-agent.desktop";
    EXPECT_EQ(PlatformApi::WriteUrlSchemeHandlerEntry(), entry);
    const std::string text = ReadFile(entry);
    EXPECT_EQ(text, LinuxPlatform::SchemeHandlerEntryText(SelfExe()));
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/qvmquorbel;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"" + SelfExe() + "\"\n"), std::string::npos) << text;
    EXPECT_EQ(ModeOf(entry), 0644u);
    const ino_t first = InodeOf(entry);
    EXPECT_EQ(PlatformApi::WriteUrlSchemeHandlerEntry(), entry);
    EXPECT_EQ(InodeOf(entry), first);
    // Someone else's text is put right.
    ASSERT_TRUE(WriteFile(entry, "[Desktop Entry]\nExec=/elsewhere\n"));
    EXPECT_EQ(PlatformApi::WriteUrlSchemeHandlerEntry(), entry);
    EXPECT_EQ(ReadFile(entry), text);

    env_.Set("XDG_DATA_HOME", dir_ / "data");
    EXPECT_EQ(PlatformApi::WriteUrlSchemeHandlerEntry(), dir_ / "data/applications/orvanti-quorbel-agent.desktop");
    // A folder in the way: nothing written, no path.
    env_.Set("XDG_DATA_HOME", Item("a-file"));
    EXPECT_EQ(PlatformApi::WriteUrlSchemeHandlerEntry(), "");
}

// Application defaults: owner-only files in the configuration home's folder
// of the agent, whatever the process mask; a key is never a path.
TEST_F(PlatformDesktopFiles, AppDefaultsAreOwnerOnlyFiles) {
    const mode_t mask = ::umask(0);
    EXPECT_EQ(PlatformApi::GetAppDefault("APPLICATION_VERSION"), "");
    EXPECT_TRUE(PlatformApi::SetAppDefault("APPLICATION_VERSION", "4.1.1.0"));
    ::umask(mask);
    const std::string folder = home_ + "/.config/orvanti-quorbel-agent";
    EXPECT_EQ(ReadFile(folder + "/APPLICATION_VERSION"), "4.1.1.0");
    EXPECT_EQ(ModeOf(folder + "/APPLICATION_VERSION"), 0600u);
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(PlatformApi::GetAppDefault("APPLICATION_VERSION"), "4.1.1.0");
    for (const char* key : {"", "../x", "a/b", ".", "A.B"}) {
        EXPECT_FALSE(PlatformApi::SetAppDefault(key, "v")) << key;
        EXPECT_EQ(PlatformApi::GetAppDefault(key), "") << key;
    }
    env_.Set("XDG_CONFIG_HOME", dir_ / "cfg");
    EXPECT_EQ(PlatformApi::GetAppDefault("APPLICATION_VERSION"), "");
}

TEST_F(PlatformDesktopFiles, AutoStartEntryIsWrittenAndRemoved) {
    const std::string folder = home_ + "/.config/autostart";
    const std::string entry = folder + "/orvanti-quorbel-agent.desktop";
    EXPECT_FALSE(PlatformApi::IsAutoStartEnabled());
    PlatformApi::SetAutoStart(true);
    EXPECT_TRUE(PlatformApi::IsAutoStartEnabled());
    EXPECT_EQ(ReadFile(entry), LinuxPlatform::AutoStartEntryText(SelfExe()));
    // A start at login opens no window.
    EXPECT_NE(ReadFile(entry).find("\nExec=\"" + SelfExe() + "\" --minimized\n"), std::string::npos);
    EXPECT_EQ(ModeOf(entry), 0644u);
    PlatformApi::SetAutoStart(false);
    EXPECT_FALSE(PlatformApi::IsAutoStartEnabled());
    EXPECT_FALSE(testsupport::Exists(entry));

    // A hidden entry is switched off.
    ASSERT_TRUE(WriteFile(entry, "[Desktop Entry]\nExec=x\nHidden=true\n"));
    EXPECT_FALSE(PlatformApi::IsAutoStartEnabled());

    // Entries of a program by its file name, quoted or not; others stay.
    ASSERT_TRUE(WriteFile(folder + "/old.desktop", "[Desktop Entry]\nExec=\"/opt/old dir/agent\" --x\n"));
    ASSERT_TRUE(WriteFile(folder + "/plain.desktop", "[Desktop Entry]\nExec=/usr/bin/agent\n"));
    ASSERT_TRUE(WriteFile(folder + "/other.desktop", "[Desktop Entry]\nExec=/usr/bin/agent-helper\n"));
    EXPECT_TRUE(PlatformApi::RemoveAppFromAutoStart("agent"));
    EXPECT_FALSE(testsupport::Exists(folder + "/old.desktop"));
    EXPECT_FALSE(testsupport::Exists(folder + "/plain.desktop"));
    EXPECT_TRUE(testsupport::Exists(folder + "/other.desktop"));
    EXPECT_FALSE(PlatformApi::RemoveAppFromAutoStart("agent"));

    // XDG_CONFIG_HOME names the folder.
    env_.Set("XDG_CONFIG_HOME", dir_ / "cfg");
    PlatformApi::SetAutoStart(true);
    EXPECT_TRUE(testsupport::Exists(dir_ / "cfg/autostart/orvanti-quorbel-agent.desktop"));
}

TEST(PlatformDesktop, UpdateCheckFlag) {
    const bool before = PlatformApi::IsUpdateCheckEnabled();
    PlatformApi::SetUpdateCheckEnabled(true);
    EXPECT_TRUE(PlatformApi::IsUpdateCheckEnabled());
    PlatformApi::CheckForUpdatesNow();
    PlatformApi::SetUpdateCheckEnabled(false);
    EXPECT_FALSE(PlatformApi::IsUpdateCheckEnabled());
    PlatformApi::SetUpdateCheckEnabled(before);
}

// ---- Lifecycle

std::atomic<int> g_posted{0};
std::atomic<uint32_t> g_postedCode{0};
std::atomic<void*> g_postedArgument{nullptr};
void RecordPost(uint32_t code, void* argument) {
    g_postedCode = code;
    g_postedArgument = argument;
    ++g_posted;
}
bool ManagedPeer() { return true; }

// Leaves the process with no restart pending and the default hooks.
struct LifecycleGuard {
    LifecycleGuard() {
        g_posted = 0;
        PlatformApi::SetAgentMessagePoster(&RecordPost);
        // A managed peer registers no relaunch, so the test binary never re-executes.
        PlatformApi::SetManagementPeerReader(&ManagedPeer);
    }
    ~LifecycleGuard() {
        PlatformApi::CancelRestartRequest();
        PlatformApi::SetAgentMessagePoster(nullptr);
        PlatformApi::SetManagementPeerReader(nullptr);
        SetExitStatus(0, "", false);
    }
};

TEST(PlatformLifecycle, TerminatePostsShutdownMessage) {
    LifecycleGuard guard;
    g_postedArgument = &g_posted;
    PlatformApi::TerminateWithStatus(7, "stopping", false);
    EXPECT_EQ(g_posted.load(), 1);
    EXPECT_EQ(g_postedCode.load(), PlatformApi::kAgentMessageShutdown);
    EXPECT_EQ(g_postedArgument.load(), nullptr);
    EXPECT_EQ(GetExitCode(), 7);
    EXPECT_EQ(GetExitMessage(), "stopping");
    EXPECT_FALSE(IsExitForced());
}

TEST(PlatformLifecycle, RestartIsRequestedOnce) {
    LifecycleGuard guard;
    SetExitStatus(5, "old", false);
    EXPECT_TRUE(PlatformApi::ExitNotRequested());
    EXPECT_EQ(PlatformApi::RequestRestart(), 0);
    EXPECT_FALSE(PlatformApi::ExitNotRequested());
    EXPECT_EQ(g_posted.load(), 1);
    EXPECT_EQ(GetExitCode(), 0);
    EXPECT_EQ(GetExitMessage(), "");
    EXPECT_TRUE(IsExitForced());

    EXPECT_EQ(PlatformApi::RequestRestart(), -1);
    EXPECT_EQ(g_posted.load(), 1);  // the application is asked to end only once

    PlatformApi::CancelRestartRequest();
    EXPECT_TRUE(PlatformApi::ExitNotRequested());
    PlatformApi::RelaunchAtExit();  // no restart pending: returns
    EXPECT_EQ(PlatformApi::RequestRestart(), 0);
    EXPECT_EQ(g_posted.load(), 2);
}

// The relaunch runs in a child copy of this binary: the driver stage saves a
// command line, leaves an inheritable descriptor open and asks for a restart;
// the process exits and re-executes itself, and the relaunched stage records
// what it was started with.
constexpr const char* kStageVar = "QS_RELAUNCH_STAGE";
constexpr const char* kMarkerVar = "QS_RELAUNCH_MARKER";
constexpr const char* kFdVar = "QS_RELAUNCH_FD";
constexpr const char* kDriverFilter = "--gtest_filter=PlatformRelaunch.Driver";

TEST(PlatformRelaunch, Driver) {
    const char* stage = std::getenv(kStageVar);
    const char* marker = std::getenv(kMarkerVar);
    if (!stage || !marker) GTEST_SKIP() << "runs only as the child of PlatformRelaunch.ReexecutesWithSavedArguments";
    if (std::strcmp(stage, "driver") == 0) {
        const int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
        ASSERT_GE(fd, 3);
        ::setenv(kFdVar, std::to_string(fd).c_str(), 1);
        ::setenv(kStageVar, "relaunched", 1);
        std::string args[] = {SelfExe(), kDriverFilter, "an argument with blanks"};
        const char* argv[] = {args[0].c_str(), args[1].c_str(), args[2].c_str(), nullptr};
        PlatformApi::SaveCommandLine(3, argv);
        for (std::string& a : args) a.assign(a.size(), '#');  // the saved copies must be their own
        // No message loop here: the request ends the process, and the exit
        // handler re-executes it.
        PlatformApi::RequestRestart();
        FAIL() << "RequestRestart returned";
    }
    std::string record = ReadFile("/proc/self/cmdline");
    const char* fdText = std::getenv(kFdVar);
    const bool closed = fdText && ::fcntl(std::atoi(fdText), F_GETFD) == -1 && errno == EBADF;
    record += closed ? "|fd closed" : "|fd open";
    ASSERT_TRUE(WriteFile(marker, record));
}

TEST(PlatformRelaunch, ReexecutesWithSavedArguments) {
    testsupport::TempDir dir{"platform_api_test."};
    const std::string exe = SelfExe();
    ASSERT_FALSE(exe.empty());
    ProcessRequest request;
    request.arguments = {exe, kDriverFilter};
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("QS_RELAUNCH_") && !entry.starts_with("GTEST_")) request.environment.push_back(entry);
    }
    request.environment.push_back(std::string(kStageVar) + "=driver");
    request.environment.push_back(std::string(kMarkerVar) + "=" + (dir / "marker"));
    request.timeoutSeconds = 120;
    const ProcessResult result = PlatformApi::RunProcess(request);
    EXPECT_EQ(result.code, 0) << result.output << result.error;
    const std::string want = exe + std::string("\0", 1) + kDriverFilter + std::string("\0", 1) +
                             "an argument with blanks" + std::string("\0", 1) + "|fd closed";
    EXPECT_EQ(ReadFile(dir / "marker"), want) << result.output;
}

}  // namespace
