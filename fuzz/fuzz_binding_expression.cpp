// Binding and LAN expressions as a console policy or a settings file gives
// them: parsed against a fixed interface list, evaluated, and upgraded from
// the older list form. ASan stops at any bad read; the parser must never
// throw past its caller.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/util/InterfaceBindings.h"

namespace {

NetworkInterfaceList FuzzInterfaces() {
    NetworkInterfaceList list;
    NetworkInterface en0;
    en0.name = "en0";
    en0.hardwareAddress = "a4:83:e7:01:02:03";
    en0.AddAddress(SockAddr::FromIPv4(0xC0A80125, 0), SockAddr::FromIPv4(0xFFFFFF00, 0), 0);
    const uint8_t linkLocal[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t prefix64[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    en0.AddAddress(SockAddr::FromBytes(linkLocal, 0), SockAddr::FromBytes(prefix64, 0), 0);
    list.emplace("en0", en0);
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const InterfaceResolver resolver(FuzzInterfaces());
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int matches = 0;
    const std::unique_ptr<BindingNode> root = ParseBindingExpression(text, resolver);
    if (!root->IsEmpty()) {
        for (const uint32_t ipv4 : {0xC0A80125u, 0x0A000001u, 0u}) matches += root->Matches(SockAddr::FromIPv4(ipv4, 0));
        const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        matches += root->Matches(SockAddr::FromBytes(loopback, 0));
    }
    const std::unique_ptr<BindingNode> upgraded = ParseBindingExpression(UpgradeBindingStr(text), resolver);
    if (!upgraded->IsEmpty()) matches += upgraded->Matches(SockAddr::FromIPv4(0x0A000001u, 0));
    return matches > 100 ? 1 : 0;
}
