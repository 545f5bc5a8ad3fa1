// The OneDrive file handle and bridge against the Graph double on loopback:
// whole-file PUTs with the bearer token, upload sessions in ranges (without
// "Authorization") that resume where the double says, the stored session
// and its completion, reads through the download address (302, an expired
// address resolved once more, a whole reply cut to the range), copies
// polled along the logistic back-off, caller mistakes refused with EINVAL,
// an overwritten item emptied at close, bad replies, and the bridge's
// answers, names, folder chains and moves.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/od/ODFSBridgeImpl.h"
#include "cloud/od/ODFileHandle.h"
#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "fs/LineCapture.h"
#include "support/GraphDouble.h"
#include "core/transfer/CloudCredentials.h"
#include "util/time/CoreClock.h"

namespace od_file_handle_test {

using testsupport::GraphDouble;

constexpr char kTenant[] = "t1";
constexpr char kClient[] = "app";
constexpr char kSecret[] = "secret";
constexpr char kRoot[] = "cloud://od/t1/MySite/Documents";
constexpr char kDrive[] = "drive-1";
// Request lines name an item as this prefix, then ":/", the encoded path and ":", while the root's
// own children follow the prefix directly.
constexpr char kItems[] = "/v1.0/sites/site-1/drives/drive-1/root";
// 5 MiB, which is 16 times 320 KiB. Ranges that large have to be multiples of 320 KiB, so a part
// size that breaks this would be refused with EINVAL.
constexpr uint64_t kPart = 5242880;

// Gives the same bytes for the same size and seed, so a test can compare content without keeping a
// file. Bytes vary along the string, and a range stored at the wrong offset therefore shows up as
// a difference.
std::string Pattern(size_t size, uint32_t seed = 1) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        // The unsigned arithmetic wraps by definition. The top byte is taken because the low bits
        // of such a generator repeat after very few steps.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// The fixture shares one double between tests and resets it in SetUp. Each test starts with a
// resolved record in the store, the matching token in a member, and a mark in the request log
// behind which its own requests begin.
class ODFileHandleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        http.Start();
        graph = new GraphDouble();
    }
    static void TearDownTestSuite() {
        delete graph;
        graph = nullptr;
        http.Stop();
    }
    void SetUp() override {
        ASSERT_TRUE(graph != nullptr && graph->Running()) << (graph != nullptr ? graph->Failure() : "");
        ASSERT_TRUE(graph->Clear());
        // With log_headers the double appends both headers to each request line and writes "-" for
        // one that was not sent. The checks for a missing "Authorization" rest on that.
        ASSERT_TRUE(graph->Configure(std::string(R"({"clients":{"t1":{"id":")") + kClient + R"(","secret":")" +
                                     kSecret + R"("}},"log_headers":["Authorization","Content-Range"]})"));
        // The clock records millisecond and microsecond pauses separately, so both records have to
        // be drained.
        http.clock.Take();
        http.clock.TakeMicros();
        CoreWallNow = 1'900'000'000;
        // The token request comes before the mark, which keeps it out of what Lines returns.
        token = StoreResolved();
        Mark();
    }
    void TearDown() override { CloudStorage::Instance().Load(BencodedDict()); }

    // A record with a token of the double and resolved ids, stored; the token.
    static std::string StoreResolved() {
        ODCredentials record;
        record.tenant = kTenant;
        record.authType = CloudAuthType::kClientSecret;
        record.clientId = kClient;
        record.clientSecret = Secrets::String(kSecret);
        record.endpoint = graph->GraphEndpoint();
        record.proto = "http";
        record.rootName = "MySite";
        record.driveName = "Documents";
        // The identity endpoint points at the double only for this one exchange and is taken back
        // right after it.
        SetODIdentityEndpointForTesting(graph->Endpoint());
        ODGetAccessTokenRequest request;
        request.OnResponse(*http.pool->SendRequest(request.BuildHttpRequest(record)));
        SetODIdentityEndpointForTesting("");
        EXPECT_FALSE(request.response.IsError()) << request.response.error.Format(true);
        record.accessToken = request.response.accessToken;
        record.expiration = CoreWallNow + 3600;
        record.siteId = "site-1";
        record.driveId = kDrive;
        record.idsExpiration = CoreWallNow + 300;
        CloudStorage::Instance().Store<ODCredentials>().Set(record, true);
        return std::string(record.accessToken.View());
    }
    static std::string PathOf(const std::string& item) { return std::string(kRoot) + "/" + item; }
    // Each call makes a handle of its own. What two handles for one item have in common is the
    // credential and upload store and the double.
    static std::shared_ptr<ODFileHandle> Handle(const std::string& item) {
        return std::make_shared<ODFileHandle>(PathOf(item), http.Transport());
    }
    // The spec is raw JSON, such as a content or a folder flag. A failed assertion returns from
    // this helper only.
    static void Seed(const std::string& item, const std::string& spec) {
        ASSERT_TRUE(graph->Configure(R"({"items":{"drive-1:)" + item + R"(":)" + spec + "}}"));
    }
    // Reads the item from the double directly, not through a handle, and fails the test if the
    // item is missing. Tests that expect an item to be absent call graph->Item themselves.
    static std::string Stored(const std::string& item) {
        std::string content;
        EXPECT_TRUE(graph->Item(kDrive, item, &content)) << item;
        return content;
    }
    // Later request lines start here.
    void Mark() { mark = graph->Requests().size(); }
    // Request lines since the mark that contain every one of the texts.
    std::vector<std::string> Lines(std::initializer_list<const char*> texts) const {
        std::vector<std::string> out;
        // The log is copied once, so the size and the lines agree even while another thread is
        // still sending requests.
        const std::vector<std::string> lines = graph->Requests();
        for (size_t i = mark; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            bool all = true;
            // The texts may occur in any order. An empty list rules nothing out, so Lines({})
            // returns every line since the mark.
            for (const char* t : texts) all = all && line.find(t) != std::string::npos;
            if (all) out.push_back(line);
        }
        return out;
    }
    // Uploads size bytes in parts through a session; the handle stays open.
    static std::shared_ptr<ODFileHandle> Upload(const std::string& item, const std::string& bytes, uint64_t parts,
                                                bool finish = true) {
        auto handle = Handle(item);
        EXPECT_TRUE(handle->Open(OpenMode::Overwrite));
        UploadPartParams params;
        params.partSize = kPart;
        ErrorInfo error;
        EXPECT_TRUE(handle->BeginUpload(bytes.size(), &params, false, &error)) << error.Format(true);
        // Stops at the end of the bytes or after the given number of parts, whichever comes first.
        // With 8 * kPart + 1000 bytes and 4 parts it sends offsets 0 to 3 * kPart and leaves the
        // session half done.
        for (uint64_t offset = 0, n = 0; offset < bytes.size() && n < parts; offset += kPart, ++n) {
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kPart, bytes.size() - offset));
            IOResult out;
            EXPECT_EQ(handle->WriteAt(bytes.data() + offset, count, offset, &out), count) << out.Format(true);
        }
        // Without the Flush a session stays in the uploads store even when all its bytes have
        // arrived. Several tests need exactly that state.
        if (finish) {
            EXPECT_TRUE(handle->Flush());
        }
        return handle;
    }

    static inline testsupport::CloudTestHttp http;
    static inline GraphDouble* graph = nullptr;
    // Kept so that tests can compare the logged "Authorization" value with the token that was
    // really issued.
    std::string token;
    size_t mark = 0;
};

