// The desktop command set on a started core: the user-terms gate for single
// calls and batches, the terms and account commands, the language number,
// the update check state and the e-mail subscription address.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "core/CoreFoldersFixture.h"
#include "core/state/SettingsFile.h"
#include "settings/GlobalSettingsValues.h"
#include "gui/webui/SyncJSApi.h"
#include "gui/webui/UpdateCheck.h"
#include "logging/DebugOptions.h"
#include "net/OpenSslInterop.h"
#include "net/TrustedCA.h"
#include "support/HttpTestServer.h"
#include "support/ToolRun.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/string/strfmt.h"
#include "util/process/ProcessState.h"

namespace sync_jsapi_test {

using Params = std::vector<std::pair<std::string, std::string>>;

const BencodedDict* DictOf(const BencEntity& entity, const char* key) {
    if (entity.GetType() != BENC_DICT) return nullptr;
    const BencEntity* value = static_cast<const BencodedDict&>(entity).Get(key);
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

std::shared_ptr<JSApiCallContext> BatchContext(uint64_t id, const char* name) {
    auto context = std::make_shared<JSApiCallContext>();
    context->id = id;
    context->name = name;
    return context;
}

class SyncJSApiTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        StartCore();
        AllowSettingsSave();
        saved_ = g_coreSettings;
        g_coreSettings.is_firstrun_window_shown = 0;
        g_coreSettings.agreed_userterms_version = 0;
        g_coreSettings.is_webui_credentials_set = 0;
        g_coreSettings.display_new_version = 1;
        g_coreSettings.is_email_set = 0;
    }
    void TearDown() override {
        SetUpdateServer("");
        SetUiDebugFlag(false);
        g_coreSettings.is_firstrun_window_shown = saved_.is_firstrun_window_shown;
        g_coreSettings.agreed_userterms_version = saved_.agreed_userterms_version;
        g_coreSettings.is_webui_credentials_set = saved_.is_webui_credentials_set;
        g_coreSettings.display_new_version = saved_.display_new_version;
        g_coreSettings.is_email_set = saved_.is_email_set;
        g_coreSettings.send_statistics = saved_.send_statistics;
        g_coreSettings.language = saved_.language;
        api_.reset();
        CoreFoldersFixture::TearDown();
    }

    std::string Run(const char* name, const Params& params = {},
                    SyncApiActionSource source = SyncApiActionSource::DesktopUI, uint32_t* status = nullptr) {
        BencodedDict request;
        for (const auto& [key, value] : params) request.InsertString(key.c_str(), value.data(), value.size());
        BencodedDict reply;
        const uint32_t got = api_->Call(name, request, reply, source);
        if (status != nullptr) *status = got;
        return BencToJson(reply);
    }
    // The debug options' update server; empty: the built-in one.
    static void SetUpdateServer(const std::string& server) {
        DebugOptions* options = GetDebugOptions();
        const std::string entry = server.empty() ? "" : StrFormat(R"("update_server":"%s",)", server.c_str());
        ASSERT_TRUE(options->Parse(StrFormat(R"({%s"log_mask":"%X","features_mask":"%X"})", entry.c_str(),
                                             options->GetLogMask(), options->GetFeaturesMask())));
    }

    CoreSettingsValues saved_{};
    std::shared_ptr<SyncJSApi> api_ = std::make_shared<SyncJSApi>();
};

