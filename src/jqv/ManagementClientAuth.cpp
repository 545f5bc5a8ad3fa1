// The hello and the console's verdicts on this agent.

#include <cstdio>
#include <utility>

#include "core/agent/FileSync.h"
#include "core/base/RunContext.h"
#include "query/agent-tags/AgentTags.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/AppSecrets.h"
#include "jqv/ManagementClient.h"
#include "net/EncryptHandlerPipe.h"
#include "util/SyncPlatformApi.h"
#include "util/path/FolderPathMacros.h"
#include "util/print/LogPrint.h"
#include "util/process/Version.h"

namespace {

constexpr uint32_t kAuthLog = 0x40200000;
constexpr uint32_t kTokenLog = 0x10200000;

std::string VersionText() {
    const auto version = GetAppVersion();
    return version.ToString();
}

}  // namespace

void ManagedClient::SendHello() {
    BencodedDict hello;
    hello.InsertStringChecked("m", "id");
    SyncManager* core = SyncManager::syncManager;
    if (core != nullptr) {
        hello.InsertStringChecked("peer", core->GetStateFile().GetPeerId().ToBase32());
        hello.InsertStringChecked("name", core->GetDeviceName());
    }
    hello.InsertStringChecked("v", VersionText());
    hello.InsertStringChecked("uiv", VersionText());
    hello.InsertStringChecked("os", PlatformApi::GetPlatformName());
    hello.InsertStringChecked("os_version", PlatformApi::GetOsVersionText());
    hello.InsertStringChecked("hostname", PlatformApi::GetComputerName());
    hello.InsertStringChecked("os_user", PlatformApi::GetUserFullName());
    hello.InsertStringChecked("cpu_model", PlatformApi::GetCpuBrand());
    {
        SettingsLockGuard lock(GetSettingsLock());
        hello.InsertInt64("bind_port", g_coreSettings.actual_bind_port);
    }
    hello.InsertBool("can_restart", PlatformApi::ExitNotRequested());
    if (!context_.clientToken.View().empty()) hello.InsertStringChecked("client_token", context_.clientToken.View());
    if (config_ && !config_->bootstrap_token.View().empty())
        hello.InsertStringChecked("bootstrap_token", config_->bootstrap_token.View());
    if (config_ && !config_->tags.empty()) {
        BencodedDict& initial = hello.InsertDict("initialTags");
        for (const auto& [name, value] : config_->tags) initial.InsertStringChecked(name.c_str(), value);
    }
    if (core != nullptr) {
        hello.Emplace("tags", core->GetAgentTags().ToBencodedList());
    } else {
        hello.InsertList("tags");
    }
    BencodedDict& macros = hello.InsertDict("macros");
    for (const auto& [macro, expansion] : BuildPathMacroTable()) macros.InsertStringChecked(macro.c_str(), expansion);
    AddAgentPreferences(hello.InsertDict("settings"));
    SendMessage(std::move(hello), false);
    GetAppSecrets().consoleInformed = true;
}

void ManagedClient::AddAgentPreferences(BencodedDict& block) const {
    // The effective rates: 0 while paused or stopped (by the user or the
    // bandwidth schedule), -1 unlimited.
    int64_t up = -1;
    int64_t down = -1;
    if (SyncManager* core = SyncManager::syncManager) {
        up = core->GetUploadLimit();
        down = core->GetDownloadLimit();
    } else {
        SettingsLockGuard lock(GetSettingsLock());
        if (g_coreSettings.max_ul_rate != 0) up = g_coreSettings.max_ul_rate;
        if (g_coreSettings.max_dl_rate != 0) down = g_coreSettings.max_dl_rate;
    }
    block.InsertStringChecked("foldersStorage", PlatformApi::GetStorageFolder());
    const TransferSettings* settings = runContext_ ? runContext_->settings.get() : nullptr;
    block.InsertBool("restrictedAccess", settings != nullptr && settings->Get<bool>(tsid::mc_restricted_access));
    BencodedDict& bandwidth = block.InsertDict("bandwidth");
    bandwidth.InsertInt64("up", up);
    bandwidth.InsertInt64("down", down);
    bandwidth.InsertBool("allowFilesDownload", settings == nullptr || settings->Get<bool>(tsid::allow_files_download));
    bandwidth.InsertBool("allowFilesUpload", settings == nullptr || settings->Get<bool>(tsid::allow_files_upload));
}

