// The bytes direct transfers exchange: the login every version sends, the
// version 1 message (BE32 metadata length, BE32 content length, both parts)
// and its socket, the version 2 payload (one BE32-framed bencoded
// dictionary) with its error packet, its socket, and the version 2 sending
// and receiving steps.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "crypto/FolderKey.h"
#include "fs/DiskBuffer.h"
#include "fs/ShareContext.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/WorkerPool.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "torrent/DirectTorrent.h"
#include "torrent/FileEntryError.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerVersion.h"
#include "torrent/TorrentFolder.h"
#include "torrent/TorrentHost.h"
#include "torrent/TorrentLoginRequisites.h"
#include "torrent/TorrentPeer.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"

namespace direct_torrent_wire {

constexpr const char* kWireAssertSource = QS_ASSERT_SOURCE("torrent/DirectTorrent");
constexpr int kWireUnparsedPayloadLine = 878;
constexpr int kWireHeadroomAssertLine = 965;
// The login's keys, peer id and requisites beside its path and share id. A
// login sized from these stays out of the allocator's large-block path, which
// a fixed 4 KiB block took once per downloaded file; a longer one still grows.
constexpr uint64_t kWireLoginFixedRoom = 256;
// Free bytes in front of the serialised login. At least kLoginHeaderSize (24) are needed, because
// MakeLoginPacket moves the start back over them to write the tag and length.
constexpr uint64_t kWireLoginReserve = 64;
constexpr uint64_t kWireErrorCapacity = 1024;
constexpr uint64_t kWireErrorReserve = 44;
// Room in the payload buffer for what is neither content nor metadata, such as the keys and the
// file entry.
constexpr uint64_t kWirePayloadSlack = 4096;
constexpr const char* kWireSocketLocation = "DirectTorrent::Socket";

// A span that only points at bytes another owner keeps.
Memory::ArenaSpan WireView(const void* data, uint64_t length) {
    // The null owner means the view keeps nothing alive: whoever holds it must also hold the bytes
    // behind it.
    return Memory::ArenaSpan(static_cast<uint8_t*>(const_cast<void*>(data)), length, Memory::Arena::Ptr());
}

// The serialised dictionary behind its BE32 length, in one buffer.
Memory::ArenaSpan WireFramed(const BencEntity& dict, uint64_t capacity, uint64_t reserve) {
    Memory::ArenaSpan frame = Bencoding::SerializeReserved(dict, capacity, reserve);
    if (frame.empty()) return frame;
    // Taken before the start moves, so the prefix counts the dictionary alone. A 60-byte
    // dictionary gives a 64-byte frame that begins 00 00 00 3C.
    const uint32_t length = uint32_t(frame.length);
    frame.data -= DirectTorrent::kLengthPrefixSize;
    frame.length += DirectTorrent::kLengthPrefixSize;
    ByteOrder::StoreBE32(frame.data, length);
    return frame;
}

}  // namespace direct_torrent_wire

// ---- Login

Memory::ArenaSpan DirectTorrent::MakeLoginPacket() {
    // Sent as the peer id when the folder record or its key is not there, so that "p" is present
    // in either case.
    static const PeerID kNoPeer{};
    const ShareContext* ctx = shareRecord_.get();
    const PeerID& own = ctx != nullptr && ctx->folderKey ? ctx->folderKey->GetPeerID() : kNoPeer;
    const std::string& path = GetWirePath();
    BencodedDict dict;
    dict.InsertString("p", reinterpret_cast<const char*>(own.bytes.data()), PeerID::kSize);
    dict.InsertByteVector("s", GetShareId());
    dict.InsertString("f", path.data(), int64_t(path.size()));
    // The requisites follow the version of the agent this side asks.
    uint32_t version = downloadPeer_ ? downloadPeer_->GetVersion() : 0;
    // Without a download peer a connection's peer supplies the version. With several connections
    // the last one visited decides, in no fixed order; with none it stays 0.
    if (!downloadPeer_)
        for (const auto& [pipe, connection] : connections_)
            if (connection.peer) version = connection.peer->GetVersion();
    const TorrentLoginRequisites requisites =
        ctx != nullptr ? TorrentLoginRequisites::FromEntry(entry_, version, *ctx) : TorrentLoginRequisites();
    requisites.ToDict(dict);

    const uint64_t capacity =
        direct_torrent_wire::kWireLoginFixedRoom + path.size() + GetShareId().size() + requisites.GetInfo().size();
    Memory::ArenaSpan packet =
        Bencoding::SerializeReserved(dict, capacity, direct_torrent_wire::kWireLoginReserve);
    if (packet.empty()) return packet;
    // The length covers the dictionary without the header. For 200 bytes the packet grows to 224,
    // with 200 stored at offset 20, right after the tag.
    const uint32_t length = uint32_t(packet.length);
    packet.data -= kLoginHeaderSize;
    packet.length += kLoginHeaderSize;
    std::memcpy(packet.data, kLoginTag, kLoginTagSize);
    ByteOrder::StoreBE32(packet.data + kLoginTagSize, length);
    Log("send login - peer:%D file:\"%S\"", own.bytes.data(), int(PeerID::kSize), path.c_str());
    return packet;
}