TEST_F(SyncJSApiTest, BeforeTheTermsOnlyTheWhitelistRunsAloneAndInABatch) {
    uint32_t status = 0;
    EXPECT_NE(Run("version", {}, SyncApiActionSource::DesktopUI, &status).find(R"("value":)"), std::string::npos);
    EXPECT_EQ(status, 200u);
    // Refused before its handler: no "status" key.
    EXPECT_EQ(Run("getsyncfolders", {}, SyncApiActionSource::DesktopUI, &status),
              R"({"error":"Need to agree with the user terms"})");
    EXPECT_EQ(status, 500u);
    EXPECT_EQ(Run("setcredentials", {{"username", "u"}}, SyncApiActionSource::WebUI),
              R"({"error":"Need to agree with the user terms"})");

    const std::vector<std::shared_ptr<JSApiCallContext>> batch = {
        BatchContext(1, "getsyncfolders"), BatchContext(2, "version"), BatchContext(3, "licenseagreed")};
    api_->CallBatch(batch);
    EXPECT_EQ(batch[0]->responseText,
              R"({"id":"1","response":{"error":"Need to agree with the user terms","status":500}})");
    for (size_t i : {1, 2}) {
        SCOPED_TRACE(batch[i]->name);
        EXPECT_EQ(batch[i]->reply.GetInt64("status"), 200);
        EXPECT_NE(batch[i]->reply.Get("value"), nullptr);
        EXPECT_NE(batch[i]->responseText.find(R"("id":")" + std::to_string(batch[i]->id)), std::string::npos);
    }

    // Accepted from the desktop: the gate opens for both forms.
    EXPECT_EQ(Run("setlicenseagreed", {{"value", "1"}}), R"({"status":200,"value":{"error":0}})");
    Run("getsyncfolders", {}, SyncApiActionSource::DesktopUI, &status);
    EXPECT_EQ(status, 200u);
    const std::vector<std::shared_ptr<JSApiCallContext>> after = {BatchContext(4, "getsyncfolders"),
                                                                  BatchContext(5, "version")};
    api_->CallBatch(after);
    for (const auto& context : after) EXPECT_EQ(context->reply.GetInt64("status"), 200) << context->name;
}

TEST_F(SyncJSApiTest, TermsAndAccountByCaller) {
    const BencEntity state = BencJson::FromJson(Run("licenseagreed"));
    const BencodedDict* value = DictOf(state, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_FALSE(value->GetBool("usertermsagreed", true));
    EXPECT_EQ(value->Get("agreedusertermsversion"), nullptr);
    EXPECT_EQ(value->GetInt64("currentusertermsversion"), 1);

    // Only the web UI over HTTP sets the account.
    g_coreSettings.is_firstrun_window_shown = 1;
    EXPECT_EQ(Run("setcredentials", {{"username", "u"}, {"newpwd", "p"}}, SyncApiActionSource::DesktopUI),
              R"({"error":"Action is not available","status":500})");
    EXPECT_EQ(Run("setcredentials", {}, SyncApiActionSource::WebUI),
              R"({"error":"'username' parameter is required","status":500})");
    g_coreSettings.is_firstrun_window_shown = 0;

    // A refusal in UI debug mode is stored and answered, and the core keeps running.
    SetUiDebugFlag(true);
    EXPECT_EQ(Run("setlicenseagreed", {}), R"({"error":"'value' parameter is required","status":500})");
    EXPECT_EQ(Run("setlicenseagreed", {{"value", "false"}}),
              R"({"error":"User doesn't agree with the user terms","status":200,"value":{"error":0}})");
    EXPECT_EQ(g_coreSettings.is_firstrun_window_shown, 0);
    EXPECT_EQ(g_coreSettings.agreed_userterms_version, 1);
    EXPECT_FALSE(Locked([&] { return core_->IsShutdownStarted(); }));
    SetUiDebugFlag(false);

    EXPECT_EQ(Run("setlicenseagreed", {{"value", "true"}}), R"({"status":200,"value":{"error":0}})");
    EXPECT_EQ(Run("setlicenseagreed", {{"value", "true"}}),
              R"({"error":"User has already agreed to the user terms","status":500})");
    // The web UI's view also needs its account.
    const auto agreed = [&](SyncApiActionSource source) {
        const BencEntity reply = BencJson::FromJson(Run("licenseagreed", {}, source));
        const BencodedDict* dict = DictOf(reply, "value");
        return dict != nullptr && dict->GetBool("licenseagreed", false);
    };
    EXPECT_TRUE(agreed(SyncApiActionSource::DesktopUI));
    EXPECT_FALSE(agreed(SyncApiActionSource::WebUI));
}

TEST_F(SyncJSApiTest, LanguageNumbers) {
    g_coreSettings.is_firstrun_window_shown = 1;
    const struct {
        const char* given;
        const char* read;
    } cases[] = {{"de.UTF-8", "de"}, {"fr", "fr"}, {"0x6564", "de"}, {"0", "en"}, {"-1", ""}, {"x1", "x1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(Run("setuserlang", {{"value", c.given}}), R"({"status":200})");
        EXPECT_EQ(Run("userlang"), StrFormat(R"({"status":200,"value":"%s"})", c.read));
    }
    EXPECT_EQ(g_coreSettings.language, 0x3178);
    EXPECT_EQ(Run("setuserlang", {{"value", "en"}}), R"({"status":200})");
    EXPECT_EQ(g_coreSettings.language, 0x6E65);
    EXPECT_EQ(Run("setuserlang"), R"({"error":"'value' parameter is required","status":500})");
}

TEST_F(SyncJSApiTest, NoUpdateIsOfferedAndTheAddressFollowsTheServer) {
    g_coreSettings.is_firstrun_window_shown = 1;
    EXPECT_EQ(Run("checknewversion"),
              StrFormat(R"({"status":200,"version":{"url":"%s/cfu.php","version":0}})",
                        GetUpdateServerSetting().c_str()));
    SetUpdateServer("https://u.test");
    EXPECT_EQ(AutoUpdater::GetInstance().GetUrl(), "https://u.test/cfu.php");
    EXPECT_EQ(Run("checknewversion"), R"({"status":200,"version":{"url":"https://u.test/cfu.php","version":0}})");
    EXPECT_EQ(AutoUpdater::GetInstance().GetVersion(), 0);
    g_coreSettings.display_new_version = 0;
    EXPECT_EQ(Run("checknewversion"), R"({"status":200})");
}

TEST_F(SyncJSApiTest, TheSubscriptionGoesOverHttpsOnlyAndWithoutTheMachine) {
    g_coreSettings.send_statistics = 1;
    SetUpdateServer("https://u.test");
    const struct {
        const char* email;
        const char* target;
        const char* url;
    } cases[] = {
        {"x>?@a.test", "t&1", "https://u.test/subscribe.php?email=eD4%2FQGEudGVzdA%3D%3D&target=t%261"},
        {"o~~@a.test", "", "https://u.test/subscribe.php?email=b35%2BQGEudGVzdA%3D%3D&target="},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeEmailSubscriptionUrl(c.email, c.target), c.url) << c.email;
    SetUpdateServer("http://u.test");
    EXPECT_EQ(MakeEmailSubscriptionUrl("x>?@a.test", ""), "");

}

// The real request: an https server (openssl s_server, which prints what it
// receives) gets the address, a plain HTTP server on the same machine
// nothing, and the mark is set either way.
TEST_F(SyncJSApiTest, SetEmailSendsItsRequestOverHttpsOnly) {
    g_coreSettings.is_firstrun_window_shown = 1;
    g_coreSettings.send_statistics = 1;
    testsupport::TempDir dir("sync-jsapi-email-");
    const std::string cert = dir.path() + "/cert.pem";
    const std::string key = dir.path() + "/key.pem";
    const testsupport::ToolRun made = testsupport::RunTool(
        kNetOpenSslTool, dir.path(),
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj",
         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.exit, std::optional<int>(0)) << made.output;
    const TrustedCALoader previous =
        SetTrustedCALoader([cert](ssl_ctx_st* ctx) { SSL_CTX_load_verify_locations(ctx, cert.c_str(), nullptr); });
    // Its input stays open: at its end the server would close the connection.
    NetOpenSslTool https({"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-naccept", "1"}, true);
    const std::string banner = "ACCEPT 127.0.0.1:";
    ASSERT_TRUE(https.WaitForOutput(banner)) << https.Output();
    const std::string text = https.Output();
    const int port = std::stoi(text.substr(text.find(banner) + banner.size()));
    HttpTestServer plain([](const HttpTestServer::Request&) { return HttpTestServer::Ok(""); });

    EXPECT_EQ(Run("isemailset"), R"({"status":200,"value":false})");
    SetUpdateServer("http://127.0.0.1:" + std::to_string(plain.port()));
    EXPECT_EQ(Run("setemail", {{"email", "o~~@a.test"}}), R"({"status":200})");
    EXPECT_EQ(Run("isemailset"), R"({"status":200,"value":true})");

    SetUpdateServer("https://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(Run("setemail", {{"email", "x>?@a.test"}, {"target", "t&1"}}), R"({"status":200})");
    const std::string line = "GET /subscribe.php?email=eD4%2FQGEudGVzdA%3D%3D&target=t%261 HTTP/1.1\r\n";
    EXPECT_TRUE(https.WaitForOutput(line)) << https.Output();
    EXPECT_EQ(https.Output().find("id="), std::string::npos);
    // The plain request, had it gone, went first.
    EXPECT_EQ(plain.connections(), 0u);
    SetTrustedCALoader(previous);
}

}  // namespace sync_jsapi_test
