#pragma once
// Realtime data sessions: a console user watching the agent live asks it to
// stream one kind of data for a while. Each request makes or renews the
// session of its "source"; a session sends its message every "interval"
// seconds until "duration" seconds have passed, each message carrying the
// source so that the console can route it.
//
// Threads: sessions live on the core thread and are touched only there,
// with the core lock held (they read transfers and files controllers). The
// management client ticks them once a second while CONNECTED. Only the
// connections list is written to JSON on a worker of the core's pool; its
// message is sent from the job's completion, back on the core thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jqv/ManagementClientTimers.h"
#include "util/bencode/bencoding.h"

class Discovery;
class JobActivityMonitor;
class SyncFilesController;
struct PeerID;

class BaseMCRealtimeDataSession {
public:
    // Sends one console message without confirmation. The sessions' owner
    // keeps it; an asynchronous message completed after the owner is gone
    // finds it expired and is dropped.
    using Send = std::function<void(BencodedDict&&)>;
    using SendLink = std::shared_ptr<const Send>;
    // Takes a finished message (without "source"); an empty one is not sent.
    using Reply = std::function<void(BencodedDict&&)>;

    // source = "source", then the base Init. now: steady seconds.
    BaseMCRealtimeDataSession(const BencodedDict& request, int64_t now, bool async = false);
    virtual ~BaseMCRealtimeDataSession() = default;
    BaseMCRealtimeDataSession(const BaseMCRealtimeDataSession&) = delete;
    BaseMCRealtimeDataSession& operator=(const BaseMCRealtimeDataSession&) = delete;

    // A new interval ("interval", default 0) and expiry (now + "duration",
    // default 0); the trigger's last time stays.
    virtual void Init(const BencodedDict& request, int64_t now);
    virtual bool IsAlive() const;

    // The per-second step: sends when due; the first due tick at or after
    // the expiry sends the last message and ends the session.
    void Tick(int64_t now, const SendLink& send);
    // One message now; the trigger and the expiry stay.
    void SendData(const SendLink& send);

    const std::string& GetSource() const { return source_; }
    int64_t GetInterval() const { return trigger_.interval; }

protected:
    // The message without "source"; left empty, nothing is sent.
    virtual void FillMessage(BencodedDict& /*message*/) {}
    // An asynchronous session's message, handed to reply later.
    virtual void FillMessageAsync(Reply /*reply*/) {}

private:
    const bool async_;
    // Last time starts at 0: a new session sends at its first tick.
    TimeTrigger trigger_;
    int64_t expiry_ = 0;
    std::string source_;
};

// "rtstats": the agent statistics over the last interval seconds.
class MCRealtimeStatsSession final : public BaseMCRealtimeDataSession {
public:
    // Fills the agent statistics over the last windowSeconds (1-60).
    using AgentStatsFiller = std::function<void(BencodedDict& stats, int64_t windowSeconds)>;
    // The statistics keep one minute of samples.
    static constexpr int64_t kMaxWindowSeconds = 60;

    // The core's statistics (FillCoreAgentStats).
    MCRealtimeStatsSession(const BencodedDict& request, int64_t now);
    MCRealtimeStatsSession(const BencodedDict& request, int64_t now, AgentStatsFiller fill);

protected:
    void FillMessage(BencodedDict& message) override;

private:
    AgentStatsFiller fill_;
};

// "scans": the scan history of one synchronised folder and its next
// periodic scan.
class MCRealtimeFolderScanStatsSession final : public BaseMCRealtimeDataSession {
public:
    // "folderId": a share id text; only a synchronised folder gives a
    // controller (core lock held).
    MCRealtimeFolderScanStatsSession(const BencodedDict& request, int64_t now);

protected:
    void FillMessage(BencodedDict& message) override;

private:
    std::weak_ptr<SyncFilesController> controller_;
};

// "connections": every live peer connection of the running transfers, with
// its tunnel's rank and rates. The list is built on the core thread and
// written to JSON on a worker of the core's pool; without a core nothing is
// sent.
class MCRealtimeActiveConnectionsSession final : public BaseMCRealtimeDataSession {
public:
    MCRealtimeActiveConnectionsSession(const BencodedDict& request, int64_t now);

    // One row when the discovery knows the peer: "jid", "pid", "t" (the
    // active tunnel's connection order, 0 without one), "rtt" (0 with an
    // active tunnel, -1 without), "dn" and "up" (the tunnel's smoothed
    // rates, 0 without), "dd" and "ud" (the bytes still to move each way).
    // False when the peer is not known there.
    static bool AppendRow(BencodedList& rows, const std::string& shareId, const Discovery& discovery,
                          const PeerID& peer, uint64_t downDiff, uint64_t upDiff);

protected:
    void FillMessageAsync(Reply reply) override;
};

// "connectivity": the running folders' connectivity reports, the trackers'
// and the relays'.
class MCRealtimeConnectivitySession final : public BaseMCRealtimeDataSession {
public:
    // "folderIds": the share ids to report; none or an empty list: all.
    MCRealtimeConnectivitySession(const BencodedDict& request, int64_t now);

protected:
    void FillMessage(BencodedDict& message) override;

private:
    std::set<std::string> ids_;
};

// "activity": the job activity of chosen transfers, their network and disk
// load and the core thread's, as readable rows.
class MCRealtimeTransfersActivitySession final : public BaseMCRealtimeDataSession {
public:
    // "folderIds": the share ids; without any the session is never alive.
    // Watches the job activity of each that exists (its monitor keeps
    // recent records while watched).
    MCRealtimeTransfersActivitySession(const BencodedDict& request, int64_t now);
    ~MCRealtimeTransfersActivitySession() override;

    bool IsAlive() const override;

protected:
    void FillMessage(BencodedDict& message) override;

private:
    std::set<std::string> ids_;
    std::vector<std::shared_ptr<JobActivityMonitor>> watched_;
};

// The management client's sessions by source.
class RealtimeSessions {
public:
    // Steady seconds.
    using Clock = std::function<int64_t()>;

    RealtimeSessions(BaseMCRealtimeDataSession::Send send, Clock clock);

    // What a console action does with its request: the session of the same
    // source and class is renewed (and dropped when no longer alive); else a
    // new session, stored when alive, replaces any other of that source.
    template <class Session, class... Args>
    void Request(const BencodedDict& request, Args&&... args) {
        const std::string source = request.GetStringCopy("source");
        const auto found = sessions_.find(source);
        if (found != sessions_.end() && dynamic_cast<Session*>(found->second.get()) != nullptr) {
            found->second->Init(request, clock_());
            if (!found->second->IsAlive()) sessions_.erase(found);
            return;
        }
        auto made = std::make_shared<Session>(request, clock_(), std::forward<Args>(args)...);
        if (made->IsAlive()) sessions_[made->GetSource()] = std::move(made);
    }

    // Once a second while CONNECTED: every session in source order, the
    // ended ones erased.
    void Tick();
    // A "scans" message from every folder-scan session at once.
    void SendFolderScanStatsNow();

    const std::map<std::string, std::shared_ptr<BaseMCRealtimeDataSession>>& Sessions() const { return sessions_; }

private:
    BaseMCRealtimeDataSession::SendLink send_;
    Clock clock_;
    std::map<std::string, std::shared_ptr<BaseMCRealtimeDataSession>> sessions_;
};
