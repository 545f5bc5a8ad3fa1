// APIv1 preferences against the real core: what set_prefs writes and what
// get_prefs reads back, the checks that keep a call with one bad value from
// changing anything, read-only values, the wait for new rate limits, and
// one folder's or job's preferences.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/SyncApi.h"
#include "api/SyncApiPrefs.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/status/FolderState.h"
#include "core/discovery/KnownHosts.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/SyncSecret.h"
#include "jqv/BandwidthScheduler.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "net/NetGlobals.h"
#include "support/TestFolderKey.h"
#include "core/transfer/SlaveTransferJob.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

BencodedDict MakeParams(const Params& values) {
    BencodedDict params;
    for (const auto& [key, value] : values) params.InsertCString(key.c_str(), value.c_str());
    return params;
}

// The global settings the tests change, restored after each.
constexpr const char* kTouchedGlobals[] = {"bind_port",  "upnp",    "max_dl_rate", "max_ul_rate",
                                           "language",   "pex",     "log_ttl",     "sync_max_time_diff",
                                           "send_statistics"};

class SyncApiPrefsTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        for (const char* name : kTouchedGlobals) saved_[name] = FormatSettingValue(FindSettingId(name));
        BandwidthScheduling::Install();
        SlaveTransferJob::RegisterKind();
        AllowSettingsSave();
        auto config = std::make_shared<SyncConfig>();
        SyncConfig::SharedFolder entry;
        entry.dir = dir_;
        entry.secret = secret_;
        entry.search_lan = false;
        entry.use_sync_trash = false;
        config->shared_folders.push_back(entry);
        StartCore(config);
        ASSERT_EQ(Locked([&] { return core_->GetFolders().size(); }), 1u);
        folder_ = Locked([&] { return core_->GetFolders().front(); });
        folderId_ = std::to_string(Locked([&] { return folder_->GetKey(); }));
    }
    void TearDown() override {
        StopCore();
        BandwidthScheduling::Uninstall();
        for (const auto& [name, value] : saved_) {
            SetSettingReadOnlyByName(name.c_str(), false);
            SetSettingFromText(FindSettingId(name.c_str()), value.c_str());
        }
        CoreFoldersFixture::TearDown();
    }

    struct Reply {
        SyncApi::Error code = -1;
        std::string text;
        BencEntity json;
        int64_t Int(const char* key) const {
            const BencEntity* v = static_cast<const BencodedDict&>(json).Get(key);
            return v ? v->GetInt64(-999) : -999;
        }
        std::string Text(const char* key) const {
            const BencEntity* v = static_cast<const BencodedDict&>(json).Get(key);
            return v && v->GetType() == BENC_STRING ? v->GetString() : "<none>";
        }
        bool Has(const char* key) const { return static_cast<const BencodedDict&>(json).Get(key) != nullptr; }
    };

    // One call as the request entry makes it: on the core thread (here the
    // core lock), resumed once per loop cycle until it has finished.
    Reply Call(const std::string& method, const Params& values) {
        Reply reply;
        const BencodedDict params = MakeParams(values);
        CoUtil::Scheduler everyStep{0, 0};
        std::optional<CoTask::EagerTask> task;
        {
            CoreLockGuard lock;
            task.emplace(SyncApi::Dispatch(method, params, reply.text, reply.code, everyStep));
        }
        EXPECT_TRUE(testsupport::WaitUntil([&] {
            CoreLockGuard lock;
            return task->Finished() || !task->ResumeInnermost();
        }));
        if (reply.code == SyncApi::kOk) reply.json = BencJson::FromJson(reply.text);
        return reply;
    }

    TransferSettings& AgentLayer() { return *core_->GetCoreSettings(); }

    BaseTransfer* AddJob(const std::string& dir, uint8_t seed) {
        std::filesystem::create_directories(dir);
        BaseTransfer::MCInfo info;
        info.jid = 5;
        info.jrid = 6;
        JobCreationParams params;
        params.runContext = core_->GetRunContext();
        params.jobType = TransferJob::kSlaveJob;
        params.folderKey = testsupport::TestFolderKey(seed, testsupport::CountingPeer(seed));
        params.path = dir;
        params.mcInfo = &info;
        CoreLockGuard lock;
        TransferJob* job = TransferJob::Create(params);
        EXPECT_NE(job, nullptr);
        if (job != nullptr) core_->AddLoadedJob(job);
        return job;
    }

    std::map<std::string, std::string> saved_;
    testsupport::TempDir data_{"sync_api_prefs_data_"};
    const std::string dir_ = data_.path() + "/folder";
    const Secrets::String secret_ = GenerateSyncSecret();
    BaseTransfer* folder_ = nullptr;
    std::string folderId_;
};

