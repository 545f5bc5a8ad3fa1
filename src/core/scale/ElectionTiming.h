#pragma once
// Process-wide timing of the scale-out elections, and their quorum rule.
//
// The heartbeat interval H (seconds) and the election base B derived from it
// are kept outside any cluster: every cluster of the process elects at the
// same pace. A random election timeout lies between B + 1 and 2B - 1 seconds
// (for B up to 256), so that members that lost their leader together do not
// stand as candidates together.
//
// Threads: the core thread sets the interval; any thread may read the values
// (relaxed atomics: a reader sees a recent value).

#include <cstddef>
#include <cstdint>

namespace Scaleout {

constexpr int kDefaultHeartbeatSeconds = 7;
// Below one second the base would reach 0 and no timeout could be drawn.
constexpr int kMinHeartbeatSeconds = 1;
constexpr int kMaxHeartbeatSeconds = 3600;

int GetHeartbeatInterval();
int GetElectionBase();
// B = H + 4 for H < 6, else H + floor(H / 2) + 1.
int ElectionBaseFor(int heartbeatSeconds);
// Stores the interval (clamped to 1..3600, as `raft_hb_sec` comes unchecked)
// and its base, and logs the interval stored.
void SetHeartbeatInterval(int64_t seconds);

// B + (r mod B), one more when r mod B is 0. The base must be positive.
int ElectionTimeoutFor(int base, uint8_t r);
// A timeout for the current base from one random byte.
int RandomElectionTimeout();

// Where RandomElectionTimeout takes its byte: the kernel's generator
// (RandomBytesMt) by default; null restores it. Tests only.
using ElectionRandomByteSource = uint8_t (*)();
void SetElectionRandomSourceForTesting(ElectionRandomByteSource source);

// Approvals a term needs: a majority of the voters, the members (this agent
// included) and the witness; 1 when this agent is the only member.
uint32_t QuorumCount(size_t membersWithSelf, bool hasWitness);

}  // namespace Scaleout
