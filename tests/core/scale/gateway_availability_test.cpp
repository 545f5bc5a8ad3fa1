// A gateway cluster's announcements of complete files: to how many members,
// which entries never, and what an announcement does at a member that has
// the entry or not yet. Five members, each with a real files controller and
// its gateway cache, over cluster-transfer sockets on in-process pipes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/scale/CoordinatorTestTransfer.h"

namespace gateway_availability_test {

using coordtest::Config;
using coordtest::Member;

// Entries built with this size and kGatewayTestTime at one path stand for the same version of a
// file. Tests that need another version add 1 or 2 bytes and, where set, 60 seconds of
// modification time.
constexpr uint64_t kGatewayTestSize = 5000;
constexpr uint32_t kGatewayTestTime = 1700000000;

// The order matters: index 0 becomes the announcer and the other four are possible receivers. The
// values must differ, because Start() builds each member and names its directory from the first
// byte alone.
std::vector<PeerID> GatewayTestDevices() {
    std::vector<PeerID> devices;
    for (uint8_t first : {0x30, 0x50, 0x70, 0x90, 0xB0}) devices.push_back(testsupport::CountingPeer(first));
    return devices;
}

// A standalone entry as a member holds it: pieces as given, owned by the
// owner (none when empty).
std::shared_ptr<SyncFileEntry> GatewayTestEntry(const ShareContext& ctx, const std::string& path, FileType type,
                                                uint64_t size, uint32_t have, uint32_t total,
                                                const PeerID& owner = PeerID()) {
    auto entry = std::make_shared<SyncFileEntry>(ctx, PathVectorT<std::string>(path, '/'), type);
    // The owner is set against the given share context, so one peer id can mean "mine" at one
    // member and "another's" at the next. An entry must therefore be built with the context of the
    // member that will use it.
    if (!owner.IsEmpty()) entry->SetOwner(owner, ctx);
    entry->SetStateRaw(SyncFileEntry::kCreated);
    entry->SetSizeRaw(size);
    entry->SetTimeRaw(kGatewayTestTime);
    entry->SetMTimeRaw(kGatewayTestTime);
    // Equal counts make a complete file, as in 2 of 2; 0 of 1 is an entry whose content this
    // member lacks.
    entry->SetTotalPiecesRaw(total);
    entry->SetHavePiecesRaw(have);
    return entry;
}

class GatewayAvailabilityTest : public coordtest::Fixture {
protected:
    // The type text goes into the cluster configuration and decides whether members get a gateway
    // cache at all. Members are appended, so a second call in one test needs members cleared
    // first.
    void Start(const char* type) {
        const BencodedDict config = Config(secret, type, 1, GatewayTestDevices());
        for (const PeerID& device : GatewayTestDevices()) {
            auto m = std::make_unique<Member>(device.bytes[0], config, root);
            // The directory name is the byte in decimal, so 0x30 gives "48".
            m->AddController(dir.path() + "/" + std::to_string(device.bytes[0]), m->coordinator->GetClusterType(),
                             true);
            members.push_back(std::move(m));
        }
        // Every member knows the others as peers of the folder.
        for (auto& m : members)
            for (auto& other : members) {
                // Both references walk the same vector, so equal pointers mean the member itself,
                // which must not be its own peer.
                if (m == other) continue;
                auto peer = std::make_shared<SyncPeer>(m->transfer.GetSettings(), other->Self(), nullptr, kPeerPlain,
                                                       nullptr);
                // Availability is built from the controller of the member that keeps the peer, so
                // the first loop has to finish adding controllers before this one runs.
                peer->CreateAvailability(*m->controller);
                m->transfer.peers.push_back(std::move(peer));
            }
        // The links form a star around member 0. Receivers have no link to one another, so what
        // reaches them comes from the announcer.
        for (size_t i = 1; i < members.size(); ++i) links.Connect(*members[0], *members[i]);
    }
    Member& Announcer() { return *members[0]; }
    // The announcing member owns the files.
    PeerID Owner() { return Announcer().Self(); }
    const ShareContext& Ctx(Member& m) { return *m.transfer.share; }
    // The members whose gateway cache took an announcement, after the
    // sockets delivered.
    size_t Receivers() {
        // This count sees only announcements stored for a path the receiver has no entry for. An
        // announcement that meets a local entry leaves the count at 0, so tests with inserted
        // entries look at the entry or the jobs instead.
        links.Pump();
        size_t count = 0;
        for (size_t i = 1; i < members.size(); ++i)
            if (members[i]->controller->GetGatewayCache()->GetAnnouncedCount() != 0) ++count;
        return count;
    }
    // Waiting for "at least" and then pumping again catches surplus deliveries: with 2 expected
    // and 3 arriving, the wait ends at 2 or more, but the final comparison sees 3 and fails.
    bool SettledReceivers(size_t expected) {
        const bool reached = links.PumpUntil([&] { return Receivers() >= expected; });
        links.Pump();
        return reached && Receivers() == expected;
    }

