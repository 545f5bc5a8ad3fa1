// Three agents on loopback share a folder. The agents hold names composed
// (normalize_unicode_paths, the default) while B's disk keeps its user's
// spelling. B's user renames a folder holding files and a subfolder, or a
// file, into the other Unicode form of its name, with B killed or running:
// every agent keeps the item and its bytes, B under the new spelling, and
// nothing goes to an archive, since the user replaced nothing.

#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "util/codec/TextForms.h"

namespace e2e {
namespace {

constexpr int kRespellPeers = 3;
constexpr int kRespellB = 1;
constexpr std::chrono::seconds kRespellSettle{90};
// What the peers do with B's change comes in steps after the marker B's user
// wrote with it arrives: the folders must hold for this long.
constexpr std::chrono::seconds kRespellSteady{5};
const std::string kRespellComposed = "e-caf\xc3\xa9", kRespellDecomposed = "e-cafe\xcc\x81";

struct RespellCase {
    const char* name;
    bool folder;        // a folder with files and a subfolder, else one file
    bool whileStopped;  // B is killed before the rename and started after it
    bool toDecomposed;  // B's user spelled the name composed first, else decomposed
};

const RespellCase kRespellCases[] = {
    {"FolderWhileBIsStopped", true, true, true},
    {"FolderWhileAllRun", true, false, false},
    {"FileWhileBIsStopped", false, true, true},
};

void PrintTo(const RespellCase& c, std::ostream* out) { *out << c.name; }

// Path to bytes, a folder as "/".
using RespellContent = std::map<std::string, std::string>;

// The folder's items, their names composed when composed.
RespellContent RespellContentOf(const std::string& root, bool composed) {
    RespellContent out;
    for (const auto& [path, item] : ReadTree(root, true))
        out[composed ? NormalizeNfc(path) : path] = item.directory ? "/" : item.content;
    return out;
}

std::string DescribeRespellContent(const RespellContent& content) {
    std::string out;
    for (const auto& [path, bytes] : content)
        out += "  " + path + (bytes == "/" ? "/" : " (" + std::to_string(bytes.size()) + " bytes)") + "\n";
    return out;
}

class RespelledNameTest : public ::testing::TestWithParam<RespellCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        std::vector<std::unique_ptr<testsupport::HeldLoopbackPort>> held;
        for (int i = 0; i < kRespellPeers; ++i) {
            held.push_back(std::make_unique<testsupport::HeldLoopbackPort>());
            ASSERT_NE(held.back()->port(), 0);
            ports_.push_back(held.back()->port());
            const std::string name(1, char('A' + i));
            folders_.push_back(root_ / name);
            agents_.push_back(std::make_unique<Agent>("respelled-" + name, root_ / ("home-" + name)));
        }
        std::mt19937 random(std::random_device{}());
        const std::string secret = RandomSecret(random);
        for (int i = 0; i < kRespellPeers; ++i) {
            std::vector<uint16_t> others;
            for (int j = 0; j < kRespellPeers; ++j)
                if (j != i) others.push_back(ports_[j]);
            agents_[i]->Configure(ports_[i], others, {{folders_[i], secret}});
        }
    }
    void TearDown() override {
        for (const std::unique_ptr<Agent>& agent : agents_)
            if (agent->Process() != nullptr && agent->Process()->Running()) agent->Stop(SIGKILL);
    }
    std::string In(int agent, const std::string& relative) const { return folders_[agent] + "/" + relative; }

