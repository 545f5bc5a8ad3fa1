/*
 * Connects the uTP3 engine to the UDP sockets. RecvBatch sorts arriving datagrams: uTP3 ones are
 * copied into the engine's headers, others go into a ring per socket that DrainForeign empties
 * after the wake callback. Sends go the other way, with addresses translated to the socket's
 * family and errors sorted into skip or stop. Streams closed with unsent bytes live on in
 * LingeringStreams until the engine has taken the rest or a countdown ends. Utp3Listener starts
 * the service threads and, when destroyed, stops, wakes and joins them before it disconnects the
 * remaining sockets.
 */
#include "net/Utp3Glue.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "net/NetGlobals.h"
#include "net/UdpSocket.h"
#include "net/UtpSocketPipe.h"
#include "net/utp/Utp.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/SockAddr.h"
#include "net/utp3/SocketStates.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/threads/RecvMsgs.h"
#include "util/print/LogPrint.h"
#include "util/threads/ThreadHelpers.h"
#include "util/time/Clocks.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr const char* kRingBlocksName = "UTP/UTP2/recvQueue";
constexpr const char* kOversizeLine =
    "UDP: ATTN: lost packet larger than net.utp3.max_packet_size_with_headers, consider changing limit";

bool UseMmsg() { return Net::GetGlobals().UseBatchedDatagrams(); }

// The engine reads addresses in its own form only; an IPv4 peer seen
// through a dual-stack socket is the IPv4 address it connects to.
void ToEngineForm(void* area, socklen_t length) {
    // The system address and the engine's form share the same memory, so the result is built here
    // and copied over at the end. The area must hold out.bytes in full, whatever length says.
    Utp3::SockAddr out;
    const auto* native = static_cast<const sockaddr*>(area);
    // The length is checked before the cast, so a short address is not read as a full
    // sockaddr_in6.
    if (native->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6) &&
        IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(native)->sin6_addr)) {
        const SockAddr mapped = SockAddr::FromNative(native).ToIPv4();
        out = UtpAddressToUtp3(mapped);
    } else if (!Utp3::FromSystemAddress(native, length, out)) {
        // An address that cannot be translated becomes the default engine address; left alone, the
        // native bytes would be read as if they were in the engine's form.
        out = Utp3::SockAddr();
    }
    std::memcpy(area, out.bytes, sizeof out.bytes);
}

// The system address of dest for a socket of the family: an IPv4 peer of
// an IPv6 socket goes as its mapped address.
socklen_t SystemAddressFor(const Utp3::SockAddr& dest, bool socketIsIpv6, sockaddr_storage& out) {
    // An IPv6 socket cannot send to a plain IPv4 address structure, only to the mapped form.
    if (socketIsIpv6 && dest.isIpv4()) {
        const SockAddr mapped = UtpAddressFromUtp3(dest).ToV4MappedV6();
        return mapped.ToNative(&out);
    }
    return Utp3::ToSystemAddress(dest, out);
}

bool IsIpv6Socket(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // A missing descriptor or a failed query counts as not IPv6, and destinations then go out
    // untranslated.
    if (fd == -1 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    return local.ss_family == AF_INET6;
}

// The local-address area of a receive slot follows its source area.
Utp3::SockAddr* LocalAreaOf(mmsghdr& header) {
    // The memory behind msg_name must therefore span kRecvAddressArea bytes plus one
    // Utp3::SockAddr.
    return reinterpret_cast<Utp3::SockAddr*>(static_cast<uint8_t*>(header.msg_hdr.msg_name) +
                                             Utp3::kRecvAddressArea);
}

// These come down to two decisions: the kSkip values go on with the next datagram, while the kStop
// values and kUnexpected end the batch. The variants differ in what is logged.
enum class SendFault { kStop, kStopLogged, kSkip, kSkipOversize, kUnexpected };

SendFault ClassifySend(int error) {
    switch (error) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK: return SendFault::kStopLogged;
    // Passing conditions of the socket rather than of one datagram: the next datagram would
    // probably meet them too, so the batch ends and its count tells how far it got.
    case EINTR:
    case EAGAIN:
    case ENOBUFS: return SendFault::kStop;
    case EMSGSIZE: return SendFault::kSkipOversize;
    // Trouble with the destination, the route or local policy. The datagram counts as handled,
    // like one lost on the way.
    case EPERM:
    case ENXIO:
    case EPIPE:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH: return SendFault::kSkip;
    default: return SendFault::kUnexpected;
    }
}

