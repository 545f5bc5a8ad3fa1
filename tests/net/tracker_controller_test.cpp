// The tracker client against trackers the test runs on 127.0.0.1. The test
// thread is the core thread; the steady and wall clocks are moved by hand.

#include "net/TrackerController.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NetTestStream.h"
#include "TrackerTestSupport.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/ConnectionPool.h"
#include "net/Network.h"
#include "net/ServiceConnection.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/time/CachedClock.h"

namespace tracker_controller_test {

using tracker_test_support::Encode;
using tracker_test_support::FakeTracker;

// The core's side: the endpoints it names for every folder, and the tracker
// times it adopted.
class FakeHost final : public Tracker::Controller::IHost {
public:
    // Records which question the controller asked. For one endpoint it gives the chosen one, or
    // none when the index is past the end of the list.
    std::vector<Tracker::Endpoint> GetTrackerEndpoints(const FolderKey&, bool oneForShare) override {
        askedOneForShare.push_back(oneForShare);
        if (!oneForShare) return endpoints;
        if (chosen < endpoints.size()) return {endpoints[chosen]};
        return {};
    }
    void SetTrackerTime(int64_t trackerTime) override { adopted.push_back(trackerTime); }

    std::vector<Tracker::Endpoint> endpoints;
    size_t chosen = 0;
    std::vector<bool> askedOneForShare;
    std::vector<int64_t> adopted;
};

// A folder's discovery, recorded.
class Folder final : public Tracker::IMessageListener {
public:
    void OnTrackerError(const SockAddr&, const SockAddr&, const Tracker::SlotErrors& slotErrors) override {
        errors.push_back(slotErrors);
    }
    void OnPeersList(const SockAddr& ipv4, const SockAddr&, const BencodedDict& message) override {
        // The tests put a plain label in "peers", so a recorded list tells which message arrived.
        lists.push_back(message.GetStringCopy("peers"));
        from.push_back(ipv4);
    }

    std::vector<Tracker::SlotErrors> errors;
    std::vector<std::string> lists;
    std::vector<SockAddr> from;
};

std::string Bytes(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string ShareOf(const std::shared_ptr<FolderKey>& key) { return Bytes(key->secret->GetShareID()); }

// The next message that is not a keep-alive, decoded; nullopt when the stream ended.
std::optional<BencodedDict> NextMessage(int fd) {
    // An empty frame is a keep-alive and is passed over, so a test need not care how many come
    // before the message it expects.
    for (;;) {
        const std::optional<std::string> frame = FakeTracker::ReadFrame(fd);
        if (!frame) return std::nullopt;
        if (frame->empty()) continue;
        ByteVector bytes;
        bytes.assign(frame->begin(), frame->end());
        return BencodedDict(bytes);
    }
}

BencodedDict ShareMessage(const std::string& share, const char* peers) {
    BencodedDict dict;
    dict.InsertStringChecked("share", share);
    dict.InsertCString("peers", peers);
    return dict;
}

class TrackerControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedConfig_ = DataPipeMessageThreadConfig::GetDefault();
        // The core thread has to be the default before the controller and its connections are
        // made, since the test relies on pumping it to have their events handled.
        DataPipeMessageThreadConfig::SetDefault(&core);
        savedSteady_ = CachedSteadyClock.load();
        savedWall_ = CachedWallClock.load();
        saved_ = g_coreSettings;
        // With IPv6 off, just the IPv4 slot can connect, so the tests look at slot 3 alone.
        g_coreSettings.net_disable_ipv6 = 1;
        g_coreSettings.net_disable_ipv4 = 0;
        g_coreSettings.max_packet_size = 1;
        g_coreSettings.external_port = 0;
        g_coreSettings.tracker_mode = lb_;
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        ASSERT_TRUE(settings->Set<std::string>(tsid::tracker_protocols, "tcp"));
        controller = std::make_unique<Tracker::Controller>(settings);
        // Register asks the host for endpoints, so the host has to be set before the first folder
        // is registered.
        controller->SetHost(&host);
        for (const auto& tracker : trackers) ASSERT_TRUE(tracker->ok());
        folderA = testsupport::TestFolderKey(11, testsupport::CountingPeer(1));
        folderB = testsupport::TestFolderKey(12, testsupport::CountingPeer(40));
        ASSERT_TRUE(folderA && folderB);
    }
    void TearDown() override {
        // The controller goes first so that it lets go of its servers. Then the core is pumped
        // until nobody uses it and the service pool is awaited until it has no pipes; the core is
        // a member of the fixture and must not be destroyed while still in use.
        controller.reset();
        EXPECT_TRUE(core.PumpUntil([this] { return core.users.load() == 0; }));
        EXPECT_TRUE(NetTestWaitFor([] { return Net::GetServicePool().pipeCount() == 0; }));
        // Put back field by field, so a test that changes another global setting has to add it
        // here, or the change leaks into later tests.
        g_coreSettings.net_disable_ipv4 = saved_.net_disable_ipv4;
        g_coreSettings.net_disable_ipv6 = saved_.net_disable_ipv6;
        g_coreSettings.max_packet_size = saved_.max_packet_size;
        g_coreSettings.external_port = saved_.external_port;
        g_coreSettings.tracker_mode = saved_.tracker_mode;
        CachedSteadyClock.store(savedSteady_);
        CachedWallClock.store(savedWall_);
        DataPipeMessageThreadConfig::SetDefault(savedConfig_);
    }

