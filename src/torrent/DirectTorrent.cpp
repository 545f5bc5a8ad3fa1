// The direct transfer object: roles, connections, the seeding read, the
// received-content check, the finish of a download and the memory
// accounting. The wire formats are in DirectTorrentWire.cpp.
#include "torrent/DirectTorrent.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/BaseHash.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/DiskBuffer.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/util/Handle.h"
#include "fs/WorkerPool.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/FileInfo.h"
#include "net/ConnectionPool.h"
#include "net/TunnelConnection.h"
#include "torrent/FileEntryError.h"
#include "torrent/FinishedTorrent.h"
#include "torrent/PeerVersion.h"
#include "torrent/SyncPeerDisconnectThreadMessage.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFolder.h"
#include "torrent/TorrentHost.h"
#include "torrent/TorrentJobs.h"
#include "torrent/TorrentMetadata.h"
#include "torrent/TorrentPeer.h"
#include "util/memory/Memory.h"
#include "util/print/LogPrint.h"
#include "util/process/UnexpectedErrors.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace direct_torrent {

// Passed to AssertFailed with the constant below when AlignForDisk cannot get a block for its
// aligned copy.
constexpr const char* kDirectAssertSource = QS_ASSERT_SOURCE("torrent/DirectTorrent");
constexpr int kDirectAlignAssertLine = 330;
// The tunnel command that opens a direct-transfer stream.
constexpr int kDirectStreamCommand = 10;
// The longest piece digest of any hash provider, and the BE32 rolling
// checksum a piece may carry.
constexpr uint64_t kDirectMaxDigestSize = 64;
constexpr uint64_t kDirectRollingSumSize = 4;
// The metadata dictionary's own keys and numbers.
constexpr uint64_t kDirectMetadataKeys = 4096;
// The payload's keys and the entry beside the content.
constexpr uint64_t kDirectPayloadExtra = 65536;
// The start address of received content must be a multiple of this when AlignForDisk prepares it
// for unbuffered writing.
constexpr uint64_t kDirectDiskAlignment = 4096;

// Core thread: the cache, its next trim and the memory counter. The cache
// is never destroyed: at exit the allocator its arenas return to may be
// gone before it.
ArenaBlockCache* g_directAlloc = nullptr;
// Starting at 0, it lets the first TrimDirectTorrentAlloc call trim; each trim then moves it
// forward.
int64_t g_directNextTrim = 0;
// The sum of memoryCharge_ over the living objects. Relaxed access is enough because no other data
// is published through it.
std::atomic<uint64_t> g_directMemory{0};

// A negative setting counts as 0. Without the clamp, the cast to unsigned would turn -1 into an
// enormous limit.
uint64_t DirectMaxFileSize() {
    return uint64_t(std::max<int64_t>(g_coreSettings.direct_torrent_max_file_size, 0));
}

// Made on first use, with a block size taken from the setting at that moment; a later change of
// the setting does not resize it. There is no lock around the creation, so calls have to stay on
// the core thread.
ArenaBlockCache& DirectAllocCache() {
    if (!g_directAlloc)
        g_directAlloc =
            new ArenaBlockCache("DirectTorrentAlloc", DirectMaxFileSize() + DirectTorrent::kAllocBlockExtra);
    return *g_directAlloc;
}

// The received content as the post-download job holds it: one reference on
// the object, given back on the core thread; the job writes the bytes held.
class FinishedDirectTorrent final : public FinishedTorrent {
public:
    // The reference keeps the torrent and its received bytes in place after OnDataVerified has
    // called Remove on it.
    explicit FinishedDirectTorrent(DirectTorrent* torrent) : torrent_(torrent) { torrent_->AddRef(); }
    ~FinishedDirectTorrent() override { torrent_->ReleaseAndNotifyOnCoreThread(); }
    FinishedDirectTorrent(const FinishedDirectTorrent&) = delete;
    FinishedDirectTorrent& operator=(const FinishedDirectTorrent&) = delete;

