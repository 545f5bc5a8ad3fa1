// The test console on its own, driven by a bare OpenSSL client: what the
// agent's process tests rely on (framing, script, records, certificates,
// restarts) holds before any agent is involved.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/TestConsole.h"

namespace {

using testsupport::TestConsole;

// Upper bound for each wait on the console's own state; a wait ends as soon as its condition
// holds, so the full ten seconds are spent only when a test fails.
constexpr std::chrono::milliseconds kConsoleSelfWait{10000};

// A TLS client on loopback that reads and writes whole console frames.
class ConsoleClient {
public:
    // The constructor reports failure through connected() alone: a refused TCP connect returns
    // early with ssl_ still null. Callers check connected() before they use version(), Write() or
    // ReadFrame(). A maxVersion of 0 keeps the library's default ceiling.
    ConsoleClient(uint16_t port, int maxVersion = 0) {
        // No verify mode is set, so the handshake completes whichever certificate the console
        // presents; the tests tell certificates apart by fingerprint.
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without a receive timeout, a console that never answers would hang the test inside
        // SSL_connect or SSL_read.
        const timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        connected_ = SSL_connect(ssl_) == 1;
    }
    ~ConsoleClient() {
        // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it
        // is closed separately.
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    bool connected() const { return connected_; }
    int version() const { return SSL_version(ssl_); }
    std::string PeerFingerprintHex() const {
        // The get1 call hands over a reference of its own, hence the X509_free once the digest is
        // taken.
        X509* peer = SSL_get1_peer_certificate(ssl_);
        if (peer == nullptr) return "";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        X509_digest(peer, EVP_sha256(), digest, &length);
        X509_free(peer);
        std::string hex;
        // Two hex digits and the terminating NUL; the 32 bytes of a SHA-256 digest become 64
        // characters.
        char two[3];
        for (unsigned int i = 0; i < length; ++i) {
            std::snprintf(two, sizeof(two), "%02x", digest[i]);
            hex += two;
        }
        return hex;
    }
    // Sends the bytes as they are; the caller adds the length prefix with TestConsole::Framed.
    bool Write(const std::string& bytes) { return SSL_write(ssl_, bytes.data(), int(bytes.size())) == int(bytes.size()); }
    // One frame's payload, "" when the connection ends first.
    std::string ReadFrame() {
        while (true) {
            if (input_.size() >= 4) {
                // The length is big-endian: 100000 arrives as 00 01 86 A0, which is 65536 + 34304
                // + 160. The uint8_t casts keep bytes such as 86 and A0 from being sign-extended
                // where char is signed.
                const size_t length = (size_t(uint8_t(input_[0])) << 24) | (size_t(uint8_t(input_[1])) << 16) |
                                      (size_t(uint8_t(input_[2])) << 8) | size_t(uint8_t(input_[3]));
                if (input_.size() >= 4 + length) {
                    std::string payload = input_.substr(4, length);
                    // Only this frame is removed. One read may bring the start of the next frame,
                    // which stays in input_ for the next call.
                    input_.erase(0, 4 + length);
                    return payload;
                }
            }
            char buffer[1 << 16];
            // A read yields at most one TLS record, 16384 bytes of plaintext, so a 100000-byte
            // payload takes at least seven rounds. A timeout ends the loop like a closed
            // connection does.
            const int n = SSL_read(ssl_, buffer, sizeof(buffer));
            if (n <= 0) return "";
            input_.append(buffer, size_t(n));
        }
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
    std::string input_;
};

TEST(TestConsole, AnswersByScriptAndRecordsEveryFrame) {
    TestConsole console;
    ASSERT_NE(console.Port(), 0);
    // The trailing 1 limits this rule to one answer: the first id gets "pending", the second falls
    // to the "approved" rule below.
    console.OnMessage("id", {TestConsole::AuthStatus("pending", "\"message\":\"wait\"")}, 1);
    console.OnMessage("id", {TestConsole::AuthStatus("approved")});

    ConsoleClient client(console.Port());
    ASSERT_TRUE(client.connected());
    EXPECT_GE(client.version(), TLS1_2_VERSION);
    EXPECT_EQ(client.PeerFingerprintHex(), console.Certificate().FingerprintHex());
    EXPECT_EQ(console.Certificate().Fingerprint().size(), 32u);

    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Write(TestConsole::Framed("{\"m\":\"id\",\"peer\":\"P\"}")));
    EXPECT_EQ(client.ReadFrame(), TestConsole::AuthStatus("pending", "\"message\":\"wait\""));
    ASSERT_TRUE(client.Write(TestConsole::Framed("{\"m\":\"id\"}")));
    EXPECT_EQ(client.ReadFrame(), TestConsole::AuthStatus("approved"));

    // Queued by the test: a framed message and raw bytes of a declared length.
    console.Send(TestConsole::Confirm("7"));
    EXPECT_EQ(client.ReadFrame(), "{\"m\":\"confirm\",\"id\":\"7\"}");
    const std::string big(100000, 'x');
    console.SendRaw(TestConsole::Framed(big));
    EXPECT_EQ(client.ReadFrame(), big);

    // Six frames: two ids, their two answers, the confirm and the big one. Waiting keeps the check
    // independent of whether the console records a sent frame before or after the client reads it.
    ASSERT_TRUE(console.WaitUntil([](const auto& frames) { return frames.size() == 6; }, kConsoleSelfWait));
    const std::vector<TestConsole::Frame> frames = console.Frames();
    EXPECT_TRUE(frames[0].incoming);
    EXPECT_EQ(frames[0].Type(), "id");
    EXPECT_EQ(frames[0].connection, 1);
    EXPECT_GE(frames[0].at, before);
    EXPECT_FALSE(frames[1].incoming);
    EXPECT_EQ(frames[1].Type(), "status");
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].at, frames[i - 1].at);
    EXPECT_EQ(console.Received().size(), 2u);
    EXPECT_EQ(console.Connections(), 1);
}

