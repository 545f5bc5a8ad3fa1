// The desktop command set: the user-terms gate and the commands of terms,
// account, language, updates, log, feedback, statistics and e-mail.
#include "gui/webui/SyncJSApi.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "gui/webui/JsApiFeedback.h"
#include "gui/webui/UpdateCheck.h"
#include "gui/webui/WebuiConnection.h"
#include "lang/SyncLocalization.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/WebUiConfig.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/JsonSerializer.h"
#include "util/codec/Base64.h"
#include "util/i18n/Localizer.h"
#include "util/print/LogPrint.h"
#include "util/process/ProcessState.h"
#include "util/string/NumberParse.h"

namespace {

constexpr const char* kSjValueRequired = "'value' parameter is required";
constexpr const char* kSjUsernameRequired = "'username' parameter is required";
constexpr const char* kSjHelpServer = "https://help.orvanti.example";
// Usage event kinds of a page event and of a link event.
constexpr int32_t kSjStatEvent = 2000;
constexpr int32_t kSjStatLinkEvent = 2002;

// Written by SetSyncJSApiStatSink with release order and read by ApiSendStat with acquire order;
// while it is null, events are dropped.
std::atomic<SyncJSApiStatSink> g_sjStatSink{nullptr};

// Returns a reference into the request, or to a static empty string when the entry is missing or
// not text. The result must not outlive the request. A caller cannot tell a missing key from an
// empty text here, so handlers with a required key test Get themselves.
const std::string& SjText(const BencodedDict& request, const char* key) {
    static const std::string empty;
    const BencEntity* value = request.Get(key);
    return value != nullptr && value->GetType() == BENC_STRING ? value->GetString() : empty;
}

// A flag given as text, else as a number or boolean entry of the fallback key.
bool SjFlagOrEntry(const BencodedDict& request, const char* key, const char* fallback) {
    // Text under the first key wins. Passing the same key twice, as for "sendlogs", covers both
    // forms: an integer 1 fails the text test, is found again as the fallback entry and gives
    // true.
    const BencEntity* value = request.Get(key);
    if (value != nullptr && value->GetType() == BENC_STRING) return JsApiFlag(value);
    const BencEntity* entry = request.Get(fallback);
    if (entry == nullptr) return false;
    if (entry->GetType() == BENC_BOOL) return entry->GetBool(false);
    if (entry->GetType() == BENC_INT || entry->GetType() == BENC_BIGINT) return entry->GetInt64(0) != 0;
    return false;
}

// The language setting as the page reads it: 0 stands for "en", a negative
// number for none.
std::string SjLanguageText(int32_t packed) {
    if (packed < 0) return std::string();
    return packed == 0 ? std::string("en") : UnpackLanguageCode(packed);
}

// The gate tests this mark alone. The agreed version is compared in ApiLicenseAgreed and
// ApiSetLicenseAgreed, not here.
bool SjTermsAccepted() { return g_coreSettings.is_firstrun_window_shown != 0; }

bool SjPasswordStored() {
    SettingsLockGuard lock(GetSettingsLock());
    return g_webUiSettings.webui_hashword.length != 0;
}

// The lock spans both the null test and the read of the first character, so the pointer tested is
// the one that is read.
bool SjUsernameStored() {
    SettingsLockGuard lock(GetSettingsLock());
    return g_webUiSettings.webui_username != nullptr && g_webUiSettings.webui_username[0] != '\0';
}

// Records a refusal as well as an acceptance: with agree false the mark goes back to 0, which
// closes the gate, and the version is still written. A null campaign leaves the stored code alone.
void SjStoreAcceptance(bool agree, bool credentialsSet, const int32_t* campaign) {
    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.is_firstrun_window_shown = agree ? 1 : 0;
        g_coreSettings.agreed_userterms_version = static_cast<int32_t>(SyncJSApi::kCurrentUserTermsVersion);
        // The credentials mark is only raised here; passing false keeps whatever is stored.
        if (credentialsSet) g_coreSettings.is_webui_credentials_set = 1;
        if (campaign != nullptr) g_coreSettings.campaign_code = *campaign;
    }
    // The file is written after the block above has released its settings lock guard.
    SaveSettingsFile();
}