// ---- Whole files and upload sessions

TEST_F(ODFileHandleTest, ASmallFileGoesUpInOnePutWithTheBearerToken) {
    auto handle = Handle("d/a.txt");
    ASSERT_TRUE(handle->Open(OpenMode::Overwrite));
    EXPECT_FALSE(handle->GetLastError().HasError());
    const std::string bytes = Pattern(100);
    IOResult out;
    // No BeginUpload came before, so the bytes go up at once as a single PUT instead of through a
    // session.
    EXPECT_EQ(handle->WriteAt(bytes.data(), 100, 0, &out), 100u) << out.Format(true);
    EXPECT_EQ(out.count, 100u);
    handle->Close();
    EXPECT_EQ(Stored("d/a.txt"), bytes);
    const std::vector<std::string> puts = Lines({"PUT "});
    // Counted after Close, which must not send the content a second time.
    ASSERT_EQ(puts.size(), 1u);
    // The slash of "d/a.txt" is encoded inside the item path, and "Content-Range=-" says that the
    // header was not sent.
    EXPECT_EQ(puts[0], std::string("PUT ") + kItems +
                           ":/d%2Fa.txt:/content?%40microsoft.graph.conflictBehavior=replace 201 "
                           "Authorization=bearer " + token + " Content-Range=-");
}

TEST_F(ODFileHandleTest, ALargeFileGoesUpInRangesWithoutAuthorizationAndIsStoredUntilFlushed) {
    // 73400320 is 14 * kPart, so the limit of 100 parts is never reached and the last range is a
    // full one.
    const std::string bytes = Pattern(73400320, 7);
    auto handle = Upload("big.bin", bytes, 100, false);
    // The session is complete and kept in the uploads store until Flush.
    const ODUploadSession stored = ODUploadSession::FromStored(CloudStorage::Instance().GetUpload(PathOf("big.bin")));
    EXPECT_TRUE(stored.completed);
    EXPECT_FALSE(stored.url.empty());
    // All bytes have arrived, yet the upload stays pending: Flush is the step that finishes it and
    // removes the stored session.
    EXPECT_TRUE(handle->HasPendingUpload());
    EXPECT_EQ(handle->GetSize(), 73400320u);
    EXPECT_TRUE(handle->Flush());
    EXPECT_FALSE(handle->HasPendingUpload());
    EXPECT_TRUE(CloudStorage::Instance().GetUpload(PathOf("big.bin")).empty());
    EXPECT_EQ(Stored("big.bin"), bytes);

    // Creating the session is an ordinary Graph call and carries the token, in contrast to the
    // ranges below.
    EXPECT_EQ(Lines({"POST ", ":/createUploadSession 200 Authorization=bearer "}).size(), 1u);
    const std::vector<std::string> ranges = Lines({"PUT /__upload/"});
    ASSERT_EQ(ranges.size(), 14u);
    for (size_t i = 0; i < ranges.size(); ++i) {
        // Content-Range names the last byte inclusively, hence the -1. The first line reads "bytes
        // 0-5242879/73400320" and the fourteenth "bytes 68157440-73400319/73400320".
        const uint64_t first = i * kPart, last = std::min<uint64_t>(first + kPart, bytes.size()) - 1;
        // The double answers 202 while bytes are missing and 201 once the last range has created
        // the item.
        const std::string status = i + 1 < ranges.size() ? " 202 " : " 201 ";
        EXPECT_NE(ranges[i].find(status + "Authorization=- Content-Range=bytes " + std::to_string(first) + "-" +
                                 std::to_string(last) + "/73400320"),
                  std::string::npos)
            << ranges[i];
    }
}

// The session's address authorises by itself: the log shows its scheme,
// host and path only; the whole address is in the uploads store alone.
TEST_F(ODFileHandleTest, TheSessionAddressStaysOutOfTheLog) {
    // Capturing begins before the upload, so the line written when the session is created is
    // caught too.
    LineCapture log;
    const std::string bytes = Pattern(kPart + 500, 13);
    auto handle = Upload("quiet.bin", bytes, 1, false);
    // The address has to be read while the session is still open, since Flush removes it from the
    // store. One of the two ranges is held back for that reason.
    const std::string url = ODUploadSession::FromStored(CloudStorage::Instance().GetUpload(PathOf("quiet.bin"))).url;
    const size_t query = url.find('?');
    ASSERT_NE(query, std::string::npos) << url;
    IOResult out;
    ASSERT_EQ(handle->WriteAt(bytes.data() + kPart, 500, kPart, &out), 500u) << out.Format(true);
    ASSERT_TRUE(handle->Flush());
    EXPECT_TRUE(log.Contains("initiated upload to " + url.substr(0, query) + ", desired_size = 5243380"));
    EXPECT_TRUE(log.Contains("completing upload " + url.substr(0, query)));
    // Everything from the "?" on must be absent from each captured line, while the two checks
    // above want the part before it.
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(url.substr(query)), std::string::npos) << line;
}

