// The Azure Blob requests against the emulator, which checks every Shared
// Key signature itself: containers, whole blobs with metadata read back,
// ranges, block uploads with ids that need escaping, copies, conditional
// metadata, listings in pages, and the errors a caller acts on (a wrong
// key, a missing blob or container).

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "cloud/AzServerTest.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "cloud/azure/requests/AzListRequests.h"
#include "fs/LineCapture.h"

namespace az_server_test {

using testsupport::AzServerTest;
using testsupport::AzuriteServer;

// The length is passed along with the pointer, so a zero byte inside the text is kept and does not
// end it.
ByteVector Bytes(const std::string& text) { return ByteVector(text.data(), text.size()); }
std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Adds a write and a read-back to the server fixture, so a test can set up its blobs in one line
// and check contents as plain text.
class AzRequestsServerTest : public AzServerTest {
protected:
    // An ASSERT in a helper returns from the helper alone: when the upload is refused, the calling
    // test still runs on and its later checks fail in turn.
    void Put(const std::string& path, const std::string& data, const CloudMetaMap& metadata = {}) {
        const auto put = Send(std::make_shared<AzPutBlobRequest>(path, Bytes(data), metadata));
        ASSERT_FALSE(put->response.IsError()) << path << ": " << put->response.error.ToString();
    }
    // Offset 0 with length 0 reads the whole blob. A failure is recorded with EXPECT, since ASSERT
    // cannot be used in a function that returns a value; the caller then gets whatever data the
    // response holds.
    std::string Get(const std::string& path, uint64_t offset = 0, uint64_t length = 0) {
        const auto get = Send(std::make_shared<AzGetBlobRequest>(path, offset, length));
        EXPECT_FALSE(get->response.IsError()) << path << ": " << get->response.error.ToString();
        return Text(get->response.data);
    }
};

// The first request already finds the container, so it exists before the test body runs. That is
// why creating it here must be a conflict.
TEST_F(AzRequestsServerTest, TheContainerIsMadeOnceAndHasProperties) {
    const auto properties = Send(std::make_shared<AzGetContainerPropertiesRequest>());
    EXPECT_FALSE(properties->response.IsError()) << properties->response.error.ToString();
    EXPECT_FALSE(properties->response.etag.empty());
    // HTTP sends an ETag inside double quotes. The response has to hold the bare value.
    EXPECT_NE(properties->response.etag.front(), '"');
    EXPECT_GT(properties->response.lastModified, 0);
    // The emulator names its own version.
    EXPECT_FALSE(properties->response.version.empty());

    const auto again = Send(std::make_shared<AzCreateContainerRequest>());
    // The conflict is told in two ways: the HTTP status for general handling, and the service's
    // own code in providerError for a caller that must know which conflict it was. The clock saw
    // no pause, so a 409 is not tried again.
    EXPECT_EQ(again->response.error.http_status, 409);
    EXPECT_EQ(again->response.providerError, "ContainerAlreadyExists");
    EXPECT_TRUE(clock.Take().empty());
}

TEST_F(AzRequestsServerTest, AWholeBlobReadsBackWithItsMetadataAndRanges) {
    std::string data;
    // The letters repeat with period 26, so a shifted range shows up. Offset 100 starts at 'w'
    // (100 % 26 = 22); one byte too early would give 'v', one too late 'x'.
    for (int i = 0; i < 300; ++i) data += static_cast<char>('a' + i % 26);
    // The name holds a slash and a space on purpose. The space has to be escaped in the URL, and
    // the signature must still match what the emulator computes for it.
    Put("dir/a b.txt", data, {{"qvmhash", "h-1"}, {"mtime", "1700000000"}});

    const auto properties = Send(std::make_shared<AzGetBlobPropertiesRequest>("dir/a b.txt"));
    ASSERT_FALSE(properties->response.IsError()) << properties->response.error.ToString();
    EXPECT_EQ(properties->response.size, 300);
    // The header carries the MD5 as Base64 text of 24 characters; 16 shows that the response holds
    // the decoded digest.
    EXPECT_EQ(properties->response.contentMd5.size(), 16u);
    EXPECT_GT(properties->response.lastModified, 0);
    AzMetadataPairs metadata = properties->response.metadata;
    // The test does not rely on the order in which metadata headers come back. Sorting a copy puts
    // "mtime" before "qvmhash", as in the expected pairs.
    std::sort(metadata.begin(), metadata.end());
    EXPECT_EQ(metadata, (AzMetadataPairs{{"mtime", "1700000000"}, {"qvmhash", "h-1"}}));

    EXPECT_EQ(Get("dir/a b.txt"), data);
    // Bytes 100 to 149: the second number is a length, not an end position.
    EXPECT_EQ(Get("dir/a b.txt", 100, 50), data.substr(100, 50));
}

TEST_F(AzRequestsServerTest, AWrongKeyIsRefusedAtTheFirstRequest) {
    AzCredentials wrong = Credentials();
    // 86 characters and two of padding are well-formed Base64 for 64 bytes. The key can thus be
    // decoded and used for signing, and the refusal comes from the server, as the 403 below shows.
    wrong.key = Secrets::String(std::string(86, 'A') + "==");
    CloudConnection<AzGetBlobPropertiesRequest, AzCredentials> connection(wrong, Transport());
    const auto properties = connection.Request(std::make_shared<AzGetBlobPropertiesRequest>("any"));
    EXPECT_EQ(properties->response.error.system_error, EACCES);
    EXPECT_EQ(properties->response.error.http_status, 403);
    // A connection is typed by its request, so the same wrong credentials go through three
    // connections: blob properties, container properties and a listing.
    CloudConnection<AzGetContainerPropertiesRequest, AzCredentials> other(wrong, Transport());
    const auto container = other.Request(std::make_shared<AzGetContainerPropertiesRequest>());
    EXPECT_EQ(container->response.error.system_error, EACCES);
    CloudConnection<AzListBlobsRequest, AzCredentials> listing(wrong, Transport());
    const auto blobs = listing.Request(std::make_shared<AzListBlobsRequest>("", 1, "", "", 0));
    EXPECT_EQ(blobs->response.error.system_error, EACCES);
    EXPECT_EQ(blobs->response.providerError, "AuthorizationFailure");
    // Not repeated: no pause was taken.
    EXPECT_TRUE(clock.Take().empty());
}

// Both kinds of absence must reach the caller as ENOENT, and without a retry. A missing container
// is told apart from a missing blob just by providerError.
TEST_F(AzRequestsServerTest, AMissingBlobOrContainerIsNoSuchFile) {
    const auto properties = Send(std::make_shared<AzGetBlobPropertiesRequest>("missing"));
    EXPECT_EQ(properties->response.error.system_error, ENOENT);
    EXPECT_TRUE(properties->response.metadata.empty());
    // -1 means that no time is known. The conditional metadata request takes the same value as "no
    // condition".
    EXPECT_EQ(properties->response.lastModified, -1);
    const auto get = Send(std::make_shared<AzGetBlobRequest>("missing", 0, 0));
    EXPECT_EQ(get->response.error.system_error, ENOENT);

    AzCredentials other = Credentials();
    // Derived from this test's own container name, with the key left as it is, so the request is
    // signed correctly and fails for the container alone.
    other.container = container + "-none";
    CloudConnection<AzListBlobsRequest, AzCredentials> connection(other, Transport());
    const auto listing = connection.Request(std::make_shared<AzListBlobsRequest>("", -1, "/", "", 0));
    EXPECT_EQ(listing->response.error.system_error, ENOENT);
    EXPECT_EQ(listing->response.providerError, "ContainerNotFound");
    EXPECT_TRUE(listing->response.items.empty());
    EXPECT_TRUE(clock.Take().empty());
}

// Ids whose Base64 text holds "+", "/" and "=" (0xFB 0xFF, 0xFF 0xFE):
// the emulator checks the signature over the decoded id.
TEST_F(AzRequestsServerTest, BlocksAreCommittedInListOrder) {
    // Ids are raw bytes here and Base64 text in the request. The first becomes "++//AQ==", the
    // second "///+Ag==". Both are four bytes long, because Azure wants the ids of one blob to have
    // equal length.
    const ByteVector first({0xFB, 0xEF, 0xFF, 0x01});
    const ByteVector second({0xFF, 0xFF, 0xFE, 0x02});
    // The second block goes up first, so the upload order is the reverse of the commit order, and
    // a commit that followed the uploads would read "worldhello ".
    const auto putSecond = Send(std::make_shared<AzPutBlockRequest>("big", second, Bytes("world")));
    ASSERT_FALSE(putSecond->response.IsError()) << putSecond->response.error.ToString();
    // The response hands back the block's id and size as a ready list entry. The commit below is
    // built from these entries, not from the ids again.
    EXPECT_EQ(putSecond->response.block.id, second);
    EXPECT_EQ(putSecond->response.block.size, 5u);
    const auto putFirst = Send(std::make_shared<AzPutBlockRequest>("big", first, Bytes("hello ")));
    ASSERT_FALSE(putFirst->response.IsError()) << putFirst->response.error.ToString();

    const auto pending = Send(std::make_shared<AzGetBlockListRequest>("big", AZ_BLOCK_LIST_ALL));
    ASSERT_FALSE(pending->response.IsError()) << pending->response.error.ToString();
    // Until a block list is committed, the blocks are merely staged: both appear as uncommitted
    // and none as committed.
    EXPECT_TRUE(pending->response.committed.empty());
    ASSERT_EQ(pending->response.uncommitted.size(), 2u);

    // The order of this list alone decides the content: "hello " and then "world".
    const auto commit = Send(std::make_shared<AzPutBlockListRequest>(
        "big", AzBlockList{putFirst->response.block, putSecond->response.block}));
    ASSERT_FALSE(commit->response.IsError()) << commit->response.error.ToString();
    EXPECT_FALSE(commit->response.etag.empty());
    EXPECT_EQ(Get("big"), "hello world");

    const auto committed = Send(std::make_shared<AzGetBlockListRequest>("big", AZ_BLOCK_LIST_COMMITTED));
    // ASSERT and not EXPECT, since the checks below index both elements.
    ASSERT_EQ(committed->response.committed.size(), 2u);
    EXPECT_EQ(committed->response.committed[0].id, first);
    EXPECT_EQ(committed->response.committed[0].size, 6u);
    EXPECT_EQ(committed->response.committed[1].id, second);
    EXPECT_TRUE(committed->response.uncommitted.empty());

    // An empty list commits an empty blob.
    const auto empty = Send(std::make_shared<AzPutBlockListRequest>("empty", AzBlockList{}));
    ASSERT_FALSE(empty->response.IsError()) << empty->response.error.ToString();
    EXPECT_EQ(Get("empty"), "");
}

TEST_F(AzRequestsServerTest, ACopyCarriesNewMetadataAndDeletesGo) {
    Put("src/one", "payload", {{"mode", "33188"}});
    // The metadata given with a copy replaces the source's. The comparison further down is for
    // equality, so a leftover "mode" of the source would fail it.
    const auto copy = Send(std::make_shared<AzCopyBlobRequest>("dst/one", "src/one", CloudMetaMap{{"mode", "41471"}}));
    ASSERT_FALSE(copy->response.IsError()) << copy->response.error.ToString();
    EXPECT_FALSE(copy->response.etag.empty());
    EXPECT_EQ(Get("dst/one"), "payload");
    const auto properties = Send(std::make_shared<AzGetBlobPropertiesRequest>("dst/one"));
    EXPECT_EQ(properties->response.metadata, (AzMetadataPairs{{"mode", "41471"}}));

    EXPECT_FALSE(Send(std::make_shared<AzDeleteBlobRequest>("dst/one"))->response.IsError());
    // Deleting is not idempotent for the caller: the second delete of the same name reports
    // ENOENT.
    EXPECT_EQ(Send(std::make_shared<AzDeleteBlobRequest>("dst/one"))->response.error.system_error, ENOENT);
    // This has to come last. The container goes with "src/one" still in it, so it need not be
    // emptied first.
    EXPECT_FALSE(Send(std::make_shared<AzDeleteContainerRequest>())->response.IsError());
}

// With every log mask on, a copy under a SAS token logs the source's log
// form: the token's signature is in no line (the emulator refuses the
// made-up token).
TEST_F(AzRequestsServerTest, ACopyUnderASasTokenLogsNoSignature) {
    AzCredentials sas = Credentials();
    // Only the way of authorizing changes; the account and container stay those of the fixture.
    sas.authType = CloudAuthType::kSasToken;
    // The searched word stands before the escaped "%2B", so the check finds a leaked signature
    // whether it was logged in its escaped or its decoded form.
    sas.sasToken = Secrets::String("?sv=2018-03-28&ss=b&srt=sco&sp=rwdlac&sig=TOKENSIG%2Bvalue");
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    // Drops the lines captured so far, so that the loop below sees this copy alone.
    log.Take();
    CloudConnection<AzCopyBlobRequest, AzCredentials> connection(sas, Transport());
    const auto copy = connection.Request(std::make_shared<AzCopyBlobRequest>("dst", "src"));
    EXPECT_EQ(copy->response.error.system_error, EACCES);
    // Without this flag the checks for absent text would also pass on an empty log. It proves that
    // the copy's source header was really logged.
    bool sourceLogged = false;
    for (const std::string& line : log.Take()) {
        EXPECT_EQ(line.find("TOKENSIG"), std::string::npos) << line;
        // The account name must be missing too: the emulator's URLs carry it in the path, and the
        // log form puts "secret" in its place, as it does for the token after the question mark.
        EXPECT_EQ(line.find(AzuriteServer::kAccount), std::string::npos) << line;
        sourceLogged = sourceLogged || line.find("x-ms-copy-source: http://" + server->Endpoint() + "/secret/" +
                                                 container + "/src?secret") != std::string::npos;
    }
    EXPECT_TRUE(sourceLogged);
}

TEST_F(AzRequestsServerTest, MetadataIsWrittenUnlessTheBlobChangedSince) {
    Put("m", "x");
    // The server's own time of change is the base for the conditions below, so the test does not
    // depend on the clocks of the two sides agreeing.
    const int64_t modified = Send(std::make_shared<AzGetBlobPropertiesRequest>("m"))->response.lastModified;
    ASSERT_GT(modified, 0);
    const auto stale =
        Send(std::make_shared<AzSetBlobMetadataRequest>("m", CloudMetaMap{{"uid", "1"}}, modified - 3600));
    EXPECT_EQ(stale->response.error.http_status, 412);
    // A time equal to the last change still passes, because the condition is "not changed since",
    // not "changed before".
    const auto now = Send(std::make_shared<AzSetBlobMetadataRequest>("m", CloudMetaMap{{"uid", "2"}}, modified));
    EXPECT_FALSE(now->response.IsError()) << now->response.error.ToString();
    // -1 sends the write without a condition. The time read earlier may be outdated by now, as the
    // previous write was itself a change.
    const auto always = Send(std::make_shared<AzSetBlobMetadataRequest>("m", CloudMetaMap{{"gid", "3"}}, -1));
    EXPECT_FALSE(always->response.IsError()) << always->response.error.ToString();
    // Each write replaces the whole set: "uid" from the write before is gone and just "gid" is
    // left.
    EXPECT_EQ(Send(std::make_shared<AzGetBlobPropertiesRequest>("m"))->response.metadata,
              (AzMetadataPairs{{"gid", "3"}}));
}

TEST_F(AzRequestsServerTest, ListingsInPagesAndWhole) {
    // A blob's content is its own name, which gives it a known size: "dir/a" has 5 bytes, checked
    // below.
    for (const char* name : {"dir/a", "dir/b", "dir/c", "dir/sub/d", "other"}) Put(name, name, {{"mode", "33188"}});
    // Whole, one level: three blobs, then the folder.
    const auto whole = Send(std::make_shared<AzListBlobsRequest>("dir/", -1, "/", "", AZ_LIST_INCLUDE_METADATA));
    ASSERT_FALSE(whole->response.IsError()) << whole->response.error.ToString();
    std::vector<std::string> names;
    // The "+" marks an item that is a folder and not a blob. With the delimiter, "dir/sub/d" is
    // folded into the one item "dir/sub", whose name has no trailing slash.
    for (const AzBlobItem& item : whole->response.items) names.push_back(item.name + (item.prefix ? "+" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"dir/a", "dir/b", "dir/c", "dir/sub+"}));
    // The metadata hangs on a pointer, so it is checked before the next line follows it. The
    // listing above asked for it with its flag.
    ASSERT_TRUE(whole->response.items[0].metadata != nullptr);
    EXPECT_EQ(*whole->response.items[0].metadata, (AzMetadataPairs{{"mode", "33188"}}));
    EXPECT_EQ(whole->response.items[0].size, 5u);
    EXPECT_TRUE(whole->response.nextMarker.empty());