TEST(TestConsole, RefusesTlsBelowOnePointTwo) {
    TestConsole console;
    ConsoleClient client(console.Port(), TLS1_1_VERSION);
    EXPECT_FALSE(client.connected());
    // The refusal is checked on the console's side too, so a client that failed before reaching it
    // would not pass.
    EXPECT_TRUE(console.WaitFailedHandshakes(1, kConsoleSelfWait));
}

TEST(TestConsole, RestartsOnItsPortWithAnotherCertificate) {
    TestConsole console;
    const testsupport::ConsoleCertificate first = console.Certificate();
    const uint16_t port = console.Port();
    const testsupport::ConsoleCertificate second = testsupport::MakeConsoleCertificate();
    // With equal fingerprints the checks after each restart could not tell which certificate is
    // served.
    ASSERT_NE(second.FingerprintHex(), first.FingerprintHex());

    ASSERT_TRUE(console.Restart(second));
    EXPECT_EQ(console.Port(), port);
    {
        // The inner scope closes this client before the console restarts again.
        ConsoleClient client(port);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.PeerFingerprintHex(), second.FingerprintHex());
    }
    ASSERT_TRUE(console.Restart(first));
    ConsoleClient client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.PeerFingerprintHex(), first.FingerprintHex());
    // One client connected after each restart, so reaching two shows that the count carries over a
    // restart.
    EXPECT_TRUE(console.WaitConnections(2, kConsoleSelfWait));
}

TEST(TestConsole, ReadsJsonStrictly) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"m":"id","n":-12,"f":1.5e3,"b":true,"z":null,"l":[1,{"a":"\u001f\n"}]})", true},
        {R"("\ud83d\ude00")", true},
        {R"({"m":"id"} x)", false},
        {R"({"m":})", false},
        {"{\"m\":\"a\x01\"}", false},
        {R"([1,])", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(testsupport::ParseJson(c.text).has_value(), c.valid) << c.text;

    const auto value = testsupport::ParseJson(R"({"m":"id","n":-12,"l":[{"a":"\u001f"}]})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->String("m"), "id");
    EXPECT_EQ(value->Integer("n"), -12);
    EXPECT_EQ(value->Find("l")->items[0].String("a"), "\x1f");
    // The surrogate pair must join into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // four bytes in UTF-8.
    EXPECT_EQ(testsupport::ParseJson(R"("\ud83d\ude00")")->text, "\xF0\x9F\x98\x80");
}

}  // namespace
