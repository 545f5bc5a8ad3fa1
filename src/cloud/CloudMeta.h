#pragma once
// Typed values read out of a provider's object metadata (the text map its
// metadata records keep). Each gives no value when the key is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/memory/ByteVector.h"

using CloudMetaMap = std::unordered_map<std::string, std::string>;

// The value; with decode, percent-decoded: "%" and two hexadecimal digits
// become that byte, any other "%" stays as it is.
std::optional<std::string> GetMetaValue(const CloudMetaMap& meta, const std::string& key, bool decode);
// The decimal number before the value's first "." (non-empty digits, leading
// zeros allowed, within 64 bits); no value otherwise.
std::optional<uint64_t> GetMetaNumber(const CloudMetaMap& meta, const std::string& key);
// The value hex-decoded two characters a byte (either case; any other
// character counts as 0); a last odd character is ignored.
std::optional<ByteVector> GetMetaBytes(const CloudMetaMap& meta, const std::string& key);

// The percent-decoding of GetMetaValue.
std::string PercentDecodeMeta(std::string_view text);
