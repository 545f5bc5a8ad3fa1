// The S3 file handle against the cloud test server: sizes, reads, the
// choice between one PUT and a part, the part layout it refuses, Flush
// completing only the exact set of parts, the ways BeginUpload takes,
// resumes, aborts or starts an upload, an upload that outlives its handle
// and its server, and deletes. Requests are counted in the front's log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/CloudStorage.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/S3FileHandle.h"
#include "cloud/s3/requests/S3MultipartRequests.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "cloud/s3/requests/S3PartRequests.h"
#include "cloud/FrontLogKinds.h"
#include "cloud/S3HandleServerTest.h"
#include "fs/LineCapture.h"
#include "support/HttpTestServer.h"

namespace s3_file_handle_test {


using testsupport::CloudFault;

// Both sizes are 32-bit, as WriteAt takes its length; the largest product the tests form in that
// type, 30 * kMiB, still fits.
constexpr uint32_t kMiB = 1024 * 1024;
// S3 takes no part below 5 MiB except the last one, and the layout test expects a begin with 1 MiB
// parts to fail with EINVAL. A smaller value here would make nearly every upload test fail at its
// begin.
constexpr uint32_t kPart = 5 * kMiB;
// The hash of the file version the uploads hold.
constexpr char kFileHash[] = "0F33199E19A22D894804768F2268FA0DC646F92D";
// The owner's stamp of that version.
constexpr char kVersionStamp[] = "20874A275E94B6144E11EC0915D1CDCC9E927AF6:7727105525141209089:1799106953";

// Makes test data that is the same on each run for a given size and seed. The low bits of i * 7
// repeat every 256 bytes, and the shift adds one per 4096 bytes, so neighbouring 4 KiB blocks
// differ: with seed 1, byte 0 is 1, byte 1 is 8 and byte 4096 is 2. Tests that overwrite an object
// use another seed for the second write, so old content can't pass for new.
ByteVector Bytes(size_t size, uint8_t seed) {
    ByteVector bytes;
    bytes.resize(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 12));
    return bytes;
}

using testsupport::FrontKinds;

// Adds to the server fixture the steps the tests repeat. Object and UploadOf look past the handle,
// at the store and at the uploads map, so a test checks what a handle left behind and not just
// what it reports.
class S3FileHandleTest : public testsupport::S3HandleServerTest {
protected:
    // Each call makes a separate handle, even for a key used before; that is how the tests play a
    // later run that has only the store and the uploads map to go by. The open is checked with
    // EXPECT because ASSERT can't be used in a function that returns a value, so a handle that
    // failed to open is still returned.
    std::shared_ptr<S3FileHandle> Handle(const std::string& key, OpenMode mode = OpenMode::ReadWrite) {
        auto handle = std::make_shared<S3FileHandle>(PathOf(key), Transport());
        EXPECT_TRUE(handle->Open(mode));
        return handle;
    }
    // Part k of the object data, written through the handle.
    uint32_t WritePart(S3FileHandle& handle, const ByteVector& data, uint64_t k, uint64_t partSize,
                       IOResult* out = nullptr) {
        // Parts count from 1, as S3 numbers them. With 10485860 bytes and 5 MiB parts, part 3
        // starts at 10485760 and has min(5242880, 100) = 100 bytes. The offset must not lie past
        // the end of the data: the subtraction below is unsigned and would wrap to a huge length,
        // which the minimum then turns into a full part.
        const uint64_t offset = (k - 1) * partSize;
        const uint64_t length = std::min<uint64_t>(partSize, data.size() - offset);
        return handle.WriteAt(data.data() + offset, static_cast<uint32_t>(length), offset, out);
    }
    // Reads the object with a GET of its own over the fixture's connection, not through a handle.
    // Tests that check the log do so before calling this, so that the GET is not taken for a
    // request of the handle. An error reply is recorded as a failure and the data is returned all
    // the same.
    ByteVector Object(const std::string& key) {
        auto get = std::make_shared<S3GetObjectRequest>(key);
        Connection()->Request(get);
        EXPECT_FALSE(get->response.IsError()) << get->response.error.ToString();
        return get->response.data;
    }
    // An empty string means the uploads map has no upload for the key. The map belongs to the
    // CloudStorage singleton, so an entry outlasts the handle that made it.
    std::string UploadOf(const std::string& key) { return CloudStorage::Instance().GetUpload(PathOf(key)); }
};

TEST_F(S3FileHandleTest, SizeDuringAnUploadComesFromItsParts) {
    // Two full parts and 100 bytes: 2 * 5242880 + 100 = 10485860, so the last part is a short one.
    const ByteVector data = Bytes(10485860, 1);
    auto handle = Handle("size.bin");
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    ASSERT_TRUE(handle->BeginUpload(data.size(), &params, false, nullptr)) << handle->GetLastError().ToString();
    // The desired size given to the begin is not the size reported: until a part is stored there
    // are 0 bytes.
    EXPECT_EQ(handle->GetSize(), 0u);
    for (uint64_t k = 1; k <= 3; ++k) ASSERT_EQ(WritePart(*handle, data, k, kPart), k < 3 ? kPart : 100u);
    // Drops the lines logged so far, here those of the begin and the three parts, so that the next
    // check sees GetSize alone.
    SkipLines();
    EXPECT_EQ(handle->GetSize(), 10485860u);
    // The handle adds up the parts it has recorded, so asking for the size costs no request while
    // the upload is pending.
    EXPECT_TRUE(NewLines().empty());
    ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
    EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>{"POST complete 200"});
    EXPECT_EQ(handle->GetSize(), 10485860u);
    // Once the upload is completed there are no parts to add up, and the size comes from the store
    // by a HEAD. NewLines returns only what was logged since it was last called, so the POST
    // checked above is not seen again.
    EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>{"HEAD object 200"});
    EXPECT_EQ(Object("size.bin"), data);
    // Completing the upload also takes it out of the uploads map; a left entry would lead the next
    // begin to an upload the store no longer has.
    EXPECT_TRUE(UploadOf("size.bin").empty());
}

