// Checks of texts given for global settings: 0 valid, 1 malformed, 2 out of
// range, 4 not an accepted value.
#include <arpa/inet.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "settings/GlobalSettings.h"
#include "util/string/NumberParse.h"
#include "util/string/StringHelpers.h"

namespace {

// The whole text as a 64-bit integer (decimal, 0x hex or leading-0 octal).
bool ReadInteger(const char* text, int64_t* out) { return text && ParseInt64(text, out) == kNumberParseOk; }

template <int64_t Low, int64_t High>
int CheckRange(const char* text) {
    int64_t value = 0;
    if (!ReadInteger(text, &value)) return kSettingMalformed;
    return value >= Low && value <= High ? kSettingValid : kSettingOutOfRange;
}

constexpr int kMaxPort = 65535;
// Ports below this one need privileges and are refused.
constexpr int kFirstUnprivilegedPort = 1025;

std::atomic<BindInterfaceChecker> g_bindChecker{nullptr};

bool IsAddress(const std::string& text) {
    unsigned char address[16];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// One item of an address list: address, optionally "/" and a prefix length
// from 1 to 31 or a mask address.
int CheckAddressItem(std::string_view item) {
    const size_t slash = item.find('/');
    if (!IsAddress(std::string(item.substr(0, slash)))) return kSettingMalformed;
    if (slash == std::string_view::npos) return kSettingValid;
    const std::string mask(item.substr(slash + 1));
    if (mask.empty()) return kSettingMalformed;
    if (mask.find_first_not_of("0123456789") == std::string::npos) {
        if (mask.size() > 2) return kSettingOutOfRange;
        const int bits = std::stoi(mask);
        return bits >= 1 && bits <= 31 ? kSettingValid : kSettingOutOfRange;
    }
    return IsAddress(mask) ? kSettingValid : kSettingMalformed;
}

}  // namespace

int ValidateShareFileTtl(const char* text) { return CheckRange<1, 1000>(text); }
int ValidateUpdateRate(const char* text) { return CheckRange<100, 19999>(text); }
int ValidateNonNegative(const char* text) { return CheckRange<0, INT64_MAX>(text); }
int ValidateByteRange(const char* text) { return CheckRange<0, 255>(text); }
int ValidateInt32(const char* text) { return CheckRange<INT32_MIN, INT32_MAX>(text); }
int ValidatePositive(const char* text) { return CheckRange<1, INT64_MAX>(text); }
int ValidateZeroOrOne(const char* text) { return CheckRange<0, 1>(text); }

int ValidatePort(const char* text) {
    int64_t value = 0;
    if (!ReadInteger(text, &value)) return kSettingMalformed;
    return value == 0 || (value >= kFirstUnprivilegedPort && value <= kMaxPort) ? kSettingValid : kSettingOutOfRange;
}

int ValidateTrackerMode(const char* text) {
    if (!text) return kSettingNotAccepted;
    return std::strcmp(text, "lb") == 0 || std::strcmp(text, "ha") == 0 ? kSettingValid : kSettingNotAccepted;
}

int ValidateCongestion(const char* text) {
    if (!text) return kSettingNotAccepted;
    for (const char* mode : {"wan", "const", "cubic", "linear"})
        if (std::strcmp(text, mode) == 0) return kSettingValid;
    return kSettingNotAccepted;
}

int ValidateBindInterface(const char* text) {
    if (!text || !*text) return kSettingValid;
    // Without the network layer's parser nothing but the empty text is known to be safe.
    const BindInterfaceChecker checker = g_bindChecker.load(std::memory_order_acquire);
    return checker && checker(text) ? kSettingValid : kSettingNotAccepted;
}

int ValidateUserName(const char* text) { return text && *text ? kSettingValid : kSettingOutOfRange; }

int ValidateAddressList(const char* text) {
    if (!text || !*text) return kSettingValid;
    for (const std::string& item : SplitStringByChar(text, ',', true)) {
        const int check = CheckAddressItem(TrimView(item, " \t"));
        if (check != kSettingValid) return check;
    }
    return kSettingValid;
}

void SetBindInterfaceChecker(BindInterfaceChecker checker) { g_bindChecker.store(checker, std::memory_order_release); }