// The e-mail subscription: at most one request on its way.
class EmailCollection {
public:
    // The instance is allocated once and never deleted, so a completion that runs late, even
    // during process exit, still finds a valid mutex.
    static EmailCollection& Get() {
        static EmailCollection* const instance = new EmailCollection();
        return *instance;
    }

    // The mark is stored and saved before the request is built, so "isemailset" answers true
    // whether or not a request goes out.
    void SetEmail(const std::string& email, const std::string& target) {
        {
            SettingsLockGuard lock(GetSettingsLock());
            g_coreSettings.is_email_set = 1;
        }
        SaveSettingsFile();
        const std::string url = MakeEmailSubscriptionUrl(email, target);
        if (url.empty()) {
            LogPrint(LOG_GENERAL, "Email: the update server is not reached over https, nothing sent");
            return;
        }
        // The completion may run before SendRequest returns, on another
        // thread or inside it: a request already finished is never kept.
        auto finished = std::make_shared<bool>(false);
        // The mutex must not be held across this call: a completion that runs inside SendRequest
        // takes it too and would block on its own thread.
        std::shared_ptr<HttpClientConnection> connection = HttpClientConnection::SendRequest(
            HttpRequest(HTTP_GET, url, GetUpdateServerSetting() + "/subscribe.php", true),
            [finished](HttpClientConnection& done) {
                done.ForceClose();
                EmailCollection& self = Get();
                std::lock_guard<std::mutex> hold(self.mutex_);
                *finished = true;
                // A later SetEmail may already have put its own connection here. Comparing the
                // addresses keeps the end of an old request from dropping the newer one.
                if (self.connection_.get() == &done) self.connection_.reset();
            },
            false);
        // The finished flag is read under the mutex the completion writes it under, which leaves
        // two orders. If the completion came first, the flag is true and the connection is not
        // stored; if this block comes first, the completion finds the stored connection and clears
        // it.
        std::lock_guard<std::mutex> hold(mutex_);
        // The one held before is released.
        if (connection && !*finished) connection_ = std::move(connection);
    }

private:
    EmailCollection() = default;
    std::mutex mutex_;
    std::shared_ptr<HttpClientConnection> connection_;
};

}  // namespace

// ---- E-mail address

std::string MakeEmailSubscriptionUrl(const std::string& email, const std::string& target) {
    // The address travels in the query: never over plain HTTP, and never
    // beside the machine's identity.
    const std::string server = GetUpdateServerSetting();
    if (server.compare(0, 8, "https://") != 0) return std::string();
    return MakeSubscribeUrl(Base64Encode(email.data(), email.size()), target);
}

void SetSyncJSApiStatSink(SyncJSApiStatSink sink) { g_sjStatSink.store(sink, std::memory_order_release); }

// ---- The class

namespace {

// The commands this set registers, in the order of the table.
const std::vector<std::string>& SjCommandNames() {
    // This list is kept by hand beside the registrations, and neither is built from the other, so
    // a new command has to be added in both places.
    static const std::vector<std::string>* const names = new std::vector<std::string>{
        "userlang",           "licenseagreed",
        "setlicenseagreed",   "setcredentials",
        "setuserlang",        "addsyncfolder",
        "getsuggestedpath",   "createtempfolder",
        "getfoldersstoragepath", "setfoldersstoragepath",
        "checknewversion",    "setsettings",
        "removefolder",       "secret",
        "folderpref",         "setfolderpref",
        "knownhosts",         "setknownhosts",
        "updatepath",         "queue",
        "getarchivefilepath", "advancedsettings",
        "setadvancedsettings", "logpath",
        "checkforupdate",     "deletepath",
        "sendfeedback",       "sendstat",
        "setemail",           "isemailset",
        "setfilemode",        "isportfree",
        "removepeer",         "getchartdata",
        "getsessionstats",    "resetsessionstats",
        "getpeersstat",       "getdisksinfo",
        "getdiskchartdata",   "rescanfolder",
        "getscheduler",       "getsyncfolders",
    };
    return *names;
}

}  // namespace