    // Appends without clearing, so a test that calls it again has to empty host.endpoints first.
    // The count may be at most 3, the number of trackers made.
    void UseTrackers(size_t count) {
        for (size_t i = 0; i < count; ++i) host.endpoints.push_back(Tracker::Endpoint{{trackers[i]->address}});
    }
    void SetMode(bool ha) { g_coreSettings.tracker_mode = ha ? ha_ : lb_; }
    // Moves both clocks together and handles what is pending. It does not run SecondsTick; tests
    // that need the tick call it themselves.
    void Advance(int64_t seconds) {
        CachedSteadyClock.fetch_add(seconds);
        CachedWallClock.fetch_add(seconds);
        core.Pump();
    }
    // The live servers of the controller's map.
    std::vector<std::shared_ptr<Tracker::Server>> LiveServers() const {
        // The map holds weak references, so an entry can outlast its server and is left out here.
        // The returned pointers are strong: a test that keeps one keeps the server alive and has
        // to drop it before checking that the server is gone.
        std::vector<std::shared_ptr<Tracker::Server>> live;
        for (const auto& [key, entry] : controller->servers()) {
            if (auto server = entry.weak.lock()) live.push_back(server);
        }
        return live;
    }
    // The tracker's end of the first tracker's connection once the server
    // reports it up (and has asked); -1 when that failed.
    int AcceptConnected() {
        const int fd = trackers[0]->Accept();
        // The connection counts as up only after the core has been pumped, so accepting it on the
        // tracker's side is not enough.
        if (fd < 0 || !core.PumpUntil([this] { return !controller->IsAllDisconnected(); })) return -1;
        return fd;
    }
    // Sends the message from the tracker and waits until the folder heard it.
    void Deliver(int fd, const BencodedDict& message, Folder& folder) {
        // Counts from the lists heard so far, so it can be called repeatedly for one folder. It
        // suits only messages that the folder is meant to hear; for others the wait would fail.
        const size_t before = folder.lists.size();
        FakeTracker::SendFrame(fd, Encode(message));
        ASSERT_TRUE(core.PumpUntil([&] { return folder.lists.size() == before + 1; }));
    }

    // Declared before the controller, as the host is, and so destroyed after it.
    PumpedCoreThread core;
    FakeHost host;
    Folder folder1;
    Folder folder2;
    std::shared_ptr<TransferSettings> settings;
    std::unique_ptr<Tracker::Controller> controller;
    std::shared_ptr<FolderKey> folderA;
    std::shared_ptr<FolderKey> folderB;
    // Made before SetUp runs, which checks that each is ok. Those a test does not put into
    // host.endpoints are simply never contacted.
    std::vector<std::unique_ptr<FakeTracker>> trackers = [] {
        std::vector<std::unique_ptr<FakeTracker>> made;
        for (int i = 0; i < 3; ++i) made.push_back(std::make_unique<FakeTracker>("127.0.0.1"));
        return made;
    }();

private:
    // The mode setting is assigned from these two arrays; TearDown restores the saved value before
    // they are destroyed.
    char lb_[3] = "lb";
    char ha_[3] = "ha";
    DataPipeMessageThreadConfig* savedConfig_ = nullptr;
    int64_t savedSteady_ = 0;
    int64_t savedWall_ = 0;
    CoreSettingsValues saved_{};
};

