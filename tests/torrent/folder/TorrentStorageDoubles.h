#pragma once
// A torrent that keeps its file through a FileStorage, over a local folder
// whose file handles fail on request: writes (with an error, or short with
// none), truncation, flushing, reads cut short, the start of a
// multipart upload and metadata-attribute writes. A failing call changes nothing on disk. The handles
// record the lengths they were asked to write, the sizes they were
// truncated to, each upload start and each version an upload was told it
// holds, and answer whether an upload is pending as told. The folder's renames and exchanges, and the handles'
// reads, can be held at their start; a handle's close can be watched.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/util/osfile/PosixHandle.h"
#include "torrent/FileStorage.h"
#include "torrent/folder/TorrentTestSupport.h"

namespace torrent_storage_doubles {

struct Faults {
    bool failWrite = false;
    bool shortWrite = false;
    bool failTruncate = false;
    bool failFlush = false;
    bool shortRead = false;
    bool failUpload = false;
    // Every handle opens unbuffered whatever the caller asks.
    bool unbuffered = false;
    // Storage capabilities that call for a multipart upload.
    bool uploads = false;
    // What the handles answer when asked whether an upload is pending.
    bool pendingUpload = false;
    // The storage keeps metadata attributes; a failing write reports this.
    bool fsMeta = false;
    ErrorInfo failFSMeta;
    // Runs on the calling thread as the bridge is asked to rename or to
    // exchange from with another path, before it does. Set while the folder
    // is idle.
    std::function<void(const std::string& from)> beforeMove;
    // Run on the calling thread with the handle's path: as a handle is
    // asked to read, before it does, and once it has closed. Set while the
    // folder is idle.
    std::function<void(const std::string& path)> beforeRead;
    std::function<void(const std::string& path)> afterClose;

    std::mutex mutex;
    std::vector<uint32_t> writeLengths;
    std::vector<uint64_t> truncatedTo;
    int opens = 0;
    int fsMetaWrites = 0;
    // The resume flag of each upload start, and the file hash it named.
    std::vector<bool> uploadStarts;
    std::vector<std::string> uploadHashes;
    // "hash|stamp" of each version a pending upload was told it holds.
    std::vector<std::string> uploadVersions;
};

// Clears the read and close hooks when it goes, whatever way the test ends,
// before what they touch goes.
struct ReadHooksUnset {
    Faults& faults;
    ~ReadHooksUnset() {
        faults.beforeRead = nullptr;
        faults.afterClose = nullptr;
    }
};

class FaultHandle final : public FileHandle {
public:
    FaultHandle(std::string path, Faults* faults) : FileHandle(std::move(path)), faults_(faults) {}

    bool Open(OpenMode mode, bool noCache, int extraFlags, int reserved, bool executable) override {
        {
            std::lock_guard<std::mutex> lock(faults_->mutex);
            ++faults_->opens;
        }
        return FileHandle::Open(mode, noCache || faults_->unbuffered, extraFlags, reserved, executable);
    }
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out) override {
        {
            std::lock_guard<std::mutex> lock(faults_->mutex);
            faults_->writeLengths.push_back(count);
        }
        if (faults_->failWrite || faults_->shortWrite) {
            if (out) *out = IOResult();
            if (faults_->failWrite) SetError(EIO, out);
            return 0;
        }
        return FileHandle::WriteAt(buffer, count, offset, out);
    }
    uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out) override {
        if (faults_->beforeRead) faults_->beforeRead(GetPath());
        const uint32_t n = FileHandle::ReadAt(buffer, count, offset, out);
        if (!faults_->shortRead || n == 0) return n;
        if (out) out->count = n - 1;
        return n - 1;
    }
    void Close() override {
        FileHandle::Close();
        if (faults_->afterClose) faults_->afterClose(GetPath());
    }
    bool Truncate(uint64_t size, ErrorInfo* out) override {
        if (faults_->failTruncate) {
            SetError(EIO, out);
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(faults_->mutex);
            faults_->truncatedTo.push_back(size);
        }
        return FileHandle::Truncate(size, out);
    }
    bool Flush(ErrorInfo* out) override {
        if (faults_->failFlush) {
            SetError(EIO, out);
            return false;
        }
        return FileHandle::Flush(out);
    }
    bool BeginUpload(uint64_t, const UploadPartParams* params, bool continueUpload, ErrorInfo* out) override {
        {
            std::lock_guard<std::mutex> lock(faults_->mutex);
            faults_->uploadStarts.push_back(continueUpload);
            faults_->uploadHashes.push_back(params != nullptr ? params->fileHash : "(none)");
        }
        if (!faults_->failUpload) return true;
        if (out) out->code = SE_FS_FILE_CHANGED;
        return false;
    }

    bool HasPendingUpload() override { return faults_->pendingUpload; }
    bool RecordUploadVersion(const UploadPartParams& version) override {
        if (!faults_->pendingUpload) return false;
        std::lock_guard<std::mutex> lock(faults_->mutex);
        faults_->uploadVersions.push_back(version.fileHash + "|" + version.versionStamp);
        return true;
    }

    WriteFSMetaResult WriteFSMeta(const FSMeta&, uint64_t, uint64_t, ErrorInfo* out) override {
        {
            std::lock_guard<std::mutex> lock(faults_->mutex);
            ++faults_->fsMetaWrites;
        }
        WriteFSMetaResult result;
        if (faults_->failFSMeta.HasError()) {
            if (out) *out = faults_->failFSMeta;
            return result;
        }
        result.success = true;
        return result;
    }

