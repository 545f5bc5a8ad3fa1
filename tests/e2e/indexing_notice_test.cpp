// The end of an indexing that held a peer's pull back: the side that only
// notifies declines the pull while it indexes, and its notice at the end of
// the scan carries the tree hash it computed, not the stale marker; the
// pulling side answers that notice at once instead of at its state interval,
// here set far beyond the test's deadline.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr const char* kNoticeLongInterval = "\"state_notify_interval\": 600,\n  ";
constexpr const char* kNoticeStaleMarker = "root:0100000000000000000000000000000000000000";
// A sparse file that takes A seconds to index, so that B's first pull
// arrives meanwhile; it costs no disk, and B only merges.
constexpr off_t kNoticeLargeSize = off_t(6) << 30;
constexpr int kNoticeSmallCount = 300;

// An agent's own id, from its log.
std::string NoticeOwnId(const std::string& log) {
    static const std::regex found("My new PeerID ([0-9A-F]{40})");
    std::smatch match;
    return std::regex_search(log, match, found) ? match[1].str() : std::string();
}

TEST_F(TwoAgentsTest, APullDeclinedWhileIndexingIsAnsweredWhenTheScanEnds) {
    // The files wait in a template; each attempt gives A fresh links to them.
    const std::string files = root_ / "files";
    ASSERT_TRUE(PutFile(files + "/large.bin", ""));
    ASSERT_EQ(::truncate((files + "/large.bin").c_str(), kNoticeLargeSize), 0);
    for (int i = 0; i < kNoticeSmallCount; ++i)
        ASSERT_TRUE(PutFile(files + "/small/" + std::to_string(i % 30) + "/" + std::to_string(i),
                            RandomBytes(4096, uint32_t(i))));
    // The greater id pulls; ids are new with each storage folder, so new
    // pairs start until A, which holds the files, is the one that notifies.
    bool aNotifies = false;
    for (int attempt = 0; attempt < 16 && !aNotifies; ++attempt) {
        const std::string tag = std::to_string(attempt);
        folderA_ = root_ / ("A" + tag);
        folderB_ = root_ / ("B" + tag);
        std::filesystem::copy(files, folderA_, std::filesystem::copy_options::recursive |
                                                   std::filesystem::copy_options::create_hard_links);
        a_ = std::make_unique<Agent>("two-agents-A", root_ / ("home-A" + tag));
        b_ = std::make_unique<Agent>("two-agents-B", root_ / ("home-B" + tag));
        ConfigureBoth(false, kNoticeLongInterval, kNoticeLongInterval);
        ASSERT_NO_FATAL_FAILURE(StartBothAtOnce());
        std::string idOfA;
        std::string idOfB;
        ASSERT_TRUE(PollUntil([&] {
            idOfA = NoticeOwnId(a_->Log());
            idOfB = NoticeOwnId(b_->Log());
            return !idOfA.empty() && !idOfB.empty();
        })) << LogTails();
        aNotifies = idOfA < idOfB;
        if (!aNotifies) StopBoth(SIGKILL);
    }
    ASSERT_TRUE(aNotifies);

    ASSERT_TRUE(PollUntil([&] { return a_->Log().find("finished periodic scan for") != std::string::npos; }))
        << LogTails();
    ASSERT_NE(a_->Log().find("decline merge request due to initial indexing policy"), std::string::npos)
        << "B's pull came after A's indexing; nothing was held back\n"
        << LogTails();
    // B merges with the tree A indexed, long before its state interval.
    static const std::regex computed("end calculating tree hash - ([0-9A-F]{40})");
    std::smatch match;
    std::string hash;
    ASSERT_TRUE(PollUntil([&] {
        const std::string log = a_->Log();
        if (std::regex_search(log, match, computed)) hash = match[1].str();
        return !hash.empty();
    })) << LogTails();
    EXPECT_TRUE(PollUntil([&] { return b_->Log().find("remote hash " + hash) != std::string::npos; })) << LogTails();
    const std::string notices = a_->Log();
    EXPECT_NE(notices.find("Going to send state notify to peer"), std::string::npos) << LogTails();
    for (const std::string& line : LinesWith(notices, "Going to send state notify"))
        EXPECT_EQ(line.find(kNoticeStaleMarker), std::string::npos) << line;
    // Not the 6 GiB download.
    StopBoth(SIGKILL);
}

}  // namespace
}  // namespace e2e
