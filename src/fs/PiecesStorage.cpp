/*
 * Keeps one byte vector per inode behind a mutex and checks its length against the entry's piece
 * count on each read. A caller may change bits through the span it got and then pass the same
 * pointer to SetPieces, which recognises its own buffer and copies nothing.
 */
#include "fs/PiecesStorage.h"

#include <memory>

#include "fs/SyncFileEntry.h"
#include "util/print/LogPrint.h"
#include "util/string/StringSerializable.h"

namespace {

constexpr const char* kPiecesStorageSource = QS_ASSERT_SOURCE("fs/storage/PiecesStorage");
constexpr int kLineGetWithoutInode = 41;
constexpr int kLineSetWithoutInode = 73;
constexpr int kLineInPlaceLength = 85;

}  // namespace

PiecesStorage::PiecesStorage(std::string logName) : logName_(std::move(logName)) {}

// 1 piece gives 32 >> 3 = 4 bytes, 33 pieces give 8, and 10 give 41 >> 3 = 5, masked down to 4.
// The sum is made in 64 bits so that a count near the 32-bit limit cannot wrap.
size_t PiecesStorage::BitmapLength(uint32_t totalPieces) {
    // Whole words: (t + 31) / 32 words of 4 bytes.
    return static_cast<size_t>(((uint64_t{totalPieces} + 31) >> 3) & ~uint64_t{3});
}

std::span<uint8_t> PiecesStorage::GetPieces(const SyncFileEntry& entry) {
    if (entry.GetInode() == 0) AssertFailed(kPiecesStorageSource, kLineGetWithoutInode, kAssertCode);
    const size_t expected = BitmapLength(entry.GetTotalPieces());
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = bitmaps_.find(entry.GetInode());
    if (it == bitmaps_.end()) return {};
    if (it->second.size() == expected) return {it->second.data(), expected};
    const std::unique_ptr<StringSerializable> path = entry.GetFullPathFmt();
    LogPrintMasked(LOG_DB, "DB[%s][pieces]: unexpected pieces for entry %O, %z != %z", logName_.c_str(), path.get(),
                   uint64_t{it->second.size()}, uint64_t{expected});
    bitmaps_.erase(it);
    return {};
}

void PiecesStorage::SetPieces(const SyncFileEntry& entry, const uint8_t* bytes, size_t length) {
    // Handled before the inode check, so clearing an entry with inode 0 is quiet while storing for
    // one is fatal.
    if (length == 0) {
        Remove(entry);
        return;
    }
    if (entry.GetInode() == 0) AssertFailed(kPiecesStorageSource, kLineSetWithoutInode, kAssertCode);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t>& slot = bitmaps_[entry.GetInode()];
    // Assigning a vector from its own range is undefined, so bytes edited in place must leave
    // before the assign below.
    if (bytes == slot.data()) {
        if (length != slot.size()) AssertFailed(kPiecesStorageSource, kLineInPlaceLength, kAssertCode);
        return;
    }
    slot.assign(bytes, bytes + length);
}

void PiecesStorage::Remove(const SyncFileEntry& entry) {
    if (entry.GetInode() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    bitmaps_.erase(entry.GetInode());
}
