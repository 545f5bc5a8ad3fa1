// "testDiskPerformance" on a real core: the private master job goes through a
// real folder while the test's timer step reports; the hashing and the
// listing lines, the one final reply of each end (summary, error, refusal),
// a cancellation, and the test job gone with its folder data afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ActionsFixture.h"
#include "core/ControllerTestRelease.h"
#include "core/scale/ClusterTransferT.h"
#include "core/transfer/BaseTransfer.h"
#include "support/StreamOfferer.h"
#include "support/TestFolderKey.h"

namespace actions_disk_performance_test {

using actionstest::ActionsFixture;
using testsupport::JsonValue;

// Temporary folder paths need no JSON escapes.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

class ActionsDiskPerformanceTest : public ActionsFixture {
protected:
    static void WriteFile(const std::string& path, size_t bytes) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string block(std::min<size_t>(bytes, 64 * 1024), '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + bytes) & 0xFF);
        for (size_t done = 0; done < bytes; done += block.size())
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
    }
    static void FillFolder(const std::string& dir, int files, size_t bytes) {
        for (int i = 0; i < files; ++i) WriteFile(dir + "/f" + std::to_string(i) + ".bin", bytes);
    }
    void FillFolder(int files, size_t bytes) { FillFolder(dir_, files, bytes); }

    // The replies of token, parsed, once its final one came (core seconds
    // move on meanwhile); empty when none came.
    std::vector<JsonValue> RunToFinal(const std::string& token) {
        std::vector<JsonValue> replies;
        const bool done = WaitWhileCoreTicks([&] {
            replies = RepliesOf(token);
            return !replies.empty() && replies.back().Find("complete") == nullptr;
        });
        EXPECT_TRUE(done) << token;
        return replies;
    }
    std::vector<JsonValue> RepliesOf(const std::string& token) const {
        std::vector<JsonValue> out;
        for (const std::string& text : Sent()) {
            std::optional<JsonValue> value = testsupport::ParseJson(text);
            if (value && value->String("token") == token) out.push_back(*value);
        }
        return out;
    }
    // The job ends from its timer, which runs with the core's seconds.
    bool WaitEnded(const std::string& token) {
        return WaitWhileCoreTicks([&] { return Locked([&] { return !handler_->IsRegistered(token); }); });
    }
    // The databases of folders in the storage folder: the test job's while
    // it runs, none once it is gone (the core has no folder here).
    std::string FolderData() const {
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(storage_.path())) {
            const std::string name = entry.path().filename().string();
            if (name.find(".db") != std::string::npos && name.rfind("storage.db", 0) != 0) names += name + " ";
        }
        return names;
    }
    bool WaitNoFolderData() {
        return WaitWhileCoreTicks([&] { return FolderData().empty(); });
    }
    // The core's seconds move on for a while.
    bool WaitWhileCoreTicksFor(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        return WaitWhileCoreTicks([&] { return std::chrono::steady_clock::now() >= end; });
    }
    static size_t Finals(const std::vector<JsonValue>& replies) {
        size_t n = 0;
        for (const JsonValue& reply : replies) n += reply.Find("complete") == nullptr ? 1 : 0;
        return n;
    }
    static std::string Dump(const std::vector<JsonValue>& replies) {
        std::string out;
        for (const JsonValue& reply : replies) out += reply.String("info") + "|" + reply.String("error") + "\n";
        return out;
    }

    testsupport::TempDir data_{"disk_performance_"};
    const std::string dir_ = data_.path() + "/test";
};

// Each refusal found before the test runs is its one reply: final, "error"
// without "error_code", no job left registered.
TEST_F(ActionsDiskPerformanceTest, RefusalsAreTheOneFinalReply) {
    struct Case {
        std::string fields;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"("preferences":{"lazy_indexing":false})", "'path' key is missing"},
        {R"("path":"cloud:/s3/r/b")", "Storage connector paths are not supported by transfer jobs"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string token = "r" + std::to_string(++n);
        Act(R"({"m":"action","action":"testDiskPerformance","token":")" + token + R"(",)" + c.fields + "}");
        const std::vector<JsonValue> replies = RepliesOf(token);
        ASSERT_EQ(replies.size(), 1u) << c.fields << "\n" << Dump(replies);
        EXPECT_EQ(replies[0].String("error"), c.error);
        EXPECT_EQ(replies[0].Find("error_code"), nullptr);
        EXPECT_EQ(replies[0].Find("complete"), nullptr);
        EXPECT_FALSE(Locked([&] { return handler_->IsRegistered(token); }));
    }
    // A job made and then refused its path leaves nothing behind either,
    // also once the start of its files controller would have ended.
    ASSERT_TRUE(WaitWhileCoreTicksFor(std::chrono::milliseconds(2000)));
    EXPECT_EQ(FolderData(), "");
}