// True when the datagram counts as handled (skipped); false to stop the batch.
bool HandleSendFault(int error) {
    switch (ClassifySend(error)) {
    case SendFault::kStopLogged: LogPrint(LOG_NET, "UDP: sendmsg failed %d", error); return false;
    case SendFault::kStop: return false;
    case SendFault::kSkipOversize: LogPrint(LOG_NET, "%s", kOversizeLine); return true;
    case SendFault::kSkip: return true;
    case SendFault::kUnexpected:
        // An unknown error leaves the datagram to the engine's resend.
        LogPrint(LOG_NET, "UDP: sendmsg unexpected error %d", error);
        return false;
    }
    return false;
}

}  // namespace

// ---- foreign-datagram ring

ForeignDatagramRing::ForeignDatagramRing(uint64_t maxCapacity)
    : storage_(std::clamp<uint64_t>(maxCapacity, 2, kInitialCapacity)),
      capacity_(std::clamp<uint64_t>(maxCapacity, 2, kInitialCapacity)),
      maxCapacity_(std::max<uint64_t>(maxCapacity, 2)),
      cache_(kRingBlocksName, kBlockSize) {}

// Publish comes first so that Drain also sees records pushed but not yet published. The empty
// callback discards them while their arena memory is given back. Neither side may still be using
// the ring.
ForeignDatagramRing::~ForeignDatagramRing() {
    Publish();
    Drain([](const SockAddr&, const SockAddr&, std::span<const uint8_t>) {});
    cache_.cursor.DropCurrent();
}

