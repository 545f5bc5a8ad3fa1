#pragma once
// Texts the cloud folder process tests compare: a content's SHA-256 in hex
// (as the storage tools print it), a log's lines, and whether a state file
// files an open upload.

#include <openssl/sha.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace e2e {

inline std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Split at "\n"; a last line without one counts, no empty line after a
// final "\n".
inline std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// The storage tools' "list" output: one "key\tsize" a line.
inline std::map<std::string, uint64_t> KeySizes(const std::string& text) {
    std::map<std::string, uint64_t> sizes;
    for (const std::string& line : TextLines(text)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) sizes[line.substr(0, tab)] = std::stoull(line.substr(tab + 1));
    }
    return sizes;
}

// Whether the state file at path files an open multipart upload (its
// cloud "uploads" dictionary is not empty). A "Saving config" line after the
// upload's start does not tell: the state may have been taken just before.
inline bool StateFilesAnUpload(const std::string& path) {
    const std::string state = testsupport::ReadFile(path);
    const std::string key = "7:uploadsd";
    const size_t at = state.find(key);
    return at != std::string::npos && at + key.size() < state.size() && state[at + key.size()] != 'e';
}

}  // namespace e2e
