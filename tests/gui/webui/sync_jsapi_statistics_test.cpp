// The desktop statistics, peer and port commands on a started core: chart
// and drive types checked, type 3 charting nothing, the session totals; the
// peers of running folders that their discovery knows, an offline one only
// while something is left to move with it; removal refused for an online
// peer; and a port that another listener holds on loopback is not free.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/peers/SyncPeer.h"
#include "settings/GlobalSettingsValues.h"
#include "gui/JsApiFoldersFixture.h"
#include "gui/webui/SyncJSApi.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/net/SockAddr.h"

namespace sync_jsapi_statistics_test {

using jsapitest::Request;

// A socket bound to a free port of 127.0.0.1 (and listening, for TCP).
class HeldLoopbackPort {
public:
    explicit HeldLoopbackPort(bool tcp) : fd_(socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            (tcp && listen(fd_, 1) != 0) || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~HeldLoopbackPort() { Release(); }
    void Release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    std::string Port() const { return std::to_string(port_); }
    bool Held() const { return port_ != 0; }

private:
    int fd_;
    int port_ = 0;
};

class SyncJSApiStatistics : public jsapitest::JsApiFoldersFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(JsApiFoldersFixture::SetUp());
        api_ = std::make_shared<SyncJSApi>();
        // The user accepted the terms: the commands run.
        termsShown_ = g_coreSettings.is_firstrun_window_shown;
        g_coreSettings.is_firstrun_window_shown = 1;
    }
    void TearDown() override {
        g_coreSettings.is_firstrun_window_shown = termsShown_;
        if (peersLimit_ >= 0) g_coreSettings.transfer_peers_limit = peersLimit_;
        JsApiFoldersFixture::TearDown();
    }

    std::string Run(const char* name, const BencodedDict& request = BencodedDict()) {
        return BencToJson(Call(name, request));
    }
    // The folder's discovery hears of the peers from a tracker, at an
    // address where nobody listens: known, without a tunnel.
    void MakeKnown(BaseTransfer* folder, const std::vector<uint8_t>& peers) {
        CoreLockGuard lock;
        // Room for them, whatever the test's settings hold.
        peersLimit_ = g_coreSettings.transfer_peers_limit;
        g_coreSettings.transfer_peers_limit = 50;
        const std::shared_ptr<SyncDiscovery>& own = folder->GetDiscovery();
        SyncDiscovery* discovery = own ? own.get() : BaseTransfer::GetDiscoveryRef().get();
        ASSERT_NE(discovery, nullptr);
        BencodedDict list;
        BencodedList& listed = list.InsertList("peers");
        for (const uint8_t n : peers) {
            BencodedDict& entry = listed.AppendDict();
            const PeerID id = testsupport::CountingPeer(n);
            entry.InsertString("p", reinterpret_cast<const char*>(id.bytes.data()), PeerID::kSize);
            const char nowhere[6] = {127, 0, 0, 1, 0, 1};
            entry.InsertString("la", nowhere, 6);
        }
        discovery->OnPeersList(SockAddr::MakeNone(), SockAddr::MakeNone(), list);
    }
    // The peer ids getpeersstat lists, in order.
    std::vector<std::string> ListedPeers() {
        const BencodedDict reply = Call("getpeersstat");
        const BencodedList* list = jsapitest::ListIn(reply, "value");
        EXPECT_NE(list, nullptr) << BencToJson(reply);
        std::vector<std::string> ids;
        for (size_t i = 0; list != nullptr && i < list->GetCount(); ++i) ids.push_back(list->GetDict(i)->GetStringCopy("id"));
        return ids;
    }
    static std::string Base32(uint8_t n) { return testsupport::CountingPeer(n).ToBase32(); }

    uint8_t termsShown_ = 0;
    int32_t peersLimit_ = -1;
};

