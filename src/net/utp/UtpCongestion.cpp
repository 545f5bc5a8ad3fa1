// Congestion control of the first uTP variant: the window, round-trip time
// and retransmission time-out, loss from selective acknowledgements and the
// search for the largest packet the path carries.
//
// Threads: the owner's thread of the socket's context.

#include <algorithm>
#include <cstdlib>

#include "net/utp/UtpSocket.h"

using namespace utp;

namespace {
// The packet size source is ignored while it cannot hold a header and a byte.
constexpr uint32_t kMinSourcePacket = kHeaderSize + 1;
constexpr size_t kResendStack = 128;
constexpr uint32_t kMaxResendsPerAck = 4;
constexpr double kMaxCwndIncreasePerRtt = 3000;
// Added to two round trips before a tail-loss probe (ms).
constexpr uint32_t kTailProbeSlackMs = 10;
// Over target the window gives up to this share of itself per round trip,
// so that a large window drains the queue it built within a few round trips.
constexpr double kWindowShrinkShare = 1.0 / 8;
// Under target it grows by up to this share of itself per round trip: by
// the fixed step alone, a window halved on a 20 ms path took seconds to
// come back.
constexpr double kWindowGrowShare = 1.0 / 16;
// A loss while the queue we build stays under this share of the target,
// and while no more than one packet in kCongestedLossRatio of those in
// flight when the losses of the round trip began was lost, is taken as the
// path's own loss, not a full queue: the window stays, since cutting it on
// every random loss held a long path at a hundred packets. A shallow queue
// that overflows loses more than that share within a round trip and halves
// the window. A small window counts a full queue from three losses on: one
// in a window of twenty is the path's own loss as well, and halving on it
// kept the window small.
constexpr double kCongestedDelayShare = 0.25;
constexpr uint32_t kCongestedLossRatio = 33;
constexpr uint32_t kCongestedLossMin = 3;
constexpr double kCongestedDecay = 0.5;
// Packets go at this multiple of window per round trip, twice that in slow
// start: a window sent at once overflows a shallow queue on the path, which
// the sender's own delay never shows, and loses most of itself.
constexpr double kPaceGain = 1.25;
constexpr double kSlowStartPaceGain = 2.0;
// The credit saved up while idle or between timer entries: a few packets,
// or one timer entry's worth at the rate. Two entries' worth sent at once
// overflowed a shallow queue on a fast short path, and its losses halved
// the window again and again.
constexpr uint32_t kPaceBurstPackets = 4;
constexpr double kPaceBurstSeconds = 0.001;
// Paths whose least round trip is below this (ms) are not paced.
constexpr uint32_t kPaceMinRttMs = 5;
// Only on paths whose least round trip is this long (ms) or longer do loss
// resends go twice and let the sequence space count past them. On a short
// path a hole holds the window briefly, and its losses are mostly those of
// a shallow queue overflowing, in bursts that take both copies: counting
// past them ran into more such losses than it gained.
constexpr uint32_t kCountPastResendsMinRttMs = 40;
}  // namespace

size_t UTPSocket::PacketSize() const {
    if (ctx->packet_size_source && *ctx->packet_size_source >= kMinSourcePacket)
        return *ctx->packet_size_source;
    uint32_t mtu = mtu_current ? mtu_current : mtu_ceiling;
    return std::max<size_t>(mtu, kMinSourcePacket);
}

