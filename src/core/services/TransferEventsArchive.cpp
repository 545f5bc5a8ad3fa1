/*
 * Indexes archived event logs on disk by id and time, and deletes those past the retention period.
 * StartScan queues a job that walks the events folder; its completion calls OnScanned, which
 * installs the index, merges the archives that AddArchive held back meanwhile and runs the
 * callbacks left with WhenReady. Lookups read only the in-memory index, so they have results only
 * after that. File work goes to the disk queue, and RemoveExpired later trims the index and queues
 * the matching deletions.
 */
#include "core/services/TransferEventsArchive.h"

#include <fnmatch.h>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <regex>
#include <system_error>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/Worker.h"
#include "fs/DiskIO.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
// These globs only preselect names; the stricter expressions below decide whether a time and an id
// can be read.
constexpr const char* kEventsPattern = "events_log_*.zip";
constexpr const char* kLegacyPattern = "transfer_job_log_*.zip";

void NonFatal(int line) { ReportAssertFailure(QS_ASSERT_SOURCE("core/TransferEventsArchive"), line, kAssertCode); }

// The id ends at the first underscore after the prefix: "events_log_AB12_1700000000_1.zip" gives
// "AB12", and EventsTimeExpr takes 1700000000 from the same name.
const std::regex& EventsIdExpr() {
    static const std::regex expr("events_log_([[:alnum:]]+)_.*", std::regex::ECMAScript);
    return expr;
}
const std::regex& EventsTimeExpr() {
    static const std::regex expr("events_log_[[:alnum:]]+_(\\d+)[_\\.].*", std::regex::ECMAScript);
    return expr;
}
// Here a dot ends the id: "transfer_job_log_AB12.txt.1700000000.zip" gives "AB12", and
// LegacyTimeExpr takes 1700000000.
const std::regex& LegacyIdExpr() {
    static const std::regex expr("transfer_job_log_([[:alnum:]]+)\\..*", std::regex::ECMAScript);
    return expr;
}
const std::regex& LegacyTimeExpr() {
    static const std::regex expr("transfer_job_log_[[:alnum:]]+\\.txt\\.(\\d+)\\.zip", std::regex::ECMAScript);
    return expr;
}

// The whole name must match, not just a part of it; otherwise the result is empty.
std::string Capture(const std::regex& expr, const std::string& name) {
    std::smatch match;
    return std::regex_match(name, match, expr) ? match[1].str() : std::string();
}

