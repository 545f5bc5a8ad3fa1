#include "util/bencode/BencodedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/codec/Sha1Digest.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/posix/PosixFiles.h"
#include "util/posix/ReplaceFile.h"

namespace {

constexpr char kGuardHead[] = "d10:.fileguard40:";
constexpr char kOldGuardHead[] = "d10:file_guard40:";
constexpr size_t kGuardHeadLen = sizeof(kGuardHead) - 1;  // 17
constexpr size_t kGuardLen = kGuardHeadLen + 40;         // 57: 'd' plus the 56-byte entry

static_assert(kGuardLen == kFileGuardSize);

constexpr int kStatusLoaded = kGuardedLoaded;
constexpr int kStatusCompanion = kGuardedLoadedBackup;
constexpr int kStatusMissing = kGuardedMissing;
constexpr int kStatusNotDict = kGuardedDamaged;
constexpr int kStatusReadFailed = kGuardedReadFailed;

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// 0, or the errno of the failure.
int ReadWholeFile(const std::string& path, ByteVector& out) {
    out.clear();
    const int fd = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    size_t size = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size) + 1);
    int err = 0;
    for (;;) {
        if (size == out.size()) out.resize(out.size() < 4096 ? 4096 : out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + size, out.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno ? errno : EIO;
            break;
        }
        if (n == 0) break;
        size += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(err ? 0 : size);
    return err;
}

bool SyncToStorage(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    while (::fsync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

int HexDigitValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

enum GuardCheck { kNoGuard, kGuardValid, kGuardBad };

// Whether the bytes begin with a guard entry and whether it matches the rest.
GuardCheck CheckGuard(const uint8_t* p, size_t n) {
    if (n < kGuardLen || (std::memcmp(p, kGuardHead, kGuardHeadLen) != 0 &&
                          std::memcmp(p, kOldGuardHead, kGuardHeadLen) != 0))
        return kNoGuard;
    uint8_t want[20];
    for (size_t i = 0; i < 20; ++i) {
        const int hi = HexDigitValue(p[kGuardHeadLen + 2 * i]);
        const int lo = HexDigitValue(p[kGuardHeadLen + 2 * i + 1]);
        if (hi < 0 || lo < 0) return kGuardBad;
        want[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    uint8_t got[20];
    if (!Sha1Digest("d", 1, got, p + kGuardLen, n - kGuardLen) || std::memcmp(want, got, 20) != 0) return kGuardBad;
    return kGuardValid;
}

// Checks and strips the guard entry in place, then decodes a dictionary.
bool ParseGuarded(ByteVector& bytes, BencodedDict& out) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    const GuardCheck guard = CheckGuard(p, n);
    if (guard == kGuardBad) return false;
    if (guard == kGuardValid) {
        // The last guard byte becomes the leading 'd' of what remains.
        bytes[kGuardLen - 1] = 'd';
        p += kGuardLen - 1;
        n -= kGuardLen - 1;
    }
    BencEntity value;
    Bencoding::Decode(p, value, p + n);
    if (value.GetType() != BENC_DICT) return false;
    static_cast<BencEntity&>(out) = std::move(value);
    return true;
}

// The guard entry of a dictionary's bytes, with the leading 'd'.
bool GuardHead(const uint8_t* bytes, size_t len, uint8_t* head) {
    uint8_t digest[20];
    if (!Sha1Digest(bytes, len, digest)) return false;
    static const char kHex[] = "0123456789ABCDEF";
    std::memcpy(head, kGuardHead, kGuardHeadLen);
    for (size_t i = 0; i < 20; ++i) {
        head[kGuardHeadLen + 2 * i] = static_cast<uint8_t>(kHex[digest[i] >> 4]);
        head[kGuardHeadLen + 2 * i + 1] = static_cast<uint8_t>(kHex[digest[i] & 15]);
    }
    return true;
}

// The file read but was unusable and its ".old" copy loaded instead: the
// next save would move the unusable file over that copy, the only good one
// left, so it goes now.
void DropUnusableFile(const std::string& path) { ::unlink(path.c_str()); }

// The file loaded while its ".old" copy no longer does (damaged since the
// last save, which may be long ago): the copy becomes the file again, or a
// later damage of the file leaves nothing to load.
void RefreshDamagedCopy(const std::string& path) {
    const std::string copy = path + ".old";
    ByteVector bytes;
    if (ReadWholeFile(copy, bytes) != 0) return;
    BencodedDict ignored;
    if (ParseGuarded(bytes, ignored)) return;
    if (ReadWholeFile(path, bytes) != 0) return;
    ReplaceFile(copy, bytes.data(), bytes.size());
}

}  // namespace

bool SaveBencodedFile(const std::string& path, const void* data, size_t len) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    ByteVector guarded;
    if (len != 0 && bytes[0] == 'd') {
        guarded.resize(kGuardLen + len - 1);
        if (!GuardHead(bytes, len, guarded.data())) return false;
        if (len > 1) std::memcpy(guarded.data() + kGuardLen, bytes + 1, len - 1);
        bytes = guarded.data();
        len = guarded.size();
    }
    ReplaceFileOptions options;
    options.tempPath = path + ".new";
    options.keepOldAs = path + ".old";
    // The companion must read back with a matching guard: a write the medium
    // garbled never replaces the good file.
    options.verify = [](const std::string& newPath) { return LoadGuardedDictFile(newPath, nullptr) == kGuardedLoaded; };
    const int err = ReplaceFile(path, bytes, len, options);
    errno = err;
    return err == 0;
}

int LoadBencodedFile(const std::string& path, BencodedDict& dict) {
    static_cast<BencEntity&>(dict) = BencodedDict();
    const std::string candidates[3] = {path + ".new", path, path + ".old"};
    int failures[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        ByteVector bytes;
        const int err = ReadWholeFile(candidates[i], bytes);
        if (err == ENOENT || err == ENOTDIR) continue;
        if (err) {
            // Keep read errors apart from the statuses that mean something else.
            failures[i] = (err == kStatusCompanion || err == kStatusMissing || err == kStatusNotDict) ? kStatusReadFailed
                                                                                                    : err;
            continue;
        }
        BencodedDict loaded;
        if (ParseGuarded(bytes, loaded)) {
            static_cast<BencEntity&>(dict) = std::move(loaded);
            if (i == 1) {
                RefreshDamagedCopy(path);
                return kStatusLoaded;
            }
            if (i == 2 && failures[1] == kStatusNotDict) DropUnusableFile(path);
            return kStatusCompanion;
        }
        failures[i] = kStatusNotDict;
    }
    // The file's own failure tells most; a broken companion counts when the file is absent.
    for (int i : {1, 0, 2})
        if (failures[i]) return failures[i];
    return kStatusMissing;
}

int WriteGuardedBytes(int fd, const void* data, size_t len) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (len == 0 || bytes[0] != 'd') return ::WriteAll(fd, bytes, len);
    uint8_t head[kGuardLen];
    if (!GuardHead(bytes, len, head)) return EIO;
    const int err = ::WriteAll(fd, head, kGuardLen);
    return err ? err : ::WriteAll(fd, bytes + 1, len - 1);
}

