/*
 * Runs NetPoll against real descriptors: targets sit on local socket pairs, and wake-ups arrive as
 * a byte on a descriptor of the poll itself. A round is Wait, which fills in revents, and then
 * Dispatch, which calls the ready targets; Compact closes the gaps that unregistered targets
 * leave. For failures a replacement poll function is passed to the constructor. Tests unregister
 * their targets before the poll goes away, because its destructor stops the process over any that
 * are left.
 */
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/LineCapture.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "net/NetPoll.h"

namespace {

// Long enough never to pass while the loop works; a wait that should return
// at once and does not shows up as a failed check, not as a slow pass.
constexpr int kPollNeverMs = 10000;

// Counts the unread bytes without taking them, so a later wait still sees them. The start value of
// -1 keeps a failed ioctl from passing as a count of 0 or 1.
int PollPendingBytes(int fd) {
    int bytes = -1;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &bytes), 0);
    return bytes;
}

// A target over one end of a local socket pair.
class PollTestTarget : public NetPollTarget {
public:
    PollTestTarget() {
        int fds[2];
        // SOCK_NONBLOCK is what ends the read loop in OnPollEvents; on a blocking socket, recv
        // would hang once the data was used up.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        own = fds[0];
        peer = fds[1];
    }
    ~PollTestTarget() {
        ::close(own);
        ::close(peer);
    }
    // Empties the socket before running the hook. poll() reports a descriptor for as long as data
    // is waiting, so a leftover byte would make this target ready again in the next round.
    void OnPollEvents() override {
        ++events;
        char byte;
        while (::recv(own, &byte, 1, 0) > 0) {
        }
        if (onEvent) onEvent();
    }
    // Called at registration and again whenever the entry moves. An fd of -1 marks a fresh entry,
    // and just then are the descriptor and events filled in; a moved entry brings them along. With
    // fillIn off the entry stays free.
    void SetPollEntry(pollfd* at) override {
        entry = at;
        ++entryCalls;
        if (entry != nullptr && entry->fd == -1 && fillIn) {
            entry->fd = own;
            entry->events = POLLIN;
        }
    }
    // The entry stays in the table until Compact, so its fd is set to -1, which poll() skips.
    void ClearPollEntry() override {
        ++removedCalls;
        if (entry != nullptr) entry->fd = -1;
        entry = nullptr;
    }
    // Writes to the far end, which makes own readable. MSG_NOSIGNAL turns a broken pair into a
    // failed check instead of a SIGPIPE.
    void Poke() const { EXPECT_EQ(::send(peer, "x", 1, MSG_NOSIGNAL), 1); }

    int own = -1;
    int peer = -1;
    bool fillIn = true;
    pollfd* entry = nullptr;
    int events = 0;
    int entryCalls = 0;
    int removedCalls = 0;
    std::function<void()> onEvent;
};

TEST(NetPollTest, WakesFromManyThreadsWriteOneByte) {
    NetPoll poll(false);
    ASSERT_EQ(poll.table().size(), 1u);
    // Without external mode, slot 0 is the poll's own wake entry. It has no target, so registered
    // targets start at slot 1.
    const int wakeFd = poll.table()[0].fd;
    ASSERT_GT(wakeFd, 0);
    EXPECT_EQ(poll.targets()[0], nullptr);

    poll.Wait(0);
    EXPECT_EQ(poll.table()[0].revents, 0);

    std::vector<std::thread> wakers;
    for (int i = 0; i < 3; ++i) wakers.emplace_back([&poll] { poll.Wake(); });
    for (std::thread& waker : wakers) waker.join();
    // The waker that raises the counter from 0 writes the byte; the other two merely count. Three
    // wakes therefore leave one byte and a count of 3.
    EXPECT_EQ(PollPendingBytes(wakeFd), 1);

    poll.Wait(kPollNeverMs);
    EXPECT_NE(poll.table()[0].revents & POLLIN, 0);
    // The wakers are joined, so no wake can fall between this reset and the draining of the byte.
    EXPECT_EQ(poll.ResetWakeups(), 3u);
    poll.Dispatch();
    EXPECT_EQ(poll.table()[0].revents, 0);
    EXPECT_EQ(PollPendingBytes(wakeFd), 0);

    // After the reset the next waker writes again.
    poll.Wake();
    // WaitExternal takes the byte and the count together, so nothing is left pending after it.
    EXPECT_TRUE(poll.WaitExternal(kPollNeverMs));
    EXPECT_EQ(PollPendingBytes(wakeFd), 0);
    EXPECT_EQ(poll.pendingWakeups(), 0u);
}

