#pragma once
// A list of registered listeners that tolerates changes from inside a walk:
// entries added while a walk runs wait in the pending list, removed entries
// are cleared in place and dropped when the outermost walk ends. Used by the
// core's listener list and by other listener lists of the core.
//
// Threads: none of its own. The owner guards the list (the core list: the
// core lock); the current-listener slot is written by every walk without a
// lock and only read by crash reports. The depth is atomic: a list whose
// entries stay put may be walked by two threads at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// One registration: the listener (null once removed) and its name.
template <class T>
struct Listener {
    static_assert(std::is_pointer_v<T>, "listeners are held by pointer");

    T listener = nullptr;
    std::string name;
};

namespace ListenerListDetail {
// The entry being called by the newest walk; its listener field comes first.
extern std::atomic<const void*> g_currentListener;
}  // namespace ListenerListDetail

// The listener of the entry called last by any walk; null before any.
const void* GetCurrentListenerPointer();
// Its registration name; empty before any walk.
std::string GetCurrentListenerName();

template <class E>
class ListenerList {
public:
    using ListenerType = decltype(E::listener);

    // Both fields of every walk's entry sit where the slot's readers expect.
    static_assert(sizeof(E) == sizeof(Listener<const void*>) && offsetof(E, name) == offsetof(Listener<const void*>, name),
                  "entries share the layout the current-listener slot is read with");

    ListenerList() = default;
    ~ListenerList() { ForgetCurrentEntry(); }
    // Copies hold the entries, never a walk in progress.
    ListenerList(const ListenerList& other)
        : merged_(other.merged_), pending_(other.pending_), dirty_(other.dirty_) {}
    ListenerList& operator=(const ListenerList& other) {
        ForgetCurrentEntry();
        merged_ = other.merged_;
        pending_ = other.pending_;
        dirty_ = other.dirty_;
        return *this;
    }

    // False for a null listener or one already merged or pending.
    bool Add(const E& entry) {
        if (entry.listener == nullptr || Contains(entry.listener)) return false;
        pending_.push_back(entry);
        ApplyPendingChanges();
        return true;
    }

    // Clears a merged entry or drops a pending one, so a listener added and
    // removed within one walk is never called. False when absent.
    bool Remove(ListenerType listener) {
        if (listener == nullptr) return false;
        // No walk reads the pending list, so it may shrink at once.
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->listener != listener) continue;
            pending_.erase(it);
            return true;
        }
        for (E& entry : merged_) {
            if (entry.listener != listener) continue;
            entry.listener = nullptr;
            dirty_ = true;
            ApplyPendingChanges();
            return true;
        }
        return false;
    }

    bool Contains(ListenerType listener) const {
        for (const E& entry : merged_)
            if (entry.listener == listener) return true;
        for (const E& entry : pending_)
            if (entry.listener == listener) return true;
        return false;
    }

    // Outside any walk: drops cleared entries (when dirty), then merges the
    // pending ones in their order.
    void ApplyPendingChanges() {
        if (depth_.load(std::memory_order_acquire) != 0) return;
        if (dirty_ || !pending_.empty()) ForgetCurrentEntry();
        if (dirty_) {
            dirty_ = false;
            size_t kept = 0;
            for (size_t i = 0; i < merged_.size(); ++i) {
                if (merged_[i].listener == nullptr) continue;
                if (kept != i) merged_[kept] = std::move(merged_[i]);
                ++kept;
            }
            merged_.resize(kept);
        }
        if (!pending_.empty()) {
            for (E& entry : pending_) merged_.push_back(std::move(entry));
            pending_.clear();
        }
    }

    void BeginIteration() { depth_.fetch_add(1, std::memory_order_acq_rel); }
    void EndIteration() {
        depth_.fetch_sub(1, std::memory_order_acq_rel);
        ApplyPendingChanges();
    }

    // The walk: calls fn(listener) for every merged entry present when the
    // walk began and not cleared since. Entries are reached by index: nothing
    // reshapes the merged vector while the depth is above 0.
    template <class F>
    void ForEach(F&& fn) {
        BeginIteration();
        const size_t count = merged_.size();
        for (size_t i = 0; i < count; ++i) {
            E& entry = merged_[i];
            if (entry.listener == nullptr) continue;
            ListenerListDetail::g_currentListener.store(&entry, std::memory_order_relaxed);
            fn(entry.listener);
        }
        EndIteration();
    }

    // Destroys every entry, the pending ones first.
    void Clear() {
        ForgetCurrentEntry();
        pending_.clear();
        merged_.clear();
        dirty_ = false;
    }

    const std::vector<E>& Merged() const { return merged_; }
    const std::vector<E>& Pending() const { return pending_; }
    int32_t Depth() const { return depth_.load(std::memory_order_acquire); }
    bool IsDirty() const { return dirty_; }

private:
    // An entry about to move or go must not stay in the current-listener slot.
    void ForgetCurrentEntry() {
        if (merged_.empty()) return;
        const void* current = ListenerListDetail::g_currentListener.load(std::memory_order_relaxed);
        const std::less<const void*> before;
        const E* first = merged_.data();
        if (before(current, first) || !before(current, first + merged_.size())) return;
        ListenerListDetail::g_currentListener.compare_exchange_strong(current, nullptr, std::memory_order_relaxed);
    }

    std::vector<E> merged_;
    std::vector<E> pending_;
    std::atomic<int32_t> depth_{0};
    bool dirty_ = false;
};
