#include "jqv/MCEventHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/agent/FileSync.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/Sha1.h"
#include "fs/DiskIO.h"
#include "jqv/HistoryReporter.h"
#include "net/http/HttpClientConnection.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"
#include "util/posix/ReplaceFile.h"
#include "util/print/LogPrint.h"
#include "util/time/CachedClock.h"

namespace {

constexpr uint32_t kQueueLog = 4;
constexpr int64_t kDefaultSaveInterval = 600;
constexpr int64_t kConfirmedSaveInterval = 1;

std::string HexOf(const ByteVector& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text;
}

ByteVector Sha1Of(const ByteVector& bytes) {
    ByteVector digest;
    digest.resize(Sha1::kDigestSize);
    Sha1 hash;
    hash.Update(bytes);
    hash.Final(digest.data(), digest.size());
    return digest;
}

// Trace and file events are the first to go when too many are held back.
bool IsMinorType(int32_t type) { return type == kHistoryTrace || type == kHistoryFile; }

// ---- Disk thread: the metadata file

class LoadMetadataJob final : public BaseEventsDiskJob {
public:
    bool Perform() override {
        const std::string path = Path(EventsFiles::kMetadataFile);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                LogPrintMasked(kQueueLog, "MCEvents: Metadata file doesn't exist");
            } else {
                LogPrintMasked(kQueueLog, "MCEvents: Failed to open metadata file for reading. Error %s",
                               std::strerror(errno));
            }
            return true;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_size == 0) {
            LogPrintMasked(kQueueLog, "MCEvents: Metedata file is empty");
            ::close(fd);
            return true;
        }
        bytes_.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < bytes_.size()) {
            const ssize_t n = ::read(fd, bytes_.data() + done, bytes_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                LogPrintMasked(kQueueLog, "MCEvents: Failed to read metadata file. Error %s",
                               std::strerror(n < 0 ? errno : EIO));
                bytes_.clear();
                ::close(fd);
                return true;
            }
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        LogPrintMasked(kQueueLog, "MCEvents: Successfully loaded metadata file (%Lu)",
                       static_cast<unsigned long long>(bytes_.size()));
        return true;
    }
    void OnComplete(MCEventHandler& handler) override { handler.OnMetadataLoaded(bytes_); }
    const char* GetName() override { return "LoadMetadataJob"; }

private:
    ByteVector bytes_;
};

class SaveMetadataJob final : public BaseEventsDiskJob {
public:
    SaveMetadataJob(ByteVector bytes, ByteVector hash, uint64_t nextEventId)
        : bytes_(std::move(bytes)), hash_(std::move(hash)), nextEventId_(nextEventId) {}
    bool Perform() override {
        const int rc = ReplaceFile(Path(EventsFiles::kMetadataFile), bytes_.data(), bytes_.size());
        success_ = rc == 0;
        if (success_) {
            LogPrintMasked(kQueueLog, "MCEvents: Successfully saved metadata file (%Lu)",
                           static_cast<unsigned long long>(bytes_.size()));
        } else {
            LogPrintMasked(kQueueLog, "MCEvents: Failed to write metadata file. Error %s", std::strerror(rc));
        }
        return true;
    }
    void OnComplete(MCEventHandler& handler) override { handler.OnMetadataSaved(success_, hash_, nextEventId_); }
    const char* GetName() override { return "SaveMetadataJob"; }

private:
    ByteVector bytes_;
    ByteVector hash_;
    uint64_t nextEventId_;
    bool success_ = false;
};

}  // namespace

// ---- Construction

MCEventHandler::MCEventHandler(std::shared_ptr<RunContext> runContext, ConnectedProbe connected, Options options)
    : runContext_(std::move(runContext)),
      connected_(std::move(connected)),
      storageFolder_(options.storageFolder.empty() ? std::string(GetStoragePath()) : std::move(options.storageFolder)),
      steady_(std::move(options.steady)),
      wall_(std::move(options.wall)),
      completionQueue_(options.completionQueue) {
    if (!steady_) steady_ = [] { return CachedSteadyClock.load(std::memory_order_relaxed); };
    if (!wall_) wall_ = [] { return CachedWallClock.load(std::memory_order_relaxed); };
    if (options.joinCore && SyncManager::syncManager != nullptr) {
        joinedCore_ = true;
        SyncManager::AddListener(CoreListener{this, "MCEventHandler"});
        if (HistoryReporter* reporter = SyncManager::syncManager->GetHistoryReporter()) reporter->AddHandler(this);
    }
}

