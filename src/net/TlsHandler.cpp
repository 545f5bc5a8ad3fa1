/*
 * Passes a connection's bytes between its pipe and a TLS context. Plaintext written too early
 * waits in pending_; the context's listener call leads to Flush, which sends it. GetError turns
 * the context's error kind into a connection error, and the client class at the end builds its
 * context and reads the server's fingerprint from it.
 */
#include "net/TlsHandler.h"

#include <utility>

#include "errors/SyncErrors.h"
#include "crypto/X509SyncCertificate.h"
#include "util/print/LogPrint.h"

BaseTLSEncryptHandler::BaseTLSEncryptHandler(std::shared_ptr<BaseTLSConnectionCtx> context)
    : context_(std::move(context)) {}

BaseTLSEncryptHandler::~BaseTLSEncryptHandler() {
    pending_ = ByteVector();
    context_.reset();
}

// True means the bytes went to the context, false that they were kept in pending_ for Flush.
bool BaseTLSEncryptHandler::Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) {
    returnPipe_ = pipe;
    if (context_ != nullptr && context_->IsEstablished()) {
        context_->Encrypt(data, length, pipe);
        return true;
    }
    if (data != nullptr && length != 0) pending_.Append(data, length);
    return false;
}

void BaseTLSEncryptHandler::Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) {
    if (context_ == nullptr) return;
    size_t n = length;
    context_->Decrypt(data, &n, pipe);
}

bool BaseTLSEncryptHandler::Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool) {
    returnPipe_ = pipe;
    if (context_ == nullptr) return false;
    if (context_->IsEstablished()) return true;
    return context_->Process(pending, pipe);
}

void BaseTLSEncryptHandler::Flush(EncryptHandlerReturnPipe* pipe) {
    if (pending_.empty() || context_ == nullptr) return;
    // The buffer is emptied before the context is called, so a nested Flush finds nothing and
    // cannot send the same bytes twice.
    ByteVector plain = std::move(pending_);
    pending_ = ByteVector();
    context_->Encrypt(plain.data(), plain.size(), pipe);
}

// An error held by the handler itself wins over the context's. Kind 5, for example, gives
// SE_ENC_PEER_VERIFY_ERROR, while kind 6 falls to the default.
DataPipeError BaseTLSEncryptHandler::GetError() const {
    if (error_.code() != SE_NO_ERROR) return error_;
    if (context_ == nullptr) return DataPipeError();
    SYNC_ERROR code = SE_NO_ERROR;
    switch (context_->errorKind()) {
        case 0: return DataPipeError();
        case 1:
        case 2:
        case 3: code = SE_ENC_FORBIDDEN_BY_REMOTE; break;
        case 4:
        case 5: code = SE_ENC_PEER_VERIFY_ERROR; break;
        case 8: code = SE_ENC_FATAL_ERROR; break;
        default: code = SE_ENC_UNKNOWN_ERROR; break;
    }
    return DataPipeError(code, "BaseTLSEncryptHandler", context_->errorText());
}

FingerprintCheckTLSEncryptHandler::FingerprintCheckTLSEncryptHandler(
    std::shared_ptr<const ByteVector> fingerprint, std::shared_ptr<const std::vector<std::string>> hosts,
    std::string caPath, TlsCertCheck mode, std::string serverHost)
    : BaseTLSEncryptHandler(std::make_shared<FingerprintCheckTLSConnectionCtx>(
          std::move(fingerprint), std::move(hosts), std::move(caPath), mode, std::move(serverHost))) {
    // SetRole on the handler changes only its own role_, so the role is handed to the context
    // separately, before Init runs.
    context_->SetListener(this);
    SetRole(kClient);
    context_->SetRole(role_);
    if (!context_->Init()) AssertFailed(QS_ASSERT_SOURCE("net/SSLEncryptHandler"), 136, kAssertCode);
}

std::shared_ptr<const ByteVector> FingerprintCheckTLSEncryptHandler::GetPeerFingerprint() const {
    if (context_ == nullptr) AssertFailed(QS_ASSERT_SOURCE("net/SSLEncryptHandler"), 141, kAssertCode);
    auto* tls = dynamic_cast<TLSConnectionCtx*>(context_.get());
    if (tls == nullptr) return nullptr;
    std::shared_ptr<X509SyncCertificate> certificate = tls->GetCertificate();
    // No certificate and an empty fingerprint both come back as null, so a caller has one case to
    // test.
    if (certificate == nullptr) return nullptr;
    std::shared_ptr<ByteVector> fingerprint = certificate->GetFingerprint();
    if (fingerprint == nullptr || fingerprint->empty()) return nullptr;
    return fingerprint;
}
