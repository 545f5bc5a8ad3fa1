// Threads, start gates, alertable threads and the page-mapping allocator.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "util/time/CachedClock.h"
#include "util/threads/AlertableThread.h"
#include "util/memory/MmapAlloc.h"
#include "util/threads/PosixThread.h"
#include "util/threads/ThreadHelpers.h"
#include "util/string/strfmt.h"

namespace {

// ---------------------------------------------------------------- PosixThread

void* ReturnArgPlusOne(void* arg) { return reinterpret_cast<void*>(reinterpret_cast<intptr_t>(arg) + 1); }

// Follows one full cycle of the object: idle, started and running, and after Join back to idle
// with a zero handle.
TEST(PosixThread, StartRunsEntryAndJoinReturnsToIdle) {
    PosixThread t;
    EXPECT_FALSE(t.IsStarted());
    EXPECT_FALSE(t.IsRunning());
    std::atomic<int> ran{0};
    // A lambda without captures converts to the function pointer that Start takes, so the counter
    // travels through the void pointer argument.
    auto entry = [](void* arg) -> void* {
        static_cast<std::atomic<int>*>(arg)->fetch_add(1);
        return nullptr;
    };
    pthread_t out{};
    EXPECT_TRUE(t.Start(entry, &ran, &out));
    EXPECT_TRUE(t.IsStarted());
    EXPECT_TRUE(t.IsRunning());
    EXPECT_TRUE(pthread_equal(out, t.GetHandle()));
    t.Join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(t.IsStarted());
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.GetHandle(), pthread_t{});
}

TEST(PosixThread, ThreadExitValueIsEntryResult) {
    // The trampoline hands the entry's result out as the thread's exit value.
    pthread_t raw{};
    // The number itself travels inside the pointer value, 41 in and 42 out, so no memory has to
    // outlive the thread.
    ASSERT_EQ(CreatePosixThread(&raw, &ReturnArgPlusOne, reinterpret_cast<void*>(41)), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(raw, &result), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), 42);
}

// Join has to reset the object completely, or the second Start on it would not succeed.
TEST(PosixThread, CanBeStartedAgainAfterJoin) {
    PosixThread t;
    std::atomic<int> ran{0};
    auto entry = [](void* arg) -> void* {
        static_cast<std::atomic<int>*>(arg)->fetch_add(1);
        return nullptr;
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(t.Start(entry, &ran));
        t.Join();
    }
    EXPECT_EQ(ran.load(), 3);
}

// The creator fills in the handle and out, the body compares both with its own identity, and the
// test reads the two results after Join.
struct GateProbe {
    PosixThread* thread = nullptr;
    pthread_t out{};
    bool handleMatched = false;
    bool outMatched = false;
};

// Reads both identifiers without any synchronization of its own. It relies on Start holding the
// body back until they are stored.
void* CheckOwnIdentity(void* arg) {
    auto* probe = static_cast<GateProbe*>(arg);
    probe->handleMatched = pthread_equal(probe->thread->GetHandle(), pthread_self()) != 0;
    probe->outMatched = pthread_equal(probe->out, pthread_self()) != 0;
    return nullptr;
}

// Stretches the moment right after thread creation to 50 ms, long enough for an ungated body to
// read the identifiers too early.
void SleepAfterCreate() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(PosixThread, BodySeesStoredHandleEvenIfCreatorIsDescheduled) {
    // The creator stalls between pthread_create and storing the out handle;
    // the gate keeps the body waiting until both identifiers are stored.
    SetPosixThreadAfterCreateHookForTesting(&SleepAfterCreate);
    for (int i = 0; i < 3; ++i) {
        PosixThread t;
        GateProbe probe;
        probe.thread = &t;
        ASSERT_TRUE(t.Start(&CheckOwnIdentity, &probe, &probe.out));
        t.Join();
        EXPECT_TRUE(probe.handleMatched);
        EXPECT_TRUE(probe.outMatched);
    }
    // The hook is shared by all thread starts in the process, so it has to go before the rounds
    // below, which run at natural speed.
    SetPosixThreadAfterCreateHookForTesting(nullptr);

    for (int i = 0; i < 200; ++i) {
        PosixThread t;
        GateProbe probe;
        probe.thread = &t;
        ASSERT_TRUE(t.Start(&CheckOwnIdentity, &probe, &probe.out));
        t.Join();
        // The round number is printed on failure, and the assertion ends the test at the first
        // mismatch.
        ASSERT_TRUE(probe.handleMatched) << i;
        ASSERT_TRUE(probe.outMatched) << i;
    }
}

