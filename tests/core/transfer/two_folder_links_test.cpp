// B's copy of the folder holds a link "out", made there by a local program,
// to a folder outside it, where A's copy has a real folder "out". Whatever A
// does below "out" reaches B as paths through that link: B refuses them, the
// folder outside stays as it was, and the rest of the folder still syncs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/peers/SyncPeer.h"
#include "support/TestFiles.h"
#include "core/transfer/TwoFolderTransfers.h"
#include "util/net/SockAddr.h"

namespace two_folder_links_test {

using twofolders::Agent;
namespace fs = std::filesystem;

// Every item below a folder, with a file's content, without following links.
std::map<std::string, std::string> LinksTestSnapshot(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string relative = it->path().lexically_relative(folder).string();
        if (it->is_symlink()) out[relative] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[relative] = "folder";
        else out[relative] = testsupport::ReadFile(it->path().string());
    }
    return out;
}

struct LinkCase {
    const char* name;
    // Written in A's folder before both start.
    std::vector<std::pair<std::string, std::string>> before;
    // What A does once the first merge is over.
    std::function<void(const std::string& folderA)> act;
    // The path through the link that B must refuse.
    const char* refused;
    friend void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }
};

class TwoFolderLinks : public twofolders::TwoFolderTransfers, public ::testing::WithParamInterface<LinkCase> {
protected:
    void SetUp() override {
        defaults_.emplace(twofolders::kTransferDefaults);
        TwoFolderTransfers::SetUp();
        fs::create_directories(outside_);
        ASSERT_TRUE(testsupport::WriteFile(outside_ + "/y", "outside y"));
        fs::create_directory_symlink(outside_, b_.folder + "/out");
    }
    void TearDown() override {
        TwoFolderTransfers::TearDown();
        defaults_.reset();
    }
    void StartLinked() {
        StartBoth();
        OnCore([&] {
            uint16_t port = 4100;
            for (Agent* agent : {&a_, &b_}) {
                agent->t->canProcess = true;
                agent->peer->CreateAvailability(*agent->fc);
                agent->peer->UpdateEndpoint(SockAddr::Parse("127.0.0.1:" + std::to_string(++port)), TCP,
                                            twofolders::kAgentVersion, ByteVector(), kPeerPlain);
            }
        });
    }
    // B pulls and waits until the marker file reached it with its content.
    void PullUntil(const std::string& marker, const std::string& content) {
        bool pulled = false;
        OnCore([&] { pulled = Pull(b_); });
        ASSERT_TRUE(pulled);
        ASSERT_TRUE(WaitInRealTime([&] { return testsupport::ReadFile(b_.folder + "/" + marker) == content; },
                                   std::chrono::minutes(2)))
            << marker;
        ASSERT_TRUE(WaitSettled());
    }
    bool LoggedByB(const std::string& relative) {
        const std::string full = b_.folder + "/" + relative;
        const std::vector<std::string> all = lines_.Lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(full) != std::string::npos; });
    }

    const std::string outside_ = dir_ / "outside";
    std::optional<twofolders::GlobalDefaults> defaults_;
};

TEST_P(TwoFolderLinks, NothingOutsideBsFolderIsTouched) {
    const LinkCase& c = GetParam();
    WriteIn(a_, "out/y", "a's y");
    WriteIn(a_, "first.txt", "first");
    for (const auto& [path, text] : c.before) WriteIn(a_, path, text);
    const std::map<std::string, std::string> outside = LinksTestSnapshot(outside_);
    StartLinked();
    PullUntil("first.txt", "first");
    EXPECT_EQ(LinksTestSnapshot(outside_), outside) << "after the first merge";

    c.act(a_.folder);
    WriteIn(a_, "second.txt", "second");
    ASSERT_TRUE(WaitTicking([&] {
        return State(a_, "second.txt") == "created" && Locked([&] { return a_.Settled(); });
    }));
    PullUntil("second.txt", "second");

    EXPECT_EQ(LinksTestSnapshot(outside_), outside);
    EXPECT_TRUE(fs::is_symlink(b_.folder + "/out"));
    EXPECT_TRUE(LoggedByB(c.refused)) << c.refused;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TwoFolderLinks,
    ::testing::Values(
        LinkCase{"NewFile", {}, [](const std::string& a) { ASSERT_TRUE(testsupport::WriteFile(a + "/out/x", "new")); },
                 "out/x"},
        LinkCase{"Change",
                 {{"out/x", "first x"}},
                 [](const std::string& a) { ASSERT_TRUE(testsupport::WriteFile(a + "/out/x", "changed x, longer")); },
                 "out/x"},
        LinkCase{"RenameOnto",
                 {{"r.txt", "renamed"}},
                 [](const std::string& a) { fs::rename(a + "/r.txt", a + "/out/x"); }, "out/x"},
        LinkCase{"Delete", {}, [](const std::string& a) { fs::remove(a + "/out/y"); }, "out/y"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace two_folder_links_test
