#pragma once
// What one remote agent of a folder holds, per entry: how many useful pieces
// it can give, how many it still lacks from us, whether it holds an entry
// whole and may serve it. Entries are addressed by their number in the
// folder (SyncFileEntry::GetInode), "my" values are this agent's count and
// have-pieces bitmap of the entry.
//
// FullFilesAvailability is a dense table filled from whole availability
// streams; PartialFilesAvailability a sparse estimate from partial messages,
// which guesses entries the peer said nothing about from their owner: the
// agent that last produced an entry is taken to hold all of it.
//
// Threads: owned by the peer record (or the reference-peer resolver) and
// used only on the core thread; no lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "events/PeerID.h"

class BencodedDict;
class ByteVector;
class ShareContext;
class SyncFileEntry;
class SyncFilesController;
template <class Info>
class SyncNodeBase;
template <class Node, class Info>
class SyncTree;

// What is known of one entry; shared by both tables.
struct EntryAvailability {
    // The count of an entry the peer does not hold at all.
    static constexpr uint32_t kNotHeld = 0xFFFFFFFF;

    EntryAvailability();
    ~EntryAvailability();
    EntryAvailability(EntryAvailability&&) noexcept;
    EntryAvailability& operator=(EntryAvailability&&) noexcept;

    // The peer's bitmap, least significant bit first; kept only for a
    // partial count, in whole 32-bit words.
    std::unique_ptr<ByteVector> bitfield;
    uint32_t count = 0;
    // Fingerprint of the peer's bitmap (AvailabilityInfo.h); 0: unknown.
    uint32_t piecesHash = 0;
    bool seedable = true;

    uint32_t PiecesToDownload(const SyncFileEntry& entry, const ShareContext& ctx, bool onlySeedable) const;
    uint32_t PiecesToUpload(const SyncFileEntry& entry, const ShareContext& ctx) const;
    // bitfield empty: none.
    void Set(const SyncFileEntry& entry, uint32_t newCount, std::span<const uint8_t> newBitfield,
             uint32_t newPiecesHash);
    bool IsComplete(const SyncFileEntry& entry) const;
    // The pieces the peer holds, when it holds any or the entry is empty.
    std::optional<uint32_t> HeldPieces(const SyncFileEntry& entry) const;
};

class FilesAvailability {
public:
    explicit FilesAvailability(std::shared_ptr<const ShareContext> ctx);
    virtual ~FilesAvailability();
    FilesAvailability(const FilesAvailability&) = delete;
    FilesAvailability& operator=(const FilesAvailability&) = delete;

    // Pieces the peer holds that this agent lacks. onlySeedable: 0 for an
    // entry the peer may not serve. noOwnerGuess: 0 for an entry the peer
    // said nothing about.
    virtual uint32_t GetPiecesToDownload(const SyncFileEntry& entry, bool onlySeedable, bool noOwnerGuess) const = 0;
    // Pieces this agent holds that the peer lacks.
    virtual uint32_t GetPiecesToUpload(const SyncFileEntry& entry) const = 0;
    // Those of them the peer told of: 0 for an entry it said nothing about.
    virtual uint32_t GetKnownPiecesToUpload(const SyncFileEntry& entry) const = 0;
    // Records what the peer holds; bitfield empty: none given. A count of
    // EntryAvailability::kNotHeld says it does not hold the entry.
    virtual void SetAvailability(const SyncFileEntry& entry, uint32_t count, std::span<const uint8_t> bitfield,
                                 uint32_t piecesHash) = 0;
    virtual void SetSeedable(const SyncFileEntry& entry, bool seedable) = 0;
    virtual bool IsSeedable(const SyncFileEntry& entry) const = 0;
    // The peer holds every piece of the entry.
    virtual bool IsComplete(const SyncFileEntry& entry, bool noOwnerGuess) const = 0;
    // The peer cannot be counted on to serve the whole entry.
    virtual bool CannotSupply(const SyncFileEntry& entry) const = 0;
    // The peer does not hold the entry at all. Without force a sparse table
    // changes only what it knows in detail.
    virtual void SetNotHeld(const SyncFileEntry& entry, bool force) = 0;
    // Forgets what is known about the entry.
    virtual void Clear(const SyncFileEntry& entry) = 0;
    // For the entry listing: the pieces the peer holds when it holds some
    // of the entry (or it is empty and held), the owner guessed; nothing
    // when it holds none or nothing is known.
    virtual std::optional<uint32_t> GetHeldPieces(const SyncFileEntry& entry) const = 0;