private:
    Faults* faults_;
};

class FaultBridge final : public FSBridgeImpl {
public:
    FaultBridge(const std::string& root, Faults* faults) : FSBridgeImpl(root, FSBridgeParams()), faults_(faults) {}
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override {
        if (type != FT_FILE) return FSBridgeImpl::OpenHandle(path, type);
        return std::make_shared<FaultHandle>(path, faults_);
    }
    bool NoPartialFiles() const override { return faults_->uploads; }
    bool RequiresSequentialUpload() const override { return faults_->uploads; }
    bool SupportsFSMeta() const override { return faults_->fsMeta; }
    bool Rename(const std::string& from, const std::string& to, ErrorInfo* error) const override {
        if (faults_->beforeMove) faults_->beforeMove(from);
        return FSBridgeImpl::Rename(from, to, error);
    }
    bool Exchange(const std::string& a, const std::string& b, ErrorInfo* error) const override {
        if (faults_->beforeMove) faults_->beforeMove(a);
        return FSBridgeImpl::Exchange(a, b, error);
    }

private:
    Faults* faults_;
};

class StorageTorrent final : public torrent_test_support::TestTorrent {
public:
    using TestTorrent::TestTorrent;
    FileStorage* GetFileStorage() override { return storage.get(); }
    uint64_t GetHaveCount() const override { return have; }
    // Every user of the torrent uses its storage.
    void AddRef() override {
        TestTorrent::AddRef();
        storage->AddRef();
    }
    void Release() override {
        TestTorrent::Release();
        storage->Release();
    }

    std::unique_ptr<FileStorage> storage;
    uint64_t have = 0;
};

// A folder on the fault bridge; its torrents own a storage set up as a
// downloading torrent's is.
struct StorageFolder {
    torrent_test_support::TorrentFolder folder;
    Faults faults;

    StorageFolder() {
        folder.f.ctx->bridge = std::make_shared<FaultBridge>(folder.f.dir.path(), &faults);
        folder.f.ctx->pieces = std::make_shared<PiecesStorage>();
    }
    std::string Path(const std::string& relative) const { return folder.f.dir.path() + "/" + relative; }
    std::unique_ptr<StorageTorrent> Torrent(SyncFileEntry* entry, uint64_t pieceSize) {
        auto t = std::make_unique<StorageTorrent>(BaseTorrentFile::kTorrentFile, folder.f.settings);
        t->Init(entry, folder.f.fc, nullptr);
        t->storage = std::make_unique<FileStorage>(t.get());
        t->storage->Init(t->GetEntryCopy());
        t->storage->SetPieceInfo(entry->GetTotalPieces(), pieceSize);
        return t;
    }
};

}  // namespace torrent_storage_doubles
