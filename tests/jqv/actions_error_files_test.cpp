// "getFilesFromError" and "exportFilesFromError" on warnings of a real
// folder of a real core: the listing's limit and count, the refusals in
// their order, the upload URLs accepted, the one reply of an export whose
// files list the real feedback manager uploads to a server on loopback, a
// cancelled export, and the CSV form of files lists.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ActionsFixture.h"
#include "AskedUploads.h"
#include "core/status/FolderState.h"
#include "core/status/TransferErrorKinds.h"
#include "core/status/TransferWarningFiles.h"
#include "core/files/controller/SyncFilesController.h"
#include "crypto/SyncSecret.h"
#include "fs/SyncFileEntry.h"
#include "feedback/FeedbackManager.h"
#include "jqv/FeedbackUploads.h"
#include "jqv/actions/ErrorFilesList.h"
#include "support/HttpTestServer.h"
#include "support/ZipReader.h"
#include "util/bencode/JsonSerializer.h"
#include "util/path/PathVector.h"

namespace actions_error_files_test {

using actionstest::ActionsFixture;
using testsupport::JsonValue;

class ActionsErrorFilesTest : public ActionsFixture {
protected:
    void SetUp() override {
        Feedback::Install(uploads_);
        ActionsFixture::SetUp();
        std::filesystem::create_directories(dir_);
        // The file of the conflict warnings: found by the folder's first scan.
        std::ofstream(dir_ + "/b.txt") << "b";
        folder_ = Locked([&]() -> BaseTransfer* {
            std::string error;
            EXPECT_EQ(core_->AddFolder(dir_, GenerateSyncSecret(), false, true, &error), SE_NO_ERROR) << error;
            for (BaseTransfer* folder : core_->GetFolders())
                if (folder->GetPath() == dir_) return jobRuns_["jr"] = folder;
            return nullptr;
        });
        ASSERT_NE(folder_, nullptr);
        ASSERT_TRUE(WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            return folder_->GetFilesController() != nullptr && folder_->GetFolderState() != nullptr;
        }));
    }
    void TearDown() override {
        ActionsFixture::TearDown();
        Feedback::Install(nullptr);
    }

    // A warning of the kind listing the paths; its id.
    template <class Warning>
    uint64_t AddWarning(const std::vector<std::string>& paths) {
        return Locked([&] {
            folder_->GetFolderState()->SetEntriesLimit(1000);
            auto warning = std::make_shared<Warning>();
            warning->limit = 1000;
            for (const std::string& path : paths) warning->AddFile(PathVectorT<std::string>(path, '/'), ErrorInfo());
            folder_->GetFolderState()->AddError(warning);
            return warning->id;
        });
    }
    uint64_t AddThrottled() {
        return Locked([&] {
            auto warning = std::make_shared<TransferWarningBeingThrottled>();
            // Throttled just now: the folder's recheck keeps it.
            warning->Touch();
            folder_->GetFolderState()->AddError(warning);
            return warning->id;
        });
    }

    JsonValue Request(const std::string& action, const std::string& fields) {
        const size_t index = Sent().size();
        Act(R"({"m":"action","action":")" + action + R"(","token":"t)" + std::to_string(++tokens_) + R"(")" +
            (fields.empty() ? "" : "," + fields) + "}");
        return WaitReply(index);
    }
    std::string Token() const { return "t" + std::to_string(tokens_); }

    // The entries of an uploaded archive.
    std::vector<testsupport::ZipEntry> Entries(const std::string& archive) {
        const std::string path = scratch_.path() + "/upload.zip";
        std::ofstream(path, std::ios::binary).write(archive.data(), static_cast<std::streamsize>(archive.size()));
        return testsupport::ReadZip(path);
    }

    std::shared_ptr<actionstest::AskedUploads> uploads_ = std::make_shared<actionstest::AskedUploads>();
    testsupport::TempDir scratch_{"error_files_"};
    std::string dir_ = scratch_.path() + "/folder";
    BaseTransfer* folder_ = nullptr;
    int tokens_ = 0;
};

std::vector<std::string> Names(size_t count) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i) paths.push_back("d/f" + std::to_string(1000 + i) + ".txt");
    return paths;
}

