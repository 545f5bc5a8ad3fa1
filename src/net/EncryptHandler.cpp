#include "net/EncryptHandler.h"

#include <cstring>

#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/util/TokenVector.h"
#include "net/TlsPskHandler.h"

namespace {

// Peer-protocol packet magics: a peer that starts with one speaks SRP.
constexpr size_t kMagicLength = 5;
constexpr char kMagicPlomx[] = "PLOMX";
constexpr char kMagicDuvra[] = "DUVRA";

bool SettingsAllowSrp(const std::shared_ptr<TransferSettings>& settings) {
    if (settings == nullptr) return false;
    return CipherList(settings->Get<std::string>(tsid::tunnel_ciphers)).HasSrp();
}

// The SRP handler is not part of this build: a connection that needs it
// gets none and fails negotiation.
std::unique_ptr<EncryptHandler> MakeSrpHandler() { return nullptr; }

std::unique_ptr<EncryptHandler> MakePskHandler(const std::shared_ptr<TransferSettings>& settings,
                                               std::shared_ptr<FolderKey> key, const PeerID* remote) {
    if (remote == nullptr) return std::make_unique<PSKEncryptHandler>(settings);
    return std::make_unique<PSKEncryptHandler>(settings, std::move(key), *remote);
}

}  // namespace

EncryptHandler::~EncryptHandler() = default;

std::unique_ptr<EncryptHandler> EncryptHandler::CreatePipeHandler(EncryptHandlerReturnPipe*) { return nullptr; }

void EncryptHandler::SetError(SYNC_ERROR code) { error_ = DataPipeError(code, "EncryptHandler", std::string()); }

void EncryptHandler::MoveStateTo(EncryptHandler& other) {
    other.returnPipe_ = returnPipe_;
    other.error_ = error_;
    other.keyContext_ = std::move(keyContext_);
    other.remotePeer_ = remotePeer_;
    other.role_ = role_;
    other.word_ = word_;
}

std::unique_ptr<EncryptHandler> CreateIncomingEncryptHandler(const std::shared_ptr<TransferSettings>& settings,
                                                             const uint8_t* first, size_t length, bool* decided) {
    *decided = false;
    if (first == nullptr || length < kMagicLength) return nullptr;
    *decided = true;
    const bool magic = std::memcmp(first, kMagicPlomx, kMagicLength) == 0 ||
                       std::memcmp(first, kMagicDuvra, kMagicLength) == 0;
    std::unique_ptr<EncryptHandler> handler =
        magic && SettingsAllowSrp(settings) ? MakeSrpHandler() : MakePskHandler(settings, nullptr, nullptr);
    if (handler != nullptr) handler->SetRole(EncryptHandler::kServer);
    return handler;
}

std::unique_ptr<EncryptHandler> CreateOutgoingEncryptHandler(const std::shared_ptr<TransferSettings>& settings,
                                                             std::shared_ptr<FolderKey> key, const PeerID& remote,
                                                             TRANSPORT transport, bool /*srpOption*/, int role) {
    constexpr uint8_t kLastOlderKind = 31;
    std::unique_ptr<EncryptHandler> handler;
    if (transport == INPROC) {
        handler = MakeSrpHandler();
    } else if (remote.bytes[0] <= kLastOlderKind && key != nullptr && key->allowOlderKex &&
               SettingsAllowSrp(settings)) {
        handler = MakeSrpHandler();
    } else {
        handler = MakePskHandler(settings, std::move(key), &remote);
    }
    if (handler != nullptr) handler->SetRole(role);
    return handler;
}