bool ForeignDatagramRing::Push(const SockAddr& source, const SockAddr& destination, const uint8_t* data,
                               uint64_t length) {
    // Positions are running counts that do not wrap; the slot is the position modulo the capacity.
    // The acquire pairs with the release store at the end of Drain, so a slot counted as free has
    // been emptied. With capacity 4 a third record fits (3 < 3 is false), while a fourth asks Grow
    // first (3 < 4).
    const uint64_t held = pushed_ - read_.load(std::memory_order_acquire);
    // One slot always stays empty.
    if (capacity_.load(std::memory_order_relaxed) - 1 < held + 1 && !Grow(held + 1)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // An empty piece means the allocation failed, so an empty datagram still takes one byte; its
    // record keeps length 0.
    Memory::Arena::Ptr piece = cache_.cursor.Allocate(length == 0 ? 1 : length);
    if (piece.empty()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    uint8_t* bytes = piece.get();
    if (length != 0) std::memcpy(bytes, data, length);
    // The capacity is read again because Grow may have changed it.
    Record& slot = storage_[pushed_ % capacity_.load(std::memory_order_relaxed)];
    slot.source = source;
    slot.destination = destination;
    slot.bytes = Memory::ArenaSpan(bytes, length, std::move(piece));
    // Counted for the producer alone; Drain does not see the record until Publish copies this
    // count to write_.
    ++pushed_;
    return true;
}

bool ForeignDatagramRing::Grow(uint64_t needed) {
    const uint64_t capacity = capacity_.load(std::memory_order_relaxed);
    const uint64_t maximum = maxCapacity_.load(std::memory_order_relaxed);
    uint64_t candidate = capacity;
    // Doubles up to the maximum: from 8 with a maximum of 12 and 8 needed, 7 < 8 leads to 12, and
    // 11 is enough. When the maximum is at or below the candidate nothing changes and the push
    // fails, so a lowered maximum does not shrink the ring.
    while (candidate - 1 < needed) {
        const uint64_t next = std::min(maximum, candidate * 2);
        if (next <= candidate) return false;
        candidate = next;
    }
    // Allocated before the lock is taken, so the consumer does not wait for it.
    std::vector<Record> grown(candidate);
    // The consumer is kept out while the unread records move.
    lock_.ReadLock();
    {
        SpinRWLock::UpgradeGuard exclusive(&lock_);
        // Positions stay the same and only slots change: position 9 moves from slot 1 of 8 to slot
        // 9 of 16. The loop runs to pushed_ rather than write_, as unpublished records have to
        // move too.
        for (uint64_t at = read_.load(std::memory_order_acquire); at < pushed_; ++at)
            grown[at % candidate] = std::move(storage_[at % capacity]);
        storage_.swap(grown);
        capacity_.store(candidate, std::memory_order_release);
    }
    lock_.ReadUnlock();
    return true;
}

void ForeignDatagramRing::Publish() {
    cache_.cursor.FlushBatch();
    // Pairs with the acquire load of write_ in Drain, which makes the contents of the slots
    // visible along with the count. One store covers a whole run of pushes.
    write_.store(pushed_, std::memory_order_release);
}

uint64_t ForeignDatagramRing::Drain(
    const std::function<void(const SockAddr&, const SockAddr&, std::span<const uint8_t>)>& fn) {
    if (!HasPublished()) return 0;
    // Held through the callbacks so that Grow cannot swap the storage during the loop; a slow fn
    // therefore holds up a producer that has to grow the ring.
    lock_.ReadLock();
    const uint64_t from = read_.load(std::memory_order_relaxed);
    const uint64_t to = write_.load(std::memory_order_acquire);
    const uint64_t capacity = capacity_.load(std::memory_order_acquire);
    constexpr size_t kReleaseRun = 64;
    Memory::ArenaSpan done[kReleaseRun];
    size_t pending = 0;
    for (uint64_t at = from; at < to; ++at) {
        Record& record = storage_[at % capacity];
        // The span is good only during the call, since the bytes are released soon after; fn must
        // copy what it wants to keep.
        fn(record.source, record.destination, std::span<const uint8_t>(record.bytes.data, record.bytes.length));
        // Memory goes back in runs: 150 records make two releases of 64 and a last one of 22.
        done[pending++] = std::move(record.bytes);
        if (pending == kReleaseRun) {
            Memory::ReleaseSpansBatched(done, pending);
            pending = 0;
        }
    }
    if (pending != 0) Memory::ReleaseSpansBatched(done, pending);
    // Moved once, after the loop, so the producer counts these slots as taken until the whole
    // drain is done.
    read_.store(to, std::memory_order_release);
    lock_.ReadUnlock();
    return to - from;
}

// ---- poll back-off

// ---- context handler

Utp3CtxHandler::Utp3CtxHandler(std::vector<UdpSocket*> sockets, uint64_t ringCapacity, std::function<void()> wake)
    : wake_(std::move(wake)), records_(sockets.size()) {
    // A null socket gets a record too, which keeps the index k of the engine's calls equal to the
    // position in sockets.
    for (size_t i = 0; i < sockets.size(); ++i) {
        SocketRecord& record = records_[i];
        record.socket = sockets[i];
        record.fd = sockets[i] != nullptr ? sockets[i]->fd() : -1;
        record.index = i;
        // Packet information carries no port, so TakeHeld fills the destination's port from this
        // value.
        record.localPort = sockets[i] != nullptr ? sockets[i]->GetLocalAddress().port : 0;
        record.ipv6 = IsIpv6Socket(record.fd);
        record.batch = std::make_unique<UdpRecvBatch>();
        record.ring = std::make_unique<ForeignDatagramRing>(ringCapacity);
        // Without it every datagram is a message of its own.
        if (record.fd != -1) UdpRecvBatch::EnableCoalescing(record.fd);
        int ends[2];
        // Non-blocking at both ends: the read loop in WaitReadable must stop when the pipe is
        // empty, and WakeReaders must not hang on a full one.
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
            LogPrint(LOG_NET, "UDP: pipe() failed %d", errno);
            continue;
        }
        record.wakeRead = ends[0];
        record.wakeWrite = ends[1];
    }
}

Utp3CtxHandler::~Utp3CtxHandler() {
    {
        // The lock is held during the joins, so a thread still running must not call StartThread
        // or JoinThread here. Nothing in this destructor asks the threads to stop; that has to be
        // done before.
        std::lock_guard<std::mutex> hold(threadsLock_);
        for (auto& record : threads_)
            if (record->thread.joinable()) record->thread.join();
        threads_.clear();
    }
    for (SocketRecord& record : records_) {
        // Closed after the joins, because a reader may be polling these descriptors until it ends.
        if (record.wakeRead != -1) ::close(record.wakeRead);
        if (record.wakeWrite != -1) ::close(record.wakeWrite);
    }
}

// Answers how many datagrams from the front of the array are dealt with, skipped ones included.
uint32_t Utp3CtxHandler::SendBatch(uint64_t k, const Utp3::SockAddr& dest, mmsghdr* headers, uint32_t n) {
    if (records_.empty() || n == 0) return 0;
    SocketRecord& record = RecordOf(k);
    sockaddr_storage to{};
    const socklen_t length = SystemAddressFor(dest, record.ipv6, to);
    for (uint32_t i = 0; i < n; ++i) {
        // One destination serves the whole batch, so the headers share one address. It is a local
        // variable: the pointers left in the headers are stale once this returns.
        headers[i].msg_hdr.msg_name = &to;
        headers[i].msg_hdr.msg_namelen = length;
    }
    return UseMmsg() ? SendBatched(record, headers, n) : SendEach(record, headers, n);
}

uint32_t Utp3CtxHandler::SendEach(SocketRecord& record, mmsghdr* headers, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (::sendmsg(record.fd, &headers[i].msg_hdr, MSG_NOSIGNAL) > 0) continue;
        // The index of the datagram that stopped the run equals the number handled before it.
        if (!HandleSendFault(errno)) return i;
    }
    return n;
}

