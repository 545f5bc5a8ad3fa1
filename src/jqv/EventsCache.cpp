#include "jqv/EventsCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <utility>

#include "jqv/HistoryEventHandler.h"
#include "jqv/MCEventHandler.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"
#include "util/posix/ReplaceFile.h"
#include "util/print/LogPrint.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr uint32_t kCacheLog = 4;
// Draws of a cache file name before a save gives up; each taken name costs
// one.
constexpr int kNameDraws = 16;

void CacheAssert(int line) { ReportAssertFailure(QS_ASSERT_SOURCE("jqv/EventsCache"), line, kAssertCode); }

std::mutex& NameSourceMutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<uint32_t()>& NameSource() {
    static std::function<uint32_t()> source;
    return source;
}

uint32_t DrawNameNumber() {
    {
        std::lock_guard<std::mutex> hold(NameSourceMutex());
        if (NameSource()) return NameSource()();
    }
    uint32_t number = 0;
    if (ReadRandomBytes(&number, sizeof number) != sizeof number) CacheAssert(__LINE__);
    return number;
}

const char* ErrnoText(int error) { return std::strerror(error); }

// The whole file, or the errno of the step that failed (ENOENT: missing).
int ReadWholeFile(const std::string& path, ByteVector& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    out.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            out.clear();
            return error;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return 0;
}

bool EnsureFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return !ec;
}

// ---- JSON text of bencoded values

void AppendText(ByteVector& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void AppendJsonString(ByteVector& out, std::string_view bytes) {
    out.push_back('"');
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"': AppendText(out, "\\\""); break;
            case '\\': AppendText(out, "\\\\"); break;
            case 8: AppendText(out, "\\b"); break;
            case 9: AppendText(out, "\\t"); break;
            case 10: AppendText(out, "\\n"); break;
            case 12: AppendText(out, "\\f"); break;
            case 13: AppendText(out, "\\r"); break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u00%02x", byte);
                    AppendText(out, escaped);
                } else {
                    out.push_back(byte);
                }
        }
    }
    out.push_back('"');
}

// ---- jobs

class SaveEventsJob final : public BaseEventsDiskJob {
public:
    SaveEventsJob(std::weak_ptr<EventsCache> cache, std::string fileName, QueuedEvents events, uint64_t generation,
                  bool nameTaken, std::shared_ptr<std::atomic<bool>> dropped)
        : cache_(std::move(cache)),
          fileName_(std::move(fileName)),
          events_(std::move(events)),
          generation_(generation),
          nameTaken_(nameTaken),
          dropped_(std::move(dropped)) {}

    bool Perform() override {
        if (dropped_->load()) return true;
        const std::string folder = Path(EventsFiles::kFolder);
        if (!EnsureFolder(folder)) {
            LogPrintMasked(kCacheLog, "MCEvents: Failed to open evets file \"%s\" for writing. Error %s",
                           fileName_.c_str(), "no folder");
            return true;
        }
        if (!TakeName()) return true;
        const ByteVector bytes = EventsFiles::EncodeEvents(events_);
        const std::string path = Path(fileName_);
        const int rc = ReplaceFile(path, bytes.data(), bytes.size());
        if (rc == 0) {
            success_ = true;
            LogPrintMasked(kCacheLog, "MCEvents: Successfully saved events to file \"%s\" (%Lu)", fileName_.c_str(),
                           static_cast<unsigned long long>(bytes.size()));
        } else {
            LogPrintMasked(kCacheLog, "MCEvents: Failed to write events file \"%s\". Error %s", fileName_.c_str(),
                           ErrnoText(rc));
        }
        // A cache dropped while its file was written leaves no file behind.
        if (dropped_->load()) ::unlink(path.c_str());
        return true;
    }
    void OnComplete(MCEventHandler&) override {
        if (std::shared_ptr<EventsCache> cache = cache_.lock()) cache->OnSaved(success_, generation_, fileName_);
    }
    const char* GetName() override { return "SaveEventsJob"; }

private:
    // The first write of a cache takes its name with an exclusive create:
    // a file of that name belongs to someone else, and another name is drawn.
    bool TakeName() {
        if (nameTaken_) return true;
        for (int draw = 0; draw < kNameDraws; ++draw) {
            const std::string path = Path(fileName_);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                nameTaken_ = true;
                return true;
            }
            if (errno != EEXIST) {
                LogPrintMasked(kCacheLog, "MCEvents: Failed to open evets file \"%s\" for writing. Error %s",
                               fileName_.c_str(), ErrnoText(errno));
                return false;
            }
            fileName_ = EventsFiles::NewCacheFileName();
        }
        LogPrintMasked(kCacheLog, "MCEvents: Failed to open evets file \"%s\" for writing. Error %s",
                       fileName_.c_str(), ErrnoText(EEXIST));
        return false;
    }

    std::weak_ptr<EventsCache> cache_;
    std::string fileName_;
    QueuedEvents events_;
    uint64_t generation_;
    bool nameTaken_;
    std::shared_ptr<std::atomic<bool>> dropped_;
    bool success_ = false;
};