    const std::string secret = testsupport::TestSecretText(8);
    // Declared before members, so the members are destroyed first, the same order the copies test
    // follows by hand with clear() and Release().
    coordtest::Links links;
    std::vector<std::unique_ptr<Member>> members;
};

// A setting of 0 means no restriction and reaches all four others, 2 narrows it to two, and 7 is
// more than there are, so it ends at four as well.
TEST_F(GatewayAvailabilityTest, ExtraCopiesChooseHowManyMembersHear) {
    const struct {
        int copies;
        size_t receivers;
    } rows[] = {{0, 4}, {2, 2}, {4, 4}, {7, 4}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.copies);
        // Announced counts stay in the receivers' caches, so each row needs a new cluster;
        // otherwise the second row would start with receivers already counted.
        Start("gws");
        // Set at the announcer alone, as the sending side picks how many members hear.
        Announcer().transfer.GetSettings()->Set<int>(tsid::gws_extra_file_copies, row.copies);
        auto entry = GatewayTestEntry(Ctx(Announcer()), "dir/a.bin", FT_FILE, kGatewayTestSize, 1, 1, Owner());
        Announcer().coordinator->NotifyFileAvailable(*entry);
        EXPECT_TRUE(SettledReceivers(row.receivers));
        members.clear();
        links.Release();
    }
}

