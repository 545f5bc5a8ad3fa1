#include "core/base/CoreHooks.h"

#include <atomic>
#include <utility>

#include "core/base/CoreServices.h"
#include "util/memory/ByteVector.h"

namespace {

std::function<void()> g_secondsTick;
std::function<void()> g_stopWorkerPool;
std::function<void(const ByteVector&, const PacketSender&)> g_processPacket;
std::atomic<CoreHooks::NetworkTick> g_networkTick{nullptr};

}  // namespace

namespace CoreHooks {

void SetSecondsTick(std::function<void()> fn) { g_secondsTick = std::move(fn); }
void SecondsTick() {
    if (g_secondsTick)
        g_secondsTick();
    else if (CoreServices* core = CoreServices::Get())
        core->SecondsTick();
}

void SetStopWorkerPool(std::function<void()> fn) { g_stopWorkerPool = std::move(fn); }
void StopWorkerPool() {
    if (g_stopWorkerPool)
        g_stopWorkerPool();
    else if (CoreServices* core = CoreServices::Get())
        core->StopWorkerPool();
}

void SetProcessPacket(std::function<void(const ByteVector&, const PacketSender&)> fn) {
    g_processPacket = std::move(fn);
}
void ProcessPacket(const ByteVector& packet, const PacketSender& sender) {
    if (g_processPacket)
        g_processPacket(packet, sender);
    else if (CoreServices* core = CoreServices::Get())
        core->ProcessPacket(packet, sender);
}

void SetNetworkTick(NetworkTick fn) { g_networkTick.store(fn, std::memory_order_release); }
void RunNetworkTick(int64_t now) {
    if (NetworkTick fn = g_networkTick.load(std::memory_order_acquire)) fn(now);
}

void ResetAll() {
    g_secondsTick = nullptr;
    g_stopWorkerPool = nullptr;
    g_processPacket = nullptr;
}

}  // namespace CoreHooks
