// The console context: its token, forgetting a console, an established
// connection, and the saved "context" dictionary through real bencoding.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/AppSecrets.h"
#include "crypto/Hashes.h"
#include "fs/LineCapture.h"
#include "jqv/ManagedClientContext.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

// A known master key for the process while the test runs.
class ContextMasterKey {
public:
    ContextMasterKey() : key_(32) {
        for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(i * 7 + 1);
        ByteVector digest(Sha2::kDigestSize);
        Sha2().Update(key_.data(), key_.size()).Final(digest.data(), digest.size());
        installed_ = GetAppSecrets().InstallKey(key_, digest);
    }
    ~ContextMasterKey() { GetAppSecrets().InstallKey(ByteVector(), ByteVector()); }
    bool installed() const { return installed_; }

private:
    ByteVector key_;
    bool installed_ = false;
};

BencodedDict ContextThroughBytes(const ManagedClientContext& context) {
    BencodedDict saved;
    context.Save(saved);
    return BencodedDict(saved.SerializeToByteVector());
}

bool ContainsText(const ByteVector& bytes, const std::string& text) {
    const std::string all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return all.find(text) != std::string::npos;
}

TEST(ManagedClientContextTest, TokenIsMadeOnceAsBase32) {
    ManagedClientContext context;
    context.EnsureClientToken();
    const std::string token(context.clientToken.View());
    ASSERT_EQ(token.size(), 52u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    context.EnsureClientToken();
    EXPECT_EQ(context.clientToken.View(), token);
    EXPECT_NE(GenerateClientToken().View(), token);
}

TEST(ManagedClientContextTest, RoundTripKeepsTheTokenOnlyEncrypted) {
    ContextMasterKey key;
    ASSERT_TRUE(key.installed());
    ManagedClientContext context;
    context.addresses.serverAddress = ConfigAddress("console.example:8444");
    context.addresses.proxyAddress = ConfigAddress("proxy.example:3128");
    context.addresses.directAddress = ConfigAddress("10.1.1.1:8444");
    context.addresses.directVerified = true;
    context.EnsureClientToken();
    const std::string token(context.clientToken.View());
    context.serverFingerprint = std::make_shared<const ByteVector>(ByteVector(32, 0xAB));
    context.policyId = 42;
    context.policy.InsertInt64("id", 42);
    context.policy.InsertCString("name", "policy");
    context.lastServerAddr = SockAddr::Parse("[2001:db8::5]:8444");
    context.lastSeen = 1700000000;
    context.customPathCache[7] = CustomPathCacheEntry{"/data/seven", 70, 1700000001};
    context.customPathCache[3] = CustomPathCacheEntry{"/data/three", 0, 1700000002};

    BencodedDict saved;
    context.Save(saved);
    const ByteVector bytes = saved.SerializeToByteVector();
    EXPECT_FALSE(ContainsText(bytes, token));
    const std::string stored = saved.GetStringCopy("client_token");
    EXPECT_FALSE(stored.empty());
    EXPECT_NE(stored, token);
    EXPECT_EQ(saved.GetBytes("last_server_addr").size(), 18u);

    ManagedClientContext loaded;
    loaded.Load(BencodedDict(bytes));
    EXPECT_EQ(loaded.clientToken.View(), token);
    EXPECT_EQ(loaded.addresses.GetServerText(), "console.example:8444");
    EXPECT_EQ(loaded.addresses.proxyAddress.GetText(), "proxy.example:3128");
    EXPECT_EQ(loaded.addresses.directAddress.GetText(), "10.1.1.1:8444");
    EXPECT_TRUE(loaded.addresses.directVerified);
    ASSERT_NE(loaded.serverFingerprint, nullptr);
    EXPECT_EQ(*loaded.serverFingerprint, ByteVector(32, 0xAB));
    EXPECT_EQ(loaded.policyId, 42);
    EXPECT_EQ(loaded.policy.GetInt64("id", 0), 42);
    EXPECT_EQ(loaded.policy.GetString("name"), "policy");
    EXPECT_EQ(loaded.lastServerAddr, context.lastServerAddr);
    EXPECT_EQ(loaded.lastSeen, 1700000000u);
    ASSERT_EQ(loaded.customPathCache.size(), 2u);
    EXPECT_EQ(loaded.customPathCache[7].path, "/data/seven");
    EXPECT_EQ(loaded.customPathCache[7].transferId, 70);
    EXPECT_EQ(loaded.customPathCache[3].activeTime, 1700000002);

    // Saved again, the same bytes.
    BencodedDict again;
    loaded.Save(again);
    again.Set("client_token", *saved.Get("client_token"));  // a fresh IV each time
    EXPECT_EQ(again.SerializeToByteVector(), bytes);
}

// A context saved by an agent that kept the console's web UI password in
// its stored policy: loaded, the policy keeps its other settings, and saved
// again the password's text is gone.
TEST(ManagedClientContextTest, StoredPolicyLoadsWithoutTheWebUiPassword) {
    const std::string password = "old-file web UI password";
    ManagedClientContext old;
    old.policyId = 5;
    old.policy.InsertInt64("id", 5);
    BencodedDict& advanced = old.policy.InsertDict("advanced_settings");
    advanced.InsertCString("webui.password", password.c_str());
    advanced.InsertInt64("sync_max_time_diff", 600);
    BencodedDict saved;
    old.Save(saved);
    ASSERT_TRUE(ContainsText(saved.SerializeToByteVector(), password));

    ManagedClientContext loaded;
    loaded.Load(BencodedDict(saved.SerializeToByteVector()));
    const BencEntity* kept = loaded.policy.Get("advanced_settings");
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->GetType(), BENC_DICT);
    EXPECT_EQ(static_cast<const BencodedDict*>(kept)->Get("webui.password"), nullptr);
    EXPECT_EQ(static_cast<const BencodedDict*>(kept)->GetInt64("sync_max_time_diff", 0), 600);
    EXPECT_EQ(loaded.policy.GetInt64("id", 0), 5);
    EXPECT_FALSE(ContainsText(ContextThroughBytes(loaded).SerializeToByteVector(), password));
}

