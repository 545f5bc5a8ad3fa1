#pragma once
// Known-answer checks of the hashes and the cipher, run once at start before
// anything is hashed or encrypted: a build or library that computes wrong
// digests must not write state or talk to peers.
//
// Threads: no shared state; any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class BaseAes;
class BaseHash;

// Where each checked algorithm comes from; a test substitutes a faulty one.
struct SelfTestSubjects {
    std::function<std::unique_ptr<BaseHash>()> sha1;
    std::function<std::unique_ptr<BaseHash>()> sha2;
    std::function<std::unique_ptr<BaseAes>()> aes128;

    // The ones the agent uses.
    static SelfTestSubjects Default();
};

// The names ("SHA-1", "SHA-256", "AES-128") of the algorithms whose output
// differs from the published answer, in that order; empty when all agree.
// A missing object counts as a failure.
std::vector<std::string> FailedSelfTests(const SelfTestSubjects& subjects);

// The start-up log texts of the outputs over the 32 bytes 0x00..0x1F, in
// upper-case hexadecimal: "test sha1: ...", "test sha2: ..." (or "SHA2 test
// failed" when SHA-256 is missing or gives no digest) and "test aes: ..."
// (AES-128 ECB, keyed with the first 16 of those bytes). A missing SHA-1 or
// AES object, or a failed encryption, gives no line.
std::vector<std::string> SelfTestLogLines(const SelfTestSubjects& subjects);
