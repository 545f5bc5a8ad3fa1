#pragma once
// Why files of a folder failed to download: one object per kind of failure
// (one code), covering every entry that failed that way with the detail met
// for each. The torrent engine creates them, the transfer logs them and keeps
// one SourceFileEntryError per folder, and the folder state shows them
// wrapped in a scope-8 transfer error.
//
// Threads: created, changed and read on the core thread only; no lock of
// their own. Shared pointers carry them to the transfer, its listeners and
// the folder state. Entries are held by weak pointers, so an entry that
// changed or went away simply stops resolving and is dropped at the next
// Revalidate.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "errors/ErrorInfo.h"
#include "fs/SyncFileEntry.h"

// Codes of file entry errors. 10 and 12 to 15 have no name.
struct FileEntryErrorCode {
    enum : int32_t {
        NoError = 0,
        ParentChanged = 1,
        FileChanged = 2,
        ParentRemoved = 3,
        FileRemoved = 4,
        BadFileHash = 5,
        FixSuffixFile = 6,
        Recheck = 7,
        BadPieceHash = 8,
        WriteToDisk = 9,
        Ignorable = 10,  // unnamed; an error of this code is never shown
        SourceHasProblem = 11,
        InactiveTimeout = 16,
    };
};

// "ERROR_..." for a named code; "unknown" for any other number.
const char* GetFileEntryErrorName(int32_t code);
// The code whose name is exactly the text (case counts); -1 for no name.
int32_t ParseFileEntryErrorName(std::string_view name);
// The user text of a code for a name and a count, with the suffix of one
// error. A number outside 0-16 gets the text of the unnamed codes.
std::string FormatFileEntryMessage(int32_t code, std::string_view name, uint64_t count, const ErrorInfo& error);

class BaseFileEntryError {
public:
    static constexpr uint64_t kDefaultLimit = 100;

    BaseFileEntryError(int32_t code, const ErrorInfo& info);
    virtual ~BaseFileEntryError() = default;

    // The same kind of failure (and, for the kinds with entries, the same entries).
    virtual bool IsEqual(const std::shared_ptr<BaseFileEntryError>& other) const;
    // Every entry of other is covered here too.
    virtual bool Contains(const std::shared_ptr<BaseFileEntryError>& other) const;
    // Drops the entries that no longer fail; true while some still do.
    virtual bool Revalidate() = 0;
    // The user text; empty while there is no main entry.
    virtual std::string GetMessage() const = 0;
    // Makes entry the main entry (the one the text names). Null is refused.
    virtual void SetEntry(SyncFileEntry* entry, const ErrorInfo& info);
    virtual bool HasEntry(const SyncFileEntry* entry) const;
    // The detail met for entry; an empty value when there is none.
    virtual ErrorInfo GetErrorInfo(const SyncFileEntry* entry) const;
    // Takes other's entries: 0 when other is another failure, else 1.
    virtual int Merge(const std::shared_ptr<BaseFileEntryError>& other);
    virtual SYNC_ERROR GetErrorCode() const;
    virtual bool IsIgnorable() const { return false; }
    virtual uint64_t GetCount() const { return 1; }
    virtual bool IsOverLimit(uint64_t count) const { return limit != 0 && count >= limit; }

    int32_t GetCode() const { return code_; }
    const FileEntryWeakPtr& GetEntry() const { return entry_; }
    const std::string& GetPath() const { return path_; }
    uint64_t GetPieces() const { return pieces_; }
    const ErrorInfo& GetInfo() const { return info_; }

    // Most entries the object takes; 0: no limit. The folder error that
    // wraps it sets it together with its own.
    uint64_t limit = kDefaultLimit;

protected:
    // The have-pieces count an entry is recorded with.
    static uint64_t PiecesOf(const SyncFileEntry& entry) { return entry.GetHavePieces(); }
    // Back to no main entry.
    void ClearEntry();

    FileEntryWeakPtr entry_;
    std::string path_;
    uint64_t pieces_ = 0;
    ErrorInfo info_;
    int32_t code_;
};

class FileEntryError : public BaseFileEntryError {
public:
    struct Record {
        uint64_t pieces = 0;
        ErrorInfo info;
    };
    using Records = std::map<FileEntryWeakPtr, Record>;

    FileEntryError(int32_t code, const ErrorInfo& info);
    explicit FileEntryError(const ErrorInfo& info);

    bool IsEqual(const std::shared_ptr<BaseFileEntryError>& other) const override;
    bool Contains(const std::shared_ptr<BaseFileEntryError>& other) const override;
    bool Revalidate() override;
    std::string GetMessage() const override;
    void SetEntry(SyncFileEntry* entry, const ErrorInfo& info) override;
    bool HasEntry(const SyncFileEntry* entry) const override;
    ErrorInfo GetErrorInfo(const SyncFileEntry* entry) const override;
    int Merge(const std::shared_ptr<BaseFileEntryError>& other) override;
    bool IsIgnorable() const override;
    uint64_t GetCount() const override { return entries_.size(); }

    // False when the error is full and the entry is new; a weak pointer that
    // no longer resolves is skipped (true).
    bool AddEntry(const FileEntryWeakPtr& entry, const ErrorInfo& info);
    void RemoveEntry(const FileEntryWeakPtr& entry);
    const Records& GetEntries() const { return entries_; }

protected:
    // The errors the text lists, one per distinct value.
    virtual std::set<ErrorInfo, decltype(&ErrorInfo::IsLess)> CollectErrors() const;

    Records entries_;
};

// Files the uploading agent reported trouble with; one per folder.
class SourceFileEntryError : public FileEntryError {
public:
    static constexpr uint64_t kEntryBound = 10000;

    SourceFileEntryError();

    void SetEntry(SyncFileEntry* entry, const ErrorInfo& info) override;
    ErrorInfo GetErrorInfo(const SyncFileEntry*) const override { return ErrorInfo(); }
    bool IsIgnorable() const override { return true; }
    bool IsOverLimit(uint64_t count) const override { return count >= kEntryBound; }

    // The detail every entry of this error carries.
    static ErrorInfo SourceError();

protected:
    // The text shows no error of its own.
    std::set<ErrorInfo, decltype(&ErrorInfo::IsLess)> CollectErrors() const override;
};

// Downloads that stood still too long.
class TimeoutTorrentError : public BaseFileEntryError {
public:
    TimeoutTorrentError();

    bool IsEqual(const std::shared_ptr<BaseFileEntryError>& other) const override;
    bool Contains(const std::shared_ptr<BaseFileEntryError>& other) const override;
    bool Revalidate() override;
    std::string GetMessage() const override;
    void SetEntry(SyncFileEntry* entry, const ErrorInfo& info) override;
    bool HasEntry(const SyncFileEntry* entry) const override;
    int Merge(const std::shared_ptr<BaseFileEntryError>& other) override;
    SYNC_ERROR GetErrorCode() const override { return SE_INACTIVE_TORRENT_TIMEOUT; }
    uint64_t GetCount() const override { return entries_.size(); }

    // False when the error is full.
    bool AddEntry(const FileEntryWeakPtr& entry);
    const std::set<FileEntryWeakPtr>& GetEntries() const { return entries_; }

private:
    std::set<FileEntryWeakPtr> entries_;
};
