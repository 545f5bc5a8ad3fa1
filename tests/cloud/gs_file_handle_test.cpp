// The Google Storage file handle against the cloud test server in its
// Google Storage mode: the choice between one Put Object and a part, the
// layouts it declares and refuses, sizes during an upload, Flush completing
// only the exact set of parts and starting over otherwise, resuming and
// closing, deletes, reads, copies inside the bucket, metadata updates, and
// an upload that outlives its server. Requests are counted in the front's
// log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudStorage.h"
#include "cloud/FrontLogKinds.h"
#include "cloud/GSServerTest.h"
#include "cloud/gs/GSFSMetaImpl.h"
#include "cloud/gs/GSFileHandle.h"
#include "cloud/gs/requests/GSMultipartRequests.h"
#include "cloud/gs/requests/GSObjectRequests.h"
#include "errors/SyncErrors.h"
#include "fs/LineCapture.h"

namespace gs_file_handle_test {

using testsupport::CloudFault;
using testsupport::FrontKinds;

constexpr uint32_t kMiB = 1024 * 1024;
// No part but the last may be smaller than this. The layouts below rest on it: 20 MiB in parts of
// 4 MiB is refused, while 3 MiB in one part of 4 MiB is accepted because its sole part is also the
// last.
constexpr uint32_t kPart = 5 * kMiB;
// The hash of the file version the uploads hold.
constexpr char kFileHash[] = "0F33199E19A22D894804768F2268FA0DC646F92D";
// The owner's stamp of that version.
constexpr char kVersionStamp[] = "20874A275E94B6144E11EC0915D1CDCC9E927AF6:7727105525141209089:1799106953";

ByteVector Bytes(size_t size, uint8_t seed) {
    ByteVector bytes;
    bytes.resize(size);
    // The cast keeps the low eight bits. The shifted term moves the pattern on by one after 4096
    // bytes: with seed 1, byte 0 is 1, byte 1 is 8 and byte 4096 is 2, so neighbouring 4 KiB
    // blocks differ.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 12));
    return bytes;
}

// Matches a fragment anywhere in a captured line, so the callers leave out the parts of a message
// that vary, such as names and upload ids.
bool Logged(LineCapture& log, const std::string& text) {
    for (const std::string& line : log.Lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Tests work on an object by two routes. The handle under test goes through Transport(), while
// Put, Object, Head and PartsOnServer send plain requests over Connection(), so what the handle
// did is checked without asking the handle. Both routes write to the front's log, so a helper
// called between two counts adds lines of its own.
class GSFileHandleTest : public testsupport::GSServerTest {
protected:
    // Makes a new handle on each call, even for a name used before, which is how the tests stand
    // in for a later run. Failure to open is an EXPECT because ASSERT needs a function that
    // returns void.
    std::shared_ptr<GSFileHandle> Handle(const std::string& name, OpenMode mode = OpenMode::ReadWrite) {
        auto handle = std::make_shared<GSFileHandle>(PathOf(name), Transport());
        EXPECT_TRUE(handle->Open(mode));
        return handle;
    }
    // Part k of the object data, written through the handle.
    uint32_t WritePart(GSFileHandle& handle, const ByteVector& data, uint64_t k, uint64_t partSize,
                       IOResult* out = nullptr) {
        // k counts from 1 and must name a part that starts inside data, since the subtraction on
        // the next line is unsigned. For 10 MiB + 100 bytes in parts of 5 MiB, part 3 starts at 10
        // MiB and its length is min(5 MiB, 100) = 100.
        const uint64_t offset = (k - 1) * partSize;
        const uint64_t length = std::min<uint64_t>(partSize, data.size() - offset);
        return handle.WriteAt(data.data() + offset, static_cast<uint32_t>(length), offset, out);
    }
    bool Begin(GSFileHandle& handle, uint64_t desiredSize, uint64_t partSize, bool continueUpload = false,
               ErrorInfo* out = nullptr) {
        // Hash and stamp are the same for all uploads here, so a second handle that resumes an
        // upload declares the same file version as the first.
        const UploadPartParams params{partSize, kFileHash, kVersionStamp};
        return handle.BeginUpload(desiredSize, &params, continueUpload, out);
    }
    // Writes the object past the handle. The ASSERT ends only this helper: the calling test
    // records the failure and goes on.
    void Put(const std::string& name, const ByteVector& data, const GSMetadata& metadata = {}) {
        auto put = std::make_shared<GSPutObjectRequest>(name, ByteVector(data), metadata);
        Connection()->Request(put);
        ASSERT_FALSE(put->response.IsError()) << put->response.error.ToString();
    }
    ByteVector Object(const std::string& name) {
        auto get = std::make_shared<GSGetObjectRequest>(name);
        Connection()->Request(get);
        EXPECT_FALSE(get->response.IsError()) << get->response.error.ToString();
        return get->response.data;
    }
    // Returns the whole request and expects nothing of it, because an error can be the wanted
    // answer, as ENOENT is after a delete.
    std::shared_ptr<GSHeadObjectRequest> Head(const std::string& name) {
        auto head = std::make_shared<GSHeadObjectRequest>(name);
        Connection()->Request(head);
        return head;
    }
    // The parts the server holds of an upload; -1 when it knows no such upload.
    int PartsOnServer(const std::string& name, const std::string& uploadId) {
        // An upload that exists without parts gives 0, so -1 tells an aborted upload from an empty
        // one. The request itself is logged, so callers that count lines afterwards must skip it.
        auto list = std::make_shared<GSListPartsRequest>(name, uploadId);
        Connection()->Request(list);
        return list->response.IsError() ? -1 : static_cast<int>(list->response.parts.size());
    }
    // Reads the local uploads map, not the server. An empty string means that no upload is stored
    // for the path; the map and the server can disagree, and several tests check both.
    std::string UploadOf(const std::string& name) { return CloudStorage::Instance().GetUpload(PathOf(name)); }
    static FSMeta Meta(const std::string& mode) {
        auto record = std::make_shared<GSFSMetaImpl>();
        record->Set("mode", mode, false);
        return FSMeta(record);
    }
};

// The one write covers the whole file and is below the 5 MiB minimum, so it goes out as a plain
// object although an upload was declared. The next test declares the same part size of 8 MiB for 6
// MiB and stays with the upload.
TEST_F(GSFileHandleTest, SmallFileOfADeclaredUploadAbortsItAndIsOnePut) {
    const ByteVector data = Bytes(3 * kMiB, 1);
    auto handle = Handle("small.bin");
    ASSERT_TRUE(Begin(*handle, 3 * kMiB, 8 * kMiB)) << handle->GetLastError().ToString();
    EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>{"POST initiate 200"});
    // Taken before the write, which removes the map entry; the check on the server further down
    // still needs the id.
    const std::string uploadId = UploadOf("small.bin");
    ASSERT_FALSE(uploadId.empty());
    IOResult result;
    EXPECT_EQ(handle->WriteAt(data.data(), 3 * kMiB, 0, &result), 3 * kMiB);
    EXPECT_EQ(result.count, 3 * kMiB);
    // The abort comes before the object is put, so no upload of that name remains beside the new
    // object.
    EXPECT_EQ(FrontKinds(NewLines()), (std::vector<std::string>{"DELETE abort 204", "PUT object 200"}));
    EXPECT_FALSE(handle->HasPendingUpload());
    EXPECT_TRUE(UploadOf("small.bin").empty());
    // Nothing is left to complete.
    EXPECT_TRUE(handle->Flush());
    EXPECT_TRUE(NewLines().empty());
    EXPECT_EQ(PartsOnServer("small.bin", uploadId), -1);
    EXPECT_EQ(Object("small.bin"), data);
}

// With 6 MiB in parts of 8 MiB the layout has one part, which is also the last and may be shorter
// than the part size. The size reported before Flush is that part's own 6 MiB, not 8 MiB.
TEST_F(GSFileHandleTest, FileShorterThanItsPartSizeIsOnePart) {
    const ByteVector data = Bytes(6 * kMiB, 2);
    auto handle = Handle("one.bin");
    ASSERT_TRUE(Begin(*handle, 6 * kMiB, 8 * kMiB)) << handle->GetLastError().ToString();
    // Drops the line of the initiate request, so that the next count holds the part alone.
    SkipLines();
    EXPECT_EQ(handle->WriteAt(data.data(), 6 * kMiB, 0), 6 * kMiB);
    EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>{"PUT part 1 200"});
    EXPECT_EQ(handle->GetSize(), 6u * kMiB);
    ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
    EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>{"POST complete 200"});
    EXPECT_FALSE(handle->HasPendingUpload());
    EXPECT_TRUE(UploadOf("one.bin").empty());
    EXPECT_EQ(Object("one.bin"), data);
}

