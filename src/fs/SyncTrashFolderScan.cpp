/*
 * Walks the trash folder on disk, deletes files older than the configured age, and brings the
 * in-memory index of deleted files into line with what is left. Scan drives it: it attaches the
 * shared scan_ state by setting its owner, runs the recursive WalkFolder, flushes the last batch
 * of found files and lets Finish drop the records the walk did not confirm. Files that stay are
 * queued by RecordFound and matched in batches to index records, or adopted as new records from
 * their stored metadata. The kUnseen, kRemoved and kReserved flags on each record carry the result
 * of the walk to Finish. Index changes are made under mutex_, while disk work runs without it.
 */
#include <algorithm>
#include <climits>
#include <optional>

#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/path/PathVector.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

// One file met by the walk, held until its batch is flushed. The meta value matters only when info
// carries no FSMeta implementation; otherwise FlushFound reads the metadata from info.
struct SyncTrashFolder::FoundFile {
    SyncFileInfo info;
    BencEntity meta;
};

namespace {

constexpr int64_t kScanSecondsPerDay = 86400;
// Stands for a revision that is missing or unreadable. Accepted revisions must lie below it, so
// one range check rejects absent and oversized values alike, and the later cast to int32_t loses
// nothing at the top.
constexpr int64_t kNoRevision = INT32_MAX;

bool ScanPathConfined(const std::string& path, char separator) {
    return !path.empty() && PathVectorT<std::string_view>(std::string_view(path), separator).IsConfinedRelative();
}

// A decimal number that fits an int64_t, nothing else.
std::optional<int64_t> ParseDecimal(const std::string& text) {
    // Empty text gives nullopt rather than 0, and so does a sign or a space in the loop below. The
    // text "12" is built as 1, then 1 * 10 + 2 = 12.
    if (text.empty() || text.size() > 19) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

// ---- scan state ----

SyncTrashFolder::ScanState::ScanState() { found.reserve(kFoundBatch); }

// Defined here because destroying the found vector needs the complete FoundFile type, which this
// file defines.
SyncTrashFolder::ScanState::~ScanState() = default;

// Decides whether an expired file may be deleted and, if so, tallies it and marks its record
// kRemoved for Finish to drop. A reserved record vetoes the deletion before anything is counted;
// the walk then passes the file to RecordFound, which counts it, so no file is tallied twice.
bool SyncTrashFolder::ScanState::CanRemoveExpired(const SyncFileInfo& info) {
    SyncTrashFolder* trash = owner.load();
    if (trash == nullptr) return true;
    std::lock_guard lock(trash->mutex_);
    DeletedFile* record = trash->FindDeletedFile(trash->GetTrashRelativePath(info.GetPath()));
    if (record != nullptr && (record->flags & DeletedFile::kReserved) != 0) return false;
    seenCount += 1;
    seenSize += info.GetSize();
    if (record != nullptr) record->flags |= DeletedFile::kRemoved;
    return true;
}

// Settles the records under a folder whose listing failed, since its files can no longer be
// confirmed one by one. If the folder is gone, unreserved records are marked kRemoved. On another
// error, such as denied access, kUnseen is cleared across the subtree, so that Finish does not
// take unreadable files for missing ones.
void SyncTrashFolder::ScanState::OnWalkFailed(const std::string& folder, const ErrorInfo& error) {
    SyncTrashFolder* trash = owner.load();
    if (trash == nullptr) return;
    std::lock_guard lock(trash->mutex_);
    if (!trash->tree_) return;
    Node* node = trash->tree_->Find(trash->GetTrashRelativePath(folder));
    if (node == nullptr) return;
    const bool gone = error.IsNoSuchFile();
    // An explicit stack visits the node and its descendants. Nodes without a record are passed
    // over, but their children are still pushed first.
    std::vector<Node*> pending{node};
    while (!pending.empty()) {
        Node* at = pending.back();
        pending.pop_back();
        for (const auto& child : at->children) pending.push_back(child.get());
        DeletedFile* record = at->data.get();
        if (record == nullptr) continue;
        if (!gone)
            record->flags &= static_cast<uint8_t>(~DeletedFile::kUnseen);
        else if ((record->flags & DeletedFile::kReserved) == 0)
            record->flags |= DeletedFile::kRemoved;
    }
}

void SyncTrashFolder::ScanState::FlushFound() {
    SyncTrashFolder* trash = owner.load();
    if (trash == nullptr) return;
    std::lock_guard lock(trash->mutex_);
    // A known file only has its record confirmed. An unknown one is adopted from whichever
    // metadata source it has, so a file without usable metadata gets no record.
    for (const FoundFile& file : found) {
        const std::string trashPath = trash->GetTrashRelativePath(file.info.GetPath());
        DeletedFile* record = trash->FindDeletedFile(trashPath);
        if (record != nullptr) {
            if ((record->flags & DeletedFile::kReserved) == 0)
                record->flags &= static_cast<uint8_t>(~DeletedFile::kUnseen);
        } else if (!file.info.GetFSMeta().HasImpl()) {
            // The decoded stream can hold another bencode type, so the type is checked before the
            // downcast.
            if (file.meta.GetType() == BENC_DICT)
                AdoptFromDict(trashPath, file, static_cast<const BencodedDict&>(file.meta));
        } else {
            AdoptFromMeta(trashPath, file);
        }
    }
    found.clear();
}

// Adds a record for an unknown file from its decoded metadata stream. It relies on FlushFound
// having checked that owner is set and holding the mutex.
void SyncTrashFolder::ScanState::AdoptFromDict(const std::string& trashPath, const FoundFile& file,
                                               const BencodedDict& dict) {
    // An empty dictionary is what MakeFoundFile leaves when no metadata was read, so this ordinary
    // case passes without a log line.
    if (dict.GetDictMap().empty()) return;
    SyncTrashFolder* trash = owner.load();
    const std::string& hash = dict.GetString("qvmhash");
    const int64_t revision = dict.GetInt64("qvmrev", kNoRevision);
    const std::string& originalPath = dict.GetString("qvmorigpath");
    const int64_t otime = dict.GetInt64("qvmotime", 0);
    const std::string& path = file.info.GetPath();
    // The stored path names a place in the folder a restore may write to:
    // one that could leave the folder is not taken in.
    if ((hash.empty() && otime == 0) || revision < 0 || revision >= kNoRevision ||
        !ScanPathConfined(originalPath, trash->Separator())) {
        LogPrintMasked(LOG_FILES, "Trash: found unknown file \"%s\" with qvm meta %s, but coudn't parse it", path.c_str(),
                       BencToJson(dict).c_str());
        return;
    }
    // The hash takes precedence as the key; otime serves only when there is no hash. A hash that
    // does not parse rejects the file instead of falling back to otime.
    SyncTrashFolderKey key;
    if (hash.empty()) {
        key = SyncTrashFolderKey(static_cast<uint64_t>(otime));
    } else {
        ByteVector bytes = FSMeta::ParseHash(*trash->shareContext_, hash).first;
        if (bytes.empty()) {
            LogPrintMasked(LOG_FILES, "Trash: found unknown file \"%s\" with qvm meta %s, but coudn't parse hash",
                           path.c_str(), BencToJson(dict).c_str());
            return;
        }
        key = SyncTrashFolderKey(bytes);
    }
    LogPrintMasked(LOG_FILES, "Trash: found unknown file \"%s\" with qvm meta %s", path.c_str(), BencToJson(dict).c_str());
    DeletedFile* record = trash->AddDeletedFile(originalPath, trashPath, key,
                                                static_cast<int64_t>(file.info.GetModificationTime()), 0,
                                                file.info.GetSize(), static_cast<int32_t>(revision));
    // Without this, a new record still marked kUnseen would be dropped by Finish in the same scan
    // that adopted it.
    if (record != nullptr) record->flags &= static_cast<uint8_t>(~DeletedFile::kUnseen);
}

// Does the work of AdoptFromDict for files whose metadata is exposed through FSMeta, under the
// same conditions on owner and lock. Numbers arrive here as text and are parsed first.
void SyncTrashFolder::ScanState::AdoptFromMeta(const std::string& trashPath, const FoundFile& file) {
    SyncTrashFolder* trash = owner.load();
    const FSMeta& meta = file.info.GetFSMeta();
    // Looks a value up under its first name and tries the second only when the first is absent. A
    // value that is present but malformed does not trigger the second lookup.
    auto read = [&meta](const char* name, const char* other) {
        std::optional<std::string> v = meta->Get(name, true);
        if (!v && other != nullptr) v = meta->Get(other, true);
        return v;
    };
    const std::optional<std::string> hash = read("qvmhash", "qvm-hash");
    const std::optional<std::string> revisionText = read("qvmrev", "qvm-rev");
    const std::optional<std::string> originalPath = read("qvmorigpath", "qvm-orig-path");
    const std::optional<std::string> otimeText = read("qvmotime", nullptr);
    // A file with none of these attributes is skipped silently; one with only some of them goes on
    // to the checks below and is logged if rejected.
    if (!hash && !revisionText && !originalPath && !otimeText) return;

    const std::string& path = file.info.GetPath();
    const int64_t revision = revisionText ? ParseDecimal(*revisionText).value_or(kNoRevision) : kNoRevision;
    const int64_t otime = otimeText ? ParseDecimal(*otimeText).value_or(0) : 0;
    // With no hash, otime must be present, readable and nonzero. For example, revision "7" with
    // otime "1700000000" and a confined original path gives revision 7 and a key made from
    // 1700000000, while otime "0" is rejected.
    if (revision >= kNoRevision || !originalPath || !ScanPathConfined(*originalPath, trash->Separator()) ||
        (!hash && otime == 0)) {
        LogPrintMasked(LOG_FILES, "Trash: found unknown file \"%s\" with qvm meta %O, but coudn't parse it", path.c_str(),
                       &meta);
        return;
    }
    SyncTrashFolderKey key;
    if (!hash) {
        key = SyncTrashFolderKey(static_cast<uint64_t>(otime));
    } else {
        ByteVector bytes = FSMeta::ParseHash(*trash->shareContext_, *hash).first;
        if (bytes.empty()) {
            LogPrintMasked(LOG_FILES, "Trash: found unknown file \"%s\" with qvm meta %O, but coudn't parse hash",
                           path.c_str(), &meta);
            return;
        }
        key = SyncTrashFolderKey(bytes);
    }
    LogPrintMasked(LOG_FILES, "Trash: found unknown file \"%s\" with qvm meta %O", path.c_str(), &meta);
    DeletedFile* record = trash->AddDeletedFile(*originalPath, trashPath, key,
                                                static_cast<int64_t>(file.info.GetModificationTime()), 0,
                                                file.info.GetSize(), static_cast<int32_t>(revision));
    if (record != nullptr) record->flags &= static_cast<uint8_t>(~DeletedFile::kUnseen);
}

// Drops records that were removed, or that stayed unseen and are not reserved, then prepares the
// survivors for the next scan. It must run after the last FlushFound, or files still waiting in
// the batch would count as unseen.
void SyncTrashFolder::ScanState::Finish() {
    SyncTrashFolder* trash = owner.load();
    if (trash == nullptr) return;
    std::lock_guard lock(trash->mutex_);
    const char separator = trash->tree_ ? trash->tree_->GetSeparator() : '/';
    for (auto it = trash->versionsByKey_.begin(); it != trash->versionsByKey_.end();) {
        VersionList& list = it->second;
        size_t kept = 0;
        for (DeletedFile* record : list) {
            const bool removed = (record->flags & DeletedFile::kRemoved) != 0;
            const bool unseen = (record->flags & DeletedFile::kUnseen) != 0;
            const bool reserved = (record->flags & DeletedFile::kReserved) != 0;
            if (!removed && !(unseen && !reserved)) {
                // Survivors are marked unseen again, so the next scan has to confirm them afresh.
                // They are also packed to the front: if B is dropped from A, B, C, then A stays at
                // 0, C moves to 1 and the list shrinks to 2.
                record->flags |= DeletedFile::kUnseen;
                list[kept++] = record;
                continue;
            }
            trash->managedCount_ -= 1;
            trash->managedSize_ -= record->size;
            const bool otimeKey = (record->flags & DeletedFile::kOtimeKey) != 0;
            // The path and key are copied out before DropRecordNode is called on the node. Records
            // keyed by otime are reported with a default key, as their map key is not a content
            // hash.
            dropped.push_back({record->node->GetPath(separator), otimeKey ? SyncTrashFolderKey() : SyncTrashFolderKey(it->first)});
            // A removed record counts in both totals; one that was merely unseen counts only as
            // dropped from the cache.
            if (removed) deletedFromDisk += 1;
            deletedFromCache += 1;
            trash->DropRecordNode(record->node);
        }
        list.resize(kept);
        if (list.empty())
            it = trash->versionsByKey_.erase(it);
        else
            ++it;
    }
}

// ---- walk ----

SyncTrashFolder::FoundFile SyncTrashFolder::MakeFoundFile(const SyncFileInfo& info) const {
    // The empty dictionary is the fallback for each early return and for a stream that does not
    // decode.
    FoundFile file{info, BencodedDict()};
    if (!readMetaOnScan_.load() || !StreamsSupported()) return file;
    std::string streamPath = info.GetPath();
    streamPath += Separator();
    streamPath += kMetaStreamName;
    const std::shared_ptr<SyncHandle> stream = shareContext_->bridge->OpenHandle(streamPath, FT_STREAM);
    if (!stream->Open(OpenMode::Read)) return file;
    // One buffer per thread is reused between files and keeps the bytes off the stack. A single
    // read takes at most kMetaReadLimit bytes.
    thread_local uint8_t buffer[kMetaReadLimit];
    const uint32_t length = stream->Read(buffer, sizeof buffer);
    stream->Close();
    BencEntity decoded;
    if (length > 0 && Bencoding::DecodeAll(buffer, length, decoded)) file.meta = std::move(decoded);
    return file;
}

void SyncTrashFolder::RecordFound(FoundFile&& file) {
    if (scan_.owner.load() == nullptr) return;
    const uint64_t size = file.info.GetSize();
    scan_.seenCount += 1;
    scan_.actualCount += 1;
    scan_.seenSize += size;
    scan_.actualSize += size;
    bool flush;
    {
        std::lock_guard lock(mutex_);
        scan_.found.push_back(std::move(file));
        flush = scan_.found.size() >= ScanState::kFoundBatch;
    }
    // Called after the lock scope ends because FlushFound locks the same mutex itself.
    if (flush) scan_.FlushFound();
}

// Returns true only when nothing is left in the folder, which tells the caller that it may be
// deleted; an empty folder therefore returns true. Names in keep are compared with the bare file
// name at every depth, and such files are recorded whatever their age.
bool SyncTrashFolder::WalkFolder(const std::string& folder, const std::set<std::string>& keep) {
    if (!shareContext_ || !shareContext_->bridge) return false;
    const int64_t ttl = TrashTtlDays();
    // A maximum age of 0 keeps every file: the walk still counts what is
    // there, so the index keeps the records of files that are.
    const bool expire = ttl > 0;
    const FSBridgeImplBase& bridge = *shareContext_->bridge;
    const int64_t now = CoreWallNow.load();
    bool allGone = true;
    SyncDirectoryEnum listing = bridge.OpenDirectoryEnum(folder);
    for (bool more = static_cast<bool>(listing); more; more = listing.Next()) {
        // Returning false makes each parent treat its subfolder as not empty, so no folder is
        // deleted while the recursion unwinds.
        if (shuttingDown_.load()) return false;
        if (listing.GetError().HasError()) {
            const ErrorInfo error = listing.GetError();
            scan_.OnWalkFailed(folder, error);
            LogPrintMasked(LOG_FILES, "Trash: walk dir failed for folder \"%s\" failed, error = %O", folder.c_str(),
                           &error);
            return false;
        }
        const std::string name = listing.GetName();
        std::string path = folder;
        path += bridge.GetSeparator();
        path += name;
        // Never follows a link: a link is met, counted and expired as itself.
        const SyncFileInfo info = bridge.GetFileInfo(path, 0);
        if (info.IsNotFound()) continue;  // gone since the listing
        if (info.IsFile() && keep.count(name) != 0) {
            RecordFound(MakeFoundFile(info));
            allGone = false;
            continue;
        }
        if (!info.IsDirectory()) {
            const int64_t age = now - static_cast<int64_t>(info.GetModificationTime());
            // The comparison is strict: with a limit of 30 days, a file aged exactly 2592000
            // seconds stays and one a second older qualifies. CanRemoveExpired must come last,
            // because it counts the file and marks its record.
            if (expire && ttl * kScanSecondsPerDay < age && scan_.CanRemoveExpired(info)) {
                LogPrintMasked(LOG_FILES, "Trash:Removing file %s from sync trash", path.c_str());
                bridge.OpenHandle(path, FT_FILE)->Delete();
            } else {
                RecordFound(MakeFoundFile(info));
                allGone = false;
            }
            continue;
        }
        if (WalkFolder(path, keep) && expire) {
            bridge.OpenHandle(path, FT_DIRECTORY)->Delete(false);
            LogPrintMasked(LOG_FILES, "Trash: removing folder %s from sync trash", path.c_str());
        } else {
            allGone = false;
        }
    }
    return allGone;
}

// Returns true only for a completed scan; when it returns false, the caller's dropped list is left
// untouched.
bool SyncTrashFolder::Scan(std::vector<DroppedFile>& dropped) {
    const char* archive = archivePath_.c_str();
    if (!shareContext_ || !shareContext_->bridge || !shareContext_->bridge->IsDirectory(archivePath_)) {
        LogPrintMasked(LOG_FILES, "Trash: scan for folder \"%s\" skipped, trash is missing", archive);
        return false;
    }
    if (!enabled_.load()) {
        LogPrintMasked(LOG_FILES, "Trash: scan for folder \"%s\" skipped, trash is disabled", archive);
        return false;
    }
    const int64_t ttl = TrashTtlDays();
    LogPrintMasked(LOG_FILES, "Trash: scan for folder \"%s\" started, max file age = %d days", archive,
                   static_cast<int>(ttl));
    {
        std::lock_guard lock(mutex_);
        if (scan_.owner.load() != nullptr || !scan_.found.empty())
            ReportAssertFailure(QS_ASSERT_SOURCE("fs/SyncTrashFolder"), __LINE__, kAssertCode);
        scan_.found.clear();
        scan_.dropped.clear();
        scan_.seenCount = 0;
        scan_.seenSize = 0;
        scan_.actualCount = 0;
        scan_.actualSize = 0;
        scan_.deletedFromDisk = 0;
        scan_.deletedFromCache = 0;
        // Set after the counters are cleared, since a non-null owner is what makes the scan
        // callbacks take effect.
        scan_.owner = this;
    }
    // The result is ignored, so the trash folder itself stays even when everything in it has
    // expired.
    WalkFolder(archivePath_, {});
    // An aborted walk must not reach Finish: records of folders not yet visited are still marked
    // unseen and would be dropped although their files exist.
    if (shuttingDown_.load()) {
        LogPrintMasked(LOG_FILES, "Trash: scan for folder \"%s\" aborted due to shutdown", archive);
        return false;
    }
    scan_.FlushFound();
    scan_.Finish();
    {
        std::lock_guard lock(mutex_);
        if (scan_.owner.load() == nullptr) ReportAssertFailure(QS_ASSERT_SOURCE("fs/SyncTrashFolder"), __LINE__, kAssertCode);
        scan_.owner = nullptr;
        dropped = std::move(scan_.dropped);
        scan_.dropped.clear();
    }
    // Later scans skip reading metadata streams unless the flag is set again. A skipped or aborted
    // scan returns earlier and leaves it as it was.
    readMetaOnScan_ = false;
    LogPrintMasked(LOG_FILES,
                   "Trash: scan for folder \"%s\" finished. Files: actual count = %u, actual size = %Lu. Deleted: from "
                   "disk = %u, from cache = %u.",
                   archive, scan_.actualCount.load(), scan_.actualSize.load(), scan_.deletedFromDisk.load(),
                   scan_.deletedFromCache.load());
    return true;
}