// With no thread to wait for, Join must return at once and still call the notifier exactly once.
TEST(PosixThread, JoinOnNeverStartedHandleOnlyClearsRunningAndNotifies) {
    PosixThread t;
    int notified = 0;
    t.SetJoinNotifier([&notified] { ++notified; });
    t.Join();
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_FALSE(t.IsStarted());
}

// The body returns immediately, yet IsRunning is still true in the notifier. The flag follows the
// owner's Join and not the end of the body.
TEST(PosixThread, JoinNotifierRunsBeforeRunningIsCleared) {
    PosixThread t;
    bool runningWhenNotified = false;
    t.SetJoinNotifier([&] { runningWhenNotified = t.IsRunning(); });
    ASSERT_TRUE(t.Start([](void*) -> void* { return nullptr; }, nullptr));
    t.Join();
    EXPECT_TRUE(runningWhenNotified);
}

// The destroy hook is a plain function pointer, so its calls are counted in a global that the test
// resets first.
int g_destroyedWhileRunning = 0;

void OnDestroyWhileRunning(PosixThread* thread) {
    ++g_destroyedWhileRunning;
    // Reap the thread the owner forgot to join.
    pthread_join(thread->GetHandle(), nullptr);
}

TEST(PosixThread, DestructorCallsHookOnlyWhileRunning) {
    g_destroyedWhileRunning = 0;
    {
        PosixThread t(&OnDestroyWhileRunning);
        // Left unjoined on purpose. Even if the body has already returned, the object counts as
        // running, so its destructor must call the hook.
        ASSERT_TRUE(t.Start([](void*) -> void* { return nullptr; }, nullptr));
    }
    EXPECT_EQ(g_destroyedWhileRunning, 1);
    {
        PosixThread t(&OnDestroyWhileRunning);
        ASSERT_TRUE(t.Start([](void*) -> void* { return nullptr; }, nullptr));
        // Join clears the running state, so this destructor stays quiet and the count remains 1.
        t.Join();
    }
    EXPECT_EQ(g_destroyedWhileRunning, 1);
    {
        PosixThread t(nullptr);  // no hook: destruction is silent
    }
}

// ------------------------------------------------------- thread creation

struct StackProbe {
    // Stays 0 if the attributes cannot be read, which then fails the size expectations.
    size_t stackSize = 0;
};

void* ReadOwnStackSize(void* arg) {
    pthread_attr_t attr;
    // Asks for the attributes of the live thread, so the size is the one it really got and not the
    // one requested.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &static_cast<StackProbe*>(arg)->stackSize);
        pthread_attr_destroy(&attr);
    }
    return nullptr;
}

// Changes the default stack size of the whole process, starts one thread under it, and returns the
// stack size that thread saw. The old default is saved first and put back after the join, so
// threads started later are not affected.
size_t StackSizeWithDefault(size_t defaultSize) {
    pthread_attr_t saved, wanted;
    EXPECT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_init(&wanted);
    EXPECT_EQ(pthread_attr_setstacksize(&wanted, defaultSize), 0);
    EXPECT_EQ(pthread_setattr_default_np(&wanted), 0);
    pthread_attr_destroy(&wanted);

    StackProbe probe;
    pthread_t t{};
    EXPECT_EQ(CreatePosixThread(&t, &ReadOwnStackSize, &probe), 0);
    pthread_join(t, nullptr);

    EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&saved);
    return probe.stackSize;
}

TEST(CreatePosixThread, SmallDefaultStackIsRaisedToMinimum) {
    const size_t small = 256 * 1024;
    // Guards the premise: if the minimum ever dropped to 262144 bytes or below, the test would no
    // longer show that a small default is raised.
    ASSERT_LT(small, kMinThreadStackSize);
    const size_t got = StackSizeWithDefault(small);
    EXPECT_GE(got, kMinThreadStackSize);
    EXPECT_GE(MinThreadStackSize(), kMinThreadStackSize);
}

