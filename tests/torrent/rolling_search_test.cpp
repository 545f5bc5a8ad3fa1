// The search for pieces at any byte offset across two consecutive blocks:
// every window that ends in the second block is looked at (blocks of any
// length, not only multiples of the eight positions summed at once), a
// window matching a piece's rolling value and digest is found once, one
// matching only the rolling value is a false positive, and the search
// stops when those reach the piece count.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/Hashes.h"
#include "fs/DiskBuffer.h"
#include "torrent/RollingSearch.h"

namespace rolling_search_test {

std::vector<uint8_t> Random(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(size);
    for (uint8_t& b : out) b = static_cast<uint8_t>(random());
    return out;
}

std::vector<uint8_t> Sha1Of(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> digest(Sha1::kDigestSize);
    Sha1 hash;
    hash.Update(bytes.data(), bytes.size());
    hash.Final(digest.data(), digest.size());
    return digest;
}

struct Case {
    const char* name;
    size_t width;
    size_t current;
    // Window positions (the index of its last byte in the current block)
    // planted as pieces 0, 1, ...
    std::vector<size_t> planted;
    // Pieces that carry a planted window's rolling value with another
    // digest, one per planted position listed.
    std::vector<size_t> decoys;
    // Pieces already started: never found.
    std::vector<uint64_t> started;
    uint64_t pieceCount;
    bool testCurrentWindow;
    std::vector<uint64_t> found;
    uint64_t falsePositives;
    bool limitReached;
};

class RollingSearchTest : public ::testing::TestWithParam<Case> {};

TEST_P(RollingSearchTest, FindsEveryPlantedWindowOnce) {
    const Case& c = GetParam();
    const std::vector<uint8_t> prev = Random(c.width, 1);
    const std::vector<uint8_t> cur = Random(c.current, 2);
    const auto window = [&](size_t i) {
        std::vector<uint8_t> w(prev.begin() + i + 1, prev.end());
        w.insert(w.end(), cur.begin(), cur.begin() + i + 1);
        return w;
    };
    RollingPieceIndex index(Sha1::kDigestSize);
    uint32_t piece = 0;
    for (size_t i : c.planted) {
        const std::vector<uint8_t> w = window(i);
        index.Add(piece++, RollingValueOf(w.data(), w.size()), Sha1Of(w));
    }
    for (size_t i : c.decoys) {
        const std::vector<uint8_t> w = window(i);
        index.Add(piece++, RollingValueOf(w.data(), w.size()), std::vector<uint8_t>(Sha1::kDigestSize, 0xAB));
    }
    index.Finish();
    std::vector<uint8_t> notStarted((c.pieceCount + 7) / 8, 0xFF);
    for (uint64_t p : c.started) notStarted[p / 8] = uint8_t(notStarted[p / 8] & ~(1u << (p % 8)));

    RollingSearchInput input;
    input.index = &index;
    input.hashes = &GetSha1Provider();
    input.notStarted = notStarted;
    input.pieceCount = c.pieceCount;
    input.previous = prev;
    input.previousValue = RollingValueOf(prev.data(), prev.size());
    input.current = cur;
    input.currentOffset = 100000;
    input.testCurrentWindow = c.testCurrentWindow;
    const RollingSearchResult result = RollingSearch(input);

    std::vector<uint64_t> found;
    for (const RollingSearchResult::Found& f : result.found) {
        found.push_back(f.piece);
        ASSERT_NE(f.block, nullptr);
        const std::vector<uint8_t> w = window(c.planted[f.piece]);
        ASSERT_EQ(f.block->GetSpanSize(), c.width);
        EXPECT_EQ(std::vector<uint8_t>(f.block->GetData(), f.block->GetData() + c.width), w) << f.piece;
    }
    EXPECT_EQ(found, c.found);
    for (const RollingSearchResult::Event& e : result.events) {
        if (e.kind == RollingSearchResult::kFound) {
            EXPECT_EQ(e.offset, input.currentOffset - c.width + c.planted[e.piece] + 1) << e.piece;
        }
    }
    EXPECT_EQ(result.falsePositives, c.falsePositives);
    EXPECT_EQ(!result.events.empty() && result.events.back().kind == RollingSearchResult::kLimitReached,
              c.limitReached);
    EXPECT_EQ(result.currentValue, RollingValueOf(cur.data(), cur.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RollingSearchTest,
    ::testing::Values(
        // Positions in the first and the last eight, in the scalar tail of
        // a run and past the first run of 1024.
        Case{"whole_block", 3001, 3001, {0, 5, 1023, 1024, 2999, 3000}, {}, {}, 6, true, {0, 1, 2, 3, 4, 5}, 0, false},
        Case{"current_window_left_to_the_caller", 3001, 3001, {17, 3000}, {}, {}, 2, false, {0}, 0, false},
        Case{"short_current_block", 2048, 1003, {0, 8, 1002}, {}, {}, 3, true, {0, 1, 2}, 0, false},
        Case{"started_piece_not_found", 1500, 1500, {3, 900}, {}, {1}, 2, true, {0}, 0, false},
        // Decoys count as false positives; at the piece count the search
        // stops before the window planted last.
        Case{"false_positives", 4096, 4096, {4000}, {10, 20}, {}, 8, true, {0}, 2, false},
        Case{"limit_reached", 4096, 4096, {4000}, {10, 20}, {}, 2, true, {}, 2, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace rolling_search_test
