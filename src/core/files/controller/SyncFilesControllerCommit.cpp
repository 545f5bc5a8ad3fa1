// The commit entry of a transfer job: a symbolic-link entry below the tree
// root whose link target is a JSON payload with the committed tree hash, an
// expiration and two command dictionaries. The dictionaries are data for
// the transfer job only: never run here, and hidden in every log line.

#include "core/files/folder/CommitInfo.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kCommitSource = QS_ASSERT_SOURCE("fs/SyncFilesController");
constexpr int kLineServiceEntryNotInTree = 7266;

// The payload's root dictionary; a text that is not JSON reads as empty.
BencodedDict PayloadDict(const std::string& payload, bool* isJson) {
    BencEntity value = BencJson::FromJson(payload);
    if (isJson != nullptr) *isJson = value.GetType() != BENC_EMPTY;
    BencodedDict out;
    if (value.GetType() == BENC_DICT) static_cast<BencEntity&>(out) = std::move(value);
    return out;
}

}  // namespace

CommitState& SyncFilesController::Commit() {
    if (!commitState) commitState = std::make_unique<CommitState>();
    return *commitState;
}

SyncFileEntry* SyncFilesController::FindCommitEntry() const {
    // By its exact name among the root's children, whatever names on disk say.
    const FileEntryArray* children = tree ? tree->Root().GetChildrenArray() : nullptr;
    SyncFileEntry* entry = children != nullptr ? children->Find(kCommitEntryName) : nullptr;
    // A deleted commit entry commits nothing.
    return entry != nullptr && entry->IsCreated(false) ? entry : nullptr;
}

std::string SyncFilesController::MaskCommitPayload(const std::string& payload) {
    bool isJson = false;
    BencodedDict dict = PayloadDict(payload, &isJson);
    if (!isJson || dict.GetType() != BENC_DICT) return "***";
    for (const char* key : {"command", "complete_command"}) {
        if (dict.Get(key) == nullptr) continue;
        BencEntity hidden;
        hidden.SetText("***", 3);
        dict.Set(key, std::move(hidden));
    }
    return BencToSafeJson(dict);
}

void SyncFilesController::SetCommitMaster(const PeerID* master) {
    CommitState& state = Commit();
    if (master != nullptr) state.master = *master;
    else state.master.reset();
    // What counted before may not count now.
    state.info.reset();
}

bool SyncFilesController::IsTrustedCommitEntry(const SyncFileEntry& entry) const {
    const ShareContext& ctx = *shareContext;
    // The signature is checked whenever entries are signed; with signing off
    // the entry's owner alone must be the job's master.
    if (!ctx.folderKey || !ctx.folderKey->VerifyEntrySignature(entry, ctx)) return false;
    const std::optional<PeerID>* master = commitState ? &commitState->master : nullptr;
    const bool selfIsMaster = master == nullptr || !master->has_value() ||
                              (ctx.folderKey && **master == ctx.folderKey->GetPeerID());
    if (entry.HasNoOwner()) return selfIsMaster;
    if (master == nullptr || !master->has_value()) return false;
    const PeerID* owner = entry.GetOwner(ctx);
    return owner != nullptr && *owner == **master;
}

bool SyncFilesController::IsCommitApplied() const { return commitState && commitState->info.has_value(); }

bool SyncFilesController::IsCommitInfoMissing() {
    CommitState& state = Commit();
    // The pointer is compared with the entry in the tree first: a removed
    // entry's memory is never read.
    if (state.info && (state.info->entry != FindCommitEntry() || !state.info->entryRef.IsValid())) state.info.reset();
    return !state.info.has_value();
}

std::optional<CommitInfo> SyncFilesController::GetCommitInfo() {
    CommitState& state = Commit();
    IsCommitInfoMissing();
    if (!state.info) {
        SyncFileEntry* entry = FindCommitEntry();
        if (entry == nullptr) return std::nullopt;
        const ByteVector name = LogName();
        const std::string payload = MaskCommitPayload(entry->GetLink());
        bool isJson = false;
        PayloadDict(entry->GetLink(), &isJson);
        if (!isJson || !IsTrustedCommitEntry(*entry)) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ignoring commit entry with payload \"%s\" (%s)", &name,
                           payload.c_str(), !isJson ? "not JSON" : "not signed by the job's master");
            return std::nullopt;
        }
        state.info = ParseCommitInfo(entry, [&](const BencodedDict&) {
            LogPrintMasked(LOG_FILES, "FC[%R]: got commit entry with payload \"%s\"", &name, payload.c_str());
        });
    }
    if (!state.info->entryRef.IsValid()) return std::nullopt;
    return state.info;
}

CommitInfo SyncFilesController::ParseCommitInfo(SyncFileEntry* entry,
                                                const std::function<void(const BencodedDict&)>& observer) {
    const BencodedDict dict = PayloadDict(entry->GetLink(), nullptr);
    if (observer) observer(dict);
    CommitInfo info;
    const std::string& hash = dict.GetString("tree_hash");
    if (!hash.empty()) info.treeHash = Base32Decode(hash);
    const BencEntity* expiration = dict.Get("expiration");
    info.expiration = expiration != nullptr ? expiration->GetInt64(0) : 0;
    info.entry = entry;
    info.entryRef.Reset(entry);
    return info;
}

CommitInfo SyncFilesController::CreateCommitInfo(ByteVector&& treeHash, const BencodedDict& command,
                                                 const BencodedDict& completeCommand, int64_t expiration,
                                                 const CommitEntryFactory& factory) {
    BencodedDict payload;
    payload.Insert("command", command);
    payload.Insert("complete_command", completeCommand);
    payload.InsertInt64("expiration", expiration);
    const std::string hashText = Base32Encode(treeHash);
    payload.InsertString("tree_hash", hashText.data(), static_cast<int64_t>(hashText.size()));
    CommitInfo info;
    info.treeHash = std::move(treeHash);
    info.expiration = expiration;
    info.entry = factory(BencToJson(payload));
    info.entryRef.Reset(info.entry);
    return info;
}

SyncFileEntry* SyncFilesController::CreateServiceEntry(const std::string& payload, const std::string& name,
                                                       int64_t time) {
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    if (time == -1) time = now;
    SyncFileEntry standalone(*shareContext, PathVectorT<std::string>(name, pathDelimiter), FT_SYMLINK);
    standalone.SetTime(time);
    standalone.SetMTime(now);
    standalone.SetLink(payload);
    SyncFileEntry* entry = InsertEntry(standalone);
    if (entry == nullptr || !entry->IsInTree()) AssertFailed(kCommitSource, kLineServiceEntryNotInTree, kAssertCode);
    MarkEntryChangedLocally(entry);
    SaveFiles(true, true);
    const ByteVector logName = LogName();
    const std::string shown = MaskCommitPayload(payload);
    LogPrintMasked(LOG_FILES, "FC[%R]: created service entry \"%s\" with payload \"%s\"", &logName, name.c_str(),
                   shown.c_str());
    GetListener()->OnLocalTreeChanged();
    return entry;
}

void SyncFilesController::SetPathForDiskIOIfEmpty(const std::string& diskPath) {
    if (GetPathForDiskIO().empty()) SetPathForDiskIO(diskPath);
}

void SyncFilesController::CreateCommitEntry(int64_t /*expiration*/, BencodedDict /*command*/,
                                            BencodedDict /*completeCommand*/) {}
