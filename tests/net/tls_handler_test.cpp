// The certificate TLS handler and its client context against Debian's
// `openssl s_server` on 127.0.0.1, with certificates the test makes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OpenSslInterop.h"
#include "TcpTestPipes.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "net/EncryptHandlerPipe.h"
#include "net/TCPSocketManager.h"
#include "net/TlsHandler.h"

namespace {

// Adds nothing to its base, which supplies certs: a self-signed certificate, a CA and a
// certificate for the issued server, with their keys and fingerprints as the cases need them.
class TlsHandlerInteropTest : public NetCertificatesTest<::testing::Test> {};

// What the client is given and what it must make of each server.
TEST_F(TlsHandlerInteropTest, ServerCertificateChecks) {
    enum Server { kSelf, kIssued };
    enum Pin { kNoPin, kSelfPin, kSelfPinChanged, kCaPin, kIssuedPin };
    // Flipping the lowest bit of byte 17 keeps the length and the first 17 bytes equal, so a
    // comparison that looked at the length or a short prefix alone would let this pin through.
    ByteVector changed = certs->selfPin;
    changed[17] ^= 0x01;
    constexpr TlsCertCheck kV = TlsCertCheck::kVerify;
    constexpr TlsCertCheck kFirst = TlsCertCheck::kFirstContact;
    constexpr TlsCertCheck kOff = TlsCertCheck::kDisabled;
    // The rows pin down an order of precedence. Host names require a chain that verifies, and a
    // matching pin does not rescue an untrusted one. Without host names a pin decides, even with
    // the check disabled. With neither, kVerify refuses and kDisabled connects. kFirstContact
    // connects too, unless a CA path is given: then the chain and the configured host are checked.
    const struct {
        const char* name;
        Server server;
        std::vector<std::string> serverExtra;
        Pin pin;
        std::vector<std::string> hosts;
        bool ownCa;  // else the system's CA bundle
        TlsCertCheck mode;
        const char* serverHost;  // the configured server's host
        size_t readSize;
        SYNC_ERROR error;  // SE_NO_ERROR: connects
    } cases[] = {
        {"pinned self-signed", kSelf, {}, kSelfPin, {}, false, kV, "", 16384, SE_NO_ERROR},
        {"pinned self-signed, one byte at a time", kSelf, {}, kSelfPin, {}, false, kV, "", 1, SE_NO_ERROR},
        {"pinned self-signed over TLS 1.2", kSelf, {"-tls1_2"}, kSelfPin, {}, false, kV, "", 16384, SE_NO_ERROR},
        {"pin one byte different", kSelf, {}, kSelfPinChanged, {}, false, kV, "", 16384, SE_ENC_PEER_VERIFY_ERROR},
        {"host names, matching pin, untrusted chain", kSelf, {}, kSelfPin, {"localhost"}, false, kV, "", 16384,
         SE_ENC_PEER_VERIFY_ERROR},
        {"neither pin nor host names", kSelf, {}, kNoPin, {}, false, kV, "", 16384, SE_ENC_PEER_VERIFY_ERROR},
        {"neither, check disabled", kSelf, {}, kNoPin, {}, false, kOff, "", 16384, SE_NO_ERROR},
        {"pin with the check disabled is still checked", kSelf, {}, kSelfPinChanged, {}, false, kOff, "", 16384,
         SE_ENC_PEER_VERIFY_ERROR},
        {"server offering only AES128-SHA", kSelf, {"-tls1_2", "-cipher", "AES128-SHA"}, kSelfPin, {}, false, kV, "",
         16384, SE_ENC_UNKNOWN_ERROR},
        {"trusted chain, host name", kIssued, {}, kNoPin, {"localhost"}, true, kV, "", 16384, SE_NO_ERROR},
        {"trusted chain, IP address", kIssued, {}, kNoPin, {"127.0.0.1"}, true, kV, "", 16384, SE_NO_ERROR},
        {"trusted chain, other host name", kIssued, {}, kNoPin, {"other.example"}, true, kV, "", 16384,
         SE_ENC_PEER_VERIFY_ERROR},
        {"host name, chain unknown to the system bundle", kIssued, {}, kIssuedPin, {"localhost"}, false, kV, "", 16384,
         SE_ENC_PEER_VERIFY_ERROR},
        {"pin of the issuing CA, not of the server", kIssued, {}, kCaPin, {}, false, kV, "", 16384,
         SE_ENC_PEER_VERIFY_ERROR},
        {"verify ignores the configured host", kIssued, {}, kNoPin, {}, true, kV, "localhost", 16384,
         SE_ENC_PEER_VERIFY_ERROR},
        {"first contact, no pin", kSelf, {}, kNoPin, {}, false, kFirst, "localhost", 16384, SE_NO_ERROR},
        {"first contact, no pin, one byte at a time", kSelf, {}, kNoPin, {}, false, kFirst, "", 1, SE_NO_ERROR},
        {"first contact, host names, untrusted chain", kSelf, {}, kNoPin, {"localhost"}, false, kFirst, "", 16384,
         SE_ENC_PEER_VERIFY_ERROR},
        {"first contact, host names, trusted chain", kIssued, {}, kNoPin, {"localhost"}, true, kFirst, "", 16384,
         SE_NO_ERROR},
        {"first contact, pin", kSelf, {}, kSelfPin, {}, false, kFirst, "", 16384, SE_NO_ERROR},
        {"first contact, pin one byte different", kSelf, {}, kSelfPinChanged, {}, false, kFirst, "", 16384,
         SE_ENC_PEER_VERIFY_ERROR},
        {"first contact, CA path, configured host", kIssued, {}, kNoPin, {}, true, kFirst, "localhost", 16384,
         SE_NO_ERROR},
        {"first contact, CA path, other configured host", kIssued, {}, kNoPin, {}, true, kFirst, "other.example",
         16384, SE_ENC_PEER_VERIFY_ERROR},
        {"first contact, CA path, chain not from it", kSelf, {}, kNoPin, {}, true, kFirst, "localhost", 16384,
         SE_ENC_PEER_VERIFY_ERROR},
    };
    // Each case starts its own server and handler, so no session, pin or error carries over to the
    // next row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool self = c.server == kSelf;
        // A port still 0 after the call means the server did not come up; the assertion then
        // prints what the tool wrote.
        int port = 0;
        std::unique_ptr<NetOpenSslTool> server = NetOpenSslServer(self ? certs->selfCert : certs->issuedCert,
                                                               self ? certs->selfKey : certs->issuedKey,
                                                               c.serverExtra, &port);
        ASSERT_NE(port, 0) << server->Output();

        // An absent pin is a null pointer, not an empty vector. The same goes for the host list
        // below, which stays null when the row names no hosts.
        std::shared_ptr<const ByteVector> pin;
        if (c.pin == kSelfPin) pin = std::make_shared<ByteVector>(certs->selfPin);
        if (c.pin == kSelfPinChanged) pin = std::make_shared<ByteVector>(changed);
        if (c.pin == kCaPin) pin = std::make_shared<ByteVector>(certs->caPin);
        if (c.pin == kIssuedPin) pin = std::make_shared<ByteVector>(certs->issuedPin);
        std::shared_ptr<const std::vector<std::string>> hosts;
        if (!c.hosts.empty()) hosts = std::make_shared<std::vector<std::string>>(c.hosts);

        NetHandlerSide side;
        side.readSize = c.readSize;
        side.fd = NetLoopbackConnect(port);
        ASSERT_GE(side.fd, 0);
        auto handler = std::make_unique<FingerprintCheckTLSEncryptHandler>(
            pin, hosts, c.ownCa ? certs->caCert : std::string(), c.mode, c.serverHost);
        // Ownership moves to side at Install, so this raw pointer is how the later checks reach
        // the handler. It must not be used after side is gone.
        auto* tls = handler.get();
        EXPECT_EQ(tls->GetPeerFingerprint(), nullptr);
        // Written before the handshake: kept, and sent first once it completes.
        const std::string early = "one ";
        // False here means the bytes were held back, not that the write failed: the error code
        // checked after the handshake is still SE_NO_ERROR in the connecting cases.
        EXPECT_FALSE(tls->Encrypt(reinterpret_cast<const uint8_t*>(early.data()), early.size(), &side));
        side.Install(std::move(handler));
        // In a refused case done never becomes true, so the wait ends without it and the branch
        // below tells the two outcomes apart.
        side.RunUntil([&] { return side.done; });

        const DataPipeError error = tls->GetError();
        EXPECT_EQ(error.code(), c.error) << error.ToString() << "\n" << server->Output();
        // A refusal must be reported upward exactly once, with a message, and must not leave a
        // fingerprint behind: a caller could otherwise take a rejected certificate for one that
        // was accepted.
        if (c.error != SE_NO_ERROR) {
            EXPECT_FALSE(side.done);
            EXPECT_EQ(side.errors, 1);
            EXPECT_EQ(error.location(), "BaseTLSEncryptHandler");
            EXPECT_FALSE(error.message().empty());
            EXPECT_EQ(tls->GetPeerFingerprint(), nullptr);
            continue;
        }
        ASSERT_TRUE(side.done);
        EXPECT_EQ(side.errors, 0);
        // Zero shows that the early text left the queue during the handshake, before any further
        // write could push it out.
        EXPECT_EQ(tls->PendingPlaintext(), 0u);
        const std::string late = "two\n";
        // The same call now returns true, because the handshake is over and the bytes go straight
        // out. The early text has no newline, so the server prints "one two\n" only if both parts
        // arrive in that order.
        EXPECT_TRUE(tls->Encrypt(reinterpret_cast<const uint8_t*>(late.data()), late.size(), &side));
        EXPECT_TRUE(server->WaitForOutput("one two\n")) << server->Output();
        // Every completed handshake keeps the server's own certificate.
        std::shared_ptr<const ByteVector> seen = tls->GetPeerFingerprint();
        ASSERT_NE(seen, nullptr);
        // For the issued server this is the pin of its own certificate, not of the CA that signed
        // it, and it is kept whether the connection was accepted by pin, by chain or with the
        // check disabled.
        EXPECT_EQ(*seen, self ? certs->selfPin : certs->issuedPin);
        // Data from the server comes up as plaintext.
        server->Send("from the server\n");
        side.RunUntil([&] { return side.plain.find("from the server\n") != std::string::npos; });
        // The wait above accepts the text anywhere in the buffer; the exact comparison also rules
        // out stray or repeated plaintext.
        EXPECT_EQ(side.plain, "from the server\n");
    }
}

