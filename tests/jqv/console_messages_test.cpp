// The console message layer's blocks: the send gate, the masking writer, the
// strict reading of frames, the outgoing frame over a real message socket on
// loopback, and the book of delivery confirmations.

#include "jqv/ConsoleMessages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "net/NetTestStream.h"
#include "net/SyncPacket.h"
#include "util/bencode/JsonSerializer.h"

namespace {

using State = ManagedClientState;

std::string ConsoleText(const Memory::ArenaSpan& span) { return std::string(span.chars(), span.length); }

BencEntity ConsoleJson(const std::string& text) {
    std::optional<BencJson::Parser> parser;
    EXPECT_TRUE(BencJson::ParseText(parser, text.data(), int64_t(text.size()), BencJson::RejectNull))
        << text << ": " << parser->Error();
    if (parser->Root().GetCount() == 0) return BencEntity();
    return std::move(*parser->Root().At(0));
}

// The wire text and the log copy of one value.
struct ConsoleWritten {
    std::string wire;
    std::string masked;
};

ConsoleWritten ConsoleWrite(const BencEntity& value) {
    MaskingJsonWriter writer;
    writer.Write(value);
    ConsoleWritten out;
    out.masked = writer.MaskedCopy();
    EXPECT_EQ(writer.HasMaskedCopy(), !out.masked.empty());
    out.wire = ConsoleText(writer.TakeText());
    return out;
}

// ---------------------------------------------------------------- gate

TEST(ConsoleSendGateTest, StateAndTypeDecide) {
    const std::vector<std::string> types = {"id", "ping", "policy", "status", "events", ""};
    struct Case {
        State state;
        bool pendingApproval;
        std::vector<std::string> allowed;
    } cases[] = {
        {State::CONNECTED, false, types},
        {State::PENDING_APPROVAL, true, {"id", "ping"}},
        {State::CONNECTING, true, {"id", "ping"}},
        {State::CONNECTING, false, {"id"}},
        {State::NOT_CONFIGURED, false, {}},
        {State::NOT_CONNECTED, false, {}},
        {State::WAITING_FOR_INCOMING_CONNECTION, false, {}},
        {State::DECLINED, false, {}},
        {State::STOPPED, false, {}},
    };
    for (const Case& c : cases) {
        for (const std::string& type : types) {
            SCOPED_TRACE(std::to_string(int(c.state)) + (c.pendingApproval ? " pending " : " ") + "\"" + type + "\"");
            const bool expected = std::find(c.allowed.begin(), c.allowed.end(), type) != c.allowed.end();
            EXPECT_EQ(ConsoleSendAllowed(c.state, c.pendingApproval, type), expected);
        }
    }
}

// ---------------------------------------------------------------- writer

TEST(MaskingJsonWriterTest, StringsAreEscapedByteForByte) {
    struct Case {
        std::string value;
        std::string json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"\x1f", "\"\\u001f\""},
        {"\x0b", "\"\\u000b\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\x01\x7f", "\"\\u0001\x7f\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        BencodedDict dict;
        dict.InsertString("s", c.value.data(), int64_t(c.value.size()));
        const ConsoleWritten w = ConsoleWrite(dict);
        EXPECT_EQ(w.wire, "{\"s\":" + c.json + "}");
        EXPECT_EQ(w.masked, "");
        EXPECT_TRUE(ConsoleJson(w.wire).Equals(dict)) << "reads back as it was";
    }
}

TEST(MaskingJsonWriterTest, ValuesOfEveryKindInKeyOrderWithoutWhiteSpace) {
    BencodedDict dict;
    dict.InsertInt64("z", std::numeric_limits<int64_t>::min());
    dict.InsertInt("b", -7);
    dict.InsertBool("t", true);
    dict.InsertBool("f", false);
    BencodedList& list = dict.InsertList("l");
    list.AppendInt(1);
    list.AppendDict().InsertCString("k", "v");
    list.AppendList();
    BencEntity none;
    list.Append(std::move(none));  // no JSON form: left out
    dict.InsertDict("e");
    BencEntity null;
    null.SetNull();
    dict.Set("n", std::move(null));
    BencEntity empty;
    dict.Set("x", std::move(empty));  // left out with its key
    BencEntity target;
    target.SetInt(42);
    BencEntity ref;
    ref.MakeRef(&target);
    dict.Set("r", std::move(ref));
    const std::string bytes = "\x01\x02";
    dict.InsertByteRange("y", bytes.data(), bytes.size());

    const ConsoleWritten w = ConsoleWrite(dict);
    EXPECT_EQ(w.wire,
              "{\"b\":-7,\"e\":{},\"f\":false,\"l\":[1,{\"k\":\"v\"},[]],\"n\":null,\"r\":42,\"t\":true,"
              "\"y\":\"\\u0001\\u0002\",\"z\":-9223372036854775808}");
    EXPECT_EQ(w.masked, "");
}

TEST(MaskingJsonWriterTest, SentTokensAreThreeAsterisksInTheLogAndWholeOnTheWire) {
    const std::string token52(52, 'K');
    struct Case {
        const char* name;
        std::string json;    // the message, as JSON
        std::string masked;  // the log copy
    } cases[] = {
        {"token of 52", "{\"client_token\":\"" + token52 + "\",\"m\":\"id\"}",
         "{\"client_token\":\"***\",\"m\":\"id\"}"},
        {"short token", "{\"client_token\":\"0123456789\"}", "{\"client_token\":\"***\"}"},
        {"number", "{\"bootstrap_token\":12}", "{\"bootstrap_token\":\"***\"}"},
        {"container", "{\"a\":1,\"client_token\":{\"x\":[1,2]},\"z\":true}",
         "{\"a\":1,\"client_token\":\"***\",\"z\":true}"},
        {"both, nested", "{\"auth\":{\"bootstrap_token\":\"BT-1\",\"client_token\":\"ABC\"},\"m\":\"id\"}",
         "{\"auth\":{\"bootstrap_token\":\"***\",\"client_token\":\"***\"},\"m\":\"id\"}"},
        {"in a list", "{\"l\":[{\"client_token\":\"A\"},{\"client_token\":\"B\"}]}",
         "{\"l\":[{\"client_token\":\"***\"},{\"client_token\":\"***\"}]}"},
        {"other secrets are sent as they are", "{\"m\":\"status\",\"password\":\"pw\",\"secret\":\"S\"}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BencEntity message = ConsoleJson(c.json);
        const ConsoleWritten w = ConsoleWrite(message);
        EXPECT_EQ(w.wire, c.json);
        EXPECT_EQ(w.masked, c.masked);
        EXPECT_EQ(w.masked.find("4B4B"), std::string::npos) << "no hex of the value";
    }
}

TEST(MaskingJsonWriterTest, ReceivedMessagesHideSecretsAndKeyTokenValues) {
    struct Case {
        const char* name;
        std::string json;
        std::string logged;
    } cases[] = {
        {"key tokens", "{\"key_tokens\":[{\"k\":\"a\",\"v\":\"SECRET1\"},{\"k\":\"b\",\"v\":{\"deep\":\"SECRET2\"}}],\"m\":\"policy\"}",
         "{\"key_tokens\":[{\"k\":\"a\",\"v\":\"***\"},{\"k\":\"b\",\"v\":\"***\"}],\"m\":\"policy\"}"},
        {"key tokens as a scalar", "{\"key_tokens\":\"SECRET\"}", "{\"key_tokens\":\"***\"}"},
        {"v elsewhere is kept", "{\"v\":3,\"x\":{\"v\":\"plain\"}}", "{\"v\":3,\"x\":{\"v\":\"plain\"}}"},
        {"folder secrets and passwords",
         "{\"folders\":[{\"path\":\"/d\",\"secret\":\"ASECRET\"}],\"storage\":{\"accessSecret\":\"S3\",\"password\":\"pw\"}}",
         "{\"folders\":[{\"path\":\"/d\",\"secret\":\"***\"}],\"storage\":{\"accessSecret\":\"***\",\"password\":\"***\"}}"},
        {"tokens by name", "{\"client_token\":\"CT\",\"m\":\"status\",\"refreshToken\":\"RT\"}",
         "{\"client_token\":\"***\",\"m\":\"status\",\"refreshToken\":\"***\"}"},
        {"containers under secret names are walked", "{\"keys\":{\"id\":5,\"private_key\":\"PK\"}}",
         "{\"keys\":{\"id\":5,\"private_key\":\"***\"}}"},
        {"doubles", "{\"ratio\":0.5,\"whole\":2.0}", "{\"ratio\":0.5,\"whole\":2.0}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BencEntity message = ConsoleJson(c.json);
        const std::string logged = MaskingJsonWriter::MaskedJson(message);
        EXPECT_EQ(logged, c.logged);
        ConsoleJson(logged);  // the log text is JSON too
    }
}

TEST(MaskingJsonWriterTest, TextGrowsPastItsFirstChunkIntoTheGivenBlocks) {
    std::vector<uint64_t> asked;
    MaskingJsonWriter writer(&MaskingJsonWriter::SentMessageKeys, [&asked](uint64_t n) {
        asked.push_back(n);
        void* block = MemAlloc(n + 8);
        return Memory::ArenaSpan(static_cast<uint8_t*>(block) + 8, n, Memory::Arena::Ptr::Heap(block, n + 8));
    });
    BencodedDict dict;
    dict.InsertCString("client_token", "T");
    dict.InsertString("pad", std::string(5000, 'p').c_str());
    writer.Write(dict);
    const std::string masked = writer.MaskedCopy();
    const Memory::ArenaSpan text = writer.TakeText();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked.front(), MaskingJsonWriter::kFirstChunk);
    EXPECT_EQ(text.data - text.owner.get(), 8) << "the block's room stays in front";
    EXPECT_EQ(ConsoleText(text), "{\"client_token\":\"T\",\"pad\":\"" + std::string(5000, 'p') + "\"}");
    EXPECT_EQ(masked, "{\"client_token\":\"***\",\"pad\":\"" + std::string(5000, 'p') + "\"}");
}

// ---------------------------------------------------------------- outgoing

TEST(ConsoleFrameTest, MessagesCarryTheirTimeAndConfirmationId) {
    BencodedDict message;
    message.InsertCString("m", "id");
    message.InsertCString("client_token", "TOKEN-VALUE");
    const ConsoleFrame::Written plain = ConsoleFrame::WriteMessage(BencodedDict(message), 1700000000, "");
    EXPECT_EQ(ConsoleText(plain.text), "{\"client_token\":\"TOKEN-VALUE\",\"m\":\"id\",\"ts\":1700000000}");
    EXPECT_EQ(plain.LogText(), "{\"client_token\":\"***\",\"m\":\"id\",\"ts\":1700000000}");
    EXPECT_GE(uint64_t(plain.text.data - plain.text.owner.get()), MaskingJsonWriter::kHeaderRoom);

    BencodedDict ping;
    ping.InsertCString("m", "ping");
    const ConsoleFrame::Written confirmed = ConsoleFrame::WriteMessage(std::move(ping), -5, "18446744073709551615");
    EXPECT_EQ(ConsoleText(confirmed.text), "{\"confirmId\":\"18446744073709551615\",\"m\":\"ping\",\"ts\":-5}");
    EXPECT_EQ(confirmed.LogText(), ConsoleText(confirmed.text)) << "nothing masked: the log shows the text";
}

TEST(ConsoleFrameTest, WrittenMessagesAreReopenedForTheEnvelope) {
    struct Case {
        std::string json;
        const char* confirmId;
        std::string sent;  // empty: nothing to send
    } cases[] = {
        {"{\"m\":\"events\",\"e\":[1]}", "7", "{\"m\":\"events\",\"e\":[1],\"ts\":12,\"confirmId\":\"7\"}"},
        {"{\"m\":\"events\"}", "", "{\"m\":\"events\",\"ts\":12}"},
        {"{}", "9", "{\"ts\":12,\"confirmId\":\"9\"}"},
        {"[1]", "7", ""},
        {"", "7", ""},
        {"{\"m\":1", "7", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Memory::ArenaSpan span = ConsoleFrame::AppendEnvelope(ByteVector(c.json), 12, c.confirmId);
        EXPECT_EQ(ConsoleText(span), c.sent);
        if (!c.sent.empty()) {
            EXPECT_GE(uint64_t(span.data - span.owner.get()), MaskingJsonWriter::kHeaderRoom);
        }
    }
}

// ---------------------------------------------------------------- incoming

TEST(ConsoleIncomingTest, FramesAreReadStrictly) {
    using S = ConsoleIncoming::Status;
    using K = ConsoleMessageKind;
    struct Case {
        std::string bytes;
        S status;
        K kind;
        std::string type;
        std::string reason;  // a part of it; empty: not checked
    } cases[] = {
        {"{\"m\":\"ping\"}", S::kMessage, K::kPing, "ping", ""},
        {"{\"m\":\"surprise\",\"x\":1}", S::kMessage, K::kUnsupported, "surprise", ""},
        {"not json", S::kNotJson, K::kUnsupported, "", ""},
        {"", S::kNotJson, K::kUnsupported, "", ""},
        {"{\"m\":\"policy\",\"a\":null}", S::kNotJson, K::kUnsupported, "policy", "null value for 'a'"},
        {"{\"m\":\"status\",\"l\":[1,[null]]}", S::kNotJson, K::kUnsupported, "status", "null value for ''"},
        {"null", S::kNotJson, K::kUnsupported, "", "null value"},
        {"{\"m\":\"ping\"} x", S::kNotJson, K::kUnsupported, "ping", ""},
        {"{\"m\":\"ping\"}{\"m\":\"ping\"}", S::kNotJson, K::kUnsupported, "ping", ""},
        {"{\"m\":\"policy\",\"jobs\":[1,2", S::kNotJson, K::kUnsupported, "policy", ""},
        {"[{\"m\":\"ping\"}]", S::kInvalid, K::kUnsupported, "", "array"},
        {"\"ping\"", S::kInvalid, K::kUnsupported, "", "object"},
        {"5", S::kInvalid, K::kUnsupported, "", "object"},
        {"{\"m\":\"\"}", S::kInvalid, K::kUnsupported, "", "type"},
        {"{\"x\":1}", S::kInvalid, K::kUnsupported, "", "type"},
        {"{\"m\":7}", S::kInvalid, K::kUnsupported, "", "type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const ConsoleIncoming in = ParseConsoleMessage(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(in.status, c.status);
        EXPECT_EQ(in.kind, c.kind);
        EXPECT_EQ(in.type, c.type);
        if (c.status == S::kMessage) {
            EXPECT_EQ(in.message.GetString("m"), c.type);
            EXPECT_EQ(in.reason, "");
        } else {
            EXPECT_EQ(in.message.GetDictMap().size(), 0u);
            EXPECT_NE(in.reason, "");
            EXPECT_NE(in.reason.find(c.reason), std::string::npos) << in.reason;
        }
    }
}

TEST(ConsoleIncomingTest, EveryRouteByExactType) {
    struct Case {
        const char* type;
        ConsoleMessageKind kind;
    } cases[] = {
        {"policy", ConsoleMessageKind::kPolicy},   {"action", ConsoleMessageKind::kAction},
        {"action_cancel", ConsoleMessageKind::kActionCancel}, {"status", ConsoleMessageKind::kStatus},
        {"event", ConsoleMessageKind::kEvent},     {"ping", ConsoleMessageKind::kPing},
        {"confirm", ConsoleMessageKind::kConfirm}, {"quorbelCpu", ConsoleMessageKind::kQuorbelCpu},
        {"Policy", ConsoleMessageKind::kUnsupported}, {"policy ", ConsoleMessageKind::kUnsupported},
        {"events", ConsoleMessageKind::kUnsupported}, {"id", ConsoleMessageKind::kUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(ClassifyConsoleMessage(c.type), c.kind);
        const std::string frame = std::string("{\"m\":\"") + c.type + "\"}";
        EXPECT_EQ(ParseConsoleMessage(frame.data(), frame.size()).kind, c.kind);
    }
}

TEST(ConsoleIncomingTest, ABrokenFrameTellsItsTypeAndMaskedBeginning) {
    // The fault lies past the first read step; what comes before it is kept,
    // secrets masked.
    std::string frame = "{\"m\":\"policy\",\"key_tokens\":[{\"k\":\"a\",\"v\":\"TOKENVALUE\"}],\"secret\":\"FOLDERSECRET\","
                        "\"pad\":\"" + std::string(200000, 'p') + "\",\"broken\":nul}";
    const ConsoleIncoming in = ParseConsoleMessage(frame.data(), frame.size());
    EXPECT_EQ(in.status, ConsoleIncoming::Status::kNotJson);
    EXPECT_EQ(in.type, "policy");
    EXPECT_EQ(in.partialJson.rfind("{\"key_tokens\":[{\"k\":\"a\",\"v\":\"***\"}],\"m\":\"policy\",", 0), 0u)
        << in.partialJson.substr(0, 100);
    EXPECT_NE(in.partialJson.find("\"secret\":\"***\""), std::string::npos);
    EXPECT_EQ(in.partialJson.find("TOKENVALUE"), std::string::npos);
    EXPECT_EQ(in.partialJson.find("FOLDERSECRET"), std::string::npos);

    const std::string notObject = "[1,2,";
    EXPECT_EQ(ParseConsoleMessage(notObject.data(), notObject.size()).partialJson, "");
}

// ---------------------------------------------------------------- frames on a socket

// Frames read as messages on the message thread; the test reads the lines.
class ConsoleFrameListener final : public SyncMessageSocket::Listener, public NetTestEventLog {
public:
    void OnSocketConnected(SyncMessageSocket*) override { Add("connected"); }
    void OnSocketPacket(SyncMessageSocket*, ByteVectorArenaAdapter&& payload) override {
        const ConsoleIncoming in = ParseConsoleMessage(payload.data(), payload.size());
        Add("message " + std::to_string(payload.size()) + " " + in.type + " " +
            std::to_string(in.message.GetString("pad").size()));
    }
    void OnSocketClosed(SyncMessageSocket*, const DataPipeError& error) override {
        Add("closed " + std::to_string(error.code()) + " " + error.message());
    }
};

class ConsoleFrameSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedMaxPacket_ = g_coreSettings.max_packet_size;
        g_coreSettings.max_packet_size = 32;  // the setting's default
    }
    void TearDown() override { g_coreSettings.max_packet_size = savedMaxPacket_; }

    SyncMessageSocket* Open(int fd) {
        auto* stream = new NetTestStreamPipe(&running.pool, fd);
        auto* socket = new SyncMessageSocket(&running.pool, &listener, 900, &thread);
        socket->BindWithNextMT(stream);
        running.pool.QueueNT([socket] { socket->StackInitialized(); });
        return socket;
    }
    void Release(SyncMessageSocket* socket) {
        thread.Run([socket] { socket->DeletePipePtr(); });
        EXPECT_TRUE(NetTestWaitFor([this] { return thread.users.load() == 0; }));
        EXPECT_TRUE(NetTestWaitFor([this] { return running.pool.pipeCount() == 0; }));
    }

    NetTestMsgThread thread;
    NetTestRunningPool running;
    ConsoleFrameListener listener;

private:
    int32_t savedMaxPacket_ = 32;
};

std::string ConsoleBe32(uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

// A policy of exactly size bytes: {"m":"policy","pad":"ppp…"}.
std::string ConsolePolicyOfSize(size_t size) {
    const std::string head = "{\"m\":\"policy\",\"pad\":\"";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(ConsoleFrameSocketTest, AMessageGoesOutAsOneFrameInItsRoom) {
    const auto [mine, console] = NetTestTcpPair();
    ASSERT_GE(mine, 0);
    SyncMessageSocket* socket = Open(mine);
    ASSERT_TRUE(NetTestWaitFor([&] { return listener.Count() == 1; }));
    std::string text;
    thread.Run([&] {
        BencodedDict hello;
        hello.InsertCString("m", "id");
        hello.InsertCString("client_token", "CT");
        ConsoleFrame::Written w = ConsoleFrame::WriteMessage(std::move(hello), 77, "", [socket](uint64_t n) {
            return socket->AllocPacketWithHeader(n, MaskingJsonWriter::kHeaderRoom);
        });
        text = ConsoleText(w.text);
        socket->SendPacket(std::move(w.text));
    });
    EXPECT_EQ(text, "{\"client_token\":\"CT\",\"m\":\"id\",\"ts\":77}");
    std::string got(4 + text.size(), '\0');
    ASSERT_TRUE(NetTestRecvAll(console, got.data(), got.size()));
    EXPECT_EQ(got, ConsoleBe32(uint32_t(text.size())) + text);
    ::close(console);
    Release(socket);
}

TEST_F(ConsoleFrameSocketTest, ThirtyTwoMebibytesPassAndOneByteMoreCloses) {
    constexpr uint32_t kLimit = 33554432;
    const std::string policy = ConsolePolicyOfSize(kLimit);
    {
        const auto [mine, console] = NetTestTcpPair();
        ASSERT_GE(mine, 0);
        SyncMessageSocket* socket = Open(mine);
        const std::string small = "{\"m\":\"ping\"}";
        const std::string stream = ConsoleBe32(kLimit) + policy + ConsoleBe32(uint32_t(small.size())) + small;
        ASSERT_TRUE(NetTestSendAll(console, stream.data(), stream.size()));
        ASSERT_TRUE(NetTestWaitFor([&] { return listener.Count() >= 3; }));
        thread.Settle();
        const std::string padding = std::to_string(kLimit - 23);
        EXPECT_EQ(listener.Events(), (std::vector<std::string>{"connected", "message 33554432 policy " + padding,
                                                                "message 12 ping 0"}))
            << "the connection stays after a frame of the limit";
        ::close(console);
        Release(socket);
    }
    ConsoleFrameListener refused;
    {
        const auto [mine, console] = NetTestTcpPair();
        ASSERT_GE(mine, 0);
        auto* stream = new NetTestStreamPipe(&running.pool, mine);
        auto* socket = new SyncMessageSocket(&running.pool, &refused, 900, &thread);
        socket->BindWithNextMT(stream);
        running.pool.QueueNT([socket] { socket->StackInitialized(); });
        const std::string head = ConsoleBe32(kLimit + 1) + policy.substr(0, 1000);
        ASSERT_TRUE(NetTestSendAll(console, head.data(), head.size()));
        ASSERT_TRUE(NetTestWaitFor([&] { return refused.Count() >= 2; }));
        thread.Settle();
        EXPECT_EQ(refused.Events(), (std::vector<std::string>{"connected", "closed " + std::to_string(SE_NET_STREAM_ERROR) +
                                                                                " received packet with invalid size"}));
        ::close(console);
        Release(socket);
    }
}

// ---------------------------------------------------------------- confirmations

// What the callbacks of one message saw.
struct ConsoleOutcome {
    int confirmed = 0;
    int failed = 0;
    bool gotData = false;
    std::string data;
};

ConsoleConfirmations::OnConfirmed ConsoleOnConfirmed(ConsoleOutcome& o) {
    return [&o](const BencodedDict* data) {
        ++o.confirmed;
        o.gotData = data != nullptr;
        if (data) o.data = MaskingJsonWriter::MaskedJson(*data);
    };
}

ConsoleConfirmations::OnFailed ConsoleOnFailed(ConsoleOutcome& o) {
    return [&o] { ++o.failed; };
}

BencodedDict ConsoleConfirm(const std::string& json) { return ParseConsoleMessage(json.data(), json.size()).message; }

TEST(ConsoleConfirmationsTest, IdsAreConsecutiveAcrossTheWrap) {
    struct Case {
        uint64_t seed;
        std::vector<std::string> ids;
    } cases[] = {
        {41, {"41", "42", "43"}},
        {0, {"0", "1"}},
        {std::numeric_limits<uint64_t>::max() - 1, {"18446744073709551614", "18446744073709551615", "0", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        ConsoleConfirmations book(nullptr, c.seed);
        std::vector<std::string> ids;
        for (size_t i = 0; i < c.ids.size(); ++i) ids.push_back(book.NextId());
        EXPECT_EQ(ids, c.ids);
    }
}

TEST(ConsoleConfirmationsTest, AConfirmRunsOnlyItsOwnEntryOnce) {
    struct Case {
        const char* name;
        std::string confirm;
        ConsoleConfirmations::ConfirmResult result;
        bool gotData;
        std::string data;
    } cases[] = {
        {"with data", "{\"m\":\"confirm\",\"id\":\"5\",\"data\":{\"ok\":true}}", ConsoleConfirmations::ConfirmResult::kConfirmed,
         true, "{\"ok\":true}"},
        {"without data", "{\"m\":\"confirm\",\"id\":\"5\"}", ConsoleConfirmations::ConfirmResult::kConfirmed, false, ""},
        {"data not a dictionary", "{\"m\":\"confirm\",\"id\":\"5\",\"data\":[1]}",
         ConsoleConfirmations::ConfirmResult::kConfirmed, false, ""},
        {"empty id", "{\"m\":\"confirm\",\"id\":\"\"}", ConsoleConfirmations::ConfirmResult::kInvalid, false, ""},
        {"no id", "{\"m\":\"confirm\"}", ConsoleConfirmations::ConfirmResult::kInvalid, false, ""},
        {"unknown id", "{\"m\":\"confirm\",\"id\":\"7\"}", ConsoleConfirmations::ConfirmResult::kNoHandler, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleConfirmations book(nullptr, 5);
        ConsoleOutcome five, other;
        const std::string id = book.NextId();
        book.Register(id, 100, ConsoleOnConfirmed(five), ConsoleOnFailed(five));
        book.Register(book.NextId(), 100, ConsoleOnConfirmed(other), ConsoleOnFailed(other));
        EXPECT_EQ(book.Confirm(ConsoleConfirm(c.confirm)), c.result);
        const bool confirmed = c.result == ConsoleConfirmations::ConfirmResult::kConfirmed;
        EXPECT_EQ(five.confirmed, confirmed ? 1 : 0);
        EXPECT_EQ(five.gotData, c.gotData);
        EXPECT_EQ(five.data, c.data);
        EXPECT_EQ(book.Waiting("5"), !confirmed);
        EXPECT_EQ(book.Confirm(ConsoleConfirm("{\"m\":\"confirm\",\"id\":\"5\"}")),
                  ConsoleConfirmations::ConfirmResult(confirmed ? ConsoleConfirmations::ConfirmResult::kNoHandler
                                                                : ConsoleConfirmations::ConfirmResult::kConfirmed))
            << "an entry is confirmed once";
        EXPECT_EQ(five.confirmed, 1);
        EXPECT_EQ(five.failed + other.failed + other.confirmed, 0) << "a confirm never fails and touches no other";
        EXPECT_EQ(book.size(), 1u);
    }
}

TEST(ConsoleConfirmationsTest, EntriesFailAtThirtySecondsOnTheGivenClock) {
    ConsoleConfirmations book(nullptr, 1);
    ConsoleOutcome early, late, onlyConfirmed;
    book.Register(book.NextId(), 1000, ConsoleOnConfirmed(early), ConsoleOnFailed(early));
    book.Register(book.NextId(), 1010, ConsoleOnConfirmed(late), ConsoleOnFailed(late));
    book.Register(book.NextId(), 1000, ConsoleOnConfirmed(onlyConfirmed), nullptr);
    struct Step {
        int64_t now;
        int earlyFailed;
        int lateFailed;
        size_t left;
    } steps[] = {
        {1000, 0, 0, 3}, {1029, 0, 0, 3}, {1030, 1, 0, 1}, {1031, 1, 0, 1}, {1039, 1, 0, 1}, {1040, 1, 1, 0}, {5000, 1, 1, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        book.Expire(s.now);
        EXPECT_EQ(early.failed, s.earlyFailed);
        EXPECT_EQ(late.failed, s.lateFailed);
        EXPECT_EQ(book.size(), s.left);
    }
    EXPECT_EQ(early.confirmed + late.confirmed + onlyConfirmed.confirmed + onlyConfirmed.failed, 0);
}

TEST(ConsoleConfirmationsTest, EveryEntryFailsOnAStateChange) {
    ConsoleConfirmations book(nullptr, 1);
    std::vector<ConsoleOutcome> outcomes(4);
    for (ConsoleOutcome& o : outcomes) book.Register(book.NextId(), 1000, ConsoleOnConfirmed(o), ConsoleOnFailed(o));
    // A failed sender sends again at once: its new entry survives the change
    // that failed the old one.
    ConsoleOutcome resent;
    book.Register(book.NextId(), 1000, nullptr, [&] { book.Register(book.NextId(), 1000, ConsoleOnConfirmed(resent), nullptr); });
    book.FailAll();
    for (const ConsoleOutcome& o : outcomes) {
        EXPECT_EQ(o.failed, 1);
        EXPECT_EQ(o.confirmed, 0);
    }
    EXPECT_EQ(book.size(), 1u);
    EXPECT_TRUE(book.Waiting("6"));
    book.FailAll();
    EXPECT_EQ(book.size(), 0u);
    for (const ConsoleOutcome& o : outcomes) EXPECT_EQ(o.failed, 1) << "failed once";
}

TEST(ConsoleConfirmationsTest, AMessageNotSentRegistersNothingAndFailsAtOnce) {
    ConsoleConfirmations book(nullptr, 1);
    ConsoleOutcome unsent;
    book.Register("", 1000, ConsoleOnConfirmed(unsent), ConsoleOnFailed(unsent));
    EXPECT_EQ(unsent.failed, 1);
    EXPECT_EQ(book.size(), 0u);
    EXPECT_FALSE(book.Waiting(""));
    book.Expire(2000);
    book.FailAll();
    EXPECT_EQ(unsent.failed, 1);
    EXPECT_EQ(unsent.confirmed, 0);

    book.Register("", 1000, nullptr, nullptr);
    book.Register("1", 1000, nullptr, nullptr);
    EXPECT_EQ(book.size(), 0u) << "no callbacks, nothing to keep";
}

TEST(ConsoleConfirmationsTest, ARepeatedIdFailsTheEntryItReplaces) {
    ConsoleConfirmations book(nullptr, 1);
    ConsoleOutcome first, second;
    book.Register("9", 1000, ConsoleOnConfirmed(first), ConsoleOnFailed(first));
    book.Register("9", 1005, ConsoleOnConfirmed(second), ConsoleOnFailed(second));
    EXPECT_EQ(first.failed, 1);
    EXPECT_EQ(book.size(), 1u);
    book.Expire(1030);
    EXPECT_EQ(second.failed, 0) << "the new entry keeps its own deadline";
    EXPECT_EQ(book.Confirm(ConsoleConfirm("{\"m\":\"confirm\",\"id\":\"9\"}")), ConsoleConfirmations::ConfirmResult::kConfirmed);
    EXPECT_EQ(second.confirmed, 1);
    EXPECT_EQ(first.confirmed, 0);
}

}  // namespace
