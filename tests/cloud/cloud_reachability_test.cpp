// A storage that does not answer: its folders show the cause while the
// connection retries, including a folder loaded after the first failure,
// and lose it at the storage's next reply; other storages' folders and local
// ones show nothing.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <functional>
#include <thread>

#include "cloud/CloudConnection.h"
#include "core/CoreFoldersFixture.h"
#include "core/status/FolderState.h"
#include "core/transfer/CloudCredentials.h"
#include "net/http/HttpIncomingMessage.h"
#include "support/TestFiles.h"

namespace cloud_reachability_test {

// The scope a folder's storage location reports in.
constexpr ErrorScope kStorageScope = ErrorScope{6};

class CloudReachabilityTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartCore());
    }
    void TearDown() override {
        // The set of unreachable storages outlives the core.
        Exchange(HttpServerResponse(200, std::string("OK")));
        Settle();
        CoreFoldersFixture::TearDown();
    }

    // From a thread of its own, as a connection's reply comes.
    static void Exchange(const HttpServerResponse& reply) {
        std::thread([&] {
            CloudConnectionBase::NoteExchange(
                "od", "t1/MySite/Documents", "127.0.0.1:9", reply,
                [](const CloudPathT<std::string_view>& path, const std::string& key) {
                    return ODCredentials::GetKey(path) == key;
                });
        }).join();
    }
    void Unreached() {
        Exchange(HttpServerResponse(static_cast<uint64_t>(ECONNREFUSED), "Connection refused"));
        Settle();
    }
    bool Shows(BaseTransfer* folder) {
        return Locked([&] {
            FolderState* state = folder->GetFolderState();
            return state != nullptr && state->FindShownError(kStorageScope, SE_FS_NOT_MOUNTED_FOLDER) != nullptr;
        });
    }
    // The folder's own check of its storage reported (there is none to
    // reach here): it reports in the same scope, and its report would take
    // the place of one that came before it.
    bool Checked(BaseTransfer* folder) {
        return testsupport::WaitUntil([&] {
            return Locked([&] {
                FolderState* state = folder->GetFolderState();
                return state != nullptr && state->GetScopeErrorCode(kStorageScope) != 0;
            });
        });
    }
    // The exchange's task is posted to the core thread: one run through the
    // loop after it has run it.
    void Settle() { mt.RunAsync<void>(std::function<void()>([] {})).wait(); }

    testsupport::TempDir data_{"cloud_reachability_"};
};

TEST_F(CloudReachabilityTest, AFolderLoadedAfterTheFirstFailureShowsTheCauseAtTheNext) {
    BaseTransfer* first = AddFolderAt("cloud://od/t1/MySite/Documents");
    BaseTransfer* other = AddFolderAt("cloud://od/t1/MySite/Archive");
    const std::string local = data_.path() + "/local";
    std::filesystem::create_directories(local);
    BaseTransfer* disk = AddFolderAt(local);
    ASSERT_TRUE(first != nullptr && other != nullptr && disk != nullptr);
    ASSERT_TRUE(Checked(first));

    Unreached();
    ASSERT_TRUE(Shows(first));
    BaseTransfer* later = AddFolderAt("cloud://od/t1/MySite/Documents/team");
    ASSERT_NE(later, nullptr);
    ASSERT_TRUE(Checked(later));
    Unreached();
    EXPECT_TRUE(Shows(later));
    EXPECT_TRUE(Shows(first));
    EXPECT_FALSE(Shows(other));
    EXPECT_FALSE(Shows(disk));

    // A failure shown twice is one error; a reply takes it from both.
    Locked([&] {
        size_t count = 0;
        for (const auto& entry : first->GetFolderState()->GetEntries())
            if (const auto* error = dynamic_cast<const TransferError*>(entry.get()))
                count += error->error == SE_FS_NOT_MOUNTED_FOLDER ? 1 : 0;
        EXPECT_EQ(count, 1u);
    });
    Exchange(HttpServerResponse(404, std::string("Not Found")));
    Settle();
    EXPECT_FALSE(Shows(first));
    EXPECT_FALSE(Shows(later));
}

}  // namespace cloud_reachability_test
