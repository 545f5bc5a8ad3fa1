/*
 * Exercises the hashes and the cipher in two separate ways. FailedSelfTests compares results with
 * fixed answers and returns the names that disagree, while SelfTestLogLines formats outputs over a
 * counting byte pattern without comparing them to anything. Both get their objects from the
 * factories in SelfTestSubjects and call a factory anew for each computation, so one check does
 * not feed its state to the next.
 */
#include "core/base/SelfTest.h"

#include <cstdint>
#include <cstring>

#include "crypto/Aes.h"
#include "crypto/Hashes.h"
#include "util/codec/TextCodecs.h"

namespace {

// FIPS 180 example "abc" and the FIPS 197 appendix C.1 AES-128 vector.
constexpr char kHashInput[] = "abc";
// Lower-case digits, because the checks compare text exactly and ask HexEncode for lower case
// through its last argument.
constexpr char kSha1Answer[] = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr char kSha256Answer[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kAesKey[] = "009e604a6e419cd6a010ed980eea3d8a";
constexpr char kAesPlain[] = "00112233445566778899aabbccddeeff";
constexpr char kAesAnswer[] = "69c4e0d86a7b0430d8cdb78070b4c55a";
constexpr size_t kAesBlock = 16;
// The logged outputs are computed over 0x00, 0x01, ..., 0x1F.
constexpr size_t kSelfTestLoggedInputSize = 32;

std::vector<uint8_t> SelfTestLoggedInput() {
    std::vector<uint8_t> input(kSelfTestLoggedInputSize);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i);
    return input;
}

// Empty when there is no object or it gives no digest.
std::string SelfTestLoggedDigest(const std::function<std::unique_ptr<BaseHash>()>& make, const std::vector<uint8_t>& input) {
    // Calling an empty std::function throws, so an unset factory is turned into a null object
    // first.
    std::unique_ptr<BaseHash> hash = make ? make() : nullptr;
    if (!hash || hash->DigestSize() == 0) return {};
    hash->Update(input.data(), input.size());
    std::vector<uint8_t> digest(hash->DigestSize());
    hash->Final(digest.data(), digest.size());
    return HexEncode(digest.data(), digest.size());
}

bool HashGives(const std::function<std::unique_ptr<BaseHash>()>& make, const char* answer) {
    std::unique_ptr<BaseHash> hash = make ? make() : nullptr;
    // Two digits per byte: SHA-1's 40 digits need a 20-byte digest, so an object giving 32 bytes
    // is turned down before anything is hashed.
    if (!hash || hash->DigestSize() * 2 != std::strlen(answer)) return false;
    // strlen leaves out the terminating zero, so exactly the 3 bytes of the message are hashed.
    hash->Update(reinterpret_cast<const uint8_t*>(kHashInput), std::strlen(kHashInput));
    std::vector<uint8_t> digest(hash->DigestSize());
    hash->Final(digest.data(), digest.size());
    return HexEncode(digest.data(), digest.size(), true) == answer;
}

bool CipherGives(const std::function<std::unique_ptr<BaseAes>()>& make) {
    std::unique_ptr<BaseAes> aes = make ? make() : nullptr;
    if (!aes) return false;
    uint8_t key[kAesBlock], plain[kAesBlock], out[kAesBlock] = {};
    // sizeof counts the terminating zero: 33 - 1 = 32 digits, which decode to the 16 bytes of one
    // block.
    if (!HexDecode(key, kAesKey, sizeof kAesKey - 1, true) || !HexDecode(plain, kAesPlain, sizeof kAesPlain - 1, true))
        return false;
    // Starts as the buffer's size and is checked after the call, so a reported length other than
    // one 16-byte block fails.
    size_t outLength = sizeof out;
    if (!aes->SetKey(key) || !aes->Encrypt(plain, sizeof plain, out, outLength) || outLength != sizeof out)
        return false;
    return HexEncode(out, outLength, true) == kAesAnswer;
}

}  // namespace

SelfTestSubjects SelfTestSubjects::Default() { return {&Sha1Factory, &Sha2Factory, &AesFactory}; }

std::vector<std::string> FailedSelfTests(const SelfTestSubjects& subjects) {
    std::vector<std::string> failed;
    if (!HashGives(subjects.sha1, kSha1Answer)) failed.push_back("SHA-1");
    if (!HashGives(subjects.sha2, kSha256Answer)) failed.push_back("SHA-256");
    if (!CipherGives(subjects.aes128)) failed.push_back("AES-128");
    return failed;
}

std::vector<std::string> SelfTestLogLines(const SelfTestSubjects& subjects) {
    const std::vector<uint8_t> input = SelfTestLoggedInput();
    std::vector<std::string> lines;
    const std::string sha1 = SelfTestLoggedDigest(subjects.sha1, input);
    if (!sha1.empty()) lines.push_back("test sha1: " + sha1);
    const std::string sha2 = SelfTestLoggedDigest(subjects.sha2, input);
    lines.push_back(sha2.empty() ? std::string("SHA2 test failed") : "test sha2: " + sha2);
    if (std::unique_ptr<BaseAes> aes = subjects.aes128 ? subjects.aes128() : nullptr) {
        // The 32 input bytes are two cipher blocks, and the output must be just as long for the
        // line to be added.
        std::vector<uint8_t> out(input.size());
        size_t outLength = out.size();
        if (aes->SetKey(input.data()) && aes->Encrypt(input.data(), input.size(), out.data(), outLength) &&
            outLength == out.size())
            lines.push_back("test aes: " + HexEncode(out.data(), outLength));
    }
    return lines;
}
