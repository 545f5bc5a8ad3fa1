#pragma once
// One uTP2 connection: a send queue of packets waiting for (re)transmission,
// an in-flight map of packets sent and not yet acknowledged, and a store of
// packets received out of order with a bitmap of 128000 sequence numbers.
// Sending is paced by the socket's controller; the receiver acknowledges with
// loss reports and the sender resends what they list.
//
// Threads: created, driven and destroyed by its context on the owner's one
// thread.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/utp/UtpPackedAddr.h"
#include "net/utp2/BaseCongestion.h"
#include "net/utp2/Utp2.h"

struct struct_utp2_context;

class UTP2Socket {
public:
    enum State {
        kNew = 0,
        kSynSent = 2,
        kSynRecv = 3,
        kConnected = 4,
        kConnectedFull = 5,
        kGotFin = 6,
        kFinSent = 7,
        kReset = 8,
        kDestroy = 9,
    };

    static constexpr uint32_t kWindowPackets = 128000;
    static constexpr uint32_t kMaxLossEntries = 500;
    static constexpr uint32_t kMaxLossSpan = 65534;
    static constexpr uint32_t kInitialRtoMs = 3000;
    static constexpr uint32_t kSynIntervalMs = 3000;
    // The linger after the peer's FIN: unacknowledged data gets up to a
    // minute, however large the rto.
    static constexpr uint32_t kMaxLingerMs = 60000;
    // A half-open incoming connection whose initiator never sends is dropped
    // after this long.
    static constexpr uint32_t kSynRecvLimitMs = 60000;

    explicit UTP2Socket(struct_utp2_context* ctx);
    ~UTP2Socket();
    UTP2Socket(const UTP2Socket&) = delete;
    UTP2Socket& operator=(const UTP2Socket&) = delete;

    int Connect(const UtpPackedAddr& to);
    // A SYN from (from, id) with no socket: enters the table and answers.
    void Accept(const UtpPackedAddr& from, uint16_t id, const uint8_t* packet);
    // Returns the payload bytes consumed.
    size_t ProcessIncoming(const uint8_t* packet, size_t len);
    // An ST_RESET for this socket (nr: its seq_nr, len: the datagram's length).
    void Reset(uint32_t nr, size_t len);
    ssize_t Write(const utp2_iovec* iov, size_t count);
    void Close();
    void CheckTimeouts();
    void MaybeSendAck();
    void CheckWritable();
    // Returns the packets sent.
    size_t SendStep();

    int SetSockOpt(int opt, int value);
    int GetSockOpt(int opt);
    size_t PendingPackets() const { return sendQueue_.size() + inFlight_.size(); }
    utp2_socket_stats* GetStats();

    State state() const { return state_; }
    const UtpPackedAddr& addr() const { return addr_; }
    uint32_t receiveId() const { return receiveId_; }
    uint16_t sendId() const { return sendId_; }
    struct_utp2_context* context() const { return ctx_; }
    void* userdata = nullptr;

private:
    struct Packet {
        uint32_t seq = 0;
        uint32_t payload = 0;
        uint64_t sentTime = 0;
        uint32_t transmissions = 0;
        uint32_t lostSnap = 0;
        uint32_t deliveredSnap = 0;
        uint32_t inFlightSnap = 0;
        std::vector<uint8_t> bytes;  // 12-byte header, then the payload
        uint8_t type() const { return bytes[0] >> 4; }
    };
    struct SeqLess {
        bool operator()(uint32_t a, uint32_t b) const { return static_cast<int32_t>(a - b) < 0; }
    };
    struct AckResult {
        bool sample = false;
        uint64_t sampleUs = 0;
        uint32_t delivered = 0;
    };

    uint32_t PacketSize() const;
    uint32_t PayloadSize() const;
    uint64_t NowUs();
    uint64_t NowMs();
    void SetupMtu();
    void Log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void Error(int code);
    void StateChange(int state);

    Packet* NewPacket(uint8_t type);
    void FreePacket(Packet* p);
    void Queue(uint8_t type, const uint8_t* data, size_t len, uint64_t nowMs, size_t* taken);
    void InsertInOrder(Packet* p);
    bool Transmit(Packet* p, int* status);
    void SendPlainAck();
    void SendAck2();
    void SendEcho(uint32_t requestSeq);

    AckResult ProcessAck(uint32_t ackNr, const std::vector<uint32_t>* missing);
    void ProcessLossReport(const uint8_t* packet, size_t len);
    void ProcessUnordered();
    bool HoldData(uint32_t seq) const;
    size_t BitPos(uint32_t seq) const;
    void SetBit(uint32_t seq, bool on);
    void AdvanceAck();
    bool Offer(const uint8_t* data, size_t len, size_t* consumed);
    void ClearStore();

    UtpPackedAddr addr_;
    struct_utp2_context* ctx_;
    bool overflow_ = false;
    std::unique_ptr<BaseCongestion> controller_;
    uint32_t timeouts_ = 0;
    uint64_t periodStart_ = 0;
    uint32_t periodAllowance_ = 0;
    double periodSent_ = 0;
    uint64_t lastSendStep_ = 0;
    uint64_t handshakeTime_ = 0;
    uint64_t minRtt_ = ~uint64_t{0};
    uint64_t srtt_ = 0;
    std::deque<Packet*> sendQueue_;
    std::map<uint32_t, Packet*, SeqLess> inFlight_;
    std::unordered_map<uint32_t, std::vector<uint8_t>> unordered_;
    // Bit i stands for ack_nr + 1 + i, rotated by bitBase_: numbers are
    // placed by their distance from ack_nr, so wrap-around never aliases.
    std::vector<uint64_t> received_;
    size_t bitBase_ = 0;
    uint64_t lastAckTime_ = 0;
    uint64_t receivedSinceAck_ = 0;
    size_t optRcvbuf_;
    size_t optSndbuf_;
    bool finReceived_ = false;
    State state_ = kNew;
    bool inTable_ = false;
    uint32_t finSeq_ = 0;
    uint32_t seqNr_ = 1;
    uint32_t ackNr_ = 0;
    uint32_t lastSelectiveAck_ = 0;
    uint32_t highestReceived_ = 0;
    uint32_t lastNewSeq_ = 0;
    uint32_t rto_ = kInitialRtoMs;
    uint32_t retransmitInterval_ = kInitialRtoMs;
    uint64_t retransmitDeadline_ = 0;
    uint32_t receiveId_ = 0;
    uint16_t sendId_ = 0;
    uint64_t mtuDiscoverTime_ = 0;
    uint16_t mtuCeiling_ = 0;
    uint16_t mtuFloor_ = 0;
    uint16_t mtuCurrent_ = 0;
    uint16_t pathMtu_ = 0;
    utp2_socket_stats stats_ = {};
    uint32_t loggedSent_ = 0;
    uint32_t loggedReceived_ = 0;
    std::vector<std::unique_ptr<Packet>> pool_;
};
