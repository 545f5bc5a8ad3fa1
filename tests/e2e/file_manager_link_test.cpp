// The file-manager link end to end: agent A runs on the desktop road (a
// private session bus, a runtime folder of the test) with a selective
// folder, agent B holds a file A has not got. A client on A's socket, as an
// extension would be, lists the folder, watches the file, asks for it and
// sees its status reach 100 once B's copy has arrived; another user's
// request to remove it from every device changes nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/SessionBus.h"
#include "e2e/TwoAgents.h"
#include "support/FileManagerLinkClient.h"
#include "support/OtherUid.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"

namespace file_manager_link_test {

constexpr const char* kToken = "com.orvanti.QuorbelAgent.FeTokenKeyName";
constexpr const char* kData = "com.orvanti.QuorbelAgent.FeDataKeyName";

using testsupport::Quoted;

// The number under key in the reply's object; none when absent.
std::optional<int64_t> NumberOf(const std::optional<std::string>& reply, const std::string& key) {
    if (!reply || reply->empty()) return std::nullopt;
    const BencEntity parsed = BencJson::FromJson(*reply);
    const auto& map = parsed.GetDictMap();
    const auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second.GetInt64(-1);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class FileManagerLinkTest : public e2e::TwoAgentsTest {};

TEST_F(FileManagerLinkTest, AClientWatchesAFileArriveFromTheOtherAgentAndAnotherUserRemovesNothing) {
    ASSERT_EQ(::geteuid(), 0u) << "the other user's request needs a switch of uid, which needs root";
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.Address().empty());
    testsupport::TempDir runtime("link-runtime-");
    const std::string socket = runtime.path() + "/orvanti-quorbel-agent/cfport_sync";

    // A only learns of B's files; the first-run terms count as accepted.
    a_->folderMembers += ", \"selective_sync\": true";
    ConfigureBoth(false, "\"agree_to_EULA\": \"yes\",\n  ");
    std::string config = ReadAll(a_->ConfigPath());
    const size_t gui = config.find("\"use_gui\": false");
    ASSERT_NE(gui, std::string::npos);
    config.replace(gui, std::strlen("\"use_gui\": false"), "\"use_gui\": true");
    ASSERT_TRUE(testsupport::WriteFile(a_->ConfigPath(), config));
    a_->program = "/usr/bin/env";
    a_->programArgs = {"-u",
                       "WAYLAND_DISPLAY",
                       "DISPLAY=:99",
                       "DBUS_SESSION_BUS_ADDRESS=" + bus.Address(),
                       "XDG_RUNTIME_DIR=" + runtime.path(),
                       QUORBEL_AGENT_BINARY};
    const std::string content = e2e::RandomBytes(300000, 31);
    ASSERT_TRUE(e2e::PutFile(InB("arrived.bin"), content));
    StartBoth();

    testsupport::FileManagerLinkClient client(socket);
    ASSERT_TRUE(e2e::PollUntil([&] { return client.Connect(); })) << a_->Log();
    // The folder, read-write and selective.
    std::optional<int64_t> flags;
    ASSERT_TRUE(e2e::PollUntil([&] { return (flags = NumberOf(client.Request(22, ""), folderA_)).has_value(); }))
        << a_->Log();
    EXPECT_EQ(*flags & 3, 3);

    // Watched once A's tree holds B's entry: not here yet.
    const std::string path = InA("arrived.bin");
    const std::string watch = "{" + Quoted(kToken) + ":\"e2e\"," + Quoted(kData) + ":[" + Quoted(path) + "]}";
    const std::string token = "{" + Quoted(kToken) + ":\"e2e\"}";
    std::optional<int64_t> status;
    ASSERT_TRUE(e2e::PollUntil([&] {
        client.Request(10, watch);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return (status = NumberOf(client.Request(11, token), path)).has_value();
    })) << a_->Log();
    EXPECT_LT(*status & 0x3FF, 100);

    // Asked for, it arrives; its status follows.
    EXPECT_EQ(client.Request(1, "[" + Quoted(path) + "]"), std::optional<std::string>(""));
    ASSERT_TRUE(e2e::PollUntil([&] {
        if (const std::optional<int64_t> now = NumberOf(client.Request(11, token), path)) status = now;
        return (*status & 0x3FF) == 100;
    })) << a_->Log();
    EXPECT_EQ(ReadAll(path), content);

    // Another user's program past the file permissions is not served.
    const int code = testsupport::RunAsOtherUid(true, [&] {
        testsupport::FileManagerLinkClient other(socket);
        return other.Request(3, "[" + Quoted(path) + "]").has_value() ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(client.Request(11, token), std::optional<std::string>("{}"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(ReadAll(path), content);
    EXPECT_EQ(ReadAll(InB("arrived.bin")), content);
    EXPECT_NE(a_->Log().find("Refused a connection of uid " + std::to_string(testsupport::kUnusedUid)),
              std::string::npos);
    StopBoth(SIGTERM);
}

}  // namespace file_manager_link_test
