#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/utp3/SharedSocketList.h"
#include "net/utp3/Utp3Socket.h"

namespace {

using Utp3::SharedSocketList;
using Utp3::Socket;

std::shared_ptr<Socket> ListSocket(uint16_t id, bool listening = false) {
    auto s = std::make_shared<Socket>(Utp3::SocketConfig{}, Utp3::ContextConfig{}, Utp3::SockAddr(0x7f000001, 4000),
                                      id, nullptr, std::vector<uint16_t>{});
    if (listening) s->Listen();
    return s;
}

// Bounded wait for a condition another thread makes true.
template <class F>
bool ListWaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Utp3SharedSocketList, TwentyUsersAtATimeAndAFreedPlaceIsReused) {
    SharedSocketList list;
    std::vector<SharedSocketList::User*> users;
    for (int i = 0; i < SharedSocketList::kMaxUsers; ++i) users.push_back(list.AddUser());
    try {
        list.AddUser();
        FAIL() << "a 21st user was admitted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Too many users for this SharedSocketList instance");
    }
    // A detached reader's place is free again, so service threads can stop
    // and start again for the list's whole life.
    for (int round = 0; round < 3; ++round) {
        list.RemoveUser(users[7]);
        EXPECT_EQ(list.UsersInUse(), SharedSocketList::kMaxUsers - 1);
        SharedSocketList::User* again = list.AddUser();
        EXPECT_EQ(again, users[7]);
        EXPECT_NE(again->version.load(), list.Version()) << "a new user refreshes at once";
        EXPECT_THROW(list.AddUser(), std::runtime_error);
    }
    EXPECT_FALSE(list.TryAttach(3));
    list.Detach(users[3]);
    EXPECT_TRUE(list.TryAttach(3));
    EXPECT_FALSE(list.TryAttach(SharedSocketList::kMaxUsers));
}

TEST(Utp3SharedSocketList, ListenersFirstAndRemovalKeepsThatOrder) {
    SharedSocketList list;
    auto a = ListSocket(1), b = ListSocket(2), c = ListSocket(3);
    auto l1 = ListSocket(0, true), l2 = ListSocket(0, true);
    list.Add(a);
    list.Add(l1);
    list.Add(b);
    list.Add(l2);
    list.Add(c);
    auto order = [&] {
        std::vector<Socket*> v;
        for (const auto& s : list.Master()) v.push_back(s.get());
        return v;
    };
    EXPECT_EQ(order(), (std::vector<Socket*>{l2.get(), l1.get(), a.get(), b.get(), c.get()}));
    EXPECT_TRUE(list.Remove(a.get()));  // the last entry moves into the freed place
    EXPECT_EQ(order(), (std::vector<Socket*>{l2.get(), l1.get(), c.get(), b.get()}));
    EXPECT_TRUE(list.Remove(l2.get()));  // a listener's place is not given to a connection
    EXPECT_EQ(order(), (std::vector<Socket*>{l1.get(), c.get(), b.get()}));
    EXPECT_FALSE(list.Remove(a.get()));
    EXPECT_TRUE(list.NeedsPublish());
    list.Publish(nullptr);
    EXPECT_FALSE(list.NeedsPublish());
    EXPECT_EQ(list.RemovedSize(), 0u);
}