// The pipe chain a console connection uses: TCP, the encryption pipe with
// this handler, a reader on top.
TEST_F(TlsHandlerInteropTest, ThroughTheEncryptionPipe) {
    const std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    TCPSocketManager pool{3};
    pool.StartThreads();
    ByteVector changed = certs->selfPin;
    // Here the top bit of the first byte changes, for example 0x12 to 0x92, so together with the
    // byte 17 case both an early and a later position are covered.
    changed[0] ^= 0x80;
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "pinned fingerprint" : "one byte different");
        int port = 0;
        std::unique_ptr<NetOpenSslTool> server = NetOpenSslServer(certs->selfCert, certs->selfKey, {}, &port);
        ASSERT_NE(port, 0) << server->Output();
        // With no host names and kVerify, the pin alone decides whether the connection is
        // accepted.
        auto handler = std::make_unique<FingerprintCheckTLSEncryptHandler>(
            std::make_shared<ByteVector>(right ? certs->selfPin : changed), nullptr, std::string(), TlsCertCheck::kVerify);
        auto* pipe = new TcpSocketPipe(&pool, ConfigAddress(SockAddr::FromIPv4(0x7F000001, static_cast<uint16_t>(port))),
                                       Quota::Links{}, true);
        auto* enc = new EncryptHandlerPipe(&pool, settings, std::move(handler));
        // The chain is bound from the bottom up: enc sits on the TCP pipe and reader on enc. Both
        // links must exist before StackInitialized runs.
        enc->BindWithNext(pipe);
        auto* reader = new TcpTestReader(&pool);
        reader->BindWithNext(enc);
        std::shared_ptr<DataPipe> top = DataPipe::MakeShared(reader);
        // The start is queued so that it runs on the pool and not on the test's thread. The
        // weak_ptr lets the task skip a chain that is already gone without prolonging its life.
        pool.QueueNT([reader, alive = std::weak_ptr<DataPipe>(top)] {
            if (!alive.expired()) reader->StackInitialized();
        });
        auto out = std::static_pointer_cast<TcpTestReader>(top);
        if (!right) {
            ASSERT_TRUE(out->WaitForState(DataPipe::kError));
            SYNC_ERROR error = SE_NO_ERROR;
            // The recorded history is searched, not just the final state, since a brief kConnected
            // before the error would mean that data could have flowed to an unverified server.
            for (const auto& seen : out->states()) {
                EXPECT_NE(seen.first, DataPipe::kConnected);
                if (seen.first == DataPipe::kError) error = seen.second;
            }
            EXPECT_EQ(error, SE_ENC_PEER_VERIFY_ERROR);
            continue;
        }
        ASSERT_TRUE(out->WaitForState(DataPipe::kConnected));
        // The fingerprint is read on the pool, where the pipe does its work, and returned as a
        // copy of the bytes. A missing one becomes an empty vector, which fails the comparison
        // instead of dereferencing null.
        const ByteVector fingerprint = TcpTestRunOn(pool, [enc] {
            std::shared_ptr<const ByteVector> seen = enc->GetPeerFingerprint();
            return seen != nullptr ? *seen : ByteVector();
        });
        EXPECT_EQ(fingerprint, certs->selfPin);
        const std::string text = "through the pipe\n";
        // The buffer comes from the pool at the exact text length and is moved into QueueWrite, so
        // it must be filled before that call and not touched after it.
        Memory::ArenaSpan buffer = pool.AllocOutgoing(text.size());
        std::memcpy(buffer.data, text.data(), text.size());
        out->QueueWrite(std::move(buffer));
        EXPECT_TRUE(server->WaitForOutput(text)) << server->Output();
    }
    // top and out are released at the end of each pass, but the pipes may close later on the pool.
    // This waits for the count to reach zero, at most 6000 sleeps of 10 ms or about 60 s, before
    // the threads are stopped.
    for (int i = 0; i < 6000 && pool.pipeCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pool.Stop();
}