    // Two at a time, the caller following the markers.
    std::vector<std::string> paged;
    std::string marker;
    int pages = 0;
    // The test comes at the end of the loop because an empty marker means two things: "from the
    // start" in the first request and "no more pages" in a reply.
    do {
        const auto page = Send(std::make_shared<AzListBlobsRequest>("", 2, "", marker, 0));
        ASSERT_FALSE(page->response.IsError()) << page->response.error.ToString();
        for (const AzBlobItem& item : page->response.items) paged.push_back(item.name);
        marker = page->response.nextMarker;
        // Ends the test when the markers never run out, which would otherwise loop forever.
        ASSERT_LT(++pages, 10);
    } while (!marker.empty());
    // Five blobs at two a page come as 2 + 2 + 1.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(paged, (std::vector<std::string>{"dir/a", "dir/b", "dir/c", "dir/sub/d", "other"}));

    // The account's containers, this one among them.
    AzCredentials account = Credentials();
    // Containers belong to the account, so the credentials for this request must not name one.
    account.container.clear();
    CloudConnection<AzListContainersRequest, AzCredentials> connection(account, Transport());
    const auto containers = connection.Request(std::make_shared<AzListContainersRequest>("", -1, "", 0));
    ASSERT_FALSE(containers->response.IsError()) << containers->response.error.ToString();
    int found = 0;
    // The emulator may hold containers of other tests. Only this test's name is counted, and it
    // must come exactly once.
    for (const AzContainerItem& item : containers->response.items) found += item.name == container ? 1 : 0;
    EXPECT_EQ(found, 1);
}

}  // namespace az_server_test