class LoadEventsJob final : public BaseEventsDiskJob {
public:
    LoadEventsJob(std::weak_ptr<EventsCache> cache, std::string fileName, uint64_t firstId)
        : cache_(std::move(cache)), fileName_(std::move(fileName)), firstId_(firstId) {}

    bool Perform() override {
        ByteVector bytes;
        const int rc = ReadWholeFile(Path(fileName_), bytes);
        if (rc == ENOENT) {
            LogPrintMasked(kCacheLog, "MCEvents: Events file \"%s\" doesn't exist", fileName_.c_str());
            return true;
        }
        if (rc != 0) {
            LogPrintMasked(kCacheLog, "MCEvents: Failed to read events from file \"%s\". Error %s",
                           fileName_.c_str(), ErrnoText(rc));
            return true;
        }
        if (bytes.empty()) {
            LogPrintMasked(kCacheLog, "MCEvents: Events file \"%s\" is empty", fileName_.c_str());
            return true;
        }
        LogPrintMasked(kCacheLog, "MCEvents: Successfully loaded events from file \"%s\" (%Lu)", fileName_.c_str(),
                       static_cast<unsigned long long>(bytes.size()));
        if (!EventsFiles::DecodeEvents(bytes, firstId_, events_)) {
            LogPrintMasked(kCacheLog, "MCEvents: Failed to parse events file \"%s\"", fileName_.c_str());
            events_.clear();
            return true;
        }
        success_ = true;
        return true;
    }
    void OnComplete(MCEventHandler& handler) override {
        std::shared_ptr<EventsCache> cache = cache_.lock();
        if (!cache) return;
        cache->OnLoaded(std::move(events_), success_);
        if (success_) handler.OnEventsLoaded();
    }
    const char* GetName() override { return "LoadEventsJob"; }

private:
    std::weak_ptr<EventsCache> cache_;
    std::string fileName_;
    uint64_t firstId_;
    QueuedEvents events_;
    bool success_ = false;
};

class DeleteJob final : public BaseEventsDiskJob {
public:
    explicit DeleteJob(std::string fileName) : fileName_(std::move(fileName)) {}
    bool Perform() override {
        if (::unlink(Path(fileName_).c_str()) == 0 || errno == ENOENT) {
            LogPrintMasked(kCacheLog, "MCEvents: Successfully deleted file \"%s\"", fileName_.c_str());
        } else {
            LogPrintMasked(kCacheLog, "MCEvents: Failed to delete file \"%s\", error %d", fileName_.c_str(), errno);
        }
        return true;
    }
    void OnComplete(MCEventHandler&) override {}
    const char* GetName() override { return "DeleteJob"; }

private:
    std::string fileName_;
};