    bool IsDirect() const override { return true; }
    std::string GetFilePath() const override { return torrent_->GetPartialSuffix(); }
    // An empty vector means the content was not checked against a hash, for example because the
    // entry has none. Callers must not take it for a hash.
    ByteVector GetCheckedContentHash() const override {
        return torrent_->DataChecked() ? torrent_->GetEntryCopy().GetHash() : ByteVector();
    }
    void SetErrorStatus(const SyncFileEntry::ErrorStatus& status) override { torrent_->SetErrorStatus(status); }
    // Never more than the bytes received: a size beyond them fails.
    bool WriteData(int fd, uint64_t size, ErrorInfo* error) override {
        const Memory::ArenaSpan& data = torrent_->GetData();
        // Size 0 with a null pointer is accepted: an empty file has nothing to write and succeeds.
        if (size > data.length || (size != 0 && data.data == nullptr)) {
            if (error != nullptr) *error = ErrorInfo(static_cast<int32_t>(EIO));
            return false;
        }
        // pwrite may take fewer bytes than asked. For 10000 bytes, a first call that writes 4096
        // leaves 5904 to be written at offset 4096. An interrupted call is repeated at the same
        // offset.
        uint64_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd, data.data + done, size_t(size - done), off_t(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (error != nullptr) *error = ErrorInfo(static_cast<int32_t>(errno));
                return false;
            }
            done += uint64_t(n);
        }
        return true;
    }

    bool WriteDataWithMeta(SyncHandle& handle, uint64_t size, const FSMeta& meta, ErrorInfo* error) override {
        const Memory::ArenaSpan& data = torrent_->GetData();
        // WriteWithMeta takes a 32-bit size, so a larger one is refused here; the cast would
        // otherwise cut 4 GiB + 10 bytes down to 10.
        if (size > data.length || size > UINT32_MAX || (size != 0 && data.data == nullptr)) {
            if (error != nullptr) *error = ErrorInfo(static_cast<int32_t>(EIO));
            return false;
        }
        IOResult io;
        const uint32_t written = handle.WriteWithMeta(data.data, static_cast<uint32_t>(size), meta, &io);
        // A short write counts as a failure even when io carries no error; the caller then gets
        // EIO instead of an empty error.
        if (written == size && !io.HasError()) return true;
        if (error != nullptr) *error = io.HasError() ? static_cast<const ErrorInfo&>(io) : ErrorInfo(int32_t{EIO});
        return false;
    }

private:
    DirectTorrent* torrent_;
};

}  // namespace direct_torrent

uint64_t DirectTorrentMaxMetadataLength(uint64_t fileSize) {
    // Rounds up to whole pieces, with at least one. An empty file gives 1 piece and a bound of 1 *
    // (64 + 4) + 4096 = 4164 bytes; a file one byte longer than the minimum piece length gives 2
    // pieces and 4232 bytes.
    const uint64_t pieces = std::max<uint64_t>(1, (fileSize + kMetadataMinPieceLength - 1) / kMetadataMinPieceLength);
    return pieces * (direct_torrent::kDirectMaxDigestSize + direct_torrent::kDirectRollingSumSize) +
           direct_torrent::kDirectMetadataKeys;
}

// Adds the largest content, the metadata bound for that content and the payload's extra room. With
// a file size limit of 0 this is 0 + 4164 + 65536 = 69700 bytes.
uint64_t DirectTorrentMaxReceiveLength() {
    const uint64_t largest = direct_torrent::DirectMaxFileSize();
    return largest + DirectTorrentMaxMetadataLength(largest) + direct_torrent::kDirectPayloadExtra;
}

uint64_t GetDirectTorrentMemoryUsage() { return direct_torrent::g_directMemory.load(std::memory_order_relaxed); }

void TrimDirectTorrentAlloc(int64_t now) {
    // Calls before the deadline cost one comparison. The next deadline counts from this call's
    // now, so a late call does not lead to several trims in a row.
    if (now < direct_torrent::g_directNextTrim) return;
    direct_torrent::g_directNextTrim = now + DirectTorrent::kTrimInterval;
    direct_torrent::DirectAllocCache().Trim();
}

// ---- Construction

DirectTorrent::DirectTorrent(std::shared_ptr<TransferSettings> settings) : BaseTorrentFile(std::move(settings)) {
    connections_.max_load_factor(1.0f);
    // A new torrent counts as active from its creation; otherwise the first OnTimer could time it
    // out before a peer connects.
    lastActivity_ = Now();
    direct_torrent::DirectAllocCache();
}

DirectTorrent::~DirectTorrent() {
    // Gives back the whole sum that ChargeMemory added for this object, which keeps the global
    // counter equal to the charges of the living objects.
    direct_torrent::g_directMemory.fetch_sub(memoryCharge_, std::memory_order_relaxed);
    memoryCharge_ = 0;
    // No notice may name an object being destroyed: the connections go
    // without one (a removed object already sent its notices).
    destroying_ = true;
    KillPeers("torrent destroyed");
    // The spans go before diskBuffer_, because data_ may be a plain view into that buffer with no
    // owner of its own.
    outgoing_.clear();
    meta_.Reset();
    data_.Reset();
    diskBuffer_.reset();
}