bool UTPSocket::PaceAllows(size_t len) {
    if (paced_index != -1)
        return false;
    // A path whose own round trip is within a few timer entries gains
    // nothing from pacing: the timer could not space the packets, and on
    // loopback the rate of a round trip counted in whole milliseconds held
    // the sender far below what the path takes.
    const uint32_t base = rtt_hist.delay_base;
    if (rtt == 0 || base < kPaceMinRttMs)
        return true;
    const uint64_t now = ctx->Microseconds(this);
    // The path's round trip now is its least one plus the queue we see
    // ahead of our packets: the smoothed round trip also counts the wait of
    // packets acknowledged only once a hole before them is repaired, and
    // pacing by it held a lossy path far below its window.
    const uint64_t pathRtt = std::min<uint64_t>(rtt, uint64_t(base) + our_hist.get_value() / 1000);
    // The rate is that of the window the socket can fill: a window past the
    // buffers, the peer's window or the sequence space, paced by its own
    // size, went faster than the path drains, in bursts a shallow queue
    // dropped, and each loss there cut the window and stalled the sequence
    // space for a round trip.
    const size_t reach = kMaxWindowPackets * PayloadSize();
    const size_t window = std::min({max_window, opt_sndbuf, peer_window, reach});
    // On a path too short to count past resends, a window the sequence
    // space bounds cannot grow: paced faster than one such window per round
    // trip, its packets left in bursts as soon as an acknowledgement freed
    // numbers, and a shallow queue dropped dozens of them at a time, each
    // loss halving the window. Counting past resends, a longer path fills
    // more than the sequence space with the holes it repairs.
    const bool reachBound = window == reach && !CountsPastResends();
    const double gain = reachBound ? 1.0 : slow_start ? kSlowStartPaceGain : kPaceGain;
    const double rate = double(window) * gain * 1000.0 / double(std::max<uint64_t>(pathRtt, base));
    const double burst = std::max(double(kPaceBurstPackets * PacketSize()), rate * kPaceBurstSeconds);
    if (now > pace_time)
        pace_credit = std::min(burst, pace_credit + rate * double(now - pace_time) / 1e6);
    pace_time = now;
    if (pace_credit <= 0) {
        paced_index = int(ctx->paced_sockets.size());
        ctx->paced_sockets.push_back(this);
        return false;
    }
    pace_credit -= double(len);
    return true;
}

bool UTPSocket::SequenceSpaceFull() {
    // The peer takes numbers up to 1023 past the first one it lacks. A
    // packet resent twice reaches it before anything sent after the resend,
    // so the window counts from the oldest packet neither acknowledged nor
    // resent twice. Counted from the oldest unacknowledged one, each loss
    // held the window for two round trips, from the first send until the
    // acknowledgement of the resend: on a long path, with a loss in every
    // window, that and not the path bounded the rate. Losses of a full
    // queue come in bursts that take both copies as well: while the loss
    // event is one, the window counts from the oldest unacknowledged packet,
    // since packets sent past what the peer then takes are dropped unseen
    // and only probes, a few at a time, bring them back.
    const uint16_t oldest = uint16_t(seq_nr - cur_window_packets);
    const bool pastResends = CountsPastResends() && !event_halved;
    if (uint16_t(window_base - oldest) > cur_window_packets || !pastResends)
        window_base = oldest;
    while (window_base != seq_nr) {
        const auto* pkt = static_cast<const OutgoingPacket*>(outbuf.get(window_base));
        if (pkt && (!pastResends || !pkt->resent_twice || pkt->need_resend))
            break;
        ++window_base;
    }
    return uint16_t(seq_nr - window_base) >= kMaxWindowPackets || cur_window_packets >= kMaxSpanPackets;
}

bool UTPSocket::CountsPastResends() const { return rtt_hist.delay_base >= kCountPastResendsMinRttMs; }

void UTPSocket::ResendTwice(OutgoingPacket* pkt) {
    SendPacket(pkt);
    if (!CountsPastResends())
        return;
    // Both copies are lost once in ten thousand resends on a path losing
    // one packet in a hundred; a lone copy lost once in a hundred, and the
    // packets sent past the peer's reorder buffer meanwhile with it.
    SendData(pkt->data, pkt->length, UTP_OVERHEAD_RETRANSMIT);
    pkt->resent_twice = 1;
}

bool UTPSocket::IsFull(ssize_t bytes) {
    const size_t payload = PayloadSize();
    size_t b = bytes < 0 ? payload : std::min(size_t(bytes), payload);
    const size_t maxSend = std::min({max_window, opt_sndbuf, peer_window});
    if (cur_window + b > maxSend || SequenceSpaceFull()) {
        last_maxed_out_window = ctx->current_ms;
        return true;
    }
    return false;
}

