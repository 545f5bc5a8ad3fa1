// Conflict names: the name on disk an entry gets when the storage cannot hold
// its own name beside a sibling's, and the way back once the sibling is gone.
#include "core/files/folder/ConflictNames.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/ConflictName.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FilesControllerMessages.h"
#include "core/files/jobs/FixConflictNameJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"
#include "util/posix/PosixFiles.h"
#include "util/codec/TextForms.h"
#include "util/string/CStrings.h"

namespace {

constexpr uint32_t kConflictLogMask = 2;
constexpr int32_t kConflictActivity = 15;
constexpr int32_t kConflictFilenameStatus = 7;
constexpr int32_t kFilenameTooLongStatus = 8;
constexpr int64_t kMaxCappedDepth = 0x1000000;
constexpr uint32_t kConflictAssertCode = 0x10000;

bool ConflictSettingOn(const std::shared_ptr<TransferSettings>& settings, uint64_t id) {
    return settings && settings->Get<bool>(id);
}

// Object stores hold any name once: no lookup can find a clash there.
bool SkipsDuplicateCheck(const FSBridgeImplBase& bridge) {
    const StorageType type = bridge.GetType();
    return type == StorageType::S3 || type == StorageType::AzureBlob || type == StorageType::GoogleStorage;
}

// An error other than the file's absence.
bool ConflictLookupFailed(const SyncFileInfo& info) {
    // A null info counts as a failure too, so that the caller gives up instead of taking the name
    // for free.
    return info.IsNull() || (info.GetError().HasError() && !info.IsNotFound());
}

// Cuts at the last delimiter: "/a/b.txt" gives "/a", while "/b.txt" gives an empty string, which
// ConflictJoin turns back into "/b.txt".
std::string ConflictParentPath(const std::string& fullPath, char delimiter) {
    const size_t cut = fullPath.rfind(delimiter);
    return cut == std::string::npos ? std::string() : fullPath.substr(0, cut);
}

std::string ConflictJoin(const std::string& parent, char delimiter, std::string_view name) {
    std::string out = parent;
    // An empty parent gets a delimiter as well; a parent that already ends in one does not get a
    // second.
    if (out.empty() || out.back() != delimiter) out.push_back(delimiter);
    out.append(name);
    return out;
}

// A plain name on disk: a supported or conflict name in the entry's folder.
bool HasPlainNameOnDisk(const SyncFileEntry& entry) {
    return entry.HasNameOnDisk() && !entry.HasAbsoluteNameOnDisk();
}

// A name on disk in another Unicode form of the supported one is how its
// user spelled it, which the disk keeps: no conflict name to fix.
bool IsUsersSpelling(std::string_view onDisk, const std::string& supported) {
    // An "é" stored as one code point and one stored as "e" with a combining accent are equal
    // after NFC, so such a pair is a spelling. A name with a conflict suffix stays different and
    // is none.
    return onDisk != supported && NormalizeNfc(std::string(onDisk)) == NormalizeNfc(supported);
}

}  // namespace

std::string ConflictNames::MakeName(const std::string& name, int32_t counter, bool fitToMaxName) const {
    size_t maxName = 0;
    if (fitToMaxName) {
        // The limit kept in the share context wins, and the bridge is asked only when that is 0.
        // If both give 0, the name is not cut.
        maxName = fc_.shareContext ? fc_.shareContext->maxPathComponentLength : 0;
        if (maxName == 0) {
            const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
            maxName = bridge ? static_cast<size_t>(bridge->GetMaxNameLength()) : 0;
        }
    }
    return conflict_name::Make(name, counter, fc_.kind == 2 || fc_.kind == 3, maxName);
}