MCEventHandler::~MCEventHandler() {
    if (joinedCore_ && SyncManager::syncManager != nullptr) {
        SyncManager::RemoveListener(this);
        if (HistoryReporter* reporter = SyncManager::syncManager->GetHistoryReporter())
            reporter->RemoveHandler(this);
    }
    CloseConnection();
}

void MCEventHandler::RunDiskJob(std::unique_ptr<BaseEventsDiskJob> job) {
    std::shared_ptr<DiskIO> diskIo =
        runContext_ ? std::dynamic_pointer_cast<DiskIO>(runContext_->diskIoPool.lock()) : nullptr;
    if (!diskIo) {
        LogPrintMasked(kQueueLog, "MCEvents: Failed to get diskio ptr");
        return;
    }
    job->SetCompletionQueue(completionQueue_);
    job->SetHandler(weak_from_this());
    job->SetFolder(storageFolder_);
    diskIo->QueueJob(std::move(job), DiskIO::kServicePoolId, true);
}

void MCEventHandler::Init() {
    std::weak_ptr<MCEventHandler> weak = weak_from_this();
    diskJobRunner_ = [weak](std::unique_ptr<BaseEventsDiskJob> job) {
        if (std::shared_ptr<MCEventHandler> self = weak.lock()) self->RunDiskJob(std::move(job));
    };
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        caches_.SetRunner(diskJobRunner_);
    }
    LogPrintMasked(kQueueLog, "MCEvents: Loading metadata file");
    diskJobRunner_(std::make_unique<LoadMetadataJob>());
}

int64_t MCEventHandler::SettingInt(int id, int64_t fallback) const {
    if (!runContext_ || !runContext_->settings) return fallback;
    return runContext_->settings->Get<int>(static_cast<uint64_t>(id));
}

bool MCEventHandler::IsInitialized() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return initialized_;
}

uint64_t MCEventHandler::NextEventId() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return nextEventId_;
}

size_t MCEventHandler::PendingEventsCount() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return pendingEvents_.size();
}

// ---- Intake (any thread)

void MCEventHandler::HoldBack(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) {
    if (pendingEvents_.size() >= kMaxPendingEvents) {
        ++droppedPending_;
        if (IsMinorType(event->type)) return;
        auto minor = std::find_if(pendingEvents_.begin(), pendingEvents_.end(),
                                  [](const Pending& p) { return IsMinorType(p.event->type); });
        pendingEvents_.erase(minor != pendingEvents_.end() ? minor : pendingEvents_.begin());
    }
    pendingEvents_.push_back(Pending{event, transferId});
}

void MCEventHandler::OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) {
    if (!event) return;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (!initialized_ || transfersInfoPending_ || waitingForPolicy_) {
        HoldBack(event, transferId);
        return;
    }
    auto found = filters_.find(transferId);
    if (found == filters_.end() && !replayingPending_ && UpdateTransfersInfo()) found = filters_.find(transferId);
    if (transfersInfoPending_) {
        HoldBack(event, transferId);
        return;
    }
    int32_t type = 0;
    if (found != filters_.end() && found->second) {
        type = found->second->Check(*event);
    } else {
        if (!replayingPending_) {
            HoldBack(event, transferId);
            return;
        }
        type = event->type;
        if (type == -1) {
            LogPrintMasked(kQueueLog, "MCEvents: invalid event, id: %d", static_cast<int>(event->kind));
            return;
        }
    }
    if (type == 0) return;
    Queue(event, transferId, type);
}

void MCEventHandler::Queue(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId, int32_t type) {
    const uint64_t id = nextEventId_++;
    std::shared_ptr<const std::string> folderMeta;
    if (event->meta.empty() && transferId != 0) {
        auto found = transferMeta_.find(transferId);
        if (found != transferMeta_.end()) folderMeta = found->second;
    }
    caches_.AddEvent(type < kHistoryInfo ? kRowErrors : kRowOther,
                     QueuedEvent::Queued(id, event, type, std::move(folderMeta)));
}

// ---- Filter tables

bool MCEventHandler::UpdateTransfersInfo() {
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        transfersInfoPending_ = true;
    }
    if (OnCoreThread()) {
        RebuildTransfersInfo();
        return true;
    }
    const bool posted = RunInMessageThread([weak = weak_from_this()] {
        if (std::shared_ptr<MCEventHandler> self = weak.lock()) self->RebuildTransfersInfo();
    });
    // Not taken while stopping: the next call tries again.
    if (!posted) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        transfersInfoPending_ = false;
    }
    return false;
}

