#pragma once
// The disk jobs of a torrent. Each is built on the core thread with all it
// needs, runs its disk work on a disk worker of the folder's drive (the
// hashing job on a plain worker pool) and hands its result to a callback on
// the core thread. Every job holds a torrent reference and counts as a
// pending torrent job of the folder while it exists.
//
// Reads and writes cover whole 4096-byte pages of their aligned buffers;
// a write padded for an unbuffered handle is truncated back to its real
// end. A short transfer without a system error is reported as a changed
// file (ENOSPC for a write on a full disk), never as success. A deleted
// torrent's read and write jobs complete without disk work.
//
// Threads: constructors, Complete and destructors run on the core thread;
// Perform and FinishPerform on a worker, where a job touches the torrent
// only through its deleted flag, path, entry copy and FileStorage.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/ErrorInfo.h"
#include "fs/Worker.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "fs/SyncFileEntry.h"
#include "util/memory/ByteVector.h"

class BaseFileEntryError;
class BaseHash;
class BaseTorrentFile;
class DiskBuffer;
class FSBridgeImplBase;
class OppLock;
class TorrentFolder;
class SyncTorrentCreator;

// What one read or write did: its error and the bytes moved.
using IoStatus = IOResult;

class TorrentJob : public Worker::Job {
public:
    // The activities the kinds name.
    static constexpr int32_t kRecheckActivity = 4;
    static constexpr int32_t kHashingActivity = 6;
    static constexpr int32_t kReadActivity = 7;
    static constexpr int32_t kWriteActivity = 8;

    TorrentJob(BaseTorrentFile* torrent, uint64_t offset);
    // Gives the torrent reference and the folder's counts back.
    ~TorrentJob() override;

    std::type_index GetOrderType() const override { return typeid(TorrentJob); }
    // Torrent jobs before any other kind; one torrent's jobs together, in
    // ascending order key.
    bool ShouldRunBefore(const std::unique_ptr<Worker::Job>& other) const override;
    std::string GetActivityInfo() const override;
    virtual int64_t GetOrderKey() const = 0;

    BaseTorrentFile* GetTorrent() const { return torrent_; }
    uint64_t GetOffset() const { return offset_; }
    const ErrorInfo& GetError() const { return error_; }

protected:
    void SetOwnActivity(int32_t activity);
    // The path, or "path offset: n" with a non-zero n.
    std::string PathWithOffset(uint64_t end) const;
    bool TorrentDeleted() const;

    BaseTorrentFile* torrent_;
    uint64_t offset_;
    ErrorInfo error_;

private:
    std::shared_ptr<TorrentFolder> counted_;
};

// Reads one buffer (its rounded length) from the original or the partial file.
class ReadJob final : public TorrentJob {
public:
    using Callback = std::function<void(const ErrorInfo&, const DiskBuffer&)>;

    ReadJob(BaseTorrentFile* torrent, Callback callback, uint64_t offset, std::shared_ptr<DiskBuffer> buffer,
            int32_t fileType);

    bool Perform() override;
    bool FinishPerform() override;
    bool Complete() override;
    int32_t GetIOWeight() const override { return 4; }
    bool IsRepeatable() const override;
    std::string GetActivityInfo() const override;
    const char* GetName() override { return "ReadJob"; }
    int64_t GetOrderKey() const override { return static_cast<int64_t>(offset_); }

private:
    std::shared_ptr<DiskBuffer> buffer_;
    IoStatus io_;
    int32_t fileType_;
    Callback callback_;
};

// The two write jobs: both write to the partial file, on the torrent's
// write worker when it names one.
class TorrentWriteJob : public TorrentJob {
public:
    using Callback = std::function<void(const ErrorInfo&)>;

    TorrentWriteJob(BaseTorrentFile* torrent, Callback callback, uint64_t offset, std::shared_ptr<DiskBuffer> buffer);

    bool Perform() override;
    bool FinishPerform() override;
    bool Complete() override;
    int32_t GetIOWeight() const override { return 8; }
    int64_t GetPreferredWorker() const override { return preferredWorker_; }
    bool IsRepeatable() const override;
    std::string GetActivityInfo() const override;
    int64_t GetOrderKey() const override { return static_cast<int64_t>(offset_); }

protected:
    virtual void LogOpenFailure(const std::string& path) = 0;
    virtual void LogWriteFailure(const std::string& path) = 0;
    virtual void LogTruncateFailure(const std::string& path) = 0;
    // The piece the write belongs to, for the log lines.
    uint32_t PieceIndex() const;

    int64_t preferredWorker_;
    IoStatus io_;
    // Between the write and its finishing step.
    std::shared_ptr<SyncHandle> handle_;
    std::shared_ptr<DiskBuffer> buffer_;
    Callback callback_;
    // The write covered whole pages past the buffer's end.
    bool padded_ = false;
};

// A chunk or a range of chunks received from peers.
class WriteChunkJob final : public TorrentWriteJob {
public:
    using TorrentWriteJob::TorrentWriteJob;
    const char* GetName() override { return "WriteChunkJob"; }

private:
    void LogOpenFailure(const std::string& path) override;
    void LogWriteFailure(const std::string& path) override;
    void LogTruncateFailure(const std::string& path) override;
};

// A whole piece found elsewhere (a duplicate, a local copy, a rescan).
class WritePieceJob final : public TorrentWriteJob {
public:
    using TorrentWriteJob::TorrentWriteJob;
    const char* GetName() override { return "WritePieceJob"; }

private:
    void LogOpenFailure(const std::string& path) override;
    void LogWriteFailure(const std::string& path) override;
    void LogTruncateFailure(const std::string& path) override;
};

