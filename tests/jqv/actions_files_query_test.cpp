// "getFilesByQuery" on real folders of a real core: the reply's envelope and
// records, the refusals, paging over several folders, the lookups on disk
// and in the ignore list (made for each folder, and only inside it), a
// folder still loading, and a cancelled query.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ActionsFixture.h"
#include "core/ControllerTestRelease.h"
#include "core/status/FolderState.h"
#include "core/status/TransferErrorKinds.h"
#include "crypto/SyncSecret.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace actions_files_query_test {

using actionstest::ActionsFixture;
using testsupport::JsonValue;

std::string PathIs(const std::string& op, const std::string& path) {
    return R"({"operator":")" + op + R"(","operands":{"column":"path","value":")" + path + R"("}})";
}
constexpr char kFiles[] = R"({"operator":"=","operands":{"column":"type","value":1}})";

class ActionsFilesQueryTest : public ActionsFixture {
protected:
    void SetUp() override {
        ActionsFixture::SetUp();
        // "f" and "f2": one folder's path is the other's with a suffix.
        Write(dirA_ + "/a.txt", "alpha");
        for (int i = 1; i <= 6; ++i) Write(dirA_ + "/f" + std::to_string(i) + ".txt", "x");
        for (int i = 1; i <= 7; ++i) Write(dirB_ + "/b" + std::to_string(i) + ".txt", "y");
        Write(dirB_ + "/Thumbs.db", "thumbs");
        ASSERT_NO_FATAL_FAILURE(AddFolder("jrA", dirA_, 7));
        ASSERT_NO_FATAL_FAILURE(AddFolder("jrB", dirB_, 7));
    }

    static void Write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }

    // A folder of the core under the console's job run id, indexed.
    void AddFolder(const std::string& id, const std::string& dir, size_t entries) {
        BaseTransfer* transfer = Locked([&]() -> BaseTransfer* {
            std::string error;
            EXPECT_EQ(core_->AddFolder(dir, GenerateSyncSecret(), false, true, &error), SE_NO_ERROR) << error;
            for (BaseTransfer* folder : core_->GetFolders())
                if (folder->GetPath() == dir) return folder;
            return nullptr;
        });
        ASSERT_NE(transfer, nullptr);
        Locked([&] { return jobRuns_[id] = transfer; });
        ASSERT_TRUE(WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
            if (!fc || !fc->IsReady() || !fc->IsIdle() || fc->IsInitialScanPending()) return false;
            size_t count = 0;
            for (SyncFileEntry* child : fc->GetTree()->Root().GetChildren())
                if (child->GetType() == FT_FILE && child->IsCreated(false) && !child->HasFlag(SyncFileEntry::ignored))
                    ++count;
            return count == entries;
        })) << dir;
    }

    // One request; its final reply.
    JsonValue Query(const std::string& fields) {
        const size_t index = Sent().size();
        Act(R"({"m":"action","action":"getFilesByQuery","token":"t)" + std::to_string(++tokens_) + R"(",)" + fields +
            "}");
        return WaitReply(index);
    }
    // The data of a final reply, parsed from its "info" text.
    static JsonValue Info(const JsonValue& reply) {
        EXPECT_EQ(reply.Find("complete"), nullptr);
        std::optional<JsonValue> info = testsupport::ParseJson(reply.String("info"));
        EXPECT_TRUE(info.has_value()) << reply.String("info");
        return info.value_or(JsonValue());
    }
    static std::vector<JsonValue> Files(const JsonValue& info, const std::string& id) {
        const JsonValue* record = info.Find(id);
        const JsonValue* files = record != nullptr ? record->Find("files") : nullptr;
        EXPECT_NE(files, nullptr) << id;
        return files != nullptr ? files->items : std::vector<JsonValue>();
    }
    static std::vector<std::string> Errors(const JsonValue& info, const std::string& id) {
        std::vector<std::string> out;
        const JsonValue* record = info.Find(id);
        const JsonValue* errors = record != nullptr ? record->Find("errors") : nullptr;
        if (errors != nullptr)
            for (const JsonValue& error : errors->items)
                out.push_back(error.String("code") + ":" + error.String("description"));
        return out;
    }
    static std::string InfoOf(const JsonValue& record, const std::string& key) {
        const JsonValue* info = record.Find("info");
        return info != nullptr ? info->String(key) : "<no info>";
    }

    testsupport::TempDir data_{"files_query_"};
    const std::string dirA_ = data_.path() + "/f";
    const std::string dirB_ = data_.path() + "/f2";
    int tokens_ = 0;
};

