#pragma once
// The folder scanner of one storage kind: receives the notifier's changes,
// merges and delays them per path, and once a second hands the due paths to
// every files controller whose folder contains them. The holder (one per
// process, owned by the core) keeps one scanner per storage kind.
//
// A folder's first scan must not start before the notifier watches its root:
// a change made in between would be seen by neither. The scanner tells each
// registered controller once its root is watched (OnFolderWatchStarted), at
// the latest kWatchStartLimit after it registered.
//
// Threads: the notifier calls the callbacks on its own threads; the core
// thread calls Tick, AddController, RemoveController, PostPathEvent,
// OnFSEventProcessed and IsWatchStarted. Two recursive locks: the events
// lock guards the pending table, the tree lock guards the path tree (with
// each holder's wait for its watch) and the moved roots. Order: the events
// lock first, then the tree lock, never the other way. Controllers and the
// notifier are never called under the tree lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/folder/JobInfoTree.h"
#include "fs/notifier/SyncFolderNotify.h"

class CustomDelaysList;
class FSBridgeImplBase;
class PatternList;
class SyncFilesController;
class SyncIgnoreList;
class TransferSettings;

// One path's merged notifications, waiting for or after their dispatch.
struct PendingFSEvent {
    enum Flag : uint8_t {
        kDone = 1,
        kLive = 2,
        kCustomDelay = 4,
        kWaitAnnounced = 8,
        kEventsLost = 16,
        // Only the watcher's own restart lost events: no error for it.
        kLossUnannounced = 32,
    };
    // Due when the core tick minus due exceeds 9.
    int64_t due = 0;
    // Tick of the dispatch; 0 while it waits.
    int64_t dispatched = 0;
    int64_t arrival = 0;
    // The last postponement, seconds.
    int64_t delay = 0;
    uint8_t flags = 0;
    // The new path of a rename keeps the old one here.
    std::optional<std::string> complement;

    bool Has(uint8_t flag) const { return (flags & flag) != 0; }
};

class SyncFolderScanner : public SyncFolderNotifyCallback, public std::enable_shared_from_this<SyncFolderScanner> {
public:
    // A watched root's controller. Tree lock.
    struct FCHolder {
        std::shared_ptr<SyncFilesController> controller;
        // Not yet told that the watch of its root started; told anyway once
        // the deadline passed.
        bool awaitingWatch = false;
        std::chrono::steady_clock::time_point watchDeadline{};
    };
    using Node = SyncNodeBase<FCHolder>;
    using Tree = SyncTree<Node, FCHolder>;
    using Controllers = std::vector<std::shared_ptr<SyncFilesController>>;

    // Records older than this after their dispatch go (lost events: 5).
    static constexpr int64_t kExpireSeconds = 10;
    static constexpr int64_t kExpireLostSeconds = 5;
    static constexpr int64_t kMaxAutoDelay = 10;
    // How long a folder's first scan waits at most for the watch of its root
    // (real time: the watch is set up by a thread of its own, whatever the
    // core clock does).
    static constexpr std::chrono::seconds kWatchStartLimit{10};

    // bridge: the kind's bridge, asked for the separator and the notifier;
    // null makes one of the kind.
    SyncFolderScanner(std::shared_ptr<TransferSettings> settings, int32_t kind,
                      std::shared_ptr<FSBridgeImplBase> bridge = nullptr);
    ~SyncFolderScanner() override;
    SyncFolderScanner(const SyncFolderScanner&) = delete;
    SyncFolderScanner& operator=(const SyncFolderScanner&) = delete;

    // ---- SyncFolderNotifyCallback (notifier thread)
    void OnNotifyFileChange(const std::string& path) override;
    void OnNotifyAttrChange(const std::string& path) override;
    void OnNotifyFileRename(const std::string& oldPath, const std::string& newPath) override;
    void OnNotifyEventsLost(const std::string& path) override;
    void OnNotifyWatchRestarted(const std::string& path) override;
    // A batch holds the events lock.
    void OnNotifyBatchBegin() override { LockEvents(); }
    void OnNotifyBatchEnd() override { UnlockEvents(); }
    // Posts the release of the controllers whose roots are now watched.
    void OnNotifyWatchStarted() override;
    void LockEvents() { eventsLock_.lock(); }
    void UnlockEvents() { eventsLock_.unlock(); }
    // False as soon as one registered root's controller along the path does
    // not ignore it.
    bool IsPathIgnoredEverywhere(const std::string& path);

