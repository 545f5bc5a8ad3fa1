#pragma once
// Inflating whole gzip-coded message bodies (RFC 1952, one member).

#include <cstddef>
#include <cstdint>

// Largest uncompressed body Gunzip accepts: 5 MiB.
constexpr uint32_t kGunzipMaxSize = 5u * 1024 * 1024;

// The deflate data of a gzip body, after its header and before its 8-byte
// trailer, with the size the trailer announces. Null for a body of 17 bytes
// or less, a wrong magic or method, or a header that runs past the body.
const uint8_t* GzipPayload(const uint8_t* data, size_t length, size_t* payloadLength, uint32_t* uncompressedSize);

// The uncompressed body in a malloc'd buffer (release with free()) with a NUL
// after its *outLength bytes; null for a malformed, truncated or oversized
// body. The announced size is checked before anything is inflated, inflation
// never writes more than that size, and the data must end exactly at the
// trailer with the announced size and CRC-32.
uint8_t* Gunzip(const uint8_t* data, size_t length, size_t* outLength);