// The context's failure kinds as the handler reports them.
class TlsTestKindCtx final : public BaseTLSConnectionCtx {
public:
    // Sets the failure fields directly, so GetError can be tested for each kind without a
    // handshake that provokes it.
    explicit TlsTestKindCtx(uint8_t kind) {
        errorKind_ = kind;
        errorText_ = "reason(1)";
    }
    // The overrides below do nothing and report no progress; they exist only so the class can be
    // instantiated.
    bool IsEstablished() const override { return false; }
    void SetRole(int role) override { role_ = role; }
    bool Init() override { return true; }
    bool Encrypt(const uint8_t*, size_t, EncryptHandlerReturnPipe*) override { return false; }
    bool Decrypt(const uint8_t*, size_t*, EncryptHandlerReturnPipe*) override { return false; }
    bool Process(ByteVector&, EncryptHandlerReturnPipe*) override { return false; }
    void Shutdown(EncryptHandlerReturnPipe*) override {}
    std::shared_ptr<X509SyncCertificate> GetCertificate() const override { return nullptr; }
};

// Hands the stub context to the real base class, whose translation of kinds into connection errors
// is what the test exercises.
class TlsTestKindHandler final : public BaseTLSEncryptHandler {
public:
    explicit TlsTestKindHandler(uint8_t kind) : BaseTLSEncryptHandler(std::make_shared<TlsTestKindCtx>(kind)) {}
};

