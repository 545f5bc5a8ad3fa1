// A folder's events log: the handler on the reporting thread and the core
// thread, the format job on a worker, the write and archive jobs on the
// handler's disk strand, and their completions on the core thread.

#include "jqv/TransferEventHandler.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/osfile/PosixHandle.h"
#include "jqv/HistoryReporter.h"
#include "jqv/TransferEventsStrand.h"
#include "util/archive/ZipArchive.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kHandlerSource = QS_ASSERT_SOURCE("jqv/TransferEventHandler");
constexpr int64_t kEventsLogHour = 3600;
constexpr int64_t kEventsLogMiB = int64_t{1} << 20;
constexpr int64_t kDefaultEventsLogMiB = 100;
constexpr const char* kEventsLogExtension = "txt";
// Five separators and the newline.
constexpr size_t kEventLineOverhead = 16;
// Names tried past one that exists before a rename or an archive gives up.
constexpr int kMaxEventsLogSuffix = 1000;
// Events wait while the folder has no name or usable key id; a folder that
// never gets one must not hold every agent event for ever.
constexpr size_t kMaxPendingEvents = 10000;

int64_t EventsLogHourOf(int64_t seconds) { return seconds - seconds % kEventsLogHour; }

int64_t EventsLogNow() { return CoreWallNow.load(std::memory_order_relaxed); }

const char* EventTypeName(int32_t type) {
    switch (type) {
        case kHistoryError: return "ERR";
        case kHistoryWarning: return "WRN";
        case kHistoryInfo: return "INF";
        case kHistoryTrace: return "TRC";
        case kHistoryFile: return "FEV";
        default: return nullptr;
    }
}

bool IsAlnumKeyId(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// A field must not end its line or pass for a separator.
void AppendEscapedField(std::string& out, const std::string& field) {
    static const char kHex[] = "0123456789abcdef";
    for (const char c : field) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '|': out += "\\|"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
}

// JSON text stays JSON: "|" and raw control bytes can only stand inside its
// strings, where their \u form means the same.
void AppendEscapedJson(std::string& out, const ByteVector& data) {
    static const char kHex[] = "0123456789abcdef";
    for (const uint8_t byte : data) {
        if (byte == '|' || byte < 0x20 || byte == 0x7f) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += static_cast<char>(byte);
        }
    }
}

std::string FormatEventUtcTime(int64_t seconds, int64_t microseconds) {
    if (seconds == 0) return {};
    const time_t value = static_cast<time_t>(seconds);
    struct tm parts {};
    if (gmtime_r(&value, &parts) == nullptr) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%4d-%02d-%02dT%02d:%02d:%02d.%.3d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(microseconds / 1000));
    return text;
}

int64_t EventsLogSizeLimit() {
    int64_t mib = kDefaultEventsLogMiB;
    {
        SettingsLockGuard lock(GetSettingsLock());
        mib = g_coreSettings.history_log_size;
    }
    return std::max<int64_t>(mib, 1) * kEventsLogMiB;
}

// base + suffix + tail for the first of "", "_1", "_2" ... that names nothing.
std::string FirstFreeArchiveName(const std::string& base, const std::string& tail) {
    std::string name = base + tail;
    for (int i = 1; i <= kMaxEventsLogSuffix && LocalFS::IsPathAccessible(name.c_str()); ++i)
        name = base + "_" + std::to_string(i) + tail;
    return name;
}

// Moves the file to its rotated name, or past one that exists to the first
// free "_N" after it (a rename never replaces). 0 or the errno; *to is the
// last name tried.
int MoveToRotatedName(const std::string& from, int64_t now, std::string* to) {
    const std::string base = TransferEventHandler::MakeRotatedLogName(from, now);
    const size_t dot = base.rfind('.');
    const size_t slash = base.rfind('/');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? base.substr(0, dot) : base;
    const std::string extension = hasExtension ? base.substr(dot) : std::string();
    *to = base;
    int error = LocalFS::RenameNoReplace(from.c_str(), to->c_str());
    for (int i = 1; i <= kMaxEventsLogSuffix && error == EEXIST; ++i) {
        *to = stem + "_" + std::to_string(i) + extension;
        error = LocalFS::RenameNoReplace(from.c_str(), to->c_str());
    }
    return error;
}

}  // namespace