// ---- Version 1 message

bool DirectTorrent::PrepareOutgoingData() {
    // The spans are built once and then reused, so further connections get the same bytes.
    if (!outgoing_.empty()) return true;
    // A held disk buffer is enough to go on, even when its content has no bytes: an empty file
    // still gets a message.
    if (!diskBuffer_ && data_.empty()) return false;
    const uint64_t metaLength = meta_.length;
    // Header and metadata share one span, while the content stays a span of its own so that it can
    // be shared instead of copied. With 100 bytes of metadata and 5000 of content, the head is 108
    // bytes and announces 100 and 5000.
    Memory::ArenaSpan head = AllocFromCache(kV1HeaderSize + metaLength);
    if (head.empty()) {
        Log("no memory for the message header");
        return false;
    }
    ByteOrder::StoreBE32(head.data, uint32_t(metaLength));
    ByteOrder::StoreBE32(head.data + 4, uint32_t(data_.length));
    if (metaLength != 0) std::memcpy(head.data + kV1HeaderSize, meta_.data, size_t(metaLength));
    Memory::ArenaSpan content = ShareOrCopy(data_);
    // An empty span means failure only if there were bytes to share; for an empty file it is the
    // expected result.
    if (content.empty() && data_.length != 0) {
        Log("no memory for the message content");
        return false;
    }
    // Both spans are added after everything that can fail, so a failed call leaves outgoing_ empty
    // and a later call starts over.
    outgoing_.push_back(std::move(head));
    outgoing_.push_back(std::move(content));
    return true;
}

DirectTorrent::Socket::Socket(ConnectionPool* owner, Listener* listener, bool plain,
                              DataPipeMessageThreadConfig* config)
    : PipeConnection<Memory::ArenaSpan>(owner, listener, plain, config), maxLength_(DirectTorrentMaxReceiveLength()) {}

void DirectTorrent::Socket::DataPipeOnDataStart(DataPipe* /*from*/, std::span<uint8_t>* data,
                                                SocketPipe::WriteContinue* next) {
    // One message per connection: once its header is in, nothing more is
    // asked for than its two parts.
    if (stage_ != 0 || data->empty()) return;
    // Leaving stage 0 at once makes this the single header read of the connection. Later calls
    // return at the check above and leave data untouched.
    stage_ = 1;
    // A short chunk is not consumed here: with 3 bytes at hand the request still names all 8
    // header bytes. BeginPart differs, as it copies what is there and asks for the remainder.
    if (data->size() < kV1HeaderSize) {
        *next = SocketPipe::WriteContinue{header_, kV1HeaderSize, &OnHeader, this};
        return;
    }
    std::memcpy(header_, data->data(), kV1HeaderSize);
    *data = data->subspan(kV1HeaderSize);
    OnHeaderComplete(data, next);
}

// The lower pipe has filled header_ and passes no further bytes, so an empty span stands in and
// the first part is requested through next.
void DirectTorrent::Socket::OnHeader(void* object, SocketPipe::WriteContinue* next) {
    std::span<uint8_t> none;
    static_cast<Socket*>(object)->OnHeaderComplete(&none, next);
}

void DirectTorrent::Socket::OnPart(void* object, SocketPipe::WriteContinue* next) {
    std::span<uint8_t> none;
    static_cast<Socket*>(object)->FinishPart(&none, next);
}

