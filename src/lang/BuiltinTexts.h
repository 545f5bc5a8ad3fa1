#pragma once
// The built-in English texts as one block of NUL-terminated texts in id order.

#include <cstddef>

extern char g_builtinLanguageBlock[];
extern const size_t g_builtinLanguageBlockSize;
