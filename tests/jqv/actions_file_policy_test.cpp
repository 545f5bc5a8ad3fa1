// "filePolicyAction" on a real file-policy folder of a real core: the
// refusals in their order, the classification of the items with its one
// reply, the commands applied afterwards, and a long item list that gives
// the core thread back while an entry it listed goes away.
//
// The folder is on demand; this build has no on-demand volume, so the test
// installs one that does nothing (the strategies only tell it of events).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ActionsFixture.h"
#include "core/ControllerTestRelease.h"
#include "core/base/RunContext.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/MountedTestVolume.h"
#include "core/files/strategy/FuseVolume.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "util/bencode/JsonSerializer.h"
#include "util/path/PathVector.h"

namespace actions_file_policy_test {

using actionstest::ActionsFixture;
using testsupport::JsonValue;

using testsupport::MountedTestVolume;

std::shared_ptr<BencodedDict> Policy() {
    BencEntity value = BencJson::FromJson(
        R"({"pinning":[],"hydration":[],"exclusion":["excluded.txt"],"sizeLimit":{"type":"absolute","value":1073741824}})");
    EXPECT_EQ(value.GetType(), BENC_DICT);
    return std::make_shared<BencodedDict>(static_cast<const BencodedDict&>(value));
}

class ActionsFilePolicyTest : public ActionsFixture {
protected:
    void SetUp() override {
        FuseVolume::SetMaker([](SyncFilesController*, const std::string& path, std::weak_ptr<ErrorHandler>) {
            return std::make_shared<MountedTestVolume>(path);
        });
        ActionsFixture::SetUp();
        Write(policyDir_ + "/a.txt", "alpha");
        Write(policyDir_ + "/d/b.txt", "beta");
        Write(policyDir_ + "/c.txt", "gamma");
        Write(policyDir_ + "/ign.txt", "x");
        Write(plainDir_ + "/p.txt", "plain");
        policy_ = AddPolicyFolder("policy", policyDir_);
        ASSERT_NE(policy_, nullptr);
        ASSERT_TRUE(Loaded(policy_, {"a.txt", "d/b.txt", "c.txt", "ign.txt"}));
        plain_ = Locked([&]() -> BaseTransfer* {
            std::string error;
            EXPECT_EQ(core_->AddFolder(plainDir_, GenerateSyncSecret(), false, true, &error), SE_NO_ERROR) << error;
            return jobRuns_["plain"] = Find(plainDir_);
        });
        ASSERT_NE(plain_, nullptr);
        ASSERT_TRUE(Loaded(plain_, {"p.txt"}));
    }
    void TearDown() override {
        ActionsFixture::TearDown();
        FuseVolume::SetMaker({});
    }

    static void Write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }
    BaseTransfer* Find(const std::string& dir) {
        for (BaseTransfer* folder : core_->GetFolders())
            if (folder->GetPath() == dir) return folder;
        return nullptr;
    }
    // Core lock held. Each folder mounts apart: one on another's volume is refused.
    BaseTransfer* AddPolicyFolderLocked(const std::string& id, const std::string& dir, const std::string& mount) {
        AddTransferParams params;
        params.path = dir;
        params.secret = GenerateSyncSecret();
        params.selectiveSync = true;
        params.filePolicy = Policy();
        params.secondPath = mount;
        params.force = true;
        ErrorInfo error;
        // An on-demand folder: its files live behind the volume.
        TransferSettings& settings = *core_->GetRunContext()->settings;
        settings.Set<bool>(tsid::system_native_placeholders, true);
        BaseTransfer* transfer = core_->AddTransfer(params, error, nullptr, nullptr);
        settings.Set<bool>(tsid::system_native_placeholders, false);
        EXPECT_NE(transfer, nullptr) << error.ToString();
        if (transfer != nullptr) jobRuns_[id] = transfer;
        return transfer;
    }
    BaseTransfer* AddPolicyFolder(const std::string& id, const std::string& dir) {
        return Locked([&] { return AddPolicyFolderLocked(id, dir, mount_.path()); });
    }
    bool Loaded(BaseTransfer* transfer, const std::vector<std::string>& paths) {
        const bool loaded = WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
            if (!fc || !fc->IsReady() || !fc->IsIdle() || fc->IsInitialScanPending()) return false;
            for (const std::string& path : paths)
                if (fc->FindEntryByName(path) == nullptr) return false;
            return true;
        });
        if (!loaded) {
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
            std::string state = fc ? std::string(typeid(*fc->GetStrategy()).name()) : "no fc";
            if (fc) {
                state += " ready=" + std::to_string(fc->IsReady()) + " idle=" + std::to_string(fc->IsIdle()) +
                         " scan=" + std::to_string(fc->IsInitialScanPending()) + " " + fc->GetJobCountsText();
                for (const std::string& path : paths)
                    state += " " + path + "=" + std::to_string(fc->FindEntryByName(path) != nullptr);
            }
            ADD_FAILURE() << state;
        }
        return loaded;
    }
    SyncFileEntry* Entry(const std::string& path) { return policy_->GetFilesController()->FindEntryByName(path); }

    JsonValue Act(const std::string& fields) {
        const size_t index = Sent().size();
        ActionsFixture::Act(R"({"m":"action","action":"filePolicyAction","token":"t)" + std::to_string(++tokens_) +
                            R"(",)" + fields + "}");
        return WaitReply(index);
    }
    // The classification the reply's "info" carries, as JSON text.
    std::string Classified(const std::string& fields) {
        const JsonValue reply = Act(fields);
        EXPECT_EQ(reply.String("m"), "action");
        EXPECT_EQ(reply.Find("error"), nullptr) << reply.String("error");
        EXPECT_EQ(reply.Find("complete"), nullptr);
        return reply.String("info");
    }

    testsupport::TempDir data_{"file_policy_action_"};
    testsupport::TempDir mount_{"file_policy_mount_"};
    testsupport::TempDir secondMount_{"file_policy_mount2_"};
    const std::string policyDir_ = data_.path() + "/policy";
    const std::string plainDir_ = data_.path() + "/plain";
    BaseTransfer* policy_ = nullptr;
    BaseTransfer* plain_ = nullptr;
    int tokens_ = 0;
};

