#pragma once
// The usage statistics: named counters and byte totals kept in "stat" of
// the state file, and the events sent to the statistics server while the
// user allows it (send_statistics, off by default), one GET request each
// with the event as Base64 of its JSON in the query. Requests go over
// https only; nothing leaves the process while the setting is off.
//
// Threads: the core thread calls the tick, the shutdown and the state load
// and save with the core lock held; every other caller takes the core lock
// first. A request's completion runs on the HTTP client's message thread
// and edits the pending list under pendingMutex_ alone; refsMutex_ guards
// the kept peer ids. CanFinishShutdown may be asked from any thread (the
// torrent session's shutdown asks on the core thread). The clocks are read
// through the clock the owner hands in (the core's cached clock words by
// default).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/state/CoreStateFile.h"
#include "util/bencode/bencoding.h"

class HttpClientConnection;

// One folder as the common fields see it.
struct UsageFolder {
    std::string displayPath;
    uint64_t files = 0;
    bool selectiveSync = false;
    // 1 read-write, 2 read-only, other kinds count as neither.
    int32_t access = 0;
    struct Peer {
        std::string id;    // 20 bytes
        std::string user;  // identity bytes
        bool connected = false;
        int64_t lastSeen = 0;  // wall seconds
    };
    std::vector<Peer> peers;
};

class UsageStatistics final : public CoreStateSection {
public:
    static constexpr int32_t kOrdinaryEvent = 2000;
    static constexpr int32_t kLinkEvent = 2002;
    static constexpr int64_t kCheckinPeriod = 86400;
    static constexpr int64_t kFileActionPeriod = 300;
    static constexpr int64_t kShutdownGraceSeconds = 5;

    // Counters other parts increment.
    enum class Counter { direct, relay, tpr, ppr, fr, enf, eaf, ti, l, la, ssfs, ssfd, ssfc, count };

    struct Clock {
        std::function<int64_t()> coarse;  // steady seconds
        std::function<int64_t()> wall;    // seconds since 1970
    };
    // What the statistics read of the core; each runs under the core lock.
    struct CoreView {
        std::function<bool()> started;
        std::function<bool()> shuttingDown;
        std::function<std::vector<UsageFolder>()> folders;
        // The local API has a key: its calls are counted.
        std::function<bool()> hasApiKey;
        // Reads and resets the local API's two call counters.
        std::function<std::pair<uint64_t, uint64_t>()> takeApiCalls;
        // How often the core met a counter's event in this process so far (0
        // for the counters it does not count); the growth since the last
        // look is added to the counter.
        std::function<uint64_t(Counter)> coreCount;
        // The folders' payload bytes in this process so far, (sent, received);
        // their growth goes through AddDataUp and AddDataDown.
        std::function<std::pair<uint64_t, uint64_t>()> payloadBytes;
        // The transfer sockets' network bytes in this process so far, (sent,
        // received): the current network totals are the saved ones plus
        // their growth since Init, Reset or the view was set.
        std::function<std::pair<uint64_t, uint64_t>()> networkBytes;
    };
    // Sends one GET request; the connection, or empty when none could be
    // opened. done runs once when the exchange ends in whatever way.
    using Sender = std::function<std::shared_ptr<HttpClientConnection>(
        const std::string& url, std::function<void(HttpClientConnection&)> done)>;

    UsageStatistics();
    ~UsageStatistics() override;
    UsageStatistics(const UsageStatistics&) = delete;
    UsageStatistics& operator=(const UsageStatistics&) = delete;

    // The server's host (and port); https is always the scheme, so a text
    // naming a scheme is refused (false, the server unchanged).
    bool SetServer(std::string host);
    void SetClock(Clock clock) { clock_ = std::move(clock); }
    // What the core has counted so far is not this process's news: the
    // growth is taken from here on.
    void SetCoreView(CoreView view);
    void SetSender(Sender sender) { sender_ = std::move(sender); }
    void SetMinimized(bool minimized) { minimized_ = minimized; }

    void Init();
    void Reset();
    void OnSecondsTick();
    void OnShutdown();
    void CancelRequests();
    bool CanFinishShutdown();