void DirectTorrent::Socket::OnHeaderComplete(std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    metaLength_ = ByteOrder::LoadBE32(header_);
    // The two lengths are added as 64-bit values below. In 32 bits, 0xFFFFFFFF plus 1 would wrap
    // to 0 and pass the limit.
    dataLength_ = ByteOrder::LoadBE32(header_ + 4);
    // Checked before anything is allocated: a peer may announce up to
    // 4 GiB - 1 for each part.
    if (uint64_t(metaLength_) + dataLength_ > maxLength_) {
        *data = std::span<uint8_t>();
        Fail("received message with invalid size");
        return;
    }
    BeginPart(metaLength_, data, next);
}

bool DirectTorrent::Socket::BeginPart(uint32_t length, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    // An empty part needs no allocation, but it is still delivered: the listener tells metadata
    // from content by their order, so leaving out empty metadata would make the content look like
    // metadata. The view has no length, so header_ is not read through it.
    part_ = length != 0 ? AllocPacket(length) : direct_torrent_wire::WireView(header_, 0);
    if (length != 0 && (part_.empty() || part_.length < length)) {
        part_.Reset();
        *data = std::span<uint8_t>();
        Fail("no memory for the received message");
        return false;
    }
    // Bytes that came along with the header are used first. For a part of 1000 bytes with 300 at
    // hand, 300 are copied and the remaining 700 are requested at offset 300; OnPart then finishes
    // the part.
    const uint64_t take = std::min<uint64_t>(length, data->size());
    if (take != 0) {
        std::memcpy(part_.data, data->data(), size_t(take));
        *data = data->subspan(size_t(take));
    }
    if (take < length) {
        *next = SocketPipe::WriteContinue{part_.data + take, length - take, &OnPart, this};
        return true;
    }
    FinishPart(data, next);
    return true;
}

// Called once for the metadata and once for the content. If data already holds both, BeginPart and
// FinishPart call each other, but the nesting is bounded because the second finish sets stage 3
// and begins nothing.
void DirectTorrent::Socket::FinishPart(std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    // Moved out first, because BeginPart below reuses part_ for the content.
    Memory::ArenaSpan part = std::move(part_);
    QueuePacket(std::move(part));
    if (stage_ == 1) {
        stage_ = 2;
        BeginPart(dataLength_, data, next);
        return;
    }
    stage_ = 3;
}

void DirectTorrent::Socket::Fail(const char* reason) {
    // Stage 3 makes later data starts return at once, so nothing is read after the error.
    stage_ = 3;
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, direct_torrent_wire::kWireSocketLocation, reason));
}

// ---- Version 2

DirectTorrent_v2::DirectTorrent_v2(std::shared_ptr<TransferSettings> settings) : DirectTorrent(std::move(settings)) {}

// Virtual calls made during destruction stop at the class being destroyed. The error message needs
// this class's BuildPayload and PrepareOutgoingData, which the base destructor could no longer
// reach.
DirectTorrent_v2::~DirectTorrent_v2() {
    // The version 2 disconnect first: an unserved peer learns the error.
    destroying_ = true;
    KillPeers("torrent destroyed");
}

bool DirectTorrent_v2::CanCreateMetadata() {
    // Metadata that is already held does not have to be made again. The seeding completion relies
    // on this to tell a failed hashing from a file that gets no metadata.
    if (!metadata_.empty()) return false;
    return BaseTorrentFile::CanCreateMetadata();
}

void DirectTorrent_v2::BuildPayload(BencodedDict& dict) {
    // Loaded once, so that the value tested and the value named are the same even if the core
    // thread sets another error meanwhile. An error payload carries neither metadata nor content.
    if (const uint64_t error = localError_; error != 0) {
        const std::string name = SyncErrorName(error);
        // Keys that the caller put into dict beforehand are kept, here and for the two below.
        if (dict.Get("error") == nullptr) dict.InsertString("error", name.data(), int64_t(name.size()));
        return;
    }
    // Both refer to bytes the object keeps: serialising copies them once.
    if (!metadata_.empty() && dict.Get("meta") == nullptr)
        dict.InsertByteRange("meta", metadata_.data(), metadata_.size());
    if (diskBuffer_ && dict.Get("data") == nullptr)
        dict.InsertByteRange("data", diskBuffer_->GetData(), diskBuffer_->GetSpanSize());
}