// A write at offset 0 may be a whole object or part 1. With an upload begun for 12 MiB, a full 5
// MiB is part 1, while 4 MiB is too short for a part inside the object and becomes a single PUT
// after the upload is aborted. With no desired size, 5 MiB is a whole object as well. With a size
// but no upload, the write is refused with EINVAL and nothing is sent.
TEST_F(S3FileHandleTest, OffsetZeroWritesChooseByLengthAndDesiredSize) {
    struct Case {
        const char* name;
        uint32_t length;
        // Says that the handle has a desired size of 12 MiB. Where upload is true the begin sets
        // it, otherwise Truncate does.
        bool desired;
        bool upload;
        std::vector<std::string> sent;
        uint32_t written;
    };
    const std::vector<Case> cases = {
        {"4 MiB, desired size", 4 * kMiB, true, true, {"DELETE abort 204", "PUT object 200"}, 4 * kMiB},
        {"5 MiB, desired size", 5 * kMiB, true, true, {"PUT part 1 200"}, 5 * kMiB},
        {"5 MiB, no desired size", 5 * kMiB, false, false, {"PUT object 200"}, 5 * kMiB},
        // A size set by Truncate alone is no upload to put a part into.
        {"5 MiB, Truncate alone", 5 * kMiB, true, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteVector data = Bytes(c.length, 2);
        auto handle = Handle("zero.bin");
        if (c.upload) {
            const UploadPartParams params{kPart, kFileHash, kVersionStamp};
            ASSERT_TRUE(handle->BeginUpload(12 * kMiB, &params, false, nullptr));
        } else if (c.desired) {
            handle->Truncate(12 * kMiB);
        }
        // The begin has already logged its own requests; they are dropped so that the expected
        // list holds just those of the write.
        SkipLines();
        IOResult result;
        EXPECT_EQ(handle->WriteAt(data.data(), c.length, 0, &result), c.written);
        EXPECT_EQ(FrontKinds(NewLines()), c.sent);
        // A refused write reports the error twice, in the caller's result and as the handle's last
        // error, and both have to agree.
        if (c.written == 0) {
            EXPECT_EQ(result.system_error, EINVAL);
            EXPECT_EQ(handle->GetLastError().system_error, EINVAL);
        } else {
            EXPECT_EQ(result.count, c.written);
        }
        // Only the case that stored part 1 still has an upload here. All cases share one key, so
        // it is aborted to keep later cases from meeting it in the uploads map.
        if (handle->HasPendingUpload()) {
            EXPECT_TRUE(handle->AbortUpload(nullptr, nullptr));
        }
        handle->Close();
    }
}

TEST_F(S3FileHandleTest, SmallWriteDuringAnUploadAbortsItFirst) {
    auto handle = Handle("small.bin");
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    ASSERT_TRUE(handle->BeginUpload(12 * kMiB, &params, false, nullptr));
    // A part is stored first, so the abort has real data to discard and not just an empty upload.
    const ByteVector part = Bytes(kPart, 3);
    ASSERT_EQ(handle->WriteAt(part.data(), kPart, 0), kPart);
    ASSERT_FALSE(UploadOf("small.bin").empty());
    SkipLines();
    const ByteVector small = Bytes(1024, 4);
    EXPECT_EQ(handle->WriteAt(small.data(), 1024, 0), 1024u);
    // The order counts: the upload is ended before the object is written, so its part can't be
    // completed later over the new content.
    EXPECT_EQ(FrontKinds(NewLines()), (std::vector<std::string>{"DELETE abort 204", "PUT object 200"}));
    EXPECT_FALSE(handle->HasPendingUpload());
    EXPECT_TRUE(UploadOf("small.bin").empty());
    // The object is the 1024 bytes alone; nothing of the 5 MiB part is left in it.
    EXPECT_EQ(Object("small.bin"), small);
}

// Some stores have no abort (s3rver answers 405): the upload is forgotten,
// here and in the uploads map, and the object is written all the same.
TEST_F(S3FileHandleTest, SmallWriteGoesOnWhenTheAbortIsRefused) {
    // Set up before the write, since the warning looked for below is logged while the write runs.
    LineCapture log;
    auto handle = Handle("refused.bin");
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    // The desired size is a single part of 2 MiB. The write below covers all of it, yet being
    // shorter than the part size it goes out as a plain PUT, and that is what brings on the abort.
    ASSERT_TRUE(handle->BeginUpload(2 * kMiB, &params, false, nullptr));
    ASSERT_FALSE(UploadOf("refused.bin").empty());
    // Matching on the uploadId parameter limits the fault to requests about an upload, so a DELETE
    // of the object itself would not be caught.
    ASSERT_TRUE(server->AddFault(
        CloudFault(CloudFault::Kind::Status, "DELETE", "uploadId=", -1, 405, "MethodNotAllowed", 0)));
    SkipLines();
    const ByteVector first = Bytes(2 * kMiB, 6);
    IOResult written;
    EXPECT_EQ(handle->WriteAt(first.data(), 2 * kMiB, 0, &written), 2 * kMiB);
    // The refused abort must not show in the result or in the last error, because the write itself
    // succeeded. The log line is the only trace of it.
    EXPECT_FALSE(written.HasError()) << written.ToString();
    EXPECT_FALSE(handle->GetLastError().HasError()) << handle->GetLastError().ToString();
    EXPECT_EQ(FrontKinds(NewLines()), (std::vector<std::string>{"DELETE abort 405", "PUT object 200"}));
    EXPECT_FALSE(handle->HasPendingUpload());
    EXPECT_TRUE(UploadOf("refused.bin").empty());
    EXPECT_EQ(Object("refused.bin"), first);
    bool logged = false;
    for (const std::string& line : log.Lines()) logged = logged || line.find("unable to abort upload") != std::string::npos;
    EXPECT_TRUE(logged);
    // Nothing is left to abort before the next write.
    const ByteVector second = Bytes(1024, 7);
    // If the handle still held the upload, this second small write would begin with another
    // DELETE, and the list below would have two entries.
    SkipLines();
    EXPECT_EQ(handle->WriteAt(second.data(), 1024, 0), 1024u);
    EXPECT_EQ(FrontKinds(NewLines()), (std::vector<std::string>{"PUT object 200"}));
    EXPECT_EQ(Object("refused.bin"), second);
}

// The desired size gives the number of parts Flush waits for. At 16 MiB that is 4, so parts 1 to 3
// are an upload still under way: Flush succeeds, sends nothing and leaves it pending. At 15 MiB it
// is 3, and exactly parts 1 to 3 are completed. Parts 1, 2 and 4 have the right count but a gap;
// parts 1 to 4 are one too many; at 14 MiB the third part should have 4 MiB and has 5. Those three
// fail with "incomplete upload".
TEST_F(S3FileHandleTest, FlushCompletesOnlyTheExactParts) {
    // Long enough for four full parts, so each part any case writes is exactly 5 MiB whatever size
    // the upload was begun for.
    const ByteVector data = Bytes(20 * kMiB, 5);
    struct Case {
        const char* name;
        // This size has to admit each part the case writes, since WriteAt refuses parts outside
        // the layout. Part 4 needs 20 MiB, which is why those cases begin larger and are cut down
        // afterwards.
        uint64_t begin;     // desired size given to BeginUpload
        std::vector<uint64_t> parts;
        uint64_t truncate;  // 0: none
        bool flushed;
        std::vector<std::string> sent;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"parts 1-3 at 15 MiB", 15 * kMiB, {1, 2, 3}, 0, true, {"POST complete 200"}, false},
        {"parts 1-3 at 16 MiB", 16 * kMiB, {1, 2, 3}, 0, true, {}, true},
        // The size changed under the parts: a gap below the count.
        {"parts 1, 2, 4 at 15 MiB", 20 * kMiB, {1, 2, 4}, 15 * kMiB, false, {}, true},
        // A part past the end and a short last one.
        {"parts 1-4 at 15 MiB", 20 * kMiB, {1, 2, 3, 4}, 15 * kMiB, false, {}, true},
        {"parts 1-3 at 14 MiB", 15 * kMiB, {1, 2, 3}, 14 * kMiB, false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = Handle("flush.bin");
        const UploadPartParams params{kPart, kFileHash, kVersionStamp};
        ASSERT_TRUE(handle->BeginUpload(c.begin, &params, false, nullptr)) << handle->GetLastError().ToString();
        for (uint64_t k : c.parts) ASSERT_EQ(WritePart(*handle, data, k, kPart), kPart);
        // Changes the desired size after the parts are stored and leaves the parts as they are.
        // This is how the test gets sets of parts that no longer fit the size.
        if (c.truncate != 0) handle->Truncate(c.truncate);
        SkipLines();
        ErrorInfo error;
        EXPECT_EQ(handle->Flush(&error), c.flushed);
        EXPECT_EQ(FrontKinds(NewLines()), c.sent);
        // A failed Flush doesn't drop the upload: the caller can still add parts or abort it.
        EXPECT_EQ(handle->HasPendingUpload(), c.pending);
        if (!c.flushed) {
            EXPECT_EQ(error.message, "incomplete upload");
            EXPECT_EQ(handle->GetLastError().message, "incomplete upload");
        }
        // The cases share one key, so a pending upload is aborted before the next begin. The one
        // case that completes has 15 MiB, hence the fixed length in the comparison.
        if (c.pending) EXPECT_TRUE(handle->AbortUpload(nullptr, nullptr)) << handle->GetLastError().ToString();
        else EXPECT_EQ(Object("flush.bin"), ByteVector(data.data(), 15 * kMiB));
    }
}

TEST_F(S3FileHandleTest, PartsThatBreakTheLayoutAreRefusedWithoutARequest) {
    const ByteVector data = Bytes(16 * kMiB, 6);
    auto handle = Handle("layout.bin");
    IOResult result;
    // No upload yet.
    EXPECT_EQ(handle->WriteAt(data.data(), kPart, kPart, &result), 0u);
    // Away from offset 0 a write can't be a whole object, so without an upload there is nowhere to
    // put it.
    EXPECT_EQ(result.system_error, EINVAL);
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    ASSERT_TRUE(handle->BeginUpload(12 * kMiB, &params, false, nullptr));
    SkipLines();
    struct Case {
        const char* name;
        uint64_t offset;
        uint32_t length;
    };
    // With 12 MiB in 5 MiB parts the layout is 0 to 5, 5 to 10 and 10 to 12 MiB. An offset of 1
    // MiB starts no part; 1 MiB at offset 5 is too short for an inner part; offset 15 lies past
    // the end; and 5 MiB at offset 10 would reach 15, beyond the 12.
    const std::vector<Case> cases = {
        {"not at a part boundary", kMiB, kPart},
        {"short part inside", kPart, kMiB},
        {"beyond the desired size", 15 * kMiB, kPart},
        {"last part too long", 10 * kMiB, kPart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IOResult refused;
        EXPECT_EQ(handle->WriteAt(data.data(), c.length, c.offset, &refused), 0u);
        EXPECT_EQ(refused.system_error, EINVAL);
    }
    // The handle checks the layout itself, before anything goes to the server.
    EXPECT_TRUE(NewLines().empty());
    // The last part of its size is taken.
    EXPECT_EQ(handle->WriteAt(data.data(), 2 * kMiB, 10 * kMiB), 2 * kMiB);
    EXPECT_TRUE(handle->AbortUpload(nullptr, nullptr));
    // Refused as a caller's layout, never a crash.
    const UploadPartParams small{kMiB, kFileHash, kVersionStamp};
    ErrorInfo error;
    EXPECT_FALSE(handle->BeginUpload(12 * kMiB, &small, false, &error));
    EXPECT_EQ(error.system_error, EINVAL);
    // 13 MiB would be a valid layout on a new handle. This one still has the 12 MiB of its first
    // begin, although that upload was aborted, and it refuses a different size.
    EXPECT_FALSE(handle->BeginUpload(13 * kMiB, &params, false, &error));
    EXPECT_EQ(error.system_error, EINVAL);
}

TEST_F(S3FileHandleTest, ContinueWithNothingStoredFails) {
    LineCapture log;
    auto handle = Handle("none.bin");
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    ErrorInfo error;
    // The third argument asks to continue a stored upload. Starting a new one instead would be
    // wrong for a caller that counts on parts already stored, so the begin fails with ENOENT.
    EXPECT_FALSE(handle->BeginUpload(12 * kMiB, &params, true, &error));
    EXPECT_EQ(error.system_error, ENOENT);
    // The uploads map alone settles this, without asking the server. No SkipLines comes before it,
    // so the check also covers the open inside Handle.
    EXPECT_TRUE(NewLines().empty());
    bool logged = false;
    for (const std::string& line : log.Lines())
        logged = logged || line.find("expected existing multipart upload was not found in storage") != std::string::npos;
    EXPECT_TRUE(logged);
}

// The version an upload's record names, against the one a handle begins
// the upload for (the data's size, kFileHash).
enum class Recorded {
    // Size, hash and stamp all agree.
    kThisVersion,
    kAnotherHash,
    kAnotherSize,
    // The download that began it knew no hash: the owner's stamp tells.
    kNoHashThisStamp,
    // With no hash recorded the stamp has to decide, and this one differs, although the size is
    // the same.
    kNoHashAnotherStamp,
    // An older agent recorded none.
    kNone,
};

// Writes the version record a case asks for, straight into the registry, in place of the earlier
// run that would have made it. The size passed in is that of the data the handle will begin with,
// so each variant differs from the handle's version in just the field it is named for.
void RecordVersion(const std::string& uploadId, uint64_t size, Recorded version) {
    CloudStorage& registry = CloudStorage::Instance();
    switch (version) {
        case Recorded::kThisVersion: registry.SetUploadVersion(uploadId, {size, kFileHash, kVersionStamp}); break;
        case Recorded::kAnotherHash:
            registry.SetUploadVersion(uploadId, {size, "66AB54867A0D8EE9DAB57FB3C6C6B81CE029BE5C", kVersionStamp});
            break;
        case Recorded::kAnotherSize:
            // The hash still matches here, so this case shows that a different size alone makes it
            // another version. Any other size would do.
            registry.SetUploadVersion(uploadId, {size - 1234, kFileHash, kVersionStamp});
            break;
        case Recorded::kNoHashThisStamp: registry.SetUploadVersion(uploadId, {size, "", kVersionStamp}); break;
        case Recorded::kNoHashAnotherStamp: registry.SetUploadVersion(uploadId, {size, "", "another:1:2"}); break;
        // Writes nothing. The cases that use this have an id fresh from the server, so no earlier
        // record stands under it.
        case Recorded::kNone: break;
    }
}

// An upload the uploads map names, as an earlier run left it.
TEST_F(S3FileHandleTest, StoredUploadsTakenAbortedOrLeft) {
    // Each case puts an upload on the server and in the uploads map, then lets a new handle begin.
    // When continuing, the listing must show whole parts and no other version may be recorded;
    // part records are not needed. Otherwise a part is kept only if its record has the listed ETag
    // and the upload is recorded for this version. If parts are stored but none can be kept, the
    // upload is aborted and a new one started; with no parts stored it is simply reused.
    const ByteVector data = Bytes(12 * kMiB, 7);
    struct Case {
        const char* name;
        std::vector<uint32_t> serverParts;  // part sizes already on the server
        bool known;                          // the server knows the upload
        bool continueUpload;
        bool begun;
        std::vector<std::string> sent;
        // Whether the uploads map names the same id after the begin. It is also false when the
        // entry was forgotten and nothing took its place.
        bool sameUpload;
        int error;
        // Per server part: no record (""), one with the ETag its upload
        // answered ("ok"), or one with that tag.
        std::vector<std::string> recorded = {};
        // The parts the handle takes up, not written again.
        std::vector<uint64_t> kept = {};
        // The status the listing is answered with in place of the server.
        int listing = 0;
        // The version the upload's record names.
        Recorded version = Recorded::kThisVersion;
    };
    // Not const, because the cases on recorded versions are added to it further down.
    std::vector<Case> cases = {
        {"no parts, no continue: reused", {}, true, false, true, {"GET list parts 200"}, true, 0},
        {"one part, no continue: aborted and new",
         {kPart},
         true,
         false,
         true,
         {"GET list parts 200", "DELETE abort 204", "POST initiate 200"},
         false,
         0},
        {"parts 1-2 whole, continue: resumed",
         {kPart, kPart},
         true,
         true,
         true,
         {"GET list parts 200"},
         true,
         0,
         {},
         {1, 2}},
        {"part 2 recorded with another ETag, no continue: part 1 kept",
         {kPart, kPart},
         true,
         false,
         true,
         {"GET list parts 200"},
         true,
         0,
         {"ok", "0123456789abcdef0123456789abcdef"},
         {1}},
        {"part 1 unrecorded, no continue: part 2 kept",
         {kPart, kPart},
         true,
         false,
         true,
         {"GET list parts 200"},
         true,
         0,
         {"", "ok"},
         {2}},
        {"no part's record fits, no continue: aborted and new",
         {kPart},
         true,
         false,
         true,
         {"GET list parts 200", "DELETE abort 204", "POST initiate 200"},
         false,
         0,
         {"bad"}},
        {"no parts, another version recorded, no continue: reused",
         {},
         true,
         false,
         true,
         {"GET list parts 200"},
         true,
         0,
         {},
         {},
         0,
         Recorded::kAnotherHash},
        {"parts 1-2 whole, continue, another version recorded: refused",
         {kPart, kPart},
         true,
         true,
         false,
         {"GET list parts 200"},
         true,
         ENOENT,
         {},
         {},
         0,
         Recorded::kAnotherHash},
        // The caller's pieces vouch for an older agent's upload, as before.
        {"parts 1-2 whole, continue, no version recorded: resumed",
         {kPart, kPart},
         true,
         true,
         true,
         {"GET list parts 200"},
         true,
         0,
         {},
         {1, 2},
         0,
         Recorded::kNone},
        {"part 2 short, continue: refused", {kPart, kMiB}, true, true, false, {"GET list parts 200"}, true, ENOENT},
        {"no parts, continue: refused", {}, true, true, false, {"GET list parts 200"}, true, ENOENT},
        {"unknown to the server, no continue: new",
         {},
         false,
         false,
         true,
         {"GET list parts 404", "POST initiate 200"},
         false,
         0},
        // Some stores do not list parts (s3rver answers 405): the upload can
        // never be taken up and is forgotten, else it refused every upload.
        {"listing not served, no continue: forgotten and new",
         {kPart},
         true,
         false,
         true,
         {"GET list parts 405", "POST initiate 200"},
         false,
         0,
         {"ok"},
         {},
         405},
        {"listing not served, continue: forgotten, nothing to resume",
         {kPart},
         true,
         true,
         false,
         {"GET list parts 405"},
         false,
         ENOENT,
         {},
         {},
         405},
    };
    // A part record says where a part lies; the upload's version says whose
    // bytes it holds. Parts are kept only for the version recorded.
    const std::pair<Recorded, const char*> others[] = {
        {Recorded::kAnotherHash, "parts 1-2 recorded for another hash, no continue: aborted and new"},
        {Recorded::kAnotherSize, "parts 1-2 recorded for another size, no continue: aborted and new"},
        {Recorded::kNoHashAnotherStamp, "parts 1-2 recorded without a hash, another stamp, no continue: aborted and new"},
        {Recorded::kNone, "parts 1-2 recorded without a version, no continue: aborted and new"},
    };
    // A download of a file no one hashed yet (lazy indexing) knows it by the
    // owner's stamp, and may learn the hash later.
    const std::pair<Recorded, const char*> same[] = {
        {Recorded::kThisVersion, "parts 1-2 recorded, no continue: kept"},
        {Recorded::kNoHashThisStamp, "parts 1-2 recorded without a hash, this stamp, no continue: kept"},
    };
    // These cases and those of the next loop store parts 1 and 2 with fitting records, so the
    // version recorded for the upload is all that tells them apart. Here it matches by hash or by
    // stamp, and one listing is enough to keep both parts.
    for (const auto& [version, name] : same)
        cases.push_back({name, {kPart, kPart}, true, false, true, {"GET list parts 200"}, true, 0, {"ok", "ok"}, {1, 2},
                         0, version});
    // The part records fit here too, but the version doesn't or is unknown. The parts may hold
    // other bytes, so the upload is aborted and begun anew.
    for (const auto& [version, name] : others)
        cases.push_back({name, {kPart, kPart}, true, false, true,
                         {"GET list parts 200", "DELETE abort 204", "POST initiate 200"}, false, 0, {"ok", "ok"}, {},
                         0, version});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "stored.bin";
        // Stands in the uploads map for an upload the server never had, so its listing is answered
        // with 404.
        std::string uploadId = "no-such-upload";
        if (c.known) {
            // The upload and its parts are made over the fixture's connection, so the handle under
            // test starts with no knowledge of its own and has to find everything in the registry
            // and on the server.
            auto init = std::make_shared<S3InitMultipartUploadRequest>(key);
            Connection()->Request(init);
            ASSERT_FALSE(init->response.IsError());
            uploadId = init->response.uploadId;
            // Counts from 0, while part numbers start at 1: i = 1 is part 2 at offset 5 MiB.
            for (size_t i = 0; i < c.serverParts.size(); ++i) {
                auto part = std::make_shared<S3UploadPartRequest>(
                    key, static_cast<int32_t>(i + 1), uploadId,
                    ByteVector(data.data() + i * kPart, c.serverParts[i]));
                Connection()->Request(part);
                ASSERT_FALSE(part->response.IsError());
                // A case may list fewer tags than parts; those without one get no record, the same
                // as an empty tag.
                const std::string tag = i < c.recorded.size() ? c.recorded[i] : "";
                // "ok" is replaced by the ETag the server answered, which can't be known when the
                // table is written. Any other text is recorded as it stands and so fits no part.
                if (!tag.empty())
                    CloudStorage::Instance().AddUploadPart(
                        uploadId, CloudUploadPart{i + 1, i * kPart, c.serverParts[i],
                                                  tag == "ok" ? part->response.part.etag : tag});
            }
        }
        // This entry is what the new handle finds the upload by.
        CloudStorage::Instance().SetUpload(PathOf(key), uploadId);
        RecordVersion(uploadId, data.size(), c.version);
        // Added after the setup requests and just before the handle begins, so it is the handle's
        // listing that gets this status.
        if (c.listing != 0) {
            ASSERT_TRUE(server->AddFault(
                CloudFault(CloudFault::Kind::Status, "GET", "uploadId=", 1, c.listing, "MethodNotAllowed")));
        }
        SkipLines();
        auto handle = Handle(key);
        const UploadPartParams params{kPart, kFileHash, kVersionStamp};
        ErrorInfo error;
        EXPECT_EQ(handle->BeginUpload(data.size(), &params, c.continueUpload, &error), c.begun)
            << error.ToString();
        EXPECT_EQ(FrontKinds(NewLines()), c.sent);
        // A begin that ends in a new upload reports no error, even where the listing was answered
        // with 404 or 405 on the way.
        EXPECT_EQ(error.system_error, c.error);
        EXPECT_EQ(UploadOf(key) == uploadId, c.sameUpload);
        if (c.begun) {
            EXPECT_TRUE(handle->HasPendingUpload());
            // Taken up or new, the upload now holds this version.
            const std::optional<CloudUploadVersion> version =
                CloudStorage::Instance().GetUploadVersion(UploadOf(key));
            ASSERT_TRUE(version.has_value());
            // This holds also for the upload reused after another hash was recorded, and for the
            // one resumed with no version at all. Without the update, a later begin would judge
            // the new parts by the old record.
            EXPECT_TRUE(version->IsShownSame({data.size(), kFileHash, kVersionStamp}));
            // A caller without pieces learns which bytes are stored.
            std::vector<std::pair<uint64_t, uint64_t>> ranges;
            // Each range is an offset and a length: kept part 2 gives 5242880 and 5242880. When
            // continuing, the list stays empty even though parts were taken up.
            if (!c.continueUpload)
                for (uint64_t k : c.kept) ranges.emplace_back((k - 1) * kPart, kPart);
            EXPECT_EQ(handle->GetKeptUploadRanges(), ranges);
            // Writes just the parts that were not kept; 12 MiB makes parts of 5, 5 and 2 MiB. The
            // Flush below can complete only if the handle counts the kept parts together with
            // these.
            for (uint64_t k = 1; k <= 3; ++k) {
                if (std::find(c.kept.begin(), c.kept.end(), k) != c.kept.end()) continue;
                ASSERT_EQ(WritePart(*handle, data, k, kPart), k < 3 ? kPart : 2 * kMiB);
            }
            ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
            EXPECT_EQ(Object(key), data);
            EXPECT_TRUE(UploadOf(key).empty());
        } else {
            // A refused begin leaves the upload on the server. It is ended here directly, and its
            // entry removed by id, so that the next case with the same key starts with neither.
            handle->Close();
            auto abort = std::make_shared<S3AbortMultipartUploadRequest>(key, uploadId);
            Connection()->Request(abort);
            CloudStorage::Instance().RemoveUpload(uploadId);
        }
    }
}

// A download may learn which version its bytes are after it began the
// upload: the owner hashed the file it had made known without a hash (lazy
// indexing), which gives the version a new owner time in its stamp. The
// version the upload is then recorded with is the one a later handle's
// upload, begun for the hashed version, finds the parts kept for; a record
// that names no version (the download went on with another) keeps none.
TEST_F(S3FileHandleTest, AVersionRecordedAfterTheBeginDecidesWhetherALaterBeginKeepsTheParts) {
    const ByteVector data = Bytes(12 * kMiB, 11);
    // Differs from kVersionStamp in the middle field alone. The second begin therefore can't match
    // by stamp, and only a recorded hash can save the part.
    const std::string hashedStamp = "20874A275E94B6144E11EC0915D1CDCC9E927AF6:7727105563795914752:1799106953";
    struct Case {
        const char* name;
        UploadPartParams recorded;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"the hash learned", {kPart, kFileHash, kVersionStamp}, true},
        {"no version known", {kPart, "", ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "learned.bin";
        auto first = Handle(key);
        // Before the begin the handle has no upload to record a version for, so the call returns
        // false.
        EXPECT_FALSE(first->RecordUploadVersion(c.recorded));
        // Begun without a hash. Left like that, the record would have only the old stamp to
        // compare with the new one, and part 1 would be lost.
        const UploadPartParams unhashed{kPart, "", kVersionStamp};
        ASSERT_TRUE(first->BeginUpload(data.size(), &unhashed, false, nullptr)) << first->GetLastError().ToString();
        ASSERT_EQ(WritePart(*first, data, 1, kPart), kPart);
        // Replaces the version recorded by the begin while part 1 is already stored; the part
        // itself is not touched.
        ASSERT_TRUE(first->RecordUploadVersion(c.recorded));
        const std::string uploadId = UploadOf(key);
        // Closing leaves the upload, its part record and its version in place for the second
        // handle.
        first->Close();

        auto second = Handle(key);
        const UploadPartParams hashed{kPart, kFileHash, hashedStamp};
        SkipLines();
        ASSERT_TRUE(second->BeginUpload(data.size(), &hashed, false, nullptr)) << second->GetLastError().ToString();
        EXPECT_EQ(UploadOf(key) == uploadId, c.kept);
        const std::vector<std::pair<uint64_t, uint64_t>> ranges =
            c.kept ? std::vector<std::pair<uint64_t, uint64_t>>{{0, kPart}} : std::vector<std::pair<uint64_t, uint64_t>>{};
        EXPECT_EQ(second->GetKeptUploadRanges(), ranges);
        const std::vector<std::string> sent =
            c.kept ? std::vector<std::string>{"GET list parts 200"}
                   : std::vector<std::string>{"GET list parts 200", "DELETE abort 204", "POST initiate 200"};
        EXPECT_EQ(FrontKinds(NewLines()), sent);
        // With part 1 kept, only parts 2 and 3 are written; otherwise the new upload needs all
        // three.
        for (uint64_t k = c.kept ? 2 : 1; k <= 3; ++k)
            ASSERT_EQ(WritePart(*second, data, k, kPart), k < 3 ? kPart : 2 * kMiB);
        ASSERT_TRUE(second->Flush()) << second->GetLastError().ToString();
        EXPECT_EQ(Object(key), data);
        EXPECT_TRUE(UploadOf(key).empty());
    }
}

// A begin refused after the listing keeps the stored upload as the handle's,
// so that it can still be aborted; a completed upload leaves its layout.
TEST_F(S3FileHandleTest, RefusedBeginKeepsTheUploadAndFlushKeepsTheLayout) {
    const ByteVector data = Bytes(12 * kMiB, 9);
    struct Case {
        const char* name;
        std::vector<uint32_t> serverParts;
        bool listingRefused;
    };
    // The first case gets a good listing with a part 2 of 1 MiB where 5 are due. In the second the
    // listing is answered with 404 although the server does have the upload.
    const std::vector<Case> cases = {
        {"part 2 short", {kPart, kMiB}, false},
        {"listing refused", {kPart}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "kept.bin";
        auto init = std::make_shared<S3InitMultipartUploadRequest>(key);
        Connection()->Request(init);
        ASSERT_FALSE(init->response.IsError());
        const std::string uploadId = init->response.uploadId;
        for (size_t i = 0; i < c.serverParts.size(); ++i) {
            auto part = std::make_shared<S3UploadPartRequest>(key, static_cast<int32_t>(i + 1), uploadId,
                                                              ByteVector(data.data() + i * kPart, c.serverParts[i]));
            Connection()->Request(part);
            ASSERT_FALSE(part->response.IsError());
        }
        CloudStorage::Instance().SetUpload(PathOf(key), uploadId);
        if (c.listingRefused) {
            // The fault catches GET requests only, so the abort further down reaches the server
            // and is answered with 204.
            ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Status, "GET", "uploadId=", 1, 404, "NoSuchUpload")));
        }
        auto handle = Handle(key);
        const UploadPartParams params{kPart, kFileHash, kVersionStamp};
        ErrorInfo error;
        EXPECT_FALSE(handle->BeginUpload(data.size(), &params, true, &error));
        EXPECT_TRUE(error.HasError());
        // The begin failed, yet the handle holds the upload; without that, the caller would have
        // no way to end it through this handle.
        EXPECT_TRUE(handle->HasPendingUpload());
        SkipLines();
        EXPECT_TRUE(handle->AbortUpload(nullptr, nullptr)) << handle->GetLastError().ToString();
        EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>{"DELETE abort 204"});
        EXPECT_TRUE(UploadOf(key).empty());
    }

    // The second half uses a key of its own and a completed upload, to show what Flush leaves in
    // the handle.
    auto handle = Handle("layout.bin");
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    ASSERT_TRUE(handle->BeginUpload(data.size(), &params, false, nullptr)) << handle->GetLastError().ToString();
    for (uint64_t k = 1; k <= 3; ++k) ASSERT_EQ(WritePart(*handle, data, k, kPart), k < 3 ? kPart : 2 * kMiB);
    ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
    EXPECT_FALSE(handle->HasPendingUpload());
    // The sizes stay: a begin of another size is refused.
    ErrorInfo refused;
    EXPECT_FALSE(handle->BeginUpload(data.size() + 1, &params, false, &refused));
    EXPECT_EQ(refused.system_error, EINVAL);
    // The refused begin did no harm to the object completed before it.
    EXPECT_EQ(Object("layout.bin"), data);
}

