#pragma once
// A short queue of local API events and the subscribers waiting for events
// newer than the last one they saw. Processing hands every subscriber what it
// has not seen yet and keeps it subscribed; a subscriber that fell behind the
// queue is told it missed events.
//
// Threads: every operation takes the dispatcher's (recursive) mutex for its
// whole run, so any thread may push, subscribe or unsubscribe; Process runs
// on the core thread and calls the subscribers after releasing the mutex.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/SyncMessageThread.h"
#include "core/events/SyncCoreListener.h"
#include "util/bencode/bencoding.h"

namespace SyncApiEvents {

struct ApiEvent {
    ApiEvent(int id_, BencodedDict data_) : id(id_), data(std::move(data_)) {}
    virtual ~ApiEvent() = default;
    int id;
    BencodedDict data;
};

// Receives the events of one subscription.
class EventSubscriber {
public:
    virtual ~EventSubscriber() = default;
    // The queued events newer than the subscription's last seen id, oldest
    // first (never empty). missed: events after that id were dropped from the
    // queue before the subscriber saw them.
    virtual void OnApiEvents(const std::vector<std::shared_ptr<const ApiEvent>>& events, bool missed) = 0;
};

class EventDispatcher final : public SyncCoreListener {
public:
    // Ids run from 0 to kIdModulus - 1 and wrap.
    static constexpr int kIdModulus = 2147483647;
    static constexpr size_t kMaxEvents = 20;

    // The last id starts at a random value.
    EventDispatcher();
    // The last id starts at lastId (taken modulo kIdModulus).
    explicit EventDispatcher(int lastId);
    virtual ~EventDispatcher();
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    // sinceId -1: from the current last id. The first subscription registers
    // the dispatcher with the core's listeners as "apiv2".
    void Subscribe(std::shared_ptr<EventSubscriber> subscriber, BencEntity params, int sinceId);
    // Removes every subscription of the subscriber.
    void Unsubscribe(const EventSubscriber* subscriber);
    // Appends an event with the next id; the oldest go beyond kMaxEvents.
    std::shared_ptr<const ApiEvent> Push(const BencodedDict& data);
    // Core thread: hands each subscriber its unseen events.
    void Process();

    int GetLastId() const;
    size_t GetSubscriptionCount() const;
    bool IsRegistered() const;
    // The queued events, oldest first.
    std::vector<std::shared_ptr<const ApiEvent>> GetEvents() const;

private:
    struct Subscription {
        std::shared_ptr<EventSubscriber> subscriber;
        BencEntity params;
        int lastSeenId;
    };

    mutable std::recursive_mutex mutex_;
    int lastId_;
    std::vector<Subscription> subscriptions_;
    std::deque<std::shared_ptr<const ApiEvent>> events_;
    bool registered_ = false;
};

// Runs a dispatcher's Process on the core thread; nothing once it is gone.
class SyncProcessApiEventsMessage : public SyncThreadMessage {
public:
    explicit SyncProcessApiEventsMessage(std::weak_ptr<EventDispatcher> dispatcher)
        : dispatcher_(std::move(dispatcher)) {}
    void Process() override;

private:
    std::weak_ptr<EventDispatcher> dispatcher_;
};

}  // namespace SyncApiEvents
