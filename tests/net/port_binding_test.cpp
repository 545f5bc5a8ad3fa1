#include "net/PortBinding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TcpTestPipes.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/NetCoreLink.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocket.h"
#include "net/QuietCoreLink.h"

namespace {

const SockAddr kPortBindingLoopback4 = SockAddr::FromIPv4(0x7F000001, 0);

}  // namespace

// Records the shutdowns the binding asks for.
class PortBindingCoreLink : public QuietCoreLink {
public:
    void PostShutdown(int32_t code, const std::string& reason) override {
        std::lock_guard<std::mutex> hold(lock);
        shutdowns.emplace_back(code, reason);
    }
    std::mutex lock;
    std::vector<std::pair<int32_t, std::string>> shutdowns;
};

// Stands in for a UDP manager: only its address matters to the binders.
class PortBindingUdpPool : public ConnectionPool {
public:
    explicit PortBindingUdpPool(const char* name) : ConnectionPool(name, 0, true, 0, 30) {}
};

// The real TCP listener on loopback; UDP binders that refuse the ports a
// test names per family, and that a test may leave without a pool.
class PortBindingFake final : public PortBinding {
public:
    PortBindingFake(std::shared_ptr<TransferSettings> settings, TCPSocketManager& pool, bool ipv6)
        : PortBinding(std::move(settings)), pool_(pool), ipv6_(ipv6) {}
    ~PortBindingFake() override { Release(); }

    void Release() {
        if (listener_) listener_->DropAccepted();
        listener_.reset();
    }

    std::set<uint16_t> udp4Refused;
    std::set<uint16_t> udp6Refused;
    std::map<std::string, uint16_t> udpBound;
    std::vector<uint16_t> tcpAttempts;
    uint16_t tcpPort() const { return listener_ ? listener_->GetBoundAddress().port : 0; }

protected:
    ConnectionPool* GetUdp4Pool() override { return &udp4_; }
    ConnectionPool* GetUdp6Pool() override { return ipv6_ ? &udp6_ : nullptr; }
    bool BindTcp(const SockAddr& ipv4, const SockAddr&) override {
        tcpAttempts.push_back(ipv4.port);
        Release();
        auto listener = TcpTestListen(pool_, ipv4);
        if (listener->state() >= DataPipe::kError) return false;
        listener_ = std::move(listener);
        return true;
    }
    bool BindUdp(ConnectionPool* pool, const SockAddr& address) override {
        const std::set<uint16_t>& refused = pool == &udp4_ ? udp4Refused : udp6Refused;
        if (refused.count(address.port) != 0) return false;
        udpBound[pool->name()] = address.port;
        return true;
    }

private:
    TCPSocketManager& pool_;
    bool ipv6_;
    PortBindingUdpPool udp4_{"UDP4"};
    PortBindingUdpPool udp6_{"UDP6"};
    std::shared_ptr<TcpTestListener> listener_;
};

// `ss -ltn` lists a listener on 127.0.0.1:port; none when ss is missing.
static std::optional<bool> PortBindingSsListens(uint16_t port) {
    FILE* out = popen("ss -ltnH 2>/dev/null", "r");
    if (out == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), out)) > 0) text.append(buffer, n);
    if (pclose(out) != 0) return std::nullopt;
    return text.find("127.0.0.1:" + std::to_string(port) + " ") != std::string::npos;
}

// A free loopback port p whose successor is free too.
static uint16_t PortBindingFreePair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        TcpSocket probe(kPortBindingLoopback4);
        if (!probe.Socket::Listen(kPortBindingLoopback4, false)) continue;
        const uint16_t p = probe.GetLocalAddress().port;
        if (p == UINT16_MAX) continue;
        SockAddr next = kPortBindingLoopback4;
        next.port = static_cast<uint16_t>(p + 1);
        TcpSocket second(next);
        if (second.Socket::Listen(next, false)) return p;
    }
    return 0;
}

class PortBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        previousPort = g_coreSettings.bind_port;
        Net::SetCoreLink(&link);
        pool.StartThreads();
    }
    void TearDown() override {
        Net::SetCoreLink(nullptr);
        g_coreSettings.bind_port = previousPort;
        for (int i = 0; i < 6000 && pool.pipeCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pool.Stop();
    }

    std::shared_ptr<TransferSettings> settings;
    int32_t previousPort = 0;
    PortBindingCoreLink link;
    TCPSocketManager pool{3};
};

