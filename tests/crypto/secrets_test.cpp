#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/Secrets.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"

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


std::string Repeat(unsigned char c, size_t n) { return std::string(n, static_cast<char>(c)); }

TEST(SecretHolderTest, WipeOverwritesContentOnly) {
    Secrets::String text("abcde");
    text.Wipe();
    ASSERT_EQ(text.size(), 5u);
    EXPECT_EQ(std::string(text.View()), Repeat(0xAA, 5));
    EXPECT_EQ(text.c_str()[5], '\0');

    Secrets::String empty;
    empty.Wipe();
    EXPECT_TRUE(empty.empty());

    Secrets::Blob bytes(ByteVector("\x01\x02\x03", 3));
    bytes.Wipe();
    EXPECT_EQ(bytes.GetUnprotected(), ByteVector("\xAA\xAA\xAA", 3));
}

TEST(SecretHolderTest, EqualityComparesLengthThenBytes) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {{"abc", "abd", false}, {"abc", "abcd", false}, {"", "", true}, {"abc", "abc", true}, {"", "a", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(Secrets::String(c.a) == Secrets::String(c.b), c.equal) << c.a << " vs " << c.b;
        const Secrets::Blob a(c.a, std::strlen(c.a)), b(c.b, std::strlen(c.b));
        EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    }
}

TEST(SecretHolderTest, RegisteredForItsWholeLifeEvenWhenMovedFrom) {
    alignas(Secrets::String) unsigned char storage[sizeof(Secrets::String)];
    auto* source = new (storage) Secrets::String(std::string(100, 'z'));
    EXPECT_TRUE(AppSecrets::IsRegistered(source));
    {
        Secrets::String taken(std::move(*source));
        EXPECT_TRUE(AppSecrets::IsRegistered(&taken));
        EXPECT_EQ(taken.size(), 100u);
        EXPECT_TRUE(source->empty());
        EXPECT_TRUE(AppSecrets::IsRegistered(source));

        Secrets::Blob blob(ByteVector("key", 3));
        Secrets::Blob copy(blob);
        EXPECT_TRUE(AppSecrets::IsRegistered(&copy));
        EXPECT_TRUE(copy == blob);
    }
    source->~String();
    EXPECT_FALSE(AppSecrets::IsRegistered(reinterpret_cast<Secrets::Secret*>(storage)));
}

TEST(SecretHolderTest, AssignmentsReplaceTheValue) {
    Secrets::String target("short");
    const Secrets::String longer(std::string(64, 'L'));
    target = longer;
    EXPECT_TRUE(target == longer);

    std::string adopted(80, 'm');
    const char* buffer = adopted.data();
    target = std::move(adopted);
    EXPECT_EQ(target.data(), buffer);
    EXPECT_TRUE(adopted.empty());

    Secrets::String moved("moved away");
    target = std::move(moved);
    EXPECT_EQ(target.View(), "moved away");
    EXPECT_TRUE(moved.empty());

    Secrets::Blob blob;
    ByteVector bytes("0123456789", 10);
    const uint8_t* bytesBuffer = bytes.data();
    blob = std::move(bytes);
    EXPECT_EQ(blob.data(), bytesBuffer);
    EXPECT_TRUE(bytes.empty());
}

TEST(SecretHolderTest, AppendInPlaceBelowCapacityElseFreshBuffer) {
    std::string seed;
    seed.reserve(40);
    seed = "abc";
    Secrets::String text(std::move(seed));
    const size_t capacity = text.GetUnprotected().capacity();
    const char* before = text.data();
    text.Append("def");
    EXPECT_EQ(text.data(), before);
    EXPECT_EQ(text.View(), "abcdef");

    text.Append(std::string(capacity, 'x'));
    EXPECT_NE(text.data(), before);
    EXPECT_EQ(text.View(), "abcdef" + std::string(capacity, 'x'));
}