// The minimum is a floor and not a fixed size, so a default of 4 MiB must not be cut down to it.
TEST(CreatePosixThread, LargerDefaultStackIsKept) {
    const size_t large = 4 * 1024 * 1024;
    const size_t got = StackSizeWithDefault(large);
    EXPECT_GE(got, large);
}

TEST(CreateThreadCompat, ReturnsAllOnesAndStoresIdentifier) {
    pthread_t id{};
    std::atomic<int> ran{0};
    // The first argument is a made-up address, so the call must not read through it. The flag asks
    // for a suspended start, but the thread has to run without any resume call.
    const uintptr_t rc = CreateThreadCompat(reinterpret_cast<void*>(0x1234), 1, [](void* arg) -> void* {
        static_cast<std::atomic<int>*>(arg)->store(1);
        return nullptr;
    }, &ran, 0x4 /* CREATE_SUSPENDED: ignored */, &id);
    // The return value carries no handle, just all bits set. The thread is reachable only through
    // the identifier stored by the last argument.
    EXPECT_EQ(rc, ~static_cast<uintptr_t>(0));
    ASSERT_NE(id, pthread_t{});
    // Doubles as the check that the thread was not left suspended, since the join would then never
    // return.
    pthread_join(id, nullptr);
    EXPECT_EQ(ran.load(), 1);
}

// ------------------------------------------------------------- AlertableThread

// A loop that polls a wake-up pipe, as the profiler and message thread do.
class PipeThread : public AlertableThread {
public:
    // On failure both descriptors become -1, which poll skips and which read, write and close
    // reject with an error.
    PipeThread() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    // The body polls these descriptors, so the thread has to be stopped before the object is
    // destroyed.
    ~PipeThread() {
        close(fds_[0]);
        close(fds_[1]);
    }
    // The stop flag is tested before each poll. Wake-up bytes are not read here, so once one has
    // arrived, later polls return at once until Drain empties the pipe.
    intptr_t Run() override {
        sawOwnHandle = IsCurrentThread();
        while (!IsStopRequested()) {
            pollfd p{fds_[0], POLLIN, 0};
            // The timeout of 2000 ms bounds the wait if no wake-up arrives, and it is long enough
            // to tell a woken thread from one that timed out.
            poll(&p, 1, 2000);
            ++turns;
        }
        return 7;
    }
    void Wake() override {
        ++wakes;
        // The byte stays in the pipe, so a wake-up sent just before the body enters poll is not
        // lost.
        const char b = 1;
        (void)!write(fds_[1], &b, 1);
    }
    void Drain() {
        char buf[64];
        pollfd p{fds_[0], POLLIN, 0};
        // Polling with a zero timeout before each read keeps the read from blocking once the pipe
        // is empty.
        while (poll(&p, 1, 0) > 0 && read(fds_[0], buf, sizeof buf) > 0) {
        }
    }

    // Atomic because the body's thread and the test both use these while the thread is running.
    std::atomic<bool> sawOwnHandle{false};
    std::atomic<int> turns{0};
    std::atomic<int> wakes{0};

private:
    int fds_[2];
};

TEST(AlertableThread, ConstructionState) {
    UpdateCachedClocks();
    const int64_t before = CachedSteadyClock.load();
    PipeThread t;
    EXPECT_FALSE(t.IsStopRequested());
    EXPECT_EQ(t.GetHandle(), pthread_t{});
    // The last-active time is set at construction from the cached clock, so it must lie between
    // the two readings around it.
    EXPECT_GE(t.GetLastActive(), before);
    EXPECT_LE(t.GetLastActive(), CachedSteadyClock.load());
}

