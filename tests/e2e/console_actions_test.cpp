// The console's actions answered by the agent as a process: the reply
// envelope and the requests that get none, malformed requests, a listing
// page by page, realtime streams renewed and replaced by source, and secrets
// of a request kept out of sync.log (and, for the cloud actions, out of
// sync.dat).

#include <filesystem>
#include <optional>
#include <string>

#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

using testsupport::JsonValue;
using testsupport::TestConsole;

// Each test starts a connected agent, notes FrameCount() as a starting index, sends raw JSON
// requests through console_ and then waits for replies or stream frames from that index on. The
// state the tests share is the console's recorded frame list, which holds both directions, so
// checks on replies filter on the incoming flag. Replies are matched by token, while realtime
// frames are matched by source and type through the two helpers here. Checks that something is
// absent come after a wait for later traffic or log lines, since an absence seen too early would
// prove nothing.
class ConsoleActionsTest : public ConsolePolicyAgentTest {
protected:
    // Incoming frames of this type and source from index from on.
    std::vector<std::string> TypesOfSource(const std::string& source, size_t from) const {
        std::vector<std::string> types;
        // A local copy keeps size and indexes stable while the loop runs, even if new frames
        // arrive meanwhile.
        const std::vector<TestConsole::Frame> frames = console_->Frames();
        for (size_t i = from; i < frames.size(); ++i) {
            if (!frames[i].incoming) continue;
            // A payload that doesn't parse is skipped, not reported as a failure.
            std::optional<JsonValue> value = testsupport::ParseJson(frames[i].payload);
            if (value && value->String("source") == source) types.push_back(frames[i].Type());
        }
        return types;
    }
    // Takes a fresh snapshot at each call, so it can be polled inside WaitUntil. A from at or past
    // the end gives 0.
    size_t CountOfSource(const std::string& type, const std::string& source, size_t from) const {
        size_t n = 0;
        for (const std::string& t : TypesOfSource(source, from)) n += t == type ? 1 : 0;
        return n;
    }
};

TEST_F(ConsoleActionsTest, EnvelopeAndUnansweredRequests) {
    // A fatal assertion inside a helper only returns from that helper; the macro makes the test
    // stop here as well.
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    // Taken before the first send, so that no reply can arrive ahead of the index.
    const size_t from = FrameCount();
    console_->Send(R"({"m":"action","action":"noSuch","token":"n1"})");
    console_->Send(R"({"m":"action","action":"get_fs_entries_list","path":"/"})");
    console_->Send(R"({"m":"action_cancel","token":"zz"})");
    const std::optional<JsonValue> cancel = WaitReply("action_cancel", "zz", from);
    ASSERT_TRUE(cancel.has_value()) << Context();
    EXPECT_EQ(cancel->String("error"), "Not Found");
    EXPECT_TRUE(WaitLog("Got unexpected action request: noSuch")) << Context();

    // Malformed requests are answered, and the agent goes on.
    console_->Send(R"({"m":"action","action":42,"token":"bad1"})");
    // The path is an array where a text is expected, and the error must name that parameter.
    console_->Send(R"({"m":"action","action":"get_folders_list","token":"bad2","maxEntries":3,"path":["x"]})");
    const std::optional<JsonValue> bad1 = WaitReply("action", "bad1", from);
    const std::optional<JsonValue> bad2 = WaitReply("action", "bad2", from);
    ASSERT_TRUE(bad1 && bad2) << Context();
    EXPECT_FALSE(bad1->String("error").empty());
    // A malformed request gets a bare error: neither a code nor a completion flag comes with it.
    EXPECT_EQ(bad1->Find("error_code"), nullptr);
    EXPECT_EQ(bad1->Find("complete"), nullptr);
    EXPECT_EQ(bad2->String("error"), "Invalid parameter: \"path\" is not a text");

    console_->Send(R"({"m":"action","action":"addFiles","token":"af","jrid":123456})");
    const std::optional<JsonValue> addFiles = WaitReply("action", "af", from);
    ASSERT_TRUE(addFiles.has_value()) << Context();
    EXPECT_EQ(addFiles->String("error"), "Can't find a transfer with provided job run id");
    // Nothing ever answered the unknown action or the request without token.
    for (const TestConsole::Frame& frame : console_->Frames())
        if (frame.incoming && frame.Type() == "action") {
            // This scan runs after the replies to four later requests have arrived, so a wrong
            // answer to the first two has had time to show up.
            const std::optional<JsonValue> value = testsupport::ParseJson(frame.payload);
            ASSERT_TRUE(value.has_value());
            EXPECT_NE(value->String("token"), "n1");
            EXPECT_NE(value->String("token"), "");
        }
}

