#pragma once
// The transfer's log lines: "SF[%R]: ..." for the folder, "SF[%R] [%04X]:
// ..." for one of its peers. Masked lines go out only under their debug
// mask; plain ones always with their mask.

#include <cstdint>

class BaseTransfer;
struct PeerID;

namespace TransferLog {

constexpr uint32_t kFolderMask = 0x8000;
constexpr uint32_t kPeerMask = 1;

void Folder(const BaseTransfer& transfer, uint32_t mask, const char* format, ...);
void FolderPlain(const BaseTransfer& transfer, uint32_t mask, const char* format, ...);
void Peer(const BaseTransfer& transfer, const PeerID* peer, uint32_t mask, const char* format, ...);
void PeerPlain(const BaseTransfer& transfer, const PeerID* peer, uint32_t mask, const char* format, ...);

}  // namespace TransferLog