// 10 MiB in ten files, hashed: the summary is the last reply and the only
// final one; whatever came before it is a hashing line.
TEST_F(ActionsDiskPerformanceTest, HashingSummaryIsTheOnlyFinalReply) {
    FillFolder(10, 1024 * 1024);
    Act(R"({"m":"action","action":"testDiskPerformance","token":"h1","path":)" + Quoted(dir_) +
        R"(,"preferences":{"lazy_indexing":false}})");
    const std::vector<JsonValue> replies = RunToFinal("h1");
    ASSERT_FALSE(replies.empty());
    EXPECT_TRUE(std::regex_match(replies.back().String("info"),
                                 std::regex(R"(Complete, average hashing speed [0-9.]+ [kMG]B/s \(10\.0 MB total in 10 files\))")))
        << Dump(replies);
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        EXPECT_EQ(replies[i].String("info").rfind("Hashing speed ", 0), 0u) << Dump(replies);
    ASSERT_TRUE(WaitEnded("h1"));
    // Nothing follows the summary.
    ASSERT_TRUE(WaitWhileCoreTicksFor(std::chrono::milliseconds(2500)));
    EXPECT_EQ(RepliesOf("h1").size(), replies.size()) << Dump(RepliesOf("h1"));
    EXPECT_EQ(Finals(RepliesOf("h1")), 1u);
    EXPECT_TRUE(WaitNoFolderData()) << FolderData();
    // The tested folder holds its files and nothing of the test.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f0.bin", "f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin", "f6.bin",
                                               "f7.bin", "f8.bin", "f9.bin"}));
}

// The lines follow the job's indexing: hashing lines with "lazy_indexing"
// off, listing lines with it on or absent (the settings' default). Each line
// reports a change: a second in which nothing moved sends none.
TEST_F(ActionsDiskPerformanceTest, ProgressLinesFollowTheIndexingMode) {
    struct Case {
        std::string preferences;
        int files;
        size_t bytes;
        std::string line;
        // The summary; %s stands for its total size (hashing) and %d for its files.
        std::string summary;
    };
    const std::vector<Case> cases = {
        {R"(,"preferences":{"lazy_indexing":false})", 4000, 4096, R"(Hashing speed [0-9.]+ [kMG]B/s \([0-9.]+ [kMG]B total in ([0-9]+) files\))",
         R"(Complete, average hashing speed [0-9.]+ [kMG]B/s \(%s total in %d files\))"},
        {"", 5000, 1, R"(Listing speed [0-9]+ files/s, ([0-9]+) files total)",
         R"(Complete, average listing speed [0-9]+ files/s, %d files total)"},
    };
    auto summaryOf = [](std::string text, const std::string& size, int files) {
        const size_t at = text.find("%s");
        if (at != std::string::npos) text.replace(at, 2, size);
        text.replace(text.find("%d"), 2, std::to_string(files));
        return text;
    };
    int n = 0;
    // A fast machine may go through a whole folder before the job's first
    // second: then only the summary comes. A run without lines is repeated
    // on folders four times as large, until one shows its lines.
    size_t lines = 0;
    for (int scale = 1; scale <= 16 && lines == 0; scale *= 4) {
        for (const Case& c : cases) {
            const int files = c.files * scale;
            const std::string token = "p" + std::to_string(++n);
            const std::string dir = dir_ + std::to_string(n);
            FillFolder(dir, files, c.bytes);
            Act(R"({"m":"action","action":"testDiskPerformance","token":")" + token + R"(","path":)" +
                Quoted(dir) + c.preferences + "}");
            const std::vector<JsonValue> replies = RunToFinal(token);
            ASSERT_FALSE(replies.empty()) << c.preferences;
            lines += replies.size() - 1;
            const std::string summary = summaryOf(c.summary, scale == 1 ? R"(15\.6 MB)" : "[0-9.]+ [kMG]B", files);
            EXPECT_TRUE(std::regex_match(replies.back().String("info"), std::regex(summary))) << Dump(replies);
            std::string previous;
            for (size_t i = 0; i + 1 < replies.size(); ++i) {
                const std::string info = replies[i].String("info");
                std::smatch match;
                EXPECT_TRUE(std::regex_match(info, match, std::regex(c.line))) << Dump(replies);
                EXPECT_NE(info.substr(info.find(' ', 14)), previous) << Dump(replies);
                previous = info.substr(info.find(' ', 14));
                EXPECT_NE(replies[i].Find("complete"), nullptr);
            }
            EXPECT_EQ(Finals(replies), 1u);
            ASSERT_TRUE(WaitEnded(token));
            std::filesystem::remove_all(dir);
        }
    }
    EXPECT_GT(lines, 0u) << "no progress line in any run";
}

// An empty folder: the job goes through it at once, no count ever moves, so
// the summary with 0 files is the one reply.
TEST_F(ActionsDiskPerformanceTest, EmptyFolderCompletesWithNoFiles) {
    std::filesystem::create_directories(dir_);
    Act(R"({"m":"action","action":"testDiskPerformance","token":"e1","path":)" + Quoted(dir_) + "}");
    const std::vector<JsonValue> replies = RunToFinal("e1");
    ASSERT_EQ(replies.size(), 1u) << Dump(replies);
    EXPECT_EQ(replies[0].String("info"), "Complete, average listing speed 0 files/s, 0 files total");
    EXPECT_TRUE(WaitEnded("e1"));
}

