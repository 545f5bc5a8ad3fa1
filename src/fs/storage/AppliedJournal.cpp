#include "fs/storage/AppliedJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/print/LogPrint.h"

namespace {

// A record: payload length, CRC-32 of the payload, then the payload: the
// path's length and the path, the expected kind, size and time, the disk
// path's length and the disk path, the row.
constexpr size_t kHeader = 8;
constexpr size_t kExpectFixed = 1 + 8 + 8 + 4;
constexpr uint32_t kMaxPayload = 64u << 20;
// The file is rewritten once it is this much larger than what it must keep.
constexpr uint64_t kRewriteSlack = 1u << 20;
// Above every mark: no row covers a held record.
constexpr uint64_t kHeld = ~uint64_t{0};

void PutLE32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutLE64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t GetLE64(const uint8_t* p) { return static_cast<uint64_t>(GetLE32(p)) | static_cast<uint64_t>(GetLE32(p + 4)) << 32; }

uint32_t Crc(const void* data, size_t size) {
    return static_cast<uint32_t>(crc32(0, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size != 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The whole file at path; false when it cannot be opened or read to its
// end (bytes then holds what was read).
bool ReadWholeFile(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1 << 16];
    ssize_t n = 0;
    while (true) {
        n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return n == 0;
}

// The whole records at the start of bytes into records (when given); where
// they end.
size_t ParseRecords(const std::string& bytes, std::vector<AppliedJournal::Record>* records) {
    using Expect = AppliedJournal::Expect;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t at = 0;
    while (bytes.size() - at >= kHeader) {
        const uint32_t length = GetLE32(p + at);
        const uint32_t crc = GetLE32(p + at + 4);
        if (length < 4 || length > kMaxPayload || bytes.size() - at - kHeader < length) break;
        const uint8_t* payload = p + at + kHeader;
        if (Crc(payload, length) != crc) break;
        const uint32_t pathLength = GetLE32(payload);
        if (pathLength > length - 4 || length - 4 - pathLength < kExpectFixed) break;
        const uint8_t* expect = payload + 4 + pathLength;
        const uint32_t diskLength = GetLE32(expect + 17);
        if (expect[0] > Expect::kSeen || diskLength > length - 4 - pathLength - kExpectFixed) break;
        at += kHeader + length;
        if (records == nullptr) continue;
        AppliedJournal::Record& record = records->emplace_back();
        record.path.assign(reinterpret_cast<const char*>(payload + 4), pathLength);
        record.expect.kind = static_cast<Expect::Kind>(expect[0]);
        record.expect.size = GetLE64(expect + 1);
        record.expect.mtime = static_cast<int64_t>(GetLE64(expect + 9));
        record.expect.diskPath.assign(reinterpret_cast<const char*>(expect + kExpectFixed), diskLength);
        record.row.assign(expect + kExpectFixed + diskLength, payload + length);
    }
    return at;
}

// One record as the file holds it; empty when it is too large for one.
std::string EncodeRecord(std::string_view path, const AppliedJournal::Expect& expect, const ByteVector& row) {
    const size_t payload = 4 + path.size() + kExpectFixed + expect.diskPath.size() + row.size();
    if (payload > kMaxPayload) return std::string();
    std::string bytes;
    bytes.reserve(kHeader + payload);
    PutLE32(bytes, static_cast<uint32_t>(payload));
    PutLE32(bytes, 0);
    PutLE32(bytes, static_cast<uint32_t>(path.size()));
    bytes.append(path);
    bytes.push_back(static_cast<char>(expect.kind));
    PutLE64(bytes, expect.size);
    PutLE64(bytes, static_cast<uint64_t>(expect.mtime));
    PutLE32(bytes, static_cast<uint32_t>(expect.diskPath.size()));
    bytes.append(expect.diskPath);
    bytes.append(reinterpret_cast<const char*>(row.data()), row.size());
    const uint32_t crc = Crc(bytes.data() + kHeader, payload);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return bytes;
}

}  // namespace

std::vector<AppliedJournal::Record> AppliedJournal::ReadAll(const std::string& path) {
    std::vector<Record> records;
    std::string bytes;
    // What could be read is read: a record cut by the error ends them.
    ReadWholeFile(path, bytes);
    ParseRecords(bytes, &records);
    return records;
}

bool AppliedJournal::HasRecords(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_size >= static_cast<off_t>(kHeader);
}

AppliedJournal::AppliedJournal(std::string path) : path_(std::move(path)) {}

AppliedJournal::~AppliedJournal() { CloseLocked(); }

bool AppliedJournal::OpenLocked() {
    if (fd_ >= 0) return true;
    bool live = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        live = !live_.empty();
    }
    // Live records without a handle are in the file as it stands.
    if (live) return ReopenLocked();
    // A file left by an earlier process was read at the start: it is
    // started afresh.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    fileBytes_ = 0;
    return fd_ >= 0;
}

bool AppliedJournal::ReopenLocked() {
    std::string bytes;
    // Gone: it is written again from the live records.
    if (!ReadWholeFile(path_, bytes)) return errno == ENOENT && RewriteLocked();
    // A torn record at the end would hide every one appended after it.
    const size_t whole = ParseRecords(bytes, nullptr);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(whole)) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        errno = error;
        return false;
    }
    fd_ = fd;
    fileBytes_ = whole;
    return true;
}

