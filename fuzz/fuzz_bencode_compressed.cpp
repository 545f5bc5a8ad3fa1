// The compressed decoder on hostile input. An even first byte feeds the rest
// as a zlib stream as it is (corrupt streams, bombs); an odd one compresses
// the rest first, and then the windowed decoder must read the text exactly as
// the flat decoder does. Whatever decodes must survive a compressed round trip.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/memory/MemArena.h"
#include "util/bencode/benccompress.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// The windowed reader may refuse numbers and length prefixes padded with
// leading zeros past its window; such text is left out of the comparison.
bool HasLongDigitRun(const uint8_t* p, size_t n) {
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
        run = (p[i] >= '0' && p[i] <= '9') ? run + 1 : 0;
        if (run > 20) return true;
    }
    return false;
}

void RoundTrip(const BencEntity& value) {
    if (value.GetType() == BENC_EMPTY) return;
    Memory::ArenaSpan z = Bencoding::SerializeCompressed(value, 16, 8);
    Check(!z.empty() && z.length > 0);
    Check(z.data - z.owner.get() == 8);
    Check(Bencoding::DecodeCompressed(z.data, z.length).Equals(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    const bool compressFirst = data[0] & 1;
    ++data;
    --size;
    if (!compressFirst) {
        RoundTrip(Bencoding::DecodeCompressed(data, size));
        return 0;
    }

    uLongf zlen = compressBound(size);
    std::string z(zlen, '\0');
    Check(compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, data, size, Z_BEST_SPEED) == Z_OK);
    const BencEntity windowed = Bencoding::DecodeCompressed(z.data(), zlen);
    if (!HasLongDigitRun(data, size)) {
        BencEntity flat;
        Bencoding::Decode(data, flat, data + size);
        Check(windowed.Equals(flat));
    }
    RoundTrip(windowed);
    return 0;
}
