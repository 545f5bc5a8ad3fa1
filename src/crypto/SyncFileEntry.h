#pragma once
// The least of the file-entry layer that folder keys need: an entry with the
// fields its signature covers, its two signed forms, its signature field, and
// the per-folder context that picks the signing mode. The folder database
// replaces this with the full entry when it is built.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "util/memory/ByteVector.h"
#include "util/bencode/bencoding.h"

class FolderKey;

class ShareContext {
public:
    // 0 signing off, 1 sign the bencoded main part, 2 sign the signed fields.
    int32_t signingMode = 0;
    std::shared_ptr<FolderKey> folderKey;
};

class SyncFileEntry {
public:
    std::string path;
    int32_t state = 0;
    int32_t type = 0;
    int64_t time = 0;
    int64_t otime = 0;
    int64_t mtime = 0;
    int64_t size = 0;
    ByteVector owner;  // 20-byte peer identity, or empty
    ByteVector hash;
    // Extra field 29: a bencoded dictionary the main part starts from.
    ByteVector extraMain;
    bool modified = false;

    // Fills an empty dictionary with the main part of the peer form; an
    // existing key keeps its value.
    static void WriteBencodedMain(const SyncFileEntry& entry, BencodedDict& out, const ShareContext& ctx);
    // Empties out and appends the binary form of the signed fields.
    static void WriteSignedFields(const SyncFileEntry& entry, ByteVector& out, const ShareContext& ctx);
    // The signature field (extra field 2), or null and 0 when there is none.
    static std::pair<const uint8_t*, size_t> GetSignature(const SyncFileEntry& entry);
    // Stores exactly 64 bytes read from sig.
    static void SetSignature(SyncFileEntry& entry, const uint8_t* sig);
    // The signature field as a peer's entry delivers it, of any length.
    static void SetReceivedSignature(SyncFileEntry& entry, const void* sig, size_t len);
    // The owner time becomes the next event identifier; the entry is modified.
    static void TouchOTime(SyncFileEntry& entry);

private:
    ByteVector signature_;
};
