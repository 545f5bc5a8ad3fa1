// The core's count of mounted volumes follows a volume into its mounted
// state and out of it once each, however many stops follow.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/files/strategy/FuseVolume.h"
#include "volume/FuseMountedFolder.h"

namespace fuse_mounted_count_test {

class FuseMountedCountTest : public fusetest::MountedFolderTest {
protected:
    FuseMountedCountTest() : MountedFolderTest("qfusecount") {}
    static int64_t Mounted() { return FuseVolume::MountedCount(); }
};

TEST_F(FuseMountedCountTest, RaisedWhileMountedAndLoweredOnceAfter) {
    const int64_t before = Mounted();
    std::shared_ptr<FUSEVolume> v = MountFolder();
    ASSERT_EQ(v->GetState(), FUSEVolume::MOUNTED);
    EXPECT_EQ(Mounted(), before + 1);
    // The loop ends (an unmount from outside), then the folder stops it too.
    driver_.EndLoop();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::STOPPED; },
                                       std::chrono::seconds(30)));
    EXPECT_EQ(Mounted(), before);
    OnCore([&] { v->Stop(); });
    EXPECT_EQ(Mounted(), before);
}

}  // namespace fuse_mounted_count_test
