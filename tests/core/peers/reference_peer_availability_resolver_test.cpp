// Learning what a reference peer holds of a folder: a job's resolver asks
// the other agent, whose job answers from its folder tree, over message
// connections joined by an in-process pipe pair. What a full answer applies
// in each record format, every way an attempt fails (each closes its
// connection), and what a resolved resolver ignores.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/FilesAvailability.h"
#include "core/MessagePipePair.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/peers/ReferencePeerAvailabilityResolver.h"
#include "core/peers/SyncPeer.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"

namespace reference_peer_availability_resolver_test {

using F = SyncFileEntry;
using Factory = std::function<DataPipe*(TunnelConnection*)>;

constexpr uint32_t kVersion = 0x04000000;

void Replace(BencodedDict& dict, const char* key, const ByteVector& bytes) {
    dict.Erase(key);
    dict.InsertByteVector(key, bytes);
}

// One agent's copy of the folder: a directory "d" holding "a" and "b", and
// "f" at the top (walk order d, d/a, d/b, f). The two copies have equal
// tree hashes; what each holds differs.
struct Folder {
    tree_fixture::Tree t;
    F* d = nullptr;
    F* a = nullptr;
    F* b = nullptr;
    F* f = nullptr;
    uint64_t nextInode = 1;

    explicit Folder(const PeerID& own) {
        t.ctx->folderKey = testsupport::TestFolderKey(7, own);
        t.ctx->pieces = std::make_shared<PiecesStorage>();
        d = Add(&t.root(), "d", 0, FT_DIRECTORY);
        a = Add(d, "a", 4);
        b = Add(d, "b", 4);
        f = Add(&t.root(), "f", 4);
    }
    F* Add(F* parent, const std::string& name, uint32_t total, FileType type = FT_FILE) {
        F* e = t.Add(parent, name, type);
        e->SetInode(nextInode++);
        e->SetSizeRaw(type == FT_FILE ? uint64_t{total} * 1024 : 0);
        e->SetTimeRaw(1000 + uint32_t(nextInode));
        e->SetTotalPiecesRaw(total);
        return e;
    }
    void Hold(uint32_t a4, uint32_t b4, uint32_t f4) {
        a->SetHavePiecesRaw(a4);
        b->SetHavePiecesRaw(b4);
        f->SetHavePiecesRaw(f4);
    }
    const ByteVector& Hash() { return t.tree->GetTreeHash(true); }
};

// The job that owns the resolvers: it starts its clean-up once all are
// resolved.
class TestJob final : public ReferenceAvailabilityJob {
public:
    explicit TestJob(Folder& folder) : folder_(folder) {}
    std::shared_ptr<ShareContext> GetShareContext() const override { return folder_.t.ctx; }
    SyncFileEntryTree* GetTree() const override { return hasFilesController ? folder_.t.tree.get() : nullptr; }
    void OnReferencePeerResolved(ReferencePeerAvailabilityResolver&) override {
        ++notices;
        for (const auto& resolver : resolvers)
            if (resolver->GetState() != ReferencePeerAvailabilityResolver::kResolved) return;
        ++cleanups;
    }

    bool hasFilesController = true;
    std::vector<std::unique_ptr<ReferencePeerAvailabilityResolver>> resolvers;
    int notices = 0;
    int cleanups = 0;

private:
    Folder& folder_;
};

class LinkTransfer final : public NullTransfer {
public:
    bool OpenTunnelledConnection(SyncPeer*, Factory factory, uint8_t) override { return link && link(factory); }
    std::function<bool(const Factory&)> link;
};

// The other agent's job answering on its incoming connections; `edit` may
// change an answer before it goes.
class Answerer final : public PeerMessageConnectionCallback {
public:
    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override {
        if (message.GetDictMap().empty()) return false;
        received.push_back(message.GetStringCopy("m"));
        if (!answer) return true;
        BencodedDict reply = BuildFullAvailabilityAnswer(*folder->t.tree, message, requester, requesterVersion);
        if (edit) edit(reply);
        connection->SendMessage(reply);
        return true;
    }
    void OnPeerConnected(PeerMessageConnection*) override {}