TEST_F(TrackerControllerTest, ConnectedTrackerIsAskedForTheFolderPeers) {
    UseTrackers(1);
    // Registered before the connection is up; the question read below is sent once it is.
    controller->Register(folderA, &folder1, {testsupport::CountingPeer(100), testsupport::CountingPeer(120)});
    const int fd = AcceptConnected();
    ASSERT_GE(fd, 0);
    const std::optional<BencodedDict> asked = NextMessage(fd);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->GetStringCopy("m"), "get_peers");
    EXPECT_EQ(Bytes(asked->GetBytes("peer")), Bytes(ByteVector(folderA->GetPeerID().bytes.data(), PeerID::kSize)));
    EXPECT_EQ(asked->GetInt("pv"), 2);
    EXPECT_EQ(Bytes(asked->GetBytes("share")), ShareOf(folderA));
    // The allowed peers travel as one string, their ids joined in the order given and without
    // separators, so two peers make 2 * PeerID::kSize bytes.
    std::string allowed;
    for (const PeerID& peer : {testsupport::CountingPeer(100), testsupport::CountingPeer(120)})
        allowed.append(peer.bytes.begin(), peer.bytes.end());
    EXPECT_EQ(Bytes(asked->GetBytes("pwl")), allowed);
    // Nothing to announce: wildcard bind address, no interfaces, ports or external address.
    for (const char* absent : {"la", "la_list", "lp", "up"}) EXPECT_EQ(asked->Get(absent), nullptr) << absent;
    EXPECT_FALSE(controller->IsAllDisconnected());
}

// What the announcement carries besides the folder, from the settings.
TEST_F(TrackerControllerTest, GetPeersAnnouncesPortsAndExternalAddress) {
    struct Row {
        int32_t externalPort;
        const char* externalAddr;
        bool withAllowed;
        const char* expectedList;  // compact forms of "la_list", or null when absent
    };
    // Four address bytes and a big-endian port: 0x115c is 17 * 256 + 92 = 4444. The length 6 is
    // given because the text contains zero bytes, at the first of which it would otherwise end.
    const std::string compact4444 = std::string("\x0a\x00\x00\x01\x11\x5c", 6);
    const Row rows[] = {
        {0, "", false, nullptr},
        {5555, "10.0.0.1:4444", true, compact4444.c_str()},
        {0, "10.0.0.1", false, nullptr},  // no port: logged and left out
        {0, "not an address", false, nullptr},
    };
    UseTrackers(1);
    controller->Register(folderA, &folder1, {});
    ASSERT_EQ(controller->requests().size(), 1u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.externalAddr);
        g_coreSettings.external_port = row.externalPort;
        ASSERT_TRUE(settings->Set<std::string>(tsid::external_addr, row.externalAddr));
        // A copy, so the peers added for one row reach neither the controller's own request nor
        // the next row. BuildGetPeers is called directly, so no tracker has to answer.
        Tracker::Controller::Request request = *controller->requests().front();
        if (row.withAllowed) request.allowedPeers = {testsupport::CountingPeer(7)};
        BencodedDict message;
        controller->BuildGetPeers(message, request);
        // One setting fills both ports; 0 leaves both out, it is not sent as a zero.
        EXPECT_EQ(message.Get("lp") != nullptr, row.externalPort != 0);
        EXPECT_EQ(message.Get("up") != nullptr, row.externalPort != 0);
        if (row.externalPort != 0) {
            EXPECT_EQ(message.GetInt("lp"), row.externalPort);
            EXPECT_EQ(message.GetInt("up"), row.externalPort);
        }
        EXPECT_EQ(message.Get("pwl") != nullptr, row.withAllowed);
        const BencEntity* list = message.Get("la_list");
        if (row.expectedList == nullptr) {
            EXPECT_EQ(list, nullptr);
        } else {
            ASSERT_NE(list, nullptr);
            ASSERT_EQ(list->GetType(), BENC_LIST);
            const auto& entries = static_cast<const BencodedList&>(*list);
            ASSERT_EQ(entries.GetCount(), 1u);
            // Compared with the string itself, as the row's pointer would be read just up to the
            // first zero byte. The pointer serves to tell whether a list is expected.
            EXPECT_EQ(Bytes(entries.GetBytes(0)), compact4444);
        }
    }
}

