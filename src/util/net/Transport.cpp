#include "util/net/Transport.h"

#include <map>
#include <string>

#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"

namespace {

constexpr uint32_t kTransportCount = 8;

struct TransportEntry {
    TRANSPORT value;
    const char* name;
};
// The order the tables are filled in.
constexpr TransportEntry kTransports[kTransportCount] = {
    {TCP, "TCP"},     {uTP, "uTP"},     {uTP2, "uTP2"},
    {uTP3, "uTP3"},   {INPROC, "INPROC"}, {PROXY, "PROXY"},
    {PROXY_UTP3, "PROXY_UTP3"}, {UNKNOWN, "UNKNOWN"},
};

struct TransportTables {
    const char* names[kTransportCount] = {};
    std::map<std::string, TRANSPORT> byLowerName;

    TransportTables() {
        for (const TransportEntry& e : kTransports) {
            names[e.value] = e.name;
            byLowerName.emplace(ToLower(e.name), e.value);
        }
    }
};

const TransportTables& Tables() {
    static const TransportTables tables;
    return tables;
}

}  // namespace

const char* TransportName(TRANSPORT transport) {
    const TransportTables& t = Tables();
    return transport < kTransportCount ? t.names[transport] : t.names[UNKNOWN];
}

TRANSPORT TransportFromName(std::string_view name) {
    const std::string text(name);
    const TransportTables& t = Tables();
    const auto it = t.byLowerName.find(ToLower(text));
    if (it != t.byLowerName.end()) return it->second;
    LogPrint(LOG_INFO | LOG_NET, "Unsupported tunnel protocol: %s", text.c_str());
    return UNKNOWN;
}

TRANSPORT ProxyTransportFor(TRANSPORT transport) {
    if (transport == TCP) return PROXY;
    if (transport == uTP3) return PROXY_UTP3;
    AssertFailed(QS_ASSERT_SOURCE("net/network"), __LINE__, kAssertCode);
}
