// Graph's 429 on a OneDrive connection: every folder of the core whose
// storage is the throttled drive gets the throttling warning (once, however
// often it is throttled), folders of other drives and local ones none.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ActionsFixture.h"
#include "cloud/CloudConnection.h"
#include "core/FolderState.h"
#include "core/TransferErrorKinds.h"
#include "crypto/SyncSecret.h"
#include "support/TestFiles.h"
#include "transfer/BaseTransfer.h"

namespace od_throttling_test {

using actionstest::ActionsFixture;

class ODThrottlingTest : public ActionsFixture {
protected:
    BaseTransfer* Add(const std::string& path) {
        return Locked([&]() -> BaseTransfer* {
            std::string error;
            EXPECT_EQ(core_->AddFolder(path, GenerateSyncSecret(), false, true, &error), SE_NO_ERROR) << error;
            for (BaseTransfer* folder : core_->GetFolders())
                if (folder->GetPath() == path) return folder;
            return nullptr;
        });
    }
    size_t Warnings(BaseTransfer* folder) {
        return Locked([&] {
            FolderState* state = folder->GetFolderState();
            if (state == nullptr) return size_t{99};
            size_t count = 0;
            for (const auto& entry : state->GetAllWarnings())
                if (std::dynamic_pointer_cast<TransferWarningBeingThrottled>(entry)) ++count;
            return count;
        });
    }

    testsupport::TempDir data_{"od_throttling_"};
};

TEST_F(ODThrottlingTest, EveryFolderOfTheThrottledDriveIsWarnedOnce) {
    BaseTransfer* root = Add("cloud://od/t1/MySite/Documents");
    BaseTransfer* below = Add("cloud://od/t1/MySite/Documents/team");
    BaseTransfer* other = Add("cloud://od/t1/MySite/Archive");
    const std::string local = data_.path() + "/local";
    std::filesystem::create_directories(local);
    BaseTransfer* disk = Add(local);
    ASSERT_TRUE(root != nullptr && below != nullptr && other != nullptr && disk != nullptr);
    // From a worker's thread, as a listing's request runs, twice.
    for (int i = 0; i < 2; ++i)
        std::thread([] { CloudConnectionTraits<ODCredentials>::OnCloudRequestThrottled("t1/MySite/Documents"); })
            .join();
    EXPECT_EQ(Warnings(root), 1u);
    EXPECT_EQ(Warnings(below), 1u);
    EXPECT_EQ(Warnings(other), 0u);
    EXPECT_EQ(Warnings(disk), 0u);
}

}  // namespace od_throttling_test