int UTPSocket::AckPacket(uint16_t seq) {
    auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(seq));
    if (!pkt)
        return 1;
    if (pkt->transmissions == 0)
        return 2;
    outbuf.put(seq, nullptr);
    if (pkt->transmissions == 1) {
        newest_acked_sent = std::max(newest_acked_sent, pkt->time_sent);
        const uint64_t now = ctx->Microseconds(this);
        const uint32_t sample = uint32_t((now - pkt->time_sent) / 1000);
        if (rtt == 0) {
            rtt = sample;
            rtt_var = sample / 2;
        } else {
            const int32_t delta = int32_t(rtt) - int32_t(sample);
            rtt_var = uint32_t(int32_t(rtt_var) + (std::abs(delta) - int32_t(rtt_var)) / 4);
            rtt = rtt - rtt / 8 + sample / 8;
            rtt_hist.add_sample(sample, ctx->current_ms);
        }
        rto = std::max<uint32_t>(rtt + rtt_var * 4, 1000);
    }
    retransmit_interval = rto;
    retransmit_deadline = ctx->current_ms + rto;
    if (!pkt->need_resend)
        cur_window -= pkt->payload;
    free(pkt);
    timeout_count = 0;
    if (cur_window != 0)
        ArmTailProbe();
    return 0;
}

void UTPSocket::ArmTailProbe(bool restart) {
    if (restart) {
        // Two round trips and a little for the peer's deferred
        // acknowledgement; a time-out due sooner makes the probe pointless.
        const uint32_t wait = 2 * rtt + kTailProbeSlackMs;
        if (rtt == 0 || wait >= retransmit_interval)
            return;
        tail_probe_at = ctx->current_ms + wait;
    }
    if (probe_index != -1)
        return;
    probe_index = int(ctx->probe_sockets.size());
    ctx->probe_sockets.push_back(this);
}

void UTPSocket::TailProbe() {
    // The last packets of a flight that are lost leave no later packet to
    // tell of them: no acknowledgement comes, and only the time-out, a
    // second at least and the window cut to one packet, would resend them.
    // The oldest packets still in flight after two round trips go again;
    // the window stays, since the loss is not yet known, and the probe is
    // armed again only by what is acknowledged or sent next.
    const uint16_t oldest = uint16_t(seq_nr - cur_window_packets);
    uint32_t resent = 0;
    for (uint16_t i = 0; i < cur_window_packets && resent < kMaxResendsPerAck; ++i) {
        const uint16_t v = uint16_t(oldest + i);
        auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(v));
        if (!pkt || pkt->transmissions == 0 || pkt->need_resend)
            continue;
        Log(UTP_OPT_LOG_DEBUG, "Packet %u unacknowledged for two round trips. Probing", unsigned(v));
        ++stats.timeout_resends;
        SendPacket(pkt);
        if (uint16_t(v - fast_resend_mark) <= kReorderLimit)
            fast_resend_mark = uint16_t(v + 1);
        ++resent;
    }
    // Sending armed the probe again: it waits for an acknowledgement.
    RemoveFromProbeList();
}

void UTPSocket::CountDupAck(uint16_t pkAck) {
    if (cur_window_packets > 0 && pkAck == uint16_t(seq_nr - cur_window_packets - 1)) {
        ++dup_ack_count;
        if (dup_ack_count == 3 && probe_size) {
            if (pkAck == uint16_t(probe_seq_nr - 1)) {
                mtu_ceiling = probe_size - 1;
                MtuSearchUpdate();
                if (ctx->log_mtu)
                    Log(UTP_OPT_LOG_MTU, "MTU [DUPACK] floor:%d ceiling:%d current:%d", int(mtu_floor),
                        int(mtu_ceiling), int(mtu_current));
            } else {
                probe_seq_nr = 0;
                probe_size = 0;
            }
        }
    } else {
        dup_ack_count = 0;
    }
}

