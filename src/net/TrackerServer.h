#pragma once
// One tracker endpoint, known by an IPv4 address, an IPv6 address or both.
// It keeps up to four message connections to it, one per transport and
// address family (slots below, best first), learns which of them work,
// closes the worse ones once a better one has answered, watches every used
// connection for answers, keeps it alive and every upgrade period tries the
// better slots again. Its listener hears every message and state change.
//
//   slot 0: uTP over IPv4   slot 1: uTP over IPv6
//   slot 2: TCP over IPv6   slot 3: TCP over IPv4
//
// Threads: the message thread of the core only (the default message-thread
// configuration): its timers are coarse timers of that thread and its
// sockets call it there. The sockets' chains start on their pools' network
// threads by posting.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/SyncErrors.h"
#include "net/SyncPacket.h"
#include "util/net/SockAddr.h"
#include "util/net/Transport.h"

class BencodedDict;
class ThreadTimer;
class TransferSettings;

namespace Tracker {

// The address bytes are those of the family's wildcard; the port is not looked at.
bool IsAllZero(const SockAddr& address);

class Server : public std::enable_shared_from_this<Server>, public SyncMessageSocket::Listener {
public:
    enum State : int32_t { kIdle = 0, kConnecting = 1, kConnected = 2, kFailed = 3 };
    enum SlotStatus : int32_t { kSlotNone = 0, kSlotConnecting = 1, kSlotConnected = 2, kSlotFailed = 3 };

    static constexpr int kSlotCount = 4;
    // "No slot" for the current, functional and preferred slots.
    static constexpr int kNoSlot = 4;
    // Seconds an answer may take; a slot fails once more have passed.
    static constexpr int64_t kAnswerSeconds = 30;
    // Seconds without sending after which an empty message keeps the line up.
    static constexpr int64_t kKeepAliveSeconds = 20;
    static constexpr int64_t kStartRetrySeconds = 2;
    // Room before an encoded message for the length prefix.
    static constexpr uint64_t kMessageHeadroom = 16;

    class IListener {
    public:
        // Every dictionary received on any slot.
        virtual void OnServerMessage(const std::shared_ptr<Server>& server, const BencodedDict& message) = 0;
        // Every state change, and every repeated report of the connected state.
        virtual void OnServerStateChanged(const std::shared_ptr<Server>& server, State state, int slot) = 0;
        // The slot that Start tries alone first; kNoSlot for none.
        virtual int* GetPreferredSlot() = 0;

    protected:
        ~IListener() = default;
    };

    struct Slot {
        SlotStatus status = kSlotNone;
        SYNC_ERROR error = 0;
        std::string errorText;
        // Wall-clock seconds of the last status change.
        int64_t time = 0;
        // Steady seconds since an answer is awaited; 0 when none is.
        int64_t waitingSince = 0;
    };

    // ipv4, ipv6: the endpoint's addresses with the tracker's port; the
    // wildcard of the family (SockAddr::MakeAny) where it has none.
    Server(std::shared_ptr<TransferSettings> settings, const SockAddr& ipv4, const SockAddr& ipv6,
           IListener* listener, int64_t upgradePeriodSeconds);
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Begin or resume connecting.
    void Start();
    // The message on the slot's connection, as one framed message. The slot
    // must have a connection.
    void Send(int slot, const BencodedDict& message);
    // uTP or TCP of the functional slot (else the current one) while
    // connected; UNKNOWN otherwise.
    TRANSPORT GetActiveTransport() const;
    // The family number of the functional slot (else the current one); 0
    // with no slot.
    int GetActiveAddressFamily() const;
    // report[address with port][transport] = {"t", "error"[, "msg"]} for
    // every address the endpoint has.
    void ReportStatus(BencodedDict& report) const;

    State state() const { return state_; }
    int currentSlot() const { return currentSlot_; }
    int functionalSlot() const { return functionalSlot_; }
    const Slot& slot(int index) const { return slots_[index]; }
    bool HasConnection(int index) const { return connections_[index] != nullptr; }
    const SockAddr& ipv4() const { return ipv4_; }
    const SockAddr& ipv6() const { return ipv6_; }

    // SyncMessageSocket::Listener (message thread).
    void OnSocketConnected(SyncMessageSocket* socket) override;
    void OnSocketPacket(SyncMessageSocket* socket, ByteVectorArenaAdapter&& payload) override;
    void OnSocketClosed(SyncMessageSocket* socket, const DataPipeError& error) override;

protected:
    enum class Attempt { kNone, kMade, kRefused };
    // A connection to the address for the slot, or null with *attempt telling
    // whether nothing was attempted (kNone) or the pool refused (kRefused).
    virtual std::shared_ptr<SyncMessageSocket> OpenConnection(const SockAddr& address, int slot, Attempt* attempt);
    virtual void OnConnectionUnused(SyncMessageSocket* /*socket*/) {}

private:
    static bool IsIPv4Slot(int slot) { return slot == 0 || slot == 3; }
    static bool IsUtpSlot(int slot) { return slot == 0 || slot == 1; }
    const SockAddr& SlotAddress(int slot) const { return IsIPv4Slot(slot) ? ipv4_ : ipv6_; }
    bool IsSlotAllowed(int slot) const;
    int FindSlot(const SyncMessageSocket* socket) const;
    // The next slot after `after` whose status is connected, or kNoSlot.
    int NextConnectedSlot(int after) const;
    void SetSlot(int slot, SlotStatus status, SYNC_ERROR error);
    void DropConnection(int slot);

    void OpenAllSlots();
    SyncMessageSocket* OpenSlot(int slot);
    void ShutdownUnusedConnections();
    void CheckConnections();
    bool CheckConnection(int slot);
    void TryBetterConnections();
    void SetState(State state, int slot);
    template <class Fn>
    std::shared_ptr<ThreadTimer> AddTimer(int64_t delaySeconds, int64_t periodSeconds, Fn fn);

    std::shared_ptr<TransferSettings> settings_;
    SockAddr ipv4_;
    SockAddr ipv6_;
    IListener* listener_;
    State state_ = kIdle;
    std::array<std::shared_ptr<SyncMessageSocket>, kSlotCount> connections_;
    std::array<Slot, kSlotCount> slots_;
    int currentSlot_ = kNoSlot;
    int functionalSlot_ = kNoSlot;
    bool preferredFirst_ = true;
    std::shared_ptr<ThreadTimer> startTimer_;
    std::shared_ptr<ThreadTimer> checkTask_;
    std::shared_ptr<ThreadTimer> upgradeTask_;
};

}  // namespace Tracker
