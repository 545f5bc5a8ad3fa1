#include "util/codec/TextForms.h"

#include <unicode/bytestream.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string_view>

#include "util/time/Clocks.h"
#include "util/i18n/Localizer.h"
#include "util/string/StringHelpers.h"
#include "util/string/Utf8.h"
#include "util/string/strfmt.h"

namespace {

constexpr size_t kDisplayBufferSize = 256;
// FormatEta has no text from 208 weeks on.
constexpr uint64_t kLongestEta = 125798399;

bool IsAscii(const char* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < n; ++i) {
        if (static_cast<unsigned char>(p[i]) & 0x80) return false;
    }
    return true;
}

const icu::Normalizer2* NfcForm() {
    static const icu::Normalizer2* form = [] {
        UErrorCode ec = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
        return U_SUCCESS(ec) ? n : nullptr;
    }();
    return form;
}

const icu::Normalizer2* NfdForm() {
    static const icu::Normalizer2* form = [] {
        UErrorCode ec = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(ec);
        return U_SUCCESS(ec) ? n : nullptr;
    }();
    return form;
}

std::string Normalize(const icu::Normalizer2* form, const char* text) {
    if (!text) return std::string();
    const size_t len = std::strlen(text);
    // Most names are ASCII, which every normal form leaves alone.
    if (IsAscii(text, len)) return std::string(text, len);
    if (!form || len > INT32_MAX || !IsValidUtf8(text, len)) return std::string();
    const icu::StringPiece piece(text, static_cast<int32_t>(len));
    UErrorCode ec = U_ZERO_ERROR;
    if (form->isNormalizedUTF8(piece, ec) && U_SUCCESS(ec)) return std::string(text, len);
    ec = U_ZERO_ERROR;
    std::string out;
    out.reserve(len + len / 2);
    icu::StringByteSink<std::string> sink(&out);
    form->normalizeUTF8(0, piece, sink, nullptr, ec);
    if (U_FAILURE(ec)) return std::string();
    return out;
}

// Text of a formatted buffer. A cut at the buffer's end may split a
// multi-byte character; that character is dropped rather than losing all.
std::string DisplayText(const char* buf, size_t n) {
    if (IsValidUtf8(buf, n)) return std::string(buf, n);
    size_t lead = n;
    size_t continuation = 0;
    while (lead > 0 && continuation < 3 && (static_cast<unsigned char>(buf[lead - 1]) & 0xC0) == 0x80) {
        --lead;
        ++continuation;
    }
    if (lead == 0) return std::string();
    --lead;  // the lead byte of the last sequence
    std::string cut(buf, lead);
    return IsValidUtf8(cut.c_str(), cut.size()) ? cut : std::string();
}

std::string DisplayTextV(const char* fmt, va_list ap) {
    char buf[kDisplayBufferSize];
    const size_t n = StrFormatBufV(buf, sizeof buf, fmt ? fmt : "", ap);
    return DisplayText(buf, n);
}

std::string Localized(const char* text) {
    const char* t = LocalizeUtf8(text);
    return t ? std::string(t) : std::string(text);
}

std::string LocalizedCount(const char* fmt, int64_t count) {
    const char* t = LocalizeUtf8(fmt);
    return StrFormat(t ? t : fmt, static_cast<int32_t>(count));
}

icu::DateFormat::EStyle IcuStyle(int32_t style) {
    switch (style) {
        case kDateStyleShort: return icu::DateFormat::kShort;
        case kDateStyleMedium: return icu::DateFormat::kMedium;
        case kDateStyleLong: return icu::DateFormat::kLong;
        case kDateStyleFull: return icu::DateFormat::kFull;
        default: return icu::DateFormat::kNone;
    }
}

// The moment in the user's locale and time zone.
std::string FormatMoment(int64_t seconds, int32_t dateStyle, int32_t timeStyle) {
    const icu::DateFormat::EStyle date = IcuStyle(dateStyle);
    const icu::DateFormat::EStyle time = IcuStyle(timeStyle);
    if (date == icu::DateFormat::kNone && time == icu::DateFormat::kNone) return std::string();
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(date, time));
    if (!format) return std::string();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(seconds) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The leading decimal number of a version element: blanks skipped, an
// optional sign, digits; 0 when there is none; saturated at the limits.
int64_t IntegerValue(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const int digit = s[i] - '0';
        if (v > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
        v = v * 10 + digit;
    }
    return negative ? -v : v;
}

}  // namespace

std::string NormalizeNfd(const char* text) { return Normalize(NfdForm(), text); }

std::string NormalizeNfc(const char* text) { return Normalize(NfcForm(), text); }

std::string NormalizeNfc(const std::string& text) { return Normalize(NfcForm(), text.c_str()); }

std::u16string Utf8ToUtf16(const std::string& text) {
    const char* p = text.c_str();
    const size_t len = std::strlen(p);
    if (len == 0 || len > INT32_MAX || !IsValidUtf8(p, len)) return std::u16string();
    std::u16string out(len, u'\0');  // never more units than bytes
    int32_t n = 0;
    UErrorCode ec = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &n, p, static_cast<int32_t>(len), &ec);
    if (U_FAILURE(ec)) return std::u16string();
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
    if (text.empty() || text.size() > INT32_MAX / 3) return std::string();
    std::string out(text.size() * 3, '\0');  // at most three bytes per unit
    int32_t n = 0;
    UErrorCode ec = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n, text.data(), static_cast<int32_t>(text.size()),
                &ec);
    if (U_FAILURE(ec)) return std::string();
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string StringWithSpecialFormat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = DisplayTextV(fmt, ap);
    va_end(ap);
    return out;
}

