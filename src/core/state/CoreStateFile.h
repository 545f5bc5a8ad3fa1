#pragma once
// The core's own state file "sync.dat" in the storage folder: reading it at
// start-up (a file written by a newer build stops start-up), restoring the
// core from it, and writing it back, at once or once per check interval when
// its bytes changed. The companion "sync.peerid" holds this agent's id.
//
// The core object owns one CoreStateFile and reaches it through the
// operations below; the state file reaches the core through CoreStateHost.
// Keys owned by services that are not present (or unknown keys of a newer
// writer) are kept as read and written back unchanged, so a save never loses
// stored state; "tags" belongs to the core object, which always attaches it.
//
// Threads: ReadStateFile runs during start-up before other threads use the
// core; everything else on the core thread or under the core lock. The
// progress counters and the started flag may be read from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "util/memory/ByteVector.h"
#include "util/process/Version.h"

class BencEntity;
class BencodedDict;
class BencodeWriter;
class SessionStatController;
class TransferSettings;
struct PeerID;

constexpr char kStateFileName[] = "sync.dat";
constexpr char kPeerIdFileName[] = "sync.peerid";
// Where a too old or version-less state file is kept before the first save
// replaces it (".1", ".2", ... appended when taken).
constexpr char kUnsupportedStateFileName[] = "sync.dat.unsupported";
// The version this build writes.
constexpr char kStateFileVersion[] = "4.1.1.2449";
// Process exit status when the file cannot be read or decoded.
constexpr int kStateFileReadFailedExit = 1;
// ParseVersionString of the newest version whose files are not restored (1.0.89).
constexpr int64_t kLastUnsupportedStateVersion = 0x1000059;

// The owner of one key of the state file that is not a core field: cloud,
// folder_configs, JQV, speed_schedule, tags, archive_controller, stat. Load
// runs where the load order puts the key: "stat", "cloud", "folder_configs"
// and "tags" only when the file is restored, "speed_schedule",
// "archive_controller" (an empty dictionary when absent) and "JQV" (the
// management client restores itself and starts) in every case.
class CoreStateSection {
public:
    virtual ~CoreStateSection() = default;
    // The key's value in the loaded file; null when absent or when the core
    // starts empty ("stat" then gets an empty dictionary).
    virtual void Load(const BencEntity* value) = 0;
    // Writes the key followed by its value; writing nothing leaves the key
    // out. False fails the whole write.
    virtual bool Write(BencodeWriter& out, const char* key) = 0;
};

// The folders and jobs as the state file sees them (the transfer registry).
class CoreTransferStore {
public:
    virtual ~CoreTransferStore() = default;
    // Creates the folder object of the type and loads it (queueing its temp
    // clean-up, adding the core listeners, inserting it). False when the type
    // has no object or the load failed: the entry is dropped. *files: the
    // file count of its tree.
    virtual bool LoadFolder(const BencodedDict& entry, int folderType, uint64_t* files) = 0;
    // The same for a job whose paths passed the volume check.
    virtual bool LoadJob(const BencodedDict& entry, uint64_t* files) = 0;
    // Each folder's (job's) dictionary in list order, without the enclosing
    // "l"/"e"; each one's file count added to *files. False as soon as one
    // fails to write itself.
    virtual bool WriteFolders(BencodeWriter& out, uint64_t* files) = 0;
    virtual bool WriteJobs(BencodeWriter& out, uint64_t* files) = 0;
};

// What the state file needs of the core object.
class CoreStateHost {
public:
    virtual ~CoreStateHost() = default;

    // ---- Core fields ----
    virtual std::string GetDeviceName() = 0;
    // Plain assignment while loading: no save request, no listener call.
    virtual void RestoreDeviceName(const std::string& name) = 0;
    // UUID text of the storage folder's volume; empty when unknown.
    virtual std::string GetVolumeId() = 0;
    // Both under the event-id mutex.
    virtual int64_t GetNextEventId() = 0;
    virtual void SetNextEventId(int64_t next) = 0;
    // The pause state holds suspend source 1.
    virtual bool IsUserPaused() = 0;
    // Inserts suspend source 1 into the pause state, no countdown, no
    // callback; listeners are not told.
    virtual void RestoreUserPause() = 0;
    // The core settings layer of the run context; null when there is none.
    virtual TransferSettings* GetCoreSettings() = 0;
    // Shutdown has begun.
    virtual bool IsShutdownStarted() = 0;
    // The agent runs with a user interface (then a first start saves nothing
    // at once).
    virtual bool HasUserInterface() = 0;

    // ---- Core listeners ----
    virtual void NotifyFolderLoadStarted() = 0;
    virtual void NotifyConfigLoaded() = 0;
    // The core state hears whether the file could be read or written; a
    // failure right after the failed operation, errno still its own.
    virtual void OnSettingsFileResult(const char* fileName, bool succeeded) = 0;
    // The session statistics, started once the state is read or created;
    // null where there are none.
    virtual SessionStatController* GetSessionStats() = 0;

    // The folders and jobs.
    virtual CoreTransferStore& GetTransferStore() = 0;

    // An on-demand volume of a folder holds the path.
    virtual bool HasVolumeConflict(const std::string& path) = 0;

