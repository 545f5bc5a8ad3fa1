// The direct transfer object: roles, connections, the seeding read, the
// received-content check and the memory accounting.
#include "torrent/DirectTorrent.h"

#include "net/ConnectionPool.h"
#include "util/bencode/bencoding.h"

uint64_t DirectTorrentMaxMetadataLength(uint64_t /*fileSize*/) { return 0; }
uint64_t DirectTorrentMaxReceiveLength() { return 0; }
uint64_t GetDirectTorrentMemoryUsage() { return 0; }
void TrimDirectTorrentAlloc(int64_t /*now*/) {}

DirectTorrent::DirectTorrent(std::shared_ptr<TransferSettings> settings) : BaseTorrentFile(std::move(settings)) {}
DirectTorrent::~DirectTorrent() = default;
bool DirectTorrent::CanCreateMetadata() { return BaseTorrentFile::CanCreateMetadata(); }
void DirectTorrent::OnMetadataLoaded() {}
void DirectTorrent::Load() {}
void DirectTorrent::Remove(const char* /*reason*/) {}
void DirectTorrent::OnTimer() {}
void DirectTorrent::PrintStatus() {}
bool DirectTorrent::CanUnload() { return false; }
bool DirectTorrent::IsActive() const { return true; }
bool DirectTorrent::ConnectPeer(const std::shared_ptr<SyncPeer>& /*peer*/) { return false; }
void DirectTorrent::KillPeers(const char* /*reason*/) {}
std::vector<std::shared_ptr<SyncPeer>> DirectTorrent::GetPeers() const { return {}; }
bool DirectTorrent::UpdateEntry(const std::shared_ptr<SyncPeer>& /*peer*/, SyncFileEntry* /*newer*/) { return false; }
uint64_t DirectTorrent::GetBytesToDownload() const { return 0; }
void DirectTorrent::OnStateChanged(DataPipe* /*pipe*/, DataPipe::State /*state*/, const DataPipeError& /*error*/) {}
void DirectTorrent::OnData(DataPipe* /*pipe*/, Memory::ArenaSpan&& /*packet*/) {}
bool DirectTorrent::SendOutgoingData(bool /*errorOnly*/) { return false; }
bool DirectTorrent::PrepareOutgoingData() { return false; }
void DirectTorrent::ReportLoadError(uint64_t /*errorCode*/) {}
void DirectTorrent::OnDoneReadingFromFile(const ErrorInfo& /*error*/, std::shared_ptr<DiskBuffer> /*buffer*/,
                                          const SyncFileInfo& /*fileInfo*/, ByteVector&& /*metadata*/,
                                          ByteVector&& /*hash*/) {}
bool DirectTorrent::OnIncomingConnection(const std::shared_ptr<SyncPeer>& /*peer*/, std::shared_ptr<DataPipe> /*socket*/,
                                         uint64_t /*errorCode*/, bool /*wantsEntry*/) {
    return false;
}
bool DirectTorrent::ReleaseSeedTorrent() { return false; }
Memory::ArenaSpan DirectTorrent::AlignForDisk(Memory::ArenaSpan&& span) { return std::move(span); }
void DirectTorrent::VerifyReceivedData() {}
void DirectTorrent::OnDataVerified() {}
const std::string& DirectTorrent::GetWirePath() {
    if (!wirePath_) wirePath_.emplace();
    return *wirePath_;
}
Memory::ArenaSpan DirectTorrent::MakeLoginPacket() { return {}; }
void DirectTorrent::SendLogin(DataPipe* /*pipe*/) {}
Memory::ArenaSpan DirectTorrent::AllocFromCache(uint64_t /*n*/, uint64_t /*reserve*/) { return {}; }
ArenaBlockCache& DirectTorrent::Cache() {
    static ArenaBlockCache cache("DirectTorrentAlloc", 1048576);
    return cache;
}
int64_t DirectTorrent::Now() { return 0; }
void DirectTorrent::ChargeMemory(uint64_t /*bytes*/) {}
Memory::ArenaSpan DirectTorrent::ShareOrCopy(const Memory::ArenaSpan& /*span*/) { return {}; }
void DirectTorrent::AttachAsListener(const std::shared_ptr<DataPipe>& /*socket*/) {}
void DirectTorrent::FailPayloadSize(const char* /*what*/, uint64_t /*got*/) {}
void DirectTorrent::StartCheck(void (DirectTorrent::* /*work*/)(), uint64_t /*charge*/) {}
SyncFileEntry* DirectTorrent::LiveEntry() { return GetEntry(); }
DataPipe* DirectTorrent::MakeSocket(ConnectionPool* /*pool*/, DataPipeMessageThreadConfig* /*config*/,
                                    const std::shared_ptr<SyncPeer>& /*peer*/) {
    return nullptr;
}
void DirectTorrent::ReportHashedRead(uint64_t /*bytes*/) {}