// An upload the store already ended (the agent was killed before its record
// of the end was saved) is forgotten at the next abort, which fails.
TEST_F(S3FileHandleTest, AnAbortOfAnUploadTheStoreEndedForgetsItsRecord) {
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    {
        auto first = Handle("ended.bin");
        ASSERT_TRUE(first->BeginUpload(12 * kMiB, &params, false, nullptr));
        // Close doesn't abort, so the uploads map still names the upload.
        first->Close();
    }
    const std::string uploadId = UploadOf("ended.bin");
    ASSERT_FALSE(uploadId.empty());
    // Ends the upload behind the registry's back: the store no longer has it, while the map still
    // does.
    auto ended = std::make_shared<S3AbortMultipartUploadRequest>("ended.bin", uploadId);
    Connection()->Request(ended);
    ASSERT_FALSE(ended->response.IsError()) << ended->response.error.ToString();

    auto second = Handle("ended.bin");
    ErrorInfo error;
    // This handle never began an upload, so AbortUpload has to take the id from the uploads map.
    // The store doesn't know that id any more, and the abort reports it as a missing file.
    EXPECT_FALSE(second->AbortUpload(nullptr, &error));
    EXPECT_TRUE(error.IsNoSuchFile()) << error.ToString();
    EXPECT_TRUE(UploadOf("ended.bin").empty()) << "the record of an upload the store no longer has stays";
    EXPECT_FALSE(second->HasPendingUpload());
}

