// An entry's clocks: its own time, the file's times, the storage's times,
// the owner time, the last-seen and subtree change times, and the owner.

#include <cstring>

#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "util/codec/ByteOrder.h"

namespace {

constexpr uint32_t kTimesRenameField = 7;
constexpr uint32_t kTimesEtagField = 6;
constexpr uint32_t kTimesLastSeenField = 16;
constexpr uint32_t kTimesSubtreeField = 25;
constexpr uint32_t kTimesDiskMTimeField = 26;
constexpr uint32_t kTimesDiskCTimeField = 27;

void TimesWrite32(SyncFileEntry* e, uint32_t field, uint32_t value) {
    uint8_t bytes[4];
    ByteOrder::StoreLE32(bytes, value);
    FileEntryExtra(e).Set(field, bytes, 4, 4);
}

// -1 when absent.
int64_t TimesRead32(const SyncFileEntry* e, uint32_t field) {
    const FileEntryExtra::FieldView v = FileEntryExtra(e).GetView(field);
    if (v.data == nullptr || v.size < 4) return -1;
    return SyncFileEntry::WidenTime(ByteOrder::LoadLE32(v.data));
}

void TimesSetStorageTime(SyncFileEntry* e, uint32_t field, int64_t t) {
    if (t == -1 && !FileEntryExtra(e).Has(field)) return;
    TimesWrite32(e, field, SyncFileEntry::ClampTime(t));
}

}  // namespace

void SyncFileEntry::SetTime(int64_t t) {
    const uint32_t v = ClampTime(t);
    if (v == time_) return;
    time_ = v;
    SetModified(true, false);
    InvalidateTreeHash();
}

void SyncFileEntry::SetMTime(int64_t t) {
    mtime_ = ClampTime(t);
    SetModified(true, false);
    InvalidateTreeHash();
}

void SyncFileEntry::SetCTime(int64_t t) {
    ctime_ = ClampTime(t);
    SetModified(true, false);
    InvalidateTreeHash();
}

int64_t SyncFileEntry::GetRMTime() const { return TimesRead32(this, kTimesDiskMTimeField); }
int64_t SyncFileEntry::GetRCTime() const { return TimesRead32(this, kTimesDiskCTimeField); }

int64_t SyncFileEntry::GetRMTimeOrMTime() const {
    const int64_t t = GetRMTime();
    return t != -1 ? t : GetMTime();
}

int64_t SyncFileEntry::GetRCTimeOrCTime() const {
    const int64_t t = GetRCTime();
    return t != -1 ? t : GetCTime();
}

void SyncFileEntry::SetRMTime(int64_t t) { TimesSetStorageTime(this, kTimesDiskMTimeField, t); }
void SyncFileEntry::SetRCTime(int64_t t) { TimesSetStorageTime(this, kTimesDiskCTimeField, t); }

void SyncFileEntry::IncrementOTime() { SetOTime(otime_ + 1); }

void SyncFileEntry::SetOTime(uint64_t value) {
    otime_ = value;
    SetModified(true, false);
    InvalidateTreeHash();
}

int64_t SyncFileEntry::GetLastSeen(int64_t defaultValue) const {
    const int64_t t = TimesRead32(this, kTimesLastSeenField);
    return t == -1 ? defaultValue : t;
}

void SyncFileEntry::SetLastSeen(int64_t t) {
    FileEntryExtra extra(this);
    if (t == -1) {
        if (extra.Has(kTimesLastSeenField)) extra.Remove(kTimesLastSeenField);
        return;
    }
    TimesWrite32(this, kTimesLastSeenField, ClampTime(t));
}

uint32_t SyncFileEntry::GetSubtreeChangeTimeRaw() const {
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetView(kTimesSubtreeField);
    if (v.data == nullptr) return 0;
    return static_cast<uint32_t>(ByteOrder::LoadLE(v.data, v.size < 4 ? v.size : 4));
}

int64_t SyncFileEntry::GetSubtreeChangeTime() const { return WidenTime(GetSubtreeChangeTimeRaw()); }

void SyncFileEntry::SetSubtreeChangeTime(uint32_t value) { TimesWrite32(this, kTimesSubtreeField, value); }

bool SyncFileEntry::OwnerWritesTimes() const {
    const uint32_t mode = GetWriteTimes();
    if (mode == 1 || mode == 2) return mode == 2;
    return !FileEntryExtra(this).Has(kTimesEtagField);
}

void SyncFileEntry::SetOwnerId(uint32_t id) {
    if (id == ownerId_) return;
    ownerId_ = id;
    SetModified(true, false);
    InvalidateTreeHash();
}

void SyncFileEntry::SetRenameRecord(const uint8_t (&record)[16]) {
    FileEntryExtra(this).Set(kTimesRenameField, record, sizeof(record), sizeof(record));
}

bool SyncFileEntry::IsRenamedLocally(const ShareContext& ctx) const {
    const uint8_t* rename = FileEntryExtra(this).Get(kTimesRenameField);
    if (rename == nullptr) return false;
    static constexpr uint8_t kZero[16] = {};
    if (std::memcmp(rename, kZero, sizeof(kZero)) == 0) return false;
    return ByteOrder::LoadLE64(rename) == ctx.ownShortKey;
}

bool SyncFileEntry::IsLocalOrRenamedLocally(const ShareContext& ctx) const {
    return ownerId_ == 0 || IsRenamedLocally(ctx);
}
