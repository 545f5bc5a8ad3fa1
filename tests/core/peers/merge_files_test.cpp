// The file exchange of a merge: "files" batches and their "more", received
// entries sorted into new, newer, equal and older, "get_files" path forms,
// the master's next step, and entries that leave the tree between messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/MergeFixture.h"

namespace merge_files_test {

using merge_fixture::Folder;
using merge_fixture::MergeFixture;
using merge_fixture::OverTheWire;

BencodedDict Message(const char* name) {
    BencodedDict message;
    message.InsertCString("m", name);
    return message;
}

BencodedDict GetFiles(const std::vector<std::string>& paths) {
    BencodedDict message = Message("get_files");
    BencodedList& list = message.InsertList("paths");
    for (const std::string& path : paths) list.AppendString(path.data(), path.size());
    return message;
}

const BencodedList& FilesOf(const BencodedDict& message) {
    static const BencodedList kNone;
    const BencEntity* files = message.Get("files");
    return files != nullptr && files->GetType() == BENC_LIST ? static_cast<const BencodedList&>(*files) : kNone;
}

std::vector<std::string> Paths(const std::vector<SyncFileEntry>& entries) {
    std::vector<std::string> out;
    for (const SyncFileEntry& e : entries) out.push_back("/" + e.GetPath());
    return out;
}

class MergeFilesTest : public MergeFixture {
protected:
    void SetFilesLimit(Folder& copy, int limit) { copy.settings->Set<int>(tsid::merge_max_message_files, limit); }

    // The slave's answer to "get_files" as the master receives it.
    BencodedDict SlaveAnswer(const BencodedDict& request) {
        const std::shared_ptr<Request> answer = Run(SC(), OverTheWire(request));
        EXPECT_TRUE(answer->result);
        return OverTheWire(answer->reply);
    }
    // The paths of the entries a "files" message carries, read by the master
    // (which holds none of them).
    std::vector<std::string> PathsThroughMaster(const BencodedDict& files) {
        Run(MC(), files);
        std::vector<std::string> out = Paths(MC().GetReceivedEntries());
        MC().GetReceivedEntries().clear();
        return out;
    }
};

// A full batch still says "more"; the next one finds the generator finished
// and the slave's empty "files" without "more" tells the master it is done.
TEST_F(MergeFilesTest, AGeneratorOfExactlyOneBatchEndsWithAnEmptyFilesMessage) {
    for (const char* name : {"/a", "/b", "/c"}) S().AddFile(name, S().own, 1);
    SetFilesLimit(S(), 3);
    MakeControllers();

    const std::shared_ptr<Request> first = Run(SC(), GetFiles({"/a", "/b", "/c"}));
    EXPECT_TRUE(first->result);
    EXPECT_EQ(first->reply.GetStringCopy("m"), "files");
    EXPECT_EQ(FilesOf(first->reply).GetCount(), 3u);
    EXPECT_EQ(first->reply.GetInt("more", 0), 1);

    const std::shared_ptr<Request> next = Run(SC(), Message("get_files_next"));
    EXPECT_TRUE(next->result);
    EXPECT_EQ(next->reply.GetStringCopy("m"), "files");
    ASSERT_NE(next->reply.Get("files"), nullptr);
    EXPECT_EQ(FilesOf(next->reply).GetCount(), 0u);
    EXPECT_EQ(next->reply.Get("more"), nullptr);
    EXPECT_FALSE(Access::GeneratorAlive(SC()));
}

// How each received entry is counted, handed on or answered, in both entry
// forms (compact network form from 3.0.0, peer dictionaries before).
TEST_F(MergeFilesTest, ReceivedEntriesAreNewNewerEqualOrOlder) {
    struct Row {
        const char* name;
        // Master's copy of "/d/f": none, or its owner time (slave's is 5).
        int masterOtime;
        bool masterHasFolder;
        bool counted;
        bool handedOn;
        bool sentBack;
    };
    const Row rows[] = {
        {"equal", 5, true, false, true, false},
        {"under_a_missing_folder", -1, false, true, true, false},
        {"missing_in_an_existing_folder", -1, true, true, true, false},
        {"remote_newer", 3, true, true, true, false},
        {"local_newer", 9, true, false, false, true},
    };
    for (const uint32_t version : {merge_fixture::kCurrentVersion, 0x02080000u}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (version == merge_fixture::kCurrentVersion ? " net" : " peer"));
            MakeFolders(1);
            SetVersions(version, version);
            S().AddFolder("/d", S().own, 1);
            S().AddFile("/d/f", S().own, 5);
            if (row.masterHasFolder) M().AddFolder("/d", S().own, 1);
            if (row.masterOtime >= 0) M().AddFile("/d/f", S().own, uint64_t(row.masterOtime));
            MakeControllers();

            const std::shared_ptr<Request> handled = Run(MC(), SlaveAnswer(GetFiles({"/d/f"})));
            EXPECT_TRUE(handled->result);
            EXPECT_EQ(MC().GetReceivedCount(), row.counted ? 1 : 0);
            EXPECT_EQ(MC().GetReceivedEntries().size(), row.handedOn ? 1u : 0u);
            // The slave said no "more": a newer local version goes back at once.
            EXPECT_EQ(FilesOf(handled->reply).GetCount(), row.sentBack ? 1u : 0u);
            EXPECT_EQ(M().remote->fullMergePending, row.sentBack);
        }
    }
}

