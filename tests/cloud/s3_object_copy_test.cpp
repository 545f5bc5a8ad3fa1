// Server-side copies of S3 objects: the part-size rules and the plan of
// part copies (a 10 GiB metadata update planned without its data), then
// against the cloud test server: CopyTo in its three ways, metadata
// updates by a copy onto itself and by part copies, the window of part
// copies in flight, and a failed part that aborts only after the parts in
// flight have come back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudStorage.h"
#include "cloud/FrontLogKinds.h"
#include "cloud/S3HandleServerTest.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/S3FileHandle.h"
#include "cloud/s3/S3ObjectCopy.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"

namespace s3_object_copy_test {


using testsupport::CloudFault;

constexpr uint64_t kMiB = 1024 * 1024;

// The low byte of i * 13 repeats every 256 bytes, so i >> 10 is added to make each KiB differ from
// its neighbour: with seed 1, byte 0 is 1 and byte 1024 is 2. Parts of 1 KiB put together in the
// wrong order would therefore not compare equal.
ByteVector Bytes(size_t size, uint8_t seed) {
    ByteVector bytes;
    bytes.resize(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 10));
    return bytes;
}

TEST(S3PartSize, StartsBySizeAndDoublesBelowTenThousandParts) {
    struct Case {
        uint64_t n;
        uint64_t partSize;
        size_t parts;
    };
    // Up to 5 GiB the size starts at 5 MiB, above that at 128 MiB, and it doubles until at most
    // 10,000 parts are needed. 5 GiB gives exactly 1024 parts, and one byte more gives 40 full
    // parts of 128 MiB and a last one of a single byte. 2,000,000,000,000 bytes would need 14,902
    // parts of 128 MiB, so one doubling brings them down to 7,451.
    const std::vector<Case> cases = {
        {5368709120ull, 5 * kMiB, 1024},
        {5368709121ull, 128 * kMiB, 41},
        {2000000000000ull, 256 * kMiB, 7451},
        {1, 5 * kMiB, 1},
        // 10,000 parts of 1 GiB still fit; one byte more doubles.
        {10000ull << 30, 1024 * kMiB, 10000},
        {(10000ull << 30) + 1, 2048 * kMiB, 5001},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(S3PartSize(c.n), c.partSize) << c.n;
        EXPECT_EQ(S3CopyPartPlan(c.n, S3PartSize(c.n)).size(), c.parts) << c.n;
    }
    // A metadata update starts at 128 MiB whatever the object's size, where S3PartSize would
    // choose 5 MiB for the same 5 MiB object.
    EXPECT_EQ(S3MetaUpdatePartSize(5 * kMiB), 128 * kMiB);
    // An empty object has no parts, not one part of length 0.
    EXPECT_TRUE(S3CopyPartPlan(0, 5 * kMiB).empty());
}

TEST(S3PartSize, PlanCoversTheObjectOnce) {
    const std::vector<S3CopyPart> plan = S3CopyPartPlan(12 * kMiB, 5 * kMiB);
    ASSERT_EQ(plan.size(), 3u);
    // Every part but the last has the full size, and the last takes the remainder: 12 - 2 * 5 = 2
    // MiB.
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 5 * kMiB}, {5 * kMiB, 5 * kMiB}, {10 * kMiB, 2 * kMiB}};
    for (size_t i = 0; i < plan.size(); ++i) {
        // S3 numbers parts from 1, so the number is one more than the index.
        EXPECT_EQ(plan[i].number, static_cast<int64_t>(i + 1));
        EXPECT_EQ(std::make_pair(plan[i].offset, plan[i].length), want[i]);
    }
}