TEST_F(S3FileHandleTest, ClosedUploadResumesWithOnlyTheMissingParts) {
    // Six full parts; the first handle stores two and leaves four to the second.
    const ByteVector data = Bytes(30 * kMiB, 8);
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    {
        auto first = Handle("resume.bin");
        ASSERT_TRUE(first->BeginUpload(data.size(), &params, false, nullptr));
        for (uint64_t k = 1; k <= 2; ++k) ASSERT_EQ(WritePart(*first, data, k, kPart), kPart);
        first->Close();
    }
    // Closing forgets the upload but leaves it to a later handle.
    const std::string uploadId = UploadOf("resume.bin");
    ASSERT_FALSE(uploadId.empty());
    // From here on the log holds the second handle's requests only, which are checked as one list
    // at the end.
    SkipLines();

    auto second = Handle("resume.bin");
    ASSERT_TRUE(second->BeginUpload(data.size(), &params, true, nullptr)) << second->GetLastError().ToString();
    // Where the upload got to, without another request.
    const uint64_t done = second->GetSize();
    EXPECT_EQ(done, 10u * kMiB);
    // 10 MiB / 5 MiB + 1 = 3, the first missing part. This works because the resumed size is made
    // of whole parts counted from the start.
    for (uint64_t k = done / kPart + 1; k <= 6; ++k) ASSERT_EQ(WritePart(*second, data, k, kPart), kPart);
    ASSERT_TRUE(second->Flush()) << second->GetLastError().ToString();
    // The complete list shows that parts 1 and 2 were not sent again and that GetSize added no
    // request.
    EXPECT_EQ(FrontKinds(NewLines()), (std::vector<std::string>{"GET list parts 200", "PUT part 3 200", "PUT part 4 200",
                                                           "PUT part 5 200", "PUT part 6 200", "POST complete 200"}));
    EXPECT_TRUE(UploadOf("resume.bin").empty());
    EXPECT_EQ(Object("resume.bin"), data);
}

