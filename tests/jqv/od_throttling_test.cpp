// Graph's 429 on a OneDrive connection: every folder of the core whose
// storage is the throttled drive gets the throttling warning (once, however
// often it is throttled), folders of other drives and local ones none; also
// when the 429 comes from the Graph double to a listing of the drive.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ActionsFixture.h"
#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/od/ODDirectoryEnumImpl.h"
#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "core/status/FolderState.h"
#include "core/status/TransferErrorKinds.h"
#include "support/Deadline.h"
#include "support/GraphDouble.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"

namespace od_throttling_test {

using actionstest::ActionsFixture;

class ODThrottlingTest : public ActionsFixture {
protected:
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
    BaseTransfer* root = AddFolderAt("cloud://od/t1/MySite/Documents");
    BaseTransfer* below = AddFolderAt("cloud://od/t1/MySite/Documents/team");
    BaseTransfer* other = AddFolderAt("cloud://od/t1/MySite/Archive");
    const std::string local = data_.path() + "/local";
    std::filesystem::create_directories(local);
    BaseTransfer* disk = AddFolderAt(local);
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

// The same through a real listing: Graph answers the drive's children with
// 429 once, the connection repeats the page and warns the drive's folders.
TEST_F(ODThrottlingTest, AListingThatGraphThrottlesWarnsTheFoldersOfItsDrive) {
    testsupport::GraphDouble graph;
    ASSERT_TRUE(graph.Running()) << graph.Failure();
    ASSERT_TRUE(graph.Configure(R"({"clients":{"t1":{"id":"app","secret":"app-secret"}},)"
                                R"("folders":{"drive-1:":{"children":[],"generate":3}}})"));
    SetODIdentityEndpointForTesting(graph.Endpoint());
    ODCredentials record;
    record.tenant = "t1";
    record.authType = CloudAuthType::kClientSecret;
    record.clientId = "app";
    record.clientSecret = Secrets::String("app-secret");
    record.endpoint = graph.GraphEndpoint();
    record.proto = "http";
    record.rootName = "MySite";
    record.driveName = "Documents";
    // A token of the double: the listing needs no renewal.
    HttpConnectionPool* pool = CloudTransport::Agent().pool;
    ASSERT_NE(pool, nullptr);
    ODGetAccessTokenRequest token;
    token.OnResponse(*pool->SendRequest(token.BuildHttpRequest(record)));
    ASSERT_FALSE(token.response.IsError()) << token.response.error.Format(true);
    record.accessToken = token.response.accessToken;
    record.expiration = CoreWallNow.load() + 3600;
    record.siteId = "site-1";
    record.driveId = "drive-1";
    record.idsExpiration = CoreWallNow.load() + 3600;
    BaseTransfer* root = AddFolderAt("cloud://od/t1/MySite/Documents");
    BaseTransfer* other = AddFolderAt("cloud://od/t1/MySite/Archive");
    ASSERT_TRUE(root != nullptr && other != nullptr);
    CloudStorage::Instance().Store<ODCredentials>().Set(record, true);
    ASSERT_TRUE(graph.Fault(R"({"match":"/children","status":429,"count":1,"retry_after":"1"})"));

    size_t listed = 0;
    ErrorInfo error;
    std::thread([&] {
        ODDirectoryEnumImpl listing("cloud://od/t1/MySite/Documents");
        for (bool more = listing.IsValid(); more && !listing.GetError().HasError(); more = listing.Next(false))
            if (listing.GetEntryType() != FT_NONE) ++listed;
        error = listing.GetError();
    }).join();
    SetODIdentityEndpointForTesting("");
    CloudStorage::Instance().Load(BencodedDict());
    EXPECT_FALSE(error.HasError()) << error.Format(true);
    EXPECT_EQ(listed, 3u);
    const std::vector<std::string> requests = graph.Requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& line) { return line.find("/children") != std::string::npos &&
                                                                 line.ends_with(" 429"); }),
              1)
        << testing::PrintToString(requests);
    // The warning is set by a task of the core thread.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (Warnings(root) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Warnings(root), 1u);
    EXPECT_EQ(Warnings(other), 0u);
}

}  // namespace od_throttling_test
