// The Google Storage listing, file information, folder handles and bridge
// against the cloud test server in its Google Storage mode (s3rver behind
// the verifying front, over TLS as gs.test): which objects become files,
// folders and links, the lookups and link reads of detailed pages, the
// pages asked for, the names a folder cannot hold, a failure in the middle
// of a listing, the requests each lookup costs, markers, recursive deletes
// and the bucket's root.
//
// Every request goes through the agent's HTTP client on the suite's pool;
// the connections' pauses pass on a recording clock.

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/GSServerTest.h"
#include "cloud/gs/GSDirectoryEnumImpl.h"
#include "cloud/gs/GSFSBridgeImpl.h"
#include "cloud/gs/GSFSMetaImpl.h"
#include "cloud/gs/GSFileInfoImpl.h"
#include "cloud/gs/GSFolderHandle.h"
#include "cloud/gs/requests/GSBucketRequests.h"
#include "cloud/gs/requests/GSListRequests.h"
#include "cloud/gs/requests/GSObjectRequests.h"
#include "errors/SyncErrors.h"
#include "fs/FSBridge.h"
#include "fs/LineCapture.h"

namespace gs_bridge_server_test {

using testsupport::CloudFault;
using testsupport::CloudServer;

// Mode of a link (0120777), of a file (0100644) and of a folder (040755).
constexpr char kLinkMode[] = "41471";
// The mode travels as decimal text because object metadata are strings: 0100644 is 32768 + 420,
// hence "33188".
constexpr char kFileMode[] = "33188";
// 040755 is 16384 + 493, hence "16877".
constexpr char kFolderMode[] = "16877";

// What a walk through a listing met: "F name", "D name", "L name" per
// entry, in order, and the error that ended it.
struct Walk {
    // Same length and order as details, so entries[i] and details[i] speak of the same object.
    std::vector<std::string> entries;
    // Copies of the records, which stay usable after the listing that produced them is gone.
    std::vector<GSDirectoryEntry> details;
    ErrorInfo error;
    // Names the listing left out, read once the walk has ended, whether by an error or by the last
    // entry.
    uint64_t skipped = 0;
};

// Builds a fault answering with a status and an error code. CloudFault takes the count before the
// status, so the arguments are reordered here. With the default count of 1 one matching request is
// refused, and the tests rely on the next one being answered normally.
CloudFault Fault(const std::string& method, const std::string& match, int status, const std::string& code,
                 int count = 1) {
    return CloudFault(CloudFault::Kind::Status, method, match, count, status, code);
}

class GSBridgeServerTest : public testsupport::GSServerTest {
protected:
    // The base comes first, because the bridge is built on the transport the base provides.
    void SetUp() override {
        GSServerTest::SetUp();
        bridge = std::make_shared<GSFSBridgeImpl>(Transport());
    }
    // The reverse of SetUp: the fixture lets go of the bridge before the base takes down what the
    // bridge was built on.
    void TearDown() override {
        bridge.reset();
        GSServerTest::TearDown();
    }

    // Stores an object straight through a request, without the bridge, so that what the tests read
    // back does not depend on the bridge's own writing. The ASSERT leaves only this helper when an
    // upload is refused; the calling test is marked as failed but runs on.
    void Put(const std::string& name, const std::string& body, const GSMetadata& meta = {},
             const std::string& contentType = std::string()) {
        auto put = std::make_shared<GSPutObjectRequest>(name, ByteVector(body), meta);
        // Without a given type the request is left with whatever header it sets itself.
        if (!contentType.empty()) put->SetHeader("Content-Type", contentType);
        Send(put);
        ASSERT_FALSE(put->response.IsError()) << name << ": " << put->response.error.ToString();
    }
    // Hands back the response even when it is an error, so the caller has to check IsError.
    GSHeadObjectResponse Head(const std::string& name) { return Send(std::make_shared<GSHeadObjectRequest>(name))->response; }
    // The metadata go into a sorted map, so comparisons do not depend on the order in which the
    // server returns the headers. A failed lookup is reported and the metadata of that response
    // are returned all the same.
    std::map<std::string, std::string> MetaOf(const std::string& name) {
        const GSHeadObjectResponse head = Head(name);
        EXPECT_FALSE(head.IsError()) << name << ": " << head.error.ToString();
        return std::map<std::string, std::string>(head.metadata.begin(), head.metadata.end());
    }
    // Every object of the bucket, at any depth.
    std::vector<std::string> AllObjects() {
        // A single request with no follow-up for a further page, which suits the handful of
        // objects the calling tests leave in the bucket.
        const auto list = Send(std::make_shared<GSListObjectsRequest>("", -1, "", ""));
        EXPECT_FALSE(list->response.IsError()) << list->response.error.ToString();
        std::vector<std::string> names;
        for (const GSObjectEntry& entry : list->response.entries) names.push_back(entry.name);
        return names;
    }
    // The requests since the last call, as "<method> <name>[?query]"
    // without the bucket, each with its status.
    std::vector<std::string> Sent() {
        // Reading consumes: a second call returns only what was sent after the first. With a
        // bucket "bkt", "HEAD /bkt/a/x 200" becomes "HEAD a/x 200" and "GET /bkt?list-type=2 200"
        // becomes "GET ?list-type=2 200".
        std::vector<std::string> sent;
        const std::string inBucket = "/" + bucket;
        for (std::string line : NewLines()) {
            const size_t at = line.find(' ');
            // Lines about other paths are kept as they are rather than dropped, so an unexpected
            // request still shows up in the counts.
            if (at != std::string::npos && line.compare(at + 1, inBucket.size(), inBucket) == 0) {
                line.erase(at + 1, inBucket.size());
                // A request for the bucket itself has no name left, so "HEAD /bkt 200" turns into
                // "HEAD  200" with two spaces. The tests of the root look for exactly that form.
                if (line.compare(at + 1, 1, "/") == 0) line.erase(at + 1, 1);
            }
            sent.push_back(line);
        }
        return sent;
    }
    // How many of the lines start with the method and name.
    static size_t Count(const std::vector<std::string>& sent, const std::string& start) {
        // A plain prefix test, so callers end the name with a space where longer names exist:
        // "HEAD a/b/c/ " does not count "HEAD a/b/c/y 200", which "HEAD a/b/c/" would.
        size_t n = 0;
        for (const std::string& line : sent) n += line.rfind(start, 0) == 0 ? 1 : 0;
        return n;
    }

