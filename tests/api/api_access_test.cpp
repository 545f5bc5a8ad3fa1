// The local API's text-only access rules (Host, Origin, which APIv1 calls
// change state, what a log line shows of a target) and the REST token: its
// form, its file and its comparison.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "api/ApiAccess.h"
#include "api/SyncApiConnection.h"
#include "support/TestFiles.h"
#include "util/SyncPlatformApi.h"

namespace api_access_test {

struct HostCase {
    const char* host;
    bool allowed;
};

TEST(ApiAccess, OnlyLoopbackNamesPassAsHost) {
    const HostCase cases[] = {
        {"127.0.0.1", true},        {"127.0.0.1:3840", true},   {"[::1]", true},
        {"[::1]:3840", true},       {"localhost", true},        {"LocalHost:1", true},
        {"", true},  // no header: not a browser
        {"evil.example", false},    {"evil.example:3840", false}, {"127.0.0.2", false},
        {"localhost.evil.example", false}, {"127.0.0.1.evil.example", false}, {"::1", false},
        {"[::1", false},            {"127.0.0.1:", false},      {"127.0.0.1:99999", false},
        {"127.0.0.1:80x", false},   {"[::2]:80", false},        {"10.0.0.1", false},
    };
    for (const HostCase& c : cases) EXPECT_EQ(LocalApiAccess::IsLoopbackHost(c.host), c.allowed) << c.host;
}

struct OriginCase {
    const char* origin;
    uint16_t port;
    bool allowed;
};

TEST(ApiAccess, OnlyTheAgentsOwnWebUiPassesAsOrigin) {
    const OriginCase cases[] = {
        {"", 3840, true},
        {"http://127.0.0.1:3840", 3840, true},
        {"https://localhost:3840", 3840, true},
        {"http://[::1]:3840", 3840, true},
        {"http://localhost", 80, true},
        {"https://localhost", 443, true},
        {"http://localhost", 3840, false},
        {"http://127.0.0.1:3841", 3840, false},
        {"http://evil.example:3840", 3840, false},
        {"null", 3840, false},
        {"file://", 3840, false},
        {"ftp://127.0.0.1:3840", 3840, false},
        {"http://127.0.0.1:3840/path", 3840, false},
    };
    for (const OriginCase& c : cases)
        EXPECT_EQ(LocalApiAccess::IsOwnOrigin(c.origin, c.port), c.allowed) << c.origin << " port " << c.port;
}

struct StateCase {
    const char* method;
    // Empty in each case below, so only the method name decides here.
    const char* listener;
    bool changes;
};

// Names are compared exactly: neither another letter case nor a trailing space finds the table
// entry.
TEST(ApiAccess, CallsThatChangeStateAreTheTablesOthersThanReaders) {
    const StateCase cases[] = {
        {"shutdown", "", true},
        {"get_version", "", false},
        {"get_os", "", false},
        // Not in the tables: nothing runs, so nothing changes.
        {"GET_VERSION", "", false},
        {"shutdown ", "", false},
        {"", "", false},
    };
    // The quotes make an empty name or a trailing space visible in a failure message.
    for (const StateCase& c : cases)
        EXPECT_EQ(LocalApiAccess::ChangesState(c.method, c.listener), c.changes) << "'" << c.method << "'";
}

struct LogCase {
    const char* target;
    const char* logged;
};

// The parameter name need not equal a sensitive word: "webui.password" and "pid_as_token" are
// masked too. The other parameters keep their text and order, and a "token" without "=" has no
// value to mask.
TEST(ApiAccess, LogLinesMaskSensitiveQueryValues) {
    const LogCase cases[] = {
        {"/api/v3/client", "/api/v3/client"},
        {"/api/v3/client?token=ABCDEF", "/api/v3/client?token=***"},
        {"/api?method=add_folder&secret=AAAA&dir=/x", "/api?method=add_folder&secret=***&dir=/x"},
        {"/api?method=set_prefs&webui.password=pw&x=1", "/api?method=set_prefs&webui.password=***&x=1"},
        {"/api?method=get_os&pid_as_token=12", "/api?method=get_os&pid_as_token=***"},
        {"/api?flag&token", "/api?flag&token"},
    };
    for (const LogCase& c : cases) EXPECT_EQ(LocalApiAccess::TargetForLog(c.target), c.logged) << c.target;
}

// A file that cannot be opened reads as "", which the comparison with a 26-character token then
// reports.
std::string ApiAccessReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The path reader is a plain function and cannot capture the test's local directory, so it reaches
// it through this pointer. Set the pointer before installing the reader, which dereferences it
// unchecked.
testsupport::TempDir* g_apiAccessStorage = nullptr;
std::string ApiAccessStorage() { return g_apiAccessStorage->path(); }

TEST(ApiAccess, RestTokenIsRandomBase32WrittenOwnerOnlyAndComparedWhole) {
    testsupport::TempDir storage("api-token-");
    g_apiAccessStorage = &storage;
    PlatformApi::SetStoragePathReader(&ApiAccessStorage);
    ASSERT_TRUE(SyncApiConnection::CreateRestToken());
    // Taken out again at once, since the reader leads to a directory that lives only as long as
    // this test.
    PlatformApi::SetStoragePathReader(nullptr);

    const std::string token = SyncApiConnection::GetRestToken();
    // Fatal on a mismatch because the cases below index character 25 and cut the token at 25.
    ASSERT_EQ(token.size(), 26u);
    // The Base32 alphabet has no 0, 1, 8 or 9.
    for (char c : token) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << token;
    const std::string file = storage / SyncApiConnection::kRestTokenFileName;
    EXPECT_EQ(ApiAccessReadFile(file), token);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the file of the new token: no temporary name stays beside it.
    EXPECT_EQ(testsupport::ListDir(storage.path()).size(), 1u);

    // A second listener start keeps the token.
    PlatformApi::SetStoragePathReader(&ApiAccessStorage);
    ASSERT_TRUE(SyncApiConnection::CreateRestToken());
    PlatformApi::SetStoragePathReader(nullptr);
    EXPECT_EQ(SyncApiConnection::GetRestToken(), token);

    std::string wrong = token;
    // Changes the last character whatever it was: a final 'A' becomes 'B', anything else becomes
    // 'A'. A comparison that stopped early would accept this candidate.
    wrong[25] = wrong[25] == 'A' ? 'B' : 'A';
    std::string lower = token;
    // Only letters move, 'A' (65) to 'a' (97); the digits stay as they are.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // Besides the wrong last character these try one character too few, one too many, no text,
    // lower case, and the token rotated by one place, which has the right length and characters in
    // the wrong order.
    const struct {
        std::string candidate;
        bool valid;
    } cases[] = {
        {token, true},      {wrong, false},      {token.substr(0, 25), false},
        {token + "A", false}, {"", false},       {lower, false},
        {token.substr(1) + token[0], false},
    };
    for (const auto& c : cases) EXPECT_EQ(SyncApiConnection::IsValidRestToken(c.candidate), c.valid) << c.candidate;
}

}  // namespace api_access_test
