/*
 * Drives the SRP handshake and the stream that follows it at three levels: two handlers joined in
 * memory, the encrypting pipe's own decision about plain traffic, and whole pipe stacks over
 * loopback TCP and in-process. In the in-memory tests, Feed hands wire bytes to a side and its end
 * collects what the handler writes, delivers and reports as errors; Take removes the written bytes
 * so that they can be fed to the other side. The accepter finds its key through the share ID in
 * the opener's first frame, so a registration of the share must be alive while a handshake runs.
 * Refusals are checked by error code and, for the in-memory handshakes, by captured log line.
 */
#include "net/SyncEncryptHandler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SrpTestPair.h"
#include "TcpEncryptTestPipes.h"
#include "TcpTestPipes.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/Aes.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/LineCapture.h"
#include "net/DataPipeInfo.h"
#include "net/EncryptHandlerPipe.h"
#include "net/InProcPipe.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/TCPSocketManager.h"
#include "srp/SrpContext.h"
#include "srp/SrpGroup.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/net/RatePool.h"

namespace srp_handler_test {

using srptest::Side;

// Most significant byte first, as the frames carry their lengths: 1024 becomes 00 00 04 00.
std::string Be32(uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    return std::string(bytes, 4);
}

// Prefixes the byte count, so "first" becomes "5:first". Binary values need no escaping.
std::string BencText(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// An opener's first frame: magic, length, {"nonce", ["pad",] "share"}.
std::string FirstFrame(const std::string& share, size_t nonceSize, size_t bodySize = 0) {
    // AccepterSpeaksTheWireFormat builds the same nonce again to derive the opener's keystream, so
    // the fill byte must match there.
    const std::string nonce(nonceSize, '\x5a');
    // Bencoded dictionaries list their keys in sorted order, which is why the padding key, where
    // used, goes between these two.
    std::string body = "d5:nonce" + BencText(nonce) + "5:share" + BencText(share) + "e";
    if (bodySize > body.size()) {
        // Pads with a key between the two so that the body has bodySize bytes.
        for (size_t n = bodySize - body.size(); n > 0; --n) {
            // The key and the length prefix take bytes too, so the count is searched downwards.
            // With a 16-byte nonce and a 20-byte share the bare body has 58 bytes; for 1024 the
            // search starts at 966 and ends at 957, the other 9 being "3:pad" and "957:". A size
            // that no count hits exactly leaves the body unpadded.
            std::string padded = "d5:nonce" + BencText(nonce) + "3:pad" + BencText(std::string(n, 'p')) + "5:share" +
                                 BencText(share) + "e";
            if (padded.size() == bodySize) {
                body = padded;
                break;
            }
        }
    }
    // The count of 6 includes the zero byte that ends the magic.
    return std::string("DUVRA\0", 6) + Be32(static_cast<uint32_t>(body.size())) + body;
}

// A peer message as the stream above the handler frames it.
std::string PeerMessage(const std::string& type) {
    // For "tunnel_connect" the body has 22 bytes and the whole message 26. There is no magic here,
    // since that belongs to the opener's first frame.
    const std::string body = "d1:m" + BencText(type) + "e";
    return Be32(static_cast<uint32_t>(body.size())) + body;
}

std::string Pattern(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    // The first term alone would repeat after 256 bytes. The shifted index changes the values from
    // one 512-byte stretch to the next, so data delivered from the wrong stretch does not compare
    // equal.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
    return s;
}

// A registered share whose opener holds the same secret.
class SrpHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clientKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(1));
        // The same first argument gives both keys one secret, and the second gives them different
        // peers. The client connects to peer 3, the identity used here.
        serverKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(3));
        ASSERT_NE(clientKey, nullptr);
        ASSERT_NE(serverKey, nullptr);
        // The accepter refuses SRP from outside the process without this flag, as the policy rows
        // of HandshakeOutcomes show.
        serverKey->allowOlderKex = true;
        // Lets the accepter look up serverKey by share ID. The fixture holds it, so it lasts for
        // the whole test.
        share = std::make_unique<SyncDiscoveryRegistration>(serverKey);
        srptest::MakeServer(server);
    }
    // With encrypt false, the opener still runs the full handshake but sends its data in plain
    // afterwards.
    void MakeClient(bool encrypt) { srptest::MakeClient(client, clientKey, testsupport::CountingPeer(3), encrypt); }
    bool Logged(const std::string& text) { return LineCapture::ForTest(LOG_TLS).Saw(text); }

    std::shared_ptr<FolderKey> clientKey;
    std::shared_ptr<FolderKey> serverKey;
    std::unique_ptr<SyncDiscoveryRegistration> share;
    Side client;
    Side server;
};

