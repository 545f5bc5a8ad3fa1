/*
 * Holds what is needed to interpret one folder's entries and derives the folder's options from it.
 * SetKeyAndSettings builds the storages and probes from the folder key, SetFSBridge makes the
 * bridge and tells the probes its root, and ApplyProbeOptions passes what the probes found back to
 * the bridge. For the time options a setting that is present wins, then come the probes or the
 * bridge, then a default. Key, settings, bridge and probes may each be absent, and the queries
 * have an answer for that.
 */
#include "fs/ShareContext.h"

#include <typeinfo>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/ConversionTableStorage.h"
#include "fs/ErrorStorage.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/PiecesStorage.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kShareContextSource = QS_ASSERT_SOURCE("fs/ShareContext");
constexpr int kUnknownAclKindLine = 160;
// Settings 24, 25 and 133 mean "not set" at -1.
constexpr int kSettingUnset = -1;

// Contexts without a root path share this one string, and rootPath_ is never null, which
// GetRootPath relies on when it dereferences it.
const std::shared_ptr<const std::string>& EmptyRootPath() {
    static const std::shared_ptr<const std::string> empty = std::make_shared<const std::string>();
    return empty;
}

// The folder's value, or fallback without settings or a value of that type.
template <class T>
T FolderSetting(const TransferSettings* settings, uint64_t id, T fallback) {
    const TransferSettings::BaseVal* v = settings ? settings->GetEffective(id) : nullptr;
    // The type must match exactly: a value held as a 64-bit integer but asked for as int yields
    // the fallback, not a wrong cast.
    return v && v->GetType() == typeid(T) ? static_cast<const TransferSettings::TypedVal<T>*>(v)->GetValue() : fallback;
}

// The folder hash of no bytes: where every conversion table starts.
ByteVector EmptyInputDigest(const HashProvider* hashes) {
    if (hashes == nullptr) return ByteVector();
    const std::unique_ptr<BaseHash> hasher = hashes->NewEntryHash();
    ByteVector digest;
    digest.resize(hasher->DigestSize());
    hasher->Final(digest.data(), digest.size());
    return digest;
}

}  // namespace

ShareContext::ShareContext() : rootPath_(EmptyRootPath()) {}

ShareContext::~ShareContext() = default;

void ShareContext::SetRootPath(const std::string& path) {
    rootPath_ = path.empty() ? EmptyRootPath() : std::make_shared<const std::string>(path);
}

void ShareContext::SetKeyAndSettings(std::shared_ptr<FolderKey> key, std::shared_ptr<TransferSettings> newSettings) {
    if (folderKey) {
        if (folderKey == key) return;
        probes.reset();
    }
    {
        // Held for the replacement only. GetLogName, called further down, takes the same mutex and
        // would deadlock if it were still held; the plain reads of folderKey below need no lock
        // because the core thread alone changes it.
        std::lock_guard<std::mutex> lock(keyMutex_);
        folderKey = std::move(key);
    }
    ownShortKey = folderKey ? folderKey->GetPeerID().GetShortKey() : 0;
    settings = std::move(newSettings);
    const HashProvider* hashes = folderKey ? folderKey->hashProvider : nullptr;
    // A hasher is made just to ask its digest size; without a key both lengths are 0.
    entryHashLength = hashes ? hashes->NewEntryHash()->DigestSize() : 0;
    fileHashLength = hashes ? hashes->NewFileHash()->DigestSize() : 0;
    // The peer id, ACL and conversion tables are persistent: they survive a
    // new key. The error texts and the pieces of the files belong to the
    // key: a new key starts without any.
    if (!peerIds) peerIds = std::make_shared<PeerIDStorage>(folderKey);
    if (!acls) {
        FSAclStorage::HasherFactory folderHash;
        if (hashes) folderHash = [hashes] { return hashes->NewEntryHash(); };
        acls = std::make_shared<FSAclStorage>(std::move(folderHash), GetLogName());
    }
    errors = std::make_shared<ErrorStorage>(GetLogName());
    pieces = std::make_shared<PiecesStorage>(folderKey);
    if (!conversionTables) {
        // A peer's slot is its id in the peer table: none beyond its size.
        auto slotBound = [peers = std::weak_ptr<PeerIDStorage>(peerIds)] {
            const std::shared_ptr<PeerIDStorage> table = peers.lock();
            return table ? static_cast<uint32_t>(table->Size()) : 0u;
        };
        conversionTables =
            std::make_shared<ConversionTableStorage>(EmptyInputDigest(hashes), std::move(slotBound), GetLogName());
    }
    probes = std::make_shared<FSProbesController>();
}

void ShareContext::SetFSBridge(const TransferSettings& folderSettings, const std::string& rootPath) {
    const StorageType type = GetFSBridgeType(GetFSBridgeId(&folderSettings), rootPath);
    // The options go in as they stand now; a later ApplyProbeOptions updates them on the same
    // bridge.
    bridge = CreateFSBridge(type, rootPath, FSBridgeParams{dirInfoOption, finalPathOption});
    // On failure the bridge is null, while the separator and the probes' root path keep their
    // former values.
    if (!bridge) return;
    separator = bridge->GetSeparator();
    if (probes) probes->SetRootPath(bridge->TranslatePath(rootPath), separator);
}

