#include "jqv/PolicyPreparation.h"

#include <optional>

#include "cloud/CloudStorage.h"
#include "core/agent/FileSync.h"
#include "query/agent-tags/AgentTags.h"
#include "crypto/AppSecrets.h"
#include "crypto/Secrets.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kPreparationWarning = 0x40200000;

BencodedDict* AsDict(BencEntity* value) {
    return value && value->GetType() == BENC_DICT ? static_cast<BencodedDict*>(value) : nullptr;
}

BencodedList* AsList(BencEntity* value) {
    return value && value->GetType() == BENC_LIST ? static_cast<BencodedList*>(value) : nullptr;
}

}  // namespace

void ResolveSharedReference(BencodedDict& item, const BencodedDict* table, const char* key, const char* newKey,
                            const void* client) {
    const BencEntity* reference = item.Get(key);
    if (!reference || reference->GetType() != BENC_STRING) return;
    const std::string ref = reference->GetString();
    if (ref.empty()) return;
    const BencEntity* shared = table ? table->Get(ref) : nullptr;
    if (shared && shared->GetType() == BENC_DICT) {
        BencEntity copy = *shared;
        item.Erase(key);
        item.Set(newKey ? newKey : key, std::move(copy));
        return;
    }
    LogPrintMasked(kPreparationWarning, "JQV[%p]: shared preference %S not found", client, ref.c_str());
}

void EncryptSecretEntry(BencodedDict& dict) {
    if (BencEntity* secret = dict.Get("secret")) AppSecrets::ProtectInPlace(*secret);
}

void EncryptKeyTokens(BencodedDict& job) {
    BencodedList* tokens = AsList(job.Get("key_tokens"));
    if (!tokens) return;
    for (size_t i = 0; i < tokens->GetCount(); ++i)
        if (BencodedDict* token = tokens->GetDict(i))
            if (BencEntity* value = token->Get("v"); value && value->GetType() == BENC_STRING)
                AppSecrets::ProtectInPlace(*value);
}

void PreparePolicy(BencodedDict& policy, const void* client) {
    // Storage credentials are secrets whether or not the policy has folders.
    if (BencodedList* storages = AsList(policy.Get("storages"))) CloudStorage::EncryptStorageListSecrets(*storages);

    BencodedDict* folders = AsDict(policy.Get("folders"));
    if (!folders) return;
    const BencodedDict* shared = AsDict(folders->Get("preferences"));
    const BencodedDict* filePolicies = AsDict(policy.Get("filePolicies"));
    BencodedList* items = AsList(folders->Get("items"));
    if (!items) return;
    for (size_t i = 0; i < items->GetCount(); ++i) {
        // Another kind of element is not a job: the ones after it still are.
        BencodedDict* item = items->GetDict(i);
        if (!item) continue;
        ResolveSharedReference(*item, shared, "preferences", nullptr, client);
        ResolveSharedReference(*item, filePolicies, "fpid", "file_policy", client);
        EncryptSecretEntry(*item);
        EncryptKeyTokens(*item);
        if (BencodedDict* preferences = AsDict(item->Get("preferences")))
            if (BencodedDict* cluster = AsDict(preferences->Get("cluster_info"))) EncryptSecretEntry(*cluster);
    }
}

uint32_t ApplyTags(const BencodedList& tags, SyncManager& core) {
    std::optional<AgentTags> parsed = AgentTags::Parse(tags);
    if (!parsed) return 1;
    core.SetAgentTags(*parsed, false);
    return 2;
}

void UpdateTagMacros(const AgentTags& tags, TagMacros& macros) {
    macros.resize(tags.Count());
    size_t i = 0;
    for (const AgentTag& tag : tags.Tags()) {
        macros[i].first = "TAG_" + tag.name;
        macros[i].second = tag.value;
        ++i;
    }
}