TEST_F(PortBindingTest, ChoosesTheConfiguredKeptOrARandomPort) {
    const struct {
        const char* name;
        int32_t configured;
        bool proxyServer;
        int32_t kept;  // -1: none
        int32_t expected;  // -1: a random port
    } rows[] = {
        {"configured", 4000, true, 20000, 4000},
        {"kept", 0, false, 20000, 20000},
        {"kept at the top", 0, false, 65000, 65000},
        {"kept too high", 0, false, 65001, -1},
        {"kept too low", 0, false, 9999, -1},
        {"nothing kept", 0, false, -1, -1},
        {"proxy server forbids choosing", 0, true, 20000, 0},
    };
    for (const auto& r : rows) {
        g_coreSettings.bind_port = r.configured;
        settings->Set<bool>(tsid::proxy_server_enabled, r.proxyServer);
        for (int draw = 0; draw < (r.expected < 0 ? 20 : 1); ++draw) {
            PortBindingFake binding(settings, pool, true);
            if (r.kept >= 0) binding.SetLastPort(static_cast<uint16_t>(r.kept));
            const uint16_t port = binding.ChoosePort();
            if (r.expected >= 0) {
                EXPECT_EQ(port, r.expected) << r.name;
            } else {
                EXPECT_GE(port, 10000) << r.name;
                EXPECT_LE(port, 64999) << r.name;
            }
        }
    }
}

TEST_F(PortBindingTest, AListenerThatMissesThePortIsMovedToTheNextOne) {
    const uint16_t p = PortBindingFreePair();
    ASSERT_NE(p, 0);
    const uint16_t next = static_cast<uint16_t>(p + 1);
    PortBindingFake binding(settings, pool, true);
    binding.udp4Refused = {p};
    const SockAddr v6 = SockAddr::MakeAny(true);

    // TCP and IPv6 UDP take p, IPv4 UDP does not: not bound, nothing advertised.
    EXPECT_FALSE(binding.BindAll(kPortBindingLoopback4, v6, p));
    EXPECT_EQ(binding.GetBoundPort(), 0);
    EXPECT_EQ(PortBinding::GetListeningPort(), 0);
    EXPECT_EQ(binding.tcpPort(), p);
    EXPECT_EQ(binding.udpBound, (std::map<std::string, uint16_t>{{"UDP6", p}}));

    // p + 1: IPv4 UDP binds there, TCP and IPv6 UDP follow it.
    EXPECT_TRUE(binding.BindAll(kPortBindingLoopback4, v6, next));
    EXPECT_EQ(binding.GetBoundPort(), next);
    EXPECT_EQ(binding.GetLastPort(), next);
    EXPECT_EQ(PortBinding::GetListeningPort(), next);
    EXPECT_EQ(binding.tcpPort(), next);
    EXPECT_EQ(binding.udpBound, (std::map<std::string, uint16_t>{{"UDP4", next}, {"UDP6", next}}));
    EXPECT_EQ(binding.tcpAttempts, (std::vector<uint16_t>{p, next}));
    const std::optional<bool> listed = PortBindingSsListens(next);
    if (listed) {
        EXPECT_TRUE(*listed);
    }
}

TEST_F(PortBindingTest, WithoutAnIpv6PoolTcpAndIpv4UdpSuffice) {
    const uint16_t p = PortBindingFreePair();
    ASSERT_NE(p, 0);
    PortBindingFake binding(settings, pool, false);
    EXPECT_TRUE(binding.BindAll(kPortBindingLoopback4, SockAddr::MakeAny(true), p));
    EXPECT_EQ(binding.GetBoundPort(), p);
    EXPECT_EQ(binding.udpBound, (std::map<std::string, uint16_t>{{"UDP4", p}}));
    const std::optional<bool> listed = PortBindingSsListens(p);
    if (listed) {
        EXPECT_TRUE(*listed);
    }
}

TEST_F(PortBindingTest, AHeldPortFailsAndShutsDownOnlyWhenNoOtherMayBeChosen) {
    TcpSocket holder(kPortBindingLoopback4);
    ASSERT_TRUE(holder.Socket::Listen(kPortBindingLoopback4, false));
    const uint16_t held = holder.GetLocalAddress().port;
    for (bool proxyServer : {false, true}) {
        SCOPED_TRACE(proxyServer ? "proxy server on" : "proxy server off");
        settings->Set<bool>(tsid::proxy_server_enabled, proxyServer);
        {
            std::lock_guard<std::mutex> hold(link.lock);
            link.shutdowns.clear();
        }
        PortBindingFake binding(settings, pool, true);
        // Never success, never a port the agent does not listen on.
        EXPECT_FALSE(binding.BindAll(kPortBindingLoopback4, SockAddr::MakeAny(true), held));
        EXPECT_EQ(binding.GetBoundPort(), 0);
        EXPECT_EQ(PortBinding::GetListeningPort(), 0);
        EXPECT_EQ(binding.tcpPort(), 0);
        EXPECT_EQ(binding.gaveUp(), proxyServer);
        std::vector<std::pair<int32_t, std::string>> expected;
        if (proxyServer)
            expected.emplace_back(-3, "Listening port is busy and auto select is not possible");
        {
            std::lock_guard<std::mutex> hold(link.lock);
            EXPECT_EQ(link.shutdowns, expected);
        }
        // Shutting down: a later port is not tried at all.
        if (proxyServer) {
            EXPECT_FALSE(binding.BindAll(kPortBindingLoopback4, SockAddr::MakeAny(true), 0));
            EXPECT_EQ(binding.tcpAttempts, (std::vector<uint16_t>{held}));
        }
    }
}