void DirectTorrent_v2::SerializeOutgoingData(uint64_t size, const BencodedDict& dict) {
    // The 4 bytes before each block stay free for the length prefix.
    payload_.Reset();
    try {
        // Content of 1000000 bytes with 500 of metadata asks for 1004596. The blocks come from the
        // cache of the core thread, so this must run there and not in the worker step that fills
        // the dictionary.
        ArenaWriteBuffer buffer(size + metadata_.size() + direct_torrent_wire::kWirePayloadSlack,
                                [](uint64_t n) { return AllocFromCache(n, kLengthPrefixSize); });
        ArenaBencWriter writer(&buffer);
        writer.Write(dict);
        payload_ = buffer.TakeBlock();
    } catch (const std::bad_alloc&) {
        // Nothing to send: the peers time out or get the error message.
        Log("no memory for the payload");
    }
}

bool DirectTorrent_v2::PrepareOutgoingData() {
    if (!outgoing_.empty()) return true;
    if (payload_.empty()) {
        // With neither payload nor error there is nothing to tell the peers yet. With an error, a
        // payload is made on the spot, with a content size of 0 because it holds no data.
        if (localError_ == 0) return false;
        BencodedDict dict;
        BuildPayload(dict);
        SerializeOutgoingData(0, dict);
        if (payload_.empty()) return false;
    }
    // When the payload lies in an arena block, the message shares that block and the prefix goes
    // into the free bytes in front of it. A heap copy is given the same room.
    Memory::ArenaSpan message = ShareOrCopy(payload_, kLengthPrefixSize);
    // The owner's pointer is taken as the start of the block. Data at start plus 4 just passes,
    // and the message then begins exactly at the start; with a smaller gap the prefix would be
    // written outside the block. An empty message asserts too.
    const uint8_t* start = message.owner.get();
    if (message.length == 0 || start == nullptr || message.data < start ||
        uint64_t(message.data - start) < kLengthPrefixSize)
        AssertFailed(direct_torrent_wire::kWireAssertSource, direct_torrent_wire::kWireHeadroomAssertLine,
                     kAssertCode);
    const uint32_t length = uint32_t(message.length);
    message.data -= kLengthPrefixSize;
    message.length += kLengthPrefixSize;
    ByteOrder::StoreBE32(message.data, length);
    outgoing_.push_back(std::move(message));
    return true;
}

void DirectTorrent_v2::SendErrorPacket(DataPipe& socket, uint64_t errorCode, const char* path, size_t length) {
    const std::string name = SyncErrorName(errorCode);
    BencodedDict dict;
    dict.InsertString("error", name.data(), int64_t(name.size()));
    dict.InsertString("f", path, int64_t(length));
    Memory::ArenaSpan packet = direct_torrent_wire::WireFramed(dict, direct_torrent_wire::kWireErrorCapacity,
                                                               direct_torrent_wire::kWireErrorReserve);
    // If serialising gave nothing, no packet is queued and the caller is not told.
    if (!packet.empty()) socket.QueueWrite(std::move(packet));
}

void DirectTorrent_v2::SendErrorPacket(DataPipe& socket, uint64_t errorCode, const std::string& path) {
    SendErrorPacket(socket, errorCode, path.data(), path.size());
}

// Writes straight to the sockets: the local error, the prepared message and the connections' sent
// flags stay as they are.
void DirectTorrent_v2::ReportLoadError(uint64_t errorCode) {
    const std::string& path = GetWirePath();
    for (const auto& [pipe, connection] : connections_)
        if (connection.socket) SendErrorPacket(*connection.socket, errorCode, path);
}

void DirectTorrent_v2::KillPeers(const char* reason) {
    // This comes before the base call, while the connections are still there to be written to. A
    // payload that was already built is not replaced by the error.
    if (!connections_.empty() && localError_ != 0 && payload_.empty()) SendOutgoingData(true);
    DirectTorrent::KillPeers(reason);
}

