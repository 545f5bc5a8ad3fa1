#include "cloud/CloudMeta.h"

namespace {

// 0..15, or -1 for a character that is no hexadecimal digit.
int CloudMetaHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string PercentDecodeMeta(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = CloudMetaHexDigit(text[i + 1]);
            const int low = CloudMetaHexDigit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> GetMetaValue(const CloudMetaMap& meta, const std::string& key, bool decode) {
    const auto it = meta.find(key);
    if (it == meta.end()) return std::nullopt;
    return decode ? PercentDecodeMeta(it->second) : it->second;
}

std::optional<uint64_t> GetMetaNumber(const CloudMetaMap& meta, const std::string& key) {
    const auto it = meta.find(key);
    if (it == meta.end()) return std::nullopt;
    const std::string_view value(it->second);
    const std::string_view digits = value.substr(0, value.find('.'));
    if (digits.empty()) return std::nullopt;
    uint64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (number > (UINT64_MAX - d) / 10) return std::nullopt;
        number = number * 10 + d;
    }
    return number;
}

std::optional<ByteVector> GetMetaBytes(const CloudMetaMap& meta, const std::string& key) {
    const auto it = meta.find(key);
    if (it == meta.end()) return std::nullopt;
    const std::string& value = it->second;
    ByteVector bytes;
    bytes.reserve(value.size() / 2);
    for (size_t i = 0; i + 1 < value.size(); i += 2) {
        const int high = CloudMetaHexDigit(value[i]);
        const int low = CloudMetaHexDigit(value[i + 1]);
        bytes.push_back(static_cast<uint8_t>((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low)));
    }
    return bytes;
}
