#pragma once
// One shared lock as the shared-lock server describes it to core listeners;
// copied whole into the events that report an opened lock.
//
// Threads: a plain value, copied on the core thread and read by whoever
// holds the copy.

#include <array>
#include <cstdint>
#include <string>

// The account a lock's user text names, as the lock server registered it
// for the peer that sent it.
struct SharedLockOwner {
    std::string name;
    std::string domain;
};

struct SharedLockRecord {
    // Access and share masks: 1 read, 2 write, 4 delete.
    static constexpr uint32_t kRead = 1;
    static constexpr uint32_t kWrite = 2;
    static constexpr uint32_t kDelete = 4;

    uint64_t id = 0;
    uint32_t accessMask = 0;
    uint32_t shareMask = 0;
    uint64_t expires = 0;
    std::string path;
    std::string owner;
    std::array<uint8_t, 16> ownerDevice{};
    uint64_t sequence = 0;
};
