#include "util/string/CStrings.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <utility>
#include <strings.h>

#include "util/string/StringHelpers.h"
#include "util/string/Utf8.h"
#include "util/string/strfmt.h"

namespace {

// Slots of ThreadScratch used here (the formatter owns slot 2).
constexpr int kSlotResult = 0;
constexpr int kSlotText = 1;
constexpr int kSlotWide = 4;
constexpr int kSlotNarrow = 5;

void* KeepInSlot(int slot, void* heap) {
    ThreadScratch* ts = GetThreadScratch();
    if (ts->slots[slot] != heap) std::free(ts->slots[slot]);
    ts->slots[slot] = heap;
    return heap;
}

// Next code point of text already checked to be valid UTF-8.
inline uint32_t NextCodePoint(const unsigned char*& p) {
    uint32_t b = *p++;
    if (b < 0x80) return b;
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    uint32_t cp = b & (0x3F >> extra);
    while (extra--) cp = (cp << 6) | (*p++ & 0x3F);
    return cp;
}

// Unicode simple case mapping without locale rules: the C.UTF-8 tables.
locale_t CaseLocale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

inline uint32_t FoldCase(uint32_t cp, locale_t loc) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    if (!loc) return cp;
    return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(towupper_l(static_cast<wint_t>(cp), loc)), loc));
}

}  // namespace

void* MemDup(const void* p, size_t size) {
    if (!p) return nullptr;
    void* out = std::malloc(size ? size : 1);
    if (out && size) std::memcpy(out, p, size);
    return out;
}

char* StrDupOrNull(const char* s) {
    if (!s) return nullptr;
    return static_cast<char*>(MemDup(s, std::strlen(s) + 1));
}

char* StrDupWithLength(const char* s, size_t* outLength) {
    size_t n = std::strlen(s);
    if (outLength) *outLength = n;
    return static_cast<char*>(MemDup(s, n + 1));
}

char* StrNDup(const char* p, size_t length) {
    if (!p || length == SIZE_MAX) return nullptr;
    char* out = static_cast<char*>(std::malloc(length + 1));
    if (!out) return nullptr;
    std::memcpy(out, p, length);
    out[length] = '\0';
    return out;
}

size_t StrNLen(const char* p, size_t max) { return p ? strnlen(p, max) : 0; }

char* CutAtChar(char* s, char c) {
    if (!s || c == '\0') return nullptr;
    char* p = std::strchr(s, c);
    if (!p) return nullptr;
    *p = '\0';
    return p + 1;
}

int CompareUtf8NoCase(const char* a, const char* b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    if (!IsValidUtf8(a, SIZE_MAX) || !IsValidUtf8(b, SIZE_MAX)) return std::strcmp(a, b);
    locale_t loc = CaseLocale();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (;;) {
        if (!*p || !*q) return *p ? 1 : (*q ? -1 : 0);
        uint32_t x = FoldCase(NextCodePoint(p), loc);
        uint32_t y = FoldCase(NextCodePoint(q), loc);
        if (x != y) return x < y ? -1 : 1;
    }
}

int32_t IndexInStringList(const char* list, const char* text, bool caseSensitive) {
    if (!list || !text || !*text || !*list) return -1;
    int32_t i = 0;
    for (const char* p = list; *p; p += std::strlen(p) + 1, ++i) {
        if ((caseSensitive ? std::strcmp(p, text) : strcasecmp(p, text)) == 0) return i;
    }
    return -1;
}

const char* StringListAt(const char* list, size_t n) {
    if (!list) return nullptr;
    const char* p = list;
    for (size_t i = 0; i < n; ++i) {
        if (!*p) return nullptr;
        p += std::strlen(p) + 1;
    }
    return *p ? p : nullptr;
}

bool WildcardMatch(const char* pattern, size_t patternLength, const char* text, size_t textLength) {
    const size_t np = patternLength;
    // Live pattern positions, kept ascending without duplicates. Walking the
    // states in order, a position below the last one added can only be one
    // already added (a star run reached both by stepping onto it and by the
    // star itself), so it is skipped.
    size_t stackBuf[2][64];
    size_t* cur = stackBuf[0];
    size_t* next = stackBuf[1];
    size_t* heap = nullptr;
    if (np + 1 > 64) {
        heap = static_cast<size_t*>(std::malloc(2 * (np + 1) * sizeof(size_t)));
        if (!heap) return false;
        cur = heap;
        next = heap + np + 1;
    }
    size_t nCur = 0, nNext = 0;
    auto add = [&](size_t* set, size_t& count, size_t pos) {
        if (count == 0 || set[count - 1] < pos) set[count++] = pos;
        if (pos < np && pattern[pos] == '*') {
            size_t j = pos;
            while (j < np && pattern[j] == '*') ++j;
            if (set[count - 1] < j) set[count++] = j;
        }
    };
    add(cur, nCur, 0);
    for (size_t t = 0; t < textLength && nCur; ++t) {
        const char c = text[t];
        nNext = 0;
        for (size_t k = 0; k < nCur; ++k) {
            size_t pos = cur[k];
            if (pos >= np) continue;
            char pc = pattern[pos];
            if (pc == '*') {
                add(next, nNext, pos);
            } else if (pc == '?' || pc == c) {
                add(next, nNext, pos + 1);
            }
        }
        std::swap(cur, next);
        nCur = nNext;
    }
    bool matched = nCur && cur[nCur - 1] == np;
    std::free(heap);
    return matched;
}

void* KeepThreadResult(void* heap) { return KeepInSlot(kSlotResult, heap); }

char* KeepThreadText(char* heap) { return static_cast<char*>(KeepInSlot(kSlotText, heap)); }

const wchar_t* ToWideThreadLocal(const char* s) {
    return static_cast<const wchar_t*>(KeepInSlot(kSlotWide, MultibyteToWide(s)));
}

const char* ToNarrowThreadLocal(const wchar_t* w) {
    return static_cast<const char*>(KeepInSlot(kSlotNarrow, WideToMultibyte(w)));
}
