#pragma once
// Holds on the core. Several parties (the user, the local API, the bandwidth
// scheduler, the network supervisor) may each hold the core still through
// their own source, optionally for a number of seconds. The core keeps two
// such sets: the pause state (transfers paused) and the stop state (transfers
// stopped, torrents unloaded). Work resumes only when the last source of a
// set is withdrawn.
//
// Threads: nothing here has a lock of its own. SuspendState is touched only
// under the core lock or on the core thread; the SuspendControl operations
// take the core lock for their whole duration and may be called from any
// thread. onExpire callbacks run on the core thread from the per-second tick.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class SuspendState {
public:
    // Who holds the core. 0 is never stored; in queries it means any source.
    using Source = int32_t;
    static constexpr Source kAnySource = 0;
    static constexpr Source kUserPause = 1;
    static constexpr Source kLocalApi = 3;
    static constexpr Source kBandwidthScheduler = 4;
    static constexpr Source kNetwork = 5;

    using OnExpire = std::function<void(Source)>;

    struct Entry {
        int32_t seconds = 0;  // remaining seconds; 0 or less: no time limit
        OnExpire onExpire;    // may be empty
    };

    // Inserts an entry when the source holds nothing yet; an existing entry
    // keeps its remaining seconds and its onExpire.
    void Add(Source source, int32_t seconds, OnExpire onExpire = {});
    // For kAnySource: whether any entry exists; otherwise whether the source has one.
    bool Has(Source source) const;
    // Remaining seconds of the source's entry; -1 when it has none.
    int32_t GetValue(Source source) const;
    // The held sources, ascending.
    std::vector<Source> Sources() const;
    // Erases the source's entry and destroys its onExpire; nothing when absent.
    void Remove(Source source);
    // The once-a-second countdown. Entries with a positive count lose one
    // second; those that reach 0 have their onExpire called with their source
    // after the walk, in ascending source order (the callbacks change the map).
    void Tick();

    bool Empty() const { return entries_.empty(); }
    size_t Size() const { return entries_.size(); }

private:
    std::map<Source, Entry> entries_;
};

// What the suspend operations need of one loaded transfer (BaseTransfer).
// The core object hands out a thin adapter per transfer.
class SuspendTransfer {
public:
    // Numeric id, for the log.
    virtual uint64_t GetId() const = 0;
    // Service folders and folders whose deletion is pending.
    virtual bool IsHidden() const = 0;
    virtual void Pause(int reason) = 0;
    virtual void Unpause(int reason) = 0;
    virtual void Stop(int reason) = 0;
    virtual void Start(int reason) = 0;
    virtual bool IsNetworkAllowed(int connectionType, const std::string& networkName) const = 0;
    // The folder state's upload and download blocks.
    virtual void SetUploadBlocked(bool blocked) = 0;
    virtual void SetDownloadBlocked(bool blocked) = 0;

protected:
    ~SuspendTransfer() = default;
};

// What the suspend operations need of the core object. Every call comes with
// the core lock held.
class SuspendHost {
public:
    // Calls fn for every loaded transfer (folders and jobs). fn may pause,
    // stop or start the transfer; the walk must tolerate that.
    virtual void ForEachTransfer(const std::function<void(SuspendTransfer&)>& fn) = 0;
    // OnSyncPaused / OnSyncResumed of every core listener, in list order.
    virtual void NotifySyncPaused() = 0;
    virtual void NotifySyncResumed() = 0;
    // The torrent controller unloads every loaded torrent ("unload all") and
    // the folder configuration cache keeps every live configuration.
    virtual void UnloadAllTorrents() = 0;
    // StopClusterCommunication / StartClusterCommunication of every
    // registered cluster whose object still exists.
    virtual void StopClusterCommunication() = 0;
    virtual void StartClusterCommunication() = 0;
    // Sets the idle seconds and the last idle check to 0.
    virtual void ResetIdle() = 0;
    // The network state's current connection type (NetworkState::ConnectionType) and name.
    virtual int GetConnectionType() = 0;
    virtual std::string GetNetworkName() = 0;
    // The process-wide current rate limits; 0 = unlimited.
    virtual int32_t GetCurrentUploadLimit() = 0;
    virtual int32_t GetCurrentDownloadLimit() = 0;

protected:
    ~SuspendHost() = default;
};

// The core object's pause, resume, stop and start over its two hold sets,
// and the bandwidth scheduler's switches. The core object owns the two
// states and one of these; it forwards its operations of the same names.
// The timed holds' onExpire callbacks call back into this object, so it must
// outlive the entries it adds to the states.
class SuspendControl {
public:
    // The transfers' pause/stop reason for holds of the core.
    static constexpr int kCoreReason = 1;

    SuspendControl(SuspendState& pauseState, SuspendState& stopState, SuspendHost& host);
    SuspendControl(const SuspendControl&) = delete;
    SuspendControl& operator=(const SuspendControl&) = delete;

    // Holds the pause state for source (seconds <= 0: no limit). Listeners
    // and transfers are told only when the state was empty.
    void Pause(SuspendState::Source source, int seconds);
    // Releases source; when no pause source remains (also when the source
    // held nothing) every transfer is unpaused and the listeners told.
    void Resume(SuspendState::Source source);
    // Holds the stop state; unloads and stops every transfer on every call.
    void Stop(SuspendState::Source source, int seconds);
    // Releases source; when no stop source remains the transfers allowed in
    // the current network are started.
    void Start(SuspendState::Source source);

    // The scheduler switches; callers call them only on a change.
    void SetUploadsOff(bool off);
    void SetDownloadsOff(bool off);
    bool UploadsOff() const { return uploadsOff_; }
    bool DownloadsOff() const { return downloadsOff_; }

    // The bandwidth scheduler's rule for its current limits (0 = off):
    // flips the switches that change, pauses with kBandwidthScheduler when
    // both are 0 and releases it when either is not.
    void ApplySchedulerLimits(int32_t uploadLimit, int32_t downloadLimit);

    // Effective rates for the console: 0 while paused or switched off,
    // else the current limit, -1 for unlimited.
    int32_t GetUploadLimit() const;
    int32_t GetDownloadLimit() const;

    bool IsPaused() const { return !pauseState_.Empty(); }
    bool IsStopped() const { return !stopState_.Empty(); }

private:
    int32_t EffectiveLimit(bool off, int32_t limit) const;

    SuspendState& pauseState_;
    SuspendState& stopState_;
    SuspendHost& host_;
    bool uploadsOff_ = false;
    bool downloadsOff_ = false;
};