TEST_F(ActionsFilesQueryTest, OnePathAnswersItsRecordWithTheStorageIdAtTopLevel) {
    const JsonValue reply = Query(R"("id":"jrA","storageId":7,"where":)" + PathIs("=", "a.txt"));
    EXPECT_EQ(reply.String("m"), "filesByQueryResult");
    EXPECT_EQ(reply.Integer("storageId"), 7);
    EXPECT_EQ(reply.Find("error"), nullptr);
    const JsonValue info = Info(reply);
    EXPECT_EQ(info.Find("storageId"), nullptr);
    const std::vector<JsonValue> files = Files(info, "jrA");
    ASSERT_EQ(files.size(), 1u);
    const JsonValue& record = files[0];
    EXPECT_EQ(record.String("path"), "a.txt");
    ASSERT_NE(record.Find("otime"), nullptr);
    EXPECT_EQ(record.Find("otime")->kind, JsonValue::Kind::kString);
    EXPECT_FALSE(record.String("otime").empty());
    EXPECT_EQ(record.String("otime").find_first_not_of("0123456789"), std::string::npos) << record.String("otime");
    ASSERT_NE(record.Find("info"), nullptr);
    EXPECT_TRUE(record.Find("info")->IsObject());
    EXPECT_EQ(record.Integer("existsOnDisk"), 1);
    EXPECT_EQ(record.Integer("isParentAvailable"), 1);
    EXPECT_TRUE(Errors(info, "jrA").empty());
}