ArenaBlockCache& DirectTorrent::Cache() { return direct_torrent::DirectAllocCache(); }

// Returns a span of n bytes preceded by reserve bytes of the same allocation. With n = 1000 and
// reserve = 16, 1016 bytes are taken and the span starts at offset 16. The span is empty when the
// cursor has nothing to give.
Memory::ArenaSpan DirectTorrent::AllocFromCache(uint64_t n, uint64_t reserve) {
    Memory::ArenaCursor& cursor = Cache().cursor;
    Memory::Arena::Ptr piece = cursor.Allocate(n + reserve);
    // The references count at once: the network thread may release a
    // written span before the cursor would add its batch.
    cursor.FlushBatch();
    if (piece.empty()) return {};
    // Computed before piece is moved into the span, since the move takes the pointer out of piece.
    uint8_t* start = piece.get() + reserve;
    return Memory::ArenaSpan(start, n, std::move(piece));
}

int64_t DirectTorrent::Now() { return CoreNow.load(std::memory_order_relaxed); }

// Charges add up per object and are not returned one by one; the destructor subtracts their sum.
void DirectTorrent::ChargeMemory(uint64_t bytes) {
    memoryCharge_ += bytes;
    direct_torrent::g_directMemory.fetch_add(bytes, std::memory_order_relaxed);
}

// Gives a span that can outlive the one passed in. Arena memory gains another reference; anything
// else, such as a view into the disk buffer or metadata_, is copied to the heap. Only the copy has
// room free bytes before its data, so a caller cannot count on them for a shared span. An empty
// span is returned when the allocation fails.
Memory::ArenaSpan DirectTorrent::ShareOrCopy(const Memory::ArenaSpan& span, uint64_t room) {
    if (span.owner.tag() == Memory::Arena::Ptr::kArenaRef) {
        Memory::Arena::Ptr shared = span.owner.Share();
        return Memory::ArenaSpan(span.data, span.length, std::move(shared));
    }
    const uint64_t capacity = span.length + room;
    // At least one byte is requested, so that a null block means a failed allocation and not an
    // empty span.
    void* block = MemAlloc(size_t(std::max<uint64_t>(capacity, 1)));
    if (block == nullptr) return {};
    uint8_t* start = static_cast<uint8_t*>(block) + room;
    if (span.length != 0) std::memcpy(start, span.data, size_t(span.length));
    return Memory::ArenaSpan(start, span.length, Memory::Arena::Ptr::Heap(block, capacity));
}

// ---- BaseTorrentFile

void DirectTorrent::Load() {
    // Only a file that is on disk and has a hash needs its metadata loaded first. The other cases
    // go straight to OnMetadataLoaded, which does nothing when no file exists, so a download stays
    // idle until ConnectPeer.
    if (entry_.ExistsOnDisk(false) && !entry_.HasNoHash()) {
        LoadMetadata();
        return;
    }
    OnMetadataLoaded();
}

void DirectTorrent::OnMetadataLoaded() {
    if (!entry_.ExistsOnDisk(false)) return;
    // Set before the job is queued: KillPeers sends no disconnect notices for a seeding torrent,
    // and that has to hold while the read is still running.
    SetState(SEED);
    const bool create = CanCreateMetadata();
    QueueTorrentJob(std::make_unique<ReadFileJob>(
                        this, create, entry_.GetHash(), GetPath(), entry_.GetSize(),
                        [this](const ErrorInfo& error, std::shared_ptr<DiskBuffer> buffer, const SyncFileInfo& info,
                               ByteVector&& metadata, ByteVector&& hash) {
                            OnDoneReadingFromFile(error, std::move(buffer), info, std::move(metadata),
                                                  std::move(hash));
                        }),
                    false);
}

void DirectTorrent::Remove(const char* reason) {
    // Marked first, so that a file read finishing later is dropped by OnDoneReadingFromFile. The
    // object itself is not freed here: jobs may still hold references, whose number is logged as
    // io.
    MarkDeleted();
    trafficListener_ = nullptr;
    KillPeers(StrFormat("torrent removed: %s", reason).c_str());
    Log("removing direct torrent for file: %s, io: %d", reason, GetRefCount());
}