TEST(ManagedClientContextTest, EmptyContextWritesNoFingerprintNorPaths) {
    ManagedClientContext context;
    const BencodedDict saved = ContextThroughBytes(context);
    EXPECT_EQ(saved.Get("fingerprint"), nullptr);
    EXPECT_EQ(saved.Get("custom_paths"), nullptr);
    EXPECT_EQ(saved.GetInt64("policy_id", 0), -1);
    EXPECT_EQ(saved.GetBytes("last_server_addr").size(), 18u);

    BencodedDict withoutId = saved;
    withoutId.Erase("policy_id");
    ManagedClientContext loaded;
    loaded.Load(withoutId);
    EXPECT_EQ(loaded.serverFingerprint, nullptr);
    EXPECT_TRUE(loaded.customPathCache.empty());
    EXPECT_TRUE(loaded.clientToken.empty());
    // A saved policy id that is missing reads as 0, not -1.
    EXPECT_EQ(loaded.policyId, 0);
}

TEST(ManagedClientContextTest, SavedCustomPathsFirstJidWinsOthersSkipped) {
    BencodedDict saved;
    BencodedList& paths = saved.InsertList("custom_paths");
    BencodedDict& first = paths.AppendDict();
    first.InsertInt64("jid", 5);
    first.InsertCString("path", "/first");
    first.InsertInt64("tid", 1);
    paths.AppendInt(9);  // not a dictionary
    BencodedDict& second = paths.AppendDict();
    second.InsertInt64("jid", 5);
    second.InsertCString("path", "/second");
    BencodedDict& other = paths.AppendDict();
    other.InsertInt64("jid", 6);
    other.InsertCString("path", "/other");
    saved.InsertCString("fingerprint", "");
    saved.InsertCString("last_server_addr", "short");

    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    log.Clear();
    ManagedClientContext loaded;
    loaded.Load(saved);
    ASSERT_EQ(loaded.customPathCache.size(), 2u);
    EXPECT_EQ(loaded.customPathCache[5].path, "/first");
    EXPECT_EQ(loaded.customPathCache[5].transferId, 1);
    EXPECT_EQ(loaded.customPathCache[6].path, "/other");
    EXPECT_EQ(loaded.serverFingerprint, nullptr);
    EXPECT_EQ(loaded.lastServerAddr, SockAddr());
    bool reported = false;
    for (const std::string& line : log.Lines()) reported = reported || line.find("assert failed") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST(ManagedClientContextTest, ForgettingTheConsoleKeepsAddressesAndSeen) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    log.Clear();
    ManagedClientContext context;
    context.addresses.serverAddress = ConfigAddress("console.example:8444");
    context.addresses.directAddress = ConfigAddress("10.1.1.1:8444");
    context.EnsureClientToken();
    context.serverFingerprint = std::make_shared<const ByteVector>(ByteVector(32, 1));
    context.eventsServerUrl = "https://events.example";
    context.policyId = 9;
    context.policy.InsertInt64("id", 9);
    context.tagMacros.emplace_back("TAG_A", "a");
    context.lastStatus.InsertInt64("x", 1);
    context.lastServerAddr = SockAddr::Parse("10.1.1.1:8444");
    context.customPathCache[1] = CustomPathCacheEntry{"/p", 2, 3};
    context.lastSeen = 77;
    context.lastCustomPathSweep = 88;

    context.ResetServerIdentity();
    EXPECT_TRUE(context.clientToken.empty());
    EXPECT_EQ(context.serverFingerprint, nullptr);
    EXPECT_TRUE(context.eventsServerUrl.empty());
    EXPECT_EQ(context.policyId, -1);
    EXPECT_EQ(context.policy.Get("id"), nullptr);
    EXPECT_TRUE(context.tagMacros.empty());
    EXPECT_EQ(context.lastStatus.Get("x"), nullptr);
    EXPECT_EQ(context.lastServerAddr, SockAddr());
    EXPECT_TRUE(context.customPathCache.empty());
    EXPECT_EQ(context.addresses.GetServerText(), "console.example:8444");
    EXPECT_EQ(context.addresses.directAddress.GetText(), "10.1.1.1:8444");
    EXPECT_EQ(context.lastSeen, 77u);
    EXPECT_EQ(context.lastCustomPathSweep, 88);
    size_t changed = 0;
    for (const std::string& line : log.Lines()) changed += line.find("]: Server was changed") != std::string::npos;
    EXPECT_EQ(changed, 1u);

    // One server text replaces every address, as it is given.
    context.addresses.directVerified = true;
    context.SetServerAddress("other.example");
    EXPECT_EQ(context.addresses.GetServerText(), "other.example");
    EXPECT_FALSE(ServerAddresses::IsSet(context.addresses.directAddress));
    EXPECT_FALSE(context.addresses.directVerified);
}

