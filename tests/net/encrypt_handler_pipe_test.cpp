#include "net/EncryptHandlerPipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NetTestPipes.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "support/TestFolderKey.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/DataPipeInfo.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/SyncEncryptHandler.h"
#include "util/process/UnexpectedErrors.h"
#include "util/time/CachedClock.h"

namespace {

// A toy protocol: the handshake runs up to and including the first '!' the
// peer sends and is answered with "ok"; records are the bytes XOR 0x20. A
// first byte 'F' fails the handshake with failCode.
class EncTestHandler : public EncryptHandler {
public:
    static inline SYNC_ERROR failCode = SE_ENC_TLS_ERROR;

    EncTestHandler() = default;
    explicit EncTestHandler(std::shared_ptr<FolderKey> key) { keyContext_ = std::move(key); }

    const char* GetName() const override { return "TEST"; }
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override {
        std::vector<uint8_t> out(data, data + length);
        for (uint8_t& b : out) b ^= 0x20;
        return pipe->WriteEncrypted(out.data(), out.size());
    }
    void Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override {
        for (size_t i = 0; i < length; ++i) data[i] ^= 0x20;
        pipe->DeliverDecrypted(data, length);
    }
    bool Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool) override {
        if (!answered_) {
            answered_ = true;
            pipe->WriteEncrypted(reinterpret_cast<const uint8_t*>("ok"), 2);
        }
        if (!pending.empty() && pending[0] == 'F') {
            SetError(failCode);
            pipe->EncryptHandlerError();
            return false;
        }
        for (size_t i = 0; i < pending.size(); ++i) {
            if (pending[i] != '!') continue;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i + 1));
            return true;
        }
        return false;
    }

private:
    bool answered_ = false;
};

constexpr int64_t kEncTestNow = 2'000'000'000;

void EncTestSetToken(KeyToken& token, int64_t id, int64_t start, int64_t end) {
    std::memset(token.key, static_cast<int>(0x60 + id), sizeof(token.key));
    token.id = id;
    token.start = start;
    token.end = end;
}

// Keeps every write's length and bytes.
class EncTestBottom : public NetTestPipe {
public:
    EncTestBottom(ConnectionPool* pool, std::vector<std::string>* log) : NetTestPipe(pool, "bottom", log) {
        SetKnownTransport(TCP);
        StartClock();
        const SockAddr any = SockAddr::MakeAny(false);
        SetInfo(std::make_shared<DataPipeInfo>(any, any));
    }
    bool Write(std::span<const uint8_t> data) override {
        sizes.push_back(data.size());
        bytes.append(data.begin(), data.end());
        return true;
    }
    bool CanWrite() override { return true; }
    // What was written since the last call.
    std::string Take() {
        std::string taken;
        taken.swap(bytes);
        sizes.clear();
        return taken;
    }
    // Received ciphertext, handed to the pipe above in one delivery.
    void Receive(const std::string& text) {
        std::vector<uint8_t> buffer(text.begin(), text.end());
        std::span<uint8_t> span(buffer);
        SocketPipe::WriteContinue next;
        upper()->DataPipeOnDataStart(this, &span, &next);
        EXPECT_TRUE(span.empty());
    }

    std::vector<size_t> sizes;
    std::string bytes;
};

// Logs "data <text>" for what it is given, beside the state lines.
class EncTestTop : public NetTestPipe {
public:
    EncTestTop(ConnectionPool* pool, std::vector<std::string>* log) : NetTestPipe(pool, "top", log), log_(log) {}
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override {
        if (want != 0) {
            // Asks for the next bytes straight into its buffer.
            next->destination = buffer;
            next->_nextWrite = want;
            next->object = this;
            next->callback = [](void* self, SocketPipe::WriteContinue*) {
                auto* top = static_cast<EncTestTop*>(self);
                top->log_->push_back("filled " + std::string(reinterpret_cast<char*>(top->buffer), top->want));
                top->want = 0;
            };
            return;
        }
        log_->push_back("data " + std::string(data->begin(), data->end()));
        *data = std::span<uint8_t>();
    }

    size_t want = 0;
    uint8_t buffer[16] = {};

private:
    std::vector<std::string>* log_;
};

std::string EncTestXor(std::string text) {
    for (char& c : text) c = static_cast<char>(c ^ 0x20);
    return text;
}

class EncryptHandlerPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
    }
    void TearDown() override {
        if (top != nullptr && top->state() < DataPipe::kClosing) top->Close();
        if (peerTop != nullptr && peerTop->state() < DataPipe::kClosing) peerTop->Close();
        for (int i = 0; i < 100 && pool.pipeCount() != 0; ++i) pool.RunOnce();
        EXPECT_EQ(pool.pipeCount(), 0);
        ArmEncryption(false);
    }
    static void ArmEncryption(bool on) {
        if (on) ::setenv("ORVANTI_SYNC_UNEXPECTED_ERRORS", "encryption", 1);
        else ::unsetenv("ORVANTI_SYNC_UNEXPECTED_ERRORS");
        UnexpectedErrors::Init();
    }
    void SetCiphers(const std::string& ciphers) {
        RegisterSetting(*settings, tsid::tunnel_ciphers, "tunnel_ciphers", 0x82, ciphers);
    }
    // top -> pipe -> bottom; handler given for an outgoing connection.
    void Build(std::unique_ptr<EncryptHandler> handler) {
        top = new EncTestTop(&pool, &log);
        pipe = new EncryptHandlerPipe(&pool, settings, std::move(handler));
        bottom = new EncTestBottom(&pool, nullptr);
        top->BindWithNext(pipe);
        pipe->BindWithNext(bottom);
    }
    void Connect() { bottom->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError()); }
    // An outgoing connection through its handshake.
    void Establish() {
        Build(std::make_unique<EncTestHandler>());
        Connect();
        bottom->Receive("hello!");
        ASSERT_STREQ(pipe->stateName(), "Initialized");
        log.clear();
        bottom->sizes.clear();
        bottom->bytes.clear();
    }
    // A share both sides hold with token 5 valid for 100 s, the server's
    // registered for lookups; the peer chain opens a TLS-PSK connection to
    // the chain of Build(nullptr), which accepts it.
    void BuildPskPeer() {
        CachedSteadyClock.store(kEncTestNow);
        clientKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(1));
        serverKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(40));
        EncTestSetToken(clientKey->newerToken, 5, kEncTestNow - 10, kEncTestNow + 100);
        EncTestSetToken(serverKey->newerToken, 5, kEncTestNow - 10, kEncTestNow + 100);
        share = std::make_unique<SyncDiscoveryRegistration>(serverKey);
        auto handler = CreateOutgoingEncryptHandler(settings, clientKey, testsupport::CountingPeer(40), TCP, false,
                                                    EncryptHandler::kClient);
        ASSERT_NE(handler, nullptr);
        peerTop = new EncTestTop(&pool, &peerLog);
        peerPipe = new EncryptHandlerPipe(&pool, settings, std::move(handler));
        peerBottom = new EncTestBottom(&pool, nullptr);
        peerTop->BindWithNext(peerPipe);
        peerPipe->BindWithNext(peerBottom);
    }
    void ConnectPeer() { peerBottom->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError()); }
    // Carries the bytes between the two chains until both are quiet.
    void Pump() {
        for (int i = 0; i < 20 && !(bottom->bytes.empty() && peerBottom->bytes.empty()); ++i) {
            if (!peerBottom->bytes.empty()) bottom->Receive(peerBottom->Take());
            if (!bottom->bytes.empty()) peerBottom->Receive(bottom->Take());
        }
    }
    bool Write(const std::string& text) {
        return top->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    ConnectionPool pool{"enc", 1, false, 100};
    std::shared_ptr<TransferSettings> settings;
    std::vector<std::string> log;
    EncTestTop* top = nullptr;
    EncryptHandlerPipe* pipe = nullptr;
    EncTestBottom* bottom = nullptr;
    std::shared_ptr<FolderKey> clientKey;
    std::shared_ptr<FolderKey> serverKey;
    std::unique_ptr<SyncDiscoveryRegistration> share;
    std::vector<std::string> peerLog;
    EncTestTop* peerTop = nullptr;
    EncryptHandlerPipe* peerPipe = nullptr;
    EncTestBottom* peerBottom = nullptr;
};