TEST(SyncApiLanguage, CodesAndIds) {
    EXPECT_EQ(SyncApi::LanguageCodeToId("de"), 25956);
    EXPECT_EQ(SyncApi::LanguageCodeToId("de.UTF-8"), 25956);
    EXPECT_EQ(SyncApi::LanguageCodeToId(""), -1);
    EXPECT_EQ(SyncApi::LanguageCodeToId(".UTF-8"), -1);
    EXPECT_EQ(SyncApi::LanguageIdToIso(25956), "de");
    EXPECT_EQ(SyncApi::LanguageIdToIso(0), "en");
    EXPECT_EQ(SyncApi::LanguageIdToIso(-1), "");
    EXPECT_EQ(SyncApi::LanguageIdToIso(SyncApi::LanguageCodeToId("pt_BR")), "pt_B");
}

TEST_F(SyncApiPrefsTest, ValuesSetAreReadBack) {
    const Reply before = Call("get_prefs", {});
    ASSERT_EQ(before.code, SyncApi::kOk);
    for (const char* key : {"device_name", "listening_port", "use_upnp", "download_limit", "upload_limit", "lang",
                            "lang_iso", "last_policy_id", "sync_max_time_diff", "send_statistics"})
        EXPECT_TRUE(before.Has(key)) << key;
    // Only in the writing list.
    EXPECT_FALSE(before.Has("pex"));
    EXPECT_FALSE(before.Has("files_default_path"));

    // A limit, then 0 for none.
    EXPECT_EQ(Call("set_prefs", {{"download_limit", "100"}}).Int("download_limit"), 100);
    EXPECT_EQ(BandwidthScheduler::Get()->GetGlobalDownloadLimit(BandwidthScheduler::kUser), 100);
    const Reply none = Call("set_prefs", {{"download_limit", "0"}});
    EXPECT_EQ(none.code, SyncApi::kOk);
    EXPECT_EQ(none.Int("download_limit"), 0);
    EXPECT_EQ(BandwidthScheduler::Get()->GetGlobalDownloadLimit(BandwidthScheduler::kUser),
              BandwidthScheduler::kNoLimit);
    EXPECT_EQ(Call("get_prefs", {}).Int("download_limit"), 0);

    // The configured port changes; the reply shows the port in use.
    const Reply port = Call("set_prefs", {{"listening_port", "23456"}});
    EXPECT_EQ(port.code, SyncApi::kOk);
    EXPECT_EQ(g_coreSettings.bind_port, 23456);
    EXPECT_EQ(port.Int("listening_port"), before.Int("listening_port"));

    struct Lang {
        const char* given;
        int64_t id;
        const char* iso;
    };
    for (const Lang& c : {Lang{"de", 25956, "de"}, Lang{"-1", -1, ""}, Lang{"de.UTF-8", 25956, "de"},
                          Lang{"0", 0, "en"}}) {
        SCOPED_TRACE(c.given);
        const Reply lang = Call("set_prefs", {{"lang", c.given}});
        EXPECT_EQ(lang.Int("lang"), c.id);
        EXPECT_EQ(lang.Text("lang_iso"), c.iso);
    }

    // A writing-list setting, and a number in another base stored as meant.
    const bool pex = g_coreSettings.pex != 0;
    EXPECT_EQ(Call("set_prefs", {{"pex", pex ? "0" : "1"}}).code, SyncApi::kOk);
    EXPECT_EQ(g_coreSettings.pex != 0, !pex);
    EXPECT_EQ(Call("set_prefs", {{"sync_max_time_diff", "0x300"}}).Text("sync_max_time_diff"), "768");
    EXPECT_EQ(Call("set_prefs", {{"send_statistics", "2"}}).Int("send_statistics"), 1);

    // An empty text is skipped.
    EXPECT_EQ(Call("set_prefs", {{"download_limit", ""}, {"device_name", ""}}).code, SyncApi::kOk);
    EXPECT_EQ(Call("get_prefs", {}).Text("device_name"), before.Text("device_name"));
}