    Folder* folder = nullptr;
    PeerID requester;
    uint32_t requesterVersion = kVersion;
    bool answer = true;
    std::function<void(BencodedDict&)> edit;
    std::vector<std::string> received;
};

class ReferencePeerResolver : public MessageThreadFixture {
protected:
    const PeerID agentA = testsupport::CountingPeer(0x10);
    const PeerID agentB = testsupport::CountingPeer(0x20);
    Folder local{agentA};
    Folder remote{agentB};
    TestJob job{local};
    LinkTransfer transfer;
    std::shared_ptr<SyncPeer> peer;
    Answerer answerer;
    testsupport::MessagePipePair pipes;
    std::vector<std::shared_ptr<PeerMessageConnection>> incoming;

    void SetUp() override {
        MessageThreadFixture::SetUp();
        local.Hold(0, 4, 0);
        remote.Hold(4, 0, 2);
        remote.b->SetFlag(F::selected, false);
        ASSERT_FALSE(local.Hash().empty());
        ASSERT_EQ(local.Hash(), remote.Hash());
        peer = std::make_shared<SyncPeer>(nullptr, agentB, &transfer, kPeerPlain, nullptr);
        peer->SetVersion(kVersion);
        answerer.folder = &remote;
        answerer.requester = agentA;
        transfer.link = [this](const Factory& factory) {
            std::shared_ptr<PeerMessageConnection::Socket> socket = pipes.Link(factory);
            if (!socket) return false;
            auto connection = std::make_shared<PeerMessageConnection>(nullptr, &answerer, "incoming");
            connection->Accept(std::move(socket));
            incoming.push_back(connection);
            return true;
        };
        TakeNewLogTexts();
    }
    void TearDown() override {
        job.resolvers.clear();
        peer->Detach();
        for (const std::shared_ptr<PeerMessageConnection>& connection : incoming) connection->Close();
        incoming.clear();
        pipes.tunnel.reset();
        EXPECT_TRUE(CycleUntil([this] { return pipes.Drained(); }));
        MessageThreadFixture::TearDown();
    }

    ReferencePeerAvailabilityResolver& NewResolver() {
        job.resolvers.push_back(std::make_unique<ReferencePeerAvailabilityResolver>(job));
        return *job.resolvers.back();
    }
    // Connects and runs until the request has its answer (or failure).
    void Resolve(ReferencePeerAvailabilityResolver& resolver) {
        ASSERT_TRUE(resolver.Connect(peer));
        EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kRequesting);
        ASSERT_TRUE(CycleUntil([&] { return resolver.GetState() != ReferencePeerAvailabilityResolver::kRequesting; }));
    }
    // The texts after "<prefix>[<folder>]: " of the lines with that prefix.
    static std::vector<std::string> Lines(const std::string& prefix = "AVR[") {
        std::vector<std::string> out;
        for (const std::string& line : TakeNewLogTexts()) {
            const size_t at = line.find(prefix);
            if (at == std::string::npos) continue;
            out.push_back(line.substr(line.find("]: ", at) + 3));
        }
        return out;
    }
    std::string Hex(const ByteVector& bytes) const { return bytes.ToString(); }
};

// A full answer applies to every file what the peer holds, in the record
// format of the peer's version, and the request connection is closed.
TEST_F(ReferencePeerResolver, AFullAnswerResolvesInEveryFormat) {
    const struct Row {
        uint32_t version;
        const char* format;
    } rows[] = {
        {0x01030000, "AvailabilityInfo_v1"},
        {0x02010000, "AvailabilityInfo_v2"},
        {0x02020000, "AvailabilityInfo_v3"},
        {0x02030000, "AvailabilityInfo_v4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        peer->SetVersion(row.version);
        answerer.requesterVersion = row.version;
        const int cleanups = job.cleanups;
        ReferencePeerAvailabilityResolver& resolver = NewResolver();
        Resolve(resolver);
        ASSERT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kResolved);
        const FullFilesAvailability& held = resolver.GetAvailability();
        EXPECT_TRUE(held.IsComplete(*local.a, true));
        EXPECT_EQ(held.GetPiecesToDownload(*local.f, false, true), 2u);
        // The peer does not hold b at all; the first format cannot say so
        // and reports none of its pieces.
        EXPECT_EQ(held.GetPiecesToUpload(*local.b), row.version < 0x01030001 ? 4u : 0u);
        EXPECT_EQ(job.cleanups, cleanups + 1);
        EXPECT_TRUE(peer->GetMessageConnections().empty());
        EXPECT_EQ(Lines(), (std::vector<std::string>{"sending full availability request to peer [3233]",
                                                     std::string("parsing availability info ") + row.format +
                                                         " from peer [3233]"}));
        job.resolvers.clear();
    }
    EXPECT_EQ(answerer.received, std::vector<std::string>(4, "get_full_availability"));
}