    // ---- Services; the defaults stand in for the ones not built ----
    // The application secrets: Load, Save and EnsureKey of GetAppSecrets().
    virtual void LoadSecrets(BencodedDict& state);
    virtual void WriteSecrets(BencodeWriter& out);
    virtual bool EnsureSecretsKey();
    // The usage statistics' notes.
    virtual void OnStateLoadStarted() {}
    virtual void OnPreviousVersion(const std::string& version) { (void)version; }
    virtual void OnStateLoadFinished() {}
    virtual void CreateJobActivityMonitor() {}
    virtual void RunQueuedDesktopActions() {}
    // SaveSettingsFile.
    virtual bool SaveSettings();
    // LastSettingsSaveFailed.
    virtual bool SettingsSaveFailed();
    // Upgrade steps of stored data.
    virtual void BackupSettings(const Version& stored);
    virtual void MoveSettingsToStateFile();
    virtual void UpgradeStateFile(const std::string& from, const std::string& to, BencodedDict& state);
};

class CoreStateFile {
public:
    explicit CoreStateFile(CoreStateHost& host);
    ~CoreStateFile();
    CoreStateFile(const CoreStateFile&) = delete;
    CoreStateFile& operator=(const CoreStateFile&) = delete;

    // Reads sync.dat into the loaded state. False when it was written by a
    // newer version (nothing else touched). On a read or decode error the
    // exit hook runs with kStateFileReadFailedExit (by default the process
    // ends); when the hook returns, the result is false.
    bool ReadStateFile();
    // Restores the core from the loaded state, or starts empty; then started.
    void LoadState();
    // First start: new identity and device name; saves at once without a UI.
    void StartWithEmptyConfig();
    // Every key but "stat", without the enclosing "d"/"e".
    bool WriteState(BencodeWriter& out);
    // Serialises and saves unconditionally.
    bool SaveState();
    // The per-second save: writes only when the bytes changed, checked once
    // per config_save_interval, or at the next call after RequestStateSave
    // and while the state was never saved. A failed write of this file or
    // of settings.dat is tried again every 30 seconds until one succeeds.
    bool SaveStateIfChanged();
    void RequestStateSave();
    bool IsStarted() const { return started_.load(std::memory_order_acquire); }
    // The state was read from a ".new" or ".old" copy of the file.
    bool LoadedFromCopy() const;

    // The dictionary read by ReadStateFile until LoadState ends; null before
    // and after (and when there was no file).
    BencodedDict* GetLoadedState() { return loaded_.get(); }
    const Version& GetStoredVersion() const { return storedVersion_; }
    // This agent's id, set while loading.
    PeerID GetPeerId() const;
    int64_t GetLoadFinishSecond() const { return loadFinishSecond_; }

    struct LoadProgress {
        uint64_t transfersExpected = 0;
        uint64_t transfersLoaded = 0;
        uint64_t entriesExpected = 0;
        uint64_t entriesLoaded = 0;
        uint64_t resetValue = 0;
        uint64_t entriesPerSecond = 0;
        uint64_t startMicros = 0;
    };
    LoadProgress GetLoadProgress() const;

    // Hands the key to its owner; null returns it to the stand-in that keeps
    // the loaded value, except "archive_controller", "speed_schedule" and
    // "tags", whose owners the core always attaches: without them those keys
    // are neither kept nor written. The owner must outlive its attachment.
    void AttachSection(const char* key, CoreStateSection* owner);

    // Runs instead of exit() when the file cannot be read; null restores exit.
    using ExitHook = void (*)(int status);
    static void SetExitHook(ExitHook hook);

private:
    class KeptValue;

    CoreStateSection& Section(const char* key);
    // The attached owner, or null.
    CoreStateSection* Owner(const char* key);
    void LoadSection(const char* key, const BencodedDict& state);
    void RestoreState(BencodedDict& state);
    void LoadTransfers(const BencodedDict& state, CoreTransferStore& store);
    void CountLoaded(uint64_t files);
    void NoteLoadStarted();
    void NewPeerId();
    void WritePeerIdFile();
    void KeepUnsupportedFile();
    bool Serialize(BencodeWriter& out);
    bool FinishAndSave(BencodeWriter& out, const char* logFormat);

    CoreStateHost& host_;
    std::shared_ptr<BencodedDict> loaded_;
    Version storedVersion_;
    int loadStatus_ = 2;
    // The file loaded but its ".old" copy is still damaged: the load could
    // not write it again (no room), so the next good save must.
    bool copyDamaged_ = false;
    ByteVector savedDigest_;
    int64_t lastSaveCheck_ = 0;
    // The file may not hold the state: never saved, or the last save failed
    // before any digest was known.
    bool saveOwed_ = false;
    // RequestStateSave since the last check.
    bool checkDue_ = false;
    // The last write of the file failed.
    bool saveFailed_ = false;
    // When the per-second save tries the failed saves again; 0 while none
    // failed.
    int64_t failedSaveRetryAt_ = 0;
    std::atomic<bool> started_{false};
    std::atomic<uint64_t> transfersExpected_{0};
    std::atomic<uint64_t> transfersLoaded_{0};
    std::atomic<uint64_t> entriesExpected_{0};
    std::atomic<uint64_t> entriesLoaded_{0};
    std::atomic<uint64_t> resetValue_{0};
    std::atomic<uint64_t> entriesPerSecond_{0};
    std::atomic<uint64_t> loadStartMicros_{0};
    int64_t loadFinishSecond_ = 0;
    bool loadStartedNoticeSent_ = false;
    std::array<uint8_t, 20> peerId_{};
    // Attached owners, and stand-ins holding loaded values of the others.
    std::map<std::string, CoreStateSection*> owners_;
    std::map<std::string, std::unique_ptr<KeptValue>> kept_;
    // "sett" as read, written back while there is no settings layer.
    std::unique_ptr<BencEntity> keptSettings_;
    // Keys no owner knows, written back as read.
    std::unique_ptr<BencodedDict> unknown_;
};
