// The URL matcher must accept exactly the texts the standard library's
// regular-expression engine accepts, with the same captures; that engine
// recurses per character, so it is asked only about short texts. Any text
// must parse and print without fault.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "net/util/Url.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

constexpr size_t kRegexLimit = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    UrlTextMatch got;
    const bool matched = MatchUrlText(text, &got);
    if (size <= kRegexLimit) {
        static const std::regex pattern(
            R"re(([a-zA-z]+)://((([^/:]*):([^/:]*))@)?(\[[a-fA-F0-9\:]+\]|[^/\[\] \:]+)(\:([0-9]+))?((/[^ #\?]*)?(\x3f([^ #]*))?(#([^ ]*))?))re");
        std::smatch m;
        Check(std::regex_match(text, m, pattern) == matched);
        if (matched) {
            Check(got.scheme == m.str(1) && got.hasUserInfo == m[2].matched && got.userInfo == m.str(3));
            Check(got.host == m.str(6) && got.port == m.str(8) && got.rest == m.str(9));
        }
    }
    Url url(text);
    Check(!url.IsValid() || matched);
    if (url.IsValid()) {
        std::string value;
        url.GetQueryParam("a", &value, true);
        Check(url.ToString().size() >= url.GetHost().size());
        url.GetBase();
        url.GetHostPort();
    }
    return 0;
}