std::string StringForSize(uint64_t bytes) { return StringWithSpecialFormat("%Z", bytes); }

std::string StringForSize(uint64_t bytes, bool bits) {
    return StringWithSpecialFormat(bits ? "%Y" : "%Z", bytes);
}

std::string StringForEta(uint64_t seconds) {
    if (seconds == 0) return std::string();
    if (seconds > kLongestEta) return "\xE2\x88\x9E";  // ∞
    char buf[kDisplayBufferSize];
    buf[0] = '\0';
    FormatEta(buf, sizeof buf, static_cast<int64_t>(seconds));
    return DisplayText(buf, std::strlen(buf));
}

std::string StringForSpeed(uint64_t up, uint64_t down, bool bits) {
    const char* fmt = bits ? "%Y/s up, %Y/s down" : "%Z/s up, %Z/s down";
    const char* translated = LocalizeUtf8(fmt);
    return StringWithSpecialFormat(translated ? translated : fmt, up, down);
}

std::string ProgressStringForSpeed(uint64_t speed, uint64_t size, uint64_t seconds, const std::string& prefix,
                                   bool bits) {
    const std::string eta = seconds == 0 ? std::string() : " (" + StringForEta(seconds) + ")";
    return StringWithSpecialFormat(bits ? "%s %Y/s, %s%s" : "%s %Z/s, %s%s", prefix.c_str(), speed,
                                   StringForSize(size).c_str(), eta.c_str());
}

std::string StringFriendlyLastActionDate(int64_t seconds, int32_t dateStyle, int32_t timeStyle) {
    const int64_t m = seconds / 60;
    // Taken as unsigned, a moment in the future counts as long ago.
    const uint64_t um = static_cast<uint64_t>(m);
    if (um >= 1440) {
        if (um <= 2879) return Localized("1 day ago");
        if (um >= 11520) return FormatMoment(seconds, dateStyle, timeStyle);
        return LocalizedCount("%d days ago", m / 1440);
    }
    if (um >= 60) {
        if (um <= 119) return Localized("1 hour ago");
        return LocalizedCount("%d hours ago", m / 60);
    }
    if (seconds >= -59 && seconds <= 59) return Localized("Just now");
    if (seconds >= 60 && seconds <= 119) return Localized("1 minute ago");
    return LocalizedCount("%d mins ago", m);
}

std::vector<AttrTextRun> BuildAttrString(const std::string& markup) {
    std::vector<AttrTextRun> runs;
    auto add = [&runs](AttrTextRun::Style style, std::string_view text, std::string_view link = {}) {
        if (text.empty()) return;
        if (style == AttrTextRun::kPlain && !runs.empty() && runs.back().style == AttrTextRun::kPlain) {
            runs.back().text.append(text);
            return;
        }
        runs.push_back(AttrTextRun{style, std::string(text), std::string(link)});
    };
    const std::string_view s(markup);
    constexpr std::string_view kBold = "[b]", kBoldEnd = "[/b]", kUnder = "[u]", kUnderEnd = "[/u]";
    constexpr std::string_view kUrl = "[url=", kUrlEnd = "[/url]";
    size_t p = 0;
    for (size_t i = s.find('[', p); i != std::string_view::npos; i = s.find('[', p)) {
        add(AttrTextRun::kPlain, s.substr(p, i - p));
        const std::string_view at = s.substr(i);
        size_t end;
        if (at.starts_with(kBold) && (end = s.find(kBoldEnd, i + kBold.size())) != std::string_view::npos) {
            add(AttrTextRun::kBold, s.substr(i + kBold.size(), end - i - kBold.size()));
            p = end + kBoldEnd.size();
            continue;
        }
        if (at.starts_with(kUnder) && (end = s.find(kUnderEnd, i + kUnder.size())) != std::string_view::npos) {
            add(AttrTextRun::kUnderline, s.substr(i + kUnder.size(), end - i - kUnder.size()));
            p = end + kUnderEnd.size();
            continue;
        }
        if (at.starts_with(kUrl)) {
            const size_t close = s.find(']', i + kUrl.size());
            if (close != std::string_view::npos && (end = s.find(kUrlEnd, close + 1)) != std::string_view::npos) {
                add(AttrTextRun::kLink, s.substr(close + 1, end - close - 1),
                    s.substr(i + kUrl.size(), close - i - kUrl.size()));
                p = end + kUrlEnd.size();
                continue;
            }
        }
        add(AttrTextRun::kPlain, "[");
        p = i + 1;
    }
    add(AttrTextRun::kPlain, s.substr(p));
    return runs;
}

namespace VersionComparator {

std::vector<std::string> NormaliseValuesFromArray(std::vector<std::string> values) {
    if (values.size() > 2) return values;
    values.resize(3, "0");
    return values;
}

bool IsVersionGreaterThanVersion(const std::string& a, const std::string& b) {
    const std::vector<std::string> va = NormaliseValuesFromArray(SplitStringByChar(a, '.', true));
    const std::vector<std::string> vb = NormaliseValuesFromArray(SplitStringByChar(b, '.', true));
    for (size_t i = 0; i < 3; ++i) {
        const int64_t x = IntegerValue(va[i]);
        const int64_t y = IntegerValue(vb[i]);
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace VersionComparator
