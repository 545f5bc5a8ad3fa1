/*
 * Decides whether a listed key can stand for a path below a folder, and renders keys for the log.
 * The check takes off the prefix, then a marker's trailing slash, then walks the rest name by
 * name. It returns at the first fault it meets, so the order of the tests decides which fault is
 * reported.
 */
#include "cloud/s3/S3KeyNames.h"

S3KeyFault S3CheckKey(std::string_view key, std::string_view prefix, uint64_t size, bool nested) {
    if (key.size() < prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return S3KeyFault::kOutsideFolder;
    std::string_view rest = key.substr(prefix.size());
    if (rest.find('\0') != std::string_view::npos) return S3KeyFault::kNul;
    // Just one slash comes off: "a/" is checked as "a", while "a//" leaves "a/", whose second name
    // is empty when nested.
    if (!rest.empty() && rest.back() == '/') {
        if (size != 0) return S3KeyFault::kMarkerWithContent;
        rest.remove_suffix(1);
    }
    bool first = true;
    for (;;) {
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (name.empty()) return S3KeyFault::kEmptyName;
        if (name == "." || name == "..") return S3KeyFault::kDotName;
        if (slash == std::string_view::npos) return S3KeyFault::kNone;
        // Reached only when a slash follows the first name: under "p/", the key "p/a/b" stops here
        // unless nested, while "p/a/" has already lost its slash and passes.
        if (first && !nested) return S3KeyFault::kNotChild;
        first = false;
        rest.remove_prefix(slash + 1);
    }
}

const char* S3KeyFaultText(S3KeyFault fault) {
    switch (fault) {
        case S3KeyFault::kNone: return "usable";
        case S3KeyFault::kOutsideFolder: return "not under the folder";
        case S3KeyFault::kEmptyName: return "an empty name";
        case S3KeyFault::kDotName: return "a name \".\" or \"..\"";
        case S3KeyFault::kNul: return "a NUL byte";
        case S3KeyFault::kMarkerWithContent: return "a folder marker with content";
        case S3KeyFault::kNotChild: return "not a child of the folder";
    }
    return "unknown";
}

std::string S3PrintableKey(std::string_view key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(key.size());
    for (const char c : key) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and give a negative
        // index into kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        } else {
            text += c;
        }
    }
    return text;
}
