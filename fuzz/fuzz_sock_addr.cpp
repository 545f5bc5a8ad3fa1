// Address texts as settings, configuration files and peers give them, and
// compact forms as discovery packets carry them. Whatever parses prints and
// reads back to the same value; ASan stops at any bad access.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "util/net/ConfigAddress.h"
#include "util/net/SockAddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);

    // Compact forms of every length.
    bool ok = false;
    const SockAddr compact = SockAddr::FromCompact(data, size, &ok);
    // A leading family byte other than the in-process one reads, but does
    // not write back the same way.
    const bool tagged = size == 17 || size == 19;
    if (ok && compact.family != SockAddr::kFamilyNone && (!tagged || data[0] == SockAddr::kFamilyInProc)) {
        uint8_t out[SockAddr::kMaxCompactSize];
        const bool withPort = size == 6 || size == 18 || size == 19;
        const size_t n = compact.ToCompact(out, withPort);
        if (n != size || std::memcmp(out, data, n) != 0) std::abort();
    }

    // The text before the first newline is an address, the rest a list.
    const size_t newline = all.find('\n');
    const std::string_view text = all.substr(0, newline);
    const std::string_view list = newline == std::string_view::npos ? std::string_view() : all.substr(newline + 1);
    const SockAddr parsed = SockAddr::Parse(text, &ok);
    if (ok) {
        bool again = false;
        if (!(SockAddr::Parse(parsed.ToTextWithPort(), &again) == parsed) || !again) std::abort();
    }
    (void)parsed.IsInAddressList(list);
    (void)SockAddr::MaskFromPrefix(parsed, static_cast<int>(size % 140));

    const ConfigAddress configured{std::string(text)};
    (void)configured.GetHost();
    (void)configured.GetPort();
    (void)configured.GetText();
    const ConfigAddress split(std::string(text), static_cast<uint16_t>(size));
    (void)split.GetText();
    return 0;
}
