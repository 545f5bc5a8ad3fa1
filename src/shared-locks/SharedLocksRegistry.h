#pragma once
// The live shared-locks servers of the process by their folder's share id:
// the console's lock actions find a folder's server here. A server enters
// when it is created and leaves when it is destroyed; the registry holds it
// weakly, so a finder pins it for as long as it reads it and never reaches a
// destroyed one.
//
// Threads: any; one mutex guards the table and is never held while a server
// is called or released.

#include <cstdint>
#include <memory>

#include "util/memory/ByteVector.h"

class SharedLocksServer;

class SharedLocksRegistry {
public:
    struct Found {
        std::shared_ptr<SharedLocksServer> server;
        // Unique per server made in this process: a replaced server of the
        // same folder has another.
        uint64_t instance = 0;
    };

    // A server with an empty share id is not entered.
    static void Enter(const ByteVector& shareId, const std::shared_ptr<SharedLocksServer>& server);
    static void Leave(const SharedLocksServer* server);
    // The live server of the folder; none when there is none.
    static Found Find(const ByteVector& shareId);
    // The server entered under that instance while it lives.
    static std::shared_ptr<SharedLocksServer> Pin(uint64_t instance);
};