// The policy is checked for connections from outside the process and skipped for in-process ones.
// A wrong secret gets past the share lookup, because the share ID is right, and fails when the
// accepter checks the opener's proof.
TEST_F(SrpHandlerTest, HandshakeOutcomes) {
    // A secret that names the same share but holds no SRP key.
    const std::shared_ptr<FolderKey> wrongKey = FolderKey::Create(
        std::make_shared<SyncSecret_Bad>(ByteVector(serverKey->secret->GetShareID())), 1);
    ASSERT_NE(wrongKey, nullptr);
    const struct {
        const char* name;
        bool wrongSecret;
        bool policy;
        bool notInProcess;
        SYNC_ERROR error;
        const char* line;
    } cases[] = {
        {"agreed", false, true, true, SE_NO_ERROR, nullptr},
        {"policy off, in-process", false, false, false, SE_NO_ERROR, nullptr},
        {"policy off", false, false, true, SE_ENC_SRP_ERROR, "SRP disabled by MC key token policy"},
        {"wrong key", true, true, true, SE_ENC_SRP_ERROR, "failed to verify client hash (STATE_WAITING_CLIENT_PUB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what earlier cases logged, so that an old line cannot satisfy the check below.
        LineCapture::ForTest(LOG_TLS).Clear();
        // The key is shared by all the cases, so the flag is set again in each of them.
        serverKey->allowOlderKex = c.policy;
        srptest::MakeClient(client, c.wrongSecret ? wrongKey : clientKey, testsupport::CountingPeer(3), true);
        srptest::MakeServer(server);
        client.notInProcess = server.notInProcess = c.notInProcess;
        const bool done = srptest::RunHandshake(client, server);
        EXPECT_EQ(server.handler->GetError().code(), c.error);
        if (c.error == SE_NO_ERROR) {
            EXPECT_TRUE(done);
            EXPECT_EQ(client.handler->handshakeState(), SyncEncryptHandler::STATE_ESTABLISHED);
            EXPECT_EQ(server.handler->handshakeState(), SyncEncryptHandler::STATE_ESTABLISHED);
            EXPECT_EQ(server.handler->keyContext(), serverKey);
            EXPECT_EQ(client.end.errors + server.end.errors, 0);
        } else {
            EXPECT_FALSE(done);
            EXPECT_EQ(server.end.errors, 1);
            // The opener lacks the accepter's last message and so stays in an earlier state. The
            // comparison relies on the state values rising in handshake order.
            EXPECT_LT(client.handler->handshakeState(), SyncEncryptHandler::STATE_ESTABLISHED);
            EXPECT_TRUE(Logged(std::string("SRPEH[") + serverKey->idText + "]: " + c.line));
        }
        // The refusal comes from the accepter; the opener is left waiting and reports no error
        // itself.
        EXPECT_EQ(client.end.errors, 0);
        EXPECT_STREQ(server.handler->GetName(), "SRP");
    }
}

TEST_F(SrpHandlerTest, FirstMessageChecks) {
    const std::string known(serverKey->secret->GetShareID().begin(), serverKey->secret->GetShareID().end());
    // A valid bencoded integer: it decodes, but it is not a dictionary.
    const std::string dictBody = "i5e";
    // The rows sit on both sides of the limits: 1024 and 1025 body bytes, 16 and 15 nonce bytes.
    // An unknown share of 20 bytes gets an error code of its own, while one of 19 bytes is treated
    // as malformed.
    const struct {
        const char* name;
        std::string frame;
        SYNC_ERROR error;
        std::string line;  // empty: accepted, the server answers
    } cases[] = {
        {"known share", FirstFrame(known, 16), SE_NO_ERROR, ""},
        {"body of 1024 bytes", FirstFrame(known, 16, 1024), SE_NO_ERROR, ""},
        {"body of 1025 bytes", FirstFrame(known, 16, 1025), SE_NET_STREAM_ERROR, "bad msg len 1025"},
        {"unknown 20-byte share", FirstFrame(std::string(20, '\x11'), 16), SE_ENC_UNKNOWN_SHARE_ERROR,
         "unknown shareID (STATE_BEGIN)"},
        {"unknown 19-byte share", FirstFrame(std::string(19, '\x11'), 16), SE_ENC_SRP_ERROR,
         "bad shareID (STATE_BEGIN)"},
        {"15-byte nonce", FirstFrame(known, 15), SE_NET_STREAM_ERROR, "bad nonce (STATE_BEGIN)"},
        {"no share", std::string("DUVRA\0", 6) + Be32(10) + "d1:xi1ee" + "xx", SE_NET_STREAM_ERROR,
         "bad message (STATE_BEGIN)"},
        {"not a dictionary", std::string("DUVRA\0", 6) + Be32(3) + dictBody, SE_NET_STREAM_ERROR, "bad dict"},
    };
    // Makes sure the padding search hit its target, since otherwise the row for the largest body
    // would test a short one.
    ASSERT_EQ(FirstFrame(known, 16, 1024).size(), 6u + 4u + 1024u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineCapture::ForTest(LOG_TLS).Clear();
        // A handler that has taken a first frame is past its starting state, so each row needs a
        // new one.
        srptest::MakeServer(server);
        // Feed tells whether the handshake is complete, so it is false for an accepted first frame
        // as well.
        EXPECT_FALSE(server.Feed(c.frame));
        EXPECT_EQ(server.handler->GetError().code(), c.error);
        if (c.line.empty()) {
            EXPECT_EQ(server.handler->handshakeState(), SyncEncryptHandler::STATE_WAITING_CLIENT_PUB);
            // The single write is the accepter's offer, which carries its salt and public value.
            EXPECT_EQ(server.end.writes.size(), 1u);
            EXPECT_EQ(server.end.errors, 0);
        } else {
            // A refused first frame gets no answer on the wire: the opener is sent nothing, and
            // the error stays on this side.
            EXPECT_TRUE(server.end.writes.empty());
            EXPECT_EQ(server.end.errors, 1);
            EXPECT_TRUE(Logged("]: " + c.line));
        }
    }
}

TEST_F(SrpHandlerTest, FirstMessageSplitOverReads) {
    const std::string known(serverKey->secret->GetShareID().begin(), serverKey->secret->GetShareID().end());
    const std::string frame = FirstFrame(known, 16);
    // The magic in pieces, the length byte by byte, then the body in two.
    const size_t cuts[] = {3, 6, 7, 8, 9, 10, 30, frame.size()};
    size_t at = 0;
    for (size_t cut : cuts) {
        // Checked ahead of the feed, so the last round proves that the bytes up to offset 30 draw
        // no answer. The cuts are end offsets: 3 and 6 feed bytes 0 to 2 and then 3 to 5.
        EXPECT_TRUE(server.end.writes.empty()) << "answered before byte " << at;
        EXPECT_FALSE(server.Feed(frame.substr(at, cut - at)));
        at = cut;
    }
    EXPECT_EQ(server.handler->GetError().code(), SE_NO_ERROR);
    EXPECT_EQ(server.end.writes.size(), 1u);
    EXPECT_EQ(server.handler->handshakeState(), SyncEncryptHandler::STATE_WAITING_CLIENT_PUB);
    // Bytes left here would be taken for data behind the frame.
    EXPECT_TRUE(server.pending.empty());
}

TEST_F(SrpHandlerTest, LastMessageAndDataInOneRead) {
    MakeClient(true);
    // An empty feed makes the opener send its first frame.
    ASSERT_FALSE(client.Feed(std::string()));
    ASSERT_FALSE(server.Feed(client.end.Take()));
    ASSERT_FALSE(client.Feed(server.end.Take()));
    // The server's last message and two records behind it arrive together.
    ASSERT_TRUE(server.Feed(client.end.Take()));
    const std::string first = PeerMessage("first");
    const std::string second = Pattern(300, 7);
    ASSERT_TRUE(server.handler->Encrypt(reinterpret_cast<const uint8_t*>(first.data()), first.size(), &server.end));
    ASSERT_TRUE(server.handler->Encrypt(reinterpret_cast<const uint8_t*>(second.data()), second.size(), &server.end));
    // Take joins the separate writes into one string, which puts the end of the handshake and both
    // records into a single read.
    const std::string read = server.end.Take();
    EXPECT_TRUE(client.Feed(read));
    // What follows the handshake is left for decryption in the same delivery.
    ASSERT_EQ(client.pending.size(), first.size() + second.size());
    client.handler->Decrypt(client.pending.data(), client.pending.size(), &client.end);
    EXPECT_EQ(client.end.delivered, first + second);
}

TEST_F(SrpHandlerTest, KeystreamRunsOnAcrossCallsAndPieces) {
    MakeClient(true);
    ASSERT_TRUE(srptest::RunHandshake(client, server));
    const std::string plain = Pattern(70000, 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(plain.data());
    ASSERT_TRUE(client.handler->Encrypt(bytes, plain.size(), &client.end));
    std::vector<size_t> sizes;
    for (const std::string& w : client.end.writes) sizes.push_back(w.size());
    // Output is cut into writes of at most 65536 bytes here, so 70000 bytes leave as 65536 and
    // 4464.
    EXPECT_EQ(sizes, (std::vector<size_t>{65536, 70000 - 65536}));
    // Sends the same text again in two calls, so that a keystream restarted at a call would garble
    // the second half.
    ASSERT_TRUE(client.handler->Encrypt(bytes, 35000, &client.end));
    ASSERT_TRUE(client.handler->Encrypt(bytes + 35000, 35000, &client.end));
    std::string cipher = client.end.Take();
    // Three calls of 70000, 35000 and 35000 bytes with nothing added, as the stream has no records
    // or padding of its own.
    ASSERT_EQ(cipher.size(), 140000u);
    EXPECT_NE(cipher.substr(0, 70000), plain);
    // Equal texts must give different bytes, which they would not if the keystream began again for
    // the second copy.
    EXPECT_NE(cipher.substr(0, 70000), cipher.substr(70000));
    // Decrypted in cuts that line up with neither the writes nor the keystream.
    const size_t cuts[] = {1, 65536, 65537, 70001, 131072, 140000};
    size_t at = 0;
    for (size_t cut : cuts) {
        server.handler->Decrypt(reinterpret_cast<uint8_t*>(cipher.data()) + at, cut - at, &server.end);
        at = cut;
    }
    EXPECT_EQ(server.end.delivered, plain + plain);
    // And the other way.
    ASSERT_TRUE(server.handler->Encrypt(bytes, plain.size(), &server.end));
    std::string back = server.end.Take();
    client.handler->Decrypt(reinterpret_cast<uint8_t*>(back.data()), back.size(), &client.end);
    EXPECT_EQ(client.end.delivered, plain);
}

// The accepting side against an opener written here from the protocol's
// description: frames, the shared key's split, the counter starts and the
// keystream blocks (the crypto library's counter transform).
TEST_F(SrpHandlerTest, AccepterSpeaksTheWireFormat) {
    const ByteVector& shareId = serverKey->secret->GetShareID();
    const std::string known(shareId.begin(), shareId.end());
    const std::string openerNonce(16, '\x5a');
    ASSERT_FALSE(server.Feed(FirstFrame(known, 16)));
    auto readFrame = [](const std::string& frame) {
        BencodedDict dict;
        // The lambda returns a value, and the ASSERT macros work only in functions that return
        // void, so the checks in here are EXPECTs.
        EXPECT_GE(frame.size(), 4u);
        const auto* body = reinterpret_cast<const uint8_t*>(frame.data()) + 4;
        // The length covers the body alone, not its own four bytes.
        EXPECT_EQ(frame.substr(0, 4), Be32(static_cast<uint32_t>(frame.size() - 4)));
        EXPECT_NE(Bencoding::Decode(body, dict, body + (frame.size() - 4)), nullptr);
        return dict;
    };
    const BencodedDict offer = readFrame(server.end.Take());
    const std::string salt = offer.GetStringCopy("salt");
    const std::string serverPublic = offer.GetStringCopy("pub");
    ASSERT_EQ(salt.size(), 16u);

    const SrpGroup* group = GetSrpGroup(kSrpHandshakeGroup);
    // The folder secret's encryption key serves as the SRP password, and the share ID as the user
    // name.
    const Secrets::Blob& password = clientKey->secret->GetEncryptionKey();
    // The calls follow the order in which SRP values depend on each other: the group and salt come
    // before the public value, the accepter's public value before the session key, and the session
    // key before the proof.
    SrpContext* opener = SrpContext::Create(&SrpClientMethod6a);
    SrpBytes openerPublic, key, proof;
    ASSERT_EQ(opener->SetUser(shareId), 0);
    ASSERT_EQ(opener->SetGroup(group->modulus, group->generator,
                               std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size())),
              0);
    ASSERT_EQ(opener->SetPassword(std::span<const uint8_t>(password.data(), password.size())), 0);
    ASSERT_EQ(opener->GeneratePublicValue(&openerPublic), 0);
    ASSERT_EQ(opener->ComputeSessionKey(
                  &key, std::span(reinterpret_cast<const uint8_t*>(serverPublic.data()), serverPublic.size())),
              0);
    ASSERT_EQ(opener->MakeProof(&proof), 0);
    BencodedDict answer;
    answer.InsertString("pub", reinterpret_cast<const char*>(openerPublic.data()), openerPublic.size());
    answer.InsertString("resp", reinterpret_cast<const char*>(proof.data()), proof.size());
    ByteVector body;
    Bencoding::Serialize(body, answer);
    // The answer has a length but no magic. Feed returns true because this proof completes the
    // accepter's side.
    ASSERT_TRUE(server.Feed(Be32(static_cast<uint32_t>(body.size())) + std::string(body.begin(), body.end())));

    const BencodedDict last = readFrame(server.end.Take());
    const std::string serverNonce = last.GetStringCopy("nonce");
    const std::string serverProof = last.GetStringCopy("resp");
    ASSERT_EQ(serverNonce.size(), 16u);
    // The proof runs both ways: this one shows that the accepter derived the same session key.
    EXPECT_EQ(opener->VerifyPeerProof(std::span(reinterpret_cast<const uint8_t*>(serverProof.data()), 20)), 0);
    // The context is released by hand. The session key was written to a buffer outside it and is
    // still needed below.
    opener->Destroy();
    // The 40 bytes give each direction a 16-byte key and a 4-byte counter start: 0 to 19 for what
    // the opener sends, 20 to 39 for what the accepter sends.
    ASSERT_EQ(key.size(), 40u);
    auto be32 = [&](size_t at) {
        return uint64_t{key.data()[at]} << 24 | uint64_t{key.data()[at + 1]} << 16 | uint64_t{key.data()[at + 2]} << 8 |
               key.data()[at + 3];
    };

    // Accepter to opener: K[20..36), counter from K[36..40), the accepter's nonce.
    const std::string plain = Pattern(70000, 9);
    // The text is longer than one 65536-byte write, so the comparison also covers the join between
    // two writes.
    ASSERT_TRUE(server.handler->Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), &server.end));
    std::string expected = plain;
    // Transforms the expected text in place in one pass, which the handler's joined output must
    // equal.
    ASSERT_TRUE(CryptCTR(reinterpret_cast<uint8_t*>(expected.data()), expected.size(), key.data() + 20, be32(36),
                         reinterpret_cast<const uint8_t*>(serverNonce.data())));
    // Compared inside EXPECT_TRUE so that a failure does not print 70000 binary bytes.
    EXPECT_TRUE(server.end.Take() == expected);
    // Opener to accepter: K[0..16), counter from K[16..20), the opener's nonce.
    std::string sent = Pattern(70000, 10);
    // Uses the first half of the key material and the opener's nonce, so swapped directions in the
    // handler would garble the text.
    ASSERT_TRUE(CryptCTR(reinterpret_cast<uint8_t*>(sent.data()), sent.size(), key.data(), be32(16),
                         reinterpret_cast<const uint8_t*>(openerNonce.data())));
    server.handler->Decrypt(reinterpret_cast<uint8_t*>(sent.data()), sent.size(), &server.end);
    EXPECT_TRUE(server.end.delivered == Pattern(70000, 10));
}

