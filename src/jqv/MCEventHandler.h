#pragma once
// MCEventHandler: the agent's outbox of history events for the management
// console. Every event the history reporter raises is checked against the
// filter of its folder, numbered, turned into a JSON record and queued in
// one of two rows of file-backed caches (EventsCache.h) until the console
// confirms it. Batches go out one at a time, either over HTTPS to an events
// server the policy names or as a confirmed message over the console
// connection; the console's replies set what is sent next (the priority)
// and when (the delay).
//
// Threads: OnHistoryEvent runs on whichever thread reports, under the
// reporter's mutex, and takes mutex_. The tick, the setters, the console
// callbacks, the HTTP reply (posted over from its message thread) and the
// disk jobs' completions run on the core thread. mutex_ (recursive: a
// replay of held events re-enters OnHistoryEvent) guards every member but
// the sending state, which the core thread alone touches, and the filter
// tables' rebuild, which runs under the core lock and swaps the tables in
// under mutex_.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/SyncCoreListener.h"
#include "jqv/EventsCache.h"
#include "jqv/HistoryEventFilter.h"
#include "jqv/HistoryEventHandler.h"
#include "jqv/StatusReports.h"
#include "util/memory/ByteVector.h"

class BencodedDict;
class HttpClientConnection;
class ManagedClient;
struct HistoryEvent;
struct RunContext;

class MCEventHandler final : public std::enable_shared_from_this<MCEventHandler>,
                             public HistoryEventHandler,
                             public SyncCoreListener,
                             public ConsoleEventQueueFigures {
public:
    using Clock = std::function<int64_t()>;
    // The console connection's sender: the batch, the reply callback (the
    // confirmation's dictionary, or null) and the failure callback.
    using ReplyCallback = std::function<void(const BencodedDict* data)>;
    using FailureCallback = std::function<void()>;
    using EventsSender = std::function<void(ByteVector&& body, ReplyCallback onReply, FailureCallback onFailed)>;
    // Whether the management client is connected; empty: never.
    using ConnectedProbe = std::function<bool()>;

    struct Options {
        // Where clienthistory.dat and its folder live; empty: the agent's
        // storage folder.
        std::string storageFolder;
        // Steady and wall-clock seconds; empty: the core's cached clocks.
        Clock steady;
        Clock wall;
        // The completion queue of the disk jobs (0: the core thread's).
        int32_t completionQueue = 0;
        // Whether to join the core's listeners and history reporter.
        bool joinCore = true;
    };

    static constexpr size_t kMaxPendingEvents = 10000;
    static constexpr int64_t kHttpTimeoutSeconds = 120;
    static constexpr int kRowOther = 0;
    static constexpr int kRowErrors = 1;

    MCEventHandler(std::shared_ptr<RunContext> runContext, ConnectedProbe connected, Options options);
    MCEventHandler(std::shared_ptr<RunContext> runContext, ConnectedProbe connected)
        : MCEventHandler(std::move(runContext), std::move(connected), Options()) {}
    ~MCEventHandler();
    MCEventHandler(const MCEventHandler&) = delete;
    MCEventHandler& operator=(const MCEventHandler&) = delete;

    // Starts reading clienthistory.dat; nothing is queued or sent before it
    // has been read.
    void Init();
    // Writes clienthistory.dat (and every modified cache) when it changed.
    void Save();
    // Shutdown: once no write is running, saves what the earlier saves left
    // out; true when that save has ended (written or failed). Call again
    // after the disk jobs' completions until it answers true.
    bool SaveForShutdown();

    // ---- Intake (any thread)
    void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) override;
    // Marks the filter tables stale and rebuilds them; true when that
    // happened on this thread (it holds the core lock).
    bool UpdateTransfersInfo();
    // The policy handling applied a policy.
    void OnPolicyApplied();
    // Drops every queued event with its files.
    void ClearEvents();
    // The filter tables from the loaded transfers (core lock held).
    void RebuildTransfersInfo();
    void SetTransfersInfo(std::map<uint64_t, std::unique_ptr<HistoryEventFilter>> filters,
                          std::map<uint64_t, std::string> meta);

    // ---- Queue questions; current: what the present priority lets through.
    uint64_t GetQueuedEventsCount(bool current) const;
    bool HasQueuedEvents(bool current) const;
    int64_t GetOldestEventTime(bool current) const;
    // ConsoleEventQueueFigures, of the current priority.
    int64_t GetOldestEventTime() const override { return GetOldestEventTime(true); }
    int64_t GetSendInterval() const override;
    uint64_t GetQueuedEventsCount() const override { return GetQueuedEventsCount(true); }

    // ---- Sending (core thread)
    void SetEventsServerUrl(const std::string& url);
    void SetEventsSender(EventsSender sender);
    void SendEvents();
    void CloseConnection();
    void OnEventsServerResponse(int64_t status, const std::string& body, const QueuedEvents& a,
                                const QueuedEvents& b);
    void OnEventsConfirmed(const QueuedEvents& a, const QueuedEvents& b, int32_t priority, int64_t delay);
    int32_t GetPriority() const { return priority_; }
    bool RequestInFlight() const { return requestInFlight_; }

    // ---- SyncCoreListener (core thread)
    void OnConfigLoaded() override;
    void OnSecondsTick(int64_t wallSeconds) override;

    // ---- Disk jobs' completions (core thread, mutex_ held)
    void OnMetadataLoaded(const ByteVector& bytes);
    void OnMetadataSaved(bool success, const ByteVector& hash, uint64_t nextEventId);
    // A cache's events are back in memory: a drain that found them on disk
    // goes on at once instead of at the next send interval.
    void OnEventsLoaded();
    std::recursive_mutex& Mutex() const { return mutex_; }

    // ---- Reading for tests and reports
    bool IsInitialized() const;
    uint64_t NextEventId() const;
    const EventsCaches& Caches() const { return caches_; }
    size_t PendingEventsCount() const;
    const std::string& StorageFolder() const { return storageFolder_; }