ConflictNames::SupportedName ConflictNames::SupportedNameFor(const SyncFileEntry& entry) const {
    SupportedName out{std::string(entry.GetName()), 0};
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    // With the setting off, or without a bridge, the entry's own name comes back with status 0.
    if (!ConflictSettingOn(fc_.settings, tsid::fix_unsupported_name_characters) || !bridge) return out;
    size_t maxName = fc_.shareContext ? fc_.shareContext->maxPathComponentLength : 0;
    if (maxName == 0) maxName = static_cast<size_t>(bridge->GetMaxNameLength());
    // The name is shortened before the path is built, so the status below tells of a path that is
    // too long or too deep even with the shortened name.
    out.name = bridge->TruncateName(out.name, maxName);
    const char delimiter = fc_.GetDelimiter();
    std::string path = ConflictJoin(ConflictParentPath(fc_.GetEntryDiskPath(entry), delimiter), delimiter, out.name);
    // A cloud storage limits the path inside it, below provider and resource.
    if (bridge->IsCloud()) path = std::string(CloudPathT<std::string_view>(path, false).GetPath());
    if (path.size() > bridge->GetMaxPathLength()) out.status = kFilenameTooLongStatus;
    const int64_t depth = bridge->GetMaxPathDepth();
    // A negative depth, like one above the cap, becomes 16777216, which leaves the depth
    // practically unlimited.
    const int64_t capped = depth < 0 || depth > kMaxCappedDepth ? kMaxCappedDepth : depth;
    // A path cannot hold more separators than bytes, so they are counted only when the path is
    // longer than the limit. With a depth of 100, a path of 60 bytes needs no count.
    if (static_cast<int64_t>(path.size()) > capped) {
        int64_t separators = 0;
        for (const char c : path) separators += c == bridge->GetSeparator() ? 1 : 0;
        if (separators > capped) out.status = kFilenameTooLongStatus;
    }
    return out;
}

bool ConflictNames::TreeHoldsName(SyncFileEntry* treeEntry, const SyncFileEntry& entry,
                                  const std::string& candidatePath, const std::string& candidateName,
                                  bool nameChanged) const {
    // Without the disk name indexes the siblings are searched only when the supported name differs
    // from the entry's own.
    if (!fc_.tree || (!fc_.tree->HasDiskNameLookups() && !nameChanged)) return false;
    SyncFileEntry* parent = treeEntry != nullptr ? treeEntry->GetParent() : nullptr;
    // An entry that is not in the tree yet has no parent link; its folder is looked up by the path
    // without the last component.
    if (parent == nullptr && treeEntry == nullptr) {
        PathVectorT<std::string> path = entry.GetPathVector();
        if (!path.empty()) path.pop_back();
        parent = path.empty() ? fc_.GetRootEntry() : fc_.FindEntryByPathVector(path);
    }
    if (parent == nullptr) parent = fc_.GetRootEntry();
    const FileEntryArray* children = parent != nullptr ? parent->GetChildrenArray() : nullptr;
    if (children == nullptr) return false;
    SyncFileEntry* other = children->Find(candidateName);
    // A sibling found by its tree name holds the candidate only if it has that name on disk too.
    // One named a.txt but stored as a.Conflict.txt leaves a.txt free, yet a third entry may be
    // stored as a.txt, so the index of disk names is asked next. The entry itself is no clash in
    // either search.
    if (other == nullptr || other == treeEntry || other->GetNameOnDiskOrNameView() != candidateName ||
        !other->IsCreated(false)) {
        other = children->FindByNameOnDisk(candidateName);
        if (other == treeEntry || (other != nullptr && !other->IsCreated(false))) other = nullptr;
    }
    if (other == nullptr) return false;
    const ByteVector logName = fc_.LogName();
    const auto own = treeEntry != nullptr ? treeEntry->GetFullPathFmt() : entry.GetFullPathFmt();
    const auto theirs = other->GetFullPathFmt();
    LogPrintMasked(kConflictLogMask,
                   "FC[%R]: Check fs duplicates for tree path %O, fs path \"%s\" is used by another entry %O", &logName,
                   own.get(), candidatePath.c_str(), theirs.get());
    return true;
}

