// The folder, file-entry and script dictionaries of APIv1 replies.

#include "api/ApiValues.h"

#include <iterator>
#include <memory>
#include <optional>

#include "core/FolderState.h"
#include "core/SyncFilesController.h"
#include "core/TransferSize.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "transfer/BaseTransfer.h"
#include "transfer/JobPathList.h"
#include "transfer/MasterTransferJob.h"
#include "transfer/TransferJob.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/ByteVector.h"

namespace ApiValues {

namespace {

void ApiValuesText(BencodedDict& out, const char* key, const std::string& text) {
    out.InsertString(key, text.data(), static_cast<int64_t>(text.size()));
}

void ApiValuesSizes(BencodedDict& out, const char* sizeKey, const char* filesKey, const TransferSize* sizes,
                    const TransferSize::SizeAndFiles& (TransferSize::*get)() const) {
    const int64_t size = sizes ? static_cast<int64_t>((sizes->*get)().size) : 0;
    const int64_t files = sizes ? static_cast<int64_t>((sizes->*get)().files) : 0;
    out.InsertInt64(sizeKey, size);
    out.InsertInt64(filesKey, files);
}

const char* ApiValuesSecretType(int32_t type) {
    switch (type) {
        case SyncSecret::kReadWrite: return "read_write";
        case SyncSecret::kReadOnly: return "read_only";
        case SyncSecret::kInvalid: return "invalid";
        default: return "unknown";
    }
}

const char* ApiValuesEntryType(FileType type) {
    switch (type) {
        case FT_FILE: return "file";
        case FT_DIRECTORY: return "folder";
        case FT_SYMLINK: return "symlink";
        case FT_EMPTY_FILE: return "empty";
        case FT_STREAM: return "stream";
        default: return "unknown";
    }
}

const char* ApiValuesEntryState(uint32_t state) {
    switch (state) {
        case 0: return "invalid";
        case 1: return "created";
        case 2: return "deleted";
        default: return "unknown";
    }
}

// The digest size of the folder's hash algorithm: 1 SHA-1, 2 SHA-256.
size_t ApiValuesDigestSize(const BaseTransfer& transfer) {
    const std::shared_ptr<FolderKey> key = transfer.GetFolderKey();
    return key && key->GetHashingAlgo() == 2 ? 32 : 20;
}

}  // namespace

std::string HexText(const ByteVector& bytes) { return HexEncode(bytes.data(), bytes.size(), false); }

void SerializeFolder(BaseTransfer& transfer, BencodedDict& out) {
    // Held for the whole read: the core may otherwise let the controller go.
    const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController();
    const std::shared_ptr<FolderKey> key = transfer.GetFolderKey();
    const std::shared_ptr<SyncSecret> secret = transfer.GetSecret();

    out.InsertInt64("id", static_cast<int64_t>(transfer.GetKey()));
    ApiValuesText(out, "share_id", key && key->secret ? Base32Encode(key->secret->GetShareID()) : std::string());

    const TransferSize* sizes = transfer.GetTransferSizeOrNull();
    ApiValuesSizes(out, "size", "files", sizes, &TransferSize::GetPayloadSizeOnDisk);
    ApiValuesSizes(out, "total_size", "total_files", sizes, &TransferSize::GetTotalFolderSize);
    ApiValuesSizes(out, "selected_size", "selected_files", sizes, &TransferSize::GetSelectedSizeOnPeer);
    ApiValuesSizes(out, "current_size", "current_files", sizes, &TransferSize::GetCurrentSizeOnDisk);
    // The core keeps no count of hashed files yet.
    out.InsertInt64("files_hashed", 0);
    out.InsertInt64("indexing", fc && (fc->GetLiveIndexingJobs() > 0 || transfer.IsIndexing()) ? 1 : 0);

    const FolderState* state = transfer.GetFolderState();
    out.InsertInt64("error", state ? static_cast<int64_t>(state->GetErrorInfo().code) : 0);
    const TransferStats stats = transfer.GetStats();
    out.InsertInt64("up_speed", stats.upRate);
    out.InsertInt64("down_speed", stats.downRate);
    out.InsertInt64("down_data_bytes", stats.downTransferred);
    out.InsertInt64("up_data_bytes", stats.upTransferred);
    // The core keeps no total of bytes written yet.
    out.InsertInt64("bytes_written", 0);
    out.InsertInt64("paused", state && state->IsPaused(~0u) ? 1 : 0);
    out.InsertInt64("idle", transfer.IsIdle() ? 1 : 0);
    out.InsertInt64("loaded", transfer.IsFilesControllerReady() ? 1 : 0);
    if (secret) {
        const Secrets::String text = secret->GetFullString();
        ApiValuesText(out, "secret", text.GetUnprotected());
        out.InsertCString("type", ApiValuesSecretType(secret->GetSecretType()));
    } else {
        out.InsertCString("secret", "");
        out.InsertCString("type", ApiValuesSecretType(SyncSecret::kInvalid));
    }

    const std::shared_ptr<const ShareContext> ctx = fc ? fc->GetShareContext() : nullptr;
    const int role = ctx ? ctx->clusterRole : 0;
    out.InsertInt64("cluster_role", role);
    if (role != 0) {
        ApiValuesText(out, "cluster_id", HexText(ctx->remoteClusterId));
        if (key) ApiValuesText(out, "cluster_peerid", HexEncode(key->GetPeerID().bytes.data(), PeerID::kSize, false));
        if (role == 5 && ctx->clusterLeader)
            ApiValuesText(out, "leader_peerid", HexEncode(ctx->clusterLeader->bytes.data(), PeerID::kSize, false));
    }

    if (FolderState* writable = transfer.GetFolderState()) {
        writable->GetWarnings(out.InsertList("warnings"), true, false, 0);
        writable->GetErrors(out.InsertList("errors"));
    } else {
        out.InsertList("warnings");
        out.InsertList("errors");
    }

    if (fc && fc->GetTree() != nullptr) {
        // No recalculation here: a hash not computed yet (none, or the
        // tree's stale marker) shows as zeros.
        SyncFileEntryTree* tree = fc->GetTree();
        ByteVector hash = tree->GetTreeHash(false);
        if (hash.empty() || tree->IsStaleMarker(hash)) hash = ByteVector(ApiValuesDigestSize(transfer), 0);
        ApiValuesText(out, "tree_hash", HexText(hash));
        out.InsertInt64("tree_ts", fc->GetTreeTimestamp());
    }
}

BencodedDict& AddTransferDiff(BaseTransfer* transfer, BencodedDict& out) {
    if (transfer == nullptr) return out;
    SerializeFolder(*transfer, out);
    ApiValuesText(out, "dir", transfer->GetPath());
    std::string virtualDir;
    if (const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController()) {
        if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy())
            virtualDir = strategy->GetFolderPath();
        else
            virtualDir = fc->GetPath();
    }
    ApiValuesText(out, "virtual_dir", virtualDir);
    // The peer statistics' difference counters are not kept yet.
    out.InsertInt64("up_diff", 0);
    out.InsertInt64("down_diff", 0);
    const bool selective = transfer->IsSelectiveSync();
    out.InsertInt64("selective", selective ? 1 : 0);
    bool tss = false;
    if (selective) {
        if (const std::shared_ptr<TransferSettings> settings = transfer->GetSettings())
            tss = settings->Get<bool>(tsid::system_native_placeholders);
    }
    out.InsertInt64("is_tss", tss ? 1 : 0);
    return out;
}

