// The local API's event queue: ids, the bounded queue, subscriptions, and
// what processing hands each subscriber.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/ApiEventQueue.h"
#include "core/FileSync.h"

namespace {

using SyncApiEvents::ApiEvent;
using SyncApiEvents::EventDispatcher;

// What one subscriber was handed: "+id,id" per call, "!" first when it missed events.
class ApiEventRecorder final : public SyncApiEvents::EventSubscriber {
public:
    void OnApiEvents(const std::vector<std::shared_ptr<const ApiEvent>>& events, bool missed) override {
        std::string text = missed ? "!" : "+";
        for (size_t i = 0; i < events.size(); ++i) {
            if (i) text += ",";
            // Each id is followed directly by the event's "k" text, so events 12 with "b" and 13
            // with "c" give "+12b,13c".
            text += std::to_string(events[i]->id) + events[i]->data.GetStringCopy("k");
        }
        calls.push_back(text);
    }
    // One text per call, so an empty vector means the subscriber was never called.
    std::vector<std::string> calls;
};

BencodedDict ApiEventData(const std::string& value) {
    BencodedDict data;
    data.InsertCString("k", value.c_str());
    return data;
}

// Ids in queue order, the oldest first.
std::vector<int> ApiEventIds(const EventDispatcher& dispatcher) {
    std::vector<int> ids;
    for (const auto& event : dispatcher.GetEvents()) ids.push_back(event->id);
    return ids;
}

// The callback cannot end the walk, so it goes through all listeners. The pointer is only compared
// and never dereferenced, which allows asking about an object that is already destroyed.
bool ApiEventListenerListed(const SyncCoreListener* listener) {
    bool found = false;
    ForEachCoreListener([&](SyncCoreListener* l) {
        if (l == listener) found = true;
    });
    return found;
}

// The constructor takes the last id used, so a start of 100 makes the first event 101. Twenty-five
// pushes give 101 to 125, of which 106 to 125 remain; event 106 was pushed with i = 5, hence the
// "5" at the front.
TEST(ApiEventQueue, IdsAreConsecutiveAndTheQueueKeepsTheLastTwenty) {
    EventDispatcher dispatcher(100);
    for (int i = 0; i < 25; ++i) {
        const auto event = dispatcher.Push(ApiEventData(std::to_string(i)));
        EXPECT_EQ(event->id, 101 + i);
    }
    std::vector<int> expected;
    for (int id = 106; id <= 125; ++id) expected.push_back(id);
    EXPECT_EQ(ApiEventIds(dispatcher), expected);
    EXPECT_EQ(dispatcher.GetEvents().front()->data.GetStringCopy("k"), "5");
    EXPECT_EQ(dispatcher.GetLastId(), 125);
}

// Ids run from 0 to 2147483646 and then begin again at 0. A start of 2147483645 therefore yields
// 2147483646, 0, 1.
TEST(ApiEventQueue, IdsWrapBeforeTheModulus) {
    struct Case {
        int start;
        std::vector<int> ids;
    };
    const Case cases[] = {
        {2147483645, {2147483646, 0, 1}},
        {2147483646, {0, 1, 2}},
        {-1, {0, 1, 2}},  // taken modulo: the same start as 2147483646
    };
    for (const Case& c : cases) {
        EventDispatcher dispatcher(c.start);
        for (int i = 0; i < 3; ++i) dispatcher.Push(BencodedDict());
        EXPECT_EQ(ApiEventIds(dispatcher), c.ids) << c.start;
    }
    // A random start is below the modulus as well.
    EventDispatcher random;
    EXPECT_GE(random.GetLastId(), 0);
    EXPECT_LT(random.GetLastId(), EventDispatcher::kIdModulus);
}

// The last argument of Subscribe is the last id the subscriber has seen, with -1 standing for the
// newest id at that moment. Events after it are handed over in one call, and the subscription then
// moves on to the newest. A gap between that id and the oldest queued event is reported as missed.
TEST(ApiEventQueue, ProcessingHandsEachSubscriberWhatItHasNotSeenAndKeepsIt) {
    EventDispatcher dispatcher(10);
    auto current = std::make_shared<ApiEventRecorder>();
    auto early = std::make_shared<ApiEventRecorder>();
    auto behind = std::make_shared<ApiEventRecorder>();
    dispatcher.Push(ApiEventData("a"));                   // 11
    dispatcher.Subscribe(current, BencodedDict(), -1);    // seen 11
    dispatcher.Subscribe(early, BencodedDict(), 10);      // seen 10: all queued are new
    dispatcher.Subscribe(behind, BencodedDict(), 5);      // 6 to 10 never reach it
    dispatcher.Process();
    // It had seen event 11 when it subscribed, so processing does not call it at all, not even
    // with an empty list.
    EXPECT_EQ(current->calls, std::vector<std::string>{});
    EXPECT_EQ(early->calls, std::vector<std::string>{"+11a"});
    EXPECT_EQ(behind->calls, std::vector<std::string>{"!11a"});

    dispatcher.Push(ApiEventData("b"));  // 12
    dispatcher.Push(ApiEventData("c"));  // 13
    dispatcher.Process();
    // The three began at different ids, but after one round they are level and receive the same
    // events.
    for (const auto* recorder : {current.get(), early.get(), behind.get()})
        EXPECT_EQ(recorder->calls.back(), "+12b,13c");
    EXPECT_EQ(dispatcher.GetSubscriptionCount(), 3u);

    // Nothing new: nobody is called, nobody dropped.
    dispatcher.Process();
    EXPECT_EQ(current->calls.size(), 1u);
    EXPECT_EQ(dispatcher.GetSubscriptionCount(), 3u);

    // Twenty-one events while it waits: the oldest unseen one fell out.
    for (int i = 0; i < 21; ++i) dispatcher.Push(ApiEventData(""));
    dispatcher.Process();
    EXPECT_EQ(current->calls.back().substr(0, 4), "!15,");
    EXPECT_EQ(dispatcher.GetSubscriptionCount(), 3u);
}

// The new ids are 2147483646 and 0. The smaller number is the later event, so comparing ids by
// size alone would lose it or hand it over out of order.
TEST(ApiEventQueue, UnseenEventsAcrossTheWrap) {
    EventDispatcher dispatcher(2147483645);
    auto subscriber = std::make_shared<ApiEventRecorder>();
    dispatcher.Subscribe(subscriber, BencodedDict(), -1);
    dispatcher.Push(ApiEventData("x"));
    dispatcher.Push(ApiEventData("y"));
    dispatcher.Process();
    EXPECT_EQ(subscriber->calls, std::vector<std::string>{"+2147483646x,0y"});
    dispatcher.Push(ApiEventData("z"));
    dispatcher.Process();
    EXPECT_EQ(subscriber->calls.back(), "+1z");
}

// Subscribing the same object twice makes two subscriptions, which is why the count is 3 for two
// recorders. One Unsubscribe removes both and leaves the other subscriber in place.
TEST(ApiEventQueue, UnsubscribeRemovesEverySubscriptionOfTheSubscriber) {
    EventDispatcher dispatcher(0);
    auto twice = std::make_shared<ApiEventRecorder>();
    auto other = std::make_shared<ApiEventRecorder>();
    dispatcher.Subscribe(twice, BencodedDict(), -1);
    dispatcher.Subscribe(other, BencodedDict(), -1);
    dispatcher.Subscribe(twice, BencodedDict(), -1);
    EXPECT_EQ(dispatcher.GetSubscriptionCount(), 3u);
    dispatcher.Unsubscribe(twice.get());
    EXPECT_EQ(dispatcher.GetSubscriptionCount(), 1u);
    dispatcher.Push(ApiEventData("q"));
    dispatcher.Process();
    EXPECT_TRUE(twice->calls.empty());
    EXPECT_EQ(other->calls, std::vector<std::string>{"+1q"});
}

// Unsubscribes itself when handed events.
class ApiEventLeaver final : public SyncApiEvents::EventSubscriber {
public:
    // Keeps a reference, so the dispatcher has to outlive this subscriber.
    explicit ApiEventLeaver(EventDispatcher& dispatcher) : dispatcher_(dispatcher) {}
    void OnApiEvents(const std::vector<std::shared_ptr<const ApiEvent>>& events, bool) override {
        received += events.size();
        dispatcher_.Unsubscribe(this);
    }
    size_t received = 0;

private:
    EventDispatcher& dispatcher_;
};

// The leaver is subscribed ahead of the recorder and removes itself while processing is under way.
// The recorder must still get its event, so the processing step has to cope with the subscription
// list shrinking under it.
TEST(ApiEventQueue, SubscriberMayLeaveWhileBeingHandedEvents) {
    EventDispatcher dispatcher(0);
    auto leaver = std::make_shared<ApiEventLeaver>(dispatcher);
    auto stays = std::make_shared<ApiEventRecorder>();
    dispatcher.Subscribe(leaver, BencodedDict(), -1);
    dispatcher.Subscribe(stays, BencodedDict(), -1);
    dispatcher.Push(ApiEventData("a"));
    dispatcher.Process();
    EXPECT_EQ(leaver->received, 1u);
    EXPECT_EQ(stays->calls, std::vector<std::string>{"+1a"});
    EXPECT_EQ(dispatcher.GetSubscriptionCount(), 1u);
}

TEST(ApiEventQueue, FirstSubscriptionJoinsTheCoreListenersUntilTheDispatcherGoes) {
    // Remembers where the dispatcher was, to look for it among the listeners after it is gone.
    const SyncCoreListener* address = nullptr;
    {
        // Held by a shared pointer because the processing message refers to it through a weak one.
        auto dispatcher = std::make_shared<EventDispatcher>(0);
        address = dispatcher.get();
        EXPECT_FALSE(dispatcher->IsRegistered());
        EXPECT_FALSE(ApiEventListenerListed(address));
        // Creating the dispatcher does not list it; subscribing does.
        dispatcher->Subscribe(std::make_shared<ApiEventRecorder>(), BencodedDict(), -1);
        dispatcher->Subscribe(std::make_shared<ApiEventRecorder>(), BencodedDict(), -1);
        EXPECT_TRUE(dispatcher->IsRegistered());
        EXPECT_TRUE(ApiEventListenerListed(address));

        // The core thread's message runs the processing step while the dispatcher lives.
        auto subscriber = std::make_shared<ApiEventRecorder>();
        dispatcher->Subscribe(subscriber, BencodedDict(), -1);
        dispatcher->Push(ApiEventData("m"));
        SyncApiEvents::SyncProcessApiEventsMessage message(dispatcher);
        message.Process();
        EXPECT_EQ(subscriber->calls, std::vector<std::string>{"+1m"});
        // After the reset this weak pointer has expired, so the late message finds no dispatcher
        // to process.
        std::weak_ptr<EventDispatcher> weak = dispatcher;
        dispatcher.reset();
        SyncApiEvents::SyncProcessApiEventsMessage late(weak);
        late.Process();  // nothing: the dispatcher is gone
    }
    // An entry left behind would be a dangling pointer that the next walk over the core listeners
    // follows.
    EXPECT_FALSE(ApiEventListenerListed(address));
}

}  // namespace