TEST_F(ActionsFilesQueryTest, RefusalsAndQueriesThatAreNotValid) {
    struct Case {
        const char* what;
        std::string fields;
        const char* type;
        const char* error;
        bool storageId;
    };
    const Case cases[] = {
        {"empty where", R"("id":"jrA","storageId":7,"where":{})", "action", "Bad request", false},
        {"where not a dictionary", R"("id":"jrA","where":[1])", "action", "Bad request", false},
        {"no where", R"("id":"jrA")", "action", "Bad request", false},
        {"empty id", R"("id":"","where":)" + std::string(kFiles), "action", "Invalid job run id", false},
        {"id list with a number", R"("id":["jrA",1],"where":)" + std::string(kFiles), "action", "Invalid job run id",
         false},
        {"unknown operator",
         R"("id":"jrA","storageId":7,"where":{"operator":"~~","operands":{"column":"path","value":"a"}})",
         "filesByQueryResult", "Invalid file query", true},
        {"path comparison without a value",
         R"("id":"jrA","storageId":7,"where":{"operator":"=","operands":{"column":"path"}})", "filesByQueryResult",
         "Invalid file query", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const JsonValue reply = Query(c.fields);
        EXPECT_EQ(reply.String("m"), c.type);
        EXPECT_EQ(reply.String("error"), c.error);
        EXPECT_EQ(reply.Find("error_code"), nullptr);
        EXPECT_EQ(reply.Find("info"), nullptr);
        EXPECT_EQ(reply.Find("complete"), nullptr);
        if (c.storageId)
            EXPECT_EQ(reply.Integer("storageId"), 7);
        else
            EXPECT_EQ(reply.Find("storageId"), nullptr);
    }
}

TEST_F(ActionsFilesQueryTest, IdsAreProcessedInOrderWithTheirOwnErrors) {
    // No id: the empty result.
    EXPECT_EQ(Query(R"("id":[],"where":)" + std::string(kFiles)).String("info"), "{}");

    // The offset applies anew to each folder.
    JsonValue info = Info(Query(R"("id":["jrA","jrB"],"offset":5,"where":)" + std::string(kFiles)));
    EXPECT_EQ(Files(info, "jrA").size(), 2u);  // a.txt, f1..f6: 7 files
    EXPECT_EQ(Files(info, "jrB").size(), 2u);  // b1..b7
    EXPECT_TRUE(Errors(info, "jrA").empty());

    // The limit counts over all folders; an exhausted one reads as a stop.
    info = Info(Query(R"("id":["jrA","jrB"],"limit":3,"where":)" + std::string(kFiles)));
    EXPECT_EQ(Files(info, "jrA").size(), 3u);
    EXPECT_TRUE(Files(info, "jrB").empty());
    EXPECT_EQ(Errors(info, "jrB"), std::vector<std::string>{"SE_NO_ERROR:Cancelled"});

    info = Info(Query(R"("id":["jrA","gone"],"limit":0,"where":)" + std::string(kFiles)));
    EXPECT_TRUE(Files(info, "jrA").empty());
    EXPECT_EQ(Errors(info, "jrA"), std::vector<std::string>{"SE_NO_ERROR:Cancelled"});
    EXPECT_TRUE(Files(info, "gone").empty());
    EXPECT_EQ(Errors(info, "gone"), std::vector<std::string>{"SE_NO_ERROR:Can't find a transfer with provided job id"});
}

TEST_F(ActionsFilesQueryTest, APatternThatWouldBacktrackIsAnsweredWithinTheRegexLimit) {
    const std::string name(60, 'a');
    Write(dirA_ + "/" + name, "z");
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return jobRuns_["jrA"]->GetFilesController()->FindEntryByName(name) != nullptr;
    }));
    std::string pattern;
    for (int i = 0; i < 20; ++i) pattern += "%a";
    pattern += "%b";
    const JsonValue reply =
        Query(R"("id":"jrA","where":{"operator":"LIKE","operands":{"column":"path","value":")" + pattern + R"("}})");
    EXPECT_EQ(reply.String("m"), "filesByQueryResult");
    EXPECT_EQ(reply.Find("error"), nullptr);
    EXPECT_TRUE(Files(Info(reply), "jrA").empty());
}

