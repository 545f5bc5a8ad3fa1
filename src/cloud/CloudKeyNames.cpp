#include "cloud/CloudKeyNames.h"

CloudKeyFault CloudCheckKey(std::string_view key, std::string_view prefix, uint64_t size, bool nested) {
    if (key.size() < prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return CloudKeyFault::kOutsideFolder;
    std::string_view rest = key.substr(prefix.size());
    if (rest.find('\0') != std::string_view::npos) return CloudKeyFault::kNul;
    if (!rest.empty() && rest.back() == '/') {
        if (size != 0) return CloudKeyFault::kMarkerWithContent;
        rest.remove_suffix(1);
    }
    bool first = true;
    for (;;) {
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (name.empty()) return CloudKeyFault::kEmptyName;
        if (name == "." || name == "..") return CloudKeyFault::kDotName;
        if (slash == std::string_view::npos) return CloudKeyFault::kNone;
        if (first && !nested) return CloudKeyFault::kNotChild;
        first = false;
        rest.remove_prefix(slash + 1);
    }
}

const char* CloudKeyFaultText(CloudKeyFault fault) {
    switch (fault) {
        case CloudKeyFault::kNone: return "usable";
        case CloudKeyFault::kOutsideFolder: return "not under the folder";
        case CloudKeyFault::kEmptyName: return "an empty name";
        case CloudKeyFault::kDotName: return "a name \".\" or \"..\"";
        case CloudKeyFault::kNul: return "a NUL byte";
        case CloudKeyFault::kMarkerWithContent: return "a folder marker with content";
        case CloudKeyFault::kNotChild: return "not a child of the folder";
    }
    return "unknown";
}

std::string CloudPrintableKey(std::string_view key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(key.size());
    for (const char c : key) {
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
