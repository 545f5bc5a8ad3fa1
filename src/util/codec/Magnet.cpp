/*
 * Turns magnet links into a hash, names and lists, and writes such links back. The reader copies
 * the text after the scheme, cuts the copy at each '&' and at the first '=' of a piece, decodes
 * both halves in place and picks an action by key prefix. Hashes are decoded into a temporary and
 * copied out only on success. The writer formats straight into the caller's buffer.
 */
#include "util/codec/Magnet.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/print/LogPrint.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/string/StringHelpers.h"
#include "util/string/strfmt.h"

namespace {

constexpr char kMagnetScheme[] = "magnet:";
constexpr size_t kMagnetSchemeLength = sizeof(kMagnetScheme) - 1;
constexpr char kBtihPrefix[] = "urn:btih:";
constexpr size_t kBtihPrefixLength = sizeof(kBtihPrefix) - 1;
// Half the smallest thread stack, the bound every scratch copy of text keeps.
constexpr size_t kMaxLinkScratch = kMinThreadStackSize / 2;

bool IsBase32Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
}

// 40 hex digits or 32 Base32 characters into 20 bytes; -1 for another length
// (ignored), else whether it decoded. `hash` changes only on success.
int DecodeInfoHash(const char* text, uint8_t* hash) {
    // A Base32 character carries 5 bits, so 32 of them give 160 bits, the same 20 bytes as 40 hex
    // digits.
    const size_t n = std::strlen(text);
    uint8_t tmp[kMagnetHashSize];
    bool ok;
    if (n == 2 * kMagnetHashSize) {
        ok = HexDecode(tmp, text, n, true);
    } else if (n == 32) {
        // The Base32 decoder stops quietly at '=' and pads; a hash must be whole.
        ok = true;
        for (size_t i = 0; i < n && ok; ++i) ok = IsBase32Char(text[i]);
        ok = ok && Base32DecodeInto(tmp, sizeof(tmp), text, n);
    } else {
        return -1;
    }
    if (ok) std::memcpy(hash, tmp, sizeof(tmp));
    return ok ? 1 : 0;
}

// Any even number of hex digits that fits the 20-byte output.
bool DecodePartialHash(const char* text, uint8_t* hash, size_t* hashLength) {
    const size_t n = std::strlen(text);
    // The bound on n / 2 must come before the decode, which writes that many bytes into tmp.
    if (n == 0 || n % 2 || n / 2 > kMagnetHashSize) return false;
    uint8_t tmp[kMagnetHashSize];
    if (!HexDecode(tmp, text, n, true)) return false;
    // Only the decoded bytes are replaced: "abcd" writes AB CD, reports length 2 and leaves the
    // other 18 bytes of hash as they were.
    std::memcpy(hash, tmp, n / 2);
    if (hashLength) *hashLength = n / 2;
    return true;
}

// Frees the earlier copy, so the last value wins when a key is repeated. The field must hold null
// or a malloc'd text.
void ReplaceHeapText(char** field, const char* text) {
    std::free(*field);
    *field = strdup(text);
}

// When the copy can't be allocated the entry is dropped, so no null is appended.
void AppendHeapText(GrowArrayOf<char*>* list, const char* text) {
    char* copy = strdup(text);
    if (copy) list->Append(copy);
}

}  // namespace

bool ParseMagnetLink(const char* link, uint8_t* hash, char** name, char** fl, GrowArrayOf<char*>* trackers,
                     GrowArrayOf<char*>* webSeeds, size_t* hashLength) {
    // Cleared first, so that every false result leaves them defined.
    if (name) *name = nullptr;
    if (fl) *fl = nullptr;
    if (!link || !StartsWithNoCase(link, kMagnetScheme)) return false;
    const char* rest = link + kMagnetSchemeLength;
    const size_t restLength = std::strlen(rest);
    if (restLength + 1 >= kMaxLinkScratch) {
        ReportAssertFailure(QS_ASSERT_SOURCE("util/qsutil"), 41, kAssertCode);
        return false;
    }

    // Key and value are decoded in place, so work on a copy; the NUL after
    // each piece keeps every decoder inside it.
    std::string scratch(rest, restLength);
    // Index 1 steps over the character after the scheme, normally '?', without checking it. If
    // that is the only character, index 1 is the string's NUL and the loop does not run.
    char* cursor = scratch.empty() ? nullptr : &scratch[1];
    bool result = false;
    bool rejected = false;
    while (cursor && *cursor) {
        char* key = NextToken(&cursor, '&');
        char* value = std::strchr(key, '=');
        if (value) *value++ = '\0';
        // Decoding comes after the split, so an escaped %26 or %3D inside a value is data and not
        // a separator.
        if (UrlDecodeFormInPlace(key) < 0 || (value && UrlDecodeFormInPlace(value) < 0)) {
            rejected = true;
            break;
        }
        if (StartsWithNoCase(key, "xt") && StartsWithNoCase(value, kBtihPrefix)) {
            if (!hash) continue;
            const int r = DecodeInfoHash(value + kBtihPrefixLength, hash);
            // A hash of another length gives -1 and lets the result of an earlier parameter stand;
            // one that fails to decode gives 0 and turns the result false.
            if (r >= 0) {
                result = r == 1;
                if (result && hashLength) *hashLength = kMagnetHashSize;
            }
        } else if (StartsWithNoCase(key, "pt") && StartsWithNoCase(value, kBtihPrefix)) {
            if (hash) result = DecodePartialHash(value + kBtihPrefixLength, hash, hashLength);
        } else if (!value) {
            continue;
        } else if (StartsWithNoCase(key, "dn")) {
            if (name) ReplaceHeapText(name, value);
        } else if (StartsWithNoCase(key, "tr")) {
            if (trackers) AppendHeapText(trackers, value);
        } else if (StartsWithNoCase(key, "ws")) {
            if (webSeeds) AppendHeapText(webSeeds, value);
        } else if (StartsWithNoCase(key, "fl")) {
            if (fl) ReplaceHeapText(fl, value);
        }
    }
    // A hash may have been accepted before the bad piece was met, so that success is withdrawn
    // here.
    if (rejected) result = false;
    if (!result && name) {
        std::free(*name);
        *name = nullptr;
    }
    return result;
}

void BuildMagnetLink(char* out, size_t size, const uint8_t* hash, const char* name,
                     const GrowArrayOf<char*>* trackers, const GrowArrayOf<char*>* webSeeds) {
    if (!out || size == 0) return;
    if (size <= kMagnetHashSize || !hash) {
        out[0] = '\0';
        return;
    }
    size_t len = StrFormatBuf(out, size, "magnet:?xt=urn:btih:%H&dn=%U", hash, name ? name : "");
    auto appendAll = [&](const GrowArrayOf<char*>* list, const char* fmt) {
        if (!list) return true;
        for (char* item : *list) {
            // Two characters are the least that can hold one character of text and the NUL.
            if (size - len < 2) return false;
            len += StrFormatBuf(out + len, size - len, fmt, item ? item : "");
        }
        return true;
    };
    // A false result means the trackers used up the room, so the web seeds are not tried.
    if (appendAll(trackers, "&tr=%U")) appendAll(webSeeds, "&ws=%U");
}