class CheckExistenceJob final : public BaseEventsDiskJob {
public:
    CheckExistenceJob(std::weak_ptr<EventsCache> cache, std::string fileName)
        : cache_(std::move(cache)), fileName_(std::move(fileName)) {}
    bool Perform() override {
        struct stat info {};
        exists_ = ::stat(Path(fileName_).c_str(), &info) == 0;
        LogPrintMasked(kCacheLog, "MCEvents: Events file \"%s\" %s", fileName_.c_str(),
                       exists_ ? "exists" : "doesn't exist");
        return true;
    }
    void OnComplete(MCEventHandler&) override {
        if (std::shared_ptr<EventsCache> cache = cache_.lock()) cache->OnExistence(exists_);
    }
    const char* GetName() override { return "CheckExistenceJob"; }

private:
    std::weak_ptr<EventsCache> cache_;
    std::string fileName_;
    bool exists_ = false;
};

}  // namespace

// ---- BaseEventsDiskJob

bool BaseEventsDiskJob::Complete() {
    if (std::shared_ptr<MCEventHandler> handler = handler_.lock()) {
        std::lock_guard<std::recursive_mutex> hold(handler->Mutex());
        OnComplete(*handler);
    }
    return true;
}

std::string BaseEventsDiskJob::Path(const std::string& relative) const {
    if (folder_.empty()) return relative;
    return folder_.back() == '/' ? folder_ + relative : folder_ + "/" + relative;
}

// ---- file forms

namespace EventsFiles {

std::string CacheFileName(uint32_t number) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/clienthistory%x.dat", kFolder, number);
    return name;
}

std::string NewCacheFileName() { return CacheFileName(DrawNameNumber()); }

void SetNameSourceForTesting(std::function<uint32_t()> source) {
    std::lock_guard<std::mutex> hold(NameSourceMutex());
    NameSource() = std::move(source);
}

ByteVector EncodeEvents(const QueuedEvents& events) {
    BencodeWriter out;
    out.WriteRaw("d");
    out.WriteCString("events_json");
    out.WriteRaw("l");
    for (const QueuedEvent& event : events) {
        out.WriteRaw("d");
        out.WriteCString("i");
        out.WriteInt64(static_cast<int64_t>(event.id));
        out.WriteCString("t");
        out.WriteInt64(static_cast<int64_t>(static_cast<uint32_t>(event.time)));
        out.WriteCString("e");
        event.WithRecord([&out](const ByteVector& record) { out.WriteByteVector(record); });
        out.WriteRaw("e");
    }
    out.WriteRaw("ee");
    return out.TakeBytes();
}

bool DecodeEvents(const ByteVector& bytes, uint64_t firstId, QueuedEvents& out) {
    BencEntity root;
    if (!Bencoding::DecodeAll(bytes.data(), bytes.size(), root)) return false;
    if (root.GetType() == BENC_DICT) {
        const auto& dict = static_cast<const BencodedDict&>(root);
        const BencEntity* list = dict.Get("events_json");
        if (list == nullptr || list->GetType() != BENC_LIST) return false;
        for (const BencEntity& element : *static_cast<const BencodedList*>(list)) {
            if (element.GetType() != BENC_DICT) {
                CacheAssert(__LINE__);
                continue;
            }
            const auto& event = static_cast<const BencodedDict&>(element);
            const auto id = static_cast<uint64_t>(event.GetInt64("i"));
            if (id < firstId) continue;
            const std::string_view record = event.GetStringView("e");
            out.push_back(QueuedEvent::Loaded(id, event.GetInt64("t"),
                                              std::make_shared<const ByteVector>(record.data(), record.size())));
        }
        return true;
    }
    if (root.GetType() != BENC_LIST) return false;
    for (const BencEntity& element : static_cast<const BencodedList&>(root)) {
        if (element.GetType() != BENC_DICT) {
            CacheAssert(__LINE__);
            continue;
        }
        const auto& event = static_cast<const BencodedDict&>(element);
        const auto id = static_cast<uint64_t>(event.GetInt64("id"));
        if (id < firstId) continue;
        auto record = std::make_shared<ByteVector>();
        AppendJson(*record, element);
        out.push_back(QueuedEvent::Loaded(id, event.GetInt64("ts"), std::move(record)));
    }
    return true;
}

