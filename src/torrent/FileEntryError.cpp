#include "torrent/FileEntryError.h"

#include <cerrno>
#include <iterator>

#include "torrent/CoreTorrentRegistry.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr const char* kFileEntryErrorSource = QS_ASSERT_SOURCE("torrent/FileEntryError");

struct FileEntryErrorNameRow {
    int32_t code;
    const char* name;
};

constexpr FileEntryErrorNameRow kFileEntryErrorNames[] = {
    {FileEntryErrorCode::NoError, "ERROR_NO_ERROR"},
    {FileEntryErrorCode::ParentChanged, "ERROR_PARENT_CHANGED"},
    {FileEntryErrorCode::FileChanged, "ERROR_FILE_CHANGED"},
    {FileEntryErrorCode::ParentRemoved, "ERROR_PARENT_REMOVED"},
    {FileEntryErrorCode::FileRemoved, "ERROR_FILE_REMOVED"},
    {FileEntryErrorCode::BadFileHash, "ERROR_BAD_FILE_HASH"},
    {FileEntryErrorCode::FixSuffixFile, "ERROR_FIX_SUFFIX_FILE"},
    {FileEntryErrorCode::Recheck, "ERROR_RECHECK"},
    {FileEntryErrorCode::BadPieceHash, "ERROR_BAD_PIECE_HASH"},
    {FileEntryErrorCode::WriteToDisk, "ERROR_WRITE_TO_DISK"},
    {FileEntryErrorCode::SourceHasProblem, "ERROR_SOURCE_HAS_PROBLEM"},
    {FileEntryErrorCode::InactiveTimeout, "ERROR_INACTIVE_TIMEOUT"},
};

struct FileEntryErrorTexts {
    const char* singular;  // %w name, %w suffix
    const char* plural;    // %w name, %z further entries, %w suffix
};

// Unnamed codes and numbers outside the table share the plain download text.
FileEntryErrorTexts TextsOfFileEntryCode(int32_t code) {
    switch (code) {
        case FileEntryErrorCode::FixSuffixFile:
            return {"Cannot finish %w download: problem moving it to its location%w",
                    "Cannot finish %w download and %z more: problem moving it to its location%w"};
        case FileEntryErrorCode::Recheck:
            return {"Cannot check file blocks %w%w", "Cannot check file blocks %w and %z more%w"};
        case FileEntryErrorCode::BadPieceHash:
            return {"Bad pieces in %w%w", "Bad pieces in %w and %z more%w"};
        case FileEntryErrorCode::WriteToDisk:
            return {"Cannot write %w%w", "Cannot write %w and %z more%w"};
        case FileEntryErrorCode::SourceHasProblem:
            return {"The uploading Agent encountered problem on this file %w%w",
                    "The uploading Agent encountered problem on this file %w and %z more%w"};
        case FileEntryErrorCode::InactiveTimeout:
            return {"Transfer for file %w is aborted by timeout%w",
                    "Transfers for file %w and %z more are aborted by timeout%w"};
        default:
            return {"Cannot download %w%w", "Cannot download %w and %z more%w"};
    }
}

std::string FormatFileEntryText(int32_t code, std::string_view name, uint64_t count, const std::string& suffix) {
    if (name.empty()) return std::string();
    const FileEntryErrorTexts texts = TextsOfFileEntryCode(code);
    const StrFormatCountedText nameArg{name.data(), name.size()};
    const StrFormatCountedText suffixArg{suffix.data(), suffix.size()};
    if (count <= 1) return StrFormat(texts.singular, &nameArg, &suffixArg);
    return StrFormat(texts.plural, &nameArg, count - 1, &suffixArg);
}

using FileEntryErrorSet = std::set<ErrorInfo, decltype(&ErrorInfo::IsLess)>;

