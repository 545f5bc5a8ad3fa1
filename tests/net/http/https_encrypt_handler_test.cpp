// The HTTPS handler against Debian's `openssl s_server` and `s_client` on
// 127.0.0.1, two handlers talking to each other in memory, and the trusted
// CAs shared by every TLS context.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/OpenSslInterop.h"
#include "net/TcpTestPipes.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "fs/LineCapture.h"
#include "net/EncryptHandlerPipe.h"
#include "net/TCPSocketManager.h"
#include "net/TlsConnectionCtx.h"
#include "net/TrustedCA.h"
#include "net/http/HTTPSEncryptHandler.h"
#include "util/SyncPlatformApi.h"

namespace {

// Trusts only the given CA file while it lives (none: the system's CAs).
class HttpsTestTrust {
public:
    explicit HttpsTestTrust(const std::string& caFile) {
        if (caFile.empty()) return;
        installed_ = true;
        previous_ = SetTrustedCALoader(
            [caFile](SSL_CTX* ctx) { SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr); });
    }
    ~HttpsTestTrust() {
        if (installed_) SetTrustedCALoader(previous_);
    }

private:
    bool installed_ = false;
    TrustedCALoader previous_;
};

class HttpsHandlerInteropTest : public NetCertificatesTest<::testing::Test> {};