TEST_F(ActionsFilesQueryTest, APathOnlyOnDiskOrIgnoredIsReportedFromTheDisk) {
    // Thumbs.db of jrB is on disk but ignored by the default ignore list.
    const std::string thumbs = dirB_ + "/Thumbs.db";
    struct Case {
        const char* what;
        std::string where;
        const char* key;
        const char* expected;  // prefix
        bool exact;
    };
    const Case cases[] = {
        {"= checks the disk", PathIs("=", "Thumbs.db"), "unknown", "State on disk: mtime = ", false},
        {"!= never does", PathIs("!=", "Thumbs.db"), nullptr, nullptr, false},
        {"ignored, asked with cantSyncNow",
         R"({"operator":"LIKE","getInfo":"cantSyncNow","operands":{"column":"path","value":"Thumbs.db"}})",
         "cantSyncNow", "Ignored by IgnoreList", true},
        {"ignored and looked up on disk",
         R"({"operator":"=","getInfo":"cantSyncNow","operands":{"column":"path","value":"Thumbs.db"}})", "cantSyncNow",
         "Ignored by IgnoreList|State on disk: mtime = ", false},
        {"absolute path of the folder", PathIs("=", thumbs), "unknown", "State on disk: mtime = ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<JsonValue> files = Files(Info(Query(R"("id":"jrB","where":)" + c.where)), "jrB");
        if (c.key == nullptr) {
            // The folder's files, none from the disk.
            EXPECT_EQ(files.size(), 7u);
            for (const JsonValue& record : files) {
                EXPECT_NE(record.String("path"), "Thumbs.db");
                EXPECT_EQ(InfoOf(record, "unknown"), "");
            }
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        const std::string path = c.what == std::string("absolute path of the folder") ? thumbs : "Thumbs.db";
        EXPECT_EQ(files[0].String("path"), path);
        const std::string text = InfoOf(files[0], c.key);
        if (c.exact)
            EXPECT_EQ(text, c.expected);
        else
            EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        if (!c.exact) {
            EXPECT_NE(text.find(", size = 6"), std::string::npos) << text;
        }
    }
}

TEST_F(ActionsFilesQueryTest, TheDiskIsAskedForEachFolderAndOnlyInsideIt) {
    // jrA's path is a prefix of jrB's: jrB's file is not inside jrA.
    JsonValue info = Info(Query(R"("id":"jrA","where":)" + PathIs("=", dirB_ + "/Thumbs.db")));
    EXPECT_TRUE(Files(info, "jrA").empty());

    // The same relative path in two folders: each folder's own disk state.
    info = Info(Query(R"("id":["jrA","jrB"],"where":)" + PathIs("=", "Thumbs.db")));
    EXPECT_TRUE(Files(info, "jrA").empty());
    const std::vector<JsonValue> inB = Files(info, "jrB");
    ASSERT_EQ(inB.size(), 1u);
    EXPECT_EQ(InfoOf(inB[0], "unknown").rfind("State on disk: mtime = ", 0), 0u) << InfoOf(inB[0], "unknown");

    // And in the other order, jrA does not take over jrB's lookup.
    info = Info(Query(R"("id":["jrB","jrA"],"where":)" + PathIs("=", "Thumbs.db")));
    EXPECT_EQ(Files(info, "jrB").size(), 1u);
    EXPECT_TRUE(Files(info, "jrA").empty());
}

TEST_F(ActionsFilesQueryTest, CriticalAndThrottlingErrorsAreListedAndAThrottledFolderIsNotLookedUpOnDisk) {
    Locked([&] {
        FolderState* state = jobRuns_["jrB"]->GetFolderState();
        state->AddError(std::make_shared<TransferCriticalError>(kErrorScopeJobs, SE_OPERATION_DENIED, "denied here"));
        state->ReportCloudThrottling();
        return true;
    });
    const JsonValue info = Info(Query(R"("id":"jrB","where":)" + PathIs("=", "Thumbs.db")));
    const std::vector<std::string> errors = Errors(info, "jrB");
    ASSERT_EQ(errors.size(), 2u);
    // In description order.
    EXPECT_EQ(errors[0].rfind("SE_FS_CLOUD_AGENT_BEING_THROTTLED:Current number of requests", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "SE_OPERATION_DENIED:denied here");
    const std::vector<JsonValue> files = Files(info, "jrB");
    ASSERT_EQ(files.size(), 1u);
    const std::string text = InfoOf(files[0], "unknown");
    EXPECT_EQ(text.rfind("State on disk: unknown. Cannot read file state as the Agent is being throttled", 0), 0u)
        << text;
    EXPECT_EQ(text.find("mtime"), std::string::npos) << text;
}

TEST_F(ActionsFilesQueryTest, ReasonsOfAnInfoGroupAreJoinedWithTheDiskState) {
    const std::shared_ptr<SyncFilesController> fc = Locked([&] { return jobRuns_["jrA"]->GetFilesController(); });
    Locked([&] {
        fc->IgnoreModifiedFile(fc->FindEntryByName("a.txt"), true);
        fc->IgnoreModifiedFile(fc->FindEntryByName("f6.txt"), true);
        return true;
    });
    // Deleted here, as a user's deletion ends: the file gone from the disk and
    // the entry a deletion record.
    Locked([&] {
        std::filesystem::remove(dirA_ + "/f6.txt");
        fc->FindEntryByName("f6.txt")->MarkDeletedLocally(*fc->GetShareContext());
        return true;
    });
    auto where = [](const std::string& path, const std::string& group) {
        return R"({"operator":"AND","operands":[)" + PathIs("=", path) + R"(,{"operator":"=","getInfo":")" + group +
               R"(","operands":{"column":"ignoredModified","value":1}}]})";
    };
    struct Case {
        const char* what;
        std::string path;
        std::string group;
        std::string prefix;
        bool exact;
    };
    const Case cases[] = {
        {"on disk: the disk state follows", "a.txt", "inQueue", "File was changed|State on disk: mtime = ", false},
        {"gone, queue group: no disk state", "f6.txt", "inQueue", "File was changed", true},
        {"gone, another group: the lookup's error", "f6.txt", "why", "File was changed|State on disk: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<JsonValue> files =
            Files(Info(Query(R"("id":"jrA","where":)" + where(c.path, c.group))), "jrA");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].String("path"), c.path);
        EXPECT_EQ(files[0].Integer("ignoredModified"), 1);
        const std::string text = InfoOf(files[0], c.group);
        if (c.exact)
            EXPECT_EQ(text, c.prefix);
        else
            EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        // Only a deleted entry says whether the archive holds it.
        EXPECT_EQ(files[0].Find("isInArchive") != nullptr, c.path == "f6.txt");
    }
}