TEST_F(SyncJSApiStatistics, ChartTypesAreChecked) {
    const struct {
        const char* command;
        std::vector<std::pair<const char*, std::string>> params;
        const char* reply;
    } cases[] = {
        {"getchartdata", {{"type", "4"}}, R"({"error":"invalid chart type","status":500})"},
        {"getchartdata", {{"type", "-1"}}, R"({"error":"invalid chart type","status":500})"},
        {"getchartdata", {}, R"({"error":"invalid chart type","status":500})"},
        {"getchartdata", {{"type", "3"}, {"from", "0"}, {"to", "0"}}, R"({"status":200,"value":[]})"},
        {"getdiskchartdata", {{"type", "5"}, {"id", "1"}}, R"({"error":"invalid chart type","status":500})"},
        {"getdiskchartdata", {{"type", "0"}, {"id", "disk"}}, R"({"error":"invalid disk id","status":500})"},
        {"getdiskchartdata", {{"type", "0"}}, R"({"error":"invalid disk id","status":500})"},
        // The service disk thread, while it is not shown.
        {"getdiskchartdata", {{"type", "0"}, {"id", "-2"}}, R"({"status":200,"value":[]})"},
        // A drive the statistics do not know.
        {"getdiskchartdata", {{"type", "4"}, {"id", "99"}, {"from", "x"}}, R"({"status":200,"value":[]})"},
    };
    const uint8_t serviceShown = g_coreSettings.show_service_disk_thread;
    g_coreSettings.show_service_disk_thread = 0;
    for (const auto& c : cases) {
        const BencodedDict request = Request(c.params);
        SCOPED_TRACE(std::string(c.command) + BencToJson(request));
        EXPECT_EQ(Run(c.command, request), c.reply);
    }
    g_coreSettings.show_service_disk_thread = serviceShown;
    // The speed series answer a list of points.
    const BencodedDict speeds = Call("getchartdata", Request({{"type", "1"}}));
    EXPECT_NE(jsapitest::ListIn(speeds, "value"), nullptr) << BencToJson(speeds);
}

TEST_F(SyncJSApiStatistics, SessionTotalsAndShutdown) {
    const BencodedDict reply = Call("getsessionstats");
    const BencodedDict* value = jsapitest::DictIn(reply, "value");
    ASSERT_NE(value, nullptr) << BencToJson(reply);
    for (const char* key : {"max_speed", "transferred", "total_transferred"}) {
        const BencodedDict* pair = jsapitest::DictIn(*value, key);
        ASSERT_NE(pair, nullptr) << key;
        EXPECT_NE(pair->Get("down"), nullptr) << key;
        EXPECT_NE(pair->Get("up"), nullptr) << key;
    }
    EXPECT_EQ(Run("resetsessionstats"), R"({"status":200})");
    const BencodedDict disks = Call("getdisksinfo");
    EXPECT_NE(jsapitest::ListIn(disks, "value"), nullptr) << BencToJson(disks);

    api_->SetShuttingDown();
    for (const char* name : {"getchartdata", "getsessionstats", "resetsessionstats", "getdisksinfo",
                             "getdiskchartdata", "getpeersstat", "removepeer"}) {
        const BencodedDict request = Request({{"type", "0"}, {"id", "0"}});
        EXPECT_EQ(Run(name, request), R"({"error":"Rezo is shutting down","status":500})") << name;
    }
    // The port test holds no lock and keeps working.
    EXPECT_EQ(Call("isportfree", Request({{"tcp", "1"}, {"interface", "127.0.0.1"}, {"port", "0"}})).GetInt64("status", 0),
              200);
}

TEST_F(SyncJSApiStatistics, PeersOfRunningFoldersThatTheDiscoveryKnows) {
    BaseTransfer* folder = AddFolder("peers", {{"a.txt", "a"}});
    ASSERT_NE(folder, nullptr);
    const std::shared_ptr<SyncPeer> ready = AddPeer(folder, 1);
    const std::shared_ptr<SyncPeer> unsynced = AddPeer(folder, 2);
    const std::shared_ptr<SyncPeer> leaving = AddPeer(folder, 3);
    const std::shared_ptr<SyncPeer> gone = AddPeer(folder, 4);
    const std::shared_ptr<SyncPeer> unknown = AddPeer(folder, 5);
    ASSERT_TRUE(ready && unsynced && leaving && gone && unknown);
    MakeKnown(folder, {1, 2, 3, 4});
    {
        CoreLockGuard lock;
        ready->lastStateSyncFinish = 100;
        unknown->lastStateSyncFinish = 100;
        // Offline just now, with files still to download from it.
        SyncPeer::SyncStats stats;
        stats.downBytes = 10;
        leaving->SetSyncStats(stats);
        leaving->OnDisconnected();
        leaving->UpdateLastSeen();
        // Offline with nothing left to move.
        gone->OnDisconnected();
        gone->UpdateLastSeen();
    }
    EXPECT_EQ(ListedPeers(), (std::vector<std::string>{Base32(1), Base32(3)}));

    const BencodedDict reply = Call("getpeersstat");
    const BencodedList* list = jsapitest::ListIn(reply, "value");
    ASSERT_TRUE(list != nullptr && list->GetCount() == 2) << BencToJson(reply);
    const BencodedDict& online = *list->GetDict(0);
    EXPECT_TRUE(online.GetBool("online", false));
    EXPECT_EQ(online.GetStringCopy("transfer_id"), Id(folder));
    EXPECT_EQ(online.GetStringCopy("name"), Locked([&] { return ready->GetAddressString(); }));
    // No tunnel: no ranking, no ping, no speeds.
    const BencodedDict& offline = *list->GetDict(1);
    EXPECT_FALSE(offline.GetBool("online", true));
    EXPECT_EQ(offline.GetInt64("connection_type", -5), 0);
    EXPECT_EQ(offline.GetInt64("ping", -5), -1);
    EXPECT_EQ(offline.GetInt64("loss_rate", -5), -1);
    const BencodedDict* speed = jsapitest::DictIn(offline, "speed");
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->GetInt64("down", -5), 0);
    EXPECT_EQ(speed->GetInt64("up", -5), 0);

    // A paused folder's peers are left out.
    Locked([&] {
        folder->Pause(0, "test");
        return true;
    });
    EXPECT_TRUE(ListedPeers().empty());
}

