// The warning and error commands: the folder or job a request names, the
// warnings of each with their ids, ignoring one, a job's location, the
// locked-files recheck, the core's errors before and after it has loaded,
// the invalidated-files commands on a writable folder, and every command
// refused while the core shuts down.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/MessageThreadFixture.h"
#include "core/state/SettingsFile.h"
#include "core/status/TransferErrorKinds.h"
#include "errors/SyncErrors.h"
#include "gui/JsApiFoldersFixture.h"
#include "gui/webui/BaseJSApi.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"

namespace {

using namespace jsapitest;

// Adds to the folders fixture a way to raise a known warning on a folder or job, and a call that
// returns the reply as text. Comparing whole replies as text also catches keys that should not be
// there.
class JsApiWarningsTest : public JsApiFoldersFixture {
protected:
    // A warning the transfer raises for cloud throttling, just now: the
    // state's recheck keeps it. Its id.
    uint64_t AddThrottledWarning(BaseTransfer* transfer) {
        // The warning is raised and its id read under one hold of the lock. Tests pass that id
        // back as text in "warning_id".
        return Locked([&] {
            auto warning = std::make_shared<TransferWarningBeingThrottled>();
            warning->Touch();
            transfer->GetFolderState()->AddError(warning);
            return warning->id;
        });
    }
    std::string Json(const char* name, const BencodedDict& request) { return BencToJson(Call(name, request)); }
};

// Folders and jobs are looked up separately, and "isfolder" picks which; left out, it means
// folders. An id of the other kind is therefore not found, and neither is 0, an empty id, a word
// or an empty request.
TEST_F(JsApiWarningsTest, TheRequestNamesAFolderOrWithIsFolderFalseAJob) {
    BaseTransfer* folder = AddFolder("folder", {});
    const std::string dir = root_.path() + "/job";
    std::filesystem::create_directories(dir);
    BaseTransfer* job = AddJob(TransferJob::kSlaveJob, dir, 5);
    ASSERT_TRUE(folder && job);
    // The job gets a warning and the folder none, so the number of warnings tells which of them
    // answered: 1 for the job, 0 for the folder.
    const uint64_t jobWarning = AddThrottledWarning(job);
    const std::string jobId = Id(job);
    const std::string folderId = Id(folder);
    const struct {
        std::vector<std::pair<const char*, std::string>> request;
        size_t warnings;  // of the transfer found; SIZE_MAX: none found
    } cases[] = {
        {{{"isfolder", "false"}, {"id", jobId}}, 1},
        {{{"isfolder", "0"}, {"id", jobId}}, 1},
        // Without "isfolder" the id is looked for among the folders.
        {{{"id", jobId}}, SIZE_MAX},
        {{{"isfolder", "true"}, {"id", jobId}}, SIZE_MAX},
        {{{"id", folderId}}, 0},
        {{{"isfolder", "1"}, {"id", folderId}}, 0},
        {{{"isfolder", "false"}, {"id", folderId}}, SIZE_MAX},
        {{{"id", "0"}}, SIZE_MAX},
        {{{"id", ""}}, SIZE_MAX},
        {{{"id", "x"}}, SIZE_MAX},
        {{}, SIZE_MAX},
    };
    for (const auto& c : cases) {
        const BencodedDict reply = Call("getwarnings", Request(c.request));
        SCOPED_TRACE(BencToJson(Request(c.request)));
        // SIZE_MAX stands for "no transfer found". It cannot be mixed up with 0, which is a
        // transfer that was found and has no warnings.
        if (c.warnings == SIZE_MAX) {
            EXPECT_EQ(BencToJson(reply), R"({"error":"can't find transfer by id","status":500})");
            continue;
        }
        EXPECT_EQ(reply.GetInt64("status"), 200);
        const BencodedList* value = ListIn(reply, "value");
        ASSERT_NE(value, nullptr) << BencToJson(reply);
        ASSERT_EQ(value->GetCount(), c.warnings) << BencToJson(reply);
        if (c.warnings == 1) {
            EXPECT_EQ(value->GetDict(0)->GetInt64("warning_type"), TransferWarningBeingThrottled::kWarningType);
        }
    }
    // Asking for a single warning follows the same lookup, so a job's warning also needs
    // "isfolder" set to false here.
    const std::string info =
        Json("getwarninginfo", Request({{"isfolder", "false"}, {"id", jobId}, {"warning_id", std::to_string(jobWarning)}}));
    EXPECT_NE(info.find("\"warning_type\":29"), std::string::npos) << info;
    EXPECT_NE(info.find("\"status\":200"), std::string::npos) << info;
}

// A request with several faults gets one error, for the first check that fails: the folder, then
// "warning_id" being present, then its being a number, then "maxSize", and last the search for the
// warning. Id 77 with no warning id thus complains about the transfer. Warning 1 with a bad
// "maxSize" complains about the size, although no warning was raised.
TEST_F(JsApiWarningsTest, WarningInfoReadsItsParametersInOrderAndNamesAMissingWarning) {
    BaseTransfer* folder = AddFolder("info", {});
    ASSERT_NE(folder, nullptr);
    const std::string id = Id(folder);
    const struct {
        std::vector<std::pair<const char*, std::string>> request;
        const char* reply;
    } cases[] = {
        {{{"id", id}, {"warning_id", "4242"}},
         R"({"error":"no warning with specified id","status":500,"value":{"error":1000000000022}})"},
        {{{"id", id}}, R"({"error":"warning id is not specified","status":500})"},
        {{{"id", id}, {"warning_id", "x"}}, R"({"error":"'warning_id' parameter value is invalid","status":500})"},
        // The warning id is read before the size limit.
        {{{"id", id}, {"warning_id", "x"}, {"maxSize", "x"}},
         R"({"error":"'warning_id' parameter value is invalid","status":500})"},
        {{{"id", id}, {"warning_id", "1"}, {"maxSize", "-x"}}, R"({"error":"'maxSize' parameter value is invalid","status":500})"},
        // The folder comes first.
        {{{"id", "77"}}, R"({"error":"can't find transfer by id","status":500})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(BencToJson(Request(c.request)));
        EXPECT_EQ(Json("getwarninginfo", Request(c.request)), c.reply);
    }
    // The list command reads "maxSize" too and refuses a bad one even though this folder has no
    // warnings to cut short.
    EXPECT_EQ(Json("getwarnings", Request({{"id", id}, {"maxSize", "big"}})),
              R"({"error":"'maxSize' parameter value is invalid","status":500})");
}

// Ignoring hides a warning and does not delete it. The visible list goes from 1 to 0 while the
// full list, asked for with "all", stays at 1.
TEST_F(JsApiWarningsTest, AnIgnoredWarningLeavesTheVisibleListButNotTheFullOne) {
    BaseTransfer* folder = AddFolder("ignore", {});
    ASSERT_NE(folder, nullptr);
    const uint64_t warning = AddThrottledWarning(folder);
    const std::string id = Id(folder);
    // A reply without a list gives SIZE_MAX, so a refused request cannot pass for an empty list.
    auto count = [&](const char* all) {
        const BencodedDict reply = Call("getwarnings", Request({{"id", id}, {"all", all}}));
        const BencodedList* value = ListIn(reply, "value");
        return value != nullptr ? value->GetCount() : SIZE_MAX;
    };
    EXPECT_EQ(count("false"), 1u);
    EXPECT_EQ(Json("ignorewarning", Request({{"id", id}, {"warning_id", std::to_string(warning)}})), R"({"status":200})");
    EXPECT_EQ(count("false"), 0u);
    EXPECT_EQ(count("true"), 1u);
    // The folder list shows only the visible ones.
    const BencodedDict record = FolderRecord(folder);
    ASSERT_NE(ListIn(record, "warnings"), nullptr);
    EXPECT_EQ(ListIn(record, "warnings")->GetCount(), 0u);
    // An id that names no warning changes nothing and is no error.
    EXPECT_EQ(Json("ignorewarning", Request({{"id", id}, {"warning_id", "999999"}})), R"({"status":200})");
    // Leaving the id out is an error, unlike an id that matches nothing.
    EXPECT_EQ(Json("ignorewarning", Request({{"id", id}})), R"({"error":"warning id is not specified","status":500})");
}

// The search covers jobs alone, so a folder's id is as unknown as 0. Text that is no number gets
// the same "can't find job" answer, not an error of its own as in the files list.
TEST_F(JsApiWarningsTest, JobLocationRefusesCloudPathsAndUnknownJobs) {
    const std::string dir = root_.path() + "/located";
    std::filesystem::create_directories(dir);
    BaseTransfer* local = AddJob(TransferJob::kScriptOnlyJob, dir, 11);
    // No directory is made for this job. Its location is not on this machine, and the command must
    // refuse it by its path.
    BaseTransfer* cloud = AddJob(TransferJob::kScriptOnlyJob, "cloud:/bucket/reports", 12);
    BaseTransfer* folder = AddFolder("notajob", {});
    ASSERT_TRUE(local && cloud && folder);
    const struct {
        std::string id;
        const char* reply;
    } cases[] = {
        {Id(local), R"({"status":200})"},
        {Id(cloud), R"({"error":"can't open cloud path","status":500})"},
        {Id(folder), R"({"error":"can't find job by id","status":500})"},
        {"0", R"({"error":"can't find job by id","status":500})"},
        {"x", R"({"error":"can't find job by id","status":500})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(Json("openjoblocation", Request({{"id", c.id}})), c.reply);
    }
}

// This command needs no "isfolder": the same request finds a folder or a job by its id. An empty
// id is answered like 0, and a well-formed number that nobody has gets the same error.
TEST_F(JsApiWarningsTest, LockedFilesRecheckFindsFoldersAndJobsButNotIdZero) {
    BaseTransfer* folder = AddFolder("locked", {{"a.txt", "a"}});
    const std::string dir = root_.path() + "/lockedjob";
    std::filesystem::create_directories(dir);
    BaseTransfer* job = AddJob(TransferJob::kSlaveJob, dir, 13);
    ASSERT_TRUE(folder && job);
    for (const std::string& id : {Id(folder), Id(job)})
        EXPECT_EQ(Json("rechecklockedfiles", Request({{"id", id}})), R"({"status":200})") << id;
    for (const char* id : {"0", "", "123456789"})
        EXPECT_EQ(Json("rechecklockedfiles", Request({{"id", id}})), R"({"error":"can't find transfer by id","status":500})")
            << id;
}

TEST_F(JsApiWarningsTest, CoreErrorsListTheCoreStateAndPerformanceWarningsStartEmpty) {
    Locked([&] {
        // The code, the text, the kind and the final 3 are looked for again in the reply, the last
        // one under "priority".
        core_->GetCoreState().AddError(BaseError::kError, SE_FS_NO_PERMISSIONS, "no way in", 0, 3);
        return 0;
    });
    // The core state takes the error on the core thread.
    BencodedDict reply;
    EXPECT_TRUE(WaitWhileCoreTicks([&] {
        // The reply is kept outside the lambda, so the checks after the wait read the very reply
        // that ended it.
        reply = Call("getcoreerrors");
        return BencToJson(reply).find("no way in") != std::string::npos;
    }));
    EXPECT_EQ(reply.GetInt64("status"), 200) << BencToJson(reply);
    const BencodedList* errors = ListIn(reply, "value");
    ASSERT_NE(errors, nullptr);
    bool found = false;
    for (size_t i = 0; i < errors->GetCount(); ++i) {
        const BencodedDict& error = *errors->GetDict(i);
        // The core may report other errors as well, so the one added here is picked out by its
        // code, and found records that it was met at all.
        if (error.GetInt64("error") != SE_FS_NO_PERMISSIONS) continue;
        found = true;
        EXPECT_EQ(error.GetInt64("type"), BaseError::kError);
        EXPECT_EQ(error.GetString("message"), "no way in");
        EXPECT_EQ(error.GetInt64("priority"), 3);
        EXPECT_NE(error.Get("time"), nullptr);
    }
    EXPECT_TRUE(found) << BencToJson(reply);
    // With no warnings the list is still written, as an empty one.
    EXPECT_EQ(Json("getperformancewarnings", BencodedDict()), R"({"status":200,"value":[]})");
}

// A writable folder has no invalidated files to act on, so the requests fail, each at its own
// step. A missing warning id is reported before the path is judged, and a "start_idx" that is no
// number ends in the general serialization error.
TEST_F(JsApiWarningsTest, InvalidatedFilesCommandsRefuseAWritableFolder) {
    BaseTransfer* folder = AddFolder("writable", {{"a.txt", "a"}});
    ASSERT_NE(folder, nullptr);
    const std::string id = Id(folder);
    const struct {
        const char* name;
        std::vector<std::pair<const char*, std::string>> request;
        const char* reply;
    } cases[] = {
        {"ignoreinvalidatedfiles", {{"id", id}, {"warning_id", "1"}, {"path", "a.txt"}},
         R"({"error":"failed to ignore path. invalid parameters","status":500})"},
        {"ignoreinvalidatedfiles", {{"id", id}, {"path", "a.txt"}}, R"({"error":"warning id is not specified","status":500})"},
        {"getinvalidatedfileswarningtree", {{"id", id}, {"warning_id", "5"}, {"start_idx", "x"}},
         R"({"error":"serialization failed","status":500,"value":{"error":1000000000022}})"},
        {"fixinvalidatedfiles", {{"id", id}, {"path", ""}},
         R"({"error":"path doesn't contain invalidated files","status":500})"},
        {"fixinvalidatedfiles", {{"id", "0"}}, R"({"error":"can't find transfer by id","status":500})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Json(c.name, Request(c.request)), c.reply);
    }
    // This comes after the table because those rows are answered with the controller in place.
    Locked([&] {
        folder->DropFilesController();
        return 0;
    });
    // The same request got the path error in the table. Now the controller is named instead, so
    // its presence is checked before the path.
    EXPECT_EQ(Json("fixinvalidatedfiles", Request({{"id", id}, {"path", ""}})),
              R"({"error":"no files controller","status":500})");
}

// No core is created here and the requests are empty. Getting the shutdown error from all of them
// shows that the flag is tested before any parameter is read or the core is needed.
TEST(JsApiWarningsFrameTest, EveryCommandRefusesWhileShuttingDown) {
    auto api = std::make_shared<BaseJSApi>();
    api->SetShuttingDown();
    for (const char* name :
         {"getfileslist", "getsyncjobs", "getwarnings", "getwarninginfo", "ignorewarning", "openjoblocation",
          "rechecklockedfiles", "getcoreerrors", "getperformancewarnings", "getinvalidatedfileswarningtree",
          "fixinvalidatedfiles", "ignoreinvalidatedfiles"}) {
        BencodedDict reply;
        api->Call(name, BencodedDict(), reply, SyncApiActionSource::WebUI);
        EXPECT_EQ(BencToJson(reply), R"({"error":"Rezo is shutting down","status":500})") << name;
    }
}

// A core object that exists but has not loaded its state.
class JsApiUnloadedCoreTest : public MessageThreadFixture {
protected:
    // The old storage path is saved first, then the temporary one is set, and the core object is
    // created last so that it finds the new path in place.
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        SyncManager::Create();
    }
    // Undoes SetUp in reverse. The core goes while the path still points at the temporary
    // directory, and then the old path returns for the tests that follow. The directory object
    // itself is a member and lives on until the fixture is destroyed.
    void TearDown() override {
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    testsupport::TempDir storage_{"jsapi-unloaded-"};
    std::string previousStorage_;
    std::shared_ptr<BaseJSApi> api_ = std::make_shared<BaseJSApi>();
};

// Two kinds of answer are expected before loading. Commands about errors refuse, since there is no
// state to report, while the folder and job lists succeed with nothing in them, so a page that
// polls them gets its usual shape with status 200.
TEST_F(JsApiUnloadedCoreTest, BeforeLoadingErrorsAreRefusedAndNoFolderIsListed) {
    const struct {
        const char* name;
        const char* reply;
    } cases[] = {
        {"getcoreerrors", R"({"error":"Core is not initialized yet","status":500})"},
        {"getperformancewarnings", R"({"error":"Core is not initialized yet","status":500})"},
        {"getsyncfolders", R"({"folders":[],"status":200})"},
        {"getsyncjobs", R"({"status":200,"value":{"jobs":[]}})"},
    };
    for (const auto& c : cases) {
        BencodedDict reply;
        api_->Call(c.name, BencodedDict(), reply, SyncApiActionSource::WebUI);
        EXPECT_EQ(BencToJson(reply), c.reply) << c.name;
    }
}

}  // namespace
