// The full merge's node walk: "get_nodes" requests deepest first, node
// listings in bounded chunks, the comparison of each child, and a walk that
// leaves two copies equal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MergeFixture.h"

namespace merge_nodes_test {

using merge_fixture::Folder;
using merge_fixture::MergeFixture;
using merge_fixture::OverTheWire;

constexpr uint32_t kBefore270 = 0x02060000u;

BencodedDict Message(const char* name) {
    BencodedDict message;
    message.InsertCString("m", name);
    return message;
}

struct Asked {
    std::string path;
    int from = 0;
};

BencodedDict GetNodes(const std::vector<Asked>& paths) {
    BencodedDict message = Message("get_nodes");
    BencodedList& list = message.InsertList("paths");
    for (const Asked& a : paths) {
        BencodedDict& element = list.AppendDict();
        element.InsertStringChecked("path", a.path);
        if (a.from != 0) element.InsertInt("from", a.from);
    }
    return message;
}

// The slave's last "files": the master then takes its next step.
BencodedDict LastFiles() {
    BencodedDict message = Message("files");
    message.InsertList("files");
    return message;
}

const BencodedDict* Node(const BencodedDict& nodesMessage, const std::string& path) {
    const BencEntity* nodes = nodesMessage.Get("nodes");
    if (nodes == nullptr || nodes->GetType() != BENC_DICT) return nullptr;
    const BencEntity* node = static_cast<const BencodedDict*>(nodes)->Get(path);
    return node != nullptr && node->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(node) : nullptr;
}

size_t ChildCount(const BencodedDict& node) { return node.Get("children")->GetDictMap().size(); }

std::string Name(int i) {
    std::string digits = std::to_string(i);
    return "n" + std::string(5 - digits.size(), '0') + digits;
}

class MergeNodesTest : public MergeFixture {
protected:
    SyncFileEntry* FolderOf(Folder& copy, const std::string& path, int children) {
        SyncFileEntry* folder = copy.AddFolder(path, copy.own, 1);
        for (int i = 0; i < children; ++i) copy.AddUnder(folder, Name(i), FT_FILE, copy.own, uint64_t(i) + 1);
        return folder;
    }
    static std::vector<std::string> WalkLines() {
        std::vector<std::string> out;
        for (const std::string& line : TakeNewLogTexts()) {
            const size_t at = line.find("will ");
            if (at != std::string::npos) out.push_back(line.substr(at));
        }
        return out;
    }
};

TEST_F(MergeNodesTest, PathsAreJoinedWithTheRemotesRecursiveMarker) {
    EXPECT_EQ(SyncFolderMergeController::JoinPath("/", "a"), "/a");
    EXPECT_EQ(SyncFolderMergeController::JoinPath("/a", "b"), "/a/b");
    struct Row {
        uint32_t version;
        const char* recursive;
    };
    for (const Row& row : {Row{merge_fixture::kCurrentVersion, "/a/b//"}, Row{0x01050000u, "/a/b//"},
                           Row{0x0104FFFFu, "/a/b*"}}) {
        SetVersions(row.version, row.version);
        MakeControllers();
        EXPECT_EQ(MC().JoinRecursivePath("/a", "b"), row.recursive) << row.version;
    }
}

TEST_F(MergeNodesTest, ChunksOfANodeAddUpInThePendingNode) {
    SyncFolderMergeController::PendingNode pending;
    BencodedDict first;
    first.InsertCString("file", "hash");
    BencodedDict& firstChildren = first.InsertDict("children");
    firstChildren.InsertCString("a", "1");
    firstChildren.InsertCString("b", "2");
    first.InsertInt("more", 2);
    SyncFolderMergeController::MergeNodeChunk(pending, first);
    EXPECT_EQ(pending.received, 2);
    EXPECT_EQ(pending.more, 2);
    EXPECT_FALSE(pending.IsComplete());

    BencodedDict second;
    BencodedDict& secondChildren = second.InsertDict("children");
    secondChildren.InsertCString("b", "changed");
    secondChildren.InsertCString("c", "3");
    SyncFolderMergeController::MergeNodeChunk(pending, second);
    EXPECT_EQ(pending.received, 4) << "every listed child counts";
    EXPECT_TRUE(pending.IsComplete());
    EXPECT_EQ(pending.node.GetStringCopy("file"), "hash");
    const auto* children = static_cast<const BencodedDict*>(pending.node.Get("children"));
    EXPECT_EQ(children->GetStringCopy("b"), "2") << "the first value stays";
    EXPECT_EQ(children->GetStringCopy("c"), "3");

    // A chunk without children only says how many are still to come.
    BencodedDict bare;
    bare.InsertInt("more", 7);
    SyncFolderMergeController::MergeNodeChunk(pending, bare);
    EXPECT_EQ(pending.more, 7);
    EXPECT_EQ(pending.received, 4);
}

// 25,000 children at 10,000 a listing: three chunks, asked for from 10,000
// and 20,000, and the node compared only once the last has come.
TEST_F(MergeNodesTest, ALargeFolderIsListedInChunks) {
    FolderOf(S(), "/big", 25000);
    M().AddFolder("/big", S().own, 1);
    MakeControllers();
    Access::PendingNodes(MC()).try_emplace("/big").first->second.depth = 1;

    std::vector<int> froms;
    std::vector<int> mores;
    std::shared_ptr<Request> master = Run(MC(), LastFiles());
    while (master->reply.GetStringCopy("m") == "get_nodes") {
        const BencodedDict request = OverTheWire(master->reply);
        const BencodedList& paths = static_cast<const BencodedList&>(*request.Get("paths"));
        ASSERT_EQ(paths.GetCount(), 1u);
        froms.push_back(paths.GetDict(0)->GetInt("from", -1));
        const std::shared_ptr<Request> slave = Run(SC(), request);
        ASSERT_TRUE(slave->result);
        const BencodedDict nodes = OverTheWire(slave->reply);
        const BencodedDict* node = Node(nodes, "/big");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->GetInt("offset", -1), froms.back() < 0 ? 0 : froms.back());
        mores.push_back(node->GetInt("more", 0));
        EXPECT_TRUE(Access::FilesToRequest(MC()).empty()) << "compared before its last chunk";
        master = Run(MC(), nodes);
        ASSERT_TRUE(master->result);
    }
    EXPECT_EQ(froms, (std::vector<int>{-1, 10000, 20000}));
    EXPECT_EQ(mores, (std::vector<int>{15000, 5000, 0}));
    EXPECT_TRUE(Access::PendingNodes(MC()).empty());
    // Every child is missing here: asked for with its subtree.
    EXPECT_EQ(master->reply.GetStringCopy("m"), "get_files");
    const BencodedList& asked = static_cast<const BencodedList&>(*master->reply.Get("paths"));
    EXPECT_EQ(asked.GetCount(), 10000u);
    EXPECT_EQ(asked.GetStringCopy(0), "/big/" + Name(0) + "//");
    EXPECT_EQ(Access::FilesToRequest(MC()).size(), 15000u);
}