// Every attempt that does not resolve leaves the resolver for the job's
// next try, says why, and closes its connection: none stays open per retry.
TEST_F(ReferencePeerResolver, EveryFailedAttemptClosesItsConnection) {
    const ByteVector hash = local.Hash();
    const ByteVector otherHash(std::string(20, 'x'));
    const ByteVector marker = SyncFileEntryTree::GetStaleMarker(20);
    const struct Row {
        const char* name;
        std::function<void()> setUp;
        std::function<void(BencodedDict&)> edit;
        std::string line;
    } rows[] = {
        {"remote hash not calculated",
         nullptr,
         [&](BencodedDict& a) { Replace(a, "tree_hash", marker); },
         "will retry to resolve availability with [3233] - remote tree hash is not calculated"},
        {"remote hash differs",
         nullptr,
         [&](BencodedDict& a) { Replace(a, "tree_hash", otherHash); },
         "will retry to resolve availability with [3233] - remote tree hash " + Hex(otherHash) +
             " is different from local " + Hex(hash)},
        {"empty stream",
         nullptr,
         [&](BencodedDict& a) { Replace(a, "full_availability", ByteVector()); },
         "will retry to resolve availability with [3233] - empty full_availability in response"},
        // The answer carries only the error.
        {"different tree hash",
         [&] { remote.Add(&remote.t.root(), "g", 1); },
         nullptr,
         "will retry to resolve availability with [3233] - no full_availability in response: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.setUp) row.setUp();
        answerer.edit = row.edit;
        ReferencePeerAvailabilityResolver& resolver = NewResolver();
        Resolve(resolver);
        EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kNotResolved);
        const std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].substr(0, row.line.size()), row.line);
        EXPECT_TRUE(peer->GetMessageConnections().empty());
        EXPECT_EQ(job.notices, 0);
        job.resolvers.clear();
    }
}

// The answering side refuses another tree by name and logs both hashes.
TEST_F(ReferencePeerResolver, TheAnswerToAnotherTreeCarriesOnlyTheError) {
    BencodedDict request;
    request.InsertCString("m", "get_full_availability");
    request.InsertByteVector("tree_hash", ByteVector(std::string(20, 'x')));
    const BencodedDict refused = BuildFullAvailabilityAnswer(*remote.t.tree, request, agentA, kVersion);
    EXPECT_EQ(refused.GetStringCopy("m"), "full_availability");
    EXPECT_EQ(refused.GetBytes("tree_hash"), remote.Hash());
    EXPECT_EQ(refused.GetStringCopy("error"), "Different tree hash");
    EXPECT_EQ(refused.Get("full_availability"), nullptr);
    EXPECT_EQ(Lines("TRANSFER["),
              std::vector<std::string>{"ignore get_full_availability request from [2223], remote hash " +
                                       Hex(ByteVector(std::string(20, 'x'))) + " is different from local " +
                                       Hex(remote.Hash())});

    Replace(request, "tree_hash", remote.Hash());
    const BencodedDict answered = BuildFullAvailabilityAnswer(*remote.t.tree, request, agentA, kVersion);
    EXPECT_EQ(answered.GetBytes("full_availability"), remote.t.tree->GetAvailabilityData(kVersion));
    EXPECT_EQ(answered.Get("error"), nullptr);
}

// A connection that fails before the answer delivers an empty message: an
// answer without availability.
TEST_F(ReferencePeerResolver, AFailingConnectionIsAnAnswerWithoutAvailability) {
    answerer.answer = false;
    ReferencePeerAvailabilityResolver& resolver = NewResolver();
    ASSERT_TRUE(resolver.Connect(peer));
    ASSERT_TRUE(CycleUntil([&] { return !answerer.received.empty(); }));
    ASSERT_EQ(peer->GetMessageConnections().size(), 1u);
    TakeNewLogTexts();
    peer->GetMessageConnections().front()->OnStateChanged(nullptr, DataPipe::kClosed, DataPipeError());
    EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kNotResolved);
    EXPECT_EQ(Lines(), std::vector<std::string>{
                           "will retry to resolve availability with [3233] - no full_availability in response: {}"});
    EXPECT_TRUE(peer->GetMessageConnections().empty());

    // The next try goes through.
    answerer.answer = true;
    Resolve(resolver);
    EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kResolved);
}

