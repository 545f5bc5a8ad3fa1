// The listing of a folder in a bucket against the S3 test server (s3rver
// behind the verifying front): which keys become files, folders and links,
// the details fetched with HEADs and GETs, the pages asked for, the keys a
// folder cannot hold, thousands of keys across pages with a failure in
// between, and the switch of an endpoint to version 2 of the listing.
//
// The connections run over the agent's HTTP client; their pauses pass on a
// test clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/requests/S3ListRequests.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "fs/LineCapture.h"
#include "net/http/HttpClientTestSupport.h"
#include "net/http/HttpConnectionPool.h"
#include "support/CloudObjects.h"
#include "support/CloudServer.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace s3_directory_enum_test {

using testsupport::CloudFault;
using testsupport::CloudObject;
using testsupport::CloudServer;

// Records the connections' pauses instead of waiting them out.
class RecordingClock final : public CloudClock {
public:
    void Pause(std::chrono::milliseconds pause) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pauses_.push_back(static_cast<int>(pause.count()));
    }
    int64_t TimerDelayMs(int64_t) override { return 0; }

private:
    std::mutex mutex_;
    std::vector<int> pauses_;
};

// What a walk through a listing met: "F key", "D key", "L key" per entry,
// in order, and the error that ended it.
struct Walk {
    std::vector<std::string> entries;
    std::vector<S3DirectoryEntry> details;
    ErrorInfo error;
    uint64_t skipped = 0;
};

class S3DirectoryEnumTest : public testsupport::CloudServerTest<> {
protected:
    using Base = testsupport::CloudServerTest<>;

    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        link = new HttpClientTestLink;
        link->settings = settings;
        previousNoIpv6 = g_coreSettings.net_disable_incoming_ipv6;
        g_coreSettings.net_disable_incoming_ipv6 = 1;
        Net::SetCoreLink(link);
        InterfaceBindings::Init("", "");
        Net::Start(settings);
        auto context = std::make_shared<HttpPoolContext>();
        context->settings = settings;
        pool = new HttpConnectionPool(context);
    }
    static void TearDownTestSuite() {
        delete pool;
        pool = nullptr;
        Net::Stop();
        InterfaceBindings::Reset();
        Net::SetCoreLink(nullptr);
        delete link;
        link = nullptr;
        settings.reset();
        g_coreSettings.net_disable_incoming_ipv6 = previousNoIpv6;
        Base::TearDownTestSuite();
    }
    void SetUp() override {
        Base::SetUp();
        CoreWallNow.store(Timestamp::Now().seconds);
        CloudStorage::Instance().Load(BencodedDict());
        CloudStorage::Instance().Store<S3Credentials>().Set(Credentials(), true);
        mark = server->LogLines().size();
    }
    void TearDown() override {
        for (const std::string& line : server->LogLinesSince(mark))
            EXPECT_EQ(line.find(" 403"), std::string::npos) << line;
        CloudStorage::Instance().Load(BencodedDict());
        Base::TearDown();
    }

    S3Credentials Credentials() const { return testsupport::CloudServerCredentials(*server, bucket); }
    CloudTransport Transport() { return CloudTransport{pool, &clock}; }
    bool Put(const std::vector<CloudObject>& objects) {
        return testsupport::PutCloudObjects(Credentials(), objects, Transport());
    }
    std::string PathOf(const std::string& folder) const {
        return "cloud://s3/us-east-1/" + bucket + (folder.empty() ? "" : "/" + folder);
    }

    Walk List(const std::string& folder, uint32_t flags) {
        S3DirectoryEnumImpl listing(PathOf(folder), flags, Transport());
        Walk walk;
        while (listing.IsValid()) {
            if (listing.GetError().HasError()) {
                walk.error = listing.GetError();
                break;
            }
            const S3DirectoryEntry& entry = *S3DirectoryEnumImpl::RecordOf(listing.GetEntry());
            EXPECT_EQ(&entry, &listing.GetS3Entry());
            const char* type = listing.GetEntryType() == FT_DIRECTORY ? "D "
                               : listing.GetEntryType() == FT_SYMLINK ? "L "
                                                                      : "F ";
            walk.entries.push_back(type + entry.key);
            walk.details.push_back(entry);
            const std::string name = listing.GetName();
            EXPECT_EQ(name, entry.key.substr(entry.key.rfind('/') + 1)) << entry.key;
            listing.Next(false);
        }
        walk.skipped = listing.GetSkippedKeys();
        return walk;
    }
    // The listing requests sent since the last call.
    std::vector<std::string> ListRequests() {
        std::vector<std::string> found;
        const std::vector<std::string> lines = server->LogLinesSince(mark);
        for (const std::string& line : lines)
            if (line.rfind("GET /" + bucket + "/?", 0) == 0) found.push_back(line);
        mark += lines.size();
        return found;
    }

    static inline std::shared_ptr<TransferSettings> settings;
    static inline HttpClientTestLink* link = nullptr;
    static inline HttpConnectionPool* pool = nullptr;
    static inline uint8_t previousNoIpv6 = 0;
    static inline RecordingClock clock;
    size_t mark = 0;
};

