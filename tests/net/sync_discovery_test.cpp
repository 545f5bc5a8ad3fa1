/*
 * Checks that a key can be looked up by PSK identity and by share ID for as long as a
 * SyncDiscovery built on it exists, and no longer. The single test makes an identity, queries it
 * inside a scope holding two discoveries, then repeats the queries after both are gone.
 */
#include "net/SyncDiscovery.h"

#include <gtest/gtest.h>

#include <memory>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "support/TestFolderKey.h"

namespace {

TEST(SyncDiscoveryLookups, PskIdentityFindsTheShareOnlyWhileItIsRegistered) {
    std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(21, testsupport::CountingPeer(5));
    std::shared_ptr<FolderKey> other = testsupport::TestFolderKey(77, testsupport::CountingPeer(6));
    ASSERT_NE(key, nullptr);
    ASSERT_NE(other, nullptr);
    const ByteVector shareId = key->secret->GetShareID();
    size_t length = 0;
    uint8_t* identity = SyncDiscovery::MakePskIdentity(shareId, &length);
    ASSERT_NE(identity, nullptr);
    ASSERT_EQ(length, 40u);
    bool bad = true;
    {
        SyncDiscovery first(other);
        SyncDiscovery second(key);
        // Twice: the second answer comes from the cache.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(SyncDiscovery::FindKeyByPskIdentity(identity, length, &bad), key);
            EXPECT_FALSE(bad);
        }
        EXPECT_EQ(SyncDiscovery::FindKeyByShareId(shareId), key);
        // A changed digest or salt matches nothing.
        for (size_t at : {size_t{0}, size_t{39}}) {
            identity[at] ^= 1;
            EXPECT_EQ(SyncDiscovery::FindKeyByPskIdentity(identity, length, &bad), nullptr);
            EXPECT_FALSE(bad);
            identity[at] ^= 1;
        }
        // One byte short: reported as bad, whereas the altered identities of full length above
        // were merely unknown.
        EXPECT_EQ(SyncDiscovery::FindKeyByPskIdentity(identity, 39, &bad), nullptr);
        EXPECT_TRUE(bad);
    }
    // Gone with the discovery; the cache keeps no key alive.
    std::weak_ptr<FolderKey> watch = key;
    EXPECT_EQ(SyncDiscovery::FindKeyByPskIdentity(identity, length, &bad), nullptr);
    EXPECT_EQ(SyncDiscovery::FindKeyByShareId(shareId), nullptr);
    // Drops the test's own reference, which is the last one if neither the discovery nor the cache
    // kept another.
    key.reset();
    EXPECT_TRUE(watch.expired());
    SyncDiscovery::FreePskIdentity(identity);
}

}  // namespace