// A 10 GiB object cannot be stored here: its update is checked as the
// requests it would send.
TEST(S3PartSize, TenGiBMetadataUpdateIsEightyGuardedPartCopies) {
    const uint64_t n = 10ull << 30;
    const uint64_t partSize = S3MetaUpdatePartSize(n);
    EXPECT_EQ(partSize, 128 * kMiB);
    const std::vector<S3CopyPart> plan = S3CopyPartPlan(n, partSize);
    ASSERT_EQ(plan.size(), 80u);
    const int64_t guard = 1700000000;
    // The guard is given in seconds, while the header carries it as an HTTP date.
    const std::string date = Timestamp::Format(Timestamp::FromSeconds(guard), kTimestampHttp);
    // The end of the ranges seen so far. Each part must start exactly there, which rules out gaps
    // and overlaps, and the sum must come to the object's size.
    uint64_t covered = 0;
    for (const S3CopyPart& part : plan) {
        const auto request = MakeS3PartCopy("big.bin", "upload-1", "big.bin", part, guard);
        const auto& headers = request->GetHeaders();
        ASSERT_EQ(headers.count("x-amz-copy-source-if-unmodified-since"), 1u) << part.number;
        EXPECT_EQ(headers.at("x-amz-copy-source-if-unmodified-since"), date);
        // Both ends of the range are inclusive, hence the - 1: the first part is
        // bytes=0-134217727.
        EXPECT_EQ(headers.at("x-amz-copy-source-range"),
                  "bytes=" + std::to_string(covered) + "-" + std::to_string(covered + part.length - 1));
        covered += part.length;
    }
    EXPECT_EQ(covered, n);
    // Without a guard, no condition.
    const auto plain = MakeS3PartCopy("big.bin", "upload-1", "big.bin", plan[0], -1);
    EXPECT_EQ(plain->GetHeaders().count("x-amz-copy-source-if-unmodified-since"), 0u);
}

// Sets up and inspects objects with requests of its own, apart from the handle under test. Those
// requests show up in the front's lines too, so a test calls SkipLines() after its setup and takes
// Kinds() before it looks at the result with Object() or MetaOf().
class S3ObjectCopyTest : public testsupport::S3HandleServerTest {
protected:
    void Put(const std::string& key, const ByteVector& data, const S3Metadata& metadata = {}) {
        auto put = std::make_shared<S3PutObjectRequest>(key, ByteVector(data), metadata);
        Connection()->Request(put);
        ASSERT_FALSE(put->response.IsError()) << put->response.error.ToString();
    }
    ByteVector Object(const std::string& key) {
        auto get = std::make_shared<S3GetObjectRequest>(key);
        Connection()->Request(get);
        EXPECT_FALSE(get->response.IsError()) << get->response.error.ToString();
        return get->response.data;
    }
    S3FSMetaImpl MetaOf(const std::string& key) {
        auto head = std::make_shared<S3HeadObjectRequest>(key);
        Connection()->Request(head);
        EXPECT_FALSE(head->response.IsError()) << head->response.error.ToString();
        return S3FSMetaImpl(head->response.metadata);
    }
    static FSMeta Meta(const std::string& mode) {
        auto record = std::make_shared<S3FSMetaImpl>();
        record->Set("mode", mode, false);
        return FSMeta(record);
    }
    // "METHOD what status" per front line, as the handle tests name them.
    std::vector<std::string> Kinds() { return testsupport::FrontKinds(NewLines()); }
};

