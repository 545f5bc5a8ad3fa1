// Ed25519 after RFC 8032 (no context, no pre-hash).
// Field elements: five 51-bit limbs, 128-bit products. Scalars: 64-bit limbs
// reduced modulo L by Barrett reduction. Points in extended coordinates.
// Everything that touches the seed, s or r runs without secret-dependent
// branches or table indices; verification works on public data and may not.

#include "crypto/ed25519/Ed25519.h"

#include <string.h>

#include <cstring>

#include "crypto/ed25519/Sha512.h"
#include "util/codec/ByteOrder.h"

// Derives Ed25519 key pairs, signs messages and verifies signatures on arithmetic written out here
// in full. Byte strings become field elements or scalars, points are added and doubled through the
// completed form GeP1P1, and GeToBytes turns the result back into 32 bytes. Key derivation and
// signing go through GeScalarMultBase, which reads every entry of a table row; verification goes
// through GeDoubleScalarMultVartime, whose work depends on its inputs and which therefore must not
// be given secrets. Both share one table of base-point multiples, built on the first use and only
// read afterwards.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "limb loads assume a little-endian host");

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

// ---------------------------------------------------------------------------
// Field arithmetic modulo p = 2^255 - 19.
// Limb bounds: results of Mul/Sq/Sub/Carry are below 2^51 (+ a little on
// limb 0 or 1); Add leaves them below 2^53 and does not carry. Mul and Sq
// accept limbs up to 2^54, Sub accepts a subtrahend up to 2^53.

struct Fe {
    uint64_t v[5];
};

constexpr Fe kFeD = {{0x34dca135978a3ULL, 0x1a8283b156ebdULL, 0x5e7a26001c029ULL, 0x739c663a03cbbULL,
                      0x52036cee2b6ffULL}};
// Twice kFeD, reduced. Doubling the top limb of kFeD passes 2^51, so the wrap adds 19 to the
// lowest limb: 2 * 0x34dca135978a3 is 0x69b9426b2f146, and 19 more gives 0x69b9426b2f159.
constexpr Fe kFeD2 = {{0x69b9426b2f159ULL, 0x35050762add7aULL, 0x3cf44c0038052ULL, 0x6738cc7407977ULL,
                       0x2406d9dc56dffULL}};
constexpr Fe kFeSqrtM1 = {{0x61b274a0ea0b0ULL, 0x0d5a5fc8f189dULL, 0x7ef5e9cbd0c60ULL, 0x78595a6804c9eULL,
                           0x2b8324804fc1dULL}};

inline void FeZero(Fe& h) { h = Fe{{0, 0, 0, 0, 0}}; }
inline void FeOne(Fe& h) { h = Fe{{1, 0, 0, 0, 0}}; }

inline void FeAdd(Fe& h, const Fe& f, const Fe& g) {
    for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

inline void FeCarry(Fe& h) {
    uint64_t c;
    c = h.v[0] >> 51;
    h.v[0] &= kMask51;
    h.v[1] += c;
    c = h.v[1] >> 51;
    h.v[1] &= kMask51;
    h.v[2] += c;
    c = h.v[2] >> 51;
    h.v[2] &= kMask51;
    h.v[3] += c;
    c = h.v[3] >> 51;
    h.v[3] &= kMask51;
    h.v[4] += c;
    c = h.v[4] >> 51;
    h.v[4] &= kMask51;
    // The carry out of limb 4 has weight 2^255, which is 19 modulo p, so it returns to limb 0
    // times 19. Limb 0 is not carried again and may end slightly above 2^51.
    h.v[0] += c * 19;
}

// f - g computed as f + 4p - g, then carried.
inline void FeSub(Fe& h, const Fe& f, const Fe& g) {
    // The constants are the limbs of 4p: 4 * (2^51 - 19) here and 4 * (2^51 - 1) below. Adding
    // them first keeps the unsigned limbs from wrapping when g is larger than f, and a multiple of
    // p does not change the residue.
    h.v[0] = f.v[0] + 0x1FFFFFFFFFFFB4ULL - g.v[0];
    h.v[1] = f.v[1] + 0x1FFFFFFFFFFFFCULL - g.v[1];
    h.v[2] = f.v[2] + 0x1FFFFFFFFFFFFCULL - g.v[2];
    h.v[3] = f.v[3] + 0x1FFFFFFFFFFFFCULL - g.v[3];
    h.v[4] = f.v[4] + 0x1FFFFFFFFFFFFCULL - g.v[4];
    FeCarry(h);
}

inline void FeNeg(Fe& h, const Fe& f) {
    Fe z;
    FeZero(z);
    FeSub(h, z, f);
}

// Carries five 128-bit column sums (each below 2^115) into h.
inline void FeReduceWide(Fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    // A column below 2^115 shifted right by 51 is below 2^64, so the casts lose nothing. Larger
    // input limbs would break this silently.
    r1 += static_cast<uint64_t>(r0 >> 51);
    r2 += static_cast<uint64_t>(r1 >> 51);
    r3 += static_cast<uint64_t>(r2 >> 51);
    r4 += static_cast<uint64_t>(r3 >> 51);
    uint64_t c = static_cast<uint64_t>(r4 >> 51);
    // The top carry can take nearly 64 bits, so its product with 19 needs 128 bits. What is left
    // above 51 bits then goes into limb 1, which has room for it.
    u128 t = static_cast<u128>(c) * 19 + (static_cast<uint64_t>(r0) & kMask51);
    h.v[0] = static_cast<uint64_t>(t) & kMask51;
    h.v[1] = (static_cast<uint64_t>(r1) & kMask51) + static_cast<uint64_t>(t >> 51);
    h.v[2] = static_cast<uint64_t>(r2) & kMask51;
    h.v[3] = static_cast<uint64_t>(r3) & kMask51;
    h.v[4] = static_cast<uint64_t>(r4) & kMask51;
}

inline void FeMul(Fe& h, const Fe& f, const Fe& g) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    // A product of limbs i and j with i + j of 5 or more has weight 2^255 or above and folds back
    // times 19: f1 * g4 lands in column 0 as 19 * f1 * g4. With limbs up to 2^54 the factor 19
    // still fits 64 bits. All limbs are read before h is written, so h may be f or g.
    const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
    u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
    u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
    u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
    u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
    u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
    FeReduceWide(h, r0, r1, r2, r3, r4);
}