bool ConflictNames::CheckFSDuplicates(SyncFileEntry* /*treeEntry*/, const SyncFileEntry& entry,
                                      const std::string& candidatePath, std::string& candidateName,
                                      bool /*nameChanged*/, bool& abort) {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    if (!bridge || SkipsDuplicateCheck(*bridge)) return false;
    // Two lookups of one path tell a clash of spelling from the file itself: the first requires
    // the stored name to match, the second takes whatever the storage finds there.
    const SyncFileInfo exact = bridge->GetFileInfo(candidatePath, LOOKUP_CHECK_STORED_NAME);
    const SyncFileInfo loose = bridge->GetFileInfo(candidatePath, 0);
    const ByteVector logName = fc_.LogName();
    if (ConflictLookupFailed(loose)) {
        LogPrintMasked(kConflictLogMask, "FC[%R]: Unable to fetch file info for path \"%s\" while checking fs duplicates",
                       &logName, candidatePath.c_str());
        // The false returned with it does not mean that the name is free; the caller has to look
        // at abort first.
        abort = true;
        return false;
    }
    if (ConflictLookupFailed(exact)) {
        LogPrintMasked(kConflictLogMask,
                       "FC[%R]: Unable to fetch file info for path \"%s\" while checking fs duplicates (CS)", &logName,
                       candidatePath.c_str());
        abort = true;
        return false;
    }
    const bool looseMissing = loose.IsNotFound();
    const bool exactMissing = exact.IsNotFound();
    LogPrintMasked(kConflictLogMask, "FC[%R]: Check fs duplicates, original: %s (%d %d)", &logName,
                   candidatePath.c_str(), looseMissing ? 1 : 0, exactMissing ? 1 : 0);
    // Something answers to this path under another stored name, such as README when Readme is
    // asked for on a storage that ignores case. The candidate would land on that file, so it is
    // taken.
    if (!looseMissing && exactMissing) return true;
    // Outside a virtual folder, a file stored under exactly this name is not a clash: it may be
    // the entry's own.
    if (!fc_.IsVirtual()) return false;
    std::string place;
    if (entry.HasAbsoluteNameOnDisk()) {
        // The candidate goes back to the caller as an absolute path beside the entry's present
        // one: "/x/a.txt" on disk and the candidate "b.txt" give "/x/b.txt". CheckFSConflict then
        // records that whole path as the name on disk.
        candidateName = ConflictJoin(ConflictParentPath(entry.GetNameOnDisk(), bridge->GetSeparator()),
                                     bridge->GetSeparator(), candidateName);
        place = candidateName;
    } else {
        ReportAssertFailure(QS_ASSERT_SOURCE("core/SyncFilesController"), __LINE__, kConflictAssertCode);
        place = fc_.GetEntryDiskPath(entry);
    }
    return bridge->GetFileInfo(place, 0).Exists();
}

