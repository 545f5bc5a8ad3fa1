/*
 * Runs the pre-shared-key TLS handler entirely in memory, either client against server or one side
 * against a plain OpenSSL peer. Each side writes its records into a string called wire, and the
 * pump functions carry them across until both strings are empty or 50 rounds have passed. Time
 * comes from the global CachedSteadyClock, which tests set by hand to bring tokens into force or
 * let them expire. Tokens and flags go on the folder keys before a side is installed, because
 * installing starts the handshake. The server is given no key and finds it through the discovery
 * registration, which must exist before the client's bytes are pumped.
 */
#include "net/TlsPskHandler.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <string>

#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/SyncDiscoveryRegistration.h"
#include "support/TestFolderKey.h"
#include "util/codec/Base64.h"
#include "util/time/CachedClock.h"

namespace {

// Token windows are offsets from this fixed instant, so results do not depend on the real clock.
constexpr int64_t kPskNow = 2'000'000'000;

// Collects what a handler writes down and delivers up.
struct PskTestReturn : EncryptHandlerReturnPipe {
    std::string wire;
    std::string plain;
    int errors = 0;
    // Accepts whatever it is given, so the handler never meets a blocked pipe; the bytes wait in
    // wire until a pump or a test takes them.
    bool WriteEncrypted(const uint8_t* data, size_t length) override {
        wire.append(reinterpret_cast<const char*>(data), length);
        return true;
    }
    void DeliverDecrypted(uint8_t* data, size_t length) override {
        plain.append(reinterpret_cast<const char*>(data), length);
    }
    // Counted rather than flagged, so tests can check that a failure is reported once and not
    // again.
    void EncryptHandlerError() override { ++errors; }
};

// One side: a handler as a pipe installs it, with its pending input.
struct PskTestSide {
    std::unique_ptr<EncryptHandler> handler;
    PskTestReturn ret;
    ByteVector pending;
    bool done = false;

    // The cast holds because the tests install only PSKEncryptHandler objects in a side.
    PSKEncryptHandler& psk() { return static_cast<PSKEncryptHandler&>(*handler); }
    // The handler kept is the one CreatePipeHandler returns, not h. Handshake runs at once on
    // empty input: a client leaves its hello in wire, which is what gets the pump going. The
    // handler is given the address of ret, so a side must stay where it is once installed.
    void Install(std::unique_ptr<EncryptHandler> h) {
        handler = h->CreatePipeHandler(&ret);
        ASSERT_NE(handler, nullptr);
        done = handler->Handshake(pending, &ret, true);
    }
    // Takes the peer's bytes the way the encryption pipe does.
    void Receive(std::string& wire) {
        // A side that has failed takes no more input and leaves the peer's bytes where they are.
        // The pump then never sees both strings empty, and its limit of 50 rounds is what ends it.
        if (wire.empty() || ret.errors != 0) return;
        std::string bytes;
        bytes.swap(wire);
        if (done) {
            handler->Decrypt(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), &ret);
            return;
        }
        // Handshake input collects in pending, because one delivery may hold only part of a
        // message; the handler removes what it has used.
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        done = handler->Handshake(pending, &ret, true);
        // Bytes left over when the handshake completes are application records that came in the
        // same delivery. They go to Decrypt here, or they would be lost, as later input no longer
        // passes through pending.
        if (done && !pending.empty()) {
            handler->Decrypt(pending.data(), pending.size(), &ret);
            pending.clear();
        }
    }
};

// a's output goes first, then b's, so replies written during a round are picked up in the same or
// the next one.
void PskTestPump(PskTestSide& a, PskTestSide& b) {
    for (int i = 0; i < 50 && (!a.ret.wire.empty() || !b.ret.wire.empty()); ++i) {
        b.Receive(a.ret.wire);
        a.Receive(b.ret.wire);
    }
}

void PskTestSetToken(KeyToken& token, int64_t id, int64_t start, int64_t end) {
    // The key depends on the id alone: token 5 is filled with 0x45 and token 6 with 0x46. Two
    // folder keys given the same id therefore hold the same token key, and different ids never
    // match.
    std::memset(token.key, static_cast<int>(0x40 + id), sizeof(token.key));
    token.id = id;
    token.start = start;
    token.end = end;
}


