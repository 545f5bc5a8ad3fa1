#pragma once
// Internals of the first uTP variant: the context record, the socket record
// and the helpers they share. Only src/net/utp and its tests include this;
// the owner uses Utp.h.
//
// Threads: a context, its sockets and all of this run on the owner's thread
// of that context; nothing here is shared between contexts.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/utp/Utp.h"
#include "net/utp/UtpClock.h"
#include "net/utp/UtpHashTable.h"
#include "net/utp/UtpPackedAddr.h"

namespace utp {

enum PacketType { ST_DATA = 0, ST_FIN = 1, ST_STATE = 2, ST_RESET = 3, ST_SYN = 4, ST_NUM_STATES = 5 };

enum ConnState {
    CS_UNINITIALIZED = 0,
    CS_IDLE,
    CS_SYN_SENT,
    CS_SYN_RECV,
    CS_CONNECTED,
    CS_CONNECTED_FULL,
    CS_GOT_FIN,
    CS_DESTROY_DELAY,
    CS_FIN_SENT,
    CS_RESET,
    CS_DESTROY,
};

constexpr size_t kHeaderSize = 20;
constexpr uint8_t kVersion = 2;
constexpr size_t kMaxSockets = 3000;
constexpr size_t kMaxRememberedResets = 1000;
constexpr uint32_t kResetRepeatMs = 10000;
constexpr uint32_t kTimerPassMs = 500;
constexpr uint16_t kReorderLimit = 1024;
constexpr uint16_t kMaxWindowPackets = 1023;
// The most numbers from the oldest packet in flight to the newest, while
// packets resent twice let the window count from past them.
constexpr uint16_t kMaxSpanPackets = 4 * kMaxWindowPackets;
// A selective acknowledgement's mask covers at most this many bytes: the
// reorder limit's worth of packets.
constexpr size_t kMaxSelectiveAckBytes = kReorderLimit / 8;
constexpr uint32_t kKeepAliveMs = 29000;
constexpr uint32_t kZeroWindowMs = 15000;
constexpr size_t kInitialPeerWindow = 255 * 1435;
constexpr uint32_t kMinWindow = 10;
constexpr uint32_t kMtuFloor = 576;
constexpr uint64_t kMtuSearchMs = 1800000;
constexpr uint32_t kConnectTimeoutMs = 3000;
// The linger after the peer's FIN; the bound is a minute (the unit is ms).
constexpr uint32_t kMaxLingerMs = 60000;
// A close while connecting lingers only briefly: nothing is in flight but the SYN.
constexpr uint32_t kMaxConnectLingerMs = 60;
// An accepted socket whose peer sends nothing more (a keep-alive comes every
// 29 s) is dropped after this long, so forged SYNs cannot fill the table.
constexpr uint32_t kSynRecvIdleMs = 60000;

// The header test both dispatch and ICMP use.
inline bool IsUtpPacket(const uint8_t* p, size_t len) {
    return len >= kHeaderSize && p[0] < 0x50 && p[1] <= 2 && (p[0] & 0x0F) == kVersion;
}

// 16-bit sequence order with wrap-around.
inline bool SeqLess(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) < 0; }
// 32-bit sample order with wrap-around.
inline bool WrapLess32(uint32_t a, uint32_t b) { return uint32_t(b - a) < uint32_t(a - b); }
// Whether the millisecond time t has come (32-bit difference).
inline bool TimeReached(uint64_t now, uint64_t t) { return int32_t(uint32_t(now - t)) >= 0; }

// Minimum-tracking delay samples over the last three packets and 13 minutes.
struct DelayHist {
    uint32_t delay_base = 0;
    uint32_t cur_delay_hist[3] = {};
    size_t cur_delay_idx = 0;
    uint32_t delay_base_hist[13] = {};
    size_t delay_base_idx = 0;
    uint64_t delay_base_time = 0;
    bool initialized = false;

    void clear(uint64_t now);
    void add_sample(uint32_t sample, uint64_t now);
    void shift(uint32_t offset);
    uint32_t get_value() const;
};

// Power-of-two ring addressed by a 16-bit number.
class SizableRing {
public:
    SizableRing();
    ~SizableRing();
    SizableRing(const SizableRing&) = delete;
    SizableRing& operator=(const SizableRing&) = delete;