// Refused as a caller's layout, never a crash, and nothing sent.
TEST_F(GSFileHandleTest, DeclaredLayouts) {
    struct Case {
        const char* name;
        uint64_t truncate;  // 0: none
        uint64_t desired;
        uint64_t part;
        bool begun;
    };
    // 3 MiB in parts of 4 MiB makes one part, 20 MiB would make five, four of them too small. The
    // limit is 10000 parts, so 10001 * 5 MiB is one too many; the ull suffix keeps that product,
    // 52434042880, from overflowing 32 bits.
    const std::vector<Case> cases = {
        {"20 MiB in parts of 4 MiB", 0, 20 * kMiB, 4 * kMiB, false},
        {"3 MiB in a part of 4 MiB", 0, 3 * kMiB, 4 * kMiB, true},
        {"no part size", 0, 20 * kMiB, 0, false},
        {"another size than truncated to", 12 * kMiB, 13 * kMiB, kPart, false},
        {"the size truncated to", 12 * kMiB, 12 * kMiB, kPart, true},
        {"more than 10000 parts", 0, 10001ull * kPart, kPart, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = Handle("layout.bin");
        // Truncate sets the desired size ahead of the declaration, and BeginUpload must then name
        // the same size. Zero here means that Truncate is not called at all.
        if (c.truncate != 0) handle->Truncate(c.truncate);
        ErrorInfo error;
        EXPECT_EQ(Begin(*handle, c.desired, c.part, false, &error), c.begun) << error.ToString();
        if (c.begun) {
            EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>{"POST initiate 200"});
            // The cases share one name. An upload left in the map would make the next BeginUpload
            // list its parts and reuse it, instead of sending the single initiate request expected
            // above.
            EXPECT_TRUE(handle->AbortUpload(nullptr, nullptr));
        } else {
            EXPECT_EQ(error.system_error, EINVAL);
            EXPECT_FALSE(handle->HasPendingUpload());
        }
        SkipLines();
        handle->Close();
    }
    // A second declaration while the upload is pending.
    auto handle = Handle("layout.bin");
    ASSERT_TRUE(Begin(*handle, 12 * kMiB, kPart));
    SkipLines();
    ErrorInfo error;
    // The layout is the same valid one that was just accepted, so the refusal comes from the
    // pending upload alone.
    EXPECT_FALSE(Begin(*handle, 12 * kMiB, kPart, false, &error));
    EXPECT_EQ(error.system_error, EINVAL);
    EXPECT_TRUE(NewLines().empty());
    EXPECT_TRUE(handle->AbortUpload(nullptr, nullptr));
}

