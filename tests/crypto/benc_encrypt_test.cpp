/*
 * Checks what BencTree::EncryptInPlace does to single values and to a decoded dictionary. No
 * master key is loaded, so strings must read back unchanged; what the tests can still observe is
 * that a caller's source buffer is overwritten and that other value types keep their type and
 * content.
 */
#include "crypto/BencEncrypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

BencEntity Int(int64_t v) {
    BencEntity e;
    e.SetInt64(v);
    return e;
}

BencEntity Str(const char* s) {
    BencEntity e;
    e.SetString(s, -1);
    return e;
}

// DecodeAll fills a plain BencEntity, which is then moved into the base part of a BencodedDict, so
// the input has to be a dictionary. A failed decode is recorded but does not stop the caller.
BencodedDict Decode(const std::string& bencoded) {
    BencEntity e;
    EXPECT_TRUE(Bencoding::DecodeAll(bencoded.data(), bencoded.size(), e)) << bencoded;
    BencodedDict d;
    static_cast<BencEntity&>(d) = std::move(e);
    return d;
}

// ---------------------------------------------------------------- EncryptInPlace

TEST(BencTreeEncrypt, ByteRangeSourceIsWipedAndValueBecomesOwned) {
    char buffer[] = "s3cret-token";
    const size_t n = std::strlen(buffer);
    BencodedDict dict;
    dict.InsertByteRange("k", buffer, n);
    BencEntity& value = *dict.Get("k");
    BencTree::EncryptInPlace(value);
    EXPECT_EQ(value.GetType(), BENC_STRING);
    // No master key is loaded: the value is kept as given.
    EXPECT_EQ(value.GetString(), "s3cret-token");
    // The terminating NUL is outside the range given to InsertByteRange, so 12 bytes are checked.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(static_cast<unsigned char>(buffer[i]), 0xAA) << i;
}

TEST(BencTreeEncrypt, StringsAreReplacedOtherValuesKept) {
    BencEntity text = Str("a long enough secret to live on the heap");
    BencTree::EncryptInPlace(text);
    EXPECT_EQ(text.GetType(), BENC_STRING);
    EXPECT_EQ(text.GetString(), "a long enough secret to live on the heap");

    BencEntity empty = Str("");
    BencTree::EncryptInPlace(empty);
    EXPECT_EQ(empty.GetType(), BENC_STRING);
    EXPECT_EQ(empty.GetString(), "");

    BencEntity number = Int(42);
    BencTree::EncryptInPlace(number);
    EXPECT_EQ(number.GetType(), BENC_BIGINT);
    EXPECT_EQ(number.GetInt64(0), 42);

    BencodedDict dict = Decode("d1:a1:be");
    BencTree::EncryptInPlace(dict);
    EXPECT_EQ(dict.GetType(), BENC_DICT);
    ASSERT_NE(dict.Get("a"), nullptr);
    EXPECT_EQ(dict.Get("a")->GetString(), "b");
}

}  // namespace
