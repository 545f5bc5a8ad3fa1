#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "crypto/Sha1.h"
#include "crypto/HexBytes.h"
#include "util/codec/TextCodecs.h"

namespace {

std::string Digest(BaseHash& h) {
    uint8_t out[20];
    h.Final(out);
    return Hex(out, sizeof(out));
}

TEST(Sha1Test, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const Case& c : cases) {
        auto h = Sha1Factory();
        ASSERT_EQ(h->GetDigestSize(), 20u);
        h->Update(c.input.data(), c.input.size());
        EXPECT_EQ(Digest(*h), c.digest) << c.input;
    }
}

TEST(Sha1Test, PiecewiseUpdatesEqualOneUpdate) {
    // A million 'a's fed in uneven pieces, including empty ones.
    const std::string chunk(997, 'a');
    auto h = Sha1Factory();
    size_t fed = 0;
    while (fed < 1000000) {
        const size_t n = std::min(chunk.size(), 1000000 - fed);
        h->Update(chunk.data(), n);
        h->Update(nullptr, 0);
        fed += n;
    }
    EXPECT_EQ(Digest(*h), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1Test, FinalStartsAFreshMessage) {
    auto h = Sha1Factory();
    h->Update("xyz", 3);
    Digest(*h);
    h->Update("abc", 3);
    EXPECT_EQ(Digest(*h), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Digest(*h), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1Test, ObjectsAreIndependent) {
    auto a = Sha1Factory();
    auto b = Sha1Factory();
    a->Update("ab", 2);
    b->Update("xx", 2);
    a->Update("c", 1);
    EXPECT_EQ(Digest(*a), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
