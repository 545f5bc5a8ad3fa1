#include "net/utp3/threads/SendSideThreads.h"

#include <string>

#include "net/utp3/threads/Utp3Thread.h"
#include "util/threads/ThreadHelpers.h"

namespace Utp3 {

DispatchMsgsThread::DispatchMsgsThread(SendThreadSignal* const* signals, uint32_t count, const ContextConfig& config)
    : active_(signals, count), config_(config)
{
}

void DispatchMsgsThread::Run(ThreadBase& self)
{
    SetCurrentThreadName("dispatchMsgs");
    while (!self.stopping()) {
        // Sleeps here while the context has no connection.
        self.list()->RefreshIfChanged(self.reader());
        if (self.stopping()) break;
        self.WaitUntil(0, false, self.Now());
    }
}

SendMsgsThread::SendMsgsThread(uint32_t number, SendThreadSignal& signal) : number_(number), signal_(signal) {}

void SendMsgsThread::Run(ThreadBase& self)
{
    SetCurrentThreadName(("SendMsgs#" + std::to_string(number_)).c_str());
    while (!self.stopping()) {
        self.list()->RefreshIfChanged(self.reader());
        if (self.stopping()) break;
        // Only the signal wakes a send thread: the join phase posts it.
        signal_.channel.Wait(-1);
        signal_.CountWakeup();
    }
}

void AckAndStatsThread::Run(ThreadBase& self)
{
    SetCurrentThreadName("ackStatsThread");
    while (!self.stopping()) {
        self.list()->RefreshIfChanged(self.reader());
        if (self.stopping()) break;
        self.WaitUntil(0, false, self.Now());
    }
}

}  // namespace Utp3