    // ---- Core thread
    // Registers the controller of the root; a new notifier root is applied
    // at once, so that its watch starts without waiting for the next tick.
    void AddController(const std::string& path, std::shared_ptr<SyncFilesController> controller,
                       bool subscribeRecursively);
    void RemoveController(const std::shared_ptr<SyncFilesController>& controller);
    // Events lock held or taken. A copy of the record after the merge.
    // lossAnnounced false: the events were lost to the watcher's own restart.
    PendingFSEvent AddEvent(const std::string& path, bool live, bool eventsLost, bool lossAnnounced = true);
    void PostPathEvent(const std::string& path, bool live);
    // PostPathEvent for a new file its custom delay still holds back: the
    // hold counts from the file's time, so the path is due once it ends,
    // seconds from now, not a whole delay after this post. A change that
    // waits already keeps its own due time.
    void PostHeldPath(const std::string& path, int64_t seconds);
    // The old path of a processed rename; empty otherwise.
    std::string OnFSEventProcessed(const std::string& path, bool processed);
    void Tick();
    // The notifier's own per-second step.
    void TickNotifier();
    void ReloadDelays();
    bool IsPathWatched(const std::string& path);
    // Whether the notifier watches the root that covers the path (true when
    // the kind has no notifier).
    bool IsWatchStarted(const std::string& path);

    SyncFolderNotify* GetNotifier() const { return notifier_.get(); }
    const CustomDelaysList& GetCustomDelays() const { return *delays_; }
    char GetSeparator() const { return separator_; }
    // Copy of the path's record, if any.
    std::optional<PendingFSEvent> FindEvent(const std::string& path);
    size_t GetPendingCount();
    // A record at or under the path is not done yet.
    bool HasPendingUnder(const std::string& path);

private:
    // A notifier subscription to change once the tree lock is released.
    struct NotifierOp {
        std::string path;
        bool add = false;
        bool recursive = false;
    };

    bool IsIgnored(const std::string& path) const;
    std::vector<std::string_view> Split(std::string_view path) const;
    // Tree lock held.
    Node* FindNode(const std::string& path) const;
    void CollectControllers(Node* node, Controllers& out) const;
    void CollectUncovered(Node* node, std::vector<NotifierOp>& out, bool recursive) const;
    static bool HasHoldingAncestor(const Node* node, const Node* root);
    // The notifier root covering the path: its outermost registered root.
    std::string WatchRootOf(const std::string& path) const;
    // Controllers awaiting their watch, with the notifier root of each.
    void CollectAwaitingWatch(Node* node, const std::string& watchRoot,
                              std::vector<std::pair<std::shared_ptr<SyncFilesController>, std::string>>& out) const;
    // Core thread: tells the awaiting controllers whose roots are watched, or
    // whose deadline passed.
    void ReleaseWatchedControllers();
    void ApplyNotifierOps(const std::vector<NotifierOp>& ops);
    // Every controller whose root contains the path.
    Controllers ControllersAlong(const std::string& path);
    // Events lock held.
    void ProcessPendingEvent(const std::string& path, PendingFSEvent& record, int64_t now);
    int32_t CustomDelay(const std::string& path);

    std::shared_ptr<TransferSettings> settings_;
    int32_t kind_;
    char separator_ = '/';
    bool useSystemWatchSubtree_ = true;

    std::recursive_mutex treeLock_;
    Tree tree_;
    Controllers movedRoots_;

    std::recursive_mutex eventsLock_;
    std::map<std::string, PendingFSEvent> events_;

    std::unique_ptr<SyncIgnoreList> ignore_;
    std::unique_ptr<PatternList> alwaysReported_;
    std::unique_ptr<CustomDelaysList> delays_;
    // Set on construction, read by any thread.
    std::unique_ptr<SyncFolderNotify> notifier_;
};

// One scanner per storage kind, made on first use. Any thread; its own lock
// guards the slots (never held while a scanner is ticked).
class SyncFolderScannerHolder {
public:
    static constexpr int32_t kKinds = 9;
    using BridgeMaker = std::shared_ptr<FSBridgeImplBase> (*)(int32_t kind);

    // makeBridge: the bridge a new scanner of a kind uses; null: the kind's own.
    explicit SyncFolderScannerHolder(std::shared_ptr<TransferSettings> settings, BridgeMaker makeBridge = nullptr);
    ~SyncFolderScannerHolder();

    // Null for a kind outside 0..8.
    std::shared_ptr<SyncFolderScanner> GetScanner(int32_t kind);
    // Tick and the notifier step of every existing scanner; core thread.
    void Tick();
    void ReloadDelays();

private:
    std::vector<std::shared_ptr<SyncFolderScanner>> Existing();

    std::shared_ptr<TransferSettings> settings_;
    BridgeMaker makeBridge_;
    std::mutex lock_;
    std::shared_ptr<SyncFolderScanner> scanners_[kKinds];
};
