#include "logging/OldLogFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <minizip/zip.h>

#include "util/time/CachedClock.h"
#include "logging/LogClass.h"
#include "util/memory/Memory.h"
#include "util/string/strfmt.h"

namespace {

constexpr const char* kPendingSuffix = ".logtozip";
constexpr const char* kArchiveSuffix = ".zip";
// Small enough that a rotation during compression is seen within a chunk.
constexpr size_t kChunkSize = 128 * 1024;
constexpr int64_t kSecondsPerDay = 86400;

bool EndsWith(const std::string& text, const char* suffix, size_t suffixLength) {
    return text.size() >= suffixLength && text.compare(text.size() - suffixLength, suffixLength, suffix) == 0;
}

bool OldLogExists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// A complete signed decimal number (optional leading '-').
bool ParseTime(const std::string& text, int64_t& out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == text.size()) return false;
    uint64_t value = 0;
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
}

// Reads until the buffer is full or the file ends; -1 on a read error.
ssize_t ReadChunk(int fd, uint8_t* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

OldLogFiles::OldLogFiles(std::vector<Entry> entries, std::string directory, LogClass* owner, Backoff backoff)
    : directory_(std::move(directory)), owner_(owner), backoff_(backoff) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    uint64_t pending = 0;
    for (Entry& entry : entries) {
        if (!entry.compressed) ++pending;
        entries_.push_back(std::make_unique<Entry>(std::move(entry)));
    }
    pending_.store(pending, std::memory_order_release);
    lastBackoff_ = std::chrono::milliseconds(0);
    if (pending != 0 || entries_.size() >= owner_->GetMaxOldLogs()) StartThread();
}

OldLogFiles::~OldLogFiles() { Stop(); }

std::optional<OldLogFiles::Entry> OldLogFiles::ParseName(const std::string& fileName) {
    Entry entry;
    std::string stem = fileName;
    const size_t pendingLength = std::strlen(kPendingSuffix);
    const size_t archiveLength = std::strlen(kArchiveSuffix);
    entry.compressed = true;
    if (EndsWith(stem, kPendingSuffix, pendingLength)) {
        stem.resize(stem.size() - pendingLength);
        entry.compressed = false;
    }
    if (!EndsWith(stem, kArchiveSuffix, archiveLength)) return std::nullopt;
    stem.resize(stem.size() - archiveLength);
    size_t dot = stem.rfind('.');
    if (stem.empty() || dot == std::string::npos) return std::nullopt;
    if (!ParseTime(stem.substr(dot + 1), entry.time)) return std::nullopt;
    entry.name = stem.substr(0, dot);
    return entry;
}

std::vector<OldLogFiles::Entry> OldLogFiles::Scan(const std::string& directory, const std::string& logName) {
    std::vector<Entry> found;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return found;
    while (dirent* item = readdir(dir)) {
        std::optional<Entry> entry = ParseName(item->d_name);
        if (entry && entry->name == logName) found.push_back(std::move(*entry));
    }
    closedir(dir);
    return found;
}

std::string OldLogFiles::ArchiveName(const Entry& entry) {
    // Signed, so that every name the scan accepts maps back to its file.
    return entry.name + "." + std::to_string(entry.time) + kArchiveSuffix;
}

std::string OldLogFiles::PendingName(const Entry& entry) { return ArchiveName(entry) + kPendingSuffix; }

std::string OldLogFiles::GetPath(const Entry& entry) const {
    return directory_ + "/" + (entry.compressed ? ArchiveName(entry) : PendingName(entry));
}

bool OldLogFiles::NameTaken(const Entry& probe) {
    if (OldLogExists(directory_ + "/" + PendingName(probe)) || OldLogExists(directory_ + "/" + ArchiveName(probe))) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry->time == probe.time && entry->name == probe.name) return true;
    }
    return false;
}

int64_t OldLogFiles::Add(const std::string& name) {
    Entry probe;
    probe.time = CachedWallClock.load(std::memory_order_relaxed);
    probe.name = name;
    // The cached clock may not have moved since the last rotation (or may
    // have gone back): the new file always gets a later second than every
    // file kept, so it never replaces one and is never the first to expire.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->name == name && entry->time >= probe.time) probe.time = entry->time + 1;
        }
    }
    while (NameTaken(probe)) ++probe.time;
    const std::string from = directory_ + "/" + name;
    const std::string to = directory_ + "/" + PendingName(probe);
    if (rename(from.c_str(), to.c_str()) != 0) {
        owner_->ReportErrno(StrFormat("failed moving file '%s' -> '%s'", from.c_str(), to.c_str()));
        return probe.time;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto at = std::find_if(entries_.begin(), entries_.end(),
                               [&](const std::unique_ptr<Entry>& e) { return e->time >= probe.time; });
        entries_.insert(at, std::make_unique<Entry>(probe));
        pending_.fetch_add(1, std::memory_order_acq_rel);
        ++requestCounter_;
        StartThreadLocked();
    }
    wake_.notify_all();
    return probe.time;
}