    // Every folder holds composed, with no partial file and nothing in its
    // archive, for kRespellSteady; B's names are spelled as onB.
    ::testing::AssertionResult AllHold(const RespellContent& composed, const RespellContent& onB) {
        std::string difference;
        std::chrono::steady_clock::time_point since{};
        const bool held = PollUntil(
            [&] {
                if (!Holds(composed, onB, difference)) {
                    since = {};
                    return false;
                }
                const auto now = std::chrono::steady_clock::now();
                if (since == std::chrono::steady_clock::time_point{}) since = now;
                return now - since >= kRespellSteady;
            },
            kRespellSettle);
        if (held) return ::testing::AssertionSuccess();
        std::string logs;
        for (const std::unique_ptr<Agent>& agent : agents_)
            logs += "---- last lines of " + agent->Name() + "'s log\n" + Tail(agent->Log(), 30);
        return ::testing::AssertionFailure() << difference << "expected (B's spelling)\n"
                                             << DescribeRespellContent(onB) << logs;
    }
    // The same at this moment; else the first difference.
    bool Holds(const RespellContent& composed, const RespellContent& onB, std::string& difference) const {
        for (int i = 0; i < kRespellPeers; ++i) {
            const std::string who(1, char('A' + i));
            const RespellContent found = RespellContentOf(folders_[i], i != kRespellB);
            if (found != (i == kRespellB ? onB : composed)) {
                difference = who + " holds\n" + DescribeRespellContent(found);
                return false;
            }
            if (!PartialFiles(folders_[i]).empty()) {
                difference = who + " holds a partial file";
                return false;
            }
            if (!ArchivedContents(folders_[i]).empty()) {
                difference = who + " archived\n" +
                             DescribeRespellContent(RespellContentOf(folders_[i] + "/.sync/Archive", false));
                return false;
            }
        }
        return true;
    }

    testsupport::TempDir root_{"respelled-"};
    std::vector<uint16_t> ports_;
    std::vector<std::string> folders_;
    std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_P(RespelledNameTest, EveryAgentKeepsTheItemAndItsBytes) {
    const RespellCase& c = GetParam();
    const std::string before = c.toDecomposed ? kRespellComposed : kRespellDecomposed;
    const std::string after = c.toDecomposed ? kRespellDecomposed : kRespellComposed;
    // Relative to the item, "" the item itself.
    RespellContent inside;
    if (c.folder) {
        inside = {{"", "/"},
                  {"/a.bin", RandomBytes(4096, 71)},
                  {"/b.bin", RandomBytes(6000, 72)},
                  {"/sub", "/"},
                  {"/sub/c.bin", RandomBytes(3000, 73)}};
    } else {
        inside = {{"", RandomBytes(5000, 74)}};
    }
    const auto layout = [&](const std::string& spelling) {
        RespellContent content{{"from-b", "/"}};
        for (const auto& [path, bytes] : inside) content["from-b/" + spelling + path] = bytes;
        return content;
    };
    for (const auto& [path, bytes] : layout(before)) {
        if (bytes != "/") {
            ASSERT_TRUE(PutFile(In(kRespellB, path), bytes));
        }
    }
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Start());
    ASSERT_TRUE(AllHold(layout(kRespellComposed), layout(before)));

    // B's user writes a marker with the rename: once it is everywhere, B
    // has told the peers what it made of the rename.
    const std::string from = In(kRespellB, "from-b/" + before), to = In(kRespellB, "from-b/" + after);
    const std::string marker = "from-b/after.txt", markerBytes = RandomBytes(1000, 75);
    const auto respell = [&] {
        return ::rename(from.c_str(), to.c_str()) == 0 && PutFile(In(kRespellB, marker), markerBytes);
    };
    if (c.whileStopped) {
        ASSERT_TRUE(agents_[kRespellB]->Stop(SIGKILL));
        ASSERT_TRUE(respell());
        ASSERT_TRUE(agents_[kRespellB]->Start());
    } else {
        ASSERT_TRUE(respell());
    }
    RespellContent composed = layout(kRespellComposed), onB = layout(after);
    composed[marker] = onB[marker] = markerBytes;
    EXPECT_TRUE(AllHold(composed, onB));
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(ThreeAgents, RespelledNameTest, ::testing::ValuesIn(kRespellCases),
                         [](const ::testing::TestParamInfo<RespellCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