bool ManagedClient::ProcessStatus(const BencodedDict& message) {
    if (message.GetString("subsystem") != "auth") return true;
    return ProcessAuthStatus(message);
}

bool ManagedClient::ProcessAuthStatus(const BencodedDict& message) {
    const std::string status = message.GetString("status");
    if (status == "approved") {
        OnAuthApproved();
    } else if (status == "pending") {
        OnAuthPending(message);
    } else if (status == "declined") {
        OnAuthDeclined(message);
    } else if (status == "error") {
        OnAuthError(message);
        return false;
    } else if (!status.empty()) {
        LogPrintMasked(kAuthLog, "JQV[%p]: Process \"auth\". Unknown status %s", static_cast<void*>(this),
                       status.c_str());
        return true;
    }
    const std::string token = message.GetString("client_token");
    if (!token.empty()) {
        LogPrintMasked(kTokenLog, "JQV[%p]: Apply ClientToken from \"auth\" message", static_cast<void*>(this));
        context_.clientToken = Secrets::String(std::string(token));
    }
    return true;
}

void ManagedClient::OnAuthApproved() {
    if (!IsPendingApproval()) return;
    GetAppSecrets().OnConsoleApproved();
    if (!TakeServerFingerprint()) {
        LogPrintMasked(kAuthLog, "JQV[%p]: Auth failed: can't get server fingerprint", static_cast<void*>(this));
        return;
    }
    SetState(CONNECTED, std::string());
    needsApproval_ = false;
    LogPrintMasked(kAuthLog, "JQV[%p]: Auth req approved", static_cast<void*>(this));
}

void ManagedClient::OnAuthPending(const BencodedDict& message) {
    if (IsPendingApproval()) LogPrintMasked(kAuthLog, "JQV[%p]: Auth req pending approval", static_cast<void*>(this));
    SetState(PENDING_APPROVAL, message.GetString("message"));
    if (context_.policyId != -1) {
        context_.policyId = -1;
        context_.policy = BencodedDict();
    }
}

void ManagedClient::OnAuthDeclined(const BencodedDict& message) {
    if (IsPendingApproval())
        LogPrintMasked(kAuthLog, "JQV[%p]: Auth req declined, server err: %s", static_cast<void*>(this),
                       message.GetString("message").c_str());
    Disconnect(std::string());
    if (IsRelayServerMode()) return;
    needsApproval_ = true;
    context_.serverFingerprint.reset();
    context_.clientToken = Secrets::String(std::string());
    SetState(DECLINED, std::string());
    if (context_.policyId != -1) {
        context_.policyId = -1;
        context_.policy = BencodedDict();
    }
}

void ManagedClient::OnAuthError(const BencodedDict& message) {
    context_.SetServerAddress(context_.addresses.GetServerText());
    // The pin is gone: the next connection is a first contact again.
    needsApproval_ = true;
    authErrorCode_ = static_cast<int32_t>(message.GetInt64("error", -1));
}

bool ManagedClient::TakeServerFingerprint() {
    const auto& entry = socket_.CurrentEntry();
    if (!entry) return false;
    for (DataPipe* pipe = entry->socket; pipe != nullptr; pipe = pipe->next()) {
        auto* encrypt = dynamic_cast<EncryptHandlerPipe*>(pipe);
        if (encrypt == nullptr) continue;
        std::shared_ptr<const ByteVector> fingerprint = encrypt->GetPeerFingerprint();
        if (!fingerprint) return false;
        context_.serverFingerprint = std::move(fingerprint);
        return true;
    }
    return false;
}
