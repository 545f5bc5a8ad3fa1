#pragma once
// A folder's shared-locks server: the peers of the folder report the handles
// their processes hold open as "sl" peer messages; the server keeps them in
// its lock tree, grants or refuses each open so that two agents never write
// one file at once, waits for the new version of a file its writer changed,
// and drops handles that their peers stopped stating (the lock timeout) or
// that the console revokes.
//
// Threads: OnPeerMessage, OnFileChanged, OnPeriodicCheck and Stop are called
// on the core thread: they look the files they need up through the host
// before they take the server's lock. GetRootHash, GetLocks, RevokeLocks,
// ForceCloseGathered, the peer and user accessors and Read may be
// called on any thread. `mutex_` (a std::shared_mutex, never taken
// recursively) guards the tree, the startup tokens, the user names and the
// peers; it is held exclusively to change them and shared to read them.
// Nothing is called on the host while it is held: reports, file-error marks
// and revoke reports are collected under it and posted to the core thread
// after it is released; a posted task holds a weak pointer and does nothing
// once the server is gone or stopped. The settings are atomics.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/PeerID.h"
#include "shared-locks/SLTree.h"
#include "shared-locks/SharedLocksHost.h"
#include "util/bencode/bencoding.h"

class HashProvider;

class SharedLocksServer : public std::enable_shared_from_this<SharedLocksServer> {
public:
    enum RevokeResult : int32_t { kRevokeOk = 0, kNoLocksOnFile = 1, kNoLockWithSuchOwner = 2 };
    static const char* RevokeResultName(int32_t result);

    // Sharing violation, the status of a refused open in "rejected".
    static constexpr uint32_t kSharingViolation = 0xC0000043;

    struct Options {
        // The folder's log identity ("SV[...]").
        std::string logId;
        // The folder's share id: the console's actions find the server by it
        // (SharedLocksRegistry); empty, the server is not found.
        ByteVector shareId;
        // SHA-1 or SHA-256 after the folder key; outlives the server.
        const HashProvider* hashes = nullptr;
        // This agent's id in the folder and its device name.
        PeerID selfId;
        std::string deviceName;
        // Core seconds at process start: with the id, this run's startup token.
        int64_t processStartSeconds = 0;
        // Longest path a message may name (the folder's limit, in bytes).
        size_t maxPathLength = 4096;
    };

    // The sender of a message, as the folder knows it.
    struct Sender {
        PeerID id;
        // Its display text (address or name).
        std::string name;
        // Read-only peers of the folder get no write or delete open.
        bool readOnly = false;
    };

    // A revoke list item: the node's path and the key to close (0: the
    // node's owner state).
    struct RevokeItem {
        std::string path;
        uint64_t key = 0;
    };

    static std::shared_ptr<SharedLocksServer> Create(std::shared_ptr<SharedLocksHost> host, Options options);
    ~SharedLocksServer();

    // ---- Core thread

    // Handles one "sl" message and returns the reply to send on the same
    // connection; an empty reply sends nothing.
    BencodedDict OnPeerMessage(const Sender& sender, const BencodedDict& message);
    // A file of the folder was added, changed, removed or renamed; local:
    // the version of its entry now.
    void OnFileChanged(const std::string& path, const SLFileVersion& local);
    // Expires locks not stated for the lock timeout; the folder calls it once
    // a second.
    void OnPeriodicCheck();
    // Posted work does nothing from now on.
    void Stop();

    // ---- Settings (any thread)
    void SetLockTimeout(int64_t seconds);
    void SetReportReadOnlyLockEvents(bool report);
    int64_t GetLockTimeout() const { return lockTimeout_.load(); }

    // ---- Any thread
    ByteVector GetRootHash();
    // Every locked node under "locks".
    void GetLocks(BencodedDict& dict);
    uint32_t GetStartupToken() const { return startupToken_; }

    // Closes the handles on the node of path (components relative to the
    // folder root) of key, or all of them with key 0, reporting each it
    // closed; kNoLockWithSuchOwner when it closed nothing.
    int32_t RevokeLocks(const std::vector<std::string>& path, uint64_t key);

