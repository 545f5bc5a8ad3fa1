#pragma once
// C-string helpers: heap duplicates that keep null as null, string lists,
// a case-insensitive UTF-8 comparison, a wildcard matcher and per-thread
// result slots. Heap results come from malloc; release them with free().

#include <cstddef>
#include <cstdint>

// malloc copy of `size` bytes; null for a null pointer or failed allocation.
void* MemDup(const void* p, size_t size);
// Copy with the NUL; null stays null.
char* StrDupOrNull(const char* s);
// Copy of a non-null string; stores its length.
char* StrDupWithLength(const char* s, size_t* outLength);
// Copy of `length` bytes plus a NUL; null for null input.
char* StrNDup(const char* p, size_t length);
// Position of the first NUL, or `max`.
size_t StrNLen(const char* p, size_t max);
// Replaces the first c with NUL and returns the position after it; null when absent.
char* CutAtChar(char* s, char c);
// Unicode case-insensitive comparison (<0, 0, >0); byte comparison when
// either text is not valid UTF-8.
int CompareUtf8NoCase(const char* a, const char* b);

// A string list: NUL-terminated entries one after another, ended by an
// empty entry.
// Index of the first entry equal to text; -1 when absent or when the list,
// the text or the first entry is empty.
int32_t IndexInStringList(const char* list, const char* text, bool caseSensitive);
// The n-th entry (from 0), or null when the list ends first.
const char* StringListAt(const char* list, size_t n);

// '?' any one character, '*' any run; case-sensitive, whole text and pattern.
bool WildcardMatch(const char* pattern, size_t patternLength, const char* text, size_t textLength);

// Per-thread result slots: each keeps a heap pointer until the next call
// using the same slot on the same thread, or until the thread ends.
void* KeepThreadResult(void* heap);
char* KeepThreadText(char* heap);
// MultibyteToWide / WideToMultibyte, kept in the thread's slot.
const wchar_t* ToWideThreadLocal(const char* s);
const char* ToNarrowThreadLocal(const wchar_t* w);
