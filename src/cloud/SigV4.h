#pragma once
// Signature Version 4: the canonical request of an HttpRequest, the string
// to sign, the signing-key chain and the Authorization header. Shared by
// every provider that signs this way; region and service name the scope
// ("s3" for S3 and for the Google Storage XML interface).
//
// Threads: pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/memory/MemArena.h"
#include "util/memory/Memory.h"

class ByteVector;
class HttpRequest;

// Every byte but A-Z a-z 0-9 '-' '.' '/' '_' '~' as %XX (upper case): key
// paths keep their separators.
std::string AwsUriEncode(std::string_view text);

// strcmp(a, b) < 0: the order of the sorted query lists.
bool StrCmpLess(const std::string& a, const std::string& b);

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const void* data, size_t size);

// A copy of `size` bytes for a request's body and their SHA-256 as
// lower-case hexadecimal (of zero bytes when empty), made in one pass a
// block at a time while it is in cache: for a part of several MiB the copy
// then costs little more than the hash alone. An empty span for no bytes.
Memory::ArenaSpan SigV4CopyAndHash(const uint8_t* payload, size_t size, std::string* payloadHash);

// A header value as it is signed: blanks (space, tab) at both ends removed,
// every inner run of them one space.
std::string SigV4CanonicalHeaderValue(std::string_view value);

// Method, path, query, header lines, signed headers and payload hash, one
// per line. The query is ordered by name, then value (byte order); a
// parameter without value is "name=". Every header but Authorization is
// signed, its name in lower case; signedHeaders receives their list.
std::string SigV4CanonicalRequest(const HttpRequest& request, std::string_view payloadHash,
                                  std::string* signedHeaders);

std::string SigV4StringToSign(std::string_view amzDate, std::string_view date, std::string_view canonicalRequest,
                              std::string_view region, std::string_view service);

// HMAC-SHA256 of data under key.
ByteVector HmacSha256(const ByteVector& key, std::string_view data);

// Lower-case hexadecimal signature of stringToSign under the key chain
// "AWS4" + secret, date, region, service, "aws4_request".
std::string SigV4Signature(std::string_view secret, std::string_view stringToSign, std::string_view date,
                           std::string_view region, std::string_view service);

// "AWS4-HMAC-SHA256 Credential=id/date/region/service/aws4_request,
// SignedHeaders=..., Signature=...".
std::string SigV4AuthorizationHeader(std::string_view accessId, std::string_view date, std::string_view signature,
                                     std::string_view signedHeaders, std::string_view region,
                                     std::string_view service);
