/*
 * Compares, searches, copies, tokenises, trims, splits, converts and pattern-matches C strings,
 * wide strings and std::string, without any global state of its own. The tokenisers and the
 * in-place trimmer share templates for char and wchar_t and edit the caller's buffer; NextToken
 * keeps its position in the caller's cursor. Several std::string functions are thin layers over a
 * core, as StringReplaceAll is over ReplaceFirst. The held-string setters take the address of a
 * pointer that owns a malloc block or is null, and free the old value, so that pointer must be
 * initialised before the first call. Locale conversions measure first, then allocate and write.
 */
#include "util/string/StringHelpers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <strings.h>

namespace {

// The cast matters: tolower is undefined for negative values other than EOF, which a signed char
// holding a byte of 0x80 or above would give.
inline int Lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }

inline char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

template <class C>
inline bool IsTrimSpace(C c) {
    return c == C('\t') || c == C('\n') || c == C('\r') || c == C(' ');
}

template <class C>
C* NextLineImpl(C* text) {
    if (!text) return nullptr;
    C* p = text;
    while (*p && *p != C('\n')) ++p;
    if (!*p) return nullptr;
    // The p > text test keeps p[-1] inside the buffer when the line is empty. "ab\r\ncd" is cut to
    // "ab" and the result points at "cd".
    if (p > text && p[-1] == C('\r')) p[-1] = C(0);
    *p = C(0);
    return p + 1;
}

template <class C>
C* NextTokenImpl(C** cursor, C delim) {
    if (!cursor || !*cursor) return nullptr;
    // With ',' the text "a,,b" yields "a", "", "b" and then null. After "a," the cursor rests on
    // the terminator, so one more empty token follows before null.
    C* token = *cursor;
    C* p = token;
    // A NUL delimiter would match the terminator and send the cursor past it.
    while (*p && *p != delim) ++p;
    if (*p && delim != C(0)) {
        *p = C(0);
        *cursor = p + 1;
    } else {
        *cursor = nullptr;
    }
    return token;
}

constexpr std::string_view kWhitespace = " \r\n\t";

}  // namespace

// ---- Comparisons and searches ----

int CompareCStringToChars(const char* a, const char* b, size_t n) {
    int r = std::strncmp(a, b, n);
    if (r != 0) return r;
    // The first n characters tie, so only the length is left to decide. The limit n + 1 means at
    // most one character past the tie is examined: "abc" against "ab" with n = 2 gives 1.
    return strnlen(a, n + 1) > n ? 1 : 0;
}

int CompareCharsToCString(const char* a, size_t n, const char* b) {
    int r = std::strncmp(a, b, n);
    if (r != 0) return r;
    return strnlen(b, n + 1) > n ? -1 : 0;
}

bool StartsWith(const char* s, const char* prefix) {
    // This test comes before the null check on s, so a null text still starts with a null or empty
    // prefix.
    if (!prefix || !*prefix) return true;
    if (!s) return false;
    while (*prefix) {
        // A text shorter than the prefix fails here, since its NUL differs from the non-NUL prefix
        // character; s is therefore not read past its end.
        if (*s++ != *prefix++) return false;
    }
    return true;
}

