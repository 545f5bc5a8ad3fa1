// An agent never approved reaches its console: the first frame is its hello,
// it waits for approval and says nothing more, and it logs the fingerprint of
// the certificate it saw on first contact.

#include <algorithm>
#include <cctype>
#include <string>

#include "e2e/ConsoleAgent.h"

namespace e2e {
namespace {

using testsupport::JsonValue;

// How long a first hello may take once the agent has started.
constexpr std::chrono::milliseconds kFirstHelloLimit{5000};
// A bounded window in which an agent that waits must stay quiet.
constexpr std::chrono::milliseconds kQuietWindow{3000};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

TEST_F(ConsoleAgentTest, FirstFrameIsTheHelloOfAnAgentAwaitingApproval) {
    ASSERT_TRUE(StartAgent());
    const auto frame = console_->WaitFor("id", kFirstHelloLimit);
    ASSERT_TRUE(frame) << Context();
    const std::vector<testsupport::TestConsole::Frame> received = console_->Received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().payload, frame->payload) << "the hello is not the first frame";

    const std::optional<JsonValue> hello = testsupport::ParseJson(frame->payload);
    ASSERT_TRUE(hello && hello->IsObject()) << frame->payload;
    EXPECT_TRUE(IsBase32(hello->String("peer"), 32)) << hello->String("peer");
    EXPECT_TRUE(IsBase32(hello->String("client_token"), 52)) << hello->String("client_token");
    EXPECT_EQ(hello->Find("bootstrap_token"), nullptr);
    EXPECT_EQ(hello->String("os"), "linux");
    EXPECT_TRUE(hello->Integer("ts").has_value());

    const JsonValue* settings = hello->Find("settings");
    ASSERT_NE(settings, nullptr);
    const JsonValue* bandwidth = settings->Find("bandwidth");
    ASSERT_NE(bandwidth, nullptr);
    EXPECT_EQ(bandwidth->Integer("up"), -1);
    EXPECT_EQ(bandwidth->Integer("down"), -1);
    for (const char* key : {"allowFilesDownload", "allowFilesUpload"}) {
        const JsonValue* allowed = bandwidth->Find(key);
        ASSERT_NE(allowed, nullptr) << key;
        EXPECT_EQ(allowed->kind, JsonValue::Kind::kBool) << key;
        EXPECT_TRUE(allowed->boolean) << key;
    }
    EXPECT_EQ(bandwidth->members.size(), 4u);

    const JsonValue* macros = hello->Find("macros");
    ASSERT_NE(macros, nullptr);
    for (const char* macro : {"%HOME%", "%DOWNLOADS%", "%FOLDERS_STORAGE%", "%USERPROFILE%"})
        EXPECT_NE(macros->Find(macro), nullptr) << macro;
    EXPECT_EQ(macros->members.size(), 4u);

    ASSERT_TRUE(WaitState("PENDING_APPROVAL"));
    // Waiting for approval, the agent sends nothing else.
    EXPECT_FALSE(console_->WaitUntil(
        [](const auto& frames) {
            return std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.incoming; }) > 1;
        },
        kQuietWindow))
        << Context();
    EXPECT_EQ(console_->Connections(), 1);
    // The certificate of first contact is named in the log.
    EXPECT_NE(Lower(Log()).find(console_->Certificate().FingerprintHex()), std::string::npos) << Context();
}

}  // namespace
}  // namespace e2e