void MCEventHandler::RebuildTransfersInfo() {
    const auto read = [](const TransferSettings* settings) {
        HistoryFilterSettings values;
        if (settings == nullptr) return values;
        values.level = settings->Get<int>(tsid::events_logging_level);
        values.filter = settings->Get<std::string>(tsid::events_logging_filter);
        values.errorsFilter = settings->Get<std::string>(tsid::events_logging_errors_filter);
        return values;
    };
    const HistoryFilterSettings agent = read(runContext_ ? runContext_->settings.get() : nullptr);
    std::map<uint64_t, std::unique_ptr<HistoryEventFilter>> filters;
    std::map<uint64_t, std::string> meta;
    auto agentFilter = std::make_unique<HistoryEventFilter>(HistoryEventFilter::ForAgent(agent));
    if (SyncManager::syncManager != nullptr) {
        for (BaseTransfer* transfer : SyncManager::syncManager->GetTransfers()) {
            if (transfer == nullptr) continue;
            const uint64_t id = transfer->GetId();
            if (filters.count(id) == 0) {
                const std::shared_ptr<TransferSettings> settings = transfer->GetSettings();
                filters.emplace(id, std::make_unique<HistoryEventFilter>(
                                        HistoryEventFilter::ForFolder(*agentFilter, agent, read(settings.get()))));
            }
            std::string text = transfer->GetMetadata();
            if (!text.empty()) meta.emplace(id, std::move(text));
        }
    }
    filters.emplace(0, std::move(agentFilter));
    SetTransfersInfo(std::move(filters), std::move(meta));
}

void MCEventHandler::SetTransfersInfo(std::map<uint64_t, std::unique_ptr<HistoryEventFilter>> filters,
                                      std::map<uint64_t, std::string> meta) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    filters_ = std::move(filters);
    transferMeta_.clear();
    for (auto& [id, text] : meta) transferMeta_.emplace(id, std::make_shared<const std::string>(std::move(text)));
    transfersInfoPending_ = false;
    if (!pendingEvents_.empty() && initialized_ && !waitingForPolicy_) ReplayPending();
}

void MCEventHandler::ReplayPending() {
    if (droppedPending_ != 0) {
        LogPrintMasked(kQueueLog, "MCEvents: Dropped %Lu held events over the limit of %Lu",
                       static_cast<unsigned long long>(droppedPending_),
                       static_cast<unsigned long long>(kMaxPendingEvents));
        droppedPending_ = 0;
    }
    replayingPending_ = true;
    std::deque<Pending> replay = std::move(pendingEvents_);
    pendingEvents_.clear();
    for (const Pending& pending : replay) OnHistoryEvent(pending.event, pending.transferId);
    replayingPending_ = false;
}

void MCEventHandler::OnPolicyApplied() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    waitingForPolicy_ = false;
    UpdateTransfersInfo();
}

void MCEventHandler::OnConfigLoaded() {
    bool waiting = true;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        waiting = waitingForPolicy_;
    }
    if (!waiting) UpdateTransfersInfo();
}

void MCEventHandler::ClearEvents() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (!caches_.HasEvents()) return;
    const uint64_t dropped = caches_.Clear();
    LogPrintMasked(kQueueLog, "MCEvents: Removed %Lu events", static_cast<unsigned long long>(dropped));
}

// ---- Queue questions

uint64_t MCEventHandler::GetQueuedEventsCount(bool current) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (current && priority_ == 2) return 0;
    if (current && priority_ == 1) return caches_.GetTotalEvents(kRowErrors);
    return caches_.GetTotalEvents();
}

bool MCEventHandler::HasQueuedEvents(bool current) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (current && priority_ == 2) return false;
    if (current && priority_ == 1) return caches_.HasEvents(kRowErrors);
    return caches_.HasEvents();
}

int64_t MCEventHandler::GetOldestEventTime(bool current) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (current && priority_ == 2) return 0;
    if (current && priority_ == 1) return caches_.GetOldestEventTime(kRowErrors);
    return caches_.GetOldestEventTime();
}

// ---- Core thread: the tick

void MCEventHandler::OnSecondsTick(int64_t /*wallSeconds*/) {
    if (!IsInitialized()) return;
    CheckHttpTimeout();
    if (lastSendTime_ + GetSendInterval() < SteadyNow() && ClientConnected()) SendEvents();
    bool save = false;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        const int64_t ttl = SettingInt(tsid::mc_events_ttl, 0);
        if (ttl != 0) caches_.RemoveOlderThan(WallNow() - ttl);
        caches_.Prune();
        caches_.ManageMemory(kRowOther);
        caches_.ManageMemory(kRowErrors);
        const int64_t interval =
            g_coreSettings.config_save_interval > 0 ? g_coreSettings.config_save_interval : kDefaultSaveInterval;
        // Confirmations are kept within a second: after a crash the console
        // then sees again only what it confirmed in the last one.
        const int64_t since = SteadyNow() - lastMetadataSaveTime_;
        save = !metadataSaving_ && (since >= interval || (confirmedUnsaved_ && since >= kConfirmedSaveInterval));
    }
    if (save) Save();
}