// A bare OpenSSL TLS 1.2 PSK peer over memory BIOs, for what the agent's own
// handler never sends: identities of other lengths, odd extensions,
// close-notify.
struct PskTestRawPeer {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    std::string identity;
    std::string key;
    std::string proof;  // extension 224 sent as is when not empty
    std::string wire;
    std::string plain;
    bool done = false;
    // Set only on a real protocol failure; a handshake that merely waits for more bytes leaves
    // both flags false.
    bool failed = false;

    PskTestRawPeer(bool server, std::string id, std::string k, std::string ext = std::string())
        : identity(std::move(id)), key(std::move(k)), proof(std::move(ext)) {
        ctx = SSL_CTX_new(TLS_method());
        // The lowest and highest version are both TLS 1.2, since the PSK callbacks, the cipher
        // suite and the extension flags used here belong to that version.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        // Needed when this peer is the server: a DHE suite needs Diffie-Hellman parameters, and no
        // others are set.
        SSL_CTX_set_dh_auto(ctx, 1);
        SSL_CTX_set_cipher_list(ctx, "DHE-PSK-AES128-GCM-SHA256");
        // Registered only when there is a proof, so an empty string means that the hello carries
        // no such extension at all, not one of zero length.
        if (!proof.empty())
            SSL_CTX_add_custom_ext(ctx, 224, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_AND_BELOW_ONLY, &AddProof, nullptr,
                                   this, nullptr, nullptr);
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // SSL_set_bio takes over both BIOs, which is why the destructor frees only ssl and ctx.
        // The in and out pointers are valid as long as ssl is.
        SSL_set_bio(ssl, in, out);
        // The callbacks find their peer through this pointer, so it has to be set before Step
        // starts the handshake. It also means that the object must not be copied or moved.
        SSL_set_app_data(ssl, this);
        if (server) {
            SSL_set_psk_server_callback(ssl, &ServerKey);
            SSL_set_accept_state(ssl);
        } else {
            SSL_set_psk_client_callback(ssl, &ClientKey);
            SSL_set_connect_state(ssl);
            // The client speaks first, so its hello is already in wire when the constructor
            // returns. A server does nothing until Receive.
            Step();
        }
    }
    ~PskTestRawPeer() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    static PskTestRawPeer* Of(SSL* s) { return static_cast<PskTestRawPeer*>(SSL_get_app_data(s)); }
    // Lends OpenSSL the bytes of proof without a copy, and so needs no free callback. Returning 1
    // adds the extension; its length is not checked, which lets a test send 39 bytes.
    static int AddProof(SSL* s, unsigned, unsigned, const unsigned char** o, size_t* n, X509*, size_t, int*, void*) {
        *o = reinterpret_cast<const unsigned char*>(Of(s)->proof.data());
        *n = Of(s)->proof.size();
        return 1;
    }
    static unsigned ClientKey(SSL* s, const char*, char* id, unsigned maxId, unsigned char* psk, unsigned maxPsk) {
        PskTestRawPeer* p = Of(s);
        // The identity is copied with its terminating zero, so one of 32 characters needs 33
        // bytes. Returning 0 offers no key and fails the handshake.
        if (p->identity.size() + 1 > maxId || p->key.size() > maxPsk) return 0;
        std::memcpy(id, p->identity.c_str(), p->identity.size() + 1);
        std::memcpy(psk, p->key.data(), p->key.size());
        return static_cast<unsigned>(p->key.size());
    }
    // Ignores the identity the client sends and answers with the one key it has, so a test with
    // this server depends on the key alone.
    static unsigned ServerKey(SSL* s, const char*, unsigned char* psk, unsigned maxPsk) {
        PskTestRawPeer* p = Of(s);
        if (p->key.size() > maxPsk) return 0;
        std::memcpy(psk, p->key.data(), p->key.size());
        return static_cast<unsigned>(p->key.size());
    }
    void Drain() {
        char buffer[16384];
        int n;
        while ((n = BIO_read(out, buffer, sizeof(buffer))) > 0) wire.append(buffer, static_cast<size_t>(n));
    }
    // Advances the handshake as far as the input allows. If that completes it, the same call goes
    // on to read, because application data may have arrived along with the last handshake message.
    void Step() {
        if (!done) {
            const int rc = SSL_do_handshake(ssl);
            done = rc == 1;
            // Running out of input also gives rc <= 0, but as a wish to read more; only
            // SSL_ERROR_SSL counts as failure.
            if (rc <= 0 && SSL_get_error(ssl, rc) == SSL_ERROR_SSL) failed = true;
        }
        if (done) {
            char buffer[16384];
            int n;
            while ((n = SSL_read(ssl, buffer, sizeof(buffer))) > 0) plain.append(buffer, static_cast<size_t>(n));
        }
        // OpenSSL's error queue belongs to the thread and is shared with the handler under test,
        // where a leftover entry could make SSL_get_error misjudge a later call.
        ERR_clear_error();
        // Drained after a failure as well, so that the alert reaches the other side.
        Drain();
    }
    void Receive(std::string& bytes) {
        if (bytes.empty()) return;
        BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
        bytes.clear();
        Step();
    }
    void Send(const std::string& text) {
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        Drain();
    }
};