void AppendJson(ByteVector& out, const BencEntity& value) {
    switch (value.GetType()) {
        case BENC_INT:
        case BENC_BIGINT:
            AppendText(out, std::to_string(value.GetInt64(0)));
            return;
        case BENC_BOOL:
            AppendText(out, value.GetBool(false) ? "true" : "false");
            return;
        case BENC_STRING:
        case BENC_BYTES:
        case BENC_SPAN:
            AppendJsonString(out, Bencoding::TextOf(value));
            return;
        case BENC_LIST: {
            out.push_back('[');
            bool first = true;
            for (const BencEntity& element : static_cast<const BencodedList&>(value)) {
                if (!first) out.push_back(',');
                first = false;
                AppendJson(out, element);
            }
            out.push_back(']');
            return;
        }
        case BENC_DICT: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.GetDictMap()) {
                if (!first) out.push_back(',');
                first = false;
                AppendJsonString(out, key);
                out.push_back(':');
                AppendJson(out, member);
            }
            out.push_back('}');
            return;
        }
        case BENC_REF:
            if (const BencEntity* target = value.GetRef()) {
                AppendJson(out, *target);
                return;
            }
            AppendText(out, "null");
            return;
        default:
            AppendText(out, "null");
            return;
    }
}

}  // namespace EventsFiles

// ---- EventsCache

EventsCache::EventsCache(EventsDiskJobRunner runner)
    : runner_(std::move(runner)), fileName_(EventsFiles::NewCacheFileName()) {}

EventsCache::EventsCache(EventsDiskJobRunner runner, const BencodedDict& metadata, int64_t wallNow)
    : runner_(std::move(runner)),
      fileName_(metadata.GetStringCopy("file_name")),
      firstId_(static_cast<uint64_t>(metadata.GetInt64("first_id"))),
      lastId_(static_cast<uint64_t>(metadata.GetInt64("last_id"))),
      total_(static_cast<uint64_t>(metadata.GetInt64("total_events"))),
      firstTime_(metadata.GetInt64("first_event_ts", 0)),
      lastTime_(metadata.GetInt64("last_event_ts", wallNow)),
      onDisk_(true),
      nameTaken_(true) {
    if (fileName_.empty() || total_ == 0) CacheAssert(__LINE__);
}

EventsCache::~EventsCache() {
    if (total_ == 0) Delete();
}

bool EventsCache::IsValid() const {
    return total_ > 0 && !fileName_.empty() && failedLoads_ <= kMaxFailedLoads &&
           (onDisk_ || modified_ || saving_ || loading_);
}

void EventsCache::Changed() {
    ++generation_;
    modified_ = true;
}

void EventsCache::Recount() {
    total_ = events_.size();
    if (events_.empty()) {
        firstId_ = lastId_ = 0;
        firstTime_ = lastTime_ = 0;
        return;
    }
    firstId_ = events_.front().id;
    firstTime_ = events_.front().time;
    lastId_ = events_.back().id;
    lastTime_ = events_.back().time;
}

void EventsCache::Add(QueuedEvent event) {
    events_.push_back(std::move(event));
    Recount();
    Changed();
}

size_t EventsCache::GetEvents(QueuedEvents& out, size_t max) {
    if (!IsValid()) return 0;
    if (!InMemory()) {
        Load();
        return 0;
    }
    for (const QueuedEvent& event : events_) {
        if (max != 0 && out.size() >= max) break;
        out.push_back(event);
    }
    return out.size();
}

size_t EventsCache::RemoveIds(const std::vector<uint64_t>& sortedIds) {
    if (sortedIds.empty() || events_.empty()) return 0;
    const size_t before = events_.size();
    std::erase_if(events_, [&](const QueuedEvent& event) {
        return std::binary_search(sortedIds.begin(), sortedIds.end(), event.id);
    });
    const size_t removed = before - events_.size();
    if (removed == 0) return 0;
    Recount();
    Changed();
    return removed;
}