// The accepting side's stream mode, from the opener's mode, the first data and
// whether its own settings allow plain traffic from the remote.
TEST_F(SrpHandlerTest, AcceptingSideGoesPlainOnlyWhereAllowed) {
    // The handshake succeeds in all three rows; the mode is settled when the first data arrives.
    // Plain data is accepted where it is allowed, and where it is not, the stream fails with the
    // mode still undecided.
    const struct {
        const char* name;
        bool openerEncrypts;
        bool allowed;
        SyncEncryptHandler::PlainMode mode;
        SYNC_ERROR error;
    } cases[] = {
        {"plain opener, allowed", false, true, SyncEncryptHandler::kPlain, SE_NO_ERROR},
        {"plain frame, not allowed", false, false, SyncEncryptHandler::kUndecided, SE_NET_STREAM_ERROR},
        {"encrypted opener, allowed", true, true, SyncEncryptHandler::kEncrypted, SE_NO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeClient(c.openerEncrypts);
        srptest::MakeServer(server);
        // Set after MakeServer, which prepares the side afresh for the row.
        server.end.plainAllowed = c.allowed;
        ASSERT_TRUE(srptest::RunHandshake(client, server));
        const std::string hello = PeerMessage("tunnel_connect");
        ASSERT_TRUE(client.handler->Encrypt(reinterpret_cast<const uint8_t*>(hello.data()), hello.size(), &client.end));
        std::string wire = client.end.Take();
        // The wire bytes equal the message exactly when the opener sends plain.
        EXPECT_EQ(wire == hello, !c.openerEncrypts);
        server.handler->Decrypt(reinterpret_cast<uint8_t*>(wire.data()), wire.size(), &server.end);
        EXPECT_EQ(server.handler->plainMode(), c.mode);
        EXPECT_EQ(server.handler->GetError().code(), c.error);
        if (c.error != SE_NO_ERROR) {
            EXPECT_TRUE(server.end.delivered.empty());
            EXPECT_EQ(server.end.errors, 1);
            // The stream has failed, so there is no return direction to test.
            continue;
        }
        EXPECT_EQ(server.end.delivered, hello);
        // The answer goes back the same way.
        const std::string answer = Pattern(1000, 3);
        // The accepter answers in the mode it found in the opener's data, not in one it picked
        // itself.
        ASSERT_TRUE(server.handler->Encrypt(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), &server.end));
        std::string back = server.end.Take();
        EXPECT_EQ(back == answer, !c.openerEncrypts);
        client.handler->Decrypt(reinterpret_cast<uint8_t*>(back.data()), back.size(), &client.end);
        EXPECT_EQ(client.end.delivered, answer);
        client.end.delivered.clear();
        server.end.delivered.clear();
    }
}

