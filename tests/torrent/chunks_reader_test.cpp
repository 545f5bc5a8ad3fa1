// The chunks reader over an owner that records its region reads and lets
// the test complete them with the bytes of a made-up file: which regions it
// reads, what each request's callback receives, and how reads wait for and
// take over the index reads of pieces.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/ErrorInfo.h"
#include "fs/DiskBuffer.h"
#include "torrent/ChunksReader.h"

namespace chunks_reader_test {

constexpr uint64_t kPiece = 1024;
// Four pieces, the last one 928 bytes.
constexpr uint64_t kFileSize = 4000;

uint8_t FileByte(uint64_t at) { return uint8_t(at * 7 + at / 251); }

// What one callback call received.
struct Got {
    unsigned long piece;
    bool failed;
    std::vector<uint8_t> bytes;
};

class Owner final : public ChunksReader<Owner> {
public:
    struct RegionRead {
        ChunkAddr from;
        ChunkAddr to;
        uint64_t chunkSize;
        bool indexed;
        CallbackPtr handle;
    };
    struct Done {
        bool failed;
        bool indexed;
        uint64_t piece;
        uint64_t size;
    };

    bool IsIndexReadInFlight(uint64_t piece) const { return piece < states.size() && states[piece] == 1; }
    bool ClaimIndexRead(uint64_t piece) {
        if (piece >= states.size() || states[piece] != 0) return false;
        states[piece] = 1;
        return true;
    }
    uint64_t GetPieceSize(uint64_t piece) const {
        return piece + 1 < states.size() ? kPiece : kFileSize - kPiece * (states.size() - 1);
    }
    void Read(ChunkAddr from, ChunkAddr to, uint64_t chunkSize, bool indexed, CallbackPtr handle) {
        reads.push_back({from, to, chunkSize, indexed, std::move(handle)});
    }
    void DoneReadingPiece(const ErrorInfo& error, bool indexed, uint64_t piece, const DiskBuffer& buffer) {
        done.push_back({error.HasError(), indexed, piece, buffer.GetSpanSize()});
        if (indexed && piece < states.size()) states[piece] = error.HasError() ? 0 : 3;
    }

    // Completes region read k with the file's bytes, or with the error.
    void Complete(size_t k, const ErrorInfo& error = ErrorInfo()) {
        RegionRead r = std::move(reads.at(k));
        const uint64_t start = r.from.piece * r.chunkSize + r.from.offset;
        const uint64_t size = r.chunkSize * (r.to.piece - r.from.piece) + r.to.offset - r.from.offset;
        std::shared_ptr<DiskBuffer> buffer = DiskBuffer::Allocate(size);
        for (uint64_t i = 0; i < size; ++i) buffer->GetData()[i] = FileByte(start + i);
        InvokeCallbacks(r.from, r.to, r.chunkSize, error, r.indexed, *buffer, r.handle);
    }

    // A request whose callback appends to got.
    void Request(uint64_t offset, uint64_t length, bool index, std::vector<Got>& got) {
        ReadAndIndexChunks(offset, length, kPiece, index,
                           [&got](const ErrorInfo& error, unsigned long piece, const DiskBuffer& view) {
                               got.push_back({piece, error.HasError(),
                                              std::vector<uint8_t>(view.GetData(), view.GetData() + view.GetSpanSize())});
                           });
    }

