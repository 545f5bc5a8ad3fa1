// Two agents as real processes sync a text corpus over a compressed tunnel
// when both compress, and over a plain one when only one of them does: a
// mismatch never fails the tunnel.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr const char* kCompressOn = "\"tunnel_compress_stream\": true,\n  ";
constexpr const char* kStacked = "compressing the stream";

// Lines of words: compressible like the documents people sync.
std::string TextOf(size_t size, uint32_t seed) {
    static const char* words[] = {"folder", "agent", "peer",   "tunnel", "stream", "branch", "merge",
                                  "file",   "sync",  "change", "tree",   "index",  "relay", "secret"};
    std::string out;
    uint32_t x = seed * 2654435761u + 1;
    size_t line = 0;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        out += words[(x >> 16) % 14];
        out += ++line % 12 == 0 ? "\n" : " ";
    }
    out.resize(size);
    return out;
}

class CompressedTunnelTest : public TwoAgentsTest {
protected:
    // A corpus of small and large text files in A (one of them large enough
    // for the peer-wire route), then both agents until B holds it all.
    void SyncCorpus(const std::string& extraA, const std::string& extraB) {
        const std::vector<size_t> sizes = {1, 100, 4096, 65536, 200000, 1000000, 6000000};
        uint32_t seed = 1;
        for (size_t size : sizes) {
            for (int copy = 0; copy < 3; ++copy, ++seed)
                ASSERT_TRUE(PutFile(InA("texts/" + std::to_string(size) + "-" + std::to_string(copy) + ".txt"),
                                    TextOf(size, seed)));
        }
        ConfigureBoth(false, extraA, extraB);
        StartBoth();
        ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
        // And back: B's change reaches A through the same tunnel.
        ASSERT_TRUE(PutFile(InB("texts/from-b.txt"), TextOf(300000, 99)));
        ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    }
};

TEST_F(CompressedTunnelTest, BothAgentsCompressingSyncATextCorpusThroughTheCompressor) {
    SyncCorpus(kCompressOn, kCompressOn);
    if (HasFatalFailure()) return;
    const std::string logA = a_->Log();
    const std::string logB = b_->Log();
    EXPECT_FALSE(LinesWith(logA, kStacked).empty()) << LogTails();
    EXPECT_FALSE(LinesWith(logB, kStacked).empty()) << LogTails();
    for (const std::string* log : {&logA, &logB}) {
        EXPECT_TRUE(LinesWith(*log, "compression is off for this tunnel").empty());
        EXPECT_TRUE(LinesWith(*log, "COMPRESSION_ERROR").empty());
    }
    StopBoth(SIGTERM);
}

TEST_F(CompressedTunnelTest, OneAgentCompressingSyncsUncompressedWithAPlainOne) {
    SyncCorpus(kCompressOn, "");
    if (HasFatalFailure()) return;
    const std::string logA = a_->Log();
    const std::string logB = b_->Log();
    EXPECT_TRUE(LinesWith(logA, kStacked).empty()) << LogTails();
    EXPECT_TRUE(LinesWith(logB, kStacked).empty()) << LogTails();
    EXPECT_FALSE(LinesWith(logA, "the stream stays uncompressed (peer does not compress").empty()) << LogTails();
    for (const std::string* log : {&logA, &logB})
        EXPECT_TRUE(LinesWith(*log, "compression is off for this tunnel").empty());
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
