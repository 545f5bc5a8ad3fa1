// APIv1 folder methods.

#include "api/SyncApiFolders.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "api/ApiDiskPath.h"
#include "api/ApiValues.h"
#include "api/SyncApiParams.h"
#include "api/TransferSelector.h"
#include "core/agent/FileSync.h"
#include "core/discovery/KnownHosts.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/AppSecrets.h"
#include "crypto/FolderKey.h"
#include "crypto/Secrets.h"
#include "crypto/SyncSecret.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SlaveTransferJob.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"

namespace SyncApi {

namespace {

// The kind FolderKey::Create is given for a secret named by an API call.
constexpr int kApiKeyKind = 1;

// A transfer that is no SyncFolder, such as a job, counts as not being a service transfer.
// GetFolders uses this to leave entries out of the full list and RemoveFolder to refuse.
bool IsServiceTransfer(BaseTransfer& transfer) {
    const SyncFolder* folder = transfer.AsSyncFolder();
    return folder != nullptr && folder->IsServiceFolder();
}

// {"error": code, "message": text} inside a successful reply.
std::string ErrorReply(const ErrorInfo& error) {
    BencodedDict out;
    out.InsertInt64("error", static_cast<int64_t>(error.code));
    out.InsertStringChecked("message", error.GetText());
    return BencToJson(out);
}

// The hosts are read from the transfer's known-hosts list, not from the settings text, so
// SetFolderHosts replies with what that list holds after its change.
std::string HostsReply(const BaseTransfer& transfer) {
    BencodedDict out;
    BencodedList& hosts = out.InsertList("hosts");
    for (const std::string& host : transfer.GetKnownHosts().GetHostList()) hosts.AppendString(host.data(), host.size());
    return BencToJson(out);
}

// The cluster description of "cluster_info": a JSON object, else empty. Its
// secret is kept in the stored form only, as a console's description is.
std::shared_ptr<const BencodedDict> ClusterDescription(const BencodedDict* params) {
    // The result is never null: an absent parameter, unreadable JSON or JSON of another type, such
    // as a list, gives an empty dictionary. The type must be tested before the cast below.
    auto description = std::make_shared<BencodedDict>();
    BencEntity parsed = BencJson::FromJson(Has(params, "cluster_info") ? Text(params, "cluster_info") : std::string());
    if (parsed.GetType() != BENC_DICT) return description;
    *description = std::move(static_cast<BencodedDict&>(parsed));
    if (BencEntity* secret = description->Get("secret")) AppSecrets::ProtectInPlace(*secret);
    return description;
}

}  // namespace

// Replies with an array in each case, even for one folder. reply doubles as the output buffer, so
// assign must first drop whatever it held: the comma test in add relies on the bracket being its
// only character at the start.
Error GetFolders(const BencodedDict* params, std::string& reply) {
    // The list of the folders' dictionaries, written one folder at a time.
    reply.assign(1, '[');
    const auto add = [&reply](BaseTransfer& folder) {
        if (reply.size() > 1) reply.push_back(',');
        ApiValues::AppendTransferDiffJson(folder, reply);
    };
    // Null from FindFolder, for whatever reason, leads to the full list and not to an error. The
    // service-folder filter applies in that branch only.
    if (BaseTransfer* folder = FindFolder(*params)) {
        add(*folder);
    } else if (const SyncManager* core = SyncManager::syncManager) {
        for (BaseTransfer* each : core->GetFolders())
            if (!IsServiceTransfer(*each)) add(*each);
    }
    reply.push_back(']');
    return kOk;
}

// Builds an AddTransferParams from the request and leaves the adding to the core. Only a missing
// "dir" is reported as a handler error; a refused path or a failed add returns kOk with the error
// inside the reply, so a caller has to read "error" in the body.
Error AddFolder(const BencodedDict* params, std::string& reply) {
    if (!Has(params, "dir")) return kMissingParameter;
    SyncManager* core = SyncManager::syncManager;
    AddTransferParams added;
    added.force = Flag(params, "force");
    added.selectiveSync = Flag(params, "selective_sync");
    added.accessType = Flag(params, "virtual") ? AddTransferParams::kOnDemandReadWrite : AddTransferParams::kReadWrite;
    // An empty "dir" is the core's to judge: only a virtual folder may lack one.
    const std::string& dir = Text(params, "dir");
    if (!dir.empty() || core == nullptr) {
        const ErrorInfo refused = ApiDiskPath::Resolve(dir, added.path);
        if (refused.HasError()) {
            reply = ErrorReply(refused);
            return kOk;
        }
    }
    if (Has(params, "secret")) {
        const std::string& plain = Text(params, "secret");
        // The secret must be built before the wipe below, because it is made from a view of the
        // very bytes that are then overwritten.
        added.secret = Secrets::String(std::string_view(plain));
        // The request owns its texts: wiping through the view wipes the plain copy.
        if (!plain.empty()) WipeBytes(const_cast<char*>(plain.data()), plain.size());
    }
    added.clusterInfo = ClusterDescription(params);

    ErrorInfo error;
    BaseTransfer* folder = core->AddTransfer(added, error, &FolderOverrides(), nullptr);
    // A null folder without an error is given one here, so that the success reply below, which
    // reads the folder's key, is reached only with a folder.
    if (folder == nullptr && !error.HasError()) error = ErrorInfo(SE_SM_INVALID_FOLDER_TYPE);
    if (error.HasError()) {
        reply = ErrorReply(error);
        return kOk;
    }
    BencodedDict out;
    out.InsertInt64("error", static_cast<int64_t>(error.code));
    // The id returned is the transfer's key, the same value RemoveFolder passes to
    // RemoveTransferByKey.
    out.InsertInt64("id", static_cast<int64_t>(folder->GetKey()));
    reply = BencToJson(out);
    return kOk;
}

// Works on virtual folders only; another folder is refused with kInvalidParameter before the disk
// path is resolved. A bad disk path, in contrast, comes back as an error inside a kOk reply.
Error AddFolderPath(const BencodedDict* params, std::string& reply) {
    if (!Has(params, "id") || !Has(params, "path") || !Has(params, "tree_path")) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    if (!fc || !fc->IsVirtual()) return kInvalidParameter;
    std::string file;
    const ErrorInfo refused = ApiDiskPath::Resolve(Text(params, "path"), file);
    if (refused.HasError()) {
        reply = ErrorReply(refused);
        return kOk;
    }
    // The two paths differ in kind: file is the resolved place on disk, while tree_path goes on as
    // given, to say where the file appears in the folder's tree.
    fc->AddFile(file, Text(params, "tree_path"));
    reply = "{\"error\":0}";
    return kOk;
}

Error RemoveFolder(const BencodedDict* params, std::string& reply) {
    // The selector would take a "share_id", but removal wants the folder named outright.
    if (!Has(params, "id") && !Has(params, "secret")) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    // The service check comes before the removal and returns a handler code, so a refused request
    // leaves the folder untouched and writes no reply.
    if (IsServiceTransfer(*folder)) return kRefused;
    SyncManager* core = SyncManager::syncManager;
    // Removal goes by key rather than by pointer. A missing core and a failed removal both end as
    // error 1 in a kOk reply.
    const bool removed = core != nullptr && core->RemoveTransferByKey(folder->GetKey(), false);
    reply = removed ? "{\"error\":0}" : "{\"error\":1}";
    return kOk;
}

Error GetFolderHosts(const BencodedDict* params, std::string& reply) {
    // The same rule as in RemoveFolder: a request with only a "share_id" is turned away as missing
    // a parameter. SetFolderHosts has no such test and leaves the selection to FindFolderOrJob,
    // which also covers jobs.
    if (!Has(params, "id") && !Has(params, "secret")) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    reply = HostsReply(*folder);
    return kOk;
}

Error SetFolderHosts(const BencodedDict* params, std::string& reply) {
    // Only presence is tested: an empty "hosts" text passes and is stored as the new value.
    if (!Has(params, "hosts")) return kMissingParameter;
    int code = kInvalidParameter;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    // A read-only value is refused with its log line and left as it is; the
    // layer's listeners (the known-hosts list among them) hear of a change.
    if (const std::shared_ptr<TransferSettings> settings = transfer->GetSettings())
        settings->Set<std::string>(tsid::folder_defaults_known_hosts, Text(params, "hosts"));
    // This must follow the Set above, so that the reply shows the list as it stands afterwards.
    // Where the value was refused or the transfer has no settings, the caller sees the hosts still
    // in force.
    reply = HostsReply(*transfer);
    return kOk;
}

// Moves either a synchronised folder or a job. The transfer's kind is settled first, then the new
// path is resolved, and only then is anything changed, so each earlier failure leaves the transfer
// where it was.
Error SetFolderPath(const BencodedDict* params, std::string& reply) {
    if (!Has(params, "dir")) return kMissingParameter;
    int code = kInvalidParameter;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    const bool force = Flag(params, "force");
    SlaveTransferJob* job = nullptr;
    SyncFolder* folder = transfer->AsSyncFolder();
    // After this block exactly one route is open: job is set, or folder is known to be non-null.
    // The choice at the SetPath call rests on that.
    if (transfer->GetTransferKind() != BaseTransfer::kSyncFolderKind || folder == nullptr) {
        job = dynamic_cast<SlaveTransferJob*>(transfer);
        if (job == nullptr) return kInvalidParameter;
    }
    std::string dir;
    const ErrorInfo refused = ApiDiskPath::Resolve(Text(params, "dir"), dir);
    if (refused.HasError()) {
        reply = ErrorReply(refused);
        return kOk;
    }
    // The job returns a plain code and the folder an ErrorInfo, of which only the code is kept. A
    // failed move thus replies with a number alone, while a refused path above also carries a
    // message.
    const SYNC_ERROR result = job != nullptr ? job->SetPath(dir, force) : folder->SetPath(dir, force).code;
    BencodedDict out;
    out.InsertInt64("error", static_cast<int64_t>(result));
    reply = BencToJson(out);
    return kOk;
}

// Replaces the secret of a folder or job in two steps: the text is first tried as a key of its
// own, then the key to install is made and offered to ChangeKey. An absent secret is treated as an
// empty text and has to pass the same test.
Error SetTransferSecret(const BencodedDict* params, std::string& reply) {
    int code = kInvalidParameter;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    const std::string& text = Has(params, "secret") ? Text(params, "secret") : std::string();
    std::shared_ptr<FolderKey> given = FolderKey::Create(text, kApiKeyKind);
    if (!given || !given->secret) return kInvalidParameter;
    std::shared_ptr<FolderKey> next = given;
    // When the transfer already has a key, the next one is derived from it with the new secret,
    // and given has served only as the validity check. Without a current key, given itself is
    // installed.
    if (const std::shared_ptr<FolderKey> current = transfer->GetFolderKey())
        next = FolderKey::Create(*current, CreateSyncSecret(Secrets::String(std::string_view(text))));
    // A secret of another folder is refused by the transfer: no success then.
    if (!next || !transfer->ChangeKey(std::move(next))) return kInvalidParameter;
    reply = "{\"error\":0}";
    return kOk;
}

// Does two jobs: without a "secret" it generates a new one, with one it reads the text given. Both
// go through CreateSyncSecret and the same checks, and failures are reported inside a kOk reply.
Error GetSecrets(const BencodedDict* params, std::string& reply) {
    const std::string& text = Has(params, "secret") ? Text(params, "secret") : std::string();
    BencodedDict out;
    // The type matters only when a secret is to be generated; with a secret text present, "type"
    // is ignored.
    if (text.empty() && Has(params, "type") && Text(params, "type") == "encryption") {
        out.InsertInt64("error", kInvalidParameter);
        out.InsertCString("message", "Encryption secret type is not supported");
        reply = BencToJson(out);
        return kOk;
    }
    const std::shared_ptr<SyncSecret> secret =
        CreateSyncSecret(text.empty() ? GenerateSyncSecret() : Secrets::String(std::string_view(text)));
    if (!secret || !secret->IsValid() || !secret->HasSecret()) {
        out.InsertInt64("error", kInvalidParameter);
        out.InsertCString("message", "Invalid secret.");
        reply = BencToJson(out);
        return kOk;
    }
    // kind becomes the key under which the full secret is written. A type outside the switch keeps
    // "unknown", so the reply still has a field for it.
    const char* kind = "unknown";
    switch (secret->GetSecretType()) {
        case SyncSecret::kReadWrite: kind = "read_write"; break;
        case SyncSecret::kReadOnly: kind = "read_only"; break;
        case SyncSecret::kInvalid: kind = "invalid"; break;
        default: break;
    }
    out.InsertStringChecked(kind, secret->GetFullString().GetUnprotected());
    // A read-write secret also yields its read-only form: the reply has "read_write", "read_only"
    // and "share_id", while a read-only secret gives just the last two. The Get test keeps an
    // existing "read_only" field from being written again.
    if (secret->IsReadWrite() && out.Get("read_only") == nullptr) {
        const Secrets::String readOnly = secret->GetReadOnlyFullString();
        if (!readOnly.GetUnprotected().empty()) out.InsertStringChecked("read_only", readOnly.GetUnprotected());
    }
    out.InsertStringChecked("share_id", Base32Encode(secret->GetShareID()));
    reply = BencToJson(out);
    return kOk;
}

Error CleanFolder(const BencodedDict* params, std::string& reply) {
    if (!Has(params, "id") && !Has(params, "secret")) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    // Only a selective folder is accepted, and an unknown folder gives the same code as one that
    // is not selective.
    if (folder == nullptr || !folder->IsSelectiveSync()) return kInvalidParameter;
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    if (!fc) return kInvalidParameter;
    fc->QueueCleanDownloadedFiles();
    // The empty object only tells that the request was passed to the controller; it says nothing
    // about which files were removed.
    reply = "{}";
    return kOk;
}

}  // namespace SyncApi