// ---- the pipe's permission for plain traffic

class SrpPermissionBottom : public DataPipe {
public:
    // Stands in for a real transport: it carries the kind of connection and the remote address,
    // which are what the decision is made from.
    SrpPermissionBottom(ConnectionPool* pool, TRANSPORT transport, const SockAddr& remote) : DataPipe(pool) {
        SetTransport(transport);
        SetInfo(std::make_shared<DataPipeInfo>(SockAddr::MakeAny(false), remote));
    }
};

// In-process traffic may be plain whatever the setting. Over TCP this takes both a LAN remote and
// LAN encryption switched off. For relayed connections the address belongs to the relay, so its
// being on the LAN says nothing about the real peer, and plain is refused.
TEST(SrpPlainPermission, FollowsOwnSettingsAndTheRealRemote) {
    const struct {
        const char* name;
        TRANSPORT transport;
        bool lanEncrypt;
        SockAddr remote;
        bool allowed;
    } cases[] = {
        {"in-process", INPROC, true, SockAddr::FromIPv4(0x08080808, 1), true},
        {"LAN, encryption on", TCP, true, SockAddr::FromIPv4(0xC0A80105, 4000), false},
        {"LAN, encryption off", TCP, false, SockAddr::FromIPv4(0xC0A80105, 4000), true},
        {"internet, encryption off", TCP, false, SockAddr::FromIPv4(0x08080808, 4000), false},
        {"no remote, encryption off", TCP, false, SockAddr::MakeAny(false), false},
        {"relayed by a LAN relay, encryption off", PROXY, false, SockAddr::FromIPv4(0xC0A80105, 4000), false},
        {"relayed over uTP3 by a LAN relay, encryption off", PROXY_UTP3, false, SockAddr::FromIPv4(0xC0A80105, 4000),
         false},
    };
    ConnectionPool pool{"srpperm", 1, false, 100};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        // Registered again over the defaults, to give the setting this row's value.
        RegisterSetting(*settings, tsid::lan_encrypt_data, "lan_encrypt_data", 0x82, c.lanEncrypt);
        auto* pipe = new EncryptHandlerPipe(&pool, settings, nullptr);
        auto* bottom = new SrpPermissionBottom(&pool, c.transport, c.remote);
        // The pipe must be bound before the question is asked, as the transport and the remote are
        // known only to the pipe below.
        pipe->BindWithNext(bottom);
        EXPECT_EQ(pipe->AllowsUnencrypted(), c.allowed);
        pipe->Close();
        // A closed pipe goes away while the pool runs, and this test turns the pool by hand. The
        // bound of 100 rounds keeps a pipe that stays behind from hanging the test; the count at
        // the end then shows it.
        for (int i = 0; i < 100 && pool.pipeCount() != 0; ++i) pool.RunOnce();
    }
    EXPECT_EQ(pool.pipeCount(), 0);
}

