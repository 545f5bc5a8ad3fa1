#pragma once
// The console's periodic reports: "status" (the agent and each share),
// "resources" (memory, CPU, disks, uptime) and "stats" (the last seconds'
// performance figures). Status and resources go out as differences against
// what the console was last told (ManagedClientContext::lastStatus and
// lastResources), so a steady agent sends nothing.
//
// Threads: the core thread ("mt") only, from the client's per-second tick and
// its callbacks, with the core lock held (the core's transfers are read).
// The event queue's figures are read through the queue's own lock.

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <set>
#include <string>

#include "errors/SyncErrors.h"
#include "jqv/ManagementClientTimers.h"
#include "util/bencode/bencoding.h"

class BaseTransfer;
class FolderKey;
class ManagedClientContext;
class SessionStatController;
class SyncManager;
struct TransferStats;
namespace Scaleout {
template <class BaseTransfer>
class ClusterT;
}

// What the status report reads of the console event queue; the queue's owner
// implements it. Times are wall-clock seconds.
class ConsoleEventQueueFigures {
public:
    virtual ~ConsoleEventQueueFigures() = default;
    // Of the current priority; 0 when the queue is empty.
    virtual int64_t GetOldestEventTime() const = 0;
    virtual int64_t GetSendInterval() const = 0;
    virtual uint64_t GetQueuedEventsCount() const = 0;
};

// ---- The difference rule

// The part of report that last does not hold yet; last takes it. A key
// missing from last is copied, a dictionary on both sides is compared
// recursively (its nested difference only when not empty), any other value
// that differs replaces the stored one. Keys report lacks stay in last.
BencodedDict DiffIntoLast(BencodedDict& last, const BencodedDict& report);

// The dictionary of dictionaries under key becomes a list in key order; an
// element without idKey gets its map key there. A missing key changes nothing.
void ConvertKeyedDictToList(BencodedDict& report, const char* key, const char* idKey);

// ---- Report pieces

// The statistics keys of one record.
void FillTransferStats(BencodedDict& out, const TransferStats& stats);
// One share's record; the transfer's kind must be a folder or a job.
void FillShareStatus(BaseTransfer& transfer, BencodedDict& out);

// The console's statistics window: at most the minute the session
// statistics keep, at least a second.
int32_t ClampStatsWindow(int64_t seconds);

// "cpu", "mem", "up", "dn" averaged over the last interval seconds (clamped
// to 1..60), "mtl" and "ntl" in percent, and "d" per drive when the session
// statistics have drives. Null stats give zeros and no "d".
void FillAgentStats(BencodedDict& out, int64_t interval, SessionStatController* stats, double messageThreadLoad,
                    double networkLoad);

// The same from the core's session statistics and the message and network
// threads' loads (core thread).
void FillCoreAgentStats(BencodedDict& out, int64_t interval, SyncManager* core);

// A load ratio in whole percent, truncated.
int64_t LoadPercent(double ratio);

// Pending deletion, which a service folder always is: such a share is in no
// report.
bool IsDeletePendingShare(BaseTransfer& transfer);

// "queue" and "delay" of the status report's "events": both 0 unless the
// oldest event waits longer than two send intervals; the delay in whole
// minutes. Null figures give zeros.
void FillEventQueueFigures(BencodedDict& out, const ConsoleEventQueueFigures* queue, int64_t wallNow);

// ---- The reporter

class StatusReporter {
public:
    // The client's side. All are called on the core thread.
    struct Links {
        // The connection state is CONNECTED.
        std::function<bool()> connected;
        // SendMessage without confirmation.
        std::function<void(BencodedDict&&)> send;
        // The agent preference block of the hello.
        std::function<void(BencodedDict&)> addAgentPreferences;
        // Log prefix: the connection state's name.
        std::function<const char*()> stateName;
    };
    // Steady and wall-clock seconds (the core's cached clocks by default).
    struct Clocks {
        std::function<int64_t()> steady;
        std::function<int64_t()> wall;
    };
    struct Intervals {
        int64_t status = 5;
        int64_t resources = 60;
        int64_t stats = 5;
    };

    // timers holds the full and plain status triggers; jobMap is the
    // client's share id -> transfer map. Both outlive the reporter.
    StatusReporter(ManagedClientContext& context, ConsoleTimers& timers,
                   const std::unordered_map<std::string, BaseTransfer*>& jobMap, Links links, Clocks clocks = {});
    ~StatusReporter();
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;

    // The core the reports read (null: none; tests give their own).
    void SetCore(SyncManager* core) { core_ = core; }
    // The client's console event queue (MCEventHandler); null: "queue" and
    // "delay" 0.
    void SetEventQueue(const ConsoleEventQueueFigures* queue) { eventQueue_ = queue; }
    // The settings' intervals: the plain status's at once, the others when
    // their trigger fires next.
    void SetIntervals(const Intervals& intervals);

    // The per-second tick, in CONNECTED only: full status when due (which
    // restarts the plain one), else the plain status, then resources and
    // statistics when due.
    void Tick();

    // Does nothing unless connected. full: every transfer but those pending
    // deletion, service folders and expired jobs; transfer: that one;
    // neither: the changed shares.
    void SendStatus(bool full, BaseTransfer* transfer);
    void SendStatusDiff(BencodedDict&& report);
    void SendResources();
    void SendStats();
    // One share's error, or its custom status text, at once.
    void SendErrorMessage(const FolderKey& key, const std::string& shareId, SYNC_ERROR code, const std::string& text);
    void SendCustomStatus(const FolderKey& key, const std::string& shareId, const std::string& status);

    // The core events mark shares for the next plain report.
    void MarkShareChanged(const std::string& shareId) { changedShares_.insert(shareId); }
    const std::set<std::string>& ChangedShares() const { return changedShares_; }
    // An "ha" cluster's role goes into the next report, under its text id
    // (replacing an older entry of that id); the reporter holds it weakly.
    using Cluster = Scaleout::ClusterT<BaseTransfer>;
    void MarkClusterChanged(const std::shared_ptr<Cluster>& cluster);
    const std::map<std::string, std::weak_ptr<Cluster>>& ChangedClusters() const { return changedClusters_; }
    // The transfer of a share id, or null.
    BaseTransfer* LookupByName(const std::string& shareId) const;

private:
    bool Connected() const { return links_.connected && links_.connected(); }
    void Send(BencodedDict&& message);
    const char* StateName() const { return links_.stateName ? links_.stateName() : "UNKNOWN"; }
    // Full reports: every registered "ha" cluster with a secret is entered,
    // and the stored clusters not entered are forgotten, so that one that
    // comes back is reported whole.
    void EnterRegisteredClusters();
    // "clusters" of the report from the entered clusters that still exist
    // (no key when none does); the entries are then let go.
    void FillClusters(BencodedDict& report);

    ManagedClientContext& context_;
    ConsoleTimers& timers_;
    const std::unordered_map<std::string, BaseTransfer*>& jobMap_;
    Links links_;
    Clocks clocks_;
    SyncManager* core_ = nullptr;
    const ConsoleEventQueueFigures* eventQueue_ = nullptr;
    Intervals intervals_;
    // Due at the first tick; the status triggers live in timers_.
    TimeTrigger resources_{0, 0};
    TimeTrigger stats_{0, 0};
    // Steady second the reporter was made, with the client at start-up.
    int64_t startTime_ = 0;
    std::set<std::string> changedShares_;
    std::map<std::string, std::weak_ptr<Cluster>> changedClusters_;
};
