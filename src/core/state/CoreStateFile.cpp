#include "core/state/CoreStateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "events/AsyncCoreListeners.h"
#include "events/PeerID.h"
#include "core/base/CoreLock.h"
#include "errors/ErrorInfo.h"
#include "core/state/FolderConfig.h"
#include "settings/TransferSettings.h"
#include "core/state/Upgrade.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SessionStatController.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/AppSecrets.h"
#include "fs/posix/LocalFS.h"
#include "logging/Log.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/BencodedFile.h"
#include "util/time/Clocks.h"
#include "util/time/MonotonicClock.h"
#include "util/SyncPlatformApi.h"
#include "util/codec/TextCodecs.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/posix/PosixFiles.h"
#include "util/posix/ReplaceFile.h"

namespace {

constexpr char kDowngradeMessage[] =
    "Older version of Orvanti Quorbel Agent is attempted to be launched. Version downgrade is not supported and the "
    "Quorbel Agent won't start.";

// The keys the writer emits, in its order; "folders", "transfer_jobs" and
// "total_entries" belong to the transfer store, the rest below "dc" to
// sections.
constexpr const char* kWrittenKeys[] = {
    "version", "volume_id",  "device", "next_event_id", "paused", "folders",
    "transfer_jobs", "total_entries", "cloud", "folder_configs", "JQV", "speed_schedule",
    "sett", "tags", "dc", "archive_controller", "stat",
};

// How soon a failed save of settings.dat or sync.dat is tried again: room
// on a full volume comes back without a word, and the core error the
// failure raised ends only with a save that succeeds.
constexpr int64_t kFailedSaveRetrySeconds = 30;

CoreStateFile::ExitHook g_exitHook = nullptr;

bool IsWrittenKey(const std::string& key) {
    for (const char* k : kWrittenKeys)
        if (key == k) return true;
    return false;
}

const BencodedDict* AsDict(const BencEntity* e) {
    return e && e->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(e) : nullptr;
}

const BencodedList* AsList(const BencEntity* e) {
    return e && e->GetType() == BENC_LIST ? static_cast<const BencodedList*>(e) : nullptr;
}

void WriteKeyValue(BencodeWriter& out, const char* key, const BencEntity& value, bool* ok) {
    out.WriteCString(key);
    if (!out.WriteEntity(value)) *ok = false;
}

// The folder configurations of the process-wide cache.
class FolderConfigsSection final : public CoreStateSection {
public:
    void Load(const BencEntity* value) override {
        if (!value) return;
        BencodedDict state;
        state.Insert("folder_configs", *value);
        FolderConfigCache::Instance().Load(state);
    }
    bool Write(BencodeWriter& out, const char* key) override {
        BencodedDict state;
        FolderConfigCache::Instance().Save(state);
        const BencEntity* list = state.Get("folder_configs");
        if (!list) return true;
        bool ok = true;
        WriteKeyValue(out, key, *list, &ok);
        return ok;
    }
};

FolderConfigsSection g_folderConfigsSection;

// Stands for a key whose owner the core always attaches, when none is.
class UnattachedStateSection final : public CoreStateSection {
public:
    void Load(const BencEntity*) override {}
    bool Write(BencodeWriter&, const char*) override { return true; }
};

UnattachedStateSection g_unattachedStateSection;

constexpr const char* kAttachedOnlyStateKeys[] = {"archive_controller", "speed_schedule"};

// Copies the file to a new owner-only file; never replaces one. 0 or errno.
int CopyToNewFile(const std::string& from, const std::string& to) {
    size_t size = 0;
    std::unique_ptr<char, decltype(&std::free)> bytes(LocalFS::ReadWholeFile(from.c_str(), &size, 0), &std::free);
    if (!bytes) return errno ? errno : EIO;
    int fd;
    do fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int err = ::fchmod(fd, 0600) == 0 ? ::WriteAll(fd, bytes.get(), size) : errno;
    if (err == 0 && LocalFS::FullFsync(fd) != 0) err = EIO;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err) ::unlink(to.c_str());
    return err;
}