// ---- whole connections

EncryptHandlerPipe* EncryptPipeOf(TcpTestReader& reader) { return static_cast<EncryptHandlerPipe*>(reader.next()); }

// Copies the bytes into memory from the given pool, so callers pass the pool whose pipe will send
// them.
Memory::ArenaSpan SrpTestBuffer(ConnectionPool& pool, const std::string& bytes) {
    Memory::ArenaSpan span = pool.AllocOutgoing(bytes.size());
    std::memcpy(span.data, bytes.data(), bytes.size());
    return span;
}

// What each side's handler reached and what it calls itself.
struct SrpSideView {
    uint32_t state = 0;
    std::string name;
};

// The handler belongs to the pool's network thread, so the values are copied there and returned,
// rather than read from the test's thread.
SrpSideView ViewOf(ConnectionPool& pool, TcpTestKeepingReader& reader) {
    return TcpTestRunOn(pool, [&] {
        SrpSideView view;
        EncryptHandlerPipe* enc = EncryptPipeOf(reader);
        // A handler of another kind leaves the state at 0.
        if (auto* srp = dynamic_cast<SyncEncryptHandler*>(enc->handler())) view.state = srp->handshakeState();
        if (enc->info() != nullptr && enc->info()->encryptionName != nullptr) view.name = enc->info()->encryptionName;
        return view;
    });
}