// Works in three steps: the core thread checks the read and takes over its results, a worker fills
// the dictionary, and the completion serialises and sends it. A failure on the way sets
// localError_ and kills the peers.
void DirectTorrent_v2::OnDoneReadingFromFile(const ErrorInfo& error, std::shared_ptr<DiskBuffer> buffer,
                                             const SyncFileInfo& fileInfo, ByteVector&& metadata,
                                             ByteVector&& hash) {
    if (IsDeleted()) return;
    if (CheckFileUpdatedWhileSeeding(fileInfo, error)) {
        // The error must be set before KillPeers, which turns it into the packet for waiting
        // peers. The same order holds for the other failures in this function.
        localError_ = SE_TORRENT_FILE_CANT_SEED;
        KillPeers("file changed");
        RescanChangedFile();
        return;
    }
    if (error.HasError()) {
        localError_ = SE_TORRENT_FILE_CANT_SEED;
        SetFileError(FileEntryErrorCode::Ignorable);
        KillPeers("read file error");
        return;
    }
    if (!hash.empty()) ReportHashedRead(buffer ? buffer->GetSpanSize() : 0);
    // Must follow the report above, which still reads the size from buffer; the move leaves it
    // null.
    HoldReadContent(std::move(buffer));

    // One message serves all connections, so a single old peer or a single request for the entry
    // decides its form for everyone.
    bool oldPeerPresent = false;
    bool entryWanted = false;
    for (const auto& [pipe, connection] : connections_) {
        if (connection.peer && !peer_version::Above2_255_65535(connection.peer->GetVersion())) oldPeerPresent = true;
        if (connection.wantsEntry) entryWanted = true;
    }

    // The entry copy takes a newly computed hash here, on the core thread:
    // its change-list reader registers with the folder tree.
    if (!metadata.empty()) {
        metadata_ = std::move(metadata);
        if (hash != entry_.GetHash() && shareRecord_) {
            if (!entry_.HasNoOwner()) entry_.SetOwnerId(0);
            entry_.SetHash(*shareRecord_, hash, entry_.GetSize(), uint32_t(pieceCount_));
            entry_.SetModified(true, false);
            if (filesController_) ReplaceChangeListReader(filesController_->StampNewLocalEntry(&entry_));
            SetStoreHashOnUnload(true);
            // Puts the entry into the payload even if no peer asked for it, because its hash has
            // just changed.
            entryUpdated_ = true;
        }
    }

    // Keeps the object alive while the worker uses it; the completion gives the reference back.
    AddRef();
    // Fills the cached path here on the core thread, so that a BuildPayload which needs it on the
    // worker finds it ready.
    GetWirePath();
    auto result = std::make_shared<BencodedDict>();
    const bool withEntry = entryWanted || entryUpdated_;
    std::function<void()> build = [this, result, withEntry, oldPeerPresent] {
        if (withEntry) {
            ByteVector net;
            entry_.WriteNet(net);
            result->InsertByteVector("e2", net);
            // The older dictionary form is added beside "e2", not in place of it.
            if (oldPeerPresent && shareRecord_) entry_.WriteBencoded(result->InsertDict("entry"), *shareRecord_);
        }
        BuildPayload(*result);
    };
    std::function<void()> complete = [this, result] {
        Release();
        // While the worker ran, the object may have been removed or a message, such as an error,
        // may already have gone out.
        if (IsDeleted() || payloadSent_) return;
        if (GetEntry() == nullptr) {
            localError_ = SE_TORRENT_FILE_CANT_SEED;
            KillPeers("entry changed");
            return;
        }
        // Metadata that could be made but is still empty means that the hashing gave nothing. A
        // file for which none can be made goes out without "meta".
        if (metadata_.empty() && CanCreateMetadata()) {
            localError_ = SE_TORRENT_INIT_ERROR;
            KillPeers("hash file error");
            return;
        }
        // The dictionary may still point into metadata_ and the disk buffer, so neither may be
        // replaced before this call.
        SerializeOutgoingData(diskBuffer_ ? diskBuffer_->GetSpanSize() : 0, *result);
        SendOutgoingData(false);
        if (entryUpdated_) UpdateSyncTreeFileEntry(nullptr, uint32_t(entry_.GetTotalPieces()));
    };
    RunOnWorkerPool(std::move(build), std::move(complete));
}

// ---- Version 2 receiving

void DirectTorrent_v2::SetParsedPayload(std::unique_ptr<BencodedDict> parsed) {
    parsedPayload_ = std::move(parsed);
    // Set even when parsed is null, so that GetReceivedPayload does not decode the bytes again.
    payloadParsed_ = true;
}