TEST_F(ActionsErrorFilesTest, TheListingGivesAtMostMaxSizeFilesAndTheFullCount) {
    const uint64_t id = AddWarning<TransferWarningErrorReadFile>(Names(150));
    const std::string errorId = R"("errorId":)" + std::to_string(id);
    struct Row {
        std::string maxSize;
        size_t listed;
    };
    for (const Row& row : std::vector<Row>{{"", 100}, {R"(,"maxSize":0)", 150}, {R"(,"maxSize":3)", 3}}) {
        SCOPED_TRACE(row.maxSize);
        const JsonValue reply = Request("getFilesFromError", R"("id":"jr",)" + errorId + row.maxSize);
        EXPECT_EQ(reply.Find("complete"), nullptr);
        EXPECT_EQ(reply.Find("error"), nullptr);
        const std::optional<JsonValue> info = testsupport::ParseJson(reply.String("info"));
        ASSERT_TRUE(info.has_value()) << reply.String("info");
        EXPECT_EQ(info->Integer("size"), 150);
        EXPECT_EQ(info->String("path"), dir_);
        const JsonValue* files = info->Find("files");
        ASSERT_NE(files, nullptr);
        ASSERT_EQ(files->items.size(), row.listed);
        EXPECT_EQ(files->items[0].String("path"), "d/f1000.txt");
        EXPECT_EQ(files->items[0].String("name"), "f1000.txt");
    }
}

TEST_F(ActionsErrorFilesTest, BothActionsRefuseWhatHasNoFilesListWithOneFinalError) {
    // A conflict lasts while its file is in the folder under another name on
    // disk: the folder's own recheck drops it otherwise.
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        SyncFileEntry* entry = folder_->GetFilesController()->FindEntry(PathVectorT<std::string>("b.txt", '/'));
        if (entry == nullptr) return false;
        entry->SetNameOnDisk("b (1).txt");
        return true;
    }));
    const std::string read = std::to_string(AddWarning<TransferWarningErrorReadFile>({"a.txt"}));
    const std::string conflict = std::to_string(AddWarning<TransferWarningConflict>({"b.txt"}));
    const std::string throttled = std::to_string(AddThrottled());
    struct Row {
        std::string fields;
        std::string error;
    };
    const std::vector<Row> rows = {
        {R"("id":"nope","errorId":)" + read, "Can't find a transfer with provided job id"},
        {R"("id":"jr","errorId":12345)", "Can't find an error with provided id"},
        {R"("id":"jr","errorId":)" + conflict, "Unsupported error type"},
        {R"("id":"jr","errorId":)" + throttled, "Unsupported error type"},
    };
    for (const char* action : {"getFilesFromError", "exportFilesFromError"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(action) + " " + row.fields);
            const size_t before = Sent().size();
            const JsonValue reply = Request(action, R"("server":"https://up.test/x",)" + row.fields);
            EXPECT_EQ(reply.String("error"), row.error);
            EXPECT_EQ(reply.Find("error_code"), nullptr);
            EXPECT_EQ(reply.Find("complete"), nullptr);
            EXPECT_EQ(Sent().size(), before + 1);
        }
    }
    EXPECT_TRUE(uploads_->Uploads().empty());
}

TEST_F(ActionsErrorFilesTest, TheExportTakesOnlyHttpsOrPlainHttpToTheManagementHost) {
    const std::string fields = R"("id":"jr","errorId":)" + std::to_string(AddWarning<TransferWarningErrorReadFile>({"a.txt"}));
    struct Row {
        std::string server;
        std::string error;
        std::string sentTo;
    };
    const std::vector<Row> rows = {
        // Tested first: an unknown folder does not hide it.
        {"", "Target server URL cannot be empty", ""},
        {"ftp://console.test/up", "Upload server URL must be http or https", ""},
        {"not a url", "Upload server URL must be http or https", ""},
        {"http://elsewhere.test/up", "Upload server URL must be https for a host other than the management server",
         ""},
        {"http://{MANAGEMENT_HOST}/up/{MANAGEMENT_HOST}", "", "http://console.test/up/{MANAGEMENT_HOST}"},
        {"https://elsewhere.test:9443/up", "", "https://elsewhere.test:9443/up"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.server);
        const size_t before = uploads_->Uploads().size();
        const std::string id = row.sentTo.empty() ? R"("id":"nope","errorId":1)" : fields;
        const JsonValue reply = Request("exportFilesFromError", R"("server":")" + row.server + R"(",)" + id);
        EXPECT_EQ(reply.String("error"), row.error);
        if (row.sentTo.empty()) continue;
        ASSERT_TRUE(testsupport::WaitUntil([&] { return uploads_->Uploads().size() == before + 1; }));
        EXPECT_EQ(uploads_->Uploads().back().server, row.sentTo);
    }
}