    // Walks a listing to its end or to its first error. The constructor already stands on the
    // first entry, so the entry is read before Next is called, and the result of Next can be
    // ignored because IsValid decides about the next round.
    Walk List(const std::string& folder, uint32_t flags) {
        GSDirectoryEnumImpl listing(PathOf(folder), flags, Transport());
        Walk walk;
        while (listing.IsValid()) {
            // A failed listing remains valid and Next does not move it past the error, so without
            // this break the loop would not end.
            if (listing.GetError().HasError()) {
                walk.error = listing.GetError();
                break;
            }
            // The record reached through the generic entry must be the very object the listing
            // holds, hence the comparison of addresses. It is used and copied before Next moves
            // the listing on.
            const GSDirectoryEntry& entry = *GSDirectoryEnumImpl::RecordOf(listing.GetEntry());
            EXPECT_EQ(&entry, &listing.GetGSEntry());
            const char* type = listing.GetEntryType() == FT_DIRECTORY ? "D "
                               : listing.GetEntryType() == FT_SYMLINK ? "L "
                                                                      : "F ";
            walk.entries.push_back(type + entry.name);
            walk.details.push_back(entry);
            // The generic name is the last component: "a/b/x" gives "x". For "top.txt" rfind
            // returns npos, and npos + 1 wraps to 0, so the whole name is compared.
            EXPECT_EQ(listing.GetName(), entry.name.substr(entry.name.rfind('/') + 1)) << entry.name;
            listing.Next(false);
        }
        // Also read after an error, so a failed walk still tells how many names were left out
        // before it.
        walk.skipped = listing.GetSkippedNames();
        return walk;
    }
    // A new handle per call, so the last error of one operation does not carry over into the next.
    std::shared_ptr<GSFolderHandle> Folder(const std::string& name) {
        return std::make_shared<GSFolderHandle>(PathOf(name), Transport());
    }

