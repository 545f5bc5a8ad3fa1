#include "jqv/ManagedClientContext.h"

#include "core/state/FolderConfig.h"
#include "crypto/AppSecrets.h"
#include "jqv/PolicySettings.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kContextLogMask = LOG_DETAIL | LOG_MC;

void SaveContextEntity(BencodedDict& out, const char* key, BencEntity&& value) { out.Set(key, std::move(value)); }

void SaveContextInt(BencodedDict& out, const char* key, int64_t value) {
    BencEntity entity;
    entity.SetInt64(value);
    out.Set(key, std::move(entity));
}

void SaveContextBytes(BencodedDict& out, const char* key, const void* data, size_t length) {
    BencEntity entity;
    entity.SetString(static_cast<const char*>(data), static_cast<int64_t>(length));
    out.Set(key, std::move(entity));
}

}  // namespace

ManagedClientContext::ManagedClientContext() = default;

void ManagedClientContext::EnsureClientToken() {
    if (!clientToken.empty()) return;
    LogPrintMasked(kContextLogMask, "JQV[%p]: Generate new ClientToken", this);
    clientToken = GenerateClientToken();
}

void ManagedClientContext::ResetServerIdentity() {
    LogPrintMasked(kContextLogMask, "JQV[%p]: Server was changed", this);
    serviceConfig.reset();
    serverFingerprint.reset();
    clientToken = Secrets::String();
    eventsServerUrl.clear();
    policyId = -1;
    policy = BencodedDict();
    tagMacros.clear();
    lastStatus = BencodedDict();
    lastResources = BencodedDict();
    lastServerAddr = SockAddr();
    customPathCache.clear();
}

void ManagedClientContext::SetServerAddress(const std::string& text) {
    addresses.serverAddress = ConfigAddress(text);
    addresses.proxyAddress = ConfigAddress();
    addresses.directAddress = ConfigAddress();
    addresses.directVerified = false;
    ResetServerIdentity();
}

void ManagedClientContext::OnConnectionEstablished(const SockAddr& remote, TRANSPORT transport) {
    lastStatus = BencodedDict();
    lastResources = BencodedDict();
    lastServerAddr = remote;
    if (transport == PROXY || transport == PROXY_UTP3) {
        if (!ServerAddresses::IsSet(addresses.proxyAddress)) addresses.proxyAddress = addresses.serverAddress;
        return;
    }
    if (!ServerAddresses::IsSet(addresses.directAddress)) addresses.directAddress = addresses.serverAddress;
    addresses.directVerified = true;
}

void ManagedClientContext::RemoveCustomPath(int64_t transferId) {
    for (auto it = customPathCache.begin(); it != customPathCache.end(); ++it) {
        if (it->second.transferId != transferId) continue;
        customPathCache.erase(it);
        return;
    }
}

void ManagedClientContext::Save(BencodedDict& out) const {
    addresses.Save(out);
    SaveContextInt(out, "policy_id", policyId);
    BencEntity token;
    token.SetStringMove(AppSecrets::EncryptValue(clientToken));
    SaveContextEntity(out, "client_token", std::move(token));
    out.Set("policy", policy);
    uint8_t compact[SockAddr::kMaxCompactSize];
    const size_t length = lastServerAddr.ToCompact(compact, true);
    SaveContextBytes(out, "last_server_addr", compact, length);
    SaveContextInt(out, "last_seen", static_cast<int64_t>(lastSeen));
    if (serverFingerprint != nullptr && !serverFingerprint->empty())
        SaveContextBytes(out, "fingerprint", serverFingerprint->data(), serverFingerprint->size());
    if (!customPathCache.empty()) {
        BencodedList& paths = out.InsertList("custom_paths");
        for (const auto& [jid, entry] : customPathCache) {
            BencodedDict& saved = paths.AppendDict();
            saved.InsertInt64("jid", jid);
            saved.InsertStringChecked("path", entry.path);
            saved.InsertInt64("tid", entry.transferId);
            saved.InsertInt64("active_time", entry.activeTime);
        }
    }
}

void ManagedClientContext::Load(const BencodedDict& saved) {
    addresses.Load(saved);
    policyId = saved.GetInt64("policy_id", 0);
    // The stored form: decrypted under the master key (an lvalue picks the
    // stored-form assignment, not the plain one).
    const std::string storedToken = saved.GetStringCopy("client_token");
    clientToken = storedToken;
    lastSeen = static_cast<uint64_t>(saved.GetInt64("last_seen", 0));
    if (const BencEntity* last = saved.Get("last_server_addr");
        last != nullptr && (last->GetType() == BENC_STRING || last->GetType() == BENC_BYTES)) {
        const ByteVector bytes = saved.GetBytes("last_server_addr");
        bool ok = false;
        const SockAddr address = SockAddr::FromCompact(bytes.data(), bytes.size(), &ok);
        if (ok) lastServerAddr = address;
    }
    if (const BencEntity* saved_policy = saved.Get("policy");
        saved_policy != nullptr && saved_policy->GetType() == BENC_DICT) {
        policy = *static_cast<const BencodedDict*>(saved_policy);
        // Saved by an agent that stored the password with the policy: it was
        // applied when received, and its digest is in settings.dat.
        ForgetAppliedWebUiPassword(policy);
    }
    if (ByteVector fingerprint = saved.GetBytes("fingerprint"); !fingerprint.empty())
        serverFingerprint = std::make_shared<const ByteVector>(std::move(fingerprint));
    const BencEntity* paths = saved.Get("custom_paths");
    if (paths == nullptr || paths->GetType() != BENC_LIST) return;
    const auto* list = static_cast<const BencodedList*>(paths);
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencodedDict* entry = list->GetDict(i);
        if (entry == nullptr) {
            ReportAssertFailure(QS_ASSERT_SOURCE("jqv/ManagedClientContext"), __LINE__, kAssertCode);
            continue;
        }
        customPathCache.emplace(entry->GetInt64("jid", 0),
                                CustomPathCacheEntry{entry->GetStringCopy("path"), entry->GetInt64("tid", 0),
                                                     entry->GetInt64("active_time", 0)});
    }
}
