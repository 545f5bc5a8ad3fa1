#include "torrent/RollingSearch.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "crypto/BaseHash.h"
#include "crypto/Hashes.h"
#include "fs/DiskBuffer.h"
#include "util/codec/RollingChecksum.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rolling_search {

// Filter bits per indexed piece: a window whose value no piece has passes
// the filter about once in this many positions.
constexpr uint64_t kFilterBitsPerPiece = 256;
constexpr unsigned kFilterMinLog = 12;
constexpr unsigned kFilterMaxLog = 23;
constexpr uint32_t kCharOffset = 31;

// The sums of the window ending at each position of a run, computed ahead
// of the filter tests eight positions at a time: s1 and s2 as 16-bit values
// and a 16-bit mix of both that indexes the first, byte-wide filter.
constexpr size_t kRun = 1024;
constexpr uint16_t kMixMultiplier = 0x9E37;

struct Run {
    alignas(16) uint16_t s1[kRun];
    alignas(16) uint16_t s2[kRun];
    alignas(16) uint16_t mix[kRun];
};

inline uint16_t Mix(uint32_t s1, uint32_t s2) { return static_cast<uint16_t>((s2 * kMixMultiplier) ^ s1); }

// Slides from sums over count positions: out leaves and in enters at each.
// The sums are those of the last window on return.
void FillRun(const uint8_t* out, const uint8_t* in, size_t count, uint32_t width, uint32_t& s1, uint32_t& s2,
             Run& run) {
    const uint32_t offsetTerm = width * kCharOffset;
    size_t j = 0;
#if defined(__SSE2__)
    // Eight positions at a time in 16-bit lanes, where the sums wrap as
    // they should. With d = in - out, s1 at lane k is s1 + prefix(d)[k];
    // s2 at lane k is s2 + prefix(s1 - width * (out + 31))[k].
    const __m128i zero = _mm_setzero_si128();
    const __m128i widthLanes = _mm_set1_epi16(static_cast<int16_t>(width));
    const __m128i offsetLanes = _mm_set1_epi16(static_cast<int16_t>(offsetTerm));
    const __m128i mixLanes = _mm_set1_epi16(static_cast<int16_t>(kMixMultiplier));
    __m128i s1Lanes = _mm_set1_epi16(static_cast<int16_t>(s1));
    __m128i s2Lanes = _mm_set1_epi16(static_cast<int16_t>(s2));
    const auto prefix = [](__m128i x) {
        x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
        return _mm_add_epi16(x, _mm_slli_si128(x, 8));
    };
    const auto last = [](__m128i x) { return _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xFF), 0xFF); };
    for (; j + 8 <= count; j += 8) {
        const __m128i o = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + j)), zero);
        const __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + j)), zero);
        const __m128i a = _mm_add_epi16(s1Lanes, prefix(_mm_sub_epi16(c, o)));
        const __m128i e = _mm_sub_epi16(_mm_sub_epi16(a, _mm_mullo_epi16(o, widthLanes)), offsetLanes);
        const __m128i b = _mm_add_epi16(s2Lanes, prefix(e));
        _mm_store_si128(reinterpret_cast<__m128i*>(run.s1 + j), a);
        _mm_store_si128(reinterpret_cast<__m128i*>(run.s2 + j), b);
        _mm_store_si128(reinterpret_cast<__m128i*>(run.mix + j), _mm_xor_si128(_mm_mullo_epi16(b, mixLanes), a));
        s1Lanes = last(a);
        s2Lanes = last(b);
    }
    if (j != 0) {
        s1 = run.s1[j - 1];
        s2 = run.s2[j - 1];
    }
#endif
    for (; j < count; ++j) {
        const uint32_t o = out[j];
        s1 += in[j] - o;
        s2 += s1 - width * o - offsetTerm;
        run.s1[j] = static_cast<uint16_t>(s1);
        run.s2[j] = static_cast<uint16_t>(s2);
        run.mix[j] = Mix(s1, s2);
    }
}