// Unlike PskTestSide, the raw peer keeps reading after a failure, so alerts from the handler are
// still consumed.
void PskTestPump(PskTestSide& a, PskTestRawPeer& b) {
    for (int i = 0; i < 50 && (!a.ret.wire.empty() || !b.wire.empty()); ++i) {
        b.Receive(a.ret.wire);
        a.Receive(b.wire);
    }
}

std::string PskTestLegacyKey(const FolderKey& key) {
    const FolderPsk psk = key.GetFolderPsk();
    // Built with an explicit length, because a raw key may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(psk.key), psk.keyLen);
}

class TlsPskHandlerTest : public ::testing::Test {
protected:
    // Also called by hand inside a table test, so it must rebuild the clock, settings and keys
    // completely. The keys stand for the same folder, 7, held by two different peers, 1 and 40.
    void SetUp() override {
        CachedSteadyClock.store(kPskNow);
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        clientKey = testsupport::TestFolderKey(7, testsupport::CountingPeer(1));
        serverKey = testsupport::TestFolderKey(7, testsupport::CountingPeer(40));
        ASSERT_NE(clientKey, nullptr);
        ASSERT_NE(serverKey, nullptr);
    }
    PskTestSide& Server() {
        // No folder key is passed: the server learns which folder is meant from the identity the
        // client sends.
        auto s = std::make_unique<PSKEncryptHandler>(settings);
        s->SetRole(EncryptHandler::kServer);
        server.Install(std::move(s));
        return server;
    }
    PskTestSide& Client() {
        // Peer 40 is the one serverKey was made for, so the client is told whom it will meet.
        auto c = std::make_unique<PSKEncryptHandler>(settings, clientKey, testsupport::CountingPeer(40));
        // The role must be set before Install, which already runs the first handshake step.
        c->SetRole(EncryptHandler::kClient);
        client.Install(std::move(c));
        return client;
    }
    // Ties the registration to the current serverKey; after SetUp has made a new one, it has to be
    // called again.
    void Register() { discovery = std::make_unique<SyncDiscoveryRegistration>(serverKey); }
    // Sends text from one side and checks it arrives.
    void ExpectFlow(PskTestSide& from, PskTestSide& to, const std::string& text) {
        to.ret.plain.clear();
        // The return value is ignored, since what counts is that exactly this text arrives once
        // the pump has run.
        from.handler->Encrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &from.ret);
        PskTestPump(from, to);
        EXPECT_EQ(to.ret.plain, text);
    }

    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<FolderKey> clientKey;
    std::shared_ptr<FolderKey> serverKey;
    std::unique_ptr<SyncDiscoveryRegistration> discovery;
    PskTestSide client;
    PskTestSide server;
};