// A malformed "files" message ends the merge as invalid, and what was read
// of it before the fault goes nowhere.
TEST_F(MergeFilesTest, MalformedFilesMessagesAreInvalid) {
    S().AddFile("/good", S().own, 1);
    MakeControllers();
    const BencodedDict valid = SlaveAnswer(GetFiles({"/good"}));
    ASSERT_EQ(FilesOf(valid).GetCount(), 1u);

    struct Row {
        const char* name;
        void (*spoil)(BencodedDict&);
    };
    const Row rows[] = {
        {"files_not_a_list", [](BencodedDict& m) { m.Set("files", BencodedDict()); }},
        {"dictionary_in_the_network_form",
         [](BencodedDict& m) { static_cast<BencodedList*>(m.Get("files"))->AppendDict().InsertInt("x", 1); }},
        {"unreadable_record",
         [](BencodedDict& m) { static_cast<BencodedList*>(m.Get("files"))->AppendString("\x01\x02\x03", 3); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MakeControllers();
        BencodedDict message = valid;
        row.spoil(message);
        const std::shared_ptr<Request> handled = Run(MC(), message);
        EXPECT_FALSE(handled->result);
        EXPECT_EQ(MC().GetErrorCode(), SE_MC_INVALID_MESSAGE);
        EXPECT_TRUE(MC().GetReceivedEntries().empty());
    }
}

TEST_F(MergeFilesTest, MalformedGetFilesMessagesAreInvalid) {
    struct Row {
        const char* name;
        BencodedDict message;
    };
    std::vector<Row> rows;
    rows.push_back({"no_paths", Message("get_files")});
    BencodedDict notList = Message("get_files");
    notList.InsertCString("paths", "/a");
    rows.push_back({"paths_not_a_list", notList});
    BencodedDict number = GetFiles({"/a"});
    static_cast<BencodedList*>(number.Get("paths"))->AppendInt(7);
    rows.push_back({"a_number", number});
    rows.push_back({"an_empty_path", GetFiles({"/a", ""})});
    S().AddFile("/a", S().own, 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MakeControllers();
        const std::shared_ptr<Request> handled = Run(SC(), row.message);
        EXPECT_FALSE(handled->result);
        EXPECT_EQ(SC().GetErrorCode(), SE_MC_INVALID_MESSAGE);
    }
}

// What each path form selects, in the walk's depth-first order; the root
// itself never travels.
TEST_F(MergeFilesTest, PathFormsSelectAnEntryItsSubtreeOrBoth) {
    S().AddFolder("/d", S().own, 1);
    S().AddFile("/d/a", S().own, 2);
    S().AddFolder("/d/e", S().own, 3);
    S().AddFile("/d/e/f", S().own, 4);
    S().AddFile("/x", S().own, 5);
    struct Row {
        const char* path;
        uint32_t version;
        std::vector<std::string> selected;
        bool missLogged;
    };
    const uint32_t old = 0x01040000u;
    const Row rows[] = {
        {"/d", merge_fixture::kCurrentVersion, {"/d"}, false},
        {"/d/", merge_fixture::kCurrentVersion, {"/d/a", "/d/e", "/d/e/f"}, false},
        {"/d//", merge_fixture::kCurrentVersion, {"/d", "/d/a", "/d/e", "/d/e/f"}, false},
        {"/d/e//", merge_fixture::kCurrentVersion, {"/d/e", "/d/e/f"}, false},
        {"/d*", merge_fixture::kCurrentVersion, {}, true},
        {"/d*", old, {"/d", "/d/a", "/d/e", "/d/e/f"}, false},
        {"/", merge_fixture::kCurrentVersion, {}, false},
        {"/d/a/", merge_fixture::kCurrentVersion, {}, false},
        {"/nothing", merge_fixture::kCurrentVersion, {}, true},
        {"d/a", merge_fixture::kCurrentVersion, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " at " + std::to_string(row.version));
        SetVersions(row.version, row.version);
        MakeControllers();
        TakeNewLogTexts();
        const std::shared_ptr<Request> answer = Run(SC(), GetFiles({row.path}));
        EXPECT_EQ(answer->result, !row.selected.empty());
        EXPECT_EQ(PathsThroughMaster(OverTheWire(answer->reply)), row.selected);
        bool missLogged = false;
        for (const std::string& line : TakeNewLogTexts())
            missLogged |= line.find("get_files - no entries for path \"" + std::string(row.path) + "\"") !=
                          std::string::npos;
        EXPECT_EQ(missLogged, row.missLogged);
    }
}

// Between two batches the tree may change: the walk goes on at the entry
// after the one it stopped at, and entries that left the tree are skipped.
TEST_F(MergeFilesTest, AWalkAcrossBatchesSkipsWhatLeftTheTree) {
    struct Row {
        const char* name;
        const char* removed;
        std::vector<std::string> secondBatch;
    };
    const Row rows[] = {
        {"nothing_removed", nullptr, {"/d/e", "/d/e/f", "/d/g"}},
        {"the_next_folder", "/d/e", {"/d/g"}},
        {"the_entry_handed_out_last", "/d/a", {"/d/e", "/d/e/f", "/d/g"}},
        {"the_walked_folder", "/d", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MakeFolders(1);
        S().AddFolder("/d", S().own, 1);
        S().AddFile("/d/a", S().own, 2);
        S().AddFolder("/d/e", S().own, 3);
        S().AddFile("/d/e/f", S().own, 4);
        S().AddFile("/d/g", S().own, 5);
        SetFilesLimit(S(), 2);
        MakeControllers();

        const std::shared_ptr<Request> first = Run(SC(), GetFiles({"/d//"}));
        EXPECT_EQ(PathsThroughMaster(OverTheWire(first->reply)), (std::vector<std::string>{"/d", "/d/a"}));
        if (row.removed != nullptr) S().tree->RemoveEntry(S().Find(row.removed));
        SetFilesLimit(S(), 10);
        const std::shared_ptr<Request> second = Run(SC(), Message("get_files_next"));
        EXPECT_EQ(PathsThroughMaster(OverTheWire(second->reply)), row.secondBatch);
    }
}

// Local entries kept to send back are weak: one changed or removed meanwhile
// does not go out.
TEST_F(MergeFilesTest, EntriesToSendBackThatChangedAreSkipped) {
    SyncFileEntry* kept = M().AddFile("/kept", M().own, 1);
    SyncFileEntry* changed = M().AddFile("/changed", M().own, 2);
    SyncFileEntry* removed = M().AddFile("/removed", M().own, 3);
    MakeControllers();
    for (SyncFileEntry* e : {kept, changed, removed}) Access::EntriesToSendBack(MC()).emplace_back(e);
    changed->SetOwnerTimeRaw(7);
    M().tree->RemoveEntry(removed);

    // The slave's last batch: the master goes on with what it has to send.
    BencodedDict last = Message("files");
    last.InsertList("files");
    const std::shared_ptr<Request> next = Run(MC(), last);
    EXPECT_TRUE(next->result);
    EXPECT_EQ(next->reply.GetStringCopy("m"), "files");
    Run(SC(), OverTheWire(next->reply));
    EXPECT_EQ(Paths(SC().GetReceivedEntries()), (std::vector<std::string>{"/kept"}));
}

// A side that must send back more than a batch while the other still has
// entries to send answers with its own batches first; its last one says
// "more", so the other asks on and then hears "get_files_next" for the rest.
TEST_F(MergeFilesTest, SendingBackInTheMiddleOfReceivingLetsTheRemoteFinish) {
    for (int i = 0; i < 6; ++i) {
        const std::string path = "/f" + std::to_string(i);
        S().AddFile(path, S().own, 5);
        // The master holds later versions of the first four, with other bytes.
        if (i < 4) M().AddFile(path, M().own, 9, 2)->SetTimeRaw(2000);
    }
    SetFilesLimit(S(), 4);
    SetFilesLimit(M(), 2);
    MakeControllers();

    std::vector<std::string> names;
    BencodedDict message = GetFiles({"/f0", "/f1", "/f2", "/f3", "/f4", "/f5"});
    bool toSlave = true;
    for (int turn = 0; turn < 20; ++turn) {
        SyncFolderMergeController& receiver = toSlave ? SC() : MC();
        const std::shared_ptr<Request> handled = Run(receiver, OverTheWire(message));
        (toSlave ? S() : M()).ApplyReceived(receiver);
        if (!handled->result || handled->reply.Get("m") == nullptr) break;
        message = handled->reply;
        names.push_back(std::string(toSlave ? "S:" : "M:") + message.GetStringCopy("m") +
                        (message.Get("files") != nullptr ? std::to_string(FilesOf(message).GetCount()) : "") +
                        (message.GetInt("more", 0) != 0 ? "+" : ""));
        toSlave = !toSlave;
    }
    const std::vector<std::string> expected = {
        "S:files4+", "M:files2+", "S:get_files_next", "M:files2+", "S:get_files_next", "M:files0+",
        "S:get_files_next", "M:get_files_next", "S:files2"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(MC().GetReceivedCount(), 2) << "the slave's last two entries arrived";
    EXPECT_EQ(SC().GetReceivedCount(), 4) << "the master's newer versions arrived";
    EXPECT_EQ(S().Find("/f0")->GetTime(), 2000);
    EXPECT_NE(M().Find("/f5"), nullptr);
}

// "get_files" carries at most the requests limit from 2.7.0 on, and at most
// 100,000 paths to older agents; the rest wait for the next round.
TEST_F(MergeFilesTest, PathRequestsAreSplitIntoRounds) {
    struct Row {
        const char* name;
        uint32_t version;
        int requestsLimit;
        size_t paths;
        std::vector<size_t> rounds;
    };
    const Row rows[] = {
        {"current_agent", merge_fixture::kCurrentVersion, 4, 10, {4, 4, 2}},
        {"agent_before_2_7_0", 0x02060000u, 4, 150000, {100000, 50000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MakeFolders(1);
        SetVersions(row.version, row.version);
        M().settings->Set<int>(tsid::merge_max_message_requests, row.requestsLimit);
        MakeControllers();
        std::vector<std::string>& pending = Access::FilesToRequest(MC());
        for (size_t i = 0; i < row.paths; ++i) pending.push_back("/p" + std::to_string(i));

        std::vector<size_t> rounds;
        size_t next = 0;
        BencodedDict emptyLast = Message("files");
        emptyLast.InsertList("files");
        for (int round = 0; round < 5; ++round) {
            const std::shared_ptr<Request> handled = Run(MC(), emptyLast);
            if (handled->reply.GetStringCopy("m") != "get_files") break;
            const BencEntity* paths = handled->reply.Get("paths");
            ASSERT_NE(paths, nullptr);
            const auto& list = static_cast<const BencodedList&>(*paths);
            rounds.push_back(list.GetCount());
            // In order, none dropped.
            EXPECT_EQ(list.GetStringCopy(0), "/p" + std::to_string(next));
            next += list.GetCount();
        }
        EXPECT_EQ(rounds, row.rounds);
        EXPECT_TRUE(pending.empty());
    }
}

// Whatever version the remote claims, a path list that would not fit in one
// message of the connection ends the merge as invalid instead of going out.
TEST_F(MergeFilesTest, APathListBeyondTheMessageLimitEndsTheMerge) {
    SetVersions(0x02060000u, 0x02060000u);
    MakeControllers();
    Access::MaxMessageBytes(MC()) = 1000;
    std::vector<std::string>& pending = Access::FilesToRequest(MC());
    for (int i = 0; i < 100; ++i) pending.push_back("/a-rather-long-folder-name/file-" + std::to_string(i));

    BencodedDict last = Message("files");
    last.InsertList("files");
    const std::shared_ptr<Request> handled = Run(MC(), last);
    EXPECT_FALSE(handled->result);
    EXPECT_EQ(handled->reply.Get("m"), nullptr);
    EXPECT_EQ(MC().GetErrorCode(), SE_MC_INVALID_MESSAGE);
}

// The master's next step after an exchange: files to ask for before entries
// to send back, before paths to send, before nodes; the slave never goes on.
TEST_F(MergeFilesTest, TheMasterChainsItsNextStep) {
    M().AddFile("/back", M().own, 1);
    M().AddFile("/send", M().own, 2);
    MakeControllers();
    Access::FilesToRequest(MC()).push_back("/want");
    Access::EntriesToSendBack(MC()).emplace_back(M().Find("/back"));
    Access::FilesToSend(MC()).push_back("/send//");
    Access::PendingNodes(MC()).try_emplace("/node");

    BencodedDict last = Message("files");
    last.InsertList("files");
    std::vector<std::string> steps;
    for (int i = 0; i < 5; ++i) {
        const std::shared_ptr<Request> handled = Run(MC(), last);
        EXPECT_TRUE(handled->result);
        if (handled->reply.Get("m") == nullptr) break;
        std::string step = handled->reply.GetStringCopy("m");
        if (step == "files") {
            Run(SC(), OverTheWire(handled->reply));
            for (const std::string& path : Paths(SC().GetReceivedEntries())) step += " " + path;
            SC().GetReceivedEntries().clear();
            // More work waits: the batch says so.
            EXPECT_EQ(handled->reply.GetInt("more", 0), 1);
        }
        steps.push_back(step);
        if (step == "get_nodes") Access::PendingNodes(MC()).clear();
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"get_files", "files /back", "files /send", "get_nodes"}));

    // The slave processes the master's last batch and leaves no reply.
    const std::shared_ptr<Request> slaveLast = Run(SC(), last);
    EXPECT_TRUE(slaveLast->result);
    EXPECT_EQ(slaveLast->reply.Get("m"), nullptr);
}

}  // namespace merge_files_test