size_t UTPSocket::SelectiveAckBytes(uint16_t base, const uint8_t* mask, size_t len, uint64_t& minRtt) {
    if (cur_window_packets == 0)
        return 0;
    size_t bytes = 0;
    const uint64_t now = ctx->Microseconds(this);
    for (size_t i = len * 8; i-- > 0;) {
        const uint16_t v = uint16_t(base + i);
        if (uint16_t(seq_nr - v - 1) >= cur_window_packets - 1)
            continue;
        if (!(mask[i >> 3] & (1u << (i & 7))))
            continue;
        auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(v));
        if (!pkt || pkt->transmissions == 0)
            continue;
        bytes += pkt->payload;
        minRtt = std::min(minRtt, now > pkt->time_sent ? now - pkt->time_sent : 50000);
    }
    return bytes;
}

void UTPSocket::SelectiveAck(uint16_t base, const uint8_t* mask, size_t len) {
    if (cur_window_packets == 0)
        return;
    uint16_t resends[kResendStack];
    size_t depth = 0;
    int count = 0;
    auto push = [&](uint16_t v) {
        if (depth >= kResendStack - 2) {
            // Keep the lower numbers (pushed last): they are resent first.
            std::copy(resends + depth - 64, resends + depth, resends);
            depth = 64;
        }
        resends[depth++] = v;
    };
    for (size_t i = len * 8; i-- > 0;) {
        const uint16_t v = uint16_t(base + i);
        if (uint16_t(seq_nr - v - 1) >= cur_window_packets - 1)
            continue;
        const bool bit = mask[i >> 3] & (1u << (i & 7));
        if (bit)
            ++count;
        auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(v));
        if (!pkt || pkt->transmissions == 0)
            continue;
        if (bit) {
            AckPacket(v);
            continue;
        }
        if (count >= 3 && (uint16_t(v - fast_resend_mark) <= kReorderLimit || ResendOverdue(*pkt)))
            push(v);
    }
    const uint16_t missing = uint16_t(base - 1);
    auto* oldest = static_cast<OutgoingPacket*>(outbuf.get(missing));
    if (count >= 3 && (uint16_t(missing - fast_resend_mark) <= kReorderLimit || (oldest && ResendOverdue(*oldest))))
        push(missing);

    uint32_t resent = 0;
    uint16_t newestLost = 0;
    bool pastReach = false;
    while (depth > 0 && resent < kMaxResendsPerAck) {
        const uint16_t v = resends[--depth];
        auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(v));
        if (!pkt)
            continue;
        Log(UTP_OPT_LOG_DEBUG, "Packet %u lost. Resending", unsigned(v));
        ++stats.loss_resends;
        if (pkt->resent_twice && ResendOverdue(*pkt))
            pastReach |= MarkPastReach(v);
        ResendTwice(pkt);
        if (uint16_t(v - fast_resend_mark) <= kReorderLimit)
            fast_resend_mark = uint16_t(v + 1);
        // Popped lowest first: the last one is the newest.
        newestLost = v;
        ++resent;
    }
    if (resent)
        DecayWindow(newestLost, resent);
    dup_ack_count = uint8_t(std::min(count, 255));
    // Right behind the copies just sent: the peer takes them once it has
    // the hole.
    if (pastReach)
        FlushPackets();
}

bool UTPSocket::MarkPastReach(uint16_t hole) {
    // Both copies of the hole's resend were lost, and the window counted
    // past it: the peer, lacking it, dropped everything sent beyond 1023
    // past it, since it takes nothing further ahead, and no acknowledgement
    // will ever tell of those packets. Left to the tail-loss probe, they
    // came back four every two round trips while the sequence space stood
    // still. Everything sent so far arrives before the new copies, so all
    // of it goes again.
    const uint16_t oldest = uint16_t(seq_nr - cur_window_packets);
    const uint16_t first = uint16_t(hole + kReorderLimit);
    if (uint16_t(first - oldest) >= cur_window_packets)
        return false;
    bool marked = false;
    for (uint16_t v = first; v != seq_nr; ++v) {
        auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(v));
        if (!pkt || pkt->transmissions == 0 || pkt->need_resend)
            continue;
        pkt->need_resend = 1;
        cur_window -= pkt->payload;
        ++stats.loss_resends;
        marked = true;
    }
    if (marked && uint16_t(first - oldest) < uint16_t(flush_from - oldest))
        flush_from = first;
    return marked;
}