    std::shared_ptr<GSFSBridgeImpl> bridge;
};

// Runs the same small tree through different flag combinations and checks three things for each:
// the entries in order, the listing queries that were sent, and the lookups made for the details.
TEST_F(GSBridgeServerTest, ObjectsBecomeFilesFoldersAndTheirDetails) {
    Put("a/b/", "");
    Put("a/b/x", "xxx", {{"mode", kFileMode}});
    Put("a/b/c/", "", {{"mode", kFolderMode}});
    Put("a/b/c/y", "y");
    // Nothing is stored as "a/b/plain/", so this folder exists through the name of z alone.
    Put("a/b/plain/z", "z");
    Put("top.txt", "t");
    // The uploads above are requests too; they are passed over so that the first case counts only
    // its own.
    SkipLines();
    // With a delimiter the objects come before the folders; without one the names come in key
    // order, and a/b/plain is no entry because no object bears its name. In the queries
    // "max-keys=1&" keeps its ampersand so that "max-keys=16" does not match, and "prefix= " is an
    // empty prefix at the end of the query, followed by the space before the status.
    const struct {
        const char* folder;
        uint32_t flags;
        std::vector<std::string> entries;
        // What each listing request asked for.
        std::vector<std::string> query;
    } cases[] = {
        // The folder's own marker is no entry; a prefix-only folder is one.
        {"a/b", 0, {"F a/b/x", "D a/b/c", "D a/b/plain"}, {"delimiter=%2F", "list-type=2", "prefix=a%2Fb%2F"}},
        {"a/b", kGSListRecursive, {"D a/b/c", "F a/b/c/y", "F a/b/plain/z", "F a/b/x"}, {"prefix=a%2Fb%2F"}},
        // Nothing is dropped by name at the root.
        {"", kGSListRecursive, {"D a/b", "D a/b/c", "F a/b/c/y", "F a/b/plain/z", "F a/b/x", "F top.txt"}, {"prefix= "}},
        {"a/b", kGSListDetailed, {"F a/b/x", "D a/b/c", "D a/b/plain"}, {"delimiter=%2F"}},
        {"a/b", kGSListMetadata, {"F a/b/x", "D a/b/c", "D a/b/plain"}, {"max-keys=16"}},
        // One name per page, 0x8 before 0x2; the marker's page is passed
        // over.
        {"a/b/c", kGSListFirstOnly | kGSListMetadata, {"F a/b/c/y"}, {"max-keys=1&"}},
        {"nothing", 0, {}, {"prefix=nothing%2F"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + std::to_string(c.flags));
        const Walk walk = List(c.folder, c.flags);
        EXPECT_FALSE(walk.error.HasError()) << walk.error.ToString();
        EXPECT_EQ(walk.entries, c.entries);
        const std::vector<std::string> sent = Sent();
        size_t lists = 0;
        for (const std::string& line : sent) {
            // Listing requests go to the bucket and have no object name, so the query follows the
            // method directly; lookups and reads are skipped here.
            if (line.rfind("GET ?", 0) != 0) continue;
            ++lists;
            for (const std::string& part : c.query) EXPECT_NE(line.find(part), std::string::npos) << line;
            // Both directions are checked: the delimiter is missing exactly when the whole subtree
            // was asked for.
            EXPECT_EQ(line.find("delimiter") == std::string::npos, (c.flags & kGSListRecursive) != 0) << line;
        }
        // A page of one name per request; else one page.
        if ((c.flags & kGSListFirstOnly) != 0) {
            // The marker a/b/c/ fills the first page of one name and y the second, so two requests
            // are the least possible.
            EXPECT_GE(lists, 2u);
        } else {
            EXPECT_EQ(lists, 1u);
        }
        const bool details = (c.flags & (kGSListMetadata | kGSListDetailed)) != 0;
        // The marker of every folder, the object itself only with 0x2.
        if (std::string(c.folder) == "a/b") {
            EXPECT_EQ(Count(sent, "HEAD a/b/c/ "), details ? 1u : 0u);
            // The lookup of a marker that does not exist is expected to be sent and answered 404,
            // and the walk above must still have ended without an error.
            EXPECT_EQ(Count(sent, "HEAD a/b/plain/ 404"), details ? 1u : 0u);
            EXPECT_EQ(Count(sent, "HEAD a/b/x "), (c.flags & kGSListMetadata) != 0 ? 1u : 0u);
        }
        for (const GSDirectoryEntry& entry : walk.details) {
            // An empty ETag tells a folder from a file. This also holds for a marker met as an
            // object in a recursive listing; with an ETag it would fall into the file branch below
            // and fail there on its size of 0.
            const bool folder = entry.etag.empty();
            if (!details) {
                // Null metadata means "not looked up", which is different from an object that was
                // looked up and has none.
                EXPECT_EQ(entry.metadata, nullptr) << entry.name;
                EXPECT_FALSE(entry.listedFolder) << entry.name;
            } else if (folder) {
                EXPECT_TRUE(entry.listedFolder) << entry.name;
                EXPECT_EQ(entry.markerFound, entry.name == "a/b/c") << entry.name;
                if (entry.name == "a/b/c") {
                    ASSERT_NE(entry.metadata, nullptr);
                    EXPECT_EQ(*entry.metadata, (std::vector<std::pair<std::string, std::string>>{{"mode", kFolderMode}}));
                }
            }
            if (folder) {
                // A marker met in a whole-subtree listing keeps its time.
                if ((c.flags & kGSListRecursive) == 0) {
                    // The reply names a common prefix without any time, and -1 stands for an
                    // unknown one.
                    EXPECT_EQ(entry.modificationTime, -1) << entry.name;
                }
                EXPECT_EQ(entry.size, 0u) << entry.name;
            } else {
                EXPECT_GT(entry.modificationTime, 0) << entry.name;
                // Only x has a body of three bytes, "xxx"; the other files of the tree hold a
                // single character.
                EXPECT_EQ(entry.size, entry.name == "a/b/x" ? 3u : 1u) << entry.name;
            }
        }
    }
}

// A lookup answered 404 removes one entry and the listing goes on, while a lookup refused for
// another reason must stop it. The two halves of the test differ only in the status and in the
// object concerned.
TEST_F(GSBridgeServerTest, DetailedPagesDropVanishedObjectsAndFailOnOtherRefusals) {
    // Counting from 10 to 29 gives names of equal length, so their key order is also their numeric
    // order.
    for (int i = 0; i < 20; ++i) Put("d/f" + std::to_string(10 + i), "v");
    Put("d/sub/c", "c");
    // An object deleted between the listing and its lookup is passed over.
    ASSERT_TRUE(server->AddFault(Fault("HEAD", "/d/f12", 404, "NoSuchKey")));
    SkipLines();
    Walk walk = List("d", kGSListMetadata | kGSListDetailed);
    EXPECT_FALSE(walk.error.HasError()) << walk.error.ToString();
    std::vector<std::string> expected;
    // The number 2 is f12, whose lookup was answered 404.
    for (int i = 0; i < 20; ++i)
        if (i != 2) expected.push_back("F d/f" + std::to_string(10 + i));
    expected.push_back("D d/sub");
    EXPECT_EQ(walk.entries, expected);
    ASSERT_FALSE(walk.details.empty());
    // A folder without its marker is still a folder.
    EXPECT_TRUE(walk.details.back().listedFolder);
    EXPECT_FALSE(walk.details.back().markerFound);
    // Pages of 16 names, a lookup for each.
    const std::vector<std::string> sent = Sent();
    // Twenty files and the prefix d/sub/ make 21 names, in pages of 16 and 5.
    EXPECT_EQ(Count(sent, "GET ?"), 2u);
    // One lookup per listed name: the twenty files, f12 with its 404 among them, and the marker of
    // d/sub.
    EXPECT_EQ(Count(sent, "HEAD d/"), 21u);

    // Another refusal fails the listing with the reply's error, which stays
    // at the position: a consumer never takes the listing for complete.
    ASSERT_TRUE(server->AddFault(Fault("HEAD", "/d/sub/", 403, "AccessDenied")));
    // Without kGSListMetadata the files are not looked up, so the marker of d/sub is the lookup
    // that meets the fault. The error is there at the first position already, before an entry has
    // been handed out.
    GSDirectoryEnumImpl listing(PathOf("d"), kGSListDetailed, Transport());
    EXPECT_TRUE(listing.IsValid());
    EXPECT_EQ(listing.GetError().http_status, 403);
    EXPECT_EQ(listing.GetError().system_error, EACCES);
    EXPECT_FALSE(listing.GetEntry());
    // True here does not mean that there is another entry: the position still carries the same
    // error. A caller that looks only at Next or IsValid would go round forever.
    EXPECT_TRUE(listing.Next(false));
    EXPECT_EQ(listing.GetError().http_status, 403);
    // Moves the base fixture's mark to the present end of the server's log, past the lines of the
    // refusal provoked above.
    mark = server->LogLines().size();
}

// The limit is tested on both sides, 1024 and 1025 bytes. The listing learns mode and size from
// the lookup, and only for a link within the limit does it read the body, which holds the target.
TEST_F(GSBridgeServerTest, LinksUpTo1024BytesAreReadLongerOnesAreBrokenLinks) {
    const std::string target1024(1024, 'a');
    const std::string target1025(1025, 'b');
    Put("l/short", "../x/target", {{"mode", kLinkMode}});
    Put("l/at1024", target1024, {{"mode", kLinkMode}});
    Put("l/at1025", target1025, {{"mode", kLinkMode}});
    Put("l/gone", "somewhere", {{"mode", kLinkMode}});
    // As long as the broken link but with a file's mode: the limit concerns links alone.
    Put("l/file", target1025, {{"mode", kFileMode}});
    // The link removed between its lookup and its read.
    ASSERT_TRUE(server->AddFault(Fault("GET", "/l/gone", 404, "NoSuchKey")));
    SkipLines();
    const Walk walk = List("l", kGSListMetadata);
    ASSERT_FALSE(walk.error.HasError()) << walk.error.ToString();
    // In key order, with l/gone missing between l/file and l/short.
    EXPECT_EQ(walk.entries, (std::vector<std::string>{"L l/at1024", "L l/at1025", "F l/file", "L l/short"}));
    ASSERT_EQ(walk.details.size(), 4u);
    EXPECT_EQ(walk.details[0].linkTarget, target1024);
    // Not read, never a file: its information carries SE_FS_INVALID_SYMLINK.
    EXPECT_FALSE(walk.details[1].linkTarget.has_value());
    EXPECT_TRUE(walk.details[1].linkTooLong);
    // Builds the information from the listing's record instead of asking for the object by name,
    // so the broken link has to be recognisable from the record alone.
    const SyncFileInfo tooLong =
        bridge->GetFileInfoForEntry(PathOf("l"), DirectoryEntry("", walk.details[1].GetType(), walk.details[1]));
    EXPECT_EQ(tooLong.GetError().code, SE_FS_INVALID_SYMLINK);
    EXPECT_FALSE(tooLong.IsFile());
    EXPECT_FALSE(walk.details[2].linkTarget.has_value());
    EXPECT_EQ(walk.details[3].linkTarget, "../x/target");
    // The reads asked for the short links alone.
    const std::vector<std::string> sent = Sent();
    // The space after the name ends it, so the count covers reads of exactly this object.
    EXPECT_EQ(Count(sent, "GET l/at1024 "), 1u);
    EXPECT_EQ(Count(sent, "GET l/short "), 1u);
    EXPECT_EQ(Count(sent, "GET l/gone "), 1u);
    EXPECT_EQ(Count(sent, "GET l/at1025 "), 0u);
    EXPECT_EQ(Count(sent, "GET l/file "), 0u);

    // Without the objects' metadata a link is not known as one.
    EXPECT_EQ(List("l", kGSListDetailed).entries,
              (std::vector<std::string>{"F l/at1024", "F l/at1025", "F l/file", "F l/gone", "F l/short"}));
}

// A folder is empty when nothing but its own marker lies below it. The test checks the answer, the
// error reported with it, and how few requests and names are needed to find out.
TEST_F(GSBridgeServerTest, OneNamePagesAndEmptyFolders) {
    Put("e/", "");
    Put("e/only/", "");
    Put("m/", "");
    Put("m/x", "x");
    Put("n/deep/y", "y");
    SkipLines();
    // A folder without marker costs one listing request.
    EXPECT_FALSE(bridge->IsFolderEmpty(PathOf("n"), nullptr));
    // The first page already brings n/deep/y, which is enough to answer; the marker that n lacks
    // costs no second page.
    EXPECT_EQ(Count(Sent(), "GET ?"), 1u);
    // A folder holding its marker alone is empty, without an error.
    ErrorInfo error;
    EXPECT_TRUE(bridge->IsFolderEmpty(PathOf("e/only"), &error));
    EXPECT_FALSE(error.HasError());
    // A name with nothing below it counts as empty as well and is not reported as missing.
    EXPECT_TRUE(bridge->IsFolderEmpty(PathOf("nothing"), &error));
    // For an empty folder no listing object is returned, so callers must test the result before
    // using it.
    EXPECT_FALSE(bridge->OpenDirectoryEnum(PathOf("e/only")));
    // The marker's page is passed over to the name after it in one Next.
    SkipLines();
    const Walk one = List("m", kGSListFirstOnly | kGSListRecursive);
    EXPECT_EQ(one.entries, (std::vector<std::string>{"F m/x"}));
    EXPECT_FALSE(one.error.HasError()) << one.error.ToString();
    const std::vector<std::string> sent = Sent();
    // One page for the marker m/ and one for m/x.
    ASSERT_GE(sent.size(), 2u);
    for (const std::string& line : sent) EXPECT_NE(line.find("max-keys=1&"), std::string::npos) << line;

    // A listing that fails for another reason is not empty.
    ASSERT_TRUE(server->AddFault(Fault("GET", "prefix=n%2F", 403, "AccessDenied")));
    // False is also the answer when the listing was refused, so false alone does not prove that
    // the folder holds something; the error has to be looked at.
    EXPECT_FALSE(bridge->IsFolderEmpty(PathOf("n"), &error));
    EXPECT_EQ(error.system_error, EACCES);
    mark = server->LogLines().size();
}

// A page that fails in the middle is asked for again, and the entries already handed out must
// neither be repeated nor lost. It is tried once with pages of one name and a 503, once with pages
// of 16 names and a 429.
TEST_F(GSBridgeServerTest, AFailedPageInTheMiddleIsAskedAgainWithoutDuplicates) {
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        Put("p/k" + std::to_string(i), "k");
        expected.push_back("F p/k" + std::to_string(i));
    }
    // Eighteen names need two pages of 16 and 2, so the second one can be made to fail.
    for (int i = 0; i < 18; ++i) Put("q/k" + std::to_string(10 + i), "k");
    // The third page fails once; its retry asks from the same token.
    CloudFault unavailable = Fault("GET", "prefix=p%2F", 503, "SlowDown");
    // Two matching requests pass first, for k0 and k1; the third, for k2, is refused.
    unavailable.skip = 2;
    ASSERT_TRUE(server->AddFault(unavailable));
    SkipLines();
    const Walk walk = List("p", kGSListFirstOnly);
    EXPECT_FALSE(walk.error.HasError()) << walk.error.ToString();
    EXPECT_EQ(walk.entries, expected);
    std::vector<std::string> lists;
    for (const std::string& line : Sent())
        if (line.rfind("GET ?", 0) == 0) lists.push_back(line);
    // Five names and one repeated request make more than four, and the checks below index up to
    // lists[3].
    ASSERT_GE(lists.size(), 4u);
    EXPECT_NE(lists[2].find(" 503"), std::string::npos) << lists[2];
    // What follows the last space is the status and is cut off. The remainder must be equal, query
    // and continuation token included; a retry from another token would repeat or skip names.
    EXPECT_EQ(lists[3].substr(0, lists[3].rfind(' ')), lists[2].substr(0, lists[2].rfind(' ')));
    // One failure, one recorded pause. Take also empties the record, so the second half of the
    // test starts counting from zero.
    EXPECT_EQ(clock.Take().size(), 1u);

    // A detailed listing's second page likewise, throttled: a 429 is one
    // more failure to repeat.
    unavailable.match = "prefix=q%2F";
    // The first page of 16 names passes, and the request for the remaining two is refused.
    unavailable.skip = 1;
    unavailable.status = 429;
    unavailable.code = "TooManyRequests";
    ASSERT_TRUE(server->AddFault(unavailable));
    const Walk detailed = List("q", kGSListMetadata);
    EXPECT_FALSE(detailed.error.HasError()) << detailed.error.ToString();
    // The size is asserted before the loop indexes the entries; together with the names it rules
    // out a page that was taken twice.
    ASSERT_EQ(detailed.entries.size(), 18u);
    for (int i = 0; i < 18; ++i) EXPECT_EQ(detailed.entries[i], "F q/k" + std::to_string(10 + i));
    EXPECT_EQ(clock.Take().size(), 1u);
}

// Object names may contain what a folder cannot hold: empty components, "." and "..", or a NUL
// byte. Such names are left out, counted and logged, while the listing itself goes on without an
// error.
TEST_F(GSBridgeServerTest, NamesTheFolderCannotHoldAreLeftOutWithOneLineEach) {
    Put("bad/ok.txt", "ok");
    // What another client might have written: a page written for the test.
    auto contents = [](const std::string& name, int size) {
        return "<Contents><Key>" + name + "</Key><LastModified>2024-03-01T10:20:30.000Z</LastModified>"
               "<ETag>&quot;e1&quot;</ETag><Size>" + std::to_string(size) + "</Size></Contents>";
    };
    // The page says it is not truncated, so one reply makes the whole listing. bad/ is the
    // folder's own marker and is neither an entry nor counted as left out.
    const std::string page = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><IsTruncated>false"
                             "</IsTruncated>" +
                             contents("bad/", 0) + contents("bad/ok.txt", 2) + contents("bad//x", 1) +
                             contents("bad/./y", 1) + contents("bad/../../etc/passwd", 9) +
                             contents("bad/..", 1) + contents("bad/a&#0;b", 1) + contents("bad/deep/z", 1) +
                             "<CommonPrefixes><Prefix>bad//</Prefix></CommonPrefixes>"
                             "<CommonPrefixes><Prefix>bad/fine/</Prefix></CommonPrefixes></ListBucketResult>";
    // Left out in both cases are bad//x, bad/./y, bad/../../etc/passwd, bad/.., the name with the
    // NUL and the prefix bad//, which makes 6. With a delimiter bad/deep/z does not belong
    // directly in the folder either, which makes 7.
    const struct {
        uint32_t flags;
        std::vector<std::string> entries;
        uint64_t skipped;
    } cases[] = {
        {0, {"F bad/ok.txt", "D bad/fine"}, 7},
        // A whole-subtree listing holds names at any depth.
        {kGSListRecursive, {"F bad/ok.txt", "F bad/deep/z", "D bad/fine"}, 6},
    };
    LineCapture log;
    for (const auto& c : cases) {
        // A Reply fault sends the given body instead of the server's own listing. It is added anew
        // for each case, as each case makes its own listing request.
        CloudFault reply;
        reply.kind = CloudFault::Kind::Reply;
        reply.method = "GET";
        reply.match = "prefix=bad%2F";
        reply.status = 200;
        reply.body = page;
        ASSERT_TRUE(server->AddFault(reply));
        log.Clear();
        const Walk walk = List("bad", c.flags);
        EXPECT_FALSE(walk.error.HasError()) << walk.error.ToString();
        EXPECT_EQ(walk.entries, c.entries) << c.flags;
        EXPECT_EQ(walk.skipped, c.skipped) << c.flags;
        // Exactly one line for each name left out, so the log and the counter must agree.
        EXPECT_EQ(log.Matching("GS_ENUM[bad/]: object ").size(), c.skipped) << c.flags;
        // The byte appears escaped in the log, as the four characters \x00, so it cannot cut the
        // line short.
        EXPECT_TRUE(log.Contains("object \"bad/a\\x00b\" left out, a NUL byte")) << c.flags;
        EXPECT_TRUE(log.Contains("object \"bad/../../etc/passwd\" left out, a name \".\" or \"..\"")) << c.flags;
    }
}

// A refusal for wrong credentials must not be repeated: the same request would be refused again.
// Listing and lookup are both checked for that.
TEST_F(GSBridgeServerTest, AWrongSecretIsAccessDeniedAfterOneRequest) {
    GSCredentials wrong = Credentials();
    wrong.accessSecret = Secrets::String(std::string("not the secret"));
    // The credentials are replaced in the shared store, and the bridge built earlier in SetUp is
    // affected too, as its lookup below shows.
    CloudStorage::Instance().Store<GSCredentials>().Set(wrong, true);
    SkipLines();
    const Walk walk = List("", 0);
    EXPECT_EQ(walk.error.system_error, EACCES);
    EXPECT_EQ(walk.error.http_status, 403);
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(" 403"), std::string::npos) << sent[0];
    const SyncFileInfo info = bridge->GetFileInfo(PathOf("x"), 0);
    EXPECT_EQ(info.GetError().system_error, EACCES);
    // A refusal does not prove that the object is absent, so it must not be reported as missing; a
    // caller could otherwise take the file for deleted.
    EXPECT_TRUE(info.Exists());
    // After a 403 the lookup stops at once, without trying the marker or a listing as it does
    // after a 404.
    EXPECT_EQ(Sent().size(), 1u);
    mark = server->LogLines().size();
}

