#pragma once
// The identity of one file version that a peer presents when it logs in on
// a peer connection, in the form the remote's version understands: the
// entry's info hash (InfoV1), its owner and owner time (InfoV2), or a fixed
// 32-byte record of its times, owner, pieces, size and owner time (InfoV3).
// The files controller asks Matches whether the remote means the local
// version of a file.
//
// Threads: a value; read and built on the core thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "events/PeerID.h"
#include "util/memory/ByteVector.h"
#include "util/string/StringSerializable.h"

class BencodedDict;
class ShareContext;
class SyncFileEntry;

class TorrentLoginRequisites : public StringSerializable {
public:
    enum Kind : uint8_t { InfoV1 = 0, InfoV2 = 1, InfoV3 = 2 };
    static constexpr size_t kRecordSize = 32;
    // Remote versions from which the later kinds are used.
    static constexpr uint32_t kInfoV2Version = 0x03000000;
    static constexpr uint32_t kInfoV3Version = 0x04000000;

    // InfoV1 with empty bytes.
    TorrentLoginRequisites() = default;
    ~TorrentLoginRequisites() override = default;
    TorrentLoginRequisites(const TorrentLoginRequisites&) = default;
    TorrentLoginRequisites& operator=(const TorrentLoginRequisites&) = default;

    // "i", else "o" with "t", else "x" of exactly 32 bytes; else the default.
    static TorrentLoginRequisites FromDict(const BencodedDict& dict);
    // What this agent presents for the entry to a remote of peerVersion.
    static TorrentLoginRequisites FromEntry(const SyncFileEntry& entry, uint32_t peerVersion, const ShareContext& ctx);
    static Kind KindFor(uint32_t peerVersion);

    // Writes the keys of its kind.
    void ToDict(BencodedDict& dict) const;
    Kind GetKind() const { return kind_; }
    // InfoV3's has-hash bit; unknown for the other kinds.
    std::optional<bool> HasHash() const;
    // The InfoV1 bytes; empty for the other kinds.
    const ByteVector& GetInfo() const { return kind_ == InfoV1 ? info_ : Empty(); }
    const std::array<uint8_t, kRecordSize>& GetRecord() const { return record_; }

    bool operator==(const TorrentLoginRequisites& other) const;
    bool operator!=(const TorrentLoginRequisites& other) const { return !(*this == other); }
    // Whether the remote that sent these means the local entry. Virtual so
    // that the files controller's tests can answer for it.
    virtual bool Matches(const SyncFileEntry& entry, uint32_t peerVersion, const ShareContext& ctx) const;

    std::string ToString() const override;

private:
    static const ByteVector& Empty();

    Kind kind_ = InfoV1;
    ByteVector info_;
    PeerID owner_;
    uint64_t otime_ = 0;
    std::array<uint8_t, kRecordSize> record_{};
};