TEST_F(TrackerControllerTest, FoldersNamingOneTrackerShareItsServerUntilTheLastLeaves) {
    UseTrackers(1);
    controller->Register(folderA, &folder1, {});
    controller->Register(folderB, &folder2, {});
    ASSERT_EQ(LiveServers().size(), 1u);
    // This strong reference keeps the server alive, so it is dropped below before the folders
    // leave.
    std::shared_ptr<Tracker::Server> shared = LiveServers().front();
    EXPECT_EQ(controller->requests()[0]->servers.count(shared), 1u);
    EXPECT_EQ(controller->requests()[1]->servers.count(shared), 1u);

    // One connection asks for both folders.
    const int fd = AcceptConnected();
    ASSERT_GE(fd, 0);
    std::vector<std::string> asked;
    for (int i = 0; i < 2; ++i) {
        const std::optional<BencodedDict> message = NextMessage(fd);
        ASSERT_TRUE(message.has_value());
        asked.push_back(Bytes(message->GetBytes("share")));
    }
    // The questions come in the order in which the folders registered.
    EXPECT_EQ((std::vector<std::string>{ShareOf(folderA), ShareOf(folderB)}), asked);

    // Messages go by their share; one without a known share reaches nobody,
    // one without any share only carries time.
    Deliver(fd, ShareMessage(ShareOf(folderB), "for-b"), folder2);
    // Sent without Deliver, since no folder will hear it. The next message follows on the same
    // connection, so once that one is heard this one has been dealt with, and the lists checked
    // below would show it had it reached a folder.
    FakeTracker::SendFrame(fd, Encode(ShareMessage("unknown share", "lost")));
    Deliver(fd, ShareMessage(ShareOf(folderA), "for-a"), folder1);
    EXPECT_EQ(folder1.lists, std::vector<std::string>{"for-a"});
    EXPECT_EQ(folder2.lists, std::vector<std::string>{"for-b"});
    EXPECT_EQ(folder1.from.front(), trackers[0]->address);
    // Found by its endpoint pair with the family it answers on, as long as it lives.
    const SockAddr v4 = shared->ipv4(), v6 = shared->ipv6();
    EXPECT_EQ(controller->FindServerFamily(v4, v6), SockAddr::kFamilyIPv4);
    // The pair is ordered: the same two addresses swapped are not found.
    EXPECT_EQ(controller->FindServerFamily(v6, v4), Tracker::Controller::kServerNotFound);

    const std::weak_ptr<Tracker::Server> weak = shared;
    shared.reset();
    controller->Unregister(&folder1);
    EXPECT_FALSE(weak.expired()) << "still held by the second folder";
    controller->Unregister(&folder2);
    EXPECT_TRUE(weak.expired());
    // A server that has gone is reported differently from a pair that was never known, which the
    // swapped pair above gave.
    EXPECT_EQ(controller->FindServerFamily(v4, v6), Tracker::Controller::kServerGone);
    EXPECT_TRUE(FakeTracker::SeesEnd(fd));
    EXPECT_TRUE(controller->IsAllDisconnected());
}

// "lb" connects the one endpoint chosen for the share; "ha" all of them.
TEST_F(TrackerControllerTest, ModeDecidesHowManyEndpointsAreUsed) {
    for (const bool ha : {false, true}) {
        SCOPED_TRACE(ha ? "ha" : "lb");
        // Both are emptied because the loop runs twice on one fixture: UseTrackers appends, and
        // the recorded questions would add up.
        host.endpoints.clear();
        host.askedOneForShare.clear();
        UseTrackers(3);
        // Not the default 0, so that using simply the first endpoint would fail the test.
        host.chosen = 1;
        SetMode(ha);
        controller->Register(folderA, &folder1, {});
        // One question per registration: {true} for "lb", {false} for "ha".
        ASSERT_EQ(host.askedOneForShare, std::vector<bool>{!ha});
        std::vector<SockAddr> used;
        for (const auto& server : LiveServers()) used.push_back(server->ipv4());
        if (ha) {
            ASSERT_EQ(used.size(), 3u);
            for (const auto& tracker : trackers) {
                EXPECT_NE(std::find(used.begin(), used.end(), tracker->address), used.end());
                EXPECT_GE(tracker->Accept(), 0);
            }
        } else {
            ASSERT_EQ(used, std::vector<SockAddr>{trackers[1]->address});
            EXPECT_GE(trackers[1]->Accept(), 0);
        }
        controller->Unregister(&folder1);
        EXPECT_TRUE(LiveServers().empty());
    }
}