    const ShareContext& GetShareContext() const { return *ctx_; }

private:
    std::shared_ptr<const ShareContext> ctx_;
};

class FullFilesAvailability final : public FilesAvailability {
public:
    // Records added past the written index when the table grows.
    static constexpr uint64_t kGrowBeyond = 128;

    explicit FullFilesAvailability(std::shared_ptr<const ShareContext> ctx);
    ~FullFilesAvailability() override;

    uint32_t GetPiecesToDownload(const SyncFileEntry& entry, bool onlySeedable, bool noOwnerGuess) const override;
    uint32_t GetPiecesToUpload(const SyncFileEntry& entry) const override;
    uint32_t GetKnownPiecesToUpload(const SyncFileEntry& entry) const override;
    void SetAvailability(const SyncFileEntry& entry, uint32_t count, std::span<const uint8_t> bitfield,
                         uint32_t piecesHash) override;
    void SetSeedable(const SyncFileEntry& entry, bool seedable) override;
    bool IsSeedable(const SyncFileEntry& entry) const override;
    bool IsComplete(const SyncFileEntry& entry, bool noOwnerGuess) const override;
    bool CannotSupply(const SyncFileEntry& entry) const override;
    void SetNotHeld(const SyncFileEntry& entry, bool force) override;
    void Clear(const SyncFileEntry& entry) override;
    std::optional<uint32_t> GetHeldPieces(const SyncFileEntry& entry) const override;

    size_t GetRecordCount() const { return records_.size(); }

private:
    const EntryAvailability* Find(const SyncFileEntry& entry) const;
    EntryAvailability& Grow(const SyncFileEntry& entry);

    std::vector<EntryAvailability> records_;
};

class PartialFilesAvailability final : public FilesAvailability {
public:
    // What is known of an entry, two bits each.
    enum State : uint8_t { kUnknown = 0, kComplete = 1, kNone = 2, kDetailed = 3 };
    // Zero bytes added past the written position when the state array grows.
    static constexpr size_t kStateGrowBeyond = 1024;

    // peer: the remote agent; the share context comes from the controller.
    PartialFilesAvailability(std::shared_ptr<SyncFilesController> filesController, const PeerID& peer);
    ~PartialFilesAvailability() override;

    uint32_t GetPiecesToDownload(const SyncFileEntry& entry, bool onlySeedable, bool noOwnerGuess) const override;
    uint32_t GetPiecesToUpload(const SyncFileEntry& entry) const override;
    uint32_t GetKnownPiecesToUpload(const SyncFileEntry& entry) const override;
    void SetAvailability(const SyncFileEntry& entry, uint32_t count, std::span<const uint8_t> bitfield,
                         uint32_t piecesHash) override;
    void SetSeedable(const SyncFileEntry& entry, bool seedable) override;
    bool IsSeedable(const SyncFileEntry& entry) const override;
    bool IsComplete(const SyncFileEntry& entry, bool noOwnerGuess) const override;
    bool CannotSupply(const SyncFileEntry& entry) const override;
    void SetNotHeld(const SyncFileEntry& entry, bool force) override;
    void Clear(const SyncFileEntry& entry) override;
    std::optional<uint32_t> GetHeldPieces(const SyncFileEntry& entry) const override;

    void SetPeerVersion(uint32_t version) { peerVersion_ = version; }
    uint32_t GetPeerVersion() const { return peerVersion_; }
    const PeerID& GetPeerID() const { return peer_; }

