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
#include <string>
#include <vector>

#include "e2e/AgentRing.h"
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

using RespellContent = FolderContent;

// The folder's items, their names composed when composed.
RespellContent RespellContentOf(const std::string& root, bool composed) {
    RespellContent out;
    for (const auto& [path, item] : ReadTree(root, true))
        out[composed ? NormalizeNfc(path) : path] = item.directory ? "/" : item.content;
    return out;
}

class RespelledNameTest : public ::testing::TestWithParam<RespellCase> {
protected:
    void SetUp() override { ASSERT_TRUE(ring_.Configure()); }
    std::string In(int agent, const std::string& relative) const { return ring_.In(agent, relative); }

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
        for (const std::unique_ptr<Agent>& agent : ring_.agents)
            logs += "---- last lines of " + agent->Name() + "'s log\n" + Tail(agent->Log(), 30);
        return ::testing::AssertionFailure() << difference << "expected (B's spelling)\n"
                                             << DescribeContent(onB) << logs;
    }
    // The same at this moment; else the first difference.
    bool Holds(const RespellContent& composed, const RespellContent& onB, std::string& difference) const {
        for (int i = 0; i < kRespellPeers; ++i) {
            const std::string who(1, char('A' + i));
            const RespellContent found = RespellContentOf(ring_.folders[i], i != kRespellB);
            if (found != (i == kRespellB ? onB : composed)) {
                difference = who + " holds\n" + DescribeContent(found);
                return false;
            }
            if (!PartialFiles(ring_.folders[i]).empty()) {
                difference = who + " holds a partial file";
                return false;
            }
            if (!ArchivedContents(ring_.folders[i]).empty()) {
                difference = who + " archived\n" +
                             DescribeContent(RespellContentOf(ring_.folders[i] + "/.sync/Archive", false));
                return false;
            }
        }
        return true;
    }

    AgentRing ring_{kRespellPeers, "respelled"};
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
    for (const std::unique_ptr<Agent>& agent : ring_.agents) ASSERT_TRUE(agent->Start());
    ASSERT_TRUE(AllHold(layout(kRespellComposed), layout(before)));

    // B's user writes a marker with the rename: once it is everywhere, B
    // has told the peers what it made of the rename.
    const std::string from = In(kRespellB, "from-b/" + before), to = In(kRespellB, "from-b/" + after);
    const std::string marker = "from-b/after.txt", markerBytes = RandomBytes(1000, 75);
    const auto respell = [&] {
        return ::rename(from.c_str(), to.c_str()) == 0 && PutFile(In(kRespellB, marker), markerBytes);
    };
    if (c.whileStopped) {
        ASSERT_TRUE(ring_.agents[kRespellB]->Stop(SIGKILL));
        ASSERT_TRUE(respell());
        ASSERT_TRUE(ring_.agents[kRespellB]->Start());
    } else {
        ASSERT_TRUE(respell());
    }
    RespellContent composed = layout(kRespellComposed), onB = layout(after);
    composed[marker] = onB[marker] = markerBytes;
    EXPECT_TRUE(AllHold(composed, onB));
    for (const std::unique_ptr<Agent>& agent : ring_.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(ThreeAgents, RespelledNameTest, ::testing::ValuesIn(kRespellCases),
                         [](const ::testing::TestParamInfo<RespellCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
