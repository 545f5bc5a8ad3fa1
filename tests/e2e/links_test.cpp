// Two agents as real processes: B's copy of the folder holds a link "out",
// made by a local program while B was stopped, to a folder outside it; A's
// copy has a real folder "out". What A does below "out" never reaches the
// folder outside B's copy, and the rest of the folder still syncs. Which of
// the two "out" entries wins depends on when each side indexed it; either
// way the link is never followed.

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// Every item below the folder outside, times included, no link followed.
Tree OutsideSnapshot(const std::string& folder) { return ReadTree(folder, true); }

class LinkOutOfTheFolderTest : public TwoAgentsTest {
protected:
    std::string Outside() const { return root_ / "outside"; }
};

TEST_F(LinkOutOfTheFolderTest, WhatASendsThroughBsLinkLeavesTheOutsideUntouched) {
    ASSERT_TRUE(PutFile(InA("out/y"), "a's y"));
    ASSERT_TRUE(PutFile(InA("r.txt"), "to be renamed"));
    ASSERT_TRUE(PutFile(InA("step0.txt"), "step 0"));
    ASSERT_TRUE(PutFile(Outside() + "/y", "outside y"));
    ASSERT_TRUE(::mkdir(folderB_.c_str(), 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(::symlink(Outside().c_str(), InB("out").c_str()), 0);
    const Tree outside = OutsideSnapshot(Outside());
    ConfigureBoth();
    StartBoth();
    const auto arrived = [&](const std::string& name, const std::string& text) {
        return PollUntil([&] { return testsupport::ReadFile(InB(name)) == text; });
    };
    ASSERT_TRUE(arrived("r.txt", "to be renamed")) << LogTails();
    ASSERT_TRUE(arrived("step0.txt", "step 0")) << LogTails();
    EXPECT_EQ(CompareTrees(outside, OutsideSnapshot(Outside()), true), "") << "first sync";
    EXPECT_EQ(CompareTrees(OutsideSnapshot(Outside()), outside, true), "") << "first sync";

    struct Change {
        const char* what;
        std::function<bool()> apply;
    };
    const std::vector<Change> changes = {
        {"new file", [&] { return PutFile(InA("out/x"), "new on a"); }},
        {"change", [&] { return testsupport::Rewrite(InA("out/x"), "changed on a, longer"); }},
        {"rename onto it", [&] { return ::rename(InA("r.txt").c_str(), InA("out/x").c_str()) == 0; }},
        {"delete", [&] { return ::unlink(InA("out/y").c_str()) == 0; }},
    };
    int step = 0;
    for (const Change& c : changes) {
        ASSERT_TRUE(c.apply()) << c.what;
        // A file beside it shows that B took in A's change and still syncs.
        const std::string marker = "step" + std::to_string(++step) + ".txt";
        ASSERT_TRUE(PutFile(InA(marker), c.what));
        ASSERT_TRUE(arrived(marker, c.what)) << c.what << "\n" << LogTails();
        EXPECT_EQ(CompareTrees(outside, OutsideSnapshot(Outside()), true), "") << c.what;
        EXPECT_EQ(CompareTrees(OutsideSnapshot(Outside()), outside, true), "") << c.what;
        // B's "out" stays its link, or A's folder took its place and the
        // link went as a link; never anything in between.
        const mode_t kind = testsupport::Lstat(InB("out")).st_mode;
        EXPECT_TRUE(S_ISLNK(kind) || S_ISDIR(kind)) << c.what;
    }
    // While the link stands, B's log names the paths it refused below it.
    if (S_ISLNK(testsupport::Lstat(InB("out")).st_mode)) {
        ASSERT_TRUE(PollUntil([&] {
            const std::string log = b_->Log();
            return !LinesWith(log, InB("out/x")).empty() && !LinesWith(log, InB("out/y")).empty();
        })) << LogTails();
    } else {
        EXPECT_FALSE(LinesWith(b_->Log(), InB("out")).empty()) << LogTails();
    }
    StopBoth(SIGTERM);
    EXPECT_EQ(CompareTrees(outside, OutsideSnapshot(Outside()), true), "");
    EXPECT_EQ(CompareTrees(OutsideSnapshot(Outside()), outside, true), "");
}

}  // namespace
}  // namespace e2e