// Stop has to set the flag, wake the body once and join the thread. The flag must be visible by
// the time the body wakes, or it would go back into its poll.
TEST(AlertableThread, StopWakesTheBlockedBodyAndJoins) {
    PipeThread t;
    PosixThread th;
    ASSERT_TRUE(t.Start(th));
    EXPECT_TRUE(pthread_equal(t.GetHandle(), th.GetHandle()));
    const auto begin = std::chrono::steady_clock::now();
    t.Stop(th);
    // Woken, not timed out after the 2,000 ms poll.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    EXPECT_TRUE(t.sawOwnHandle.load());
    EXPECT_EQ(t.wakes.load(), 1);
    EXPECT_FALSE(th.IsRunning());
    EXPECT_FALSE(th.IsStarted());
    // The stop flag stays set until the owner clears it.
    EXPECT_TRUE(t.IsStopRequested());
}

TEST(AlertableThread, StopOnHandleNotRunningDoesNothing) {
    PipeThread t;
    PosixThread th;
    // The handle was never started, so Stop must return before it sets the flag or calls Wake.
    t.Stop(th);
    EXPECT_EQ(t.wakes.load(), 0);
    EXPECT_FALSE(t.IsStopRequested());

    // Stopped once: a second Stop neither wakes nor joins again.
    ASSERT_TRUE(t.Start(th));
    t.Stop(th);
    t.Stop(th);
    EXPECT_EQ(t.wakes.load(), 1);
}

TEST(AlertableThread, OwnerRestartsAfterClearingStop) {
    PipeThread t;
    {
        PosixThread th;
        ASSERT_TRUE(t.Start(th));
        t.Stop(th);
    }
    ASSERT_TRUE(t.IsStopRequested());
    // With the flag still set, the new body would leave its loop before the first poll.
    t.ClearStop();
    // The byte from the first Stop is still in the pipe and would make each poll of the new body
    // return at once.
    t.Drain();
    // Reset so that the check at the end can pass only if the second run recognized its own handle
    // too.
    t.sawOwnHandle = false;
    PosixThread fresh;
    ASSERT_TRUE(t.Start(fresh));
    // The body runs and blocks; it has not been asked to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fresh.IsRunning());
    EXPECT_FALSE(t.IsStopRequested());
    t.Stop(fresh);
    EXPECT_TRUE(t.sawOwnHandle.load());
    // One wake-up for each of the two Stop calls.
    EXPECT_EQ(t.wakes.load(), 2);
}

// Overrides only Wake, which leaves the base class version of Run to be tested.
class DefaultRunThread : public AlertableThread {
public:
    void Wake() override {}
};

TEST(AlertableThread, BaseRunReturnsZeroAtOnce) {
    DefaultRunThread t;
    PosixThread th;
    ASSERT_TRUE(t.Start(th));
    const pthread_t id = th.GetHandle();
    // The pthread_join below bypasses Join, so the running state is cleared by hand. Otherwise the
    // destructor of th would see a thread that is still running.
    th.ClearRunning();
    // Join through pthread to read the exit value; the handle is then reset by
    // hand instead of through Join.
    void* result = reinterpret_cast<void*>(1);
    ASSERT_EQ(pthread_join(id, &result), 0);
    // The result was preset to 1, so a null here shows that the join really stored the exit value.
    EXPECT_EQ(result, nullptr);
}

// ------------------------------------------------------------------ MmapAlloc

struct FaultState {
    int failuresLeft = 0;    // the next calls that fail with ENOMEM
    int failHalfAlso = 1;    // whether the half-size probe fails too
    // Counts each attempt to map, including the ones made to fail.
    int maps = 0;
    int unmaps = 0;
    std::string logged;
    std::string fatal;
};
// The operations are plain function pointers, so they share their state here. Tests that use the
// fault operations assign a fresh FaultState before they start.
FaultState g_mmapFault;

