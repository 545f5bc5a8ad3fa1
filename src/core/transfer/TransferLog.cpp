/*
 * Builds the text of a log line about a transfer, or about one of its peers, and hands it to the
 * log printer. The variadic entry points differ just in the masked flag and the peer they pass to
 * the shared Emit, which expands the caller's format first and then prints the result behind the
 * folder prefix.
 */
#include "core/transfer/TransferLog.h"

#include <cstdarg>
#include <string>

#include "events/PeerID.h"
#include "core/transfer/BaseTransfer.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace TransferLog {
namespace {

void Emit(bool masked, const BaseTransfer& transfer, const PeerID* peer, uint32_t mask, const char* format,
          va_list ap) {
    // Tested before the format is expanded, so a masked line whose mask is off costs no string
    // work.
    if (masked && !IsLogMaskEnabled(mask)) return;
    const std::string text = StrFormatV(format, ap);
    const ByteVector& folder = transfer.GetLogIdentity();
    // Without a peer the line takes the folder form, which lets callers log while a connection's
    // peer is still unknown.
    if (peer != nullptr) {
        const unsigned id = peer->ShortId();
        if (masked) LogPrintMasked(mask, "SF[%R] [%04X]: %s", &folder, id, text.c_str());
        else LogPrint(mask, "SF[%R] [%04X]: %s", &folder, id, text.c_str());
    } else {
        if (masked) LogPrintMasked(mask, "SF[%R]: %s", &folder, text.c_str());
        else LogPrint(mask, "SF[%R]: %s", &folder, text.c_str());
    }
}

}  // namespace

void Folder(const BaseTransfer& transfer, uint32_t mask, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Emit(true, transfer, nullptr, mask, format, ap);
    va_end(ap);
}

void FolderPlain(const BaseTransfer& transfer, uint32_t mask, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Emit(false, transfer, nullptr, mask, format, ap);
    va_end(ap);
}

void Peer(const BaseTransfer& transfer, const PeerID* peer, uint32_t mask, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Emit(true, transfer, peer, mask, format, ap);
    va_end(ap);
}

void PeerPlain(const BaseTransfer& transfer, const PeerID* peer, uint32_t mask, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Emit(false, transfer, peer, mask, format, ap);
    va_end(ap);
}

}  // namespace TransferLog
