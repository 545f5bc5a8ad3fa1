/*
 * Checks how a file is cut into pieces, hashed, and turned into a bencoded info dictionary plus a
 * file hash. Expected values are built apart from the creator: digests come straight from OpenSSL,
 * checksums from a plain loop, contents from a repeatable generator. The usual path is to build a
 * creator from settings and a file size, feed it bytes with their file offset, then call BuildInfo
 * once hashing has finished. Results sit in arrays indexed by piece, so disjoint spans may be
 * hashed in separate calls or threads, but a piece cut off by the end of a span stays unhashed.
 */
#include "fs/SyncTorrentCreator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "crypto/SyncSecret.h"
#include "fs/DiskBuffer.h"
#include "fs/ShareContext.h"

namespace {

// A fresh object per call keeps a value set in one test from leaking into another. Registration
// supplies the defaults that the expected sizes rest on: a one-byte file gets 32768-byte pieces, 1
// GiB gets 1 MiB pieces.
std::shared_ptr<TransferSettings> DefaultTorrentSettings() {
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    return settings;
}

// Returns raw bytes, not hex: 20 for SHA-1, 32 for SHA-256. The length is passed to the string
// because a digest may contain zero bytes.
std::string EvpDigest(const EVP_MD* md, const uint8_t* data, size_t len) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    EVP_Digest(data, len, out, &outLen, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), outLen);
}