TEST_F(ActionsFilePolicyTest, RefusalsComeInTheirOrder) {
    ASSERT_TRUE(Locked([&] { return policy_->GetFilesController()->GetStrategy()->IsGatewayCache(); }))
        << Locked([&] { return std::string(typeid(*policy_->GetFilesController()->GetStrategy()).name()); });
    struct Case {
        const char* what;
        std::string fields;
        const char* error;
    };
    const Case cases[] = {
        {"unknown folder", R"("folderId":"nope","command":"pin","items":["a.txt"])", "Job not found"},
        {"ordinary folder", R"("folderId":"plain","command":"pin","items":["p.txt"])", "Unsupported job type"},
        {"ordinary folder before the command", R"("folderId":"plain","command":"Pin")", "Unsupported job type"},
        {"command in another case", R"("folderId":"policy","command":"Pin","items":["a.txt"])", "Unknown command"},
        {"command not a text", R"("folderId":"policy","command":0,"items":["a.txt"])", "Unknown command"},
        {"command before the items", R"("folderId":"policy","command":"keep")", "Unknown command"},
        {"empty items", R"("folderId":"policy","command":"pin","items":[])", "No items"},
        {"items as a dictionary", R"("folderId":"policy","command":"pin","items":{"a.txt":1})", "No items"},
        {"no items", R"("folderId":"policy","command":"hydrate")", "No items"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const JsonValue reply = Act(c.fields);
        EXPECT_EQ(reply.String("m"), "action");
        EXPECT_EQ(reply.String("error"), c.error);
        EXPECT_EQ(reply.Find("error_code"), nullptr);
        EXPECT_EQ(reply.Find("complete"), nullptr);
    }
    // Not an action job: a cancellation finds nothing.
    EXPECT_EQ(Cancel("t1"), R"({"error":"Not Found","m":"action_cancel","token":"t1"})");
}

TEST_F(ActionsFilePolicyTest, AFolderStillLoadingIsRefusedBeforeTheCommandIsRead) {
    const std::string dir = data_.path() + "/loading";
    Write(dir + "/x.txt", "x");
    const size_t index = Sent().size();
    Locked([&] {
        EXPECT_NE(AddPolicyFolderLocked("loading", dir, secondMount_.path()), nullptr);
        handler_->OnAction(actionstest::RequestFromJson(
            R"({"m":"action","action":"filePolicyAction","token":"l","folderId":"loading","command":"Pin"})"));
        return true;
    });
    EXPECT_EQ(WaitReply(index).String("error"), "Files not loaded");
}

TEST_F(ActionsFilePolicyTest, ItemsAreClassifiedOnceThenTheCommandIsApplied) {
    // A backslash finds "d/b.txt"; a repeated item is counted (and applied)
    // twice; an empty item and a number need nothing.
    EXPECT_EQ(
        Classified(R"("folderId":"policy","command":"pin","items":["d\\b.txt","a.txt","a.txt","missing.txt","",5])"),
        R"({"inCorrectStateCount":2,"notFound":["missing.txt"],"willBeProcessedCount":3})");
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return Entry("a.txt")->IsAlwaysSelectedForDownload(false) &&
               Entry("d/b.txt")->IsAlwaysSelectedForDownload(false);
    }));
    EXPECT_EQ(Sent().size(), 1u);

    // Everything already in the requested state: counts only.
    EXPECT_EQ(Classified(R"("folderId":"policy","command":"pin","items":["a.txt","d/b.txt"])"),
              R"({"inCorrectStateCount":2,"willBeProcessedCount":0})");
    // A file on disk is hydrated already; a folder always needs it.
    EXPECT_EQ(Classified(R"("folderId":"policy","command":"hydrate","items":["a.txt","d"])"),
              R"({"inCorrectStateCount":1,"willBeProcessedCount":1})");

    // Dehydrating removes the local content.
    EXPECT_EQ(Classified(R"("folderId":"policy","command":"dehydrate","items":["c.txt"])"),
              R"({"willBeProcessedCount":1})");
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return !Entry("c.txt")->ExistsOnDisk(false);
    }));
    EXPECT_FALSE(std::filesystem::exists(policyDir_ + "/c.txt"));
}

