#pragma once
// A folder's identity files as one object: the shared "ID" record and this
// agent's record, when their files are examined, the drive test, and the
// folder's identity state (error scope 6).
//
// Threads: the core thread (creation, loading, saving) and worker threads
// (checks, drive test). Each record serialises its own file I/O; stateLock_
// guards the reported state and is never held during record I/O. lastCheck_
// is atomic: of concurrent non-forced checks at most one per interval runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/status/ErrorReporter.h"

class BencodeWriter;
class BencodedDict;
class ByteVector;
class ErrorHandler;
class FSBridgeImplBase;
class MutexFileRecord;
class TransferSettings;
struct PeerID;
class SyncFilesController;

class SyncMutexFile : public ErrorReporter<ErrorScope{6}> {
public:
    SyncMutexFile(std::shared_ptr<TransferSettings> settings, std::string folderPath, const std::string& serviceDir,
                  std::shared_ptr<FSBridgeImplBase> bridge, const ByteVector& shareId, uint64_t instanceValue,
                  bool overwrite, std::weak_ptr<ErrorHandler> handler, std::string suffix,
                  std::optional<uint64_t> clusterVersion, bool initialCheck, bool unbuffered);
    // From the stored form (or its older one); ends with a forced check that
    // may not create the shared file.
    SyncMutexFile(std::shared_ptr<TransferSettings> settings, std::string folderPath, const std::string& serviceDir,
                  std::shared_ptr<FSBridgeImplBase> bridge, const ByteVector& shareId, const BencodedDict& stored,
                  const std::string& defaultSuffix, std::weak_ptr<ErrorHandler> handler, bool unbuffered);
    ~SyncMutexFile() override;

    // ".%04X" of the peer id's last two bytes, big-endian.
    static std::string MakeSuffix(const PeerID& peer);

    // True when the state is 0 afterwards.
    bool Check(uint64_t clusterVersion, bool force, bool mayCreateShared);
    // The folder's own check: the cluster version from its share context;
    // the shared file may be made unless the folder follows a leader.
    bool Check(const SyncFilesController& fc, bool force);
    SYNC_ERROR GetState() const;
    // A non-zero code sets the state only while it is 0; 0 clears it.
    void ReportState(SYNC_ERROR code, std::string_view message);
    // True when the drive accepted a write and read it back, or the test does
    // not apply.
    bool CheckDrive();
    void RemoveFiles();
    // The shared record checked alone, never written: the share a folder
    // found at a new place belongs to. 0 when it matches or the files are off.
    SYNC_ERROR VerifySharedRecord();
    void Serialize(BencodeWriter& writer) const;

    bool IsEnabled() const { return enabled_; }
    const std::string& GetSuffix() const { return suffix_; }
    const MutexFileRecord* GetSharedRecord() const { return shared_.get(); }
    const MutexFileRecord* GetAgentRecord() const { return agent_.get(); }

private:
    bool ComputeEnabled() const;
    bool CheckStorageAccess();
    bool CheckFolderExists();
    void Report(SYNC_ERROR code, std::string_view message, bool force);

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    std::string folderPath_;
    std::string suffix_;
    bool enabled_ = false;
    std::unique_ptr<MutexFileRecord> shared_;
    std::unique_ptr<MutexFileRecord> agent_;
    std::atomic<int64_t> lastCheck_{0};
    mutable std::mutex stateLock_;
    SYNC_ERROR state_ = 0;
};
