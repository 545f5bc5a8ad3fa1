/*
 * Chooses a piece size, hashes a file piece by piece and packs the results into bencoded info and
 * a file hash. The constructor fixes the piece size and count and allocates zeroed digest and
 * checksum arrays. HashRange fills the slots by piece index, so spans may come in any order, and
 * BuildInfo serializes the arrays as they stand: a piece nobody hashed goes in as zeros. The free
 * functions do the arithmetic between size, count and piece size.
 */
#include "fs/SyncTorrentCreator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/DiskBuffer.h"
#include "fs/ShareContext.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/RollingChecksum.h"

namespace {

constexpr uint64_t kMinPieceSize = 1024;
// A piece is hashed and checksummed in slices of this size, so the checksum
// pass reads bytes the digest has just brought into the first-level cache.
constexpr uint64_t kHashSlice = 16 * 1024;

}  // namespace

uint64_t RoundUpPieceSize(uint64_t value) {
    if (value <= kMinPieceSize) return kMinPieceSize;
    // The result of std::bit_ceil must fit its type, otherwise the behaviour is undefined; 2^63 is
    // the largest power that does.
    if (value > (uint64_t{1} << 63)) return 0;
    return std::bit_ceil(value);
}

uint64_t CalcPieceSize(uint64_t size, uint64_t count) {
    if (count == 0) return 0;
    // ceil(size / count) without the overflow of size + count - 1.
    return RoundUpPieceSize(size / count + (size % count != 0 ? 1 : 0));
}

// Rounding up to a power of two makes some counts impossible. For 5000 bytes, 3 pieces give ceil
// 1667, so 2048, and 4999 / 2048 + 1 = 3: valid. 4 pieces give 1250, also 2048, hence 3 again:
// invalid.
bool IsValidPieceCount(uint64_t size, uint64_t count) {
    if (size == 0) return false;
    const uint64_t pieceSize = CalcPieceSize(size, count);
    if (pieceSize == 0 || pieceSize > kMaxPieceSize) return false;
    return (size - 1) / pieceSize + 1 == count;
}

uint64_t GetPieceCount(uint64_t size, uint64_t pieceSize) {
    if (size == 0 || pieceSize == 0) return 0;
    return (size - 1) / pieceSize + 1;
}

SyncTorrentCreator::SyncTorrentCreator(std::shared_ptr<TransferSettings> settings, const ShareContext& ctx,
                                       uint64_t fileSize, uint64_t pieceSize)
    : SyncTorrentCreator(std::move(settings), *ctx.folderKey->hashProvider, fileSize, pieceSize) {}

// Just the address of hashes is kept, so the provider must outlive this object. settings must not
// be null even with an explicit pieceSize, which is used unrounded.
SyncTorrentCreator::SyncTorrentCreator(std::shared_ptr<TransferSettings> settings, const HashProvider& hashes,
                                       uint64_t fileSize, uint64_t pieceSize)
    : fileSize_(fileSize), hashes_(&hashes), settings_(std::move(settings)) {
    pieceSize_ = pieceSize != 0 ? pieceSize : GetPieceSize(*settings_, fileSize);
    piecesCount_ = GetPieceCount(fileSize_, pieceSize_);
    digestLength_ = hashes_->NewPieceHash()->DigestSize();
    pieces_.assign(piecesCount_ * digestLength_, 0);
    // An empty rolling_ is how HashRange and BuildInfo know that checksums are off.
    if (settings_->Get<bool>(tsid::torrent_rolling_checksum)) rolling_.assign(4 * piecesCount_, 0);
}

SyncTorrentCreator::~SyncTorrentCreator() = default;

uint64_t SyncTorrentCreator::GetPieceSize(const TransferSettings& settings, uint64_t fileSize) {
    const uint32_t minSize = static_cast<uint32_t>(settings.Get<int>(tsid::torrent_min_piece_size));
    uint32_t maxSize = static_cast<uint32_t>(settings.Get<int>(tsid::torrent_max_piece_size));
    if (maxSize <= minSize) maxSize = minSize;
    return GetPieceSize(minSize, maxSize, settings.Get<int>(tsid::torrent_piece_size_policy), fileSize);
}

