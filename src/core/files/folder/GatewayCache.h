#pragma once
// A gateway cluster member's memory of which complete files the other
// members hold: entries of this folder's tree that were announced (or
// matched an announcement), and announcements for paths the tree does not
// hold yet. Marks and announcements expire after `gateway_cache_entry_ttl`
// seconds; a task drops them every `gateway_cache_cleanup_interval`.
// Nothing is persisted.
//
// Threads: core thread only (the cluster transfer's handlers, the
// controller's tree insertion and the cleanup task); the maps carry no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/path/PathVector.h"

class ScheduledTask;
class SyncFileEntry;
class SyncFilesController;
class TransferSettings;

class GatewayCache {
public:
    // controller: whose version comparison Matches uses; it outlives the cache.
    GatewayCache(std::shared_ptr<TransferSettings> settings, const SyncFilesController& controller);
    ~GatewayCache();
    GatewayCache(const GatewayCache&) = delete;
    GatewayCache& operator=(const GatewayCache&) = delete;

    // Another member holds this entry of the tree; null is ignored.
    void MarkAvailable(SyncFileEntry* entry);
    // Another member holds a file this tree has no entry for; stamped with
    // the entry's last-seen time. Null is ignored.
    void AddAnnounced(std::shared_ptr<SyncFileEntry> entry);
    // Equal metadata, or the same version either way round.
    bool Matches(const SyncFileEntry& a, const SyncFileEntry& b) const;
    bool IsAvailable(const SyncFileEntry* entry) const;
    // An announcement under the entry's path that matches it.
    bool HasMatchingAnnounced(const SyncFileEntry* entry) const;
    bool IsAvailableInCluster(const SyncFileEntry* local, const SyncFileEntry* remote) const;
    // An entry entered the tree: a matching announcement becomes a mark.
    void OnEntryAdded(SyncFileEntry* entry);
    // Drops marks and announcements not younger than the ttl; run by the
    // task "GatewayCacheCleanup".
    void Cleanup();

    size_t GetAvailableCount() const { return available_.size(); }
    size_t GetAnnouncedCount() const { return announced_.size(); }

private:
    struct Announced {
        PathVectorT<std::string> path;
        std::shared_ptr<SyncFileEntry> entry;
    };
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
    };
    // The path's components joined by NUL, which no name holds.
    static std::string PathKey(const PathVectorT<std::string_view>& path);
    static std::string_view LastName(const PathVectorT<std::string>& path);
    void ForgetName(std::string_view name);
    int64_t GetTtl() const;
    void ScheduleCleanup();

    std::unordered_map<const SyncFileEntry*, int64_t> available_;
    std::unordered_map<std::string, Announced> announced_;
    // The last names of the announced paths with their counts: a tree entry
    // whose name none has is passed without building its path.
    std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> announcedNames_;
    std::shared_ptr<TransferSettings> settings_;
    const SyncFilesController& controller_;
    std::unique_ptr<ScheduledTask> cleanupTask_;
};
