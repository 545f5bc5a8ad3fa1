#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/SelfTest.h"
#include "crypto/Aes.h"
#include "crypto/Hashes.h"

namespace {

// A working algorithm whose output is damaged after the fact.
class FlippedHash : public BaseHash {
public:
    explicit FlippedHash(std::unique_ptr<BaseHash> inner) : inner_(std::move(inner)) {}
    using BaseHash::Update;
    BaseHash& Update(const uint8_t* data, size_t len) override {
        inner_->Update(data, len);
        return *this;
    }
    void Final(uint8_t* out, size_t len) override {
        inner_->Final(out, len);
        out[len - 1] ^= 1;
    }
    BaseHash& Reset() override {
        inner_->Reset();
        return *this;
    }
    size_t DigestSize() const override { return inner_->DigestSize(); }

private:
    std::unique_ptr<BaseHash> inner_;
};

class FlippedAes : public Aes {
public:
    bool Encrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t& outLength) override {
        if (!Aes::Encrypt(in, inLength, out, outLength)) return false;
        out[0] ^= 0x80;
        return true;
    }
};

TEST(SelfTest, TheAgentsAlgorithmsGiveThePublishedAnswers) {
    EXPECT_TRUE(FailedSelfTests(SelfTestSubjects::Default()).empty());
}

TEST(SelfTest, EachWrongAnswerIsNamed) {
    const auto flippedSha1 = [] { return std::unique_ptr<BaseHash>(new FlippedHash(Sha1Factory())); };
    const auto flippedSha2 = [] { return std::unique_ptr<BaseHash>(new FlippedHash(Sha2Factory())); };
    const auto flippedAes = [] { return std::unique_ptr<BaseAes>(new FlippedAes()); };
    // SHA-256 where SHA-1 belongs: a digest of the wrong length.
    const auto swapped = [] { return Sha2Factory(); };
    struct Case {
        const char* what;
        SelfTestSubjects subjects;
        std::vector<std::string> failed;
    };
    const SelfTestSubjects good = SelfTestSubjects::Default();
    const Case cases[] = {
        {"sha1", {flippedSha1, good.sha2, good.aes128}, {"SHA-1"}},
        {"sha2", {good.sha1, flippedSha2, good.aes128}, {"SHA-256"}},
        {"aes", {good.sha1, good.sha2, flippedAes}, {"AES-128"}},
        {"swapped", {swapped, good.sha2, good.aes128}, {"SHA-1"}},
        {"missing", {nullptr, [] { return std::unique_ptr<BaseHash>(); }, nullptr}, {"SHA-1", "SHA-256", "AES-128"}},
    };
    for (const Case& c : cases) EXPECT_EQ(FailedSelfTests(c.subjects), c.failed) << c.what;
}

// The outputs over 0x00..0x1F, computed apart with a general-purpose tool.
constexpr char kSelfTestSha1Line[] = "test sha1: AE5BD8EFEA5322C4D9986D06680A781392F9A642";
constexpr char kSelfTestSha2Line[] = "test sha2: 630DCD2966C4336691125448BBB25B4FF412A49C732DB2C8ABC1B8581BD710DD";
constexpr char kSelfTestAesLine[] =
    "test aes: 0A940BB5416EF045F1C39458C653EA5A07FEEF74E1D5036E900EEE118E949293";

TEST(SelfTest, LogLinesShowTheOutputsOverTheFirst32Bytes) {
    const SelfTestSubjects good = SelfTestSubjects::Default();
    const auto noDigest = [] { return std::unique_ptr<BaseHash>(); };
    struct Case {
        const char* what;
        SelfTestSubjects subjects;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"all", good, {kSelfTestSha1Line, kSelfTestSha2Line, kSelfTestAesLine}},
        {"no sha2", {good.sha1, noDigest, good.aes128}, {kSelfTestSha1Line, "SHA2 test failed", kSelfTestAesLine}},
        {"missing", {nullptr, nullptr, nullptr}, {"SHA2 test failed"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SelfTestLogLines(c.subjects), c.lines) << c.what;
}

}  // namespace