// ---- Metadata

void MCEventHandler::Save() {
    BencodeWriter out;
    uint64_t nextId = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (!initialized_ || metadataSaving_) return;
        nextId = nextEventId_;
        confirmedUnsaved_ = false;
        out.WriteRaw("d");
        out.WriteCString("next_event_id");
        out.WriteInt64(static_cast<int64_t>(nextId));
        caches_.WriteMetadata(out);
        out.WriteRaw("e");
    }
    ByteVector bytes = out.TakeBytes();
    ByteVector hash = Sha1Of(bytes);
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (hash == metadataHash_) {
        LogPrintMasked(kQueueLog, "MCEvents: Skip events metadata saving: same hash %s", HexOf(hash).c_str());
        lastMetadataSaveTime_ = SteadyNow();
        return;
    }
    metadataSaving_ = true;
    LogPrintMasked(kQueueLog, "MCEvents: Saving metadata file (%Lu, %s)",
                   static_cast<unsigned long long>(bytes.size()), HexOf(hash).c_str());
    if (diskJobRunner_) diskJobRunner_(std::make_unique<SaveMetadataJob>(std::move(bytes), std::move(hash), nextId));
}

bool MCEventHandler::SaveForShutdown() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (!initialized_) return true;
    if (metadataSaving_ || caches_.Saving()) return false;
    // One save once the earlier ones are done: a failed write is not tried
    // again, the stop goes on.
    if (shutdownSaved_) return true;
    shutdownSaved_ = true;
    Save();
    return !metadataSaving_ && !caches_.Saving();
}

void MCEventHandler::OnMetadataSaved(bool success, const ByteVector& hash, uint64_t nextEventId) {
    metadataSaving_ = false;
    lastMetadataSaveTime_ = SteadyNow();
    // A failed write keeps the old hash: the same content goes out again.
    if (!success) return;
    metadataHash_ = hash;
    persistedNextEventId_ = std::max(persistedNextEventId_, nextEventId);
    if (sendWaitsForMetadata_) {
        sendWaitsForMetadata_ = false;
        std::weak_ptr<MCEventHandler> weak = weak_from_this();
        // Outside the job's completion and the mutex.
        SyncMessageThread::Get().PostTask([weak] {
            if (std::shared_ptr<MCEventHandler> self = weak.lock())
                if (self->ClientConnected()) self->SendEvents();
        });
    }
}

void MCEventHandler::OnEventsLoaded() {
    std::weak_ptr<MCEventHandler> weak = weak_from_this();
    // Outside the job's completion and the mutex.
    SyncMessageThread::Get().PostTask([weak] {
        std::shared_ptr<MCEventHandler> self = weak.lock();
        if (self && !self->requestInFlight_ && self->HasQueuedEvents(true) && self->ClientConnected())
            self->SendEvents();
    });
}

void MCEventHandler::OnMetadataLoaded(const ByteVector& bytes) {
    if (!bytes.empty()) {
        BencEntity root;
        const bool decoded = Bencoding::DecodeAll(bytes.data(), bytes.size(), root);
        if (!decoded || root.GetType() != BENC_DICT) {
            LogPrintMasked(kQueueLog, "MCEvents: metadata is corrupted");
        } else if (root.GetDictMap().empty()) {
            LogPrintMasked(kQueueLog, "MCEvents: metadata is empty");
        } else {
            const auto& metadata = static_cast<const BencodedDict&>(root);
            metadataHash_ = Sha1Of(bytes);
            nextEventId_ = static_cast<uint64_t>(metadata.GetInt64("next_event_id"));
            const uint64_t largest = caches_.LoadMetadata(metadata, WallNow());
            if (caches_.HasEvents() && nextEventId_ < largest + 1) nextEventId_ = largest + 1;
            persistedNextEventId_ = nextEventId_;
            LogPrintMasked(kQueueLog, "MCEvents: Loaded metadata with hash %s. Next event id is %Lu",
                           HexOf(metadataHash_).c_str(), static_cast<unsigned long long>(nextEventId_));
        }
    }
    lastMetadataSaveTime_ = SteadyNow();
    initialized_ = true;
}
