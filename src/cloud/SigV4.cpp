/*
 * Computes AWS Signature Version 4 for HTTP requests. SigV4CanonicalRequest turns a request and
 * its payload hash into one fixed text, SigV4StringToSign hashes that text together with time and
 * scope, SigV4Signature signs the result, and SigV4AuthorizationHeader puts the signature into the
 * header value. Date, region and service have to be the same in the last three steps, since the
 * scope and the key are both made from them. No state is kept between calls.
 */
#include "cloud/SigV4.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "crypto/Hashes.h"
#include "net/http/HttpOutgoingMessage.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr size_t kSigV4HashCopyBlock = 64 * 1024;
constexpr std::string_view kSigV4Algorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kSigV4Terminator = "aws4_request";

// Explicit ranges rather than isalnum, whose answer depends on the locale.
bool SigV4Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool SigV4Blank(char c) { return c == ' ' || c == '\t'; }

// OPENSSL_cleanse is used because a plain memset just before memory is freed may be optimised
// away.
void SigV4Wipe(ByteVector& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string SigV4LowerName(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// "a b/c+d" becomes "a%20b/c%2Bd". Input must not be encoded yet: "%20" would come out as "%2520".
std::string AwsUriEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative and c >> 4 would index
        // before kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (SigV4Unreserved(c) || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The comparison ends at the first NUL, so strings that differ only after one count as equal.
bool StrCmpLess(const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; }

std::string Sha256Hex(const void* data, size_t size) {
    Sha2 hash;
    hash.Update(data, size);
    uint8_t digest[Sha2::kDigestSize];
    hash.Final(digest, sizeof(digest));
    return HexEncode(digest, sizeof(digest), true);
}

std::string SigV4CanonicalHeaderValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool pendingBlank = false;
    for (const char c : value) {
        if (SigV4Blank(c)) {
            // A blank is only remembered here and written when another character follows, which
            // drops trailing ones; while out is empty it is a leading one and is forgotten. "  a
            // \t b " gives "a b".
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank) out += ' ';
        pendingBlank = false;
        out += c;
    }
    return out;
}

// Path and query go in as the URL object returns them; nothing is encoded here. A signed header
// that is changed after this call no longer matches the signature.
std::string SigV4CanonicalRequest(const HttpRequest& request, std::string_view payloadHash,
                                  std::string* signedHeaders) {
    std::string out = HttpMethodName(request.method);
    out += '\n';
    const std::string& path = request.url.GetPath();
    out += path.empty() ? std::string_view("/") : std::string_view(path);
    out += '\n';

    std::vector<std::pair<std::string_view, std::string_view>> query;
    for (const Url::QueryParam& param : request.url.GetQueryParams()) query.emplace_back(param.name, param.value);
    // Sorted as pairs, not as joined text: "a" must come before "a-b", but "a-b=" would sort
    // before "a=" because '-' is less than '='.
    std::sort(query.begin(), query.end());
    for (size_t i = 0; i < query.size(); ++i) {
        if (i > 0) out += '&';
        // A parameter written without "=" is signed as "name=".
        out += query[i].first;
        out += '=';
        out += query[i].second;
    }
    out += '\n';

    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(request.headers.size());
    for (const HttpHeaderMap::Field& field : request.headers) {
        std::string name = SigV4LowerName(field.name);
        // The signature goes into Authorization: it cannot sign itself.
        if (name == "authorization") continue;
        headers.emplace_back(std::move(name), SigV4CanonicalHeaderValue(field.value));
    }
    // Sorting has to follow the lower-casing, as upper-case letters order before lower-case ones
    // and would give another sequence.
    std::sort(headers.begin(), headers.end());
    std::string names;
    for (const auto& [name, value] : headers) {
        out += name;
        out += ':';
        out += value;
        out += '\n';
        if (!names.empty()) names += ';';
        names += name;
    }
    // Each header line already ended in a newline, so this one makes the empty line that separates
    // the headers from the list of names.
    out += '\n';
    out += names;
    out += '\n';
    out += payloadHash;
    if (signedHeaders) *signedHeaders = std::move(names);
    return out;
}

namespace {

// The credential scope: "<date>/<region>/<service>/aws4_request".
void AppendSigV4Scope(std::string& out, std::string_view date, std::string_view region, std::string_view service) {
    out += date;
    out += '/';
    out += region;
    out += '/';
    out += service;
    out += '/';
    out += kSigV4Terminator;
}

}  // namespace

// date must be the day part of amzDate.
std::string SigV4StringToSign(std::string_view amzDate, std::string_view date, std::string_view canonicalRequest,
                              std::string_view region, std::string_view service) {
    std::string out(kSigV4Algorithm);
    out += '\n';
    out += amzDate;
    out += '\n';
    AppendSigV4Scope(out, date, region, service);
    out += '\n';
    out += Sha256Hex(canonicalRequest.data(), canonicalRequest.size());
    return out;
}

ByteVector HmacSha256(const ByteVector& key, std::string_view data) {
    HMAC256 mac(key);
    mac.Update(data.data(), data.size());
    ByteVector out;
    out.resize(HMAC256::kDigestSize);
    mac.Final(out.data(), out.size());
    return out;
}

std::string SigV4Signature(std::string_view secret, std::string_view stringToSign, std::string_view date,
                           std::string_view region, std::string_view service) {
    // Room for the whole key is reserved first: growing during the second Append could leave a
    // copy of the secret in a freed buffer that SigV4Wipe never sees.
    ByteVector key;
    key.reserve(4 + secret.size());
    key.Append("AWS4", 4);
    key.Append(secret.data(), secret.size());
    // Every intermediate key is as good as the secret for this day and
    // region: none is left behind in freed memory.
    for (const std::string_view step : {date, region, service, kSigV4Terminator}) {
        // Each result is the key of the next HMAC: "AWS4" + secret signs the date, that digest
        // signs the region, and so on. The old key is wiped after its last use but before the
        // move, which may release its buffer.
        ByteVector next = HmacSha256(key, step);
        SigV4Wipe(key);
        key = std::move(next);
    }
    ByteVector signature = HmacSha256(key, stringToSign);
    SigV4Wipe(key);
    // The signature itself is sent with the request, so it is not wiped.
    return HexEncode(signature.data(), signature.size(), true);
}

std::string SigV4AuthorizationHeader(std::string_view accessId, std::string_view date, std::string_view signature,
                                     std::string_view signedHeaders, std::string_view region,
                                     std::string_view service) {
    std::string out(kSigV4Algorithm);
    out += " Credential=";
    out += accessId;
    out += '/';
    AppendSigV4Scope(out, date, region, service);
    out += ", SignedHeaders=";
    out += signedHeaders;
    out += ", Signature=";
    out += signature;
    return out;
}

Memory::ArenaSpan SigV4CopyAndHash(const uint8_t* payload, size_t size, std::string* payloadHash) {
    Memory::ArenaSpan body;
    Sha2 hash;
    if (size != 0) {
        auto* block = static_cast<uint8_t*>(MemAlloc(size));
        for (size_t at = 0; at < size; at += kSigV4HashCopyBlock) {
            // The last block may be short: 150000 bytes are handled as 65536, 65536 and 18928.
            const size_t n = std::min(kSigV4HashCopyBlock, size - at);
            std::memcpy(block + at, payload + at, n);
            // Hashes the copy, not the source, so the digest describes the very bytes the returned
            // span holds.
            hash.Update(block + at, n);
        }
        body = Memory::ArenaSpan(block, size, Memory::Arena::Ptr::Heap(block, size));
    }
    uint8_t digest[Sha2::kDigestSize];
    // With size 0 no Update has run, and this yields the SHA-256 of empty input, which is still a
    // valid payload hash to sign.
    hash.Final(digest, sizeof(digest));
    *payloadHash = HexEncode(digest, sizeof(digest), true);
    return body;
}
