#pragma once
// The command set of the stand-alone desktop product on top of the base
// commands: a gate that refuses commands until the user accepted the user
// terms, the terms, account, language, update, log, feedback, statistics and
// e-mail commands, every folder command (FolderJSApi), the settings
// commands (SyncJSApiSettings.cpp) and the statistics, peer and port
// commands (SyncJSApiStatistics.cpp). The core creates AgentJSApi; this set
// is built on the same frame and used directly.
//
// Threads: as the frame. Handlers that touch core objects hold the core lock
// for their whole run; the preserved-paths list is guarded by the frame's API
// mutex (lock order: the core lock, then the API mutex). The gate reads the
// terms mark without a lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/webui/FolderJSApi.h"

// The e-mail subscription request: the address Base64-encoded, then
// percent-encoded, with the target, on the update server; empty when that
// server is not reached over https.
std::string MakeEmailSubscriptionUrl(const std::string& email, const std::string& target);

// Where "sendstat" records a page's usage event: kind 2002 for a link
// event, else 2000; extra may be null. The usage statistics live above this
// library, so the desktop shell installs the sink; without one nothing is
// recorded. Called on the caller's thread without a lock.
using SyncJSApiStatSink = void (*)(const std::string& name, const std::string& action, const BencodedDict* extra,
                                   int32_t kind);
// Null removes it.
void SetSyncJSApiStatSink(SyncJSApiStatSink sink);

class SyncJSApi final : public FolderJSApi {
public:
    static constexpr const char* kNeedTermsText = "Need to agree with the user terms";
    static constexpr int64_t kCurrentUserTermsVersion = 1;

    SyncJSApi();
    ~SyncJSApi() override;

    // The gate: before the terms are accepted only the whitelisted commands run.
    uint32_t Call(const std::string& name, const BencodedDict& request, BencodedDict& reply,
                  SyncApiActionSource source) override;
    void CallBatch(const std::vector<std::shared_ptr<JSApiCallContext>>& batch) override;

    // The commands this set registers over the base commands, in table order.
    static const std::vector<std::string>& CommandNames();
    static bool IsTermsWhitelisted(const std::string& name);
    static bool TermsAccepted();

private:
    void RegisterSettingsCommands();
    void RegisterStatisticsCommands();

    // Terms, account, language, updates, log, feedback, statistics, e-mail
    uint32_t ApiUserLang(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiLicenseAgreed(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetLicenseAgreed(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetCredentials(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetUserLang(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiCheckNewVersion(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiLogPath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiCheckForUpdate(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSendFeedback(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSendStat(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetEmail(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiIsEmailSet(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetSyncFolders(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);

    // The base "getsyncfolders" the gate's own handler runs under the core lock.
    Handler baseGetSyncFolders_;
};