bool UTPSocket::ResendOverdue(const OutgoingPacket& pkt) const {
    // A resent packet the peer still lacks while a packet sent after it has
    // been acknowledged was lost again: resending it here spares a time-out,
    // which would drop the window to one packet. Going by what the peer
    // acknowledged, not by a time, never resends while the first resend is
    // still behind a queue that grew since the round trip was measured.
    return pkt.transmissions >= 2 && newest_acked_sent > pkt.time_sent;
}

void UTPSocket::DecayWindow(uint16_t lostSeq, uint32_t lost) {
    // The losses of one window are one event: a packet sent before the
    // event began was lost to the queue it answers. A round trip, not a
    // fixed time, ends the event, so that a short path, whose window grows
    // each round trip, is not left to overrun its queue for several.
    if (!window_decayed || uint16_t(lostSeq - decay_seq_mark) <= uint16_t(seq_nr - decay_seq_mark)) {
        window_decayed = true;
        decay_seq_mark = seq_nr;
        event_packets = std::max<uint16_t>(cur_window_packets, 1);
        event_lost = 0;
        event_halved = false;
        last_window_decay = ctx->current_ms;
    }
    event_lost += lost;
    if (event_halved)
        return;
    const double target = int32_t(target_delay) <= 0 ? 100000 : int32_t(target_delay);
    const bool congested = double(our_hist.get_value()) >= target * kCongestedDelayShare ||
                           (event_lost >= kCongestedLossMin &&
                            uint64_t(event_lost) * kCongestedLossRatio > event_packets);
    if (!congested)
        return;
    event_halved = true;
    max_window = std::max<size_t>(size_t(double(max_window) * kCongestedDecay), kMinWindow);
    slow_start = false;
    ssthresh = max_window;
}