void AppliedJournal::CloseLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool AppliedJournal::Expect::HoldsNow() const {
    if (kind == kSeen) return true;
    struct stat st;
    if (::lstat(diskPath.c_str(), &st) != 0) return kind == kAbsent && errno == ENOENT;
    switch (kind) {
        case kFile:
            return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size && st.st_mtim.tv_sec == mtime;
        case kFolder:
            return S_ISDIR(st.st_mode);
        case kAbsent:
        case kSeen:
            break;
    }
    return false;
}

bool AppliedJournal::Append(std::string_view path, const Expect& expect, const ByteVector& row, bool held) {
    std::string bytes = EncodeRecord(path, expect, row);
    if (bytes.empty()) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<std::mutex> file(fileMutex_);
    if (!OpenLocked() || !WriteAll(fd_, bytes.data(), bytes.size())) {
        const int error = errno;
        LogPrint(LOG_FILES, "AppliedJournal: cannot write \"%s\": %s", path_.c_str(), std::strerror(error));
        // A torn record would hide every later one: it goes again. Where
        // even that fails, the next record opens the file again and cuts it
        // back first; the records before the torn one stay.
        if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(fileBytes_)) != 0) CloseLocked();
        // The caller tells the volume's want of room from other failures.
        errno = error;
        return false;
    }
    fileBytes_ += bytes.size();
    // Under the file's mutex still: the records take their marks in the
    // order of the file.
    std::lock_guard<std::mutex> lock(mutex_);
    Live& slot = live_[std::string(path)];
    liveBytes_ -= slot.bytes.size();
    liveBytes_ += bytes.size();
    slot.seq = held ? kHeld : nextSeq_++;
    slot.bytes = std::move(bytes);
    return true;
}

bool AppliedJournal::Resume(const std::vector<Record>& records) {
    std::lock_guard<std::mutex> file(fileMutex_);
    if (fd_ >= 0) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Record& record : records) {
            std::string encoded = EncodeRecord(record.path, record.expect, record.row);
            if (encoded.empty()) continue;
            Live& slot = live_[record.path];
            liveBytes_ -= slot.bytes.size();
            liveBytes_ += encoded.size();
            slot.seq = nextSeq_++;
            slot.bytes = std::move(encoded);
        }
    }
    if (ReopenLocked()) return true;
    LogPrint(LOG_FILES, "AppliedJournal: cannot keep \"%s\" open: %s", path_.c_str(), std::strerror(errno));
    return false;
}

void AppliedJournal::Renew(std::string_view path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_.empty()) return;
    const auto it = live_.find(std::string(path));
    if (it != live_.end()) it->second.seq = nextSeq_++;
}

uint64_t AppliedJournal::Mark() const {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ = nextSeq_;
    return nextSeq_;
}

bool AppliedJournal::RowsTakenSince(std::string_view path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = live_.find(std::string(path));
    return it == live_.end() || it->second.seq < taken_;
}

void AppliedJournal::Cover(std::string_view path, uint64_t mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_.empty()) return;
    const auto it = live_.find(std::string(path));
    if (it == live_.end() || it->second.seq >= mark) return;
    liveBytes_ -= it->second.bytes.size();
    live_.erase(it);
    coveredInFile_ = true;
}

void AppliedJournal::Settle() {
    std::lock_guard<std::mutex> file(fileMutex_);
    if (fd_ < 0 || fileBytes_ == 0) return;
    // Only an append, held off by the file's mutex, adds records.
    bool empty = false;
    bool rewrite = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        empty = live_.empty();
        // A start puts back the latest record of each path in the file: a
        // covered one left there would go over the row that covered it, and
        // over whatever the entry became with no record of its own since.
        rewrite = coveredInFile_ || fileBytes_ > 2 * liveBytes_ + kRewriteSlack;
    }
    if (!empty) {
        if (rewrite) RewriteLocked();
        return;
    }
    if (::ftruncate(fd_, 0) != 0) return;
    fileBytes_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    coveredInFile_ = false;
}

bool AppliedJournal::RewriteLocked() {
    // Written from a copy: the records' mutex is not held over the writes.
    std::vector<Live> order;
    uint64_t bytes = 0;
    bool covered = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        order.reserve(live_.size());
        for (const auto& [path, live] : live_) order.push_back(live);
        bytes = liveBytes_;
        // A cover from now on leaves its record in the new file.
        covered = std::exchange(coveredInFile_, false);
    }
    std::sort(order.begin(), order.end(), [](const Live& a, const Live& b) { return a.seq < b.seq; });
    const std::string next = path_ + ".new";
    // Appended to through the handle it was written with: opening it again
    // could fail once the old file is gone.
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (const Live& live : order)
        if (ok) ok = WriteAll(fd, live.bytes.data(), live.bytes.size());
    // The whole new file replaces the old one at once, or the old one and its
    // handle stay, and a later save tries again.
    if (!ok || ::rename(next.c_str(), path_.c_str()) != 0) {
        if (fd >= 0) ::close(fd);
        ::unlink(next.c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        coveredInFile_ = coveredInFile_ || covered;
        return false;
    }
    CloseLocked();
    fd_ = fd;
    fileBytes_ = bytes;
    return true;
}

void AppliedJournal::Clear() {
    std::lock_guard<std::mutex> file(fileMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.clear();
        liveBytes_ = 0;
    }
    if (fd_ < 0 || fileBytes_ == 0 || ::ftruncate(fd_, 0) != 0) return;
    fileBytes_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    coveredInFile_ = false;
}

size_t AppliedJournal::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
}
