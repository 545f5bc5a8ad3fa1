#pragma once
// Localizer of interface texts: interface texts are looked up by
// their English wording. Until the desktop localizer exists every text is its
// own translation.

// Returns the translation of `text`, or `text` itself when there is none. The
// result lives as long as `text` (or the loaded language). Any thread.
const char* LocalizeUtf8(const char* text);
