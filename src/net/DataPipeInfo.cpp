#include "net/DataPipeInfo.h"

#include <algorithm>

#include "util/print/LogPrint.h"
#include "util/time/MonotonicClock.h"

namespace {

const SockAddr& EmptyAddress() {
    static const SockAddr empty = SockAddr::MakeAny(SockAddr::kIPv6Available);
    return empty;
}

bool IsWildcard(const SockAddr& address) { return address == EmptyAddress(); }

}  // namespace

OptionalSockAddr::OptionalSockAddr(const SockAddr& address) {
    if (!IsWildcard(address)) value_ = address;
}

const SockAddr& OptionalSockAddr::GetOrEmpty() const { return value_ ? *value_ : EmptyAddress(); }

DataPipeInfo::DataPipeInfo(const SockAddr& local, const SockAddr& remote) : local_(local), remote_(remote) {}

void DataPipeInfo::SetAddresses(const SockAddr& local, const SockAddr& remote) {
    if (!local_.has_value()) local_ = OptionalSockAddr(local);
    if (!remote_.has_value()) remote_ = OptionalSockAddr(remote);
}

void DataPipeInfo::SetIdentity(const uint8_t* data, size_t length) {
    if (identity_ != nullptr) AssertFailed(QS_ASSERT_SOURCE("net/DataPipeInfo"), 60, kAssertCode);
    if (data != identityBytes_.data()) identityBytes_.Assign(data, length);
    identity_ = &identityBytes_;
}

void DataPipeInfo::UpdateRates(int64_t receivedTotal, int64_t sentTotal, int64_t marker) {
    UpdateRatesAt(receivedTotal, sentTotal, marker, GetMonotonicMicros());
}

void DataPipeInfo::Sample(Counter& counter, int64_t total, uint64_t elapsedMicros) {
    if (total <= counter.lastTotal) {
        // No traffic, or a restarted counter: the rate drops to 0 at once.
        std::fill(std::begin(counter.samples), std::end(counter.samples), 0);
        counter.lastTotal = total;
        return;
    }
    counter.samples[2] = counter.samples[1];
    counter.samples[1] = counter.samples[0];
    counter.samples[0] = static_cast<int64_t>(static_cast<uint64_t>(total - counter.lastTotal) * 1000000 / elapsedMicros);
    counter.lastTotal = total;
}

int64_t DataPipeInfo::Average(const Counter& counter) {
    const int64_t* s = counter.samples;
    if (s[0] == 0) return 0;
    if (s[1] == 0) return s[0];
    if (s[2] == 0) return (s[0] + s[1]) / 2;
    return (s[0] + s[1] + s[2]) / 3;
}

void DataPipeInfo::UpdateRatesAt(int64_t receivedTotal, int64_t sentTotal, int64_t marker, uint64_t nowMicros) {
    if (nowMicros >= lastSampleMicros_ && nowMicros - lastSampleMicros_ >= 1000000) {
        const uint64_t elapsed = nowMicros - lastSampleMicros_;
        Sample(sent_, sentTotal, elapsed);
        Sample(received_, receivedTotal, elapsed);
        receiveRing_[ringPosition_] = received_.samples[0];
        ringPosition_ = (ringPosition_ + 1) % 10;
        lastSampleMicros_ = nowMicros;
    }
    sendRate_.store(Average(sent_), std::memory_order_relaxed);
    receiveRate_.store(Average(received_), std::memory_order_relaxed);
    peakReceiveRate_.store(*std::max_element(std::begin(receiveRing_), std::end(receiveRing_)),
                           std::memory_order_relaxed);
    measured_.store(marker, std::memory_order_relaxed);
}