const BencodedDict* DirectTorrent_v2::GetReceivedPayload() {
    if (!payloadParsed_) {
        // Set before decoding, so a failed attempt is remembered as null and not repeated.
        payloadParsed_ = true;
        bool ok = false;
        BencodedDict decoded = Bencoding::DecodeDict(payload_.data, size_t(payload_.length), &ok);
        if (ok) parsedPayload_ = std::make_unique<BencodedDict>(std::move(decoded));
    }
    return parsedPayload_.get();
}

void DirectTorrent_v2::OnData(DataPipe* /*pipe*/, Memory::ArenaSpan&& packet) {
    // Only the receiving side expects a payload.
    if (IsSeeding()) return;
    // Stored before KillPeers, which sends an error packet only while payload_ is empty.
    payload_ = std::move(packet);
    KillPeers("all data received");
    // The charge includes the length prefix: a payload of 1000 bytes counts as 1004.
    StartCheck([this] { ProcessReceivedPayload(); }, payload_.length + kLengthPrefixSize);
}

// Returns nothing; the outcome is left in members such as verificationFailed_, peerError_ and
// payloadSizeMismatch_ for OnDataVerified, which runs afterwards on the core thread.
void DirectTorrent_v2::ProcessReceivedPayload() {
    const BencodedDict* payload = GetReceivedPayload();
    if (payload == nullptr) {
        Log("unable to parse payload");
        ReportAssertFailure(direct_torrent_wire::kWireAssertSource, direct_torrent_wire::kWireUnparsedPayloadLine,
                            kAssertCode);
        verificationFailed_ = true;
        return;
    }
    // An error takes precedence over whatever else the payload holds. It is recorded as the peer's
    // error and not as a failed verification.
    if (const BencEntity* error = payload->Get("error")) {
        const uint64_t code = SyncErrorFromName(std::string(error->GetStringView()));
        {
            // The core thread reads the peer's error while deciding on updates.
            Torrents::CoreLockScope lock;
            peerError_ = code;
        }
        Log("got error from peer %s", SyncErrorName(peerError_).c_str());
        return;
    }
    const std::string_view meta = payload->GetStringView("meta");
    const std::string_view data = payload->GetStringView("data");
    // These views own nothing, so payload_ and the parsed dictionary have to stay in place for as
    // long as the views are used.
    meta_ = direct_torrent_wire::WireView(meta.data(), meta.size());
    data_ = AlignForDisk(direct_torrent_wire::WireView(data.data(), data.size()));
    // The content must be the entry's, byte for byte in length: neither the
    // check nor the post-download job may read past what arrived.
    auto sizeMatches = [this] {
        // For an entry of 5000 bytes, 4990 received bytes set the mismatch flag and keep 4990 as
        // the received length.
        if (data_.length == entry_.GetSize()) return true;
        payloadSizeMismatch_ = true;
        receivedDataLength_ = data_.length;
        return false;
    };
    if (!sizeMatches()) return;
    if (HasError()) return;

    const std::string_view net = payload->GetStringView("e2");
    const BencEntity* dict = payload->Get("entry");
    if (!net.empty() || dict != nullptr) {
        bool bad = false;
        SyncFileEntry built;
        // The "e2" form wins when both are present, and "entry" is read only without it.
        if (!net.empty()) {
            const PeerID sender = downloadPeer_ ? downloadPeer_->GetPeerID() : PeerID();
            built = EntryFromNet(reinterpret_cast<const uint8_t*>(net.data()), net.size(), sender, bad);
        } else {
            static const BencodedDict kNoEntry;
            // An "entry" of another type is read as an empty dictionary, so the cast is made on
            // real dictionaries only.
            const BencodedDict& source =
                dict->GetType() == BENC_DICT ? static_cast<const BencodedDict&>(*dict) : kNoEntry;
            built = EntryFromDict(source, bad);
        }
        // Drops whatever a failed read left behind. The entry is replaced below in either case,
        // then by an empty one.
        if (bad) built = SyncFileEntry();
        {
            // The core thread's tick reads the entry meanwhile, and the pieces
            // store is the folder's: both change under the lock. Only this job
            // writes the entry until the check ends.
            Torrents::CoreLockScope lock;
            entry_ = std::move(built);
            if (!bad && shareRecord_)
                entry_.SetHavePieces(0, std::span<const uint8_t>(), *shareRecord_, false, false);
        }
        if (bad) {
            verificationFailed_ = true;
            return;
        }
        // Checked a second time because entry_ is now the peer's, whose size may differ from the
        // one compared before.
        if (!sizeMatches()) return;
    } else if (entry_.HasNoHash() && IsHashRequired()) {
        // With no hash known here and none sent along, the content cannot be checked against
        // anything, so it is refused.
        Log("missing file entry in response while meta hash is unknown");
        verificationFailed_ = true;
        return;
    }
    // Where no hash is required, the length comparison above is the whole check of the content.
    if (IsHashRequired()) VerifyReceivedData();
}