// A stream shorter than the tree stops at the first entry without a
// record; what came before stays applied and the connection is closed.
TEST_F(ReferencePeerResolver, AShortStreamStopsAtTheFirstMissingRecord) {
    answerer.edit = [](BencodedDict& a) {
        ByteVector data = a.GetBytes("full_availability");
        data.resize(2);  // the records of d and d/a
        Replace(a, "full_availability", data);
    };
    ReferencePeerAvailabilityResolver& resolver = NewResolver();
    Resolve(resolver);
    EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kNotResolved);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "invalid have_pieces info for entry \"d/b\" fro peer [3233]");
    EXPECT_TRUE(resolver.GetAvailability().IsComplete(*local.a, true));
    EXPECT_EQ(resolver.GetAvailability().GetPiecesToUpload(*local.b), 4u);
    EXPECT_EQ(resolver.GetAvailability().GetPiecesToDownload(*local.f, false, true), 0u);
    EXPECT_TRUE(peer->GetMessageConnections().empty());
    EXPECT_EQ(job.notices, 0);
}

// Once resolved, a late empty message changes nothing and logs nothing.
TEST_F(ReferencePeerResolver, AResolvedResolverIgnoresALateEmptyMessage) {
    ReferencePeerAvailabilityResolver& resolver = NewResolver();
    Resolve(resolver);
    ASSERT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kResolved);
    TakeNewLogTexts();
    auto late = std::make_shared<PeerMessageConnection>(peer, &resolver, "get_full_availability");
    resolver.OnPeerMessage(late.get(), BencodedDict());
    EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kResolved);
    EXPECT_TRUE(Lines().empty());
    EXPECT_TRUE(resolver.GetAvailability().IsComplete(*local.a, true));
    EXPECT_EQ(job.notices, 1);
}

// What keeps a request from starting, and a job without its files
// controller, which closes whatever arrives.
TEST_F(ReferencePeerResolver, RequestsThatNeverStart) {
    ReferencePeerAvailabilityResolver& resolver = NewResolver();
    local.Add(&local.t.root(), "new", 1);  // the tree hash is stale now
    EXPECT_FALSE(resolver.Connect(peer));
    EXPECT_EQ(Lines(), std::vector<std::string>{
                           "ReferencePeerAvailabilityResolver::Connect - tree hash is not calculated"});

    local.Hash();
    transfer.link = nullptr;
    EXPECT_FALSE(resolver.Connect(peer));
    EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kNotResolved);
    EXPECT_EQ(Lines(), std::vector<std::string>{
                           "ReferencePeerAvailabilityResolver::Connect - can't create outgoing req to [3233]"});
    EXPECT_TRUE(peer->GetMessageConnections().empty());
}

TEST_F(ReferencePeerResolver, WithoutFilesControllerAnAnswerOnlyClosesTheConnection) {
    answerer.answer = false;
    ReferencePeerAvailabilityResolver& resolver = NewResolver();
    ASSERT_TRUE(resolver.Connect(peer));
    ASSERT_TRUE(CycleUntil([&] { return !answerer.received.empty(); }));
    job.hasFilesController = false;
    TakeNewLogTexts();
    BencodedDict answer = BuildFullAvailabilityAnswer(*remote.t.tree, BencodedDict(), agentA, kVersion);
    resolver.OnPeerMessage(peer->GetMessageConnections().front().get(), answer);
    EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kNotResolved);
    EXPECT_TRUE(Lines().empty());
    EXPECT_TRUE(peer->GetMessageConnections().empty());
}

// A resolver that goes while its request is under way ends the request, so
// that a late answer finds no one.
TEST_F(ReferencePeerResolver, ADestroyedResolverEndsItsRequest) {
    answerer.answer = false;
    ReferencePeerAvailabilityResolver& resolver = NewResolver();
    ASSERT_TRUE(resolver.Connect(peer));
    ASSERT_TRUE(CycleUntil([&] { return !answerer.received.empty(); }));
    ASSERT_EQ(peer->GetMessageConnections().size(), 1u);
    job.resolvers.clear();
    EXPECT_TRUE(peer->GetMessageConnections().empty());
    BencodedDict request;
    request.InsertByteVector("tree_hash", remote.Hash());
    incoming.front()->SendMessage(BuildFullAvailabilityAnswer(*remote.t.tree, request, agentA, kVersion));
    for (int i = 0; i < 20; ++i) Cycle();
}

}  // namespace reference_peer_availability_resolver_test