bool StartsWithNoCase(const char* s, const char* prefix) {
    if (!s || !prefix) return false;
    while (*prefix) {
        if (Lower(*s) != Lower(*prefix)) return false;
        ++s;
        ++prefix;
    }
    return true;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EndsWithCString(const char* s, const char* suffix) {
    size_t ls = std::strlen(s), lt = std::strlen(suffix);
    return lt <= ls && std::memcmp(s + ls - lt, suffix, lt) == 0;
}

bool EndsWithNoCase(const char* s, const char* suffix) {
    size_t ls = std::strlen(s), lt = std::strlen(suffix);
    if (lt > ls) return false;
    const char* p = s + ls - lt;
    for (size_t i = 0; i < lt; ++i) {
        if (FoldAscii(p[i]) != FoldAscii(suffix[i])) return false;
    }
    return true;
}

const char* SkipCommonPrefixNoCase(const char* s, const char* t) {
    // An empty t gives null unless s is empty too, because the NUL is compared like any other
    // character. "Select" with "SET" passes this test and returns "lect".
    if (Lower(*s) != Lower(*t)) return nullptr;
    while (*t && Lower(*s) == Lower(*t)) {
        ++s;
        ++t;
    }
    return s;
}

const char* FindNoCase(const char* haystack, const char* needle) {
    if (!haystack || !needle || !*haystack) return nullptr;
    if (!*needle) return haystack;
    const int first = Lower(*needle);
    for (const char* h = haystack; *h; ++h) {
        if (Lower(*h) != first) continue;
        const char* a = h + 1;
        const char* b = needle + 1;
        while (*b && Lower(*a) == Lower(*b)) {
            ++a;
            ++b;
        }
        if (!*b) return h;
        if (!*a) return nullptr;  // haystack ran out: no later start can fit
    }
    return nullptr;
}

const char* FindNoCaseN(const char* haystack, const char* needle) {
    if (!haystack || !needle) return nullptr;
    size_t n = std::strlen(needle);
    if (n == 0) return haystack;
    for (const char* h = haystack; *h; ++h) {
        if (strncasecmp(h, needle, n) == 0) return h;
    }
    return nullptr;
}

const char* FindBounded(const char* haystack, const char* needle, size_t n) {
    size_t len = std::strlen(needle);
    if (len == 0) return haystack;
    const char first = *needle;
    // The bound covers the whole needle, not just its start: "ca" in "abcabc" is found at 2 with n
    // = 4, but not with n = 3. Testing haystack[i] also ends the search at a NUL before n.
    for (size_t i = 0; i + len <= n && haystack[i]; ++i) {
        if (haystack[i] == first && std::strncmp(haystack + i + 1, needle + 1, len - 1) == 0) return haystack + i;
    }
    return nullptr;
}

const char* FindCharOrEnd(const char* s, char c) { return strchrnul(s, c); }

const char* FindLast(const char* s, const char* t) {
    size_t ls = std::strlen(s), lt = std::strlen(t);
    if (lt > ls) return nullptr;
    // Starts at the last place where t still fits and tests for s before stepping back, so p stays
    // inside the text. An empty t matches at once, at the terminating NUL.
    for (const char* p = s + (ls - lt);; --p) {
        if (std::memcmp(p, t, lt) == 0) return p;
        if (p == s) break;
    }
    return nullptr;
}

int CompareBackward(const uint8_t* a, const uint8_t* b, size_t n) {
    // Both pointers must address the last byte of their range, with n - 1 readable bytes before
    // each.
    for (size_t i = 0; i < n; ++i) {
        int d = int(*(a - i)) - int(*(b - i));
        if (d) return d;
    }
    return 0;
}

int CompareStrings(const std::string& a, const std::string& b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        int d = int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i]));
        if (d) return d;
    }
    // On a common prefix the longer string's next character is measured against an imagined NUL:
    // "ab" against "a" gives 98, and the reverse gives -98.
    if (a.size() > n) return static_cast<unsigned char>(a[n]);
    if (b.size() > n) return -int(static_cast<unsigned char>(b[n]));
    return 0;
}

// ---- Copying ----

char* CopyCStringEnd(char* dst, const char* src) { return stpcpy(dst, src); }

char* CopyCStringN(char* dst, const char* src, size_t n) {
    // src needs no NUL if it has n readable characters, because strnlen stops at n.
    size_t len = strnlen(src, n);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return dst + len;
}