uint32_t Utp3CtxHandler::SendBatched(SocketRecord& record, mmsghdr* headers, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
        // sendmmsg reports an error only when its first datagram fails; a later failure shows as a
        // short count, and the next call then starts at the failing one. With five datagrams and
        // the third too large, the calls give 2, then EMSGSIZE (done becomes 3), then 2, and the
        // answer is 5.
        const int sent = ::sendmmsg(record.fd, headers + done, n - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<uint32_t>(sent);
            continue;
        }
        if (!HandleSendFault(errno)) break;
        ++done;  // the failing datagram is skipped
    }
    return done;
}

bool Utp3CtxHandler::SendTo(const Utp3::SockAddr& dest, const uint8_t* data, uint64_t length) {
    if (records_.empty() || records_[0].socket == nullptr) return false;
    sockaddr_storage to{};
    const socklen_t toLength = SystemAddressFor(dest, records_[0].ipv6, to);
    // Length 0 is taken to mean that the address has no system form.
    if (toLength == 0) return false;
    return records_[0].socket->SendToNative(data, length, MSG_NOSIGNAL, &to, toLength) > 0;
}

int64_t Utp3CtxHandler::Now() { return static_cast<int64_t>(GetMonotonicMicros()); }

void Utp3CtxHandler::Log(std::string text) { LogPrint(LOG_NET, "UDP: uTP3: %S", text.c_str()); }

uint32_t Utp3CtxHandler::Random() {
    uint32_t value = 0;
    RandomBytesMt(&value, sizeof value);
    return value;
}

void* Utp3CtxHandler::StartThread(std::function<void()> fn) {
    auto record = std::make_unique<ThreadRecord>();
    ReportCpuAffinityOnce();
    record->thread = std::thread(std::move(fn));
    // The handle is the record's own heap address, so it stays valid when threads_ grows and moves
    // its pointers.
    ThreadRecord* handle = record.get();
    std::lock_guard<std::mutex> hold(threadsLock_);
    threads_.push_back(std::move(record));
    return handle;
}

void Utp3CtxHandler::JoinThread(void* handle) {
    std::unique_ptr<ThreadRecord> record;
    {
        // The lock covers only the search and the removal. The join happens outside it, so other
        // threads can start or join threads meanwhile; a handle not in the list does nothing.
        std::lock_guard<std::mutex> hold(threadsLock_);
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get() != handle) continue;
            record = std::move(*it);
            threads_.erase(it);
            break;
        }
    }
    if (record && record->thread.joinable()) record->thread.join();
}