const std::vector<std::string>& SyncJSApi::CommandNames() { return SjCommandNames(); }

// Names are matched exactly. "setlicenseagreed" has to stay in the set: it is the command that
// stores the acceptance, and behind the gate it could not be reached to open it.
bool SyncJSApi::IsTermsWhitelisted(const std::string& name) {
    static const std::set<std::string>* const whitelist = new std::set<std::string>{
        "userlang", "getsysteminfo", "version", "getappinfo", "licenseagreed", "setlicenseagreed"};
    return whitelist->count(name) != 0;
}

bool SyncJSApi::TermsAccepted() { return SjTermsAccepted(); }

// The base handler is looked up in the initializer list, after the base class has been constructed
// and before the body registers ApiGetSyncFolders under the same name. Looked up after that, it
// would be this class's own handler, which would then call itself without end.
SyncJSApi::SyncJSApi() : baseGetSyncFolders_(FindHandler("getsyncfolders")) {
    RegisterMember(std::string("userlang"), &SyncJSApi::ApiUserLang);
    RegisterMember(std::string("licenseagreed"), &SyncJSApi::ApiLicenseAgreed);
    RegisterMember(std::string("setlicenseagreed"), &SyncJSApi::ApiSetLicenseAgreed);
    RegisterMember(std::string("setcredentials"), &SyncJSApi::ApiSetCredentials);
    RegisterMember(std::string("setuserlang"), &SyncJSApi::ApiSetUserLang);
    RegisterMember(std::string("checknewversion"), &SyncJSApi::ApiCheckNewVersion);
    RegisterMember(std::string("logpath"), &SyncJSApi::ApiLogPath);
    RegisterMember(std::string("checkforupdate"), &SyncJSApi::ApiCheckForUpdate);
    RegisterMember(std::string("sendfeedback"), &SyncJSApi::ApiSendFeedback);
    RegisterMember(std::string("sendstat"), &SyncJSApi::ApiSendStat);
    RegisterMember(std::string("setemail"), &SyncJSApi::ApiSetEmail);
    RegisterMember(std::string("isemailset"), &SyncJSApi::ApiIsEmailSet);
    RegisterMember(std::string("getsyncfolders"), &SyncJSApi::ApiGetSyncFolders);
    RegisterFolderCommands();
    RegisterSettingsCommands();
    RegisterStatisticsCommands();
}

SyncJSApi::~SyncJSApi() = default;

// ---- The gate

uint32_t SyncJSApi::Call(const std::string& name, const BencodedDict& request, BencodedDict& reply,
                         SyncApiActionSource source) {
    // The mark is tested first, so once the terms are accepted the whitelist is no longer
    // consulted. A refused command never reaches the base class.
    if (!SjTermsAccepted() && !IsTermsWhitelisted(name)) return Fail(reply, kNeedTermsText);
    return BaseJSApi::Call(name, request, reply, source);
}

// Applies the gate to a whole batch. The mark is read once, before any command runs, so a batch of
// "setlicenseagreed" and "setsettings" sent before acceptance has its second command refused even
// if the first one accepts the terms.
void SyncJSApi::CallBatch(const std::vector<std::shared_ptr<JSApiCallContext>>& batch) {
    if (SjTermsAccepted()) {
        BaseJSApi::CallBatch(batch);
        return;
    }
    // Collects the whitelisted calls in their original order for the base class. From "version",
    // "setsettings", "userlang" the base gets the first and the third.
    std::vector<std::shared_ptr<JSApiCallContext>> allowed;
    for (const std::shared_ptr<JSApiCallContext>& context : batch) {
        if (IsTermsWhitelisted(context->name)) {
            allowed.push_back(context);
            continue;
        }
        // A refused context is answered and finished right here, because the base class never
        // receives it and would not complete it. Refused calls are therefore finished before the
        // allowed ones are handed on.
        context->reply.InsertCString("error", kNeedTermsText);
        context->reply.Set("status", BencEntity()).SetInt64(kFailed);
        FinishJSApiCall(*context);
    }
    BaseJSApi::CallBatch(allowed);
}

