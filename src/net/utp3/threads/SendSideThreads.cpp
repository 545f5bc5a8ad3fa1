/*
 * Runs the loops that decide when to send, push queued packets out and generate acknowledgements.
 * The dispatch pass updates the active send threads and lets each connection do its step; the send
 * threads empty the per-socket rings that belong to their number; the acknowledgement pass returns
 * the next deadline to wait for. Each loop refreshes its own copy of the socket list between
 * passes and checks the stop flag again afterwards, since the refresh may sleep.
 */
#include "net/utp3/threads/SendSideThreads.h"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "net/utp3/SendThreadRing.h"
#include "net/utp3/SharedSocketList.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3CtxEventHandler.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/Utp3Thread.h"
#include "util/threads/ThreadHelpers.h"

namespace Utp3 {

// ---- Dispatch ----

DispatchMsgsThread::DispatchMsgsThread(SendThreadSignal* const* signals, uint32_t count, const ContextConfig& config)
    : active_(signals, count), config_(config)
{
}

bool DispatchMsgsThread::Pass(const std::vector<Socket*>& sockets, int64_t now)
{
    // Starts at 1.0, so the load is not zero when there are no sockets or all are idle.
    double load = 1.0;
    for (Socket* s : sockets) load += s->CurrentRate();
    active_.Update(now, SendThreadsForLoad(load, config_.speedPerWorker, config_.maxSendThreads));
    bool more = false;
    for (Socket* s : sockets) {
        if (s->IsListening()) continue;
        // The step is called before more is touched, so each connection gets its turn even when an
        // earlier one has work left.
        if (s->DispatchStep(now, active_)) more = true;
    }
    return more;
}

void DispatchMsgsThread::Run(ThreadBase& self)
{
    SetCurrentThreadName("dispatchMsgs");
    while (!self.stopping()) {
        // Sleeps here while the context has no connection.
        self.list()->RefreshIfChanged(self.reader());
        if (self.stopping()) break;
        const int64_t now = self.Now();
        const bool more = Pass(self.reader()->sockets, now);
        // The deadline counts from the time read before the pass, so the pass itself uses up part
        // of the 1000 microseconds.
        self.WaitUntil(now + 1000, more, now);
    }
}

// ---- Send ----

SendMsgsThread::SendMsgsThread(uint32_t number, SendThreadSignal& signal, Context& context)
    : number_(number), signal_(signal), context_(context)
{
}

SendMsgsThread::Round SendMsgsThread::SendRound(std::vector<Socket*>& sockets, ICtxEventHandler& handler)
{
    Round r;
    size_t restart = 0;
    const size_t count = sockets.size();
    for (size_t i = 0; i < count; ++i) {
        Socket* s = sockets[i];
        if (s->IsListening()) continue;
        SendThreadRing& ring = s->SendRing(number_);
        SendThreadRing::HeaderRing::ReadView view(ring.headers());
        const uint64_t queued = view.size();
        if (queued == 0) continue;
        // One call covers the run up to the end of the array.
        const uint64_t head = ring.headers().headSlot();
        // With 20 queued, 64 slots, the head at 56 and a batch limit of 32, this takes 8; the
        // other 12 wait for a later round.
        const uint64_t n = std::min({queued, ring.headers().slotCount() - head, ring.batchLimit()});
        // False once a send has fallen short. The remaining sockets are then only counted as
        // available, so the caller sees that work is left.
        if (r.sent == r.available) {
            const uint32_t went = handler.SendBatch(number_, ring.destination(), &view[0], uint32_t(n));
            if (went != 0) {
                ring.AddSent(went);
                view.Consume(went);
                r.sent += went;
            }
            // A socket that sent nothing goes first next time, while one that sent a part yields
            // to its successor. If the second of four sends 3 of 8, restart is 2 and the order
            // becomes third, fourth, first, second.
            if (went == 0)
                restart = i;
            else if (went < n)
                restart = i + 1 == count ? 0 : i + 1;
        }
        r.available += n;
    }
    if (restart != 0) std::rotate(sockets.begin(), sockets.begin() + ptrdiff_t(restart), sockets.end());
    return r;
}

void SendMsgsThread::Run(ThreadBase& self)
{
    SetCurrentThreadName(("SendMsgs#" + std::to_string(number_)).c_str());
    if (self.stopping()) return;
    bool previousSent = true;
    ICtxEventHandler& handler = *self.handler();
    while (true) {
        const Round r = SendRound(self.reader()->sockets, handler);
        // Passes that found nothing queued are left out of the counters. The first counted pass
        // can fall under "after sending", because previousSent starts as true.
        if (r.available != 0) {
            if (previousSent)
                context_.CountSendPassAfterSending(r.available, r.sent);
            else
                context_.CountSendPassAfterIdle(r.available, r.sent);
        }
        previousSent = r.sent != 0;
        // Sleeps here while the context has no connection.
        self.list()->RefreshIfChanged(self.reader());
        // After any progress the loop goes round at once. With packets queued but none accepted it
        // yields and retries; it sleeps only when the rings were empty.
        if (r.sent == 0) {
            if (r.available != 0) {
                sched_yield();
            } else {
                // Only the signal wakes a send thread: the join phase posts it.
                signal_.channel.Wait(-1);
                signal_.CountWakeup();
            }
        }
        if (self.stopping()) return;
    }
}

// ---- Acknowledgements ----

int64_t AckAndStatsThread::Pass(const std::vector<Socket*>& sockets, int64_t now)
{
    int64_t earliest = 0;
    for (Socket* s : sockets) {
        if (s->IsListening()) continue;
        const int64_t due = s->GenerateAcks(now);
        // 0 stands for no deadline and must not win the minimum: 0, 500 and 300 give 300.
        if (due != 0 && (earliest == 0 || due < earliest)) earliest = due;
    }
    return earliest;
}

void AckAndStatsThread::Run(ThreadBase& self)
{
    SetCurrentThreadName("ackStatsThread");
    while (!self.stopping()) {
        self.list()->RefreshIfChanged(self.reader());
        if (self.stopping()) break;
        const int64_t now = self.Now();
        const int64_t earliest = Pass(self.reader()->sockets, now);
        self.WaitUntil(earliest, earliest != 0, now);
    }
}

}  // namespace Utp3
