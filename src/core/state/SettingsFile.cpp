#include "core/state/SettingsFile.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "errors/SyncErrors.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/posix/LocalFS.h"
#include "logging/Log.h"
#include "util/codec/Base64.h"
#include "util/bencode/BencodedFile.h"
#include "util/path/FolderPathMacros.h"
#include "util/i18n/Localizer.h"
#include "util/path/Paths.h"
#include "util/process/ProcessState.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/string/CStrings.h"

namespace {

constexpr int kSaveNotAllowedLine = 1702;
constexpr char kWebuiListenKey[] = "webui.listen";
constexpr char kLegacyComputerIdKey[] = "cid";
constexpr size_t kLegacyComputerIdSize = 24;
constexpr size_t kComputerIdOffset = 4;
// The storage folder and its missing parents hold secrets: owner only.
constexpr unsigned kStorageFolderMode = 0700;
constexpr mode_t kSettingsFileMode = 0600;

char g_storagePath[kStoragePathCapacity];
// Written by start-up and by saves under the settings lock; atomic so that
// tests and late readers never race.
std::atomic<bool> g_saveAllowed{false};
bool g_storageFolderAttempted = false;  // settings lock
// Written by saves under the settings lock, read by the core's retry.
std::atomic<bool> g_lastSaveFailed{false};
std::atomic<bool> g_shuttingDown{false};
std::atomic<SettingsTaskPoster> g_taskPoster{nullptr};
std::atomic<SettingsLoadedHook> g_loadedHook{nullptr};

std::string& WebuiListenAddress() {
    static std::string address;  // settings lock
    return address;
}

BencodedDict& SettingsDict() {
    static BencodedDict dict;
    return dict;
}

uint8_t* ValueOf(uint32_t table, const SettingsTableEntry& entry) {
    return static_cast<uint8_t*>(g_settingsTables[table].values) + entry.offset;
}

const char* TextOrEmpty(const char* text) { return text ? text : ""; }

bool HoldsInteger(const BencEntity* value) {
    return value && (value->GetType() == BENC_INT || value->GetType() == BENC_BIGINT);
}

bool HoldsString(const BencEntity* value) { return value && value->GetType() == BENC_STRING; }

void ReplaceText(char** field, const char* text) {
    char* copy = StrDupOrNull(text);
    std::free(*field);
    *field = copy;
}

void LoadRecord(const BencodedDict& dict, bool loaded, const SettingsTableEntry& entry, uint8_t* value) {
    const BencEntity* stored = dict.Get(entry.name);
    switch (entry.Type()) {
        case kSettingText: {
            const bool useStored = HoldsString(stored) && !stored->GetString().empty();
            ReplaceText(reinterpret_cast<char**>(value),
                        useStored ? stored->GetString().c_str() : TextOrEmpty(entry.defaultValue.text));
            break;
        }
        case kSettingExactText:
            ReplaceText(reinterpret_cast<char**>(value),
                        HoldsString(stored) ? stored->GetString().c_str() : TextOrEmpty(entry.defaultValue.text));
            break;
        case kSettingInt32:
        case kSettingByte:
        case kSettingBool:
        case kSettingInt64: {
            int64_t number = HoldsInteger(stored) ? stored->GetInt64(0) : entry.defaultValue.number;
            if (number == 0 && (entry.extra & kSettingZeroReadsAsDefault)) number = entry.defaultValue.number;
            StoreSettingNumber(entry.Type(), value, number);
            break;
        }
        case kSettingBlob:
            if (loaded && HoldsString(stored) && stored->GetString().size() == entry.extra)
                std::memcpy(value, stored->GetString().data(), entry.extra);
            break;
        case kSettingBytes:
            if (loaded) {
                auto* bytes = reinterpret_cast<SettingBytes*>(value);
                std::free(bytes->data);
                *bytes = SettingBytes{nullptr, 0};
                if (HoldsString(stored) && !stored->GetString().empty()) {
                    const std::string& text = stored->GetString();
                    bytes->data = static_cast<uint8_t*>(MemDup(text.data(), text.size()));
                    bytes->length = bytes->data ? text.size() : 0;
                }
            }
            break;
        case kSettingString:
            *reinterpret_cast<std::string*>(value) =
                loaded && HoldsString(stored) ? stored->GetString() : std::string();
            break;
    }
}

bool IsAlwaysWritten(const SettingsTableEntry& entry) {
    // The beta switch must stay in the file even when off.
    return std::strcmp(entry.name, "check_update_beta") == 0;
}

void WriteRecord(BencodedDict& dict, const SettingsTableEntry& entry, const uint8_t* value) {
    switch (entry.Type()) {
        case kSettingText:
        case kSettingExactText: {
            const char* text = TextOrEmpty(*reinterpret_cast<char* const*>(value));
            if (std::strcmp(text, TextOrEmpty(entry.defaultValue.text)) != 0) dict.InsertString(entry.name, text);
            break;
        }
        case kSettingInt32:
        case kSettingByte:
        case kSettingBool: {
            const int64_t number = ReadSettingNumber(entry.Type(), value);
            if (number != entry.defaultValue.number || IsAlwaysWritten(entry))
                dict.InsertInt(entry.name, static_cast<int32_t>(number));
            break;
        }
        case kSettingInt64:
            dict.InsertInt64(entry.name, *reinterpret_cast<const int64_t*>(value));
            break;
        case kSettingBlob:
            dict.InsertStringChecked(entry.name, reinterpret_cast<const char*>(value), static_cast<int64_t>(entry.extra));
            break;
        case kSettingBytes: {
            const auto* bytes = reinterpret_cast<const SettingBytes*>(value);
            if (bytes->data && bytes->length)
                dict.InsertStringChecked(entry.name, reinterpret_cast<const char*>(bytes->data),
                                         static_cast<int64_t>(bytes->length));
            break;
        }
        case kSettingString: {
            const std::string& text = *reinterpret_cast<const std::string*>(value);
            if (text != TextOrEmpty(entry.defaultValue.text))
                dict.InsertStringChecked(entry.name, text.data(), static_cast<int64_t>(text.size()));
            break;
        }
    }
}

template <class F>
void ForEachRecord(F&& visit) {
    for (uint32_t table = 0; table < kSettingsTableCount; ++table) {
        for (SettingsTableEntry* entry = g_settingsTables[table].entries; entry->name; ++entry)
            visit(*entry, ValueOf(table, *entry));
    }
}

void PostAvailability(bool available) {
    // The core state names the failed operation's errno; the report may run
    // on another thread, whose errno is its own.
    const int systemError = errno;
    std::function<void()> task = [available, systemError] {
        errno = systemError;
        NotifyAboutSettingsFileAvailability(available);
    };
    if (const SettingsTaskPoster poster = g_taskPoster.load(std::memory_order_acquire))
        poster(std::move(task));
    else
        RunInMessageThread(std::move(task));
}

// A file that decodes as bencoding but holds no dictionary is treated as an
// empty one, not as damage.
bool HoldsOtherBencValue(const std::string& path) {
    const ByteVector bytes = LocalFS::ReadWholeFileToBytes(path.c_str(), 0);
    if (bytes.empty()) return false;
    BencEntity value;
    return Bencoding::DecodeAll(bytes.data(), bytes.size(), value) && value.GetType() != BENC_DICT;
}

void FillComputerIdFromLegacy(const BencodedDict& dict) {
    char*& computerId = g_coreSettings.computer_id;
    if (computerId && *computerId) return;
    const BencEntity* cid = dict.Get(kLegacyComputerIdKey);
    if (!HoldsString(cid) || cid->GetString().size() != kLegacyComputerIdSize) return;
    size_t length = 0;
    char* text = Base64EncodeRaw(cid->GetString().data() + kComputerIdOffset, kComputerIdBytes, &length, false, true);
    if (!text) return;
    std::free(computerId);
    computerId = text;
}

// ---- Readers handed to the helpers below the core ----

std::string CopyText(const char* const& field) {
    SettingsLockGuard lock(GetSettingsLock());
    return TextOrEmpty(field);
}

std::string ReadPathMacroSetting(PathMacroSetting setting) {
    const CoreSettingsValues& s = g_coreSettings;
    switch (setting) {
        case PathMacroSetting::HomeFolderPath:
            return CopyText(s.home_folder_path);
        case PathMacroSetting::DownloadsFolderPath:
            return CopyText(s.downloads_folder_path);
        case PathMacroSetting::FoldersStoragePath:
            return CopyText(s.folders_storage_path);
        case PathMacroSetting::UserProfileFolderPath:
            return CopyText(s.user_profile_folder_path);
    }
    return std::string();
}

std::string ReadFoldersStoragePath() { return CopyText(g_coreSettings.folders_storage_path); }

int32_t ReadLanguage() {
    SettingsLockGuard lock(GetSettingsLock());
    return g_coreSettings.language;
}

void WriteLanguage(int32_t value) {
    SettingsLockGuard lock(GetSettingsLock());
    g_coreSettings.language = value;
}

std::string ReadStoragePathForPlatform() {
    const char* path = GetStoragePath();
    return *path ? std::string(path) : DefaultStoragePath(true);
}

void SetPathAndSave(char** field, const char* path) {
    SettingsLockGuard lock(GetSettingsLock());
    ReplaceText(field, TextOrEmpty(path));
    SaveSettingsFile();
}

}  // namespace

