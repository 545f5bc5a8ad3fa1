// The network entry form as a peer sends it, read from a sender that the
// folder knows, with or without a local base record; an accepted entry is
// written again in both binary forms and read back. ASan stops at any bad
// access.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "events/PeerID.h"
#include "fs/ConversionTableStorage.h"
#include "fs/FSAclStorage.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ShareContext ctx;
    // The first byte picks the separator, a base record and its ACL count.
    const uint8_t options = data[0];
    ctx.separator = (options & 1) ? '\\' : '/';
    ctx.peerIds = std::make_shared<PeerIDStorage>(nullptr);
    ctx.acls = std::make_shared<FSAclStorage>();
    auto peers = ctx.peerIds;
    ctx.conversionTables =
        std::make_shared<ConversionTableStorage>(ByteVector(), [peers] { return static_cast<uint32_t>(peers->Size()); });
    PeerID sender;
    sender.bytes.fill(0x51);
    const uint32_t slot = ctx.peerIds->GetOrAdd(sender).first;
    PeerID other;
    other.bytes.fill(0x61);
    ctx.conversionTables->Set(ConversionTableStorage::kOwnerIds, slot, ctx.peerIds->GetOrAdd(other).first, 1);
    ctx.conversionTables->Set(ConversionTableStorage::kAclIds, slot, 0, 0);

    SyncFileEntry base(ctx, PathVectorT<std::string>("d/f", '/'), FT_FILE);
    base.SetOwnerIDRaw(1);
    const uint8_t ids[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    const size_t baseIds = std::min<size_t>((options >> 2) & 3, 2);
    if (baseIds != 0) FileEntryExtra(&base).Set(5, ids, baseIds * 4, baseIds * 4);
    const SyncFileEntry* basePtr = (options & 2) ? &base : nullptr;

    SyncFileEntry entry(ctx, data + 1, size - 1, sender, basePtr);
    if (entry.GetStateRaw() == SyncFileEntry::kUnknown) return 0;
    ByteVector net;
    entry.WriteNet(net);
    ByteVector signing;
    entry.WriteSigningForm(signing, ctx);
    SyncFileEntry again(ctx, net.data(), net.size(), sender, basePtr);
    return 0;
}