const S3Metadata kLinkMode = {{"mode", "41453"}};
const S3Metadata kFileMode = {{"mode", "33188"}};

TEST_F(S3DirectoryEnumTest, KeysBecomeFilesFoldersAndTheirDetails) {
    ASSERT_TRUE(Put({{"docs/", "", {}},
                     {"docs/a.txt", "aaa", kFileMode},
                     {"docs/sub/", "", {{"mode", "16877"}}},
                     {"docs/sub/b.txt", "bb", {}},
                     {"docs/plain/c.txt", "c", {}},
                     {"top.txt", "t", {}}}));
    ListRequests();
    const struct {
        const char* folder;
        uint32_t flags;
        std::vector<std::string> entries;
        // What each request asked for beside the prefix.
        const char* query;
    } cases[] = {
        // The folder's own marker is no entry; a prefix-only folder is one.
        {"docs", 0, {"F docs/a.txt", "D docs/plain", "D docs/sub"}, "delimiter=%2F&prefix=docs%2F"},
        {"docs", kS3ListRecursive, {"F docs/a.txt", "F docs/plain/c.txt", "D docs/sub", "F docs/sub/b.txt"},
         "prefix=docs%2F"},
        {"", 0, {"F top.txt", "D docs"}, "delimiter=%2F&prefix="},
        {"docs", kS3ListFolderDetails, {"F docs/a.txt", "D docs/plain", "D docs/sub"}, "delimiter=%2F&prefix=docs%2F"},
        {"docs", kS3ListFileDetails, {"F docs/a.txt", "D docs/plain", "D docs/sub"},
         "delimiter=%2F&max-keys=16&prefix=docs%2F"},
        // One key per page, 0x8 before 0x2.
        {"docs", kS3ListFirstOnly | kS3ListFileDetails, {"F docs/a.txt", "D docs/plain", "D docs/sub"},
         "max-keys=1"},
        {"nothing", 0, {}, "delimiter=%2F&prefix=nothing%2F"},
    };
    for (const auto& c : cases) {
        const Walk walk = List(c.folder, c.flags);
        EXPECT_FALSE(walk.error.HasError()) << c.folder << " " << c.flags << ": " << walk.error.ToString();
        EXPECT_EQ(walk.entries, c.entries) << c.folder << " " << c.flags;
        const std::vector<std::string> sent = ListRequests();
        ASSERT_FALSE(sent.empty());
        for (const std::string& line : sent) EXPECT_NE(line.find(c.query), std::string::npos) << line;
        if ((c.flags & kS3ListFirstOnly) != 0) {
            // s3rver counts the objects of a page alone, not its prefixes.
            EXPECT_GE(sent.size(), 2u) << c.flags;
        } else {
            EXPECT_EQ(sent.size(), 1u) << c.flags;
        }
        for (const S3DirectoryEntry& entry : walk.details) {
            const bool folder = entry.etag.empty();
            if ((c.flags & (kS3ListFolderDetails | kS3ListFileDetails)) == 0) {
                EXPECT_EQ(entry.metadata, nullptr) << entry.key;
                EXPECT_FALSE(entry.folderMarker.has_value()) << entry.key;
                continue;
            }
            if (folder) {
                // HEAD of the marker: 404 for a prefix alone.
                ASSERT_TRUE(entry.folderMarker.has_value()) << entry.key;
                EXPECT_EQ(*entry.folderMarker, entry.key == "docs/sub") << entry.key;
                if (entry.key == "docs/sub") {
                    ASSERT_NE(entry.metadata, nullptr);
                    EXPECT_EQ(*entry.metadata, (std::vector<std::pair<std::string, std::string>>{{"mode", "16877"}}));
                }
            } else {
                EXPECT_EQ(entry.metadata != nullptr, (c.flags & kS3ListFileDetails) != 0) << entry.key;
                EXPECT_EQ(entry.size, 3u);
                EXPECT_GT(entry.modificationTime, 0);
                EXPECT_FALSE(entry.etag.empty());
            }
        }
    }

    // A folder lookup asks for one key at any depth.
    S3DirectoryEnumImpl lookup(PathOf("docs/plain"), kS3ListRecursive | kS3ListFirstOnly, Transport());
    EXPECT_TRUE(lookup.IsValid());
    EXPECT_FALSE(lookup.GetError().HasError());
    const std::vector<std::string> sent = ListRequests();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent[0].find("?max-keys=1&prefix=docs%2Fplain%2F "), std::string::npos) << sent[0];
}

