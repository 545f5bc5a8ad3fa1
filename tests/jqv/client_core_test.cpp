// The management client on a real core: from its construction on, a failing
// log write and exhausted arenas become core errors, and its tick keeps the
// remembered user paths (refreshed from live transfers, aged out by
// mc_custom_path_cache_ttl, at most once an hour).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/status/CoreError.h"
#include "core/status/CoreState.h"
#include "core/base/RunContext.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "jqv/PolicyClientFixture.h"
#include "logging/LogClass.h"
#include "core/transfer/SyncFolder.h"
#include "util/memory/MemArena.h"
#include "util/time/CachedClock.h"

namespace policytest {
namespace {

class ClientCoreTest : public PolicyClientFixture {
protected:
    std::shared_ptr<BaseCoreError> CoreErrorOf(SYNC_ERROR code) {
        return Locked([&] { return core_->GetCoreState().GetError(code); });
    }
    std::map<int64_t, CustomPathCacheEntry>& Cache() { return client_->GetContext().customPathCache; }
};

TEST_F(ClientCoreTest, LogFailureAndLowMemoryBecomeCoreErrors) {
    GetGlobalLog().ReportError(28, "No space left on device");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return CoreErrorOf(SE_LOGFILE_ERROR) != nullptr; }));
    EXPECT_EQ(CoreErrorOf(SE_LOGFILE_ERROR)->message,
              "Log file operation failed, error code=28, message=No space left on device");
    // Shown for a minute only: the expiry is posted right after the error.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        return Locked([&] {
            const std::shared_ptr<BaseCoreError> error = core_->GetCoreState().GetError(SE_LOGFILE_ERROR);
            return error != nullptr && error->expiring;
        });
    }));

    ASSERT_TRUE(Memory::OnLowMemory);
    Memory::OnLowMemory();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CoreErrorOf(SE_NOT_ENOUGH_MEMORY) != nullptr; }));
}

// The hook the client installs is what an arena's refused allocation calls.
TEST_F(ClientCoreTest, AnArenaRefusedForWantOfMemoryRaisesTheCoreError) {
    ASSERT_EQ(CoreErrorOf(SE_NOT_ENOUGH_MEMORY), nullptr);
    Memory::ArenaBudget tight(10, nullptr);
    const int64_t saved = CachedSteadyClock.load();
    // Far past any earlier low-memory message of this process.
    CachedSteadyClock.store(saved + 1000000);
    EXPECT_EQ(Memory::Arena::Create("client-test", &tight, 100), nullptr);
    CachedSteadyClock.store(saved);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CoreErrorOf(SE_NOT_ENOUGH_MEMORY) != nullptr; }));
}

TEST_F(ClientCoreTest, TickSweepsRememberedUserPathsHourly) {
    ASSERT_TRUE(Locked([&] { return core_->GetRunContext()->settings->Set<int>(tsid::mc_custom_path_cache_ttl, 600); }));
    SyncFolder* folder = AddFolder(data_.path() + "/kept");
    ASSERT_NE(folder, nullptr);
    const int64_t live = static_cast<int64_t>(Locked([&] { return folder->GetId(); }));
    const int64_t wall = CoreWallNow.load();
    Locked([&] {
        Cache()[1] = CustomPathCacheEntry{"/live", live, wall - 100};
        Cache()[2] = CustomPathCacheEntry{"/gone", live + 1000, wall - 100};
        Cache()[3] = CustomPathCacheEntry{"/old", 0, wall - 700};
        // The core's own ticks may have swept already: the next one sweeps.
        client_->GetContext().lastCustomPathSweep = 0;
        return true;
    });
    Tick(1);
    Locked([&] {
        // Not a disconnectable transfer: the entry no longer follows it.
        EXPECT_EQ(Cache().at(1).transferId, 0);
        EXPECT_EQ(Cache().at(1).path, "/live");
        EXPECT_EQ(Cache().at(2).transferId, 0);
        EXPECT_EQ(Cache().count(3), 0u);
        Cache()[4] = CustomPathCacheEntry{"/stale", 0, wall - 700};
        return true;
    });
    Tick(1);
    EXPECT_EQ(Locked([&] { return Cache().count(4); }), 1u);
    now_ += 3600;
    Tick(1);
    EXPECT_EQ(Locked([&] { return Cache().count(4); }), 0u);
    EXPECT_EQ(Locked([&] { return Cache().count(1); }), 1u);
}

}  // namespace
}  // namespace policytest
