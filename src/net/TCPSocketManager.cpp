/*
 * Drives a pool's network thread in passes until the pool is stopped. Each pass sleeps in the poll
 * for a time chosen from what the last pass left behind, then does its work in a fixed order.
 * deliveryStoppedEarly_ carries the result of the write step into the next choice of wait.
 */
#include "net/TCPSocketManager.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "fs/Profiler.h"
#include "net/NetworkIdleMeter.h"
#include "util/string/strfmt.h"
#include "util/threads/ThreadHelpers.h"
#include "util/threads/ThreadTimer.h"
#include "util/time/Clocks.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr int32_t kProfilerKindNetwork = 15;

std::mutex g_threadNamesLock;
std::map<uint16_t, std::string>& ThreadNames() {
    static std::map<uint16_t, std::string> names;
    return names;
}

}  // namespace

namespace Net {

IdleMeter& GetNetworkIdleMeter() {
    static IdleMeter meter;
    return meter;
}

}  // namespace Net

TCPSocketManager::TCPSocketManager(uint16_t index, int64_t defaultTimeout)
    : ServiceConnectionManager("TCPSocketManager", index, defaultTimeout) {}

// Stop runs while this class is still whole: in the base destructor a virtual call would no longer
// reach this NetworkLoop.
TCPSocketManager::~TCPSocketManager() { Stop(); }

std::string TCPSocketManager::ThreadNameFor(uint16_t index) {
    if (index == 0) return "tcp";
    std::lock_guard<std::mutex> hold(g_threadNamesLock);
    std::string& name = ThreadNames()[index];
    if (name.empty()) name = StrFormat("tcp%d", static_cast<int>(index));
    return name;
}

// The shortest wait is tested first, so leftover writes give 0 ms even when rate-limited sockets
// would ask for 10.
int TCPSocketManager::NextWaitMillis() const {
    // Writes left by the last pass's flush limit go out at once.
    if (deliveryStoppedEarly_ && pendingBatchCount() != 0) return kBusyWaitMillis;
    // Rate-limited sockets need the 50 ms quota step on time.
    if (RateLimitedCount() != 0) return kRateLimitedWaitMillis;
    return kIdleWaitMillis;
}

void TCPSocketManager::NetworkLoop() {
    SetCurrentThreadName(ThreadNameFor(index()).c_str());
    SeedRand();
    // The meter is one object for the whole process, so just the thread of index 0 feeds it.
    const bool measuring = index() == 0;
    while (!stopped()) RunPass(measuring);
}

void TCPSocketManager::RunPass(bool measuring) {
    const int waitMillis = NextWaitMillis();
    IdleMeter& meter = Net::GetNetworkIdleMeter();
    std::shared_ptr<ProfilerMessage> sample;
    // The meter's two calls enclose the poll wait, not the dispatch after it.
    if (measuring) meter.BeginWork();
    poll().Wait(waitMillis);
    if (measuring) {
        meter.EndWork();
        sample = ProfilerMessage::Create(kProfilerKindNetwork);
    }
    if (poll().dirty()) poll().Compact();
    poll().Dispatch();
    poll().ResetWakeups();
    RunCrossThreadTasks();
    // Pending writes alone do not count: with every socket full, a 0 ms wait would spin the loop.
    deliveryStoppedEarly_ = FlushWrites() && pendingBatchCount() != 0;
    RunDeferred(0);
    if (measuring) Profiler::AddSample(std::move(sample), 0);
    RunTimers(GetMonotonicMicros());
}
