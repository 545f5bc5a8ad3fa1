#pragma once
// The file statuses a file-manager extension shows, per client. Every
// client of the extension socket is named by its token; for each the object
// keeps the files the client shows with their last status, recomputes those
// statuses once a second on the core thread and tells the link, through the
// callback, which tokens have changes waiting. The link fetches them with
// GetUpdatedStatuses. It also keeps, per token, the folders the client shows,
// so that a file renamed inside one of them is watched under its new name.
//
// Threads: Start, GetUpdatedStatuses, WatchFiles, WatchFile and the
// destructor run on any thread (the watch calls post their work to the core
// thread); ClearWatchedFiles, BeginObserving, EndObserving and Cleanup on any
// thread too, since they touch only the maps. The core calls OnSecondsTick
// and OnLocalFileRenamed on the core thread. mutex_ guards watched_ and
// observed_; the core lock, when held, is taken first. The callback runs on
// the core thread with mutex_ held: it must only hand the token on, never
// call back into this object. Entries are read only on the core thread and
// only while their files controller can be locked; a watched file whose
// controller is gone, or whose entry is not in the tree, keeps its last
// status.
//
// The object is always held by a shared pointer: posted work keeps a weak
// one and does nothing once the object is gone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "events/SyncCoreListener.h"

class SyncFilesController;

class FinderExtensionController final : public SyncCoreListener,
                                        public std::enable_shared_from_this<FinderExtensionController> {
public:
    struct FileStatus {
        bool selectiveSync = false;
        bool onDemand = false;
        bool selected = false;
        bool alwaysSelected = false;
        bool parentAlwaysSelected = false;
        bool reserved = false;
        bool isFolder = false;
        // 0 to 100, a multiple of 5 unless complete.
        int32_t progress = 0;

        // The number the extension gets: progress in bits 0-9, then the flags
        // (10 selective sync, 11 on-demand volume, 12 selected, 13 always
        // selected, 14 reserved, 15 folder, 16 parent always selected).
        uint32_t Encode() const;
        bool operator==(const FileStatus&) const = default;
    };
    using Callback = std::function<void(const std::string& token)>;
    using StatusList = std::vector<std::pair<std::string, FileStatus>>;

    // The name the object has in the core's listener list.
    static constexpr const char* kListenerName = "ext_controller_listener";

    FinderExtensionController() = default;
    // Leaves the core's listener list (core lock), then drops the callback
    // and the maps.
    ~FinderExtensionController();
    FinderExtensionController(const FinderExtensionController&) = delete;
    FinderExtensionController& operator=(const FinderExtensionController&) = delete;

    // Stores the callback (replacing an earlier one) and joins the core's
    // listener list. Call before anything else.
    void Start(Callback callback);

    // Posts the watch of every path to the core thread, in order; then the
    // callback runs with the token, whether or not anything was watched.
    // Paths naming no file, empty file or folder entry of a loaded folder
    // (outside every folder, the folder root, missing entries, links,
    // streams) are skipped.
    void WatchFiles(const std::string& token, std::vector<std::string> paths);
    // The same for one path, without the callback.
    void WatchFile(const std::string& token, const std::string& path);
    void ClearWatchedFiles(const std::string& token);
    // The token's changed statuses in path order; they count as fetched.
    StatusList GetUpdatedStatuses(const std::string& token);
    void BeginObserving(const std::string& token, const std::string& folderPath);
    void EndObserving(const std::string& token, const std::string& folderPath);
    // Forgets the token altogether.
    void Cleanup(const std::string& token);

    // Core thread.
    void OnSecondsTick(int64_t wallSeconds) override;
    void OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry, BaseTransfer* transfer) override;

    // The progress of an entry that is not complete on disk: have × 100 /
    // total rounded down to a multiple of 5 for a file or stream with
    // content, else 0 (also for content without pieces yet).
    static int32_t PartialProgress(int32_t type, uint64_t size, uint32_t havePieces, uint32_t totalPieces);

private:
    class WatchTask;

    // The entry is found again at every tick: an entry the tree frees while
    // its folder lives must never be read through a kept pointer.
    struct WatchedFile {
        // A new record: changed, its entry not found yet.
        WatchedFile(std::weak_ptr<SyncFilesController> controller, std::string relative, char delimiter,
                    FileStatus status);

        std::weak_ptr<SyncFilesController> controller;
        // Relative to the folder root, as the tree names it; its name
        // begins at nameAt.
        std::string relative;
        uint32_t nameAt = 0;
        // The token's id of the folder part of relative (WatchedFiles::Set).
        uint32_t dirId = 0;
        FileStatus status;
        // Set or changed and not fetched yet.
        bool changed = false;
        // Where the entry was found last: compared with what its folder's
        // slot holds, read only when the slot still holds it (the name then
        // tells it from a new entry made in a freed one's memory).
        const SyncFileEntry* seen = nullptr;
        uint32_t slot = 0;
    };
    // One token's watched files. The tick walks them where they lie, in a
    // vector (a tree of ten thousand nodes costs more to walk than their
    // statuses to compute); the index finds them by path, in path order.
    class WatchedFiles {
    public:
        // Replaces any earlier record of the path.
        void Set(const std::string& path, WatchedFile file);
        void Erase(const std::string& path);
        void Clear();
        std::vector<WatchedFile>& Files() { return files_; }
        // path → its record, in path order.
        const std::map<std::string, size_t>& Index() const { return index_; }

    private:
        std::vector<WatchedFile> files_;
        // The index entry of each record, at the same position.
        std::vector<std::map<std::string, size_t>::iterator> paths_;
        std::map<std::string, size_t> index_;
        // Every folder part of a relative path seen since the last Clear,
        // with its id: the tick compares ids, not texts.
        std::map<std::string, uint32_t> dirIds_;
    };

    // Core thread, core lock held.
    void RunWatch(const std::string& token, const std::vector<std::string>& paths, bool announce);
    void WatchPath(const std::string& token, const std::string& path);

    std::mutex mutex_;
    std::map<std::string, WatchedFiles> watched_;
    std::map<std::string, std::set<std::string>> observed_;
    Callback callback_;
};
