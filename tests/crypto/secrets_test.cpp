#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "crypto/Secrets.h"

namespace {

bool AllWiped(const char* p, size_t n) {
    return std::all_of(p, p + n, [](char c) { return static_cast<unsigned char>(c) == 0xAA; });
}

TEST(SecureWipeTest, OverwritesExactlyTheRange) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    SecureWipe(buffer + 4, 8);
    EXPECT_EQ(std::string(buffer, 4), "xxxx");
    EXPECT_TRUE(AllWiped(buffer + 4, 8));
    EXPECT_EQ(std::string(buffer + 12, 4), "xxxx");

    SecureWipe(buffer, 0);
    SecureWipe(nullptr, 0);
    EXPECT_EQ(buffer[0], 'x');
}

TEST(SecretStringTest, ShortSourceIsWipedInPlace) {
    std::string source = "pin 1234";
    const char* inline_bytes = source.data();
    const size_t length = source.size();
    Secrets::String secret(std::move(source));
    EXPECT_EQ(secret.View(), "pin 1234");
    EXPECT_TRUE(source.empty());
    // The source's own buffer no longer holds the text: only the empty
    // string's terminator, then the wipe pattern.
    EXPECT_EQ(source.data(), inline_bytes);
    EXPECT_EQ(inline_bytes[0], '\0');
    EXPECT_TRUE(AllWiped(inline_bytes + 1, length - 1));
}

TEST(SecretStringTest, LongSourceBufferIsTakenOver) {
    std::string source(200, 's');
    const char* heap_bytes = source.data();
    Secrets::String secret(std::move(source));
    EXPECT_EQ(secret.data(), heap_bytes);
    EXPECT_EQ(secret.size(), 200u);
    EXPECT_TRUE(source.empty());
}

TEST(SecretStringTest, DestructionWipesItsOwnBytes) {
    alignas(Secrets::String) unsigned char storage[sizeof(Secrets::String)];
    auto* secret = new (storage) Secrets::String(std::string("hunter2"));
    ASSERT_EQ(secret->View(), "hunter2");
    secret->~String();
    const std::string_view raw(reinterpret_cast<const char*>(storage), sizeof(storage));
    EXPECT_EQ(raw.find("hunter2"), std::string_view::npos);
    EXPECT_EQ(raw.find("hunter"), std::string_view::npos);
}

TEST(SecretStringTest, WipeStringCoversSpareCapacity) {
    std::string text(100, 'k');
    text.resize(3);
    const char* bytes = text.data();
    const size_t capacity = text.capacity();
    Secrets::WipeString(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), bytes);
    EXPECT_EQ(bytes[0], '\0');
    EXPECT_TRUE(AllWiped(bytes + 1, capacity - 1));
}

TEST(AppSecretsTest, WithoutMasterKeyValueIsReturnedAsGiven) {
    const Secrets::String secret(std::string("plain value"));
    EXPECT_EQ(AppSecrets::EncryptValue(secret), "plain value");
    const Secrets::String empty{std::string()};
    EXPECT_EQ(AppSecrets::EncryptValue(empty), "");
}

}  // namespace