// Doubles from a starting size until the target is reached. Policy 1 ignores the minimum: 1 GiB
// has root 32768, halved to 16384, and 1024 doubles to that. The maximum caps the target, not the
// result: a target capped at 100000 gives 131072 from a minimum of 1024.
uint64_t SyncTorrentCreator::GetPieceSize(uint64_t minPieceSize, uint64_t maxPieceSize, int policy,
                                          uint64_t fileSize) {
    uint64_t piece;
    uint64_t target;
    if (policy == 1) {
        piece = kMinPieceSize;
        target = static_cast<uint64_t>(std::floor(std::sqrt(static_cast<double>(fileSize)))) / 2;
    } else {
        // A piece of 0 must not reach the loop below, where doubling would leave it 0 forever.
        piece = RoundUpPieceSize(minPieceSize);
        // A minimum beyond every power of two: the largest one.
        if (piece == 0) return uint64_t{1} << 63;
        target = fileSize / 1024;
    }
    target = std::min(target, maxPieceSize);
    while (piece < target) piece <<= 1;
    return piece;
}

// Ignores a pieceSize given to the constructor, so it can differ from GetPieceSize().
uint64_t SyncTorrentCreator::CalcDefaultPieceSize() const { return GetPieceSize(*settings_, fileSize_); }

bool SyncTorrentCreator::HashRange(const uint8_t* data, uint64_t length, uint64_t fileOffset, uint64_t* hashed) {
    uint64_t done = 0;
    uint64_t index = pieceSize_ != 0 ? fileOffset / pieceSize_ : piecesCount_;
    if (index < piecesCount_ && length > 0) {
        // One hash object for the whole call: Final resets it for the next piece.
        const std::unique_ptr<BaseHash> hash = hashes_->NewPieceHash();
        uint8_t* const digests = pieces_.data();
        uint8_t* const checksums = rolling_.empty() ? nullptr : rolling_.data();
        uint64_t pos = 0;
        for (; index < piecesCount_ && pos < length; ++index, pos += pieceSize_) {
            // The last piece takes what remains: 2500 bytes in pieces of 1024 end with 2500 - 2048
            // = 452.
            const uint64_t pieceLength = index + 1 == piecesCount_ ? fileSize_ - index * pieceSize_ : pieceSize_;
            // The loop condition keeps pos below length, so the subtraction cannot wrap. A
            // 2000-byte span at offset 0 of a larger file stops here at its second 1024-byte
            // piece, with 1024 bytes done.
            if (pieceLength > length - pos) break;
            const uint8_t* p = data + pos;
            if (checksums != nullptr) {
                RollingChecksum sum;
                for (uint64_t at = 0; at < pieceLength; at += kHashSlice) {
                    const size_t slice = static_cast<size_t>(std::min(kHashSlice, pieceLength - at));
                    hash->Update(p + at, slice);
                    sum.Update(p + at, slice);
                }
                // Stored big-endian, so the bytes do not depend on the host.
                std::memcpy(checksums + 4 * index, BE32(sum.Digest()).Bytes(), 4);
            } else {
                hash->Update(p, static_cast<size_t>(pieceLength));
            }
            hash->Final(digests + index * digestLength_);
            done += pieceLength;
        }
    }
    // Written even when nothing was hashed; as the return value is constant, this count is how a
    // caller learns of pieces left over.
    if (hashed != nullptr) *hashed = done;
    return true;
}

bool SyncTorrentCreator::HashBuffer(const DiskBuffer& buffer, uint64_t fileOffset, uint64_t* hashed) {
    return HashRange(buffer.GetData(), buffer.GetSpanSize(), fileOffset, hashed);
}

// Overwrites every digest slot, including ones already computed, but leaves rolling_ alone. The
// size check keeps the array at the length HashRange indexes into.
void SyncTorrentCreator::SetPieceDigests(const ByteVector& digests) {
    if (digests.size() == pieces_.size()) std::copy(digests.begin(), digests.end(), pieces_.begin());
}

// The file hash covers the concatenated piece digests, not the content itself, so the same bytes
// cut into another piece size generally hash differently. Rolling checksums do not enter it.
void SyncTorrentCreator::BuildInfo(ByteVector& info, ByteVector& fileHash) const {
    BencodedDict root;
    BencodedDict& dict = root.InsertDict("info");
    dict.InsertInt64("length", static_cast<int64_t>(fileSize_));
    dict.InsertInt64("piece length", static_cast<int64_t>(pieceSize_));
    // Borrowed: the dictionary is gone before this returns.
    dict.InsertByteRange("pieces", pieces_.data(), pieces_.size());
    if (!rolling_.empty()) dict.InsertByteRange("rp", rolling_.data(), rolling_.size());
    ByteVector bytes;
    bytes.reserve(pieces_.size() + rolling_.size() + 64);
    Bencoding::Serialize(bytes, root);
    info = std::move(bytes);

    const std::unique_ptr<BaseHash> hash = hashes_->NewFileHash();
    hash->Update(pieces_.data(), pieces_.size());
    ByteVector digest(hash->DigestSize(), 0);
    hash->Final(digest.data(), digest.size());
    fileHash = std::move(digest);
}
