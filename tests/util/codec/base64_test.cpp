/*
 * Checks the Base64 and Base32 codecs against fixed texts, through their heap, caller-buffer and
 * append forms. Failure shows differently by form: an empty vector from the decoders that return
 * one, -1 from the Base64 buffer and append calls, false from the Base32 buffer call. The two
 * Base32 decoders differ in what they accept, so padding and look-alike digits are tried on both.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "util/TestText.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"

namespace {

// The encoder's buffer is released with std::free, so the text is copied out first. The strlen
// check holds n to the length without the terminator.
std::string EncodeRaw(const std::string& in, bool lineBreaks, bool urlSafe) {
    size_t n = 0;
    char* raw = Base64EncodeRaw(in.data(), in.size(), &n, lineBreaks, urlSafe);
    std::string s(raw, n);
    EXPECT_EQ(std::strlen(raw), n);
    std::free(raw);
    return s;
}

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in, std::strlen(in)), out) << in;
    // 0xFB 0xFF splits into the six-bit values 62, 63 and 60, which reach the two characters that
    // differ between the alphabets; the = stays in the URL-safe form.
    EXPECT_EQ(EncodeRaw("\xFB\xFF", false, false), "+/8=");
    EXPECT_EQ(EncodeRaw("\xFB\xFF", false, true), "-_8=");
    EXPECT_EQ(Base64EncodeRaw(nullptr, 3, nullptr, false, false), nullptr);
}

TEST(Base64, LineBreaksEverySixtyCharacters) {
    const std::string s45(45, 'x'), s46(46, 'x');
    // 45 bytes fill one line of 60 characters, and the break follows even at the end of the text.
    // One byte more adds a 4-character line with its own break.
    const std::string e45 = EncodeRaw(s45, true, false);
    EXPECT_EQ(e45.size(), 62u);
    EXPECT_EQ(e45.substr(60), "\r\n");
    const std::string e46 = EncodeRaw(s46, true, false);
    EXPECT_EQ(e46.size(), 60u + 2 + 4 + 2);
    EXPECT_EQ(e46.substr(60, 2), "\r\n");
    EXPECT_EQ(e46.substr(66), "\r\n");
    EXPECT_EQ(EncodeRaw("", true, false), "");
}

TEST(Base64, DecodesLeniently) {
    const std::pair<const char*, const char*> ok[] = {
        {"Zm9v", "foo"}, {"Zm9v\n", "foo"}, {"Zm 9v", "foo"},
        {"Zg", "f"}, {"Zg==", "f"}, {"Zm9v=!!", "foo"}, {"-_8", "\xFB\xFF"}, {"+/8", "\xFB\xFF"},
    };
    for (auto& [in, out] : ok) EXPECT_EQ(Text(Base64Decode(in)), out) << in;
    // Form feed is not among the skipped blanks. Its literal is split because \x0c would otherwise
    // take in the 9 as a hex digit.
    for (const char* bad : {"Z", "Zm9v!", "", "====", "Zm\x0c" "9v", "Zm\x80v"})
        EXPECT_TRUE(Base64Decode(bad).empty()) << bad;
}

TEST(Base64, DecodeIntoChecksBufferSize) {
    uint8_t buf[8];
    EXPECT_EQ(Base64DecodeInto(buf, 2, "Zm9v", 4), -1);
    EXPECT_EQ(Base64DecodeInto(buf, 3, "Zm9v", 4), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "foo");
    EXPECT_EQ(Base64DecodeInto(buf, 8, "Zg==", 4), 1);
    EXPECT_EQ(Base64DecodeInto(buf, 8, "==", 2), -1);
}

TEST(Base64, DecodeAppendKeepsBytesBeforeFailure) {
    ByteVector v(reinterpret_cast<const uint8_t*>("x"), reinterpret_cast<const uint8_t*>("x") + 1);
    // Zm9v is appended before the ! is met, so -1 does not mean v is unchanged. The next call
    // returns 2, the bytes it added, not the new size of 6.
    EXPECT_EQ(Base64DecodeAppend("Zm9v!", v), -1);
    EXPECT_EQ(Text(v), "xfoo");
    EXPECT_EQ(Base64DecodeAppend("Zm8=", v), 2);
    EXPECT_EQ(Text(v), "xfoofo");
}

TEST(Base32, EncodesWithoutPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(Base32Encode(in, std::strlen(in)), out) << in;
}

TEST(Base32, DecodesIdentifiersLeniently) {
    for (const char* in : {"mzxw6", "MZXW-6", "MZ XW6", "MZXW6", "MZ\tXW\r\n6"})
        EXPECT_EQ(Text(Base32Decode(in)), "foo") << in;
    // 0, 1 and 8 are read as O, L and B, while 9 has no such reading and fails below.
    EXPECT_EQ(Base32Decode("ab0"), Base32Decode("ABO"));
    EXPECT_EQ(Base32Decode("ab1"), Base32Decode("ABL"));
    EXPECT_EQ(Base32Decode("8A"), Base32Decode("BA"));
    EXPECT_TRUE(Base32Decode("MZXW6===").empty());
    EXPECT_TRUE(Base32Decode("MZXW9").empty());
    const std::string all = "\x00\x01\xFE\xFF\x7F\x80 random bytes";
    EXPECT_EQ(Text(Base32Decode(Base32Encode(all.data(), all.size()))), all);
}

TEST(Base32, DecodeIntoWritesFixedLength) {
    uint8_t out[20] = {};
    // Padding is accepted here, though Base32Decode rejects this very text; further down the digit
    // 1 fails here but passes there.
    EXPECT_TRUE(Base32DecodeInto(out, sizeof(out), "MZXW6===", 8));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), std::string("foo\0\0", 5));

    const std::string hash20 = "0123456789abcdefghij";
    const std::string text = Base32Encode(hash20.data(), hash20.size());
    ASSERT_EQ(text.size(), 32u);
    uint8_t h[20];
    EXPECT_TRUE(Base32DecodeInto(h, sizeof(h), text.data(), text.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 20), hash20);

    EXPECT_FALSE(Base32DecodeInto(h, sizeof(h), "MZ1W6", 5));
}

TEST(Base32, DecodeIntoHonoursBufferSize) {
    uint8_t guard[8];
    std::memset(guard, 0xEE, sizeof(guard));
    // 32 characters need 20 bytes: a 4-byte buffer must not be overrun.
    EXPECT_FALSE(Base32DecodeInto(guard, 4, "MZXW6YTBOIMZXW6YTBOIMZXW6YTBOIAA", 32));
    // Even the four bytes inside the buffer keep 0xEE, so a refused call leaves no partial output.
    for (uint8_t b : guard) EXPECT_EQ(b, 0xEE);
}

}  // namespace
