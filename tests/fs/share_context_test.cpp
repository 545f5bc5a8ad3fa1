// The share context: what a key or settings change keeps and renews, the
// bridge it makes, the options it hands the bridge, and the time and ACL
// modes it derives from settings, probes and bridge.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "TestShareContext.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/ConversionTableStorage.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/storage/PeerIDStorage.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"

namespace share_context_test {

using testsupport::ObjectStoreBridge;
using testsupport::TempDir;

// hashingAlgo 1 SHA-1, 2 SHA-256.
std::shared_ptr<FolderKey> Key(uint8_t seed, int hashingAlgo) {
    ByteVector secret;
    for (uint8_t i = 0; i < 20; ++i) secret.push_back(static_cast<uint8_t>(seed + 7 * i));
    auto key = FolderKey::Create("A" + Base32Encode(secret), hashingAlgo);
    PeerID id;
    for (uint8_t i = 0; i < 20; ++i) id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    if (key) key->FormatShortPeerId(id);
    return key;
}

std::shared_ptr<TransferSettings> Settings() {
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    return settings;
}

// Probe results as a folder's saved state holds them; -1 leaves a probe
// not run.
std::shared_ptr<FSProbesController> LoadedProbes(std::initializer_list<std::pair<const char*, int>> results) {
    BencodedDict state;
    BencodedDict& d = state.InsertDict("fs_probes");
    for (const auto& [key, value] : results)
        if (value >= 0) d.InsertInt(key, value);
    auto probes = std::make_shared<FSProbesController>();
    probes->Load(nullptr, nullptr, "/", '/', state, "t", ByteVector());
    return probes;
}

class RecordingBridge : public ObjectStoreBridge {
public:
    void SetParams(const FSBridgeParams& params) override {
        got = params;
        ++calls;
    }
    bool ReservedQuery() const override { return true; }
    FSBridgeParams got{true, false};
    int calls = 0;
};

TEST(ShareContext, SameKeyTwiceChangesNothing) {
    const auto key = Key(1, 1);
    ASSERT_TRUE(key);
    const auto first = Settings();
    for (const bool otherSettings : {false, true}) {
        ShareContext ctx;
        ctx.SetKeyAndSettings(key, first);
        const auto acls = ctx.acls;
        const auto probes = ctx.probes;
        const auto pieces = ctx.pieces;
        const auto errors = ctx.errors;
        ctx.entryHashLength = 99;  // would be recomputed by a change
        ctx.SetKeyAndSettings(key, otherSettings ? Settings() : first);
        EXPECT_EQ(ctx.settings, first) << otherSettings;
        EXPECT_EQ(ctx.acls, acls) << otherSettings;
        EXPECT_EQ(ctx.probes, probes) << otherSettings;
        EXPECT_EQ(ctx.pieces, pieces) << otherSettings;
        EXPECT_EQ(ctx.errors, errors) << otherSettings;
        EXPECT_EQ(ctx.entryHashLength, 99u) << otherSettings;
    }
}

TEST(ShareContext, KeyChangeKeepsTheTablesAndRenewsTheProbes) {
    const auto sha1 = Key(1, 1);
    const auto sha2 = Key(2, 2);
    ASSERT_TRUE(sha1 && sha2);
    ShareContext ctx;
    const auto settings = Settings();
    ctx.SetKeyAndSettings(sha1, settings);
    EXPECT_EQ(ctx.entryHashLength, 20u);
    EXPECT_EQ(ctx.fileHashLength, 20u);
    // Bytes 12..19 of the peer id 0xA0, 0xA1, ... read little-endian.
    EXPECT_EQ(ctx.ownShortKey, 0xB3B2B1B0AFAEADACull);
    ASSERT_TRUE(ctx.peerIds && ctx.acls && ctx.probes && ctx.conversionTables);
    const auto peerIds = ctx.peerIds;
    const auto acls = ctx.acls;
    const auto tables = ctx.conversionTables;
    const auto oldProbes = ctx.probes;  // held, so a new one cannot take its address
    // The pieces and error texts of the files belong to the old key.
    const auto oldPieces = ctx.pieces;
    const auto oldErrors = ctx.errors;
    ASSERT_TRUE(oldPieces && oldErrors);

    ctx.SetKeyAndSettings(sha2, settings);
    EXPECT_EQ(ctx.folderKey, sha2);
    EXPECT_EQ(ctx.acls, acls);
    EXPECT_EQ(ctx.conversionTables, tables);
    EXPECT_EQ(ctx.peerIds, peerIds);
    ASSERT_TRUE(ctx.probes);
    EXPECT_NE(ctx.probes, oldProbes);
    ASSERT_TRUE(ctx.pieces);
    EXPECT_NE(ctx.pieces, oldPieces);
    ASSERT_TRUE(ctx.errors);
    EXPECT_NE(ctx.errors, oldErrors);
    EXPECT_EQ(ctx.entryHashLength, 32u);
    EXPECT_EQ(ctx.fileHashLength, 32u);
    EXPECT_EQ(ctx.GetLogName(), sha2->GetShortName());
    EXPECT_EQ(ShareContext().GetLogName(), "");
}

// A peer's conversion tables start at the folder hash of no bytes; a slot
// exists only for an id of the peer table.
TEST(ShareContext, ConversionTablesFollowTheFolderHashAndThePeerTable) {
    const struct {
        int algo;
        const char* emptyDigest;
    } rows[] = {
        {1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {2, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto& r : rows) {
        ShareContext ctx;
        ctx.SetKeyAndSettings(Key(1, r.algo), Settings());
        ConversionTableStorage& tables = *ctx.conversionTables;
        const auto [last, digest] = tables.GetInfo(ConversionTableStorage::kOwnerIds, 0);
        EXPECT_EQ(last, ConversionTableStorage::kNoId);
        EXPECT_EQ(HexEncode(digest.data(), digest.size(), true), r.emptyDigest);

        // Only this agent is in the peer table: slot 1 waits for a peer.
        EXPECT_FALSE(tables.Set(ConversionTableStorage::kOwnerIds, 1, 0, 0));
        PeerID peer;
        peer.bytes[0] = 0x20;
        ASSERT_EQ(ctx.peerIds->GetOrAdd(peer).first, 1u);
        EXPECT_TRUE(tables.Set(ConversionTableStorage::kOwnerIds, 1, 0, 0));
        EXPECT_EQ(tables.Get(ConversionTableStorage::kOwnerIds, 0, 1), 0u);
    }
}

TEST(ShareContext, CloneSharesOnlyThePersistentTables) {
    ShareContext source;
    source.SetKeyAndSettings(Key(1, 1), Settings());
    source.conversionTables = std::make_shared<ConversionTableStorage>(ByteVector(), [] { return 1u; });
    source.bridge = CreateFSBridgeForType(StorageType::Posix);
    source.posixAclMode = 1;
    const auto clone = ShareContext::CloneSharingStorages(source);
    EXPECT_EQ(clone->acls, source.acls);
    EXPECT_EQ(clone->conversionTables, source.conversionTables);
    EXPECT_EQ(clone->folderKey, nullptr);
    EXPECT_EQ(clone->settings, nullptr);
    EXPECT_EQ(clone->probes, nullptr);
    EXPECT_EQ(clone->bridge, nullptr);
    EXPECT_EQ(clone->posixAclMode, 0u);
    EXPECT_EQ(clone->fileHashLength, 0u);
    EXPECT_EQ(clone->separator, '|');
}

TEST(ShareContext, BridgeFollowsTheSettingsAndTellsTheProbesItsRoot) {
    TempDir dir("share_ctx_");
    const struct {
        int bridgeId;
        StorageType type;
    } rows[] = {{0, StorageType::Posix}, {8, StorageType::PosixNoNotify}};
    for (const auto& r : rows) {
        ShareContext ctx;
        const auto settings = Settings();
        settings->Set<int>(tsid::fs_bridge_id, r.bridgeId);
        ctx.SetKeyAndSettings(Key(1, 1), settings);
        ctx.SetFSBridge(*settings, dir.path());
        ASSERT_TRUE(ctx.bridge);
        EXPECT_EQ(ctx.bridge->GetType(), r.type) << r.bridgeId;
        EXPECT_EQ(ctx.separator, '/');
        EXPECT_EQ(ctx.probes->GetRootPath(), dir.path());

        // New probes, told the root again.
        const auto old = ctx.probes;
        ctx.InitProbesAndBridge(*settings, dir.path());
        EXPECT_NE(ctx.probes, old);
        EXPECT_EQ(ctx.probes->GetRootPath(), dir.path());
        ctx.ResetProbes();
        EXPECT_EQ(ctx.probes, nullptr);
    }
}

TEST(ShareContext, ProbeOptionsReachTheBridge) {
    const struct {
        const char* name;
        bool withProbes;
        int finalPathProbe;  // -1: not run
        int dirInfoProbe;    // -1: not run
        bool finalPathSetting;
        bool dirInfo;
        bool finalPath;
    } rows[] = {
        {"no probes", false, -1, -1, true, false, true},
        {"probes not run", true, -1, -1, true, false, true},
        {"final path unavailable", true, 0, 0, true, false, false},
        {"final path available", true, 1, 0, true, false, true},
        {"setting off", true, 1, 0, false, false, false},
        {"dir info available", true, 1, 1, true, true, true},
    };
    for (const auto& r : rows) {
        ShareContext ctx;
        ctx.settings = Settings();
        ctx.settings->Set<bool>(tsid::fs_api_getfinalpathnamebyhandle_available, r.finalPathSetting);
        if (r.withProbes)
            ctx.probes = LoadedProbes(
                {{"get_final_path_by_handle_api", r.finalPathProbe}, {"ext_dir_info_win32", r.dirInfoProbe}});
        auto bridge = std::make_shared<RecordingBridge>();
        ctx.bridge = bridge;
        ctx.ApplyProbeOptions();
        EXPECT_EQ(ctx.dirInfoOption, r.dirInfo) << r.name;
        EXPECT_EQ(ctx.finalPathOption, r.finalPath) << r.name;
        ASSERT_EQ(bridge->calls, 1) << r.name;
        EXPECT_EQ(bridge->got.use_ext_dir_info, r.dirInfo) << r.name;
        EXPECT_EQ(bridge->got.use_get_final_path_name_by_handle, r.finalPath) << r.name;
    }
}

enum class Bridge { None, Local, ObjectStore, CloudWithAttributes };

std::shared_ptr<FSBridgeImplBase> MakeBridge(Bridge kind) {
    switch (kind) {
        case Bridge::None: return nullptr;
        case Bridge::Local: return CreateFSBridgeForType(StorageType::Posix);
        case Bridge::ObjectStore: return std::make_shared<ObjectStoreBridge>();
        case Bridge::CloudWithAttributes: {
            struct FileShareBridge : ObjectStoreBridge {
                bool SupportsFileAttributes() const override { return true; }
            };
            return std::make_shared<FileShareBridge>();
        }
    }
    return nullptr;
}

TEST(ShareContext, TimestampModesFromSettingProbeAndBridge) {
    const struct {
        const char* name;
        Bridge bridge;
        int exact;       // setting 24
        int exactCtime;  // setting 25
        int ctimeProbe;  // -1: not run
        int32_t mode, strict, ctimeMode, ctimeStrict;
    } rows[] = {
        {"local", Bridge::Local, -1, -1, -1, 2, 0, 2, 0},
        {"object store", Bridge::ObjectStore, -1, -1, -1, 1, 0, 1, 0},
        {"cloud with attributes", Bridge::CloudWithAttributes, -1, -1, -1, 2, 0, 2, 0},
        {"no bridge", Bridge::None, -1, -1, -1, 2, 0, 2, 0},
        {"ctime unsupported", Bridge::Local, -1, -1, 0, 2, 0, 3, 3},
        {"ctime unsupported, object store", Bridge::ObjectStore, -1, -1, 0, 1, 0, 3, 3},
        {"ctime supported", Bridge::Local, -1, -1, 1, 2, 0, 2, 0},
        {"set 0", Bridge::ObjectStore, 0, 0, 0, 0, 0, 0, 0},
        {"set 1 over unsupported ctime", Bridge::Local, 1, 1, 0, 1, 0, 1, 0},
        {"set 3", Bridge::Local, 3, 3, -1, 3, 3, 3, 3},
    };
    for (const auto& r : rows) {
        ShareContext ctx;
        ctx.settings = Settings();
        ctx.settings->Set<int>(tsid::transfer_job_exact_timestamps, r.exact);
        ctx.settings->Set<int>(tsid::transfer_job_exact_ctime_timestamps, r.exactCtime);
        ctx.probes = LoadedProbes({{"ctime", r.ctimeProbe}});
        ctx.bridge = MakeBridge(r.bridge);
        EXPECT_EQ(ctx.GetExactTimestampsMode(), r.mode) << r.name;
        EXPECT_EQ(ctx.GetExactTimestampsStrictMode(), r.strict) << r.name;
        EXPECT_EQ(ctx.GetExactCtimeMode(), r.ctimeMode) << r.name;
        EXPECT_EQ(ctx.GetExactCtimeStrictMode(), r.ctimeStrict) << r.name;
        EXPECT_EQ(ctx.UsesRemoteTimes(), r.bridge == Bridge::ObjectStore) << r.name;
    }
}

TEST(ShareContext, LocalFolderCtimeModeIsThreeOnceProbed) {
    TempDir dir("share_ctx_");
    ASSERT_FALSE(dir.path().empty());
    ShareContext ctx;
    const auto settings = Settings();
    ctx.SetKeyAndSettings(Key(1, 1), settings);
    ctx.SetFSBridge(*settings, dir.path());
    EXPECT_EQ(ctx.GetExactCtimeMode(), 2);  // not measured yet
    ctx.probes->Load(settings, ctx.bridge, dir.path(), ctx.separator, BencodedDict(), ctx.GetLogName(), ByteVector());
    ctx.probes->TakeProbes();
    EXPECT_EQ(ctx.GetExactCtimeMode(), 3);
    EXPECT_EQ(ctx.GetExactCtimeStrictMode(), 3);
    EXPECT_EQ(ctx.GetExactTimestampsMode(), 2);
    ctx.ApplyProbeOptions();
    EXPECT_FALSE(ctx.dirInfoOption);
    EXPECT_FALSE(ctx.finalPathOption);
}

TEST(ShareContext, MTimeResolutionAndEtags) {
    const struct {
        const char* name;
        int setting;  // 133
        bool withProbes;
        int resolution;  // -1: not run
        int etags;       // -1: not run
        int64_t expected;
        bool expectedEtags;
    } rows[] = {
        {"nothing", -1, false, -1, -1, 0, true},
        {"probes not run", -1, true, -1, -1, 0, true},
        {"probe", -1, true, 2, 0, 2, false},
        {"setting wins", 5, true, 2, 1, 5, true},
        {"setting 0 wins", 0, true, 2, 1, 0, true},
    };
    for (const auto& r : rows) {
        ShareContext ctx;
        ctx.settings = Settings();
        ctx.settings->Set<int>(tsid::fs_mtime_resolution, r.setting);
        if (r.withProbes) ctx.probes = LoadedProbes({{"mtime_resolution", r.resolution}, {"etags", r.etags}});
        EXPECT_EQ(ctx.GetMTimeResolution(), r.expected) << r.name;
        EXPECT_EQ(ctx.SupportsEtags(), r.expectedEtags) << r.name;
    }
}

TEST(ShareContext, AclModesOnEachBridge) {
    for (const uint32_t posix : {0u, 1u, 2u, 3u}) {
        for (const Bridge kind : {Bridge::Local, Bridge::ObjectStore, Bridge::None}) {
            ShareContext ctx;
            ctx.posixAclMode = posix;
            ctx.bridge = MakeBridge(kind);
            const bool holdsAcls = kind == Bridge::Local;
            const bool sync = holdsAcls && posix != 0;
            EXPECT_EQ(ctx.GetPosixAclMode(), posix);
            EXPECT_EQ(ctx.GetEffectiveAclMode(), holdsAcls ? posix : 0u) << posix;
            EXPECT_EQ(ctx.IsAclSyncEnabled(), sync) << posix;
            EXPECT_EQ(ctx.GetAclState(), sync ? 0 : -1) << posix;
            EXPECT_EQ(ctx.IsAclFeatureEnabled(0), posix != 0) << posix;
        }
    }
    for (const uint32_t windows : {0u, 1u, 2u, 3u}) {
        ShareContext ctx;
        ctx.windowsAclMode = windows;
        const bool on = windows == 1 || windows == 2;
        EXPECT_EQ(ctx.IsAclFeatureEnabled(1), on) << windows;
        EXPECT_EQ(ctx.IsAnyAclModeEnabled(), on) << windows;
        ctx.posixAclMode = 1;
        EXPECT_TRUE(ctx.IsAnyAclModeEnabled()) << windows;
    }
}

TEST(ShareContextDeathTest, OnlyTwoAclKindsHaveAFeature) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int32_t kind : {-1, 2}) {
        EXPECT_DEATH(
            {
                CreateDebugOptions();
                StartLogToStderr();
                ShareContext().IsAclFeatureEnabled(kind);
            },
            "assert failed sync/fs/ShareContext:160")
            << kind;
    }
}

TEST(ShareContext, BridgeCapabilityAndRankFlag) {
    ShareContext ctx;
    EXPECT_FALSE(ctx.HasBridgeCapability());
    ctx.bridge = std::make_shared<RecordingBridge>();
    EXPECT_TRUE(ctx.HasBridgeCapability());
    ctx.bridgeCapabilityGate = false;
    EXPECT_FALSE(ctx.HasBridgeCapability());
    ctx.bridge = CreateFSBridgeForType(StorageType::Posix);
    ctx.bridgeCapabilityGate = true;
    EXPECT_FALSE(ctx.HasBridgeCapability());

    EXPECT_EQ(ctx.GetRankFlag(), 0u);
    const uint32_t flag = 0x80000001u;
    ctx.rankSource = &flag;
    EXPECT_EQ(ctx.GetRankFlag(), 0x80000001u);
}

}  // namespace share_context_test