char* CopyCharsZ(char* dst, const char* src, size_t n) {
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char* CopyBytesEnd(void* dst, const void* src, size_t n) {
    if (n) std::memcpy(dst, src, n);
    return static_cast<char*>(dst) + n;
}

std::string StringFromCString(const char* s) { return s ? std::string(s) : std::string(); }

std::string StringFromChars(const char* p, size_t n) { return p ? std::string(p, n) : std::string(); }

// ---- Tokenising ----

char* NextLine(char* text) { return NextLineImpl(text); }
wchar_t* NextLine(wchar_t* text) { return NextLineImpl(text); }
char* NextToken(char** cursor, char delim) { return NextTokenImpl(cursor, delim); }
wchar_t* NextToken(wchar_t** cursor, wchar_t delim) { return NextTokenImpl(cursor, delim); }

template <class C>
C* trim(C* text) {
    if (!text || !*text) return text;
    size_t end = 0;
    while (text[end]) ++end;
    while (end > 0 && IsTrimSpace(text[end - 1])) text[--end] = C(0);
    size_t start = 0;
    while (start < end && IsTrimSpace(text[start])) ++start;
    // The ranges overlap, hence memmove, and the extra element carries the NUL along. For " ab "
    // end is 3 and start is 1, so three elements move. The text shifts instead of the pointer, so
    // a heap buffer can still be freed through the result.
    if (start > 0) std::memmove(text, text + start, (end - start + 1) * sizeof(C));
    return text;
}
// The template body exists only in this file and the header declares these two instantiations
// extern, so another character type would need its own line here.
template char* trim<char>(char*);
template wchar_t* trim<wchar_t>(wchar_t*);

// ---- std::string helpers ----

std::string TrimWhitespace(const std::string& s) { return Trim(s, kWhitespace); }

std::string Trim(const std::string& s, std::string_view set) {
    size_t b = s.find_first_not_of(set);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(set);
    return s.substr(b, e - b + 1);
}

std::string TrimRight(const std::string& s, std::string_view set) {
    size_t e = s.find_last_not_of(set);
    if (e == std::string::npos) return std::string();
    return s.substr(0, e + 1);
}

std::string_view TrimView(std::string_view text, std::string_view set) {
    size_t b = text.find_first_not_of(set);
    // Gives an empty view positioned at the end of text, so its data pointer still refers to the
    // caller's buffer.
    if (b == std::string_view::npos) return text.substr(text.size());
    size_t e = text.find_last_not_of(set);
    return text.substr(b, e - b + 1);
}

std::string ToLower(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(Lower(c));
    return out;
}

std::vector<std::string> SplitString(std::string_view s, std::string_view delims, bool keepEmpty) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (delims.find(s[i]) == std::string_view::npos) continue;
        // i > start means the piece has at least one character. "a,,b" gives three pieces with
        // keepEmpty and two without.
        if (keepEmpty || i > start) out.emplace_back(s.substr(start, i - start));
        start = i + 1;
    }
    // The piece after the last delimiter has none to close it, so it is added here. With keepEmpty
    // an empty s therefore yields one empty string.
    if (keepEmpty || s.size() > start) out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> SplitStringByChar(std::string_view s, char delim, bool keepEmpty) {
    return SplitString(s, std::string_view(&delim, 1), keepEmpty);
}

std::vector<std::string_view> SplitToViews(std::string_view s, char delim, size_t maxPieces) {
    std::vector<std::string_view> out;
    if (maxPieces == 0) maxPieces = 1;
    size_t pos = 0;
    // The pieces point into s, whose storage must outlive them. "a,b,c" with maxPieces 2 gives "a"
    // and "b", and "a," gives just "a".
    while (out.size() < maxPieces) {
        size_t d = s.find(delim, pos);
        if (d == std::string_view::npos) {
            if (pos < s.size()) out.push_back(s.substr(pos));
            break;
        }
        out.push_back(s.substr(pos, d - pos));
        pos = d + 1;
    }
    return out;
}

bool ReplaceFirst(std::string& s, std::string_view find, std::string_view replacement, size_t start,
                  size_t* outPos) {
    size_t pos = start > s.size() ? std::string::npos : s.find(find, start);
    if (outPos) *outPos = pos;
    if (pos == std::string::npos) return false;
    s.replace(pos, find.size(), replacement);
    return true;
}