// The connecting side against servers it must refuse or accept.
TEST_F(HttpsHandlerInteropTest, ConnectingSideChecksTheServer) {
    enum Server { kSelfSigned, kIssuedByTestCa };
    const struct {
        const char* name;
        Server server;
        bool trustTestCa;  // else the system's CAs
        const char* host;
        bool noVerify;
        SYNC_ERROR error;  // SE_NO_ERROR: connects
    } cases[] = {
        {"self-signed", kSelfSigned, false, "localhost", false, SE_ENC_PEER_VERIFY_ERROR},
        {"self-signed, verification off", kSelfSigned, false, "localhost", true, SE_NO_ERROR},
        {"test CA, right host name", kIssuedByTestCa, true, "localhost", false, SE_NO_ERROR},
        {"test CA, right address", kIssuedByTestCa, true, "127.0.0.1", false, SE_NO_ERROR},
        {"test CA, other host name", kIssuedByTestCa, true, "other.example", false, SE_ENC_PEER_VERIFY_ERROR},
        {"test CA, other address", kIssuedByTestCa, true, "127.0.0.2", false, SE_ENC_PEER_VERIFY_ERROR},
        {"test CA, other host name, verification off", kIssuedByTestCa, true, "other.example", true, SE_NO_ERROR},
        {"test CA unknown to the system", kIssuedByTestCa, false, "localhost", false, SE_ENC_PEER_VERIFY_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool self = c.server == kSelfSigned;
        int port = 0;
        std::unique_ptr<NetOpenSslTool> server = NetOpenSslServer(self ? certs->selfCert : certs->issuedCert,
                                                                  self ? certs->selfKey : certs->issuedKey, {}, &port);
        ASSERT_NE(port, 0) << server->Output();
        HttpsTestTrust trust(c.trustTestCa ? certs->caCert : std::string());

        NetHandlerSide side;
        side.fd = NetLoopbackConnect(port);
        ASSERT_GE(side.fd, 0);
        auto handler = std::make_unique<HTTPSEncryptHandler>(std::string(c.host), c.noVerify);
        HTTPSEncryptHandler* https = handler.get();
        EXPECT_STREQ(https->GetName(), "HTTPS");
        side.Install(std::move(handler));
        EXPECT_FALSE(side.done);  // the client's hello went out, nothing came back yet
        side.RunUntil([&] { return side.done; });

        const DataPipeError error = https->GetError();
        EXPECT_EQ(error.code(), c.error) << error.ToString() << "\n" << server->Output();
        if (c.error != SE_NO_ERROR) {
            EXPECT_FALSE(side.done);
            EXPECT_EQ(side.errors, 1);
            // A refused handshake stays refused.
            ByteVector more;
            EXPECT_FALSE(https->Handshake(more, &side, true));
            continue;
        }
        ASSERT_TRUE(side.done);
        EXPECT_EQ(side.errors, 0);
        const std::string request = "GET / HTTP/1.1\n";
        EXPECT_TRUE(https->Encrypt(reinterpret_cast<const uint8_t*>(request.data()), request.size(), &side));
        EXPECT_TRUE(server->WaitForOutput(request)) << server->Output();
        server->Send("HTTP/1.1 200 OK\n");
        side.RunUntil([&] { return side.plain.find("200 OK\n") != std::string::npos; });
        EXPECT_EQ(side.plain, "HTTP/1.1 200 OK\n");
    }
}

// The chain the HTTP client builds: TCP, the encryption pipe with this
// handler, a reader on top; a refused server becomes the pipe's error.
TEST_F(HttpsHandlerInteropTest, ThroughTheEncryptionPipe) {
    const std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    TCPSocketManager pool{4};
    pool.StartThreads();
    for (const bool noVerify : {false, true}) {
        SCOPED_TRACE(noVerify ? "verification off" : "verification on");
        int port = 0;
        std::unique_ptr<NetOpenSslTool> server = NetOpenSslServer(certs->selfCert, certs->selfKey, {}, &port);
        ASSERT_NE(port, 0) << server->Output();
        const SockAddr to = SockAddr::FromIPv4(0x7F000001, static_cast<uint16_t>(port));
        auto* pipe = new TcpSocketPipe(&pool, ConfigAddress(to), Quota::Links{}, true);
        auto handler = std::make_unique<HTTPSEncryptHandler>(std::string("localhost"), noVerify);
        auto* enc = new EncryptHandlerPipe(&pool, settings, std::move(handler));
        enc->BindWithNext(pipe);
        auto* reader = new TcpTestReader(&pool, true);
        reader->BindWithNext(enc);
        std::shared_ptr<DataPipe> top = DataPipe::MakeShared(reader);
        pool.QueueNT([reader, alive = std::weak_ptr<DataPipe>(top)] {
            if (!alive.expired()) reader->StackInitialized();
        });
        auto out = std::static_pointer_cast<TcpTestReader>(top);
        if (!noVerify) {
            const auto failed = out->WaitForStateFrom(DataPipe::kConnected);
            EXPECT_EQ(failed.first, DataPipe::kError);
            EXPECT_EQ(failed.second, SE_ENC_PEER_VERIFY_ERROR);
            continue;
        }
        ASSERT_TRUE(out->WaitForState(DataPipe::kConnected));
        const std::string text = "through the pipe\n";
        Memory::ArenaSpan buffer = pool.AllocOutgoing(text.size());
        std::memcpy(buffer.data, text.data(), text.size());
        out->QueueWrite(std::move(buffer));
        EXPECT_TRUE(server->WaitForOutput(text)) << server->Output();
        server->Send("and back\n");
        EXPECT_TRUE(out->WaitForBytes(9));
        EXPECT_EQ(out->kept(), "and back\n");
    }
    for (int i = 0; i < 6000 && pool.pipeCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pool.Stop();
}

// Serves one s_client connection with the accepting handler, text both
// ways; the certificate the client was shown, or null (reported).
X509* HttpsTestServeOne(std::unique_ptr<HTTPSEncryptHandler> handler, std::string* pem) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(listener);
        ADD_FAILURE() << "no listening socket";
        return nullptr;
    }
    NetOpenSslTool client({"s_client", "-connect", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                           "-showcerts"},
                          true);
    client.Send("hello\n");
    NetHandlerSide side;
    pollfd p{listener, POLLIN, 0};
    if (client.started() && poll(&p, 1, 20000) == 1) side.fd = accept(listener, nullptr, nullptr);
    close(listener);
    if (side.fd < 0) {
        ADD_FAILURE() << "s_client did not connect: " << client.Output();
        return nullptr;
    }
    HTTPSEncryptHandler* https = handler.get();
    side.Install(std::move(handler));
    side.RunUntil([&] { return side.plain == "hello\n"; });
    EXPECT_EQ(side.plain, "hello\n") << client.Output();
    EXPECT_EQ(side.errors, 0);
    const std::string reply = "welcome\n";
    EXPECT_TRUE(https->Encrypt(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &side));
    EXPECT_TRUE(client.WaitForOutput(reply)) << client.Output();

    const std::string output = client.Output();
    const size_t begin = output.find("-----BEGIN CERTIFICATE-----");
    const std::string end = "-----END CERTIFICATE-----";
    const size_t stop = output.find(end, begin);
    if (begin == std::string::npos || stop == std::string::npos) {
        ADD_FAILURE() << "no certificate shown: " << output;
        return nullptr;
    }
    *pem = output.substr(begin, stop + end.size() - begin);
    BIO* text = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    X509* certificate = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
    BIO_free(text);
    EXPECT_NE(certificate, nullptr) << *pem;
    return certificate;
}