TEST_F(ConsoleActionsTest, ListingPagesAndMaskedSecrets) {
    const std::string dir = Dir("browse");
    // With pages of 10, 25 folders make two full pages and a short last one: 10 + 10 + 5.
    for (int i = 0; i < 25; ++i) std::filesystem::create_directories(dir + "/d" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();
    // The secret and creds fields are there to be looked for in the log afterwards.
    console_->Send(R"({"m":"action","action":"get_fs_entries_list","token":"p1","path":)" + JsonString(dir) +
                   R"(,"maxEntries":10,"secret":"SECRETVALUE1","creds":{"bucket":"BUCKETVALUE1"}})");
    const std::optional<JsonValue> first = WaitReply("action", "p1", from);
    ASSERT_TRUE(first.has_value()) << Context();
    // The info field is itself JSON held in a string, so the reply is parsed a second time.
    const std::optional<JsonValue> page1 = testsupport::ParseJson(first->String("info"));
    ASSERT_TRUE(page1.has_value()) << first->String("info");
    ASSERT_NE(page1->Find("folders"), nullptr);
    EXPECT_EQ(page1->Find("folders")->items.size(), 10u);
    const std::string token = page1->String("continuationToken");
    ASSERT_EQ(token.size(), 32u);

    // Starts with the 10 folders of page 1, checked above; the loop adds pages 2 and 3.
    size_t names = 10;
    for (int page = 2; page <= 3; ++page) {
        const std::string id = "p" + std::to_string(page);
        // Both follow-up requests carry the token from page 1, so it has to stay valid across
        // pages.
        console_->Send(R"({"m":"action","action":"get_fs_entries_list","token":")" + id + R"(","path":)" +
                       JsonString(dir) + R"(,"maxEntries":10,"continuationToken":")" + token + "\"}");
        const std::optional<JsonValue> reply = WaitReply("action", id, from);
        ASSERT_TRUE(reply.has_value()) << Context();
        const std::optional<JsonValue> info = testsupport::ParseJson(reply->String("info"));
        ASSERT_TRUE(info.has_value());
        // A page without a folders list adds nothing, and the total below then fails instead of a
        // null pointer being followed.
        names += info->Find("folders") != nullptr ? info->Find("folders")->items.size() : 0;
        // Page 2 must still offer a continuation, and page 3, the last, must not.
        EXPECT_EQ(info->Find("continuationToken") != nullptr, page == 2);
    }
    EXPECT_EQ(names, 25u);
    // The log is written behind: wait for the last request's line.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Count(Log(), "received \"action\" message") >= 3; }))
        << Context();
    const std::string log = Log();
    EXPECT_EQ(log.find("SECRETVALUE1"), std::string::npos);
    EXPECT_EQ(log.find("BUCKETVALUE1"), std::string::npos);
}

