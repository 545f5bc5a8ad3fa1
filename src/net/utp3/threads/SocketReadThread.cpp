/*
 * Waits for a UDP socket to become readable, then receives batches directly into the ring slots of
 * the entry with the same number until it is stopped. Reserve, receive and commit follow each
 * other on this one thread.
 */
#include "net/utp3/threads/SocketReadThread.h"

#include <chrono>
#include <string>
#include <thread>

#include "net/utp3/Utp3CtxEventHandler.h"
#include "net/utp3/threads/Utp3Thread.h"
#include "util/print/LogPrint.h"
#include "util/threads/ThreadHelpers.h"

namespace Utp3 {

// The number must be below shared.entryCount(), as entry() does not check it.
SocketReadThread::SocketReadThread(ICtxEventHandler* handler, uint64_t number, RecvMsgs& shared)
    : handler_(handler), number_(number), shared_(shared), producer_(shared.entry(number), shared)
{
}

SocketReadThread::~SocketReadThread()
{
    shared_.WaitDetached();
}

void SocketReadThread::Run(ThreadBase& self)
{
    SetCurrentThreadName(("SocketRead#" + std::to_string(number_)).c_str());
    // Slots are allocated only once the socket has something to read.
    for (;;) {
        if (self.stopping()) return;
        if (handler_->WaitReadable(number_)) break;
    }
    shared_.entry(number_).Activate();
    LogPrintMasked(1, "recv thread %d activated", int(number_));
    bool ready = true;
    while (!self.stopping()) {
        if (!ready) {
            ready = handler_->WaitReadable(number_);
            continue;
        }
        auto [headers, n] = producer_.ReserveSlots();
        // Also 0 when Activate got no slots at all; the loop then ends only by a stop.
        while (n == 0) {
            // A full ring: the datagrams wait in the socket's system buffer.
            shared_.Wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (self.stopping()) return;
            std::tie(headers, n) = producer_.ReserveSlots();
        }
        const uint32_t got = handler_->RecvBatch(number_, headers, n);
        producer_.CommitSlots(got);
        // The socket counts as readable until a receive returns nothing, which saves a wait before
        // each batch.
        if (got == 0) ready = false;
    }
}

}  // namespace Utp3