bool TestBit(std::span<const uint8_t> bits, uint64_t i) {
    return i / 8 < bits.size() && (bits[i / 8] >> (i % 8) & 1) != 0;
}

}  // namespace rolling_search

void RollingPieceIndex::Add(uint32_t piece, uint32_t rp, std::span<const uint8_t> hash) {
    if (rp == 0 || hash.size() != hashLength_ || hashLength_ == 0) return;
    rps_.push_back(rp);
    pieces_.push_back(piece);
    hashes_.insert(hashes_.end(), hash.begin(), hash.end());
}

void RollingPieceIndex::Finish() {
    const size_t count = rps_.size();
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [this](size_t a, size_t b) {
        return rps_[a] != rps_[b] ? rps_[a] < rps_[b] : pieces_[a] < pieces_[b];
    });
    std::vector<uint32_t> rps(count);
    std::vector<uint32_t> pieces(count);
    std::vector<uint8_t> hashes(count * hashLength_);
    for (size_t i = 0; i < count; ++i) {
        rps[i] = rps_[order[i]];
        pieces[i] = pieces_[order[i]];
        std::memcpy(hashes.data() + i * hashLength_, hashes_.data() + order[i] * hashLength_, hashLength_);
    }
    rps_ = std::move(rps);
    pieces_ = std::move(pieces);
    hashes_ = std::move(hashes);

    unsigned log = rolling_search::kFilterMinLog;
    while (log < rolling_search::kFilterMaxLog && (uint64_t{1} << log) < count * rolling_search::kFilterBitsPerPiece)
        ++log;
    filterShift_ = 32 - log;
    filter_.assign((size_t{1} << log) / 64, 0);
    mixFilter_.assign(size_t{1} << 16, 0);
    for (uint32_t rp : rps_) {
        const uint32_t bit = (rp * kFilterMultiplier) >> filterShift_;
        filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
        mixFilter_[rolling_search::Mix(rp & 0xFFFF, rp >> 16)] = 1;
    }
}

std::pair<size_t, size_t> RollingPieceIndex::Find(uint32_t value) const {
    const auto range = std::equal_range(rps_.begin(), rps_.end(), value);
    return {size_t(range.first - rps_.begin()), size_t(range.second - rps_.begin())};
}

uint32_t RollingValueOf(const uint8_t* data, size_t length) { return RollingChecksum(data, length).Digest(); }

namespace rolling_search {

// The work at one position whose value passed both filters: hash the
// window once when a piece not yet found carries the value, then compare.
class WindowChecker {
public:
    WindowChecker(const RollingSearchInput& input, RollingSearchResult& result)
        : input_(input), index_(*input.index), result_(result), digest_(index_.HashLength()) {}

    // False once the false positives reach the limit.
    bool Check(size_t i, uint32_t value) {
        const std::span<const uint8_t> prev = input_.previous;
        const size_t n = prev.size();
        const size_t head = n - i - 1;
        const uint64_t windowOffset = input_.currentOffset - n + i + 1;
        const auto [first, last] = index_.Find(value);
        bool hashed = false;
        std::shared_ptr<DiskBuffer> copy;
        for (size_t at = first; at < last; ++at) {
            const uint64_t piece = index_.PieceAt(at);
            if (!TestBit(input_.notStarted, piece) ||
                std::find(found_.begin(), found_.end(), piece) != found_.end())
                continue;
            if (!hashed) {
                const std::unique_ptr<BaseHash> hash = input_.hashes->NewPieceHash();
                if (hash->DigestSize() != digest_.size()) return true;
                hash->Update(prev.data() + i + 1, head);
                hash->Update(input_.current.data(), i + 1);
                hash->Final(digest_.data(), digest_.size());
                hashed = true;
            }
            if (std::memcmp(digest_.data(), index_.HashAt(at), digest_.size()) != 0) {
                result_.events.push_back({RollingSearchResult::kFalsePositive, piece, windowOffset});
                if (++result_.falsePositives >= input_.pieceCount) {
                    result_.events.push_back({RollingSearchResult::kLimitReached, 0, 0});
                    return false;
                }
                continue;
            }
            if (!copy) {
                copy = DiskBuffer::Allocate(n);
                if (!copy) continue;
                std::memcpy(copy->GetData(), prev.data() + i + 1, head);
                std::memcpy(copy->GetData() + head, input_.current.data(), i + 1);
            }
            result_.events.push_back({RollingSearchResult::kFound, piece, windowOffset});
            found_.push_back(piece);
            result_.found.push_back({piece, copy});
        }
        return true;
    }

private:
    const RollingSearchInput& input_;
    const RollingPieceIndex& index_;
    RollingSearchResult& result_;
    std::vector<uint8_t> digest_;
    // Pieces found in this search.
    std::vector<uint64_t> found_;
};

}  // namespace rolling_search