DirectTorrent_v2::Socket::Socket(ConnectionPool* owner, Listener* listener, bool plain,
                                 DataPipeMessageThreadConfig* config)
    : PipeConnection<Memory::ArenaSpan>(owner, listener, plain, config), maxLength_(DirectTorrentMaxReceiveLength()) {}

void DirectTorrent_v2::Socket::DataPipeOnDataStart(DataPipe* /*from*/, std::span<uint8_t>* data,
                                                   SocketPipe::WriteContinue* next) {
    if (failed_) return;
    ReadPackets(data, next);
}

// Enters with expectLength_ false, so ReadPackets skips the reading of a prefix and acts on the
// one in lengthBytes_.
void DirectTorrent_v2::Socket::OnLengthFilled(void* object, SocketPipe::WriteContinue* next) {
    std::span<uint8_t> none;
    static_cast<Socket*>(object)->ReadPackets(&none, next);
}

void DirectTorrent_v2::Socket::OnPacketFilled(void* object, SocketPipe::WriteContinue* next) {
    static_cast<Socket*>(object)->PacketReadComplete(next);
}

// Makes no further request: expectLength_ was set back before the wait, so the next data start
// begins with a new prefix.
void DirectTorrent_v2::Socket::PacketReadComplete(SocketPipe::WriteContinue* /*next*/) {
    Memory::ArenaSpan packet = std::move(packet_);
    QueuePacket(std::move(packet));
}

// Loops until data is used up or a request is left in next. With 22 bytes and two packets of 10,
// the first packet is queued, the second prefix is read, 4 bytes of its packet are copied and the
// last 6 are requested.
void DirectTorrent_v2::Socket::ReadPackets(std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    while (!failed_) {
        if (expectLength_) {
            if (data->empty()) return;
            // Cleared before a possible wait, so that the continuation goes straight to the
            // length.
            expectLength_ = false;
            if (data->size() < kLengthPrefixSize) {
                // The lower pipe fills the word; the length is acted on then.
                *next = SocketPipe::WriteContinue{lengthBytes_, kLengthPrefixSize, &OnLengthFilled, this};
                return;
            }
            std::memcpy(lengthBytes_, data->data(), kLengthPrefixSize);
            *data = data->subspan(kLengthPrefixSize);
        }
        expectLength_ = true;
        length_ = ByteOrder::LoadBE32(lengthBytes_);
        // Checked before anything is allocated.
        if (length_ > maxLength_) {
            *data = std::span<uint8_t>();
            Fail("received packet with invalid size");
            return;
        }
        // The headroom constant is 64 bits wide, so the sum cannot wrap. A packet of 100 bytes
        // takes 144, and its data starts at offset 44.
        Memory::ArenaSpan packet = AllocPacket(length_ + kReceiveHeadroom);
        if (packet.empty() || packet.length < length_ + kReceiveHeadroom) {
            *data = std::span<uint8_t>();
            Fail("no memory for the received packet");
            return;
        }
        packet.data += kReceiveHeadroom;
        packet.length = length_;
        const uint64_t take = std::min<uint64_t>(length_, data->size());
        if (take != 0) {
            std::memcpy(packet.data, data->data(), size_t(take));
            *data = data->subspan(size_t(take));
        }
        // A packet of length 0 does not wait: it is queued at once with an empty body.
        if (take < length_) {
            // The member keeps the block alive while the lower pipe writes the rest into it.
            packet_ = std::move(packet);
            *next = SocketPipe::WriteContinue{packet_.data + take, length_ - take, &OnPacketFilled, this};
            return;
        }
        QueuePacket(std::move(packet));
    }
}

void DirectTorrent_v2::Socket::Fail(const char* reason) {
    // Ends the loop in ReadPackets and makes later data starts return without reading.
    failed_ = true;
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, direct_torrent_wire::kWireSocketLocation, reason));
}
