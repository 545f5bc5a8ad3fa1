// A transfer job's commit entry (JobCommitEntry.h): found, trusted, parsed
// and made below the tree root; the command dictionaries hidden in every log
// line. Core thread, core lock.

#include "core/files/controller/JobCommitEntry.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/CommitInfo.h"
#include "core/files/folder/FilesControllerListener.h"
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

JobCommitEntry::JobCommitEntry(SyncFilesController& fc) : fc_(fc) {}

JobCommitEntry::~JobCommitEntry() = default;

CommitState& JobCommitEntry::State() {
    if (!state_) state_ = std::make_unique<CommitState>();
    return *state_;
}

SyncFileEntry* JobCommitEntry::Find() const {
    // By its exact name among the root's children, whatever names on disk say.
    const FileEntryArray* children = fc_.tree ? fc_.tree->Root().GetChildrenArray() : nullptr;
    SyncFileEntry* entry = children != nullptr ? children->Find(SyncFilesController::kCommitEntryName) : nullptr;
    // A deleted commit entry commits nothing.
    return entry != nullptr && entry->IsCreated(false) ? entry : nullptr;
}

std::string JobCommitEntry::MaskPayload(const std::string& payload) {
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

void JobCommitEntry::SetMaster(const PeerID* master) {
    CommitState& state = State();
    if (master != nullptr) state.master = *master;
    else state.master.reset();
    // What counted before may not count now.
    state.info.reset();
}

bool JobCommitEntry::IsTrusted(const SyncFileEntry& entry) const {
    const ShareContext& ctx = *fc_.shareContext;
    // The signature is checked whenever entries are signed; with signing off
    // the entry's owner alone must be the job's master.
    if (!ctx.folderKey || !ctx.folderKey->VerifyEntrySignature(entry, ctx)) return false;
    const std::optional<PeerID>* master = state_ ? &state_->master : nullptr;
    const bool selfIsMaster = master == nullptr || !master->has_value() ||
                              (ctx.folderKey && **master == ctx.folderKey->GetPeerID());
    if (entry.HasNoOwner()) return selfIsMaster;
    if (master == nullptr || !master->has_value()) return false;
    const PeerID* owner = entry.GetOwner(ctx);
    return owner != nullptr && *owner == **master;
}

bool JobCommitEntry::IsApplied() const { return state_ && state_->info.has_value(); }

bool JobCommitEntry::IsInfoMissing() {
    CommitState& state = State();
    // The pointer is compared with the entry in the tree first: a removed
    // entry's memory is never read.
    if (state.info && (state.info->entry != Find() || !state.info->entryRef.IsValid())) state.info.reset();
    return !state.info.has_value();
}

std::optional<CommitInfo> JobCommitEntry::GetInfo() {
    CommitState& state = State();
    IsInfoMissing();
    if (!state.info) {
        SyncFileEntry* entry = Find();
        if (entry == nullptr) return std::nullopt;
        const ByteVector name = fc_.LogName();
        const std::string payload = MaskPayload(entry->GetLink());
        bool isJson = false;
        PayloadDict(entry->GetLink(), &isJson);
        if (!isJson || !IsTrusted(*entry)) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ignoring commit entry with payload \"%s\" (%s)", &name,
                           payload.c_str(), !isJson ? "not JSON" : "not signed by the job's master");
            return std::nullopt;
        }
        state.info = Parse(entry, [&](const BencodedDict&) {
            LogPrintMasked(LOG_FILES, "FC[%R]: got commit entry with payload \"%s\"", &name, payload.c_str());
        });
    }
    if (!state.info->entryRef.IsValid()) return std::nullopt;
    return state.info;
}

CommitInfo JobCommitEntry::Parse(SyncFileEntry* entry, const std::function<void(const BencodedDict&)>& observer) {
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

CommitInfo JobCommitEntry::Create(ByteVector&& treeHash, const BencodedDict& command,
                                  const BencodedDict& completeCommand, int64_t expiration, const Factory& factory) {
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

SyncFileEntry* JobCommitEntry::CreateServiceEntry(const std::string& payload, const std::string& name, int64_t time) {
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    if (time == -1) time = now;
    SyncFileEntry standalone(*fc_.shareContext, PathVectorT<std::string>(name, fc_.pathDelimiter), FT_SYMLINK);
    standalone.SetTime(time);
    standalone.SetMTime(now);
    standalone.SetLink(payload);
    SyncFileEntry* entry = fc_.InsertEntry(standalone);
    if (entry == nullptr || !entry->IsInTree()) AssertFailed(kCommitSource, kLineServiceEntryNotInTree, kAssertCode);
    fc_.MarkEntryChangedLocally(entry);
    fc_.SaveFiles(true, true);
    const ByteVector logName = fc_.LogName();
    const std::string shown = MaskPayload(payload);
    LogPrintMasked(LOG_FILES, "FC[%R]: created service entry \"%s\" with payload \"%s\"", &logName, name.c_str(),
                   shown.c_str());
    fc_.GetListener()->OnLocalTreeChanged();
    return entry;
}