// The first range fixes the part size; a shorter range is the last one.
TEST_F(ODFileHandleTest, TheFirstRangeFixesThePartSize) {
    // Lowers the double's own fragment rule from its usual multiple to 100 bytes, so that ranges
    // this small are accepted.
    ASSERT_TRUE(graph->Configure(R"({"fragment_multiple":100})"));
    // The item must exist beforehand, because opening it for overwriting is what logs the
    // truncation.
    Seed("parts.bin", R"({"content":"old"})");
    LineCapture log;
    const std::string bytes = Pattern(1000, 17);
    auto handle = Handle("parts.bin");
    ASSERT_TRUE(handle->Open(OpenMode::Overwrite));
    EXPECT_TRUE(log.Contains("truncate to 0"));
    // No part size is given, so it is still open until the first range of 100 bytes settles it.
    ASSERT_TRUE(handle->BeginUpload(1000, nullptr, false, nullptr));
    ASSERT_EQ(handle->WriteAt(bytes.data(), 100, 0), 100u) << handle->GetLastError().Format(true);
    EXPECT_EQ(handle->GetPartSize(), 100u);
    ASSERT_EQ(handle->WriteAt(bytes.data() + 100, 100, 100), 100u);
    IOResult out;
    // 50 bytes at 200 are neither a full part nor the end of the 1000 bytes, so the range is
    // refused. The refusal leaves the session intact, as the next write shows.
    EXPECT_EQ(handle->WriteAt(bytes.data() + 200, 50, 200, &out), 0u);
    EXPECT_EQ(out.system_error, EINVAL);
    // These 800 bytes are longer than a part, but they end exactly at the desired size of 1000 and
    // so count as the last range.
    ASSERT_EQ(handle->WriteAt(bytes.data() + 200, 800, 200), 800u) << handle->GetLastError().Format(true);
    EXPECT_TRUE(handle->Flush());
    EXPECT_EQ(Stored("parts.bin"), bytes);
}

TEST_F(ODFileHandleTest, AnUploadStoppedHalfwayResumesWhereTheServiceSays) {
    const std::string bytes = Pattern(8 * kPart + 1000, 3);
    {
        // The handle is destroyed at the end of this block. Only the stored session connects it
        // with the handle that resumes below.
        auto first = Upload("half.bin", bytes, 4, false);
        // Dropped without finishing: the session stays stored.
    }
    ASSERT_FALSE(CloudStorage::Instance().GetUpload(PathOf("half.bin")).empty());
    auto handle = Handle("half.bin");
    ASSERT_TRUE(handle->Open(OpenMode::ReadWrite));
    UploadPartParams params;
    params.partSize = kPart;
    ErrorInfo error;
    // The third argument asks to continue the stored session rather than to start a new one.
    ASSERT_TRUE(handle->BeginUpload(bytes.size(), &params, true, &error)) << error.Format(true);
    // 20971520 bytes, as the service reports them: the single GET on the upload address counted
    // below is this question.
    EXPECT_EQ(handle->GetUploaded(), 4 * kPart);
    for (uint64_t offset = 4 * kPart; offset < bytes.size(); offset += kPart) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kPart, bytes.size() - offset));
        // Write takes no offset, so the handle's position must have moved to the resume point. The
        // comparison of the whole content below would expose a wrong start.
        ASSERT_EQ(handle->Write(bytes.data() + offset, count), count) << handle->GetLastError().Format(true);
    }
    EXPECT_TRUE(handle->Flush());
    EXPECT_EQ(Stored("half.bin"), bytes);
    // The two handles together created one session, so the second really continued the first
    // one's.
    EXPECT_EQ(Lines({"POST ", ":/createUploadSession"}).size(), 1u);
    EXPECT_EQ(Lines({"GET /__upload/"}).size(), 1u);
}

TEST_F(ODFileHandleTest, StoredSessionsAreContinuedCancelledOrCheckedAgainstTheItem) {
    const std::string bytes = Pattern(2 * kPart + 10, 5);
    // Continuing what the store does not know: ENOENT.
    {
        auto handle = Handle("none.bin");
        ASSERT_TRUE(handle->Open(OpenMode::ReadWrite));
        ErrorInfo error;
        EXPECT_FALSE(handle->BeginUpload(bytes.size(), nullptr, true, &error));
        EXPECT_EQ(error.system_error, ENOENT);
    }
    // A new upload over a live stored session cancels it first.
    { auto half = Upload("live.bin", bytes, 1, false); }
    {
        auto handle = Handle("live.bin");
        ASSERT_TRUE(handle->Open(OpenMode::Overwrite));
        ErrorInfo error;
        // Continuing is not asked for here, so the stored session is given up although the size is
        // the same.
        ASSERT_TRUE(handle->BeginUpload(bytes.size(), nullptr, false, &error)) << error.Format(true);
        EXPECT_EQ(Lines({"DELETE /__upload/", " 204"}).size(), 1u);
        EXPECT_EQ(handle->GetUploaded(), 0u);
    }
    // A completed session the service forgot: the item at the desired size
    // is done without any address; another size starts again from byte 0.
    auto completed = Upload("done.bin", bytes, 3, false);
    // Drops the handle, so that the finished session is known to the store alone.
    completed.reset();
    // The upload address no longer leads anywhere after this, and only the item itself can tell
    // whether the upload was completed.
    ASSERT_TRUE(graph->ForgetSessions());
    {
        auto handle = Handle("done.bin");
        ASSERT_TRUE(handle->Open(OpenMode::ReadWrite));
        ErrorInfo error;
        // The item has the desired 10485770 bytes, so the upload counts as finished: nothing is
        // pending, all bytes are reported as uploaded, and the stored session is removed.
        ASSERT_TRUE(handle->BeginUpload(bytes.size(), nullptr, true, &error)) << error.Format(true);
        EXPECT_FALSE(handle->HasPendingUpload());
        EXPECT_EQ(handle->GetUploaded(), bytes.size());
        EXPECT_TRUE(CloudStorage::Instance().GetUpload(PathOf("done.bin")).empty());
    }
    // A finished session with a made-up address is written to the store by hand, because the check
    // above removed the real one.
    ODUploadSession stale;
    stale.url = "http://" + graph->Endpoint() + "/__upload/u999";
    stale.completed = true;
    CloudStorage::Instance().SetUpload(PathOf("done.bin"), stale.Stored());
    {
        auto handle = Handle("done.bin");
        ASSERT_TRUE(handle->Open(OpenMode::ReadWrite));
        ErrorInfo error;
        // One byte more than the item holds. The stored session can't be meant for this upload, so
        // it is replaced by a new, incomplete one under another address.
        ASSERT_TRUE(handle->BeginUpload(bytes.size() + 1, nullptr, true, &error)) << error.Format(true);
        EXPECT_TRUE(handle->HasPendingUpload());
        EXPECT_EQ(handle->GetUploaded(), 0u);
        const ODUploadSession now = ODUploadSession::FromStored(CloudStorage::Instance().GetUpload(PathOf("done.bin")));
        EXPECT_FALSE(now.completed);
        EXPECT_NE(now.url, stale.url);
    }
}