TEST_F(S3DirectoryEnumTest, DetailRepliesDecideWhatIsListed) {
    ASSERT_TRUE(Put({{"docs/a.txt", "aaa", {}}, {"docs/b.txt", "bbb", {}}, {"docs/sub/c", "c", {}}}));
    // A file deleted between the listing and its HEAD is passed over.
    CloudFault gone;
    gone.method = "HEAD";
    gone.match = "/docs/a.txt";
    gone.status = 404;
    gone.code = "NoSuchKey";
    ASSERT_TRUE(server->AddFault(gone));
    Walk walk = List("docs", kS3ListFileDetails);
    EXPECT_FALSE(walk.error.HasError()) << walk.error.ToString();
    EXPECT_EQ(walk.entries, (std::vector<std::string>{"F docs/b.txt", "D docs/sub"}));

    // Another refusal fails the listing with the reply's error.
    CloudFault refused;
    refused.method = "HEAD";
    refused.match = "/docs/sub/";
    refused.status = 403;
    refused.code = "AccessDenied";
    ASSERT_TRUE(server->AddFault(refused));
    S3DirectoryEnumImpl listing(PathOf("docs"), kS3ListFolderDetails, Transport());
    EXPECT_TRUE(listing.IsValid());
    EXPECT_EQ(listing.GetError().http_status, 403);
    EXPECT_EQ(listing.GetError().system_error, EACCES);
    EXPECT_FALSE(listing.GetEntry());
    // The error stays at the position: a consumer never takes the listing
    // for complete.
    EXPECT_TRUE(listing.Next(false));
    EXPECT_EQ(listing.GetError().http_status, 403);
    EXPECT_TRUE(SyncDirectoryEnum::Create(std::make_shared<S3DirectoryEnumImpl>(PathOf("docs"), 0, Transport())));
    mark = server->LogLines().size();
}