// ", error=x" for one error, ", errors=x\ny" for none or several; the
// empty short texts are left out.
std::string FileEntryErrorSuffix(const FileEntryErrorSet& errors) {
    if (errors.size() == 1) {
        const std::string text = errors.begin()->Format(false);
        return text.empty() ? std::string() : ", error=" + text;
    }
    std::string joined;
    for (const ErrorInfo& e : errors) {
        const std::string text = e.Format(false);
        if (text.empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += text;
    }
    return joined.empty() ? std::string() : ", errors=" + joined;
}

bool SameWeakEntry(const FileEntryWeakPtr& a, const FileEntryWeakPtr& b) { return !(a < b) && !(b < a); }

// The entry is still to be fetched: marked as tried, or missing on disk
// when there is no progress to compare, or it gained no pieces since.
bool EntryStillFails(const SyncFileEntry& entry, uint64_t recordedPieces, bool comparePieces) {
    if (entry.HasFlag(SyncFileEntry::triedToDownload)) return true;
    if (!comparePieces) return !entry.ExistsOnDisk(false);
    return !entry.IsFileWithContent() || entry.GetHavePieces() <= recordedPieces;
}

}  // namespace

const char* GetFileEntryErrorName(int32_t code) {
    for (const FileEntryErrorNameRow& row : kFileEntryErrorNames)
        if (row.code == code) return row.name;
    return "unknown";
}

int32_t ParseFileEntryErrorName(std::string_view name) {
    for (const FileEntryErrorNameRow& row : kFileEntryErrorNames)
        if (name == row.name) return row.code;
    return -1;
}

std::string FormatFileEntryMessage(int32_t code, std::string_view name, uint64_t count, const ErrorInfo& error) {
    FileEntryErrorSet errors(&ErrorInfo::IsLess);
    errors.insert(error);
    return FormatFileEntryText(code, name, count, FileEntryErrorSuffix(errors));
}

// ---- BaseFileEntryError

BaseFileEntryError::BaseFileEntryError(int32_t code, const ErrorInfo& info) : info_(info), code_(code) {}

bool BaseFileEntryError::IsEqual(const std::shared_ptr<BaseFileEntryError>& other) const {
    return other && other->code_ == code_;
}

bool BaseFileEntryError::Contains(const std::shared_ptr<BaseFileEntryError>& other) const {
    return other && other->code_ == code_;
}

void BaseFileEntryError::SetEntry(SyncFileEntry* entry, const ErrorInfo& info) {
    if (entry == nullptr) {
        ReportAssertFailure(kFileEntryErrorSource, __LINE__, kAssertCode);
        return;
    }
    entry_.Reset(entry);
    path_ = entry->GetFullPath();
    pieces_ = PiecesOf(*entry);
    if (info.HasError()) info_ = info;
}

bool BaseFileEntryError::HasEntry(const SyncFileEntry* entry) const {
    return entry != nullptr && entry_.Get() == entry;
}

ErrorInfo BaseFileEntryError::GetErrorInfo(const SyncFileEntry* entry) const {
    return BaseFileEntryError::HasEntry(entry) ? info_ : ErrorInfo();
}

int BaseFileEntryError::Merge(const std::shared_ptr<BaseFileEntryError>&) { return 0; }

SYNC_ERROR BaseFileEntryError::GetErrorCode() const {
    switch (code_) {
        case FileEntryErrorCode::BadFileHash:
        case FileEntryErrorCode::BadPieceHash:
            return SE_RECHECK_SUFFIX_FILE;
        case FileEntryErrorCode::FixSuffixFile:
            return SE_POST_DOWNLOAD_ERROR;
        case FileEntryErrorCode::Recheck:
            return SE_RECHECK_FILE;
        case FileEntryErrorCode::WriteToDisk:
            return SE_WRITE_FILE;
        default:
            return SE_FILE_ENTRY;
    }
}

void BaseFileEntryError::ClearEntry() {
    entry_ = FileEntryWeakPtr();
    path_.clear();
    pieces_ = 0;
    info_ = ErrorInfo();
}

// ---- FileEntryError

FileEntryError::FileEntryError(int32_t code, const ErrorInfo& info) : BaseFileEntryError(code, info) {
    // Code 16 belongs to TimeoutTorrentError.
    if (code == FileEntryErrorCode::InactiveTimeout) ReportAssertFailure(kFileEntryErrorSource, __LINE__, kAssertCode);
}

FileEntryError::FileEntryError(const ErrorInfo& info) : FileEntryError(FileEntryErrorCode::NoError, info) {}

