#include "util/archive/GzipBody.h"
#include "util/codec/ByteOrder.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>

namespace {

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr size_t kHeaderSize = 10;
constexpr size_t kTrailerSize = 8;

// Moves *pos past a NUL-terminated header field; false when the NUL is missing.
bool SkipZeroTerminated(const uint8_t* data, size_t length, size_t* pos) {
    while (*pos < length) {
        if (data[(*pos)++] == 0) return true;
    }
    return false;
}

// Inflates raw deflate data into exactly `room` bytes; the stream must end
// with its last input byte and fill the room.
bool InflateExact(const uint8_t* in, size_t inLength, uint8_t* out, uInt room) {
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
    zs.next_out = out;
    zs.avail_out = room;
    size_t left = inLength;
    int ret;
    for (;;) {
        if (zs.avail_in == 0 && left > 0) {
            const size_t chunk = left < UINT_MAX ? left : UINT_MAX;
            zs.next_in = const_cast<Bytef*>(in + (inLength - left));
            zs.avail_in = static_cast<uInt>(chunk);
            left -= chunk;
        }
        ret = inflate(&zs, Z_NO_FLUSH);
        if (ret == Z_OK) continue;
        // No progress: only more input can help.
        if (ret == Z_BUF_ERROR && zs.avail_in == 0 && left > 0) continue;
        break;
    }
    const bool ok = ret == Z_STREAM_END && zs.avail_in == 0 && left == 0 && zs.avail_out == 0;
    inflateEnd(&zs);
    return ok;
}

}  // namespace

const uint8_t* GzipPayload(const uint8_t* data, size_t length, size_t* payloadLength, uint32_t* uncompressedSize) {
    if (!data || length <= 17 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 0x08) return nullptr;
    const uint8_t flags = data[3];
    size_t pos = kHeaderSize;
    if (flags & kFlagExtra) {
        const size_t extra = ByteOrder::LoadLE16(data + 10);
        pos += 2 + extra;
        if (pos > length) return nullptr;
    }
    if ((flags & kFlagName) && !SkipZeroTerminated(data, length, &pos)) return nullptr;
    if ((flags & kFlagComment) && !SkipZeroTerminated(data, length, &pos)) return nullptr;
    if (flags & kFlagHeaderCrc) pos += 2;
    if (pos >= length || length - pos <= kTrailerSize) return nullptr;
    if (payloadLength) *payloadLength = length - pos - kTrailerSize;
    if (uncompressedSize) *uncompressedSize = ByteOrder::LoadLE32(data + length - 4);
    return data + pos;
}

uint8_t* Gunzip(const uint8_t* data, size_t length, size_t* outLength) {
    if (outLength) *outLength = 0;
    size_t payloadLength = 0;
    uint32_t size = 0;
    const uint8_t* payload = GzipPayload(data, length, &payloadLength, &size);
    if (!payload || size > kGunzipMaxSize) return nullptr;
    auto* out = static_cast<uint8_t*>(std::malloc(size_t(size) + 1));
    if (!out) return nullptr;
    out[size] = 0;
    // A damaged body must not pass as text: the CRC-32 is checked too.
    if (!InflateExact(payload, payloadLength, out, size) ||
        crc32(crc32(0, nullptr, 0), out, size) != ByteOrder::LoadLE32(data + length - kTrailerSize)) {
        std::free(out);
        return nullptr;
    }
    if (outLength) *outLength = size;
    return out;
}