uint32_t Utp3CtxHandler::RecvBatch(uint64_t k, mmsghdr* headers, uint32_t n) {
    if (k >= records_.size() || n == 0) return 0;
    SocketRecord& record = records_[k];
    if (record.fd == -1) return 0;
    // While only foreign datagrams come, a few full batches are read before
    // the thread looks at the socket's readiness again.
    constexpr int kFullBatchRounds = 4;
    uint32_t got = 0;
    bool drained = false;
    // Each round first hands out what an earlier read left behind and reads again only if that
    // gave nothing. If one read holds 40 datagrams for the engine and n is 16, three calls return
    // 16, 16 and 8.
    for (int round = 0;; ++round) {
        bool foreign = false;
        got += TakeHeld(record, headers + got, n - got, &foreign);
        if (foreign) {
            record.ring->Publish();
            if (wake_) wake_();
        }
        // Tested between taking and reading, so the last batch read is still handed out: rounds 0
        // to 3 may read, and round 4 only takes.
        if (got != 0 || drained || round == kFullBatchRounds) break;
        const int received = record.batch->Receive(record.fd);
        if (received < 0) {
            // Saved before logging, which may change errno.
            const int error = errno;
            if (error == EBADF || error == EINVAL || error == ENOTSOCK)
                LogPrint(LOG_NET, "UDP: recv failed %d", error);
            else
                LogPrint(LOG_NET, "UDP: recvmsg unexpected error %d", error);
            break;
        }
        // The batch keeps a running total and record.truncated the part already logged, which
        // gives one line for each datagram lost.
        for (; record.truncated < record.batch->truncated(); ++record.truncated)
            LogPrint(LOG_NET, "%s", kOversizeLine);
        if (received == 0) break;
        // A batch that is not full means the socket had no more waiting, so the next round takes
        // these datagrams and ends without another read.
        drained = static_cast<size_t>(received) < UdpRecvBatch::kMessages;
    }
    return got;
}

uint32_t Utp3CtxHandler::TakeHeld(SocketRecord& record, mmsghdr* headers, uint32_t n, bool* foreign) {
    uint32_t got = 0;
    UdpRecvBatch::Datagram datagram;
    // Room is tested before Next, so no datagram is taken out without a header to hold it; the
    // rest stay in the batch for the next call.
    while (got < n && record.batch->Next(&datagram)) {
        SockAddr destination = datagram.destination;
        if (destination.family != SockAddr::kFamilyNone) destination.port = record.localPort;
        if (destination.IsV4Mapped()) destination = destination.ToIPv4();
        if (!Utp3::IsUtp3Datagram(datagram.data, datagram.length)) {
            SockAddr source = SockAddr::FromNative(datagram.source);
            if (source.IsV4Mapped()) source = source.ToIPv4();
            // The result is not needed: a datagram the ring cannot take is dropped and counted
            // there. It uses no header, so got stays as it is.
            record.ring->Push(source, destination, datagram.data, datagram.length);
            *foreign = true;
            continue;
        }
        mmsghdr& header = headers[got];
        const iovec& into = header.msg_hdr.msg_iov[0];
        // Dropped whole rather than cut short; the same header is used for the next datagram.
        if (datagram.length > into.iov_len) {
            LogPrint(LOG_NET, "%s", kOversizeLine);
            continue;
        }
        std::memcpy(into.iov_base, datagram.data, datagram.length);
        // Bounded so that a long source address cannot run into the local-address area right
        // behind it.
        const socklen_t sourceLength = std::min<socklen_t>(datagram.sourceLength, Utp3::kRecvAddressArea);
        std::memcpy(header.msg_hdr.msg_name, datagram.source, sourceLength);
        ToEngineForm(header.msg_hdr.msg_name, sourceLength);
        *LocalAreaOf(header) =
            destination.family == SockAddr::kFamilyNone ? Utp3::SockAddr() : UtpAddressToUtp3(destination);
        header.msg_len = static_cast<unsigned>(datagram.length);
        ++got;
    }
    return got;
}