// A lookup tries the object, then the marker, then a listing of the prefix, and stops at the first
// that answers. kFolderFirst moves the object to the end. The table fixes the requests and their
// order, so one request too many fails the test as well.
TEST_F(GSBridgeServerTest, EachLookupCostsItsRequests) {
    Put("f.txt", "file", {{"mode", kFileMode}});
    Put("marked/", "", {{"mode", kFolderMode}});
    Put("prefix/only/a", "a");
    // No slash in the name and no mode: the content type alone makes this object a folder.
    Put("typed", "", {}, "application/directory");
    Put("at1024", std::string(1024, 'y'), {{"mode", kLinkMode}});
    Put("at1025", std::string(1025, 'x'), {{"mode", kLinkMode}});
    enum Kind { kFile, kFolder, kLink, kBrokenLink, kMissing };
    // In sent each string is the beginning of a line, so the listing's query can be left open.
    // markerState is 1 where something stored answers for the folder: its marker, the typed object
    // or, for the empty name, the bucket. It is 2 in the other rows, files and links included.
    const struct {
        const char* name;
        uint32_t flags;
        Kind kind;
        int markerState;
        std::vector<std::string> sent;
    } cases[] = {
        {"f.txt", 0, kFile, 2, {"HEAD f.txt 200"}},
        {"f.txt", GSFileInfoImpl::kFolderFirst, kFile, 2, {"HEAD f.txt/ 404", "GET ?", "HEAD f.txt 200"}},
        {"marked", 0, kFolder, 1, {"HEAD marked 404", "HEAD marked/ 200"}},
        {"marked", GSFileInfoImpl::kFolderFirst, kFolder, 1, {"HEAD marked/ 200"}},
        {"prefix", 0, kFolder, 2, {"HEAD prefix 404", "HEAD prefix/ 404", "GET ?"}},
        {"typed", 0, kFolder, 1, {"HEAD typed 200"}},
        {"at1024", 0, kLink, 2, {"HEAD at1024 200", "GET at1024 "}},
        {"at1025", 0, kBrokenLink, 2, {"HEAD at1025 200"}},
        {"nothing", 0, kMissing, 2, {"HEAD nothing 404", "HEAD nothing/ 404", "GET ?"}},
        {"", 0, kFolder, 1, {"HEAD  200"}},
    };
    SkipLines();
    LineCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
        log.Clear();
        const SyncFileInfo info = bridge->GetFileInfo(PathOf(c.name), c.flags);
        // The broken link is logged once and only there; the log is cleared for each case so that
        // lines do not add up.
        EXPECT_EQ(log.Matching("GSFILE_INFO[" + PathOf(c.name) + "]: Link too long").size(),
                  c.kind == kBrokenLink ? 1u : 0u);
        // The cast relies on the bridge's lookups producing a GSFileInfoImpl.
        const auto& gs = static_cast<const GSFileInfoImpl&>(*info.GetImpl());
        EXPECT_EQ(info.IsFile(), c.kind == kFile);
        EXPECT_EQ(info.IsDirectory(), c.kind == kFolder);
        // A broken link is neither file, folder nor link, yet by the check on Exists below it is
        // still there.
        EXPECT_EQ(info.IsSymlink(), c.kind == kLink);
        EXPECT_EQ(info.IsNotFound(), c.kind == kMissing);
        EXPECT_EQ(info.Exists(), c.kind != kMissing);
        EXPECT_EQ(gs.GetMarkerState(), c.markerState);
        const std::vector<std::string> sent = Sent();
        // Guards the loop after it, which indexes c.sent by the position in sent.
        ASSERT_EQ(sent.size(), c.sent.size()) << ::testing::PrintToString(sent);
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].rfind(c.sent[i], 0), 0u) << sent[i];
        switch (c.kind) {
            case kFile:
                EXPECT_EQ(info.GetSize(), 4u);
                EXPECT_FALSE(gs.GetETag().empty());
                EXPECT_GT(info.GetModificationTime(), 0u);
                ASSERT_TRUE(info.GetFSMeta().HasImpl());
                EXPECT_EQ(info.GetFSMeta()->Get("mode", false), std::optional<std::string>(kFileMode));
                break;
            case kFolder:
                // A folder known only through a prefix has no object, so it cannot have an ETag.
                EXPECT_TRUE(gs.GetETag().empty() || c.markerState == 1);
                if (c.markerState == 2) {
                    EXPECT_EQ(info.GetSize(), 0u);
                    // The functions return unsigned values, so the unknown time -1 appears as the
                    // largest 64-bit number.
                    EXPECT_EQ(info.GetModificationTime(), static_cast<uint64_t>(-1));
                }
                break;
            case kLink: EXPECT_EQ(info.GetSymlinkTarget(), std::string(1024, 'y')); break;
            case kBrokenLink:
                EXPECT_EQ(info.GetError().code, SE_FS_INVALID_SYMLINK);
                EXPECT_EQ(info.GetError().message, "Link too long");
                // The size comes from the lookup's headers; the body was not read, as the row's
                // single HEAD shows.
                EXPECT_EQ(info.GetSize(), 1025u);
                break;
            case kMissing:
                EXPECT_EQ(info.GetError().system_error, ENOENT);
                EXPECT_EQ(info.GetError().http_status, 404);
                break;
        }
        // Checked for all kinds alike: the access time repeats the modification time, and what the
        // storage does not provide has a fixed value, -1 for creation time and device and 0 for
        // the user.
        EXPECT_EQ(info.GetAccessTime(), info.GetModificationTime());
        EXPECT_EQ(info.GetCreationTime(), static_cast<uint64_t>(-1));
        EXPECT_EQ(info.GetDeviceID(), static_cast<uint64_t>(-1));
        EXPECT_EQ(info.GetUID(), 0u);
        EXPECT_TRUE(info.GetOwnerName().empty());
    }
}

