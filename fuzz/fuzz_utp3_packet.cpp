// Any datagram meets the uTP3 receive checks and the readers of the blocks
// behind the header. The checks say uTP3 only for a known kind whose length
// covers what its header names, and then the send side computes a length no
// greater than the datagram's; the readers of the rate records, the port
// list and the Bloom filter stay inside the stated blocks. The same bytes
// then drive an arena ring as a queue would (appends, commits across growth,
// consumption), and every item comes out once, in order. Last, the bytes
// are cut into datagrams (a length byte before each) that a receive queue
// takes as the receive path would hand them over: data, end marks and the
// SYN-ACK that sets its base; its reader never gets more bytes than the
// stored payloads hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/utp3/BitArrays.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/RecvQueue.h"
#include "net/utp3/Utp3Config.h"
#include "util/SwitchingBuffers/ArenaCircularBuffer.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

void CheckBlocks(const uint8_t* data, size_t size) {
    const Utp3::PacketCheck check = Utp3::CheckDatagram(data, size);
    if (size < Utp3::kHeaderSize) {
        Require(check == Utp3::PacketCheck::TooShort);
        return;
    }
    const bool kind = data[0] >= Utp3::kFirstPktType && data[0] <= Utp3::kLastPktType;
    Require(kind || check == Utp3::PacketCheck::UnknownType);
    if (check != Utp3::PacketCheck::Valid) return;
    const Utp3::PacketHeader header = Utp3::PacketHeader::Read(data);
    Require(Utp3::DatagramLength(header) <= size);
    const uint8_t* payload = data + Utp3::kHeaderSize;
    switch (header.kind()) {
        case Utp3::PktType::Ack:
        case Utp3::PktType::AckBitmap:
        case Utp3::PktType::LossList:
        case Utp3::PktType::AckCoded:
        case Utp3::PktType::LossListEnd: {
            Utp3::RateRecord records[Utp3::kMaxRateRecords];
            const size_t count = Utp3::ReadRateRecords(payload, header.fieldD, records);
            Require(count <= Utp3::kMaxRateRecords && count * Utp3::kRateRecordSize <= header.fieldD);
            if (header.kind() == Utp3::PktType::AckCoded) {
                // Block B follows block A; the key range stays small so one
                // input stays quick.
                const Utp3::BloomFilterView filter(payload + header.fieldD, header.fieldC, 2048);
                uint32_t previous = 0;
                bool first = true;
                for (uint32_t key : filter) {
                    Require(key < 2048 && (first || key > previous) && filter.Contains(key));
                    previous = key;
                    first = false;
                }
            }
            break;
        }
        case Utp3::PktType::Syn:
        case Utp3::PktType::SynAck: {
            const uint16_t source = uint16_t(header.sequence);
            const Utp3::PortListResult ports = Utp3::DecodePeerPortList(payload, header.fieldD, source);
            Require(ports.entries * 2 <= header.fieldD);
            if (!ports.ports.empty()) {
                Require(ports.ports.front() == source && !ports.mismatch);
                std::vector<uint8_t> again(ports.ports.size() * 2 + 2);
                const size_t length = Utp3::EncodeLocalPortList(ports.ports, 0xFFFF, again.data());
                Require(length == again.size());
                Require(Utp3::DecodePeerPortList(again.data(), length, source).ports == ports.ports);
            }
            break;
        }
        default:
            break;
    }
}

struct FuzzItem {
    uint64_t number;
};

void DriveRing(const uint8_t* data, size_t size) {
    ArenaCircularBuffer<FuzzItem> ring(1 + (size > 0 ? data[0] % 4 : 0), 64, nullptr);
    ArenaCircularBuffer<FuzzItem>::WriteView view(ring);
    uint64_t written = 0;
    uint64_t published = 0;
    uint64_t taken = 0;
    for (size_t i = 1; i < size; ++i) {
        const uint8_t op = data[i];
        if (op & 1) {
            for (int k = 0; k < (op >> 1) % 8; ++k) {
                if (!view.Append({written})) break;
                ++written;
            }
        } else if (op & 2) {
            view.Commit();
            published = written;
        } else {
            ArenaCircularBuffer<FuzzItem>::ReadView read(ring);
            Require(read.size() == published - taken);
            const uint64_t n = (op >> 2) % 8;
            for (uint64_t k = 0; k < n && k < read.size(); ++k) Require(read[k].number == taken + k);
            const uint64_t consumed = n < read.size() ? n : read.size();
            read.Consume(consumed);
            taken += consumed;
        }
    }
    view.Commit();
    Require(ring.Size() == written - taken);
}

void FeedRecvQueue(const uint8_t* data, size_t size) {
    Utp3::SocketConfig config;
    config.initialRecvBufPkts = 64;
    config.maxRecvBufPkts = 1024;
    Utp3::RecvQueue queue(config, nullptr);
    uint64_t stored = 0;
    uint64_t delivered = 0;
    const auto sink = [&](const uint8_t*, uint64_t length) {
        delivered += length;
        return length;
    };
    Utp3::RecvQueue::Writer writer(queue);
    for (size_t at = 0; at < size;) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        const uint8_t* datagram = data + at + 1;
        at += 1 + length;
        CheckBlocks(datagram, length);
        if (!Utp3::IsUtp3Datagram(datagram, length)) continue;
        switch (static_cast<Utp3::PktType>(datagram[0])) {
            case Utp3::PktType::Data:
                if (writer.StoreData(datagram, length)) stored += length - Utp3::kHeaderSize;
                break;
            case Utp3::PktType::Fin:
                writer.StoreEnd(datagram);
                break;
            case Utp3::PktType::SynAck:
                writer.SetInitialSequence(datagram);
                break;
            default:
                // A pass ends where the receive path would close its writer.
                writer.Close();
                queue.Dispatch();
                queue.ReadReady(sink);
                writer = Utp3::RecvQueue::Writer(queue);
                break;
        }
    }
    writer.Close();
    queue.Dispatch();
    // An end mark stops the reader for good, whatever follows it.
    for (int step = 0; step < 64 && !queue.endReached() && queue.ReadReady(sink); ++step) {
    }
    Require(delivered <= stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckBlocks(data, size);
    DriveRing(data, size);
    FeedRecvQueue(data, size);
    return 0;
}
