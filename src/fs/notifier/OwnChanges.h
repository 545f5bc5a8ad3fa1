#pragma once
// The agent's own changes to items on local disks, so that the folder
// watcher can tell the events they cause from anybody else's where the
// events arrive, before they are queued, merged, dispatched and checked.
//
// A writer marks the path before it changes the item there (Begin) and
// once it is done with it (Settle), which records the item as the writer
// left it: its inode, kind, mode, size, mtime and ctime, or its absence.
// An event for a marked path is the agent's own while the writer is still
// at work on it, and after that while the item is exactly as it was left.
// That is the test the folder makes of a changed path against the version
// it recorded after its own write; made here it costs one lstat instead of
// a pending record, a tick, a check job and a lookup. The first event that
// finds the item otherwise ends the mark: that event and every later one
// go the ordinary way. A settled mark ends kSettledFor after its settle, an
// unsettled one kPendingFor after its begin (a writer that never settled).
// The kernel changes the ctime of an item with every change to it, so an
// outside change made after the settle is never taken for the agent's.
//
// Threads: any. One mutex guards the table; IsOwn does not take it while
// the table is empty, and never holds it over its lstat. A Looks belongs to
// the one thread that passes it.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class OwnChanges {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSettledFor{3};
    static constexpr std::chrono::seconds kPendingFor{30};

    // The table of the process: every watcher consults it.
    static OwnChanges& Shared();

    OwnChanges() = default;
    OwnChanges(const OwnChanges&) = delete;
    OwnChanges& operator=(const OwnChanges&) = delete;

    // The writer is about to change the item at the absolute path.
    void Begin(const std::string& path);
    // What a writer knows it left: a file of this size and modification second.
    struct Left {
        uint64_t size = 0;
        int64_t mtimeSec = 0;
    };
    // The writer is done: the item as it is now (or its absence) is its own.
    // With left, an item found otherwise was changed by somebody else between
    // the writer's last step and now: nothing is hidden for it, and false
    // tells the writer that the events it hid may have been that change.
    bool Settle(const std::string& path, const Left* left = nullptr);
    // The writer is done and moved the item away itself: its absence is the
    // writer's, without the lstat Settle makes. A name just renamed away has
    // no cached entry, so that lstat would wait for the folder's lock while
    // other writers create and rename in the same folder.
    void SettleAbsent(const std::string& path);
    // The writer gave up before it changed anything worth hiding.
    void Forget(const std::string& path);
    // What tells one state of an item from another.
    struct Stat {
        dev_t dev = 0;
        ino_t ino = 0;
        mode_t mode = 0;
        off_t size = 0;
        int64_t mtimeNs = 0;
        int64_t ctimeNs = 0;

        static Stat Of(const struct stat& st);
        bool operator==(const Stat&) const = default;
    };

    // What lstat found at paths, kept for the events of one read of the
    // kernel's queue: they all happened before that read, so one look after
    // it judges every one of them; a change made after the look has events
    // of its own in a later read. A look is taken again once the writer has
    // renewed the mark since. A writer's busy folder holds several events
    // per item (made, written, closed, modes, times, renamed away), and a
    // look each cost the watcher an lstat per event.
    class Looks {
    public:
        // Before each read: the looks of the last one are stale.
        void Clear() { looks_.clear(); }

    private:
        friend class OwnChanges;
        struct Look {
            bool present = false;
            // Absent for certain (ENOENT, ENOTDIR), not just unreadable.
            bool gone = false;
            Stat stat;
            // The mark the look was compared with.
            uint64_t generation = 0;
        };
        static Look Take(const std::string& path);
        const Look& At(const std::string& path, uint64_t generation);

        std::unordered_map<std::string, Look> looks_;
    };

    // Whether an event that arrived now for the path is the agent's own;
    // with looks, an item looked at since their last Clear is not looked at again.
    bool IsOwn(const std::string& path, Looks* looks = nullptr);

    size_t Size() const;

private:
    struct Mark {
        Clock::time_point until{};
        uint64_t generation = 0;
        bool settled = false;
        bool absent = false;
        Stat stat;
    };

    // Lock held: drops expired marks once a second at most.
    void SweepLocked(Clock::time_point now);
    // Keeps the settled mark for kSettledFor from now.
    void KeepSettled(const std::string& path, Mark settled);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Mark> marks_;
    std::atomic<size_t> count_{0};
    uint64_t generation_ = 0;
    Clock::time_point nextSweep_{};
};
