#pragma once
// Direct transfers over a test folder: the entries carry the real hash of a
// generated content, a receiving object connects through a tunnel stream
// whose socket runs over a fed pipe (what it writes is kept, what the test
// feeds reaches its framing), and a seeding object is handed sockets of its
// own over fed pipes. Object calls run on the pipes' message thread; the
// notices the objects post wait for Cycle().

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/peers/SyncPeer.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/DiskBuffer.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/util/FileInfo.h"
#include "net/TunnelConnection.h"
#include "net/TunnelConnectionImpl.h"
#include "torrent/DirectTorrent.h"
#include "torrent/PeerWireTestChain.h"
#include "torrent/folder/TorrentTestSupport.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/Memory.h"

namespace direct_torrent_fixture {

using peer_wire_test_chain::Be32;
using peer_wire_test_chain::WireFeedPipe;

// Owned heap bytes, as a socket's packet.
inline Memory::ArenaSpan HeapSpan(const std::string& bytes) {
    const uint64_t capacity = bytes.size() + 1;
    void* block = MemAlloc(size_t(capacity));
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    return Memory::ArenaSpan(static_cast<uint8_t*>(block), bytes.size(), Memory::Arena::Ptr::Heap(block, capacity));
}

inline std::string Text(const Memory::ArenaSpan& span) {
    return span.length == 0 ? std::string() : std::string(span.chars(), span.length);
}

inline std::string Bencoded(const BencEntity& value) {
    const ByteVector bytes = value.SerializeToByteVector();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A copy of the dictionary the bytes hold (empty when they hold none).
inline BencodedDict Decoded(const std::string& bytes) { return BencodedDict(ByteVector(bytes.data(), bytes.size())); }

// A file's content with its metadata and file hash under the folder's key.
struct Content {
    std::string bytes;
    ByteVector metadata;
    ByteVector hash;
    uint32_t pieces = 0;
};

// A file entry of the folder with the content's hash and size; its folders
// are made first.
inline SyncFileEntry* AddContentEntry(torrent_test_support::TorrentFolder& folder, const std::string& path,
                                      const Content& content, bool onDisk) {
    ShareContext& ctx = *folder.f.ctx;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (folder.f.fc->FindEntryByRelativePath(parent) == nullptr)
            folder.f.fc->InsertEntry(*folder.f.Built(parent, FT_DIRECTORY));
    }
    auto built = std::make_shared<SyncFileEntry>(ctx, PathVectorT<std::string>(path, '/'), content.hash,
                                                 content.pieces, content.bytes.size(), FT_FILE);
    built->SetMTime(1000);
    built->SetSelected(true);
    built->SetExists(true, 0, ctx);
    SyncFileEntry* e = folder.f.fc->InsertEntry(*built);
    if (!onDisk) e->SetExists(false, 0, ctx);
    return e;
}

inline Content MakeContent(const std::shared_ptr<TransferSettings>& settings, const ShareContext& ctx, size_t size,
                           char seed) {
    Content c;
    c.bytes.resize(size);
    for (size_t i = 0; i < size; ++i) c.bytes[i] = char(seed + char(i % 53));
    SyncTorrentCreator creator(settings, ctx, size, 0);
    creator.HashRange(reinterpret_cast<const uint8_t*>(c.bytes.data()), size, 0);
    creator.BuildInfo(c.metadata, c.hash);
    c.pieces = uint32_t(creator.GetPiecesCount());
    return c;
}

// The version 1 message and the version 2 payload frame.
inline std::string V1Message(const std::string& meta, const std::string& data) {
    return Be32(uint32_t(meta.size())) + Be32(uint32_t(data.size())) + meta + data;
}
inline std::string V2Frame(const std::string& payload) { return Be32(uint32_t(payload.size())) + payload; }

using torrent_test_support::StreamTransfer;

// A version 1 seed whose metadata the test gives, as a metadata load would.
class MetadataSeed final : public DirectTorrent {
public:
    using DirectTorrent::DirectTorrent;
    void SetMetadata(const ByteVector& metadata) { metadata_ = metadata; }
};

constexpr uint32_t kV1Peer = 0x02020000;
constexpr uint32_t kV2Peer = 0x02030000;
constexpr uint32_t kV3Peer = 0x03000000;

class DirectTorrentFixture : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        savedMaxFileSize_ = g_coreSettings.direct_torrent_max_file_size;
        g_coreSettings.direct_torrent_max_file_size = 10485760;
        TunnelConnection::Params params;
        params.pool = &running.pool;
        params.outgoing = true;
        params.config = &thread;
        params.peerVersion = kV3Peer;
        tunnel_ = CreateTunnelConnection(params);
        ASSERT_NE(tunnel_, nullptr);
        lines.Clear();
    }
    void TearDown() override {
        tunnel_.reset();
        // The objects' notices give their references back first.
        Cycle();
        thread.Run([this] {
            // Closed first: a socket forgets its listener as it closes.
            sockets.clear();
            for (auto& t : torrents) {
                while (t->GetRefCount() > 0) t->Release();
                t.reset();
            }
        });
        Cycle();
        NetTestWaitFor([this] { return thread.users.load() == 0; });
        NetTestWaitFor([this] { return running.pool.pipeCount() == 0; });
        g_coreSettings.direct_torrent_max_file_size = savedMaxFileSize_;
        MessageThreadFixture::TearDown();
    }

    // A file entry of the folder with the content's hash and size.
    SyncFileEntry* AddEntry(const std::string& path, const Content& content, bool onDisk) {
        return AddContentEntry(folder, path, content, onDisk);
    }
    Content MakeFile(size_t size, char seed = 'a') { return MakeContent(folder.f.settings, *folder.f.ctx, size, seed); }

    // An object of class T bound to the entry (not registered).
    template <class T>
    T& Make(SyncFileEntry* entry, bool hashRequired = true) {
        auto t = std::make_unique<T>(folder.f.settings);
        T& ref = *t;
        thread.Run([&] {
            ref.SetHashRequired(hashRequired);
            ref.Init(entry, folder.f.fc, nullptr);
        });
        torrents.push_back(std::move(t));
        return ref;
    }
    std::shared_ptr<SyncPeer> Peer(uint8_t seed, uint32_t version) {
        PeerID id;
        for (size_t i = 0; i < PeerID::kSize; ++i) id.bytes[i] = uint8_t(seed + i);
        std::shared_ptr<SyncPeer> peer = SyncPeer::Create(folder.f.settings, id, &transfer, kPeerPlain, nullptr);
        peer->SetVersion(version);
        return peer;
    }

    // Connects the receiving object to peer; its socket runs over a fed pipe
    // that is connected when this returns (the login is then on its way).
    WireFeedPipe* Connect(DirectTorrent& t, const std::shared_ptr<SyncPeer>& peer) {
        transfer.tunnel = static_cast<TunnelConnection*>(tunnel_.get());
        transfer.made = nullptr;
        bool connected = false;
        thread.Run([&] { connected = t.ConnectPeer(peer); });
        EXPECT_TRUE(connected);
        if (!connected || transfer.made == nullptr) return nullptr;
        auto* feed = new WireFeedPipe(&running.pool);
        auto* socket = static_cast<DataPipeMessageThread*>(transfer.made);
        socket->BindWithNextMT(feed);
        running.Run([socket] { socket->StackInitialized(); });
        // The login leaves once the connected state reached the object.
        NetTestWaitFor([feed] { return !feed->Writes().empty(); });
        thread.Settle();
        return feed;
    }
    // A socket of the seeding side over a fed pipe, connected; the fixture
    // keeps it (and so its pipe) until the test ends.
    template <class S>
    std::shared_ptr<DataPipe> SeedSocket(WireFeedPipe** feedOut) {
        auto* feed = new WireFeedPipe(&running.pool);
        auto* raw = new S(&running.pool, nullptr, true, &thread);
        raw->BindWithNextMT(feed);
        std::shared_ptr<DataPipe> socket = DataPipe::MakeShared(raw);
        running.Run([raw] { raw->StackInitialized(); });
        NetTestWaitFor([&] { return raw->state() != DataPipe::kInitial; });
        thread.Settle();
        if (feedOut != nullptr) *feedOut = feed;
        sockets.push_back(socket);
        return socket;
    }
    // Feeds bytes to the pipe; what they produced has reached the object.
    void Feed(WireFeedPipe* feed, const std::string& bytes, bool oneAtATime = false) {
        running.Run([&] { feed->Feed(bytes, oneAtATime); });
        thread.Settle();
        thread.Settle();
    }
    // The seeding object read the file: the content as its read gave it.
    void ReadDone(DirectTorrent& t, const Content& content, ByteVector metadata = ByteVector(),
                  ByteVector hash = ByteVector(), const ErrorInfo& error = ErrorInfo()) {
        std::shared_ptr<DiskBuffer> buffer = DiskBuffer::Allocate(content.bytes.size());
        ASSERT_NE(buffer, nullptr);
        std::memcpy(buffer->GetData(), content.bytes.data(), content.bytes.size());
        thread.Run([&] { t.OnDoneReadingFromFile(error, buffer, SyncFileInfo(), std::move(metadata), std::move(hash)); });
        thread.Settle();
    }
    // The folder's reports of connection changes, as "reason/peer error".
    std::vector<std::string> Reports() {
        Cycle();
        std::vector<std::string> out;
        for (const auto& r : folder.transfer.reports) out.push_back(r.reason + "/" + std::to_string(r.peerError));
        return out;
    }
    bool Logged(const std::string& text) {
        for (const std::string& line : lines.Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    torrent_test_support::TorrentFolder folder;
    StreamTransfer transfer;
    NetTestMsgThread thread;
    NetTestRunningPool running;
    std::vector<std::unique_ptr<DirectTorrent>> torrents;
    std::vector<std::shared_ptr<DataPipe>> sockets;

private:
    std::shared_ptr<TunnelConnection> tunnel_;
    int64_t savedMaxFileSize_ = 0;
};

}  // namespace direct_torrent_fixture