bool StringReplaceAll(std::string& s, const char* find, const char* replacement) {
    // An empty text to find would match forever at the same place.
    if (find == nullptr || *find == '\0') return false;
    std::string_view what(find);
    std::string_view with(replacement ? replacement : "");
    size_t pos = 0;
    // The first replacement stands apart because it alone decides the result; once it succeeds,
    // running out of matches means true.
    if (!ReplaceFirst(s, what, with, 0, &pos)) return false;
    for (;;) {
        // Resuming after the inserted text is what ends the loop when the replacement contains the
        // searched text: "aa" with "a" replaced by "ab" becomes "abab".
        size_t next = pos + with.size();
        if (!ReplaceFirst(s, what, with, next, &pos)) return true;
    }
}

void ReplaceSections(std::string& s, std::string_view startMarker, std::string_view endMarker,
                     std::string_view replacement) {
    // An empty start marker would match forever at the same place.
    if (startMarker.empty()) return;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t b = s.find(startMarker, pos);
        if (b == std::string::npos) return;
        size_t e = s.find(endMarker, b + startMarker.size());
        // With markers "<" and ">" and replacement "-", "a<x>b" becomes "a-b". An empty end marker
        // is found right after the start marker, so adding 0 confines the replacement to the start
        // marker itself.
        size_t stop = e == std::string::npos ? s.size() : e + (endMarker.empty() ? 0 : 1);
        s.replace(b, stop - b, replacement);
        pos = b + replacement.size();
    }
}

// ---- Held C strings ----

void ReplaceCString(char** field, const char* text) {
    // Setting a field to its own pointer, or null to null, must change nothing. If the copy cannot
    // be allocated, the old text is still released and the field becomes null.
    if (text == *field) return;
    char* copy = StrDupOrNull(text);  // before freeing: text may lie inside the held string
    std::free(*field);
    *field = copy;
}

void SetCStringNonEmpty(char** field, const char* text) {
    // Mapping to null comes before the identity test, so passing a held string that is itself
    // empty still frees it and leaves null.
    if (text && !*text) text = nullptr;
    if (text == *field) return;
    ReplaceCString(field, text);
}

void AdoptCString(char** field, char* heap) {
    char* old = *field;
    if (heap && !*heap) {
        // When the empty block is the one already held, it is not freed here; heap becomes null
        // and the free of old below releases it exactly once.
        if (heap != old) std::free(heap);
        heap = nullptr;
    }
    if (old != heap) std::free(old);
    *field = heap;
}

void AdoptCStringOrEmpty(char** field, char* heap) {
    // The held pointer is about to be freed, so adopting it again would leave the field dangling;
    // a fresh "" takes its place.
    if (!heap || heap == *field) heap = StrDupOrNull("");
    std::free(*field);
    *field = heap;
}

void FreeCString(char** field) {
    std::free(*field);
    *field = nullptr;
}

void SetCStringFromString(char** field, const std::string& s) {
    char* copy = static_cast<char*>(std::malloc(s.size() + 1));
    if (copy) {
        std::memcpy(copy, s.data(), s.size());
        copy[s.size()] = '\0';
    }
    std::free(*field);
    *field = copy;
}

void SetCStringFromStringNonEmpty(char** field, const std::string& s) {
    if (s.empty()) {
        FreeCString(field);
        return;
    }
    SetCStringFromString(field, s);
}

// ---- Wide and multibyte ----

char NarrowChar(wchar_t c) {
    // As an unsigned value, a negative wchar_t becomes large and falls through to '?'. 127 itself
    // also gives '?'.
    uint32_t v = static_cast<uint32_t>(c);
    if (v < 127) return static_cast<char>(v);
    if (v == 181) return 'u';
    return '?';
}

