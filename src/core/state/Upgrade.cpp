#include "core/state/Upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "core/state/FolderConfig.h"
#include "settings/TransferSettings.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/osfile/PidFile.h"
#include "logging/Log.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

namespace {

constexpr char kOldStorageFolderName[] = "Quensharde Rezo Jqv";
constexpr int64_t kJobStateVersion = 18;
// The key of this system in a job's per-platform command dictionary.
constexpr char kPlatformCommandKey[] = "linux";

bool IsTextEntity(const BencEntity* e) {
    return e != nullptr && (e->GetType() == BENC_STRING || e->GetType() == BENC_BYTES || e->GetType() == BENC_SPAN);
}

bool IsIntEntity(const BencEntity* e) {
    return e != nullptr && (e->GetType() == BENC_INT || e->GetType() == BENC_BIGINT);
}

// Replaces a value: dictionary inserts keep an existing one.
void ReplaceInt64(BencodedDict& dict, const char* key, int64_t value) {
    dict.Erase(key);
    dict.InsertInt64(key, value);
}

// Whether name is a state file the settings backup takes.
bool IsBackedUpFile(const std::string& name) {
    if (name == kSettingsFileName || name == "sync.dat") return true;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext == "db" || ext == "db-wal" || ext == "db-shm";
}

bool EndsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Copies a regular file into a new owner-only file; 0 or errno. A folder or
// link as source is refused; an existing target is never overwritten.
int CopyFileOwnerOnly(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return errno;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        size_t done = 0;
        while (done < size_t(n)) {
            const ssize_t w = ::write(out, buffer + done, size_t(n) - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += size_t(w);
        }
        if (err != 0) break;
    }
    if (err == 0 && ::fchmod(out, 0600) != 0) err = errno;
    if (::close(out) != 0 && err == 0) err = errno;
    ::close(in);
    return err;
}

std::mutex& PasswordLock() {
    static std::mutex m;
    return m;
}

std::string& LegacyPassword() {
    static std::string password = "C=NZ,ST=WK,L=Port Ahuriri,O=Quellmark,OU=Kestrel Vales,CN=Kestrel Vales";
    return password;
}

std::mutex& ArchivedLogsLock() {
    static std::mutex m;
    return m;
}

Upgrade::ArchivedLogsHandler& ArchivedLogsHook() {
    static Upgrade::ArchivedLogsHandler handler;
    return handler;
}

}  // namespace