// One handle shared by writers of different parts, as the disk workers
// share it; each part is recorded as its reply comes.
TEST_F(S3FileHandleTest, PartsFromSeveralThreadsComplete) {
    // Five parts, the last of 2 MiB. The limit of 5 in the writers' loop follows from this size:
    // part 6 would start at 25 MiB, past the end of the data.
    const ByteVector data = Bytes(22 * kMiB, 12);
    auto handle = Handle("threads.bin");
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    ASSERT_TRUE(handle->BeginUpload(data.size(), &params, false, nullptr));
    // Each writer draws its next part number here, and the atomic increment gives a number to one
    // thread only, so no part is written twice or left out. A writer stops at the first number
    // above 5.
    std::atomic<uint64_t> next{1};
    // Failures are counted in the threads and checked after the joins, on the test's own thread.
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
            for (uint64_t k; (k = next++) <= 5;)
                if (WritePart(*handle, data, k, kPart) == 0) ++failed;
        });
    }
    // The writers use locals of this test by reference, so they have to be finished before the
    // checks and before the test returns.
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failed.load(), 0);
    // Equal to the full 22 MiB only if none of the five part records was lost when replies came in
    // at the same time.
    EXPECT_EQ(handle->GetSize(), data.size());
    ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
    EXPECT_EQ(Object("threads.bin"), data);
}