// The checksum straight from its definition, as an independent reference.
std::string RollingReference(const uint8_t* data, uint64_t n) {
    // Adding the running sum at each step weights the first byte by n and the last by 1. For the
    // bytes 1, 2 this gives s1 = 3 and s2 = 1 + 3 = 4. For pieces of 32 KiB the sums fit easily in
    // 64 bits, so reduction can wait until the end.
    uint64_t s1 = 0, s2 = 0, prefix = 0;
    for (uint64_t k = 0; k < n; ++k) {
        prefix += data[k];
        s1 += data[k];
        s2 += prefix;
    }
    // Both sums act as if 31 were added to each byte, which counts n times in s1 and 1 + 2 + ... +
    // n times in s2. For the bytes 1, 2 the results are 3 + 62 = 65 and 4 + 93 = 97.
    s1 = (s1 + 31 * n) % 65536;
    s2 = (s2 + 31 * (n * (n + 1) / 2)) % 65536;
    const uint32_t v = static_cast<uint32_t>(s2 * 65536 + s1);
    // Big-endian whatever the host's byte order: 97 and 65 become 00 61 00 41.
    const char be[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(be, 4);
}

std::vector<uint8_t> Pattern(uint64_t size) {
    std::vector<uint8_t> bytes(size);
    // Xorshift needs a nonzero start, since zero would stay zero. The fixed seed makes runs
    // repeatable, and the varied bytes keep pieces distinct, so a digest stored in the wrong slot
    // is noticed.
    uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

std::string Str(const ByteVector& v) { return std::string(v.begin(), v.end()); }

}  // namespace

// Under the default rule 32 MiB in 32 KiB pieces and 1 GiB in 1 MiB pieces both come to 1024
// pieces. Sizes are powers of two, so a maximum between two of them is overshot: 2 MiB is still
// below 3000000, and the answer becomes 4 MiB.
TEST(PieceSize, DefaultAndSquareRootRules) {
    constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
    struct Row {
        uint64_t min, max;
        int policy;
        uint64_t fileSize, pieceSize;
    } rows[] = {
        {32768, 2097152, 0, 1, 32 * KiB},
        {32768, 2097152, 0, 32 * MiB + KiB - 1, 32 * KiB},  // below 32 MiB + 1 KiB: 32 KiB
        {32768, 2097152, 0, 32 * MiB + KiB, 64 * KiB},
        {32768, 2097152, 0, GiB, MiB},
        {32768, 2097152, 0, 2 * GiB, 2 * MiB},
        {32768, 2097152, 0, 100 * GiB, 2 * MiB},
        {32768, 2097152, 1, GiB, 16 * KiB},  // square-root rule ignores the minimum
        {32768, 2097152, 1, MiB, KiB},
        {32768, 2097152, 1, 1, KiB},
        {32768, 3000000, 0, 100 * GiB, 4 * MiB},  // a maximum that is no power of two is passed
        {1000, 2097152, 0, 1, KiB},               // never below 1 KiB
        {5, 2097152, 7, 1, KiB},                  // unknown policy: default rule
    };
    for (const Row& r : rows) {
        EXPECT_EQ(SyncTorrentCreator::GetPieceSize(r.min, r.max, r.policy, r.fileSize), r.pieceSize)
            << r.min << "/" << r.max << "/" << r.policy << " size " << r.fileSize;
    }

    // From the folder settings, with a maximum below the minimum raised to it.
    auto settings = DefaultTorrentSettings();
    EXPECT_EQ(SyncTorrentCreator::GetPieceSize(*settings, GiB), MiB);
    // The maximum is raised to 100000, and the next power of two is 131072. Minimum and maximum
    // then coincide, which pins a one-byte file and a 100 GiB file to the same piece size.
    settings->Set<int>(tsid::torrent_min_piece_size, 100000);
    settings->Set<int>(tsid::torrent_max_piece_size, 50000);
    EXPECT_EQ(SyncTorrentCreator::GetPieceSize(*settings, 1), 128 * KiB);
    EXPECT_EQ(SyncTorrentCreator::GetPieceSize(*settings, 100 * GiB), 128 * KiB);
    settings->Set<int>(tsid::torrent_piece_size_policy, 1);
    EXPECT_EQ(SyncTorrentCreator::GetPieceSize(*settings, MiB), KiB);
}

// The size is divided by the count, rounded up, then raised to a power of two of at least 1024. A
// count is valid only if cutting the file at that size gives it back. For 1048577 bytes, 33 pieces
// give 31775, then 32768, and 33 again, while 32 pieces give 32769, then 65536, and only 17. The
// largest 64-bit size has no power of two above it that fits, so it yields 0.
TEST(PieceSize, HelpersAndPeerCounts) {
    struct Row {
        uint64_t size, count, calc;
        bool valid;
    } rows[] = {
        {1, 1, 1024, true},
        {1000, 0, 0, false},  // a count of 0 from a peer: never divided by
        {0, 0, 0, false},
        {0, 1, 1024, false},
        {1 << 20, 32, 32768, true},
        {(1 << 20) + 1, 33, 32768, true},
        {(1 << 20) + 1, 32, 65536, false},  // needs 17 pieces of 64 KiB
        {uint64_t{64} << 20, 1, uint64_t{64} << 20, false},  // above 32 MiB pieces
        {uint64_t{32} << 20, 1, uint64_t{32} << 20, true},
        {~uint64_t{0}, 1, 0, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CalcPieceSize(r.size, r.count), r.calc) << r.size << " in " << r.count;
        EXPECT_EQ(IsValidPieceCount(r.size, r.count), r.valid) << r.size << " in " << r.count;
    }
    EXPECT_EQ(RoundUpPieceSize(0), 1024u);
    EXPECT_EQ(RoundUpPieceSize(1025), 2048u);
    EXPECT_EQ(RoundUpPieceSize(65536), 65536u);
    EXPECT_EQ(GetPieceCount(65536, 32768), 2u);
    EXPECT_EQ(GetPieceCount(65537, 32768), 3u);
    EXPECT_EQ(GetPieceCount(0, 32768), 0u);
    EXPECT_EQ(GetPieceCount(10, 0), 0u);
}

TEST(SyncTorrentCreator, OneByteFile) {
    auto settings = DefaultTorrentSettings();
    // The final 0 leaves the piece size to the settings; the span tests pass 1024 there instead.
    SyncTorrentCreator creator(settings, GetSha1Provider(), 1, 0);
    EXPECT_EQ(creator.GetPieceSize(), 32768u);
    EXPECT_EQ(creator.GetPiecesCount(), 1u);
    const uint8_t one = 0x01;
    // Starts at a value that cannot be right, so the check below fails if HashRange leaves the
    // count unwritten.
    uint64_t hashed = 99;
    EXPECT_TRUE(creator.HashRange(&one, 1, 0, &hashed));
    EXPECT_EQ(hashed, 1u);
    ByteVector info, fileHash;
    creator.BuildInfo(info, fileHash);
    const std::string digest = EvpDigest(EVP_sha1(), &one, 1);
    // Bencoded keys are sorted, so rp follows pieces. The checksum of the single byte 1 is 1 + 31
    // = 32 in both halves, hence 00 20 00 20. The explicit 4 is needed because the literal begins
    // with a zero byte.
    EXPECT_EQ(Str(info), "d4:infod6:lengthi1e12:piece lengthi32768e6:pieces20:" + digest +
                             "2:rp4:" + std::string("\x00\x20\x00\x20", 4) + "ee");
    // The file hash covers the joined piece digests, not the file's bytes, so even a one-piece
    // file is hashed twice.
    EXPECT_EQ(Str(fileHash), EvpDigest(EVP_sha1(), reinterpret_cast<const uint8_t*>(digest.data()), 20));
}

TEST(SyncTorrentCreator, DigestsChecksumsInfoAndFileHash) {
    struct Algo {
        const HashProvider& provider;
        const EVP_MD* md;
    } algos[] = {{GetSha1Provider(), EVP_sha1()}, {GetSha2Provider(), EVP_sha256()}};
    constexpr uint64_t kPiece = 32768;
    // These give 1, 1, 2 and 8 pieces: a lone short piece, an exact fit, a last piece of one byte
    // and a last piece of 12345 bytes.
    const uint64_t sizes[] = {1, kPiece, kPiece + 1, 7 * kPiece + 12345};
    for (const Algo& algo : algos) {
        for (uint64_t size : sizes) {
            for (bool rolling : {true, false}) {
                auto settings = DefaultTorrentSettings();
                settings->Set<bool>(tsid::torrent_rolling_checksum, rolling);
                const std::vector<uint8_t> data = Pattern(size);
                SyncTorrentCreator creator(settings, algo.provider, size, 0);
                ASSERT_EQ(creator.GetPieceSize(), kPiece);
                ASSERT_EQ(creator.GetPiecesCount(), (size - 1) / kPiece + 1);
                uint64_t hashed = 0;
                creator.HashRange(data.data(), size, 0, &hashed);
                EXPECT_EQ(hashed, size);

                std::string pieces, rp;
                for (uint64_t at = 0; at < size; at += kPiece) {
                    // The last piece is hashed at its true length, with no padding up to the piece
                    // size.
                    const uint64_t len = std::min(kPiece, size - at);
                    pieces += EvpDigest(algo.md, data.data() + at, len);
                    rp += RollingReference(data.data() + at, len);
                }
                std::string expected = "d4:infod6:lengthi" + std::to_string(size) + "e12:piece lengthi32768e6:pieces" +
                                       std::to_string(pieces.size()) + ":" + pieces;
                // With checksums turned off the key is absent altogether, not present with an
                // empty value.
                if (rolling) expected += "2:rp" + std::to_string(rp.size()) + ":" + rp;
                expected += "ee";
                ByteVector info, fileHash;
                creator.BuildInfo(info, fileHash);
                EXPECT_EQ(Str(info), expected) << size << " rolling " << rolling;
                EXPECT_EQ(Str(fileHash),
                          EvpDigest(algo.md, reinterpret_cast<const uint8_t*>(pieces.data()), pieces.size()));
            }
        }
    }
}

TEST(SyncTorrentCreator, FolderContextGivesTheHash) {
    ShareContext ctx;
    // No hash provider is passed, so the creator picks one from the folder key; a key built with 2
    // leads to 32-byte digests. 40000 bytes make one piece of 32768 and one of 7232, hence two
    // slots.
    ctx.folderKey = std::make_shared<FolderKey>(std::shared_ptr<SyncSecret>(), 2);
    SyncTorrentCreator creator(DefaultTorrentSettings(), ctx, 40000, 0);
    EXPECT_EQ(creator.GetPieceDigests().size(), 2u * 32);
    EXPECT_EQ(creator.GetRollingChecksums().size(), 2u * 4);
    EXPECT_EQ(creator.CalcDefaultPieceSize(), 32768u);
}

// Spans that cover part of the file: only whole pieces inside the span are
// hashed, the count says how many bytes, and concurrent disjoint spans give
// what one span over the whole file gives.
TEST(SyncTorrentCreator, SpansHashOnlyWholePiecesInside) {
    constexpr uint64_t kPiece = 1024;
    const uint64_t size = 10 * kPiece + 100;
    const std::vector<uint8_t> data = Pattern(size);
    auto settings = DefaultTorrentSettings();
    // The reference is one span over all 10340 bytes: ten full pieces and a last one of 100 bytes.
    SyncTorrentCreator whole(settings, GetSha2Provider(), size, kPiece);
    whole.HashRange(data.data(), size, 0);

    struct Row {
        uint64_t offset, length, hashed;
    } rows[] = {
        {0, kPiece + 500, kPiece},              // ends inside piece 1
        {2 * kPiece, 3 * kPiece, 3 * kPiece},   // pieces 2..4
        {10 * kPiece, 100, 100},                // the short last piece
        {10 * kPiece, 50, 0},                   // ends inside the last piece
        {9 * kPiece, 5 * kPiece, kPiece + 100}, // reaches past the end of the file
        {11 * kPiece, kPiece, 0},               // past the last piece
        {0, 0, 0},
    };
    for (const Row& r : rows) {
        SyncTorrentCreator part(settings, GetSha2Provider(), size, kPiece);
        // The row at 11 * kPiece starts at 11264, past the end of the data, so the start is
        // clamped before the iterator is formed.
        std::vector<uint8_t> span(data.begin() + std::min(r.offset, size), data.end());
        span.resize(r.length, 0xEE);  // bytes past the file are junk
        uint64_t hashed = 99;
        EXPECT_TRUE(part.HashRange(span.data(), r.length, r.offset, &hashed));
        EXPECT_EQ(hashed, r.hashed) << r.offset << "+" << r.length;
        // Exactly the hashed pieces' slots match; the rest stay zero.
        const uint64_t first = r.offset / kPiece, end = first + (r.hashed + kPiece - 1) / kPiece;
        // end is rounded up so that a short last piece counts: 1124 bytes hashed from piece 9 give
        // first 9 and end 11. With nothing hashed, first equals end and no slot may be filled.
        for (uint64_t i = 0; i < part.GetPiecesCount(); ++i) {
            const bool inside = i >= first && i < end;
            const std::string got(part.GetPieceDigests().begin() + i * 32, part.GetPieceDigests().begin() + i * 32 + 32);
            const std::string want(whole.GetPieceDigests().begin() + i * 32, whole.GetPieceDigests().begin() + i * 32 + 32);
            EXPECT_EQ(got == want, inside) << "piece " << i << " of " << r.offset << "+" << r.length;
            EXPECT_EQ(got == std::string(32, '\0'), !inside);
        }
    }

    SyncTorrentCreator threaded(settings, GetSha2Provider(), size, kPiece);
    std::vector<std::thread> threads;
    // Steps are whole multiples of the piece size. The spans start at 0, 3072, 6144 and 9216, and
    // no piece is divided between two threads.
    for (uint64_t at = 0; at < size; at += 3 * kPiece) {
        // at is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, at] { threaded.HashRange(data.data() + at, std::min(3 * kPiece, size - at), at); });
    }
    // BuildInfo reads the slots the threads fill, so they must have finished before it is called.
    for (auto& t : threads) t.join();
    ByteVector a, b, ha, hb;
    whole.BuildInfo(a, ha);
    threaded.BuildInfo(b, hb);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ha, hb);
}