// Two pools on loopback; the opener's key allows SRP and its peer is an
// older agent kind.
class SrpTcpTest : public TcpEncryptTestFixture<TcpTestKeepingReader> {
protected:
    void SetUp() override {
        TcpEncryptTestFixture::SetUp();
        clientKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(1));
        serverKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(3));
        // The opener's key needs the flag here too, unlike in the in-memory tests, because
        // CreateOutgoingEncryptHandler picks the handler itself.
        clientKey->allowOlderKex = true;
        serverKey->allowOlderKex = true;
        share = std::make_unique<SyncDiscoveryRegistration>(serverKey);
    }
    void Connect() {
        auto handler = CreateOutgoingEncryptHandler(settings, clientKey, testsupport::CountingPeer(3), TCP, true,
                                                    EncryptHandler::kClient);
        // Stops the test if another handler was picked, since the connection might then work
        // without SRP having run.
        ASSERT_STREQ(handler->GetName(), "SRP");
        Open(std::move(handler));
        ASSERT_EQ(out->WaitForStateFrom(DataPipe::kConnected).first, DataPipe::kConnected);
        in = listener->Accepted();
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(in->WaitForStateFrom(DataPipe::kConnected).first, DataPipe::kConnected);
    }

    std::shared_ptr<FolderKey> clientKey;
    std::shared_ptr<FolderKey> serverKey;
    std::unique_ptr<SyncDiscoveryRegistration> share;
};