// ---- Terms, account and language (no lock)

uint32_t SyncJSApi::ApiUserLang(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    JsApiInsertText(reply, "value", SjLanguageText(g_coreSettings.language));
    return kOk;
}

// Agreement needs the first-run mark and exactly the current terms version; the web interface also
// needs its credentials set. With mark 1, version 1 and no credentials, the desktop gets true and
// the web page false. The same result goes out under both "usertermsagreed" and "licenseagreed".
uint32_t SyncJSApi::ApiLicenseAgreed(const BencodedDict&, BencodedDict& reply, SyncApiActionSource source) {
    const bool webui = source == SyncApiActionSource::WebUI;
    const bool shown = g_coreSettings.is_firstrun_window_shown != 0;
    const bool credentialsSet = g_coreSettings.is_webui_credentials_set != 0;
    bool agreed = shown && g_coreSettings.agreed_userterms_version == kCurrentUserTermsVersion;
    if (webui) agreed = agreed && credentialsSet;
    BencodedDict& value = reply.InsertDict("value");
    value.InsertBool("allowemptypassword", GetWebUiServerConfig().allowEmptyPassword);
    value.InsertBool("usertermsagreed", agreed);
    value.InsertBool("licenseagreed", agreed);
    value.InsertBool("passwordset", SjPasswordStored());
    value.InsertBool("iswebuicredentialsset", credentialsSet);
    value.InsertBool("isfirstrunwindowshown", shown);
    value.InsertBool("iswebui", webui);
    // Left out while the mark is 0, so the page does not take the stored number for an agreed
    // version.
    if (shown) value.InsertInt64("agreedusertermsversion", g_coreSettings.agreed_userterms_version);
    value.InsertInt64("currentusertermsversion", kCurrentUserTermsVersion);
    JsApiInsertText(value, "eulaurl", std::string(kSjHelpServer) + "/eula");
    JsApiInsertText(value, "tosurl", std::string(kSjHelpServer) + "/terms");
    JsApiInsertText(value, "privacypolicyurl", std::string(kSjHelpServer) + "/privacy");
    return kOk;
}