// Zero means "no time" to the callers. A name that does not match gives no digits and so 0, and a
// number too large for int64, such as twenty nines, also gives 0 instead of a wrapped value.
int64_t CapturedTime(const std::regex& expr, const std::string& name) {
    const std::string digits = Capture(expr, name);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

// Only regular files count: links are never followed out of the folder.
bool IsRegularFile(const fs::path& path) {
    std::error_code ec;
    // A failed status query does not yield the type regular, so an unreadable or vanished path
    // counts as not regular.
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

int64_t Retention() { return g_coreSettings.history_time_limit; }

// Works on copies of the folder, time and retention, and builds its own index, so Perform shares
// nothing with the controller. The weak owner lets the controller go away while the job is queued;
// the result is then dropped.
class ScanForEventLogsJob : public Worker::Job {
public:
    ScanForEventLogsJob(std::weak_ptr<TransferEventsArchiveController> owner, std::string folder, int64_t now,
                        int64_t retentionDays)
        : owner_(std::move(owner)), folder_(std::move(folder)), now_(now), retentionDays_(retentionDays) {}

    bool Perform() override {
        std::error_code ec;
        // A folder that cannot be opened ends the loop at once. Complete still delivers the empty
        // index, so waiting callbacks run in that case too.
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeEc;
            // Archives are looked for one level down, in real subfolders; links to folders are
            // skipped.
            if (it->symlink_status(typeEc).type() != fs::file_type::directory) continue;
            Search(it->path(), kEventsPattern, &TransferEventsArchiveController::EventsArchiveTime,
                   &TransferEventsArchiveController::EventsArchiveId);
            // The legacy folder is searched a second time with its own pattern, after the pass for
            // the current names.
            if (it->path().filename() == TransferEventsArchiveController::kLegacyFolderName)
                Search(it->path(), kLegacyPattern, &TransferEventsArchiveController::LegacyLogTime,
                       &TransferEventsArchiveController::LegacyLogId);
        }
        return true;
    }
    bool Complete() override {
        if (auto owner = owner_.lock()) owner->OnScanned(std::move(result_));
        return true;
    }
    const char* GetName() override { return "ScanForEventLogsJob"; }

private:
    void Search(const fs::path& dir, const char* pattern, int64_t (*timeOf)(const std::string&),
                std::string (*idOf)(const std::string&)) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (::fnmatch(pattern, name.c_str(), 0) != 0 || !IsRegularFile(it->path())) continue;
            const int64_t time = timeOf(name);
            // A file without a readable time is left on disk and out of the index, since its age
            // cannot be judged.
            if (time == 0) continue;
            // Expired files are deleted during the scan and never reach the index.
            if (TransferEventsArchiveController::IsExpired(time, now_, retentionDays_)) {
                std::error_code removeEc;
                fs::remove(it->path(), removeEc);
                continue;
            }
            const std::string id = idOf(name);
            // The scan files an archive under the start of its hour: 1700000000 % 3600 is 800, so
            // the key is 1699999200. Archives of the same hour share one set.
            if (!id.empty()) result_[id][time - time % kHour].insert(it->path().string());
        }
    }

    std::weak_ptr<TransferEventsArchiveController> owner_;
    std::string folder_;
    int64_t now_;
    int64_t retentionDays_;
    TransferEventsArchiveController::Index result_;
};

// Moves legacy logs into the legacy subfolder, where the scan looks for them. Expired files and
// names without a time or id stay where they are.
class MigrateScriptLogsJob : public Worker::Job {
public:
    MigrateScriptLogsJob(std::string folder, std::set<std::string> paths, int64_t now, int64_t retentionDays)
        : folder_(std::move(folder)), paths_(std::move(paths)), now_(now), retentionDays_(retentionDays) {}

    bool Perform() override {
        if (paths_.empty()) return true;
        const fs::path target = fs::path(folder_) / TransferEventsArchiveController::kLegacyFolderName;
        for (const std::string& path : paths_) {
            if (!IsRegularFile(path)) continue;
            const std::string name = fs::path(path).filename().string();
            const int64_t time = TransferEventsArchiveController::LegacyLogTime(name);
            if (time == 0 || TransferEventsArchiveController::IsExpired(time, now_, retentionDays_)) continue;
            if (TransferEventsArchiveController::LegacyLogId(name).empty()) continue;
            std::error_code ec;
            // Made only once there is a file to move, so a run that moves nothing leaves no empty
            // folder.
            if (fs::symlink_status(target, ec).type() != fs::file_type::directory) fs::create_directories(target, ec);
            // Errors are dropped. If the folder could not be made, or the target is on another
            // file system, the rename fails and the log stays at its old path.
            fs::rename(path, target / name, ec);
        }
        return true;
    }
    bool Complete() override { return true; }
    const char* GetName() override { return "MigrateScriptLogsJob"; }

private:
    std::string folder_;
    std::set<std::string> paths_;
    int64_t now_;
    int64_t retentionDays_;
};

class RemoveEventLogsJob : public Worker::Job {
public:
    explicit RemoveEventLogsJob(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    bool Perform() override {
        for (const std::string& path : paths_) {
            std::error_code ec;
            // The type is checked again because the path comes from the index and the file may
            // have been replaced since. A failed removal is ignored; the path has already left the
            // index.
            if (IsRegularFile(path)) fs::remove(path, ec);
        }
        return true;
    }
    bool Complete() override { return true; }
    const char* GetName() override { return "RemoveEventLogsJob"; }

private:
    std::vector<std::string> paths_;
};


}  // namespace

