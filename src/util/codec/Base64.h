#pragma once
// Base64 (standard and URL-safe) and Base32 text forms of raw bytes. The
// encoders follow RFC 4648; the decoders are deliberately more lenient.

#include <cstddef>
#include <cstdint>
#include <string>

class ByteVector;

// A malloc'd NUL-terminated text (free with free()); null for a null input.
char* Base64EncodeRaw(const void* data, size_t len, size_t* outLen, bool lineBreaks, bool urlSafe);
std::string Base64Encode(const ByteVector& bytes);
std::string Base64Encode(const void* data, size_t len);
// Empty on failure and for an empty text.
ByteVector Base64Decode(const std::string& text);
// Bytes written, or -1 on failure.
int64_t Base64DecodeInto(void* out, size_t outSize, const char* text, size_t textLen);
// Bytes appended, or -1; bytes decoded before a failure stay appended.
int64_t Base64DecodeAppend(const std::string& text, ByteVector& out);

std::string Base32Encode(const ByteVector& bytes);
std::string Base32Encode(const void* data, size_t len);
// Empty on failure. Skips blanks and '-'; reads 0/1/8 as O/L/B.
ByteVector Base32Decode(const std::string& text);
ByteVector Base32Decode(const char* text, size_t len);
ByteVector Base32Decode(const char* text);
// Writes ceil(5 * textLen / 8) bytes; false at an invalid character or when
// the output does not fit outSize.
bool Base32DecodeInto(void* out, size_t outSize, const char* text, size_t textLen);
