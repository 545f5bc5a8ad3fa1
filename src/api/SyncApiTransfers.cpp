// APIv1 transfer-job methods.

#include "api/SyncApiTransfers.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "api/ApiValues.h"
#include "api/SyncApiParams.h"
#include "api/TransferSelector.h"
#include "core/agent/FileSync.h"
#include "core/files/scan/ScanHistory.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/jobs-monitor/ApiJobActivityMonitorSerializer.h"
#include "jqv/ManagementClient.h"
#include "jqv/PolicyJobs.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/print/LogPrint.h"

namespace SyncApi {

namespace {

// The hashing kind of keys made from an APIv1 secret.
constexpr int kApiKeyHashing = 1;

TransferJob* AsJob(BaseTransfer* transfer) { return dynamic_cast<TransferJob*>(transfer); }

// An unsigned number in C's notation (decimal, "0x" hexadecimal, leading-zero
// octal) that fills the whole text; none for a sign, other characters or
// overflow.
std::optional<uint64_t> ParseUnsigned(const std::string& text) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return static_cast<uint64_t>(value);
}

// {"error": 0}, or the refusal's code and text.
std::string RefusalReply(const ErrorInfo& error) {
    BencodedDict out;
    if (error.HasError()) {
        out.InsertInt64("error", error.code != 0 ? static_cast<int64_t>(error.code)
                                                 : static_cast<int64_t>(SE_UNKNOWN_ERROR));
        const std::string text = error.ToString();
        out.InsertString("message", text.data(), static_cast<int64_t>(text.size()));
    } else {
        out.InsertInt64("error", 0);
    }
    return BencToJson(out);
}

ManagedClient* GetManagedClient() {
    SyncManager* core = SyncManager::syncManager;
    return core != nullptr ? dynamic_cast<ManagedClient*>(core->GetConsoleClient()) : nullptr;
}

// The job of add_transfer; none with the error set.
BaseTransfer* CreateJobFromParams(const BencodedDict& params, ErrorInfo& error) {
    SyncManager* core = SyncManager::syncManager;
    std::shared_ptr<FolderKey> key;
    // The secret goes straight into a wiping holder.
    if (Has(params, "secret")) key = FolderKey::Create(Secrets::String(params.GetStringView("secret")), kApiKeyHashing);
    else key = FolderKey::Create(GenerateSyncSecret(), kApiKeyHashing);
    if (key == nullptr || key->secret == nullptr) {
        error = ErrorInfo(SE_INVALID_PARAMETER_VALUE, std::string());
        return nullptr;
    }
    const std::string directory = Text(params, "dir");
    const bool readWrite = key->secret->IsReadWrite();

    int kind = TransferJob::kSlaveJob;
    if (Has(params, "type")) {
        kind = atoi(Text(params, "type").c_str());
        if (static_cast<unsigned>(kind) > TransferJob::kScriptOnlyJob) {
            LogPrintMasked(LOG_API, "APIv1: got invalid transfer type %d", kind);
            error = ErrorInfo(SE_INVALID_PARAMETER_VALUE, std::string());
            return nullptr;
        }
    } else if (readWrite) {
        kind = directory.empty() ? TransferJob::kMasterJob : TransferJob::kContinuousMasterJob;
    }

    BencodedDict overrides = FolderOverrides();
    const BencEntity cluster = BencJson::FromJson(Text(params, "cluster_info"));
    if (cluster.GetType() == BENC_DICT && !cluster.GetDictMap().empty())
        overrides.Insert("cluster_info", cluster);

    if (core == nullptr) {
        error = ErrorInfo(SE_UNKNOWN_ERROR, "the core is not running");
        return nullptr;
    }
    BaseTransfer* made = core->AddTransferJob(kind, std::move(key), directory, error, overrides);
    TransferJob* job = AsJob(made);
    if (job == nullptr) return made;
    const BencEntity* files = params.Get("files");
    if (files != nullptr && kind != TransferJob::kSlaveJob && files->GetType() == BENC_DICT) {
        std::map<std::string, std::string> list;
        for (const auto& [path, tree] : files->GetDictMap()) list.emplace(path, std::string(tree.GetStringView()));
        if (!job->AddFiles(list, &error)) {
            core->DeactivateTransfer(job, true);
            return nullptr;
        }
    } else if (Has(params, "commit")) {
        job->Commit();
    }
    return job;
}

}  // namespace

Error GetTransfers(const BencodedDict*, std::string& reply) {
    BencodedList out;
    if (const SyncManager* core = SyncManager::syncManager) {
        for (BaseTransfer* transfer : core->GetJobs()) {
            BencodedDict& entry = out.AppendDict();
            if (TransferJob* job = AsJob(transfer)) ApiValues::SerializeJob(*job, entry);
            else ApiValues::SerializeFolder(*transfer, entry);
        }
    }
    reply = BencToJson(out);
    return kOk;
}

Error GetTransferActivities(const BencodedDict* params, std::string& reply) {
    int code = kOk;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    reply = "{}";
    if (const std::shared_ptr<JobActivityMonitor>& monitor = transfer->GetJobActivityMonitor()) {
        const BencEntity report = ApiJobActivityMonitorSerializer::MakeReport(*monitor);
        if (report.GetType() == BENC_DICT) reply = BencToJson(report);
    }
    return kOk;
}

Error GetTransferScans(const BencodedDict* params, std::string& reply) {
    int code = kOk;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
    reply = BencToJson(AnswerFolderScansRequest(controller.get()));
    return kOk;
}