TEST_F(SrpTcpTest, BothSidesEstablishAndCarryDataBothWays) {
    Connect();
    // Pairs each reader with the pool it runs on, as the view has to be taken on that pool's
    // thread.
    for (auto [pool, reader] : {std::pair{&client, out.get()}, std::pair{&server, in.get()}}) {
        const SrpSideView view = ViewOf(*pool, *reader);
        EXPECT_EQ(view.state, SyncEncryptHandler::STATE_ESTABLISHED);
        EXPECT_EQ(view.name, "SRP");
    }
    const std::string up = Pattern(3 << 20, 11);
    const std::string down = Pattern(2 << 20, 12);
    // Both directions are queued before either is awaited, so the two streams can overlap. Their
    // different seeds and lengths would reveal mixed-up data.
    out->QueueWrite(SrpTestBuffer(client, up));
    in->QueueWrite(SrpTestBuffer(server, down));
    ASSERT_TRUE(in->WaitForBytes(up.size()));
    ASSERT_TRUE(out->WaitForBytes(down.size()));
    EXPECT_TRUE(in->kept() == up);
    EXPECT_TRUE(out->kept() == down);
}

// Plain bytes put on the wire after the handshake, as an attacker on the path
// would: they pass only where this side's settings allow plain LAN traffic.
TEST_F(SrpTcpTest, InjectedPlainMessageAfterHandshake) {
    for (const bool lanEncrypt : {true, false}) {
        SCOPED_TRACE(lanEncrypt ? "lan_encrypt_data on" : "lan_encrypt_data off");
        // Changed before the new connection is opened, so that its pipes work with this round's
        // value from the start.
        RegisterSetting(*settings, tsid::lan_encrypt_data, "lan_encrypt_data", 0x82, lanEncrypt);
        Drop();
        Connect();
        const std::string injected = PeerMessage("tunnel_connect");
        TcpTestRunOn(client, [&] {
            // Makes the opener's encrypting pipe pass bytes through as they are, although its
            // handler is established. The accepter has seen no data yet, so this message is what
            // its mode is decided on.
            EncryptPipeOf(*out)->SetBypass();
            out->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(injected.data()), injected.size()));
        });
        if (lanEncrypt) {
            // The failure must come before delivery: the reader gets the error and none of the
            // injected bytes.
            EXPECT_EQ(in->WaitForStateFrom(DataPipe::kError),
                      (std::pair<DataPipe::State, SYNC_ERROR>{DataPipe::kError, SE_NET_STREAM_ERROR}));
            EXPECT_TRUE(in->kept().empty());
        } else {
            // Loopback counts as a LAN remote, so the message passes once LAN encryption is off.
            ASSERT_TRUE(in->WaitForBytes(injected.size()));
            EXPECT_EQ(in->kept(), injected);
        }
    }
}