// A folder that is not there: the test job ends in its critical error, which
// is the one final reply; nothing follows it.
TEST_F(ActionsDiskPerformanceTest, MissingFolderIsTheOneFinalError) {
    Act(R"({"m":"action","action":"testDiskPerformance","token":"m1","path":)" + Quoted(dir_ + "/gone") + "}");
    const std::vector<JsonValue> replies = RunToFinal("m1");
    ASSERT_FALSE(replies.empty());
    // The job's own error names the path, in place of the default text.
    EXPECT_NE(replies.back().String("error").find("No such file or directory"), std::string::npos) << Dump(replies);
    EXPECT_NE(replies.back().String("error").find(dir_ + "/gone"), std::string::npos) << Dump(replies);
    EXPECT_EQ(replies.back().Find("error_code"), nullptr);
    ASSERT_TRUE(WaitEnded("m1"));
    ASSERT_TRUE(WaitWhileCoreTicksFor(std::chrono::milliseconds(2500)));
    EXPECT_EQ(Finals(RepliesOf("m1")), 1u) << Dump(RepliesOf("m1"));
    EXPECT_TRUE(WaitNoFolderData()) << FolderData();
}

// "action_cancel": the "Stopped" summary is the final reply, sent from the
// cancellation; the job ends at its next step and sends nothing more.
TEST_F(ActionsDiskPerformanceTest, CancelSendsTheStoppedSummaryOnly) {
    FillFolder(4000, 4096);
    Act(R"({"m":"action","action":"testDiskPerformance","token":"c1","path":)" + Quoted(dir_) +
        R"(,"preferences":{"lazy_indexing":false}})");
    ASSERT_TRUE(Locked([&] { return handler_->IsRegistered("c1"); }));
    const std::string cancelled = Cancel("c1");
    EXPECT_EQ(cancelled.find("error"), std::string::npos) << cancelled;
    const std::vector<JsonValue> replies = RepliesOf("c1");
    ASSERT_FALSE(replies.empty());
    EXPECT_TRUE(std::regex_match(replies.back().String("info"),
                                 std::regex(R"(Stopped, average hashing speed [0-9.]+ [kMG]B/s \([0-9.]+ [kMG]B total in [0-9]+ files\))")))
        << Dump(replies);
    EXPECT_EQ(replies.back().Find("complete"), nullptr);
    ASSERT_TRUE(WaitEnded("c1"));
    ASSERT_TRUE(WaitWhileCoreTicksFor(std::chrono::milliseconds(2500)));
    EXPECT_EQ(RepliesOf("c1").size(), replies.size()) << Dump(RepliesOf("c1"));
    EXPECT_TRUE(WaitNoFolderData()) << FolderData();
}

// The request's preferences may put the test job in a cluster, whose network
// thread hands a stream of the job's folder to the job. The job leaves the
// cluster's list before it is destroyed (a thread sanitizer build reports
// the call into the destroyed job otherwise).
TEST_F(ActionsDiskPerformanceTest, AJobInAClusterLeavesItBeforeItIsDestroyed) {
    FillFolder(4000, 4096);
    const std::string cluster = R"({"secret":")" + testsupport::TestSecretText(9) +
                                R"(","type":"ha","v":1,"name":"north"})";
    Act(R"({"m":"action","action":"testDiskPerformance","token":"k1","path":)" + Quoted(dir_) +
        R"(,"preferences":{"lazy_indexing":false,"cluster_info":)" + cluster + "}}");
    ASSERT_TRUE(Locked([&] { return handler_->IsRegistered("k1"); }));
    using Cluster = BaseTransfer::ClusterCoordinator::Cluster;
    std::shared_ptr<Cluster> listing;
    ByteVector folder;
    Locked([&] {
        for (const std::weak_ptr<Cluster>& weak : BaseTransfer::ClusterCoordinator::clusters) {
            std::shared_ptr<Cluster> found = weak.lock();
            if (found == nullptr || found->GetTransfers().size() != 1) continue;
            folder = found->GetTransfers().front()->GetFolderIdentifier();
            listing = std::move(found);
        }
    });
    ASSERT_NE(listing, nullptr) << "the test job is in no cluster";

    // A stream of a kind no transfer takes: the job refuses it and keeps
    // nothing of it, over and over until it is gone.
    const PeerID peer = testsupport::CountingPeer(0x50);
    testsupport::StreamOfferer offerer(peer, folder, [&](TunnelledSocket* stream) {
        listing->OnTunnelSocketAcceptedNT(peer, testsupport::StreamOfferer::kPeerVersion, stream, 2);
    });
    Cancel("k1");
    ASSERT_TRUE(WaitEnded("k1"));
    offerer.Stop();
    EXPECT_TRUE(Locked([&] { return listing->GetTransfers().empty(); }));
    Locked([&] { listing.reset(); });
    EXPECT_TRUE(WaitNoFolderData()) << FolderData();
}

}  // namespace actions_disk_performance_test