// Fails the first failuresLeft calls and then hands over to the real mapping. Setting errno
// matters because the allocator's report prints it, and ENOMEM is 12 on Linux.
void* FaultyMap(size_t size) {
    ++g_mmapFault.maps;
    if (g_mmapFault.failuresLeft > 0) {
        --g_mmapFault.failuresLeft;
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return DefaultMmapAllocOps().map(size);
}
int CountingUnmap(void* p, size_t size) {
    ++g_mmapFault.unmaps;
    return munmap(p, size);
}
void CaptureLog(const char* text) { g_mmapFault.logged += text; }
// Thrown by the fatal handler so that control leaves Alloc without ending the process, and the
// test can look at the report.
struct FatalReached {};
void ThrowingFatal(const char* text) {
    g_mmapFault.fatal = text;
    throw FatalReached{};
}

// The initializers must follow the order of the fields: map, unmap, log, fatal.
MmapAllocOps FaultOps() { return MmapAllocOps{&FaultyMap, &CountingUnmap, &CaptureLog, &ThrowingFatal}; }

TEST(MmapAlloc, MapsWritableMemoryAndUnmapsIt) {
    MmapAlloc& alloc = GetMmapAlloc();
    const size_t size = 1 << 20;
    auto* p = static_cast<uint8_t*>(alloc.Alloc(size));
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    p[size - 1] = 2;
    // Touches the first and the last byte, so the mapping must be writable over the full 1 MiB.
    EXPECT_EQ(p[0] + p[size - 1], 3);
    alloc.Free(p, size);
}

// One failure followed by a good retry must look like success to the caller, with the incident
// only logged and not fatal.
TEST(MmapAlloc, FailedFirstMapWithSuccessfulRetryContinues) {
    g_mmapFault = FaultState{};
    g_mmapFault.failuresLeft = 1;
    MmapAlloc alloc(FaultOps());
    const size_t size = 65536;
    void* p = nullptr;
    ASSERT_NO_THROW(p = alloc.Alloc(size));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p, MAP_FAILED);
    memset(p, 0xAB, size);  // the retry's mapping is the caller's memory
    EXPECT_EQ(g_mmapFault.maps, 2);  // no half-size probe after a good retry
    EXPECT_TRUE(g_mmapFault.fatal.empty());
    // The transient failure is still reported, with the limits and the retry.
    EXPECT_NE(g_mmapFault.logged.find("failed to alloc 65536 bytes, err=12 "), std::string::npos) << g_mmapFault.logged;
    EXPECT_NE(g_mmapFault.logged.find(" rlimit(as)="), std::string::npos);
    EXPECT_NE(g_mmapFault.logged.find(" rlimit(data)="), std::string::npos);
    EXPECT_NE(g_mmapFault.logged.find(" , mmap 65536 bytes, err=0 "), std::string::npos) << g_mmapFault.logged;
    alloc.Free(p, size);
    EXPECT_EQ(g_mmapFault.unmaps, 1);

    // The allocator keeps working normally afterwards.
    g_mmapFault.logged.clear();
    // No failures are left, so this call maps at the first attempt and must log nothing.
    void* q = alloc.Alloc(size);
    ASSERT_NE(q, MAP_FAILED);
    EXPECT_TRUE(g_mmapFault.logged.empty());
    alloc.Free(q, size);
}

// Three failures cover the first attempt, the retry and the probe at half the size, 32768 bytes.
// The report goes to the fatal handler only, so the log stays empty.
TEST(MmapAlloc, FailedRetryIsFatalWithFullReport) {
    g_mmapFault = FaultState{};
    g_mmapFault.failuresLeft = 3;
    MmapAlloc alloc(FaultOps());
    EXPECT_THROW(alloc.Alloc(65536), FatalReached);
    EXPECT_EQ(g_mmapFault.maps, 3);
    EXPECT_TRUE(g_mmapFault.logged.empty());
    const std::string& t = g_mmapFault.fatal;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(t.rfind("failed to alloc 65536 bytes, err=12 ", 0), 0u) << t;
    EXPECT_NE(t.find(" rlimit(as)="), std::string::npos) << t;
    EXPECT_NE(t.find(" rlimit(data)="), std::string::npos) << t;
    EXPECT_NE(t.find(" , mmap 65536 bytes, err=12 "), std::string::npos) << t;
    EXPECT_NE(t.find(", mmap 32768 bytes, err=12 "), std::string::npos) << t;
    EXPECT_EQ(g_mmapFault.unmaps, 0);
}

// The probe at half the size only adds a fact to the report. When it succeeds, its memory must be
// unmapped again, and the allocation is still fatal.
TEST(MmapAlloc, SuccessfulHalfSizeProbeIsReleasedAndStillFatal) {
    g_mmapFault = FaultState{};
    g_mmapFault.failuresLeft = 2;
    MmapAlloc alloc(FaultOps());
    EXPECT_THROW(alloc.Alloc(65536), FatalReached);
    EXPECT_EQ(g_mmapFault.maps, 3);
    EXPECT_EQ(g_mmapFault.unmaps, 1);
    EXPECT_NE(g_mmapFault.fatal.find(", mmap 32768 bytes, err=0 "), std::string::npos) << g_mmapFault.fatal;
}

