#include "core/state/links/CloudStorageLink.h"

#include <atomic>

namespace {

std::atomic<CloudStorageLink*> g_cloudStorageLink{nullptr};

}  // namespace

void SetCloudStorageLink(CloudStorageLink* link) { g_cloudStorageLink.store(link); }

CloudStorageLink* GetCloudStorageLink() { return g_cloudStorageLink.load(); }
