#pragma once
// The load meter of the network: the first TCP pool's thread brackets its
// poll wait with it, so its ratio is the share of each second that thread
// spent working. The core reads it once a second.
//
// Threads: written by the thread of TCP pool 0 only; any thread reads the
// ratio (the meter's words are atomics).

class IdleMeter;

namespace Net {

IdleMeter& GetNetworkIdleMeter();

}  // namespace Net