TEST_F(ConsoleActionsTest, CloudActionsKeepTheConsolesCredentialsOutOfLogAndState) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();
    // What is sent goes to a loopback port where nothing listens.
    const std::string creds = R"({"region":"r1","bucket":"b1","authType":"key","accessID":"IDVALUE2",)"
                              R"("accessSecret":"SECRETVALUE2","endpoint":"127.0.0.1:9","useSSL":false})";
    console_->Send(R"({"m":"action","action":"get_fs_entries_list","token":"c1","path":"cloud:/s3/r1/b1/x","creds":)" +
                   creds + "}");
    console_->Send(R"({"m":"action","action":"createDirectory","token":"c2","path":"cloud:/s3/r1/b1","creds":)" +
                   creds + "}");
    console_->Send(R"({"m":"action","action":"testCloudConnection","token":"c3","config":{"type":"s3",)"
                   R"("region":"r1","authType":"key","accessID":"IDVALUE2","accessSecret":"SECRETVALUE2",)"
                   R"("endpoint":"127.0.0.1:9","useSSL":false}})");
    // Each answers: no cloud service is reachable from the test.
    const std::optional<JsonValue> listing = WaitReply("action", "c1", from);
    const std::optional<JsonValue> created = WaitReply("action", "c2", from);
    ASSERT_TRUE(listing && created) << Context();
    // rfind with position 0 tests for a prefix; the text after it depends on how the connection
    // failed and is left open.
    EXPECT_EQ(listing->String("error").rfind("Failed to list folders: ", 0), 0u) << listing->String("error");
    EXPECT_EQ(created->String("error").rfind("Failed to create bucket: ", 0), 0u) << created->String("error");
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        for (const TestConsole::Frame& frame : console_->Frames()) {
            const std::optional<JsonValue> value = testsupport::ParseJson(frame.payload);
            // The first incoming c3 frame without a complete field decides the result. The
            // incoming test matters because the sent request carries the same token and would
            // otherwise match first, with no error in it.
            if (frame.incoming && value && value->String("token") == "c3" && value->Find("complete") == nullptr)
                return value->String("error") == "Storage connection test failed";
        }
        return false;
    })) << Context();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Count(Log(), "received \"action\" message") >= 3; }))
        << Context();
    // Log and saved state are read after the stop, so what the agent writes on its way out is
    // covered too.
    ASSERT_TRUE(StopAgent());
    for (const std::string& text : {Log(), SavedState()}) {
        EXPECT_EQ(text.find("SECRETVALUE2"), std::string::npos);
        EXPECT_EQ(text.find("IDVALUE2"), std::string::npos);
    }
}

TEST_F(ConsoleActionsTest, RealtimeStreamIsRenewedBySourceAndReplacedByAnotherKind) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();
    console_->Send(R"({"m":"action","action":"sendRealtimeStats","token":"r1","source":"watch","interval":1,"duration":60})");
    // Waiting for a first frame makes sure a session is running before the next request is sent to
    // renew it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return CountOfSource("rtstats", "watch", from) >= 1; }))
        << Context();
    // The same source and kind: the session is renewed, not doubled.
    console_->Send(R"({"m":"action","action":"sendRealtimeStats","token":"r2","source":"watch","interval":1,"duration":60})");
    // Another kind under the same source replaces it.
    console_->Send(R"({"m":"action","action":"sendFolderScanStats","token":"r3","source":"watch","interval":1,"duration":60})");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return CountOfSource("scans", "watch", from) >= 1; })) << Context();
    // Frames of the old kind may still precede the first scans frame, so counting restarts here.
    const size_t replaced = FrameCount();
    // Two more scans frames give a surviving rtstats session time to send something; without this
    // wait the zero below could pass at once.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return CountOfSource("scans", "watch", replaced) >= 2; }))
        << Context();
    // This also covers the renewal: had r2 opened a second session that outlived the replacement,
    // its frames would be counted here.
    EXPECT_EQ(CountOfSource("rtstats", "watch", replaced), 0u);
    // The actions themselves are never answered.
    for (const TestConsole::Frame& frame : console_->Frames()) {
        if (!frame.incoming || frame.Type() != "action") continue;
        // The token is searched with its quotes, so r1 can't match inside a longer value.
        for (const char* token : {"r1", "r2", "r3"})
            EXPECT_EQ(frame.payload.find(std::string("\"") + token + "\""), std::string::npos);
    }
}

}  // namespace
}  // namespace e2e
