#pragma once
// Adds one path on disk (a file or a folder, anywhere on disk) under a path
// of the folder's tree, one folder level at a time: it checks whether the
// tree has an entry there and whether that entry changed on disk, and
// queues a new-entry job for each new item and a folder scan for each known
// sub-folder. A folder is listed in passes bounded by time and by the room
// in the controller's queues, each pass handing its listing on to the next
// job of the chain.
//
// Threads: constructed, GetNextState, Complete and destroyed on the core
// thread with the core lock held; Perform on one disk worker at a time,
// touching only the job's own data, the bridge it was given, the ignore
// list (which locks itself) and the core's clocks.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/ScanContext.h"
#include "errors/ErrorInfo.h"
#include "fs/util/FileInfo.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"

class FSBridgeImplBase;
class SyncIgnoreList;

class AddFileWithAbsolutePathFlatJob final : public IndexingJob {
public:
    // Items a pass lists at most, less the jobs waiting in the next class.
    static constexpr int64_t kPassItems = 10000;
    static constexpr int64_t kMinPassItems = 10;

    // An item the job leaves out, with the reason told to the listener.
    struct Skipped {
        std::string path;
        std::string reason;
    };

    // lookUp: the job looks the path itself up first (queue kind 1).
    AddFileWithAbsolutePathFlatJob(SyncFilesController* fc, const std::string& diskPath,
                                   const PathVectorT<std::string>& treePath, const std::string& rootPath,
                                   const ScanContext& scan, bool skipInaccessible, bool lookUp);
    // The entry's own path, looked up first; no root path.
    AddFileWithAbsolutePathFlatJob(SyncFilesController* fc, SyncFileEntry* entry, bool skipInaccessible,
                                   int32_t queueKind, const ScanContext& scan);
    // The next pass: takes over the listing of previous.
    AddFileWithAbsolutePathFlatJob(SyncFilesController* fc, AddFileWithAbsolutePathFlatJob& previous);
    ~AddFileWithAbsolutePathFlatJob() override;

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;
    const char* GetName() override { return "AddFileWithAbsolutePathFlatJob"; }
    std::string GetActivityInfo() const override { return diskPath_; }

    int32_t GetQueueKind() const { return queueKind_; }
    const PathVectorT<std::string>& GetTreePath() const { return treePath_; }
    uint32_t GetPassLimit() const { return passLimit_; }

private:
    enum class Check { kNew, kChanged, kUnchanged };
    // Whether the child of parent at treePath is new, changed on disk or
    // unchanged; *child is the entry found.
    Check CheckEntry(SyncFilesController* fc, SyncFileEntry* parent, const std::string& name,
                     const SyncFileInfo& info, SyncFileEntry** child);
    // The tree entry at path, null when a component is missing.
    static SyncFileEntry* Walk(SyncFilesController* fc, const PathVectorT<std::string>& path, size_t components);
    void LookUpItem();
    void ListPass(SyncFilesController* fc);
    void AddSkipped(const std::string& path, const char* reason, const ErrorInfo& error);
    void QueueNewEntry(SyncFilesController* fc, const SyncFileInfo& info, const PathVectorT<std::string>& treePath,
                       const ScanContext& scan, bool keepDiskName);
    void QueueContinuation(SyncFilesController* fc);
    bool Drain(SyncFilesController* fc, std::deque<SyncFileInfo>& items, SyncFileEntry* parent);

    PathVectorT<std::string> treePath_;
    std::string rootPath_;
    std::string diskPath_;
    std::shared_ptr<SyncFileInfo> info_;
    std::deque<SyncFileInfo> files_;
    std::deque<SyncFileInfo> folders_;
    std::deque<Skipped> skipped_;
    ErrorInfo error_;
    SyncDirectoryEnum enumerator_;
    int64_t timeBudget_ = 3;
    uint32_t passLimit_ = static_cast<uint32_t>(kPassItems);
    bool done_ = false;
    bool skipInaccessible_ = false;
    bool firstPass_ = true;
    int32_t queueKind_ = 1;
    ScanContext scan_;
    // Fixed on the core thread for the disk pass.
    std::shared_ptr<FSBridgeImplBase> bridge_;
    const SyncIgnoreList* ignoreList_ = nullptr;
    char delimiter_ = '/';
    bool followsSymlinks_ = false;
    // The tree has an entry at the tree path (the root for an empty one).
    bool hasExisting_ = false;
    ByteVector logName_;
};