inline void FeSq(Fe& h, const Fe& f) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    // The mixed products occur twice in a square, so they are computed once with a doubled factor.
    // This takes 15 wide multiplications instead of the 25 in FeMul.
    const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1, f2_2 = 2 * f2, f3_2 = 2 * f3;
    const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4;
    u128 r0 = (u128)f0 * f0 + (u128)f1_2 * f4_19 + (u128)f2_2 * f3_19;
    u128 r1 = (u128)f0_2 * f1 + (u128)f2_2 * f4_19 + (u128)f3 * f3_19;
    u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)f3_2 * f4_19;
    u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4 * f4_19;
    u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
    FeReduceWide(h, r0, r1, r2, r3, r4);
}

// Raises f to the power 2^n. One squaring is done before the loop, so n must be at least 1.
inline void FeSqN(Fe& h, const Fe& f, int n) {
    FeSq(h, f);
    for (int i = 1; i < n; ++i) FeSq(h, h);
}

// Bits 0-254 of s; bit 255 is ignored. Values from p up are kept as they are
// and behave as their residue.
inline void FeFromBytes(Fe& h, const uint8_t* s) {
    // Limb i starts at bit 51 * i, and each load begins at or just below that bit: byte 6 is bit
    // 48, and the shift by 3 gives bit 51. The last load starts at byte 24, not 25, so that it
    // ends at byte 31 and stays inside the input.
    h.v[0] = ByteOrder::LoadLE64(s) & kMask51;
    h.v[1] = (ByteOrder::LoadLE64(s + 6) >> 3) & kMask51;
    h.v[2] = (ByteOrder::LoadLE64(s + 12) >> 6) & kMask51;
    h.v[3] = (ByteOrder::LoadLE64(s + 19) >> 1) & kMask51;
    h.v[4] = (ByteOrder::LoadLE64(s + 24) >> 12) & kMask51;
}

// Canonical 32-byte encoding (fully reduced), constant time.
inline void FeToBytes(uint8_t* s, const Fe& f) {
    Fe t = f;
    FeCarry(t);  // now below 2p
    // q = 1 exactly when t >= p: the carry out of t + 19 past bit 255.
    uint64_t q = (t.v[0] + 19) >> 51;
    q = (t.v[1] + q) >> 51;
    q = (t.v[2] + q) >> 51;
    q = (t.v[3] + q) >> 51;
    q = (t.v[4] + q) >> 51;
    // For t = p the test gives q = 1, adding 19 makes t exactly 2^255, and dropping that bit
    // leaves 0. For t below p, q is 0 and nothing changes. The addition is done in both cases, so
    // there is no branch.
    t.v[0] += 19 * q;
    uint64_t c;
    c = t.v[0] >> 51;
    t.v[0] &= kMask51;
    t.v[1] += c;
    c = t.v[1] >> 51;
    t.v[1] &= kMask51;
    t.v[2] += c;
    c = t.v[2] >> 51;
    t.v[2] &= kMask51;
    t.v[3] += c;
    c = t.v[3] >> 51;
    t.v[3] &= kMask51;
    t.v[4] += c;
    t.v[4] &= kMask51;  // drops 2^255, i.e. subtracts p together with the +19
    // Packs five 51-bit limbs into four words: the first takes limb 0 and the low 13 bits of limb
    // 1, the next starts with the remaining 38 bits, and so on. The limbs must be fully carried or
    // the ORed parts would overlap.
    ByteOrder::StoreLE64(s, t.v[0] | (t.v[1] << 51));
    ByteOrder::StoreLE64(s + 8, (t.v[1] >> 13) | (t.v[2] << 38));
    ByteOrder::StoreLE64(s + 16, (t.v[2] >> 26) | (t.v[3] << 25));
    ByteOrder::StoreLE64(s + 24, (t.v[3] >> 39) | (t.v[4] << 12));
}

// The sign of a field element is the lowest bit of its reduced value. p is odd, so a nonzero x and
// p - x have different parity. The raw limbs cannot be tested, since they may hold x + p.
inline int FeIsNegative(const Fe& f) {
    uint8_t s[32];
    FeToBytes(s, f);
    return s[0] & 1;
}

inline bool FeIsZeroVartime(const Fe& f) {
    // Zero may also be held as p in the limbs, so the test is made on the canonical encoding.
    uint8_t s[32];
    FeToBytes(s, f);
    uint8_t acc = 0;
    for (int i = 0; i < 32; ++i) acc |= s[i];
    return acc == 0;
}