TEST_F(S3FileHandleTest, ServerStoppedDuringAnUploadFailsThenCompletesWhenBack) {
    const ByteVector data = Bytes(12 * kMiB, 9);
    auto handle = Handle("outage.bin");
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    ASSERT_TRUE(handle->BeginUpload(data.size(), &params, false, nullptr));
    ASSERT_EQ(WritePart(*handle, data, 1, kPart), kPart);
    // Discards what the clock noted so far, so that the count taken below belongs to the failing
    // part alone.
    clock.Take();
    // Stops the storage server but not the front before it, which goes on answering and logging,
    // with 502.
    server->StopServer();
    IOResult result;
    SkipLines();
    EXPECT_EQ(WritePart(*handle, data, 2, kPart, &result), 0u);
    // Each attempt got the front's 502; the connection gave up after its ten.
    EXPECT_EQ(clock.Take().size(), static_cast<size_t>(CloudConnectionBase::kMaxAttempts));
    EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>(CloudConnectionBase::kMaxAttempts, "PUT part 2 502"));
    EXPECT_EQ(result.http_status, 502);
    EXPECT_EQ(handle->GetLastError().http_status, 502);
    EXPECT_FALSE(result.message.empty());
    // An outage is no reason to give up the upload: the handle keeps it, along with the stored
    // part 1.
    EXPECT_TRUE(handle->HasPendingUpload());
    ASSERT_TRUE(server->RestartServer()) << server->Failure();
    // The same handle goes on with part 2 without a new begin. The check is for not zero because
    // the two parts differ in length, 5 and 2 MiB.
    for (uint64_t k = 2; k <= 3; ++k) ASSERT_NE(WritePart(*handle, data, k, kPart), 0u) << handle->GetLastError().ToString();
    ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
    EXPECT_EQ(Object("outage.bin"), data);
    EXPECT_TRUE(UploadOf("outage.bin").empty());
}

