#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "errors/SyncErrors.h"

namespace {

constexpr const char* kProduct = "Orvanti Quorbel Agent";

TEST(SyncErrorTable, NamesAndMessagesOfSampleCodes) {
    const struct {
        SYNC_ERROR code;
        const char* name;
        std::string message;
    } cases[] = {
        {SE_NO_ERROR, "SE_NO_ERROR", ""},
        {SE_INVALID_ERROR, "SE_INVALID_ERROR", "SE_INVALID_ERROR"},
        {kSyncErrorBase, "SE_MASK_NON_OVERLAP", "SE_MASK_NON_OVERLAP"},
        {kSyncErrorBase + 1, "SE_INVALID_PARAMETER", "SE_INVALID_PARAMETER"},
        {kSyncErrorBase + 12, "SE_NO_NETWORK", "No network connection"},
        {kSyncErrorBase + 15, "SE_NOT_ENOUGH_MEMORY",
         "The system the Orvanti Quorbel Agent is installed on doesn't have enough memory to run efficiently. This "
         "may cause slower operations of the Orvanti Quorbel Agent"},
        {kSyncErrorBase + 17, "SE_POST_COMMAND_FAILED", "'After an agent completes downloading' script failed"},
        {kSyncErrorBase + 24, "SE_RUNNING_OUT_OF_FREE_SPACE",
         std::string("Disk with storage is almost full. ") + kProduct + " may fail to save its database files"},
        {kSyncErrorBase + 40, "SE_MOVE_FILES_INPLACE_FAILED", "SE_MOVE_FILES_INPLACE_FAILED"},
        {kSyncErrorBase + 100, "SE_FS_NO_FOLDER", "Can't open the destination folder."},
        {kSyncErrorBase + 103, "SE_FS_NOT_MOUNTED_FOLDER", std::string(kProduct) + " cannot identify the destination folder."},
        {kSyncErrorBase + 106, "SE_FS_RO_FOLDER_NOT_EMPTY",
         "Destination folder is not empty and files could be overwritten.  Add anyway?"},
        {kSyncErrorBase + 146, "SE_FS_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE", "File lock rejected due to access race"},
        {kSyncErrorBase + 200, "SE_SM_DUPLICATE_FOLDER", std::string("Selected folder is already added to ") + kProduct + "."},
        {kSyncErrorBase + 201, "SE_SM_INVALID_SECRET",
         "This secret is invalid.\nPlease generate a new secret or enter the secret for your shared folder."},
        {kSyncErrorBase + 203, "SE_SM_FOLDER_INSIDE_SYNC_FOLDER",
         "You don't have enough permissions to share part of a read-only folder. Please choose another folder."},
        {kSyncErrorBase + 300, "SE_MC_EXCESSIVE_TIME_DIFF", "Excessive time difference"},
        {kSyncErrorBase + 412, "SE_SD_CANT_SHARE_ITEMS", "Only files and folders can be shared"},
        {kSyncErrorBase + 506, "SE_WU_CONNECTION_NOT_INITIALIZED", "SE_WU_CONNECTION_NOT_INITIALIZED"},
        {kSyncErrorBase + 602, "SE_MF_NOT_EXISTS", "Master folder does not exist."},
        {kSyncErrorBase + 800, "SE_SL_INVALID_LINK", "Invalid link"},
        {kSyncErrorBase + 0x8002, "SE_TRACKER_CONNECTION_CLOSED", "SE_TRACKER_CONNECTION_CLOSED"},
        {kSyncErrorBase + 0x9003, "SE_NET_TIMEOUT", "SE_NET_TIMEOUT"},
        {kSyncErrorBase + 0x902B, "SE_FUSE_ALREADY_MOUNTED", "There\u2019s already a folder mounted on the chosen path"},
        {kSyncErrorBase + 0x9043, "SE_FOLLOWER_USES_DIFFERENT_STORAGE",
         "Storage path is misconfigured for High Availability group: agents are not synchronizing the same "
         "storage.Please check storage mounting configuration."},
        {kSyncErrorBase + 0x9046, "SE_SL_SERVER_CONNECTION_LOST", "SE_SL_SERVER_CONNECTION_LOST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SyncErrorName(c.code), c.name);
        EXPECT_EQ(SyncErrorMessage(c.code), c.message);
    }
}

TEST(SyncErrorTable, UnknownValuesHaveNoNameAndAFallbackMessage) {
    const struct {
        SYNC_ERROR code;
        const char* message;
    } cases[] = {
        {kSyncErrorBase + 21, "Unknown error 1000000000021"},  // gap in the general codes
        {kSyncErrorBase + 26, "Unknown error 1000000000026"},
        {kSyncErrorBase + 41, "Unknown error 1000000000041"},
        {kSyncErrorBase + 501, "Unknown error 1000000000501"},
        {kSyncErrorBase + 0x9047, "Unknown error 1000000036935"},
        {5, "Unknown error 5"},    // bare numbers are not codes
        {12, "Unknown error 12"},
        {-2, "Unknown error 18446744073709551614"},  // printed unsigned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(SyncErrorName(c.code), "");
        EXPECT_EQ(SyncErrorMessage(c.code), c.message);
    }
}

TEST(SyncErrorTable, NameToCode) {
    const struct {
        const char* name;
        SYNC_ERROR code;
    } cases[] = {
        {"SE_NO_ERROR", 0},
        {"SE_MASK_NON_OVERLAP", kSyncErrorBase},
        {"SE_INVALID_ERROR", SE_INVALID_ERROR},
        {"SE_NO_NETWORK", kSyncErrorBase + 12},
        {"SE_SL_SERVER_CONNECTION_LOST", kSyncErrorBase + 0x9046},
        {"se_no_network", SE_INVALID_ERROR},
        {"SE_NO_NETWORK ", SE_INVALID_ERROR},
        {"SE_NO_NETWOR", SE_INVALID_ERROR},
        {"", SE_INVALID_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SyncErrorFromName(c.name), c.code);
    }
    EXPECT_EQ(SyncErrorFromName(std::string("SE_NO_NETWORK\0x", 15)), SE_INVALID_ERROR);
}

TEST(SyncErrorTable, EveryRowRoundTripsAndConstantsMatch) {
    for (size_t i = 0; i < kSyncErrorRowCount; ++i) {
        const SyncErrorRow& row = kSyncErrorRows[i];
        SCOPED_TRACE(row.name);
        if (i > 0) {
            EXPECT_LT(kSyncErrorRows[i - 1].code, row.code);
        }
        EXPECT_EQ(SyncErrorFromName(row.name), row.code);
        EXPECT_EQ(SyncErrorName(row.code), row.name);
        EXPECT_EQ(row.message == nullptr, row.kind == SyncErrorRow::kName);
        if (row.code > 0) {
            EXPECT_GE(row.code, kSyncErrorBase);
        }
    }
    EXPECT_EQ(SE_FS_FILE_CHANGED, kSyncErrorBase + 145);
    EXPECT_EQ(SE_NET_TIMEOUT, kSyncErrorBase + 36867);
    EXPECT_EQ(SE_STUCK_JOBS_ACTIVITY_ERROR, kSyncErrorBase + 36894);
    EXPECT_EQ(kSyncErrorBase, 0xE8D4A51000LL);
}

TEST(SyncErrorTable, MessageWithDetail) {
    EXPECT_EQ(SyncErrorMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, ""), "Agent underperforms on a certain operation");
    EXPECT_EQ(SyncErrorMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, "x"),
              "Agent underperforms on a certain operation: x");
    EXPECT_EQ(SyncErrorMessageWithDetail(SE_NET_TIMEOUT, "peer gone"), "SE_NET_TIMEOUT: peer gone");
    EXPECT_EQ(SyncErrorMessageWithDetail(0, "d"), ": d");
}

TEST(SyncErrorTable, NameMapIsBuiltOnceAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (size_t t = 0; t < bad.size(); ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 200; ++i) {
                if (SyncErrorFromName("SE_FS_CLOUD_ERROR") != SE_FS_CLOUD_ERROR) ++bad[t];
                if (SyncErrorFromName("SE_NET_TIMEOUT") != SE_NET_TIMEOUT) ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
