// Thread and process helpers.
#include "util/threads/ThreadHelpers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestFiles.h"
#include "util/threads/PosixThread.h"

namespace {

// Uses a fresh thread so that the test runner keeps its own name. The join makes it valid for the
// lambda to write to got by reference.
std::string NameGivenOnNewThread(const std::string& name) {
    std::string got;
    std::thread([&] {
        SetCurrentThreadName(name.c_str());
        // Larger than the 16 bytes Linux keeps for a thread name, so a shortened result comes from
        // setting the name and not from this buffer.
        char buf[64] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        got = buf;
    }).join();
    return got;
}

// Linux allows 16 bytes including the terminator, so 15 characters are the longest name that fits
// whole.
TEST(SetCurrentThreadName, FifteenCharactersAreKept) {
    EXPECT_EQ(NameGivenOnNewThread("abcdefghijklmno"), "abcdefghijklmno");
    EXPECT_EQ(NameGivenOnNewThread("mt"), "mt");
}

TEST(SetCurrentThreadName, LongerNameIsCut) {
    EXPECT_EQ(NameGivenOnNewThread("SyncMessageThreadMain"), "SyncMessageThre");
    // 14 ASCII bytes then a two-byte character: the cut never splits it.
    EXPECT_EQ(NameGivenOnNewThread("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");
    // Three-byte characters: 5 of them are 15 bytes, the sixth is dropped whole.
    const std::string euro = "\xE2\x82\xAC";
    EXPECT_EQ(NameGivenOnNewThread(euro + euro + euro + euro + euro + euro), euro + euro + euro + euro + euro);
}

// The function is moved into a holder that the new thread uses. The holder must live until the
// call has ended and must not outlive the thread.
TEST(StartThreadWithFunction, RunsOnceAndReleasesTheHolder) {
    auto token = std::make_shared<int>(0);
    std::atomic<int> calls{0};
    PosixThread t;
    pthread_t out{};
    pthread_t seen{};
    std::function<void()> fn = [token, &calls, &seen] {
        ++calls;
        seen = pthread_self();
    };
    ASSERT_TRUE(StartThreadWithFunction(t, std::move(fn), &out));
    t.Join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(pthread_equal(out, seen));
    // The holder (and the captured copy of the token) is gone.
    EXPECT_EQ(token.use_count(), 1);
}

// A detached thread cannot be joined, so the promise is what tells the test that the body ran and
// on which thread.
struct DetachedProbe {
    std::promise<pthread_t> self;
};

void* ReportSelf(void* arg) {
    static_cast<DetachedProbe*>(arg)->self.set_value(pthread_self());
    return nullptr;
}

TEST(StartDetachedThread, RunsDetachedAndStoresHandle) {
    DetachedProbe probe;
    auto ran = probe.self.get_future();
    pthread_t out{};
    // Returns 0 on success, in the manner of the pthread calls.
    ASSERT_EQ(StartDetachedThread(&ReportSelf, &probe, &out), 0);
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(pthread_equal(ran.get(), out));

    // A promise can be fulfilled only once, so the second start needs a probe of its own.
    DetachedProbe again;
    auto ranAgain = again.self.get_future();
    EXPECT_EQ(StartDetachedThread(&ReportSelf, &again), 0);  // no handle wanted
    EXPECT_EQ(ranAgain.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A sysfs-shaped CPU folder in a temporary directory.
class FakeCpuDir {
public:
    // The part of the path up to the last slash becomes the folder to create. The newline is added
    // because sysfs files end their values with one.
    void Write(const std::string& rel, const std::string& text) {
        const std::string path = dir_ / rel;
        std::error_code ec;
        std::filesystem::create_directories(path.substr(0, path.rfind('/')), ec);
        testsupport::WriteFile(path, text + "\n");
    }
    // Writes only the two topology files. The list of present CPUs is separate, so a test can list
    // a CPU that has no topology.
    void Cpu(int cpu, int package, int core) {
        const std::string dir = "cpu" + std::to_string(cpu) + "/topology/";
        Write(dir + "physical_package_id", std::to_string(package));
        Write(dir + "core_id", std::to_string(core));
    }
    const std::string& root() const { return dir_.path(); }

private:
    testsupport::TempDir dir_{"cputopo"};
};

// Sockets must come out sorted by package id, whatever the CPU order, and CPU 7 must be left out
// because it has no topology files. Cores are counted as distinct core ids within a package: CPUs
// 0 and 1 share core 0 and CPU 2 has core 1, so package 1 has 2 cores but 3 CPUs.
TEST(GetCpuSocketList, ReadsPackagesCoresAndThreads) {
    FakeCpuDir dir;
    dir.Write("present", "0-5,7");
    // Package 1 listed first on purpose; CPU 6 is not present, CPU 7 is offline.
    dir.Cpu(0, 1, 0);
    dir.Cpu(1, 1, 0);  // hyperthread sibling of CPU 0
    dir.Cpu(2, 1, 1);
    dir.Cpu(3, 0, 0);
    dir.Cpu(4, 0, 1);
    dir.Cpu(5, 0, 2);
    const CpuSocketList s = GetCpuSocketListFrom(dir.root());
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].id, 0u);
    EXPECT_EQ(s[0].cores, 3u);
    EXPECT_EQ(s[0].cpus, (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(s[1].id, 1u);
    EXPECT_EQ(s[1].cores, 2u);
    EXPECT_EQ(s[1].cpus, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(GetCpuSocketList, MissingTopologyGivesEmptyList) {
    FakeCpuDir dir;
    EXPECT_TRUE(GetCpuSocketListFrom(dir.root()).empty());
    // Three kinds of bad item in one list: text that is no number, an empty item, and a range that
    // runs backwards.
    dir.Write("present", "garbage,,3-1");
    EXPECT_TRUE(GetCpuSocketListFrom(dir.root()).empty());
}

TEST(GetCpuSocketList, ThisMachineHasAtLeastOneSocket) {
    const CpuSocketList s = GetCpuSocketList();
    ASSERT_FALSE(s.empty());
    size_t cpus = 0;
    for (const CpuSocket& socket : s) {
        EXPECT_GE(socket.cores, 1u);
        // Hyperthreading puts several CPUs on one core, so there may be more CPUs than cores but
        // never fewer.
        EXPECT_LE(socket.cores, socket.cpus.size());
        cpus += socket.cpus.size();
    }
    EXPECT_GE(cpus, 1u);
}

CpuSocket Socket(uint32_t id, uint32_t cores) {
    CpuSocket s;
    s.id = id;
    s.cores = cores;
    // One CPU per core, with numbers that do not clash between sockets: Socket(1, 8) gets CPUs 100
    // to 107.
    for (uint32_t c = 0; c < cores; ++c) s.cpus.push_back(id * 100 + c);
    return s;
}

TEST(ReportCpuAffinity, OneOrNoSocketNeedsNoChange) {
    const std::string want = "No need to change affinity, machine reports 1 CPU sockets";
    // An empty list must give the very same line as a single socket, including the count of 1.
    EXPECT_EQ(ReportCpuAffinity({}), std::vector<std::string>{want});
    EXPECT_EQ(ReportCpuAffinity({Socket(0, 8)}), std::vector<std::string>{want});
}

// Index 5 is outside the valid 0 to 1, so it is reported and replaced by 0. The core check then
// looks at socket 0, whose 2 cores are below the minimum of 4, which gives the second line.
TEST(ReportCpuAffinity, OutOfRangeNetworkSocketIsResetToZero) {
    SetNetworkCardSocket(5);
    const auto lines = ReportCpuAffinity({Socket(0, 2), Socket(1, 8)});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Network card marked as connected to CPU socket 5, but only 2 sockets available");
    EXPECT_EQ(lines[1], "Too few cores=2 in socket=0 to change affinity, min 4 required");
    EXPECT_EQ(GetNetworkCardSocket(), 0u);
}

TEST(ReportCpuAffinity, EnoughCoresStillLeavesAffinityAlone) {
    SetNetworkCardSocket(1);
    const auto lines = ReportCpuAffinity({Socket(0, 2), Socket(1, 8)});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Affinity not changed: socket=1 has cores=8, threads run on every CPU");
    EXPECT_EQ(GetNetworkCardSocket(), 1u);
    // The socket index is process-wide state, so it goes back to 0 for the tests that follow.
    SetNetworkCardSocket(0);
}

// The call returns true only to the caller that did the report. The guarantee spans the process,
// so an earlier call from another test would leave ran at 0.
TEST(ReportCpuAffinityOnce, RunsExactlyOnceUnderConcurrentCalls) {
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&ran] {
            if (ReportCpuAffinityOnce()) ++ran;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(ReportCpuAffinityOnce());
}

TEST(ThreadHelpers, MinThreadStackSizeAndAllocation) {
    EXPECT_EQ(MinThreadStackSize(), 500000u);
    for (bool tracked : {true, false}) {
        void* p = AllocMaybeTracked(128, tracked);
        ASSERT_NE(p, nullptr);
        // Freeing both results in the same way requires that the tracked variant also returns a
        // pointer that free accepts.
        free(p);  // both come from the C allocator
    }
}

// An alert handler that stays "open" until the test releases it.
struct AlertGate {
    // Guards the other fields. The one condition variable serves both directions: the handler
    // announces open and the test announces released.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool released = false;
    std::string title, text;
};
// The handler is a plain function without a context argument, so it finds the gate of the running
// test here.
AlertGate* g_alert = nullptr;

void BlockingAlert(const char* title, const char* text) {
    std::unique_lock<std::mutex> lock(g_alert->m);
    g_alert->title = title;
    g_alert->text = text;
    g_alert->open = true;
    g_alert->cv.notify_all();
    // Waiting gives up the mutex, so the test can lock it to read the texts and later to set
    // released.
    g_alert->cv.wait(lock, [] { return g_alert->released; });
}

// Gives up after 1000 naps of 5 ms, about 5 seconds. The final load decides the result, so a
// record that turns idle during the last nap still counts.
bool WaitIdle(AlertRecord& record) {
    for (int i = 0; i < 1000 && record.busy.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return record.busy.load() == 0;
}

TEST(ShowAlertAsync, OneAlertAtATimePerRecord) {
    AlertGate gate;
    g_alert = &gate;
    SetShowAlertHandler(&BlockingAlert);
    AlertRecord record;

    EXPECT_FALSE(ShowAlertAsync(record, "", "text"));
    EXPECT_FALSE(ShowAlertAsync(record, "title", ""));
    EXPECT_FALSE(ShowAlertAsync(record, nullptr, "text"));
    // A refused call must not leave the record marked busy, or no later alert could start on it.
    EXPECT_EQ(record.busy.load(), 0);

    ASSERT_TRUE(ShowAlertAsync(record, "Disk full", "No space left"));
    {
        std::unique_lock<std::mutex> lock(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.open; }));
        EXPECT_EQ(gate.title, "Disk full");
        EXPECT_EQ(gate.text, "No space left");
    }
    // Still showing: a second alert of the same record does not start.
    EXPECT_FALSE(ShowAlertAsync(record, "Another", "alert"));
    {
        // Released is changed under the mutex, so the handler cannot miss the change between
        // testing its predicate and going to sleep.
        std::lock_guard<std::mutex> lock(gate.m);
        gate.released = true;
        gate.cv.notify_all();
    }
    // The alert thread works on the record, so its texts are read only after busy has dropped to
    // 0.
    ASSERT_TRUE(WaitIdle(record));
    EXPECT_TRUE(record.title.empty());
    EXPECT_TRUE(record.text.empty());

    // Dismissed: the record can show the next one.
    SetShowAlertHandler(nullptr);  // headless default: logs and returns
    EXPECT_TRUE(ShowAlertAsync(record, "Again", "text"));
    // The record is a local variable, so the second alert must be finished with it before the test
    // returns.
    EXPECT_TRUE(WaitIdle(record));
    g_alert = nullptr;
}

}  // namespace