// Does not start the scan: shared_from_this works only once a shared_ptr owns the object, so
// StartScan is a separate call. An empty clock is replaced by the system time in seconds.
TransferEventsArchiveController::TransferEventsArchiveController(std::string eventsFolder,
                                                                 std::shared_ptr<DiskIO> diskIo,
                                                                 WallClock wallClock)
    : eventsFolder_(std::move(eventsFolder)),
      diskIo_(std::move(diskIo)),
      wallClock_(wallClock ? std::move(wallClock) : WallClock([] { return static_cast<int64_t>(std::time(nullptr)); })) {}

int64_t TransferEventsArchiveController::EventsArchiveTime(const std::string& name) {
    return CapturedTime(EventsTimeExpr(), name);
}
std::string TransferEventsArchiveController::EventsArchiveId(const std::string& name) {
    return Capture(EventsIdExpr(), name);
}
int64_t TransferEventsArchiveController::LegacyLogTime(const std::string& name) {
    return CapturedTime(LegacyTimeExpr(), name);
}
std::string TransferEventsArchiveController::LegacyLogId(const std::string& name) {
    return Capture(LegacyIdExpr(), name);
}

bool TransferEventsArchiveController::IsExpired(int64_t time, int64_t now, int64_t retentionDays) {
    // The extra hour makes up for keys rounded down to the hour, which can look up to 3599 seconds
    // too old. With 7 days the limit is 604800 + 3600 = 608400 seconds, so no archive goes before
    // its full 7 days. A time in the future does not expire.
    return time < now && now - time >= retentionDays * kDay + kHour;
}

void TransferEventsArchiveController::StartScan() {
    std::weak_ptr<TransferEventsArchiveController> self = shared_from_this();
    // Clock and retention are read now, not when the job runs, so one scan judges all files by the
    // same moment.
    diskIo_->QueueJobOnDiskQueue(std::make_unique<ScanForEventLogsJob>(std::move(self), eventsFolder_, wallClock_(),
                                                                    Retention()));
}

// The job reports nothing back to the index, so a moved log is listed only if a scan reads the
// folder after the move.
void TransferEventsArchiveController::MigrateLegacyScriptLogs(std::set<std::string> paths) {
    diskIo_->QueueJobOnDiskQueue(
        std::make_unique<MigrateScriptLogsJob>(eventsFolder_, std::move(paths), wallClock_(), Retention()));
}

// Returns the address of the string held in the index, valid until that entry is erased, as
// RemoveExpired does. A path already present under the same id and time is not added twice; its
// existing string is returned.
const std::string* TransferEventsArchiveController::Insert(const std::string& id, int64_t time,
                                                           const std::string& path) {
    return &*index_[id][time].insert(path).first;
}

// The time comes from the file name, but the id is the caller's and is not compared with the name.
// Null means either rejected input or an archive still waiting for the scan.
const std::string* TransferEventsArchiveController::AddArchive(const std::string& id, const std::string& path) {
    if (id.empty() || path.empty()) {
        NonFatal(226);
        return nullptr;
    }
    const int64_t time = EventsArchiveTime(fs::path(path).filename().string());
    if (time == 0) {
        NonFatal(231);
        return nullptr;
    }
    // Held back because OnScanned replaces the whole index and would lose an entry made before it.
    if (!ready_) {
        pending_.push_back({path, id, time});
        return nullptr;
    }
    return Insert(id, time, path);
}

void TransferEventsArchiveController::OnScanned(Index index) {
    if (ready_) NonFatal(120);
    if (!index_.empty()) NonFatal(121);
    index_ = std::move(index);
    for (const Pending& archive : pending_) Insert(archive.id, archive.time, archive.path);
    pending_.clear();
    // The schedule follows CoreNow, while the age of an archive is judged by the wall clock.
    nextCleanup_ = CoreNow + kDay;
    // Set before the callbacks run, so that a callback can look up archives, and a WhenReady call
    // made inside one is answered at once.
    ready_ = true;
    // Moved to a local map first, so a callback that calls WhenReady or CancelWhenReady does not
    // change the map being walked. Cancelling at that point no longer stops the remaining
    // callbacks.
    std::map<std::string, std::function<void()>> callbacks = std::move(callbacks_);
    callbacks_.clear();
    for (auto& [id, callback] : callbacks) callback();
}