bool Utp3CtxHandler::WaitReadable(uint64_t k) {
    if (k >= records_.size()) return false;
    SocketRecord& record = records_[k];
    // poll ignores negative descriptors, so a record without a wake pipe can still wait for
    // datagrams.
    pollfd entries[2] = {{record.fd, POLLIN, 0}, {record.wakeRead, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
        LogPrint(LOG_NET, "UDP: poll() failed %d", errno);
        // Keeps a poll that fails again and again from spinning; a poll that succeeds resets the
        // delay.
        std::this_thread::sleep_for(std::chrono::microseconds(record.backoff.NextDelayUs()));
        return false;
    }
    record.backoff.Reset();
    if ((entries[1].revents & POLLIN) != 0) {
        char buffer[16];
        // The pipe must be emptied, or it would stay readable and every later poll would return at
        // once.
        while (::read(record.wakeRead, buffer, sizeof buffer) > 0) {
        }
    }
    // Also true when only the wake pipe fired, so a caller must be ready to find no datagram.
    return true;
}

uint64_t Utp3CtxHandler::DrainForeign(
    const std::function<void(const SockAddr&, const SockAddr&, std::span<const uint8_t>)>& fn) {
    uint64_t taken = 0;
    for (SocketRecord& record : records_) taken += record.ring->Drain(fn);
    return taken;
}

void Utp3CtxHandler::SetRingCapacity(uint64_t maxCapacity) {
    for (SocketRecord& record : records_) record.ring->SetMaxCapacity(maxCapacity);
}

void Utp3CtxHandler::WakeReaders() {
    const char one = '1';
    // A failed write is ignored: a pipe too full to take the byte is readable already and wakes
    // its reader anyway.
    for (SocketRecord& record : records_)
        if (record.wakeWrite != -1) (void)!::write(record.wakeWrite, &one, 1);
}

// ---- lingering streams

// A lingering uTP3 socket. Its handler hands over the rest of the bytes as
// the engine makes room, then the end, and notes when the socket has ended;
// the handler holds no reference on the socket, which holds the handler.
class LingeringStreams::Utp3Stream final : public Stream {
public:
    Utp3Stream(std::shared_ptr<Utp3::Socket> socket, std::vector<uint8_t> unsent)
        : socket_(std::move(socket)), watch_(std::make_shared<Watch>(socket_.get(), std::move(unsent))) {
        // The handler is set before the first Push, so that writable events after a partial write
        // reach the Watch.
        socket_->SetEventHandler(watch_);
        watch_->Push();
    }

    bool Ended() const override {
        // A socket closed inside its own end-of-stream event only reaches
        // the disconnected state after the handler returned.
        return !socket_ || watch_->ended() ||
               &socket_->CurrentState() == &Utp3::SocketStates().disconnected;
    }
    void Remove() override {
        // Makes a second call harmless, since socket_ is reset below.
        if (!socket_) return;
        // The socket drops the handler's reference: no cycle is left behind.
        socket_->SetEventHandler(nullptr);
        if (Utp3::Context* context = socket_->OwningContext()) context->RemoveSocket(socket_.get());
        socket_.reset();
    }

private:
    class Watch final : public Utp3::ISocketEventHandler {
    public:
        Watch(Utp3::Socket* socket, std::vector<uint8_t> unsent) : socket_(socket), unsent_(std::move(unsent)) {}

        // Writes what the engine takes; once everything is taken, closes.
        void Push() {
            // Stops when the engine takes nothing and goes on from written_ at the next
            // OnWritable. If 6000 of 10000 bytes were taken, the next write starts at 6000. With
            // nothing unsent, the socket is closed right away.
            while (written_ < unsent_.size()) {
                const uint64_t took = socket_->Write(unsent_.data() + written_, unsent_.size() - written_);
                if (took == 0) return;
                written_ += static_cast<size_t>(took);
            }
            if (closing_) return;
            // Set before Close, so an event raised inside it cannot lead to a second one.
            closing_ = true;
            // Swapping with an empty vector frees the memory, which clear() would keep.
            std::vector<uint8_t>().swap(unsent_);
            socket_->Close();
        }
        bool ended() const { return ended_; }

        // What the peer still sends has no reader any more.
        size_t OnData(const uint8_t*, size_t length) override { return length; }
        void OnWritable() override {
            if (!closing_) Push();
        }
        // Only notes the end. Removing the stream from here would drop the handler during its own
        // call, so that is left to OnPoolSecond.
        void OnError(int, const std::string&) override { ended_ = true; }
        void OnAccept(const Utp3::SockAddr&, const std::shared_ptr<Utp3::Socket>&) override {}
        void OnClose() override { ended_ = true; }

    private:
        Utp3::Socket* socket_;
        std::vector<uint8_t> unsent_;
        size_t written_ = 0;
        bool closing_ = false;
        bool ended_ = false;
    };

    // Must stay declared before watch_: members are initialised in this order, and the Watch is
    // built from socket_.get().
    std::shared_ptr<Utp3::Socket> socket_;
    std::shared_ptr<Watch> watch_;
};

// A lingering uTP connection: the user of the engine's connection until the
// engine took the rest of the bytes; then it closes it, and the engine keeps
// the connection until what it took and the end have left.
class LingeringStreams::UtpStream final : public Stream, public UtpConnectionUser {
public:
    UtpStream(UTPSocket* socket, std::vector<uint8_t> unsent) : socket_(socket), unsent_(std::move(unsent)) {
        // Converted to the base first: with two base classes this part can lie at another address
        // than the object itself, which an untyped user-data slot could not correct.
        UtpConnectionUser* user = this;
        UTP_SetUserdata(socket_, user);
        Push();
    }

    // True as soon as the engine has taken all the bytes. If that happens in the constructor, Add
    // drops the stream without listing it.
    bool Ended() const override { return socket_ == nullptr; }
    void Remove() override { Finish(); }

    // What the peer still sends has no reader any more.
    size_t OnUtpRead(UTPSocket*, const uint8_t*, size_t length) override { return length; }
    void OnUtpState(int state) override {
        // End of stream gives up the unsent bytes through Finish. The destroying state only
        // forgets the pointer, since closing a connection that the engine is already deleting
        // would be wrong.
        if (state == UTP_STATE_CONNECT || state == UTP_STATE_WRITABLE)
            Push();
        else if (state == UTP_STATE_EOF)
            Finish();
        else if (state == UTP_STATE_DESTROYING)
            socket_ = nullptr;  // the engine deletes it
    }
    void OnUtpError(int) override { Finish(); }

private:
    void Push() {
        // socket_ is tested in each round because a state callback may clear it between writes.
        while (socket_ != nullptr && written_ < unsent_.size()) {
            const ssize_t took = UTP_Write(socket_, unsent_.data() + written_, unsent_.size() - written_);
            if (took <= 0) return;
            written_ += static_cast<size_t>(took);
        }
        Finish();
    }
    void Finish() {
        if (socket_ == nullptr) return;
        UTPSocket* gone = socket_;
        // Cleared before the engine is called, so a callback or a later Remove that comes back
        // here returns at once. The user data is cleared before UTP_Close, because the engine may
        // keep the connection longer than this object lives.
        socket_ = nullptr;
        std::vector<uint8_t>().swap(unsent_);
        UTP_SetUserdata(gone, nullptr);
        UTP_Close(gone);
    }

    UTPSocket* socket_;
    std::vector<uint8_t> unsent_;
    size_t written_ = 0;
};

LingeringStreams::LingeringStreams(ConnectionPool* pool) : pool_(pool) {}

LingeringStreams::~LingeringStreams() { RemoveAll(); }

void LingeringStreams::RemoveAll() {
    // Unsubscribed first, so the pool does not call into the list while it is emptied. Calling
    // this again does nothing, which the destructor relies on after an earlier RemoveAll.
    if (subscribed_) pool_->Unsubscribe(this);
    subscribed_ = false;
    for (Entry& entry : entries_) entry.stream->Remove();
    entries_.clear();
}

void LingeringStreams::Close(std::shared_ptr<Utp3::Socket> socket, std::vector<uint8_t> unsent) {
    Add(std::make_unique<Utp3Stream>(std::move(socket), std::move(unsent)));
}

void LingeringStreams::Close(UTPSocket* socket, std::vector<uint8_t> unsent) {
    Add(std::make_unique<UtpStream>(socket, std::move(unsent)));
}

void LingeringStreams::Add(std::unique_ptr<Stream> stream) {
    if (stream->Ended()) {
        stream->Remove();
        return;
    }
    // The timeout becomes a count of pool seconds. It runs down whether or not bytes still move,
    // so a slow peer does not extend it.
    entries_.push_back(Entry{std::move(stream), pool_->defaultTimeout()});
    // The pool's tick is needed only while something lingers: the first entry subscribes, and
    // OnPoolSecond unsubscribes after the last.
    if (!subscribed_) {
        pool_->Subscribe(this);
        subscribed_ = true;
    }
}

void LingeringStreams::OnPoolSecond(int64_t) {
    for (size_t i = 0; i < entries_.size();) {
        Entry& entry = entries_[i];
        // With a count of 3 the stream goes at the third tick; with 0 or 1 it goes at the first.
        // The index stays put after an erase, because the next entry has moved into that place.
        if (entry.stream->Ended() || --entry.secondsLeft <= 0) {
            entry.stream->Remove();
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    if (entries_.empty() && subscribed_) {
        pool_->Unsubscribe(this);
        subscribed_ = false;
    }
}

// ---- listen socket

Utp3Listener::Utp3Listener(UtpEngineHost* host, Utp3CtxHandler* handler, bool listening, const SockAddr& address,
                           std::function<void()> drain)
    : host_(host), handler_(handler), drain_(std::move(drain)), lingering_(host->pool) {
    // Registered even when there is no uTP3 engine, as uTP connections linger in the same list.
    host_->lingering = &lingering_;
    if (host_->utp3 == nullptr) return;
    if (listening) {
        // The engine wants a shared pointer, but this object is owned elsewhere, so the deleter
        // does nothing. CloseListener must detach the handler before the object goes away.
        std::shared_ptr<Utp3::ISocketEventHandler> self(static_cast<Utp3::ISocketEventHandler*>(this),
                                                        [](Utp3::ISocketEventHandler*) {});
        listen_ = host_->utp3->CreateListenSocket(std::move(self), host_->utp3Config);
    }
    if (address.family != SockAddr::kFamilyNone) {
        host_->utp3->StartServiceThreads(!listening, address.family == SockAddr::kFamilyIPv6);
        threadsStarted_ = true;
    }
}

Utp3Listener::~Utp3Listener() {
    CloseListener();
    // Connections closed from now on keep only what their engine took.
    if (host_->lingering == &lingering_) host_->lingering = nullptr;
    lingering_.RemoveAll();
    Utp3::Context* context = host_->utp3;
    if (context == nullptr) return;
    if (threadsStarted_) {
        // The order matters: readers wait in poll without a timeout, so they must be woken before
        // the join. Woken before the stop request, a reader could empty its pipe and wait again,
        // and the join would hang.
        context->StopServiceThreads();
        if (handler_ != nullptr) handler_->WakeReaders();
        context->JoinServiceThreads();
    }
    // Runs after the join, when the service threads can no longer add datagrams to the rings.
    if (drain_) drain_();
    // An exception that left the destructor would end the process, so it is logged here.
    try {
        context->ForceDisconnectSockets();
    } catch (const std::exception& failure) {
        LogPrint(LOG_NET, "UDP: %s", failure.what());
    }
}

void Utp3Listener::CloseListener() {
    if (!listen_) return;
    // Moving listen_ out makes a repeated call return at once, and the local reference keeps the
    // socket alive until RemoveSocket is done.
    std::shared_ptr<Utp3::Socket> gone = std::move(listen_);
    gone->SetEventHandler(nullptr);
    if (host_->utp3 != nullptr) host_->utp3->RemoveSocket(gone.get());
}

void Utp3Listener::OnError(int code, const std::string& text) {
    LogPrint(LOG_NET, "UDP: UDPSocketManager::Utp3Data::Run::OnError on listen socket, err=%d msg=%S", code,
             text.c_str());
}

void Utp3Listener::OnAccept(const Utp3::SockAddr& source, const std::shared_ptr<Utp3::Socket>& accepted) {
    UTP3SocketWrapper::Accept(host_, source, accepted);
}

void Utp3Listener::LogStatus() {
    if (host_->utp3 == nullptr) return;
    const std::string text = host_->utp3->GetStatusText();
    if (!text.empty()) LogPrint(LOG_NET, "UDP: [UTP3]: %s", text.c_str());
}