void DirectTorrent::OnTimer() {
    if (IsActive()) return;
    CheckInactivity();
    // IsDeleted is asked after CheckInactivity, since a removed torrent has already closed its
    // peers in Remove.
    if (!IsDeleted()) KillPeers("direct torrent peer timed out");
}

void DirectTorrent::PrintStatus() {
    const int64_t now = Now();
    if (now - lastStatus_ <= kStatusInterval) return;
    lastStatus_ = now;
    int connected = 0;
    for (const auto& [pipe, connection] : connections_)
        if (connection.socket && connection.socket->state() == DataPipe::kConnected) ++connected;
    const std::string error = GetErrorName();
    Log("state: '%S' error: '%s' connected: %d, refs: %d, deleted: %d", StateName(GetState()), error.c_str(),
        connected, GetRefCount(), int(IsDeleted()));
}

// A running check, a pending release task or a FinishedDirectTorrent holds a reference, so the
// object cannot be unloaded under them.
bool DirectTorrent::CanUnload() { return connections_.empty() && GetRefCount() == 0; }

bool DirectTorrent::IsActive() const {
    // The limit is inclusive: with 300 and a last activity at 1000, the torrent is active up to
    // and including 1300. The 300 applies when there are no settings.
    const int64_t timeout = settings_ ? int64_t(settings_->Get<int>(tsid::peer_data_timeout)) : 300;
    return Now() - lastActivity_ <= timeout;
}

std::vector<std::shared_ptr<TorrentPeer>> DirectTorrent::GetPeers() const {
    std::vector<std::shared_ptr<TorrentPeer>> peers;
    peers.reserve(connections_.size());
    // The map is keyed by socket, so a peer with two connections appears twice.
    for (const auto& [pipe, connection] : connections_) peers.push_back(connection.peer);
    return peers;
}

bool DirectTorrent::UpdateEntry(const std::shared_ptr<TorrentPeer>& /*peer*/, SyncFileEntry* newer) {
    // After an error the answer is false even for equal content; a null entry is refused as well.
    if (localError_ != 0 || peerError_ != 0 || GetError() != nullptr) return false;
    return newer != nullptr && IsSameContent(*newer);
}

uint64_t DirectTorrent::GetBytesToDownload() const {
    if (GetState() == SEED) return 0;
    // The content arrives as one message, so there is no finer progress to report: a 1000-byte
    // file counts 1000 until the post-download work, then 500.
    if (GetState() == POST_DOWNLOAD_WORK) return entry_.GetSize() / 2;
    return entry_.GetSize();
}

// ---- Connections

bool DirectTorrent::ConnectPeer(const std::shared_ptr<TorrentPeer>& peer) {
    // A download uses one connection. A second one would mix its messages into the sequence of
    // metadata and content that OnData expects.
    if (!connections_.empty()) {
        Log("%S already connected", "ConnectPeer");
        return false;
    }
    DataPipe* made = nullptr;
    // The callback must run before OpenStream returns, as made is read right after it. A null peer
    // leaves opened false and ends in the failure branch.
    const bool opened = peer && peer->OpenStream(
                                    [&](TunnelConnection* tunnel) -> DataPipe* {
                                        ConnectionPool* pool = tunnel != nullptr ? tunnel->owner() : nullptr;
                                        if (pool == nullptr || !pool->accepting() || pool->stopped()) return nullptr;
                                        DataPipe* socket = MakeSocket(pool, tunnel->config(), peer);
                                        // The socket is entered in the map before it can get a
                                        // listener, because OnStateChanged and SendLogin look it
                                        // up there by pointer.
                                        connections_[socket] = DirectConnection{peer, DataPipe::MakeShared(socket),
                                                                                false, false};
                                        made = socket;
                                        return socket;
                                    },
                                    direct_torrent::kDirectStreamCommand);
    if (!opened || made == nullptr) {
        // A socket made for a stream that did not open is of no use.
        if (made != nullptr) connections_.erase(made);
        Log("%S failed to connect", "ConnectPeer");
        return false;
    }
    // downloadPeer_ is kept apart from connections_, since KillPeers and OnDataVerified still need
    // the peer after the connection is gone.
    SetState(DOWNLOAD);
    downloadPeer_ = peer;
    AttachAsListener(connections_[made].socket);
    return true;
}

