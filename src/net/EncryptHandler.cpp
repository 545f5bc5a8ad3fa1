/*
 * Chooses the protocol engine for a connection and keeps the state that engines share. An accepted
 * connection is judged by its first bytes, an opened one by transport, remote kind, key and cipher
 * settings; in both cases TLS-PSK is the fallback when SRP does not qualify. Both factories set
 * the role before returning, so the handshake starts knowing its side.
 */
#include "net/EncryptHandler.h"

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/util/TokenVector.h"
#include "net/SyncEncryptHandler.h"
#include "net/SyncPacket.h"
#include "net/TlsPskHandler.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

// Agent kinds up to this one may be opened with SRP.
constexpr uint8_t kLastSrpKind = 31;

// The cipher list is parsed anew at each call, so a changed setting applies to the next
// connection. Without settings SRP is refused.
bool SettingsAllowSrp(const std::shared_ptr<TransferSettings>& settings) {
    if (settings == nullptr) return false;
    return CipherList(settings->Get<std::string>(tsid::tunnel_ciphers)).HasSrp();
}

std::unique_ptr<EncryptHandler> MakePskHandler(const std::shared_ptr<TransferSettings>& settings,
                                               std::shared_ptr<FolderKey> key, const PeerID* remote) {
    // A null remote marks an accepted connection; the key argument is then ignored.
    if (remote == nullptr) return std::make_unique<PSKEncryptHandler>(settings);
    return std::make_unique<PSKEncryptHandler>(settings, std::move(key), *remote);
}

}  // namespace

EncryptHandler::~EncryptHandler() = default;

std::unique_ptr<EncryptHandler> EncryptHandler::CreatePipeHandler(EncryptHandlerReturnPipe*) { return nullptr; }

void EncryptHandler::SetError(SYNC_ERROR code) { error_ = DataPipeError(code, "EncryptHandler", std::string()); }

bool EncryptHandler::IsBencodedMessage(const uint8_t* data, size_t length) {
    // Most ciphertext fails here, before the decoder sees it.
    if (data == nullptr || length == 0 || data[0] != 'd') return false;
    BencodedDict dict;
    if (Bencoding::DecodeView(data, data + length, dict) == nullptr || dict.GetType() != BENC_DICT) return false;
    // "d1:mi1ee" passes; "de" is a dictionary too but lacks the key and is refused.
    return dict.Get("m") != nullptr;
}

void EncryptHandler::MoveStateTo(EncryptHandler& other) {
    other.returnPipe_ = returnPipe_;
    other.error_ = error_;
    // The key is moved, so this handler's keyContext() is null afterwards; the other fields are
    // copied.
    other.keyContext_ = std::move(keyContext_);
    other.remotePeer_ = remotePeer_;
    other.role_ = role_;
    other.word_ = word_;
}

std::unique_ptr<EncryptHandler> CreateIncomingEncryptHandler(const std::shared_ptr<TransferSettings>& settings,
                                                             const uint8_t* first, size_t length, bool* decided,
                                                             bool inProcess) {
    *decided = false;
    if (first == nullptr) return nullptr;
    const int kind = SyncPacket::IsSyncPacket(first, length);
    // Too few bytes to tell: *decided is still false, so the caller keeps them and asks again with
    // more.
    if (kind == 2) return nullptr;
    *decided = true;
    std::unique_ptr<EncryptHandler> handler;
    if (kind == 1 && (inProcess || SettingsAllowSrp(settings))) {
        handler = std::make_unique<SyncEncryptHandler>();
    } else {
        // An agent packet header lands here too when SRP is not allowed.
        handler = MakePskHandler(settings, nullptr, nullptr);
    }
    handler->SetRole(EncryptHandler::kServer);
    return handler;
}

std::unique_ptr<EncryptHandler> CreateOutgoingEncryptHandler(const std::shared_ptr<TransferSettings>& settings,
                                                             std::shared_ptr<FolderKey> key, const PeerID& remote,
                                                             TRANSPORT transport, bool srpOption, int role) {
    std::unique_ptr<EncryptHandler> handler;
    if (transport == INPROC) {
        handler = std::make_unique<SyncEncryptHandler>(std::move(key), remote, false);
    } else if (remote.bytes[0] <= kLastSrpKind && key != nullptr && key->allowOlderKex && SettingsAllowSrp(settings)) {
        // A kind byte of 31 can reach this branch, 32 cannot. In-process connections were settled
        // above without a look at the settings.
        handler = std::make_unique<SyncEncryptHandler>(std::move(key), remote, srpOption);
    } else {
        handler = MakePskHandler(settings, std::move(key), &remote);
    }
    handler->SetRole(role);
    return handler;
}