// A reader facing nothing but listening sockets sleeps in Refresh until a
// connection is published or the list stops.
TEST(Utp3SharedSocketList, ListenersOnlyMakeReadersWait) {
    enum class Release { Connection, Stop };
    for (Release how : {Release::Connection, Release::Stop}) {
        SCOPED_TRACE(how == Release::Connection ? "connection" : "stop");
        SharedSocketList list;
        auto listener = ListSocket(0, true);
        list.Add(listener);
        list.Publish(nullptr);
        SharedSocketList::User* user = list.AddUser();
        std::atomic<bool> returned{false};
        size_t seenSockets = 0;
        std::thread reader([&] {
            list.Refresh(user);
            seenSockets = user->sockets.size();
            returned = true;
        });
        // The reader records the version it saw before it sleeps.
        ASSERT_TRUE(ListWaitFor([&] { return user->version.load() == list.Version(); }));
        EXPECT_FALSE(returned.load());
        // Another listener changes nothing for it.
        auto listener2 = ListSocket(0, true);
        list.Add(listener2);
        list.Publish(nullptr);
        ASSERT_TRUE(ListWaitFor([&] { return user->version.load() == list.Version(); }));
        EXPECT_FALSE(returned.load());
        auto connection = ListSocket(9);
        if (how == Release::Connection) {
            list.Add(connection);
            list.Publish(nullptr);
        } else {
            list.Stop();
        }
        reader.join();
        EXPECT_TRUE(returned.load());
        EXPECT_EQ(seenSockets, how == Release::Connection ? 3u : 2u);
        EXPECT_EQ(list.NothingToServe(), how == Release::Stop);
    }
}

// A removed socket is released only when the slowest reader in use has moved
// to a list without it; a detached reader does not hold it up.
TEST(Utp3SharedSocketList, RemovedSocketLivesUntilSlowestReaderRefreshed) {
    SharedSocketList list;
    auto keep = ListSocket(1);
    auto gone = ListSocket(2);
    std::weak_ptr<Socket> goneWeak = gone;
    list.Add(keep);
    list.Add(gone);
    list.Publish(nullptr);
    SharedSocketList::User* fast = list.AddUser();
    SharedSocketList::User* slow = list.AddUser();
    SharedSocketList::User* detached = list.AddUser();
    list.RefreshIfChanged(fast);
    list.RefreshIfChanged(slow);
    list.RefreshIfChanged(detached);
    list.Detach(detached);
    ASSERT_EQ(slow->sockets.size(), 2u);

    list.Remove(gone.get());
    gone.reset();
    std::atomic<int> wakes{0};
    std::atomic<bool> published{false};
    std::thread owner([&] {
        list.Publish([&] { wakes.fetch_add(1); });
        published = true;
    });
    ASSERT_TRUE(ListWaitFor([&] { return wakes.load() >= 1; }));
    EXPECT_TRUE(list.RefreshIfChanged(fast));
    EXPECT_EQ(fast->sockets.size(), 1u);
    // The slow reader still works on its copy with the removed socket in it.
    ASSERT_TRUE(ListWaitFor([&] { return fast->version.load() == list.Version(); }));
    EXPECT_FALSE(goneWeak.expired());
    EXPECT_FALSE(published.load());
    EXPECT_EQ(slow->sockets[1]->ConnectionId(), 2);
    EXPECT_TRUE(list.RefreshIfChanged(slow));
    owner.join();
    EXPECT_TRUE(published.load());
    EXPECT_TRUE(goneWeak.expired());
    EXPECT_EQ(wakes.load(), 1) << "no reader lagged before the publication";
    EXPECT_FALSE(list.NeedsPublish());
}

// A reader that has not seen the current version holds up the next
// publication until the wake it is given makes it refresh.
TEST(Utp3SharedSocketList, LaggingReaderIsWokenBeforePublication) {
    SharedSocketList list;
    auto a = ListSocket(1);
    list.Add(a);
    SharedSocketList::User* user = list.AddUser();  // one version behind
    std::atomic<int> wakes{0};
    std::thread reader([&] {
        while (wakes.load() == 0) std::this_thread::yield();
        list.RefreshIfChanged(user);
    });
    list.Publish([&] { wakes.fetch_add(1); });
    reader.join();
    EXPECT_EQ(wakes.load(), 2);  // once for the lagging reader, once after publishing
    // The reader took the published list as it came out of its wait.
    EXPECT_FALSE(list.RefreshIfChanged(user));
    EXPECT_EQ(user->sockets.size(), 1u);
}

}  // namespace
