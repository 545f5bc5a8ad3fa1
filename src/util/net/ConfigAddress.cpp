/*
 * Stores an endpoint as a parsed address, as raw text, or as neither; the constructors fill at
 * most one of the two fields and the getters look at address_ first. GetText later caches the
 * address's text in text_, so a filled text_ does not by itself mean a host name.
 */
#include "util/net/ConfigAddress.h"


#include "util/codec/TextCodecs.h"
#include "util/string/NumberParse.h"

namespace {

bool IsProcessWildcard(const SockAddr& a) { return a == SockAddr::MakeAny(SockAddr::kIPv6Available); }

}  // namespace

ConfigAddress::ConfigAddress(const std::string& text) {
    bool ok = false;
    const SockAddr a = SockAddr::Parse(text, &ok);
    if (ok) {
        address_ = a;
    } else if (!text.empty()) {
        text_ = text;
    }
}

ConfigAddress::ConfigAddress(const SockAddr& address) {
    if (!IsProcessWildcard(address)) address_ = address;
}

ConfigAddress::ConfigAddress(const std::string& host, uint16_t port) {
    bool ok = false;
    SockAddr a = ParseIpAddress(host.data(), host.size(), &ok);
    if (ok && a.family == SockAddr::kFamilyIPv6) {
        a = SockAddr::FromBytes(a.addr, port);
    } else {
        // This overwrites ok, so a result of ParseIpAddress that is not IPv6 does not count by
        // itself.
        const uint32_t ipv4 = ParseIPv4(host.data(), host.size(), &ok);
        if (ok) a = SockAddr::FromIPv4(ipv4, port);
    }
    if (ok) {
        address_ = a;
    } else {
        text_ = host + ":" + std::to_string(port);
    }
}

ConfigAddress::ConfigAddress(const SockAddr& address, const ConfigAddress& portFrom) {
    // Returning here leaves the value empty, so the port of portFrom is not taken over either.
    if (IsProcessWildcard(address)) return;
    address_ = address;
    address_->port = portFrom.GetPort();
}

const SockAddr& ConfigAddress::GetSockAddr() const {
    static const SockAddr kWildcard = SockAddr::MakeAny(SockAddr::kIPv6Available);
    return address_ ? *address_ : kWildcard;
}

std::string ConfigAddress::GetHost() const {
    if (address_) return address_->ToText();
    if (!text_) return std::string();
    // Without a colon rfind gives npos and substr returns the whole text: "host:80" gives "host",
    // and "host" stays "host".
    return text_->substr(0, text_->rfind(':'));
}

uint16_t ConfigAddress::GetPort() const {
    if (address_) return address_->port;
    if (!text_) return 0;
    const size_t colon = text_->rfind(':');
    if (colon == std::string::npos) return 0;
    bool ok = false;
    const int64_t value = ParseInt32(text_->c_str() + colon + 1, &ok);
    return ok ? static_cast<uint16_t>(value) : 0;
}

const std::string& ConfigAddress::GetText() const {
    static const std::string kEmpty;
    if (text_) return *text_;
    if (!address_) return kEmpty;
    text_ = address_->ToTextWithPort();
    return *text_;
}