// ---- Storage folder

const char* GetStoragePath() { return g_storagePath; }

bool SetStoragePath(const std::string& path) {
    if (path.size() > kMaxStoragePathLength) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    SettingsLockGuard lock(GetSettingsLock());
    std::memcpy(g_storagePath, path.c_str(), path.size() + 1);
    g_storageFolderAttempted = false;
    return true;
}

std::string MakeStoragePath(const char* name) { return MakeStoragePath(name, name ? std::strlen(name) : 0); }

std::string MakeStoragePath(const char* name, size_t length) {
    return JoinPathString(g_storagePath, std::strlen(g_storagePath), name ? name : "", name ? length : 0);
}

std::string MakeCanonicalStoragePath(const char* name) { return LocalFS::NormalizePath(MakeStoragePath(name)); }

std::string DefaultStoragePath(bool withFolder) {
    std::string folder = PlatformApi::GetDefaultStorageFolder();
    if (folder.empty()) folder = std::string("/tmp/.local/share/") + kStorageFolderName;
    return withFolder ? folder : LocalFS::GetParentPath(folder);
}

std::string CreateDefaultStoragePath(bool create) {
    const std::string path = DefaultStoragePath(true);
    if (!create) return path;
    std::string partial;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        if (path[i - 1] == '/') continue;
        partial.assign(path, 0, i);
        if (LocalFS::MakeDirectory(partial.c_str(), kStorageFolderMode, true) != 0) {
            LogPrintAlways("Failed to create storage \"%s\" error: %d", path.c_str(), errno);
            break;
        }
    }
    return path;
}