bool EventsCache::RemoveOlderThan(int64_t limit) {
    if (lastTime_ < limit) return false;
    if (firstTime_ >= limit || !InMemory()) return true;
    size_t removed = 0;
    while (!events_.empty() && events_.front().time < limit) {
        events_.pop_front();
        ++removed;
    }
    if (removed != 0) {
        Recount();
        Changed();
    }
    return true;
}

void EventsCache::Queue(std::unique_ptr<BaseEventsDiskJob> job) {
    if (runner_) runner_(std::move(job));
}

bool EventsCache::Save() {
    if (events_.empty() || saving_ || loading_) return false;
    if (!modified_) return true;
    modified_ = false;
    saving_ = true;
    LogPrintMasked(kCacheLog, "MCEvents: Saving events to file \"%s\". Id from %Lu to %Lu", fileName_.c_str(),
                   static_cast<unsigned long long>(firstId_), static_cast<unsigned long long>(lastId_));
    Queue(std::make_unique<SaveEventsJob>(weak_from_this(), fileName_, events_, generation_, nameTaken_, dropped_));
    return true;
}

void EventsCache::OnSaved(bool success, uint64_t generation, const std::string& writtenName) {
    saving_ = false;
    if (!writtenName.empty() && writtenName != fileName_) fileName_ = writtenName;
    if (success) {
        nameTaken_ = true;
        onDisk_ = true;
        // Events that came while the job ran are not in the file.
        modified_ = generation != generation_;
    } else {
        onDisk_ = false;
        modified_ = true;
    }
}

void EventsCache::Load() {
    if (!IsValid() || InMemory() || !onDisk_ || loading_ || saving_) return;
    loading_ = true;
    LogPrintMasked(kCacheLog, "MCEvents: Loading events from file \"%s\". Expecting id from %Lu to %Lu",
                   fileName_.c_str(), static_cast<unsigned long long>(firstId_),
                   static_cast<unsigned long long>(lastId_));
    Queue(std::make_unique<LoadEventsJob>(weak_from_this(), fileName_, firstId_));
}

void EventsCache::OnLoaded(QueuedEvents&& events, bool success) {
    loading_ = false;
    if (!success) {
        ++failedLoads_;
        return;
    }
    failedLoads_ = 0;
    const uint64_t loadedFirst = events.empty() ? 0 : events.front().id;
    const uint64_t loadedLast = events.empty() ? 0 : events.back().id;
    if (events.size() != total_) {
        CacheAssert(__LINE__);
        total_ = events.size();
    }
    if (firstId_ < loadedFirst) {
        CacheAssert(__LINE__);
        firstId_ = loadedFirst;
    }
    if (loadedLast != lastId_) {
        CacheAssert(__LINE__);
        lastId_ = loadedLast;
    }
    firstTime_ = events.empty() ? 0 : events.front().time;
    lastTime_ = events.empty() ? 0 : events.back().time;
    events_ = std::move(events);
    modified_ = false;
    LogPrintMasked(kCacheLog, "MCEvents: Loaded %Lu events from file \"%s\". Id from %Lu to %Lu", static_cast<unsigned long long>(events_.size()),
                   fileName_.c_str(), static_cast<unsigned long long>(firstId_),
                   static_cast<unsigned long long>(loadedLast));
}

bool EventsCache::Unload() {
    if (fileName_.empty() || !Save()) return false;
    // Dropped only once the file holds every event: a failed write would
    // otherwise lose them.
    if (modified_ || saving_ || !onDisk_) return false;
    events_.clear();
    LogPrintMasked(kCacheLog, "MCEvents: Unloaded events with id from %Lu to %Lu to file \"%s\"",
                   static_cast<unsigned long long>(firstId_), static_cast<unsigned long long>(lastId_),
                   fileName_.c_str());
    return true;
}

void EventsCache::CheckExistence() {
    LogPrintMasked(kCacheLog, "MCEvents: Checking existence of events file \"%s\"", fileName_.c_str());
    Queue(std::make_unique<CheckExistenceJob>(weak_from_this(), fileName_));
}