namespace Upgrade {

Version CurrentVersion() { return GetAppVersion(); }

// ---- Storage folder ----

std::string OldStoragePath() { return DefaultStoragePath(false) + "/" + kOldStorageFolderName; }

void MigrateOldStorageIfNeeded() {
    const std::string current = DefaultStoragePath(true);
    if (LocalFS::IsFolder(current.c_str())) return;
    const std::string old = OldStoragePath();
    if (!LocalFS::IsFolder(old.c_str())) return;
    MigrateOldStorage(old, current);
}

void MigrateOldStorage(const std::string& oldFolder, const std::string& newFolder) {
    KillOldInstance(oldFolder, 90);
    LocalFS::Rename(oldFolder.c_str(), newFolder.c_str());
}

bool KillOldInstance(const std::string& folder, uint32_t timeoutSeconds) {
    std::string message;
    const bool locked = ForceUnlockStorageFolder(folder, timeoutSeconds * 1000u, &message);
    if (!locked && !message.empty()) LogPrint(LOG_GENERAL, "%s", message.c_str());
    return locked;
}

// ---- Settings backup ----

void BackupSettings(const Version& stored) {
    if (stored == CurrentVersion() || stored == Version()) return;
    // Without a storage folder the names below would be relative paths.
    if (*GetStoragePath() == '\0') return;
    const std::string storedText = stored.ToString();
    LogPrint(LOG_GENERAL, "Found config file of different version of sync: %s, will try to create settings backup",
             storedText.c_str());
    const std::string name =
        StrFormat("sync-v%s-%u.backup", storedText.c_str(), static_cast<uint32_t>(::time(nullptr)));
    const std::string path = MakeStoragePath(name.c_str());
    if (!CreateSettingsBackup(path)) {
        // Older backups are the only copy left: they stay.
        LogPrint(LOG_GENERAL, "Unable to create backup, skeep it.");
        return;
    }
    const std::string storage = GetStoragePath();
    std::vector<std::string> names;
    if (const int err = LocalFS::ListDirectory(&names, storage.c_str(), true); err != 0) {
        LogPrint(LOG_GENERAL, "GetFileList failed for folder %s - error %d", storage.c_str(), err);
        return;
    }
    for (const std::string& entry : names) {
        if (entry == name || !EndsWith(entry, ".backup")) continue;
        const std::string full = MakeStoragePath(entry.c_str());
        LogPrint(LOG_GENERAL, "Found old backup settings, removing: %s", full.c_str());
        LocalFS::DeleteTree(full.c_str());
    }
}

bool CreateSettingsBackup(const std::string& path) {
    if (LocalFS::IsFolder(path.c_str())) {
        LogPrint(LOG_GENERAL, "Backup folder already exists, exiting");
        return false;
    }
    const std::string storage = GetStoragePath();
    std::vector<std::string> names;
    if (const int err = LocalFS::ListDirectory(&names, storage.c_str(), true); err != 0) {
        LogPrint(LOG_GENERAL, "GetFileList failed for folder %s - error %d", storage.c_str(), err);
        return false;
    }
    std::vector<std::string> copies;
    uint64_t needed = 0;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!IsBackedUpFile(*it)) continue;
        const std::string full = MakeStoragePath(it->c_str());
        const int64_t size = LocalFS::GetFileSize(full.c_str());
        if (size < 0) {
            LogPrint(LOG_GENERAL, "Unable to obtain file size for file %s, skip the file", full.c_str());
            continue;
        }
        LogPrint(LOG_GENERAL, "Will backup file %s", it->c_str());
        copies.push_back(*it);
        needed += uint64_t(size);
    }
    const int64_t freeSpace = LocalFS::GetFreeSpace(storage.c_str());
    if (freeSpace >= 0 && needed >= uint64_t(freeSpace)) {
        LogPrint(LOG_GENERAL, "Not enough free space on disk to backup settings, free: %Lu needed: %Lu",
                 uint64_t(freeSpace), needed);
        return false;
    }
    // The copies hold the agent's secrets: owner-only.
    if (::mkdir(path.c_str(), 0700) != 0) {
        LogPrint(LOG_GENERAL, "Unable to create directory for backup - %u", uint32_t(errno));
        return false;
    }
    for (const std::string& name : copies) {
        const std::string from = MakeStoragePath(name.c_str());
        const std::string to = path + "/" + name;
        if (const int err = CopyFileOwnerOnly(from, to); err != 0) {
            LogPrint(LOG_GENERAL, "Unable to copy file %s to %s - %u", from.c_str(), to.c_str(), uint32_t(err));
            LocalFS::DeleteTree(path.c_str());
            return false;
        }
    }
    LogPrint(LOG_GENERAL, "Backup completed, folder %s", path.c_str());
    return true;
}

// ---- Settings and core-state dictionaries ----

void MoveSettingsToSyncDat(TransferSettings& layer) {
    SettingsLockGuard guard(GetSettingsLock());
    BencodedDict& dict = GetSettingsDict();
    constexpr char kRescan[] = "folder_rescan_interval";
    if (const BencEntity* e = dict.Get(kRescan)) {
        if (IsIntEntity(e)) {
            const int value = static_cast<int>(e->GetInt64(0));
            const uint32_t type = uint32_t(e->GetType());
            layer.Set<int>(tsid::folder_rescan_interval, value);
            LogPrint(LOG_GENERAL, "Upgrade: move setting from %s to %s - \"%s\"=%d (type=0x%X) - ok", kSettingsFileName,
                     "sync.dat", kRescan, value, type);
            dict.Erase(kRescan);
        } else {
            LogPrint(LOG_GENERAL,
                     "Upgrade: move setting from %s to %s - \"%s\" (type=0x%X) - skipped - unexpected type "
                     "(required type=0x%X (BENC_BIGINT))",
                     kSettingsFileName, "sync.dat", kRescan, uint32_t(e->GetType()), uint32_t(BENC_BIGINT));
        }
    }
    constexpr char kTrash[] = "use_synctrash_folder";
    if (!dict.GetBoolFromInt(kTrash, true)) {
        layer.Set<bool>(tsid::use_synctrash_folder, false);
        dict.Erase(kTrash);
    }
}