// ---- Contexts

struct TransferEventsArchiveContext {
    uint64_t transferId = 0;
    std::string keyIdText;
    std::vector<std::string> files;
    // Announced even when the folder is gone: the handler's own batches.
    bool announceAlways = false;
    // A scan of the folder for the pattern, when set.
    std::string folder;
    std::string pattern;
    std::string keptFileName;
};

struct TransferEventsWriteContext {
    ~TransferEventsWriteContext();
    // Any thread: runs job on the strand once this context is let go.
    void RunAfter(std::unique_ptr<Worker::Job> job);

    std::shared_ptr<TransferEventsStrand> strand;
    std::string path;
    std::deque<std::shared_ptr<const HistoryEvent>> events;
    std::vector<std::string> lines;
    int64_t lastEventTime = 0;
    int64_t sizeLimit = kDefaultEventsLogMiB * kEventsLogMiB;
    std::vector<std::string> filesToArchive;
    std::shared_ptr<TransferEventsArchiveContext> archive;

private:
    std::mutex afterMutex_;
    std::vector<std::unique_ptr<Worker::Job>> after_;
};

TransferEventsWriteContext::~TransferEventsWriteContext() {
    for (std::unique_ptr<Worker::Job>& job : after_) strand->Submit(std::move(job));
}

void TransferEventsWriteContext::RunAfter(std::unique_ptr<Worker::Job> job) {
    std::lock_guard<std::mutex> lock(afterMutex_);
    after_.push_back(std::move(job));
}

namespace {

// The job goes to the strand once the write context (if still alive) is let go.
void SubmitAfter(const std::shared_ptr<TransferEventsStrand>& strand,
                 const std::weak_ptr<TransferEventsWriteContext>& after, std::unique_ptr<Worker::Job> job) {
    if (std::shared_ptr<TransferEventsWriteContext> write = after.lock())
        write->RunAfter(std::move(job));
    else
        strand->Submit(std::move(job));
}

// ---- Archive job

class ArchiveEventsLogJob final : public Worker::Job {
public:
    explicit ArchiveEventsLogJob(std::shared_ptr<TransferEventsArchiveContext> context)
        : context_(std::move(context)) {}

    // Disk strand.
    bool Perform() override {
        TransferEventsArchiveContext& c = *context_;
        if (!c.folder.empty()) ScanFolder(c);
        const int64_t now = EventsLogNow();
        for (const std::string& file : c.files) {
            const std::string archive = FirstFreeArchiveName(file + "." + std::to_string(now), ".zip");
            LogPrintMasked(LOG_GENERAL, "TransferEventHandler: Archiving \"%s\" to \"%s\"", file.c_str(),
                           archive.c_str());
            // Written aside and moved into place whole, so that no scan of
            // the archives (nor a crash) ever meets half an archive. A failed
            // zip keeps the file for a later run.
            const std::string partial = archive + ".part";
            if (!ZipFile(file, partial)) continue;
            if (LocalFS::RenameNoReplace(partial.c_str(), archive.c_str()) != 0) {
                LocalFS::DeleteFile(partial.c_str());
                continue;
            }
            archives_.push_back(archive);
            LocalFS::DeleteFile(file.c_str());
        }
        return true;
    }