void OldLogFiles::StartThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    StartThreadLocked();
}

void OldLogFiles::StartThreadLocked() {
    if (!idle_) return;
    idle_ = false;
    // The old thread decided to end under the mutex; it only has to return.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(&OldLogFiles::ThreadMain, this);
}

void OldLogFiles::Stop() {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pause_.fetch_add(1, std::memory_order_acq_rel);
        stopped_ = true;
        finished = std::move(thread_);
    }
    wake_.notify_all();
    passDone_.notify_all();
    if (!finished.joinable()) return;
    if (finished.get_id() == std::this_thread::get_id()) {
        finished.detach();
    } else {
        finished.join();
    }
}

void OldLogFiles::ForEach(const Callback& callback) {
    std::lock_guard<std::mutex> serial(forEachMutex_);
    std::thread running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pause_.fetch_add(1, std::memory_order_acq_rel);
        running = std::move(thread_);
    }
    wake_.notify_all();
    if (running.joinable()) running.join();

    std::deque<std::unique_ptr<Entry>> listed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listed.swap(entries_);
    }
    for (const auto& entry : listed) {
        if (!callback(entry->time, GetPath(*entry))) break;
    }
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : entries_) listed.push_back(std::move(entry));
        entries_.swap(listed);
        resume = pause_.fetch_sub(1, std::memory_order_acq_rel) == 1;
        if (resume) StartThreadLocked();
    }
}

uint32_t OldLogFiles::GetRequestCounter() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestCounter_;
}

void OldLogFiles::WaitForPass(uint32_t counter) {
    std::unique_lock<std::mutex> lock(mutex_);
    passDone_.wait(lock, [&] {
        return static_cast<int32_t>(completionMarker_.load(std::memory_order_acquire) - counter) >= 0 || stopped_;
    });
}

size_t OldLogFiles::GetEntryCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

bool OldLogFiles::IsBackingOff() {
    std::lock_guard<std::mutex> lock(mutex_);
    return backingOff_;
}

std::chrono::milliseconds OldLogFiles::GetLastBackoff() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastBackoff_;
}

void OldLogFiles::ThreadMain() {
    std::chrono::milliseconds delay = backoff_.first;
    for (;;) {
        if (pause_.load(std::memory_order_acquire) != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            idle_ = true;
            passDone_.notify_all();
            return;
        }

        // Expiry: beyond the count first, then by age, oldest first.
        uint32_t remembered = 0;
        std::vector<std::unique_ptr<Entry>> expired;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            remembered = requestCounter_;
            const uint64_t maxCount = owner_->GetMaxOldLogs();
            const uint64_t ttlDays = owner_->GetOldLogTtlDays();
            const int64_t now = CachedWallClock.load(std::memory_order_relaxed);
            const size_t n = entries_.size();
            size_t byCount = maxCount == 0 ? n : (n > maxCount ? n - static_cast<size_t>(maxCount) : 0);
            std::deque<std::unique_ptr<Entry>> kept;
            for (size_t i = 0; i < n; ++i) {
                std::unique_ptr<Entry>& entry = entries_[i];
                bool select = i < byCount || ttlDays == 0 ||
                              now - entry->time > static_cast<int64_t>(ttlDays) * kSecondsPerDay;
                if (select) {
                    expired.push_back(std::move(entry));
                } else {
                    kept.push_back(std::move(entry));
                }
            }
            entries_.swap(kept);
        }
        std::vector<std::unique_ptr<Entry>> stayed;
        for (auto& entry : expired) {
            if (owner_->RemoveFile(GetPath(*entry))) {
                if (!entry->compressed) pending_.fetch_sub(1, std::memory_order_acq_rel);
            } else {
                stayed.push_back(std::move(entry));
            }
        }
        if (!stayed.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = stayed.size(); i-- > 0;) entries_.push_front(std::move(stayed[i]));
        }

        // Compression of the newest pending file.
        bool failed = false;
        if (pending_.load(std::memory_order_acquire) != 0) {
            Entry* target = nullptr;
            Entry copy;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (size_t i = entries_.size(); i-- > 0;) {
                    if (!entries_[i]->compressed) {
                        target = entries_[i].get();
                        copy = *target;
                        break;
                    }
                }
                if (target == nullptr) pending_.store(0, std::memory_order_release);
            }
            if (target != nullptr) {
                const CompressResult result = Compress(copy);
                if (result == CompressResult::kDone) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    target->compressed = true;
                    pending_.fetch_sub(1, std::memory_order_acq_rel);
                    delay = backoff_.first;
                } else if (result == CompressResult::kFailed) {
                    failures_.fetch_add(1, std::memory_order_acq_rel);
                    failed = true;
                }
                // Interrupted: the next pass expires first, then compresses.
            }
        }

        std::unique_lock<std::mutex> lock(mutex_);
        completionMarker_.store(remembered, std::memory_order_release);
        passDone_.notify_all();
        if (pending_.load(std::memory_order_acquire) == 0 && requestCounter_ == remembered) {
            idle_ = true;
            return;
        }
        if (failed) {
            // The cause (a full disk, a vanished source) rarely goes away at
            // once: wait before the next try unless new work or a stop comes.
            backingOff_ = true;
            lastBackoff_ = delay;
            wake_.wait_for(lock, delay, [&] {
                return pause_.load(std::memory_order_acquire) != 0 || requestCounter_ != remembered;
            });
            backingOff_ = false;
            delay = std::min(delay * 2, backoff_.max);
        }
    }
}