void UTPSocket::ApplyCongestion(size_t ackedBytes, uint32_t actualDelay, uint64_t minRtt) {
    // 64-bit arithmetic: a forged clock drift or delay cannot overflow it.
    int64_t ourDelay = int64_t(std::min<uint64_t>(our_hist.get_value(), minRtt));
    {
        utp_callback_arguments a{};
        a.sample_ms = int(ourDelay / 1000);
        ctx->Call(UTP_ON_DELAY_SAMPLE, this, a);
    }
    const int64_t target = int32_t(target_delay) <= 0 ? 100000 : int32_t(target_delay);
    int64_t penalty = 0;
    if (clock_drift < -200000) {
        penalty = (-int64_t(clock_drift) - 200000) / 7;
        ourDelay += penalty;
    }
    const double offTarget = double(target - ourDelay);
    const double windowFactor =
        double(std::min(ackedBytes, max_window)) / double(std::max(max_window, ackedBytes));
    const double delayFactor = offTarget / double(target);
    const double share = offTarget < 0 ? kWindowShrinkShare : kWindowGrowShare;
    const double gainPerRtt = std::max(kMaxCwndIncreasePerRtt, double(max_window) * share);
    double scaledGain = gainPerRtt * windowFactor * delayFactor;
    // An application-limited sender does not grow its window.
    if (scaledGain > 0 && ctx->current_ms - last_maxed_out_window > 1000)
        scaledGain = 0;
    const double delayWindowD = double(max_window) + scaledGain;
    const size_t delayWindow = delayWindowD < kMinWindow ? kMinWindow : size_t(delayWindowD);
    if (slow_start) {
        // Slow start doubles the window each round trip: growing by a packet
        // per round trip, a 20 ms path took seconds to fill its first
        // megabyte. The queue it builds ends it (below), as does a loss of a
        // full queue; a loss of the path's own does not.
        const size_t ssWindow = max_window + std::min(ackedBytes, max_window);
        if (ssWindow > ssthresh) {
            slow_start = false;
        } else if (double(ourDelay) > double(target) * 0.9) {
            slow_start = false;
            ssthresh = max_window;
        } else {
            max_window = std::max(ssWindow, delayWindow);
        }
    } else {
        max_window = delayWindow;
    }
    max_window = std::max<size_t>(std::min(max_window, opt_sndbuf), kMinWindow);

    if (ctx->log_normal) {
        const uint32_t base = rtt_hist.delay_base ? rtt_hist.delay_base : 50;
        Log(UTP_OPT_LOG_NORMAL,
            "actual_delay:%u our_delay:%d their_delay:%u off_target:%d max_window:%u delay_base:%u "
            "delay_sum:%d target_delay:%d acked_bytes:%u cur_window:%u scaled_gain:%f rtt:%u rate:%u "
            "wnduser:%u rto:%u timeout:%d get_microseconds:%llu cur_window_packets:%u packet_size:%u "
            "their_delay_base:%u their_actual_delay:%u average_delay:%d clock_drift:%d clock_drift_raw:%d "
            "delay_penalty:%d current_delay_sum:%llu current_delay_samples:%d average_delay_base:%d "
            "last_maxed_out_window:%llu opt_sndbuf:%d current_ms:%llu ",
            actualDelay, int(ourDelay / 1000), their_hist.get_value() / 1000, int(offTarget / 1000),
            unsigned(max_window), our_hist.delay_base, int((ourDelay + their_hist.get_value()) / 1000),
            int(target / 1000), unsigned(ackedBytes), unsigned(cur_window), scaledGain, rtt,
            unsigned(max_window * 1000 / base), unsigned(peer_window), rto,
            int(retransmit_deadline - ctx->current_ms), (unsigned long long)ctx->Microseconds(this),
            unsigned(cur_window_packets), unsigned(PacketSize()), their_hist.delay_base,
            their_hist.delay_base + their_hist.get_value(), average_delay, clock_drift, clock_drift_raw,
            int(penalty / 1000), (unsigned long long)current_delay_sum, current_delay_samples,
            int(average_delay_base), (unsigned long long)last_maxed_out_window, int(opt_sndbuf),
            (unsigned long long)ctx->current_ms);
    }
}

void UTPSocket::FastResendAfterTimeout() {
    if (!fast_resend_armed)
        return;
    const uint16_t oldest = uint16_t(seq_nr - cur_window_packets);
    if (oldest != fast_resend_mark) {
        fast_resend_armed = false;
        return;
    }
    auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(oldest));
    if (pkt && pkt->transmissions > 0) {
        ++stats.timeout_resends;
        ++fast_resend_mark;
        SendPacket(pkt);
    }
}

