#include "srp/SrpGroup.h"

#include <cstring>

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./";

struct GroupText {
    int index;
    const char* modulus;
    const char* generator;
    const char* description;
};

// Only the group the handshake asks for is carried.
constexpr GroupText kGroupTexts[] = {
    {kSrpHandshakeGroup,
     "3NUKQ2Re4P5BEK0TLg2dX3gETNNNECPoe92h4OVMaDn3Xo/0QdjgG/EvM.hiVV1BdIGklSI14HA38Mpe5k04juR5/EXMU0r1WtsLhNXwKBlf2zEfo"
     "Oh0zVmDvqInpU695f29Iy7sNW3U5RIogcs740oUp2Kdv5wuITwnIx84cnO.e467/IV1lPnvMCr0pd1dgS0a.RV5eBJr03Q65Xy61R",
     "2", nullptr},
};

int DigitOf(char c) {
    const char* at = c != '\0' ? std::strchr(kAlphabet, c) : nullptr;
    return at != nullptr ? static_cast<int>(at - kAlphabet) : -1;
}

}  // namespace

std::vector<uint8_t> DecodeSrpGroupText(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n') ++text;
    size_t count = 0;
    while (DigitOf(text[count]) >= 0) ++count;
    // Six bits a digit, taken from the right end: every four digits give
    // three bytes.
    std::vector<uint8_t> reversed;
    reversed.reserve(count * 6 / 8 + 1);
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = count; i-- > 0;) {
        bits |= static_cast<uint32_t>(DigitOf(text[i])) << held;
        held += 6;
        while (held >= 8) {
            reversed.push_back(static_cast<uint8_t>(bits & 0xFF));
            bits >>= 8;
            held -= 8;
        }
    }
    if (held > 0) reversed.push_back(static_cast<uint8_t>(bits & 0xFF));
    while (!reversed.empty() && reversed.back() == 0) reversed.pop_back();
    return {reversed.rbegin(), reversed.rend()};
}

const SrpGroup* GetSrpGroup(int index) {
    static const std::vector<SrpGroup> groups = [] {
        std::vector<SrpGroup> decoded;
        for (const GroupText& text : kGroupTexts)
            decoded.push_back({DecodeSrpGroupText(text.modulus), DecodeSrpGroupText(text.generator), text.description});
        return decoded;
    }();
    for (size_t i = 0; i < groups.size(); ++i)
        if (kGroupTexts[i].index == index) return &groups[i];
    return nullptr;
}