TEST_F(S3DirectoryEnumTest, LinksUpTo1024BytesAreReadLongerOnesAreBrokenLinks) {
    const std::string target1024(1024, 'a');
    const std::string target1025(1025, 'b');
    ASSERT_TRUE(Put({{"l/short", "../x/target", kLinkMode},
                     {"l/at1024", target1024, kLinkMode},
                     {"l/at1025", target1025, kLinkMode},
                     {"l/gone", "somewhere", kLinkMode},
                     {"l/file", target1025, kFileMode}}));
    // The link removed between its HEAD and its GET.
    CloudFault gone;
    gone.method = "GET";
    gone.match = "/l/gone";
    gone.status = 404;
    gone.code = "NoSuchKey";
    ASSERT_TRUE(server->AddFault(gone));
    const Walk walk = List("l", kS3ListFileDetails);
    ASSERT_FALSE(walk.error.HasError()) << walk.error.ToString();
    EXPECT_EQ(walk.entries, (std::vector<std::string>{"L l/at1024", "L l/at1025", "F l/file", "L l/short"}));
    ASSERT_EQ(walk.details.size(), 4u);
    EXPECT_EQ(walk.details[0].linkTarget, target1024);
    EXPECT_FALSE(walk.details[0].linkTooLong);
    // Not read, never a file: its information carries SE_FS_INVALID_SYMLINK.
    EXPECT_FALSE(walk.details[1].linkTarget.has_value());
    EXPECT_TRUE(walk.details[1].linkTooLong);
    ASSERT_NE(walk.details[1].metadata, nullptr);
    EXPECT_FALSE(walk.details[2].linkTarget.has_value());
    EXPECT_EQ(walk.details[3].linkTarget, "../x/target");
    // The GETs asked for the short links alone.
    std::set<std::string> reads;
    for (const std::string& line : server->LogLinesSince(mark))
        if (line.rfind("GET /" + bucket + "/l/", 0) == 0) reads.insert(line.substr(0, line.rfind(' ')));
    EXPECT_EQ(reads, (std::set<std::string>{"GET /" + bucket + "/l/at1024", "GET /" + bucket + "/l/gone",
                                            "GET /" + bucket + "/l/short"}));

    // Without details a link is not known as one.
    EXPECT_EQ(List("l", 0).entries,
              (std::vector<std::string>{"F l/at1024", "F l/at1025", "F l/file", "F l/gone", "F l/short"}));
}

TEST_F(S3DirectoryEnumTest, PagesWithNothingToListArePassedOver) {
    ASSERT_TRUE(Put({{"e/", "", {}}, {"e/only/", "", {}}, {"m/", "", {}}, {"m/x", "x", {}}}));
    ListRequests();
    // A folder holding its marker alone is empty, without an error.
    const Walk empty = List("e/only", kS3ListFirstOnly);
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_FALSE(empty.error.HasError());
    EXPECT_FALSE(SyncDirectoryEnum::Create(
        std::make_shared<S3DirectoryEnumImpl>(PathOf("e/only"), kS3ListFirstOnly, Transport())));
    // The marker's page is passed over to the key after it.
    ListRequests();
    const Walk one = List("m", kS3ListFirstOnly | kS3ListRecursive);
    EXPECT_EQ(one.entries, (std::vector<std::string>{"F m/x"}));
    EXPECT_FALSE(one.error.HasError()) << one.error.ToString();
    const std::vector<std::string> sent = ListRequests();
    ASSERT_GE(sent.size(), 2u);
    for (const std::string& line : sent) EXPECT_NE(line.find("max-keys=1"), std::string::npos) << line;
}