// f = g when b is 1, unchanged when b is 0; no branch on b.
inline void FeCmov(Fe& f, const Fe& g, uint64_t b) {
    // b must be exactly 0 or 1: 1 gives a mask of all ones and f ^ (f ^ g) = g, 0 gives an empty
    // mask. Any other value would mix bits of f and g.
    const uint64_t mask = 0 - b;
    for (int i = 0; i < 5; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

// z^(p-2).
void FeInvert(Fe& out, const Fe& z) {
    // Fermat inversion by a fixed chain of squarings and multiplications, so the sequence of steps
    // does not depend on z. The numbers at the right are the exponents of z reached so far. An
    // input of 0 gives 0, not an error.
    Fe t0, t1, t2, t3;
    FeSq(t0, z);             // 2
    FeSqN(t1, t0, 2);        // 8
    FeMul(t1, z, t1);        // 9
    FeMul(t0, t0, t1);       // 11
    FeSq(t2, t0);            // 22
    FeMul(t1, t1, t2);       // 2^5 - 1
    FeSqN(t2, t1, 5);
    FeMul(t1, t2, t1);       // 2^10 - 1
    FeSqN(t2, t1, 10);
    FeMul(t2, t2, t1);       // 2^20 - 1
    FeSqN(t3, t2, 20);
    FeMul(t2, t3, t2);       // 2^40 - 1
    FeSqN(t2, t2, 10);
    FeMul(t1, t2, t1);       // 2^50 - 1
    FeSqN(t2, t1, 50);
    FeMul(t2, t2, t1);       // 2^100 - 1
    FeSqN(t3, t2, 100);
    FeMul(t2, t3, t2);       // 2^200 - 1
    FeSqN(t2, t2, 50);
    FeMul(t1, t2, t1);       // 2^250 - 1
    FeSqN(t1, t1, 5);        // 2^255 - 32
    FeMul(out, t1, t0);      // 2^255 - 21
}

// z^((p-5)/8) = z^(2^252 - 3), for square roots.
void FePow22523(Fe& out, const Fe& z) {
    Fe t0, t1, t2;
    FeSq(t0, z);             // 2
    FeSqN(t1, t0, 2);        // 8
    FeMul(t1, z, t1);        // 9
    FeMul(t0, t0, t1);       // 11
    FeSq(t0, t0);            // 22
    FeMul(t0, t1, t0);       // 2^5 - 1
    FeSqN(t1, t0, 5);
    FeMul(t0, t1, t0);       // 2^10 - 1
    FeSqN(t1, t0, 10);
    FeMul(t1, t1, t0);       // 2^20 - 1
    FeSqN(t2, t1, 20);
    FeMul(t1, t2, t1);       // 2^40 - 1
    FeSqN(t1, t1, 10);
    FeMul(t0, t1, t0);       // 2^50 - 1
    FeSqN(t1, t0, 50);
    FeMul(t1, t1, t0);       // 2^100 - 1
    FeSqN(t2, t1, 100);
    FeMul(t1, t2, t1);       // 2^200 - 1
    FeSqN(t1, t1, 50);
    FeMul(t0, t1, t0);       // 2^250 - 1
    FeSqN(t0, t0, 2);        // 2^252 - 4
    FeMul(out, t0, z);       // 2^252 - 3
}

// ---------------------------------------------------------------------------
// Points of -x^2 + y^2 = 1 + d x^2 y^2.

struct GeP2 {  // (X:Y:Z)
    Fe X, Y, Z;
};
struct GeP3 {  // extended: also T = XY/Z
    Fe X, Y, Z, T;
};
struct GeP1P1 {  // completed: ((X:Z), (Y:T))
    Fe X, Y, Z, T;
};
struct GePrecomp {  // affine: (y+x, y-x, 2dxy)
    Fe yplusx, yminusx, xy2d;
};
struct GeCached {
    // Holds Y+X, Y-X, Z and 2dT of an extended point, the values GeAdd and GeSub need from their
    // second operand, so a point added repeatedly is prepared once.
    Fe YplusX, YminusX, Z, T2d;
};

inline void GeP2Identity(GeP2& h) {
    FeZero(h.X);
    FeOne(h.Y);
    FeOne(h.Z);
}

inline void GeP3Identity(GeP3& h) {
    FeZero(h.X);
    FeOne(h.Y);
    FeOne(h.Z);
    FeZero(h.T);
}

inline void GePrecompIdentity(GePrecomp& h) {
    FeOne(h.yplusx);
    FeOne(h.yminusx);
    FeZero(h.xy2d);
}

inline void GeP1P1ToP2(GeP2& r, const GeP1P1& p) {
    // The completed form stands for x = X/Z and y = Y/T. Multiplying by the other denominator
    // gives both the common one, Z * T. GeP1P1ToP3 spends one more multiplication on T = X * Y,
    // which additions need and doublings do not.
    FeMul(r.X, p.X, p.T);
    FeMul(r.Y, p.Y, p.Z);
    FeMul(r.Z, p.Z, p.T);
}

inline void GeP1P1ToP3(GeP3& r, const GeP1P1& p) {
    FeMul(r.X, p.X, p.T);
    FeMul(r.Y, p.Y, p.Z);
    FeMul(r.Z, p.Z, p.T);
    FeMul(r.T, p.X, p.Y);
}

inline void GeP3ToP2(GeP2& r, const GeP3& p) {
    r.X = p.X;
    r.Y = p.Y;
    r.Z = p.Z;
}

inline void GeP3ToCached(GeCached& r, const GeP3& p) {
    FeAdd(r.YplusX, p.Y, p.X);
    FeCarry(r.YplusX);
    FeSub(r.YminusX, p.Y, p.X);
    r.Z = p.Z;
    FeMul(r.T2d, p.T, kFeD2);
}

inline void GeP2Dbl(GeP1P1& r, const GeP2& p) {
    Fe t0;
    FeSq(r.X, p.X);
    FeSq(r.Z, p.Y);
    FeSq(r.T, p.Z);
    FeAdd(r.T, r.T, r.T);
    FeAdd(r.Y, p.X, p.Y);
    FeSq(t0, r.Y);
    // With A = X^2 and B = Y^2 the results are Y = B + A, Z = B - A, X = (X+Y)^2 - (B + A) = 2XY
    // and T = 2Z^2 - (B - A). r.X and r.Z hold A and B until the sum and the difference are taken,
    // so these four lines must keep their order.
    FeAdd(r.Y, r.Z, r.X);
    FeSub(r.Z, r.Z, r.X);
    FeSub(r.X, t0, r.Y);
    FeSub(r.T, r.T, r.Z);
}

inline void GeP3Dbl(GeP1P1& r, const GeP3& p) {
    GeP2 q;
    GeP3ToP2(q, p);
    GeP2Dbl(r, q);
}

// The formula is complete on this curve: it also holds when p and q are equal or when one is the
// identity. BuildBaseTables relies on the first case and the scalar multiplications on the second,
// so no caller tests for them.
inline void GeAdd(GeP1P1& r, const GeP3& p, const GeCached& q) {
    Fe t0;
    FeAdd(r.X, p.Y, p.X);
    FeSub(r.Y, p.Y, p.X);
    FeMul(r.Z, r.X, q.YplusX);
    FeMul(r.Y, r.Y, q.YminusX);
    FeMul(r.T, q.T2d, p.T);
    FeMul(r.X, p.Z, q.Z);
    FeAdd(t0, r.X, r.X);
    FeSub(r.X, r.Z, r.Y);
    FeAdd(r.Y, r.Z, r.Y);
    FeAdd(r.Z, t0, r.T);
    FeSub(r.T, t0, r.T);
}

inline void GeSub(GeP1P1& r, const GeP3& p, const GeCached& q) {
    Fe t0;
    FeAdd(r.X, p.Y, p.X);
    FeSub(r.Y, p.Y, p.X);
    // Negating q swaps its Y+X and Y-X and changes the sign of T2d. Hence the crossed factors
    // here, and the sum and difference for Z and T exchanged against GeAdd.
    FeMul(r.Z, r.X, q.YminusX);
    FeMul(r.Y, r.Y, q.YplusX);
    FeMul(r.T, q.T2d, p.T);
    FeMul(r.X, p.Z, q.Z);
    FeAdd(t0, r.X, r.X);
    FeSub(r.X, r.Z, r.Y);
    FeAdd(r.Y, r.Z, r.Y);
    FeSub(r.Z, t0, r.T);
    FeAdd(r.T, t0, r.T);
}

inline void GeMadd(GeP1P1& r, const GeP3& p, const GePrecomp& q) {
    Fe t0;
    FeAdd(r.X, p.Y, p.X);
    FeSub(r.Y, p.Y, p.X);
    FeMul(r.Z, r.X, q.yplusx);
    FeMul(r.Y, r.Y, q.yminusx);
    FeMul(r.T, q.xy2d, p.T);
    // q is affine, so its Z is 1 and the product of the two Z values in GeAdd becomes plain p.Z.
    // That saved multiplication is why the base-point tables are stored in affine form.
    FeAdd(t0, p.Z, p.Z);
    FeSub(r.X, r.Z, r.Y);
    FeAdd(r.Y, r.Z, r.Y);
    FeAdd(r.Z, t0, r.T);
    FeSub(r.T, t0, r.T);
}

inline void GeMsub(GeP1P1& r, const GeP3& p, const GePrecomp& q) {
    Fe t0;
    FeAdd(r.X, p.Y, p.X);
    FeSub(r.Y, p.Y, p.X);
    FeMul(r.Z, r.X, q.yminusx);
    FeMul(r.Y, r.Y, q.yplusx);
    FeMul(r.T, q.xy2d, p.T);
    FeAdd(t0, p.Z, p.Z);
    FeSub(r.X, r.Z, r.Y);
    FeAdd(r.Y, r.Z, r.Y);
    FeSub(r.Z, t0, r.T);
    FeAdd(r.T, t0, r.T);
}

void GeToBytes(uint8_t* s, const Fe& X, const Fe& Y, const Fe& Z) {
    Fe recip, x, y;
    FeInvert(recip, Z);
    FeMul(x, X, recip);
    FeMul(y, Y, recip);
    FeToBytes(s, y);
    // y is below 2^255, so the top bit of the last byte is free and takes the sign of x.
    s[31] ^= static_cast<uint8_t>(FeIsNegative(x) << 7);
}

// Decodes a point encoding; with negate set, gives the negated point.
// False when x^2 = (y^2 - 1) / (d y^2 + 1) has no root. Public data only.
bool GeFromBytesVartime(GeP3& h, const uint8_t* s, bool negate) {
    Fe u, v, v3, vxx, check;
    FeFromBytes(h.Y, s);
    FeOne(h.Z);
    FeSq(u, h.Y);
    // v is taken from y^2 while u still holds it; the next line overwrites u.
    FeMul(v, u, kFeD);
    FeSub(u, u, h.Z);  // y^2 - 1
    FeAdd(v, v, h.Z);  // d y^2 + 1

    // Division and square root are done in one exponentiation: the candidate is u v^3 (u
    // v^7)^((p-5)/8), so v needs no separate inversion.
    FeSq(v3, v);
    FeMul(v3, v3, v);  // v^3
    FeSq(h.X, v3);
    FeMul(h.X, h.X, v);
    FeMul(h.X, h.X, u);  // u v^7
    FePow22523(h.X, h.X);
    FeMul(h.X, h.X, v3);
    FeMul(h.X, h.X, u);  // u v^3 (u v^7)^((p-5)/8)

    FeSq(vxx, h.X);
    FeMul(vxx, vxx, v);
    FeSub(check, vxx, u);
    // For the candidate x, v x^2 is u when x is already the root. When it is -u, multiplying x by
    // the square root of -1 flips the sign of x^2 and gives the root. Otherwise u/v is not a
    // square and no point has this y; h is then only partly filled.
    if (!FeIsZeroVartime(check)) {
        FeAdd(check, vxx, u);
        if (!FeIsZeroVartime(check)) return false;
        FeMul(h.X, h.X, kFeSqrtM1);
    }
    // A zero x stays zero whichever sign bit was given.
    const int wantOdd = (s[31] >> 7) ^ (negate ? 1 : 0);
    if (FeIsNegative(h.X) != wantOdd) FeNeg(h.X, h.X);
    // T depends on the sign of x, so it is computed after the possible negation.
    FeMul(h.T, h.X, h.Y);
    return true;
}

// ---------------------------------------------------------------------------
// Precomputed multiples of the base point, built once from its encoding.

struct BaseTables {
    // One row serves two radix-16 digits, because digits 2i and 2i+1 differ by a factor 16 that
    // GeScalarMultBase supplies by doubling. With eight entries per row, both tables together have
    // 288 entries of 120 bytes, or 34560 bytes.
    GePrecomp fixed[32][8];  // fixed[i][j] = (j+1) * 256^i * B
    GePrecomp odd[32];       // odd[k] = (2k+1) * B
};

void ToPrecomp(GePrecomp& r, const GeP3& p) {
    Fe zinv, x, y;
    // Each entry costs a field inversion, which is acceptable only because the tables are built
    // once.
    FeInvert(zinv, p.Z);
    FeMul(x, p.X, zinv);
    FeMul(y, p.Y, zinv);
    FeAdd(r.yplusx, y, x);
    FeCarry(r.yplusx);
    FeSub(r.yminusx, y, x);
    FeMul(r.xy2d, x, y);
    FeMul(r.xy2d, r.xy2d, kFeD2);
}

void BuildBaseTables(BaseTables& t) {
    // y = 4/5 with even x.
    uint8_t enc[32];
    // The encoding is y in little-endian order with a clear top bit, which selects the even x. It
    // is a fixed, valid point, so the result of the decoding is not checked.
    std::memset(enc, 0x66, sizeof(enc));
    enc[0] = 0x58;
    GeP3 B;
    GeFromBytesVartime(B, enc, false);

    GeCached c;
    GeP1P1 r;
    GeP3 P = B;
    for (int i = 0; i < 32; ++i) {
        GeCached pc;
        GeP3ToCached(pc, P);
        GeP3 Q = P;
        for (int j = 0; j < 8; ++j) {
            ToPrecomp(t.fixed[i][j], Q);
            // In the first round Q and P are the same point, and the complete addition gives 2P.
            // The sum after the eighth entry is not stored.
            GeAdd(r, Q, pc);
            GeP1P1ToP3(Q, r);
        }
        // Eight doublings multiply P by 256 for the next row.
        for (int k = 0; k < 8; ++k) {
            GeP3Dbl(r, P);
            GeP1P1ToP3(P, r);
        }
    }

    GeP3 B2, cur = B;
    GeP3Dbl(r, B);
    GeP1P1ToP3(B2, r);
    GeP3ToCached(c, B2);
    for (int k = 0; k < 32; ++k) {
        ToPrecomp(t.odd[k], cur);
        GeAdd(r, cur, c);
        GeP1P1ToP3(cur, r);
    }
}

// Filled in place: the tables are too big for a small thread stack.
struct BaseTablesHolder {
    BaseTablesHolder() { BuildBaseTables(tables); }
    BaseTables tables;
};

const BaseTables& Tables() {
    // A local static is initialised once even when several threads arrive together; the others
    // wait. The first key derivation, signature or verification pays for the build.
    static const BaseTablesHolder holder;
    return holder.tables;
}

inline uint64_t EqualMask(uint8_t b, uint8_t c) {
    // Equal bytes give x = 0, and 0 - 1 wraps to all ones with the top bit set. Any other x is 1
    // to 255, so x - 1 has a clear top bit. The result is a single bit, as FeCmov requires.
    uint64_t x = static_cast<uint64_t>(b ^ c);
    return (x - 1) >> 63;  // 1 when equal
}

// t = b * row[0]'s point, b in [-8, 8], reading every entry of the row.
inline void SelectFixed(GePrecomp& t, const GePrecomp* row, int8_t b) {
    const uint64_t bneg = static_cast<uint64_t>(static_cast<int64_t>(b)) >> 63;
    // Absolute value without a branch: for b = -3, bneg is 1, the masked value is -3, and -3 -
    // (-6) = 3. For b = 0 no entry matches below and t stays the identity.
    const uint8_t babs = static_cast<uint8_t>(b - ((-static_cast<int>(bneg) & b) * 2));
    GePrecompIdentity(t);
    for (int j = 0; j < 8; ++j) {
        const uint64_t eq = EqualMask(babs, static_cast<uint8_t>(j + 1));
        FeCmov(t.yplusx, row[j].yplusx, eq);
        FeCmov(t.yminusx, row[j].yminusx, eq);
        FeCmov(t.xy2d, row[j].xy2d, eq);
    }
    // The negated point is computed even for a positive digit, and bneg only decides whether it is
    // copied, so the sign does not show in the sequence of steps.
    GePrecomp minus;
    minus.yplusx = t.yminusx;
    minus.yminusx = t.yplusx;
    FeNeg(minus.xy2d, t.xy2d);
    FeCmov(t.yplusx, minus.yplusx, bneg);
    FeCmov(t.yminusx, minus.yminusx, bneg);
    FeCmov(t.xy2d, minus.xy2d, bneg);
}

// h = a * B for a < 2^255, constant time in a.
void GeScalarMultBase(GeP3& h, const uint8_t* a) {
    const BaseTables& tab = Tables();
    int8_t e[64];
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<int8_t>(a[i] & 15);
        e[2 * i + 1] = static_cast<int8_t>((a[i] >> 4) & 15);
    }
    // Signed digits in [-8, 8]; e[i] + 8 is never negative here.
    int8_t carry = 0;
    // Turns digits 0 to 15 into signed ones, so eight table entries per row are enough. For the
    // value 31 the digits 15, 1 become -1, 2, and -1 + 2 * 16 = 31.
    for (int i = 0; i < 63; ++i) {
        e[i] = static_cast<int8_t>(e[i] + carry);
        carry = static_cast<int8_t>((e[i] + 8) >> 4);
        e[i] = static_cast<int8_t>(e[i] - carry * 16);
    }
    // The last digit takes the carry without being split again. With a below 2^255 it is at most 7
    // + 1 = 8, the largest multiple in a row; a larger scalar would select nothing and give a
    // wrong point.
    e[63] = static_cast<int8_t>(e[63] + carry);

    GeP1P1 r;
    GeP2 s;
    GePrecomp t;
    GeP3Identity(h);
    // The odd digits are summed first, with row i standing for 256^i. The four doublings that
    // follow multiply this sum by the missing 16, and the even digits are then added from the same
    // rows.
    for (int i = 1; i < 64; i += 2) {
        SelectFixed(t, tab.fixed[i / 2], e[i]);
        GeMadd(r, h, t);
        GeP1P1ToP3(h, r);
    }
    GeP3Dbl(r, h);
    // Doublings need no T, so the intermediate results stay in GeP2. Only the last one is
    // converted to GeP3, because GeMadd reads T.
    GeP1P1ToP2(s, r);
    GeP2Dbl(r, s);
    GeP1P1ToP2(s, r);
    GeP2Dbl(r, s);
    GeP1P1ToP2(s, r);
    GeP2Dbl(r, s);
    GeP1P1ToP3(h, r);
    for (int i = 0; i < 64; i += 2) {
        SelectFixed(t, tab.fixed[i / 2], e[i]);
        GeMadd(r, h, t);
        GeP1P1ToP3(h, r);
    }
}

// Signed sliding-window digits: odd, magnitude below 2^(w-1); a < 2^253.
void Slide(int8_t* r, const uint8_t* a, int w) {
    const int maxDigit = (1 << (w - 1)) - 1;
    // Starts with one digit per bit. The loop then folds later bits into the current digit where
    // they fit, so most positions become zero and cost no addition.
    for (int i = 0; i < 256; ++i) r[i] = static_cast<int8_t>(1 & (a[i >> 3] >> (i & 7)));
    for (int i = 0; i < 256; ++i) {
        if (!r[i]) continue;
        for (int b = 1; b <= w && i + b < 256; ++b) {
            if (!r[i + b]) continue;
            const int add = r[i + b] << b;
            if (r[i] + add <= maxDigit) {
                r[i] = static_cast<int8_t>(r[i] + add);
                r[i + b] = 0;
            } else if (r[i] - add >= -maxDigit) {
                // Taking 2^b away from this digit is balanced by adding 1 at position i + b,
                // carried through the ones above it. For 31 with w = 5 the digit grows to 15, bit
                // 4 does not fit, and the result is -1 here and 1 at position 5: 32 - 1. The bound
                // on a leaves room for this carry at the top.
                r[i] = static_cast<int8_t>(r[i] - add);
                for (int k = i + b; k < 256; ++k) {
                    if (!r[k]) {
                        r[k] = 1;
                        break;
                    }
                    r[k] = 0;
                }
            } else {
                break;
            }
        }
    }
}

// r = a * A + b * B. Public inputs only.
void GeDoubleScalarMultVartime(GeP2& r, const uint8_t* a, const GeP3& A, const uint8_t* b) {
    const BaseTables& tab = Tables();
    int8_t aslide[256], bslide[256];
    Slide(aslide, a, 5);
    Slide(bslide, b, 7);

    GeCached Ai[8];  // A, 3A, ..., 15A
    GeP1P1 t;
    GeP3 u, A2;
    GeP3ToCached(Ai[0], A);
    GeP3Dbl(t, A);
    GeP1P1ToP3(A2, t);
    // Adding 2A each time gives the odd multiples. A digit n uses entry n / 2: 1 is entry 0, 15 is
    // entry 7. The width 5 in Slide must match these 8 entries, and the width 7 the 32 entries of
    // the odd table.
    for (int i = 1; i < 8; ++i) {
        GeAdd(t, A2, Ai[i - 1]);
        GeP1P1ToP3(u, t);
        GeP3ToCached(Ai[i], u);
    }

    GeP2Identity(r);
    int i = 255;
    while (i >= 0 && !aslide[i] && !bslide[i]) --i;
    // Both scalars share one run of doublings. If both are zero, i is already -1 and r stays the
    // identity.
    for (; i >= 0; --i) {
        GeP2Dbl(t, r);
        // t is converted to extended form only when a point is added, because additions need T;
        // with two zero digits it goes straight to GeP2.
        if (aslide[i] > 0) {
            GeP1P1ToP3(u, t);
            GeAdd(t, u, Ai[aslide[i] / 2]);
        } else if (aslide[i] < 0) {
            GeP1P1ToP3(u, t);
            GeSub(t, u, Ai[(-aslide[i]) / 2]);
        }
        if (bslide[i] > 0) {
            GeP1P1ToP3(u, t);
            GeMadd(t, u, tab.odd[bslide[i] / 2]);
        } else if (bslide[i] < 0) {
            GeP1P1ToP3(u, t);
            GeMsub(t, u, tab.odd[(-bslide[i]) / 2]);
        }
        GeP1P1ToP2(r, t);
    }
}

// ---------------------------------------------------------------------------
// Scalars modulo L = 2^252 + 27742317777372353535851937790883648493.

constexpr uint64_t kL[5] = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL, 0};
// floor(2^512 / L)
constexpr uint64_t kMu[5] = {0xed9ce5a30a2c131bULL, 0x2106215d086329a7ULL, 0xffffffffffffffebULL,
                             0xffffffffffffffffULL, 0x000000000000000fULL};