TEST_F(TrackerControllerTest, RegisteringAgainWithin300SecondsSendsNothing) {
    UseTrackers(1);
    controller->Register(folderA, &folder1, {});
    const int fd = AcceptConnected();
    ASSERT_GE(fd, 0);
    // Takes the first question off the stream, so that it is not mistaken for a later one.
    ASSERT_TRUE(NextMessage(fd).has_value());
    // The answer ends the wait for the first question; without it the check for waitingSince 0
    // below could not show that no second one was sent.
    Deliver(fd, ShareMessage(ShareOf(folderA), "first"), folder1);
    const std::shared_ptr<Tracker::Server> server = LiveServers().front();
    // Registering the same listener again updates this request and does not replace it, so the
    // reference stays valid through the test.
    const Tracker::Controller::Request& request = *controller->requests().front();
    const int64_t asked = request.lastRequestTime;

    // Within 300 s only the allowed peers change: nothing is sent, so no
    // answer is awaited.
    Advance(299);
    controller->Register(folderA, &folder1, {testsupport::CountingPeer(1)});
    // Now exactly 300 s after the question. The tick still sends nothing, as the limit has to be
    // exceeded.
    Advance(1);
    controller->SecondsTick();
    EXPECT_EQ(server->slot(3).waitingSince, 0);
    EXPECT_EQ(request.lastRequestTime, asked);
    EXPECT_EQ(request.allowedPeers, std::vector<PeerID>{testsupport::CountingPeer(1)});

    // Later, registering asks at once, with what it carries now.
    Advance(1);
    controller->Register(folderA, &folder1, {testsupport::CountingPeer(50)});
    EXPECT_EQ(request.lastRequestTime, asked + 301);
    bool sawNewPeers = false;
    // Reads two messages at most, stopping at the one that carries the new peer.
    for (int i = 0; i < 2 && !sawNewPeers; ++i) {
        const std::optional<BencodedDict> message = NextMessage(fd);
        ASSERT_TRUE(message.has_value());
        sawNewPeers = Bytes(message->GetBytes("pwl")) ==
                      Bytes(ByteVector(testsupport::CountingPeer(50).bytes.data(), PeerID::kSize));
    }
    EXPECT_TRUE(sawNewPeers);

    // The tick repeats the question once more than 300 s have passed.
    Advance(300);
    controller->SecondsTick();
    EXPECT_EQ(request.lastRequestTime, asked + 301);
    Advance(1);
    controller->SecondsTick();
    EXPECT_EQ(request.lastRequestTime, asked + 602);
}

// A tracker's clock is adopted only within a day of ours.
TEST_F(TrackerControllerTest, TrackerTimeIsAdoptedOnlyWithinADay) {
    struct Row {
        int64_t offset;
        bool adopted;
    };
    // Both edges are tried in both directions: 86400 seconds off is still adopted, 86401 is not.
    const Row rows[] = {{0, true},         {-3600, true},      {86400, true},      {-86400, true},
                        {86401, false},    {-86401, false},    {-1000000000, false}, {4000000000LL, false}};
    // A fixed time large enough for the offsets: the lowest row still gives a positive time,
    // 800000000, and the highest gives 5800000000, which does not fit in 32 bits.
    CachedWallClock.store(1800000000);
    UseTrackers(1);
    controller->Register(folderA, &folder1, {});
    const int fd = AcceptConnected();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(NextMessage(fd).has_value());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offset);
        host.adopted.clear();
        const int64_t trackerTime = CachedWallClock.load() + row.offset;
        BencodedDict message = ShareMessage(ShareOf(folderA), "");
        message.InsertInt64("time", trackerTime);
        // The list reaches the folder in every row, so a refused time does not cost the message
        // that carried it.
        Deliver(fd, message, folder1);
        if (row.adopted)
            EXPECT_EQ(host.adopted, std::vector<int64_t>{trackerTime});
        else
            EXPECT_TRUE(host.adopted.empty());
    }
}

TEST_F(TrackerControllerTest, FailedTrackerReportsItsSlotErrorsToItsFolders) {
    UseTrackers(2);
    SetMode(true);
    controller->Register(folderA, &folder1, {});
    // The first folder has already taken both endpoints. Shortening the list now leaves the second
    // folder with just the first tracker, the one that stays up.
    host.endpoints.resize(1);
    controller->Register(folderB, &folder2, {});
    int fds[2] = {trackers[0]->Accept(), trackers[1]->Accept()};
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    ASSERT_TRUE(core.PumpUntil([&] { return !controller->IsAllDisconnected(); }));

    // The second tracker goes away: only the folder that named it hears.
    ::shutdown(fds[1], SHUT_RDWR);
    ASSERT_TRUE(core.PumpUntil([&] { return !folder1.errors.empty(); }));
    ASSERT_EQ(folder1.errors.size(), 1u);
    const Tracker::SlotErrors& errors = folder1.errors.front();
    // Slots 1 and 2 were never allowed (no IPv6): no error of theirs is passed on.
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_EQ(errors.count(3), 1u);
    // An orderly end of the stream has its own code and no system error.
    EXPECT_EQ(errors.at(3).code, SE_CONNECTION_EOF);
    EXPECT_EQ(errors.at(3).system_error, 0);
    EXPECT_EQ(errors.at(3).http_status, 200);
    EXPECT_TRUE(folder2.errors.empty());
}

}  // namespace tracker_controller_test