TEST_F(SyncJSApiStatistics, RemovePeerOnlyWhileItIsOffline) {
    BaseTransfer* folder = AddFolder("remove", {{"a.txt", "a"}});
    ASSERT_NE(folder, nullptr);
    const std::shared_ptr<SyncPeer> online = AddPeer(folder, 1);
    const std::shared_ptr<SyncPeer> offline = AddPeer(folder, 2);
    ASSERT_TRUE(online && offline);
    Locked([&] {
        offline->OnDisconnected();
        return true;
    });
    const std::string id = Id(folder);
    const struct {
        std::vector<std::pair<const char*, std::string>> params;
        const char* reply;
    } cases[] = {
        {{{"id", "12345"}, {"peerid", Base32(2)}}, R"({"error":"can't find transfer by id","status":500})"},
        {{{"id", id}, {"isfolder", "false"}, {"peerid", Base32(2)}}, R"({"error":"can't find transfer by id","status":500})"},
        {{{"id", id}}, R"({"error":"peerid is needed","status":500})"},
        {{{"id", id}, {"peerid", Base32(9)}}, R"({"error":"peer not found","status":500})"},
        {{{"id", id}, {"peerid", Base32(1)}}, R"({"error":"peer is online","status":500})"},
        {{{"id", id}, {"peerid", Base32(2)}}, R"({"status":200})"},
        // Gone already.
        {{{"id", id}, {"peerid", Base32(2)}}, R"({"error":"peer not found","status":500})"},
    };
    for (const auto& c : cases) {
        const BencodedDict request = Request(c.params);
        SCOPED_TRACE(BencToJson(request));
        EXPECT_EQ(Run("removepeer", request), c.reply);
    }
    CoreLockGuard lock;
    EXPECT_NE(folder->FindPeer(testsupport::CountingPeer(1)), nullptr);
    EXPECT_EQ(folder->FindPeer(testsupport::CountingPeer(2)), nullptr);
}

TEST_F(SyncJSApiStatistics, PortHeldByAnotherListenerIsNotFree) {
    HeldLoopbackPort held(true);
    ASSERT_TRUE(held.Held());
    const struct {
        std::vector<std::pair<const char*, std::string>> params;
        const char* reply;
    } cases[] = {
        {{{"tcp", "true"}, {"interface", "127.0.0.1"}, {"port", held.Port()}}, R"({"status":200,"value":false})"},
        {{{"interface", "127.0.0.1"}, {"port", "1"}}, R"({"error":"TCP/UDP is not specified","status":500})"},
        {{{"tcp", "1"}, {"port", "1"}}, R"({"error":"Interface is not specified","status":500})"},
        {{{"tcp", "1"}, {"interface", "127.0.0.1"}}, R"({"error":"Port is not specified","status":500})"},
        {{{"tcp", "1"}, {"interface", "127.0.0.1"}, {"port", "any"}},
         R"({"error":"'port' parameter value is invalid","status":500})"},
        // Not a numeric address: not free, and no error.
        {{{"tcp", "1"}, {"interface", "localhost"}, {"port", held.Port()}}, R"({"status":200,"value":false})"},
        {{{"tcp", "1"}, {"interface", "127.0.0.1"}, {"port", "70000"}}, R"({"status":200,"value":false})"},
    };
    for (const auto& c : cases) {
        const BencodedDict request = Request(c.params);
        SCOPED_TRACE(BencToJson(request));
        EXPECT_EQ(Run("isportfree", request), c.reply);
    }
    HeldLoopbackPort datagram(false);
    ASSERT_TRUE(datagram.Held());
    const BencodedDict udp = Request({{"tcp", "0"}, {"interface", "127.0.0.1"}, {"port", datagram.Port()}});
    EXPECT_EQ(Run("isportfree", udp), R"({"status":200,"value":false})");
    // Released, the ports are free again.
    const BencodedDict tcp = Request({{"tcp", "1"}, {"interface", "127.0.0.1"}, {"port", held.Port()}});
    held.Release();
    EXPECT_EQ(Run("isportfree", tcp), R"({"status":200,"value":true})");
    datagram.Release();
    EXPECT_EQ(Run("isportfree", udp), R"({"status":200,"value":true})");
}

}  // namespace sync_jsapi_statistics_test