TEST(SecretHolderTest, BlobResizeGrowsExactlyAndShrinkWipesTail) {
    ByteVector sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<uint8_t>(i + 1));
    Secrets::Blob blob{ByteVector(sixteen)};
    const uint8_t* before = blob.data();
    blob.Resize(32);
    EXPECT_NE(blob.data(), before);
    EXPECT_EQ(blob.size(), 32u);
    EXPECT_EQ(blob.GetUnprotected().capacity(), 32u);
    EXPECT_EQ(std::memcmp(blob.data(), sixteen.data(), 16), 0);

    std::memset(blob.data() + 16, 0x55, 16);
    const uint8_t* grown = blob.data();
    blob.Resize(16);
    EXPECT_EQ(blob.data(), grown);
    EXPECT_EQ(blob.size(), 16u);
    EXPECT_EQ(std::memcmp(blob.data(), sixteen.data(), 16), 0);
    // The cut bytes stay in the buffer's spare capacity: they must be wiped.
    EXPECT_TRUE(AllWiped(reinterpret_cast<const char*>(grown) + 16, 16));

    blob.Append("\x99\x98", 2);
    EXPECT_EQ(blob.size(), 18u);
    EXPECT_EQ(blob.data()[16], 0x99);
    EXPECT_EQ(blob.GetUnprotected().capacity(), 18u);
}

TEST(SecretHolderTest, TrimmedAndClear) {
    const Secrets::String padded(" \t\r\nsecret value \n");
    EXPECT_EQ(Secrets::String::Trimmed(padded).View(), "secret value");
    EXPECT_TRUE(Secrets::String::Trimmed(Secrets::String(" \t ")).empty());
    Secrets::String text("abc");
    text.clear();
    EXPECT_TRUE(text.empty());
}

TEST(StringFromBufferTest, StopsAtFirstNul) {
    EXPECT_EQ(StringFromBuffer(ByteVector()), "");
    EXPECT_EQ(StringFromBuffer(ByteVector("abc", 3)), "abc");
    EXPECT_EQ(StringFromBuffer(ByteVector("ab\0cd", 5)), "ab");
    EXPECT_EQ(StringFromBuffer(ByteVector("\0ab", 3)), "");
}

TEST(ProtectedFormTest, WithoutMasterKeyValuesPassThrough) {
    ASSERT_FALSE(GetAppSecrets().HasMasterKey());
    EXPECT_EQ(Secrets::String::FromProtected("as stored").View(), "as stored");
    const Secrets::Blob blob("\x00\x01\x02", 3);
    EXPECT_EQ(blob.GetProtected(), blob.GetUnprotected());
    EXPECT_TRUE(Secrets::Blob::FromProtected(ByteVector("xy", 2)) == Secrets::Blob("xy", 2));
}

// Installs a master key on the process-wide object for one test and removes
// it afterwards, so the other tests see none.
class WithMasterKey : public ::testing::Test {
protected:
    void SetUp() override {
        ByteVector key;
        for (int i = 0; i < 32; ++i) key.push_back(static_cast<uint8_t>(7 * i + 3));
        ByteVector digest;
        digest.resize(32);
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(key.data(), key.size(), digest.data(), &n, EVP_sha256(), nullptr), 1);
        ASSERT_TRUE(GetAppSecrets().InstallKey(key, digest));
    }
    void TearDown() override {
        GetAppSecrets().InstallKey(ByteVector(), ByteVector());
        ASSERT_FALSE(GetAppSecrets().HasMasterKey());
    }
};

TEST_F(WithMasterKey, TextRoundTripsThroughItsProtectedForm) {
    const Secrets::String secret("folder secret text");
    const std::string stored = AppSecrets::EncryptValue(secret);
    EXPECT_EQ(stored.find("folder"), std::string::npos);
    EXPECT_EQ(Base64Decode(stored).size(), 32u);
    EXPECT_TRUE(Secrets::String::FromProtected(stored) == secret);

    const Secrets::String empty;
    EXPECT_TRUE(Secrets::String::FromProtected(AppSecrets::EncryptValue(empty)).empty());
}

TEST_F(WithMasterKey, UnreadableProtectedTextGivesEmptyButIsKept) {
    const Secrets::String secret("abcdefgh");
    std::string foreign = AppSecrets::EncryptValue(secret);
    foreign[3] = foreign[3] == 'A' ? 'B' : 'A';  // damaged ciphertext
    for (const std::string& stored : {foreign, std::string("not base64 !!")}) {
        const Secrets::String read = Secrets::String::FromProtected(stored);
        EXPECT_TRUE(read.empty()) << stored;
        // Saved again, it keeps its stored form instead of becoming empty.
        EXPECT_EQ(AppSecrets::EncryptValue(read), stored);
    }
    Secrets::String replaced = Secrets::String::FromProtected(foreign);
    replaced = std::string("new value");
    EXPECT_NE(AppSecrets::EncryptValue(replaced), foreign);
}