// Without files the accepting side presents the certificate it made once;
// with files, theirs.
TEST_F(HttpsHandlerInteropTest, AcceptingSidePresentsItsCertificate) {
    std::string generated;
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        auto handler = std::make_unique<HTTPSEncryptHandler>(std::string(), std::string());
        EXPECT_FALSE(handler->IsConnecting());
        std::string pem;
        X509* shown = HttpsTestServeOne(std::move(handler), &pem);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(shown)), 2048);
        EXPECT_EQ(X509_get_signature_nid(shown), NID_sha256WithRSAEncryption);
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(shown), X509_get_issuer_name(shown)), 0);
        char name[128] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(shown), NID_commonName, name, sizeof(name));
        EXPECT_STREQ(name, "Orvanti Quorbel Agent");
        // Valid from five days back, for a year.
        time_t edge = time(nullptr) - 4 * 86400;
        EXPECT_LT(X509_cmp_time(X509_get0_notBefore(shown), &edge), 0);
        edge = time(nullptr) + 364 * 86400;
        EXPECT_GT(X509_cmp_time(X509_get0_notAfter(shown), &edge), 0);
        X509_free(shown);
        if (connection == 1) {
            generated = pem;
        } else {
            EXPECT_EQ(pem, generated);
        }
    }
    std::string pem;
    X509* shown = HttpsTestServeOne(std::make_unique<HTTPSEncryptHandler>(certs->selfCert, certs->selfKey), &pem);
    ASSERT_NE(shown, nullptr);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(X509_digest(shown, EVP_sha256(), digest, &length), 1);
    EXPECT_EQ(ByteVector(digest, length), certs->selfPin);
    X509_free(shown);
}

// Files that cannot serve: the handshake does not start, and the log says why.
TEST_F(HttpsHandlerInteropTest, AcceptingSideWithUnusableFiles) {
    const std::string missing = certs->dir + "/missing.pem";
    const struct {
        const char* name;
        std::string certificate, key;
        const char* logged;
    } cases[] = {
        {"certificate only", certs->selfCert, "", "HTTPS: ssl_certificate or ssl_private_key not set"},
        {"key only", "", certs->selfKey, "HTTPS: ssl_certificate or ssl_private_key not set"},
        {"missing certificate", missing, certs->selfKey, "HTTPS: failed to load certificate from file"},
        {"missing key", certs->selfCert, missing, "HTTPS: failed to load private key from file"},
        {"key of another certificate", certs->selfCert, certs->issuedKey,
         "HTTPS: failed to load private key from file"},
    };
    LineCapture& log = LineCapture::ForTest(LOG_TLS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        HTTPSEncryptHandler server(c.certificate, c.key);
        NetHandlerSide side;
        ByteVector none;
        EXPECT_FALSE(server.Handshake(none, &side, true));
        EXPECT_TRUE(log.Has(c.logged));
        EXPECT_TRUE(log.Has("HTTPS: failed to load certificate"));
    }
}

// A handler's side of an in-memory connection: what it sent and what it delivered.
struct HttpsTestWire : EncryptHandlerReturnPipe {
    ByteVector sent;
    std::string plain;
    int errors = 0;

    bool WriteEncrypted(const uint8_t* data, size_t length) override {
        sent.Append(data, length);
        return true;
    }
    void DeliverDecrypted(uint8_t* data, size_t length) override {
        plain.append(reinterpret_cast<const char*>(data), length);
    }
    void EncryptHandlerError() override { ++errors; }
    ByteVector Take() {
        ByteVector out = std::move(sent);
        sent = ByteVector();
        return out;
    }
};