TEST_F(GatewayAvailabilityTest, OnlyCompleteFilesWithContentAreAnnounced) {
    Start("gws");
    // The link has content and 1 of 1 pieces, so its type alone keeps it back. The empty file has
    // 0 of 0 pieces, so equal piece counts are not enough to be announced.
    const struct {
        const char* name;
        FileType type;
        uint64_t size;
        uint32_t have;
        uint32_t total;
    } rows[] = {
        {"empty file", FT_FILE, 0, 0, 0},
        {"folder", FT_DIRECTORY, 0, 0, 0},
        {"link", FT_SYMLINK, 12, 1, 1},
        {"a piece missing", FT_FILE, kGatewayTestSize, 1, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto entry = GatewayTestEntry(Ctx(Announcer()), row.name, row.type, row.size, row.have, row.total, Owner());
        Announcer().coordinator->NotifyFileAvailable(*entry);
    }
    EXPECT_EQ(Receivers(), 0u);
    // The silence above would also hold if the links were dead. A complete file going out over the
    // same links to all four shows that the entries were held back.
    auto complete = GatewayTestEntry(Ctx(Announcer()), "complete.bin", FT_FILE, kGatewayTestSize, 2, 2, Owner());
    Announcer().coordinator->NotifyFileAvailable(*complete);
    EXPECT_TRUE(SettledReceivers(4));
}

TEST_F(GatewayAvailabilityTest, AHighAvailabilityClusterAnnouncesNothing) {
    Start("ha");
    auto entry = GatewayTestEntry(Ctx(Announcer()), "a.bin", FT_FILE, kGatewayTestSize, 1, 1, Owner());
    Announcer().coordinator->NotifyFileAvailable(*entry);
    links.Pump();
    // There is no cache in this cluster type, so Receivers() cannot be used here: it calls through
    // the cache pointer.
    for (size_t i = 1; i < members.size(); ++i) EXPECT_EQ(members[i]->controller->GetGatewayCache(), nullptr);
    EXPECT_FALSE(members[1]->coordinator->ShouldDownload(nullptr, *entry));
}

TEST_F(GatewayAvailabilityTest, AnAnnouncementBeforeTheEntryMakesTheDownloadWanted) {
    Start("gws");
    Member& receiver = *members[1];
    auto entry = GatewayTestEntry(Ctx(Announcer()), "later.bin", FT_FILE, kGatewayTestSize, 1, 1, Owner());
    // The same version as the receiver would hold it, with 0 of 1 pieces, so there is something to
    // download.
    auto remote = GatewayTestEntry(Ctx(receiver), "later.bin", FT_FILE, kGatewayTestSize, 0, 1, Owner());
    EXPECT_FALSE(receiver.coordinator->ShouldDownload(nullptr, *remote)) << "nothing announced yet";
    Announcer().coordinator->NotifyFileAvailable(*entry);
    ASSERT_TRUE(SettledReceivers(4));
    EXPECT_TRUE(receiver.coordinator->ShouldDownload(nullptr, *remote));

    // The path matches the announcement, but 5001 bytes and a later modification time do not, so a
    // match by path alone would fail here.
    auto otherVersion = GatewayTestEntry(Ctx(receiver), "later.bin", FT_FILE, kGatewayTestSize + 1, 0, 1, Owner());
    otherVersion->SetMTimeRaw(kGatewayTestTime + 60);
    EXPECT_FALSE(receiver.coordinator->ShouldDownload(nullptr, *otherVersion));
    auto empty = GatewayTestEntry(Ctx(receiver), "later.bin", FT_FILE, 0, 0, 0, Owner());
    EXPECT_FALSE(receiver.coordinator->ShouldDownload(nullptr, *empty)) << "an empty file is never fetched so";
}

// Owner id 0 is this member itself: what it made is always announced.
TEST_F(GatewayAvailabilityTest, AMarkedEntryOfAnotherOwnerIsNotAnnouncedAgain) {
    Start("gws");
    Member& g = Announcer();
    auto owned = GatewayTestEntry(Ctx(g), "owned.bin", FT_FILE, kGatewayTestSize, 1, 1, members[2]->Self());
    ASSERT_FALSE(owned->HasNoOwner());
    // Marks the entry in the announcer's own cache, the state in which an entry owned by someone
    // else is not passed on.
    g.controller->GetGatewayCache()->MarkAvailable(owned.get());
    g.coordinator->NotifyFileAvailable(*owned);
    EXPECT_EQ(Receivers(), 0u);
    auto own = GatewayTestEntry(Ctx(g), "own.bin", FT_FILE, kGatewayTestSize, 1, 1, Owner());
    ASSERT_TRUE(own->HasNoOwner());
    // The same mark as above, so the owner is the one difference that lets this entry out.
    g.controller->GetGatewayCache()->MarkAvailable(own.get());
    g.coordinator->NotifyFileAvailable(*own);
    EXPECT_TRUE(SettledReceivers(4));
}

TEST_F(GatewayAvailabilityTest, AnAnnouncementFromAStrangerChangesNothing) {
    Start("gws");
    Member& receiver = *members[1];
    // Without peers the receiver cannot match the sender to anyone in the folder, although the
    // link between them still works.
    receiver.transfer.peers.clear();
    auto entry = GatewayTestEntry(Ctx(Announcer()), "a.bin", FT_FILE, kGatewayTestSize, 1, 1, Owner());
    Announcer().coordinator->NotifyFileAvailable(*entry);
    EXPECT_TRUE(SettledReceivers(3));
    // The total of three does not tell who was left out; this pins it to the member without peers.
    EXPECT_EQ(receiver.controller->GetGatewayCache()->GetAnnouncedCount(), 0u);
}

TEST_F(GatewayAvailabilityTest, AnAnnouncedVersionOfALocalEntryIsSelectedForDownload) {
    Start("gws");
    Member& g = Announcer();
    Member& receiver = *members[1];
    // Owned by a third member: only the announcement tells that the
    // announcing one holds the file.
    const PeerID third = members[3]->Self();
    const std::shared_ptr<SyncPeer>& sender = receiver.transfer.FindPeer(g.Self());
    ASSERT_NE(sender, nullptr);
    SyncFileEntry* same =
        receiver.controller->InsertEntry(*GatewayTestEntry(Ctx(receiver), "same.bin", FT_FILE, kGatewayTestSize, 0, 1, third));
    // Stored with 5001 bytes while 5002 will be announced, so the path matches and the version
    // does not.
    SyncFileEntry* other = receiver.controller->InsertEntry(
        *GatewayTestEntry(Ctx(receiver), "other.bin", FT_FILE, kGatewayTestSize + 1, 0, 1, third));
    ASSERT_NE(same, nullptr);
    ASSERT_NE(other, nullptr);
    // The starting point for the later check: the sender must gain this credit from the
    // announcement.
    EXPECT_FALSE(sender->HoldsWholeFile(*same));
    // Empties the job list after the inserts, so a job found later can be put down to the
    // announcement.
    receiver.controller->DropJobs();

    g.coordinator->NotifyFileAvailable(*GatewayTestEntry(Ctx(g), "same.bin", FT_FILE, kGatewayTestSize, 1, 1, third));
    ASSERT_TRUE(links.PumpUntil([&] { return !receiver.controller->jobs.empty(); }));
    EXPECT_EQ(receiver.controller->JobNames(), std::vector<std::string>{"GatewayScaleoutSelectForDownloadJob"});
    EXPECT_TRUE(receiver.controller->GetGatewayCache()->IsAvailable(same));
    EXPECT_TRUE(sender->HoldsWholeFile(*same)) << "the announcing member holds the whole file";
    EXPECT_EQ(receiver.controller->GetGatewayCache()->GetAnnouncedCount(), 0u) << "not stored: the entry exists";
    receiver.controller->DropJobs();

    // Another version at that path is marked but neither selected nor
    // credited to the sender.
    auto newer = GatewayTestEntry(Ctx(g), "other.bin", FT_FILE, kGatewayTestSize + 2, 1, 1, third);
    newer->SetMTimeRaw(kGatewayTestTime + 60);
    g.coordinator->NotifyFileAvailable(*newer);
    ASSERT_TRUE(links.PumpUntil([&] { return receiver.controller->GetGatewayCache()->IsAvailable(other); }));
    // No job is expected, so there is nothing to wait for; a further pump gives a wrongly queued
    // one the chance to show up.
    links.Pump();
    EXPECT_TRUE(receiver.controller->jobs.empty());
    EXPECT_FALSE(sender->HoldsWholeFile(*other));
}

TEST_F(GatewayAvailabilityTest, ADehydratedLocalEntryIsLeftAlone) {
    Start("gws");
    Member& receiver = *members[1];
    SyncFileEntry* local = receiver.controller->InsertEntry(
        *GatewayTestEntry(Ctx(receiver), "cold.bin", FT_FILE, kGatewayTestSize, 0, 1, Owner()));
    ASSERT_NE(local, nullptr);
    // Set before the announcement goes out, as the flag is what the receiver has to respect when
    // it arrives.
    local->SetFlag(SyncFileEntry::dehydrated, true);
    receiver.controller->DropJobs();
    Announcer().coordinator->NotifyFileAvailable(
        *GatewayTestEntry(Ctx(Announcer()), "cold.bin", FT_FILE, kGatewayTestSize, 1, 1, Owner()));
    // The other members take it: the announcement went out.
    ASSERT_TRUE(links.PumpUntil([&] { return members[2]->controller->GetGatewayCache()->GetAnnouncedCount() != 0; }));
    // Member 2 having its copy does not prove that the receiver was served, so the links are
    // pumped once more before checking that nothing changed there.
    links.Pump();
    EXPECT_FALSE(receiver.controller->GetGatewayCache()->IsAvailable(local));
    EXPECT_EQ(receiver.controller->GetGatewayCache()->GetAnnouncedCount(), 0u);
    EXPECT_TRUE(receiver.controller->jobs.empty());
}

TEST_F(GatewayAvailabilityTest, ATakenOverRemoteEntryIsSelectedOnlyWhenAnnounced) {
    Start("gws");
    Member& receiver = *members[1];
    SyncFileEntry* announced = receiver.controller->InsertEntry(
        *GatewayTestEntry(Ctx(receiver), "taken.bin", FT_FILE, kGatewayTestSize, 0, 1, Owner()));
    SyncFileEntry* unannounced = receiver.controller->InsertEntry(
        *GatewayTestEntry(Ctx(receiver), "quiet.bin", FT_FILE, kGatewayTestSize, 0, 1, Owner()));
    ASSERT_NE(announced, nullptr);
    ASSERT_NE(unannounced, nullptr);
    // Marks one of two otherwise alike entries directly, without any announcement over the links,
    // so the outcome depends on the mark.
    receiver.controller->GetGatewayCache()->MarkAvailable(announced);
    // Both selections are cleared first, so a true value afterwards must come from
    // OnGotFileFromRemote().
    announced->SetSelected(false);
    unannounced->SetSelected(false);
    receiver.coordinator->OnGotFileFromRemote(announced, *announced);
    receiver.coordinator->OnGotFileFromRemote(unannounced, *unannounced);
    EXPECT_TRUE(announced->IsSelected());
    EXPECT_FALSE(unannounced->IsSelected());
}

}  // namespace gateway_availability_test