// ---- in-process

TEST(SrpInProcTest, PlainAfterAuthenticationWhateverThePolicy) {
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    // Neither the cipher list nor the key's policy counts in-process.
    RegisterSetting(*settings, tsid::tunnel_ciphers, "tunnel_ciphers", 0x82, std::string("DHE-PSK-AES128-GCM-SHA256"));
    // allowOlderKex is not set on either key, which would make the accepter refuse SRP on a
    // connection from outside the process.
    auto clientKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(0x21));
    auto serverKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(0x22));
    SyncDiscoveryRegistration share(serverKey);
    // The quota pools are declared ahead of the pipe pool that points to them, so they are
    // destroyed after it.
    Quota::Pool upload;
    Quota::Pool download;
    InProcPool pool{Quota::Links{&upload, &download}};
    const PeerID serverId = testsupport::CountingPeer(0x22);
    pool.Listen(serverId, false);
    const SockAddr source = pool.Listen(testsupport::CountingPeer(0x21), false);
    std::shared_ptr<TcpTestKeepingReader> opener;
    std::shared_ptr<TcpTestKeepingReader> accepter;
    // Both stacks are built on the pool's thread, so the pool cannot run a half-bound one in the
    // meantime.
    TcpTestRunOn(pool, [&] {
        InProcPipe* accepting = nullptr;
        InProcPipe* connecting =
            pool.OpenPipePair(nullptr, serverId, source, [&](InProcPipe* p, const PeerID&) { accepting = p; });
        ASSERT_NE(connecting, nullptr);
        ASSERT_NE(accepting, nullptr);
        for (InProcPipe* p : {connecting, accepting}) p->tickets().first->base.store(1 << 30);
        auto handler = CreateOutgoingEncryptHandler(settings, clientKey, serverId, INPROC, true, EncryptHandler::kClient);
        auto* up = new TcpTestKeepingReader(&pool);
        // The opener is given its handler, while the accepter's pipe below starts with none and
        // gets its own from the opener's first bytes.
        auto* upEnc = new EncryptHandlerPipe(&pool, settings, std::move(handler));
        up->BindWithNext(upEnc);
        upEnc->BindWithNext(connecting);
        auto* down = new TcpTestKeepingReader(&pool);
        auto* downEnc = new EncryptHandlerPipe(&pool, settings, nullptr);
        down->BindWithNext(downEnc);
        downEnc->BindWithNext(accepting);
        opener = std::shared_ptr<TcpTestKeepingReader>(DataPipe::MakeShared(up), up);
        accepter = std::shared_ptr<TcpTestKeepingReader>(DataPipe::MakeShared(down), down);
        // Started after both stacks are complete, because the opener's first handshake bytes need
        // a bound pipe at the other end.
        up->StackInitialized();
        down->StackInitialized();
    });
    ASSERT_EQ(opener->WaitForStateFrom(DataPipe::kConnected).first, DataPipe::kConnected);
    ASSERT_EQ(accepter->WaitForStateFrom(DataPipe::kConnected).first, DataPipe::kConnected);
    for (TcpTestKeepingReader* reader : {opener.get(), accepter.get()}) {
        const SrpSideView view = ViewOf(pool, *reader);
        EXPECT_EQ(view.state, SyncEncryptHandler::STATE_ESTABLISHED);
        EXPECT_EQ(view.name, "SRP");
    }
    const std::string hello = PeerMessage("tunnel_connect");
    const std::string answer = Pattern(100000, 5);
    // The opener has to speak first: the accepter takes its mode from this message, and the answer
    // is queued once it has arrived.
    opener->QueueWrite(SrpTestBuffer(pool, hello));
    ASSERT_TRUE(accepter->WaitForBytes(hello.size()));
    EXPECT_EQ(accepter->kept(), hello);
    accepter->QueueWrite(SrpTestBuffer(pool, answer));
    ASSERT_TRUE(opener->WaitForBytes(answer.size()));
    EXPECT_TRUE(opener->kept() == answer);
    EXPECT_EQ(TcpTestRunOn(pool, [&] {
                  auto* srp = dynamic_cast<SyncEncryptHandler*>(EncryptPipeOf(*accepter)->handler());
                  // A missing or different handler counts as undecided, so it fails the comparison
                  // instead of passing for plain.
                  return srp != nullptr ? srp->plainMode() : SyncEncryptHandler::kUndecided;
              }),
              SyncEncryptHandler::kPlain);
    // Lets go of both stacks while the pool, its quotas and the share registration still exist.
    opener.reset();
    accepter.reset();
}

}  // namespace srp_handler_test