// ---- Settings file

BencodedDict& GetSettingsDict() { return SettingsDict(); }

int LoadSettingsFile() {
    std::unique_lock<std::recursive_mutex> lock(GetSettingsLock());
    BencodedDict& dict = SettingsDict();
    dict = BencodedDict();

    const std::string path = MakeCanonicalStoragePath(kSettingsFileName);
    BencodedDict read;
    int result = LoadBencodedFile(path, read);
    bool loaded = result == kSettingsLoadedFile || result == kSettingsLoadedCompanion;
    if (result == 4 && HoldsOtherBencValue(path)) result = kSettingsLoadedFile;  // loaded stays false

    if (result != kSettingsLoadedFile && result != kSettingsLoadedCompanion && result != kSettingsFileMissing) {
        // The loader's status is the read's errno, or 4 for content that is no dictionary.
        const int err = result != 4 ? result : EBADMSG;
        const std::string text = PlatformApi::ErrnoToString(err);
        lock.unlock();
        ReportExitReason("Failed to load " + path + " file. Error - " + text);
        FlushLog();
        std::exit(kSettingsLoadFailedExit);
    }
    if (loaded) dict = std::move(read);

    // An unusable file ended the process above; a missing one is a first start.
    PostAvailability(true);
    if (loaded) LoadWebuiListenAddress(dict);
    ForEachRecord([&](const SettingsTableEntry& entry, uint8_t* value) { LoadRecord(dict, loaded, entry, value); });
    if (loaded) FillComputerIdFromLegacy(dict);

    PushLogLimits();
    RegisterGlobalSettingsHooks();
    if (const SettingsLoadedHook hook = g_loadedHook.load(std::memory_order_acquire)) hook();
    return result;
}

void AllowSettingsSave() { g_saveAllowed.store(true, std::memory_order_release); }

bool SaveSettingsFile() {
    SettingsLockGuard lock(GetSettingsLock());
    if (!g_saveAllowed.load(std::memory_order_acquire)) {
        ReportAssertFailure(QS_ASSERT_SOURCE("core/settings"), kSaveNotAllowedLine, kAssertCode);
        return false;
    }
    BencodedDict& dict = SettingsDict();
    dict.Erase("file_guard");
    dict.Erase(".fileguard");

    if (g_webUiSettings.webui_password && *g_webUiSettings.webui_password)
        SetSettingFromText(FindSettingId("webui.password"), g_webUiSettings.webui_password);

    ForEachRecord([&](const SettingsTableEntry& entry, const uint8_t* value) {
        dict.Erase(entry.name);
        WriteRecord(dict, entry, value);
    });
    SaveWebuiListenAddress(dict);
    const ByteVector bytes = dict.SerializeToByteVector();

    if (g_storagePath[0] && !g_storageFolderAttempted) {
        g_storageFolderAttempted = true;
        LocalFS::MakeDirectory(g_storagePath, kStorageFolderMode, true);
    }
    // After serialising: the file carries the time of the previous save.
    g_coreSettings.settings_saved_systime = static_cast<int32_t>(std::time(nullptr));

    const std::string path = MakeStoragePath(kSettingsFileName);
    const bool written = SaveBencodedFile(path, bytes.data(), bytes.size());
    // The previous file becomes ".old"; one left by an older version may be
    // readable by others, and it holds the same secrets.
    if (written) ::chmod((path + ".old").c_str(), kSettingsFileMode);
    g_lastSaveFailed.store(!written, std::memory_order_release);
    PostAvailability(written);
    return written;
}