// Once the index is ready the callback runs before this returns, with the core lock held. Before
// that one callback is kept per id, and a second call with the same id replaces the first.
void TransferEventsArchiveController::WhenReady(const std::string& id, std::function<void()> callback) {
    CoreLockGuard lock;
    if (id.empty()) NonFatal(262);
    if (ready_) {
        callback();
        return;
    }
    callbacks_[id] = std::move(callback);
}

// An empty id cancels every waiting callback, not just one.
void TransferEventsArchiveController::CancelWhenReady(const std::string& id) {
    CoreLockGuard lock;
    if (id.empty())
        callbacks_.clear();
    else
        callbacks_.erase(id);
}

std::vector<std::string> TransferEventsArchiveController::GetArchives(const std::string& id, int64_t from,
                                                                      int64_t to) const {
    std::vector<std::string> out;
    // Bad arguments and an empty index are reported; an id the index does not know just gives an
    // empty list.
    if (index_.empty() || id.empty() || from == 0 || to == 0 || to < from) {
        NonFatal(300);
        return out;
    }
    auto found = index_.find(id);
    if (found == index_.end()) return out;
    const auto& byTime = found->second;
    // The start is rounded down to match the scan's keys: from 1700000000 begins at 1699999200, so
    // archives from earlier in that hour are included. The end is inclusive, and results come in
    // time order.
    for (auto it = byTime.lower_bound(from - from % kHour); it != byTime.end() && it->first <= to; ++it)
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

std::vector<std::string> TransferEventsArchiveController::GetArchivesByHours(const std::string& id, int64_t day,
                                                                             uint32_t hourMask) const {
    std::vector<std::string> out;
    // Bits 0 to 23 select the hours of the day; higher bits are dropped, so a mask with only those
    // counts as empty.
    hourMask &= 0xFFFFFF;
    if (index_.empty() || id.empty() || day == 0 || hourMask == 0) {
        NonFatal(330);
        return out;
    }
    auto found = index_.find(id);
    if (found == index_.end()) return out;
    // Any moment of the day will do: 1700000000 gives 1699920000, and bit 22 then adds 79200 to
    // reach key 1699999200.
    const int64_t start = day - day % kDay;
    for (int hour = 0; hour < 24; ++hour) {
        if ((hourMask & (1u << hour)) == 0) continue;
        auto key = found->second.find(start + hour * kHour);
        if (key != found->second.end()) out.insert(out.end(), key->second.begin(), key->second.end());
    }
    return out;
}

std::vector<std::string> TransferEventsArchiveController::GetAllArchives(const std::string& id) const {
    std::vector<std::string> out;
    if (index_.empty() || id.empty()) {
        NonFatal(360);
        return out;
    }
    auto found = index_.find(id);
    if (found == index_.end()) return out;
    for (const auto& [time, paths] : found->second) out.insert(out.end(), paths.begin(), paths.end());
    return out;
}

void TransferEventsArchiveController::RemoveExpired() {
    // May be called often: it does nothing before the scan is in, and then works at most once a
    // day, first a day after OnScanned.
    if (!ready_ || CoreNow < nextCleanup_) return;
    nextCleanup_ = CoreNow + kDay;
    const int64_t now = wallClock_();
    const int64_t days = Retention();
    std::vector<std::string> expired;
    for (auto& [id, byTime] : index_) {
        for (auto it = byTime.begin(); it != byTime.end();) {
            if (IsExpired(it->first, now, days)) {
                expired.insert(expired.end(), it->second.begin(), it->second.end());
                // The entry leaves the index now and its file is deleted later on the disk queue,
                // so lookups stop returning the path first. An id whose entries are all gone keeps
                // its empty place in the index.
                it = byTime.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!expired.empty()) diskIo_->QueueJobOnDiskQueue(std::make_unique<RemoveEventLogsJob>(std::move(expired)));
}