// A client and the generated-certificate server up to the client's last
// handshake flight, which the client's request follows in the same bytes.
struct HttpsTestPair {
    HTTPSEncryptHandler client{std::string("localhost"), true};
    HTTPSEncryptHandler server{std::string(), std::string()};
    // Each handler's return pipe.
    HttpsTestWire clientPipe, serverPipe;

    // The client's last flight and its request, not yet given to the server.
    ByteVector RunToLastFlight(const std::string& request) {
        ByteVector bytes;
        EXPECT_FALSE(client.Handshake(bytes, &clientPipe, true));
        bytes = clientPipe.Take();
        EXPECT_FALSE(server.Handshake(bytes, &serverPipe, true));
        EXPECT_TRUE(bytes.empty());
        bytes = serverPipe.Take();
        EXPECT_TRUE(client.Handshake(bytes, &clientPipe, true));
        EXPECT_TRUE(client.Encrypt(reinterpret_cast<const uint8_t*>(request.data()), request.size(), &clientPipe));
        return clientPipe.Take();
    }
};

TEST(HttpsHandlerPair, PlaintextWithTheLastHandshakeRecordsArrivesAtOnce) {
    HttpsTestPair pair;
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ByteVector bytes = pair.RunToLastFlight(request);
    EXPECT_TRUE(pair.server.Handshake(bytes, &pair.serverPipe, true));
    EXPECT_EQ(pair.serverPipe.plain, request);
    // Once complete, a handshake call leaves the bytes to Decrypt.
    ByteVector later(std::string("abc"));
    EXPECT_TRUE(pair.server.Handshake(later, &pair.serverPipe, true));
    EXPECT_EQ(later.size(), 3u);
    // And the answer comes back.
    const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
    EXPECT_TRUE(pair.server.Encrypt(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), &pair.serverPipe));
    bytes = pair.serverPipe.Take();
    pair.client.Decrypt(bytes.data(), bytes.size(), &pair.clientPipe);
    EXPECT_EQ(pair.clientPipe.plain, answer);
    EXPECT_EQ(pair.serverPipe.errors + pair.clientPipe.errors, 0);
}

// A checking client refuses the generated certificate; the alert it sends
// fails the server too, for a reason that is not about its own certificate.
TEST(HttpsHandlerPair, RefusedCertificateFailsBothSides) {
    HTTPSEncryptHandler client{std::string("localhost"), false};
    HTTPSEncryptHandler server{std::string(), std::string()};
    HttpsTestWire clientPipe, serverPipe;
    ByteVector bytes;
    EXPECT_FALSE(client.Handshake(bytes, &clientPipe, true));
    bytes = clientPipe.Take();
    EXPECT_FALSE(server.Handshake(bytes, &serverPipe, true));
    bytes = serverPipe.Take();
    EXPECT_FALSE(client.Handshake(bytes, &clientPipe, true));
    EXPECT_EQ(clientPipe.errors, 1);
    EXPECT_EQ(client.GetError().code(), SE_ENC_PEER_VERIFY_ERROR);
    EXPECT_EQ(client.GetError().location(), "EncryptHandler");
    bytes = clientPipe.Take();
    ASSERT_FALSE(bytes.empty());  // the alert
    EXPECT_FALSE(server.Handshake(bytes, &serverPipe, true));
    EXPECT_EQ(serverPipe.errors, 1);
    EXPECT_EQ(server.GetError().code(), SE_ENC_UNKNOWN_ERROR);
}

int HttpsTestRefusedWrite(bio_st*, const void*, int) { return -1; }