// A disk buffer is hashed over its data span only: the bytes before its
// start (another piece sharing the block, say) are not the file's.
TEST(SyncTorrentCreator, HashBufferHashesTheDataSpan) {
    constexpr uint64_t kPiece = 1024;
    const uint64_t size = 6 * kPiece + 300;
    const std::vector<uint8_t> data = Pattern(size);
    auto settings = DefaultTorrentSettings();
    SyncTorrentCreator whole(settings, GetSha1Provider(), size, kPiece);
    whole.HashRange(data.data(), size, 0);

    // start places the data in the block, fileOffset places it in the file, and pieces are counted
    // by the latter. Starts such as 100 are no multiple of 1024, so alignment taken from the block
    // would pick the wrong bytes.
    struct Row {
        uint64_t start, fileOffset, length, hashed;
    } rows[] = {
        {0, 0, size, size},  // the whole file from the block's start
        {512, 2 * kPiece, 2 * kPiece, 2 * kPiece},
        {100, 5 * kPiece, kPiece + 300, kPiece + 300},  // ends with the last piece
        {4096, kPiece, kPiece - 1, 0},  // a piece cut short
        {700, 0, 0, 0},  // an empty span
    };
    for (const Row& r : rows) {
        std::shared_ptr<DiskBuffer> block = DiskBuffer::Allocate(r.start + r.length);
        ASSERT_NE(block, nullptr);
        std::memset(block->GetData(), 0xEE, r.start);
        std::memcpy(block->GetData() + r.start, data.data() + r.fileOffset, r.length);
        // The second argument is where the data ends, counted from the block's start, not the
        // length of the data.
        const DiskBuffer view(block->GetBuffer(), r.start + r.length, r.start);

        SyncTorrentCreator part(settings, GetSha1Provider(), size, kPiece);
        uint64_t hashed = 99;
        EXPECT_TRUE(part.HashBuffer(view, r.fileOffset, &hashed));
        EXPECT_EQ(hashed, r.hashed) << r.start << ": " << r.fileOffset << "+" << r.length;
        const uint64_t first = r.fileOffset / kPiece, end = first + (r.hashed + kPiece - 1) / kPiece;
        for (uint64_t i = 0; i < part.GetPiecesCount(); ++i) {
            const auto at = part.GetPieceDigests().begin() + i * 20;
            const std::string got(at, at + 20);
            const auto want = whole.GetPieceDigests().begin() + i * 20;
            EXPECT_EQ(got, i >= first && i < end ? std::string(want, want + 20) : std::string(20, '\0'))
                << "piece " << i << " of " << r.start << ": " << r.fileOffset << "+" << r.length;
            const auto sum = part.GetRollingChecksums().begin() + i * 4;
            const auto wantSum = whole.GetRollingChecksums().begin() + i * 4;
            EXPECT_EQ(std::string(sum, sum + 4),
                      i >= first && i < end ? std::string(wantSum, wantSum + 4) : std::string(4, '\0'));
        }
    }
}

// A span that ends at an unreadable page: the piece cut by its end is not
// read at all.
TEST(SyncTorrentCreator, NeverReadsPastTheSpan) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* base = static_cast<uint8_t*>(map);
    // Any access to the second page now kills the process, so reading even one byte past the span
    // cannot go unnoticed.
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    constexpr uint64_t kPiece = 1024;
    const uint64_t spanLength = kPiece + 512;
    uint8_t* span = base + page - spanLength;
    std::memset(span, 7, spanLength);
    SyncTorrentCreator creator(DefaultTorrentSettings(), GetSha1Provider(), 8 * kPiece, kPiece);
    uint64_t hashed = 0;
    // The file has 8 pieces, so piece 1 needs 1024 bytes, but the span holds only 512 of them. It
    // is left out and the count stops at 1024.
    creator.HashRange(span, spanLength, 0, &hashed);
    EXPECT_EQ(hashed, kPiece);
    munmap(map, 2 * page);
}