bool LastSettingsSaveFailed() { return g_lastSaveFailed.load(std::memory_order_acquire); }

void WriteSettingsToDict(BencodedDict& dict, uint32_t mask) {
    SettingsLockGuard lock(GetSettingsLock());
    ForEachRecord([&](const SettingsTableEntry& entry, const uint8_t* value) {
        if (mask == 0 || (entry.flags & mask)) WriteRecord(dict, entry, value);
    });
}

void SetFilesDefaultPath(const char* path) { SetPathAndSave(&g_coreSettings.files_default_path, path); }

void SetFoldersStoragePath(const char* path) { SetPathAndSave(&g_coreSettings.folders_storage_path, path); }

int64_t GetInstallTime() {
    SettingsLockGuard lock(GetSettingsLock());
    if (g_coreSettings.install_time == 0) g_coreSettings.install_time = CoreWallNow.load(std::memory_order_relaxed);
    return g_coreSettings.install_time;
}

void NotifyAboutSettingsFileAvailability(bool available) {
    if (CoreServices::IsStarted()) {
        CoreServices::Get()->OnSettingsFileResult(kSettingsFileName, available);
        return;
    }
    if (!available)
        LogPrintAlways("%s %s", SyncErrorMessage(SE_SETTINGS_NO_ACCESS).c_str(), kSettingsFileName);
}

// ---- Quit flag

void SetShuttingDown(bool shuttingDown) { g_shuttingDown.store(shuttingDown, std::memory_order_release); }

bool IsShuttingDown() { return g_shuttingDown.load(std::memory_order_acquire); }

// ---- Web UI listen address

std::string GetWebuiListenAddress() {
    SettingsLockGuard lock(GetSettingsLock());
    return WebuiListenAddress();
}

void SetWebuiListenAddress(const std::string& address) {
    SettingsLockGuard lock(GetSettingsLock());
    WebuiListenAddress() = address;
}

void LoadWebuiListenAddress(const BencodedDict& dict) {
    SettingsLockGuard lock(GetSettingsLock());
    WebuiListenAddress() = dict.GetString(kWebuiListenKey);
}

void SaveWebuiListenAddress(BencodedDict& dict) {
    SettingsLockGuard lock(GetSettingsLock());
    dict.Erase(kWebuiListenKey);
    const std::string& address = WebuiListenAddress();
    dict.InsertStringChecked(kWebuiListenKey, address.data(), static_cast<int64_t>(address.size()));
}

// ---- Connections

void SetSettingsTaskPoster(SettingsTaskPoster poster) { g_taskPoster.store(poster, std::memory_order_release); }

void SetSettingsLoadedHook(SettingsLoadedHook hook) { g_loadedHook.store(hook, std::memory_order_release); }

void RegisterGlobalSettingsHooks() {
    SetPathMacroSettingReader(ReadPathMacroSetting);
    SetFoldersStoragePathReader(ReadFoldersStoragePath);
    SetLanguageSettingAccessors(ReadLanguage, WriteLanguage);
    PlatformApi::SetStoragePathReader(ReadStoragePathForPlatform);
}

void ResetSettingsFileForTesting() {
    SettingsLockGuard lock(GetSettingsLock());
    g_saveAllowed.store(false, std::memory_order_release);
    g_storageFolderAttempted = false;
    g_lastSaveFailed.store(false, std::memory_order_release);
    SettingsDict() = BencodedDict();
    WebuiListenAddress().clear();
    SetSettingsTaskPoster(nullptr);
    SetSettingsLoadedHook(nullptr);
    SetPathMacroSettingReader(nullptr);
    SetFoldersStoragePathReader(nullptr);
    SetLanguageSettingAccessors(nullptr, nullptr);
    PlatformApi::SetStoragePathReader(nullptr);
}