char* WideToMultibyte(const wchar_t* w) {
    if (!w) return nullptr;
    std::mbstate_t st{};
    const wchar_t* src = w;
    // A null destination makes this a measuring pass: n is the byte count without the NUL, or -1
    // for a character the locale cannot encode.
    size_t n = std::wcsrtombs(nullptr, &src, 0, &st);
    wchar_t* narrowed = nullptr;
    if (n == static_cast<size_t>(-1)) {
        if (errno != EILSEQ) return nullptr;
        size_t len = std::wcslen(w);
        // The substitute text stays wide so that the same measuring and writing calls serve both
        // cases. w is pointed at it, and narrowed remains null on the ordinary path, where freeing
        // it does nothing.
        narrowed = static_cast<wchar_t*>(std::malloc((len + 1) * sizeof(wchar_t)));
        if (!narrowed) return nullptr;
        for (size_t i = 0; i < len; ++i) narrowed[i] = static_cast<unsigned char>(NarrowChar(w[i]));
        narrowed[len] = 0;
        w = narrowed;
        src = w;
        st = std::mbstate_t{};
        n = std::wcsrtombs(nullptr, &src, 0, &st);
        if (n == static_cast<size_t>(-1)) {
            std::free(narrowed);
            return nullptr;
        }
    }
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (out) {
        // The writing pass restarts from the beginning with a fresh shift state, so that it yields
        // the n bytes measured; the limit n + 1 leaves room for the NUL.
        src = w;
        st = std::mbstate_t{};
        std::wcsrtombs(out, &src, n + 1, &st);
        out[n] = '\0';
    }
    std::free(narrowed);
    return out;
}

wchar_t* MultibyteToWide(const char* s) {
    if (!s) return nullptr;
    std::mbstate_t st{};
    const char* src = s;
    size_t n = std::mbsrtowcs(nullptr, &src, 0, &st);
    // The empty result is a heap block as well, so the caller releases it with free() like a
    // converted text.
    if (n == static_cast<size_t>(-1)) return static_cast<wchar_t*>(std::calloc(1, sizeof(wchar_t)));
    wchar_t* out = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
    if (!out) return nullptr;
    src = s;
    st = std::mbstate_t{};
    std::mbsrtowcs(out, &src, n + 1, &st);
    out[n] = 0;
    return out;
}

wchar_t* WideDupOrNull(const wchar_t* w) {
    if (!w) return nullptr;
    size_t bytes = (std::wcslen(w) + 1) * sizeof(wchar_t);
    void* out = std::malloc(bytes);
    if (out) std::memcpy(out, w, bytes);
    return static_cast<wchar_t*>(out);
}

// ---- Patterns ----

namespace {

// One alternative [p, pe) against the whole text, single backtrack.
bool MatchOne(const char* p, const char* pe, const char* t) {
    // star is the pattern position after the latest '*' and mark the text position where its run
    // currently ends. On a mismatch the run grows by one character and matching resumes at star.
    // For "*ab" on "aab", 'b' fails against the second 'a', mark moves to 1, and "ab" then
    // matches.
    const char* star = nullptr;
    const char* mark = nullptr;
    while (*t) {
        // The '*' is tested before the literal comparison, so a '*' in the text cannot use up the
        // wildcard as an ordinary character.
        if (p < pe && *p == '*') {
            star = ++p;
            mark = t;
        } else if (p < pe && (*p == '?' || FoldAscii(*p) == FoldAscii(*t))) {
            ++p;
            ++t;
        } else if (star) {
            p = star;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pe && *p == '*') ++p;
    return p == pe;
}

}  // namespace

bool MatchWildcardList(const char* patterns, const char* text) {
    if (!patterns || !text) return false;
    const char* p = patterns;
    for (;;) {
        // strchrnul returns the terminating NUL for the last alternative, which then ends the
        // loop. An empty alternative, as in "a|", matches only an empty text.
        const char* e = strchrnul(p, '|');
        if (MatchOne(p, e, text)) return true;
        if (!*e) return false;
        p = e + 1;
    }
}