    void* get(uint16_t n) const { return elements_[n & mask_]; }
    void put(uint16_t n, void* v) { elements_[n & mask_] = v; }
    // Makes room for `span` numbers from `first` on, keeping the live ones.
    void ensure(uint16_t first, size_t span);
    size_t size() const { return mask_ + 1; }

private:
    void** elements_;
    size_t mask_;
};

struct OutgoingPacket {
    size_t length;    // header plus payload
    size_t payload;
    size_t capacity;  // bytes allocated behind the record
    uint64_t time_sent;
    uint32_t transmissions : 30;
    uint32_t need_resend : 1;
    // Its last resend went twice: unless both copies are lost, the peer
    // holds it before any packet sent after it arrives.
    uint32_t resent_twice : 1;
    uint8_t data[1];  // header first
};

struct ReorderEntry {
    uint32_t length;
    uint8_t data[1];
};

struct UTPSocketKey {
    UtpPackedAddr addr;
    uint32_t recv_id;
    uint32_t compute_hash() const { return UtpHashMem(addr.bytes, 16) ^ addr.port ^ recv_id; }
    bool compare(const UTPSocketKey& o) const { return recv_id == o.recv_id && addr == o.addr; }
};

struct UTPSocketKeyData {
    UTPSocket* socket;
};

struct ResetInfo {
    UtpPackedAddr addr;
    uint32_t connid;
    uint16_t ack_nr;
    uint64_t timestamp;
};

}  // namespace utp

struct struct_utp_context {
    void* userdata = nullptr;
    utp_callback_t* callbacks[UTP_ARRAY_SIZE] = {};
    uint64_t current_ms = 0;
    utp_context_stats context_stats = {};
    UTPSocket* last_utp_socket = nullptr;
    std::vector<UTPSocket*> ack_sockets;
    std::vector<utp::ResetInfo> rst_info;
    utpHashTable<utp::UTPSocketKey, utp::UTPSocketKeyData> utp_sockets;
    size_t target_delay = 100000;
    // Above what the sequence space lets fly (1023 packets of the largest
    // payload), so that the window, not the buffers, bounds a path whose
    // bandwidth-delay product passes 1 MiB, as 20 ms at 500 Mbit/s does.
    size_t opt_sndbuf = 2097152;
    size_t opt_rcvbuf = 2097152;
    uint64_t last_check = 0;
    const uint32_t* packet_size_source = nullptr;
    bool log_normal = false;
    bool log_mtu = false;
    bool log_debug = false;

    // Built-in clock of slots 11 and 12.
    UtpClock clock;
    // Packets handed to UTP_SENDTO, for UTP_CheckTimeouts' count.
    size_t packets_out = 0;
    // Sockets whose next in-order data (or FIN) waits in the reorder buffer:
    // the next timer entry hands it over without waiting for the 500 ms pass,
    // since a stream stalls until then after every loss.
    std::vector<UTPSocket*> deliver_sockets;
    std::vector<UTPSocket*> deliver_due;
    // Sockets holding packets their pacing rate kept back; each timer entry
    // sends what the rate allows since.
    std::vector<UTPSocket*> paced_sockets;
    std::vector<UTPSocket*> paced_due;
    // Sockets with packets in flight and a tail-loss probe armed; each
    // timer entry probes those whose time has come.
    std::vector<UTPSocket*> probe_sockets;
    std::vector<UTPSocket*> probe_due;
    // Sockets created but never connected: not in the table yet.
    std::vector<UTPSocket*> unbound;

    uint64_t Call(int slot, UTPSocket* socket, utp_callback_arguments& args);
    uint64_t Milliseconds(UTPSocket* socket);
    uint64_t Microseconds(UTPSocket* socket);
    uint32_t Random(UTPSocket* socket);
    size_t UdpOverhead(UTPSocket* socket, const UtpPackedAddr& addr);
    void SendTo(UTPSocket* socket, const uint8_t* buf, size_t len, const UtpPackedAddr& addr, uint32_t flags);
    void SendReset(const UtpPackedAddr& addr, uint32_t connid, uint16_t ack_nr, uint16_t seq_nr);
    void DeleteSocket(UTPSocket* socket);
    UTPSocket* FindSocket(const UtpPackedAddr& addr, uint32_t id);
    // The socket (addr, id), else (addr, id ± 1) when its send id is id.
    UTPSocket* FindForReset(const UtpPackedAddr& addr, uint16_t id);
};

