/*
 * Holds one shared record of bind addresses, the outgoing port limit and family flags, and answers
 * from it by copy, so no caller keeps the lock or a pointer into the values. A refresh builds a
 * full BindStateValues, asking IsProtocolDisabled about a family against the half-built record,
 * and then replaces the old one in a single Store. IsAddressAllowed reads the settings directly
 * and does not consult the record. The two global functions at the end forward to the same record.
 */
#include "net/BindState.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "settings/GlobalSettingsValues.h"
#include "lang/SyncLocalization.h"
#include "util/SyncPlatformApi.h"
#include "util/print/LogPrint.h"

namespace Net {

namespace {

constexpr uint32_t kBindLog = LOG_INFO | LOG_NET;
constexpr size_t kErrorTextSize = 1024;

// Language-table positions of the error numbers with a text of the agent's own.
struct ErrorTextRow {
    int error;
    int textId;
};
constexpr ErrorTextRow kErrorTextRows[] = {
    {EPERM, 208}, {EFBIG, 199}, {ECONNABORTED, 197}, {ETIMEDOUT, 216}, {kCustomErrorNumber, 220},
};

// A family's address is there: IPv4 other than 0.0.0.0, IPv6 other than ::.
bool HasAddressOfFamily(const SockAddr& address, uint8_t family) {
    // The family test comes first because the byte compare below would otherwise read another
    // family's bytes. Any family but IPv4 is judged on 16 address bytes.
    if (address.family != family) return false;
    if (family == SockAddr::kFamilyIPv4) return address.GetIPv4() != 0;
    static const uint8_t kZero[16] = {};
    return std::memcmp(address.addr, kZero, sizeof(kZero)) != 0;
}

using ReadHold = SpinRWLock::ReadHold;

}  // namespace

BindStateValues::BindStateValues() {
    // Every flag starts at 1 and just two are cleared, so a family code without support here reads
    // as disabled.
    std::memset(disabledFamilies, 1, sizeof(disabledFamilies));
    disabledFamilies[SockAddr::kFamilyIPv4] = 0;
    disabledFamilies[SockAddr::kFamilyIPv6] = 0;
}

BindStateValues BindState::Read() const {
    ReadHold hold(lock_);
    return values_;
}

SockAddr BindState::GetBindAddress() const {
    ReadHold hold(lock_);
    return values_.bindAddress;
}

SockAddr BindState::GetOutgoingAddress(uint32_t* maxPort) const {
    ReadHold hold(lock_);
    if (maxPort != nullptr) *maxPort = values_.outgoingMaxPort;
    return values_.outgoingAddress;
}

bool BindState::IsFamilyDisabled(uint8_t family) const {
    // The bound is checked before the lock and the array access: 30 is the last valid index, 31
    // already answers true.
    if (family >= kFamilyFlagCount) return true;
    ReadHold hold(lock_);
    return values_.disabledFamilies[family] != 0;
}

bool BindState::IsNetworkDisabled() const {
    ReadHold hold(lock_);
    for (const uint8_t flag : values_.disabledFamilies)
        if (flag == 0) return false;
    return true;
}

void BindState::Store(const BindStateValues& values) {
    // Copied before the writer side is taken: readers spin while it is held.
    BindStateValues copy = values;
    // The writer side is reached by upgrading a read hold, so the hold must come first.
    // Destruction runs in reverse: the writer side is given up before the read hold.
    ReadHold hold(lock_);
    SpinRWLock::UpgradeGuard writer(&lock_);
    values_ = std::move(copy);
}

BindState& GetBindState() {
    static BindState state;
    return state;
}

bool IsAddressAllowed(const SockAddr& address) {
    if (address.IsLocal() && g_coreSettings.net_allow_lan_connections == 0) return false;
    if (address.family == SockAddr::kFamilyIPv4 && g_coreSettings.net_disable_ipv4 != 0) return false;
    if (address.family == SockAddr::kFamilyIPv6 && g_coreSettings.net_disable_ipv6 != 0) return false;
    return true;
}

// Causes are tested from general to specific, so the log line appears just for the interface case.
// With use_only_bind_interface on, an IPv4 bind address leaves IPv4 enabled and disables IPv6.
bool IsProtocolDisabled(const BindStateValues& refreshed, uint8_t family, bool networkPresent) {
    if (family == SockAddr::kFamilyIPv4 && g_coreSettings.net_disable_ipv4 != 0) return true;
    if (family == SockAddr::kFamilyIPv6 && g_coreSettings.net_disable_ipv6 != 0) return true;
    if (!networkPresent) return true;
    if (g_coreSettings.use_only_bind_interface == 0) return false;
    if (HasAddressOfFamily(refreshed.bindAddress, family)) return false;
    const char* bindInterface = g_coreSettings.bind_interface != nullptr ? g_coreSettings.bind_interface : "";
    LogPrintMasked(kBindLog, "Network protocol is disabled by bind_interface=%s, interface=%a", bindInterface,
                   &refreshed.bindAddress);
    return true;
}

int GetSocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof(error);
    // Reading SO_ERROR also clears it in the socket, so a second call returns 0 unless a new error
    // has arisen.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return ENOTSOCK;
    return error;
}

const char* ErrorText(int error) {
    thread_local char buffer[kErrorTextSize];
    std::string text;
    bool own = false;
    for (const ErrorTextRow& row : kErrorTextRows) {
        if (row.error == error) {
            text = GetLanguageText(row.textId);
            own = true;
            break;
        }
    }
    if (!own) text = PlatformApi::ErrnoToString(error);
    // One byte is kept for the terminator: a text of 1500 bytes is cut to 1023.
    const size_t length = text.size() < kErrorTextSize - 1 ? text.size() : kErrorTextSize - 1;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return buffer;
}

}  // namespace Net

bool IsFamilyDisabled(uint8_t family) { return Net::GetBindState().IsFamilyDisabled(family); }

bool IsNetworkDisabled() { return Net::GetBindState().IsNetworkDisabled(); }