TEST_F(ODFileHandleTest, DeleteCancelsTheSessionFirst) {
    Seed("gone.bin", R"({"content":"x"})");
    auto handle = Handle("gone.bin");
    ASSERT_TRUE(handle->Open(OpenMode::ReadWrite));
    // No range is sent, so the session is open and Delete has something to cancel.
    ASSERT_TRUE(handle->BeginUpload(3 * kPart, nullptr, false, nullptr));
    // A failed cancel deletes nothing.
    ASSERT_TRUE(graph->Fault(R"({"match":"DELETE /__upload/","status":403,"count":1})"));
    ErrorInfo error;
    // The 403 on the cancel becomes EACCES, and the item keeps its content, which shows that the
    // cancel comes before the delete.
    EXPECT_FALSE(handle->Delete(false, &error));
    EXPECT_EQ(error.system_error, EACCES);
    EXPECT_EQ(Stored("gone.bin"), "x");
    // The fault applied to one request only, so the same handle can repeat the call and now
    // removes both session and item.
    EXPECT_TRUE(handle->Delete(false, &error)) << error.Format(true);
    std::string content;
    EXPECT_FALSE(graph->Item(kDrive, "gone.bin", &content));
    EXPECT_TRUE(graph->Sessions().empty());
}

// ---- Opening

TEST_F(ODFileHandleTest, OpenModesOnExistingAndMissingItems) {
    Seed("here.txt", R"({"content":"hello"})");
    {
        auto handle = Handle("here.txt");
        // The existence check happens in Open itself, before anything is written.
        EXPECT_FALSE(handle->Open(OpenMode::CreateExclusive));
        EXPECT_EQ(handle->GetLastError().system_error, EEXIST);
    }
    {
        auto handle = Handle("missing.txt");
        // A missing item is no error for a handle that may write, since the item can come into
        // being later. Opened for reading alone it is ENOENT.
        EXPECT_TRUE(handle->Open(OpenMode::ReadWrite));
        EXPECT_FALSE(handle->GetLastError().HasError());
        auto reading = Handle("missing.txt");
        EXPECT_FALSE(reading->Open(OpenMode::Read));
        EXPECT_EQ(reading->GetLastError().system_error, ENOENT);
    }
    {
        auto handle = Handle("here.txt");
        ASSERT_TRUE(handle->Open(OpenMode::Read));
        EXPECT_EQ(handle->GetSize(), 5u);
    }
    // Overwritten and closed without a write: the item is left empty.
    auto handle = Handle("here.txt");
    ASSERT_TRUE(handle->Open(OpenMode::Overwrite));
    handle->Close();
    EXPECT_FALSE(handle->GetLastError().HasError()) << handle->GetLastError().Format(true);
    // Stored also fails if the item is missing, so this checks that the item still exists and has
    // no content.
    EXPECT_EQ(Stored("here.txt"), "");
}

