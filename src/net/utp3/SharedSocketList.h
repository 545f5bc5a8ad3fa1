#pragma once
// The uTP3 context's list of sockets, shared with the worker threads.
//
// Threads: the owner (the context's service pass on the UDP pool's network
// thread) alone calls Add, Remove, Publish and Read; it alone touches the
// master list, the removed list and the dirty flag. Workers are users: each
// holds a slot and calls Refresh (or Copy) when Version() differs from the
// version its slot has seen, then works on its own copy without locks. The
// snapshot and the version change only under the mutex. A removed socket is
// released only once every slot in use has seen a publication without it.
// Slots are claimed and released by compare-and-set of their in-use flag.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Utp3 {

class Socket;

class SharedSocketList {
public:
    static constexpr int kMaxUsers = 20;

    struct User {
        std::vector<Socket*> sockets;  // the user's own copy
        std::atomic<uint64_t> version{0};
        std::atomic<SharedSocketList*> list{nullptr};
        std::atomic<uint8_t> inUse{0};
    };

    // The owner's own view: no slot, so it never holds up a publication that
    // the owner itself makes.
    struct Reader {
        std::vector<Socket*> sockets;
        uint64_t version = ~uint64_t(0);
    };

    SharedSocketList();
    ~SharedSocketList();
    SharedSocketList(const SharedSocketList&) = delete;
    SharedSocketList& operator=(const SharedSocketList&) = delete;

    // Owner thread.
    std::shared_ptr<Socket> Add(const std::shared_ptr<Socket>& socket);
    // False when the socket is not listed.
    bool Remove(const Socket* socket);
    void Publish(const std::function<void()>& wake);
    bool NeedsPublish() const { return dirty_ || !removed_.empty(); }
    // Copies the published pointers into the reader when the version moved.
    void Read(Reader& reader);
    size_t MasterSize() const { return master_.size(); }
    // Every listed socket, published or not yet.
    const std::vector<std::shared_ptr<Socket>>& Master() const { return master_; }
    size_t RemovedSize() const { return removed_.size(); }

    // Any thread. Throws std::runtime_error when all slots are in use.
    User* AddUser();
    bool TryAttach(int slot);
    User* Slot(int slot) { return &users_[slot]; }
    void Detach(User* user);
    void RemoveUser(User* user) { Detach(user); }

    // User thread: waits while there is nothing but listening sockets to
    // serve and the list is not stopped, then copies the snapshot.
    bool Refresh(User* user, uint64_t version);
    bool Refresh(User* user) { return Refresh(user, Version()); }
    // Refresh when the version moved; answers whether the copy changed.
    bool RefreshIfChanged(User* user);
    // User thread: copies a changed snapshot without waiting.
    bool TakeIfChanged(User* user);

    void Stop();
    bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }
    bool AllUsersSeen(uint64_t version) const;
    bool NothingToServe() const;
    int UsersInUse() const;

private:
    // Sleeps along an S-curve until done() holds; n counts the sleeps.
    static void BackOffUntil(const std::function<bool()>& done);
    void Claim(User* user);

    std::vector<std::shared_ptr<Socket>> master_;
    std::vector<Socket*> snapshot_;
    std::vector<std::shared_ptr<Socket>> removed_;
    bool dirty_ = false;
    std::atomic<uint64_t> version_{1};
    std::atomic<int> highestSlot_{-1};
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::atomic<bool> stopped_{false};
    User users_[kMaxUsers];
};

using SocketListUser = SharedSocketList::User;

}  // namespace Utp3
