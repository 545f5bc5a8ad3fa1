// The core's agent tags: replacing and merging, who hears of a change, the
// transfers' tag conditions, and the "tags" key of the state file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/base/CoreLock.h"
#include "core/state/CoreStateFile.h"
#include "core/agent/FileSync.h"
#include "query/agent-tags/AgentTags.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "core/state/SettingsFile.h"
#include "util/time/CoreClock.h"

namespace sync_manager_agent_tags_test {

using testsupport::TempDir;

class TagsListener : public SyncCoreListener {
public:
    // Joins the tags into one "name=value;" string per call, so a single comparison covers both
    // how often the listener was told and what it saw. The tests expect ROLE ahead of SITE even
    // where SITE was set first.
    void OnAgentTagsChanged(const AgentTags& tags) override {
        std::string text;
        for (const AgentTag& tag : tags.Tags()) text += tag.name + "=" + tag.value + ";";
        calls.push_back(text);
    }
    std::vector<std::string> calls;
};

class TagsTransfer : public NullTransfer {
public:
    // The vector is borrowed from the fixture and must outlive the transfer. Counts recorded
    // before a Stop therefore stay readable after it.
    explicit TagsTransfer(std::vector<std::string>* seen) : seen_(seen) {}
    void ReevaluatePauseConditions(const AgentTags& tags) override { seen_->push_back(std::to_string(tags.Count())); }

private:
    std::vector<std::string>* seen_;
};

AgentTags MakeTags(const std::vector<AgentTag>& list) {
    AgentTags tags;
    for (const AgentTag& tag : list) tags.SetTag(tag);
    return tags;
}

class SyncManagerAgentTagsTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        CoreStateFile::SetExitHook(&FailOnExit);
        savedWall_ = CoreWallNow.load();
        // With the core's clock pinned, a tag stamped by a merge can be compared with an exact
        // number, 1700000000.
        CoreWallNow = 1700000000;
        Start();
    }
    void TearDown() override {
        Stop();
        CoreStateFile::SetExitHook(nullptr);
        SetStoragePath(previousStorage_);
        CoreWallNow = savedWall_;
        MessageThreadFixture::TearDown();
    }
    static void FailOnExit(int status) { ADD_FAILURE() << "state file read failed: " << status; }

    void Start() {
        SyncManager::Create();
        core_ = SyncManager::syncManager;
        SyncManager::AddListener(CoreListener{&listener_, "Tags"});
        CoreLockGuard lock;
        // Each Start makes a new transfer for the new core object, reporting into the same vector,
        // so a test that restarts must clear the vector itself.
        core_->AddLoadedFolder(new TagsTransfer(&reevaluated_));
    }
    void Stop() {
        {
            // The list is read again on each pass because deactivation changes it, and the lock is
            // released before Destroy.
            CoreLockGuard lock;
            while (!core_->GetTransfers().empty()) core_->DeactivateTransfer(core_->GetTransfers().front(), false);
        }
        SyncManager::RemoveListener(&listener_);
        SyncManager::Destroy();
    }

    testsupport::TempDir storage_{"sm-tags-"};
    std::string previousStorage_;
    int64_t savedWall_ = 0;
    SyncManager* core_ = nullptr;
    TagsListener listener_;
    std::vector<std::string> reevaluated_;
};

TEST_F(SyncManagerAgentTagsTest, AReplaceFromThePolicyReevaluatesButTellsNoListener) {
    const AgentTags tags = MakeTags({{"SITE", "berlin", 5}, {"ROLE", "edge", 6}});
    core_->SetAgentTags(tags, false);
    EXPECT_EQ(core_->GetAgentTags(), tags);
    EXPECT_TRUE(listener_.calls.empty());
    // One entry means one re-evaluation, and its text "2" is the number of tags the transfer was
    // shown.
    EXPECT_EQ(reevaluated_, (std::vector<std::string>{"2"}));

    // Names and values match the current set while the stamps differ (5 against 99, 6 against 0),
    // so equality must ignore the stamps for this to count as no change.
    core_->SetAgentTags(MakeTags({{"SITE", "berlin", 99}, {"ROLE", "edge", 0}}), true);
    EXPECT_TRUE(listener_.calls.empty()) << "equal sets change nothing";
    EXPECT_EQ(reevaluated_.size(), 1u);

    core_->SetAgentTags(MakeTags({{"SITE", "paris", 7}}), true);
    EXPECT_EQ(listener_.calls, (std::vector<std::string>{"SITE=paris;"})) << "a replace drops the other tags";
    EXPECT_EQ(reevaluated_, (std::vector<std::string>{"2", "1"}));
}

TEST_F(SyncManagerAgentTagsTest, AMergeKeepsOtherTagsNotifiesAndReevaluates) {
    core_->SetAgentTags(MakeTags({{"SITE", "berlin", 5}, {"ROLE", "edge", 6}}), false);
    reevaluated_.clear();

    // Without the second argument the call merges: ROLE stays and SITE is overwritten. The
    // incoming stamp 0 is not kept; the core's clock gives 1700000000.
    core_->SetAgentTags(MakeTags({{"SITE", "paris", 0}}));
    EXPECT_EQ(listener_.calls, (std::vector<std::string>{"ROLE=edge;SITE=paris;"}));
    EXPECT_EQ(reevaluated_, (std::vector<std::string>{"2"}));
    EXPECT_EQ(core_->GetAgentTags().GetTag("SITE", 4).modified, 1700000000);

    core_->SetAgentTags(MakeTags({{"ROLE", "edge", 1}, {"SITE", "paris", 1}}));
    EXPECT_EQ(listener_.calls.size(), 1u) << "the same set changes nothing";
}

TEST_F(SyncManagerAgentTagsTest, TagsRoundTripThroughTheStateFile) {
    core_->SetAgentTags(MakeTags({{"SITE", "berlin", 5}, {"ROLE", "", 6}}), false);
    ASSERT_TRUE(core_->SaveState());

    // Reads the file with a separate parser object, so the check does not lean on the core's own
    // loading.
    BencodedDict saved;
    ASSERT_EQ(saved.LoadFile(storage_ / "sync.dat"), 0);
    const BencEntity* list = saved.Get("tags");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetType(), BENC_LIST);
    std::optional<AgentTags> stored = AgentTags::Parse(static_cast<const BencodedList&>(*list));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, core_->GetAgentTags());
    // The comparison above ignores stamps, so the stored one needs its own check.
    EXPECT_EQ(stored->GetTag("SITE", 4).modified, 5);

    Stop();
    // Cleared between Stop and Start, so whatever is recorded afterwards comes from the restore
    // alone.
    listener_.calls.clear();
    reevaluated_.clear();
    Start();
    ASSERT_TRUE(core_->ReadStateFile());
    core_->LoadState();
    EXPECT_EQ(core_->GetAgentTags(), *stored);
    EXPECT_EQ(core_->GetAgentTags().GetTag("ROLE", 4).modified, 6);
    EXPECT_EQ(listener_.calls, (std::vector<std::string>{"ROLE=;SITE=berlin;"})) << "a restore notifies";
}

}  // namespace sync_manager_agent_tags_test