// Caller mistakes are refused (EINVAL): the agent goes on.
TEST_F(ODFileHandleTest, CallerMistakesAreRefusedWithEinval) {
    Seed("full.txt", R"({"content":"abc"})");
    {
        auto handle = Handle("full.txt");
        // The item exists, so EINVAL is the answer to the mode and not to a missing file.
        EXPECT_FALSE(handle->Open(OpenMode::Append));
        EXPECT_EQ(handle->GetLastError().system_error, EINVAL);
    }
    {
        auto handle = Handle("full.txt");
        ASSERT_TRUE(handle->Open(OpenMode::Read));
        ErrorInfo error;
        // Create is refused on a handle that was opened for reading.
        EXPECT_FALSE(handle->Create(CreateArg(), &error));
        EXPECT_EQ(error.system_error, EINVAL);
    }
    const std::string bytes = Pattern(2 * kPart);
    struct Case {
        const char* name;
        // 0 means that BeginUpload is not called for the case.
        uint64_t desired;
        uint64_t first;   // first range's length (0: none)
        uint64_t offset;  // the refused range
        uint64_t count;
    };
    // 327681 is one byte over 320 KiB. In the third case the first range of 655360 sets the part
    // size, and the 1000 bytes after it end at 656360, far short of the desired 10485760.
    const Case cases[] = {
        {"a range without a desired size", 0, 0, 10, 10},
        {"a first range of 320 KiB and more that is no multiple of it", 2 * kPart, 0, 0, 327681},
        {"a range of another length than the part size, not the last", 2 * kPart, 655360, 655360, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = Handle("ranges.bin");
        ASSERT_TRUE(handle->Open(OpenMode::Overwrite));
        if (c.desired != 0) {
            ASSERT_TRUE(handle->BeginUpload(c.desired, nullptr, false, nullptr));
        }
        if (c.first != 0) {
            ASSERT_EQ(handle->WriteAt(bytes.data(), static_cast<uint32_t>(c.first), 0), c.first);
        }
        IOResult out;
        // The content doesn't matter in a refused range, so the buffer is passed from its start
        // whatever the offset is.
        EXPECT_EQ(handle->WriteAt(bytes.data(), static_cast<uint32_t>(c.count), c.offset, &out), 0u);
        EXPECT_EQ(out.system_error, EINVAL);
        // The cases share one item name, and a session left in the store would reach into the next
        // case.
        handle->AbortUpload(nullptr, nullptr);
    }
    // The last range may be shorter.
    {
        auto handle = Handle("ranges.bin");
        ASSERT_TRUE(handle->Open(OpenMode::Overwrite));
        // The desired size is now 656360, so the same 1000 bytes at 655360 that were refused above
        // end the upload and are accepted.
        ASSERT_TRUE(handle->BeginUpload(655360 + 1000, nullptr, false, nullptr));
        EXPECT_EQ(handle->WriteAt(bytes.data(), 655360, 0), 655360u);
        EXPECT_EQ(handle->GetPartSize(), 655360u);
        EXPECT_EQ(handle->WriteAt(bytes.data() + 655360, 1000, 655360), 1000u);
        EXPECT_TRUE(handle->Flush());
        EXPECT_EQ(Stored("ranges.bin"), bytes.substr(0, 656360));
    }
    // Other sizes than the recorded ones.
    auto handle = Handle("sizes.bin");
    ASSERT_TRUE(handle->Open(OpenMode::Overwrite));
    UploadPartParams params;
    params.partSize = kPart;
    ASSERT_TRUE(handle->BeginUpload(3 * kPart, &params, false, nullptr));
    ErrorInfo error;
    // A continued upload must repeat the recorded numbers. This call changes the total size; the
    // one below keeps it and doubles the part size.
    EXPECT_FALSE(handle->BeginUpload(4 * kPart, &params, true, &error));
    EXPECT_EQ(error.system_error, EINVAL);
    params.partSize = 2 * kPart;
    EXPECT_FALSE(handle->BeginUpload(3 * kPart, &params, true, &error));
    EXPECT_EQ(error.system_error, EINVAL);
}

// ---- Reads

TEST_F(ODFileHandleTest, ReadsFollowTheDownloadAddressAndResolveItOnceMoreWhenExpired) {
    const std::string bytes = Pattern(3000, 9);
    auto writer = Handle("r.bin");
    ASSERT_TRUE(writer->Open(OpenMode::Overwrite));
    ASSERT_EQ(writer->WriteAt(bytes.data(), 3000, 0), 3000u);
    writer->Close();

    // A fresh handle holds no download address yet, which makes the count of 302 replies below
    // start from nothing.
    auto handle = Handle("r.bin");
    ASSERT_TRUE(handle->Open(OpenMode::Read));
    char buffer[1000];
    IOResult out;
    ASSERT_EQ(handle->ReadAt(buffer, 1000, 500, &out), 1000u) << out.Format(true);
    EXPECT_EQ(std::string(buffer, 1000), bytes.substr(500, 1000));
    // The second read uses the address from the first one: two ranged GETs, but a single 302. The
    // download requests carry no token.
    ASSERT_EQ(handle->ReadAt(buffer, 1000, 1500, &out), 1000u);
    EXPECT_EQ(Lines({"GET ", ":/r.bin:/content 302"}).size(), 1u);
    const std::vector<std::string> ranged = Lines({"GET /__download/", " 206 Authorization=-"});
    EXPECT_EQ(ranged.size(), 2u);

    // Expired: resolved once more, and the second reply is final.
    ASSERT_TRUE(graph->ExpireDownloads());
    // The read still succeeds, because the refused address is replaced by asking for the content
    // address again, hence the second 302.
    ASSERT_EQ(handle->ReadAt(buffer, 1000, 2000, &out), 1000u) << out.Format(true);
    EXPECT_EQ(std::string(buffer, 1000), bytes.substr(2000, 1000));
    EXPECT_EQ(Lines({"GET ", ":/r.bin:/content 302"}).size(), 2u);
    // Two refusals cover the first try and the one after the new address. There is no third try,
    // so the 401 reaches the caller.
    ASSERT_TRUE(graph->Fault(R"({"match":"GET /__download/","status":401,"count":2})"));
    EXPECT_EQ(handle->ReadAt(buffer, 1000, 0, &out), 0u);
    EXPECT_EQ(out.http_status, 401);

    // A reply of the whole item is cut to the range; past its end nothing
    // is copied, and the count tells what came.
    ASSERT_TRUE(graph->Configure(R"({"ignore_range":true})"));
    // The whole 3000 bytes arrive. From offset 2500 only 500 are left, so fewer bytes are returned
    // than were requested.
    ASSERT_EQ(handle->ReadAt(buffer, 1000, 2500, &out), 500u);
    EXPECT_EQ(std::string(buffer, 500), bytes.substr(2500));
    EXPECT_EQ(handle->ReadAt(buffer, 1000, 5000, &out), 0u);
    EXPECT_FALSE(out.HasError());
    EXPECT_EQ(out.count, 3000u);
}

// Eight threads read through one handle while the address is expired under them. Each read has to
// succeed with the right bytes, whether it met the old address or a new one.
TEST_F(ODFileHandleTest, ReadsRunningTogetherShareOneDownloadAddress) {
    const std::string bytes = Pattern(64 * 1024, 11);
    auto writer = Handle("shared.bin");
    ASSERT_TRUE(writer->Open(OpenMode::Overwrite));
    ASSERT_EQ(writer->WriteAt(bytes.data(), static_cast<uint32_t>(bytes.size()), 0), bytes.size());
    writer->Close();
    auto handle = Handle("shared.bin");
    ASSERT_TRUE(handle->Open(OpenMode::Read));
    std::vector<std::thread> readers;
    std::vector<int> good(8, 0);
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            char buffer[4096];
            for (int i = 0; i < 8; ++i) {
                // The 64 KiB hold 16 blocks of 4096. Thread 0 reads blocks 0 to 7, thread 1 blocks
                // 8 to 15, thread 2 starts again at 0, so four threads read each block.
                const uint64_t offset = static_cast<uint64_t>((t * 8 + i) % 16) * 4096;
                // Expires the address halfway through thread 0's reads, while the others may have
                // requests under way.
                if (i == 4 && t == 0) graph->ExpireDownloads();
                const bool read = handle->ReadAt(buffer, 4096, offset) == 4096;
                // Each thread writes its own int in the vector, so no lock is needed. The main
                // thread reads them after the joins.
                if (read && std::string(buffer, 4096) == bytes.substr(offset, 4096)) ++good[t];
            }
        });
    for (std::thread& r : readers) r.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 8) << t;
}