void* AlwaysFailMap(size_t) {
    errno = ENOMEM;
    return MAP_FAILED;
}

TEST(MmapAllocDeathTest, DefaultFatalStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MmapAllocOps ops = DefaultMmapAllocOps();
    // Only the mapping is replaced, so the default fatal handler is the one that has to end the
    // process.
    ops.map = &AlwaysFailMap;
    EXPECT_DEATH(
        {
            MmapAlloc alloc(ops);
            alloc.Alloc(4096);
        },
        "");
}

// Ends the child with a code that the test can recognize, after printing the report to stderr
// where the death test matches it. Calling _exit skips the exit handlers and static destructors.
void PrintAndExit(const char* text) {
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
    _exit(3);
}

// In the death-test child: caps the address space at 256 MiB and asks for 1 GiB.
void AllocBeyondAddressSpaceLimit() {
    constexpr rlim_t kCap = rlim_t{256} << 20;
    rlimit lim{};
    lim.rlim_cur = kCap;
    // The hard limit is lowered too, so both numbers in the report are 268435456. An unprivileged
    // process cannot raise it again, which is why this runs only in the child.
    lim.rlim_max = kCap;
    setrlimit(RLIMIT_AS, &lim);
    MmapAllocOps ops = DefaultMmapAllocOps();
    ops.fatal = &PrintAndExit;
    MmapAlloc alloc(ops);
    // Half of the request is 512 MiB, still above the cap of 256 MiB, so the first attempt, the
    // retry and the probe all fail for real.
    alloc.Alloc(size_t{1} << 30);
}

TEST(MmapAllocDeathTest, ExhaustedAddressSpaceReportsLimitsAndRetry) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes need more address space than the cap leaves";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is a regular expression, so the literal parentheses are escaped. The data limit
    // depends on the machine and is matched as any digits.
    EXPECT_EXIT(AllocBeyondAddressSpaceLimit(),
        testing::ExitedWithCode(3),
        "failed to alloc 1073741824 bytes, err=12  rlimit\\(as\\)=268435456:268435456 rlimit\\(data\\)=[0-9]+:[0-9]+ "
        ", mmap 1073741824 bytes, err=12 , mmap 536870912 bytes, err=12 ");
}

// ------------------------------------------- placement and aligned memory

MmapAlloc* g_installed = nullptr;
void RecordInstall(MmapAlloc* alloc) { g_installed = alloc; }

TEST(ConfigureMemoryPlacement, StoresSocketAndInstallsArenaAllocator) {
    ConfigureMemoryPlacement(nullptr, 0);  // no hook yet: only the socket
    EXPECT_EQ(GetNetworkCardSocket(), 0u);
    SetArenaAllocatorInstallHook(&RecordInstall);
    // With the hook set, the call must also hand over the shared allocator, the same object that
    // GetMmapAlloc returns.
    ConfigureMemoryPlacement(reinterpret_cast<void*>(0x1), 3);
    EXPECT_EQ(GetNetworkCardSocket(), 3u);
    EXPECT_EQ(g_installed, &GetMmapAlloc());
    // The hook and the socket index are both process-wide, so they are put back for later tests.
    SetArenaAllocatorInstallHook(nullptr);
    SetNetworkCardSocket(0);
}

TEST(AlignedAlloc, HonoursAlignment) {
    for (size_t align : {size_t{16}, size_t{4096}, size_t{65536}}) {
        // The size of 1000 is not a multiple of any of these alignments, so the function has to
        // cope with an uneven size.
        void* p = AlignedAlloc(1000, align);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
        AlignedFree(p);
    }
}

TEST(AlignedAllocDeathTest, BadAlignmentIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An alignment has to be a power of two, which 3 is not, and the call must end the process and
    // not return null.
    EXPECT_DEATH(AlignedAlloc(64, 3), "");
}

}  // namespace
