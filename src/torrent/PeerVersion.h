#pragma once
// Constants and comparisons only: any thread.

#include <cstdint>

// The remote agent's protocol version: major in bits 24-31, minor 16-23,
// build 0-15. Every wire variant is chosen by one of these comparisons.
namespace peer_version {
using PeerVersion = uint32_t;
constexpr bool Above1_3_0(PeerVersion v) { return v > 0x01030000u; }
constexpr bool Above1_4_65535(PeerVersion v) { return v > 0x0104FFFFu; }
constexpr bool Above2_0_8(PeerVersion v) { return v > 0x02000008u; }
constexpr bool Above2_0_65535(PeerVersion v) { return v > 0x0200FFFFu; }
constexpr bool Above2_1_65535(PeerVersion v) { return v > 0x0201FFFFu; }
constexpr bool Above2_2_65535(PeerVersion v) { return v > 0x0202FFFFu; }
constexpr bool Above2_6_65535(PeerVersion v) { return v > 0x0206FFFFu; }
constexpr bool Above2_8_65535(PeerVersion v) { return v > 0x0208FFFFu; }
constexpr bool Above2_11_5(PeerVersion v) { return v > 0x020B0005u; }
constexpr bool Above2_255_65535(PeerVersion v) { return v > 0x02FFFFFFu; }
constexpr bool Above3_255_65535(PeerVersion v) { return v > 0x03FFFFFFu; }
// Availability-record format spoken with the peer: 1 up to 1.3.0, 2 up to
// 2.1.x, 3 for 2.2.x, 4 from 2.3.0.
constexpr int AvailabilityFormat(PeerVersion v) {
    return !Above1_3_0(v) ? 1 : !Above2_1_65535(v) ? 2 : !Above2_2_65535(v) ? 3 : 4;
}
// Direct-transfer kind for the peer: 2 from 3.0.0, 1 from 2.3.0, else 0.
constexpr int DirectTransferKind(PeerVersion v) { return Above2_255_65535(v) ? 2 : Above2_2_65535(v) ? 1 : 0; }
// Protocol generation: 1 below 2.0.0, 2 from it.
constexpr int ProtocolGeneration(PeerVersion v) { return v >= 0x02000000u ? 2 : 1; }
// Discovery's placeholder of a peer whose version is still unset.
constexpr PeerVersion kUnsetVersion = 0x01020000u;
// What replaces the placeholder, by the discovery record's kind value.
constexpr PeerVersion DefaultForKind(int kind) {
    return kind == 2 ? 0x02000000u : kind == 1 ? 0x01020000u : 0x01000000u;
}
}  // namespace peer_version