// Received bytes the memory buffer did not take fail the connection.
TEST(HttpsHandlerPair, FailedFeedFailsTheConnection) {
    struct Restore {
        ~Restore() { HTTPSEncryptHandler::SetFeedWriteForTesting(nullptr); }
    } restore;
    for (const bool duringHandshake : {true, false}) {
        SCOPED_TRACE(duringHandshake ? "during the handshake" : "after the handshake");
        HttpsTestPair pair;
        ByteVector bytes = pair.RunToLastFlight("GET / HTTP/1.1\r\n\r\n");
        if (!duringHandshake) {
            ASSERT_TRUE(pair.server.Handshake(bytes, &pair.serverPipe, true));
            const std::string more = "more";
            const auto* text = reinterpret_cast<const uint8_t*>(more.data());
            EXPECT_TRUE(pair.client.Encrypt(text, more.size(), &pair.clientPipe));
            bytes = pair.clientPipe.Take();
        }
        HTTPSEncryptHandler::SetFeedWriteForTesting(&HttpsTestRefusedWrite);
        if (duringHandshake) {
            EXPECT_FALSE(pair.server.Handshake(bytes, &pair.serverPipe, true));
        } else {
            pair.server.Decrypt(bytes.data(), bytes.size(), &pair.serverPipe);
        }
        HTTPSEncryptHandler::SetFeedWriteForTesting(nullptr);
        EXPECT_EQ(pair.serverPipe.errors, 1);
        EXPECT_EQ(pair.server.GetError().code(), SE_ENC_FATAL_ERROR);
        EXPECT_EQ(pair.serverPipe.plain, duringHandshake ? "" : "GET / HTTP/1.1\r\n\r\n");
    }
}

TEST(HttpsHandlerPair, EncryptBeforeTheHandshakeFails) {
    HTTPSEncryptHandler server{std::string(), std::string()};
    HttpsTestWire wire;
    const std::string text = "early";
    EXPECT_FALSE(server.Encrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &wire));
}

// The storage folder the relative CA paths of the test resolve in.
std::string& HttpsTestStorage() {
    static std::string folder;
    return folder;
}

std::string HttpsTestReadStorage() { return HttpsTestStorage(); }

size_t HttpsTestLinesWith(LineCapture& log, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : log.Lines())
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

// Every context shares the store its location was read into.
TEST(TrustedCAStores, EachLocationIsReadOncePerProcess) {
    LineCapture& log = LineCapture::ForTest(LOG_TLS);
    log.Clear();
    {
        const HTTPSEncryptHandler first(std::string("localhost"), false);
        const HTTPSEncryptHandler second(std::string("localhost"), false);
        const HTTPSEncryptHandler server{std::string(), std::string()};
        FingerprintCheckTLSConnectionCtx console(nullptr, nullptr, std::string(), TlsCertCheck::kVerify);
        ASSERT_TRUE(console.Init());
    }
    EXPECT_LE(HttpsTestLinesWith(log, "OpenSSL: Loaded X509 trusted CA from"), 1u);
    EXPECT_EQ(HttpsTestLinesWith(log, "Failed to load verify locations"), 0u);

    // A relative path lies in the storage folder.
    char name[] = "/tmp/https_trusted_ca_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    HttpsTestStorage() = name;
    PlatformApi::SetStoragePathReader(&HttpsTestReadStorage);
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    ASSERT_TRUE(GenerateSelfSignedCertificate(2048, 7, 2, &certificate, &key));
    const std::string caFile = HttpsTestStorage() + "/trusted.pem";
    FILE* file = std::fopen(caFile.c_str(), "w");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(PEM_write_X509(file, certificate), 1);
    std::fclose(file);
    X509_free(certificate);
    EVP_PKEY_free(key);
    log.Clear();
    for (const char* path : {"trusted.pem", "trusted.pem", "missing.pem", "missing.pem"}) {
        FingerprintCheckTLSConnectionCtx console(nullptr, nullptr, path, TlsCertCheck::kVerify);
        EXPECT_TRUE(console.Init());
    }
    PlatformApi::SetStoragePathReader(nullptr);
    EXPECT_EQ(HttpsTestLinesWith(log, "OpenSSL: Loaded X509 trusted CA from \"" + caFile + "\""), 1u);
    // A location that failed is tried again.
    EXPECT_EQ(HttpsTestLinesWith(log, "Failed to load verify locations for " + HttpsTestStorage() + "/missing.pem: "),
              2u);
    std::filesystem::remove_all(name);
}

}  // namespace