TEST_F(TlsPskHandlerTest, NewerClientTokenMeetsServerLatest) {
    // The client holds tokens 5 and 7, the server 3 and 5. Token 5 is the only one in common, so
    // both must settle on it although the client has a newer one.
    PskTestSetToken(clientKey->olderToken, 5, kPskNow - 10, kPskNow + 1000);
    PskTestSetToken(clientKey->newerToken, 7, kPskNow - 5, kPskNow + 2000);
    PskTestSetToken(serverKey->olderToken, 3, kPskNow - 100, kPskNow + 10);
    PskTestSetToken(serverKey->newerToken, 5, kPskNow - 10, kPskNow + 1000);
    Register();
    Client();
    Server();
    PskTestPump(client, server);
    ASSERT_TRUE(client.done);
    ASSERT_TRUE(server.done);
    EXPECT_EQ(client.psk().NegotiatedVersion(), 5);
    EXPECT_EQ(server.psk().NegotiatedVersion(), 5);
    // Compares pointers: the handler must end up with the registered key object itself, not an
    // equal one.
    EXPECT_EQ(server.handler->keyContext(), serverKey);
    ExpectFlow(client, server, "hello server");
    ExpectFlow(server, client, "hello client");
    // The rekey check comes between the minimum interval and 300 s ahead.
    const int64_t ahead = client.psk().NextRekeyCheck() - kPskNow;
    EXPECT_GE(ahead, client.psk().RekeyMinInterval());
    EXPECT_LE(ahead, 300);
}

struct PskTestLegacyCase {
    const char* name;
    bool clientToken;
    bool clientLegacy;
    bool serverLegacy;
    bool registered;
    SYNC_ERROR clientError;  // 0: connects
};

TEST_F(TlsPskHandlerTest, ExchangesAndTheirFailures) {
    // The first row has no token and falls back to the older exchange, the second forbids that at
    // the client, and the third has a token but no registration to find the folder by.
    const PskTestLegacyCase cases[] = {
        {"legacy both allowed", false, true, true, true, 0},
        {"no token, legacy off at client", false, false, true, true, SE_ENC_NEGOTIATION_ERROR},
        {"token, share unknown to server", true, true, true, false, SE_ENC_UNKNOWN_SHARE_ERROR},
    };
    for (const PskTestLegacyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings fresh keys for each row; otherwise the token and the allowOlderKex flags of the
        // previous row would still be set.
        SetUp();
        discovery.reset();
        client = PskTestSide();
        server = PskTestSide();
        clientKey->allowOlderKex = c.clientLegacy;
        serverKey->allowOlderKex = c.serverLegacy;
        if (c.clientToken) PskTestSetToken(clientKey->newerToken, 4, kPskNow - 10, kPskNow + 1000);
        if (c.registered) Register();
        Client();
        Server();
        PskTestPump(client, server);
        if (c.clientError == 0) {
            EXPECT_TRUE(client.done);
            EXPECT_TRUE(server.done);
            // The older exchange uses no token, so there is no version to report even though the
            // connection works.
            EXPECT_FALSE(client.psk().HasNegotiatedVersion());
            ExpectFlow(client, server, "legacy data");
        } else {
            EXPECT_FALSE(client.done);
            EXPECT_FALSE(server.done);
            EXPECT_EQ(client.ret.errors, 1);
            EXPECT_EQ(client.handler->GetError().code(), c.clientError);
        }
    }
}

TEST(TlsPskCheckDelay, FollowsTheKeyDelayWithinBounds) {
    // The delay is held between the given minimum and 300: 5 is raised to 18, 60 stays, and 1000
    // is cut to 300.
    const struct {
        int64_t delay, expected;
    } cases[] = {{0, 18}, {5, 18}, {18, 18}, {60, 60}, {300, 300}, {1000, 300}};
    for (const auto& c : cases) EXPECT_EQ(PSKEncryptHandler::CheckDelay(c.delay, 18), c.expected) << c.delay;
    // The default settings give a minimum of 18 s.
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    PSKEncryptHandler handler(settings);
    EXPECT_EQ(handler.RekeyMinInterval(), 18);
    EXPECT_TRUE(handler.IsInitialized());
}