Error AddTransfer(const BencodedDict* params, std::string& reply) {
    ErrorInfo error;
    BaseTransfer* job = CreateJobFromParams(*params, error);
    if (error.code == SE_INVALID_PARAMETER_VALUE) return kInvalidParameter;
    BencodedDict out;
    out.InsertInt64("error", static_cast<int64_t>(error.code));
    if (error.HasError() || job == nullptr) {
        const std::string text = error.ToString();
        out.InsertString("message", text.data(), static_cast<int64_t>(text.size()));
    } else {
        out.InsertInt64("id", static_cast<int64_t>(job->GetKey()));
    }
    reply = BencToJson(out);
    return kOk;
}

Error RemoveTransfer(const BencodedDict* params, std::string& reply) {
    if (!Has(*params, "id")) return kMissingParameter;
    BaseTransfer* job = FindJob(*params);
    if (job == nullptr) return kInvalidParameter;
    const bool removed = SyncManager::syncManager->DeactivateTransfer(job, false);
    reply = removed ? "{\"error\":0}" : "{\"error\":1}";
    return kOk;
}

Error AddTransferPath(const BencodedDict* params, std::string& reply) {
    if (!Has(*params, "id") || !Has(*params, "path") || !Has(*params, "tree_path")) return kMissingParameter;
    TransferJob* job = AsJob(FindJob(*params));
    if (job == nullptr || !job->IsSource()) return kInvalidParameter;
    ErrorInfo error;
    const bool added = job->AddPath(Text(*params, "path"), Text(*params, "tree_path"), true, &error);
    reply = added ? "{\"error\":0}" : "{\"error\":1}";
    return kOk;
}

Error SetTransferCommand(const BencodedDict* params, std::string& reply) {
    if (!Has(*params, "id") || !Has(*params, "command")) return kMissingParameter;
    BaseTransfer* job = FindJob(*params);
    if (job == nullptr) return kInvalidParameter;
    reply = RefusalReply(TransferJob::SetTransferCommand(*job, *params));
    return kOk;
}

Error SetTransferCompleted(const BencodedDict* params, std::string& reply) {
    if (!Has(*params, "id")) return kMissingParameter;
    TransferJob* job = AsJob(FindJob(*params));
    if (job == nullptr) return kInvalidParameter;
    reply = RefusalReply(job->Complete());
    return kOk;
}

Error SetTransferTtl(const BencodedDict* params, std::string& reply) {
    if (!Has(*params, "id") || !Has(*params, "ttl")) return kMissingParameter;
    TransferJob* job = AsJob(FindJob(*params));
    if (job == nullptr) return kInvalidParameter;
    const std::optional<uint64_t> ttl = ParseUnsigned(Text(*params, "ttl"));
    if (!ttl || *ttl > static_cast<uint64_t>(INT64_MAX)) return kInvalidParameter;
    job->SetExpiration(static_cast<int64_t>(*ttl));
    BencodedDict out;
    out.InsertInt64("expiration", job->GetExpiration());
    reply = BencToJson(out);
    return kOk;
}

Error GetBaseTransferInfo(const BencodedDict* params, std::string& reply) {
    int code = kOk;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    BencodedDict out;
    ApiValues::SerializeFolder(*transfer, out);
    reply = BencToJson(out);
    return kOk;
}

Error GetPostponedJobs(const BencodedDict*, std::string& reply) {
    BencodedList out;
    if (ManagedClient* client = GetManagedClient()) {
        for (const auto& [shareId, entry] : client->GetJobs().GetPendingJobs()) {
            BencodedDict& item = out.AppendDict();
            const std::string shareText = Base32Encode(shareId);
            item.InsertString("share_id", shareText.data(), static_cast<int64_t>(shareText.size()));
            item.InsertInt64("jid", entry->jid);
            item.InsertInt64("jrid", entry->jrid);
            item.InsertString("path", entry->path.data(), static_cast<int64_t>(entry->path.size()));
            item.InsertString("origin_path", entry->policyPath.data(), static_cast<int64_t>(entry->policyPath.size()));
            item.InsertString("name", entry->name.data(), static_cast<int64_t>(entry->name.size()));
            item.InsertInt64("error", static_cast<int64_t>(entry->errorCode));
            item.InsertString("message", entry->errorMessage.data(), static_cast<int64_t>(entry->errorMessage.size()));
        }
    }
    reply = BencToJson(out);
    return kOk;
}

Error SetPostponedJobPath(const BencodedDict* params, std::string& reply) {
    const std::string path = Text(*params, "path");
    const std::string shareText = Text(*params, "share_id");
    if (path.empty() || shareText.empty()) return kMissingParameter;
    const ByteVector shareId = Base32Decode(shareText);
    ManagedClient* client = GetManagedClient();
    std::shared_ptr<PolicyJobEntry> entry;
    if (client != nullptr && !shareId.empty()) {
        for (const auto& [id, pending] : client->GetJobs().GetPendingJobs()) {
            if (pending->key && pending->key->secret && pending->key->secret->GetShareID() == shareId) {
                entry = pending;
                break;
            }
        }
    }
    BencodedDict out;
    if (entry == nullptr) {
        out.InsertInt64("error", static_cast<int64_t>(SE_OBJECT_NOT_FOUND));
        out.InsertCString("message", "Job entry not found");
        reply = BencToJson(out);
        return kOk;
    }
    entry->SetPath(path);
    client->GetJobs().ReapplyPendingJobs(client->GetContext().policy);
    if (entry->errorCode != 0) {
        out.InsertInt64("error", static_cast<int64_t>(entry->errorCode));
        out.InsertString("message", entry->errorMessage.data(), static_cast<int64_t>(entry->errorMessage.size()));
    }
    reply = BencToJson(out);
    return kOk;
}

}  // namespace SyncApi