TEST_F(SyncApiPrefsTest, OneBadValueLeavesTheWholeCallUnapplied) {
    const Reply before = Call("get_prefs", {});
    const int32_t bindPort = g_coreSettings.bind_port;
    const bool lazy = Locked([&] { return AgentLayer().Get<bool>(tsid::lazy_indexing); });
    const bool pex = g_coreSettings.pex != 0;
    const Params good = {{"device_name", "renamed"}, {"download_limit", "50"}, {"pex", pex ? "0" : "1"},
                         {"lazy_indexing", lazy ? "0" : "1"}};
    const Params bad[] = {
        {{"listening_port", "abc"}},     {{"listening_port", "80"}},          {{"listening_port", "70000"}},
        {{"download_limit", "abc"}},     {{"download_limit", "-5"}},          {{"upload_limit", "5000000000"}},
        {{"use_upnp", "yes"}},           {{"lang", "english"}},               {{"lang", "-2"}},
        {{"pex", "maybe"}},              {{"sync_max_time_diff", "12abc"}},   {{"lazy_indexing", "perhaps"}},
        {{"log_ttl", ""}},
    };
    for (const Params& junk : bad) {
        SCOPED_TRACE(junk.front().first + "=" + junk.front().second);
        Params call = junk;
        for (const auto& value : good)
            if (value.first != junk.front().first) call.push_back(value);
        const Reply reply = Call("set_prefs", call);
        EXPECT_EQ(reply.code, SyncApi::kInvalidParameter);
        EXPECT_EQ(Call("get_prefs", {}).text, before.text);
        EXPECT_EQ(g_coreSettings.bind_port, bindPort);
        EXPECT_EQ(Locked([&] { return AgentLayer().Get<bool>(tsid::lazy_indexing); }), lazy);
        EXPECT_EQ(g_coreSettings.pex != 0, pex);
    }
    // A parameter given twice is no one value.
    BencodedDict twice;
    BencodedList& ports = twice.InsertList("listening_port");
    ports.AppendString("30000", 5);
    ports.AppendString("30001", 5);
    std::string text;
    SyncApi::Error code = -1;
    {
        CoreLockGuard lock;
        CoTask::EagerTask task = SyncApi::Dispatch("set_prefs", twice, text, code, CoUtil::Scheduler::GetDefault());
        EXPECT_TRUE(task.Finished());
    }
    EXPECT_EQ(code, SyncApi::kInvalidParameter);
    EXPECT_EQ(g_coreSettings.bind_port, bindPort);
}

TEST_F(SyncApiPrefsTest, ReadOnlyValuesAreRefusedAndWhatTheApiWritesStaysChangeable) {
    CreateDebugOptions();
    const uint32_t savedMask = GetDebugOptions()->GetLogMask();
    GetDebugOptions()->logMask.store(LOG_GENERAL);
    TakeNewLogTexts();

    // As the configuration file marks what it gives.
    const std::string ttl = FormatSettingValue(FindSettingId("log_ttl"));
    SetSettingReadOnlyByName("log_ttl", true);
    const bool pex = g_coreSettings.pex != 0;
    const char* otherPex = pex ? "0" : "1";
    const Reply refused = Call("set_prefs", {{"log_ttl", ttl + "1"}, {"pex", otherPex}});
    EXPECT_EQ(refused.code, SyncApi::kRefused);
    EXPECT_EQ(FormatSettingValue(FindSettingId("log_ttl")), ttl);
    EXPECT_EQ(g_coreSettings.pex != 0, pex);
    EXPECT_TRUE(IsSettingReadOnlyByName("log_ttl"));
    bool logged = false;
    for (const std::string& line : TakeNewLogTexts())
        logged |= line.find("Settings: \"log_ttl\" is RO, has not been changed") != std::string::npos;
    EXPECT_TRUE(logged);
    // The value it holds, sent back unchanged (a client posting its whole
    // get_prefs reply), is no change.
    EXPECT_EQ(Call("set_prefs", {{"log_ttl", ttl}, {"pex", otherPex}}).code, SyncApi::kOk);
    EXPECT_EQ(g_coreSettings.pex != 0, !pex);
    EXPECT_TRUE(IsSettingReadOnlyByName("log_ttl"));
    // What the API writes is never marked.
    EXPECT_FALSE(IsSettingReadOnlyByName("pex"));

    // A folder default: the value changes and stays changeable.
    const bool lazy = Locked([&] { return AgentLayer().Get<bool>(tsid::lazy_indexing); });
    EXPECT_EQ(Call("set_prefs", {{"lazy_indexing", lazy ? "0" : "1"}}).code, SyncApi::kOk);
    Locked([&] {
        EXPECT_EQ(AgentLayer().Get<bool>(tsid::lazy_indexing), !lazy);
        EXPECT_EQ(AgentLayer().GetEffective(tsid::lazy_indexing)->ro, 0);
        EXPECT_TRUE(AgentLayer().Set<bool>(tsid::lazy_indexing, lazy));
        // A read-only one is refused with the layer's line.
        EXPECT_TRUE(AgentLayer().Set<bool>(tsid::ignore_symlinks, false, true));
    });
    EXPECT_EQ(Call("set_prefs", {{"ignore_symlinks", "1"}}).code, SyncApi::kRefused);
    Locked([&] {
        EXPECT_FALSE(AgentLayer().Get<bool>(tsid::ignore_symlinks));
        EXPECT_EQ(AgentLayer().GetEffective(tsid::ignore_symlinks)->ro, 1);
    });
    GetDebugOptions()->logMask.store(savedMask);
}

