/*
 * Checks which error names get armed from an environment variable, and what Check then does with
 * armed and unarmed names. The fixture sets or clears the variable and runs Init again, so each
 * test works on the state it armed itself. Results are read back through GetArmedList or seen as
 * the death of the process, which a failed bencoding decode can cause as well as a direct Check.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/process/UnexpectedErrors.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

namespace UE = UnexpectedErrors;

// Vectors compare in order, so this table has to keep the order in which "all" arms the names.
const std::vector<const char*> kAll = {
    UE::kTunnel,        UE::kBencodingDecode, UE::kCompression,           UE::kEncryption,
    UE::kPieceChecksum, UE::kTorrentTimeout,  UE::kHTTPIncompleteResponse, UE::kMTLongTask,
};

std::vector<const char*> AllBut(const char* name) {
    std::vector<const char*> v;
    // Compares pointers, so the argument must be one of the UE constants for its entry to be left
    // out.
    for (const char* n : kAll)
        if (n != name) v.push_back(n);
    return v;
}

class UnexpectedErrorsTest : public ::testing::Test {
protected:
    static void Arm(const char* value) {
        if (value) ::setenv("ORVANTI_SYNC_UNEXPECTED_ERRORS", value, 1);
        else ::unsetenv("ORVANTI_SYNC_UNEXPECTED_ERRORS");
        // Must follow the change to the environment, which is where Init takes the value from.
        UE::Init();
    }
    // Unsets the variable and runs Init again, so no armed name carries over into the next test of
    // this process.
    void TearDown() override { Arm(nullptr); }
};

TEST_F(UnexpectedErrorsTest, ArmsFromEnvironment) {
    struct Case {
        const char* value;
        std::vector<const char*> armed;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"tunnel,piecechecksum", {UE::kTunnel, UE::kPieceChecksum}},
        {"BencodingDecode", {UE::kBencodingDecode}},
        {"all", kAll},
        {"ALL", kAll},
        {"-", kAll},
        {"-mtlongtask", AllBut(UE::kMTLongTask)},
        {"-tunnel", AllBut(UE::kTunnel)},
        {"-tunnel,tunnel", AllBut(UE::kTunnel)},
        {"-all", {}},
        {"tunnel tunnel", {UE::kTunnel, UE::kTunnel}},
        {"foo", {}},
        {"foo;HttpIncompleteResponse", {UE::kHTTPIncompleteResponse}},
        {"compression-encryption", {UE::kCompression, UE::kEncryption}},
        {" -tunnel", {UE::kTunnel}},  // the minus counts only as the first character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        Arm(c.value);
        EXPECT_EQ(UE::GetArmedList(), c.armed);
    }
}

TEST_F(UnexpectedErrorsTest, CheckIgnoresUnarmedNamesAndCopies) {
    Arm("BencodingDecode");
    UE::Check(UE::kTunnel);
    // Names compare by identity: the same text elsewhere is not the constant.
    const std::string copy = "BencodingDecode";
    UE::Check(copy.c_str());
    SUCCEED();
}

TEST_F(UnexpectedErrorsTest, ArmedNameStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Arm("tunnel,bencodingdecode");
    EXPECT_DEATH(UE::Check(UE::kBencodingDecode), "");
    const std::string bad = "li1e";
    BencEntity out;
    // The list opened by "l" has no closing "e", so the decode fails and reaches the armed check.
    EXPECT_DEATH(Bencoding::DecodeAll(bad.data(), bad.size(), out), "");
}

TEST_F(UnexpectedErrorsTest, UnarmedDecodeFailureCarriesOn) {
    Arm("tunnel");
    const std::string bad = "li1e";
    BencEntity out;
    EXPECT_FALSE(Bencoding::DecodeAll(bad.data(), bad.size(), out));
    EXPECT_EQ(out.GetType(), BENC_EMPTY);
}

}  // namespace
