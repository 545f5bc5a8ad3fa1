#pragma once
// Whether a translated format may stand in for the built-in one: a
// translation that takes other arguments would misread the caller's.

// True when both formats take the same arguments: the same conversion
// characters in the same order, with the same argument sizes (length
// modifiers and '*' widths and precisions included). Conversions that take no
// argument ("%%", unknown characters) are ignored.
bool FormatConversionsMatch(const char* a, const char* b);

// `translated` when it may stand in for `builtIn` as a format, else `builtIn`.
// A null translation gives `builtIn`.
const char* PickLocalizedFormat(const char* builtIn, const char* translated);