    std::vector<uint8_t> states = std::vector<uint8_t>(4, 0);
    std::vector<RegionRead> reads;
    std::vector<Done> done;
};

// The file's bytes [at, at + n).
std::vector<uint8_t> FileBytes(uint64_t at, uint64_t n) {
    std::vector<uint8_t> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = FileByte(at + i);
    return out;
}

std::string Addr(ChunkAddr a) { return std::to_string(a.piece) + ":" + std::to_string(a.offset); }

// Plain reads (no indexing): the one region read and, per piece, the bytes
// the callback gets (a file offset and a length each).
struct RegionCase {
    const char* name;
    uint64_t offset;
    uint64_t length;
    const char* from;
    const char* to;
    std::vector<std::pair<uint64_t, uint64_t>> delivered;
};

class ChunksReaderRegionTest : public ::testing::TestWithParam<RegionCase> {};

TEST_P(ChunksReaderRegionTest, ReadsOneRegionAndDeliversEachPiece) {
    const RegionCase& c = GetParam();
    Owner owner;
    std::vector<Got> got;
    owner.Request(c.offset, c.length, false, got);
    ASSERT_EQ(owner.reads.size(), 1u);
    EXPECT_EQ(Addr(owner.reads[0].from), c.from);
    EXPECT_EQ(Addr(owner.reads[0].to), c.to);
    EXPECT_FALSE(owner.reads[0].indexed);
    owner.Complete(0);
    ASSERT_EQ(got.size(), c.delivered.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const auto [at, n] = c.delivered[i];
        EXPECT_EQ(got[i].piece, at / kPiece) << i;
        EXPECT_EQ(got[i].bytes, FileBytes(at, n)) << i;
    }
    ASSERT_EQ(owner.done.size(), c.delivered.size());
    for (const Owner::Done& d : owner.done) EXPECT_FALSE(d.indexed);
    owner.reads.clear();
    EXPECT_EQ(owner.GetRegisteredCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, ChunksReaderRegionTest,
    ::testing::Values(RegionCase{"InsideAPiece", 100, 200, "0:100", "0:300", {{100, 200}}},
                      RegionCase{"AcrossAPieceEdge", 1000, 100, "0:1000", "1:76", {{1000, 24}, {1024, 76}}},
                      RegionCase{"EndsOnAPieceEdge", 1024, 1024, "1:0", "2:0", {{1024, 1024}}},
                      RegionCase{"LastBytesOfTheFile", kFileSize - 3, 3, "3:925", "3:928", {{kFileSize - 3, 3}}},
                      RegionCase{"WholeFile", 0, kFileSize, "0:0", "3:928",
                                 {{0, 1024}, {1024, 1024}, {2048, 1024}, {3072, 928}}}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return info.param.name; });

TEST(ChunksReaderTest, EmptyReadIssuesNothingAndNeverCallsBack) {
    Owner owner;
    std::vector<Got> got;
    owner.Request(2048, 0, true, got);
    EXPECT_TRUE(owner.reads.empty());
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(owner.GetRegisteredCount(), 0u);
    EXPECT_EQ(owner.states[2], 0);
}

// Requests for one piece while it is being read for indexing: the first one
// claims the piece and reads it; later ones, from its start or inside it,
// read nothing and get the whole piece from that one read.
TEST(ChunksReaderTest, RequestsForAPieceBeingIndexedShareItsRead) {
    Owner owner;
    std::vector<Got> first, fromStart, inside;
    owner.Request(2048, 1024, true, first);
    ASSERT_EQ(owner.reads.size(), 1u);
    EXPECT_TRUE(owner.reads[0].indexed);
    EXPECT_EQ(owner.states[2], 1);

    owner.Request(2048, 16, true, fromStart);
    owner.Request(2100, 50, true, inside);
    EXPECT_EQ(owner.reads.size(), 1u);
    EXPECT_EQ(owner.GetWaiterCount(2), 3u);

    owner.Complete(0);
    for (const std::vector<Got>* got : {&first, &fromStart, &inside}) {
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ((*got)[0].piece, 2u);
        EXPECT_EQ((*got)[0].bytes, FileBytes(2048, kPiece));
    }
    ASSERT_EQ(owner.done.size(), 1u);
    EXPECT_TRUE(owner.done[0].indexed);
    EXPECT_EQ(owner.states[2], 3);
    EXPECT_EQ(owner.GetWaiterCount(2), 0u);
    owner.reads.clear();
    EXPECT_EQ(owner.GetRegisteredCount(), 0u);
}

// A read that ends inside a piece it claims reads that piece to its end,
// the short last piece included; a piece it starts inside is not claimed.
TEST(ChunksReaderTest, ClaimedLastPieceIsReadWhole) {
    Owner owner;
    std::vector<Got> head, tail;
    owner.Request(0, 1500, true, head);
    owner.Request(2100, 1000, true, tail);
    ASSERT_EQ(owner.reads.size(), 2u);
    EXPECT_EQ(Addr(owner.reads[0].to), "1:1024");
    EXPECT_EQ(Addr(owner.reads[1].from), "2:52");
    EXPECT_EQ(Addr(owner.reads[1].to), "3:928");
    EXPECT_EQ(owner.states, (std::vector<uint8_t>{1, 1, 0, 1}));

    owner.Complete(0);
    ASSERT_EQ(head.size(), 2u);
    EXPECT_EQ(head[1].bytes, FileBytes(1024, kPiece));
    owner.Complete(1);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0].bytes, FileBytes(2100, 2048 + kPiece - 2100));
    EXPECT_EQ(tail[1].bytes, FileBytes(3072, 928));
}

