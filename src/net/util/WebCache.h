#pragma once
// The web UI's sessions: a browser names its session by an identifier, its
// long polls are parked on the session, and core events queued on it are
// handed to a parked poll by the service loop. A new session is a guest of its
// client address until the client presents the identifier again; then it is
// a full session.
//
// Threads: the session lists and each session's waiting polls belong to the
// service pool's network thread ("scm"): GetSession, AddWaitingRequest,
// DeliverEvents and DeliverSessionEvents run there, and SecondsTick (called
// by the core once a second) posts its work there. OnEvent may come from any
// thread; the event queue has its own mutex. Listener registration and the
// deletion of sessions run on the core thread in the order they were posted,
// so a session leaves the core's listeners before it is freed.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "events/SyncCoreListener.h"
#include "net/util/WebUIGuid.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"

namespace HttpServer {
class RequestHandler;
}

namespace WebCache {

// What the cache asks of the core. The core installs it at start-up and
// removes it after the service pool has stopped; without one (the network
// layer alone) tasks run on the caller's thread and there are no listeners.
class CoreSide {
public:
    virtual ~CoreSide() = default;
    // Any thread: queues the task for the core thread, also from the core
    // thread itself, so that tasks run in the order they were handed over.
    virtual void PostToCoreThread(std::function<void()> task) = 0;
    virtual void AddListener(SyncCoreListener* listener, const char* name) = 0;
    virtual void RemoveListener(SyncCoreListener* listener) = 0;
};
// Null removes it.
void SetCoreSide(CoreSide* side);

// Turns core events into a session's numbered page callbacks (OnEvent): the
// web UI library installs it. A listening session registers the relay made
// for it with the core instead of itself; without relays it registers itself
// and hears no callbacks. Core thread (the registration tasks).
class SessionRelays {
public:
    virtual ~SessionRelays() = default;
    virtual SyncCoreListener* Make(class WebUISession* session) = 0;
    // After the relay left the core's listeners.
    virtual void Drop(SyncCoreListener* relay) = 0;
};
// Null removes them; sessions listening then keep their relays until they stop.
void SetSessionRelays(SessionRelays* relays);

// Seconds since 1970, as sessions and tokens count them. Null restores the
// system clock (tests set their own before they use the cache).
using Clock = int64_t (*)();
void SetClock(Clock clock);
int64_t Now();

constexpr size_t kEventLimit = 25;
constexpr size_t kWaitingLimit = 5;
constexpr size_t kActiveLimit = 10;
constexpr size_t kGroupLimit = 10;
constexpr size_t kGuestLimit = 5;
constexpr int64_t kGuestLifetime = 600;
constexpr int64_t kSessionLifetime = 14 * 24 * 3600;
constexpr int64_t kGuestSweepInterval = 300;
constexpr int64_t kPollGrace = 30;
constexpr int64_t kTokenLifetime = 1801;

class WebUISession final : public SyncCoreListener {
public:
    struct Event {
        int id = 0;
        std::string value;  // the event's JSON
        bool deferred = false;
        int64_t time = 0;
    };

    WebUISession(const WebUIGuid& id, const SockAddr& address, int64_t now);
    // Core thread, or the network thread without a core side.
    virtual ~WebUISession();

    // Any thread: queues the event while the session listens (the 25 newest
    // are kept). Returns whether it listens.
    bool OnEvent(int id, const std::string& value, bool deferred);

    // Parks a long poll: 0, or SE_WU_CONNECTION_NOT_INITIALIZED while the
    // session is not yet a full session. A sixth parked poll makes the oldest
    // one answer "too many connections".
    int64_t AddWaitingRequest(std::shared_ptr<HttpServer::RequestHandler> handler);
    // Answers every parked poll with the queued events, oldest first.
    void DeliverEvents();

    // A token binds a page to this session: valid while the session keeps its
    // nonce, and for kTokenLifetime seconds after the nonce changed.
    std::string MakeToken();
    ByteVector BuildWithToken(std::string_view prefix, std::string_view suffix);
    bool CheckToken(std::string_view token);
    // The next token gets a new nonce.
    void DropNonce();

    const WebUIGuid& Id() const { return id_; }
    bool IsGuest() const { return guest_; }
    bool IsUnconfirmed() const { return unconfirmed_; }
    void ClearUnconfirmed() { unconfirmed_ = false; }
    bool IsListening() const { return listening_.load(std::memory_order_acquire); }
    bool IsExpired(int64_t now) const;
    size_t WaitingCount() const { return waiting_.size(); }
    size_t QueuedCount();
    void SetClient(const SockAddr& peer, const SockAddr& local, std::string_view userAgent);
    const SockAddr& PeerAddress() const { return peer_; }
    const std::string& UserAgent() const { return userAgent_; }

private:
    friend WebUISession* GetSession(WebUIGuid* id, bool create, const SockAddr* address);
    friend void RunSecondsWork();
    friend void ReleaseWaitingRequests();

    // Empties the queue and leaves the core listeners when no poll came for
    // kPollGrace seconds.
    void StopListeningIfIdle(int64_t now);

    uint8_t key_[20] = {};
    uint8_t nonce_[20] = {};
    bool hasKey_ = false;
    bool hasNonce_ = false;
    bool unconfirmed_ = true;
    bool guest_ = true;
    WebUIGuid id_;
    int64_t created_ = 0;
    int64_t lastUsed_ = 0;
    SockAddr peer_;
    SockAddr local_;
    std::string userAgent_;
    std::recursive_mutex queueLock_;
    std::deque<Event> events_;  // newest first
    std::deque<std::shared_ptr<HttpServer::RequestHandler>> waiting_;  // oldest first
    int64_t lastPoll_ = 0;
    std::atomic<bool> listening_{false};
    // Core thread: what this session registered with the core, and the
    // relays that made it (null: the session itself).
    SyncCoreListener* registered_ = nullptr;
    SessionRelays* relays_ = nullptr;

    // Core thread.
    void Register(CoreSide* core);
    void Unregister(CoreSide* core);
};

// Finds the session the identifier names (a guest presented again becomes a
// full session) or, with create and an address, makes a new guest whose
// identifier is written into *id. Null when there is none. Network thread;
// the pointer is good for the rest of the current network-thread task.
WebUISession* GetSession(WebUIGuid* id, bool create, const SockAddr* address);

// Every listening full session delivers its events; the service loop calls
// it on each pass.
void DeliverSessionEvents();

// Core thread, once a second: posts RunSecondsWork to the network thread.
void SecondsTick();
// The per-second work itself (network thread).
void RunSecondsWork();

// Lets every parked long poll go unanswered, closing its connection with
// its handler; the server calls it when it stops (network thread).
void ReleaseWaitingRequests();

// Counts for tests and status: full sessions, guest groups, guests.
size_t ActiveCount();
size_t GroupCount();
size_t GuestCount();
// Drops every session (network thread); used when the server stops for good
// and by tests.
void Clear();

}  // namespace WebCache
