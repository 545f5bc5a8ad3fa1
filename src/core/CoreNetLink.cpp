/*
 * Connects the network layer to the core through one static link object that Install registers and
 * Remove takes back. Bind failures and socket buffer warnings are passed to the core thread or run
 * under the core lock, while queries and UDP packets are answered directly on the calling thread.
 * A missing core or run context yields null or false.
 */
#include "core/CoreNetLink.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/CoreLock.h"
#include "core/FileSync.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "net/NetCoreLink.h"
#include "util/net/SockAddr.h"

namespace {

// On the core thread under the core lock. A network thread never waits for
// the core lock: the core thread may hold it while it waits for the pools.
// Work the stopping message thread refuses is dropped.
void RunOnCoreThread(std::function<void()> work) {
    // A thread that already holds the lock runs the work before returning; otherwise it is queued,
    // and with no message thread to queue to, the caller takes the lock itself.
    if (CoreLock::IsHeldByCurrentThread()) {
        work();
    } else if (SyncMessageThread::Exists()) {
        SyncMessageThread::Get().PostTask(std::move(work));
    } else {
        CoreLockGuard lock;
        work();
    }
}

class CoreLink final : public NetCoreLink {
public:
    void OnBindFailed(const SockAddr& address, const std::string& name, int error,
                      const std::string& errorText) override {
        // Captured by value because a queued task can run after the caller's references are gone.
        // The core pointer is read inside the task, so a core that has disappeared by then is
        // skipped.
        RunOnCoreThread([address, name, error, errorText] {
            if (SyncManager* core = SyncManager::syncManager) core->OnBindFailed(address, name, error, errorText);
        });
    }

    void OnSocketBufferTooSmall(const std::string& protocol, const std::string& message) override {
        RunOnCoreThread([protocol, message] {
            ForEachCoreListener(
                [&](SyncCoreListener* listener) { listener->OnSocketBufferTooSmall(protocol, message); });
        });
    }

    bool IsMessageThreadRunning() override { return SyncMessageThread::Exists(); }

    std::shared_ptr<TransferSettings> GetRootSettings() override {
        SyncManager* core = SyncManager::syncManager;
        if (core == nullptr || !core->GetRunContext()) return nullptr;
        return core->GetRunContext()->settings;
    }

    std::shared_ptr<DnsResolver> GetDnsResolver() override {
        SyncManager* core = SyncManager::syncManager;
        if (core == nullptr || !core->GetRunContext()) return nullptr;
        return core->GetRunContext()->dnsResolver;
    }

    void PostShutdown(int32_t code, const std::string& reason) override {
        SyncManager::PostShutdown(code, reason, false);
    }

    // The caller needs the result at once, so the packet is not queued; false also means there was
    // no core to take it.
    bool OnUdpPacket(const SockAddr& source, const SockAddr& destination, uint64_t socketId, const void* bytes,
                     size_t length) override {
        SyncManager* core = SyncManager::syncManager;
        return core != nullptr && core->OnPacketReceived(source, destination, socketId, bytes, length);
    }
};

CoreLink g_link;

}  // namespace

namespace CoreNetLink {

void Install() { Net::SetCoreLink(&g_link); }

void Remove() {
    // Clears the registration only while it is still this link, leaving one installed by someone
    // else in place.
    if (Net::GetCoreLink() == &g_link) Net::SetCoreLink(nullptr);
}

}  // namespace CoreNetLink