// ---- Copies

TEST_F(ODFileHandleTest, ACopyIsPolledAlongTheLogisticBackoff) {
    Seed("src/a.txt", R"({"content":"copied"})");
    Seed("dst", R"({"folder":true})");
    // Twelve unfinished answers, so the thirteenth poll is the first to see the copy completed.
    ASSERT_TRUE(graph->Configure(R"({"copy_script":["inProgress","inProgress","inProgress","inProgress",)"
                                 R"("inProgress","inProgress","inProgress","inProgress","inProgress",)"
                                 R"("inProgress","inProgress","inProgress"]})"));
    auto handle = Handle("dst/b.txt");
    // The copy needs no Open on the destination handle.
    EXPECT_TRUE(handle->CopyFrom(PathOf("src/a.txt"), FT_FILE)) << handle->GetLastError().Format(true);
    EXPECT_EQ(Stored("dst/b.txt"), "copied");
    // One pause in microseconds before each of the 13 polls. They grow slowly at first, fastest
    // around 505000 and then level off at 992674, which adds up to about 7.5 seconds on a clock
    // that only records them.
    const std::vector<int64_t> expected = {16583,  27770,  56926,  128008, 276211, 505000, 733739,
                                           881942, 953024, 982180, 992674, 992674, 992674};
    EXPECT_EQ(http.clock.TakeMicros(), expected);
    // Like the upload and download addresses, the monitor is asked without the token. The copy
    // request itself carries it and goes to the source item.
    EXPECT_EQ(Lines({"GET /__monitor/", "Authorization=-"}).size(), 13u);
    EXPECT_EQ(Lines({"POST ", ":/src%2Fa.txt:/copy 202 Authorization=bearer "}).size(), 1u);
}

TEST_F(ODFileHandleTest, ACopyThatIsCancelledFailsAndAMissingSourceSendsNoCopy) {
    Seed("src/a.txt", R"({"content":"x"})");
    Seed("dst", R"({"folder":true})");
    ASSERT_TRUE(graph->Configure(R"({"copy_script":["waiting","cancelPending","cancelled"]})"));
    auto handle = Handle("dst/c.txt");
    EXPECT_FALSE(handle->CopyFrom(PathOf("src/a.txt"), FT_FILE));
    // "waiting" is polled again, but "cancelPending" already ends the copy, so the third scripted
    // status is never fetched.
    EXPECT_EQ(Lines({"GET /__monitor/"}).size(), 2u);
    std::string content;
    EXPECT_FALSE(graph->Item(kDrive, "dst/c.txt", &content));

    EXPECT_FALSE(handle->CopyFrom(PathOf("src/none.txt"), FT_FILE));
    EXPECT_EQ(handle->GetLastError().system_error, ENOENT);
    // Still the one copy request from above: the missing source is noticed before a second one is
    // sent.
    EXPECT_EQ(Lines({":/copy"}).size(), 1u);
}