void EventsCache::Delete() {
    total_ = 0;
    firstId_ = lastId_ = 0;
    firstTime_ = lastTime_ = 0;
    events_.clear();
    dropped_->store(true);
    if (fileName_.empty() || !(onDisk_ || saving_ || nameTaken_)) return;
    LogPrintMasked(kCacheLog, "MCEvents: Deleting events file \"%s\"", fileName_.c_str());
    Queue(std::make_unique<DeleteJob>(fileName_));
    onDisk_ = false;
    nameTaken_ = false;
}

void EventsCache::WriteMetadata(BencodeWriter& out) {
    out.WriteRaw("d");
    out.WriteCString("file_name");
    out.WriteCString(fileName_.c_str());
    out.WriteCString("first_id");
    out.WriteInt64(static_cast<int64_t>(firstId_));
    out.WriteCString("last_id");
    out.WriteInt64(static_cast<int64_t>(lastId_));
    out.WriteCString("total_events");
    out.WriteInt64(static_cast<int64_t>(total_));
    out.WriteCString("first_event_ts");
    out.WriteInt64(static_cast<int64_t>(static_cast<uint32_t>(firstTime_)));
    out.WriteCString("last_event_ts");
    out.WriteInt64(static_cast<int64_t>(static_cast<uint32_t>(lastTime_)));
    out.WriteRaw("e");
    Save();
}

// ---- EventsCaches

bool EventsCaches::CheckRow(int row) const {
    if (row == 0 || row == 1) return true;
    CacheAssert(__LINE__);
    return false;
}

void EventsCaches::Drop(const std::shared_ptr<EventsCache>& cache) { cache->Delete(); }

void EventsCaches::AddEvent(int row, QueuedEvent event) {
    if (!CheckRow(row)) return;
    Row& caches = rows_[row];
    if (!caches.empty()) {
        EventsCache& last = *caches.back();
        if (!last.Full() && (last.TotalEvents() == 0 || (last.IsValid() && last.InMemory()))) {
            last.Add(std::move(event));
            return;
        }
    }
    auto cache = std::make_shared<EventsCache>(runner_);
    cache->Add(std::move(event));
    caches.push_back(std::move(cache));
}

size_t EventsCaches::GetEvents(QueuedEvents& out, int row, size_t max) {
    if (!CheckRow(row)) return 0;
    Prune();
    if (rows_[row].empty()) return out.size();
    rows_[row].front()->GetEvents(out, max);
    return out.size();
}

size_t EventsCaches::RemoveEvents(int row, const std::vector<uint64_t>& sortedIds) {
    if (!CheckRow(row) || sortedIds.empty()) return 0;
    Prune();
    size_t removed = 0;
    // Confirmed events came from the front; a cache that expired or was
    // cleared meanwhile took its events along, and nothing else goes.
    for (const std::shared_ptr<EventsCache>& cache : rows_[row]) {
        if (cache->TotalEvents() != 0 && cache->FirstId() > sortedIds.back()) break;
        removed += cache->RemoveIds(sortedIds);
    }
    Prune();
    return removed;
}

uint64_t EventsCaches::GetTotalEvents(int row) const {
    if (!CheckRow(row)) return 0;
    uint64_t total = 0;
    for (const auto& cache : rows_[row])
        if (cache->IsValid()) total += cache->TotalEvents();
    return total;
}

uint64_t EventsCaches::GetTotalEvents() const { return GetTotalEvents(0) + GetTotalEvents(1); }

bool EventsCaches::HasEvents(int row) const {
    if (!CheckRow(row)) return false;
    for (const auto& cache : rows_[row])
        if (cache->IsValid()) return true;
    return false;
}

bool EventsCaches::HasEvents() const { return HasEvents(0) || HasEvents(1); }

bool EventsCaches::Saving() const {
    for (const Row& row : rows_)
        for (const auto& cache : row)
            if (cache->Saving()) return true;
    return false;
}