    // Core thread.
    bool Complete() override {
        const SyncManager* core = SyncManager::syncManager;
        if (core == nullptr) return true;
        if (!context_->announceAlways && core->GetTransferById(context_->transferId) == nullptr) return true;
        for (const std::string& archive : archives_) {
            if (!LocalFS::Exists(archive.c_str())) continue;
            ForEachCoreListener([&](SyncCoreListener* listener) {
                listener->OnTransferEventLogArchived(context_->keyIdText, archive);
            });
        }
        return true;
    }
    const char* GetName() override { return "ArchiveEventsLogJob"; }

private:
    // Every log file of this key id but the kept one moves to a rotated name
    // first, so that a write coming later starts a new file.
    static void ScanFolder(TransferEventsArchiveContext& c) {
        if (!c.files.empty()) {
            ReportAssertFailure(kHandlerSource, 2, kAssertCode);
            return;
        }
        std::vector<std::string> names;
        if (!LocalFS::FindFiles(&names, c.folder.c_str(), c.pattern.c_str())) return;
        // Oldest hour first.
        std::sort(names.begin(), names.end());
        const int64_t now = EventsLogNow();
        // The whole key between its separators: key "ab" must not take the
        // files of key "abcd".
        const std::string prefix = "events_log_" + c.keyIdText + "_";
        for (const std::string& name : names) {
            if (!c.keyIdText.empty() && name.compare(0, prefix.size(), prefix) != 0) continue;
            if (name == c.keptFileName) continue;
            std::string to;
            // A file that cannot move is skipped.
            if (MoveToRotatedName(c.folder + "/" + name, now, &to) == 0) c.files.push_back(to);
        }
    }

    std::shared_ptr<TransferEventsArchiveContext> context_;
    std::vector<std::string> archives_;
};

// ---- Write job

class WriteEventsJob final : public Worker::Job {
public:
    explicit WriteEventsJob(std::shared_ptr<TransferEventsWriteContext> context) : context_(std::move(context)) {}

    // Disk strand.
    bool Perform() override {
        TransferEventsWriteContext& c = *context_;
        Write(c);
        c.lines.clear();
        c.lines.shrink_to_fit();
        return true;
    }

    // Core thread: the hour's file and the rotated ones are archived once this
    // job, the last to hold the context, is gone.
    bool Complete() override {
        TransferEventsWriteContext& c = *context_;
        if (c.archive == nullptr) {
            ReportAssertFailure(kHandlerSource, 3, kAssertCode);
            return true;
        }
        for (const std::string& name : c.filesToArchive) {
            std::shared_ptr<TransferEventsArchiveContext> archive = c.archive;
            if (name != c.path) {
                archive = std::make_shared<TransferEventsArchiveContext>(*c.archive);
                archive->keptFileName.clear();
                archive->files = {name};
            }
            SubmitAfter(c.strand, context_, std::make_unique<ArchiveEventsLogJob>(std::move(archive)));
        }
        return true;
    }
    const char* GetName() override { return "WriteEventsJob"; }

private:
    static bool Open(FileHandle& file, const std::string& path, size_t lost) {
        if (file.Open(OpenMode::Append)) return true;
        LogPrintMasked(LOG_GENERAL,
                       "TransferEventHandler: Failed to open handle to \"%s\". Error - %O. %lu events will be lost.",
                       path.c_str(), &file.GetLastError(), static_cast<uint32_t>(lost));
        return false;
    }

    static void Write(TransferEventsWriteContext& c) {
        const std::string parent = LocalFS::GetParentPath(c.path);
        if (!LocalFS::IsPathAccessible(parent.c_str())) CreateDirectories((parent + "/").c_str());
        FileHandle file(c.path);
        const size_t count = c.lines.size();
        if (!Open(file, c.path, count)) return;
        int64_t size = static_cast<int64_t>(file.GetSize());
        for (size_t i = 0; i < count; ++i) {
            const std::string& line = c.lines[i];
            if (file.Write(line.data(), static_cast<uint32_t>(line.size())) != line.size()) {
                LogPrintMasked(
                    LOG_GENERAL,
                    "TransferEventHandler: Failed to write event to \"%s\". Error - %O. %lu events will be lost.",
                    c.path.c_str(), &file.GetLastError(), static_cast<uint32_t>(count - i));
                break;
            }
            size += static_cast<int64_t>(line.size());
            if (size < c.sizeLimit) continue;
            file.Flush();
            file.Close();
            const std::string rotated = Rotate(c.path, count - i - 1);
            if (rotated.empty()) return;
            c.filesToArchive.push_back(rotated);
            if (!Open(file, c.path, count - i - 1)) return;
            size = 0;
        }
        file.Close();
        LocalFS::SetModificationTime(c.path.c_str(), c.lastEventTime);
    }

