#pragma once
// The pipe a transfer stacks on a tunnel stream that names no kind: it reads
// the stream's first bytes, tells from them what the stream carries (a
// message connection, a peer-wire connection, a direct transfer of version
// 1, 2 or 3) and hands the stream to a new socket of that kind, which reads
// it again from its first byte (the direct login of versions 1 and 2 is
// read here and not delivered again).
//
// Threads: the read steps run on the stream pool's network thread; the
// acceptance of the new socket and the detector's removal from its
// transfer run on the core thread as posted tasks, which do nothing once
// CloseMT (core thread) has cleared the transfer pointer. Deletion comes
// after those tasks, on the core thread (DataPipeMessageThread).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "events/PeerID.h"
#include "net/SocketPipeMsgThread.h"

class BaseTransfer;

class TransferTypeDetector final : public DataPipeMessageThread {
public:
    // The tag of every direct-transfer and peer-wire login, and the bytes
    // both tags begin with.
    static constexpr size_t kTagSize = 20;
    static constexpr size_t kTagStartSize = 5;
    static constexpr size_t kLengthSize = 4;
    // A longer direct login closes the stream before anything is allocated.
    static constexpr uint32_t kMaxLoginLength = 64 * 1024;
    // Peer versions from which the direct logins change.
    static constexpr uint32_t kSharedStreamVersion = 0x03000000;
    static constexpr uint32_t kFramedLoginVersion = 0x02030000;

    // directOnly: the stream was opened for a direct transfer of version 1
    // or 2, so it begins with the direct login whatever the peer's version.
    // config: where the detector and the socket it makes deliver; null for
    // the core message thread.
    TransferTypeDetector(ConnectionPool* pool, BaseTransfer* transfer, const PeerID& peer, uint32_t version,
                         bool directOnly = false, DataPipeMessageThreadConfig* config = nullptr);
    ~TransferTypeDetector() override;

    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    void CloseMT(DataPipe* from) override;
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;

    // Core thread.
    BaseTransfer* GetTransfer() const { return transfer_; }
    const PeerID& GetPeer() const { return peer_; }
    uint32_t GetPeerVersion() const { return version_; }

private:
    static void OnTagStart(void* object, SocketPipe::WriteContinue* next);
    static void OnTag(void* object, SocketPipe::WriteContinue* next);
    static void OnLoginLength(void* object, SocketPipe::WriteContinue* next);
    static void OnLoginPayload(void* object, SocketPipe::WriteContinue* next);

    // ---- Read steps (network thread)
    void CheckTagStart(SocketPipe::WriteContinue* next);
    void CheckTag(SocketPipe::WriteContinue* next);
    void ReadLoginPayload(SocketPipe::WriteContinue* next);
    void TryDirectTorrent(SocketPipe::WriteContinue* next);
    // The stream is a message connection (bytes read so far delivered again).
    void SwitchToPeerMessageConnection();
    // The stream is a peer-wire connection (the tag delivered again).
    void SwitchToPeerConnection();
    void SwitchToDirectTorrentV3();
    using Acceptance = void (BaseTransfer::*)(std::shared_ptr<DataPipe> socket, const PeerID& peer);
    // Stacks raw in the detector's place, delivers the bytes read so far
    // again and posts the acceptance of the new socket.
    void SwitchTo(DataPipe* raw, Acceptance accept);
    // Puts next in the detector's place on the stream.
    void HandOverTo(DataPipe* next);
    // Hands the bytes read so far to the new top of the stream.
    void DeliverAgain(DataPipe* lower);
    void Fail(const char* reason);
    // Core thread, posted: the detector leaves its transfer's set.
    void PostRemoval();

    // Core thread writes (CloseMT), core-thread tasks read.
    BaseTransfer* transfer_;
    uint8_t tag_[kTagSize] = {};
    // Bytes of the tag read so far.
    size_t tagRead_ = 0;
    uint8_t length_[kLengthSize] = {};
    std::vector<uint8_t> login_;
    const PeerID peer_;
    const uint32_t version_;
    const bool directOnly_;
    // Network thread: a kind was recognised or the stream was refused.
    bool decided_ = false;
};