int64_t EventsCaches::GetOldestEventTime(int row) const {
    if (!CheckRow(row)) return 0;
    for (const auto& cache : rows_[row])
        if (cache->IsValid()) return cache->FirstTime();
    return 0;
}

int64_t EventsCaches::GetOldestEventTime() const {
    const bool has0 = HasEvents(0);
    const bool has1 = HasEvents(1);
    if (has0 && has1) return std::min(GetOldestEventTime(0), GetOldestEventTime(1));
    if (has0) return GetOldestEventTime(0);
    if (has1) return GetOldestEventTime(1);
    return 0;
}

void EventsCaches::Prune() {
    for (Row& row : rows_) {
        while (!row.empty() && !row.front()->IsValid()) {
            std::shared_ptr<EventsCache> cache = std::move(row.front());
            row.pop_front();
            // A cache that failed its loads takes its events along.
            if (cache->TotalEvents() != 0) Drop(cache);
        }
    }
}

uint64_t EventsCaches::Clear() {
    uint64_t dropped = 0;
    for (Row& row : rows_) {
        for (const auto& cache : row) {
            if (cache->IsValid()) dropped += cache->TotalEvents();
            Drop(cache);
        }
        row.clear();
    }
    return dropped;
}

void EventsCaches::RemoveOlderThan(int64_t limit) {
    for (Row& row : rows_) {
        for (auto it = row.begin(); it != row.end();) {
            if ((*it)->TotalEvents() != 0 && !(*it)->RemoveOlderThan(limit)) {
                Drop(*it);
                it = row.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void EventsCaches::ManageMemory(int row) {
    if (!CheckRow(row)) return;
    Row& caches = rows_[row];
    const size_t count = caches.size();
    for (size_t i = 0; i < count; ++i) {
        EventsCache& cache = *caches[i];
        const bool last = i + 1 == count;
        if (i < 2) {
            if (cache.IsValid() && cache.InMemory()) {
                if (!last && !cache.OnDisk()) cache.Save();
            } else {
                cache.Load();
            }
        } else if (!last && cache.IsValid() && cache.InMemory()) {
            cache.Unload();
        }
    }
}

uint64_t EventsCaches::LoadRow(const BencodedDict& metadata, const char* key, Row& row, int64_t wallNow) {
    const BencEntity* value = metadata.Get(key);
    if (value == nullptr || value->GetType() != BENC_LIST) return 0;
    LogPrintMasked(kCacheLog, "MCEvents: Loading events caches metadata with key \"%s\"", key);
    for (const BencEntity& element : *static_cast<const BencodedList*>(value)) {
        if (element.GetType() != BENC_DICT) continue;
        auto cache = std::make_shared<EventsCache>(runner_, static_cast<const BencodedDict&>(element), wallNow);
        if (!cache->IsValid()) {
            LogPrintMasked(kCacheLog, "MCEvents: Found invalid cache item: %s", cache->FileName().c_str());
            continue;
        }
        cache->CheckExistence();
        row.push_back(std::move(cache));
    }
    return row.empty() ? 0 : row.back()->LastId();
}

uint64_t EventsCaches::LoadMetadata(const BencodedDict& metadata, int64_t wallNow) {
    uint64_t largest = std::max(LoadRow(metadata, "cache", rows_[0], wallNow),
                                LoadRow(metadata, "cache_ew", rows_[1], wallNow));
    const BencEntity* events = metadata.Get("events");
    if (events != nullptr && events->GetType() == BENC_LIST) {
        auto cache = std::make_shared<EventsCache>(runner_);
        for (const BencEntity& element : *static_cast<const BencodedList*>(events)) {
            if (element.GetType() != BENC_DICT) continue;
            const auto& event = static_cast<const BencodedDict&>(element);
            auto record = std::make_shared<ByteVector>();
            EventsFiles::AppendJson(*record, element);
            cache->Add(QueuedEvent::Loaded(static_cast<uint64_t>(event.GetInt64("id")), event.GetInt64("ts"),
                                           std::move(record)));
        }
        if (cache->IsValid()) {
            largest = std::max(largest, cache->LastId());
            rows_[0].push_back(std::move(cache));
        }
    }
    return largest;
}

void EventsCaches::WriteRow(BencodeWriter& out, const char* key, Row& row) {
    if (row.empty()) return;
    LogPrintMasked(kCacheLog, "MCEvents: Saving events caches metadata with key \"%s\"", key);
    out.WriteCString(key);
    out.WriteRaw("l");
    for (const auto& cache : row) cache->WriteMetadata(out);
    out.WriteRaw("e");
}

void EventsCaches::WriteMetadata(BencodeWriter& out) {
    Prune();
    WriteRow(out, "cache", rows_[0]);
    WriteRow(out, "cache_ew", rows_[1]);
}

// ---- Queued events

QueuedEvent QueuedEvent::Loaded(uint64_t id, int64_t time, std::shared_ptr<const ByteVector> record) {
    QueuedEvent queued;
    queued.id = id;
    queued.time = time;
    queued.record = std::move(record);
    return queued;
}

QueuedEvent QueuedEvent::Queued(uint64_t id, std::shared_ptr<const HistoryEvent> event, int32_t type,
                                std::shared_ptr<const std::string> folderMeta) {
    QueuedEvent queued;
    queued.id = id;
    queued.time = event->time.seconds;
    queued.event = std::move(event);
    queued.type = type;
    queued.folderMeta = std::move(folderMeta);
    return queued;
}

ByteVector QueuedEvent::Record() const {
    if (record) return *record;
    if (!event) return {};
    // Written straight into one buffer of its exact size.
    const std::string* meta = &event->meta;
    if (meta->empty() && folderMeta) meta = folderMeta.get();
    char numbers[5][24];
    size_t numberSizes[5];
    const auto number = [&](int i, auto value) {
        numberSizes[i] = static_cast<size_t>(std::to_chars(numbers[i], numbers[i] + 24, value).ptr - numbers[i]);
    };
    number(0, id);
    number(1, static_cast<uint64_t>(event->kind));
    number(2, static_cast<int64_t>(event->time.seconds));
    number(3, static_cast<int64_t>(event->tick));
    number(4, static_cast<int64_t>(type));
    static constexpr std::string_view kKeys[5] = {"{\"id\":", ",\"eid\":", ",\"ts\":", ",\"tick\":", ",\"t\":"};
    static constexpr std::string_view kText = ",\"e\":\"", kSource = "\",\"src\":\"", kMeta = "\",\"meta\":\"",
                                      kData = "\",\"data\":";
    const size_t textSize = JsonSerializer::EscapedSize(event->text.data(), event->text.size());
    const size_t sourceSize = JsonSerializer::EscapedSize(event->source.data(), event->source.size());
    const size_t metaSize = meta->empty() ? 0 : JsonSerializer::EscapedSize(meta->data(), meta->size());
    size_t total = kText.size() + textSize + kSource.size() + sourceSize + kData.size() + event->data.size() + 1;
    for (int i = 0; i < 5; ++i) total += kKeys[i].size() + numberSizes[i];
    if (!meta->empty()) total += kMeta.size() + metaSize;

    ByteVector bytes(total);
    uint8_t* out = bytes.data();
    const auto put = [&out](const void* bytes, size_t size) {
        if (size != 0) std::memcpy(out, bytes, size);
        out += size;
    };
    for (int i = 0; i < 5; ++i) {
        put(kKeys[i].data(), kKeys[i].size());
        put(numbers[i], numberSizes[i]);
    }
    put(kText.data(), kText.size());
    out = JsonSerializer::WriteEscaped(out, event->text.data(), event->text.size());
    put(kSource.data(), kSource.size());
    out = JsonSerializer::WriteEscaped(out, event->source.data(), event->source.size());
    if (!meta->empty()) {
        put(kMeta.data(), kMeta.size());
        out = JsonSerializer::WriteEscaped(out, meta->data(), meta->size());
    }
    put(kData.data(), kData.size());
    put(event->data.data(), event->data.size());
    *out++ = '}';
    return bytes;
}