    // The full file moves aside under a name nothing has; empty on failure.
    static std::string Rotate(const std::string& path, size_t lost) {
        std::string to;
        const int error = MoveToRotatedName(path, EventsLogNow(), &to);
        if (error == 0) return to;
        LogPrintMasked(
            LOG_GENERAL,
            "TransferEventHandler: Failed to rename \"%s\" to \"%s\". Error code %d. %lu events will be lost.",
            path.c_str(), to.c_str(), error, static_cast<uint32_t>(lost));
        return {};
    }

    std::shared_ptr<TransferEventsWriteContext> context_;
};

// ---- Format job

class FormatEventsJob final : public Worker::OrderedJob {
public:
    explicit FormatEventsJob(std::shared_ptr<TransferEventsWriteContext> context)
        : OrderedJob(&context->strand->formatOrder, context->strand), context_(std::move(context)) {}

    // Worker thread.
    bool Perform() override {
        TransferEventsWriteContext& c = *context_;
        if (!c.lines.empty()) {
            ReportAssertFailure(kHandlerSource, 4, kAssertCode);
            return true;
        }
        c.lines.reserve(c.events.size());
        for (const std::shared_ptr<const HistoryEvent>& event : c.events)
            c.lines.push_back(TransferEventHandler::FormatEventLine(*event));
        if (!c.events.empty()) c.lastEventTime = c.events.back()->time.seconds;
        c.events.clear();
        return true;
    }

    // Core thread, in flush order.
    bool Complete() override {
        if (context_->lines.empty()) {
            ReportAssertFailure(kHandlerSource, 5, kAssertCode);
            return true;
        }
        std::shared_ptr<TransferEventsStrand> strand = context_->strand;
        strand->Submit(std::make_unique<WriteEventsJob>(std::move(context_)));
        return true;
    }
    const char* GetName() override { return "FormatEventsJob"; }

private:
    std::shared_ptr<TransferEventsWriteContext> context_;
};

}  // namespace

// ---- Handler: construction (core lock)

TransferEventHandler::TransferEventHandler(SyncManager& core)
    : core_(core),
      workers_(core.GetWorkerPool()),
      reporter_(core.GetHistoryReporter()),
      strand_(std::make_shared<TransferEventsStrand>(core.GetDiskIO())) {
    if (reporter_ != nullptr) reporter_->AddHandler(this);
}

TransferEventHandler::~TransferEventHandler() {
    {
        CoreLockGuard lock;
        if (enabled_.load(std::memory_order_acquire) && !core_.IsShutdownStarted() &&
            core_.GetTransferById(transferId_.load(std::memory_order_relaxed)) == nullptr && enabled_.exchange(false)) {
            Flush();
            ArchiveAll();
        }
    }
    if (reporter_ != nullptr) reporter_->RemoveHandler(this);
}

// ---- Settings (core lock)

void TransferEventHandler::SetTransferId(uint64_t id) {
    transferId_.store(id, std::memory_order_relaxed);
}

void TransferEventHandler::SetKeyIdText(const std::string& text) {
    CoreLockGuard lock;
    const std::string accepted = IsAlnumKeyId(text) ? text : std::string();
    if (accepted == keyIdText_) return;
    keyIdText_ = accepted;
    ArchiveStaleLogs();
}