struct UTPSocket {
    explicit UTPSocket(struct_utp_context* ctx);
    ~UTPSocket();
    UTPSocket(const UTPSocket&) = delete;
    UTPSocket& operator=(const UTPSocket&) = delete;

    UtpPackedAddr addr;
    UtpPackedAddr local_addr;
    struct_utp_context* ctx;
    int ida = -1;
    int deliver_index = -1;  // position in the context's deliver list
    int paced_index = -1;    // position in the context's paced list
    int probe_index = -1;    // position in the context's probe list
    // When the tail-loss probe goes (ms), unless an acknowledgement or a new
    // packet comes first.
    uint64_t tail_probe_at = 0;
    uint16_t timeout_count = 0;
    uint16_t held_count = 0;
    // The newest number in the reorder buffer while held_count is nonzero.
    uint16_t held_top = 0;
    uint8_t dup_ack_count = 0;
    uint16_t cur_window_packets = 0;
    size_t cur_window = 0;
    size_t max_window = 0;
    size_t opt_sndbuf;
    size_t opt_rcvbuf;
    size_t target_delay;
    bool fin_received = false;
    bool fast_resend_armed = false;
    size_t peer_window = utp::kInitialPeerWindow;
    int state = utp::CS_UNINITIALIZED;
    uint64_t last_window_decay = 0;
    // The last loss event: seq_nr when it began (only the loss of a packet
    // sent since then begins another), the packets then in flight, the
    // packets it lost so far, and whether it halved the window.
    uint16_t decay_seq_mark = 0;
    bool window_decayed = false;
    uint16_t event_packets = 0;
    uint32_t event_lost = 0;
    bool event_halved = false;
    // When the newest packet acknowledged on its first transmission was
    // sent, microseconds.
    uint64_t newest_acked_sent = 0;
    uint16_t fin_seq_nr = 0;
    uint16_t ack_nr = 0;
    uint16_t seq_nr = 1;
    uint16_t timeout_mark = 0;
    uint16_t fast_resend_mark = 1;
    uint32_t echoed_delay = 0;
    uint64_t last_receive_time = 0;
    uint64_t last_send_time = 0;
    uint64_t last_delay_time = 0;
    uint64_t last_maxed_out_window = 0;
    void* userdata = nullptr;
    uint32_t rtt = 0;
    uint32_t rtt_var = 800;
    uint32_t rto = 3000;
    utp::DelayHist rtt_hist;
    uint32_t retransmit_interval = 0;
    uint64_t retransmit_deadline = 0;
    uint64_t zero_window_until = 0;
    uint32_t conn_seed = 0;
    uint32_t recv_id = 0;
    uint32_t send_id = 0;
    size_t advertised_window = 0;
    utp::DelayHist our_hist;
    utp::DelayHist their_hist;
    uint8_t extensions[8] = {};

    uint64_t mtu_search_time = 0;
    uint32_t mtu_ceiling = 0;
    uint32_t mtu_floor = 0;
    uint32_t mtu_current = 0;
    uint16_t probe_seq_nr = 0;
    uint32_t probe_size = 0;

    int32_t average_delay = 0;
    int64_t current_delay_sum = 0;
    int current_delay_samples = 0;
    uint32_t average_delay_base = 0;
    uint64_t average_period_end = 0;
    int32_t clock_drift = 0;
    int32_t clock_drift_raw = 0;

    utp::SizableRing inbuf;
    utp::SizableRing outbuf;
    utp_socket_stats stats = {};
    bool slow_start = true;
    size_t ssthresh;
    bool callbacks_enabled = true;
    // The owner took less than it was offered last: the rest waits for its
    // drain or the next pass, not for an acknowledgement.
    bool read_refused = false;

    // Pacing: bytes the rate allows now, and when they were counted (µs).
    double pace_credit = 0;
    uint64_t pace_time = 0;