void UTPSocket::RetransmitTimeout() {
    bool ignoreLoss = false;
    uint32_t newTimeout;
    if (cur_window_packets == 1 && probe_size && probe_seq_nr != 0 && probe_seq_nr == uint16_t(seq_nr - 1)) {
        mtu_ceiling = probe_size - 1;
        MtuSearchUpdate();
        if (ctx->log_mtu)
            Log(UTP_OPT_LOG_MTU, "MTU [PROBE-TIMEOUT] floor:%d ceiling:%d current:%d", int(mtu_floor),
                int(mtu_ceiling), int(mtu_current));
        probe_seq_nr = 0;
        probe_size = 0;
        if (ctx->log_mtu)
            Log(UTP_OPT_LOG_MTU, "MTU [TIMEOUT]");
        ignoreLoss = true;
        newTimeout = retransmit_interval;
    } else {
        probe_seq_nr = 0;
        probe_size = 0;
        if (ctx->log_mtu)
            Log(UTP_OPT_LOG_MTU, "MTU [TIMEOUT]");
        // No back-off while connecting.
        newTimeout = state == CS_SYN_SENT ? retransmit_interval : retransmit_interval * 2;
    }
    if (state == CS_SYN_RECV) {
        state = CS_DESTROY;
        Error(UTP_ETIMEDOUT);
        return;
    }
    if (timeout_count > 3) {
        state = state == CS_FIN_SENT ? CS_DESTROY : CS_RESET;
        Error(UTP_ETIMEDOUT);
        return;
    }
    retransmit_interval = newTimeout;
    retransmit_deadline = ctx->current_ms + newTimeout;
    const size_t payload = PayloadSize();
    if (!ignoreLoss) {
        dup_ack_count = 0;
        if (cur_window == 0 && max_window > payload) {
            // An idle connection decays by a third.
            max_window = std::max(max_window * 2 / 3, payload);
        } else {
            max_window = payload;
            slow_start = true;
        }
    }
    const uint16_t oldest = uint16_t(seq_nr - cur_window_packets);
    for (uint16_t i = 0; i < cur_window_packets; ++i) {
        auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(uint16_t(oldest + i)));
        if (!pkt || pkt->transmissions == 0 || pkt->need_resend)
            continue;
        pkt->need_resend = 1;
        cur_window -= pkt->payload;
    }
    flush_from = oldest;
    window_base = oldest;
    if (cur_window_packets > 0) {
        ++timeout_count;
        Log(UTP_OPT_LOG_NORMAL, "Packet timeout. Resend. seq_nr:%u. timeout:%u max_window:%u cur_window_packets:%d",
            unsigned(oldest), retransmit_interval, unsigned(max_window), int(cur_window_packets));
        fast_resend_armed = true;
        timeout_mark = seq_nr;
        if (auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(oldest)))
            SendPacket(pkt);
    }
}

// ---------------------------------------------------------------------------
// MTU search

void UTPSocket::MtuReset() {
    sockaddr_storage ss;
    utp_callback_arguments a{};
    a.address_len = addr.ToSockaddr(&ss);
    a.address = reinterpret_cast<const sockaddr*>(&ss);
    mtu_ceiling = uint32_t(ctx->Call(UTP_GET_UDP_MTU, this, a));
    mtu_floor = kMtuFloor;
    if (ctx->log_mtu)
        Log(UTP_OPT_LOG_MTU, "MTU [RESET] floor:%d ceiling:%d current:%d", int(mtu_floor), int(mtu_ceiling),
            int(mtu_current));
    mtu_search_time = ctx->current_ms + kMtuSearchMs;
}

void UTPSocket::MtuSearchUpdate() {
    mtu_current = (mtu_floor + mtu_ceiling) / 2;
    probe_seq_nr = 0;
    probe_size = 0;
    if (int64_t(mtu_ceiling) - int64_t(mtu_floor) <= 16) {
        mtu_current = mtu_floor;
        if (ctx->log_mtu)
            Log(UTP_OPT_LOG_MTU, "MTU [DONE] floor:%d ceiling:%d current:%d", int(mtu_floor), int(mtu_ceiling),
                int(mtu_floor));
        mtu_ceiling = mtu_floor;
        mtu_search_time = ctx->current_ms + kMtuSearchMs;
    }
}

void UTPSocket::MtuIcmp(uint16_t nextHopMtu) {
    if (nextHopMtu >= kMtuFloor && nextHopMtu <= 8191) {
        mtu_ceiling = std::min<uint32_t>(nextHopMtu, mtu_ceiling);
        probe_seq_nr = 0;
        probe_size = 0;
        if (int64_t(mtu_ceiling) - int64_t(mtu_floor) <= 16)
            MtuSearchUpdate();
        mtu_current = mtu_ceiling;
    } else {
        // A next hop below the floor is not believed: halve the interval instead.
        mtu_ceiling = (mtu_floor + mtu_ceiling) / 2;
        MtuSearchUpdate();
    }
    if (ctx->log_mtu)
        Log(UTP_OPT_LOG_MTU, "MTU [ICMP] floor:%d ceiling:%d current:%d", int(mtu_floor), int(mtu_ceiling),
            int(mtu_current));
}
