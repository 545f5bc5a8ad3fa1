/*
 * Keeps the tree of files changed on a read-only agent and turns it into the warning's text,
 * stored form and pages. Single entries arrive through InvalidatedFilesUpdate, which edits the
 * trees of the two warnings directly through shared pointers; Finish has to follow, since it
 * recalculates those trees and stamps the warnings. Whole trees arrive through MergeTree and
 * Update, ExtractPath hands one out, and a full Recheck prunes paths. The tree's file total
 * decides whether the warning lives: at zero IsValid fails and Recheck answers 0.
 */
#include "core/status/TransferWarningInvalidatedFiles.h"

#include "core/transfer/BaseTransfer.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kInvalidatedFilesSource = QS_ASSERT_SOURCE("core/TransferWarningInvalidatedFiles");

// A listed path is dropped when the folder no longer holds a file there:
// no entry, or one below a parent folder that is gone or no folder. A file
// only this agent has stays listed while the local files tree holds it.
bool InvalidatedPathIsGone(const SyncFilesController& controller, const PathVectorT<std::string_view>& path) {
    // FindEntry is given a path of owned strings, while the tree hands out views, so the names are
    // copied; the views still serve the local tree's lookup.
    PathVectorT<std::string> owned('/');
    for (std::string_view name : path) owned.push_back(name);
    const SyncFileEntry* entry = controller.FindEntry(owned);
    if (entry == nullptr) {
        SyncFileEntryTree* local = controller.GetAuxTree();
        const SyncFileEntry* only = local != nullptr ? local->FindByPath(path) : nullptr;
        // A null local tree leaves only null as well, so the first test must come before
        // local->Root(). The root itself or an entry without the invalidated flag counts as gone.
        return only == nullptr || only == &local->Root() || !only->HasFlag(SyncFileEntry::invalidated);
    }
    const SyncFileEntry* parent = entry->GetParentFolder();
    // From here on the parent alone decides. For "a/b.txt" the path is dropped when "a" is no
    // longer in the created state or has become a file; an entry without a parent stays listed.
    if (parent == nullptr) return false;
    if (parent->GetState(true) != SyncFileEntry::kCreated) return true;
    return parent->GetType() != FT_DIRECTORY;
}

}  // namespace

// ---- TransferWarningInvalidatedFiles

TransferWarningInvalidatedFiles::TransferWarningInvalidatedFiles(std::shared_ptr<FilesTree> files)
    : tree(files ? std::move(files) : std::make_shared<FilesTree>()) {
    warning_type = kWarningType;
    // The tree is taken over by pointer, not copied, so the limit also applies for whoever else
    // holds it.
    tree->SetLimit(limit);
}

TransferWarningInvalidatedFiles::TransferWarningInvalidatedFiles(const BencodedDict& stored)
    : TransferWarning(stored) {
    const BencEntity* saved = stored.Get("tree");
    if (saved == nullptr || saved->GetType() != BENC_DICT) {
        // Without files the warning is invalid and dropped at load.
        ReportAssertFailure(kInvalidatedFilesSource, __LINE__, kAssertCode);
        // An empty tree rather than null: IsValid, GetSize and the other methods dereference tree
        // without a check.
        tree = std::make_shared<FilesTree>();
        return;
    }
    // The cast relies on the BENC_DICT test above.
    tree = std::make_shared<FilesTree>(static_cast<const BencodedDict&>(*saved));
}

bool TransferWarningInvalidatedFiles::IsValid() const {
    return TransferWarning::IsValid() && tree->GetTotalFiles() != 0;
}

int TransferWarningInvalidatedFiles::Recheck(BaseTransfer& transfer, bool full) {
    int result = 1;
    // Without full, or without a controller, nothing is pruned and the answer is 1 or 0 by
    // validity alone.
    const std::shared_ptr<SyncFilesController> controller = full ? transfer.GetFilesController() : nullptr;
    if (controller) {
        const bool removed = tree->RemoveIf(
            [&](const PathVectorT<std::string_view>& path) { return InvalidatedPathIsGone(*controller, path); });
        if (removed) {
            // Recalculated before IsValid reads the file total below. With three files listed,
            // losing one answers 2 and losing all three answers 0.
            tree->Recalculate();
            result = 2;
        }
    }
    return IsValid() ? result : 0;
}

void TransferWarningInvalidatedFiles::Save(BencodeWriter& out) const {
    TransferWarning::Save(out);
    BencodedDict form;
    // Recursive, starting at item 0; the count of 0 asks for everything, not for an empty page.
    tree->Serialize(form, true, 0, 0);
    out.WriteCString("tree");
    out.WriteEntity(form);
}

void TransferWarningInvalidatedFiles::SerializeData(BencodedDict& data, BaseTransfer* transfer,
                                                    uint64_t maxItems) const {
    if (transfer == nullptr || !transfer->GetFilesController()) return;
    const std::string folder = GetTransferPathText(*transfer);
    data.InsertString("path", folder.data(), static_cast<int64_t>(folder.size()));
    tree->AppendFilePaths(data.InsertList("files"), maxItems, std::string());
}

