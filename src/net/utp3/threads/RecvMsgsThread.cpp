/*
 * Sorts each batch of received datagrams by destination: foreign traffic goes to the handler,
 * known connections get theirs through a shared delivery cursor, and the rest may reach the first
 * listener. Run drives this in a fixed order of fetching a batch, refreshing the socket lists,
 * dispatching, serving pending sockets and consuming the slots. The lookup relies on the order
 * RefreshSockets gives the connections.
 */
#include "net/utp3/threads/RecvMsgsThread.h"

#include <algorithm>
#include <cstring>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/SharedSocketList.h"
#include "net/utp3/SockAddr.h"
#include "net/utp3/Utp3CtxEventHandler.h"
#include "net/utp3/threads/Utp3Thread.h"

namespace Utp3 {

namespace {

uint16_t Utp3RecvConnectionIdOf(const uint8_t* data)
{
    // Copies bytes 2 and 3 as they stand, without a byte swap, so ConnectionId() has to use the
    // same byte order. The copy also avoids an unaligned read.
    uint16_t id;
    std::memcpy(&id, data + 2, 2);
    return id;
}

// The datagram's source when it is an address of ours; no address otherwise.
const SockAddr& Utp3RecvSourceOf(const PacketView& p)
{
    // The result refers either to this constant or into the receive slot, so it must be copied to
    // outlast the batch.
    static const SockAddr kNone;
    const uint8_t family = p.source->family();
    return family == SockAddr::kFamilyIpv4 || family == SockAddr::kFamilyIpv6 ? *p.source : kNone;
}

}  // namespace

RecvMsgsThread::RecvMsgsThread(ICtxEventHandler* handler, RecvMsgs& shared) : handler_(handler), shared_(shared)
{
    pending_.max_load_factor(1.0f);
}

void RecvMsgsThread::Run(ThreadBase& self)
{
    RecvMsgsIterator it(shared_);
    SharedSocketList* list = self.list();
    while (true) {
        auto [batch, count] = it.NextBatch();
        if (self.stopping()) break;
        // Refreshed before any dispatch, so that this batch is matched against the current sockets
        // and not against ones that have left the list.
        if (list->TakeIfChanged(self.reader())) RefreshSockets(self.reader()->sockets);
        if (count != 0) DispatchBatch(batch, count, self.Now());
        DispatchPending();
        // Comes last because the packet views point into the slots, which the producer may
        // overwrite after this.
        if (count != 0) it.Consume();
    }
    cursor_.Close();
}

void RecvMsgsThread::PrintStats(std::ostream& out)
{
    const uint64_t utp3 = utp3_.load(std::memory_order_relaxed);
    utp3_.store(0, std::memory_order_relaxed);
    const uint64_t foreign = foreign_.load(std::memory_order_relaxed);
    foreign_.store(0, std::memory_order_relaxed);
    out << "u3pkts=" << utp3 << " unknown=" << foreign;
}

void RecvMsgsThread::RefreshSockets(const std::vector<Socket*>& sockets)
{
    cursor_.Close();
    connections_.clear();
    listeners_.clear();
    for (Socket* s : sockets) (s->IsListening() ? listeners_ : connections_).push_back(s);
    // Drops pending sockets that are no longer connections. Only pointers are compared, so a
    // removed socket is not dereferenced.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (std::find(connections_.begin(), connections_.end(), *it) == connections_.end())
            it = pending_.erase(it);
        else
            ++it;
    }
    std::stable_sort(connections_.begin(), connections_.end(),
                     [](const Socket* a, const Socket* b) { return a->ConnectionId() < b->ConnectionId(); });
}

Socket* RecvMsgsThread::FindSocket(uint16_t id, const SockAddr& from) const
{
    // Several connections may share an id. With ids 5, 9, 9, 12 a search for 9 starts at the
    // second entry and compares peer addresses until it meets 12.
    auto it = std::lower_bound(connections_.begin(), connections_.end(), id,
                               [](const Socket* s, uint16_t v) { return s->ConnectionId() < v; });
    for (; it != connections_.end() && (*it)->ConnectionId() == id; ++it)
        if ((*it)->PeerAddress() == from) return *it;
    return nullptr;
}

void RecvMsgsThread::HandToListener(Socket* listener, const PacketView& packet, const SockAddr& from)
{
    // The listener gets its own copy, since the slot returns to the ring after the batch.
    Memory::ArenaSpan copy = listener->AllocPacketCopy(packet.length);
    if (copy.data == nullptr) return;  // no memory: dropped like any lost datagram
    std::memcpy(copy.data, packet.data, packet.length);
    listener->AcceptDatagram(cursor_, from, std::move(copy));
}

void RecvMsgsThread::DispatchBatch(PacketView* batch, uint64_t count, int64_t now)
{
    uint64_t foreign = 0;
    // The connection the cursor was opened for; a listener that took a
    // datagram may hold the cursor, but is never matched by id and address.
    Socket* current = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        const PacketView& p = batch[i];
        if (!IsUtp3Datagram(p.data, p.length)) {
            handler_->OnForeignDatagram(p);
            ++foreign;
            continue;
        }
        const uint16_t id = Utp3RecvConnectionIdOf(p.data);
        const SockAddr& from = Utp3RecvSourceOf(p);
        Socket* s = current;
        // Datagrams in a row for the same connection skip the search and keep the cursor open.
        if (s == nullptr || s->ConnectionId() != id || !(s->PeerAddress() == from)) {
            s = FindSocket(id, from);
            current = s;
            if (s == nullptr) {
                // Unknown connection: the first listener may accept it.
                if (listeners_.empty()) continue;
                const uint8_t type = p.data[0];
                if (type != uint8_t(PktType::Syn) && type != uint8_t(PktType::Reset)) {
                    // Only the latest stray source is remembered: strays from A, A, B, A reach the
                    // listener as A, B, A. SYN and reset packets pass without touching this
                    // memory.
                    if (haveStray_ && lastStray_ == from) continue;
                    lastStray_ = from;
                    haveStray_ = true;
                }
                HandToListener(listeners_.front(), p, from);
                continue;
            }
            cursor_.Close();
            cursor_.socket = s;
            pending_.insert(s);
        }
        s->Deliver(cursor_, p, now);
    }
    // Datagrams without a matching socket count here too: 10 datagrams with 3 foreign ones add 7.
    utp3_.fetch_add(count - foreign, std::memory_order_relaxed);
    if (foreign != 0) {
        foreign_.fetch_add(foreign, std::memory_order_relaxed);
        handler_->OnForeignDatagramsEnd();
    }
    cursor_.Close();
}

void RecvMsgsThread::DispatchPending()
{
    for (auto it = pending_.begin(); it != pending_.end();) {
        // A socket that answers false stays in the set and is tried again on the next pass.
        if ((*it)->DispatchReceived())
            it = pending_.erase(it);
        else
            ++it;
    }
}

}  // namespace Utp3
