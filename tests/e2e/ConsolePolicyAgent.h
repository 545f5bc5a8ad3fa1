#pragma once
// An agent process that the test console approves at its first hello and
// then governs by policies: the texts of "sync" jobs and policies, and the
// agent's report of each policy read from its log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "e2e/ConsoleAgent.h"
#include "support/TestConsole.h"

namespace e2e {

inline std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The console's id of a job: the folder key's identity in hexadecimal.
inline std::string JobId(const std::string& secret) {
    const std::shared_ptr<FolderKey> key = FolderKey::Create(secret, 1);
    return key ? key->GetIdHex() : std::string();
}

inline std::string NewSecret() { return std::string(GenerateSyncSecret().GetUnprotected()); }

// One "sync" job; extra: more members with a leading comma.
inline std::string SyncJob(int64_t jid, const std::string& secret, const std::string& path, const std::string& name,
                    const std::string& extra = "") {
    return "{\"id\":" + JsonString(JobId(secret)) + ",\"jid\":" + std::to_string(jid) +
           ",\"type\":\"sync\",\"secret\":" + JsonString(secret) + ",\"path\":" + JsonString(path) +
           ",\"name\":" + JsonString(name) + extra + "}";
}

inline std::string FoldersPolicy(int64_t id, const std::vector<std::string>& jobs,
                                 const std::string& folderExtra = "") {
    std::string items;
    for (const std::string& job : jobs) items += (items.empty() ? "" : ",") + job;
    return testsupport::TestConsole::Policy(id, "\"folders\":{\"items\":[" + items + "]" + folderExtra + "}");
}

inline size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

class ConsolePolicyAgentTest : public ConsoleAgentTest {
protected:
    // Approved at its first hello.
    void StartConnected() {
        console_->OnMessage("id", {testsupport::TestConsole::AuthStatus("approved")}, 1);
        ASSERT_TRUE(StartAgent());
        ASSERT_TRUE(WaitState("CONNECTED"));
    }
    // The application of policy id has ended (its report line is written).
    ::testing::AssertionResult WaitApplied(int64_t id) const {
        return WaitLog("new id: " + std::to_string(id) + ", status: ");
    }
    // The status the agent reported for policy id, -1 when none yet.
    int StatusOf(int64_t id) const {
        const std::string log = Log();
        const std::string needle = "new id: " + std::to_string(id) + ", status: ";
        const size_t at = log.rfind(needle);
        return at == std::string::npos ? -1 : std::stoi(log.substr(at + needle.size()));
    }
    std::string Dir(const std::string& name) const { return root_.path() + "/" + name; }
    // The first frame from the agent after index from with this type and token.
    std::optional<testsupport::JsonValue> WaitReply(const std::string& type, const std::string& token, size_t from) {
        std::optional<testsupport::JsonValue> found;
        console_->WaitUntil(
            [&](const std::vector<testsupport::TestConsole::Frame>& frames) {
                for (size_t i = from; i < frames.size(); ++i) {
                    if (!frames[i].incoming || frames[i].Type() != type) continue;
                    std::optional<testsupport::JsonValue> value = testsupport::ParseJson(frames[i].payload);
                    if (value && value->String("token") == token) {
                        found = std::move(value);
                        return true;
                    }
                }
                return false;
            },
            kConsoleStep);
        return found;
    }
};

}  // namespace e2e