TEST_F(S3FileHandleTest, DeleteOfAMissingObjectFails) {
    auto handle = Handle("gone.bin");
    // S3 answers the delete of a missing object with 204, so the 404 has to come from a fault. It
    // serves for one request, and the later Delete reaches the server.
    ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Status, "DELETE", "gone.bin", 1, 404, "NoSuchKey", 0)));
    ErrorInfo error;
    // The 404 is passed on as the HTTP status and also as ENOENT, so callers can test for a
    // missing file as they would on disk.
    EXPECT_FALSE(handle->Delete(false, &error));
    EXPECT_EQ(error.system_error, ENOENT);
    EXPECT_EQ(error.http_status, 404);
    // A pending upload goes first.
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    ASSERT_TRUE(handle->BeginUpload(12 * kMiB, &params, false, nullptr));
    SkipLines();
    // The upload is aborted before the object is deleted; left alone, it could still be completed
    // and bring the object back.
    EXPECT_TRUE(handle->Delete(false, nullptr));
    EXPECT_EQ(FrontKinds(NewLines()), (std::vector<std::string>{"DELETE abort 204", "DELETE object 204"}));
    EXPECT_TRUE(UploadOf("gone.bin").empty());
}

TEST_F(S3FileHandleTest, ReadsRangesOnOpenHandlesOnly) {
    const ByteVector data = Bytes(100000, 10);
    auto writer = Handle("read.bin");
    // 100000 bytes are far less than a part, but with no upload and no desired size a write at
    // offset 0 is the whole object.
    ASSERT_EQ(writer->WriteAt(data.data(), static_cast<uint32_t>(data.size()), 0), data.size());
    auto reader = Handle("read.bin", OpenMode::Read);
    std::vector<uint8_t> buffer(5000);
    IOResult result;
    ASSERT_EQ(reader->ReadAt(buffer.data(), 5000, 1000, &result), 5000u);
    EXPECT_EQ(result.count, 5000u);
    EXPECT_EQ(ByteVector(buffer.data(), 5000), ByteVector(data.data() + 1000, 5000));
    // Read goes on from the position.
    reader->Seek(99000);
    // The object has 100000 bytes, so from 99000 only 1000 of the 5000 asked for are left. That
    // short read moves the position to the end, and the next one returns 0.
    EXPECT_EQ(reader->Read(buffer.data(), 5000), 1000u);
    EXPECT_EQ(reader->Read(buffer.data(), 5000), 0u);
    // Writing needs a writing mode; nothing is sent.
    SkipLines();
    IOResult denied;
    EXPECT_EQ(reader->WriteAt(data.data(), 10, 0, &denied), 0u);
    // A handle open in the wrong mode gives EACCES; a closed one, below, gives EBADF.
    EXPECT_EQ(denied.system_error, EACCES);
    EXPECT_TRUE(NewLines().empty());
    reader->Close();
    IOResult closed;
    EXPECT_EQ(reader->ReadAt(buffer.data(), 10, 0, &closed), 0u);
    EXPECT_EQ(closed.system_error, EBADF);
    EXPECT_EQ(reader->GetSize(&closed), 0u);
    EXPECT_EQ(closed.system_error, EBADF);
}

