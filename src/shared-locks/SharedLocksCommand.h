#pragma once
// The state one "locks" command carries through its steps; the server's
// sources alone use it. Lives on the stack of the message call, under the
// server's exclusive lock.

#include "shared-locks/SharedLocksServer.h"

struct SharedLocksServer::Command {
    const Sender& sender;
    uint64_t key;
    uint32_t token;
    const LocalVersions& local;
    BencodedDict& reply;
    IdleList& idle;
    Effects& effects;

    // The version of the folder's entry of path as looked up before the lock.
    std::optional<SLFileVersion> Local(const std::string& path) const {
        auto it = local.find(path);
        return it != local.end() ? it->second : std::nullopt;
    }
};