// A waker that never stops: every wait returns, by the byte of the first
// wake after each take. A wake that landed between a reset and the drain
// would leave the counter raised with no byte, and the loop would sleep its
// whole time-out through all later wakes.
TEST(NetPollTest, WakeDuringTheTakeIsNeverLost) {
    NetPoll poll(false);
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop.load(std::memory_order_acquire)) poll.Wake();
    });
    for (int pass = 0; pass < 5000; ++pass) {
        poll.Wait(kPollNeverMs);
        // Read before the take, so that it tells what this wait saw. With a lost wake, Wait would
        // run out its 10 seconds and leave revents at 0.
        const bool woken = poll.table()[0].revents != 0;
        poll.TakeWakeups();
        if (!woken) {
            // Leaves the loop instead of asserting: a return from here would destroy a thread that
            // is still joinable, which ends the process.
            ADD_FAILURE() << "no wake-up byte in pass " << pass;
            break;
        }
    }
    stop.store(true, std::memory_order_release);
    waker.join();
}

TEST(NetPollTest, ExternalModeWakesThroughItsOwnEntry) {
    NetPoll poll(true);
    // In external mode the wake entry is kept outside the table, so the first target gets slot 0.
    EXPECT_TRUE(poll.table().empty());
    const int externalFd = poll.externalEntry().fd;
    ASSERT_GE(externalFd, 0);
    EXPECT_EQ(poll.externalEntry().events, POLLIN);

    poll.Wake();
    poll.Wake();
    EXPECT_EQ(PollPendingBytes(externalFd), 1);
    EXPECT_TRUE(poll.WaitExternal(kPollNeverMs));
    EXPECT_EQ(PollPendingBytes(externalFd), 0);
    // The two wakes were taken by one call, so a second look with no time-out finds nothing.
    EXPECT_FALSE(poll.WaitExternal(0));

    // A new entry is free until its target fills it in: never standard input.
    PollTestTarget target;
    target.fillIn = false;
    poll.Register(&target);
    ASSERT_EQ(poll.table().size(), 1u);
    EXPECT_EQ(poll.table()[0].fd, -1);
    EXPECT_EQ(target.entry, &poll.table()[0]);
    poll.Unregister(&target);
}

TEST(NetPollTest, CompactMovesTheLastEntryIntoTheFreedSlot) {
    NetPoll poll(false);
    PollTestTarget a, b, c;
    poll.Register(&a);
    poll.Register(&b);
    poll.Register(&c);
    ASSERT_EQ(poll.table().size(), 4u);
    EXPECT_EQ(c.entry, &poll.table()[3]);
    EXPECT_EQ(poll.table()[3].fd, c.own);

    // The second call must be harmless: the target is told once, and the table keeps its four
    // entries until Compact.
    poll.Unregister(&a);
    poll.Unregister(&a);
    EXPECT_EQ(a.removedCalls, 1);
    EXPECT_TRUE(poll.dirty());
    EXPECT_EQ(poll.table().size(), 4u);

    const int cEntryCalls = c.entryCalls;
    // Slots before: wake, a, b, c. With a gone, c moves from slot 3 to slot 1 and the table
    // shrinks to 3, while b stays in slot 2. The move costs c one SetPollEntry call, without which
    // its pointer would still name the old slot.
    poll.Compact();
    EXPECT_FALSE(poll.dirty());
    ASSERT_EQ(poll.table().size(), 3u);
    EXPECT_EQ(poll.targets()[1], &c);
    EXPECT_EQ(poll.table()[1].fd, c.own);
    EXPECT_EQ(c.entry, &poll.table()[1]);
    EXPECT_EQ(c.entryCalls, cEntryCalls + 1);
    EXPECT_EQ(b.entry, &poll.table()[2]);

    // A registered target keeps its entry before it has a descriptor.
    PollTestTarget late;
    late.fillIn = false;
    poll.Register(&late);
    // The entry of late has an fd of -1 just like a freed one, so Compact has to go by the
    // registered target and not by the descriptor.
    poll.Compact();
    EXPECT_EQ(poll.table().size(), 4u);
    EXPECT_EQ(late.entry, &poll.table()[3]);

    // Moving the table tells every registered target its new entry.
    std::vector<PollTestTarget> many(40);
    // Takes the table from 4 to 44 entries. Targets keep raw pointers into it, so b and c must
    // follow any move of the storage.
    for (PollTestTarget& t : many) poll.Register(&t);
    EXPECT_EQ(b.entry, &poll.table()[2]);
    EXPECT_EQ(c.entry, &poll.table()[1]);
    for (PollTestTarget& t : many) poll.Unregister(&t);
    poll.Unregister(&late);
    poll.Unregister(&b);
    poll.Unregister(&c);
}