// A folder's metadata live on its marker object. The test covers creating markers with and without
// metadata, rewriting the metadata, and the two folders that have no marker to write to.
TEST_F(GSBridgeServerTest, FoldersAreMarkersWithTheirMetadata) {
    // Creating a/b writes its marker and nothing else.
    ASSERT_TRUE(bridge->CreateFolder(PathOf("a/b"), nullptr));
    // No marker is written for the parent "a"; it exists through the name "a/b/" alone.
    EXPECT_EQ(AllObjects(), (std::vector<std::string>{"a/b/"}));
    EXPECT_TRUE(bridge->GetFileInfo(PathOf("a/b"), 0).IsDirectory());

    FSMeta meta = bridge->CreateFSMeta();
    ASSERT_TRUE(meta->Set("mode", kFolderMode, false));
    const auto folder = Folder("m");
    ASSERT_TRUE(folder->CreateWithMeta(CreateArg(), meta));
    EXPECT_EQ(MetaOf("m/"), (std::map<std::string, std::string>{{"mode", kFolderMode}}));

    // New metadata goes to the marker, the copy onto itself.
    ASSERT_TRUE(meta->Set("ctime", "1600000000", false));
    SkipLines();
    // Metadata of a stored object are changed by copying it onto itself, which is why a single PUT
    // on m/ is expected and no upload beside it.
    const WriteFSMetaResult written = folder->WriteFSMeta(meta, 0, UINT64_MAX);
    EXPECT_TRUE(written.success);
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("PUT m/ 200", 0), 0u) << sent[0];
    // The copy carries the complete set. The mode is still there because meta holds it along with
    // the new ctime.
    EXPECT_EQ(MetaOf("m/"), (std::map<std::string, std::string>{{"ctime", "1600000000"}, {"mode", kFolderMode}}));
    // A folder that exists only as a prefix has no marker to copy.
    EXPECT_FALSE(Folder("nothing")->WriteFSMeta(meta, 0, UINT64_MAX).success);
    // The bucket keeps no metadata: nothing is sent.
    SkipLines();
    const auto root = Folder("");
    EXPECT_FALSE(root->WriteFSMeta(meta, 0, UINT64_MAX).success);
    // The error comes from the handle itself, as no request was sent that could have returned one.
    EXPECT_EQ(root->GetLastError().system_error, EINVAL);
    EXPECT_TRUE(Sent().empty());
    mark = server->LogLines().size();
}