// Returns a bare pointer that nothing owns yet; ConnectPeer puts it under shared ownership with
// MakeShared.
DataPipe* DirectTorrent::MakeSocket(ConnectionPool* pool, DataPipeMessageThreadConfig* config,
                                    const std::shared_ptr<TorrentPeer>& peer) {
    // Each side speaks the framing of the other side's version.
    if (peer && peer_version::Above2_2_65535(peer->GetVersion()))
        return new DirectTorrent_v2::Socket(pool, this, false, config);
    return new DirectTorrent::Socket(pool, this, false, config);
}

void DirectTorrent::AttachAsListener(const std::shared_ptr<DataPipe>& socket) {
    auto* pipe = dynamic_cast<PipeConnection<Memory::ArenaSpan>*>(socket.get());
    // A pipe that already has a listener is left alone, so a second call neither replaces it nor
    // posts another delivery.
    if (pipe == nullptr || pipe->GetListener() != nullptr) return;
    pipe->SetListener(this);
    // What the socket queued before it had a listener is handed over on a
    // fresh turn of the message thread.
    pipe->RunOnNetworkThread([pipe] { pipe->config()->Post([pipe] { pipe->DeliverMTCallbacks(); }); });
}

bool DirectTorrent::OnIncomingConnection(const std::shared_ptr<TorrentPeer>& peer, std::shared_ptr<DataPipe> socket,
                                         uint64_t errorCode, bool wantsEntry) {
    Log("got incoming connection");
    if (!socket) return false;
    DataPipe* key = socket.get();
    // Entered with sent false, which is how SendOutgoingData finds it. If the payload cannot be
    // prepared yet, the flag stays false and the call after the file read serves this connection.
    connections_[key] = DirectConnection{peer, socket, false, wantsEntry};
    AttachAsListener(socket);
    lastActivity_ = Now();
    localError_ = errorCode;
    SendOutgoingData(errorCode != 0);
    return true;
}

void DirectTorrent::OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError& error) {
    if (state == DataPipe::kConnected) {
        SendLogin(pipe);
        return;
    }
    if (state < DataPipe::kError) return;
    auto it = connections_.find(pipe);
    // KillPeers empties the map before the sockets close, so a late report from one of them ends
    // here.
    if (it == connections_.end()) return;
    // The socket may go with its last reference: not inside this call.
    const std::shared_ptr<DataPipe> keep = it->second.socket;
    connections_.erase(it);
    // For a download, losing the connection ends the transfer. The map entry is already erased, so
    // KillPeers normally takes its empty-map branch and sends the notice to downloadPeer_,
    // carrying the error stored just before. A seeder goes on while other peers remain.
    if (!IsSeeding()) {
        peerError_ = error.code();
        KillPeers("connection closed");
    } else if (connections_.empty()) {
        ReleaseSeedTorrent();
    }
}

bool DirectTorrent::ReleaseSeedTorrent() {
    if (!IsSeeding()) return false;
    // True tells the caller that this is a seeding torrent, not that it was released: with peers
    // still connected nothing happens.
    if (!connections_.empty()) return true;
    // Keeps the object from being unloaded between posting the task and running it.
    AddRef();
    // The task owns the reference: it gives it back when it runs, and its
    // destruction does when the loop refuses or discards it at shutdown.
    std::shared_ptr<DirectTorrent> held(this, [](DirectTorrent* torrent) { torrent->Release(); });
    Torrents::PostToCoreThread([held = std::move(held)]() mutable {
        DirectTorrent* self = held.get();
        // Given back before the controller is told, so the count it sees no longer includes this
        // task. The code below goes on using self, so Release must only count down and not delete.
        held.reset();
        // A peer may have connected after the task was posted; the torrent then stays, and the
        // closing of its last connection posts a new task.
        if (!self->connections_.empty()) return;
        self->Remove("work complete");
        if (TorrentController* controller = TorrentController::Core()) controller->OnTorrentReleased(self);
    });
    return true;
}