TEST_F(ODFileHandleTest, ACopyThatNeverEndsIsGivenUpAfterAnHourWhileTheHandleGoesOn) {
    Seed("src/a.txt", R"({"content":"x"})");
    Seed("dst/d.txt", R"({"content":"old"})");
    // The monitor answers "inProgress" for ever.
    ASSERT_TRUE(graph->Fault(R"({"match":"GET /__monitor/","status":202,"count":100000,)"
                             R"("body":"{\"status\":\"inProgress\",\"percentageComplete\":57.9}"})"));
    auto handle = Handle("dst/d.txt");
    ASSERT_TRUE(handle->Open(OpenMode::ReadWrite));
    // Starts as true, so the check after the join fails unless CopyFrom really returned false.
    bool copied = true;
    std::chrono::steady_clock::duration spent{};
    std::thread copier([&] {
        const auto started = std::chrono::steady_clock::now();
        copied = handle->CopyFrom(PathOf("src/a.txt"), FT_FILE);
        spent = std::chrono::steady_clock::now() - started;
    });
    // The handle answers while the monitor is polled.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Lines({"GET /__monitor/"}).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // These calls run on the main thread while CopyFrom is still busy on the other one with the
    // same handle.
    EXPECT_TRUE(handle->Seek(3));
    EXPECT_TRUE(handle->SetTimes(1'600'000'000, -1, nullptr)) << handle->GetLastError().Format(true);
    // Only after the join may the main thread read copied and spent, which the other thread
    // writes.
    copier.join();
    EXPECT_FALSE(copied);
    EXPECT_EQ(handle->GetLastError().system_error, ETIMEDOUT);
    // An hour is 3600000000 microseconds, more than a 32-bit int can hold.
    int64_t waited = 0;
    for (int64_t us : http.clock.TakeMicros()) waited += us;
    // The hour counts the polls' own time too, real here, the pauses not.
    const int64_t real = std::chrono::duration_cast<std::chrono::microseconds>(spent).count();
    EXPECT_GE(waited + real, 3'600'000'000);
    // The copy may overrun the hour by less than two seconds of recorded pauses, about two of the
    // longest ones.
    EXPECT_LT(waited, 3'602'000'000);
}

// ---- Bad replies

TEST_F(ODFileHandleTest, BadRepliesFailTheirOperationAndWriteNothing) {
    struct Case {
        const char* name;
        const char* fault;
    };
    const Case cases[] = {
        {"a body that is no JSON", R"({"match":"createUploadSession","status":200,"count":1,"body":"<html>"})"},
        // Cut on every attempt of the connection.
        {"a body cut short",
         R"({"match":"createUploadSession","status":200,"count":10,"body":"{\"uploadUrl\":","cut":20})"},
        {"a session without an address", R"({"match":"createUploadSession","status":200,"count":1,"body":"{}"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(graph->Fault(c.fault));
        auto handle = Handle("bad.bin");
        ASSERT_TRUE(handle->Open(OpenMode::Overwrite));
        ErrorInfo error;
        EXPECT_FALSE(handle->BeginUpload(2 * kPart, nullptr, false, &error));
        EXPECT_TRUE(error.HasError());
        // A session that couldn't be created must leave no trace, neither in the handle nor in the
        // store. Otherwise the next round of the loop, which uses the same item, would find it.
        EXPECT_FALSE(handle->HasPendingUpload());
        EXPECT_TRUE(CloudStorage::Instance().GetUpload(PathOf("bad.bin")).empty());
        handle->Close();
    }
    std::string content;
    // The item never existed, and closing the overwriting handle after a failed upload doesn't
    // create an empty one.
    EXPECT_FALSE(graph->Item(kDrive, "bad.bin", &content));
    EXPECT_TRUE(graph->Sessions().empty());

    // A range that is not the one asked for, and a stored item's reply that
    // is no JSON: the operation fails with the request's error.
    Seed("read.bin", R"({"content":"0123456789"})");
    auto reader = Handle("read.bin");
    ASSERT_TRUE(reader->Open(OpenMode::Read));
    // The body has the four bytes asked for and the status is right. Only the unreadable
    // Content-Range makes the reply unusable.
    ASSERT_TRUE(graph->Fault(R"({"match":"GET /__download/","status":206,"count":1,"body":"abcd",)"
                             R"("headers":{"Content-Range":"bytes x-y/10"}})"));
    // The filler reveals a read that copies bytes before it has checked the range.
    char buffer[4] = {'-', '-', '-', '-'};
    IOResult out;
    EXPECT_EQ(reader->ReadAt(buffer, 4, 2, &out), 0u);
    EXPECT_TRUE(out.HasError());
    EXPECT_EQ(std::string(buffer, 4), "----");
    // The fault is used up, and the same handle reads on: the bad reply didn't spoil it.
    ASSERT_EQ(reader->ReadAt(buffer, 4, 2, &out), 4u) << out.Format(true);
    EXPECT_EQ(std::string(buffer, 4), "2345");

    auto writer = Handle("put.bin");
    ASSERT_TRUE(writer->Open(OpenMode::Overwrite));
    ASSERT_TRUE(graph->Fault(R"({"match":"put.bin:/content","status":200,"count":1,"body":"{\"name\":"})"));
    // The double answers 200, but the item in the reply can't be parsed, so the write counts no
    // bytes and the error is kept on the handle as well.
    EXPECT_EQ(writer->WriteAt("abc", 3, 0, &out), 0u);
    EXPECT_TRUE(out.HasError());
    EXPECT_TRUE(writer->GetLastError().HasError());
}

// ---- Bridge

TEST_F(ODFileHandleTest, TheBridgeAnswersForOneDrive) {
    const ODFSBridgeImpl bridge(http.Transport());
    EXPECT_EQ(bridge.GetType(), StorageType::OneDrive);
    EXPECT_EQ(bridge.GetFileSystemType(kRoot), "OneDrive");
    EXPECT_TRUE(bridge.IsCloud());
    EXPECT_FALSE(bridge.IsCaseSensitive());
    EXPECT_FALSE(bridge.SupportsFileID());
    EXPECT_FALSE(bridge.SupportsACL());
    EXPECT_FALSE(bridge.SupportsStreams());
    EXPECT_TRUE(bridge.NoPartialFiles());
    EXPECT_FALSE(bridge.IsLocalStorage());
    EXPECT_TRUE(bridge.RequiresSequentialUpload());
    EXPECT_TRUE(bridge.SupportsUploadSession());
    EXPECT_EQ(bridge.GetMinPartSize(), 5242880);
    // Twelve times the smallest part size, which is the kPart used throughout these tests.
    EXPECT_EQ(bridge.GetMaxPartSize(), 62914560);
    EXPECT_EQ(bridge.GetMaxPartCount(), -1);
    EXPECT_EQ(bridge.GetMaxNameLength(), 384u);
    EXPECT_EQ(bridge.GetMaxPathLength(), 384u);
    EXPECT_EQ(bridge.GetMaxPathDepth(), -1);
    // An empty file is opened as a plain file; the handle doesn't keep the special type.
    EXPECT_EQ(bridge.OpenHandle(PathOf("e.txt"), FT_EMPTY_FILE)->GetType(), FT_FILE);
    EXPECT_EQ(bridge.OpenHandle(PathOf("f"), FT_DIRECTORY)->GetType(), FT_DIRECTORY);
    // The factory makes it once installed.
    ODFSBridgeImpl::Install();
    EXPECT_EQ(CreateFSBridgeForType(StorageType::OneDrive)->GetFileSystemType(""), "OneDrive");
    // Install changes a table for the whole process, so the entry is overwritten again before
    // other tests run.
    SetCloudBridgeMaker(StorageType::OneDrive, CloudBridgeMaker());
}

TEST_F(ODFileHandleTest, NamesAreAdjustedToWhatTheDriveTakes) {
    const ODFSBridgeImpl bridge(http.Transport());
    const std::string longName(500, 'n');
    // In " a:b? " the space at either end, the colon and the question mark each become one
    // underscore, which gives "_a_b__". The replacement is one for one, so ten forbidden
    // characters turn into ten underscores.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a|b", "a_b"},
        {"  ", "__"},
        {" a:b? ", "_a_b__"},
        {"#%*/:<>?\\|", "__________"},
        {"", ""},
        {longName, longName},
        // A multi-byte character is judged whole and never cut.
        {"\xC3\x85", "\xC3\x85"},
        {"x\xC3\x85", "x\xC3\x85"},
    };
    // The limit of 10 is passed on purpose: the name of 500 characters comes back whole, so this
    // bridge replaces characters but doesn't shorten.
    for (const auto& c : cases) EXPECT_EQ(bridge.TruncateName(c.in, 10), c.out) << c.in;
}

TEST_F(ODFileHandleTest, FolderChainsStopAtTheFirstFailureAndTheRootNeedsNone) {
    const ODFSBridgeImpl bridge(http.Transport());
    ErrorInfo error;
    EXPECT_TRUE(bridge.CreateFolder(kRoot, &error));
    // Lines({}) covers every request since the mark, so the root caused no traffic at all.
    EXPECT_TRUE(Lines({}).empty());

    EXPECT_TRUE(bridge.CreateFolder(PathOf("A/B/C"), &error)) << error.Format(true);
    const std::vector<std::string> creates = Lines({"POST ", "/children"});
    // One request for each level, from the top down. The address names the parent: "A" is made in
    // the root, "B" in "A" and "C" in "A/B".
    ASSERT_EQ(creates.size(), 3u);
    EXPECT_NE(creates[0].find(std::string(kItems) + "/children?"), std::string::npos) << creates[0];
    EXPECT_NE(creates[1].find(std::string(kItems) + ":/A:/children?"), std::string::npos) << creates[1];
    EXPECT_NE(creates[2].find(std::string(kItems) + ":/A%2FB:/children?"), std::string::npos) << creates[2];
    // Existing levels (409) count as made.
    EXPECT_TRUE(bridge.CreateFolder(PathOf("A/B"), &error));

    // The fault matches the request that makes "Y" inside "X", so "X" is created before the chain
    // breaks.
    ASSERT_TRUE(graph->Fault(R"({"match":":/X:/children","status":403,"count":1})"));
    EXPECT_FALSE(bridge.CreateFolder(PathOf("X/Y/Z"), &error));
    EXPECT_EQ(error.system_error, EACCES);
    // "Z" would have been made under "X/Y", and no such request was sent.
    EXPECT_TRUE(Lines({":/X%2FY:/children"}).empty());
}

TEST_F(ODFileHandleTest, RenameMakesTheDestinationFolderThenMovesWithOneRequest) {
    Seed("X/a.txt", R"({"content":"moved"})");
    Seed("X/c.txt", R"({"content":"to the root"})");
    const ODFSBridgeImpl bridge(http.Transport());
    ErrorInfo error;
    ASSERT_TRUE(bridge.Rename(PathOf("X/a.txt"), PathOf("Y/b.txt"), &error)) << error.Format(true);
    EXPECT_EQ(Stored("Y/b.txt"), "moved");
    const std::vector<std::string> lines = Lines({});
    // The index size() - 2 below would wrap around with fewer than two lines, so this has to stop
    // the test.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("/children"), std::string::npos) << lines[lines.size() - 2];
    // rfind with position 0 tests for a prefix. The PATCH must be the last line, with the creation
    // of "Y" directly before it.
    EXPECT_EQ(lines.back().rfind(std::string("PATCH ") + kItems + ":/X%2Fa.txt 200", 0), 0u) << lines.back();

    Mark();
    ASSERT_TRUE(bridge.Rename(PathOf("X/c.txt"), PathOf("c2.txt"), &error)) << error.Format(true);
    EXPECT_EQ(Stored("c2.txt"), "to the root");
    // The destination lies in the root, which needs no folder, so the move is the one PATCH.
    EXPECT_TRUE(Lines({"/children"}).empty());
    EXPECT_EQ(Lines({"PATCH "}).size(), 1u);
}

// ---- A folder kept in the drive, through the bridge

TEST_F(ODFileHandleTest, FilesWrittenRenamedReadAndDeletedMatchTheStore) {
    const ODFSBridgeImpl bridge(http.Transport());
    // The sizes send the first file up in one PUT and the second through a session with a last
    // range of 77 bytes. Different seeds make a mix-up of the two visible.
    const std::string one = Pattern(1000, 21), two = Pattern(kPart + 77, 22);
    // Nobody creates "sync" beforehand; it appears together with the first file and is listed at
    // the end.
    auto a = bridge.OpenHandle(PathOf("sync/one.txt"), FT_FILE);
    ASSERT_TRUE(a->Open(OpenMode::Overwrite));
    ASSERT_EQ(a->Write(one.data(), 1000), 1000u);
    a->Close();
    auto b = bridge.OpenHandle(PathOf("sync/two.bin"), FT_FILE);
    ASSERT_TRUE(b->Open(OpenMode::Overwrite));
    ASSERT_TRUE(b->BeginUpload(two.size(), nullptr, false, nullptr));
    ASSERT_EQ(b->WriteAt(two.data(), static_cast<uint32_t>(kPart), 0), kPart);
    ASSERT_EQ(b->WriteAt(two.data() + kPart, 77, kPart), 77u);
    ASSERT_TRUE(b->Flush());
    b->Close();
    ErrorInfo error;
    // "sync/sub" doesn't exist yet, so the rename has to create it first.
    ASSERT_TRUE(bridge.Rename(PathOf("sync/one.txt"), PathOf("sync/sub/uno.txt"), &error)) << error.Format(true);

    const SyncFileInfo info = bridge.GetFileInfo(PathOf("sync/sub/uno.txt"), 0);
    EXPECT_TRUE(info.IsFile());
    EXPECT_EQ(info.GetSize(), 1000u);
    auto reader = bridge.OpenHandle(PathOf("sync/sub/uno.txt"), FT_FILE);
    ASSERT_TRUE(reader->Open(OpenMode::Read));
    std::string back(1000, '\0');
    // Read starts at the beginning of a freshly opened handle and fills the 1000 bytes in one
    // call.
    ASSERT_EQ(reader->Read(back.data(), 1000), 1000u);
    EXPECT_EQ(back, one);
    EXPECT_EQ(Stored("sync/two.bin"), two);

    // Deleting needs no Open: the handle is a temporary that is used for this one call.
    ASSERT_TRUE(bridge.OpenHandle(PathOf("sync/two.bin"), FT_FILE)->Delete(false, &error));
    EXPECT_TRUE(bridge.GetFileInfo(PathOf("sync/two.bin"), 0).IsNotFound());
    const std::vector<std::string> items = graph->Items(kDrive);
    // Two folders, listed with a closing slash, and one file. Neither the old name of the renamed
    // file nor the deleted one is left.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "sync/");
    EXPECT_EQ(items[1], "sync/sub/");
    // Only the name and the size are compared, since the line goes on after them.
    EXPECT_EQ(items[2].rfind("sync/sub/uno.txt 1000 ", 0), 0u) << items[2];
}

}  // namespace od_file_handle_test
