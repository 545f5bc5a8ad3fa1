#pragma once
// The prefix with which cloud storage locations are written ("cloud:/s3/...").
// Path helpers treat such texts as absolute and never hand them to the system.

#include <cstddef>
#include <cstring>
#include <string_view>

inline constexpr std::string_view kCloudPathPrefix = "cloud:";

inline const char* CloudPathPrefix() { return kCloudPathPrefix.data(); }
inline size_t CloudPathPrefixLength() { return kCloudPathPrefix.size(); }

// Whether the counted text begins with the prefix (byte comparison).
inline bool HasCloudPathPrefix(const char* text, size_t len) {
    return text && len >= kCloudPathPrefix.size() &&
           std::memcmp(text, kCloudPathPrefix.data(), kCloudPathPrefix.size()) == 0;
}
inline bool HasCloudPathPrefix(const char* text) {
    return text && std::strncmp(text, kCloudPathPrefix.data(), kCloudPathPrefix.size()) == 0;
}
