#pragma once
// Small text helpers on C strings and std::string. Character classes are
// ASCII; "no case" means compared through tolower unless said otherwise.
// Heap C strings come from the C allocator and are released with free().

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- Comparisons and searches on C strings ----

// strncmp over n characters; on a tie, 1 when a is longer than n.
int CompareCStringToChars(const char* a, const char* b, size_t n);
// strncmp over n characters; on a tie, -1 when b is longer than n.
int CompareCharsToCString(const char* a, size_t n, const char* b);
// An empty prefix matches.
bool StartsWith(const char* s, const char* prefix);
// False when either pointer is null.
bool StartsWithNoCase(const char* s, const char* prefix);
bool EndsWith(const std::string& s, const std::string& suffix);
bool EndsWithCString(const char* s, const char* suffix);
// Folds 'A'-'Z' only.
bool EndsWithNoCase(const char* s, const char* suffix);
// Null when the first characters differ (ignoring case); otherwise where s
// and t first differ, or where t ends.
const char* SkipCommonPrefixNoCase(const char* s, const char* t);
// Null when absent, when haystack is empty or when needle is null.
const char* FindNoCase(const char* haystack, const char* needle);
// Compares with strncasecmp over the needle's length.
const char* FindNoCaseN(const char* haystack, const char* needle);
// First occurrence lying wholly within the first n characters; an empty
// needle gives haystack.
const char* FindBounded(const char* haystack, const char* needle, size_t n);
// The first c, or the terminating NUL.
const char* FindCharOrEnd(const char* s, char c);
// Last occurrence of t; null when absent or t is longer than s.
const char* FindLast(const char* s, const char* t);
// Compares a[0] with b[0], a[-1] with b[-1], ... for n bytes; returns the
// first difference (a minus b) or 0.
int CompareBackward(const uint8_t* a, const uint8_t* b, size_t n);
// Difference of the first differing characters, as strcmp.
int CompareStrings(const std::string& a, const std::string& b);

inline char* SkipCommonPrefixNoCase(char* s, const char* t) {
    return const_cast<char*>(SkipCommonPrefixNoCase(static_cast<const char*>(s), t));
}
inline char* FindNoCase(char* h, const char* n) {
    return const_cast<char*>(FindNoCase(static_cast<const char*>(h), n));
}
inline char* FindNoCaseN(char* h, const char* n) {
    return const_cast<char*>(FindNoCaseN(static_cast<const char*>(h), n));
}
inline char* FindBounded(char* h, const char* n, size_t lim) {
    return const_cast<char*>(FindBounded(static_cast<const char*>(h), n, lim));
}
inline char* FindCharOrEnd(char* s, char c) {
    return const_cast<char*>(FindCharOrEnd(static_cast<const char*>(s), c));
}
inline char* FindLast(char* s, const char* t) {
    return const_cast<char*>(FindLast(static_cast<const char*>(s), t));
}

// ---- Copying ----

// Copies source with its NUL; returns the NUL's position in dst.
char* CopyCStringEnd(char* dst, const char* src);
// Copies at most n characters and a NUL (dst holds n + 1); returns the NUL's position.
char* CopyCStringN(char* dst, const char* src, size_t n);
// Copies exactly n characters and a NUL after them; returns dst.
char* CopyCharsZ(char* dst, const char* src, size_t n);
// Copies n bytes; returns dst + n.
char* CopyBytesEnd(void* dst, const void* src, size_t n);
// Heap copy; null stays null (same function as in CStrings.h).
char* StrDupOrNull(const char* s);
// A null pointer gives an empty string.
std::string StringFromCString(const char* s);
// A counted text; a null pointer gives an empty string.
std::string StringFromChars(const char* p, size_t n);

// ---- In-place tokenising (the text is modified) ----

// Cuts the first line (dropping a CR before the LF); returns the text after
// the '\n', or null (text unchanged) when there is none.
char* NextLine(char* text);
wchar_t* NextLine(wchar_t* text);
// Returns the token at *cursor and moves the cursor past the delimiter
// (replaced with NUL); without a delimiter the cursor becomes null.
char* NextToken(char** cursor, char delim);
wchar_t* NextToken(wchar_t** cursor, wchar_t delim);
// Removes trailing and leading tab, LF, CR and space in place; null stays null.
template <class C>
C* trim(C* text);
extern template char* trim<char>(char*);
extern template wchar_t* trim<wchar_t>(wchar_t*);

// ---- std::string helpers ----

// Without leading and trailing " \r\n\t".
std::string TrimWhitespace(const std::string& s);
// Without leading and trailing characters of `set`.
std::string Trim(const std::string& s, std::string_view set);
// Without trailing characters of `set`.
std::string TrimRight(const std::string& s, std::string_view set);
std::string_view TrimView(std::string_view text, std::string_view set = " \r\n\t");
// Every byte through tolower.
std::string ToLower(const std::string& s);
// Cut at every character of `delims`; empty pieces kept only with keepEmpty.
std::vector<std::string> SplitString(std::string_view s, std::string_view delims, bool keepEmpty);
std::vector<std::string> SplitStringByChar(std::string_view s, char delim, bool keepEmpty);
// Views into s: at most maxPieces pieces (at least 1); empty pieces between
// delimiters kept, an empty tail dropped; text after the last returned
// piece's delimiter is not returned.
std::vector<std::string_view> SplitToViews(std::string_view s, char delim, size_t maxPieces);
// Replaces the first occurrence at or after `start`; *outPos gets its
// position or std::string::npos.
bool ReplaceFirst(std::string& s, std::string_view find, std::string_view replacement, size_t start,
                  size_t* outPos = nullptr);
// Replaces every occurrence of `find` (not empty) from the start; inserted
// text is never searched again. False when nothing was replaced or `find` is
// null or empty.
bool StringReplaceAll(std::string& s, const char* find, const char* replacement);
// Replaces each range from startMarker up to and including the first
// character of the following endMarker (or to the end) by `replacement`.
void ReplaceSections(std::string& s, std::string_view startMarker, std::string_view endMarker,
                     std::string_view replacement);

// ---- Held C strings (a field owning a heap C string or null) ----

void ReplaceCString(char** field, const char* text);
// As ReplaceCString; an empty text is held as null.
void SetCStringNonEmpty(char** field, const char* text);
// Takes ownership of `heap` (an empty one is freed and null held).
void AdoptCString(char** field, char* heap);
// Takes ownership of `heap`; null or the held pointer gives a heap "".
void AdoptCStringOrEmpty(char** field, char* heap);
void FreeCString(char** field);
// Holds a heap copy of s (an empty s gives "").
void SetCStringFromString(char** field, const std::string& s);
// Holds a heap copy of s, or null when s is empty.
void SetCStringFromStringNonEmpty(char** field, const std::string& s);

// ---- Wide and multibyte text (current locale) ----

// Characters the locale cannot express become NarrowChar of them. Null on
// failure or for null input.
char* WideToMultibyte(const wchar_t* w);
// An empty wide string on a conversion error; null for null input.
wchar_t* MultibyteToWide(const char* s);
// The character below 127, 'u' for the micro sign, '?' otherwise.
char NarrowChar(wchar_t c);
wchar_t* WideDupOrNull(const wchar_t* w);

// ---- Patterns ----

// '|'-separated alternatives with '*' and '?'; 'A'-'Z' folded.
bool MatchWildcardList(const char* patterns, const char* text);