private:
    struct Pending {
        std::shared_ptr<const HistoryEvent> event;
        uint64_t transferId = 0;
    };

    int64_t SteadyNow() const { return steady_(); }
    int64_t WallNow() const { return wall_(); }
    void RunDiskJob(std::unique_ptr<BaseEventsDiskJob> job);
    void HoldBack(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId);
    void Queue(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId, int32_t type);
    void ReplayPending();
    int64_t SettingInt(int id, int64_t fallback) const;
    // Sending helpers (MCEventHandlerSending.cpp).
    void CollectEvents(QueuedEvents& out, int row, size_t max);
    ByteVector BuildBatch(const QueuedEvents& a, const QueuedEvents& b, bool withIdentity) const;
    void SendOverConsole(ByteVector&& body, QueuedEvents a, QueuedEvents b);
    void SendOverHttp(ByteVector&& body, QueuedEvents a, QueuedEvents b);
    void CheckHttpTimeout();
    bool ClientConnected() const { return connected_ && connected_(); }
    // Events whose ids the metadata file on disk does not cover yet wait:
    // after a crash the agent would give those ids out again.
    void KeepPersistedIds(QueuedEvents& events);

    std::shared_ptr<RunContext> runContext_;
    ConnectedProbe connected_;
    std::string storageFolder_;
    Clock steady_;
    Clock wall_;
    int32_t completionQueue_;
    bool joinedCore_ = false;

    mutable std::recursive_mutex mutex_;
    EventsDiskJobRunner diskJobRunner_;
    bool initialized_ = false;
    std::map<uint64_t, std::unique_ptr<HistoryEventFilter>> filters_;
    // Shared with the queued events of each folder.
    std::map<uint64_t, std::shared_ptr<const std::string>> transferMeta_;
    bool transfersInfoPending_ = false;
    bool waitingForPolicy_ = true;
    std::deque<Pending> pendingEvents_;
    uint64_t droppedPending_ = 0;
    bool replayingPending_ = false;
    int64_t lastMetadataSaveTime_ = 0;
    bool metadataSaving_ = false;
    ByteVector metadataHash_;
    uint64_t nextEventId_ = 0;
    // The "next_event_id" the metadata file on disk holds.
    uint64_t persistedNextEventId_ = 0;
    bool sendWaitsForMetadata_ = false;
    // SaveForShutdown has written once.
    bool shutdownSaved_ = false;
    // Confirmed events removed since the metadata was last taken.
    bool confirmedUnsaved_ = false;
    EventsCaches caches_;

    // Sending state: core thread only.
    std::string eventsServerUrl_;
    EventsSender eventsSender_;
    bool requestInFlight_ = false;
    int32_t priority_ = 2;
    int64_t lastSendTime_ = 0;
    int64_t nextSendTime_ = 0;
    std::shared_ptr<HttpClientConnection> httpConnection_;
    int64_t httpDeadline_ = 0;
};