RollingSearchResult RollingSearch(const RollingSearchInput& input) {
    RollingSearchResult result;
    result.falsePositives = input.falsePositives;
    const std::span<const uint8_t> prev = input.previous;
    const std::span<const uint8_t> cur = input.current;
    const RollingPieceIndex& index = *input.index;
    const size_t n = prev.size();
    const size_t m = std::min(cur.size(), n);
    // Positions from here on are slid over but not tested.
    const size_t tested = m == n && !input.testCurrentWindow ? m - 1 : m;
    bool stopped = n == 0 || index.Empty() || input.falsePositives >= input.pieceCount;

    // Sums kept in 32 bits: only their low 16 bits count.
    uint32_t s1 = input.previousValue & 0xFFFF;
    uint32_t s2 = input.previousValue >> 16;
    const uint8_t* mixFilter = index.mixFilter_.data();
    rolling_search::WindowChecker checker(input, result);
    std::unique_ptr<rolling_search::Run> run = stopped ? nullptr : std::make_unique<rolling_search::Run>();
    for (size_t base = 0; base < m && !stopped; base += rolling_search::kRun) {
        const size_t count = std::min(rolling_search::kRun, m - base);
        rolling_search::FillRun(prev.data() + base, cur.data() + base, count, static_cast<uint32_t>(n), s1, s2, *run);
        const uint16_t* mix = run->mix;
        for (size_t g = 0; g < count && !stopped; g += 8) {
            const size_t end = std::min(count, g + 8);
            // One branch per eight positions: most groups hold no candidate.
            if (end - g == 8) {
                uint64_t lo;
                uint64_t hi;
                std::memcpy(&lo, mix + g, 8);
                std::memcpy(&hi, mix + g + 4, 8);
                if ((mixFilter[uint16_t(lo)] | mixFilter[uint16_t(lo >> 16)] | mixFilter[uint16_t(lo >> 32)] |
                     mixFilter[lo >> 48] | mixFilter[uint16_t(hi)] | mixFilter[uint16_t(hi >> 16)] |
                     mixFilter[uint16_t(hi >> 32)] | mixFilter[hi >> 48]) == 0)
                    continue;
            }
            for (size_t j = g; j < end; ++j) {
                if (mixFilter[mix[j]] == 0) continue;
                const uint32_t value = uint32_t{run->s2[j]} << 16 | run->s1[j];
                if (base + j < tested && index.MayHold(value) && !checker.Check(base + j, value)) {
                    stopped = true;
                    break;
                }
            }
        }
    }
    // The last window is current itself when it is a whole block.
    result.currentValue = !stopped && cur.size() == n ? ((s2 & 0xFFFF) << 16 | (s1 & 0xFFFF))
                                                      : RollingValueOf(cur.data(), cur.size());
    std::sort(result.found.begin(), result.found.end(),
              [](const RollingSearchResult::Found& a, const RollingSearchResult::Found& b) { return a.piece < b.piece; });
    return result;
}
