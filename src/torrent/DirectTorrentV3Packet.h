#pragma once
// One frame of the shared direct-transfer stream to an agent: a login
// (its dictionary, without tag and length) or a payload or error dictionary
// (without its length). A frame carrying data fills exactly one of the two.

#include "util/memory/MemArena.h"

struct DirectTorrent_v3Packet {
    Memory::ArenaSpan login;
    Memory::ArenaSpan payload;
};