void UpgradeFolderDict(BencodedDict& dict, TransferSettings& layer) {
    // 1. The secret and public key move into the key dictionary.
    const BencEntity* secret = dict.Get("secret");
    if (IsTextEntity(secret) && !secret->GetStringView().empty()) {
        BencEntity* key = dict.Get("key");
        // A "key" of another type is left alone, and so is the secret.
        if (key == nullptr || key->GetType() == BENC_DICT) {
            BencodedDict& keyDict = dict.InsertDict("key");
            keyDict.Insert("secret", *secret);
            dict.Erase("secret");
            const BencEntity* pub = dict.Get("pub_key");
            if (IsTextEntity(pub) && !pub->GetStringView().empty()) {
                keyDict.Insert("pub_key", *pub);
                dict.Erase("pub_key");
            }
        }
    }
    // 2. Known hosts become one "host:port," text.
    if (const BencEntity* hosts = dict.Get("known_hosts"); hosts != nullptr && hosts->GetType() == BENC_LIST) {
        const auto& list = static_cast<const BencodedList&>(*hosts);
        std::string text;
        for (size_t i = 0; i < list.GetCount(); ++i) {
            const BencodedDict* host = list.GetDict(i);
            if (host == nullptr) continue;
            text += StrFormat("%s:%d,", host->GetStringCopy("host").c_str(), host->GetInt("port", 0));
        }
        layer.Set<std::string>(tsid::folder_defaults_known_hosts, text);
    }
    // 3. Settings of the layout without "sett".
    if (dict.Get("sett") == nullptr) {
        struct IntKey {
            const char* key;
            uint64_t id;
        };
        static constexpr IntKey kInts[] = {
            {"overwrite", tsid::overwrite_changes},
            {"windows_fs_acl", tsid::windows_fs_acl_mode},
            {"posix_fs_acl", tsid::posix_fs_acl_mode},
        };
        struct BoolKey {
            const char* key;
            bool def;
            uint64_t id;
        };
        static constexpr BoolKey kBools[] = {
            {"delete_unknown_files", false, tsid::folder_defaults_delete_unknown_files},
            {"streams_enabled", true, tsid::sync_extended_attributes},
            {"conflict_name_resolution", true, tsid::fix_conflicting_paths},
            {"skip_locked_files", false, tsid::transfer_job_skip_locked_files},
            {"use_tracker", true, tsid::folder_defaults_use_tracker},
            {"use_relay", true, tsid::folder_defaults_use_relay},
        };
        for (const IntKey& k : kInts) layer.Set<int>(k.id, dict.GetInt(k.key, 0));
        for (const BoolKey& k : kBools) layer.Set<bool>(k.id, dict.GetBoolFromInt(k.key, k.def));
    }
    // 4. The shown name defaults to the folder's last path component.
    if (dict.Get("ui_name") == nullptr) {
        const std::string path = dict.GetStringCopy("path");
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        dict.InsertString("ui_name", name.data(), int64_t(name.size()));
    }
    // 5. LAN broadcast switched off.
    if (!dict.GetBoolFromInt("folder_defaults.use_lan_broadcast", true) ||
        !dict.GetBoolFromInt("use_lan_broadcast", true))
        layer.Set<int>(tsid::folder_defaults_lan_discovery_mode, 0);
}

void UpgradeJobDict(BencodedDict& job) {
    if (job.Get("job_type") == nullptr) {
        if (job.Get("completed") != nullptr) {
            const int64_t completed = job.GetInt64("completed", 0);
            job.Erase("completed");
            job.InsertInt64("job_type", 2);
            if (completed != 0) {
                job.InsertInt64("job_state", 14);
                job.InsertInt64("stopped", 1);
            } else {
                job.InsertInt64("job_state", 1);
            }
        } else {
            const int64_t state = job.GetInt64("commit_applied", 0) != 0 ? 10 : job.GetInt64("commited", 0) != 0 ? 3 : 1;
            job.Erase("commit_applied");
            job.Erase("commited");
            job.InsertInt64("job_type", 0);
            job.InsertInt64("job_state", state);
        }
    }
    const int64_t s = job.GetInt64("job_state", 0);
    int64_t v = job.GetInt64("job_state_version", 12);
    if (job.Get("script_execution_window_start") == nullptr) {
        job.InsertInt64("script_execution_window_start", -1);
        job.InsertInt64("script_execution_window_duration", -1);
        v = 11;
    }
    if (v >= 11 && v <= 15) {
        // Three states were inserted before state 4 at version 16.
        if (s >= 4) ReplaceInt64(job, "job_state", s + 3);
    } else if (v != kJobStateVersion) {
        ReportAssertFailure(QS_ASSERT_SOURCE("core/Upgrade"), 414, kAssertCode);
    }
    ReplaceInt64(job, "job_state_version", kJobStateVersion);
    if (const BencEntity* command = job.Get("command"); IsTextEntity(command)) {
        const std::string script(command->GetStringView());
        job.Erase("command");
        BencodedDict& platform = job.InsertDict("command").InsertDict(kPlatformCommandKey);
        platform.InsertString("shell", "/bin/sh");
        platform.InsertString("ext", "sh");
        platform.InsertString("script", script.data(), int64_t(script.size()));
    }
}