// The listing limit counts the children of the whole reply; the path that
// passes it is still answered whole, the ones after it wait.
TEST_F(MergeNodesTest, AReplyStopsAfterThePathThatPassesTheLimit) {
    FolderOf(S(), "/a", 8000);
    FolderOf(S(), "/b", 8000);
    FolderOf(S(), "/c", 1);
    MakeControllers();
    TakeNewLogTexts();
    const std::shared_ptr<Request> slave = Run(SC(), GetNodes({{"/a"}, {"/b"}, {"/c"}}));
    ASSERT_TRUE(slave->result);
    const BencodedDict* a = Node(slave->reply, "/a");
    const BencodedDict* b = Node(slave->reply, "/b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ChildCount(*a), 8000u);
    EXPECT_EQ(ChildCount(*b), 8000u);
    EXPECT_EQ(a->Get("more"), nullptr);
    EXPECT_EQ(b->Get("more"), nullptr);
    EXPECT_EQ(Node(slave->reply, "/c"), nullptr);
    bool logged = false;
    for (const std::string& line : TakeNewLogTexts())
        logged |= line.find("too many nodes to send 16000, stopping at /b") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Agents before 2.7.0 ask with plain paths and get whole listings; later
// ones name where to go on and get at most the limit.
TEST_F(MergeNodesTest, OlderAgentsGetPlainPathsAndWholeListings) {
    struct Row {
        const char* name;
        uint32_t version;
        size_t listed;
        int more;
    };
    for (const Row& row :
         {Row{"current", merge_fixture::kCurrentVersion, 3, 2}, Row{"before_2_7_0", kBefore270, 5, 0}}) {
        SCOPED_TRACE(row.name);
        MakeFolders(1);
        SetVersions(row.version, row.version);
        FolderOf(S(), "/f", 5);
        M().AddFolder("/f", M().own, 1);
        S().settings->Set<int>(tsid::merge_max_message_nodes, 3);
        MakeControllers();
        SyncFolderMergeController::PendingNode& pending = Access::PendingNodes(MC())["/f"];
        pending.depth = 1;
        pending.received = 3;

        const std::shared_ptr<Request> master = Run(MC(), LastFiles());
        const BencodedList& paths = static_cast<const BencodedList&>(*master->reply.Get("paths"));
        ASSERT_EQ(paths.GetCount(), 1u);
        if (row.version == kBefore270) {
            EXPECT_EQ(paths.At(0)->GetType(), BENC_STRING);
            EXPECT_EQ(paths.GetStringCopy(0), "/f");
        } else {
            EXPECT_EQ(paths.GetDict(0)->GetStringCopy("path"), "/f");
            EXPECT_EQ(paths.GetDict(0)->GetInt("from", 0), 3);
        }

        BencodedList plain;
        plain.AppendString("/f", 2);
        BencodedDict whole = Message("get_nodes");
        whole.Set("paths", plain);
        const std::shared_ptr<Request> slave = Run(SC(), whole);
        const BencodedDict* node = Node(slave->reply, "/f");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(ChildCount(*node), row.listed);
        EXPECT_EQ(node->GetInt("more", 0), row.more);
    }
}

// Whatever version the remote claims, a listing that would not fit in one
// message of the connection ends the merge as invalid instead of going out.
TEST_F(MergeNodesTest, AListingBeyondTheMessageLimitEndsTheMerge) {
    SetVersions(kBefore270, kBefore270);
    FolderOf(S(), "/f", 200);
    MakeControllers();
    Access::MaxMessageBytes(SC()) = 2000;
    const std::shared_ptr<Request> slave = Run(SC(), GetNodes({{"/f"}}));
    EXPECT_FALSE(slave->result);
    EXPECT_EQ(slave->reply.Get("m"), nullptr);
    EXPECT_EQ(SC().GetErrorCode(), SE_MC_INVALID_MESSAGE);

    // A short listing still goes.
    MakeControllers();
    Access::MaxMessageBytes(SC()) = 20000;
    EXPECT_TRUE(Run(SC(), GetNodes({{"/f"}}))->result);
}

// Each listed child against the local one: equal hashes end the descent;
// a differing or null hash is descended into; what only one side has is
// asked for or sent with its subtree.
TEST_F(MergeNodesTest, ChildrenAreComparedByTheirHashes) {
    struct Row {
        const char* name;
        uint32_t version;
        // Changes the slave's node of "/" before the master reads it.
        void (*spoil)(BencodedDict& children, const ByteVector& marker);
        // Makes the master's "/d" stale, so that its bytes are the null hash.
        bool staleLocal;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"identical", merge_fixture::kCurrentVersion, nullptr, false, {}},
        {"null_hash_of_a_child_equal_here", merge_fixture::kCurrentVersion,
         [](BencodedDict& c, const ByteVector& marker) {
             c.Erase("d");
             c.InsertByteVector("d", marker);
         },
         true, {"will request nodes for /d"}},
        {"differing_hash", merge_fixture::kCurrentVersion,
         [](BencodedDict& c, const ByteVector&) {
             c.Erase("same");
             c.InsertString("same", "01234567890123456789", 20);
         },
         false, {"will request nodes for /same"}},
        {"only_remote", merge_fixture::kCurrentVersion,
         [](BencodedDict& c, const ByteVector&) { c.InsertString("new", "01234567890123456789", 20); }, false,
         {"will request files for /new//"}},
        {"only_remote_before_1_5_0", 0x01040000u,
         [](BencodedDict& c, const ByteVector&) { c.InsertString("new", "01234567890123456789", 20); }, false,
         {"will request files for /new*"}},
        {"only_local", merge_fixture::kCurrentVersion, [](BencodedDict& c, const ByteVector&) { c.Erase("same"); },
         false, {"will send files for /same//"}},
        {"only_local_before_a_listed_one", merge_fixture::kCurrentVersion,
         [](BencodedDict& c, const ByteVector&) { c.Erase("d"); }, false, {"will send files for /d//"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MakeFolders(1);
        SetVersions(row.version, row.version);
        for (Folder* copy : {&M(), &S()}) {
            copy->AddFolder("/d", S().own, 1);
            copy->AddFile("/d/f", S().own, 2);
            copy->AddFile("/same", S().own, 3);
        }
        MakeControllers();
        Access::PendingNodes(MC()).try_emplace("/");
        BencodedDict nodes = OverTheWire(Run(SC(), GetNodes({{"/"}}))->reply);
        auto& root = static_cast<BencodedDict&>(*static_cast<BencodedDict*>(nodes.Get("nodes"))->Get("/"));
        auto& children = static_cast<BencodedDict&>(*root.Get("children"));
        ASSERT_EQ(children.GetDictMap().size(), 2u);
        if (row.spoil != nullptr) row.spoil(children, SyncFileEntryTree::GetStaleMarker(M().tree->GetHashLength()));
        if (row.staleLocal) M().Find("/d")->SetFlag(SyncFileEntry::needTreeHash, true);

        TakeNewLogTexts();
        const std::shared_ptr<Request> master = Run(MC(), nodes);
        EXPECT_TRUE(master->result);
        EXPECT_EQ(WalkLines(), row.lines);
    }
}

// A node whose own hash differs is asked for itself.
TEST_F(MergeNodesTest, ANodeWhoseOwnHashDiffersIsRequested) {
    for (Folder* copy : {&M(), &S()}) copy->AddFolder("/d", S().own, 1);
    M().Find("/d")->SetPerm(0755);
    MakeControllers();
    Access::PendingNodes(MC()).try_emplace("/d").first->second.depth = 1;
    const BencodedDict nodes = OverTheWire(Run(SC(), GetNodes({{"/d"}}))->reply);
    TakeNewLogTexts();
    const std::shared_ptr<Request> master = Run(MC(), nodes);
    EXPECT_EQ(WalkLines(), (std::vector<std::string>{"will request files for /d"}));
    EXPECT_EQ(master->reply.GetStringCopy("m"), "get_files");
}

// The root's own hash may differ (not yet calculated on one side, say), but
// the root travels as no entry: asking for it would bring an empty batch, on
// which the slave ends the merge before the walk reaches the children that
// differ.
TEST_F(MergeNodesTest, TheRootIsNeverRequestedAsAnEntry) {
    for (Folder* copy : {&M(), &S()}) copy->AddFile("/same", S().own, 1);
    S().AddFile("/new", S().own, 2);
    for (const bool staleRemote : {false, true}) {
        SCOPED_TRACE(staleRemote ? "the remote's root hash not yet calculated" : "another root hash");
        MakeControllers();
        Access::PendingNodes(MC()).try_emplace("/");
        BencodedDict nodes = OverTheWire(Run(SC(), GetNodes({{"/"}}))->reply);
        auto& root = static_cast<BencodedDict&>(*static_cast<BencodedDict*>(nodes.Get("nodes"))->Get("/"));
        root.Erase("file");
        if (staleRemote)
            root.InsertByteVector("file", SyncFileEntryTree::GetStaleMarker(M().tree->GetHashLength()));
        else
            root.InsertString("file", "01234567890123456789", 20);
        TakeNewLogTexts();
        const std::shared_ptr<Request> master = Run(MC(), nodes);
        EXPECT_TRUE(master->result);
        EXPECT_EQ(WalkLines(), (std::vector<std::string>{"will request files for /new//"}));
        EXPECT_EQ(Access::FilesToRequest(MC()), (std::vector<std::string>{}));
        // Asked for now; the slave has it and the merge goes on.
        ASSERT_EQ(master->reply.GetStringCopy("m"), "get_files");
        const std::shared_ptr<Request> slave = Run(SC(), OverTheWire(master->reply));
        EXPECT_TRUE(slave->result);
        EXPECT_EQ(slave->reply.GetStringCopy("m"), "files");
    }
}

TEST_F(MergeNodesTest, MalformedNodeMessagesAreInvalid) {
    FolderOf(S(), "/f", 2);
    FolderOf(M(), "/f", 2);
    struct Row {
        const char* name;
        bool toMaster;
        BencodedDict message;
    };
    std::vector<Row> rows;
    BencodedDict number = GetNodes({{"/f"}});
    static_cast<BencodedList*>(number.Get("paths"))->AppendInt(3);
    rows.push_back({"get_nodes_element_neither_dictionary_nor_string", false, number});
    rows.push_back({"get_nodes_without_paths", false, Message("get_nodes")});
    rows.push_back({"get_nodes_of_an_unknown_path", false, GetNodes({{"/nothing"}})});
    rows.push_back({"get_nodes_from_below_zero", false, GetNodes({{"/f", -1}})});

    BencodedDict notDict = Message("nodes");
    notDict.InsertList("nodes");
    rows.push_back({"nodes_not_a_dictionary", true, notDict});
    BencodedDict unasked = Message("nodes");
    unasked.InsertDict("nodes").InsertDict("/other").InsertDict("children");
    rows.push_back({"nodes_of_a_path_not_asked", true, unasked});
    BencodedDict chunkNotDict = Message("nodes");
    chunkNotDict.InsertDict("nodes").InsertInt("/f", 1);
    rows.push_back({"chunk_not_a_dictionary", true, chunkNotDict});
    BencodedDict unnamed = Message("nodes");
    unnamed.InsertDict("nodes").InsertDict("/f").InsertDict("children").InsertString("", "01234567890123456789", 20);
    rows.push_back({"child_without_name", true, unnamed});
    BencodedDict gone = Message("nodes");
    gone.InsertDict("nodes").InsertDict("/gone").InsertDict("children");
    rows.push_back({"node_gone_here", true, gone});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MakeControllers();
        Access::PendingNodes(MC()).try_emplace("/f");
        Access::PendingNodes(MC()).try_emplace("/gone");
        SyncFolderMergeController& receiver = row.toMaster ? MC() : SC();
        const std::shared_ptr<Request> handled = Run(receiver, OverTheWire(row.message));
        EXPECT_FALSE(handled->result);
        EXPECT_EQ(receiver.GetErrorCode(), SE_MC_INVALID_MESSAGE);
    }
}

// The deepest pending paths are asked first, as many as the limit allows;
// all stay pending until their nodes are complete.
TEST_F(MergeNodesTest, PendingPathsAreAskedDeepestFirst) {
    M().settings->Set<int>(tsid::merge_max_message_requests, 3);
    MakeControllers();
    auto& pending = Access::PendingNodes(MC());
    const std::pair<const char*, int64_t> paths[] = {{"/z", 1}, {"/a/b/c", 3}, {"/a", 1}, {"/x/y", 2}};
    for (const auto& [path, depth] : paths) pending[path].depth = depth;
    const std::shared_ptr<Request> master = Run(MC(), LastFiles());
    const BencodedList& asked = static_cast<const BencodedList&>(*master->reply.Get("paths"));
    std::vector<std::string> order;
    for (size_t i = 0; i < asked.GetCount(); ++i) order.push_back(asked.GetDict(i)->GetStringCopy("path"));
    EXPECT_EQ(order, (std::vector<std::string>{"/a/b/c", "/x/y", "/a"}));
    EXPECT_EQ(pending.size(), 4u);
}

// A full walk from the root: what only one side has goes over with its
// subtree, differing entries are fetched and the newer one wins, and both
// trees end with the same hash.
TEST_F(MergeNodesTest, AFullWalkLeavesBothCopiesEqual) {
    for (const uint32_t version : {merge_fixture::kCurrentVersion, kBefore270}) {
        SCOPED_TRACE(version);
        MakeFolders(1);
        SetVersions(version, version);
        for (Folder* copy : {&M(), &S()}) {
            copy->AddFolder("/both", M().own, 1);
            copy->AddFile("/both/same", M().own, 2);
            copy->AddFolder("/both/deep", M().own, 3);
        }
        M().AddFolder("/only-master", M().own, 4);
        M().AddFile("/only-master/f", M().own, 5);
        // Versions of different owners: the later time wins.
        M().AddFile("/both/deep/newer-here", M().own, 9, 7)->SetTimeRaw(2000);
        S().AddFile("/both/deep/newer-here", S().own, 6, 6);
        S().AddFolder("/only-slave", S().own, 1);
        S().AddFolder("/only-slave/sub", S().own, 2);
        S().AddFile("/only-slave/sub/f", S().own, 3);
        S().AddFile("/both/deep/newer-there", S().own, 8, 8)->SetTimeRaw(2000);
        M().AddFile("/both/deep/newer-there", M().own, 4, 4);
        ASSERT_NE(M().TreeHash(), S().TreeHash());
        MakeControllers();

        auto opening = std::make_shared<Request>();
        MC().StartFullMerge(*opening);
        EXPECT_TRUE(M().remote->fullMergeActive);
        BencodedDict message = OverTheWire(opening->reply);
        bool toSlave = true;
        int turns = 0;
        for (; turns < 100; ++turns) {
            SyncFolderMergeController& receiver = toSlave ? SC() : MC();
            const std::shared_ptr<Request> handled = Run(receiver, message);
            (toSlave ? S() : M()).ApplyReceived(receiver);
            ASSERT_TRUE(handled->result) << turns;
            if (handled->reply.Get("m") == nullptr) break;
            message = OverTheWire(handled->reply);
            toSlave = !toSlave;
        }
        EXPECT_LT(turns, 100);
        // The peer form of older agents gives a received folder the time it
        // arrives as its modification time: only the network form keeps the
        // two trees byte for byte.
        if (version == merge_fixture::kCurrentVersion) {
            EXPECT_EQ(M().TreeHash(), S().TreeHash());
        }
        EXPECT_NE(S().Find("/only-master/f"), nullptr);
        EXPECT_NE(M().Find("/only-slave/sub/f"), nullptr);
        EXPECT_EQ(S().Find("/both/deep/newer-here")->GetOwnerTime(), 9u);
        EXPECT_EQ(M().Find("/both/deep/newer-there")->GetOwnerTime(), 8u);
        EXPECT_TRUE(S().remote->fullMergeActive);
    }
}

// The whole conversation of a full merge, opening handshake included:
// entries of a third agent travel too, and both copies end equal.
TEST_F(MergeNodesTest, AFullMergeConversationLeavesBothCopiesEqual) {
    const PeerID third = merge_fixture::MakePeer(0x90);
    for (Folder* copy : {&M(), &S()}) {
        copy->settings->Set<int>(tsid::merge_full, 1);
        copy->AddFolder("/shared", third, 1);
        copy->AddFile("/shared/same", third, 2);
    }
    M().AddFile("/shared/from-master", third, 3);
    S().AddFolder("/shared/from-slave", third, 4);
    S().AddFile("/shared/from-slave/f", S().own, 5);
    // The master's version is the later by time and by owner time.
    M().AddFile("/shared/same-name", third, 8, 8)->SetTimeRaw(2000);
    S().AddFile("/shared/same-name", third, 7, 7);
    ASSERT_NE(M().TreeHash(), S().TreeHash());

    const Conversation c = Converse();
    EXPECT_FALSE(c.failed) << c.Names();
    EXPECT_GE(c.Count("get_nodes"), 1u) << c.Names();
    EXPECT_EQ(M().TreeHash(), S().TreeHash()) << c.Names();
    EXPECT_NE(S().Find("/shared/from-master"), nullptr);
    EXPECT_NE(M().Find("/shared/from-slave/f"), nullptr);
    EXPECT_EQ(S().Find("/shared/same-name")->GetOwnerTime(), 8u) << "the master's version went back";
}

// A comparison suspended in a long node goes on with what is still there
// when it resumes, and stops when the folder's files controller stopped
// meanwhile.
TEST_F(MergeNodesTest, ASuspendedComparisonFollowsTheTreeAsItIsNow) {
    struct Row {
        const char* name;
        bool stopFilesController;
    };
    for (const Row& row : {Row{"folder_removed", false}, Row{"files_controller_stopped", true}}) {
        SCOPED_TRACE(row.name);
        MakeFolders(1);
        FolderOf(M(), "/big", 9000);
        S().AddFolder("/big", M().own, 1);
        MakeControllers();
        Access::PendingNodes(MC()).try_emplace("/big").first->second.depth = 1;
        const BencodedDict nodes = OverTheWire(Run(SC(), GetNodes({{"/big"}}))->reply);

        auto request = std::make_shared<Request>();
        request->message = nodes;
        CoTask::EagerTask task = MC().ProcessMessage(request);
        ASSERT_FALSE(task.Finished());
        EXPECT_EQ(Access::FilesToSend(MC()).size(), 8191u) << "suspended after 8191 children";
        M().tree->RemoveEntry(M().Find("/big"));
        if (row.stopFilesController) M().files->MarkStopped();
        while (!task.Finished()) task.ResumeInnermost();
        EXPECT_EQ(request->result, !row.stopFilesController);
        if (row.stopFilesController) {
            EXPECT_EQ(MC().GetErrorCode(), SE_MC_HASH_CHANGED_DURING_MERGE);
            EXPECT_EQ(request->reply.Get("m"), nullptr);
        } else {
            // The paths found before went on; none of them is there now.
            EXPECT_EQ(request->reply.GetStringCopy("m"), "files");
            EXPECT_EQ(static_cast<const BencodedList*>(request->reply.Get("files"))->GetCount(), 0u);
        }
    }
}

}  // namespace merge_nodes_test
