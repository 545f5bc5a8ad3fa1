#pragma once
// Encoders and decoders for URLs, query strings, hexadecimal and XML, and
// parsers for booleans, numbers, version numbers and IP address texts.
// Heap C strings come from malloc; release them with free().

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/net/SockAddr.h"

class ByteVector;

// ---- Percent coding and escaping ----

// Every byte but 'A'-'Z', 'a'-'z', '0'-'9', '-', '.', '_', '~' as %XX (upper case).
std::string UrlEncode(std::string_view text);
std::string UrlEncode(const char* begin, const char* end);
// Append to `out` and return a copy of it.
std::string UrlEncode(std::string& out, std::string_view text);
std::string UrlEncode(std::string& out, const char* begin, const char* end);
// '%' and two hex digits become the byte they give; any other '%' and
// '+' are kept. An escape giving a NUL byte fails: "" and *ok false.
std::string UrlDecode(std::string_view text, bool* ok = nullptr);
// As UrlDecode, but '+' becomes a blank; shortens in place and returns the
// new length, or -1 (text unchanged) when an escape would give a NUL byte.
ptrdiff_t UrlDecodeFormInPlace(std::string& s);
ptrdiff_t UrlDecodeFormInPlace(char* s);
// Each blank as %20; stores the new length.
char* EscapeSpaces(const char* s, size_t* outLength = nullptr);
std::string EscapeSpaces(const std::string& s);
// " & ' < > as entities; null gives "".
std::string XmlEscape(const char* s);
// Every '&' doubled; null gives null.
char* DoubleAmpersands(const char* s);
// new[] array of length + 1: non-printable bytes replaced, NUL-terminated.
// Release with delete[].
char* ReplaceNonPrintable(const uint8_t* bytes, size_t length, char replacement);

// ---- Hexadecimal and bits ----

// Two hex digits per byte, upper case unless lower is set.
std::string HexEncode(const void* bytes, size_t n, bool lower = false);

// Writes n / 2 bytes from hex pairs. False for odd n (nothing written), for a
// non-hex character when strict (lenient: it counts as 0), or when the text
// does not end (NUL) right after its n characters.
bool HexDecode(uint8_t* dst, const char* text, size_t n, bool strict);
// Appends one byte per pair of characters (strtoul base 16 semantics);
// returns half the text's length.
size_t AppendHexBytes(const char* text, ByteVector& out);
// Each byte copied with its bit order reversed.
void ReverseBitsCopy(uint8_t* dst, const uint8_t* src, size_t count);

// ---- Value parsing ----

// "true" (any case), else strtol(text, 10) != 0.
bool ParseBool(const std::string& s);
// 1, 0 or -1 (not a boolean).
int ParseBoolStrict(const std::string& s);
// a.b.c as a << 24 | b << 16 | c; 0xFFFFFFFF on failure.
uint32_t ParseVersionString(const std::string& s);
// "m:s", ":s" or "s" as seconds; -1 on failure.
int64_t ParseMinutesSeconds(const std::string& s);
// Up to 20 decimal digits after leading zeros; 0 on failure or overflow.
uint64_t ParseUInt64Decimal(const std::string& s);
// Standard conversion from the characters; 0 when nothing converts.
uint64_t ParseUInt64(const std::string& s);
// atoi.
int ParseInt(const std::string& s);
// 0 and *ok false when the text is no number or out of range.
double ParseDouble(const std::string& s, bool* ok = nullptr);
// Dotted quad as a host-order number, first octet most significant.
// 0xFFFFFFFF on failure (*ok tells it apart from 255.255.255.255).
uint32_t ParseIPv4(const char* text, size_t length, bool* ok = nullptr);
uint32_t ParseIPv4(const char* text, bool* ok = nullptr);
// IPv4 or IPv6 text (with "%scope", kept in the scope field); port 0. An
// IPv6 text stays family 30, mapped or not. *ok false and the none value
// (family 0) on failure. SockAddr reads its IPv6 texts through this and
// refuses the IPv4 results there.
SockAddr ParseIpAddress(const char* text, bool* ok = nullptr);
SockAddr ParseIpAddress(const char* text, size_t length, bool* ok = nullptr);
// Heap copy of the first `length` characters (-1: all); stores the length.
char* CopyCStringWithLength(const char* s, size_t* outLength, ptrdiff_t length = -1);