TEST_F(EncryptHandlerPipeTest, FirstBytesChooseTheHandler) {
    struct Case {
        const char* ciphers;
        std::string first;
        bool inProcess;
        const char* handler;  // null: undecided
    } cases[] = {
        {"SYNC-SRP;DHE-PSK-AES128-GCM-SHA256", "", false, nullptr},
        {"SYNC-SRP;DHE-PSK-AES128-GCM-SHA256", "DUVR", false, nullptr},
        {"SYNC-SRP;DHE-PSK-AES128-GCM-SHA256", std::string("DUVRA\0", 6), false, "SRP"},
        {"SYNC-SRP;DHE-PSK-AES128-GCM-SHA256", "PLOMX", false, "SRP"},
        {"X;SYNC-SRP", "DUVRA", false, "SRP"},
        {"DHE-PSK-AES128-GCM-SHA256", std::string("DUVRA\0", 6), false, "TLS-PSK"},
        {"SYNC-SRP-X;DHE-PSK-AES128-GCM-SHA256", "DUVRA", false, "TLS-PSK"},
        {"DHE-PSK-AES128-GCM-SHA256", "PLOMX", false, "TLS-PSK"},
        {"SYNC-SRP", "\x16\x03\x01\x01\x10", false, "TLS-PSK"},
        // The in-process opener uses SRP whatever the list says.
        {"DHE-PSK-AES128-GCM-SHA256", "DUVRA", true, "SRP"},
        {"SYNC-SRP", "\x16\x03\x01\x01\x10", true, "TLS-PSK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ciphers) + " / " + c.first + (c.inProcess ? " in-process" : ""));
        SetCiphers(c.ciphers);
        bool decided = c.handler == nullptr;
        auto handler = CreateIncomingEncryptHandler(
            settings, c.first.empty() ? nullptr : reinterpret_cast<const uint8_t*>(c.first.data()), c.first.size(),
            &decided, c.inProcess);
        EXPECT_EQ(decided, c.handler != nullptr);
        ASSERT_EQ(handler != nullptr, c.handler != nullptr);
        if (handler) {
            EXPECT_STREQ(handler->GetName(), c.handler);
            EXPECT_EQ(handler->role(), EncryptHandler::kServer);
        }
    }
}

TEST_F(EncryptHandlerPipeTest, OutgoingHandlerByTransportPeerAndKey) {
    std::shared_ptr<FolderKey> older = testsupport::TestFolderKey(3, testsupport::CountingPeer(1));
    ASSERT_NE(older, nullptr);
    older->allowOlderKex = true;
    std::shared_ptr<FolderKey> plain = testsupport::TestFolderKey(5, testsupport::CountingPeer(1));
    struct Case {
        TRANSPORT transport;
        uint8_t kind;
        std::shared_ptr<FolderKey> key;
        const char* ciphers;
        const char* handler;
        int role;
    } cases[] = {
        {TCP, 31, older, "SYNC-SRP", "SRP", EncryptHandler::kClient},
        {uTP3, 0, older, "DHE-PSK-AES128-GCM-SHA256;SYNC-SRP", "SRP", EncryptHandler::kClient},
        {TCP, 32, older, "SYNC-SRP", "TLS-PSK", EncryptHandler::kClient},
        {TCP, PeerID::kDeviceKind, older, "SYNC-SRP", "TLS-PSK", EncryptHandler::kClient},
        {TCP, 31, plain, "SYNC-SRP", "TLS-PSK", EncryptHandler::kClient},
        {TCP, 31, older, "DHE-PSK-AES128-GCM-SHA256", "TLS-PSK", EncryptHandler::kClient},
        {INPROC, PeerID::kDeviceKind, plain, "DHE-PSK-AES128-GCM-SHA256", "SRP", EncryptHandler::kClient},
        {INPROC, 31, older, "SYNC-SRP", "SRP", EncryptHandler::kServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(TransportName(c.transport)) + " kind " + std::to_string(c.kind) + " " + c.ciphers);
        SetCiphers(c.ciphers);
        PeerID remote;
        remote.bytes[0] = c.kind;
        auto handler = CreateOutgoingEncryptHandler(settings, c.key, remote, c.transport, true, c.role);
        ASSERT_NE(handler, nullptr);
        EXPECT_STREQ(handler->GetName(), c.handler);
        EXPECT_EQ(handler->role(), c.role);
        if (auto* srp = dynamic_cast<SyncEncryptHandler*>(handler.get())) {
            // In-process streams stay plain after the handshake.
            EXPECT_EQ(srp->plainMode(),
                      c.transport == INPROC ? SyncEncryptHandler::kPlain : SyncEncryptHandler::kEncrypted);
        }
    }
}

TEST_F(EncryptHandlerPipeTest, EstablishedRecordsTheShareOnce) {
    std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(9, testsupport::CountingPeer(1));
    ASSERT_NE(key, nullptr);
    Build(std::make_unique<EncTestHandler>(key));
    Connect();
    EXPECT_EQ(pipe->info()->identity(), nullptr);
    bottom->Receive("!");
    ASSERT_NE(pipe->info()->identity(), nullptr);
    EXPECT_EQ(*pipe->info()->identity(), key->secret->GetShareID());
    EXPECT_STREQ(pipe->info()->encryptionName, "TEST");
}

TEST_F(EncryptHandlerPipeTest, OneToFourBytesWaitWithoutError) {
    Build(nullptr);
    BuildPskPeer();
    Connect();
    // Connected stays below until a handshake completes.
    EXPECT_EQ(top->state(), DataPipe::kInitial);
    EXPECT_STREQ(pipe->stateName(), "GuessEHType");
    ConnectPeer();
    const std::string hello = peerBottom->Take();
    ASSERT_GT(hello.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        bottom->Receive(hello.substr(i, 1));
        EXPECT_EQ(pipe->pendingInput().size(), i + 1);
        EXPECT_STREQ(pipe->stateName(), "GuessEHType");
        EXPECT_EQ(pipe->error().code(), SE_NO_ERROR);
    }
    EXPECT_TRUE(bottom->bytes.empty());
    // The fifth byte decides: TLS-PSK, which answers the hello at once.
    bottom->Receive(hello.substr(4));
    EXPECT_STREQ(pipe->stateName(), "Uninitialized");
    EXPECT_FALSE(bottom->bytes.empty());
    EXPECT_STREQ(pipe->info()->encryptionName, "TLS-PSK");
    Pump();
    EXPECT_STREQ(pipe->stateName(), "Initialized");
    EXPECT_STREQ(peerPipe->stateName(), "Initialized");
    ASSERT_NE(pipe->info()->identity(), nullptr);
    EXPECT_EQ(*pipe->info()->identity(), serverKey->secret->GetShareID());
    EXPECT_TRUE(Write("ping"));
    Pump();
    EXPECT_EQ(peerLog, (std::vector<std::string>{"top state 1 code 0", "data ping"}));
}

TEST_F(EncryptHandlerPipeTest, HandshakeAndDataInOneDelivery) {
    Build(nullptr);
    BuildPskPeer();
    Connect();
    ConnectPeer();
    bottom->Receive(peerBottom->Take());
    peerBottom->Receive(bottom->Take());
    bottom->Receive(peerBottom->Take());
    // The server has its peer's finish: connected, and its first write
    // follows its own finish in the same delivery.
    ASSERT_EQ(top->state(), DataPipe::kConnected);
    ASSERT_EQ(peerTop->state(), DataPipe::kInitial);
    EXPECT_TRUE(Write("first"));
    peerBottom->Receive(bottom->Take());
    EXPECT_EQ(peerLog, (std::vector<std::string>{"top state 1 code 0", "data first"}));
    EXPECT_TRUE(peerPipe->pendingInput().empty());
}

TEST_F(EncryptHandlerPipeTest, HandshakeRestIsDecryptedInTheSameDelivery) {
    Build(std::make_unique<EncTestHandler>());
    Connect();
    bottom->Receive("hello!" + EncTestXor("first"));
    EXPECT_EQ(log, (std::vector<std::string>{"top state 1 code 0", "data first"}));
    EXPECT_TRUE(pipe->pendingInput().empty());
    // Writes are encrypted from now on.
    EXPECT_TRUE(Write("reply"));
    EXPECT_EQ(bottom->bytes, "ok" + EncTestXor("reply"));
}

TEST_F(EncryptHandlerPipeTest, ReceiveOnlyConnectionClosesWhenItsKeyExpires) {
    Build(nullptr);
    BuildPskPeer();
    Connect();
    ConnectPeer();
    Pump();
    ASSERT_EQ(top->state(), DataPipe::kConnected);
    ASSERT_EQ(peerTop->state(), DataPipe::kConnected);
    // Neither side writes; only the pool's second looks at the key.
    uint64_t micros = 200'000'000;
    pool.RunTimers(micros);
    EXPECT_EQ(peerTop->state(), DataPipe::kConnected);
    CachedSteadyClock.store(kEncTestNow + 400);
    micros += 1'000'000;
    pool.RunTimers(micros);
    for (EncTestTop* side : {top, peerTop}) {
        EXPECT_EQ(side->state(), DataPipe::kError);
        EXPECT_EQ(side->error().code(), SE_ENC_TLS_ERROR);
        EXPECT_EQ(side->error().message(), "key expired");
    }
    EXPECT_STREQ(peerPipe->stateName(), "Error");
}

TEST_F(EncryptHandlerPipeTest, PlaintextFillsTheConsumersRequest) {
    Establish();
    top->want = 4;
    bottom->Receive(EncTestXor("ab"));
    EXPECT_TRUE(log.empty());
    bottom->Receive(EncTestXor("cdef"));
    EXPECT_EQ(log, (std::vector<std::string>{"filled abcd", "data ef"}));
}

TEST_F(EncryptHandlerPipeTest, OutgoingHandshakeSpansDeliveries) {
    Build(std::make_unique<EncTestHandler>());
    Connect();
    EXPECT_STREQ(pipe->stateName(), "Uninitialized");
    EXPECT_EQ(bottom->bytes, "ok");
    EXPECT_EQ(top->state(), DataPipe::kInitial);
    bottom->Receive("server");
    EXPECT_EQ(top->state(), DataPipe::kInitial);
    bottom->Receive("-hello!" + EncTestXor("x"));
    EXPECT_EQ(log, (std::vector<std::string>{"top state 1 code 0", "data x"}));
}

TEST_F(EncryptHandlerPipeTest, SrpOpenerWithOversizedFrameFailsThePipe) {
    Build(nullptr);
    Connect();
    bottom->Receive(std::string("DUVRA\0\0\0\x04\x01", 10));
    EXPECT_STREQ(pipe->info()->encryptionName, "SRP");
    EXPECT_EQ(top->state(), DataPipe::kError);
    EXPECT_EQ(top->error().code(), SE_NET_STREAM_ERROR);
    EXPECT_STREQ(pipe->stateName(), "Error");
    // Later bytes are dropped.
    bottom->Receive("more");
    EXPECT_TRUE(bottom->bytes.empty());
}

TEST_F(EncryptHandlerPipeTest, BypassWritesPlainInPieces) {
    Build(nullptr);
    pipe->SetBypass();
    Connect();
    // Connected passes up at once.
    EXPECT_EQ(log, (std::vector<std::string>{"top state 1 code 0"}));
    EXPECT_TRUE(Write(std::string(70000, 'p')));
    EXPECT_EQ(bottom->sizes, (std::vector<size_t>{32768, 32768, 4464}));
    EXPECT_EQ(bottom->bytes, std::string(70000, 'p'));
    bottom->Receive("plain");
    EXPECT_EQ(log.back(), "data plain");
}

TEST_F(EncryptHandlerPipeTest, OneWriteToBypassEncryptsOnlyTheNextWrite) {
    Establish();
    pipe->SetOneWriteToBypass();
    bottom->Receive(EncTestXor("in1"));
    EXPECT_TRUE(Write("a"));
    EXPECT_TRUE(Write("b"));
    bottom->Receive("in2");
    EXPECT_EQ(bottom->bytes, EncTestXor("a") + "b");
    EXPECT_EQ(log, (std::vector<std::string>{"data in1", "data in2"}));
}

TEST_F(EncryptHandlerPipeTest, HandlerFailureRaisesItsError) {
    ArmEncryption(true);
    // These codes are expected ends of a connection: no unexpected-error stop.
    for (SYNC_ERROR code : {SE_CONNECTION_EOF, SE_ENC_UNKNOWN_SHARE_ERROR}) {
        SCOPED_TRACE(code);
        EncTestHandler::failCode = code;
        Build(std::make_unique<EncTestHandler>());
        Connect();
        bottom->Receive("Fail");
        EXPECT_EQ(top->error().code(), code);
        EXPECT_STREQ(pipe->stateName(), "Error");
        // Writes are ignored and data dropped until the chain closes.
        bottom->bytes.clear();
        Write("ignored");
        bottom->Receive("dropped");
        EXPECT_TRUE(bottom->bytes.empty());
        top->Close();
        for (int i = 0; i < 100 && pool.pipeCount() != 0; ++i) pool.RunOnce();
        top = nullptr;
    }
}

TEST_F(EncryptHandlerPipeTest, UnexpectedFailuresStopWhenArmed) {
    EXPECT_DEATH(
        {
            ArmEncryption(true);
            EncTestHandler::failCode = SE_ENC_TLS_ERROR;
            Build(std::make_unique<EncTestHandler>());
            Connect();
            bottom->Receive("Fail");
        },
        "");
    EXPECT_DEATH(
        {
            ArmEncryption(true);
            Build(nullptr);
            Connect();
            bottom->Receive(std::string("DUVRA\0\0\0\x04\x01", 10));
        },
        "");
}

TEST_F(EncryptHandlerPipeTest, WritingBeforeTheHandshakeIsAProgrammingError) {
    EXPECT_DEATH(
        {
            Build(std::make_unique<EncTestHandler>());
            Connect();
            Write("early");
        },
        "");
}

}  // namespace