TEST_F(TlsPskHandlerTest, RenegotiatesOntoANewerTokenAndHoldsWritesMeanwhile) {
    // Token 5 runs until +100 and token 6 starts at +50. The handshake at +0 can therefore use
    // only 5, while at +60 both are in force and the newer one should take over.
    PskTestSetToken(clientKey->olderToken, 5, kPskNow - 10, kPskNow + 100);
    PskTestSetToken(serverKey->olderToken, 5, kPskNow - 10, kPskNow + 100);
    PskTestSetToken(clientKey->newerToken, 6, kPskNow + 50, kPskNow + 1000);
    PskTestSetToken(serverKey->newerToken, 6, kPskNow + 50, kPskNow + 1000);
    Register();
    Client();
    Server();
    PskTestPump(client, server);
    ASSERT_TRUE(server.done);
    EXPECT_EQ(server.psk().NegotiatedVersion(), 5);

    // Token 6 comes into force: the server's next write asks for a rekey.
    CachedSteadyClock.store(kPskNow + 60);
    const std::string first = "first";
    // This write still goes out under the old keys and returns true; the rekey request travels
    // with it.
    EXPECT_TRUE(server.handler->Encrypt(reinterpret_cast<const uint8_t*>(first.data()), first.size(), &server.ret));
    // Delivered by hand, one step each way, because a pump would run the rekey to its end and
    // leave no moment to write in the middle of it.
    client.Receive(server.ret.wire);  // the hello request: the client answers with its hello
    server.Receive(client.ret.wire);  // the server is now inside the handshake
    EXPECT_EQ(client.ret.plain, first);
    const std::string text = "written while rekeying";
    EXPECT_FALSE(server.handler->Encrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &server.ret));
    EXPECT_EQ(server.psk().PendingPlaintext(), text.size());
    EXPECT_FALSE(server.handler->CanWrite());
    client.ret.plain.clear();
    // The server goes first, as its handshake reply is already waiting in its wire.
    PskTestPump(server, client);
    EXPECT_EQ(client.ret.errors, 0);
    EXPECT_EQ(server.ret.errors, 0);
    EXPECT_EQ(server.psk().NegotiatedVersion(), 6);
    EXPECT_EQ(client.psk().NegotiatedVersion(), 6);
    EXPECT_EQ(server.psk().PendingPlaintext(), 0u);
    // The held text arrives once and whole after the switch; the buffer was cleared above so that
    // "first" does not mix with it.
    EXPECT_EQ(client.ret.plain, text);
    ExpectFlow(client, server, "after rekey");
}

TEST_F(TlsPskHandlerTest, ReceiveOnlyConnectionClosesWhenTheKeyExpires) {
    PskTestSetToken(clientKey->newerToken, 5, kPskNow - 10, kPskNow + 100);
    PskTestSetToken(serverKey->newerToken, 5, kPskNow - 10, kPskNow + 100);
    Register();
    Client();
    Server();
    PskTestPump(client, server);
    ASSERT_TRUE(client.done);
    EXPECT_TRUE(client.psk().SecondTick(&client.ret));

    // The clock goes past the token's end at +100 and also past the 300 s limit on the next check,
    // so the check is certainly due.
    CachedSteadyClock.store(kPskNow + 400);
    EXPECT_FALSE(client.psk().SecondTick(&client.ret));
    EXPECT_EQ(client.ret.errors, 1);
    const DataPipeError error = client.handler->GetError();
    EXPECT_EQ(error.code(), SE_ENC_TLS_ERROR);
    EXPECT_EQ(error.message(), "key expired");
    // And on delivery, for a side that has no tick.
    std::string record = "\x17\x03\x03";
    // The three bytes are only the start of an application data record header, too few to decrypt,
    // so the error must come from the expiry check and not from a bad record.
    server.handler->Decrypt(reinterpret_cast<uint8_t*>(record.data()), record.size(), &server.ret);
    EXPECT_EQ(server.ret.errors, 1);
    EXPECT_EQ(server.handler->GetError().message(), "key expired");
}