TEST_F(S3DirectoryEnumTest, KeysTheFolderCannotHoldAreLeftOutAndCounted) {
    // What s3rver can hold: a marker key with content.
    ASSERT_TRUE(Put({{"bad/ok.txt", "ok", {}}, {"bad/x/", "content", {}}}));
    LineCapture log;
    Walk walk = List("bad", kS3ListRecursive);
    EXPECT_FALSE(walk.error.HasError()) << walk.error.ToString();
    EXPECT_EQ(walk.entries, (std::vector<std::string>{"F bad/ok.txt"}));
    EXPECT_EQ(walk.skipped, 1u);
    EXPECT_EQ(log.Matching("S3_ENUM[bad/]: key \"bad/x/\" left out, a folder marker with content").size(), 1u);

    // What another service might list: a page written for the test.
    auto contents = [](const std::string& key, int size) {
        return "<Contents><Key>" + key + "</Key><LastModified>2024-03-01T10:20:30.000Z</LastModified>"
               "<ETag>&quot;e1&quot;</ETag><Size>" + std::to_string(size) + "</Size></Contents>";
    };
    const std::string page = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><IsTruncated>false"
                             "</IsTruncated>" +
                             contents("bad/", 0) + contents("bad/ok.txt", 2) + contents("bad//x", 1) +
                             contents("bad/./y", 1) + contents("bad/../../etc/passwd", 9) +
                             contents("bad/..", 1) + contents("bad/a&#0;b", 1) + contents("bad/m/", 5) +
                             contents("bad/deep/z", 1) + contents("elsewhere/k", 1) +
                             "<CommonPrefixes><Prefix>bad//</Prefix></CommonPrefixes>"
                             "<CommonPrefixes><Prefix>bad/../</Prefix></CommonPrefixes>"
                             "<CommonPrefixes><Prefix>bad/fine/</Prefix></CommonPrefixes></ListBucketResult>";
    const struct {
        uint32_t flags;
        std::vector<std::string> entries;
        uint64_t skipped;
    } cases[] = {
        {0, {"F bad/ok.txt", "D bad/fine"}, 10},
        // A recursive listing holds keys at any depth.
        {kS3ListRecursive, {"F bad/ok.txt", "F bad/deep/z", "D bad/fine"}, 9},
    };
    for (const auto& c : cases) {
        CloudFault reply;
        reply.kind = CloudFault::Kind::Reply;
        reply.method = "GET";
        reply.match = "prefix=bad%2F";
        reply.status = 200;
        reply.body = page;
        ASSERT_TRUE(server->AddFault(reply));
        log.Clear();
        walk = List("bad", c.flags);
        EXPECT_FALSE(walk.error.HasError()) << walk.error.ToString();
        EXPECT_EQ(walk.entries, c.entries) << c.flags;
        EXPECT_EQ(walk.skipped, c.skipped) << c.flags;
        // One line per key left out.
        EXPECT_EQ(log.Matching("S3_ENUM[bad/]: key ").size(), c.skipped) << c.flags;
        EXPECT_TRUE(log.Contains("key \"bad/a\\x00b\" left out, a NUL byte")) << c.flags;
        EXPECT_TRUE(log.Contains("key \"bad/../../etc/passwd\" left out, a name \".\" or \"..\"")) << c.flags;
        EXPECT_TRUE(log.Contains("key \"elsewhere/k\" left out, not under the folder")) << c.flags;
    }
}

TEST_F(S3DirectoryEnumTest, ThousandsOfKeysAreListedOnceEachAcrossPages) {
    std::vector<std::string> keys;
    for (int i = 0; i < 2500; ++i) keys.push_back("sync/many/k" + std::to_string(10000 + i));
    ASSERT_TRUE(testsupport::PutCloudObjects(Credentials(), keys, Transport()));
    std::vector<std::string> expected;
    for (const std::string& key : keys) expected.push_back("F " + key);
    ListRequests();

    const Walk walk = List("sync/many", 0);
    EXPECT_FALSE(walk.error.HasError()) << walk.error.ToString();
    EXPECT_EQ(walk.entries, expected);
    EXPECT_EQ(ListRequests().size(), 3u);

    // The server fails the second page once: its retry asks from the same
    // marker, and nothing comes twice.
    CloudFault unavailable;
    unavailable.method = "GET";
    unavailable.match = "prefix=sync%2Fmany%2F";
    unavailable.skip = 1;
    ASSERT_TRUE(server->AddFault(unavailable));
    const Walk retried = List("sync/many", 0);
    EXPECT_FALSE(retried.error.HasError()) << retried.error.ToString();
    EXPECT_EQ(retried.entries, expected);
    const std::vector<std::string> sent = ListRequests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[1].find(" 503"), std::string::npos) << sent[1];
    EXPECT_EQ(sent[2].substr(0, sent[2].rfind(' ')), sent[1].substr(0, sent[1].rfind(' ')));
}

