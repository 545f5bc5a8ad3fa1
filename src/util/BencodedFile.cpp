#include "util/BencodedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/Log.h"
#include "util/Sha1Digest.h"
#include "util/ByteVector.h"
#include "util/bencoding.h"
#include "util/bencserial.h"

namespace {

constexpr char kGuardHead[] = "d10:.fileguard40:";
constexpr char kOldGuardHead[] = "d10:file_guard40:";
constexpr size_t kGuardHeadLen = sizeof(kGuardHead) - 1;  // 17
constexpr size_t kGuardLen = kGuardHeadLen + 40;         // 57: 'd' plus the 56-byte entry

constexpr int kStatusLoaded = 0;
constexpr int kStatusCompanion = 1;
constexpr int kStatusMissing = 2;
constexpr int kStatusNotDict = 4;
constexpr int kStatusReadFailed = 5;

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

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool SyncToStorage(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    while (::fsync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Checks and strips the guard entry in place, then decodes a dictionary.
bool ParseGuarded(ByteVector& bytes, BencodedDict& out) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    if (n >= kGuardLen && (std::memcmp(p, kGuardHead, kGuardHeadLen) == 0 ||
                           std::memcmp(p, kOldGuardHead, kGuardHeadLen) == 0)) {
        uint8_t want[20];
        for (size_t i = 0; i < 20; ++i) {
            const int hi = HexValue(p[kGuardHeadLen + 2 * i]);
            const int lo = HexValue(p[kGuardHeadLen + 2 * i + 1]);
            if (hi < 0 || lo < 0) return false;
            want[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        uint8_t got[20];
        if (!Sha1Digest("d", 1, got, p + kGuardLen, n - kGuardLen) || std::memcmp(want, got, 20) != 0) return false;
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

}  // namespace

bool SaveBencodedFile(const std::string& path, const void* data, size_t len) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const std::string newPath = path + ".new";
    const std::string oldPath = path + ".old";

    const bool guarded = len > 0 && bytes[0] == 'd';
    uint8_t head[kGuardLen];
    if (guarded) {
        uint8_t digest[20];
        if (!Sha1Digest(bytes, len, digest)) return false;
        static const char kHex[] = "0123456789ABCDEF";
        std::memcpy(head, kGuardHead, kGuardHeadLen);
        for (size_t i = 0; i < 20; ++i) {
            head[kGuardHeadLen + 2 * i] = static_cast<uint8_t>(kHex[digest[i] >> 4]);
            head[kGuardHeadLen + 2 * i + 1] = static_cast<uint8_t>(kHex[digest[i] & 15]);
        }
    }

    // Replace mode: a leftover companion goes first, so the file is created
    // afresh with our permissions.
    ::unlink(newPath.c_str());
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int fd = OpenRetry(newPath.c_str(), flags, 0600);
    if (fd < 0) {
        const int err = errno;
        LogPrintAlways("Can't open file %s with mode %d permissions %o - %d %S", newPath.c_str(), flags, 0600, err,
                       std::strerror(err));
        return false;
    }
    bool ok = guarded ? WriteAll(fd, head, kGuardLen) && WriteAll(fd, bytes + 1, len - 1) : WriteAll(fd, bytes, len);
    ok = ok && SyncToStorage(fd);
    if (::close(fd) != 0 && errno != EINTR) ok = false;

    if (ok) {
        // An empty file is a valid empty dictionary to DecodeDict, but never
        // a saved state file.
        ByteVector back;
        bool isDict = false;
        if (ReadWholeFile(newPath, back) == 0 && !back.empty())
            Bencoding::DecodeDict(back.data(), back.size(), &isDict);
        ok = isDict;
    }
    if (!ok) {
        // A half-written companion must not shadow the good file on the next load.
        ::unlink(newPath.c_str());
        return false;
    }
    ::rename(path.c_str(), oldPath.c_str());
    return ::rename(newPath.c_str(), path.c_str()) == 0;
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
            return i == 1 ? kStatusLoaded : kStatusCompanion;
        }
        failures[i] = kStatusNotDict;
    }
    // The file's own failure tells most; a broken companion counts when the file is absent.
    for (int i : {1, 0, 2})
        if (failures[i]) return failures[i];
    return kStatusMissing;
}
