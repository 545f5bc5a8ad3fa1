// Both readers of stored entries over damaged bytes. The first byte picks
// the reader: even the row form (its checksum made to match, so the fuzzer
// reaches the walk and the conversion), odd the older tagged form. Whatever
// a reader accepts must write a row that reads back. ASan stops at any read
// past the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/PiecesStorage.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr size_t kChecksumAt = 8;

void ExpectRowReadsBack(const SyncFileEntry& entry) {
    ByteVector row;
    entry.WriteBinary(row);
    SyncFileEntry back;
    const uint64_t sum = SyncFileEntry::ComputeBinaryChecksum(row.data(), row.size(), "", '/');
    if (!back.ReadDatabaseRecord(row.data(), row.size(), nullptr, sum)) __builtin_trap();
    if (back.GetName() != entry.GetName()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool tagged = data[0] & 1;
    // An exact-size copy, so ASan sees the end of the input.
    std::vector<uint8_t> bytes(data + 1, data + size);

    if (!tagged) {
        if (bytes.size() >= kChecksumAt + 8) {
            std::memset(bytes.data() + kChecksumAt, 0, 8);
            const uint64_t sum = SyncFileEntry::ComputeBinaryChecksum(bytes.data(), bytes.size(), "", '/');
            std::memcpy(bytes.data() + kChecksumAt, &sum, 8);
        }
        SyncFileEntry entry;
        uint64_t sum = 0;
        if (bytes.size() >= kChecksumAt + 8) std::memcpy(&sum, bytes.data() + kChecksumAt, 8);
        if (entry.ReadDatabaseRecord(bytes.empty() ? nullptr : bytes.data(), bytes.size(), nullptr, sum))
            ExpectRowReadsBack(entry);
        return 0;
    }

    ShareContext ctx;
    ctx.acls = std::make_shared<FSAclStorage>();
    ctx.peerIds = std::make_shared<PeerIDStorage>(nullptr);
    ctx.pieces = std::make_shared<PiecesStorage>();
    uint64_t counter = 1;
    SyncFileEntry entry;
    if (entry.ConstructFromBinSerializer(bytes.empty() ? nullptr : bytes.data(), bytes.size(), counter, ctx))
        ExpectRowReadsBack(entry);
    return 0;
}
