// The bencoded entry form as a peer sends it: whatever decodes is read as an
// entry on fresh tables; a refused entry adds no peer or ACL row, and an
// accepted one is written in all three forms. ASan stops at any bad access.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "events/PeerID.h"
#include "fs/ConversionTableStorage.h"
#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/ByteVector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    ShareContext ctx;
    // The first byte picks the storage's separator.
    ctx.separator = (data[0] & 1) ? '\\' : '/';
    ctx.peerIds = std::make_shared<PeerIDStorage>(nullptr);
    ctx.acls = std::make_shared<FSAclStorage>();
    BencEntity decoded;
    if (!Bencoding::DecodeAll(data + 1, size - 1, decoded) || decoded.GetType() != BENC_DICT) return 0;
    const auto& message = static_cast<const BencodedDict&>(decoded);
    SyncFileEntry entry;
    if (!entry.ReadBencoded(ctx, message)) {
        if (ctx.peerIds->Size() != 0 || ctx.acls->Size() != 0) std::abort();
        return 0;
    }
    BencodedDict out;
    entry.WriteBencoded(out, ctx);
    ByteVector net;
    entry.WriteNet(net);
    ByteVector signing;
    entry.WriteSigningForm(signing, ctx);
    SyncFileEntry again(ctx, out);
    return 0;
}