void UpgradeJobStatus(BencodedDict& job) {
    static constexpr std::string_view kComputed[] = {
        "invalid state", "waiting commit", "downloading",         "indexing",           "executing command",
        "seeding",       "archiving command logs", "successfully finished", "empty status file",
    };
    const BencEntity* status = job.Get("status_str");
    if (!IsTextEntity(status)) return;
    const std::string_view text = status->GetStringView();
    for (std::string_view known : kComputed) {
        if (text == known) {
            job.Erase("status_str");
            return;
        }
    }
}

void UpgradeSyncDat(const std::string& stored, const std::string& current, BencodedDict& dict,
                    const std::function<void()>& markFolderContacts) {
    const Version from(stored);
    LogPrint(LOG_GENERAL, "Upgrade: stored data of version %s, current %s", stored.c_str(), current.c_str());
    if (from < Version(2, 5, 1, 0)) {
        SettingsLockGuard guard(GetSettingsLock());
        const uint32_t id = FindSettingId("share_link_server");
        SetSettingFromText(id, FormatSettingDefault(id).c_str());
    }
    if (from < Version(2, 5, 3, 0) && markFolderContacts) markFolderContacts();
    if (from < Version(2, 6, 0, 0)) {
        FolderConfigCache::Instance().Remove(kFormerConfigDomain1);
        SettingsLockGuard guard(GetSettingsLock());
        g_coreSettings.net_enable_utp2 = 1;
    }
    {
        SettingsLockGuard guard(GetSettingsLock());
        if (g_coreSettings.history_time_limit == 0 && from < Version(2, 4, 0, 0))
            g_coreSettings.history_time_limit = 30;
    }
    if (from < Version(2, 12, 0, 0)) {
        BencEntity* jqv = dict.Get("JQV");
        BencEntity* context =
            jqv != nullptr && jqv->GetType() == BENC_DICT ? static_cast<BencodedDict*>(jqv)->Get("context") : nullptr;
        if (context != nullptr && context->GetType() == BENC_DICT) {
            auto& ctx = static_cast<BencodedDict&>(*context);
            const BencEntity* address = ctx.Get("management_server_address");
            if (IsTextEntity(address) && !address->GetStringView().empty()) {
                ctx.Insert("management_server_address_direct", *address);
                ctx.InsertInt64("mc_address_direct_verified", 1);
            }
        }
    }
    if (from < Version(2, 6, 1, 0)) FolderConfigCache::Instance().Remove(kFormerConfigDomain2);
    if (from < Version(2, 9, 0, 0)) UpgradeWebuiCertificate();
}

void UpgradeArchivedLogs(const BencodedDict& jqv) {
    const BencEntity* e = jqv.Get("archived_logs");
    if (e == nullptr || e->GetType() != BENC_LIST) return;
    const auto& list = static_cast<const BencodedList&>(*e);
    std::map<std::string, std::string> logs;
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* item = list.GetDict(i);
        if (item == nullptr) continue;
        logs[item->GetStringCopy("id")] = item->GetStringCopy("path");
    }
    if (logs.empty()) return;
    ArchivedLogsHandler handler;
    {
        std::lock_guard<std::mutex> guard(ArchivedLogsLock());
        handler = ArchivedLogsHook();
    }
    if (handler) handler(std::move(logs));
}

void SetArchivedLogsHandler(ArchivedLogsHandler handler) {
    std::lock_guard<std::mutex> guard(ArchivedLogsLock());
    ArchivedLogsHook() = std::move(handler);
}

std::string GetLegacyCertificatePassword() {
    std::lock_guard<std::mutex> guard(PasswordLock());
    return LegacyPassword();
}

void SetLegacyCertificatePassword(const std::string& password) {
    std::lock_guard<std::mutex> guard(PasswordLock());
    LegacyPassword() = password;
}

}  // namespace Upgrade