// Searches for a name the entry can have on disk, asking the tree on the core thread and the
// storage in the disk part. The disk part changes entry directly, but treeEntry only in core
// steps. The arguments are references and a plain pointer, so what they refer to must outlive each
// suspension. placed ends false when a lookup fails or no candidate is free; the caller must then
// not put the file on disk.
CoTask::EagerTask ConflictNames::CheckFSConflict(BaseEntryCoJob& job, SyncFileEntry& entry, SyncFileEntry* treeEntry,
                                                bool& placed) {
    // Set before the first exit, so that with the setting off the entry counts as placed under the
    // name it has.
    placed = true;
    if (!ConflictSettingOn(fc_.settings, tsid::fix_conflicting_paths)) co_return;
    const std::string name = SupportedNameFor(entry).name;
    const char delimiter = fc_.GetDelimiter();
    const std::string parent = ConflictParentPath(fc_.GetEntryDiskPath(entry), delimiter);
    std::string candidatePath = ConflictJoin(parent, delimiter, name);
    std::string candidateName = name;
    const bool unchanged = entry.GetName() == name;
    const ByteVector logName = fc_.LogName();

    if (entry.GetType() == FT_STREAM) {
        // A stream gets its supported name without any search for a clash. The old name on disk
        // goes first, or it would remain when the supported name equals the entry's own.
        entry.RemoveNameOnDisk();
        if (!unchanged) {
            const auto path = entry.GetFullPathFmt();
            LogPrintMasked(kConflictLogMask, "FC[%R]: setting conflict name (fs) \"%s\" for entry %O, state = %d, type = %s",
                           &logName, name.c_str(), path.get(), static_cast<int>(entry.GetStateRaw()),
                           SyncFileEntry::GetTypeName(entry.GetType()));
            entry.SetNameOnDisk(name);
        }
        if (treeEntry != nullptr) {
            const std::function<void()> record = [treeEntry, unchanged, &name] {
                treeEntry->RemoveNameOnDisk();
                if (!unchanged) treeEntry->SetNameOnDisk(name);
            };
            co_await job.HopToCoreThread(record);
        }
        co_return;
    }

    // The sibling indexes belong to the core thread, and so does the flag
    // that says whether they are kept.
    bool taken = false;
    // The step refers to locals of this coroutine. They live in its frame, which stays while the
    // job is suspended, so the core thread can read the candidate and write taken.
    const std::function<void()> lookUp = [&] {
        taken = TreeHoldsName(treeEntry, entry, candidatePath, candidateName, !unchanged);
    };
    // The supported name first, then the conflict names.
    for (int32_t counter = 0; counter <= kMaxCandidates; ++counter) {
        co_await job.HopToCoreThread(lookUp);
        // The storage is asked only about a name the tree leaves free, which spares its lookups
        // for a name a sibling already holds.
        if (!taken) {
            bool abort = false;
            // A strategy, where the folder has one, decides in place of the controller. Either may
            // rewrite candidateName, so the code below uses the name as it is after the call.
            taken = fc_.strategy
                        ? fc_.strategy->CheckFSDuplicates(treeEntry, entry, candidatePath, candidateName, !unchanged,
                                                          abort)
                        : fc_.CheckFSDuplicates(treeEntry, entry, candidatePath, candidateName, !unchanged, abort);
            if (abort) {
                placed = false;
                co_return;
            }
        }
        if (!taken) {
            if (candidateName == entry.GetName()) {
                // Under its own name the entry needs no name on disk, and a conflict name from
                // before is dropped from both the copy and the tree entry. An absolute name on
                // disk is not a conflict name and stays.
                if (!HasPlainNameOnDisk(entry)) co_return;
                entry.RemoveNameOnDisk();
                if (treeEntry != nullptr) {
                    const std::function<void()> clear = [treeEntry] { treeEntry->RemoveNameOnDisk(); };
                    co_await job.HopToCoreThread(clear);
                }
                co_return;
            }
            const std::string relative = entry.GetPath();
            LogPrintMasked(kConflictLogMask,
                           "FC[%R]: setting conflict name (fs) \"%s\" for entry \"%s\", state = %d, type = %s", &logName,
                           candidateName.c_str(), relative.c_str(), static_cast<int>(entry.GetStateRaw()),
                           SyncFileEntry::GetTypeName(entry.GetType()));
            entry.SetNameOnDisk(candidateName);
            // Read here, in the disk part, and captured by value, so the core step does not touch
            // the working entry.
            const bool created = entry.IsCreated(false);
            const std::function<void()> record = [this, treeEntry, created, &candidateName, &candidatePath] {
                // The tree entry gets the name before the message is queued, so the message finds
                // it recorded.
                if (treeEntry != nullptr) treeEntry->SetNameOnDisk(candidateName);
                if (created)
                    fc_.QueueJob(kConflictActivity, std::make_unique<NotifyConflictNameMessage>(&fc_, candidatePath),
                                 QueueJobParams());
            };
            co_await job.HopToCoreThread(record);
            co_return;
        }
        // Leaves before another name is made that no round would test.
        if (counter == kMaxCandidates) break;
        // Made from the supported name each time, not from the last candidate: suffixes do not
        // pile up, and a rewrite by the duplicate check does not carry over.
        candidateName = MakeName(name, counter, true);
        candidatePath = ConflictJoin(parent, delimiter, candidateName);
    }

    // Every candidate is taken: the file stays off the disk with status 7.
    const std::string relative = entry.GetPath();
    LogPrintMasked(kConflictLogMask, "FC[%R]: no free conflict name for entry \"%s\" after %d candidates", &logName,
                   relative.c_str(), kMaxCandidates);
    // The status goes on the working entry here and on the tree entry in a core step, since the
    // tree belongs to the core thread.
    entry.AddErrorStatus(SyncFileEntry::ErrorStatus(kConflictFilenameStatus));
    placed = false;
    if (treeEntry != nullptr) {
        const std::function<void()> record = [this, treeEntry] {
            fc_.Errors().SetFSError(treeEntry, kConflictFilenameStatus);
        };
        co_await job.HopToCoreThread(record);
    }
}

