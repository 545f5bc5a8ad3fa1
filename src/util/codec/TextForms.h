#pragma once
// Text forms shared by the core and the desktop shell: Unicode normal forms
// and UTF-16 conversions (through ICU), the display texts for sizes, speeds,
// remaining times and the moment of the last synchronisation, the small
// markup of dialog texts and the comparison of dotted version texts.
//
// File names stay the bytes the file system holds; the normal forms are for
// comparing and showing names, never for rewriting them before a system call.
//
// Threads: nothing here keeps state; every function may run on any thread.

#include <cstdint>
#include <string>
#include <vector>

// Canonical decomposition (NFD) of the UTF-8 text. Empty when the text is
// null or not valid UTF-8.
std::string NormalizeNfd(const char* text);
// Canonical composition (NFC); empty on the same conditions. The string form
// reads the text up to its first NUL, like the C form.
std::string NormalizeNfc(const char* text);
std::string NormalizeNfc(const std::string& text);

// UTF-8 (up to its first NUL) to UTF-16 code units; empty when not valid UTF-8.
std::u16string Utf8ToUtf16(const std::string& text);
// UTF-16 to UTF-8; empty when the text has no UTF-8 form (an unpaired surrogate).
std::string Utf16ToUtf8(const std::u16string& text);

// The system's format dialect written into 256 bytes (at most 255 of output).
// A cut that splits a multi-byte character drops that character; output that
// is still not valid UTF-8 gives empty text.
std::string StringWithSpecialFormat(const char* fmt, ...);

// "%Z": the size with its unit.
std::string StringForSize(uint64_t bytes);
// "%Y" (bit rate) when bits is set, else "%Z".
std::string StringForSize(uint64_t bytes, bool bits);
// Remaining time: empty for 0, "∞" above 125,798,399 seconds, else FormatEta.
std::string StringForEta(uint64_t seconds);
// The translation of "%Y/s up, %Y/s down" (bits) or "%Z/s up, %Z/s down".
std::string StringForSpeed(uint64_t up, uint64_t down, bool bits = false);
// "<prefix> <speed>/s, <size>" followed by " (<eta>)" when seconds is not 0.
std::string ProgressStringForSpeed(uint64_t speed, uint64_t size, uint64_t seconds, const std::string& prefix,
                                   bool bits);

// Date and time styles of the formatted moment (none, short, medium, long,
// full), as the platform's date formatter knows them.
enum DateTextStyle : int32_t {
    kDateStyleNone = 0,
    kDateStyleShort = 1,
    kDateStyleMedium = 2,
    kDateStyleLong = 3,
    kDateStyleFull = 4,
};

// How long ago the moment `seconds` was, for a status text: "Just now",
// "1 minute ago", "%d mins ago", "1 hour ago", "%d hours ago", "1 day ago",
// "%d days ago" (each translated), or from eight days on (and for any moment
// a minute or more in the future) the moment since 1970 formatted in the
// user's locale and time zone with the two styles. Both styles none give
// empty text there.
std::string StringFriendlyLastActionDate(int64_t seconds, int32_t dateStyle, int32_t timeStyle);

// One piece of marked-up dialog text. The renderer applies the dialog's font:
// the bold system font of the same size for kBold, underline style 1 for
// kUnderline, and for kLink the address as link, underline style 1 and the
// link colour below.
struct AttrTextRun {
    enum Style : uint8_t { kPlain, kBold, kUnderline, kLink };
    Style style = kPlain;
    std::string text;
    std::string link;  // the address of a kLink run
    bool operator==(const AttrTextRun&) const = default;
};
// Calibrated RGB of link text, alpha 1.
constexpr double kLinkColorRed = 0.0;
constexpr double kLinkColorGreen = 96.0 / 255.0;
constexpr double kLinkColorBlue = 191.0 / 255.0;

// Splits a text with the marker pairs "[b]"/"[/b]", "[u]"/"[/u]" and
// "[url=address]"/"[/url]" into runs. Markers do not nest. A '[' that starts
// no marker, or a marker whose closing part is missing, stays plain text.
std::vector<AttrTextRun> BuildAttrString(const std::string& markup);

namespace VersionComparator {

// An array of more than two elements unchanged; a shorter one padded with
// "0" elements to three.
std::vector<std::string> NormaliseValuesFromArray(std::vector<std::string> values);
// Splits both at '.', pads them, and compares the integer values of the first
// three elements in turn: true when a's is greater at the first difference,
// false when all three are equal. Elements after the third are ignored.
bool IsVersionGreaterThanVersion(const std::string& a, const std::string& b);

}  // namespace VersionComparator