bool FileEntryError::IsEqual(const std::shared_ptr<BaseFileEntryError>& other) const {
    const auto* o = dynamic_cast<const FileEntryError*>(other.get());
    if (o == nullptr || o->code_ != code_ || o->entries_.size() != entries_.size()) return false;
    for (auto a = entries_.begin(), b = o->entries_.begin(); a != entries_.end(); ++a, ++b)
        if (!SameWeakEntry(a->first, b->first)) return false;
    return true;
}

bool FileEntryError::Contains(const std::shared_ptr<BaseFileEntryError>& other) const {
    const auto* o = dynamic_cast<const FileEntryError*>(other.get());
    if (o == nullptr || o->code_ != code_) return false;
    for (const auto& [key, record] : o->entries_)
        if (entries_.count(key) == 0) return false;
    return true;
}

bool FileEntryError::Revalidate() {
    const bool comparePieces = code_ != FileEntryErrorCode::NoError;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const SyncFileEntry* entry = it->first.Get();
        const Record& record = it->second;
        const bool keep = entry != nullptr && entry->IsCreated(true) &&
                          EntryStillFails(*entry, record.pieces, comparePieces && record.pieces != 0) &&
                          record.info.HasError();
        it = keep ? std::next(it) : entries_.erase(it);
    }
    if (entries_.empty()) return false;
    if (entries_.count(entry_) == 0) {
        // The main entry recovered: the text names the next one that fails.
        const auto first = entries_.begin();
        const ErrorInfo info = first->second.info;
        SetEntry(first->first.Get(), info);
    }
    return true;
}

FileEntryErrorSet FileEntryError::CollectErrors() const {
    FileEntryErrorSet errors(&ErrorInfo::IsLess);
    for (const auto& [key, record] : entries_) errors.insert(record.info);
    return errors;
}

std::string FileEntryError::GetMessage() const {
    return FormatFileEntryText(code_, path_, GetCount(), FileEntryErrorSuffix(CollectErrors()));
}

void FileEntryError::SetEntry(SyncFileEntry* entry, const ErrorInfo& info) {
    if (entry == nullptr) {
        ReportAssertFailure(kFileEntryErrorSource, __LINE__, kAssertCode);
        return;
    }
    BaseFileEntryError::SetEntry(entry, info);
    entries_[FileEntryWeakPtr(entry)] = Record{PiecesOf(*entry), info};
}

bool FileEntryError::HasEntry(const SyncFileEntry* entry) const {
    if (entry == nullptr) return false;
    const auto it = entries_.find(FileEntryWeakPtr(const_cast<SyncFileEntry*>(entry)));
    return it != entries_.end() && it->first.Get() == entry;
}

ErrorInfo FileEntryError::GetErrorInfo(const SyncFileEntry* entry) const {
    if (entry == nullptr) return ErrorInfo();
    if (entry_.Get() == entry && info_.HasError()) return info_;
    const auto it = entries_.find(FileEntryWeakPtr(const_cast<SyncFileEntry*>(entry)));
    if (it != entries_.end() && it->first.Get() == entry) return it->second.info;
    return ErrorInfo();
}

int FileEntryError::Merge(const std::shared_ptr<BaseFileEntryError>& other) {
    const auto* o = dynamic_cast<const FileEntryError*>(other.get());
    if (o == nullptr || o->code_ != code_) return 0;
    if (o == this) return 1;
    for (const auto& [key, record] : o->entries_)
        if (!AddEntry(key, record.info)) break;
    return 1;
}

bool FileEntryError::IsIgnorable() const {
    return code_ == FileEntryErrorCode::Ignorable || info_.code == SE_SHUTTING_DOWN;
}

bool FileEntryError::AddEntry(const FileEntryWeakPtr& entry, const ErrorInfo& info) {
    const SyncFileEntry* resolved = entry.Get();
    if (resolved == nullptr) return true;
    auto it = entries_.find(entry);
    if (it == entries_.end()) {
        if (IsOverLimit(entries_.size())) return false;
        it = entries_.emplace(entry, Record()).first;
    }
    it->second = Record{PiecesOf(*resolved), info};
    return true;
}

void FileEntryError::RemoveEntry(const FileEntryWeakPtr& entry) {
    if (entries_.erase(entry) == 0 || !SameWeakEntry(entry, entry_)) return;
    // The text moves on to the first remaining entry that still resolves.
    for (const auto& [key, record] : entries_) {
        if (SyncFileEntry* next = key.Get()) {
            const ErrorInfo info = record.info;
            SetEntry(next, info);
            return;
        }
    }
    ClearEntry();
}

