// The partial availability messages between two agents of one folder: the
// path trees and their stamps, the records that answer them and how the
// asking side applies them, the ids that pair answers with requests, and
// the trees a receiver refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/folder/FilesAvailability.h"
#include "core/files/folder/PartialAvailabilityMessages.h"
#include "core/TreeFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/TreeFixture.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

namespace partial_availability_test {

using F = SyncFileEntry;
using P = PartialFilesAvailability;
using Queue = std::deque<SyncFileEntry*>;

constexpr uint32_t kNarrowVersion = 0x03FFFFFF;
constexpr uint32_t kWideVersion = 0x04000000;
constexpr uint64_t kOtime = 0x0123456789ABCDEF;

std::string Text(const BencEntity& value) {
    ByteVector bytes;
    Bencoding::Serialize(bytes, value);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
BencodedDict Dict(const std::string& text) {
    BencEntity value;
    EXPECT_TRUE(Bencoding::DecodeAll(text.data(), text.size(), value)) << text;
    return static_cast<BencodedDict&&>(value);
}
std::string Bytes(const ByteVector& bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

// The agent that last wrote every entry of both folders.
const PeerID& Owner() {
    static const PeerID owner = testsupport::CountingPeer(0x40);
    return owner;
}
// Owner bytes 12-19 read little-endian, and byte 19.
constexpr uint64_t kOwnerLow = 0x535251504F4E4D4Cull;
constexpr uint64_t kOwnerTop = 0x53;
constexpr uint64_t NarrowStamp(uint64_t otime) { return (otime & 0xFFFFFF) | kOwnerTop << 24; }

// One agent's folder: a keyed tree, its settings, and its partial picture
// of the other agent.
struct Side {
    tree_fixture::Tree t;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<TransferSettings> rootSettings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<testsupport::TreeFilesController> files;
    std::unique_ptr<P> avail;
    uint64_t nextInode = 1;

    Side(const PeerID& own, const PeerID& remote, uint32_t remoteVersion)
        : key(testsupport::TestFolderKey(9, own)) {
        t.ctx->folderKey = key;
        t.ctx->pieces = std::make_shared<PiecesStorage>();
        t.ctx->peerIds = std::make_shared<PeerIDStorage>(key);
        RegisterTransferSettings(*rootSettings);
        settings = TransferSettings::CreateChild(*rootSettings);
        files = std::make_shared<testsupport::TreeFilesController>(t, settings);
        avail = std::make_unique<P>(files, remote);
        avail->SetPeerVersion(remoteVersion);
    }

    // The entry of a '/'-separated path; folders on the way are made.
    // total 0 makes a folder.
    F* Add(const std::string& path, uint32_t total = 0, uint32_t have = 0, uint64_t otime = kOtime) {
        F* parent = &t.root();
        size_t start = 0;
        for (;;) {
            const size_t slash = path.find('/', start);
            const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            F* child = parent->GetChildren().Find(name);
            const bool last = slash == std::string::npos;
            if (child == nullptr) {
                child = t.Add(parent, name, last && total != 0 ? FT_FILE : FT_DIRECTORY);
                child->SetInode(nextInode++);
                child->SetOwnerTimeRaw(kOtime);
                child->SetOwner(Owner(), *t.ctx);
            }
            if (last) {
                child->SetOwnerTimeRaw(otime);
                if (total != 0) {
                    child->SetSizeRaw(uint64_t{total} * 1024);
                    child->SetTotalPiecesRaw(total);
                    child->SetHavePiecesRaw(have);
                }
                return child;
            }
            // A folder with something below that holds pieces.
            child->SetFlag(F::childrenHavePieces, true);
            parent = child;
            start = slash + 1;
        }
    }
    void SetRequestSize(int n) { settings->Set(tsid::partial_availability_request_size, n); }
};

class PartialAvailabilityMessages : public ::testing::Test {
protected:
    const PeerID asker = testsupport::CountingPeer(0x10);
    const PeerID answerer = testsupport::CountingPeer(0x20);
    int64_t savedNow = 0;

    void SetUp() override {
        savedNow = CoreNow.load();
        CoreNow.store(2'000'000'000);
    }
    void TearDown() override { CoreNow.store(savedNow); }

    std::unique_ptr<Side> Asker(uint32_t version = kWideVersion) {
        return std::make_unique<Side>(asker, answerer, version);
    }
    std::unique_ptr<Side> Answerer(uint32_t version = kWideVersion) {
        return std::make_unique<Side>(answerer, asker, version);
    }
    // The asker's request for the entries, built from the front.
    static BencodedDict Request(Side& side, std::vector<F*> entries, size_t* advanced = nullptr) {
        const Queue queue(entries.begin(), entries.end());
        Queue::const_iterator position = queue.begin();
        BencodedDict out;
        EXPECT_TRUE(side.avail->BuildGetAvailability(out, position, queue.end()));
        if (advanced != nullptr) *advanced = size_t(position - queue.begin());
        return out;
    }
    static BencodedDict Answer(Side& side, const BencodedDict& request) {
        BencodedDict reply;
        const P::MessageResult result = side.avail->HandleMessage(request, reply);
        EXPECT_TRUE(result.handled);
        return reply;
    }
};

// The request names a/b/c.txt in a nested tree whose folders carry ".." = 0;
// the answer holds one record per stamp in tree order, and the asker takes
// the file's record for its own version only.
TEST_F(PartialAvailabilityMessages, NestedRequestIsAnsweredInTreeOrder) {
    const struct Row {
        const char* name;
        uint64_t answererOtime;
        uint32_t answererHave;
        std::string records;
        P::State state;
    } rows[] = {
        {"same version, whole", kOtime, 4, "\x82\x82\x01", P::kComplete},
        {"another version", kOtime + 1, 4, std::string("\x82\x82\x02", 3), P::kNone},
        {"same version, half", kOtime, 2, std::string("\x82\x82\x04\x02\x00\x00\x00", 7), P::kDetailed},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<Side> mine = Asker(kNarrowVersion);
        std::unique_ptr<Side> theirs = Answerer(kNarrowVersion);
        F* file = mine->Add("a/b/c.txt", 4, 0);
        theirs->Add("a/b/c.txt", 4, r.answererHave, r.answererOtime);

        const BencodedDict request = Request(*mine, {file});
        EXPECT_EQ(Text(request), "d2:idi1e1:m16:get_availability4:treed1:ad2:..i0e1:bd2:..i0e5:c.txti" +
                                     std::to_string(NarrowStamp(kOtime)) + "eeeee");
        EXPECT_FALSE(mine->avail->IsIdle());

        const BencodedDict reply = Answer(*theirs, request);
        EXPECT_EQ(reply.GetStringView("m"), "availability");
        EXPECT_EQ(reply.GetInt64("id"), 1);
        EXPECT_EQ(Bytes(reply.GetBytes("bitlist")).substr(0, r.records.size()), r.records);

        BencodedDict none;
        const P::MessageResult result = mine->avail->HandleMessage(reply, none);
        EXPECT_TRUE(result.handled);
        EXPECT_TRUE(mine->avail->IsIdle());
        EXPECT_TRUE(none.GetDictMap().empty());
        EXPECT_EQ(mine->avail->GetState(*file), r.state);
        F* a = mine->t.root().GetChildren().Find("a");
        F* b = a->GetChildren().Find("b");
        EXPECT_EQ(result.entries, (std::vector<F*>{a, b, file}));
        EXPECT_TRUE(result.changed);
        if (r.state == P::kDetailed) {
            EXPECT_EQ(mine->avail->GetPiecesToDownload(*file, false, true), 2u);
        }
    }
}

// 32-bit stamps travel as integers up to 0x03FFFFFF, 64-bit ones as 8 bytes
// from 0x04000000; a notification carries this agent's records.
TEST_F(PartialAvailabilityMessages, StampWidthFollowsTheRemoteVersion) {
    const struct Row {
        uint32_t version;
        std::string stamp;
    } rows[] = {
        {kNarrowVersion, "i" + std::to_string(NarrowStamp(kOtime)) + "e"},
        {kWideVersion, [] {
             std::string s = "8:";
             for (int i = 0; i < 8; ++i) s += char((kOtime ^ kOwnerLow) >> (8 * i));
             return s;
         }()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        std::unique_ptr<Side> side = Asker(r.version);
        F* file = side->Add("x.txt", 4, 4);
        const Queue queue{file};
        Queue::const_iterator position = queue.begin();
        BencodedDict out;
        ASSERT_TRUE(side->avail->BuildNotifyAvailability(out, position, queue.end()));
        EXPECT_EQ(position, queue.end());
        EXPECT_EQ(Text(out), "d7:bitlist1:\x01" "2:idi1e1:m19:notify_availability4:treed5:x.txt" + r.stamp + "ee");
    }
}

TEST_F(PartialAvailabilityMessages, FolderStampsGoUnderDotDotInEitherOrder) {
    using partial_availability::AddEntry;
    using partial_availability::Stamp;
    const std::vector<std::string_view> folder{"a"};
    const std::vector<std::string_view> child{"a", "x"};
    const Stamp folderStamp{2, false, true};
    const Stamp childStamp{1, false, true};
    const struct Row {
        const char* name;
        bool folderFirst;
        bool requestTree;
        std::string text;
    } rows[] = {
        {"child then folder", false, false, "d1:ad2:..i2e1:xi1eee"},
        {"folder then child", true, false, "d1:ad2:..i2e1:xi1eee"},
        // A request's folder keeps the 0 it was made with.
        {"request: child then folder", false, true, "d1:ad2:..i0e1:xi1eee"},
        {"request: folder then child", true, true, "d1:ad2:..i2e1:xi1eee"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        BencodedDict tree;
        if (r.folderFirst) AddEntry(tree, folder, folderStamp, r.requestTree);
        AddEntry(tree, child, childStamp, r.requestTree);
        if (!r.folderFirst) AddEntry(tree, folder, folderStamp, r.requestTree);
        // Adding again keeps the first stamp.
        AddEntry(tree, child, Stamp{7, false, true}, r.requestTree);
        EXPECT_EQ(Text(tree), r.text);
    }
}

// The reply to a notification echoes its id, whatever could be applied.
TEST_F(PartialAvailabilityMessages, NotificationIsConfirmedWithItsId) {
    std::unique_ptr<Side> mine = Asker();
    std::unique_ptr<Side> theirs = Answerer();
    F* file = theirs->Add("x.txt", 4, 4);
    mine->Add("x.txt", 4, 0);
    const Queue queue{file};
    Queue::const_iterator position = queue.begin();
    BencodedDict notify;
    ASSERT_TRUE(theirs->avail->BuildNotifyAvailability(notify, position, queue.end()));
    // Pretend many requests went before.
    notify.Set("id", [] {
        BencEntity id;
        id.SetInt64(77);
        return id;
    }());

    const struct Row {
        const char* name;
        BencodedDict message;
        bool applied;
    } rows[] = {
        {"with a tree", notify, true},
        {"without a tree", Dict("d2:idi77e1:m19:notify_availabilitye"), false},
        {"tree not a dictionary", Dict("d2:idi77e1:m19:notify_availability4:treei5ee"), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<Side> fresh = Asker();
        F* local = fresh->Add("x.txt", 4, 0);
        BencodedDict reply;
        const P::MessageResult result = fresh->avail->HandleMessage(r.message, reply);
        EXPECT_TRUE(result.handled);
        EXPECT_EQ(Text(reply), "d2:idi77e1:m27:notify_availability_confirme");
        EXPECT_EQ(fresh->avail->GetState(*local), r.applied ? P::kComplete : P::kUnknown);
    }
    // The confirmation closes the notifier's request.
    EXPECT_FALSE(theirs->avail->IsIdle());
    BencodedDict none;
    theirs->avail->HandleMessage(Dict("d2:idi1e1:m27:notify_availability_confirme"), none);
    EXPECT_TRUE(theirs->avail->IsIdle());
}

// Only the answer to the outstanding request is applied.
TEST_F(PartialAvailabilityMessages, AnswersPairWithTheOutstandingRequest) {
    const struct Row {
        const char* name;
        bool askFirst;
        std::string answer;
        bool applied;
    } rows[] = {
        {"id 0, nothing outstanding", false, "d7:bitlist1:\x01" "2:idi0e1:m12:availabilitye", false},
        {"no id, nothing outstanding", false, "d7:bitlist1:\x01" "1:m12:availabilitye", false},
        {"late answer", true, "d7:bitlist1:\x01" "2:idi9e1:m12:availabilitye", false},
        {"the answer", true, "d7:bitlist1:\x01" "2:idi1e1:m12:availabilitye", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<Side> mine = Asker();
        F* file = mine->Add("x.txt", 4, 0);
        if (r.askFirst) Request(*mine, {file});
        BencodedDict reply;
        const P::MessageResult result = mine->avail->HandleMessage(Dict(r.answer), reply);
        EXPECT_TRUE(result.handled);
        EXPECT_EQ(mine->avail->GetState(*file), r.applied ? P::kComplete : P::kUnknown);
        EXPECT_EQ(mine->avail->IsIdle(), r.applied || !r.askFirst);
    }
    std::unique_ptr<Side> mine = Asker();
    BencodedDict reply;
    EXPECT_FALSE(mine->avail->HandleMessage(Dict("d1:m5:othere"), reply).handled);
    EXPECT_FALSE(mine->avail->HandleMessage(BencodedDict(), reply).handled);
}

TEST_F(PartialAvailabilityMessages, RequestSizeZeroBuildsNothing) {
    std::unique_ptr<Side> side = Asker();
    side->SetRequestSize(0);
    const Queue queue{side->Add("x.txt", 4, 4)};
    for (bool notify : {true, false}) {
        SCOPED_TRACE(notify);
        Queue::const_iterator position = queue.begin();
        BencodedDict out;
        EXPECT_FALSE(notify ? side->avail->BuildNotifyAvailability(out, position, queue.end())
                            : side->avail->BuildGetAvailability(out, position, queue.end()));
        EXPECT_TRUE(out.GetDictMap().empty());
        EXPECT_EQ(position, queue.begin());
        EXPECT_TRUE(side->avail->IsIdle());
    }
}

// A folder below which the peer holds nothing covers its entries: requests
// skip them until the covered path expires.
TEST_F(PartialAvailabilityMessages, EmptyFolderAnswerCoversItsEntries) {
    std::unique_ptr<Side> mine = Asker();
    std::unique_ptr<Side> theirs = Answerer();
    F* folder = mine->Add("a");
    F* inside = mine->Add("a/x.txt", 4, 0);
    F* outside = mine->Add("y.txt", 4, 0);
    theirs->Add("a");

    BencodedDict reply = Answer(*theirs, Request(*mine, {folder}));
    BencodedDict none;
    mine->avail->HandleMessage(reply, none);
    EXPECT_TRUE(mine->avail->HasInfoOrCovered(*inside));

    const Queue queue{inside, outside};
    Queue::const_iterator position = queue.begin();
    BencodedDict out;
    ASSERT_TRUE(mine->avail->BuildGetAvailability(out, position, queue.end()));
    EXPECT_EQ(position, queue.end());
    const BencEntity* tree = out.Get("tree");
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->GetDictMap().size(), 1u);
    EXPECT_EQ(tree->GetDictMap().count("y.txt"), 1u);

    // Nothing but covered entries: no request, the position past them.
    const Queue coveredOnly{inside};
    position = coveredOnly.begin();
    BencodedDict nothing;
    EXPECT_FALSE(mine->avail->BuildGetAvailability(nothing, position, coveredOnly.end()));
    EXPECT_EQ(position, coveredOnly.end());

    CoreNow.store(CoreNow.load() + 31);
    mine->avail->ExpireAvailability();
    EXPECT_FALSE(mine->avail->HasInfoOrCovered(*inside));
}

// A receiver refuses a tree nested deeper than the cap or naming more
// entries than its request size, without walking it: a request gets no
// records, a notification changes nothing but is confirmed.
TEST_F(PartialAvailabilityMessages, OversizedTreesAreRefused) {
    const auto nested = [](size_t depth) {
        // depth dictionaries, the top "tree" one included, the last naming x.
        std::string tree;
        for (size_t i = 1; i < depth; ++i) tree += "d1:a";
        tree += "d1:xi0ee";
        for (size_t i = 1; i < depth; ++i) tree += "e";
        return tree;
    };
    const auto flat = [](size_t names) {
        std::string tree = "d";
        for (size_t i = 0; i < names; ++i) tree += "2:n" + std::to_string(i) + "i0e";
        return tree + "e";
    };
    const struct Row {
        const char* name;
        std::string tree;
        size_t stamps;
        bool accepted;
    } rows[] = {
        {"at the depth cap", nested(partial_availability::kMaxTreeDepth), 1, true},
        {"one below the cap", nested(partial_availability::kMaxTreeDepth + 1), 1, false},
        {"as deep as a message decodes", nested(990), 1, false},
        {"at the request size", flat(4), 4, true},
        {"above the request size", flat(5), 5, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<Side> theirs = Answerer();
        theirs->SetRequestSize(4);
        // Named by the flat trees, held whole.
        F* n0 = theirs->Add("n0", 4, 4);

        BencodedDict reply;
        const P::MessageResult asked =
            theirs->avail->HandleMessage(Dict("d2:idi3e1:m16:get_availability4:tree" + r.tree + "e"), reply);
        EXPECT_TRUE(asked.handled);
        EXPECT_EQ(reply.GetInt64("id"), 3);
        EXPECT_EQ(reply.Get("bitlist") != nullptr, r.accepted);
        if (r.accepted) {
            EXPECT_EQ(reply.GetBytes("bitlist").size(), r.stamps);
        }

        // A notification with a whole record for every stamp.
        const std::string bitlist(r.stamps, '\x01');
        BencodedDict confirm;
        const P::MessageResult told = theirs->avail->HandleMessage(
            Dict("d7:bitlist" + std::to_string(bitlist.size()) + ":" + bitlist +
                 "2:idi4e1:m19:notify_availability4:tree" + r.tree + "e"),
            confirm);
        EXPECT_EQ(Text(confirm), "d2:idi4e1:m27:notify_availability_confirme");
        const bool namesN0 = r.tree.find("2:n0") != std::string::npos;
        EXPECT_EQ(theirs->avail->GetState(*n0), r.accepted && namesN0 ? P::kComplete : P::kUnknown);
        EXPECT_EQ(told.entries.empty(), !(r.accepted && namesN0));
    }
}

// A batch ends before an entry whose stamps would take the tree past the
// request size, so that the receiver never refuses what this agent builds.
TEST_F(PartialAvailabilityMessages, BatchesStayWithinTheRequestSize) {
    std::unique_ptr<Side> side = Asker();
    side->SetRequestSize(3);
    const Queue queue{side->Add("a/b/c.txt", 4, 0), side->Add("a/b/d.txt", 4, 0), side->Add("e.txt", 4, 0)};
    Queue::const_iterator position = queue.begin();
    BencodedDict first;
    ASSERT_TRUE(side->avail->BuildGetAvailability(first, position, queue.end()));
    EXPECT_EQ(position - queue.begin(), 1);
    EXPECT_EQ(partial_availability::CountStamps(static_cast<const BencodedDict&>(*first.Get("tree")), 100), 3u);

    BencodedDict second;
    ASSERT_TRUE(side->avail->BuildGetAvailability(second, position, queue.end()));
    EXPECT_EQ(position - queue.begin(), 2);
    BencodedDict third;
    ASSERT_TRUE(side->avail->BuildGetAvailability(third, position, queue.end()));
    EXPECT_EQ(position, queue.end());
    EXPECT_EQ(third.GetInt64("id"), 3);
}

}  // namespace partial_availability_test
