/*
 * Carries the owner's socket list to the workers: Add and Remove edit master_, then Publish copies
 * its raw pointers into snapshot_ and raises version_ by one. Workers compare that number with the
 * one in their slot and copy the snapshot under mutex_ when it differs. The slot's number also
 * serves as an acknowledgement that Publish polls without a time limit, so an attached user must
 * keep refreshing or detach.
 */
#include "net/utp3/SharedSocketList.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "net/utp3/Utp3Socket.h"

namespace Utp3 {

namespace {

bool IsListening(const Socket* s) { return s->IsListening(); }

// Sleep steps of the back-off, an S-curve from about 133 to 19852.
struct BackOffTable {
    uint32_t v[100];
    BackOffTable() {
        for (int i = 0; i < 100; ++i) v[i] = static_cast<uint32_t>(20000.0 / (1.0 + std::exp(-(i - 50) / 10.0)));
    }
};

}  // namespace

SharedSocketList::SharedSocketList() { snapshot_.reserve(128); }

SharedSocketList::~SharedSocketList() = default;

std::shared_ptr<Socket> SharedSocketList::Add(const std::shared_ptr<Socket>& socket) {
    if (IsListening(socket.get()))
        master_.insert(master_.begin(), socket);
    else
        master_.push_back(socket);
    dirty_ = true;
    return socket;
}

// Ownership moves to removed_, as workers may still hold the raw pointer. With L listening, taking
// a from [L, a, b, c] leaves [L, c, b]; taking L1 from [L1, L2, a] shifts the rest to [L2, a].
bool SharedSocketList::Remove(const Socket* socket) {
    auto it = std::find_if(master_.begin(), master_.end(), [socket](const auto& p) { return p.get() == socket; });
    if (it == master_.end()) return false;
    removed_.push_back(std::move(*it));
    // The moved-in last entry keeps listening sockets at the front only as
    // long as the freed place was not among them; restore that order.
    if (IsListening(removed_.back().get())) {
        master_.erase(it);
    } else {
        *it = std::move(master_.back());
        master_.pop_back();
    }
    return true;
}

void SharedSocketList::BackOffUntil(const std::function<bool()>& done) {
    static const BackOffTable table;
    uint64_t n = 0;
    while (!done()) {
        // n = 0, 1, 2 give k = 0, 3, 6 and n = 30 gives 99; from n = 31 on both stay put. The
        // sleeps thus grow from about 1.7 ms to 99 ms.
        const uint64_t k = n * 33333 <= 999999 ? n * 33333 / 10000 : 99;
        if (n * 33333 <= 999999) ++n;
        const auto us = 1000 + table.v[k] * 49500ULL / 10000;
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
}

void SharedSocketList::Publish(const std::function<void()>& wake) {
    const uint64_t v = Version();
    if (!AllUsersSeen(v)) {
        if (wake) wake();
        BackOffUntil([&] { return AllUsersSeen(v); });
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot_.clear();
        for (const auto& p : master_) snapshot_.push_back(p.get());
        version_.store(v + 1, std::memory_order_release);
    }
    cond_.notify_all();
    if (wake) wake();
    if (!removed_.empty()) {
        // Worker copies may still point at removed sockets until each slot in use reports v + 1;
        // clearing earlier would leave them dangling.
        BackOffUntil([&] { return AllUsersSeen(v + 1); });
        removed_.clear();
    }
    dirty_ = false;
}

void SharedSocketList::Read(Reader& reader) {
    const uint64_t v = Version();
    if (reader.version == v) return;
    std::lock_guard<std::mutex> lock(mutex_);
    reader.sockets = snapshot_;
    reader.version = version_.load(std::memory_order_relaxed);
}

void SharedSocketList::Claim(User* user) {
    user->list.store(this, std::memory_order_relaxed);
    user->sockets.clear();
    // One below the current number counts as unseen, so the first refresh copies the snapshot.
    user->version.store(Version() - 1, std::memory_order_release);
    const int slot = static_cast<int>(user - users_);
    int highest = highestSlot_.load();
    // A failed exchange reloads highest, so the loop ends once this slot or a higher one is
    // recorded.
    while (slot > highest && !highestSlot_.compare_exchange_weak(highest, slot)) {
    }
}

SharedSocketList::User* SharedSocketList::AddUser() {
    // A detached slot is free again: the limit is on users at a time.
    for (User& u : users_) {
        uint8_t expected = 0;
        if (u.inUse.compare_exchange_strong(expected, 1)) {
            Claim(&u);
            return &u;
        }
    }
    throw std::runtime_error("Too many users for this SharedSocketList instance");
}

bool SharedSocketList::TryAttach(int slot) {
    if (slot < 0 || slot >= kMaxUsers) return false;
    uint8_t expected = 0;
    if (!users_[slot].inUse.compare_exchange_strong(expected, 1)) return false;
    Claim(&users_[slot]);
    return true;
}

// A detached slot no longer delays Publish, so the caller must not use the pointers in its copy
// after this.
void SharedSocketList::Detach(User* user) {
    if (!user) return;
    user->list.store(nullptr, std::memory_order_relaxed);
    user->inUse.store(0, std::memory_order_release);
}

// Listening sockets come first, so a listening last entry means there are no others. Takes no lock
// itself; Refresh holds mutex_ around it.
bool SharedSocketList::NothingToServe() const {
    return snapshot_.empty() || IsListening(snapshot_.back());
}

bool SharedSocketList::Refresh(User* user, uint64_t v) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A publication between the caller's read and the lock must not be
    // recorded as seen with the older number.
    v = version_.load(std::memory_order_relaxed);
    while (NothingToServe() && !Stopped()) {
        // Recorded before the wait, so an idle worker doesn't hold up Publish; its old copy is
        // replaced before Refresh returns.
        user->version.store(v, std::memory_order_release);
        cond_.wait(lock);
        v = version_.load(std::memory_order_relaxed);
    }
    user->sockets = snapshot_;
    user->version.store(v, std::memory_order_release);
    return true;
}

bool SharedSocketList::RefreshIfChanged(User* user) {
    const uint64_t v = Version();
    if (user->version.load(std::memory_order_relaxed) == v) return false;
    return Refresh(user, v);
}

bool SharedSocketList::TakeIfChanged(User* user) {
    const uint64_t v = Version();
    if (user->version.load(std::memory_order_relaxed) == v) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    user->sockets = snapshot_;
    user->version.store(version_.load(std::memory_order_relaxed), std::memory_order_release);
    return true;
}

void SharedSocketList::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under mutex_ so that it can't fall between a waiter's test of Stopped() and its
        // wait, which would lose the wake-up.
        stopped_.store(true, std::memory_order_release);
    }
    cond_.notify_all();
}

bool SharedSocketList::AllUsersSeen(uint64_t v) const {
    const int highest = highestSlot_.load();
    for (int i = 0; i <= highest; ++i) {
        const User& u = users_[i];
        if (u.inUse.load(std::memory_order_acquire) && u.version.load(std::memory_order_acquire) != v) return false;
    }
    return true;
}

int SharedSocketList::UsersInUse() const {
    int n = 0;
    for (const User& u : users_) n += u.inUse.load() ? 1 : 0;
    return n;
}

}  // namespace Utp3