void TransferEventHandler::SetName(const std::string& name) {
    CoreLockGuard lock;
    const std::string safe = MakeSafeFolderName(name);
    if (safe == folderName_) return;
    folderName_ = safe;
    UpdateLogFolder();
    ArchiveStaleLogs();
}

void TransferEventHandler::SetLevel(int level) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    level_ = level < 6 ? level : kDefaultLevel;
}

int32_t TransferEventHandler::GetLevel() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return level_;
}

size_t TransferEventHandler::PendingCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pending_.size();
}

void TransferEventHandler::UpdateLogFolder() {
    logFolder_ = folderName_.empty() ? std::string() : LocalFS::NormalizePath(GetEventsRoot() + "/" + folderName_);
}

std::string TransferEventHandler::GetEventsRoot() {
    return LocalFS::NormalizePath(std::string(GetStoragePath()) + "/events");
}

std::string TransferEventHandler::MakeSafeFolderName(const std::string& name) {
    if (name.empty()) return name;
    std::string safe = LocalFS::TruncateName(name, kMaxNameBytes, 0);
    if (safe == ".") return "_";
    if (safe == "..") return "__";
    if (!LocalFS::IsValidName(safe)) std::replace(safe.begin(), safe.end(), '/', '_');
    return safe;
}

std::string TransferEventHandler::GetLogPath() const { return GetLogPath(EventsLogNow()); }

std::string TransferEventHandler::GetLogPath(int64_t seconds) const {
    if (logFolder_.empty() || keyIdText_.empty()) return {};
    return logFolder_ + "/events_log_" + keyIdText_ + "_" + std::to_string(EventsLogHourOf(seconds)) + "." +
           kEventsLogExtension;
}

std::string TransferEventHandler::MakeRotatedLogName(const std::string& path, int64_t now) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        ReportAssertFailure(kHandlerSource, 6, kAssertCode);
        return path + "_" + std::to_string(now);
    }
    return path.substr(0, dot) + "_" + std::to_string(now) + path.substr(dot);
}

std::string TransferEventHandler::FormatEventLine(const HistoryEvent& event) {
    const std::string time = FormatEventUtcTime(event.time.seconds, event.time.microseconds);
    const char* type = EventTypeName(event.type);
    if (type == nullptr) ReportAssertFailure(kHandlerSource, 7, kAssertCode);
    std::string line;
    line.reserve(time.size() + 3 + event.source.size() + event.meta.size() + event.text.size() + event.data.size() +
                 kEventLineOverhead);
    line += time;
    line += " | ";
    if (type != nullptr) line += type;
    line += " | ";
    AppendEscapedField(line, event.source);
    line += " | ";
    AppendEscapedField(line, event.meta);
    line += " | ";
    AppendEscapedField(line, event.text);
    line += " | ";
    AppendEscapedJson(line, event.data);
    line += '\n';
    return line;
}

// ---- Events (reporting thread)

void TransferEventHandler::OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) {
    // Another folder's event is the common case: no lock for it.
    if (transferId != 0 && transferId != transferId_.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!enabled_.load(std::memory_order_acquire)) return;
        if (event->type > level_) return;
        if (pending_.size() >= kMaxPendingEvents) pending_.pop_front();
        pending_.push_back(event);
    }
    // No tick comes any more.
    if (CoreLock::IsHeldByCurrentThread() && core_.IsShutdownStarted()) Flush();
}

// ---- Flush and archives (core lock)

void TransferEventHandler::TickFlush() {
    CoreLockGuard lock;
    if (!enabled_.load(std::memory_order_acquire) || IsBusy()) return;
    Flush();
}

void TransferEventHandler::Disable() {
    if (!enabled_.exchange(false)) return;
    CoreLockGuard lock;
    Flush();
}

std::shared_ptr<TransferEventsArchiveContext> TransferEventHandler::NewArchiveContext() const {
    auto context = std::make_shared<TransferEventsArchiveContext>();
    context->transferId = transferId_.load(std::memory_order_relaxed);
    context->keyIdText = keyIdText_;
    return context;
}