const char* JobStateName(int state) {
    static const char* const kNames[] = {"INVALID",
                                         "WAITING_COMMIT",
                                         "EXECUTING_PRE_SCRIPT",
                                         "WORKING",
                                         "WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION",
                                         "EXECUTING_PRE_MOVE_SCRIPT",
                                         "MOVING",
                                         "CLEANING_UP_DST",
                                         "WAITING_SCRIPT_EXECUTION",
                                         "EXECUTING_POST_SCRIPT",
                                         "SEEDING",
                                         "EXECUTING_COMPLETE_SCRIPT",
                                         "CLEANING_UP_SRC",
                                         "ARCHIVING_LOGS",
                                         "COMPLETED",
                                         "EXPIRED",
                                         "CRITICAL_ERROR",
                                         "SCRIPT_ABORTED_ON_SHUTDOWN"};
    static_assert(std::size(kNames) == kJobStateCount);
    return state >= 0 && state < kJobStateCount ? kNames[state] : "";
}

std::string McInfoText(const BaseTransfer::MCInfo& info) {
    return "{jId:" + std::to_string(static_cast<uint64_t>(info.jid)) +
           " jrId:" + std::to_string(static_cast<uint64_t>(info.jrid)) + " jobId:" + info.jobId +
           " startId:" + std::to_string(info.startId) + "}";
}