TEST_F(GSFileHandleTest, PartsThatBreakTheLayoutAreRefusedWithoutARequest) {
    const ByteVector data = Bytes(16 * kMiB, 3);
    auto handle = Handle("parts.bin");
    IOResult none;
    // No upload is declared yet, so a write at 5 MiB has no layout in which it could be a part.
    EXPECT_EQ(handle->WriteAt(data.data(), kPart, kPart, &none), 0u);
    EXPECT_EQ(none.system_error, EINVAL);
    // 12 MiB in parts of 5 MiB gives parts of 5, 5 and 2 MiB, starting at 0, 5 and 10 MiB. The
    // cases below each break one of these starts or lengths.
    ASSERT_TRUE(Begin(*handle, 12 * kMiB, kPart));
    SkipLines();
    struct Case {
        const char* name;
        uint64_t offset;
        uint32_t length;
    };
    // An offset of 1 MiB is no multiple of the part size. At 5 MiB a full part is due, so 1 MiB is
    // too short; at 10 MiB only 2 MiB remain, so a full part is too long. An empty write is not
    // waved through either when its offset lies outside the file.
    const std::vector<Case> cases = {
        {"not at a part boundary", kMiB, kPart},
        {"short part inside", kPart, kMiB},
        {"at the desired size", 12 * kMiB, kPart},
        {"past the desired size", 15 * kMiB, kPart},
        {"empty, past the desired size", 15 * kMiB, 0},
        {"last part too long", 10 * kMiB, kPart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IOResult refused;
        EXPECT_EQ(handle->WriteAt(data.data(), c.length, c.offset, &refused), 0u);
        EXPECT_EQ(refused.system_error, EINVAL);
        EXPECT_EQ(handle->GetLastError().system_error, EINVAL);
    }
    EXPECT_TRUE(NewLines().empty());
    // None of the refused writes was counted as a part, so the size has not moved.
    EXPECT_EQ(handle->GetSize(), 0u);
    // The last part of its size is taken.
    EXPECT_EQ(handle->WriteAt(data.data(), 2 * kMiB, 10 * kMiB), 2 * kMiB);
    // The number comes from the offset: 10 MiB / 5 MiB + 1 = 3. The last part is taken although
    // parts 1 and 2 have not been sent, so parts may arrive in any order.
    EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>{"PUT part 3 200"});
    EXPECT_TRUE(handle->AbortUpload(nullptr, nullptr));
}

TEST_F(GSFileHandleTest, SizeDuringAnUploadComesFromItsParts) {
    // Two full parts and a third of 100 bytes.
    const ByteVector data = Bytes(2 * kPart + 100, 4);
    auto handle = Handle("size.bin");
    ASSERT_TRUE(Begin(*handle, data.size(), kPart));
    EXPECT_EQ(handle->GetSize(), 0u);
    ASSERT_EQ(WritePart(*handle, data, 1, kPart), kPart);
    // Part 3 goes before part 2 to leave a gap.
    ASSERT_EQ(WritePart(*handle, data, 3, kPart), 100u);
    SkipLines();
    // Parts 1 and 3: the part size for part 1 and the gap, then part 3's own.
    EXPECT_EQ(handle->GetSize(), 2u * kPart + 100);
    // The size was worked out from the parts the handle knows, without asking the server.
    EXPECT_TRUE(NewLines().empty());
    // Part 2 missing: nothing to complete yet.
    EXPECT_TRUE(handle->Flush());
    EXPECT_TRUE(NewLines().empty());
    ASSERT_EQ(WritePart(*handle, data, 2, kPart), kPart);
    ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
    SkipLines();
    // After the completion there are no parts left to add up, so the handle asks the server, which
    // costs the one HEAD checked next.
    EXPECT_EQ(handle->GetSize(), data.size());
    EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>{"HEAD object 200"});
    EXPECT_EQ(Object("size.bin"), data);
}