TEST_F(S3ObjectCopyTest, CopyToByCopyFlags) {
    // 1 KiB is a single part even when multipart is forced. S3 sets no minimum for the last part,
    // so the completion is accepted.
    const ByteVector data = Bytes(1024, 1);
    Put("src.bin", data, {{"mode", "420"}});
    struct Case {
        const char* name;
        unsigned flags;
        bool withMeta;
        std::vector<std::string> sent;
    };
    // The expected requests tell the ways apart. A copy through the agent fetches the data with a
    // GET and sends it again, while the server-side ways have no GET. All of them first ask for
    // the source with a HEAD.
    const std::vector<Case> cases = {
        {"one copy", 0, false, {"HEAD object 200", "PUT object 200"}},
        {"forced multipart",
         S3FileHandle::kCopyMultipart,
         false,
         {"HEAD object 200", "POST initiate 200", "PUT part 1 200", "POST complete 200"}},
        {"through the agent", S3FileHandle::kCopyThroughAgent, false,
         {"HEAD object 200", "GET object 200", "PUT object 200"}},
        {"through the agent, new metadata", S3FileHandle::kCopyThroughAgent, true,
         {"HEAD object 200", "GET object 200", "PUT object 200"}},
        {"one copy, new metadata", 0, true, {"HEAD object 200", "PUT object 200"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handle names the destination, and the source is passed to CopyTo. Each case
        // overwrites the same dst.bin.
        S3FileHandle handle(PathOf("dst.bin"), Transport());
        SkipLines();
        ASSERT_TRUE(handle.CopyTo(PathOf("src.bin"), FT_FILE, c.withMeta ? Meta("384") : FSMeta(), c.flags))
            << handle.GetLastError().ToString();
        // This has to come before the two checks below, whose own GET and HEAD would otherwise be
        // counted.
        EXPECT_EQ(Kinds(), c.sent);
        EXPECT_EQ(Object("dst.bin"), data);
        // The source's metadata, or the given record, whichever way.
        EXPECT_EQ(MetaOf("dst.bin").Get("mode", false).value_or(""), c.withMeta ? "384" : "420");
    }
}

TEST_F(S3ObjectCopyTest, CopyFromAMissingSourceSendsNoCopy) {
    S3FileHandle handle(PathOf("dst.bin"), Transport());
    EXPECT_FALSE(handle.CopyTo(PathOf("missing.bin"), FT_FILE, 0));
    // The 404 of the HEAD reaches the caller as ENOENT, and the copy ends there without touching
    // the destination.
    EXPECT_EQ(handle.GetLastError().system_error, ENOENT);
    EXPECT_EQ(Kinds(), std::vector<std::string>{"HEAD object 404"});
}

TEST_F(S3ObjectCopyTest, MetadataUpdateCopiesTheObjectOntoItself) {
    const ByteVector data = Bytes(1024, 2);
    Put("file.bin", data, {{"mode", "420"}});
    S3FileHandle handle(PathOf("file.bin"), Transport());
    SkipLines();
    ErrorInfo error;
    const WriteFSMetaResult result = handle.WriteFSMeta(Meta("33261"), data.size(), ~0ull, &error);
    ASSERT_TRUE(result.success) << error.ToString();
    // Copying an object onto itself gives it a new modification time. The result hands that time
    // back, so the caller can tell its own update from a change made by someone else.
    EXPECT_EQ(result.time, WriteFSMetaResult::Time::kChanged);
    EXPECT_GT(result.mtime, 0);
    // A single PUT and no GET: the data stays on the server.
    EXPECT_EQ(Kinds(), std::vector<std::string>{"PUT object 200"});
    EXPECT_EQ(*MetaOf("file.bin").Get("mode", false), "33261");
    EXPECT_EQ(Object("file.bin"), data);
    // A source changed since the guard time: the server's 412 leaves the
    // old metadata (s3rver ignores the condition; the front answers for it).
    ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Status, "PUT", "file.bin", 1, 412, "PreconditionFailed", 0)));
    const WriteFSMetaResult guarded = handle.WriteFSMeta(Meta("420"), data.size(), 1600000000, &error);
    EXPECT_FALSE(guarded.success);
    EXPECT_TRUE(error.IsPreconditionFailed());
    EXPECT_EQ(*MetaOf("file.bin").Get("mode", false), "33261");
    // A record is needed: nothing is sent without one.
    SkipLines();
    // Refused with EINVAL before any request, as the empty list of front lines below confirms.
    EXPECT_FALSE(handle.WriteFSMeta(FSMeta(), data.size(), ~0ull, &error).success);
    EXPECT_EQ(error.system_error, EINVAL);
    EXPECT_TRUE(Kinds().empty());
}

TEST_F(S3ObjectCopyTest, MetadataUpdateByPartCopiesKeepsTheData) {
    // With parts of 5 MiB, the least S3 accepts for any part but the last, this makes three: 5, 5
    // and 2 MiB.
    const ByteVector data = Bytes(12 * kMiB, 3);
    Put("parts.bin", data, {{"mode", "420"}});
    S3FileHandle handle(PathOf("parts.bin"), Transport());
    auto connection = Connection();
    SkipLines();
    // A multipart upload gets its metadata when it is initiated and not from the parts copied into
    // it, so the new record has to be passed along.
    const std::optional<S3Metadata> metadata = S3RequestMetadataOf(Meta("33261"));
    ErrorInfo error;
    // Source and destination are the same key. The guard lies an hour ahead, so the object just
    // written counts as unmodified since then.
    ASSERT_TRUE(S3MultipartCopy(*connection, handle, "parts.bin", "parts.bin", data.size(), 5 * kMiB, metadata,
                                Timestamp::Now().seconds + 3600, &error))
        << error.ToString();
    std::vector<std::string> kinds = Kinds();
    // Must stop the test on failure: the iterators below leave out the first and last line and
    // need both to exist.
    ASSERT_EQ(kinds.size(), 5u);
    EXPECT_EQ(kinds.front(), "POST initiate 200");
    EXPECT_EQ(kinds.back(), "POST complete 200");
    // The part copies run side by side and may finish in any order. Only the initiation and the
    // completion have a fixed place.
    std::sort(kinds.begin() + 1, kinds.end() - 1);
    EXPECT_EQ(std::vector<std::string>(kinds.begin() + 1, kinds.end() - 1),
              (std::vector<std::string>{"PUT part 1 200", "PUT part 2 200", "PUT part 3 200"}));
    EXPECT_EQ(*MetaOf("parts.bin").Get("mode", false), "33261");
    EXPECT_EQ(Object("parts.bin"), data);
}

