#include "crypto/Vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto/Hashes.h"
#include "crypto/Secrets.h"
#include "util/codec/TextCodecs.h"
#include "util/posix/ReplaceFile.h"

namespace {

constexpr char kVaultFolderName[] = "Orvanti Quorbel Agent Vault";

std::mutex g_folderMutex;
std::string g_folderOverride;

int ResultFor(int err) { return err == EACCES || err == EPERM ? kVaultNotAllowed : kVaultFailed; }

// One file per (service, account, label): the hex SHA-256 of the three texts,
// each with its terminator, so no text can shape the path.
std::string ItemPath(const std::string& folder, const char* label, const char* account, const char* service) {
    Sha2 sha;
    for (const char* part : {service, account, label}) {
        const char* text = part ? part : "";
        sha.Update(text, std::strlen(text) + 1);
    }
    uint8_t digest[Sha2::kDigestSize];
    const size_t length = sizeof(digest);
    sha.Final(digest, length);
    return folder + "/" + HexEncode(digest, length, true) + ".item";
}

// Creates the folder owner-only whatever the process mask, and refuses one
// that others can reach.
int EnsureFolder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) return errno;
        // Parents first (e.g. ~/.local/share on a fresh account).
        for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
            const std::string parent = folder.substr(0, slash);
            if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        }
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    struct stat st{};
    if (lstat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return EPERM;
    if ((st.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) return errno;
    return 0;
}

}  // namespace

std::string GetVaultFolder() {
    {
        std::lock_guard<std::mutex> lock(g_folderMutex);
        if (!g_folderOverride.empty()) return g_folderOverride;
    }
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome == '/') return std::string(dataHome) + "/" + kVaultFolderName;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "") + "/.local/share/" + kVaultFolderName;
}

void SetVaultFolder(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    g_folderOverride = path;
}

int LoadKeychainItem(ByteVector& out, const char* label, const char* account, const char* service) {
    const std::string folder = GetVaultFolder();
    // A folder someone else owns could hold a planted key: refused like a locked vault.
    struct stat folderStat{};
    if (lstat(folder.c_str(), &folderStat) != 0) return ResultFor(errno);
    if (!S_ISDIR(folderStat.st_mode) || folderStat.st_uid != geteuid()) return kVaultNotAllowed;
    const std::string path = ItemPath(folder, label, account, service);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return ResultFor(errno);
    struct stat st{};
    // A wrong kind or size is a failure, never a refusal (errno would be stale).
    int statErr = 0;
    if (fstat(fd, &st) != 0) statErr = errno;
    else if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) statErr = EINVAL;
    if (statErr != 0) {
        close(fd);
        return ResultFor(statErr);
    }
    ByteVector data;
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        const ssize_t n = read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            // A file that shrank meanwhile leaves errno as it was.
            if (n == 0) errno = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    const int err = errno;
    close(fd);
    if (!ok) {
        WipeBytes(data.data(), data.size());
        return ResultFor(err);
    }
    WipeBytes(out.data(), out.size());
    out = std::move(data);
    return kVaultFound;
}

int SaveKeychainItemInvisible(const ByteVector& data, const char* label, const char* account,
                              const char* service) {
    const std::string folder = GetVaultFolder();
    if (const int err = EnsureFolder(folder)) return ResultFor(err);
    // Replaced in one step: never a stale or half written item.
    const int err = ReplaceFile(ItemPath(folder, label, account, service), data.data(), data.size());
    return err == 0 ? kVaultSaved : ResultFor(err);
}
