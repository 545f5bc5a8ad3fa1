// The destination clean-up of a receiving transfer job on a real folder:
// what the tree does not know goes, what it knows stays, the service folder
// at the top stays, and nothing outside the folder is reached through links.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/files/jobs/CleanupSlaveTransferJob.h"
#include "core/TransferJobDiskFixture.h"

namespace {

namespace fs = std::filesystem;

class CleanupDoneRecorder final : public CleanupSlaveTransferJobListener {
public:
    void OnCleanupDone() override { ++done; }
    int done = 0;
};

class CleanupSlaveTransferJobTest : public transferjobdisk::TransferJobDiskFixture {
protected:
    // The job as the disk pool and the core completion queue run it.
    void RunCleanup() {
        auto job = Locked([&] { return std::make_unique<CleanupSlaveTransferJob>(*fc_, &recorder_); });
        EXPECT_STREQ(job->GetName(), "CleanupSlaveTransferJob");
        EXPECT_TRUE(job->Perform());
        EXPECT_TRUE(Locked([&] { return job->Complete(); }));
    }
    CleanupDoneRecorder recorder_;
};

TEST_F(CleanupSlaveTransferJobTest, UnknownItemsGoKnownItemsAndTheServiceFolderStay) {
    StartController(false, false);
    struct Item {
        const char* path;
        const char* kind;  // "f" file, "d" folder, "l" link to outside_ + "/target", "L" link to outside_
        bool known;
        bool stays;
    };
    const std::vector<Item> items = {
        {".sync/settings.dat", "f", false, true},
        {".sync/deep/x", "f", false, true},
        {"known.txt", "f", true, true},
        {"known-empty", "d", true, true},
        {"known-dir", "d", true, true},
        {"known-dir/kept.txt", "f", true, true},
        {"known-dir/stray.txt", "f", false, false},
        {"known-dir/.sync", "d", false, false},
        {"known-dir/.sync/inner", "f", false, false},
        {"unknown-dir", "d", false, false},
        {"unknown-dir/a/b.txt", "f", false, false},
        {"unknown-dir/.sync/c", "f", false, false},
        {"stray.bin", "f", false, false},
        {"planted-file-link", "l", false, false},
        {"planted-dir-link", "L", false, false},
        {"known-dir/planted-link", "L", false, false},
    };
    Write(outside_ + "/target", "outside");
    Write(outside_ + "/keep/inside.txt", "outside too");
    for (const Item& item : items) {
        const std::string full = destination_ + "/" + item.path;
        const std::string kind = item.kind;
        fs::create_directories(fs::path(full).parent_path());
        if (kind == "f") Write(full, item.path);
        if (kind == "d") fs::create_directories(full);
        if (kind == "l") fs::create_symlink(outside_ + "/target", full);
        if (kind == "L") fs::create_directory_symlink(outside_, full);
    }
    Locked([&] {
        for (const Item& item : items)
            if (item.known) fc_->Add(item.path, std::string(item.kind) == "d" ? FT_DIRECTORY : FT_FILE, 4);
    });

    RunCleanup();

    for (const Item& item : items) {
        const fs::path full = destination_ + "/" + item.path;
        EXPECT_EQ(fs::exists(fs::symlink_status(full)), item.stays) << item.path;
    }
    EXPECT_EQ(Read(destination_ + "/known.txt"), "known.txt");
    // The links went as links: what they pointed at is untouched.
    EXPECT_EQ(Read(outside_ + "/target"), "outside");
    EXPECT_EQ(Read(outside_ + "/keep/inside.txt"), "outside too");
    EXPECT_EQ(recorder_.done, 1);
}

TEST_F(CleanupSlaveTransferJobTest, AKnownNameHeldByALinkIsNeitherWalkedNorFollowed) {
    StartController(false, false);
    // The tree knows a folder "docs"; on disk "docs" is a link to the outside.
    Write(outside_ + "/secret.txt", "outside");
    fs::create_directory_symlink(outside_, destination_ + "/docs");
    Locked([&] { fc_->Add("docs", FT_DIRECTORY); });

    RunCleanup();

    EXPECT_TRUE(fs::is_symlink(destination_ + "/docs"));
    EXPECT_EQ(Read(outside_ + "/secret.txt"), "outside");
}

TEST_F(CleanupSlaveTransferJobTest, ShutdownStopsTheWalkAndTellsNoOne) {
    StartController(false, false);
    Write(destination_ + "/stray.bin", "x");
    Locked([&] { fc_->Shutdown(); });

    RunCleanup();

    EXPECT_TRUE(fs::exists(destination_ + "/stray.bin"));
    EXPECT_EQ(recorder_.done, 0);
    const std::vector<std::string> lines = LinesStartingWith("CLEANUP_JOB[");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("]: aborting due to shutdown") != std::string::npos;
    }));
}

}  // namespace