// A state file left by an older build may be readable by others.
void MakeOwnerOnly(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace

// ---- Stand-ins for owners that are not present ----

// Keeps the loaded value of one key and writes it back unchanged.
class CoreStateFile::KeptValue final : public CoreStateSection {
public:
    void Load(const BencEntity* value) override {
        value_ = value ? *value : BencEntity();
        held_ = value != nullptr;
    }
    bool Write(BencodeWriter& out, const char* key) override {
        if (!held_) return true;
        bool ok = true;
        WriteKeyValue(out, key, value_, &ok);
        return ok;
    }

private:
    BencEntity value_;
    bool held_ = false;
};

// ---- CoreStateHost defaults ----

void CoreStateHost::LoadSecrets(BencodedDict& state) {
    const char* storage = GetStoragePath();
    GetAppSecrets().SetStorageFolder(storage != nullptr ? storage : "");
    GetAppSecrets().Load(state);
}

void CoreStateHost::WriteSecrets(BencodeWriter& out) { GetAppSecrets().Save(out); }

bool CoreStateHost::EnsureSecretsKey() { return GetAppSecrets().EnsureKey(); }

bool CoreStateHost::SaveSettings() { return SaveSettingsFile(); }

bool CoreStateHost::SettingsSaveFailed() { return LastSettingsSaveFailed(); }

void CoreStateHost::BackupSettings(const Version& stored) { Upgrade::BackupSettings(stored); }

void CoreStateHost::MoveSettingsToStateFile() {
    if (TransferSettings* layer = GetCoreSettings()) Upgrade::MoveSettingsToSyncDat(*layer);
}

void CoreStateHost::UpgradeStateFile(const std::string& from, const std::string& to, BencodedDict& state) {
    Upgrade::UpgradeSyncDat(from, to, state);
}

// ---- CoreStateFile ----

CoreStateFile::CoreStateFile(CoreStateHost& host) : host_(host) {
    owners_["folder_configs"] = &g_folderConfigsSection;
}

CoreStateFile::~CoreStateFile() = default;

void CoreStateFile::SetExitHook(ExitHook hook) { g_exitHook = hook; }

void CoreStateFile::AttachSection(const char* key, CoreStateSection* owner) {
    if (owner)
        owners_[key] = owner;
    else
        owners_.erase(key);
}

CoreStateSection* CoreStateFile::Owner(const char* key) {
    auto owner = owners_.find(key);
    return owner != owners_.end() ? owner->second : nullptr;
}

CoreStateSection& CoreStateFile::Section(const char* key) {
    auto owner = owners_.find(key);
    if (owner != owners_.end()) return *owner->second;
    for (const char* attachedOnly : kAttachedOnlyStateKeys)
        if (std::strcmp(key, attachedOnly) == 0) return g_unattachedStateSection;
    std::unique_ptr<KeptValue>& kept = kept_[key];
    if (!kept) kept = std::make_unique<KeptValue>();
    return *kept;
}

void CoreStateFile::LoadSection(const char* key, const BencodedDict& state) { Section(key).Load(state.Get(key)); }

PeerID CoreStateFile::GetPeerId() const {
    PeerID id;
    id.bytes = peerId_;
    return id;
}

CoreStateFile::LoadProgress CoreStateFile::GetLoadProgress() const {
    LoadProgress p;
    p.transfersExpected = transfersExpected_.load();
    p.transfersLoaded = transfersLoaded_.load();
    p.entriesExpected = entriesExpected_.load();
    p.entriesLoaded = entriesLoaded_.load();
    p.resetValue = resetValue_.load();
    p.entriesPerSecond = entriesPerSecond_.load();
    p.startMicros = loadStartMicros_.load();
    return p;
}

bool CoreStateFile::ReadStateFile() {
    const std::string path = MakeStoragePath(kStateFileName);
    auto state = std::make_shared<BencodedDict>();
    errno = 0;
    const int status = LoadBencodedFile(path, *state);
    const int savedErrno = errno;
    if (status == kGuardedLoaded || status == kGuardedLoadedBackup) {
        const std::string& version = state->GetString("version");
        if (!version.empty()) {
            storedVersion_.Parse(version);
            // Compared with the version this file format is written with, so
            // a file of this build is never taken for a newer one.
            if (storedVersion_ > Version(kStateFileVersion)) {
                ReportExitReason(kDowngradeMessage);
                return false;
            }
        }
        loaded_ = std::move(state);
        host_.LoadSecrets(*loaded_);
    } else if (status == kGuardedMissing) {
        BencodedDict empty;
        host_.LoadSecrets(empty);
    } else {
        // The loader answers read errors with their errno; a file that does
        // not decode has none worth showing.
        int err = status != kGuardedDamaged && status != kGuardedReadFailed ? status : savedErrno;
        if (status == kGuardedDamaged || err == 0) err = EBADMSG;
        const std::string text = ErrorInfo(err, std::string()).GetText();
        // Standard output and error may already write into the log.
        ReportExitReason("Failed to load " + path + " file. Error - " + text);
        FlushLog();
        if (g_exitHook)
            g_exitHook(kStateFileReadFailedExit);
        else
            std::exit(kStateFileReadFailedExit);
        return false;
    }
    loadStatus_ = status;
    if (status == kGuardedLoaded) {
        const int copy = LoadGuardedDictFile(path + ".old", nullptr);
        copyDamaged_ = copy != kGuardedLoaded && copy != kGuardedMissing;
    }
    // No system call failed when a copy was read; the errno the loading left is no cause.
    if (status == kGuardedLoadedBackup) errno = 0;
    host_.OnSettingsFileResult(kStateFileName, status == kGuardedLoaded || status == kGuardedMissing);
    return true;
}

bool CoreStateFile::LoadedFromCopy() const { return loadStatus_ == kGuardedLoadedBackup; }

void CoreStateFile::LoadState() {
    {
        CoreLockGuard lock;
        host_.OnStateLoadStarted();
    }
    host_.BackupSettings(storedVersion_);

    CoreLockGuard lock;
    if (host_.IsShutdownStarted()) return;

    BencodedDict empty;
    BencodedDict& state = loaded_ ? *loaded_ : empty;
    const std::string version = state.GetStringCopy("version");
    if (!state.GetDictMap().empty())
        LogPrintAlways("Loading sync.dat version %s, current version %s", version.c_str(), kStateFileVersion);
    if (version != kStateFileVersion) host_.OnPreviousVersion(version);

    host_.MoveSettingsToStateFile();

    // ParseVersionString answers 0xFFFFFFFF (-1) for text it cannot read.
    const int64_t packed = static_cast<int32_t>(ParseVersionString(version));
    if (version.empty() || packed <= kLastUnsupportedStateVersion) {
        LogPrintMasked(LOG_GENERAL, "Unsupported or empty sync.dat file");
        KeepUnsupportedFile();
        StartWithEmptyConfig();
    } else {
        RestoreState(state);
    }
    NoteLoadStarted();

    if (!version.empty() && version != kStateFileVersion) host_.UpgradeStateFile(version, kStateFileVersion, state);

    const BencodedDict* schedule = AsDict(state.Get("speed_schedule"));
    Section("speed_schedule").Load(schedule);
    const BencodedDict* archive = AsDict(state.Get("archive_controller"));
    const BencodedDict noArchive;
    Section("archive_controller").Load(archive ? archive : &noArchive);

    loadFinishSecond_ = CoreNow.load();
    started_.store(true, std::memory_order_release);
    host_.OnStateLoadFinished();
    host_.NotifyConfigLoaded();

    WritePeerIdFile();

    Section("JQV").Load(AsDict(state.Get("JQV")));
    host_.RunQueuedDesktopActions();

    loaded_.reset();
    const bool newKey = host_.EnsureSecretsKey();
    // A kill between a save's writes, or a damaged file, left the state in a
    // copy: written back at once, which clears the failure its load raised
    // before the console's first policy can be refused for it. A damaged copy
    // the load could not write again is replaced by this save, which keeps
    // the file as the copy; failed for want of room, it goes again as failed
    // saves do, so one more damage still leaves a state that loads.
    if (newKey || loadStatus_ == kGuardedLoadedBackup || copyDamaged_) SaveState();
}

void CoreStateFile::RestoreState(BencodedDict& state) {
    {
        SettingsLockGuard settingsLock(GetSettingsLock());
        const SettingBytes& stored = g_coreSettings.peer_id;
        if (stored.data && stored.length == peerId_.size()) {
            std::memcpy(peerId_.data(), stored.data, peerId_.size());
            LogPrintMasked(LOG_GENERAL, "My PeerID %H", peerId_.data());
        } else {
            NewPeerId();
        }
    }
    host_.RestoreDeviceName(state.GetStringCopy("device"));
    host_.SetNextEventId(state.GetInt64("next_event_id", 0));

    if (state.GetInt64("paused", 0) != 0) {
        TransferSettings* layer = host_.GetCoreSettings();
        if (layer && layer->Get<bool>(tsid::allow_pause_from_ui)) host_.RestoreUserPause();
    }

    LoadSection("stat", state);
    if (SessionStatController* stats = host_.GetSessionStats()) stats->Init();

    // Its owner checks the entry's type and reports a wrong one.
    LoadSection("cloud", state);
    LoadSection("folder_configs", state);

    if (const BencEntity* sett = state.Get("sett")) keptSettings_ = std::make_unique<BencEntity>(*sett);

    LoadTransfers(state, host_.GetTransferStore());

    // The core owns the tags; without it they are not kept.
    if (CoreStateSection* tags = Owner("tags")) tags->Load(state.Get("tags"));
    host_.CreateJobActivityMonitor();

    // Keys of a newer writer or of a component this build does not have.
    for (const auto& [key, value] : state.GetDictMap()) {
        if (IsWrittenKey(key)) continue;
        if (!unknown_) unknown_ = std::make_unique<BencodedDict>();
        unknown_->Set(key.c_str(), value);
    }
}

void CoreStateFile::LoadTransfers(const BencodedDict& state, CoreTransferStore& store) {
    const BencodedList* folders = AsList(state.Get("folders"));
    const BencodedList* jobs = AsList(state.Get("transfer_jobs"));
    const size_t folderCount = folders ? folders->GetCount() : 0;
    const size_t jobCount = jobs ? jobs->GetCount() : 0;
    transfersExpected_.store(folderCount + jobCount);
    entriesExpected_.store(static_cast<uint64_t>(state.GetInt64("total_entries", 0)));
    loadStartMicros_.store(GetMonotonicMicros());

    for (size_t i = 0; i < folderCount; ++i) {
        const BencodedDict* entry = folders->GetDict(i);
        uint64_t files = 0;
        if (!entry) {
            transfersExpected_.fetch_sub(1);
            continue;
        }
        const int type = entry->GetInt("folder_type", 0);
        if (type == 0) NoteLoadStarted();
        if (store.LoadFolder(*entry, type, &files))
            CountLoaded(files);
        else
            transfersExpected_.fetch_sub(1);
    }

    for (size_t i = 0; i < jobCount; ++i) {
        const BencodedDict* job = jobs->GetDict(i);
        if (!job) {
            transfersExpected_.fetch_sub(1);
            continue;
        }
        bool conflict = false;
        if (job->Get("path")) {
            conflict = host_.HasVolumeConflict(job->GetStringCopy("path"));
        } else if (const BencodedList* paths = AsList(job->Get("path_list"))) {
            for (size_t p = 0; p < paths->GetCount() && !conflict; ++p) {
                const BencodedDict* element = paths->GetDict(p);
                if (element) conflict = host_.HasVolumeConflict(element->GetStringCopy("path"));
            }
        } else {
            LogPrintMasked(LOG_GENERAL, "Can't find path for fuse in job dict: %s", BencToSafeJson(*job).c_str());
        }
        uint64_t files = 0;
        // A skipped or failed job is counted out, so the progress can complete.
        if (!conflict && store.LoadJob(*job, &files))
            CountLoaded(files);
        else
            transfersExpected_.fetch_sub(1);
    }
}

void CoreStateFile::CountLoaded(uint64_t files) {
    transfersLoaded_.fetch_add(1);
    const uint64_t entries = entriesLoaded_.fetch_add(files) + files;
    resetValue_.store(0);
    const uint64_t now = GetMonotonicMicros();
    const uint64_t start = loadStartMicros_.load();
    // Before a microsecond has passed the rate is the count itself.
    entriesPerSecond_.store(now > start ? static_cast<uint64_t>(static_cast<double>(entries) * 1e6 /
                                                                static_cast<double>(now - start))
                                        : entries);
}

void CoreStateFile::NoteLoadStarted() {
    if (loadStartedNoticeSent_) return;
    loadStartedNoticeSent_ = true;
    host_.NotifyFolderLoadStarted();
}

void CoreStateFile::NewPeerId() {
    peerId_ = PeerID::GenerateDevicePeerID().bytes;
    SettingsLockGuard settingsLock(GetSettingsLock());
    SettingBytes& stored = g_coreSettings.peer_id;
    auto* bytes = static_cast<uint8_t*>(std::malloc(peerId_.size()));
    if (bytes) {
        std::memcpy(bytes, peerId_.data(), peerId_.size());
        std::free(stored.data);
        stored.data = bytes;
        stored.length = peerId_.size();
    }
    LogPrintMasked(LOG_GENERAL, "My new PeerID %H", peerId_.data());
}

void CoreStateFile::StartWithEmptyConfig() {
    NewPeerId();
    host_.RestoreDeviceName(PlatformApi::GetComputerName());
    const BencodedDict noStats;
    Section("stat").Load(&noStats);
    if (SessionStatController* stats = host_.GetSessionStats()) stats->Init();
    // Nothing on disk holds this state yet: the next check saves it.
    saveOwed_ = true;
    checkDue_ = true;
    if (host_.HasUserInterface()) return;
    CoreLockGuard lock;
    host_.SaveSettings();
    if (!SaveState()) LogPrintMasked(LOG_GENERAL, "SyncManager::StartWithEmptyConfig: failed to save configuration file");
}

void CoreStateFile::KeepUnsupportedFile() {
    if (loadStatus_ != kGuardedLoaded && loadStatus_ != kGuardedLoadedBackup) return;
    const std::string path = MakeStoragePath(kStateFileName);
    // The copy that was read: the file, else the first companion that loads.
    std::string source = path;
    if (loadStatus_ == kGuardedLoadedBackup)
        source = LoadGuardedDictFile(path + ".new", nullptr) == kGuardedLoaded ? path + ".new" : path + ".old";
    const std::string base = MakeStoragePath(kUnsupportedStateFileName);
    int err = 0;
    for (int n = 0; n < 100; ++n) {
        const std::string target = n == 0 ? base : base + "." + std::to_string(n);
        err = CopyToNewFile(source, target);
        if (err == 0) {
            LogPrintMasked(LOG_GENERAL, "Kept the previous sync.dat as %s", target.c_str());
            return;
        }
        if (err != EEXIST) break;
    }
    LogPrintMasked(LOG_GENERAL, "Failed to keep the previous sync.dat: %d", err);
}

void CoreStateFile::WritePeerIdFile() {
    const std::string text = GetPeerId().ToBase32();
    if (const int err = ReplaceFile(MakeStoragePath(kPeerIdFileName), text.data(), text.size()))
        LogPrintMasked(LOG_GENERAL, "Failed to write %s: %d", kPeerIdFileName, err);
}

bool CoreStateFile::WriteState(BencodeWriter& out) {
    bool ok = true;
    out.WriteCString("version");
    out.WriteCString(kStateFileVersion);
    out.WriteCString("volume_id");
    out.WriteCString(host_.GetVolumeId().c_str());
    const std::string device = host_.GetDeviceName();
    out.WriteCString("device");
    out.WriteString(device.data(), static_cast<uint32_t>(device.size()));
    out.WriteCString("next_event_id");
    out.WriteInt64(host_.GetNextEventId());
    out.WriteCString("paused");
    out.WriteInt(host_.IsUserPaused() ? 1 : 0);

    CoreTransferStore* store = &host_.GetTransferStore();
    uint64_t total = 0;
    out.WriteCString("folders");
    out.WriteRaw("l");
    if (!store->WriteFolders(out, &total)) return false;
    out.WriteRaw("e");
    out.WriteCString("transfer_jobs");
    out.WriteRaw("l");
    if (!store->WriteJobs(out, &total)) return false;
    out.WriteRaw("e");
    out.WriteCString("total_entries");
    out.WriteInt64(static_cast<int64_t>(total));

    for (const char* key : {"cloud", "folder_configs", "JQV", "speed_schedule"})
        if (!Section(key).Write(out, key)) ok = false;

    if (TransferSettings* layer = host_.GetCoreSettings()) {
        BencodedDict sett;
        layer->Serialize(sett);
        WriteKeyValue(out, "sett", sett, &ok);
    } else if (keptSettings_) {
        WriteKeyValue(out, "sett", *keptSettings_, &ok);
    }
    if (CoreStateSection* tags = Owner("tags"); tags && !tags->Write(out, "tags")) ok = false;
    host_.WriteSecrets(out);
    if (!Section("archive_controller").Write(out, "archive_controller")) ok = false;

    if (unknown_)
        for (const auto& [key, value] : unknown_->GetDictMap()) WriteKeyValue(out, key.c_str(), value, &ok);
    return ok;
}

bool CoreStateFile::Serialize(BencodeWriter& out) {
    out.WriteRaw("d");
    return WriteState(out);
}

bool CoreStateFile::FinishAndSave(BencodeWriter& out, const char* logFormat) {
    ByteVector digest = out.GetSha1();
    Section("stat").Write(out, "stat");
    out.WriteRaw("e");
    LogPrintMasked(LOG_GENERAL, logFormat, kStateFileName);
    const std::string path = MakeStoragePath(kStateFileName);
    const bool ok = out.SaveToFile(path);
    host_.OnSettingsFileResult(kStateFileName, ok);
    saveFailed_ = !ok;
    if (ok) {
        MakeOwnerOnly(path + ".old");
        savedDigest_ = std::move(digest);
        saveOwed_ = false;
        checkDue_ = false;
    } else if (savedDigest_.empty()) {
        // Without a digest of what the file holds the next check (after the
        // interval) must write.
        saveOwed_ = true;
    }
    return ok;
}

bool CoreStateFile::SaveState() {
    BencodeWriter out;
    if (!Serialize(out)) return false;
    return FinishAndSave(out, "Saving config to %s");
}

bool CoreStateFile::SaveStateIfChanged() {
    // A change requested before the first check, or a state never written,
    // must not become the baseline: it is not on disk.
    if (savedDigest_.empty() && !saveOwed_ && !checkDue_) {
        BencodeWriter out;
        if (!Serialize(out)) return false;
        savedDigest_ = out.GetSha1();
    }
    const int64_t now = CoreNow.load();
    if (!saveFailed_ && !host_.SettingsSaveFailed()) {
        failedSaveRetryAt_ = 0;
    } else if (failedSaveRetryAt_ == 0) {
        failedSaveRetryAt_ = now + kFailedSaveRetrySeconds;
    } else if (now >= failedSaveRetryAt_) {
        failedSaveRetryAt_ = now + kFailedSaveRetrySeconds;
        if (host_.SettingsSaveFailed()) host_.SaveSettings();
        if (saveFailed_) checkDue_ = true;
    }
    if (!checkDue_ && now - lastSaveCheck_ < g_coreSettings.config_save_interval) return true;

    lastSaveCheck_ = now;
    checkDue_ = false;
    BencodeWriter out;
    if (!Serialize(out)) return false;
    // After a failed save the file is written even when the state is back
    // to what it holds: only a good save ends the error the failure raised.
    if (!saveFailed_ && !savedDigest_.empty() && out.GetSha1() == savedDigest_) return true;
    return FinishAndSave(out, "Saving config %s");
}

void CoreStateFile::RequestStateSave() {
    lastSaveCheck_ = 0;
    checkDue_ = true;
}