// Looks for a sibling that had to give way to this entry's name on disk and queues the job that
// renames it back. For the entry a.txt, that is a sibling A.txt stored as A.Conflict.txt: its
// supported name equals a.txt but for case, and its name on disk differs from it. One sibling is
// handled per call; true means that a job was queued.
bool ConflictNames::FixName(SyncFileEntry* entry) {
    if (entry == nullptr || !fc_.tree || !ConflictSettingOn(fc_.settings, tsid::fix_conflicting_paths)) return false;
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    if (!fc_.tree->HasDiskNameLookups() || !bridge || !bridge->SupportsRename()) return false;
    SyncFileEntry* root = fc_.GetRootEntry();
    SyncFileEntry* parent = entry->GetParent();
    if (parent != nullptr && parent != root && !parent->IsCreated(false)) return false;
    if (parent == nullptr) parent = root;
    const FileEntryArray* children = parent != nullptr ? parent->GetChildrenArray() : nullptr;
    if (children == nullptr) return false;
    const std::string key(entry->GetNameOnDiskOrNameView());
    SyncFileEntry* blocked = nullptr;
    for (auto it = children->begin(); !it.IsEnd() && blocked == nullptr; ++it) {
        SyncFileEntry* child = *it;
        // Streams are passed over, and so are siblings without a plain name on disk, as they have
        // no conflict name to give back.
        if (child == entry || child->GetType() == FT_STREAM || !HasPlainNameOnDisk(*child)) continue;
        if (!child->ExistsOnDisk(true) && !child->IsSystemPlaceholder()) continue;
        const std::string supported = SupportedNameFor(*child).name;
        if (supported.size() != key.size() || CompareUtf8NoCase(supported.c_str(), key.c_str()) != 0) continue;
        if (child->GetNameOnDiskView() != supported && !IsUsersSpelling(child->GetNameOnDiskView(), supported))
            blocked = child;
    }
    if (blocked == nullptr) return false;
    // Reached only with a blocked sibling at hand; on the returns above the entry keeps its name
    // on disk.
    entry->RemoveNameOnDisk();
    const ByteVector logName = fc_.LogName();
    const auto path = blocked->GetFullPathFmt();
    LogPrintMasked(kConflictLogMask, "FC[%R]: Will try to fix conflict name for entry %O", &logName, path.get());
    fc_.QueueJob(kConflictActivity, std::make_unique<FixConflictNameJob>(&fc_, blocked), QueueJobParams());
    return true;
}

// The same repair from the other side: here the entry itself carries the conflict name, and the
// rename is queued unless a sibling still holds the name it wants.
void ConflictNames::CheckScannedName(SyncFileEntry* entry, SyncFileEntry* parent) {
    if (entry == nullptr || !HasPlainNameOnDisk(*entry)) return;
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    if (!bridge || !bridge->SupportsRename()) return;
    const std::string supported = SupportedNameFor(*entry).name;
    // Nothing to repair when the disk already has the supported name, or another Unicode form of
    // it.
    if (supported == entry->GetNameOnDiskView() || IsUsersSpelling(entry->GetNameOnDiskView(), supported)) return;
    if (parent == nullptr) parent = fc_.GetRootEntry();
    if (const FileEntryArray* children = parent != nullptr ? parent->GetChildrenArray() : nullptr) {
        for (auto it = children->begin(); !it.IsEnd(); ++it) {
            SyncFileEntry* child = *it;
            if (child == entry || !child->IsCreated(true)) continue;
            // What counts is the name a sibling has on disk, compared without case: A.txt stored
            // as A.Conflict.txt has to wait as long as a sibling is stored as a.txt.
            const std::string disk(child->GetNameOnDiskOrNameView());
            // Still blocked by a sibling.
            if (CompareUtf8NoCase(disk.c_str(), supported.c_str()) == 0) return;
        }
    }
    const ByteVector logName = fc_.LogName();
    const auto path = entry->GetFullPathFmt();
    LogPrintMasked(kConflictLogMask, "FC[%R]: Will try to fix conflict name for entry %O", &logName, path.get());
    fc_.QueueJob(kConflictActivity, std::make_unique<FixConflictNameJob>(&fc_, entry), QueueJobParams());
}

// Checks the name a downloaded file was given against the path it was meant to have, and returns
// true when it recorded a name conflict on the entry.
bool ConflictNames::CheckDownloadedName(SyncFileEntry* entry, const SyncFileInfo& placed) {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    if (entry == nullptr || (bridge && SkipsDuplicateCheck(*bridge))) return false;
    if (placed.IsNull() || placed.GetPath().empty() || placed.GetName().empty()) return false;
    const std::string& recorded = placed.GetName();
    const std::string relative = fc_.GetRelativePath(placed.GetPath());
    // An exact comparison of the tail: the recorded name docs/A.txt does not end with docs/a.txt,
    // so a difference in case alone counts as another name.
    const bool endsWithRelative = recorded.size() >= relative.size() &&
                                  recorded.compare(recorded.size() - relative.size(), relative.size(), relative) == 0;
    // An error is set only while conflict names are switched off; with the setting on, a differing
    // name is accepted.
    if (!ConflictSettingOn(fc_.settings, tsid::fix_conflicting_paths) && entry->IsCreated(false) && !endsWithRelative) {
        fc_.Errors().SetFSError(entry, kConflictFilenameStatus);
        fc_.GetListener()->OnFolderStateEntryChanged(entry, recorded);
        return true;
    }
    // A status 7 from an earlier attempt would otherwise stay on an entry that is now in place.
    fc_.Errors().Clear(entry, kConflictFilenameStatus);
    return false;
}
