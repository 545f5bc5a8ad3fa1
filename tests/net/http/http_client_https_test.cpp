// HTTPS requests of the client against Debian's `openssl s_server -www`,
// which the test starts on a loopback address.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "errors/SyncErrors.h"
#include "net/OpenSslInterop.h"
#include "net/TrustedCA.h"
#include "net/http/HttpClientTestSupport.h"
#include "net/http/HttpConnectionPool.h"

namespace {

// s_server on the address with one of the test certificates; its port, 0
// when it did not start.
std::unique_ptr<NetOpenSslTool> HttpsClientServer(const std::string& address, const std::string& cert,
                                                  const std::string& key, int* port) {
    auto tool = std::make_unique<NetOpenSslTool>(
        std::vector<std::string>{"s_server", "-accept", address + ":0", "-cert", cert, "-key", key, "-www", "-naccept", "1"}, true);
    *port = 0;
    const std::string banner = "ACCEPT " + address + ":";
    if (!tool->WaitForOutput(banner)) return tool;
    const std::string text = tool->Output();
    *port = std::stoi(text.substr(text.find(banner) + banner.size()));
    return tool;
}

}  // namespace

class HttpClientHttpsTest : public NetCertificatesTest<HttpClientNetTest> {};

TEST_F(HttpClientHttpsTest, TheServerIsCheckedUnlessUntrustedServersAreAllowed) {
    const struct {
        const char* name;
        bool selfSigned;
        const char* address;  // the server's and the URL's
        bool allowSetting;    // allow_untrusted_https
        bool allowConnection;
        uint64_t error;
        bool checkConnection = false;  // checked whatever the two allow
    } rows[] = {
        {"self-signed", true, "127.0.0.1", false, false, uint64_t(SE_ENC_PEER_VERIFY_ERROR)},
        {"self-signed, allow_untrusted_https", true, "127.0.0.1", true, false, 0},
        {"self-signed, the connection allows it", true, "127.0.0.1", false, true, 0},
        {"test CA, its address", false, "127.0.0.1", false, false, 0},
        {"test CA, another address", false, "127.0.0.2", false, false, uint64_t(SE_ENC_PEER_VERIFY_ERROR)},
        {"self-signed, both allow it, the connection checks", true, "127.0.0.1", true, true,
         uint64_t(SE_ENC_PEER_VERIFY_ERROR), true},
        {"test CA, the connection checks", false, "127.0.0.1", true, false, 0, true},
    };
    const TrustedCALoader previous = SetTrustedCALoader(
        [ca = certs->caCert](SSL_CTX* ctx) { SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr); });
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int port = 0;
        std::unique_ptr<NetOpenSslTool> server =
            HttpsClientServer(r.address, r.selfSigned ? certs->selfCert : certs->issuedCert,
                              r.selfSigned ? certs->selfKey : certs->issuedKey, &port);
        ASSERT_NE(port, 0) << server->Output();
        g_coreSettings.allow_untrusted_https = r.allowSetting ? 1 : 0;
        std::shared_ptr<HttpClientConnection> connection = NewConnection(false);
        connection->allowUntrustedCertificate = r.allowConnection;
        connection->checkCertificate = r.checkConnection;
        const std::string url = std::string("https://") + r.address + ":" + std::to_string(port) + "/";
        // The page ends with the server's close_notify, long before the
        // server is stopped (30 s): the guard is shorter.
        const HttpClientOutcome outcome = Exchange(connection, HttpRequest(HTTP_GET, url), false, nullptr, 20);
        EXPECT_EQ(outcome.error, r.error) << outcome.errorText << "\n" << server->Output();
        if (r.error != 0) {
            EXPECT_EQ(outcome.state, HttpClientConnection::ConnState::Failed);
            continue;
        }
        EXPECT_EQ(outcome.status, 200);
        // The status page, read to the server's close.
        EXPECT_NE(outcome.body.find("s_server"), std::string::npos) << outcome.body;
        EXPECT_NE(outcome.body.find("</BODY></HTML>"), std::string::npos) << outcome.body;
    }
    SetTrustedCALoader(previous);
    g_coreSettings.allow_untrusted_https = 0;
}

// Through the pool: a request that asks for a checked certificate gets a
// connection of its own that checks it, with allow_untrusted_https on.
TEST_F(HttpClientHttpsTest, APoolRequestThatChecksItsServerIsRefusedAnUntrustedOne) {
    auto context = std::make_shared<HttpPoolContext>();
    context->settings = settings;
    HttpConnectionPool pool(context);
    g_coreSettings.allow_untrusted_https = 1;
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "checked" : "unchecked");
        int port = 0;
        std::unique_ptr<NetOpenSslTool> server = HttpsClientServer("127.0.0.1", certs->selfCert, certs->selfKey, &port);
        ASSERT_NE(port, 0) << server->Output();
        HttpRequest request(HTTP_GET, "https://127.0.0.1:" + std::to_string(port) + "/");
        request.checkCertificate = check;
        const std::shared_ptr<HttpServerResponse> reply = pool.SendRequest(std::move(request));
        EXPECT_EQ(reply->errorCode, check ? uint64_t(SE_ENC_PEER_VERIFY_ERROR) : 0u) << reply->errorText;
    }
    g_coreSettings.allow_untrusted_https = 0;
}
