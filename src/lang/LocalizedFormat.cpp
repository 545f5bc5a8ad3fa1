#include "lang/LocalizedFormat.h"

#include <cstring>
#include <string>

namespace {

// Appends one token per conversion that takes arguments: the '*' arguments
// first, then the conversion character and its argument sizes. Follows the
// formatter's grammar: flags, width, precision, one 'l' or 'L', character.
std::string ConversionSignature(const char* fmt) {
    std::string sig;
    if (fmt == nullptr) return sig;
    const char* p = fmt;
    for (;;) {
        p = std::strchr(p, '%');
        if (p == nullptr) break;
        ++p;
        std::string token;
        while (*p && std::strchr("-+ #0:", *p)) ++p;
        if (*p == '*') {
            token += 'i';
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') ++p;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                token += 'i';
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') ++p;
            }
        }
        char mod = 0;
        if (*p == 'l' || *p == 'L') mod = *p++;
        const char c = *p;
        if (c == '\0') {
            sig += token;
            break;
        }
        ++p;
        const char* kinds = "";
        switch (c) {
            case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'b':
                kinds = mod == 'L' ? "q" : "i";
                break;
            case 't': case 'z': case 'Y':
                kinds = "q";
                break;
            case 'Z':
                kinds = mod == 'l' ? "i" : "q";
                break;
            case 'c': case 'I':
                kinds = "i";
                break;
            case 'f':
                kinds = "f";
                break;
            case 'D':
                kinds = "pi";
                break;
            case 'V':
                kinds = "v";
                break;
            case 'p': case 's': case 'S': case 'w': case 'W': case 'm': case 'B': case 'R':
            case 'H': case 'h': case 'O': case 'a': case 'A': case 'U': case 'e':
                kinds = "p";
                break;
            default:
                break;  // "%%" and unknown characters take nothing
        }
        if (*kinds) {
            token += c;
            token += kinds;
        }
        if (!token.empty()) {
            sig += token;
            sig += ';';
        }
    }
    return sig;
}

}  // namespace

bool FormatConversionsMatch(const char* a, const char* b) {
    return ConversionSignature(a) == ConversionSignature(b);
}

const char* PickLocalizedFormat(const char* builtIn, const char* translated) {
    if (translated == nullptr || translated == builtIn) return builtIn;
    return FormatConversionsMatch(builtIn, translated) ? translated : builtIn;
}
