#pragma once
// Discovery on the local network: the one object that owns the datagram
// sockets of UDP port 3838. It sends the encoded discovery packets that
// folder discovery composes as IPv4 multicast, IPv6 multicast and IPv4
// broadcast through every suitable interface, and listens on port 3838 for
// such datagrams, handing each one from a LAN source to the core.
//
// Threads: every socket operation runs on the network thread of the pool
// the object was made with (the service pool for the process-wide
// instance). SendMulticast, SendBroadcast, SetMode and UnsetMode post there
// and return; Free, Describe and the destructor post and wait, so they are
// never called on that thread while it is needed to run them. The mode is
// an atomic so that IsEnabled may be asked from any thread.
// IsPacketAllowed reads only its arguments.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "net/SocketPipe.h"
#include "net/UdpSocket.h"
#include "util/net/SockAddr.h"

class ByteVector;
class TransferSettings;
struct NetworkInterface;

// A datagram socket of LAN discovery with a default destination.
class DatagramSocket : public UdpSocket {
public:
    // Largest datagram read; longer ones are cut to this.
    static constexpr size_t kMaxDatagram = 1452;

    ~DatagramSocket() override = default;

    // SO_REUSEADDR and SO_REUSEPORT (ENOPROTOOPT tolerated), then the packet
    // information of the base.
    bool Setup() override;
    // One sendto of the whole buffer to the default destination; a short
    // send is logged and reported as false.
    virtual bool Send(const void* bytes, size_t length);
    virtual bool SendBroadcast(const void* bytes, size_t length);
    virtual bool AddMulticastMembership(const SockAddr& interfaceAddress, bool loop) = 0;
    virtual bool SetOutgoingMulticastInterface(const SockAddr& interfaceAddress) = 0;
    virtual bool EnableBroadcast();
    bool SendTo(const void* bytes, size_t length, const SockAddr& destination);

    // Receives until the socket is empty; datagrams from LAN sources go to
    // the core's packet intake, others are dropped here.
    void ReadPackets();

    const SockAddr& GetDefaultDestination() const { return defaultDestination_; }
    bool IsReadingEnabled() const { return readingEnabled_; }
    void SetReadingEnabled(bool on) { readingEnabled_ = on; }
    int GetLastError() const { return lastError_; }

protected:
    explicit DatagramSocket(const SockAddr& defaultDestination) : defaultDestination_(defaultDestination) {}
    // MakeSocket then Bind; throws std::runtime_error("bind failed").
    void CreateAndBind(const SockAddr& bindAddress);
    // The run-time class name used in log lines.
    virtual const char* ClassName() const = 0;

private:
    SockAddr defaultDestination_;
    bool readingEnabled_ = true;
};

class DatagramSocketV4 final : public DatagramSocket {
public:
    // Throws std::runtime_error("bind failed").
    DatagramSocketV4(const SockAddr& bindAddress, const SockAddr& multicast, const SockAddr& broadcast);

    bool SendBroadcast(const void* bytes, size_t length) override;
    bool AddMulticastMembership(const SockAddr& interfaceAddress, bool loop) override;
    bool SetOutgoingMulticastInterface(const SockAddr& interfaceAddress) override;
    bool EnableBroadcast() override;

protected:
    const char* ClassName() const override { return "DatagramSocketV4"; }

private:
    SockAddr broadcast_;
};

class DatagramSocketV6 final : public DatagramSocket {
public:
    // Throws std::runtime_error("bind failed").
    DatagramSocketV6(const SockAddr& bindAddress, const SockAddr& multicast);

    bool AddMulticastMembership(const SockAddr& interfaceAddress, bool loop) override;
    bool SetOutgoingMulticastInterface(const SockAddr& interfaceAddress) override;

protected:
    const char* ClassName() const override { return "DatagramSocketV6"; }
};

// Puts one DatagramSocket into its pool's poll loop.
class DatagramSocketPipe final : public SocketDataPipe {
public:
    DatagramSocketPipe(ConnectionPool* owner, std::unique_ptr<DatagramSocket> socket);
    ~DatagramSocketPipe() override;

    DatagramSocket& socket() { return *socket_; }
    // Recomputes the poll events after the socket's reading changed.
    void UpdatePollEvents();

    void OnPollEvents() override;
    void SetPollEntry(pollfd* entry) override;
    void ClearPollEntry() override;

private:
    std::unique_ptr<DatagramSocket> socket_;
    pollfd* entry_ = nullptr;
    bool detached_ = false;
};

class LANDiscovery {
public:
    using ModeMask = uint32_t;
    static constexpr ModeMask MODE_MULTICAST = 1;
    static constexpr ModeMask MODE_BROADCAST = 2;
    static constexpr uint16_t kPort = 3838;

    static const SockAddr& MulticastGroupV4();
    static const SockAddr& MulticastGroupV6();
    static const SockAddr& BroadcastDestination();

    // The process-wide instance on the service pool, made on first use;
    // released before the service pool goes (and so at its replacement).
    static LANDiscovery& Instance();
    static void ReleaseInstance();

    // Mode 0; queues InitNT on the pool's network thread.
    explicit LANDiscovery(ConnectionPool* pool);
    ~LANDiscovery();
    LANDiscovery(const LANDiscovery&) = delete;
    LANDiscovery& operator=(const LANDiscovery&) = delete;

    void SendMulticast(ByteVector&& packet);
    void SendBroadcast(ByteVector&& packet);
    void SetMode(ModeMask mask, bool start);
    void UnsetMode(ModeMask mask, bool start);
    void Free();
    // Network thread.
    void Reinit();
    bool IsEnabled() const { return mode_.load(std::memory_order_acquire) != 0; }
    ModeMask GetMode() const { return mode_.load(std::memory_order_acquire); }

    // A folder's filter of received packets by the address they were sent to.
    static bool IsPacketAllowed(const TransferSettings& settings, const SockAddr& destination);
    static bool IsPacketAllowedInMode(ModeMask mode, const SockAddr& destination);

    // What the sockets are now, read on the network thread.
    struct Sockets {
        bool initialised = false;
        bool listeningV4 = false;
        bool listeningV6 = false;
        std::vector<SockAddr> sendAddresses;
    };
    Sockets Describe();

private:
    void InitNT();
    void FreeNT();
    void ChangeModeNT(ModeMask mode, bool start);
    void AddModeAndSendNT(ModeMask bit, const ByteVector& bytes);
    void JoinInterfaceNT(const NetworkInterface& item);
    std::shared_ptr<DatagramSocketPipe> CreateSocketNT(const SockAddr& bindAddress);
    void AddSendSocketNT(std::shared_ptr<DatagramSocketPipe> pipe);
    // Runs fn on the network thread and waits; at once when already there
    // or when the thread no longer runs.
    void RunAndWait(const std::function<void()>& fn);

    bool initialised_ = false;
    std::atomic<ModeMask> mode_{0};
    std::vector<std::shared_ptr<DatagramSocketPipe>> sendSockets_;
    std::shared_ptr<DatagramSocketPipe> listenV4_;
    std::shared_ptr<DatagramSocketPipe> listenV6_;
    SockAddr multicastV4_;
    SockAddr multicastV6_;
    SockAddr broadcast_;
    ConnectionPool* pool_;
};
