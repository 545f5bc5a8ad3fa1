// A console folder whose path the local user chooses ("%USERDEFINED%"), on
// the agent as a process: the path is chosen and the folder disconnected
// through the web UI, driven by curl. The disconnect lasts: the policy is
// applied again at once and must offer the job again, not make the folder
// again at the path chosen before.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "e2e/ConsoleAgent.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace e2e {
namespace {

using testsupport::JsonValue;
using testsupport::TestConsole;

// Takes one folder job through its whole cycle: offered by the policy, given a path, made,
// disconnected and offered again. StartWithWebUi must run first, since it sets the port and the
// token that the requests need. Each step is then a web UI action sent by Curl and parsed by
// Action, while Pending and MadeFolder read the two lists that tell an offered job from a made
// folder.
constexpr const char* kUserFolderCurl = "/usr/bin/curl";
constexpr const char* kUserFolderUiUser = "admin";
constexpr const char* kUserFolderUiPassword = "ui-pw";

class ConsoleUserFolderTest : public ConsoleAgentTest {
protected:
    // Prepares everything the agent reads at its start, then starts it and fetches the web UI
    // token. The storage folder has to exist before the password writer runs, and the writer has
    // to finish before the agent starts, so that the first request can already log in.
    void StartWithWebUi() {
        {
            testsupport::HeldLoopbackPort web;
            webPort_ = web.port();
        }
        ASSERT_NE(webPort_, 0);
        const std::string ui = root_ / "ui";
        ::mkdir(ui.c_str(), 0755);
        ASSERT_TRUE(testsupport::WriteFile(ui + "/index.html", "<html></html>"));
        ::mkdir(agent_->Home().c_str(), 0700);
        ::mkdir(agent_->Storage().c_str(), 0700);
        const testsupport::ToolRun writer =
            testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(),
                                 {agent_->Storage(), kUserFolderUiUser, kUserFolderUiPassword,
                                  "is_firstrun_window_shown=1"});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        // The agent serves its pages from this folder, which holds just a stub index.html.
        agent_->programArgs = {"--uipath", ui};
        console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
        ASSERT_TRUE(StartAgent("", {}, "\"webui\": {\"listen\": \"127.0.0.1:" + std::to_string(webPort_) + "\"},\n  "));
        ASSERT_TRUE(WaitState("CONNECTED"));
        ASSERT_TRUE(PollUntil([&] { return testsupport::ConnectsToLoopback(webPort_); })) << Context();
        // Fetched after the port accepts connections; Action adds this token to every query.
        token_ = testsupport::WebUiTokenOf(Curl("/gui/token.html"));
        ASSERT_FALSE(token_.empty()) << Context();
    }

    // Each call is a new curl process, so the cookie jar, both read and written, is what carries
    // the session from the token request to the later actions.
    testsupport::CurlReply Curl(const std::string& target) {
        const std::string jar = root_ / "cookies";
        const std::vector<std::string> args{"-s", "-i", "--max-time", "30", "-c", jar, "-b", jar, "-u",
                                            std::string(kUserFolderUiUser) + ":" + kUserFolderUiPassword,
                                            "http://127.0.0.1:" + std::to_string(webPort_) + target};
        return testsupport::ParseCurlReply(testsupport::RunTool(kUserFolderCurl, root_.path(), args).output);
    }
    // The query goes into the URL as it stands, so callers pass only text that needs no escaping.
    // A body that is not JSON gives an empty result.
    std::optional<JsonValue> Action(const std::string& query) {
        return testsupport::ParseJson(Curl("/gui/?" + query + "&token=" + token_).body);
    }
    // The made folder with this share id in "getsyncfolders", if any.
    std::optional<JsonValue> MadeFolder(const std::string& shareId) {
        const std::optional<JsonValue> listed = Action("action=getsyncfolders");
        const JsonValue* folders = listed ? listed->Find("folders") : nullptr;
        // A failed request or an answer without the list counts as no folder, so a caller that
        // polls simply tries again.
        if (folders == nullptr) return std::nullopt;
        // The loop walks memory owned by listed, so the match is returned as a copy.
        for (const JsonValue& folder : folders->items)
            if (folder.String("share_id") == shareId && folder.Find("is_disconnectable") != nullptr) return folder;
        return std::nullopt;
    }
    // Tells whether the job still waits for a path. Like MadeFolder, it answers false when the
    // list could not be read.
    bool Pending(const std::string& shareId) {
        const std::optional<JsonValue> listed = Action("action=getpendingjobs");
        const JsonValue* jobs = listed ? listed->Find("value") : nullptr;
        if (jobs == nullptr) return false;
        for (const JsonValue& job : jobs->items)
            if (job.String("share_id") == shareId) return true;
        return false;
    }

    uint16_t webPort_ = 0;
    std::string token_;
};

TEST_F(ConsoleUserFolderTest, DisconnectedUserChosenFolderIsOfferedAgainNotRemade) {
    StartWithWebUi();
    const std::string secret(GenerateSyncSecret().GetUnprotected());
    const std::shared_ptr<FolderKey> key = FolderKey::Create(secret, 1);
    ASSERT_NE(key, nullptr);
    const std::string shareId = key->GetIdHex();
    console_->Send(TestConsole::Policy(5, R"("folders":{"items":[{"id":")" + shareId +
                                              R"(","jid":1,"type":"sync","secret":")" + secret +
                                              R"(","path":"%USERDEFINED%","name":"chosen"}]})"));
    ASSERT_TRUE(WaitLog("new id: 5, status: ")) << Context();
    // The path can be set only for a job already on offer, hence the wait before the action.
    ASSERT_TRUE(PollUntil([&] { return Pending(shareId); })) << Context();

    const std::string chosen = root_ / "chosen";
    // The folder chosen does not exist yet and is not created by the test; force=1 goes with the
    // request.
    const std::optional<JsonValue> set =
        Action("action=setpendingjobpath&force=1&share_id=" + shareId + "&path=" + chosen);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->Find("value"), nullptr) << Context();
    std::optional<JsonValue> made;
    // The assignment inside the condition keeps the folder of the successful poll, whose own "id"
    // the disconnect below needs in place of the share id.
    ASSERT_TRUE(PollUntil([&] { return (made = MadeFolder(shareId)).has_value(); })) << Context();
    EXPECT_FALSE(Pending(shareId));

    const std::optional<JsonValue> disconnected = Action("action=disconnecttransfer&id=" + made->String("id"));
    ASSERT_TRUE(disconnected.has_value());
    EXPECT_EQ(disconnected->Integer("status"), 200) << Context();
    // The policy went again inside the command: its outcome is already there.
    EXPECT_FALSE(MadeFolder(shareId).has_value()) << Context();
    // Asked once, without polling: a job that came back only later would fail here.
    EXPECT_TRUE(Pending(shareId)) << Context();
}

}  // namespace
}  // namespace e2e