    void SendStatisticEvent(const std::string& name, const std::string& action, const BencodedDict* payload,
                            bool addCommon, int32_t kind);
    void FileAction(const std::string& action);
    void OnInstall(const std::optional<std::string>& type);
    void OnUpgrade(const std::string& previousVersion);
    void AddDataUp(uint64_t bytes);
    void AddDataDown(uint64_t bytes);
    uint64_t GetNetTotalUp() const;
    uint64_t GetNetTotalDown() const;

    // Start-up timings; OnStartupTiming after each is set.
    struct StartupTimes {
        int64_t st = 0, slct = 0, wot = 0, uilt = 0, clt = 0, uifdt = 0;
        std::string ua;
    };
    StartupTimes& Startup() { return startup_; }
    bool IsStartupSent() const { return startupSent_; }
    void OnStartupTiming();
    // The core begins and ends reading its saved state: "slct" and "clt".
    void OnStateLoadStarted();
    void OnStateLoadFinished();

    // The common request parameters, ordered by key.
    std::map<std::string, std::string> GetRequestParams() const;

    // The address of one event (kind, dictionary already complete).
    std::string MakeAddress(int32_t kind, const BencodedDict& event) const;

    void Increment(Counter counter) { ++counters_[static_cast<size_t>(counter)]; }
    int64_t Get(Counter counter) const { return counters_[static_cast<size_t>(counter)]; }
    uint64_t DataTotalUp() const { return dataTotalUp_; }
    uint64_t DataTotalDown() const { return dataTotalDown_; }
    size_t PendingCount();
    bool IsLoaded() const { return loaded_; }

    // CoreStateSection: "stat".
    void Load(const BencEntity* value) override;
    // Load with the whole state dictionary as well (null without one): a
    // state without "stat", or a load while the network totals already
    // count, takes the older totals "directTotal" and "relayTotal" of the
    // state itself.
    void Load(const BencEntity* value, const BencodedDict* state);
    bool Write(BencodeWriter& out, const char* key) override;

    // The common fields of an event (exposed for the feedback's parameters).
    void AddCommonFields(BencodedDict& out);

private:
    struct StatEvent {
        std::string name;
        std::string action;
        BencodedDict payload;
        int32_t kind = kOrdinaryEvent;
        int64_t time = 0;
    };
    void ClearState();
    // The core's readings taken as they are now, so that only growth counts.
    void TakeCoreBaselines();
    // Adds the growth of the core's counts and payload bytes.
    void CatchUpWithCore();
    void DoSendStatisticEvent(StatEvent& event);
    int64_t Coarse() const;
    int64_t Wall() const;
    bool Allowed() const;

    std::string server_;
    Clock clock_;
    CoreView core_;
    Sender sender_;
    bool minimized_ = false;

    int64_t counters_[static_cast<size_t>(Counter::count)] = {};
    std::mutex pendingMutex_;
    std::vector<std::shared_ptr<HttpClientConnection>> pendingRequests_;
    bool loaded_ = false;
    int64_t lastBasicEventTime_ = 0;
    int64_t lastDataTransferredTime_ = 0;
    int64_t queueUntil_ = 0;
    int64_t lastFileActionTime_ = 0;
    std::atomic<int64_t> shutdownTime_{0};
    int64_t firstEngagementTime_ = 0;
    int32_t randomNumber_ = 0;
    // Written under the core lock; the core's session totals read them
    // without it.
    std::atomic<uint64_t> dataTotalDown_{0}, dataTotalUp_{0};
    uint64_t netTotalDown_ = 0, netTotalUp_ = 0;
    std::vector<StatEvent> queue_;
    bool startupSent_ = false;
    StartupTimes startup_;
    std::mutex refsMutex_;
    std::vector<std::string> refs_;
    bool initialized_ = false;
    std::string computerId_;
    uint64_t coreSeen_[static_cast<size_t>(Counter::count)] = {};
    std::pair<uint64_t, uint64_t> payloadSeen_;
    std::pair<uint64_t, uint64_t> networkBase_;
};
