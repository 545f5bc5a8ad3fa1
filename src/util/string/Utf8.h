#pragma once
// Strict UTF-8 validation and string construction with an optional
// validity report (*validity: 0 valid, -1 invalid; unchecked forms set 0).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Walks `text` to its NUL; true only when the NUL is reached at or before
// position `length` and every sequence is shortest-form UTF-8 of a scalar
// value up to U+10FFFE (no surrogates), lying wholly within `length`.
bool IsValidUtf8(const char* text, size_t length);

// String from the bytes (length -1: up to the NUL; null gives ""). With
// `validity`, the bytes are validated; an embedded NUL counts as invalid.
std::string DecodeUtf8(const char* p, ptrdiff_t length = -1, int32_t* validity = nullptr);
// Reports whether s (all of it) is valid; returns s.
const std::string& ValidateUtf8String(const std::string& s, int32_t* validity);
std::string ValidateUtf8String(std::string&& s, int32_t* validity);

// The text for showing: each byte that starts no valid sequence becomes
// U+FFFD; valid text comes back unchanged.
std::string ShownUtf8(std::string_view text);

// Unchecked forms: no validation, *validity set to 0.
const std::string& Utf8StringUnchecked(const std::string& s, int32_t* validity);
std::string Utf8StringUnchecked(std::string&& s, int32_t* validity);
std::string Utf8StringUnchecked(const char* p, ptrdiff_t length, int32_t* validity);
// StrNDup of `length` bytes (-1: the whole text); stores the length.
char* DupUtf8(const char* p, size_t* outLength, int32_t* validity, ptrdiff_t length = -1);