// At most sixteen part copies in flight: with part 1 held back, parts 2 to
// 16 come back before it and 17 on only after it.
TEST_F(S3ObjectCopyTest, PartCopiesRunInABoundedWindow) {
    // 20 parts of 1 KiB: 1 to 16 fill the window, and 17 to 20 have to wait.
    const ByteVector data = Bytes(20 * 1024, 4);
    Put("window.bin", data);
    // The "&" ends the number, so that the fault for part 1 does not match parts 10 to 19 as well.
    ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Delay, "PUT", "partNumber=1&", 1, 200, "", 3000)));
    S3FileHandle handle(PathOf("window-copy.bin"), Transport());
    auto connection = Connection();
    SkipLines();
    ErrorInfo error;
    // Parts of 1 KiB: the completion is refused (parts below 5 MiB), and
    // the upload is aborted.
    EXPECT_FALSE(S3MultipartCopy(*connection, handle, "window-copy.bin", "window.bin", data.size(), 1024, std::nullopt,
                                 -1, &error));
    EXPECT_EQ(error.http_status, 400);
    const std::vector<std::string> kinds = Kinds();
    // For a line that is not there this returns kinds.size(), a position after all others. Each
    // result is therefore checked against the size first, or a missing part 17 would pass as one
    // that came after part 1.
    const auto at = [&kinds](const std::string& kind) {
        return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin();
    };
    const auto first = at("PUT part 1 200");
    ASSERT_LT(static_cast<size_t>(first), kinds.size());
    for (int k = 2; k <= 20; ++k) {
        const auto position = at("PUT part " + std::to_string(k) + " 200");
        ASSERT_LT(static_cast<size_t>(position), kinds.size()) << k;
        // Places freed by parts 2 to 16 do not let part 17 start: the window moves on only when
        // its oldest part is back.
        if (k <= 16) EXPECT_LT(position, first) << k;
        else EXPECT_GT(position, first) << k;
    }
    EXPECT_EQ(kinds.back(), "DELETE abort 204");
}

// A failed part stops new ones; the abort waits for those in flight.
TEST_F(S3ObjectCopyTest, FailedPartAbortsAfterThePartsInFlight) {
    // Eight parts all fit in one window, so part 5 can be in flight when part 3 fails.
    const ByteVector data = Bytes(8 * 1024, 5);
    Put("fail.bin", data);
    ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Status, "PUT", "partNumber=3&", 1, 409, "OperationAborted", 0)));
    // Part 5 is held back so that it is still running when the 409 of part 3 arrives.
    ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Delay, "PUT", "partNumber=5&", 1, 200, "", 1000)));
    S3FileHandle handle(PathOf("fail-copy.bin"), Transport());
    auto connection = Connection();
    SkipLines();
    ErrorInfo error;
    EXPECT_FALSE(S3MultipartCopy(*connection, handle, "fail-copy.bin", "fail.bin", data.size(), 1024, std::nullopt,
                                 -1, &error));
    // The failure of part 3 is what the caller sees. Neither the late 200 of part 5 nor the 204 of
    // the abort replaces it, and the handle keeps the same error.
    EXPECT_EQ(error.http_status, 409);
    EXPECT_EQ(handle.GetLastError().http_status, 409);
    const std::vector<std::string> kinds = Kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "DELETE abort 204");
    // Together with the abort being the last line, this shows the order: part 5 came back first.
    // An abort sent earlier could leave a part arriving for an upload that is already gone.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "PUT part 5 200"), kinds.end());
    // Compared by prefix, so that a completion counts whatever its status. None may be sent once a
    // part has failed.
    EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [](const std::string& k) { return k.rfind("POST complete", 0) == 0; }),
              0);
}

}  // namespace s3_object_copy_test