    // Every send-buffer number before this one is sent and not marked: a
    // flush starts here instead of at the oldest packet.
    uint16_t flush_from = 0;
    // The sequence space counts from here: every packet before it is
    // acknowledged or resent twice (IsFull moves it on).
    uint16_t window_base = 0;

    // Connection (UtpSocket.cpp).
    void Init(const UtpPackedAddr& peer, bool drawSeed, uint32_t seed, uint32_t recvId, uint32_t sendId);
    int Connect(const UtpPackedAddr& peer);
    size_t ProcessIncoming(const uint8_t* packet, size_t len, bool syn);
    void CheckTimeouts();
    ssize_t WriteVector(utp_iovec* iov, size_t count);
    void ReadDrained();
    void Close();
    void SendAck();
    void SendKeepAlive();
    void ScheduleAck();
    void RemoveFromAckList();
    // Lists the socket for prompt delivery when its next packet is buffered.
    void ListForDelivery();
    void RemoveFromDeliverList();
    // Whether the pacing rate lets a packet of len bytes go now; when not,
    // the socket is listed for the next timer entry.
    bool PaceAllows(size_t len);
    void RemoveFromPacedList();
    // Arms the tail-loss probe two round trips from now (restart), or lists
    // the socket again for the time already set.
    void ArmTailProbe(bool restart = true);
    void RemoveFromProbeList();
    // Resends the oldest packets in flight when nothing was acknowledged
    // for two round trips.
    void TailProbe();
    // The timer entry's flush of what pacing kept back.
    void FlushPaced();
    bool HasDeliverable() const;
    size_t ReceiveWindow();
    void WriteOutgoingPacket(size_t payload, int type, utp_iovec* iov, size_t count);
    void FlushPackets();
    void SendPacket(utp::OutgoingPacket* pkt);
    void SendData(uint8_t* bytes, size_t len, int overheadType, uint32_t flags = 0);
    size_t OnRead(const uint8_t* bytes, size_t len);
    void DeliverBuffered();
    // DeliverBuffered from the timer entry between passes, acknowledging progress.
    void DeliverPrompt();
    bool StoreOutOfOrder(uint16_t seqnr, uint16_t pkSeq, const uint8_t* payload, size_t len);
    // Whether a packet seqnr past ack_nr + 1, 1024 or more, is within 1023
    // of the first number the reorder buffer lacks.
    bool WithinReach(uint16_t seqnr) const;
    void StateChange(int value);
    void Error(int code);
    void Overhead(bool send, size_t bytes, int type);
    void Log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    bool LogOn(int level) const;
    void FreeBuffers();

    // Congestion, time-outs and MTU (UtpCongestion.cpp).
    size_t PacketSize() const;
    size_t PayloadSize() const { return PacketSize() - utp::kHeaderSize; }
    bool IsFull(ssize_t bytes = -1);
    // Whether the peer's reorder buffer could not take the next number when
    // it arrives.
    bool SequenceSpaceFull();
    // A loss resend: two copies on a long path, so that the window may
    // count past it.
    void ResendTwice(utp::OutgoingPacket* pkt);
    bool CountsPastResends() const;
    int AckPacket(uint16_t seq);
    size_t SelectiveAckBytes(uint16_t base, const uint8_t* mask, size_t len, uint64_t& minRtt);
    void SelectiveAck(uint16_t base, const uint8_t* mask, size_t len);
    void ApplyCongestion(size_t ackedBytes, uint32_t actualDelay, uint64_t minRtt);
    void RetransmitTimeout();
    void FastResendAfterTimeout();
    void CountDupAck(uint16_t pkAckNr);
    void MtuReset();
    void MtuSearchUpdate();
    void MtuIcmp(uint16_t nextHopMtu);
    // lostSeq: the newest of lost packets found lost together.
    void DecayWindow(uint16_t lostSeq, uint32_t lost);
    // Marks for resend every packet sent beyond the peer's reach of the
    // hole whose twice-sent resend was lost; whether it marked any.
    bool MarkPastReach(uint16_t hole);
    // Whether a resent packet the peer still lacks is due to go again.
    bool ResendOverdue(const utp::OutgoingPacket& pkt) const;
};
