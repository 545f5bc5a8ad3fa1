/*
 * Reads from the copied entry what needs the share's context, falling back to a default when the
 * share is null.
 */
#include "fs/FileEntryView.h"

#include "fs/ShareContext.h"
#include "fs/storage/PeerIDStorage.h"

PeerID FileEntryView::GetOwner(const ShareContext* share) const {
    // A share may also come without a peer id table.
    const PeerID* owner = share != nullptr && share->peerIds ? share->peerIds->Get(entry_.GetOwnerID()) : nullptr;
    return owner != nullptr ? *owner : PeerID();
}

bool FileEntryView::CheckConsistency(const ShareContext* share) const {
    return share == nullptr || entry_.CheckConsistency(*share);
}

std::string FileEntryView::GetAllFmt(const ShareContext* share) const {
    return share != nullptr ? entry_.DumpJson(*share, false) : std::string();
}
