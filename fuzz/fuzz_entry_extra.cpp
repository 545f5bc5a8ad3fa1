// The extra-field walk over bytes a peer or a damaged record supplies: the
// first four bytes are the presence bitmap, the rest the blob. ASan stops
// at any read past the blob.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fs/FileEntryExtra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t bits;
    std::memcpy(&bits, data, 4);
    // An exact-size copy, so ASan sees the end of the blob.
    std::vector<uint8_t> blob(data + 4, data + size);
    uint64_t sum = 0;
    for (FileEntryExtra::Iterator it(blob.empty() ? nullptr : blob.data(), blob.size(), &bits);
         !(it == FileEntryExtra::end()); ++it) {
        if (const uint8_t* p = it.FieldData()) {
            const uint64_t n = it.GetSize() - FileEntryExtra::GetFieldLayout(it.Index()).prefixWidth;
            for (uint64_t i = 0; i < n; ++i) sum += p[i];
        }
    }
    return sum == 0xFFFFFFFFFFFFFFFFull ? 1 : 0;
}