// Hashes [start, size) of a buffer; touches no disk and runs even for a
// deleted torrent.
class HashJob final : public TorrentJob {
public:
    using Callback = std::function<void(ByteVector&&, const ErrorInfo&, std::shared_ptr<DiskBuffer>)>;

    HashJob(BaseTorrentFile* torrent, std::unique_ptr<BaseHash> hash, uint64_t offset,
            std::shared_ptr<DiskBuffer> buffer, Callback callback);
    ~HashJob() override;

    bool Perform() override;
    bool Complete() override;
    int32_t GetIOWeight() const override { return 2; }
    std::string GetActivityInfo() const override;
    const char* GetName() override { return "HashJob"; }
    int64_t GetOrderKey() const override { return static_cast<int64_t>(offset_); }

private:
    std::unique_ptr<BaseHash> hash_;
    std::shared_ptr<DiskBuffer> buffer_;
    ByteVector digest_;
    Callback callback_;
};

// Checks before a download that the file is unchanged on disk and prepares
// its partial file; for a stream, that its holder is unchanged and a had
// stream is still where it is kept.
class InitialRecheckJob final : public TorrentJob {
public:
    struct Result {
        bool completed = false;
        bool suffixExists = false;
        bool fileExists = false;
        bool rejected = false;
        bool needsInfoUpdate = false;
        uint64_t suffixSize = 0;
        // A cloud upload an earlier run left, taken up with these parts'
        // byte ranges (offset, length) already stored.
        std::vector<std::pair<uint64_t, uint64_t>> keptRanges;
        ErrorInfo error;
        std::shared_ptr<BaseFileEntryError> entryError;
    };
    using Callback = std::function<void(Result&&)>;

    InitialRecheckJob(BaseTorrentFile* torrent, const SyncFileEntry& entry, const SyncFileEntry& holderEntry,
                      std::shared_ptr<TorrentFolder> filesController, Callback callback);

    bool Perform() override;
    bool Complete() override;
    int32_t GetIOWeight() const override { return 2; }
    std::string GetActivityInfo() const override;
    const char* GetName() override { return "InitialRecheckJob"; }
    int64_t GetOrderKey() const override { return 0; }

    // The least partial-file size the entry's had pieces need.
    uint64_t GetExpectedSuffixSize() const { return expectedSuffixSize_; }

private:
    bool CheckFileUnchanged();
    void CheckSuffix();
    // The entry is a stream held by the file of holderEntry.
    void CheckStream(const std::shared_ptr<FSBridgeImplBase>& bridge);
    // Refuses the download, the job's error as the reason.
    void Reject(int32_t code);

    SyncFileEntry entry_;
    SyncFileEntry holderEntry_;
    SyncFileInfo fileInfo_;
    uint64_t expectedSuffixSize_ = 0;
    std::shared_ptr<TorrentFolder> filesController_;
    Result result_;
    Callback callback_;
};

// Finishes the index fed while seeding (the creator holds the piece
// digests) into the metadata and file hash, then writes the hash into the
// file's metadata attributes when the folder keeps it there and it changed,
// else refreshes the file's information through an open handle.
class CompleteIndexingJob final : public TorrentJob {
public:
    using Callback = std::function<void(const SyncFileInfo&, const ErrorInfo&, ByteVector&&, ByteVector&&)>;

    CompleteIndexingJob(BaseTorrentFile* torrent, int32_t fileType, std::shared_ptr<SyncTorrentCreator> indexer,
                        Callback callback);

    bool Perform() override;
    bool Complete() override;
    int32_t GetIOWeight() const override { return 4; }
    bool IsRepeatable() const override;
    const char* GetName() override { return "CompleteIndexingJob"; }
    int64_t GetOrderKey() const override { return 0; }

private:
    std::shared_ptr<SyncTorrentCreator> indexer_;
    ByteVector metadata_;
    ByteVector fileHash_;
    SyncFileInfo fileInfo_;
    int32_t fileType_;
    Callback callback_;
};

// Reads a whole small file into one buffer for a direct transfer, and
// indexes it when asked. A file grown since is read up to its known size.
class ReadFileJob final : public TorrentJob {
public:
    using Callback = std::function<void(const ErrorInfo&, std::shared_ptr<DiskBuffer>, const SyncFileInfo&,
                                        ByteVector&&, ByteVector&&)>;

    ReadFileJob(BaseTorrentFile* torrent, bool createMetadata, ByteVector expectedHash, std::string path,
                uint64_t size, Callback callback);

    bool Perform() override;
    bool FinishPerform() override;
    bool Complete() override;
    int32_t GetIOWeight() const override { return 4; }
    bool IsRepeatable() const override { return async_; }
    std::string GetActivityInfo() const override { return path_; }
    const char* GetName() override { return "ReadFileJob"; }
    int64_t GetOrderKey() const override { return 0; }

private:
    std::shared_ptr<OppLock> lock_;
    std::shared_ptr<SyncHandle> handle_;
    IoStatus io_;
    std::shared_ptr<DiskBuffer> buffer_;
    ByteVector metadata_;
    ByteVector fileHash_;
    ByteVector expectedHash_;
    Callback callback_;
    std::string path_;
    uint64_t size_;
    SyncFileInfo fileInfo_;
    bool async_;
    bool createMetadata_;
};

// Two functions of a torrent: perform on a disk worker, completion on the
// core thread; either may be empty.
class TorrentAnonJob final : public TorrentJob {
public:
    TorrentAnonJob(BaseTorrentFile* torrent, std::function<void()> perform, std::function<void()> completion);

    bool Perform() override;
    bool Complete() override;
    const char* GetName() override { return "AnonJob"; }
    int64_t GetOrderKey() const override { return 0; }

private:
    std::function<void()> perform_;
    std::function<void()> completion_;
};