// Parts that reach the count without being parts 1 .. n of their sizes
// would never complete: Flush fails and the upload begins afresh.
TEST_F(GSFileHandleTest, FlushOfABrokenLayoutFailsAndStartsAFreshUpload) {
    const ByteVector data = Bytes(20 * kMiB, 5);
    struct Case {
        const char* name;
        uint64_t begin;  // desired size given to BeginUpload
        std::vector<uint64_t> parts;
        uint64_t truncate;  // the desired size Flush sees
        bool writeAgain;    // the fresh upload filled and completed
    };
    // Flush compares the parts held with the truncated size. At 15 MiB three parts are wanted: 1,
    // 2 and 4 match the count but not the numbers, and 1 to 4 are one too many. At 14 MiB the
    // layout is 5, 5 and 4 MiB, so the numbers fit but part 3, sent with 5 MiB, does not.
    const std::vector<Case> cases = {
        {"parts 1, 2, 4 of 3", 20 * kMiB, {1, 2, 4}, 15 * kMiB, true},
        {"parts 1-4 of 3", 20 * kMiB, {1, 2, 3, 4}, 15 * kMiB, false},
        {"part 3 of another size", 15 * kMiB, {1, 2, 3}, 14 * kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content the file should have at its truncated size: the first bytes of data. The
        // fresh upload is filled from it.
        const ByteVector object(data.data(), c.truncate);
        auto handle = Handle("broken.bin");
        ASSERT_TRUE(Begin(*handle, c.begin, kPart)) << handle->GetLastError().ToString();
        for (uint64_t k : c.parts) ASSERT_EQ(WritePart(*handle, data, k, kPart), kPart);
        // Kept before Flush, which puts the id of the fresh upload in its place.
        const std::string first = UploadOf("broken.bin");
        // Truncating while the upload is pending changes the layout Flush checks against, though
        // the parts were accepted under the old size. This is what breaks the layout in these
        // cases.
        handle->Truncate(c.truncate);
        SkipLines();
        ErrorInfo error;
        EXPECT_FALSE(handle->Flush(&error));
        EXPECT_EQ(error.message, "incomplete upload");
        // The failure is reported twice, in the caller's ErrorInfo and as the handle's last error,
        // because callers may pass no ErrorInfo.
        EXPECT_EQ(handle->GetLastError().message, "incomplete upload");
        EXPECT_EQ(FrontKinds(NewLines()), (std::vector<std::string>{"DELETE abort 204", "POST initiate 200"}));
        EXPECT_EQ(PartsOnServer("broken.bin", first), -1);
        // A fresh upload of the same layout, with no part yet.
        EXPECT_TRUE(handle->HasPendingUpload());
        EXPECT_FALSE(UploadOf("broken.bin").empty());
        EXPECT_NE(UploadOf("broken.bin"), first);
        // The parts of the aborted upload are forgotten along with it; otherwise the next Flush
        // would count parts that the new upload does not hold.
        EXPECT_EQ(handle->GetSize(), 0u);
        if (!c.writeAgain) {
            EXPECT_TRUE(handle->AbortUpload(nullptr, nullptr));
            continue;
        }
        // The fresh upload follows the truncated size, so 15 MiB are three full parts and the set
        // is exact this time.
        for (uint64_t k = 1; k <= 3; ++k) ASSERT_NE(WritePart(*handle, object, k, kPart), 0u);
        ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
        EXPECT_EQ(Object("broken.bin"), object);
        EXPECT_TRUE(UploadOf("broken.bin").empty());
    }
}

TEST_F(GSFileHandleTest, CloseKeepsTheUploadAndResumeSendsOnlyTheMissingParts) {
    // 21 MiB make five parts, the last of 1 MiB. The first handle sends two of them and leaves
    // three for the second.
    const ByteVector data = Bytes(4 * kPart + kMiB, 6);
    std::string uploadId;
    {
        LineCapture log;
        auto first = Handle("resume.bin");
        ASSERT_TRUE(Begin(*first, data.size(), kPart));
        for (uint64_t k = 1; k <= 2; ++k) ASSERT_EQ(WritePart(*first, data, k, kPart), kPart);
        uploadId = UploadOf("resume.bin");
        SkipLines();
        // Close lets go of the upload without aborting it. From here on only the map entry and the
        // server's parts carry the progress.
        first->Close();
        EXPECT_TRUE(Logged(log, "closing incomplete upload, have_parts = 2"));
        EXPECT_FALSE(first->HasPendingUpload());
    }
    // Neither the service's upload nor the entry went with the handle.
    EXPECT_TRUE(NewLines().empty());
    EXPECT_EQ(UploadOf("resume.bin"), uploadId);
    EXPECT_EQ(PartsOnServer("resume.bin", uploadId), 2);
    // PartsOnServer has just listed the parts itself. Without this its line would stand in front
    // of the second handle's requests in the count below.
    SkipLines();

    auto second = Handle("resume.bin");
    ASSERT_TRUE(Begin(*second, data.size(), kPart, true)) << second->GetLastError().ToString();
    // The resumed handle takes its size from the parts listed by the server. As these run from 1
    // without a gap, the size also gives the first missing part: 10 MiB / 5 MiB + 1 = 3. With a
    // gap the size would include the missing part.
    const uint64_t done = second->GetSize();
    EXPECT_EQ(done, 2u * kPart);
    for (uint64_t k = done / kPart + 1; k <= 5; ++k) ASSERT_NE(WritePart(*second, data, k, kPart), 0u);
    ASSERT_TRUE(second->Flush()) << second->GetLastError().ToString();
    EXPECT_EQ(FrontKinds(NewLines()), (std::vector<std::string>{"GET list parts 200", "PUT part 3 200",
                                                                "PUT part 4 200", "PUT part 5 200",
                                                                "POST complete 200"}));
    EXPECT_TRUE(UploadOf("resume.bin").empty());
    EXPECT_EQ(Object("resume.bin"), data);
}

// An upload the uploads map names, as an earlier run left it.
TEST_F(GSFileHandleTest, StoredUploadsTakenAbortedOrRefused) {
    const ByteVector data = Bytes(12 * kMiB, 7);
    struct Case {
        const char* name;
        std::vector<uint32_t> serverParts;  // part sizes already on the server
        bool known;                         // the server knows the upload
        bool continueUpload;
        bool begun;
        // Requests expected from BeginUpload alone, in order.
        std::vector<std::string> sent;
        // Whether the map still names the stored upload once BeginUpload has returned. It stays
        // when the upload is reused and also when the continuation is refused.
        bool sameUpload;
        int error;
        // A fragment the log must hold, or null when the case asks for none.
        const char* logged;
    };
    // Without continue a stored upload is reused only while it is empty; one with parts may hold
    // other data and is replaced. With continue it needs at least one part, and the sizes must fit
    // the layout: 12 MiB wants 5 MiB for part 2, so 1 MiB is refused. A 404 from the listing drops
    // the entry and a new upload is begun.
    const std::vector<Case> cases = {
        {"no parts, no continue: reused", {}, true, false, true, {"GET list parts 200"}, true, 0, nullptr},
        {"one part, no continue: aborted and new",
         {kPart},
         true,
         false,
         true,
         {"GET list parts 200", "DELETE abort 204", "POST initiate 200"},
         false,
         0,
         "aborting inconsistent upload"},
        {"part 2 short, continue: refused",
         {kPart, kMiB},
         true,
         true,
         false,
         {"GET list parts 200"},
         true,
         ENOENT,
         "unexpected part size"},
        {"no parts, continue: refused",
         {},
         true,
         true,
         false,
         {"GET list parts 200"},
         true,
         ENOENT,
         "unexpected part count 0 for continue_upload = 1"},
        {"unknown to the server, no continue: new",
         {},
         false,
         false,
         true,
         {"GET list parts 404", "POST initiate 200"},
         false,
         0,
         "was not found on gs, remove it from storage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "stored.bin";
        std::string uploadId = "no-such-upload";
        if (c.known) {
            auto init = std::make_shared<GSInitMultipartUploadRequest>(name);
            Connection()->Request(init);
            ASSERT_FALSE(init->response.IsError()) << init->response.error.ToString();
            uploadId = init->response.uploadId;
            // Fills the upload past the handle. Part numbers start at 1 while i starts at 0, and
            // each part's data begins at a multiple of kPart, where the layout would place it.
            for (size_t i = 0; i < c.serverParts.size(); ++i) {
                auto part = std::make_shared<GSUploadPartRequest>(
                    name, static_cast<int32_t>(i + 1), uploadId, ByteVector(data.data() + i * kPart, c.serverParts[i]));
                Connection()->Request(part);
                ASSERT_FALSE(part->response.IsError()) << part->response.error.ToString();
            }
        }
        // Plants the entry before the handle declares anything, since BeginUpload looks the path
        // up in this map.
        CloudStorage::Instance().SetUpload(PathOf(name), uploadId);
        SkipLines();
        LineCapture log;
        auto handle = Handle(name);
        ErrorInfo error;
        EXPECT_EQ(Begin(*handle, data.size(), kPart, c.continueUpload, &error), c.begun) << error.ToString();
        EXPECT_EQ(FrontKinds(NewLines()), c.sent);
        EXPECT_EQ(error.system_error, c.error);
        EXPECT_EQ(UploadOf(name) == uploadId, c.sameUpload);
        if (c.logged != nullptr) {
            EXPECT_TRUE(Logged(log, c.logged)) << c.logged;
        }
        // A listed upload that is refused stays the handle's, as one begun does.
        EXPECT_TRUE(handle->HasPendingUpload());
        if (c.begun) {
            // A begun upload holds no part at this point, reused or new, so the whole layout of 5,
            // 5 and 2 MiB is sent.
            for (uint64_t k = 1; k <= 3; ++k) ASSERT_NE(WritePart(*handle, data, k, kPart), 0u);
            ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
            EXPECT_EQ(Object(name), data);
            EXPECT_TRUE(UploadOf(name).empty());
        } else {
            // Close keeps both the server's upload and the map entry, so the two are removed by
            // hand. RemoveUpload goes by the upload id, unlike SetUpload and GetUpload, which take
            // the path.
            handle->Close();
            Connection()->Request(std::make_shared<GSAbortMultipartUploadRequest>(name, uploadId));
            CloudStorage::Instance().RemoveUpload(uploadId);
        }
    }
}

TEST_F(GSFileHandleTest, DeleteAbortsAPendingUploadFirst) {
    auto handle = Handle("gone.bin");
    ASSERT_TRUE(Begin(*handle, 12 * kMiB, kPart));
    const ByteVector part = Bytes(kPart, 8);
    ASSERT_EQ(handle->WriteAt(part.data(), kPart, 0), kPart);
    const std::string uploadId = UploadOf("gone.bin");
    // An object of the same name, put past the handle, gives Delete two things to remove: the
    // pending upload and the object.
    Put("gone.bin", Bytes(100, 9));
    SkipLines();
    EXPECT_TRUE(handle->Delete(false, nullptr)) << handle->GetLastError().ToString();
    // The upload is aborted before the object is deleted, so no upload is left that could be
    // completed later and bring the name back.
    EXPECT_EQ(FrontKinds(NewLines()), (std::vector<std::string>{"DELETE abort 204", "DELETE object 204"}));
    EXPECT_FALSE(handle->HasPendingUpload());
    EXPECT_TRUE(UploadOf("gone.bin").empty());
    EXPECT_EQ(PartsOnServer("gone.bin", uploadId), -1);
    EXPECT_EQ(Head("gone.bin")->response.error.system_error, ENOENT);
}

TEST_F(GSFileHandleTest, ReadsAskForExactlyTheRange) {
    const ByteVector data = Bytes(100000, 10);
    Put("read.bin", data);
    auto reader = Handle("read.bin", OpenMode::Read);
    std::vector<uint8_t> buffer(5000, 0);
    SkipLines();
    // A length of 0 would be the whole object: nothing is sent.
    IOResult empty;
    EXPECT_EQ(reader->ReadAt(buffer.data(), 0, 1000, &empty), 0u);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_TRUE(NewLines().empty());
    IOResult result;
    ASSERT_EQ(reader->ReadAt(buffer.data(), 5000, 1000, &result), 5000u);
    EXPECT_EQ(result.count, 5000u);
    EXPECT_EQ(ByteVector(buffer.data(), 5000), ByteVector(data.data() + 1000, 5000));
    reader->Seek(99000);
    // 1000 of the 100000 bytes are left after the seek, so a read of 5000 ends short at the end of
    // the object and counts as a success.
    EXPECT_EQ(reader->Read(buffer.data(), 5000), 1000u);
    // A reply longer than the range is no part of the object to use.
    CloudFault longer(CloudFault::Kind::Reply, "GET", "read.bin", 1, 200);
    // The read below asks for 5000 bytes and gets 6000 with a status of 200, so the status alone
    // does not show that the reply is wrong.
    longer.body = std::string(6000, 'x');
    ASSERT_TRUE(server->AddFault(longer));
    // Cleared of the earlier reads, so that the comparison after the failure shows that not even
    // part of the reply reached the caller's buffer.
    std::fill(buffer.begin(), buffer.end(), 0);
    IOResult failed;
    EXPECT_EQ(reader->ReadAt(buffer.data(), 5000, 0, &failed), 0u);
    EXPECT_EQ(failed.system_error, EIO);
    EXPECT_EQ(failed.count, 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(5000, 0));
    // Writing needs a writing mode; nothing is sent.
    SkipLines();
    IOResult denied;
    EXPECT_EQ(reader->WriteAt(data.data(), 10, 0, &denied), 0u);
    // The open mode decides here: a handle that is open for reading gives EACCES, while a closed
    // one gives EBADF, as checked at the end.
    EXPECT_EQ(denied.system_error, EACCES);
    EXPECT_TRUE(NewLines().empty());
    reader->Close();
    IOResult closed;
    EXPECT_EQ(reader->ReadAt(buffer.data(), 10, 0, &closed), 0u);
    EXPECT_EQ(closed.system_error, EBADF);
}

// The update is a copy onto itself, a new version of the object: the handle
// reports the copy's time, the one a later lookup reads, so that the next
// scan sees no change.
TEST_F(GSFileHandleTest, MetadataUpdateReportsTheCopysTime) {
    Put("meta.bin", Bytes(3000, 11), {{"mode", "420"}});
    const int64_t before = Head("meta.bin")->response.lastModified;
    auto handle = Handle("meta.bin");
    SkipLines();
    // The last argument is the guard time. With the largest value the object's time cannot lie
    // after it, so this first update is not held back.
    const WriteFSMetaResult result = handle->WriteFSMeta(Meta("33188"), 3000, UINT64_MAX);
    ASSERT_TRUE(result.success) << handle->GetLastError().ToString();
    EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>{"PUT object 200"});
    EXPECT_EQ(result.time, WriteFSMetaResult::Time::kChanged);
    const auto head = Head("meta.bin");
    EXPECT_EQ(result.mtime, head->response.lastModified);
    EXPECT_EQ(*GSFSMetaImpl(head->response.metadata).Get("mode", false), "33188");
    // The copy replaces the metadata and must leave the content as it was.
    EXPECT_EQ(Object("meta.bin"), Bytes(3000, 11));
    // A source changed since the guard time: the server's 412 leaves the
    // object as it was and reports no time.
    ASSERT_TRUE(
        server->AddFault(CloudFault(CloudFault::Kind::Status, "PUT", "meta.bin", 1, 412, "PreconditionFailed", 0)));
    ErrorInfo error;
    // The 412 comes from the fault set above, so this checks how the handle passes such a reply
    // on: no success, no time, and the status in the caller's error.
    const WriteFSMetaResult guarded = handle->WriteFSMeta(Meta("420"), 3000, static_cast<uint64_t>(before), &error);
    EXPECT_FALSE(guarded.success);
    EXPECT_EQ(guarded.time, WriteFSMetaResult::Time::kUnknown);
    EXPECT_EQ(error.http_status, 412);
    EXPECT_EQ(*GSFSMetaImpl(Head("meta.bin")->response.metadata).Get("mode", false), "33188");
}

TEST_F(GSFileHandleTest, WrongSecretIsAccessDeniedAfterOneRequest) {
    GSCredentials wrong = Credentials();
    wrong.accessSecret = Secrets::String("not+the/secret+of+the+front+0000000000");
    // Stored before the handle is made and used. Only the secret differs from the working
    // credentials, so the signature is the one thing that cannot match.
    CloudStorage::Instance().Store<GSCredentials>().Set(wrong, true);
    auto handle = Handle("secret.bin");
    SkipLines();
    // Empties the list of waits recorded so far, so that the later check sees those of this
    // request alone.
    clock.Take();
    IOResult result;
    // Zero is also the size of an empty object; the IOResult is what tells a failure from it.
    EXPECT_EQ(handle->GetSize(&result), 0u);
    EXPECT_EQ(result.system_error, EACCES);
    EXPECT_EQ(handle->GetLastError().system_error, EACCES);
    // Not retried: the same signature would be refused again.
    EXPECT_EQ(FrontKinds(NewLines()), std::vector<std::string>{"HEAD object 403"});
    EXPECT_TRUE(clock.Take().empty());
    // That 403 is this test's point.
    mark = seen;
}

TEST_F(GSFileHandleTest, CopiesStayInTheBucketAndStreamThroughTheAgentInRanges) {
    const ByteVector small = Bytes(1024, 12);
    // Two full ranges and 1 MiB more, so the copy through the agent needs three ranges and
    // therefore an upload in parts.
    const ByteVector large = Bytes(2 * GSFileHandle::kCopyRange + kMiB, 13);
    Put("small.bin", small, {{"mode", "420"}});
    Put("large.bin", large, {{"mode", "420"}});
    struct Case {
        const char* name;
        const char* source;
        unsigned flags;
        bool withMeta;
        std::vector<std::string> sent;
    };
    // A plain copy is one request, carried out on the server. Through the agent the HEAD comes
    // first, then ranged GETs answered with 206. One range is put as a whole object; three ranges
    // need an upload, each part read just before it is sent. The PUT after the completion is of
    // the kind a metadata update sends.
    const std::vector<Case> cases = {
        {"on the server", "small.bin", 0, false, {"PUT object 200"}},
        {"on the server, new metadata", "small.bin", 0, true, {"PUT object 200"}},
        {"through the agent, one range",
         "small.bin",
         GSFileHandle::kCopyThroughAgent,
         false,
         {"HEAD object 200", "GET object 206", "PUT object 200"}},
        {"through the agent, three ranges",
         "large.bin",
         GSFileHandle::kCopyThroughAgent,
         true,
         {"HEAD object 200", "POST initiate 200", "GET object 206", "PUT part 1 200", "GET object 206",
          "PUT part 2 200", "GET object 206", "PUT part 3 200", "POST complete 200", "PUT object 200"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = Handle("copy.bin");
        SkipLines();
        // An FSMeta without a record asks for no new metadata, so the copy keeps the source's mode
        // 420, which the last check of the loop expects.
        ASSERT_TRUE(handle->CopyTo(PathOf(c.source), FT_FILE, c.withMeta ? Meta("33188") : FSMeta(), c.flags))
            << handle->GetLastError().ToString();
        EXPECT_EQ(FrontKinds(NewLines()), c.sent);
        EXPECT_EQ(Object("copy.bin"), std::string(c.source) == "small.bin" ? small : large);
        EXPECT_EQ(*GSFSMetaImpl(Head("copy.bin")->response.metadata).Get("mode", false), c.withMeta ? "33188" : "420");
    }
    // A source of another bucket would be read as this bucket's object of
    // its name: refused, nothing sent.
    auto handle = Handle("copy.bin");
    SkipLines();
    // The project and the object name are those used here and only the bucket differs. As
    // small.bin exists in this bucket too, ignoring the bucket would copy the wrong object without
    // an error.
    const std::string other = std::string("cloud://gs/") + testsupport::CloudServer::kGsProject + "/other/small.bin";
    for (unsigned flags : {0u, GSFileHandle::kCopyThroughAgent}) {
        EXPECT_FALSE(handle->CopyTo(other, FT_FILE, FSMeta(), flags));
        EXPECT_EQ(handle->GetLastError().system_error, EXDEV);
    }
    EXPECT_FALSE(handle->CopyFrom(other, FT_FILE));
    EXPECT_TRUE(NewLines().empty());
}

TEST_F(GSFileHandleTest, CreateAndWriteWithMetaCarryTheRecord) {
    // This handle is not opened first: CreateWithMeta works from the path and the transport alone.
    GSFileHandle empty(PathOf("empty.bin"), Transport());
    ASSERT_TRUE(empty.CreateWithMeta(CreateArg(), Meta("33188"))) << empty.GetLastError().ToString();
    auto handle = Handle("meta.bin");
    const ByteVector data = Bytes(3000, 14);
    EXPECT_EQ(handle->WriteWithMeta(data.data(), 3000, Meta("33188")), 3000u);
    for (const char* name : {"empty.bin", "meta.bin"}) {
        const auto head = Head(name);
        ASSERT_FALSE(head->response.IsError()) << name;
        EXPECT_EQ(*GSFSMetaImpl(head->response.metadata).Get("mode", false), "33188") << name;
    }
    // The created object exists with its metadata and holds no bytes.
    EXPECT_EQ(Object("empty.bin"), ByteVector());
    EXPECT_EQ(Object("meta.bin"), data);
}

// One handle shared by writers of different parts, as the disk workers
// share it.
TEST_F(GSFileHandleTest, PartsFromSeveralThreadsComplete) {
    // Five parts, the last of them 3 bytes.
    const ByteVector data = Bytes(4 * kPart + 3, 15);
    auto handle = Handle("threads.bin");
    ASSERT_TRUE(Begin(*handle, data.size(), kPart));
    std::atomic<uint64_t> next{1};
    // Counted and checked after the joins, because an ASSERT inside a thread's lambda would end
    // only that lambda and not the test.
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
            // The atomic increment gives each part number to one thread. A thread stops when it
            // draws a number above 5, so four threads draw nine numbers and leave next at 10.
            for (uint64_t k; (k = next++) <= 5;)
                if (WritePart(*handle, data, k, kPart) == 0) ++failed;
        });
    }
    // All writers must be done before Flush. With a part still missing Flush would return true
    // without completing, and the object read below would not exist.
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
    EXPECT_EQ(Object("threads.bin"), data);
}