// ---- SourceFileEntryError

SourceFileEntryError::SourceFileEntryError() : FileEntryError(FileEntryErrorCode::SourceHasProblem, ErrorInfo()) {}

ErrorInfo SourceFileEntryError::SourceError() { return ErrorInfo(int32_t{EACCES}); }

FileEntryErrorSet SourceFileEntryError::CollectErrors() const {
    FileEntryErrorSet errors(&ErrorInfo::IsLess);
    errors.insert(ErrorInfo());
    return errors;
}

void SourceFileEntryError::SetEntry(SyncFileEntry* entry, const ErrorInfo&) {
    FileEntryError::SetEntry(entry, SourceError());
}

// ---- TimeoutTorrentError

TimeoutTorrentError::TimeoutTorrentError() : BaseFileEntryError(FileEntryErrorCode::InactiveTimeout, ErrorInfo()) {}

bool TimeoutTorrentError::IsEqual(const std::shared_ptr<BaseFileEntryError>& other) const {
    const auto* o = dynamic_cast<const TimeoutTorrentError*>(other.get());
    if (o == nullptr || o->code_ != code_ || o->entries_.size() != entries_.size()) return false;
    for (auto a = entries_.begin(), b = o->entries_.begin(); a != entries_.end(); ++a, ++b)
        if (!SameWeakEntry(*a, *b)) return false;
    return true;
}

bool TimeoutTorrentError::Contains(const std::shared_ptr<BaseFileEntryError>& other) const {
    const auto* o = dynamic_cast<const TimeoutTorrentError*>(other.get());
    if (o == nullptr || o->code_ != code_) return false;
    for (const FileEntryWeakPtr& e : o->entries_)
        if (entries_.count(e) == 0) return false;
    return true;
}

bool TimeoutTorrentError::Revalidate() {
    const CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core();
    const auto stillFails = [&](const SyncFileEntry* entry) {
        if (entry == nullptr || !entry->IsCreated(true)) return false;
        if (!entry->HasFlag(SyncFileEntry::triedToDownload) && entry->ExistsOnDisk(false)) return false;
        // A download that runs again ends the timeout.
        const Torrent* torrent = torrents != nullptr ? torrents->FindTorrentForFile(entry) : nullptr;
        return torrent == nullptr || torrent->GetState() == 0 || !torrent->IsActive();
    };
    std::erase_if(entries_, [&](const FileEntryWeakPtr& e) { return !stillFails(e.Get()); });
    if (entries_.empty()) return false;
    if (entries_.count(entry_) == 0) SetEntry(entries_.begin()->Get(), ErrorInfo());
    return true;
}

std::string TimeoutTorrentError::GetMessage() const {
    return FormatFileEntryText(code_, path_, GetCount(), std::string());
}

void TimeoutTorrentError::SetEntry(SyncFileEntry* entry, const ErrorInfo&) {
    if (entry == nullptr) {
        ReportAssertFailure(kFileEntryErrorSource, __LINE__, kAssertCode);
        return;
    }
    BaseFileEntryError::SetEntry(entry, ErrorInfo());
    entries_.insert(FileEntryWeakPtr(entry));
}

bool TimeoutTorrentError::HasEntry(const SyncFileEntry* entry) const {
    if (entry == nullptr) return false;
    const auto it = entries_.find(FileEntryWeakPtr(const_cast<SyncFileEntry*>(entry)));
    return it != entries_.end() && it->Get() == entry;
}

int TimeoutTorrentError::Merge(const std::shared_ptr<BaseFileEntryError>& other) {
    const auto* o = dynamic_cast<const TimeoutTorrentError*>(other.get());
    if (o == nullptr || o->code_ != code_) return 0;
    if (o == this) return 1;
    for (const FileEntryWeakPtr& e : o->entries_) {
        if (IsOverLimit(entries_.size())) break;
        entries_.insert(e);
    }
    return 1;
}

bool TimeoutTorrentError::AddEntry(const FileEntryWeakPtr& entry) {
    if (IsOverLimit(entries_.size())) return false;
    entries_.insert(entry);
    return true;
}