// A request over a piece already being indexed reads what lies before and
// after it separately and takes the piece from the index read: each of its
// pieces reaches it once.
TEST(ChunksReaderTest, ReadAroundAPieceBeingIndexed) {
    Owner owner;
    std::vector<Got> indexer, wide;
    owner.Request(1024, 1024, true, indexer);
    owner.Request(500, 2000, true, wide);
    ASSERT_EQ(owner.reads.size(), 3u);
    EXPECT_EQ(Addr(owner.reads[1].from), "0:500");
    EXPECT_EQ(Addr(owner.reads[1].to), "1:0");
    EXPECT_FALSE(owner.reads[1].indexed);
    EXPECT_EQ(Addr(owner.reads[2].from), "2:0");
    EXPECT_EQ(Addr(owner.reads[2].to), "2:1024");
    EXPECT_TRUE(owner.reads[2].indexed);

    owner.Complete(2);
    owner.Complete(0);
    owner.Complete(1);
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[0].piece, 2u);
    EXPECT_EQ(wide[0].bytes, FileBytes(2048, kPiece));
    EXPECT_EQ(wide[1].piece, 1u);
    EXPECT_EQ(wide[1].bytes, FileBytes(1024, kPiece));
    EXPECT_EQ(wide[2].piece, 0u);
    EXPECT_EQ(wide[2].bytes, FileBytes(500, 524));
    ASSERT_EQ(indexer.size(), 1u);
    EXPECT_EQ(owner.states, (std::vector<uint8_t>{0, 3, 3, 0}));
}

// A failed read reaches every callback of its pieces and the owner, which
// makes the piece indexable again.
TEST(ChunksReaderTest, ReadErrorReachesEveryWaiter) {
    Owner owner;
    std::vector<Got> a, b;
    owner.Request(0, 1024, true, a);
    owner.Request(10, 10, true, b);
    owner.Complete(0, ErrorInfo(EIO));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(a[0].failed);
    EXPECT_TRUE(b[0].failed);
    ASSERT_EQ(owner.done.size(), 1u);
    EXPECT_TRUE(owner.done[0].failed);
    EXPECT_EQ(owner.states[0], 0);
}

TEST(ChunksReaderTest, HandlesCountTheirEntry) {
    Owner owner;
    int calls = 0;
    Owner::CallbackPtr handle = owner.StoreCallback([&](const ErrorInfo&, unsigned long, const DiskBuffer&) { ++calls; });
    EXPECT_EQ(handle.UseCount(), 2);
    {
        const Owner::CallbackPtr copy = handle;
        EXPECT_EQ(handle.UseCount(), 3);
    }
    EXPECT_EQ(handle.UseCount(), 2);
    EXPECT_EQ(calls, 0);

    Owner::CallbackPtr moved = std::move(handle);
    EXPECT_FALSE(handle.Owns());
    EXPECT_EQ(moved.UseCount(), 2);
    EXPECT_EQ(owner.GetRegisteredCount(), 1u);
    moved = Owner::CallbackPtr();
    EXPECT_EQ(owner.GetRegisteredCount(), 0u);
    EXPECT_EQ(calls, 0);

    Owner::CallbackPtr empty = owner.StoreCallback({});
    const DiskBuffer none(nullptr, 0, 0);
    EXPECT_THROW(owner.InvokeCallback(empty, ErrorInfo(), 0, none), std::bad_function_call);
}

}  // namespace chunks_reader_test