// Deleting a folder lists its subtree and deletes object by object. An object that is already gone
// counts as deleted, so a 404 on the way must neither stop the rest nor make the result a failure.
TEST_F(GSBridgeServerTest, RecursiveDeletesCarryOnPastVanishedObjects) {
    Put("a/b/", "");
    Put("a/b/x", "x");
    Put("a/b/c/", "");
    Put("a/b/c/y", "y");
    Put("a/keep", "k");
    // Answered as if another client had deleted it meanwhile.
    ASSERT_TRUE(server->AddFault(Fault("DELETE", "/a/b/c/y", 404, "NoSuchKey")));
    SkipLines();
    ASSERT_TRUE(Folder("a/b")->Delete(true));
    const std::vector<std::string> sent = Sent();
    // The listing returns a/b/ first, yet the folder's own marker is deleted last, after
    // everything below it.
    const std::vector<std::string> expected = {"GET ?", "DELETE a/b/c/ ", "DELETE a/b/c/y 404", "DELETE a/b/x ",
                                               "DELETE a/b/ "};
    ASSERT_EQ(sent.size(), expected.size()) << ::testing::PrintToString(sent);
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].rfind(expected[i], 0), 0u) << sent[i];
    // Without a delimiter one listing brings the names at all depths, so the subfolder c needs no
    // listing of its own.
    EXPECT_EQ(sent[0].find("delimiter"), std::string::npos) << sent[0];
    // y is still stored because the fault answered in the server's place and the delete was not
    // carried out; a/keep lies outside the folder.
    EXPECT_EQ(AllObjects(), (std::vector<std::string>{"a/b/c/y", "a/keep"}));

    // Without its marker, non-recursively: one Delete Object, success.
    SkipLines();
    ASSERT_TRUE(Folder("gone")->Delete(false));
    // No listing precedes a non-recursive delete, and a marker that never existed is no error.
    EXPECT_EQ(Sent().size(), 1u);
    // An empty folder: one listing and its marker.
    Put("empty/", "");
    SkipLines();
    ASSERT_TRUE(Folder("empty")->Delete(true));
    EXPECT_EQ(Sent().size(), 2u);
    mark = server->LogLines().size();
}

