// The local API's event queue and its subscribers.

#include "api/ApiEventQueue.h"

#include <algorithm>
#include <utility>

#include "core/FileSync.h"
#include "util/time/MonotonicClock.h"

namespace SyncApiEvents {

namespace {

int ApiEventRandomStart() {
    uint32_t value = 0;
    // A short read leaves a fixed start, which only makes ids guessable; the
    // ids are no secret.
    ReadRandomBytes(&value, sizeof value);
    return static_cast<int>(value % static_cast<uint32_t>(EventDispatcher::kIdModulus));
}

int ApiEventNextId(int id) { return static_cast<int>((static_cast<int64_t>(id) + 1) % EventDispatcher::kIdModulus); }

}  // namespace

EventDispatcher::EventDispatcher() : EventDispatcher(ApiEventRandomStart()) {}

EventDispatcher::EventDispatcher(int lastId)
    : lastId_(static_cast<int>(((static_cast<int64_t>(lastId) % kIdModulus) + kIdModulus) % kIdModulus)) {}

EventDispatcher::~EventDispatcher() {
    // The core's list must not keep a listener that is gone.
    if (registered_) SyncManager::RemoveListener(this);
}

void EventDispatcher::Subscribe(std::shared_ptr<EventSubscriber> subscriber, BencEntity params, int sinceId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    subscriptions_.push_back(Subscription{std::move(subscriber), std::move(params), sinceId == -1 ? lastId_ : sinceId});
    if (!registered_) {
        SyncManager::AddListener(CoreListener{this, "apiv2"});
        registered_ = true;
    }
}

void EventDispatcher::Unsubscribe(const EventSubscriber* subscriber) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::erase_if(subscriptions_, [subscriber](const Subscription& s) { return s.subscriber.get() == subscriber; });
}

std::shared_ptr<const ApiEvent> EventDispatcher::Push(const BencodedDict& data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    lastId_ = ApiEventNextId(lastId_);
    auto event = std::make_shared<const ApiEvent>(lastId_, data);
    events_.push_back(event);
    while (events_.size() > kMaxEvents) events_.pop_front();
    return event;
}

void EventDispatcher::Process() {
    struct Delivery {
        std::shared_ptr<EventSubscriber> subscriber;
        std::vector<std::shared_ptr<const ApiEvent>> events;
        bool missed;
    };
    std::vector<Delivery> deliveries;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (events_.empty()) return;
        for (Subscription& s : subscriptions_) {
            // Ids in the queue are consecutive (modulo the wrap): the last
            // seen id is either one of them, the one just before the
            // oldest, or it fell out of the queue.
            size_t first = 0;
            bool missed = false;
            if (s.lastSeenId == events_.back()->id) continue;  // nothing new
            auto seen = std::find_if(events_.begin(), events_.end(),
                                     [&](const std::shared_ptr<const ApiEvent>& e) { return e->id == s.lastSeenId; });
            if (seen != events_.end()) {
                first = static_cast<size_t>(seen - events_.begin()) + 1;
            } else if (ApiEventNextId(s.lastSeenId) != events_.front()->id) {
                missed = true;
            }
            Delivery d{s.subscriber, {events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end()}, missed};
            s.lastSeenId = events_.back()->id;
            deliveries.push_back(std::move(d));
        }
    }
    // Outside the mutex: a subscriber may subscribe or unsubscribe from here.
    for (const Delivery& d : deliveries) d.subscriber->OnApiEvents(d.events, d.missed);
}

int EventDispatcher::GetLastId() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return lastId_;
}

size_t EventDispatcher::GetSubscriptionCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return subscriptions_.size();
}

bool EventDispatcher::IsRegistered() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return registered_;
}

std::vector<std::shared_ptr<const ApiEvent>> EventDispatcher::GetEvents() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return {events_.begin(), events_.end()};
}

void SyncProcessApiEventsMessage::Process() {
    if (std::shared_ptr<EventDispatcher> dispatcher = dispatcher_.lock()) dispatcher->Process();
}

}  // namespace SyncApiEvents