// Takes the user's answer to the terms. The web interface must end up with credentials before its
// acceptance is stored, while the desktop stores either answer directly. A refusal from either
// also requests shutdown, unless the debug flag is on.
uint32_t SyncJSApi::ApiSetLicenseAgreed(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source) {
    const bool debugUi = GetUiDebugFlag();
    // A repeated answer is refused once the current version is agreed. A web user whose
    // credentials are not set yet is still let through, so terms accepted on the desktop do not
    // block the web setup. The debug flag allows the dialog to be repeated.
    if (g_coreSettings.is_firstrun_window_shown != 0 &&
        g_coreSettings.agreed_userterms_version == kCurrentUserTermsVersion && !debugUi &&
        (source == SyncApiActionSource::DesktopUI || g_coreSettings.is_webui_credentials_set != 0))
        return Fail(reply, "User has already agreed to the user terms");
    const BencEntity* given = request.Get("value");
    if (given == nullptr) return Fail(reply, kSjValueRequired);
    const bool agree = JsApiFlag(given);
    int32_t campaign = g_coreSettings.campaign_code;
    int64_t cc = 0;
    // Without a "cc" that parses, the stored campaign code is written back unchanged. A number
    // wider than 32 bits keeps its low 32 bits: 4294967301 becomes 5.
    if (request.Get("cc") != nullptr && ParseInt64(SjText(request, "cc").c_str(), &cc) == kNumberParseOk)
        campaign = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(cc)));

    if (source == SyncApiActionSource::WebUI && agree) {
        // New credentials are tried before anything is stored, so a failure leaves the terms
        // unaccepted and the gate as it was.
        if (request.Get("username") != nullptr) {
            const int64_t code =
                SetWebuiCredentials(SjText(request, "username"), SjText(request, "oldpwd"), SjText(request, "newpwd"));
            BencodedDict& value = reply.InsertDict("value");
            value.InsertInt64("error", code);
            // The failure travels inside "value" as a code and a message while the call itself
            // returns kOk; the page has to look at value.error, not just at the status.
            if (code != 0) {
                JsApiInsertText(value, "message", SyncErrorMessage(code));
                return kOk;
            }
            SjStoreAcceptance(true, true, &campaign);
        } else if (SjUsernameStored() && (SjPasswordStored() || GetWebUiServerConfig().allowEmptyPassword)) {
            // Reached without a "username" in the request: the stored name is enough when a
            // password is stored too or the server allows an empty one.
            reply.InsertDict("value").InsertInt64("error", 0);
            SjStoreAcceptance(true, true, &campaign);
        } else {
            return Fail(reply, kSjUsernameRequired);
        }
    } else if (source == SyncApiActionSource::DesktopUI) {
        // The desktop branch handles agreement and refusal alike, and leaves the credentials mark
        // and the campaign code untouched.
        reply.InsertDict("value").InsertInt64("error", 0);
        SjStoreAcceptance(agree, false, nullptr);
    }
    // From here on the answer was a refusal. The reply gets an "error" text although the status is
    // kOk, and for the desktop that text stands beside a value.error of 0.
    if (agree) return kOk;
    if (!debugUi) SyncManager::PostShutdown(0, std::string(), false);
    reply.InsertCString("error", "User doesn't agree with the user terms");
    return kOk;
}

// Changes the web credentials without touching the terms marks itself. A wrong source or a missing
// "username" fails the call, while an error from SetWebuiCredentials is reported inside "value"
// with status kOk.
uint32_t SyncJSApi::ApiSetCredentials(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source) {
    if (source != SyncApiActionSource::WebUI) return Fail(reply, "Action is not available");
    if (request.Get("username") == nullptr) return Fail(reply, kSjUsernameRequired);
    const int64_t code =
        SetWebuiCredentials(SjText(request, "username"), SjText(request, "oldpwd"), SjText(request, "newpwd"));
    BencodedDict& value = reply.InsertDict("value");
    value.InsertInt64("error", code);
    if (code != 0) JsApiInsertText(value, "message", SyncErrorMessage(code));
    return kOk;
}

uint32_t SyncJSApi::ApiSetUserLang(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    if (request.Get("value") == nullptr) return Fail(reply, kSjValueRequired);
    const std::string& text = SjText(request, "value");
    int32_t language = 0;
    // The first character decides the form: a digit or '-' means an already packed number,
    // anything else a language code. "0" is thus stored as 0, which "userlang" reads back as "en".
    if (!text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
        bool parsed = false;
        language = static_cast<int32_t>(static_cast<uint32_t>(ParseInt32(text.c_str(), &parsed)));
    } else {
        // "de.UTF-8" is "de".
        language = PackLanguageCode(std::string_view(text).substr(0, text.find('.')));
    }
    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.language = language;
    }
    // Runs after the settings lock is released and gets the address of the local copy, not of the
    // shared setting.
    LoadLanguageFile(&language);
    return kOk;
}

// ---- Updates, log path (no lock)

uint32_t SyncJSApi::ApiCheckNewVersion(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    // With the notice switched off the reply has no "version" entry at all, and the call still
    // succeeds.
    if (g_coreSettings.display_new_version == 0) return kOk;
    const AutoUpdater& updater = AutoUpdater::GetInstance();
    BencodedDict& version = reply.InsertDict("version");
    version.InsertInt64("version", updater.GetVersion());
    JsApiInsertText(version, "url", updater.GetUrl());
    return kOk;
}

