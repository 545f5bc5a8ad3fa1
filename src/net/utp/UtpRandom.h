#pragma once
// Random numbers for connection ids and first sequence numbers. They are
// drawn from the kernel's secure source, so a sender off the path cannot
// guess them and forge resets.
//
// Threads: any; no shared state.

#include <cstdint>

uint32_t UtpSecureRandom32();