// out = x mod L for a 512-bit x in 64-bit limbs (Barrett), constant time.
void ScReduceLimbs(uint8_t* out, const uint64_t* x) {
    // q3 = floor(floor(x / 2^192) * mu / 2^320)
    uint64_t q2[10] = {0};
    for (int i = 0; i < 5; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 5; ++j) {
            // The largest possible sum, (2^64 - 1)^2 + 2 * (2^64 - 1), is exactly 2^128 - 1, so it
            // cannot overflow.
            u128 t = static_cast<u128>(x[3 + i]) * kMu[j] + q2[i + j] + carry;
            q2[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        q2[i + 5] = carry;
    }
    const uint64_t* q3 = q2 + 5;
    // q3 * L modulo 2^320
    uint64_t r2[5] = {0};
    for (int i = 0; i < 5; ++i) {
        uint64_t carry = 0;
        // Limbs from 2^320 up are left out: the remainder is far smaller than that, so the
        // difference modulo 2^320 is already exact.
        for (int j = 0; i + j < 5; ++j) {
            u128 t = static_cast<u128>(q3[i]) * kL[j] + r2[i + j] + carry;
            r2[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
    }
    // r = x - q3 * L modulo 2^320; below 3L.
    uint64_t r[5];
    uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        u128 d = static_cast<u128>(x[i]) - r2[i] - borrow;
        r[i] = static_cast<uint64_t>(d);
        // When the difference is negative, the 128-bit value wraps and its upper half is all ones,
        // so the lowest bit of that half is the borrow.
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    // The estimated quotient can be up to 2 too small, so L is subtracted up to twice. Both rounds
    // always run, and the mask chooses between r and r - L.
    for (int rep = 0; rep < 2; ++rep) {
        uint64_t t[5];
        borrow = 0;
        for (int i = 0; i < 5; ++i) {
            u128 d = static_cast<u128>(r[i]) - kL[i] - borrow;
            t[i] = static_cast<uint64_t>(d);
            borrow = static_cast<uint64_t>(d >> 64) & 1;
        }
        const uint64_t keep = 0 - borrow;  // all ones when r < L
        for (int i = 0; i < 5; ++i) r[i] = (r[i] & keep) | (t[i] & ~keep);
    }
    // The result is below L and so below 2^253; the fifth limb is zero and need not be stored.
    for (int i = 0; i < 4; ++i) ByteOrder::StoreLE64(out + 8 * i, r[i]);
}

// out = (64-byte little-endian integer) mod L.
void ScReduce64(uint8_t* out, const uint8_t* in) {
    uint64_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = ByteOrder::LoadLE64(in + 8 * i);
    ScReduceLimbs(out, x);
}

// out = (a * b + c) mod L; a, c reduced, b below 2^256.
void ScMulAdd(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    uint64_t al[4], bl[4], x[8] = {0};
    for (int i = 0; i < 4; ++i) {
        al[i] = ByteOrder::LoadLE64(a + 8 * i);
        bl[i] = ByteOrder::LoadLE64(b + 8 * i);
        // c is loaded into the low half of the product buffer, so the multiplication adds it on
        // the way. The full sum stays below 2^512 and needs only one reduction at the end.
        x[i] = ByteOrder::LoadLE64(c + 8 * i);
    }
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            u128 t = static_cast<u128>(al[i]) * bl[j] + x[i + j] + carry;
            x[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        x[i + 4] = carry;  // still zero: c only fills the low four limbs
    }
    ScReduceLimbs(out, x);
    // The buffer held a * b + c before reduction and bl a copy of b, which is the secret scalar
    // when signing.
    explicit_bzero(x, sizeof(x));
    explicit_bzero(bl, sizeof(bl));
}

inline void Clamp(uint8_t* s) {
    // Clearing the three lowest bits makes the scalar a multiple of 8, the cofactor of the curve.
    // Clearing bit 255 and setting bit 254 keeps it below 2^255, as GeScalarMultBase requires.
    s[0] &= 248;
    s[31] &= 127;
    s[31] |= 64;
}

}  // namespace

bool Ed25519KeyPairFromSeed(const uint8_t* seed, size_t seedLen, uint8_t* publicKey,
                            uint8_t* privateKey) {
    // A seed that is too long is refused before any output is written. A shorter one is extended
    // with zero bytes at its end to 32 bytes.
    if (seedLen > kEd25519SeedSize) return false;
    uint8_t buf[32] = {0};
    if (seedLen) std::memcpy(buf, seed, seedLen);
    uint8_t az[64];
    Sha512::Digest(buf, sizeof(buf), az);
    Clamp(az);
    GeP3 A;
    GeScalarMultBase(A, az);
    uint8_t pk[32];
    GeToBytes(pk, A.X, A.Y, A.Z);
    // The private key is 64 bytes, the padded seed followed by the public key, so Ed25519Sign need
    // not compute the public key again.
    std::memcpy(privateKey, buf, 32);
    std::memcpy(privateKey + 32, pk, 32);
    std::memcpy(publicKey, pk, 32);
    explicit_bzero(az, sizeof(az));
    explicit_bzero(buf, sizeof(buf));
    return true;
}

bool Ed25519Sign(const void* message, size_t len, const uint8_t* privateKey, uint8_t* signature) {
    uint8_t az[64], nonce[64], hram[64], r[32], k[32];
    // The seed is hashed again as in key derivation: the lower half, clamped, is the secret
    // scalar, and the upper half goes into the nonce.
    Sha512::Digest(privateKey, 32, az);
    Clamp(az);

    Sha512 h;
    // The nonce comes from the secret half and the message, without a random source, so the same
    // key and message give the same signature. Two messages signed with one nonce would reveal the
    // scalar.
    h.Update(az + 32, 32);
    h.Update(message, len);
    h.Final(nonce);
    // Reduction brings the 64-byte hash into the 32 bytes GeScalarMultBase takes and below L, as
    // ScMulAdd expects of its last operand.
    ScReduce64(r, nonce);

    GeP3 R;
    GeScalarMultBase(R, r);
    uint8_t encR[32];
    GeToBytes(encR, R.X, R.Y, R.Z);

    // h is used again without a new setup, so this relies on Final leaving it ready for the next
    // message. The order R, public key, message must match Ed25519Verify.
    h.Update(encR, 32);
    // The stored public key is hashed as it is, so it must belong to the seed in the first half;
    // otherwise the signature does not verify.
    h.Update(privateKey + 32, 32);
    h.Update(message, len);
    h.Final(hram);
    ScReduce64(k, hram);

    uint8_t S[32];
    // S = k * s + r modulo L. The clamped scalar is passed as the second factor because only that
    // one may be L or larger.
    ScMulAdd(S, k, az, r);
    std::memcpy(signature, encR, 32);
    std::memcpy(signature + 32, S, 32);

    explicit_bzero(az, sizeof(az));
    explicit_bzero(nonce, sizeof(nonce));
    explicit_bzero(r, sizeof(r));
    return true;
}

bool Ed25519Verify(const void* message, size_t len, const uint8_t* signature,
                   const uint8_t* publicKey) {
    // S of 2^253 or more is rejected before any work.
    if (signature[63] & 0xE0) return false;
    GeP3 negA;
    if (!GeFromBytesVartime(negA, publicKey, true)) return false;

    uint8_t hram[64], k[32], S[64] = {0}, sReduced[32];
    Sha512 h;
    h.Update(signature, 32);
    h.Update(publicKey, 32);
    h.Update(message, len);
    h.Final(hram);
    ScReduce64(k, hram);
    std::memcpy(S, signature + 32, 32);
    ScReduce64(sReduced, S);

    GeP2 R;
    // Computes s * B - k * A; A was decoded negated so that this is a plain sum. For a signature
    // made by Ed25519Sign, s = k * a + r leaves r * B, the point R.
    GeDoubleScalarMultVartime(R, k, negA, sReduced);
    uint8_t check[32];
    GeToBytes(check, R.X, R.Y, R.Z);
    // The result is encoded and compared with the first 32 bytes of the signature, so R is never
    // decoded. These values are public, and an early exit of the comparison reveals nothing
    // secret.
    return std::memcmp(check, signature, 32) == 0;
}

bool Ed25519VerifyChecked(const void* message, size_t len, const uint8_t* signature,
                          size_t signatureLen, const uint8_t* publicKey) {
    // The length is tested first because Ed25519Verify reads 64 signature bytes without knowing
    // how many there are.
    if (!signature || signatureLen != kEd25519SignatureSize) return false;
    return Ed25519Verify(message, len, signature, publicKey);
}