// Closes the connections and, for a download, reports the disconnect. Callers set peerError_
// beforehand, because the notice carries its value at this moment.
void DirectTorrent::KillPeers(const char* reason) {
    if (!connections_.empty()) {
        Log("kill peers: %s, peer error: %Lu", reason, peerError_);
        if (GetState() != SEED && !destroying_) {
            // Stops a later call with an empty map from reporting the same disconnect again.
            // OnDataVerified clears it when it has a new error to report.
            disconnectNotified_ = true;
            for (const auto& [pipe, connection] : connections_) {
                const bool counted = connection.socket && connection.socket->error().code() != 0;
                SyncPeerDisconnectThreadMessage::Post(this, connection.peer, true, peerError_, reason,
                                                      counted ? 1 : 0);
            }
        }
        // Sockets whose last reference goes here close and are deleted; a
        // shared socket stays with its peer.
        ConnectionMap gone;
        // The map is emptied before the sockets are destroyed, so a callback during their closing
        // finds no entry and cannot disturb a running iteration.
        gone.swap(connections_);
        gone.clear();
        return;
    }
    // Reached when the connection is already gone, as after OnStateChanged erased it; the peer
    // then has to come from downloadPeer_.
    if (GetState() == SEED || disconnectNotified_ || destroying_) return;
    SyncPeerDisconnectThreadMessage::Post(this, downloadPeer_, true, peerError_, reason, 0);
    disconnectNotified_ = true;
}

// ---- Sending

bool DirectTorrent::SendOutgoingData(bool errorOnly) {
    // On false no connection is marked as sent, so a later call can still serve them.
    if (!PrepareOutgoingData()) return false;
    payloadSent_ = true;
    const uint64_t perPeer = errorOnly ? 0 : diskBuffer_ ? diskBuffer_->GetSpanSize() : entry_.GetSize();
    uint64_t served = 0;
    for (auto& [pipe, connection] : connections_) {
        // Makes the method repeatable: it runs for each new connection and after the file read,
        // yet a peer gets the payload once.
        if (connection.sent) continue;
        connection.sent = true;
        ++served;
        if (connection.peer && perPeer != 0) connection.peer->OnDataSent(perPeer);
        if (!connection.socket) continue;
        // outgoing_ stays in place for later peers, so each socket is given its own reference or
        // copy.
        for (const Memory::ArenaSpan& span : outgoing_) connection.socket->QueueWrite(ShareOrCopy(span));
    }
    // Counts the connections served in this call: two new peers and a 1000-byte buffer report 2000
    // bytes. An error-only answer reports nothing.
    if (served * perPeer != 0) ReportBytesSent(served * perPeer);
    return true;
}

void DirectTorrent::ReportLoadError(uint64_t /*errorCode*/) { KillPeers("error while loading torrent"); }

void DirectTorrent::ReportHashedRead(uint64_t bytes) {
    if (!filesController_) return;
    if (TorrentFolderListener* listener = filesController_->GetListener()) listener->AddIndexingProgress(bytes, 1);
}

void DirectTorrent::RescanChangedFile() {
    SyncFileEntry* live = GetEntry();
    if (live == nullptr || !filesController_) return;
    // A stream is rescanned through its parent's path; a stream without a parent falls back to its
    // own.
    const SyncFileEntry* scanned = live->GetType() == FT_STREAM && live->GetParent() != nullptr ? live->GetParent() : live;
    filesController_->ForceScan(scanned->GetPath(), "file changed while seeding");
}

void DirectTorrent::HoldReadContent(std::shared_ptr<DiskBuffer> buffer) {
    diskBuffer_ = std::move(buffer);
    data_.Reset();
    // This view has an empty owner, so it is valid only while diskBuffer_ holds the same buffer.
    // ShareOrCopy copies such a span before it is queued.
    if (diskBuffer_) data_ = Memory::ArenaSpan(diskBuffer_->GetData(), diskBuffer_->GetSpanSize(), Memory::Arena::Ptr());
}

void DirectTorrent::OnDoneReadingFromFile(const ErrorInfo& error, std::shared_ptr<DiskBuffer> buffer,
                                          const SyncFileInfo& fileInfo, ByteVector&& /*metadata*/,
                                          ByteVector&& hash) {
    if (IsDeleted()) return;
    // Asked before the read error: a file that changed is rescanned and does not get a file error,
    // even if the read failed too.
    if (CheckFileUpdatedWhileSeeding(fileInfo, error)) {
        KillPeers("file changed");
        RescanChangedFile();
        return;
    }
    if (error.HasError()) {
        SetFileError(FileEntryErrorCode::Ignorable);
        KillPeers("read file error");
        return;
    }
    // A hash comes back when the job hashed the content, so the bytes count as indexing progress
    // and the entry's earlier direct-transfer errors are cleared.
    if (!hash.empty()) {
        ReportHashedRead(buffer ? buffer->GetSpanSize() : 0);
        if (filesController_) filesController_->ClearDirectTorrentErrors(GetEntry());
    }
    HoldReadContent(std::move(buffer));
    // Another view without an owner: metadata_ must not be resized or replaced while meta_ is in
    // use.
    meta_ = Memory::ArenaSpan(metadata_.data(), metadata_.size(), Memory::Arena::Ptr());
    // Serves the peers that connected while the file was being read.
    SendOutgoingData(false);
}

