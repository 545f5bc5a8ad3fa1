// A frame the management console sends: read strictly into a message, shown
// masked in the log as received, and when it is a policy, prepared as the
// client prepares one (shared preferences resolved, secrets encrypted), its
// jobs ordered, its agent tags and its advanced settings read. Nothing may
// crash, and the ordered jobs are the policy's own dictionaries.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <memory>
#include <string>
#include <vector>

#include "core/state/SettingsFile.h"
#include "query/agent-tags/AgentTags.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/AppSecrets.h"
#include "crypto/Hashes.h"
#include "jqv/ConsoleMessages.h"
#include "jqv/PolicyApplication.h"
#include "jqv/PolicyPreparation.h"
#include "jqv/PolicySettings.h"
#include "util/bencode/bencoding.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// What the client has by the time a policy arrives: the settings tables, a
// storage folder for the settings file, a master key for the secrets and the
// folders' settings layer.
struct PolicyGround {
    PolicyGround() {
        InitGlobalSettingsTable();
        char path[] = "/tmp/fuzz-console-policy.XXXXXX";
        Check(mkdtemp(path) != nullptr);
        folder = path;
        Check(SetStoragePath(folder));
        AllowSettingsSave();
        ByteVector key(32);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
        ByteVector digest(Sha2::kDigestSize);
        Sha2().Update(key.data(), key.size()).Final(digest.data(), digest.size());
        Check(GetAppSecrets().InstallKey(key, digest));
        RegisterTransferSettings(*root);
        layer = TransferSettings::CreateChild(*root);
    }
    ~PolicyGround() {
        SetStoragePath("");
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string folder;
    std::shared_ptr<TransferSettings> root = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> layer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PolicyGround ground;
    ConsoleIncoming incoming = ParseConsoleMessage(data, size);
    if (incoming.status != ConsoleIncoming::Status::kMessage) return 0;
    Check(!incoming.type.empty() && incoming.kind == ClassifyConsoleMessage(incoming.type));
    MaskingJsonWriter::MaskedJson(incoming.message, &MaskingJsonWriter::ReceivedMessageKeys, size);
    if (incoming.kind != ConsoleMessageKind::kPolicy) return 0;

    BencodedDict policy = incoming.message;
    PreparePolicy(policy, nullptr);
    if (const BencEntity* folders = policy.Get("folders"); folders && folders->GetType() == BENC_DICT) {
        const auto& dict = static_cast<const BencodedDict&>(*folders);
        if (const BencEntity* items = dict.Get("items"); items && items->GetType() == BENC_LIST) {
            const auto& list = static_cast<const BencodedList&>(*items);
            PolicyJobIds ids;
            const std::vector<const BencodedDict*> ordered = PolicyApplication::OrderJobs(list, ids);
            Check(ordered.size() <= list.GetCount());
            for (const BencodedDict* job : ordered) Check(job != nullptr && job->GetType() == BENC_DICT);
        }
    }
    if (const BencEntity* tags = policy.Get("tags"); tags && tags->GetType() == BENC_LIST)
        AgentTags::Parse(static_cast<const BencodedList&>(*tags));
    if (const BencEntity* advanced = policy.Get("advanced_settings"); advanced && advanced->GetType() == BENC_DICT) {
        AdvancedSettingsTarget target{*ground.layer};
        const uint32_t status = ApplyAdvancedSettings(static_cast<const BencodedDict&>(*advanced), target);
        Check(status == 2 || status == 4);
    }
    return 0;
}
