#pragma once
// The system's owned, growable run of bytes. Storage comes from MemAlloc and
// goes back through MemFree; the vector prints itself as upper-case hex.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "util/memory/Memory.h"
#include "util/string/StringSerializable.h"

template <class T>
struct ByteVectorAllocT {
    using value_type = T;
    ByteVectorAllocT() noexcept = default;
    template <class U>
    ByteVectorAllocT(const ByteVectorAllocT<U>&) noexcept {}
    // A vector cannot carry on without its storage: exhaustion is an exception.
    T* allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
        T* p = static_cast<T*>(MemAlloc(n * sizeof(T)));
        if (!p && n) throw std::bad_alloc();
        return p;
    }
    void deallocate(T* p, size_t) noexcept { MemFree(p); }
    template <class U>
    bool operator==(const ByteVectorAllocT<U>&) const noexcept { return true; }
};
using ByteVectorAlloc = ByteVectorAllocT<uint8_t>;

class ByteVector : public StringSerializable, public std::vector<uint8_t, ByteVectorAlloc> {
    using Base = std::vector<uint8_t, ByteVectorAlloc>;

public:
    using Base::Base;
    ByteVector() = default;
    ByteVector(const void* data, size_t len)
        : Base(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len) {}
    explicit ByteVector(const std::string& text) : ByteVector(text.data(), text.size()) {}
    ByteVector(const ByteVector& o) : StringSerializable(), Base(static_cast<const Base&>(o)) {}
    ByteVector(ByteVector&& o) noexcept : StringSerializable(), Base(static_cast<Base&&>(o)) {}
    ByteVector& operator=(const ByteVector& o) {
        Base::operator=(static_cast<const Base&>(o));
        return *this;
    }
    ByteVector& operator=(ByteVector&& o) noexcept {
        Base::operator=(static_cast<Base&&>(o));
        return *this;
    }
    ~ByteVector() override = default;

    // Null or zero length empties the vector but keeps its storage.
    void Assign(const void* data, size_t len);
    // Appends raw bytes, growing by doubling.
    void Append(const void* data, size_t len);

    std::string ToString() const override;

    friend bool operator==(const ByteVector& a, const ByteVector& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
    }
    friend bool operator!=(const ByteVector& a, const ByteVector& b) { return !(a == b); }
};
