/*
 * Holds the heartbeat interval and the election base in process-wide atomics and derives random
 * timeouts and quorum sizes from them. Setting the interval recomputes the base, and a timeout
 * combines that base with one random byte.
 */
#include "core/scale/ElectionTiming.h"

#include <algorithm>
#include <atomic>

#include "util/print/LogPrint.h"
#include "util/time/Clocks.h"

namespace Scaleout {

namespace {

constexpr uint32_t kClusterLog = 0x8000;

std::atomic<int> g_heartbeat{kDefaultHeartbeatSeconds};
std::atomic<int> g_base{ElectionBaseFor(kDefaultHeartbeatSeconds)};
std::atomic<ElectionRandomByteSource> g_randomSource{nullptr};

uint8_t KernelRandomByte() {
    uint8_t r = 0;
    RandomBytesMt(&r, sizeof r);
    return r;
}

}  // namespace

int GetHeartbeatInterval() { return g_heartbeat.load(std::memory_order_relaxed); }

int GetElectionBase() { return g_base.load(std::memory_order_relaxed); }

int ElectionBaseFor(int heartbeatSeconds) {
    // The two branches meet closely: 5 gives 9, 6 gives 10, and the default 7 gives 11.
    return heartbeatSeconds < 6 ? heartbeatSeconds + 4 : heartbeatSeconds + heartbeatSeconds / 2 + 1;
}

void SetHeartbeatInterval(int64_t seconds) {
    const int h = static_cast<int>(std::clamp<int64_t>(seconds, kMinHeartbeatSeconds, kMaxHeartbeatSeconds));
    g_heartbeat.store(h, std::memory_order_relaxed);
    g_base.store(ElectionBaseFor(h), std::memory_order_relaxed);
    LogPrint(kClusterLog, "CL[]: heartbeat interval reset to %d", h);
}

int ElectionTimeoutFor(int base, uint8_t r) {
    // For base 11, byte 21 gives 11 + 10 = 21, while byte 22 leaves no remainder and gives 12
    // instead of the bare base.
    const int spread = r % base;
    return base + spread + (spread == 0 ? 1 : 0);
}

int RandomElectionTimeout() {
    const ElectionRandomByteSource source = g_randomSource.load(std::memory_order_relaxed);
    return ElectionTimeoutFor(GetElectionBase(), source != nullptr ? source() : KernelRandomByte());
}

void SetElectionRandomSourceForTesting(ElectionRandomByteSource source) {
    g_randomSource.store(source, std::memory_order_relaxed);
}

uint32_t QuorumCount(size_t membersWithSelf, bool hasWitness) {
    if (membersWithSelf <= 1) return 1;
    // Two members and a witness need 2 of 3 voters; four members without one need 3.
    const size_t voters = membersWithSelf + (hasWitness ? 1 : 0);
    return static_cast<uint32_t>(voters / 2 + 1);
}

}  // namespace Scaleout