// ---- Receiving

Memory::ArenaSpan DirectTorrent::AlignForDisk(Memory::ArenaSpan&& span) {
    const bool unbuffered = g_coreSettings.unbuffered_io != 0 && shareRecord_ && shareRecord_->probes &&
                            shareRecord_->probes->IsUnbufferedIOSupported();
    if (!unbuffered) return std::move(span);
    const uint64_t alignment = direct_torrent::kDirectDiskAlignment;
    if (reinterpret_cast<uintptr_t>(span.data) % alignment == 0) return std::move(span);
    const uint64_t capacity = span.length + alignment;
    void* block = MemAlloc(size_t(capacity));
    if (block == nullptr) AssertFailed(direct_torrent::kDirectAssertSource, direct_torrent::kDirectAlignAssertLine, kAssertCode);
    const uintptr_t raw = reinterpret_cast<uintptr_t>(block);
    // Moves the start up to the next multiple of 4096. An address with remainder 16 moves by 4080;
    // one with remainder 0 moves by 0, thanks to the outer modulo. The extra 4096 bytes of
    // capacity cover the largest shift, 4095.
    uint8_t* aligned = static_cast<uint8_t*>(block) + (alignment - raw % alignment) % alignment;
    if (span.length != 0) std::memcpy(aligned, span.data, size_t(span.length));
    Memory::ArenaSpan copy(aligned, span.length, Memory::Arena::Ptr::Heap(block, capacity));
    span.Reset();
    return copy;
}

void DirectTorrent::StartCheck(std::function<void()> work, uint64_t charge) {
    // Paired with the Release at the top of OnDataVerified; it keeps the object from being
    // unloaded while the worker uses its spans.
    AddRef();
    SetState(STATE_VERIFY_DATA);
    ChargeMemory(charge);
    std::function<void()> complete = [this] { OnDataVerified(); };
    RunOnWorkerPool(std::move(work), std::move(complete));
}

void DirectTorrent::FailPayloadSize(uint64_t got) {
    Log("unexpected payload size: %Lu, expected: %Lu", got, entry_.GetSize());
    // Set before KillPeers so that the disconnect notice carries it.
    peerError_ = SE_NET_STREAM_ERROR;
    if (SyncFileEntry* live = GetEntry()) live->SetDirectTorrentDownloadAttemptFailed(true);
    KillPeers("unexpected payload size");
}

void DirectTorrent::OnData(DataPipe* /*pipe*/, Memory::ArenaSpan&& packet) {
    // Only the receiving side expects a message.
    if (IsSeeding()) return;
    // The first message is the metadata and the second the content. A flag is used, not the length
    // of meta_, so an empty first message still counts as received.
    if (!metaReceived_) {
        metaReceived_ = true;
        meta_ = std::move(packet);
        return;
    }
    data_ = AlignForDisk(std::move(packet));
    if (data_.length != entry_.GetSize()) {
        FailPayloadSize(data_.length);
        return;
    }
    // The peer is no longer needed once both messages are here. This also sends the disconnect
    // notice and sets disconnectNotified_, which is why OnDataVerified has to clear the flag
    // before reporting a later error.
    KillPeers("all data received");
    StartCheck([this] { VerifyReceivedData(); }, meta_.length + data_.length + kV1HeaderSize);
}