// The root's "own marker" would be the bucket, so a recursive delete there has to empty it and
// stop before the last step that other folders get.
TEST_F(GSBridgeServerTest, DeletingTheRootKeepsTheBucket) {
    Put("x", "x");
    Put("d/", "");
    Put("d/y", "y");
    SkipLines();
    ASSERT_TRUE(Folder("")->Delete(true));
    // With the bucket's name removed, a delete of the bucket itself would read "DELETE" followed
    // by two spaces.
    for (const std::string& line : Sent()) EXPECT_NE(line.rfind("DELETE  ", 0), 0u) << line;
    EXPECT_TRUE(AllObjects().empty());
    // An empty listing alone would not prove it, so the bucket is asked for directly and then
    // looked up through the bridge.
    const auto head = Send(std::make_shared<GSHeadBucketRequest>());
    EXPECT_FALSE(head->response.IsError()) << head->response.error.ToString();
    EXPECT_TRUE(bridge->GetFileInfo(PathOf(""), 0).IsDirectory());
}

// A link is an object whose body is the target and whose mode in the metadata marks it as a link.
// The handle has to write both in one creation and keep to the 1024 bytes that the reading side
// accepts.
TEST_F(GSBridgeServerTest, LinkHandlesWriteTheirTargetWhole) {
    FSMeta meta = bridge->CreateFSMeta();
    ASSERT_TRUE(meta->Set("mode", kLinkMode, false));
    CreateArg arg;
    arg.linkTarget = std::string(1024, 'a');
    const std::shared_ptr<SyncHandle> link = bridge->OpenHandle(PathOf("l/at1024"), FT_SYMLINK);
    ASSERT_TRUE(link->CreateWithMeta(arg, meta));
    // Read back by a separate lookup, so the check covers what was stored and not what the handle
    // remembers.
    const SyncFileInfo written = bridge->GetFileInfo(PathOf("l/at1024"), 0);
    EXPECT_TRUE(written.IsSymlink());
    EXPECT_EQ(written.GetSymlinkTarget(), arg.linkTarget);
    // The target stands in the body alone; the metadata hold nothing but the mode.
    EXPECT_EQ(MetaOf("l/at1024"), (std::map<std::string, std::string>{{"mode", kLinkMode}}));

    // Too long: refused before anything is sent.
    SkipLines();
    arg.linkTarget = std::string(1025, 'b');
    const std::shared_ptr<SyncHandle> tooLong = bridge->OpenHandle(PathOf("l/at1025"), FT_SYMLINK);
    EXPECT_FALSE(tooLong->CreateWithMeta(arg, meta));
    // The same code and message as when an overlong link is met while reading, so callers handle
    // both alike.
    EXPECT_EQ(tooLong->GetLastError().code, SE_FS_INVALID_SYMLINK);
    EXPECT_EQ(tooLong->GetLastError().message, "Link too long");
    EXPECT_TRUE(Sent().empty());

    // Without metadata the target is a plain file's content.
    arg.linkTarget = "target.txt";
    // The handle was opened as a link, but that leaves no trace in the object: without a mode in
    // the metadata it is later read as a file.
    ASSERT_TRUE(bridge->OpenHandle(PathOf("l/plain"), FT_SYMLINK)->Create(arg));
    const SyncFileInfo plain = bridge->GetFileInfo(PathOf("l/plain"), 0);
    EXPECT_TRUE(plain.IsFile());
    // The ten bytes of "target.txt".
    EXPECT_EQ(plain.GetSize(), 10u);
    EXPECT_TRUE(MetaOf("l/plain").empty());
}

}  // namespace gs_bridge_server_test