// Identities the server cannot take never complete, whatever key the client
// holds: no all-zero key stands in for them.
TEST_F(TlsPskHandlerTest, ServerRefusesBadIdentitiesAndProofs) {
    // Allows the exchange without tokens, so that the raw client's plain share identity can be
    // accepted in the final part.
    serverKey->allowOlderKex = true;
    Register();
    const std::string zeros(64, '\0');
    const std::string legacy = PskTestLegacyKey(*serverKey);
    const std::string shareB32 = serverKey->idText;
    // Each row spoils one thing. The first two send an id of 16 bytes, the third a 20-byte id that
    // is not registered, the fourth adds a proof of 39 bytes to an otherwise right identity and
    // key, and the last has the right share with a wrong key.
    const struct {
        const char* name;
        std::string identity, key, proof;
        SYNC_ERROR serverError;
    } cases[] = {
        {"16-byte id, zero key", Base32Encode(ByteVector(zeros.data(), 16)), zeros, "", SE_ENC_NEGOTIATION_ERROR},
        {"16-byte id, zero key of 32", Base32Encode(ByteVector(zeros.data(), 16)), zeros.substr(0, 32), "",
         SE_ENC_NEGOTIATION_ERROR},
        {"unknown 20-byte id", Base32Encode(ByteVector(std::string(20, 'x').data(), 20)), legacy, "",
         SE_ENC_UNKNOWN_SHARE_ERROR},
        {"39-byte proof", shareB32, legacy, std::string(39, 'p'), SE_ENC_TLS_ERROR},
        {"right share, wrong key", shareB32, std::string(legacy.size(), 'k'), "", SE_ENC_TLS_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server = PskTestSide();
        Server();
        PskTestRawPeer peer(false, c.identity, c.key, c.proof);
        PskTestPump(server, peer);
        EXPECT_FALSE(server.done);
        EXPECT_FALSE(peer.done);
        EXPECT_EQ(server.ret.errors, 1);
        EXPECT_EQ(server.handler->GetError().code(), c.serverError);
    }
    // The right key completes.
    server = PskTestSide();
    Server();
    // Uses the same identity and key as the proof row but sends no proof; that it connects shows
    // the proof alone caused that refusal.
    PskTestRawPeer peer(false, shareB32, legacy);
    PskTestPump(server, peer);
    EXPECT_TRUE(server.done);
    EXPECT_TRUE(peer.done);
}

TEST_F(TlsPskHandlerTest, RecordsAfterCloseNotifyFailTheConnection) {
    clientKey->allowOlderKex = true;
    Client();
    // The client has no token, so both ends use the folder's older key; this peer is a server and
    // never sends its identity.
    PskTestRawPeer peer(true, "", PskTestLegacyKey(*clientKey));
    PskTestPump(client, peer);
    ASSERT_TRUE(client.done);
    peer.Send("last words");
    // Keeps a copy of the encrypted record before wire is emptied, so the same bytes can be placed
    // both before and after the close-notify.
    std::string record = peer.wire;
    peer.wire.clear();
    SSL_shutdown(peer.ssl);
    peer.Drain();
    // One delivery holds record, close-notify, record. The repeat could not be decrypted anyway,
    // since TLS 1.2 binds each record to its sequence number, so the EOF code checked below shows
    // that the close-notify ended the connection first.
    std::string stream = record + peer.wire + record;
    peer.wire.clear();
    client.handler->Decrypt(reinterpret_cast<uint8_t*>(stream.data()), stream.size(), &client.ret);
    EXPECT_EQ(client.ret.plain, "last words");
    EXPECT_EQ(client.ret.errors, 1);
    EXPECT_EQ(client.handler->GetError().code(), SE_CONNECTION_EOF);
    // Nothing more is taken once failed.
    client.handler->Decrypt(reinterpret_cast<uint8_t*>(record.data()), record.size(), &client.ret);
    // Still 1: a failed handler drops further input without reporting a second error.
    EXPECT_EQ(client.ret.errors, 1);
}

}  // namespace