// Runs on the worker pool and leaves its result in verificationFailed_ and dataChecked_; peers and
// the live entry are left to OnDataVerified.
void DirectTorrent::VerifyReceivedData() {
    std::string parseError;
    if (!ParseMetadata(meta_.data, size_t(meta_.length), parseError)) {
        Log("unable to parse metadata, err: %s", parseError.empty() ? "none" : parseError.c_str());
        verificationFailed_ = true;
        return;
    }
    const uint64_t size = entry_.GetSize();
    const HashProvider* hashes =
        shareRecord_ && shareRecord_->folderKey ? shareRecord_->folderKey->hashProvider : nullptr;
    const std::vector<PieceRecord>& pieces = GetPieceTable();
    // Nothing is hashed beyond the bytes received.
    if (hashes == nullptr || data_.length < size || pieces.empty()) {
        verificationFailed_ = true;
        return;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        const uint64_t begin = pieceLength_ * i;
        // The last piece takes what remains. With size 2500 and piece length 1000, three pieces
        // cover 1000, 1000 and 500 bytes. A fourth would make the third a full piece ending at
        // 3000, which the next test rejects. The min keeps the subtraction from wrapping when
        // begin lies past the end.
        const uint64_t length = i + 1 == pieces.size() ? size - std::min(size, begin) : pieceLength_;
        if (begin + length > size) {
            verificationFailed_ = true;
            return;
        }
        std::unique_ptr<BaseHash> hash = hashes->NewPieceHash();
        hash->Update(data_.data + begin, size_t(length));
        ByteVector digest;
        digest.resize(hash->DigestSize());
        hash->Final(digest.data(), digest.size());
        if (digest != pieces[i].hash) {
            Log("wrong piece %z hash: %B != %B", uint64_t(i), &digest, &pieces[i].hash);
            UnexpectedErrors::Check(UnexpectedErrors::kPieceChecksum);
            verificationFailed_ = true;
            return;
        }
    }
    // Reached when all pieces match. Without an entry hash the content is still accepted, but
    // GetCheckedContentHash then returns an empty vector.
    dataChecked_ = !entry_.HasNoHash();
}

void DirectTorrent::OnDataVerified() {
    // Gives back StartCheck's reference before the branches, so that no early return can leak it.
    Release();
    if (payloadSizeMismatch_) {
        // The notice for closing the connection has usually gone out already; clearing the flag
        // lets KillPeers send another one with the error.
        disconnectNotified_ = false;
        FailPayloadSize(receivedDataLength_);
        return;
    }
    if (peerError_ != 0) {
        disconnectNotified_ = false;
        KillPeers("got error from peer");
        return;
    }
    SyncFileEntry* live = GetEntry();
    if (live == nullptr) {
        // The entry reference can go stale while the check runs. If the bound entry exists and has
        // the same metadata as the copy this download started from, the reference is renewed and
        // the content kept.
        SyncFileEntry* bound = GetBoundEntry();
        if (bound != nullptr && bound->EqualsMetadata(entry_) && bound->IsCreated(false)) {
            RefreshEntryRef();
            live = GetEntry();
        }
    }
    if (live == nullptr) {
        KillPeers("entry changed");
        return;
    }
    if (verificationFailed_) {
        KillPeers("data verification failed");
        live->SetDirectTorrentDownloadAttemptFailed(true);
        return;
    }
    const uint64_t size = entry_.GetSize();
    if (downloadPeer_) downloadPeer_->AddDownloadedBytes(size);
    ReportBytesReceived(size);
    if (filesController_) {
        if (TorrentFolderListener* listener = filesController_->GetListener()) {
            listener->AddBytesDownloaded(size);
            listener->AddIndexingProgress(size, 1);
        }
    }
    // Set before Remove, so that GetBytesToDownload counts half the size while the content is
    // being written.
    SetState(POST_DOWNLOAD_WORK);
    Remove("work complete");
    // Stored under the content hash. An entry without a hash has no key to store it by, so its
    // metadata is dropped.
    if (meta_.length != 0 && !entry_.HasNoHash() && filesController_) {
        if (SyncDb* db = filesController_->GetDatabase())
            db->SetValue(SyncDb::kMeta, entry_.GetHash(), ByteVector(meta_.data, size_t(meta_.length)));
    }
    // The torrent is already marked deleted here; the reference in FinishedDirectTorrent is what
    // keeps the bytes until they are written.
    if (filesController_)
        filesController_->OnTorrentFinished(live, std::make_shared<direct_torrent::FinishedDirectTorrent>(this), 0,
                                            false);
}

// ---- Login

const std::string& DirectTorrent::GetWirePath() {
    // Built once and kept, so the returned reference stays valid as long as the object.
    if (!wirePath_) wirePath_ = GetPathVector().GetPathWithDelimiter('/');
    return *wirePath_;
}

void DirectTorrent::SendLogin(DataPipe* pipe) {
    // The downloading side opens the exchange; a seeder waits for the login and sends none.
    if (IsSeeding()) return;
    auto it = connections_.find(pipe);
    if (it == connections_.end() || !it->second.socket) return;
    Memory::ArenaSpan login = MakeLoginPacket();
    if (!login.empty()) it->second.socket->QueueWrite(std::move(login));
}