TEST_F(SyncApiPrefsTest, OtherRequestsAreServedWhileNewLimitsReachThePools) {
    const BencodedDict params = MakeParams({{"upload_limit", "77"}});
    CoUtil::Scheduler everyStep{0, 0};
    std::string reply;
    SyncApi::Error code = -1;
    std::optional<CoTask::EagerTask> task;
    {
        CoreLockGuard lock;
        task.emplace(SyncApi::Dispatch("set_prefs", params, reply, code, everyStep));
    }
    ASSERT_FALSE(task->Finished());
    EXPECT_EQ(reply, "");
    // Applied already; the wait is for the network threads. The core's
    // second tick writes the settings under the core lock.
    Locked([] { EXPECT_EQ(g_coreSettings.max_ul_rate, 77); });
    const Reply other = Call("get_prefs", {});
    EXPECT_EQ(other.code, SyncApi::kOk);
    EXPECT_EQ(other.Int("upload_limit"), 77);
    EXPECT_EQ(Call("get_folder_prefs", {{"id", folderId_}}).code, SyncApi::kOk);

    ASSERT_TRUE(testsupport::WaitUntil([&] {
        CoreLockGuard lock;
        return !task->ResumeInnermost();
    }));
    EXPECT_EQ(code, SyncApi::kOk);
    EXPECT_EQ(Net::GetGlobals().GetUploadLimit(), 77 * 1024);
    const BencEntity json = BencJson::FromJson(reply);
    EXPECT_EQ(static_cast<const BencodedDict&>(json).GetInt("upload_limit", -1), 77);
}