int TransferWarningInvalidatedFiles::Update(const std::shared_ptr<BaseTransferError>& other) {
    // The cast gives null both for a null pointer and for another class of error, so either
    // answers 0: not this warning's business.
    const auto* o = dynamic_cast<const TransferWarningInvalidatedFiles*>(other.get());
    if (o == nullptr || o->type != kWarning || o->warning_type != kWarningType) return 0;
    // 2 tells a report of the right kind that holds no files from a merged one, which answers 1.
    if (!o->IsValid()) return 2;
    tree->Merge(o->tree);
    return 1;
}

std::string TransferWarningInvalidatedFiles::GetDescription() const {
    return FormatInvalidatedFilesMessage(tree->GetFirstFileName(), ErrorInfo(), GetSize());
}

std::string TransferWarningInvalidatedFiles::GetStatusText() const {
    return GetDescription() +
           ". The folder's version of changed files comes back when overwrite_changes is turned on; "
           "files the folder does not have stay until they are deleted";
}

void TransferWarningInvalidatedFiles::MergeTree(const std::shared_ptr<FilesTree>& files) {
    const uint64_t before = tree->GetTotalFiles();
    tree->Merge(files);
    if (tree->GetTotalFiles() != before) last_updated = CoreWallNow.load();
}

std::shared_ptr<FilesTree> TransferWarningInvalidatedFiles::ExtractPath(const PathVectorT<std::string>& path) {
    const uint64_t before = tree->GetTotalFiles();
    std::shared_ptr<FilesTree> extracted = tree->Extract(path.ToView());
    if (tree->GetTotalFiles() != before) last_updated = CoreWallNow.load();
    return extracted;
}

bool TransferWarningInvalidatedFiles::GetTree(BencodedDict& result, bool recursive, const std::string& path,
                                              uint64_t first, uint64_t count) const {
    const FilesTree* node = tree.get();
    if (!path.empty()) {
        const PathVectorT<std::string_view> names(std::string_view(path), '/');
        for (std::string_view name : names) {
            // Only subfolders are followed: "a/b" looks up "a" in the root, then "b" in the
            // folders of "a". A path that ends in a file name therefore fails like a missing
            // folder.
            const auto sub = node->GetFolders().find(std::string(name));
            if (sub == node->GetFolders().end()) {
                result.InsertInt64("error", SE_INVALID_PARAMETER_VALUE);
                return false;
            }
            node = sub->second.get();
        }
    }
    // Inserted after the walk, so a failed lookup leaves "error" without a "tree" beside it.
    node->Serialize(result.InsertDict("tree"), recursive, first, count);
    return true;
}

// ---- InvalidatedFilesUpdate

InvalidatedFilesUpdate::InvalidatedFilesUpdate(std::shared_ptr<TransferWarningInvalidatedFiles> ignored,
                                               std::shared_ptr<TransferWarningInvalidatedFiles> shown)
    : ignored_(std::move(ignored)), shown_(std::move(shown)) {
    // Stays null without an ignored warning, so each use of ignoredTree_ is guarded; shownTree_ is
    // always set.
    if (ignored_) ignoredTree_ = ignored_->tree;
    shownTree_ = shown_ ? shown_->tree : std::make_shared<FilesTree>();
}

void InvalidatedFilesUpdate::SetLimit(uint64_t limit) {
    shownTree_->SetLimit(limit);
    if (ignoredTree_) ignoredTree_->SetLimit(limit);
}

void InvalidatedFilesUpdate::Update(const SyncFileEntry* entry) {
    if (entry == nullptr) return;
    if (entry->HasFlag(SyncFileEntry::invalidated)) {
        if (ignoredTree_ && ignoredTree_->Contains(entry)) return;
        shownTree_->Add(entry);
        return;
    }
    // A valid entry leaves the ignored tree too, so a later change to the same file is shown
    // again.
    shownTree_->Remove(entry);
    if (ignoredTree_) ignoredTree_->Remove(entry);
}

std::shared_ptr<TransferWarningInvalidatedFiles> InvalidatedFilesUpdate::Finish() {
    for (const auto& warning : {ignored_, shown_}) {
        if (!warning) continue;
        // HasChanges is asked before Recalculate, so the time stamp rests on the edits Update
        // made.
        if (warning->tree->HasChanges()) warning->last_updated = CoreWallNow.load();
        warning->tree->Recalculate();
    }
    // An existing shown warning shares shownTree_ and already has the new files; only a tree made
    // by the constructor still needs a warning around it.
    if (shown_) return nullptr;
    shownTree_->Recalculate();
    if (shownTree_->GetTotalFiles() == 0) return nullptr;
    return std::make_shared<TransferWarningInvalidatedFiles>(shownTree_);
}