TEST(NetPollTest, DispatchServesReadyTargetsOfThisRoundOnly) {
    NetPoll poll(false);
    PollTestTarget ready, quiet, added, removed;
    poll.Register(&ready);
    poll.Register(&quiet);
    poll.Register(&removed);
    // The first target to run unregisters a later one and registers a new one.
    ready.onEvent = [&] {
        poll.Unregister(&removed);
        poll.Register(&added);
    };
    // All three have a byte waiting before the wait. The entry of removed is thus reported ready
    // and must still be passed over, and added has data but no entry in this round.
    ready.Poke();
    removed.Poke();
    added.Poke();
    poll.Wait(kPollNeverMs);
    poll.Dispatch();
    EXPECT_EQ(ready.events, 1);
    EXPECT_EQ(quiet.events, 0);
    EXPECT_EQ(removed.events, 0);
    EXPECT_EQ(added.events, 0);

    // The first round drained ready, so its hook does not run again. A second run would register
    // added twice, which stops the process.
    poll.Wait(kPollNeverMs);
    poll.Dispatch();
    EXPECT_EQ(added.events, 1);
    EXPECT_EQ(removed.events, 0);
    poll.Unregister(&ready);
    poll.Unregister(&quiet);
    poll.Unregister(&added);
}

// poll() that fails once with the chosen error, then polls.
std::atomic<int> g_pollFailError{0};
std::atomic<int> g_pollCalls{0};

// fetch_add returns the old value, so the first call sees 0 and fails; later calls go to the real
// poll().
int PollFailingOnce(pollfd* entries, nfds_t count, int timeoutMs) {
    if (g_pollCalls.fetch_add(1) == 0 && g_pollFailError.load() != 0) {
        errno = g_pollFailError.load();
        return -1;
    }
    return ::poll(entries, count, timeoutMs);
}

struct PollFailureCase {
    int error;
    bool logged;
    int calls;
};

TEST(NetPollTest, FailedPollIsLoggedAndOutOfMemoryIsPolledAgain) {
    const PollFailureCase cases[] = {
        {EINTR, false, 1},
        {ENOMEM, true, 2},
        {EBADF, true, 1},
    };
    LineCapture capture;
    for (const PollFailureCase& c : cases) {
        SCOPED_TRACE(c.error);
        g_pollFailError = c.error;
        g_pollCalls = 0;
        NetPoll poll(false, &PollFailingOnce);
        // Leaves a byte waiting, so the second poll after ENOMEM returns at once instead of
        // sleeping for the whole time-out.
        poll.Wake();
        capture.Clear();
        poll.Wait(kPollNeverMs);
        EXPECT_EQ(g_pollCalls.load(), c.calls);
        EXPECT_EQ(capture.Has("POLL: poll failed with err=" + std::to_string(c.error)), c.logged);
        // The retry saw the wake-up.
        EXPECT_EQ(poll.table()[0].revents != 0, c.calls == 2);
    }
}

TEST(NetPollTest, OutOfMemoryWithoutTimeLeftReturnsEmpty) {
    g_pollFailError = ENOMEM;
    g_pollCalls = 0;
    NetPoll poll(false, &PollFailingOnce);
    poll.Wake();
    // A time-out of 0 leaves no time for another try, so the wait ends after the failed call and
    // the pending byte goes unreported.
    poll.Wait(0);
    EXPECT_EQ(g_pollCalls.load(), 1);
    EXPECT_EQ(poll.table()[0].revents, 0);
}

class NetPollDeathTest : public ::testing::TestWithParam<int> {};

TEST_P(NetPollDeathTest, BadTableStopsTheProcess) {
    // This style runs the test program anew for the child process instead of going on from a bare
    // fork. Log and error settings are made inside the block because it is the child that needs
    // them, and its stderr is matched against the text.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int error = GetParam();
    EXPECT_DEATH(
        {
            CreateDebugOptions();
            StartLogToStderr();
            g_pollFailError = error;
            g_pollCalls = 0;
            NetPoll poll(false, &PollFailingOnce);
            poll.Wait(0);
        },
        "assert failed sync/net/NetPoll:202");
}

INSTANTIATE_TEST_SUITE_P(ProgrammingErrors, NetPollDeathTest, ::testing::Values(EFAULT, EINVAL));

TEST(NetPollMisuseDeathTest, DoubleRegistrationAndLeftTargetsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CreateDebugOptions();
            StartLogToStderr();
            NetPoll poll(false);
            PollTestTarget target;
            poll.Register(&target);
            poll.Register(&target);
        },
        "assert failed sync/net/NetPoll:118");
    // The poll is on the heap so that delete runs its destructor inside the block, with the target
    // still alive and registered.
    EXPECT_DEATH(
        {
            CreateDebugOptions();
            StartLogToStderr();
            PollTestTarget target;
            auto* poll = new NetPoll(false);
            poll->Register(&target);
            delete poll;
        },
        "assert failed sync/net/NetPoll:59");
}

}  // namespace