TEST_F(ActionsFilePolicyTest, DeletedAndIgnoredEntriesAreListed) {
    // A deletion another agent made, as the merge applies it: the file goes
    // too, or a scan of the folder finds it and indexes it again.
    std::filesystem::remove(policyDir_ + "/c.txt");
    Locked([&] {
        const std::shared_ptr<SyncFilesController> fc = policy_->GetFilesController();
        Entry("c.txt")->MarkDeletedLocally(*fc->GetShareContext());
        return true;
    });
    // As the folder's ignore rules mark an entry.
    Locked([&] {
        policy_->GetFilesController()->SetEntryIgnored(Entry("ign.txt"), true);
        return true;
    });
    EXPECT_EQ(Classified(R"("folderId":"policy","command":"pin","items":["c.txt","ign.txt"])"),
              R"({"deleted":["c.txt"],"ignored":["ign.txt"],"willBeProcessedCount":0})");
    EXPECT_EQ(Classified(R"("folderId":"policy","command":"hydrate","items":["c.txt"])"),
              R"({"deleted":["c.txt"],"willBeProcessedCount":0})");
    // Nothing to remove of a deleted entry.
    EXPECT_EQ(Classified(R"("folderId":"policy","command":"dehydrate","items":["c.txt","ign.txt"])"),
              R"({"ignored":["ign.txt"],"inCorrectStateCount":1,"willBeProcessedCount":0})");
}

TEST_F(ActionsFilePolicyTest, ALongListAnswersOnceAndFindsItsEntriesAgain) {
    // 20,000 items: the classification alone spans three runs of the job.
    std::string items;
    for (int i = 0; i < 20000; ++i) items += std::string(i == 0 ? "" : ",") + (i % 2 == 0 ? "\"c.txt\"" : "\"a.txt\"");
    // Between the classification and the applying (core thread, as the reply
    // goes out), one listed entry leaves the tree and the other is replaced
    // by a new entry at its path, as a merge would replace it.
    const std::shared_ptr<SyncFilesController> fc = Locked([&] { return policy_->GetFilesController(); });
    bool changed = false;
    onSend_ = [&](const BencodedDict& reply) {
        if (reply.GetStringCopy("token") != "long") return;
        SyncFileEntry* gone = fc->FindEntryByName("c.txt");
        SyncFileEntry* replaced = fc->FindEntryByName("a.txt");
        if (gone == nullptr || replaced == nullptr) return;
        const ShareContext& ctx = *fc->GetShareContextShared();
        fc->RemoveEntryFromTree(gone);
        fc->RemoveEntryFromTree(replaced);
        // Takes whatever room the removed ones left.
        for (const char* name : {"spare1.txt", "spare2.txt", "a.txt"}) {
            SyncFileEntry fresh(ctx, PathVectorT<std::string>(name, '/'), FT_FILE);
            fresh.SetSelected(true);
            fresh.SetExists(true, 0, ctx);
            fc->InsertEntry(fresh);
        }
        changed = true;
    };
    const size_t index = Sent().size();
    ActionsFixture::Act(R"({"m":"action","action":"filePolicyAction","token":"long","folderId":"policy",)"
                        R"("command":"pin","items":[)" +
                        items + "]}");
    EXPECT_EQ(WaitReply(index).String("info"), R"({"willBeProcessedCount":20000})");
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        SyncFileEntry* entry = fc->FindEntryByName("a.txt");
        return fc->IsIdle() && entry != nullptr && entry->IsAlwaysSelectedForDownload(false);
    }));
    Locked([&] {
        onSend_ = nullptr;
        EXPECT_TRUE(changed);
        EXPECT_EQ(fc->FindEntryByName("c.txt"), nullptr);
        EXPECT_FALSE(fc->FindEntryByName("spare1.txt")->IsAlwaysSelectedForDownload(false));
        EXPECT_FALSE(fc->FindEntryByName("spare2.txt")->IsAlwaysSelectedForDownload(false));
        return true;
    });
    EXPECT_EQ(Sent().size(), index + 1);
}

}  // namespace actions_file_policy_test