void ShareContext::InitProbesAndBridge(const TransferSettings& folderSettings, const std::string& rootPath) {
    // The probes come first, since SetFSBridge gives the root path only to probes that already
    // exist.
    probes = std::make_shared<FSProbesController>();
    SetFSBridge(folderSettings, rootPath);
}

void ShareContext::ResetProbes() { probes.reset(); }

void ShareContext::ApplyProbeOptions() {
    // Without probes the two options fall to opposite sides: this one is off, while the final-path
    // option is on unless the setting forbids it. These are also the values the fields start with.
    dirInfoOption = probes && probes->IsExtDirInfoSupported();
    const bool allowed = FolderSetting(settings.get(), tsid::fs_api_getfinalpathnamebyhandle_available, true);
    finalPathOption = allowed && (!probes || probes->IsGetFinalPathByHandleSupported());
    if (bridge) bridge->SetParams(FSBridgeParams{dirInfoOption, finalPathOption});
}

std::shared_ptr<ShareContext> ShareContext::CloneSharingStorages(const ShareContext& source) {
    // The clone has no key, settings or bridge yet. A later SetKeyAndSettings on it creates only
    // the persistent tables that are missing, so these three stay shared while errors and pieces
    // become its own.
    auto clone = std::make_shared<ShareContext>();
    clone->peerIds = source.peerIds;
    clone->acls = source.acls;
    clone->conversionTables = source.conversionTables;
    return clone;
}

bool ShareContext::BridgeSupportsAcl() const { return bridge && bridge->SupportsACL(); }

uint32_t ShareContext::GetEffectiveAclMode() const { return BridgeSupportsAcl() ? posixAclMode : 0; }

int32_t ShareContext::GetAclState() const { return IsAclSyncEnabled() ? 0 : -1; }

bool ShareContext::IsAclSyncEnabled() const { return BridgeSupportsAcl() && posixAclMode != 0; }

// Looks at the configured modes alone, unlike IsAclSyncEnabled, which also needs a bridge that
// supports ACLs. A Windows mode other than 1 or 2 counts as off.
bool ShareContext::IsAnyAclModeEnabled() const {
    return windowsAclMode == 1 || windowsAclMode == 2 || posixAclMode != 0;
}

bool ShareContext::IsAclFeatureEnabled(int32_t kind) const {
    switch (kind) {
        case FSAclBase::kPosix: return posixAclMode != 0;
        case FSAclBase::kWindows: return windowsAclMode == 1 || windowsAclMode == 2;
        default: AssertFailed(kShareContextSource, kUnknownAclKindLine, kAssertCode);
    }
}

int64_t ShareContext::GetMTimeResolution() const {
    const int set = FolderSetting(settings.get(), tsid::fs_mtime_resolution, kSettingUnset);
    // Only -1 falls through to the probes; a setting of 0 is an answer.
    if (set != kSettingUnset) return set;
    return probes ? probes->GetMTimeResolution() : 0;
}

int32_t ShareContext::GetExactTimestampsMode() const {
    const int set = FolderSetting(settings.get(), tsid::transfer_job_exact_timestamps, kSettingUnset);
    if (set != kSettingUnset) return set;
    return bridge && bridge->IsCloud() && !bridge->SupportsFileAttributes() ? 1 : 2;
}

int32_t ShareContext::GetExactTimestampsStrictMode() const {
    // Only a setting of 3 is strict: with 2, GetExactTimestampsMode gives 2 and this gives 0.
    return FolderSetting(settings.get(), tsid::transfer_job_exact_timestamps, kSettingUnset) == 3 ? 3 : 0;
}

int32_t ShareContext::GetExactCtimeMode() const {
    const int set = FolderSetting(settings.get(), tsid::transfer_job_exact_ctime_timestamps, kSettingUnset);
    if (set != kSettingUnset) return set;
    // An unset probe reads as supported.
    if (probes && !probes->IsCTimeSupported()) return 3;
    return bridge && bridge->IsCloud() && !bridge->SupportsFileAttributes() ? 1 : 2;
}

int32_t ShareContext::GetExactCtimeStrictMode() const {
    const int set = FolderSetting(settings.get(), tsid::transfer_job_exact_ctime_timestamps, kSettingUnset);
    // A setting that is present ends the matter: 2 gives 0 here even when the probe denies ctime
    // support. Unset, the same probe gives 3, in step with GetExactCtimeMode.
    if (set != kSettingUnset) return set == 3 ? 3 : 0;
    return probes && !probes->IsCTimeSupported() ? 3 : 0;
}

bool ShareContext::SupportsEtags() const { return !probes || probes->AreETagsSupported(); }

bool ShareContext::UsesRemoteTimes() const {
    // The global switch holds for every folder, with or without a bridge.
    if (g_remoteTimes) return true;
    return bridge && !bridge->SupportsFileAttributes();
}

// Read through the pointer at each call, so a change of the flag word shows at once; the word is
// not owned here and must outlive its use.
uint32_t ShareContext::GetRankFlag() const { return rankSource ? *rankSource : 0; }

bool ShareContext::HasBridgeCapability() const { return bridgeCapabilityGate && bridge && bridge->ReservedQuery(); }

std::string ShareContext::GetLogName() const {
    std::shared_ptr<FolderKey> key;
    {
        std::lock_guard<std::mutex> lock(keyMutex_);
        // The copy keeps the key alive, so its name can be read outside the lock even if
        // SetKeyAndSettings replaces the key meanwhile.
        key = folderKey;
    }
    return key ? key->GetShortName() : std::string();
}