bool WriteGuardedFileBytes(const std::string& path, const void* data, size_t len, bool inPlace) {
    int fd = PosixFs::OpenFileLogged(path.c_str(), inPlace ? PosixFs::kOpenReadWrite : PosixFs::kOpenOverwrite);
    if (fd < 0) return false;
    bool ok = !inPlace || ::lseek(fd, 0, SEEK_SET) == 0;
    ok = ok && WriteGuardedBytes(fd, data, len) == 0;
    if (ok && inPlace) {
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        ok = end >= 0 && ::ftruncate(fd, end) == 0;
    }
    ok = ok && SyncToStorage(fd);
    if (::close(fd) != 0 && errno != EINTR) ok = false;
    return ok;
}

bool StripFileGuard(uint8_t* data, size_t* len) {
    switch (CheckGuard(data, *len)) {
        case kNoGuard:
            return true;
        case kGuardValid:
            std::memmove(data + 1, data + kGuardLen, *len - kGuardLen);
            *len -= kGuardLen - 1;
            return true;
        case kGuardBad:
            break;
    }
    return false;
}

int LoadGuardedDictFile(const std::string& path, BencodedDict* dict) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? kGuardedMissing : kGuardedReadFailed;
    if (!S_ISREG(st.st_mode)) return kGuardedMissing;
    ByteVector bytes;
    if (ReadWholeFile(path, bytes) != 0) return kGuardedReadFailed;
    BencodedDict loaded;
    if (!ParseGuarded(bytes, loaded)) return kGuardedDamaged;
    if (dict) *dict = std::move(loaded);
    return kGuardedLoaded;
}

int LoadGuardedDictWithBackup(const std::string& path, BencodedDict& dict) {
    // A complete ".new" means a rotation stopped after the new file was written.
    if (LoadGuardedDictFile(path + ".new", &dict) == kGuardedLoaded) return kGuardedLoadedBackup;
    const int status = LoadGuardedDictFile(path, &dict);
    if (status == kGuardedLoaded) {
        RefreshDamagedCopy(path);
        return status;
    }
    if (LoadGuardedDictFile(path + ".old", &dict) == kGuardedLoaded) {
        if (status == kGuardedDamaged) DropUnusableFile(path);
        return kGuardedLoadedBackup;
    }
    dict = BencodedDict();
    return status;
}
