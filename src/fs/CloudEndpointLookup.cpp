/*
 * Holds one process-wide lookup function behind a mutex. Callers copy the shared pointer under the
 * lock and call the function after releasing it, so a slow lookup does not block installation.
 */
#include "fs/CloudEndpointLookup.h"

#include <memory>
#include <mutex>
#include <utility>

namespace {

std::mutex& EndpointLookupMutex() {
    static std::mutex m;
    return m;
}

// Shared, so a lookup in progress keeps its function while another is installed.
std::shared_ptr<const CloudEndpointLookup>& InstalledEndpointLookup() {
    static std::shared_ptr<const CloudEndpointLookup> installed;
    return installed;
}

}  // namespace

void SetCloudEndpointLookup(CloudEndpointLookup lookup) {
    std::shared_ptr<const CloudEndpointLookup> next;
    if (lookup) next = std::make_shared<const CloudEndpointLookup>(std::move(lookup));
    std::lock_guard<std::mutex> lock(EndpointLookupMutex());
    // The previous function moves into next, which is declared before the lock and so is destroyed
    // after the unlock.
    InstalledEndpointLookup().swap(next);
}

std::optional<std::string> LookupCloudEndpoint(std::string_view provider, std::string_view storageKey) {
    std::shared_ptr<const CloudEndpointLookup> current;
    {
        std::lock_guard<std::mutex> lock(EndpointLookupMutex());
        current = InstalledEndpointLookup();
    }
    if (!current) return std::nullopt;
    return (*current)(provider, storageKey);
}
