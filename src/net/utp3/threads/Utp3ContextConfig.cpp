/*
 * Turns the transfer settings into the context's configuration, narrowing integers to the fields'
 * types and durations to microseconds. The result is built in a local copy and handed over only at
 * the end, so a rejected setting leaves the caller's configuration as it was.
 */
#include "net/utp3/threads/Utp3ContextConfig.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/utp3/threads/Utp3SendThreadSignal.h"
#include "util/print/LogPrint.h"

namespace Utp3 {

namespace {

template <class T>
T ClampUtp3Setting(int value)
{
    // Values outside the type go to its nearest limit instead of wrapping: for uint8_t, 300
    // becomes 255 and -5 becomes 0.
    return static_cast<T>(std::clamp<int64_t>(value, 0, std::numeric_limits<T>::max()));
}

int64_t Utp3SettingMicros(TransferSettings::Duration d)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

bool ApplyContextSettings(const TransferSettings& s, ContextConfig& config, std::string& error)
{
    const int sendThreads = s.Get<int>(tsid::net_utp3_max_send_threads);
    // An invalid send thread count is refused and not clamped like the other numbers.
    if (sendThreads < 0 || sendThreads > int(kMaxSendThreads)) {
        error = kTooManySendThreads;
        return false;
    }
    ContextConfig c;
    c.maxSendThreads = static_cast<uint8_t>(sendThreads);
    c.maxRecvThreads = ClampUtp3Setting<uint8_t>(s.Get<int>(tsid::net_utp3_max_socket_threads));
    c.speedPerWorker = ClampUtp3Setting<uint16_t>(s.Get<int>(tsid::net_utp3_speed_per_worker));
    // At least 1, because the receive ring's slot count is a product of this value and the buffer
    // factor, and a zero in either would leave no slots.
    c.maxRecvmmsgPktsPerCall =
        std::max<uint16_t>(1, ClampUtp3Setting<uint16_t>(s.Get<int>(tsid::net_utp3_max_recvmmsg_pkts_per_call)));
    c.maxPacketSize = ClampUtp3Setting<uint16_t>(s.Get<int>(tsid::net_utp3_max_packet_size_with_headers));
    c.mmsgBufferFactor = std::max<uint8_t>(1, ClampUtp3Setting<uint8_t>(s.Get<int>(tsid::net_utp3_mmsg_buffer_factor)));
    c.expectedSendDurationUs =
        Utp3SettingMicros(s.Get<TransferSettings::Duration>(tsid::net_utp3_expected_send_duration));
    c.multiport = s.Get<bool>(tsid::net_utp3_multiport);
    c.maxExpectedRttUs = Utp3SettingMicros(s.Get<TransferSettings::Duration>(tsid::net_utp3_max_expected_rtt_ms));
    // For example, 4 send threads and 2 receive threads give 4 of each.
    if (c.maxRecvThreads < c.maxSendThreads) {
        // Send threads reuse the port of the socket-read thread with their number.
        c.maxRecvThreads = c.maxSendThreads;
        LogPrintMasked(1,
                       "UDP: _utp3.contextConfig.maxRecvThreads increased to %d to match "
                       "_utp3.contextConfig.maxSendThreads due to port reuse; packet loss may happen otherwise",
                       int(c.maxRecvThreads));
    }
    config = c;
    error.clear();
    return true;
}

}  // namespace Utp3