    // Runs f(const SLTree&) with the lock held shared.
    template <class F>
    decltype(auto) Read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(static_cast<const SLTree&>(tree_));
    }
    // gather(const SLTree&) names the items to close, and they are closed
    // under the same exclusive hold, so nothing opens or moves between the
    // match and the close; their reports are posted after. kRevokeOk when
    // something was closed.
    template <class F>
    int32_t ForceCloseGathered(F&& gather) {
        Effects effects;
        size_t closed = 0;
        {
            std::unique_lock lock(mutex_);
            const std::vector<RevokeItem> items = gather(static_cast<const SLTree&>(tree_));
            closed = ForceCloseLocked(items, effects);
        }
        Post(std::move(effects));
        return closed != 0 ? kRevokeOk : kNoLockWithSuchOwner;
    }

    // The caller holds the lock (inside Read or Write).
    std::shared_ptr<const SharedLocksUserInfo> GetUserInfoLocked(const std::string& sid, uint64_t key) const;
    PeerID GetPeerIdByKeyLocked(uint64_t key) const;
    std::string GetPeerNameLocked(uint64_t key) const;

    std::shared_ptr<const SharedLocksUserInfo> GetUserInfo(const std::string& sid, uint64_t key) const;
    PeerID GetPeerIdByKey(uint64_t key) const;
    std::string GetPeerName(uint64_t key) const;

private:
    // The host calls collected under the lock, posted after it.
    using Effect = std::function<void(SharedLocksHost&)>;
    using Effects = std::vector<Effect>;
    // Local versions of the paths a message names, looked up before the lock.
    using LocalVersions = std::map<std::string, std::optional<SLFileVersion>, std::less<>>;
    // Nodes that may have gone idle, by path.
    using IdleList = std::vector<std::string>;

    struct Command;

    SharedLocksServer(std::shared_ptr<SharedLocksHost> host, Options options);
    void Post(Effects&& effects);
    void Log(const char* fmt, ...) const;
    void LogPeer(uint64_t key, const char* fmt, ...) const;

    // Message checks (no lock): a reason text when the message is malformed.
    std::optional<std::string> Validate(const BencodedDict& message) const;
    std::optional<std::string> ValidateHandles(const BencodedDict& n, std::string& prefix) const;
    bool IsConfinedComponent(std::string_view name) const;
    void CollectPaths(const BencodedDict& n, const std::string& prefix, LocalVersions& out) const;

    // Under the exclusive lock.
    void OnMessageLocked(const Sender& sender, uint64_t key, const BencodedDict& message, const LocalVersions& local,
                         BencodedDict& reply, Effects& effects);
    void OnRoot(uint64_t key, const BencodedDict& request, BencodedDict& reply);
    void OnGetNodes(uint64_t key, const BencodedDict& request, BencodedDict& reply);
    void FillNodes(uint64_t key, SLNode& node, BencodedDict& reply);
    void OnUserNames(uint64_t key, const BencodedDict& request);
    void OnLocks(const Sender& sender, uint64_t key, const BencodedDict& request, const LocalVersions& local,
                 BencodedDict& reply, Effects& effects);
    void ApplyLocksTree(const Command& cmd, const std::string& prefix, SLNode* node, const BencodedDict& n);
    void OnOpen(const Command& cmd, const std::string& path, SLNode* node, uint32_t a, uint32_t s,
                const BencodedDict& d);
    void OnClose(const Command& cmd, const std::string& path, SLNode* node, const BencodedDict& d);
    bool SetLock(const Command& cmd, const std::string& path, SLNode* node, const BencodedDict& d);
    void ResetOwnerOnConflict(const Command& cmd, uint64_t ownerKey, SLNode* node, const std::string& path);
    static void AddRejected(BencodedDict& reply, const std::string& path);
    void ReportLockOpen(const std::string& path, const SLClientLock& lock, Effects& effects) const;
    void ReportLockClose(const std::string& path, uint32_t access, Effects& effects) const;
    void ReportLockRevoke(const std::string& path, const SLClientLock& lock, bool byTimeout, Effects& effects) const;
    void RemoveUnusedNodes(const IdleList& paths, Effects& effects);
    void CheckTimeoutsLocked(Effects& effects);
    // Closes the items, reports none; how many it closed.
    size_t ForceCloseLocked(const std::vector<RevokeItem>& items, Effects& effects);

    const std::shared_ptr<SharedLocksHost> host_;
    const Options options_;
    const uint64_t selfKey_;
    const uint32_t startupToken_;
    // Never due until the folder sets it.
    std::atomic<int64_t> lockTimeout_{std::numeric_limits<int64_t>::max()};
    std::atomic<bool> reportReadOnlyLockEvents_{false};
    std::atomic<bool> stopped_{false};

    mutable std::shared_mutex mutex_;
    SLTree tree_;
    std::map<uint64_t, uint32_t> peerStartupTokens_;
    // SID -> (peer key, user) in the order the peers registered it.
    std::unordered_map<std::string, std::vector<std::pair<uint64_t, std::shared_ptr<SharedLocksUserInfo>>>> userNames_;
    // The ids and names of the peers that sent messages.
    std::map<uint64_t, std::pair<PeerID, std::string>> peers_;
    int64_t lastTimeoutCheck_ = 0;
};