// An endpoint of its own: the switch is for the whole process.
TEST_F(S3DirectoryEnumTest, AnEndpointSwitchesToVersion2OnceAndNothingIsListedTwice) {
    CloudServer own;
    ASSERT_TRUE(own.Running()) << own.Failure();
    const std::string ownBucket = own.NewBucket("switch");
    ASSERT_FALSE(ownBucket.empty()) << own.Failure();
    const S3Credentials credentials = testsupport::CloudServerCredentials(own, ownBucket);
    CloudStorage::Instance().Store<S3Credentials>().Set(credentials, true);
    ASSERT_TRUE(testsupport::PutCloudObjects(credentials, std::vector<std::string>{"d/a", "d/b", "d/c", "d/sub/e"},
                                             Transport()));
    ASSERT_FALSE(S3ListObjectsRequest::UsesVersion2(own.Endpoint()));
    const std::string path = "cloud://s3/us-east-1/" + ownBucket + "/d";
    LineCapture log;
    const size_t start = own.LogLines().size();

    // One key per page with the delimiter: version-1 pages come with
    // their marker. The first entry is taken...
    S3DirectoryEnumImpl paged(path, kS3ListFirstOnly, Transport());
    ASSERT_FALSE(paged.GetError().HasError()) << paged.GetError().ToString();
    std::vector<std::string> taken = {paged.GetS3Entry().key};

    // ...then a recursive listing meets a truncated page without a marker.
    S3DirectoryEnumImpl flat(path, kS3ListFirstOnly | kS3ListRecursive, Transport());
    std::vector<std::string> flatKeys;
    for (; flat.IsValid() && !flat.GetError().HasError(); flat.Next(false)) flatKeys.push_back(flat.GetS3Entry().key);
    EXPECT_FALSE(flat.GetError().HasError()) << flat.GetError().ToString();
    EXPECT_EQ(flatKeys, (std::vector<std::string>{"d/a", "d/b", "d/c", "d/sub/e"}));
    EXPECT_TRUE(S3ListObjectsRequest::UsesVersion2(own.Endpoint()));

    // The first listing goes on in version 2: its version-1 marker is no
    // token, so it starts over without what it had given.
    while (paged.Next(false) && !paged.GetError().HasError()) taken.push_back(paged.GetS3Entry().key);
    EXPECT_FALSE(paged.GetError().HasError()) << paged.GetError().ToString();
    EXPECT_EQ(taken, (std::vector<std::string>{"d/a", "d/b", "d/c", "d/sub"}));

    EXPECT_EQ(log.Matching("Looks like endpoint " + own.Endpoint() +
                           " does not support list-objects-v1, switch to v2 by default for the endpoint.")
                  .size(),
              1u);
    EXPECT_EQ(log.Matching("Looks like endpoint").size(), 1u);
    size_t v1 = 0;
    for (const std::string& line : own.LogLinesSince(start)) {
        if (line.rfind("GET /" + ownBucket + "/?", 0) != 0) continue;
        if (line.find("list-type=2") == std::string::npos) ++v1;
        EXPECT_EQ(line.substr(line.size() - 4), " 200") << line;
    }
    // The first page of each listing before the switch.
    EXPECT_EQ(v1, 2u);
    CloudStorage::Instance().Store<S3Credentials>().Set(Credentials(), true);
}

}  // namespace s3_directory_enum_test