TEST_F(S3FileHandleTest, CreateAndWriteWithMetaCarryTheRecord) {
    auto record = std::make_shared<S3FSMetaImpl>();
    // The last argument differs between the two entries, and the values are read back below with
    // the same one each was set with.
    record->Set("mode", "33188", false);
    record->Set("un", "Jane Doe", true);
    const FSMeta meta(record);
    // Made directly and never opened: CreateWithMeta works on a handle without Open.
    S3FileHandle empty(PathOf("empty.bin"), Transport());
    ASSERT_TRUE(empty.CreateWithMeta(CreateArg(), meta)) << empty.GetLastError().ToString();
    auto handle = Handle("meta.bin");
    const ByteVector data = Bytes(3000, 11);
    EXPECT_EQ(handle->WriteWithMeta(data.data(), 3000, meta), 3000u);
    // One object was created empty and the other written with data; a HEAD on each shows that the
    // record went along both ways.
    for (const char* key : {"empty.bin", "meta.bin"}) {
        auto head = std::make_shared<S3HeadObjectRequest>(key);
        Connection()->Request(head);
        ASSERT_FALSE(head->response.IsError()) << key;
        const S3FSMetaImpl back(head->response.metadata);
        EXPECT_EQ(*back.Get("mode", false), "33188") << key;
        EXPECT_EQ(*back.Get("un", true), "Jane Doe") << key;
    }
    EXPECT_EQ(Object("meta.bin"), data);
}

// A server that ignores the range: what is more than asked for is no
// part of the object the caller can use.
TEST_F(S3FileHandleTest, ReplyLongerThanTheRangeFailsTheRead) {
    // Answers every request with the same 100 bytes, whatever range was asked for.
    HttpTestServer sink([](const HttpTestServer::Request&) { return HttpTestServer::Ok(std::string(100, 'x')); });
    S3Credentials credentials = Credentials();
    // A bucket name of its own, which the path of the handle below uses as well; this leads the
    // handle to the credentials with the sink's address and not to the cloud test server.
    credentials.bucket = "longer";
    credentials.endpoint = "127.0.0.1:" + std::to_string(sink.port());
    CloudStorage::Instance().Store<S3Credentials>().Set(credentials, true);
    S3FileHandle handle("cloud://s3/us-east-1/longer/a.bin", Transport());
    ASSERT_TRUE(handle.Open(OpenMode::Read));
    std::vector<uint8_t> buffer(20, 0);
    IOResult result;
    // 10 bytes were asked for and 100 came. The read fails as a whole instead of handing over the
    // first 10, since they need not be the ones at the offset asked for.
    EXPECT_EQ(handle.ReadAt(buffer.data(), 10, 0, &result), 0u);
    EXPECT_EQ(result.system_error, EIO);
    EXPECT_EQ(result.count, 0u);
    // The buffer was filled with zeros and has to stay so: no byte of the rejected reply may reach
    // the caller.
    EXPECT_EQ(buffer, std::vector<uint8_t>(20, 0));
}

}  // namespace s3_file_handle_test
