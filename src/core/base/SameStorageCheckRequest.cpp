/*
 * Turns the probe request into a bencoded dictionary and back; both directions must use the same
 * keys and the same signed form of the ids.
 */
#include "core/base/SameStorageCheckRequest.h"

#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace Scaleout {

void SameStorageCheckRequest::WriteTo(BencodedDict& out) const {
    // The dictionary holds signed integers, so kNoId (all ones) travels as -1, and the cast back
    // in Decode restores all ones.
    out.InsertInt64("diskdev", static_cast<int64_t>(deviceId));
    out.InsertInt64("diskid", static_cast<int64_t>(diskId));
    out.InsertStringChecked("probe", probe);
}

std::optional<SameStorageCheckRequest> SameStorageCheckRequest::Decode(std::span<const uint8_t> body,
                                                                       const PeerID& leader) {
    BencodedDict dict;
    if (body.empty() || !Bencoding::DecodeAll(body.data(), body.size(), dict) || dict.GetType() != BENC_DICT)
        return std::nullopt;
    SameStorageCheckRequest request;
    request.probe = dict.GetString("probe");
    request.peer = leader;
    request.diskId = static_cast<uint64_t>(dict.GetInt64("diskid", 0));
    request.deviceId = static_cast<uint64_t>(dict.GetInt64("diskdev", 0));
    return request;
}

}  // namespace Scaleout
