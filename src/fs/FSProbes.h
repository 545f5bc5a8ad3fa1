#pragma once
// What a folder's storage can do, measured once in the folder itself with a
// probe file and kept in the folder's saved state under "fs_probes": a set
// result is never measured again, a missing one at the next initialisation.
//
// Threads: Load and Save run on the core thread; TakeProbes on the folder's
// disk thread before the folder syncs; readers read results that were
// written once, without a lock. The aio probe's completion runs on an I/O
// thread and touches only its flag and pipe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "util/memory/ByteVector.h"

class BencodeWriter;
class BencodedDict;
class FSBridgeImplBase;
class TransferSettings;

class ProbeAsyncIO;

class FSProbesController {
public:
    // A boolean result with its set flag.
    struct Flag {
        bool value = false;
        bool set = false;
        void Set(bool v) {
            value = v;
            set = true;
        }
        bool Or(bool unset) const { return set ? value : unset; }
    };

    // How long the aio probe waits for a completion before it cancels: the
    // folder's start-up waits on the same disk thread. A probe cut short
    // stays unset and is taken again at the next start-up.
    static constexpr std::chrono::milliseconds kDefaultAsyncWait{2000};

    // peerId: the folder key's peer id; its last two bytes name the default
    // probe file ".fsprobe%04X". A stored "probes_file_name" is used only
    // when it is one plain name of that form.
    void Load(std::shared_ptr<TransferSettings> settings, std::shared_ptr<FSBridgeImplBase> bridge,
              const std::string& rootPath, char separator, const BencodedDict& savedState, const std::string& logName,
              const ByteVector& peerId);
    bool IsLoaded() const { return loaded_; }
    // "fs_probes" and its dictionary, in the fixed order. While the probes
    // are being taken on a disk thread only the file name is written: the
    // results are the next save's.
    void Save(BencodeWriter& writer) const;
    void SetRootPath(const std::string& path, char separator);
    // Without a Load before it there is nothing to probe with: nothing is
    // taken and the probes do not count as run.
    void TakeProbes();

    std::string GetRootPath() const {
        std::lock_guard<std::mutex> lock(pathMutex_);
        return rootPath_;
    }
    const std::string& GetProbesFileName() const { return probesFileName_; }
    bool ProbesRun() const { return probesRun_; }
    std::string GetFileSystemType() const { return fileSystemTypeSet_ ? fileSystemType_ : std::string(); }
    bool IsFolderNotifySupported() const { return folderNotify_.Or(true); }
    bool IsOpenCreateNewSupported() const { return openCreateNew_.Or(true); }
    bool AreStreamsSupported() const { return streams_.Or(false); }
    bool IsAsyncIOSupported() const { return asyncIO_.Or(false); }
    bool AreETagsSupported() const { return etags_.Or(true); }
    uint32_t GetMTimeResolution() const { return mtimeSet_ ? mtimeResolution_ : 0; }
    bool IsCTimeSupported() const { return ctime_.Or(true); }
    bool IsGetFinalPathByHandleSupported() const { return finalPathByHandle_.Or(true); }
    bool IsExtDirInfoSupported() const { return extDirInfo_.Or(false); }
    bool AreOppLocksSupported() const { return oppLocks_.Or(false); }
    bool IsUnbufferedIOSupported() const { return unbufferedIO_.Or(false); }
    bool AreFakeFoldersSupported() const { return fakeFolders_.Or(false); }
    const Flag& AsyncIOResult() const { return asyncIO_; }

    // The aio probe's time limit; tests shorten it.
    void SetAsyncWait(std::chrono::milliseconds wait) { asyncWait_ = wait; }

    // True when the endpoint matches none of the ";"-separated wildcard
    // patterns (an empty pattern matches only an empty endpoint).
    static bool EndpointAllowsETags(const std::string& endpoint, const std::string& patterns,
                                    std::string* matched = nullptr);
    // ".fsprobe" and four upper-case hex digits.
    static bool IsProbeFileName(const std::string& name);

private:
    // Held by TakeProbes while it writes the results.
    mutable std::mutex takingMutex_;
    // Guards rootPath_ and separator_: the folder may move its root on the
    // core thread while a worker takes probes, which work on the copy they
    // took at their start (takingRoot_, takingSeparator_: takingMutex_).
    mutable std::mutex pathMutex_;
    std::string ProbePath() const;
    bool IsCloudRoot() const;
    void TakeOExclProbe();
    void TakeStreamProbe();
    void TakeAsyncIOProbe();
    bool AsyncProbeStep(ProbeAsyncIO& io, const std::string& path, bool write, uint8_t* data);
    void TakeMTimeProbe();
    void TakeETagsProbe();
    void TakeCTimeProbe();
    void TakeFolderNotifyProbe();
    void TakeUnbufferedIOProbe();
    void TakeFakeFoldersProbe();

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    std::string rootPath_;
    char separator_ = '/';
    std::string takingRoot_;
    char takingSeparator_ = '/';
    std::string logName_;
    bool loaded_ = false;
    bool probesRun_ = false;

    Flag finalPathByHandle_;
    Flag openCreateNew_;
    Flag streams_;
    Flag asyncIO_;
    Flag etags_;
    uint32_t mtimeResolution_ = 0;
    bool mtimeSet_ = false;
    Flag ctime_;
    std::string fileSystemType_;
    bool fileSystemTypeSet_ = false;
    Flag folderNotify_;
    Flag extDirInfo_;
    Flag oppLocks_;
    Flag unbufferedIO_;
    Flag fakeFolders_;

    std::string probesFileName_;
    std::chrono::milliseconds asyncWait_ = kDefaultAsyncWait;
};
