/*
 * Remembers, per path, the state in which a writer left an item and answers whether an event there
 * is that writer's doing. Begin places an unsettled mark, Settle or SettleAbsent replaces it with
 * a recorded state or absence, and IsOwn compares that with what lstat finds now. Each placed mark
 * gets a new generation number, which ties a look, and a later removal, to the very mark it was
 * made for.
 */
#include "fs/notifier/OwnChanges.h"

#include <sys/stat.h>

#include <cerrno>

namespace {

// One number for seconds and nanoseconds: 2 s and 5 ns give 2000000005.
int64_t Nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

constexpr std::chrono::seconds kSweepEvery{1};

}  // namespace

OwnChanges& OwnChanges::Shared() {
    static OwnChanges table;
    return table;
}

void OwnChanges::SweepLocked(Clock::time_point now) {
    if (now < nextSweep_) return;
    nextSweep_ = now + kSweepEvery;
    for (auto it = marks_.begin(); it != marks_.end();) {
        if (it->second.until <= now) it = marks_.erase(it);
        else ++it;
    }
}

void OwnChanges::Begin(const std::string& path) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    SweepLocked(now);
    Mark& mark = marks_[path];
    // Wipes what an earlier settle recorded, so that events count as the writer's own again while
    // it works.
    mark = Mark();
    mark.until = now + kPendingFor;
    mark.generation = ++generation_;
    count_.store(marks_.size(), std::memory_order_relaxed);
}

// The lstat runs before the mutex is taken, and the unsettled mark from Begin covers the path
// meanwhile. Without `left` the result is true even when the item cannot be read, though the mark
// is dropped then.
bool OwnChanges::Settle(const std::string& path, const Left* left) {
    Mark settled;
    settled.settled = true;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        // Only whole seconds of the modification time are compared, as `Left` carries no finer
        // part.
        if (left != nullptr && (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != left->size ||
                                st.st_mtim.tv_sec != left->mtimeSec)) {
            Forget(path);
            return false;
        }
        settled.stat = Stat::Of(st);
    } else if ((errno == ENOENT || errno == ENOTDIR) && left == nullptr) {
        settled.absent = true;
    } else {
        // Gone although written, or it cannot be told from another: no event
        // is hidden for it.
        Forget(path);
        return left == nullptr;
    }
    KeepSettled(path, settled);
    return true;
}

void OwnChanges::SettleAbsent(const std::string& path) {
    Mark settled;
    settled.settled = true;
    settled.absent = true;
    KeepSettled(path, settled);
}

void OwnChanges::KeepSettled(const std::string& path, Mark settled) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    SweepLocked(now);
    settled.until = now + kSettledFor;
    settled.generation = ++generation_;
    marks_[path] = settled;
    count_.store(marks_.size(), std::memory_order_relaxed);
}

void OwnChanges::Forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    marks_.erase(path);
    count_.store(marks_.size(), std::memory_order_relaxed);
}

OwnChanges::Stat OwnChanges::Stat::Of(const struct stat& st) {
    return Stat{st.st_dev, st.st_ino, st.st_mode, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

OwnChanges::Looks::Look OwnChanges::Looks::Take(const std::string& path) {
    Look look;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        look.present = true;
        look.stat = Stat::Of(st);
    } else {
        look.gone = errno == ENOENT || errno == ENOTDIR;
    }
    return look;
}

const OwnChanges::Looks::Look& OwnChanges::Looks::At(const std::string& path, uint64_t generation) {
    Look& look = looks_[path];
    // Generations of marks start at 1 and a new Look has 0, so a path seen for the first time is
    // always looked at.
    if (look.generation != generation) {
        look = Take(path);
        look.generation = generation;
    }
    return look;
}

// Unsettled marks answer true without an lstat. Settled ones are copied out, compared without the
// mutex, and dropped on a mismatch.
bool OwnChanges::IsOwn(const std::string& path, Looks* looks) {
    if (count_.load(std::memory_order_relaxed) == 0) return false;
    Mark mark;
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = marks_.find(path);
        if (it == marks_.end()) return false;
        // The end itself counts as expired: a mark settled at second 10 no longer hides an event
        // at second 13.
        if (it->second.until <= now) {
            marks_.erase(it);
            count_.store(marks_.size(), std::memory_order_relaxed);
            return false;
        }
        if (!it->second.settled) return true;
        mark = it->second;
    }
    const Looks::Look taken = looks != nullptr ? Looks::Look() : Looks::Take(path);
    const Looks::Look& look = looks != nullptr ? looks->At(path, mark.generation) : taken;
    // An item that is neither present nor surely gone, such as one behind a denied folder, matches
    // no mark, so its event is reported.
    const bool same = look.present ? !mark.absent && look.stat == mark.stat : mark.absent && look.gone;
    if (same) return true;
    // Changed since the writer left it: from now on its events are news. A
    // mark the writer renewed meanwhile is the writer's again, and stays.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = marks_.find(path);
    if (it != marks_.end() && it->second.generation == mark.generation) {
        marks_.erase(it);
        count_.store(marks_.size(), std::memory_order_relaxed);
    }
    return false;
}

size_t OwnChanges::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return marks_.size();
}
