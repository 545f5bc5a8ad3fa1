/*
 * Turns a file's identity into text, dictionary keys or bytes and back, and wraps local lookups
 * and listings in shared owners. A SyncFileInfo built from a path creates its lookup at once, and
 * copies of the owner share it. A listing is held only while it has an entry or an error to offer,
 * so callers test the owner for null to see the end.
 */
#include "fs/util/FileInfo.h"

#include <cerrno>
#include <cstring>

#include "fs/FSMeta.h"
#include "fs/util/osfile/PosixFileInfo.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

// ---- FileID ----

std::string FileID::ToString() const {
    return StrFormat("%Lu:%Lu", static_cast<unsigned long long>(high), static_cast<unsigned long long>(low));
}

void FileID::WriteDict(BencodedDict& out) const {
    // The cast keeps the bit pattern: an id half of 2^64-1 is stored as -1, and FromDict casts it
    // back to the same value.
    out.InsertInt64("id_high", static_cast<int64_t>(high));
    out.InsertInt64("id_low", static_cast<int64_t>(low));
}

FileID FileID::FromDict(const BencodedDict& dict) {
    FileID id;
    id.high = static_cast<uint64_t>(dict.GetInt64("id_high", 0));
    id.low = static_cast<uint64_t>(dict.GetInt64("id_low", 0));
    return id;
}

void FileID::ToBytes(uint8_t* out) const {
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first, whatever the machine's byte order: a low of 0x0102 puts 0x02 in
        // out[8] and 0x01 in out[9].
        out[i] = static_cast<uint8_t>(high >> (8 * i));
        out[8 + i] = static_cast<uint8_t>(low >> (8 * i));
    }
}

ByteVector FileID::ToBytes() const {
    ByteVector out(kByteSize);
    ToBytes(out.data());
    return out;
}

FileID FileID::FromBytes(const void* data, size_t length) {
    FileID id;
    // Longer input is accepted; only its first 16 bytes are read.
    if (data == nullptr || length < kByteSize) return id;
    const auto* p = static_cast<const uint8_t*>(data);
    for (int i = 0; i < 8; ++i) {
        // Widened before the shift, since a promoted int could not hold shifts up to 56. The OR
        // relies on the id starting at zero.
        id.high |= static_cast<uint64_t>(p[i]) << (8 * i);
        id.low |= static_cast<uint64_t>(p[8 + i]) << (8 * i);
    }
    return id;
}

// ---- FileInfoImplBase ----

FileInfoImplBase::~FileInfoImplBase() = default;

const FSMeta& FileInfoImplBase::GetFSMeta() const {
    static const FSMeta empty;  // thread-safe one-time initialisation
    return empty;
}

// ---- SyncFileInfo ----

SyncFileInfo::SyncFileInfo(const std::string& path, uint32_t flags)
    : impl_(std::make_shared<FileInfoImpl>(path, flags)) {}

SyncFileInfo::SyncFileInfo(const std::string& folderPath, const DirectoryEntry& entry)
    : impl_(std::make_shared<FileInfoImpl>(folderPath, entry)) {}

SyncFileInfo SyncFileInfo::MakeEmpty() { return SyncFileInfo(std::make_shared<FileInfoImpl>()); }

SyncFileInfo SyncFileInfo::MakeInvalid() {
    SyncFileInfo info = MakeEmpty();
    info.SetError(ErrorInfo(static_cast<int32_t>(EINVAL)));
    return info;
}

void SyncFileInfo::SetError(const ErrorInfo& error) {
    // Writes into the shared lookup, so every copy of this owner sees the new error; the owner
    // must not be null.
    ErrorInfo& e = impl_->error_;
    e.message = error.message;
    e.code = error.code;
    e.system_error = error.system_error;
    e.http_status = error.http_status;
}

FileType SyncFileInfo::GetFileType() const {
    // Tested first, so a failed lookup has no type even if the implementation still holds older
    // attributes.
    if (impl_->error_.HasError() || impl_->path_.empty()) return FT_NONE;
    if (IsFile()) return GetSize() != 0 ? FT_FILE : FT_EMPTY_FILE;
    if (IsDirectory()) return FT_DIRECTORY;
    if (IsSymlink()) return FT_SYMLINK;
    return FT_NONE;
}

// ---- Listings ----

DirectoryEnumImplBase::~DirectoryEnumImplBase() = default;

SyncDirectoryEnum SyncDirectoryEnum::Create(const std::string& path, uint32_t flags) {
    return Create(std::make_shared<DirectoryEnumImpl>(path, flags));
}

SyncDirectoryEnum SyncDirectoryEnum::Create(std::shared_ptr<DirectoryEnumImplBase> impl) {
    SyncDirectoryEnum e;
    // A listing that failed to open counts as valid, which keeps its error readable.
    if (impl && impl->IsValid()) e.impl_ = std::move(impl);
    return e;
}

bool SyncDirectoryEnum::Next() {
    if (!impl_) return false;
    if (impl_->Next(false)) return true;
    // Drops this owner's reference only; copies still hold the listing.
    impl_.reset();
    return false;
}
