// Both decoders agree, and whatever decodes serializes to bytes that decode
// back to the same tree and serialize to the same bytes again.
#include <cstdint>
#include <cstdlib>

#include "util/memory/ByteVector.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;  // an empty input decodes to nothing at all
    const uint8_t* end = data + size;
    BencEntity copied;
    const uint8_t* next = Bencoding::Decode(data, copied, end);
    BencEntity viewed;
    const uint8_t* viewNext = Bencoding::DecodeView(data, end, viewed);
    Check(next == viewNext);
    if (!next) {
        Check(copied.GetType() == BENC_EMPTY && viewed.GetType() == BENC_EMPTY);
        return 0;
    }
    Check(next > data && next <= end);
    Check(copied.Equals(viewed));

    ByteVector bytes;
    Check(Bencoding::Serialize(bytes, copied));
    ByteVector viewBytes;
    Check(Bencoding::Serialize(viewBytes, viewed));
    Check(bytes == viewBytes);

    BencEntity again;
    Check(Bencoding::DecodeAll(bytes.data(), bytes.size(), again));
    Check(again.Equals(copied));
    ByteVector bytesAgain;
    Check(Bencoding::Serialize(bytesAgain, again));
    Check(bytesAgain == bytes);
    return 0;
}
