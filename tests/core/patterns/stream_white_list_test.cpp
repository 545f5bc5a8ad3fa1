/*
 * Checks the white list that decides which alternate streams are synchronised: here a match means
 * the stream is let through. SetUp is given a storage and a folder, and the tests cover its three
 * cases: a local folder with a StreamsList file, cloud storage, and an empty path. The fixture
 * supplies a real temporary folder, so writing the defaults and reading edits back go through the
 * disk. The last tests look at the feeds themselves, through the registry and the saved state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/patterns/StreamWhiteList.h"
#include "fs/FSBridge.h"
#include "support/TestFiles.h"
#include "util/bencode/bencstream.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The StreamsList file the agent writes when there is none, byte for byte.
const std::string kDefaultStreamsList =
    "\xEF\xBB\xBF"
    "# StreamsList is a UTF-8 encoded .txt file that helps you specify alternate streams,\n"
    "# xattrs and resource forks white list. It supports \"?\" and \"*\" wildcard symbols.\n"
    "#\n#\n#\n"
    "com.apple.metadata:_kMDItemUserTags\n"
    "com.apple.ResourceFork\n"
    "com.apple.metadata:kMDItemFinderComment\n";

// A storage that reports itself as cloud storage.
class StreamsCloudBridge : public FSBridgeImplFaulty {
public:
    bool IsCloud() const override { return true; }
};

class StreamWhiteListFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // The .sync folder is made first, because the tests expect the list file to appear inside
        // it.
        ASSERT_EQ(::mkdir((dir_.path() + "/.sync").c_str(), 0755), 0);
    }
    std::string ListPath() const { return dir_.path() + "/.sync/StreamsList"; }

    TempDir dir_{"streams_list"};
    FSBridge local_ = CreateFSBridgeForType(StorageType::Posix);
};

TEST_F(StreamWhiteListFileTest, MissingFileIsWrittenWithTheDefaults) {
    ASSERT_EQ(kDefaultStreamsList.size(), 275u);
    StreamWhiteList list;
    list.SetUp(*local_, dir_.path() + "/.sync");
    EXPECT_EQ(ReadFile(ListPath()), kDefaultStreamsList);
    // Five of the file's eight lines begin with '#', which leaves three patterns. The first of
    // them follows the byte order mark, so the mark must be skipped before the line is judged.
    EXPECT_EQ(list.GetPatternTexts().size(), 3u);
    const struct {
        const char* stream;
        bool synchronised;
    } rows[] = {{"com.apple.ResourceFork", true},
                {"com.apple.metadata:_kMDItemUserTags", true},
                {"com.apple.metadata:kMDItemFinderComment", true},
                {"com.apple.quarantine", false},
                {"user.other", false}};
    for (const auto& row : rows) EXPECT_EQ(list.IsMatched(row.stream), row.synchronised) << row.stream;
}

TEST_F(StreamWhiteListFileTest, AnEditedFileChangesMatchingAtTheNextRebuild) {
    StreamWhiteList list;
    list.SetUp(*local_, dir_.path() + "/.sync");
    ASSERT_FALSE(list.IsMatched("com.apple.quarantine"));
    ASSERT_TRUE(WriteFile(ListPath(), "# mine\ncom.apple.*\n"));
    // The new text "com.apple.*" takes effect through this call; it covers the quarantine stream,
    // which none of the three default names does.
    list.Rebuild(true);
    EXPECT_TRUE(list.IsMatched("com.apple.quarantine"));
    EXPECT_TRUE(list.IsMatched("com.apple.ResourceFork"));
    EXPECT_FALSE(list.IsMatched("user.other"));
    // An existing file is never replaced by the defaults.
    EXPECT_EQ(ReadFile(ListPath()), "# mine\ncom.apple.*\n");
}

TEST_F(StreamWhiteListFileTest, SavedStateHoldsNoFeed) {
    StreamWhiteList list;
    list.SetUp(*local_, dir_.path() + "/.sync");
    BencodeWriter writer;
    // SaveState writes just keys and values, so the caller supplies the enclosing dictionary's "d"
    // and "e".
    writer.WriteRaw("d");
    list.SaveState(writer);
    writer.WriteRaw("e");
    const ByteVector& bytes = writer.Bytes();
    // Built with a length because the 20 hash bytes are raw and may include zeros.
    const std::string saved(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string hash = list.CalcHash();
    ASSERT_EQ(hash.size(), 20u);
    // Reads as key "hash" with 20 raw bytes, then key "feeds" with "le", an empty list; the last
    // "e" closes the dictionary. A feed that became persistent would show up between "l" and "e".
    EXPECT_EQ(saved, "d4:hash20:" + hash + "5:feedslee");
}

TEST(StreamWhiteListTest, CloudFolderSynchronisesEveryStream) {
    // IsCloud alone sets this storage apart; the names below, which no default pattern covers,
    // pass because of it.
    const StreamsCloudBridge cloud;
    StreamWhiteList list;
    list.SetUp(cloud, "cloud:/s3/account/bucket");
    for (const char* stream : {"com.apple.quarantine", "user.x", "a", "*", "weird name"})
        EXPECT_TRUE(list.IsMatched(stream)) << stream;
}

TEST(StreamWhiteListTest, NoneFeedMatchesNoStreamAndNoPathGivesNoFeed) {
    StreamWhiteList none;
    // This feed carries the single pattern "!*", an exception for every name, so nothing can pass.
    none.AddFeed(PatternList::FeedRegistry::CreateOf<StreamWhiteList::CloudFilterNoneFeed>());
    StreamWhiteList pathless;
    // With an empty path the list stays without patterns, and an empty white list lets nothing
    // through. Falling back to the defaults would show at once, as com.apple.ResourceFork is one
    // of them.
    pathless.SetUp(*CreateFSBridgeForType(StorageType::Posix), "");
    for (const char* stream : {"com.apple.ResourceFork", "user.x", "a"}) {
        EXPECT_FALSE(none.IsMatched(stream)) << stream;
        EXPECT_FALSE(pathless.IsMatched(stream)) << stream;
    }
}

TEST(StreamWhiteListTest, FeedsAreRegisteredByName) {
    const struct {
        const char* name;
        std::vector<std::string> texts;
    } rows[] = {{"StreamWhileListDefaultsFeed",
                 {"com.apple.metadata:_kMDItemUserTags", "com.apple.ResourceFork",
                  "com.apple.metadata:kMDItemFinderComment"}},
                {"AllStreamsFeed", {"*"}},
                {"StreamsCloudFilterNoneFeed", {"!*"}},
                {"StreamWhiteListFileFeed", {}}};
    // CreateByName finds a feed by its exact string, and GetName must give the same string back.
    // The file feed starts without texts because it has not been given a file. None is persistent,
    // which is why the saved state above has an empty feed list.
    for (const auto& row : rows) {
        auto feed = PatternList::FeedRegistry::Get().CreateByName(row.name);
        ASSERT_TRUE(feed) << row.name;
        EXPECT_STREQ(feed->GetName(), row.name);
        EXPECT_FALSE(feed->IsPersistent()) << row.name;
        EXPECT_EQ(feed->patterns, row.texts) << row.name;
    }
}

}  // namespace