void TransferEventHandler::ArchiveHourFile(int64_t seconds) {
    std::shared_ptr<TransferEventsArchiveContext> context = NewArchiveContext();
    context->files = {GetLogPath(seconds)};
    SubmitAfter(strand_, lastWrite_, std::make_unique<ArchiveEventsLogJob>(std::move(context)));
}

void TransferEventHandler::Flush() {
    CoreLockGuard coreLock;
    // A core without pools (not started) writes nothing: the events wait.
    if (logFolder_.empty() || keyIdText_.empty() || workers_ == nullptr) return;
    std::deque<std::shared_ptr<const HistoryEvent>> queue;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        queue.swap(pending_);
    }
    const int64_t nowHour = EventsLogHourOf(EventsLogNow());
    if (queue.empty()) {
        if (openHourTime_ != 0 && EventsLogHourOf(openHourTime_) < nowHour) {
            ArchiveHourFile(openHourTime_);
            openHourTime_ = 0;
        }
        return;
    }
    const int64_t sizeLimit = EventsLogSizeLimit();
    while (!queue.empty()) {
        const int64_t first = EventsLogHourOf(queue.front()->time.seconds);
        const int64_t last = EventsLogHourOf(queue.back()->time.seconds);
        if (openHourTime_ != 0 && EventsLogHourOf(openHourTime_) < first) {
            ArchiveHourFile(openHourTime_);
            openHourTime_ = 0;
        }
        auto write = std::make_shared<TransferEventsWriteContext>();
        write->strand = strand_;
        write->sizeLimit = sizeLimit;
        write->path = GetLogPath(first);
        write->archive = NewArchiveContext();
        write->archive->files = {write->path};
        write->archive->announceAlways = true;
        if (first < last) {
            while (!queue.empty() && EventsLogHourOf(queue.front()->time.seconds) <= first) {
                write->events.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            write->filesToArchive.push_back(write->path);
            openHourTime_ = 0;
        } else {
            write->events = std::move(queue);
            queue.clear();
            if (last < nowHour) {
                write->filesToArchive.push_back(write->path);
                openHourTime_ = 0;
            } else {
                openHourTime_ = write->events.back()->time.seconds;
            }
        }
        lastWrite_ = write;
        workers_->Queue(std::make_unique<FormatEventsJob>(std::move(write)));
    }
}

void TransferEventHandler::ArchiveAll() {
    CoreLockGuard lock;
    const std::string path = GetLogPath();
    if (path.empty() || !archiveInProgress_.expired()) return;
    Flush();
    std::shared_ptr<TransferEventsArchiveContext> context = NewArchiveContext();
    context->folder = logFolder_;
    context->pattern = std::string("*.") + kEventsLogExtension;
    // Whatever was open is archived with the rest.
    openHourTime_ = 0;
    SubmitAfter(strand_, lastWrite_, std::make_unique<ArchiveEventsLogJob>(std::move(context)));
}

void TransferEventHandler::ArchiveStaleLogs() {
    const std::string path = GetLogPath();
    if (path.empty()) return;
    std::shared_ptr<TransferEventsArchiveContext> context = NewArchiveContext();
    context->folder = logFolder_;
    context->pattern = std::string("*.") + kEventsLogExtension;
    context->keptFileName = BaseName(path.c_str());
    archiveInProgress_ = context;
    strand_->Submit(std::make_unique<ArchiveEventsLogJob>(std::move(context)));
}

namespace TransferEventsLogging {

void Install() {
    // The core object is the one implementation of CoreServices.
    SetTransferEventsLogMaker([](CoreServices& core) -> std::unique_ptr<TransferEventsLog> {
        return std::make_unique<TransferEventHandler>(static_cast<SyncManager&>(core));
    });
}

void Uninstall() { SetTransferEventsLogMaker({}); }

}  // namespace TransferEventsLogging