TEST_F(ActionsFilesQueryTest, AFolderStillLoadingIsReportedAndTheNextIdIsProcessed) {
    const std::string dirC = data_.path() + "/loading";
    Write(dirC + "/c.txt", "c");
    const size_t index = Sent().size();
    // Added and asked in one turn of the core lock: its files cannot have
    // been loaded yet.
    Locked([&] {
        std::string error;
        EXPECT_EQ(core_->AddFolder(dirC, GenerateSyncSecret(), false, true, &error), SE_NO_ERROR) << error;
        for (BaseTransfer* folder : core_->GetFolders())
            if (folder->GetPath() == dirC) jobRuns_["jrC"] = folder;
        EXPECT_EQ(jobRuns_.count("jrC"), 1u);
        handler_->OnAction(actionstest::RequestFromJson(
            R"({"m":"action","action":"getFilesByQuery","token":"load","id":["jrC","jrA"],"where":)" +
            std::string(kFiles) + "}"));
        return true;
    });
    const JsonValue info = Info(WaitReply(index));
    EXPECT_TRUE(Files(info, "jrC").empty());
    EXPECT_EQ(Errors(info, "jrC"), std::vector<std::string>{"SE_NO_ERROR:Files not loaded"});
    EXPECT_EQ(Files(info, "jrA").size(), 7u);
}

TEST_F(ActionsFilesQueryTest, ACancelledQuerySendsNothing) {
    const size_t index = Sent().size();
    std::string cancel;
    Locked([&] {
        handler_->OnAction(actionstest::RequestFromJson(
            R"({"m":"action","action":"getFilesByQuery","token":"gone","id":["jrA","jrB"],"where":)" +
            std::string(kFiles) + "}"));
        cancel = BencToJson(handler_->OnActionCancel(actionstest::RequestFromJson(R"({"token":"gone"})")));
        return true;
    });
    EXPECT_EQ(cancel, R"({"m":"action_cancel","token":"gone"})");
    ASSERT_TRUE(WaitUnregistered("gone"));
    // A later query is answered; nothing came for the cancelled one.
    const JsonValue after = Query(R"("id":"jrA","where":)" + PathIs("=", "a.txt"));
    EXPECT_EQ(after.String("token"), "t1");
    EXPECT_EQ(Sent().size(), index + 1);
}

}  // namespace actions_files_query_test