    State GetState(const SyncFileEntry& entry) const;
    size_t GetStateArraySize() const { return states_.size(); }
    // The entry's state is known or its path is covered.
    bool HasInfoOrCovered(const SyncFileEntry& entry) const;

    // Covered paths: folders below which the peer holds nothing. A path is
    // covered when it or an ancestor carries a time stamp. Components are
    // relative to the folder root.
    void MarkCovered(std::span<const std::string_view> path);
    bool IsCovered(std::span<const std::string_view> path) const;
    bool IsCoveredTreeEmpty() const;

    // "none" entries become unknown again and covered paths older than
    // "partial_availability_timeout" go; whether anything changed.
    bool ExpireAvailability();
    // Detailed records older than "partial_availability_timeout_extended"
    // go, their entries unknown; whether any went.
    bool ExpireDetailed();

    // ---- Messages exchanged with the peer (PartialAvailabilityMessages.cpp)
    using QueuePosition = std::deque<SyncFileEntry*>::const_iterator;
    struct MessageResult {
        // The message was one of the four availability messages.
        bool handled = false;
        // Some entry's state changed.
        bool changed = false;
        // The files controller was asked to index or ignore an entry.
        bool folderAction = false;
        // The entries that changed or needed such an action.
        std::vector<SyncFileEntry*> entries;
    };
    // Both build into out from the queue, advancing position over every
    // entry looked at; false when no message was built. The notification
    // carries this agent's records of the entries; the request asks for the
    // peer's, skipping covered paths.
    bool BuildNotifyAvailability(BencodedDict& out, QueuePosition& position, QueuePosition end);
    bool BuildGetAvailability(BencodedDict& out, QueuePosition& position, QueuePosition end);
    // Answers or applies an incoming message; reply is filled for the two
    // requests.
    MessageResult HandleMessage(const BencodedDict& message, BencodedDict& reply);
    bool IsIdle() const { return outstandingId_ == 0; }
    // Forgets the outstanding request and its saved tree.
    void ResetRequest();
    uint32_t GetOutstandingId() const { return outstandingId_; }

private:
    struct Detailed {
        EntryAvailability record;
        int64_t stamp = 0;
    };
    using CoveredNode = SyncNodeBase<long>;
    using CoveredTree = SyncTree<CoveredNode, long>;

    State StateAt(uint64_t index) const;
    void SetStateAt(uint64_t index, State state);
    const Detailed* FindDetailed(const SyncFileEntry& entry) const;
    // The entry's record, made (stamped now) when missing, the entry put in
    // the detailed state. A record made for an entry known complete starts
    // with the full count, so that no knowledge is lost.
    Detailed& MakeDetailed(const SyncFileEntry& entry);
    bool OwnedByPeer(const SyncFileEntry& entry) const;
    // Seconds of a folder setting; the default without settings.
    int64_t SettingSeconds(uint64_t id, int64_t fallback) const;
    std::vector<std::string_view> PathOf(const SyncFileEntry& entry) const;
    // Drops expired stamps and the nodes left with neither stamp nor
    // children below node; whether any changed.
    static bool Prune(CoveredNode* node, int64_t cutoff);

    std::vector<uint8_t> states_;
    std::unordered_map<uint64_t, Detailed> detailed_;
    std::shared_ptr<SyncFilesController> filesController_;
    PeerID peer_;
    uint32_t peerVersion_ = 0;
    std::unique_ptr<CoveredTree> covered_;
    uint32_t requestCounter_ = 0;
    // 0: none.
    uint32_t outstandingId_ = 0;
    // The tree of the outstanding "get_availability".
    std::unique_ptr<BencodedDict> requestTree_;

    uint32_t NextRequestId();
    // The folder's setting, its registered default without settings.
    int RequestSize() const;
    // Writes one record per stamp of the tree; false when the tree is
    // refused (too deep or naming too many entries).
    bool WriteRecords(const BencodedDict& tree, ByteVector& out) const;
    // Applies the records along the tree; false when it is refused.
    bool ApplyRecords(const BencodedDict& tree, const ByteVector& bitlist, MessageResult& result);
};