TEST_F(GSFileHandleTest, ServerStoppedDuringAnUploadFailsThenResumesWhenBack) {
    const ByteVector data = Bytes(2 * kPart + kMiB, 16);
    auto handle = Handle("outage.bin");
    ASSERT_TRUE(Begin(*handle, data.size(), kPart));
    ASSERT_EQ(WritePart(*handle, data, 1, kPart), kPart);
    clock.Take();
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
    // Running out of attempts fails the write but does not give up the upload. That lets Close
    // leave the entry in the map for the next handle.
    EXPECT_TRUE(handle->HasPendingUpload());
    handle->Close();
    ASSERT_TRUE(server->RestartServer()) << server->Failure();
    // A later handle (as after a restart of the agent) resumes the upload.
    auto again = Handle("outage.bin");
    ASSERT_TRUE(Begin(*again, data.size(), kPart, true)) << again->GetLastError().ToString();
    // Part 1 was stored before the outage and survives the restart, so parts 2 and 3 are enough;
    // the expected requests below hold no second part 1.
    for (uint64_t k = 2; k <= 3; ++k)
        ASSERT_NE(WritePart(*again, data, k, kPart), 0u) << again->GetLastError().ToString();
    ASSERT_TRUE(again->Flush()) << again->GetLastError().ToString();
    EXPECT_EQ(FrontKinds(NewLines()), (std::vector<std::string>{"GET list parts 200", "PUT part 2 200",
                                                                "PUT part 3 200", "POST complete 200"}));
    EXPECT_EQ(Object("outage.bin"), data);
    EXPECT_TRUE(UploadOf("outage.bin").empty());
}

}  // namespace gs_file_handle_test