TEST(TlsHandlerErrors, ContextFailureKindsBecomeConnectionErrors) {
    // Several kinds share a code: 1 to 3 become a refusal by the remote side, and 4 and 5 a failed
    // peer check. Kind 0 must stay free of error.
    const struct {
        uint8_t kind;
        SYNC_ERROR code;
    } cases[] = {
        {0, SE_NO_ERROR},
        {1, SE_ENC_FORBIDDEN_BY_REMOTE},
        {2, SE_ENC_FORBIDDEN_BY_REMOTE},
        {3, SE_ENC_FORBIDDEN_BY_REMOTE},
        {4, SE_ENC_PEER_VERIFY_ERROR},
        {5, SE_ENC_PEER_VERIFY_ERROR},
        {6, SE_ENC_UNKNOWN_ERROR},
        {8, SE_ENC_FATAL_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        TlsTestKindHandler handler(c.kind);
        const DataPipeError error = handler.GetError();
        EXPECT_EQ(error.code(), c.code);
        if (c.code != SE_NO_ERROR) {
            // The context's text passes through unchanged, so the message still tells apart kinds
            // that share a code.
            EXPECT_EQ(error.message(), "reason(1)");
        }
    }
    // The handler's own error comes first.
    TlsTestKindHandler handler(5);
    // Kind 5 alone would give SE_ENC_PEER_VERIFY_ERROR, so the code read back shows which of the
    // two errors won.
    handler.SetError(SE_ENC_FATAL_ERROR);
    EXPECT_EQ(handler.GetError().code(), SE_ENC_FATAL_ERROR);
}

}  // namespace
