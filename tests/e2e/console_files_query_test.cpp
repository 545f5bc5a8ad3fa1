// The console's folder actions answered by the agent as a process: a files
// query finds a file of a folder its policy made, by the job's id, and the
// file policy action refuses that folder, which keeps its files itself.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

using testsupport::JsonValue;

using ConsoleFilesQueryTest = ConsolePolicyAgentTest;

TEST_F(ConsoleFilesQueryTest, AQueryByJobIdFindsTheFolderFile) {
    const std::string secret = NewSecret();
    const std::string path = Dir("F1");
    std::filesystem::create_directories(path);
    std::ofstream(path + "/a.txt") << "alpha";
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    console_->Send(FoldersPolicy(2, {SyncJob(1, secret, path, "F1")}));
    ASSERT_TRUE(WaitApplied(2)) << Context();
    ASSERT_EQ(StatusOf(2), 2) << Context();
    const std::string id = JobId(secret);

    // Asked again until the folder has indexed the file.
    std::vector<JsonValue> files;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int n = 0; files.empty() && std::chrono::steady_clock::now() < deadline; ++n) {
        const std::string token = "q" + std::to_string(n);
        const size_t from = FrameCount();
        console_->Send(R"({"m":"action","action":"getFilesByQuery","token":")" + token + R"(","storageId":7,"id":)" +
                       JsonString(id) + R"(,"where":{"operator":"=","operands":{"column":"path","value":"a.txt"}}})");
        const std::optional<JsonValue> reply = WaitReply("filesByQueryResult", token, from);
        ASSERT_TRUE(reply.has_value()) << Context();
        EXPECT_EQ(reply->Integer("storageId"), 7);
        const std::optional<JsonValue> info = testsupport::ParseJson(reply->String("info"));
        ASSERT_TRUE(info.has_value()) << reply->String("info");
        const JsonValue* folder = info->Find(id);
        ASSERT_NE(folder, nullptr) << reply->String("info");
        if (const JsonValue* list = folder->Find("files")) files = list->items;
        // Before the tree holds the file, its record comes from the disk alone, without an owner time.
        if (files.size() == 1 && files[0].String("otime").empty()) files.clear();
        if (files.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(files.size(), 1u) << Context();
    EXPECT_EQ(files[0].String("path"), "a.txt");
    EXPECT_FALSE(files[0].String("otime").empty());

    const size_t from = FrameCount();
    console_->Send(R"({"m":"action","action":"filePolicyAction","token":"fp","folderId":)" + JsonString(id) +
                   R"(,"command":"pin","items":["a.txt"]})");
    const std::optional<JsonValue> refused = WaitReply("action", "fp", from);
    ASSERT_TRUE(refused.has_value()) << Context();
    EXPECT_EQ(refused->String("error"), "Unsupported job type");
}

}  // namespace
}  // namespace e2e