TEST_F(ActionsErrorFilesTest, AnExportAnswersOnceAndUploadsFilesCsvWithItsToken) {
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::Ok(""); });
    auto manager = std::make_shared<FeedbackManager>(core_);
    Feedback::Install(std::make_shared<actionstest::AskedUploads>(manager));
    // Plain http is taken to the management server's host only.
    serverAddress_ = "127.0.0.1:8444";
    const uint64_t id = AddWarning<TransferWarningErrorWriteFile>({"d/n1.txt", "d/n2.txt"});
    const size_t before = Sent().size();
    const JsonValue reply = Request("exportFilesFromError", R"("server":")" + server.Url("/files") +
                                                                R"(","id":"jr","errorId":)" + std::to_string(id));
    EXPECT_EQ(reply.String("info"), "Files list is serialized. Sending...");
    EXPECT_EQ(reply.Find("complete"), nullptr);
    EXPECT_EQ(reply.String("token"), Token());
    ASSERT_TRUE(WaitUnregistered(Token()));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Received().size() == 1; }));
    EXPECT_EQ(Sent().size(), before + 1);
    const HttpTestServer::Request upload = server.Received().front();
    const std::string target = upload.head.substr(0, upload.head.find("\r\n"));
    EXPECT_EQ(target.rfind("POST /files?v=", 0), 0u) << target;
    EXPECT_NE(target.find("&token=" + Token() + "&"), std::string::npos) << target;
    EXPECT_NE(target.find("&file_name=files.csv."), std::string::npos) << target;
    const std::vector<testsupport::ZipEntry> entries = Entries(upload.body);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "files.csv");
    EXPECT_EQ(entries[0].content, "name,path\nn1.txt,d/n1.txt\nn2.txt,d/n2.txt");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Locked([&] { return manager->Count() == 0; }); }));
    // The token is free once the upload has it.
    EXPECT_NE(Cancel(Token()).find("Not Found"), std::string::npos);
    Feedback::Install(nullptr);
    Locked([&] {
        manager.reset();
        return true;
    });
}

TEST_F(ActionsErrorFilesTest, AnExportCancelledWhileQueuedSendsNothingMoreAndUploadsNothing) {
    const uint64_t id = AddWarning<TransferWarningErrorWriteFile>({"a.txt"});
    // The service pool is held busy until the cancel went in.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    core_->GetDiskIO()->RunAsync(DiskIO::kServicePoolId, [released] { released.wait(); }, [] {});
    const size_t before = Sent().size();
    Act(R"({"m":"action","action":"exportFilesFromError","token":"cx","server":"https://up.test/x","id":"jr","errorId":)" +
        std::to_string(id) + "}");
    EXPECT_EQ(Cancel("cx").find("error"), std::string::npos);
    release.set_value();
    ASSERT_TRUE(WaitUnregistered("cx"));
    // A job after it on the same pool has completed: the export would have.
    std::promise<void> after;
    core_->GetDiskIO()->RunAsync(DiskIO::kServicePoolId, [] {}, [&after] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(Sent().size(), before);
    EXPECT_TRUE(uploads_->Uploads().empty());
}

TEST(ErrorFilesCsv, CellsAreQuotedAsRfc4180Asks) {
    struct Row {
        std::string text;
        std::string cell;
    };
    const std::vector<Row> rows = {
        {"plain.txt", "plain.txt"},
        {"", ""},
        {"a,b.txt", "\"a,b.txt\""},
        {"say \"hi\".txt", "\"say \"\"hi\"\".txt\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {"\"", "\"\"\"\""},
    };
    for (const Row& row : rows) EXPECT_EQ(QuoteCsvCell(row.text), row.cell) << row.text;
}

TEST(ErrorFilesCsv, EveryCellKeepsItsPlaceAndTheHeaderComesFromTheFirstRecord) {
    struct Row {
        const char* what;
        std::string files;
        std::string csv;
    };
    const std::vector<Row> rows = {
        {"two files", R"([{"path":"d/n1","name":"n1"},{"path":"d/n2","name":"n2"}])", "name,path\nn1,d/n1\nn2,d/n2"},
        {"an empty first cell", R"([{"name":"","path":"d/p"}])", "name,path\n,d/p"},
        {"an empty middle cell", R"([{"a":"x","b":"","c":"y"}])", "a,b,c\nx,,y"},
        {"quoted cells", R"([{"name":"a,b","path":"say \"x\""}])", "name,path\n\"a,b\",\"say \"\"x\"\"\""},
        {"numbers and booleans", R"([{"n":-7,"t":true,"f":false}])", "f,n,t\nfalse,-7,true"},
        {"bare paths", R"(["a.txt","",  "b,c"])", "path\na.txt\n\"b,c\""},
        {"nothing", "[]", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const BencEntity files = BencJson::FromJson(row.files);
        ASSERT_EQ(files.GetType(), BENC_LIST);
        const ByteVector csv = FilesListToCsv(static_cast<const BencodedList&>(files));
        EXPECT_EQ(std::string(csv.begin(), csv.end()), row.csv);
    }
}

}  // namespace actions_error_files_test