TEST(ManagedClientContextTest, EstablishedConnectionFillsTheAddressOfItsTransport) {
    const struct {
        TRANSPORT transport;
        bool direct;
    } cases[] = {{PROXY, false}, {PROXY_UTP3, false}, {TCP, true}, {INPROC, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(TransportName(c.transport));
        ManagedClientContext context;
        context.addresses.serverAddress = ConfigAddress("console.example:8444");
        context.lastStatus.InsertInt64("x", 1);
        context.lastResources.InsertInt64("y", 1);
        const SockAddr remote = SockAddr::Parse("127.0.0.1:8444");
        context.OnConnectionEstablished(remote, c.transport);
        EXPECT_EQ(context.lastServerAddr, remote);
        EXPECT_EQ(context.lastStatus.Get("x"), nullptr);
        EXPECT_EQ(context.lastResources.Get("y"), nullptr);
        EXPECT_EQ(context.addresses.directVerified, c.direct);
        EXPECT_EQ(context.addresses.directAddress.GetText(), c.direct ? "console.example:8444" : "");
        EXPECT_EQ(context.addresses.proxyAddress.GetText(), c.direct ? "" : "console.example:8444");
        // A set address is not replaced.
        context.addresses.serverAddress = ConfigAddress("moved.example:8444");
        context.OnConnectionEstablished(remote, c.transport);
        EXPECT_EQ(c.direct ? context.addresses.directAddress.GetText() : context.addresses.proxyAddress.GetText(),
                  "console.example:8444");
    }
}

TEST(ManagedClientContextTest, RemoveCustomPathErasesTheFirstOfTheTransfer) {
    ManagedClientContext context;
    context.customPathCache[1] = CustomPathCacheEntry{"/a", 5, 0};
    context.customPathCache[2] = CustomPathCacheEntry{"/b", 5, 0};
    context.customPathCache[3] = CustomPathCacheEntry{"/c", 6, 0};
    context.RemoveCustomPath(5);
    EXPECT_EQ(context.customPathCache.count(1), 0u);
    EXPECT_EQ(context.customPathCache.count(2), 1u);
    context.RemoveCustomPath(9);
    EXPECT_EQ(context.customPathCache.size(), 2u);
}

}  // namespace