bool OldLogFiles::ExpiryDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t maxCount = owner_->GetMaxOldLogs();
    return maxCount == 0 || entries_.size() > maxCount + 1;
}

OldLogFiles::CompressResult OldLogFiles::Compress(const Entry& entry) {
    const std::string archiveName = ArchiveName(entry);
    const std::string pendingName = PendingName(entry);
    const std::string archivePath = directory_ + "/" + archiveName;
    const std::string sourcePath = directory_ + "/" + pendingName;

    if (OldLogExists(archivePath) && unlink(archivePath.c_str()) != 0) return CompressResult::kFailed;

    zipFile zip = nullptr;
    int source = -1;
    uint8_t* buffer = nullptr;
    try {
        zip = zipOpen64(archivePath.c_str(), APPEND_STATUS_CREATE);
        if (zip == nullptr) {
            throw LogClass::FileError{errno, StrFormat("Failed to create zip file %s", archiveName.c_str())};
        }
        struct stat info {};
        const int zip64 = stat(sourcePath.c_str(), &info) == 0 && info.st_size >= 0xFFFFFFFFLL ? 1 : 0;
        zip_fileinfo fileInfo {};
        int rc = zipOpenNewFileInZip64(zip, entry.name.c_str(), &fileInfo, nullptr, 0, nullptr, 0, "", Z_DEFLATED,
                                       9, zip64);
        if (rc != ZIP_OK) {
            throw LogClass::FileError{rc, StrFormat("Failed writing zip, filename=%s", archiveName.c_str())};
        }
        source = open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (source < 0) {
            throw LogClass::FileError{
                errno, StrFormat("Failed to open compression source, filename=%s", pendingName.c_str())};
        }
        buffer = static_cast<uint8_t*>(MemAlloc(kChunkSize));
        if (buffer == nullptr) {
            throw LogClass::FileError{ENOMEM, StrFormat("Failed writing zip, filename=%s", archiveName.c_str())};
        }
        for (;;) {
            ssize_t n = ReadChunk(source, buffer, kChunkSize);
            if (n < 0) {
                throw LogClass::FileError{errno, StrFormat("Failed writing zip, filename=%s", archiveName.c_str())};
            }
            if (n > 0) {
                rc = zipWriteInFileInZip(zip, buffer, static_cast<unsigned>(n));
                if (rc < 0) {
                    throw LogClass::FileError{rc, StrFormat("Failed writing zip, filename=%s", archiveName.c_str())};
                }
            }
            if (static_cast<size_t>(n) < kChunkSize) break;
            // Rotations faster than one compression would otherwise pile up
            // old files beyond the count until this one is done.
            if (ExpiryDue()) {
                zipClose(zip, nullptr);
                owner_->RemoveFile(archivePath);
                close(source);
                MemFree(buffer);
                return CompressResult::kInterrupted;
            }
        }
        rc = zipCloseFileInZip(zip);
        if (rc == ZIP_OK) {
            rc = zipClose(zip, "");
            zip = nullptr;
        }
        if (rc != ZIP_OK) {
            throw LogClass::FileError{rc, StrFormat("Failed writing zip, filename=%s", archiveName.c_str())};
        }
    } catch (const LogClass::FileError& error) {
        owner_->ReportError(error.code, error.message);
        if (zip != nullptr) zipClose(zip, nullptr);
        owner_->RemoveFile(archivePath);
        if (source >= 0) close(source);
        MemFree(buffer);
        return CompressResult::kFailed;
    }
    MemFree(buffer);
    close(source);
    unlink(sourcePath.c_str());
    return CompressResult::kDone;
}