TEST_F(SyncApiPrefsTest, FolderPrefsOrderingsAndJobs) {
    const Params id = {{"id", folderId_}};
    auto with = [&](Params extra) {
        Params all = id;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    const Reply before = Call("get_folder_prefs", id);
    ASSERT_EQ(before.code, SyncApi::kOk);
    for (const char* key : {"use_relay_server", "use_tracker", "search_lan", "use_hosts", "paused", "use_sync_trash",
                            "selective_sync", "is_tss"})
        EXPECT_TRUE(before.Has(key)) << key;
    EXPECT_EQ(before.Int("paused"), 0);
    auto verify = [&] {
        return Locked([&] { return folder_->GetSettings()->Get<bool>(tsid::transfer_job_verify_downloaded_files); });
    };
    const bool verifying = verify();
    const char* otherVerify = verifying ? "0" : "1";

    // A key of the table applied: folder settings by name are not.
    const char* verifyKey = "transfer_job_verify_downloaded_files";
    Reply r = Call("set_folder_prefs", with({{"use_tracker", "0"}, {verifyKey, otherVerify}}));
    EXPECT_EQ(r.code, SyncApi::kOk);
    EXPECT_EQ(r.Int("use_tracker"), 0);
    EXPECT_EQ(verify(), verifying);

    // Nothing of the table applies: the folder settings by name are tried.
    r = Call("set_folder_prefs", with({{"selective_sync", "1"}}));
    EXPECT_EQ(r.text, Call("get_folder_prefs", id).text);
    r = Call("set_folder_prefs", with({{"selective_sync", "1"}, {verifyKey, otherVerify}}));
    EXPECT_EQ(r.code, SyncApi::kOk);
    EXPECT_EQ(verify(), !verifying);
    EXPECT_EQ(r.Int("selective_sync"), 0);

    // Junk anywhere: nothing, the pause included.
    r = Call("set_folder_prefs", with({{"use_tracker", "1"}, {"paused", "1"}, {"use_hosts", "on"}}));
    EXPECT_EQ(r.code, SyncApi::kInvalidParameter);
    EXPECT_EQ(Call("get_folder_prefs", id).Int("use_tracker"), 0);
    EXPECT_EQ(Call("get_folder_prefs", id).Int("paused"), 0);
    r = Call("set_folder_prefs", with({{verifyKey, "perhaps"}}));
    EXPECT_EQ(r.code, SyncApi::kInvalidParameter);
    // A value the folder pins at its creation stays read-only.
    const bool symlinks = Locked([&] { return folder_->GetSettings()->Get<bool>(tsid::ignore_symlinks); });
    r = Call("set_folder_prefs", with({{"ignore_symlinks", symlinks ? "0" : "1"}}));
    EXPECT_EQ(r.code, SyncApi::kRefused);
    EXPECT_EQ(Locked([&] { return folder_->GetSettings()->Get<bool>(tsid::ignore_symlinks); }), symlinks);

    // The table's keys, then the pause with the user's source.
    EXPECT_EQ(before.Int("search_lan"), 0);
    EXPECT_EQ(before.Int("use_sync_trash"), 0);
    r = Call("set_folder_prefs", with({{"paused", "1"},
                                       {"use_tracker", "1"},
                                       {"use_hosts", "1"},
                                       {"search_lan", "1"},
                                       {"use_sync_trash", "1"}}));
    EXPECT_EQ(r.code, SyncApi::kOk);
    EXPECT_EQ(r.Int("use_tracker"), 1);
    EXPECT_EQ(r.Int("use_hosts"), 1);
    EXPECT_EQ(r.Int("search_lan"), 1);
    EXPECT_EQ(r.Int("use_sync_trash"), 1);
    EXPECT_EQ(r.Int("paused"), 1);
    EXPECT_TRUE(Locked([&] { return folder_->GetFolderState()->IsPaused(FolderState::kPauseUser); }));
    EXPECT_EQ(Call("set_folder_prefs", with({{"paused", "0"}})).Int("paused"), 0);

    // A read-only value of the folder is refused; the rest stays as it was.
    Locked([&] { EXPECT_TRUE(folder_->GetSettings()->Set<bool>(tsid::folder_defaults_use_relay, true, true)); });
    r = Call("set_folder_prefs", with({{"use_relay_server", "0"}, {"use_tracker", "0"}}));
    EXPECT_EQ(r.code, SyncApi::kRefused);
    EXPECT_EQ(Call("get_folder_prefs", id).Int("use_tracker"), 1);
    EXPECT_TRUE(Locked([&] { return folder_->GetSettings()->Get<bool>(tsid::folder_defaults_use_relay); }));
    // The value it holds is no change.
    EXPECT_EQ(Call("set_folder_prefs", with({{"use_relay_server", "1"}, {"use_tracker", "0"}})).Int("use_tracker"), 0);

    // Selectors.
    EXPECT_EQ(Call("get_folder_prefs", {}).code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("set_folder_prefs", {{"use_tracker", "0"}}).code, SyncApi::kMissingParameter);
    const std::string unknownId = std::to_string(std::stoull(folderId_) + 1000);
    EXPECT_EQ(Call("get_folder_prefs", {{"id", unknownId}}).code, SyncApi::kInvalidParameter);

    // A job lacks the folder-only keys.
    ASSERT_NE(AddJob(data_.path() + "/job/Reports", 31), nullptr);
    const Reply job = Call("get_folder_prefs", {{"jid", "5"}, {"jrid", "6"}});
    ASSERT_EQ(job.code, SyncApi::kOk);
    EXPECT_TRUE(job.Has("use_tracker"));
    EXPECT_TRUE(job.Has("paused"));
    for (const char* key : {"use_sync_trash", "selective_sync", "is_tss"}) EXPECT_FALSE(job.Has(key)) << key;
}

}  // namespace
