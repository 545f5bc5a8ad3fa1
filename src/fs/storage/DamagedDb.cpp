/*
 * Decides whether a folder database is damaged, from SQLite's error codes or by walking its
 * write-ahead log, and moves the files of a damaged one out of the way. The log walk carries one
 * running checksum from the header through the frames; once a frame breaks that chain, it looks
 * only for a later commit of the same run. Setting aside takes two passes: a suffix free for the
 * files found is chosen first, and only then are they renamed. An empty reason from the log walk
 * means that no loss was proved, which includes a log that could not be opened.
 */
#include "fs/storage/DamagedDb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "fs/storage/SyncDb.h"
#include "util/SyncPlatformApi.h"
#include "util/string/strfmt.h"

namespace {

// "-applied" is the name AppliedJournal::PathFor builds: a journal left behind would be taken for
// the new database's own at the same path.
constexpr const char* kDamagedDbCompanions[] = {"", "-wal", "-shm", "-journal", "-applied"};
// More set-asides of one database within one second than this are not expected.
constexpr int kDamagedDbMaxSameSecond = 100;

// A name that cannot be examined counts as taken, so it is never chosen as a free target. lstat
// does not follow links, so a dangling link counts as well.
bool DamagedDbExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// The log's layout, as SQLite writes it.
constexpr size_t kWalHeader = 32;
constexpr size_t kWalFrameHeader = 24;
// The low bit is cleared before comparing, so 0x377f0682 and 0x377f0683 both pass; that bit then
// picks the byte order of the checksum words.
constexpr uint32_t kWalMagic = 0x377f0682;
constexpr uint32_t kWalVersion = 3007000;
// The unit a write the kernel stops part way ends on.
constexpr uint64_t kWalFilePage = 4096;

uint32_t WalBig32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

struct WalSum {
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    bool operator==(const WalSum&) const = default;
};

// SQLite's running checksum; the magic's low bit says whether the words
// are read big-endian.
void WalAddSum(WalSum& sum, const uint8_t* data, size_t size, bool bigEndian) {
    // Fewer than 8 trailing bytes would be left out; the sizes passed here, 24, 8 and a page of at
    // least 512, are multiples of 8.
    for (size_t at = 0; at + 8 <= size; at += 8) {
        uint32_t x0 = 0;
        uint32_t x1 = 0;
        if (bigEndian) {
            x0 = WalBig32(data + at);
            x1 = WalBig32(data + at + 4);
        } else {
            std::memcpy(&x0, data + at, 4);
            std::memcpy(&x1, data + at + 4, 4);
            if constexpr (std::endian::native == std::endian::big) {
                x0 = __builtin_bswap32(x0);
                x1 = __builtin_bswap32(x1);
            }
        }
        // The order matters: s2 takes in the s1 just updated. From zero, the words 1 and 2 give s1
        // = 1 and s2 = 3. Overflow wraps, as the checksum expects.
        sum.s1 += x0 + sum.s2;
        sum.s2 += x1 + sum.s1;
    }
}

// All or nothing: the end of the file and a read error both give false, and a short read is
// continued where it stopped.
bool WalReadAt(int fd, uint8_t* into, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string WalLostCommits(const std::string& walPath) {
    const int fd = ::open(walPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    uint8_t header[kWalHeader];
    if (!WalReadAt(fd, header, kWalHeader, 0)) {
        // SQLite writes the header whole, with the first frame.
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_size > 0) return "its write-ahead log is cut inside its header";
        return std::string();
    }
    const uint32_t magic = WalBig32(header);
    const uint32_t pageSize = WalBig32(header + 8);
    const bool bigEndian = (magic & 1) != 0;
    WalSum sum;
    // The sum covers the 24 bytes before the stored checksum, and is kept afterwards as the
    // starting value for frame 1.
    WalAddSum(sum, header, 24, bigEndian);
    // A header SQLite refuses makes it ignore the whole log, whatever it held.
    if ((magic & ~1u) != kWalMagic || WalBig32(header + 4) != kWalVersion || pageSize < 512 || pageSize > 65536 ||
        (pageSize & (pageSize - 1)) != 0 || !(sum == WalSum{WalBig32(header + 24), WalBig32(header + 28)})) {
        struct stat info {};
        // Below 32 + 24 + 512 = 568 bytes the log cannot hold even one frame of the smallest page,
        // so nothing is reported lost.
        if (::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) >= kWalHeader + kWalFrameHeader + 512)
            return "the header of its write-ahead log is damaged";
        return std::string();
    }
    std::vector<uint8_t> frame(kWalFrameHeader + pageSize);
    // A writer killed inside a frame leaves the log ending after the
    // frame's header or at a page of the file (where the kernel stops a
    // write); SQLite itself never cuts a log short. Cut anywhere else, the
    // log lost an unknown tail.
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::string();
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // The header was read, so the subtraction does not wrap. With 4096-byte pages a frame is 4120
    // bytes: a size of 8192 leaves a tail of 4040 but ends on a file page and passes, while 5000
    // leaves 848 and is reported as cut inside frame 2.
    const uint64_t tail = (size - kWalHeader) % frame.size();
    if (tail != 0 && tail != kWalFrameHeader && size % kWalFilePage != 0)
        return StrFormat("its write-ahead log is cut inside frame %Lu",
                         static_cast<unsigned long long>((size - kWalHeader) / frame.size() + 1));
    uint64_t firstBroken = 0;
    for (uint64_t index = 1;; ++index) {
        const off_t offset = static_cast<off_t>(kWalHeader + (index - 1) * frame.size());
        // Running out of whole frames ends the walk: either the chain held, or no commit of this
        // run followed the broken frame.
        if (!WalReadAt(fd, frame.data(), frame.size(), offset)) return std::string();
        const bool thisRun = std::memcmp(frame.data() + 8, header + 16, 8) == 0;
        if (firstBroken == 0) {
            // The salts and the stored checksum at bytes 8 to 23 of the frame header stay out of
            // the sum.
            WalAddSum(sum, frame.data(), 8, bigEndian);
            WalAddSum(sum, frame.data() + kWalFrameHeader, pageSize, bigEndian);
            const WalSum stored{WalBig32(frame.data() + 16), WalBig32(frame.data() + 20)};
            if (thisRun && WalBig32(frame.data()) != 0 && sum == stored) continue;
            // From here on the sum is useless, so later frames are judged by their salts and
            // commit field alone. The broken frame itself is not tested for a commit.
            firstBroken = index;
        } else if (thisRun && WalBig32(frame.data() + 4) != 0) {
            return StrFormat("frame %Lu of its write-ahead log is damaged; transactions committed after it, up to "
                             "frame %Lu, are lost",
                             static_cast<unsigned long long>(firstBroken), static_cast<unsigned long long>(index));
        }
    }
}

bool IsDatabaseDamageCode(int code) {
    // Extended codes keep the primary code in the low byte: 267 (SQLITE_CORRUPT_VTAB) gives 11,
    // SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool SyncDbHoldsDamage(SyncDb& db) {
    return IsDatabaseDamageCode(db.GetMainDb().GetErrorCode()) || IsDatabaseDamageCode(db.GetFilesDb().GetErrorCode());
}

// Zero gives ".damaged-19700101-000000"; tm counts years from 1900 and months from 0, hence the
// additions.
std::string DamagedDbSuffix(int64_t wallSeconds) {
    const time_t seconds = static_cast<time_t>(wallSeconds);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, ".damaged-%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// When none of the files exist, the first suffix counts as free and the result is done with
// nothing moved.
DamagedDbSetAside SetAsideDamagedDbFiles(const std::vector<std::string>& paths, int64_t wallSeconds) {
    DamagedDbSetAside result;
    std::vector<std::string> present;
    for (const std::string& path : paths)
        for (const char* companion : kDamagedDbCompanions)
            if (DamagedDbExists(path + companion)) present.push_back(path + companion);

    // One suffix for all of them, so that they are found together.
    const std::string stamp = DamagedDbSuffix(wallSeconds);
    std::string suffix;
    for (int n = 1; n <= kDamagedDbMaxSameSecond && suffix.empty(); ++n) {
        const std::string candidate = n == 1 ? stamp : stamp + "-" + std::to_string(n);
        bool available = true;
        // One taken name rejects the candidate for the whole set, so the next number is tried for
        // all files.
        for (const std::string& path : present) available = available && !DamagedDbExists(path + candidate);
        if (available) suffix = candidate;
    }
    if (suffix.empty()) {
        result.error = "no free name for " + stamp;
        return result;
    }
    for (const std::string& path : present) {
        const std::string target = path + suffix;
        // rename replaces an existing target without a word, which is why the search for a free
        // suffix has to come first.
        if (::rename(path.c_str(), target.c_str()) != 0) {
            result.error = StrFormat("rename \"%s\" to \"%s\": %s", path.c_str(), target.c_str(),
                                     PlatformApi::ErrnoToString(errno).c_str());
            return result;
        }
        result.moved.push_back(target);
    }
    result.done = true;
    return result;
}