uint32_t SyncJSApi::ApiCheckForUpdate(const BencodedDict&, BencodedDict&, SyncApiActionSource) {
    PlatformApi::CheckForUpdatesNow();
    return kOk;
}

uint32_t SyncJSApi::ApiLogPath(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    // A name that starts with '/' is reported as it is; any other, such as "sync.log", is resolved
    // by MakeStoragePath. A null name is turned into an empty text first, since a std::string
    // cannot be built from null.
    const char* name = GetLogFileName();
    const std::string file = name != nullptr ? name : "";
    JsApiInsertText(reply, "value", !file.empty() && file[0] == '/' ? file : MakeStoragePath(file.c_str()));
    return kOk;
}

// ---- Folders of the base list (core lock)

uint32_t SyncJSApi::ApiGetSyncFolders(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source) {
    // The lock is taken before the shutdown test and held through the base handler, so the test
    // and the listing belong to one locked run.
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    return baseGetSyncFolders_(request, reply, source);
}

// ---- Feedback, statistics, e-mail

uint32_t SyncJSApi::ApiSendFeedback(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    // Both required keys are checked before the core lock is taken, so a malformed request does
    // not wait for it. "issue" is optional and arrives as an empty text when missing.
    if (request.Get("email") == nullptr) return Fail(reply, "'email' parameter is required");
    if (request.Get("feedback") == nullptr) return Fail(reply, "'feedback' parameter is required");
    const bool sendLogs = SjFlagOrEntry(request, "sendlogs", "sendlogs");
    const bool anonymous = SjFlagOrEntry(request, "anonymous", "anonymousstr");
    // The manager is installed and removed on the core thread and used under this lock, so the
    // pointer has to be fetched and called while the lock is held.
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    if (JsApiFeedbackManager* feedback = GetJsApiFeedbackManager())
        feedback->SendSyncFeedback(SjText(request, "email"), SjText(request, "issue"), SjText(request, "feedback"),
                                   sendLogs, anonymous);
    else LogPrint(LOG_GENERAL, "Feedback: no report sender, the report is not sent");
    return kOk;
}

// Checks the event and hands it to the installed sink. Without a sink the request is still checked
// and answered with kOk.
uint32_t SyncJSApi::ApiSendStat(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    const std::string& name = SjText(request, "eventname");
    const std::string& action = SjText(request, "eventaction");
    if (name.empty()) return Fail(reply, "'eventname' parameter is required");
    if (action.empty()) return Fail(reply, "'eventaction' parameter is required");
    const bool linkEvent = JsApiFlag(request.Get("is_link_event"));
    const std::string& extraText = SjText(request, "extra");
    BencEntity extra;
    if (!extraText.empty()) {
        extra = BencJson::FromJson(extraText);
        if (extra.GetType() == BENC_EMPTY) return Fail(reply, "'extra' parameter is not a valid JSON dictionary.");
    }
    // Points into the local entity, so the sink may use the dictionary during the call but must
    // copy what it wants to keep. Without "extra" the pointer is null.
    const BencodedDict* extraDict =
        extra.GetType() == BENC_DICT ? static_cast<const BencodedDict*>(&extra) : nullptr;
    // The sink is loaded once into a local, so removing it between the test and the call cannot
    // turn the call into one through null.
    if (const SyncJSApiStatSink sink = g_sjStatSink.load(std::memory_order_acquire))
        sink(name, action, extraDict, linkEvent ? kSjStatLinkEvent : kSjStatEvent);
    return kOk;
}

// The reply says nothing about the outcome: the request completes later, and a request that is not
// sent shows up only in the log.
uint32_t SyncJSApi::ApiSetEmail(const BencodedDict& request, BencodedDict&, SyncApiActionSource) {
    EmailCollection::Get().SetEmail(SjText(request, "email"), SjText(request, "target"));
    return kOk;
}

uint32_t SyncJSApi::ApiIsEmailSet(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    reply.InsertBool("value", g_coreSettings.is_email_set != 0);
    return kOk;
}
