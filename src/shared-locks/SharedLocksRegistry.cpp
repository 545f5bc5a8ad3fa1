/*
 * Keeps one process-wide table, guarded by a single mutex, from a rising instance number to a
 * weakly held server. Enter adds a row and Leave drops the rows of a server by its address. Find
 * scans for a share id and returns the pinned server with its number, and Pin turns that number
 * back into the same server later, or null once it is gone.
 */
#include "shared-locks/SharedLocksRegistry.h"

#include <map>
#include <mutex>
#include <utility>

#include "shared-locks/SharedLocksServer.h"

namespace {

struct RegistryEntry {
    ByteVector shareId;
    // Compared in Leave and never dereferenced. Leave runs from the server's destructor, when the
    // weak pointer can no longer be locked to identify the row.
    const SharedLocksServer* address = nullptr;
    std::weak_ptr<SharedLocksServer> server;
};

struct RegistryState {
    std::mutex mutex;
    uint64_t lastInstance = 0;
    std::map<uint64_t, RegistryEntry> entries;
};

RegistryState& Registry() {
    static RegistryState state;
    return state;
}

}  // namespace

void SharedLocksRegistry::Enter(const ByteVector& shareId, const std::shared_ptr<SharedLocksServer>& server) {
    if (shareId.empty() || !server) return;
    RegistryState& state = Registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Numbers start at 1, so the default instance 0 in Found matches no row.
    state.entries.emplace(++state.lastInstance, RegistryEntry{shareId, server.get(), server});
}

void SharedLocksRegistry::Leave(const SharedLocksServer* server) {
    RegistryState& state = Registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::erase_if(state.entries, [server](const auto& entry) { return entry.second.address == server; });
}

SharedLocksRegistry::Found SharedLocksRegistry::Find(const ByteVector& shareId) {
    Found found;
    RegistryState& state = Registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The newest first: while a replaced server is being destroyed its
    // successor may already be entered.
    for (auto it = state.entries.rbegin(); it != state.entries.rend(); ++it) {
        if (it->second.shareId != shareId) continue;
        if (std::shared_ptr<SharedLocksServer> server = it->second.server.lock()) {
            found.server = std::move(server);
            found.instance = it->first;
            break;
        }
    }
    return found;
}

std::shared_ptr<SharedLocksServer> SharedLocksRegistry::Pin(uint64_t instance) {
    RegistryState& state = Registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.entries.find(instance);
    return found != state.entries.end() ? found->second.server.lock() : nullptr;
}
