#pragma once
// A cluster's identity as other parties see it: the identifier bytes only.
// Used as a map key, ordered byte by byte (unsigned), a shorter prefix first.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "util/memory/ByteVector.h"

namespace Scaleout {

class RemoteClusterID : public ByteVector {
public:
    RemoteClusterID() = default;
    RemoteClusterID(const uint8_t* data, size_t length) { assign(data, data + length); }
    RemoteClusterID(const RemoteClusterID&) = default;
    RemoteClusterID& operator=(const RemoteClusterID&) = default;
    // Moving leaves the source empty.
    RemoteClusterID(RemoteClusterID&& other) noexcept : ByteVector() { swap(other); }
    RemoteClusterID& operator=(RemoteClusterID&& other) noexcept {
        clear();
        swap(other);
        return *this;
    }

    friend bool operator==(const RemoteClusterID& a, const RemoteClusterID& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator<(const RemoteClusterID& a, const RemoteClusterID& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

}  // namespace Scaleout
