#pragma once
// Entry points of the core object that the message thread calls. They
// default to the live core object (CoreServices; nothing without one); a
// hook that is set replaces the default. Hooks are set during start-up (or by tests) while
// the message thread is not running; they are read without a lock.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "util/net/SockAddr.h"

class ByteVector;

// Where a datagram of the LAN discovery socket came from, filled by the core
// object's packet intake and copied by value into the packet message.
struct PacketSender {
    SockAddr address;      // the peer that sent the datagram
    SockAddr local;        // the local address it arrived on
    uint64_t socketId = 0;  // the receiving socket
};
static_assert(sizeof(PacketSender) == 64, "the sender record is copied whole");

namespace CoreHooks {

// SyncManager::SecondsTick: once when the loop starts and once per second.
void SetSecondsTick(std::function<void()> fn);
void SecondsTick();

// SyncManager::StopWorkerPool: when the loop ends.
void SetStopWorkerPool(std::function<void()> fn);
void StopWorkerPool();

// SyncManager::ProcessPacket: decodes a sync packet and hands it to every
// folder discovery.
void SetProcessPacket(std::function<void(const ByteVector& packet, const PacketSender& sender)> fn);
void ProcessPacket(const ByteVector& packet, const PacketSender& sender);

// The network session's per-second step, before the core's timers: the
// session installs it when it first runs (it does nothing while the session
// is not running). Any thread may read it; ResetAll leaves it, as the
// session's state outlives the hooks a test sets.
using NetworkTick = void (*)(int64_t now);
void SetNetworkTick(NetworkTick fn);
void RunNetworkTick(int64_t now);

// Restores every default.
void ResetAll();

}  // namespace CoreHooks