DirectTorrent_v2::DirectTorrent_v2(std::shared_ptr<TransferSettings> settings) : DirectTorrent(std::move(settings)) {}
DirectTorrent_v2::~DirectTorrent_v2() = default;
bool DirectTorrent_v2::CanCreateMetadata() { return DirectTorrent::CanCreateMetadata(); }
void DirectTorrent_v2::KillPeers(const char* reason) { DirectTorrent::KillPeers(reason); }
void DirectTorrent_v2::OnData(DataPipe* /*pipe*/, Memory::ArenaSpan&& /*packet*/) {}
bool DirectTorrent_v2::PrepareOutgoingData() { return false; }
void DirectTorrent_v2::ReportLoadError(uint64_t /*errorCode*/) {}
void DirectTorrent_v2::OnDoneReadingFromFile(const ErrorInfo& /*error*/, std::shared_ptr<DiskBuffer> /*buffer*/,
                                             const SyncFileInfo& /*fileInfo*/, ByteVector&& /*metadata*/,
                                             ByteVector&& /*hash*/) {}
void DirectTorrent_v2::BuildPayload(BencodedDict& /*dict*/) {}
void DirectTorrent_v2::SerializeOutgoingData(uint64_t /*size*/, const BencodedDict& /*dict*/) {}
void DirectTorrent_v2::SendErrorPacket(DataPipe& /*socket*/, uint64_t /*errorCode*/, const std::string& /*path*/) {}
void DirectTorrent_v2::SendErrorPacket(DataPipe& /*socket*/, uint64_t /*errorCode*/, const char* /*path*/,
                                       size_t /*length*/) {}
const BencodedDict* DirectTorrent_v2::GetReceivedPayload() { return nullptr; }
void DirectTorrent_v2::ProcessReceivedPayload() {}
DataPipe* DirectTorrent_v2::MakeSocket(ConnectionPool* /*pool*/, DataPipeMessageThreadConfig* /*config*/,
                                       const std::shared_ptr<SyncPeer>& /*peer*/) {
    return nullptr;
}
void DirectTorrent_v2::SetParsedPayload(std::unique_ptr<BencodedDict> parsed) { parsedPayload_ = std::move(parsed); }

DirectTorrent::Socket::Socket(ConnectionPool* owner, Listener* listener, bool plain, DataPipeMessageThreadConfig* config)
    : PipeConnection<Memory::ArenaSpan>(owner, listener, plain, config) {}
void DirectTorrent::Socket::DataPipeOnDataStart(DataPipe* /*from*/, std::span<uint8_t>* /*data*/,
                                                SocketPipe::WriteContinue* /*next*/) {}
void DirectTorrent::Socket::OnHeader(void* /*object*/, SocketPipe::WriteContinue* /*next*/) {}
void DirectTorrent::Socket::OnPart(void* /*object*/, SocketPipe::WriteContinue* /*next*/) {}
bool DirectTorrent::Socket::BeginPart(uint32_t /*length*/, std::span<uint8_t>* /*data*/,
                                      SocketPipe::WriteContinue* /*next*/) {
    return false;
}
void DirectTorrent::Socket::FinishPart(std::span<uint8_t>* /*data*/, SocketPipe::WriteContinue* /*next*/) {}
void DirectTorrent::Socket::Fail(const char* /*reason*/) {}

DirectTorrent_v2::Socket::Socket(ConnectionPool* owner, Listener* listener, bool plain,
                                 DataPipeMessageThreadConfig* config)
    : PipeConnection<Memory::ArenaSpan>(owner, listener, plain, config) {}
void DirectTorrent_v2::Socket::DataPipeOnDataStart(DataPipe* /*from*/, std::span<uint8_t>* /*data*/,
                                                   SocketPipe::WriteContinue* /*next*/) {}
void DirectTorrent_v2::Socket::PacketReadComplete(SocketPipe::WriteContinue* /*next*/) {}
void DirectTorrent_v2::Socket::OnLengthFilled(void* /*object*/, SocketPipe::WriteContinue* /*next*/) {}
void DirectTorrent_v2::Socket::OnPacketFilled(void* /*object*/, SocketPipe::WriteContinue* /*next*/) {}
void DirectTorrent_v2::Socket::ReadPackets(std::span<uint8_t>* /*data*/, SocketPipe::WriteContinue* /*next*/) {}
void DirectTorrent_v2::Socket::Fail(const char* /*reason*/) {}
