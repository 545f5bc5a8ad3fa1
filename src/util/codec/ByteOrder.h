#pragma once
// Unsigned integers read from and written to byte buffers in a fixed byte
// order, for wire frames, database records and digests. Pure functions: any
// thread, no state. The buffer need not be aligned.
//
// These sit on hot paths (hashing, framing, record parsing), so at run time
// each fixed width is one memcpy and, where the order differs from the host's,
// one __builtin_bswap: the compiler makes that a single load or store (movbe
// or mov+bswap). The byte loop is only for constant evaluation.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ByteOrder {
namespace detail {

template <class T>
constexpr T Swap(T v) {
    static_assert(std::is_unsigned_v<T> && sizeof(T) >= 2 && sizeof(T) <= 8);
    if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
}

template <class T, std::endian Order>
constexpr T Load(const uint8_t* p) {
    if (std::is_constant_evaluated()) {
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t at = Order == std::endian::little ? sizeof(T) - 1 - i : i;
            v = static_cast<T>(v << 8 | p[at]);
        }
        return v;
    }
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (Order != std::endian::native) v = Swap(v);
    return v;
}

template <class T, std::endian Order>
constexpr void Store(uint8_t* p, T v) {
    if (std::is_constant_evaluated()) {
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t at = Order == std::endian::little ? i : sizeof(T) - 1 - i;
            p[at] = static_cast<uint8_t>(v >> (8 * i));
        }
        return;
    }
    if constexpr (Order != std::endian::native) v = Swap(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace detail

constexpr uint16_t LoadBE16(const uint8_t* p) { return detail::Load<uint16_t, std::endian::big>(p); }
constexpr uint32_t LoadBE32(const uint8_t* p) { return detail::Load<uint32_t, std::endian::big>(p); }
constexpr uint64_t LoadBE64(const uint8_t* p) { return detail::Load<uint64_t, std::endian::big>(p); }
constexpr uint16_t LoadLE16(const uint8_t* p) { return detail::Load<uint16_t, std::endian::little>(p); }
constexpr uint32_t LoadLE32(const uint8_t* p) { return detail::Load<uint32_t, std::endian::little>(p); }
constexpr uint64_t LoadLE64(const uint8_t* p) { return detail::Load<uint64_t, std::endian::little>(p); }

constexpr void StoreBE16(uint8_t* p, uint16_t v) { detail::Store<uint16_t, std::endian::big>(p, v); }
constexpr void StoreBE32(uint8_t* p, uint32_t v) { detail::Store<uint32_t, std::endian::big>(p, v); }
constexpr void StoreBE64(uint8_t* p, uint64_t v) { detail::Store<uint64_t, std::endian::big>(p, v); }
constexpr void StoreLE16(uint8_t* p, uint16_t v) { detail::Store<uint16_t, std::endian::little>(p, v); }
constexpr void StoreLE32(uint8_t* p, uint32_t v) { detail::Store<uint32_t, std::endian::little>(p, v); }
constexpr void StoreLE64(uint8_t* p, uint64_t v) { detail::Store<uint64_t, std::endian::little>(p, v); }

// Little-endian fields of 0 to 8 bytes, as the entry records and database
// keys pack them; a store drops the bits above `width` bytes.
constexpr uint64_t LoadLE(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = v << 8 | p[i];
    return v;
}

constexpr void StoreLE(uint8_t* p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace ByteOrder