void SerializeJob(TransferJob& job, BencodedDict& out) {
    SerializeFolder(job, out);
    const int kind = job.GetJobKind();
    out.InsertCString("job_type", kind == TransferJob::kMasterJob || kind == TransferJob::kContinuousMasterJob
                                      ? "master"
                                      : "slave");
    const int state = job.GetJobState();
    out.InsertCString("state", JobStateName(state));
    out.InsertInt64("state_num", state);
    out.InsertInt64("expiration", job.GetExpiration());
    // Jobs keep no event log file yet.
    out.InsertCString("script_log_file", "");
    const std::optional<std::string> path = job.GetJobPath();
    out.InsertCString("script_status_file", path && !path->empty() ? "transfer_job_status.txt" : "");
    out.InsertInt64("finish_time", job.GetFinishTime());
    if (kind == TransferJob::kMasterJob || kind == TransferJob::kContinuousMasterJob) {
        BencodedList& paths = out.InsertList("paths");
        if (const auto* master = dynamic_cast<const MasterTransferJob*>(&job)) {
            for (const JobPathPair& pair : master->GetPathList().Pairs()) {
                BencodedDict& entry = paths.AppendDict();
                ApiValuesText(entry, "disk_path", pair.path);
                ApiValuesText(entry, "tree_path", pair.treePath);
            }
        }
    } else if (kind == TransferJob::kSlaveJob) {
        ApiValuesText(out, "dir", path.value_or(std::string()));
    }
}

BencodedDict& SerializeFileEntry(const SyncFileEntry& entry, BencodedDict& out, const BaseTransfer& transfer) {
    const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController();
    const std::shared_ptr<const ShareContext> ctx = fc ? fc->GetShareContext() : nullptr;
    const FileType type = entry.GetType();

    ApiValuesText(out, "name", entry.GetNameString());
    ApiValuesText(out, "disk_name", entry.GetNameOnDiskOrName());
    out.InsertCString("type", ApiValuesEntryType(type));
    out.InsertCString("state", ApiValuesEntryState(entry.GetStateRaw()));
    out.InsertInt64("download", entry.IsSelected() ? 1 : 0);
    out.InsertInt64("always_download", entry.IsAlwaysSelectedForDownload(true) ? 1 : 0);
    out.InsertInt64("invalidated", entry.HasFlag(SyncFileEntry::invalidated) ? 1 : 0);
    out.InsertInt64("ignored", entry.HasFlag(SyncFileEntry::ignored) ? 1 : 0);
    out.InsertInt64("time", entry.GetTime());
    out.InsertInt64("mtime", entry.GetMTime());
    out.InsertInt64("ctime", entry.GetCTime());
    out.InsertInt64("disk_mtime", entry.GetRMTimeOrMTime());
    out.InsertInt64("disk_ctime", entry.GetRCTimeOrCTime());
    out.InsertInt64("inode", static_cast<int64_t>(entry.GetInode()));
    out.InsertInt64("perm", entry.GetPerm());
    out.InsertInt64("ignored_modified", entry.HasFlag(SyncFileEntry::modificationIgnored) ? 1 : 0);
    out.InsertInt64("exists_locally", entry.ExistsOnDisk(true) ? 1 : 0);
    ApiValuesText(out, "etag", entry.GetEtag());
    ApiValuesText(out, "hash", HexText(entry.GetHash()));
    out.InsertInt64("is_system_placeholder", entry.HasFlag(SyncFileEntry::systemPlaceholder) ? 1 : 0);
    const PeerID* owner = ctx ? entry.GetOwner(*ctx) : nullptr;
    ApiValuesText(out, "owner", owner ? HexEncode(owner->bytes.data(), owner->bytes.size(), false) : std::string());
    if (type == FT_DIRECTORY) {
        out.InsertInt64("folder_exists_explicitly", entry.IsFolderOnDisk(true) ? 1 : 0);
    } else if ((type == FT_FILE || type == FT_STREAM) && entry.GetSize() != 0) {
        out.InsertInt64("have_pieces", entry.GetHavePieces());
        out.InsertInt64("total_pieces", entry.GetTotalPieces());
        out.InsertInt64("size", static_cast<int64_t>(entry.GetSize()));
    } else if (type == FT_SYMLINK) {
        ApiValuesText(out, "link_target", entry.GetLink());
    }
    BencodedDict& acls = out.InsertDict("acls");
    if (ctx && ctx->acls) {
        for (uint32_t id : entry.GetAclIds()) {
            const BencodedDict& acl = ctx->acls->GetAcl(id);
            // A later ACL of the same type replaces an earlier one.
            acls.Set(std::to_string(acl.GetInt64("type", 0)), BencodedDict(acl));
        }
    }
    return out;
}

BencodedDict SerializeScript(const std::string& command) {
    struct Platform {
        const char* name;
        const char* shell;
        const char* ext;
    };
    static const Platform kPlatforms[] = {
        {"win", "cmd.exe /q /c", "cmd"}, {"osx", "/bin/sh", "sh"}, {"linux", "/bin/sh", "sh"}};
    BencodedDict out;
    for (const Platform& p : kPlatforms) {
        BencodedDict& script = out.InsertDict(p.name);
        script.InsertCString("shell", p.shell);
        script.InsertCString("ext", p.ext);
        ApiValuesText(script, "script", command);
    }
    return out;
}

}  // namespace ApiValues