TEST_F(WithMasterKey, PlaintextIsCutAtItsFirstNul) {
    const Secrets::String withNul(std::string("ab\0cd", 5));
    EXPECT_EQ(Secrets::String::FromProtected(AppSecrets::EncryptValue(withNul)).View(), "ab");
}

TEST_F(WithMasterKey, BlobRoundTripsAndDamageGivesEmpty) {
    const Secrets::Blob blob("\x10\x20\x30\x40\x50", 5);
    ByteVector stored = blob.GetProtected();
    EXPECT_EQ(stored.size(), 16u);
    EXPECT_TRUE(Secrets::Blob::FromProtected(stored) == blob);
    stored.back() ^= 0x01;
    EXPECT_TRUE(Secrets::Blob::FromProtected(stored).empty());
    EXPECT_TRUE(Secrets::Blob::FromProtected(ByteVector("short", 5)).empty());
}

// A holder whose wipe dies the way a crash inside the registry would: the
// fatal-signal wipe then runs while this thread holds the registry lock.
class CrashingHolder : public Secrets::Secret {
public:
    CrashingHolder() { AppSecrets::Register(this); }
    ~CrashingHolder() override { AppSecrets::Unregister(this); }
    void Wipe() override {
        if (crashed_) return;
        crashed_ = true;
        AppSecrets::WipeAll();
    }

private:
    bool crashed_ = false;
};

// WipeAll overwrites every holder in the process, so each case runs in a
// child process of its own and reports through its exit code.
TEST(WipeAllDeathTest, WipesEveryHolderAndKeepsThemRegistered) {
    EXPECT_EXIT(
        {
            Secrets::String text("top secret");
            Secrets::Blob blob("\x01\x02", 2);
            AppSecrets::WipeAll();
            const bool ok = std::string(text.View()) == Repeat(0xAA, 10) &&
                            blob.GetUnprotected() == ByteVector("\xAA\xAA", 2) && AppSecrets::IsRegistered(&text);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WipeAllDeathTest, DoesNotBlockOnALockTheDyingThreadHolds) {
    EXPECT_EXIT(
        {
            Secrets::String bystander("bystander");
            std::thread crashing([] { CrashingHolder holder; });  // its destructor wipes under the lock
            crashing.join();
            std::_Exit(std::string(bystander.View()) == Repeat(0xAA, 9) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WipeAllTest, HoldersOnManyThreadsStayConsistent) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                Secrets::String a("value");
                Secrets::Blob b("xy", 2);
                ASSERT_TRUE(AppSecrets::IsRegistered(&a));
            }
        });
    for (auto& thread : threads) thread.join();
    Secrets::String last("last");
    EXPECT_TRUE(AppSecrets::IsRegistered(&last));
}

// A held message: every text at any depth is overwritten in place, other
// values stay, and the holder is registered for its whole life.
TEST(SecretHolderTest, HeldDictionaryWipesEveryTextAtAnyDepth) {
    BencodedDict message;
    message.InsertString("m", "policy");
    BencodedList& tokens = message.InsertList("key_tokens");
    tokens.AppendString(std::string(40, 'k').data(), 40);
    BencodedDict& nested = tokens.AppendDict();
    nested.InsertStringChecked("v", std::string(50, 's'));
    message.InsertInt64("id", 7);

    auto held = std::make_unique<Secrets::BencodedDictWipe>(std::move(message));
    EXPECT_TRUE(AppSecrets::IsRegistered(held.get()));
    const BencEntity* entry = held->Get().Get("key_tokens");
    ASSERT_TRUE(entry != nullptr && entry->GetType() == BENC_LIST);
    const auto* list = static_cast<const BencodedList*>(entry);
    const char* listText = list->At(0)->StringRef().data();
    const char* nestedText = list->GetDict(1)->Get("v")->StringRef().data();

    held->Wipe();
    EXPECT_TRUE(AllWiped(listText + 1, 39));  // byte 0 is the emptied text's NUL
    EXPECT_TRUE(AllWiped(nestedText + 1, 49));
    EXPECT_EQ(held->Get().GetString("m"), "");
    EXPECT_EQ(held->Get().GetInt64("id", 0), 7);

    Secrets::Secret* address = held.get();
    held.reset();
    EXPECT_FALSE(AppSecrets::IsRegistered(address));
}

}  // namespace
