// The blob file handle: block ids, and against azurite writes with
// metadata read back, block uploads closed and resumed, resumes that find
// foreign or stale blocks, the layout of parts it refuses, commits of only
// the declared parts, a server that goes away during an upload, copies that
// stay inside the container; against a recorded reply, reads of nothing
// and replies longer than the range.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/SigV4.h"
#include "cloud/azure/AzConnection.h"
#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/AzFileHandle.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "fs/LineCapture.h"
#include "support/CloudServer.h"
#include "support/HttpTestServer.h"
#include "core/transfer/CloudCredentials.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace az_file_handle_test {

constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kPart = 4 * kMiB;
// The hash of the file version the uploads hold.
constexpr char kFileHash[] = "0F33199E19A22D894804768F2268FA0DC646F92D";
// The owner's stamp of that version.
constexpr char kVersionStamp[] = "20874A275E94B6144E11EC0915D1CDCC9E927AF6:7727105525141209089:1799106953";

ByteVector Bytes(size_t size, uint8_t seed) {
    ByteVector bytes;
    bytes.resize(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 12));
    return bytes;
}

ByteVector UploadId(uint8_t first) {
    ByteVector id;
    for (uint8_t i = 0; i < AzFileHandle::kUploadIdSize; ++i) id.push_back(static_cast<uint8_t>(first + i));
    return id;
}

TEST(AzFileHandleBlockId, LayoutOfTheId) {
    const ByteVector id = AzFileHandle::MakeBlockId(3, UploadId(0x00));
    ByteVector want = {0xF3, 0x25, 0x46, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00};
    for (uint8_t b = 0x00; b <= 0x13; ++b) want.push_back(b);
    EXPECT_EQ(id, want);
    ASSERT_EQ(id.size(), 29u);
    const std::string text = Base64Encode(id);
    EXPECT_EQ(text.size(), 40u);
    EXPECT_EQ(text, "8yVGEgADAAAAAAECAwQFBgcICQoLDA0ODxAREhM=");
    // Every part number keeps the length, as one block list needs.
    struct Case {
        uint32_t part;
        ByteVector number;
    };
    const std::vector<Case> cases = {{1, {1, 0, 0, 0}}, {256, {0, 1, 0, 0}}, {10000, {0x10, 0x27, 0, 0}}};
    for (const Case& c : cases) {
        const ByteVector other = AzFileHandle::MakeBlockId(c.part, UploadId(0x40));
        ASSERT_EQ(other.size(), 29u) << c.part;
        EXPECT_EQ(ByteVector(other.data() + 5, 4), c.number) << c.part;
        EXPECT_EQ(Base64Encode(other).size(), 40u) << c.part;
    }
}

class AzFileHandleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        http.Start();
        server = new testsupport::AzuriteServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        http.Stop();
    }
    void SetUp() override {
        CoreWallNow.store(Timestamp::Now().seconds);
        CloudStorage::Instance().Load(BencodedDict());
        clock.Take();
        ASSERT_TRUE(server->Running()) << server->Failure();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        container = server->NewContainerName(info->name());
        CloudStorage::Instance().Store<AzCredentials>().Set(Credentials(container), true);
        auto create = std::make_shared<AzCreateContainerRequest>();
        Connection()->Request(create);
        ASSERT_FALSE(create->response.IsError()) << create->response.error.ToString();
    }
    void TearDown() override {
        // A test that stopped the server leaves it running for the next.
        if (!server->Running()) {
            EXPECT_TRUE(server->Restart()) << server->Failure();
        }
        CloudStorage::Instance().Load(BencodedDict());
    }

    CloudTransport Transport() const { return http.Transport(); }
    static AzCredentials Credentials(const std::string& name) {
        AzCredentials c;
        c.account = testsupport::AzuriteServer::kAccount;
        c.container = name;
        c.endpoint = server->Endpoint();
        c.proto = "http";
        c.authType = CloudAuthType::kAccountKey;
        c.key = Secrets::String(testsupport::AzuriteServer::kKey);
        return c;
    }
    std::string PathOf(const std::string& name, const std::string& in = std::string()) const {
        return std::string("cloud://azure/") + testsupport::AzuriteServer::kAccount + "/" +
               (in.empty() ? container : in) + "/" + name;
    }
    std::shared_ptr<AzConnection> Connection(const std::string& in = std::string()) const {
        return MakeAzConnection(CloudPathT<std::string>(PathOf("x", in)), Transport());
    }
    std::shared_ptr<AzFileHandle> Handle(const std::string& name, OpenMode mode = OpenMode::ReadWrite) {
        auto handle = std::make_shared<AzFileHandle>(PathOf(name), Transport());
        EXPECT_TRUE(handle->Open(mode));
        return handle;
    }
    // The committed blob, or nothing (with the reply's error) when there is none.
    std::optional<ByteVector> Blob(const std::string& name, const std::string& in = std::string()) {
        auto get = std::make_shared<AzGetBlobRequest>(name, 0, 0);
        Connection(in)->Request(get);
        if (get->response.IsError()) return std::nullopt;
        return get->response.data;
    }
    std::string UploadOf(const std::string& name) { return CloudStorage::Instance().GetUpload(PathOf(name)); }
    // Part k of the data, written through the handle.
    uint32_t WritePart(AzFileHandle& handle, const ByteVector& data, uint64_t k, IOResult* out = nullptr) {
        const uint64_t offset = (k - 1) * kPart;
        const uint64_t length = std::min<uint64_t>(kPart, data.size() - offset);
        return handle.WriteAt(data.data() + offset, static_cast<uint32_t>(length), offset, out);
    }
    bool PutBlock(const std::string& name, const ByteVector& id, size_t size) {
        auto block = std::make_shared<AzPutBlockRequest>(name, id, Bytes(size, 1));
        Connection()->Request(block);
        return !block->response.IsError();
    }

    static inline testsupport::CloudTestHttp http;
    static inline testsupport::RecordingCloudClock& clock = http.clock;
    static inline testsupport::AzuriteServer* server = nullptr;
    std::string container;
};

TEST_F(AzFileHandleTest, WriteWithMetaReadsBackBytesAndMetadata) {
    auto record = std::make_shared<AzFSMetaImpl>();
    record->Set("mode", "33188", false);
    record->Set("un", "Jane Doe", true);
    record->SetHash(ByteVector({0xAB, 0x01}), 2);
    const FSMeta meta(record);
    AzFileHandle empty(PathOf("empty.bin"), Transport());
    ASSERT_TRUE(empty.CreateWithMeta(CreateArg(), meta)) << empty.GetLastError().ToString();
    const ByteVector data = Bytes(300000, 11);
    auto handle = Handle("meta.bin");
    IOResult written;
    ASSERT_EQ(handle->WriteWithMeta(data.data(), static_cast<uint32_t>(data.size()), meta, &written), data.size())
        << handle->GetLastError().ToString();
    EXPECT_EQ(written.count, data.size());
    EXPECT_TRUE(UploadOf("meta.bin").empty());
    for (const char* name : {"empty.bin", "meta.bin"}) {
        auto properties = std::make_shared<AzGetBlobPropertiesRequest>(name);
        Connection()->Request(properties);
        ASSERT_FALSE(properties->response.IsError()) << name;
        const AzFSMetaImpl back(properties->response.metadata);
        EXPECT_EQ(back.Get("mode", false).value_or("(none)"), "33188") << name;
        EXPECT_EQ(back.Get("un", true).value_or("(none)"), "Jane Doe") << name;
        EXPECT_EQ(back.Get("qvmhash", false).value_or("(none)"), "AB01-2") << name;
    }
    EXPECT_EQ(Blob("empty.bin"), ByteVector());
    EXPECT_EQ(Blob("meta.bin"), data);

    // Ranges, the size and the position of Read.
    auto reader = Handle("meta.bin", OpenMode::Read);
    EXPECT_EQ(reader->GetSize(), data.size());
    std::vector<uint8_t> buffer(5000);
    IOResult result;
    ASSERT_EQ(reader->ReadAt(buffer.data(), 5000, 1000, &result), 5000u);
    EXPECT_EQ(result.count, 5000u);
    EXPECT_EQ(ByteVector(buffer.data(), 5000), ByteVector(data.data() + 1000, 5000));
    reader->Seek(data.size() - 1000);
    EXPECT_EQ(reader->Read(buffer.data(), 5000), 1000u);
    EXPECT_EQ(ByteVector(buffer.data(), 1000), ByteVector(data.data() + data.size() - 1000, 1000));

    // New metadata, guarded by the blob's time: a time before it is refused.
    auto update = std::make_shared<AzFSMetaImpl>();
    update->Set("mtime", "1700000000", false);
    const WriteFSMetaResult stale = handle->WriteFSMeta(FSMeta(update), data.size(), 1000000000, nullptr);
    EXPECT_FALSE(stale.success);
    EXPECT_EQ(handle->GetLastError().http_status, 412);
    const WriteFSMetaResult set = handle->WriteFSMeta(FSMeta(update), data.size(), UINT64_MAX, nullptr);
    ASSERT_TRUE(set.success) << handle->GetLastError().ToString();
    EXPECT_EQ(set.time, WriteFSMetaResult::Time::kChanged);
    EXPECT_GT(set.mtime, 0);
    auto properties = std::make_shared<AzGetBlobPropertiesRequest>("meta.bin");
    Connection()->Request(properties);
    const AzFSMetaImpl back(properties->response.metadata);
    EXPECT_EQ(back.Get("mtime", false).value_or("(none)"), "1700000000");
    EXPECT_FALSE(back.Get("mode", false).has_value());
    EXPECT_EQ(properties->response.lastModified, set.mtime);
}

TEST_F(AzFileHandleTest, ClosedUploadResumesAndCommitsTheSameBytes) {
    const ByteVector data = Bytes(3 * kPart, 3);
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    {
        LineCapture log;
        auto first = Handle("resume.bin");
        ASSERT_TRUE(first->BeginUpload(data.size(), &params, false, nullptr));
        EXPECT_EQ(Base64Decode(UploadOf("resume.bin")).size(), AzFileHandle::kUploadIdSize);
        for (uint64_t k = 1; k <= 2; ++k) ASSERT_EQ(WritePart(*first, data, k), kPart) << k;
        EXPECT_EQ(first->GetSize(), 2ull * kPart);
        first->Close();
        EXPECT_TRUE(log.Contains("closing incomplete upload, have_parts = 2"));
    }
    EXPECT_FALSE(Blob("resume.bin").has_value());
    const std::string stored = UploadOf("resume.bin");
    ASSERT_FALSE(stored.empty());

    auto second = Handle("resume.bin");
    ASSERT_TRUE(second->BeginUpload(data.size(), &params, true, nullptr)) << second->GetLastError().ToString();
    EXPECT_TRUE(second->HasPendingUpload());
    EXPECT_EQ(UploadOf("resume.bin"), stored);
    EXPECT_EQ(second->GetSize(), 2ull * kPart);
    ASSERT_EQ(WritePart(*second, data, 3), kPart);
    ASSERT_TRUE(second->Flush()) << second->GetLastError().ToString();
    EXPECT_FALSE(second->HasPendingUpload());
    const std::optional<ByteVector> blob = Blob("resume.bin");
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(Sha256Hex(blob->data(), blob->size()), Sha256Hex(data.data(), data.size()));
    EXPECT_TRUE(UploadOf("resume.bin").empty());
}

// A caller that has none of the pieces (a run killed before it saved them)
// gets back the blocks whose records match: the block of a record that
// does not is written again.
TEST_F(AzFileHandleTest, WithoutContinueOnlyTheRecordedBlocksAreKept) {
    const ByteVector data = Bytes(3 * kPart, 5);
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    {
        auto first = Handle("kept.bin");
        ASSERT_TRUE(first->BeginUpload(data.size(), &params, false, nullptr));
        for (uint64_t k = 1; k <= 2; ++k) ASSERT_EQ(WritePart(*first, data, k), kPart) << k;
    }
    const std::string stored = UploadOf("kept.bin");
    ASSERT_EQ(CloudStorage::Instance().GetUploadParts(stored).size(), 2u);
    CloudStorage::Instance().AddUploadPart(stored, CloudUploadPart{2, kPart, kPart / 2, ""});

    LineCapture log;
    auto second = Handle("kept.bin");
    ASSERT_TRUE(second->BeginUpload(data.size(), &params, false, nullptr)) << second->GetLastError().ToString();
    EXPECT_FALSE(log.Contains("aborting inconsistent upload"));
    EXPECT_EQ(UploadOf("kept.bin"), stored);
    EXPECT_EQ(second->GetKeptUploadRanges(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, kPart}}));
    for (uint64_t k = 2; k <= 3; ++k) ASSERT_EQ(WritePart(*second, data, k), kPart) << k;
    ASSERT_TRUE(second->Flush()) << second->GetLastError().ToString();
    EXPECT_EQ(Blob("kept.bin"), data);
    EXPECT_TRUE(CloudStorage::Instance().GetUploadParts(stored).empty());
}

// An earlier run's blocks are kept only for the version the upload's
// record names (its hash, or where one side knows none, the owner's
// stamp): another version's (another hash, size or stamp), or an upload
// whose record names none (an older agent's), keeps none and a new upload
// begins, so that no byte of another version ends in the blob.
// A caller continuing with its pieces is refused only where the record
// names another version.
TEST_F(AzFileHandleTest, BlocksAreKeptOnlyForTheVersionTheUploadHolds) {
    const ByteVector data = Bytes(3 * kPart, 8), old = Bytes(3 * kPart, 9);
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    constexpr char kOtherHash[] = "66AB54867A0D8EE9DAB57FB3C6C6B81CE029BE5C";
    struct Case {
        const char* name;
        std::optional<CloudUploadVersion> recorded;
        bool continueUpload;
        bool begun;
        bool sameUpload;
        std::vector<std::pair<uint64_t, uint64_t>> kept;
    };
    const std::vector<Case> cases = {
        {"this version, no continue: kept", CloudUploadVersion{data.size(), kFileHash, kVersionStamp}, false, true,
         true, {{0, kPart}, {kPart, kPart}}},
        {"no hash, this stamp, no continue: kept", CloudUploadVersion{data.size(), "", kVersionStamp}, false, true,
         true, {{0, kPart}, {kPart, kPart}}},
        {"another hash, no continue: new", CloudUploadVersion{data.size(), kOtherHash, kVersionStamp}, false, true,
         false, {}},
        {"another size, no continue: new", CloudUploadVersion{data.size() + 1, kFileHash, kVersionStamp}, false, true,
         false, {}},
        {"no hash, another stamp, no continue: new", CloudUploadVersion{data.size(), "", "another:1:2"}, false, true,
         false, {}},
        {"no version recorded, no continue: new", std::nullopt, false, true, false, {}},
        {"another hash, continue: refused", CloudUploadVersion{data.size(), kOtherHash, kVersionStamp}, true, false,
         true, {}},
        {"no version recorded, continue: resumed", std::nullopt, true, true, true, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "version" + std::to_string(++n) + ".bin";
        // The blocks hold this version's bytes where it may take them up.
        const ByteVector& blocks = !c.kept.empty() || (c.continueUpload && c.begun) ? data : old;
        const ByteVector id = UploadId(0x31);
        const std::string stored = Base64Encode(id);
        CloudStorage& registry = CloudStorage::Instance();
        registry.SetUpload(PathOf(name), stored);
        for (uint32_t k = 1; k <= 2; ++k) {
            auto block = std::make_shared<AzPutBlockRequest>(name, AzFileHandle::MakeBlockId(k, id),
                                                             ByteVector(blocks.data() + (k - 1) * kPart, kPart));
            Connection()->Request(block);
            ASSERT_FALSE(block->response.IsError());
            registry.AddUploadPart(stored, CloudUploadPart{k, (k - 1) * kPart, kPart, ""});
        }
        if (c.recorded) registry.SetUploadVersion(stored, *c.recorded);

        auto handle = Handle(name);
        ErrorInfo error;
        EXPECT_EQ(handle->BeginUpload(data.size(), &params, c.continueUpload, &error), c.begun) << error.ToString();
        EXPECT_EQ(UploadOf(name) == stored, c.sameUpload);
        EXPECT_EQ(handle->GetKeptUploadRanges(), c.kept);
        if (!c.begun) {
            EXPECT_EQ(error.system_error, ENOENT);
            handle->AbortUpload(nullptr, &error);
            continue;
        }
        const std::optional<CloudUploadVersion> version = registry.GetUploadVersion(UploadOf(name));
        ASSERT_TRUE(version.has_value());
        EXPECT_TRUE(version->IsShownSame({data.size(), kFileHash, kVersionStamp}));
        for (uint64_t k = c.sameUpload ? 3 : 1; k <= 3; ++k) ASSERT_EQ(WritePart(*handle, data, k), kPart) << k;
        ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
        EXPECT_EQ(Blob(name), data);
        EXPECT_TRUE(UploadOf(name).empty());
    }
}

// The version an upload holds may be learned after it began (the owner
// hashed the file, which moved the owner time in its stamp): recorded
// then, it decides whether a later handle's upload of the hashed version
// keeps the blocks; a record that names no version keeps none.
TEST_F(AzFileHandleTest, AVersionRecordedAfterTheBeginDecidesWhetherALaterBeginKeepsTheBlocks) {
    const ByteVector data = Bytes(3 * kPart, 10);
    // kVersionStamp's owner and file time, the owner time of the hashing.
    const UploadPartParams hashed{kPart, kFileHash,
                                  "20874A275E94B6144E11EC0915D1CDCC9E927AF6:7727105606745587712:1799106953"};
    for (const bool learned : {true, false}) {
        SCOPED_TRACE(learned ? "the hash learned" : "no version known");
        const std::string name = learned ? "learned.bin" : "unknown.bin";
        auto first = Handle(name);
        const UploadPartParams unhashed{kPart, "", kVersionStamp};
        ASSERT_TRUE(first->BeginUpload(data.size(), &unhashed, false, nullptr)) << first->GetLastError().ToString();
        ASSERT_EQ(WritePart(*first, data, 1), kPart);
        ASSERT_TRUE(first->RecordUploadVersion(learned ? UploadPartParams{kPart, kFileHash, kVersionStamp}
                                                       : UploadPartParams{kPart, "", ""}));
        const std::string stored = UploadOf(name);
        first->Close();
        EXPECT_FALSE(first->RecordUploadVersion(hashed));

        auto second = Handle(name);
        ASSERT_TRUE(second->BeginUpload(data.size(), &hashed, false, nullptr)) << second->GetLastError().ToString();
        EXPECT_EQ(UploadOf(name) == stored, learned);
        if (learned) EXPECT_EQ(second->GetKeptUploadRanges(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, kPart}}));
        else EXPECT_TRUE(second->GetKeptUploadRanges().empty());
        for (uint64_t k = learned ? 2 : 1; k <= 3; ++k) ASSERT_EQ(WritePart(*second, data, k), kPart) << k;
        ASSERT_TRUE(second->Flush()) << second->GetLastError().ToString();
        EXPECT_EQ(Blob(name), data);
        EXPECT_TRUE(UploadOf(name).empty());
    }
}

// The service has nothing to abort: an upload ended on it leaves the blob
// as it was, and neither its record nor its parts' records stay for a
// later handle to take up.
TEST_F(AzFileHandleTest, AnEndedUploadLeavesNoRecordAndTheBlobAsItWas) {
    const ByteVector old = Bytes(kPart, 6), data = Bytes(3 * kPart, 7);
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    {
        auto first = Handle("ended.bin");
        ASSERT_TRUE(first->BeginUpload(old.size(), &params, false, nullptr));
        ASSERT_EQ(WritePart(*first, old, 1), kPart);
        ASSERT_TRUE(first->Flush()) << first->GetLastError().ToString();
    }
    auto handle = Handle("ended.bin");
    ASSERT_TRUE(handle->BeginUpload(data.size(), &params, false, nullptr));
    for (uint64_t k = 1; k <= 2; ++k) ASSERT_EQ(WritePart(*handle, data, k), kPart) << k;
    const std::string stored = UploadOf("ended.bin");
    ASSERT_EQ(CloudStorage::Instance().GetUploadParts(stored).size(), 2u);

    ErrorInfo error;
    EXPECT_FALSE(handle->AbortUpload(nullptr, &error));
    EXPECT_EQ(error.system_error, ENOENT);
    EXPECT_FALSE(handle->HasPendingUpload());
    EXPECT_TRUE(UploadOf("ended.bin").empty());
    EXPECT_TRUE(CloudStorage::Instance().GetUploadParts(stored).empty());
    EXPECT_EQ(Blob("ended.bin"), old);
    auto later = Handle("ended.bin");
    EXPECT_FALSE(later->BeginUpload(data.size(), &params, true, &error));
    EXPECT_EQ(error.system_error, ENOENT);
}

TEST_F(AzFileHandleTest, PartsFromSeveralThreadsCommit) {
    const ByteVector data = Bytes(5 * kPart + 12345, 4);
    auto handle = Handle("threads.bin");
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    ASSERT_TRUE(handle->BeginUpload(data.size(), &params, false, nullptr));
    std::atomic<uint64_t> next{1};
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&] {
            for (uint64_t k; (k = next++) <= 6;)
                if (WritePart(*handle, data, k) == 0) ++failed;
        });
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_TRUE(handle->Flush()) << handle->GetLastError().ToString();
    EXPECT_EQ(Blob("threads.bin"), data);
}

// The uploads map names an upload; the blob's uncommitted blocks decide
// whether it can go on.
TEST_F(AzFileHandleTest, ResumeSkipsForeignBlocksAndStaleOnesEndIt) {
    const uint64_t size = 2 * kPart + kPart / 2;
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    const ByteVector mine = UploadId(0x20);
    CloudStorage::Instance().SetUpload(PathOf("stale.bin"), Base64Encode(mine));
    ASSERT_TRUE(PutBlock("stale.bin", AzFileHandle::MakeBlockId(1, mine), kPart));
    ASSERT_TRUE(PutBlock("stale.bin", AzFileHandle::MakeBlockId(2, UploadId(0x60)), kPart));
    {
        // Part 1 is ours, part 2 another upload's: resumed with part 1.
        LineCapture log;
        auto handle = Handle("stale.bin");
        ASSERT_TRUE(handle->BeginUpload(size, &params, true, nullptr)) << handle->GetLastError().ToString();
        EXPECT_TRUE(log.Contains("wrong upload_id"));
        EXPECT_EQ(handle->GetSize(), uint64_t{kPart});
    }
    // A block of ours past the end (part 4 of a larger file) is no part of
    // this upload: it never stands in for part 3.
    ASSERT_TRUE(PutBlock("stale.bin", AzFileHandle::MakeBlockId(4, mine), kPart));
    {
        LineCapture log;
        auto handle = Handle("stale.bin");
        ErrorInfo error;
        EXPECT_FALSE(handle->BeginUpload(size, &params, true, &error));
        EXPECT_EQ(error.system_error, ENOENT);
        EXPECT_TRUE(log.Contains("unexpected part size 4194304 != 0 (part 4)"));
        EXPECT_FALSE(handle->HasPendingUpload());
    }
    {
        // Without continue the inconsistent upload is left for a new one.
        LineCapture log;
        auto handle = Handle("stale.bin");
        ASSERT_TRUE(handle->BeginUpload(size, &params, false, nullptr));
        EXPECT_TRUE(log.Contains("aborting inconsistent upload"));
        const std::string fresh = UploadOf("stale.bin");
        EXPECT_NE(fresh, Base64Encode(mine));
        EXPECT_EQ(Base64Decode(fresh).size(), AzFileHandle::kUploadIdSize);
        EXPECT_EQ(handle->GetSize(), 0u);
    }
    // An entry whose blob is gone is dropped and replaced.
    CloudStorage::Instance().SetUpload(PathOf("vanished.bin"), Base64Encode(mine));
    auto handle = Handle("vanished.bin");
    ASSERT_TRUE(handle->BeginUpload(size, &params, false, nullptr)) << handle->GetLastError().ToString();
    EXPECT_NE(UploadOf("vanished.bin"), Base64Encode(mine));
    // And with nothing stored, continue fails.
    auto nothing = Handle("nothing.bin");
    ErrorInfo error;
    EXPECT_FALSE(nothing->BeginUpload(size, &params, true, &error));
    EXPECT_EQ(error.system_error, ENOENT);
}

TEST_F(AzFileHandleTest, WritesThatBreakTheLayoutAreRefused) {
    const uint64_t size = 2 * kPart + kPart / 2;
    const ByteVector data = Bytes(3 * kPart, 5);
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    auto handle = Handle("layout.bin");
    ASSERT_TRUE(handle->BeginUpload(size, &params, false, nullptr));
    struct Case {
        const char* what;
        uint64_t offset;
        uint32_t count;
    };
    const std::vector<Case> refused = {
        {"at the desired size", size, kPart / 2},
        {"past the desired size", 3 * kPart, kPart},
        {"not at a part boundary", kPart / 2, kPart},
        {"short part that is not the last", kPart, kPart / 2},
        {"last part longer than what is left", 2 * kPart, kPart},
    };
    for (const Case& c : refused) {
        IOResult result;
        EXPECT_EQ(handle->WriteAt(data.data(), c.count, c.offset, &result), 0u) << c.what;
        EXPECT_EQ(result.system_error, EINVAL) << c.what;
    }
    EXPECT_EQ(handle->GetSize(), 0u);
    // The last part is shorter only because it ends at the desired size.
    EXPECT_EQ(handle->WriteAt(data.data() + 2 * kPart, kPart / 2, 2 * kPart), kPart / 2);
    EXPECT_EQ(handle->GetSize(), size);
    EXPECT_NE(handle->GetSize(), 0u);
    // Nothing committed: parts 1 and 2 are missing.
    EXPECT_TRUE(handle->Flush());
    EXPECT_FALSE(Blob("layout.bin").has_value());

    // Without an upload: only the whole blob, and at offset 0.
    auto whole = Handle("whole.bin");
    IOResult result;
    EXPECT_EQ(whole->WriteAt(data.data(), 100, 100, &result), 0u);
    EXPECT_EQ(result.system_error, EINVAL);
    ASSERT_TRUE(whole->Truncate(5000));
    EXPECT_EQ(whole->WriteAt(data.data(), 4000, 0, &result), 0u);
    EXPECT_EQ(result.system_error, EINVAL);
    EXPECT_FALSE(Blob("whole.bin").has_value());
    EXPECT_EQ(whole->WriteAt(data.data(), 5000, 0, &result), 5000u) << whole->GetLastError().ToString();
    EXPECT_EQ(Blob("whole.bin"), ByteVector(data.data(), 5000));
    EXPECT_TRUE(UploadOf("whole.bin").empty());
    // Without a declared size any length is the whole blob.
    auto plain = Handle("plain.bin");
    EXPECT_EQ(plain->WriteAt(data.data(), 777, 0), 777u);
    EXPECT_EQ(Blob("plain.bin"), ByteVector(data.data(), 777));

    // Refused at the start: another size, no part size, too many parts.
    auto other = Handle("other.bin");
    ErrorInfo error;
    EXPECT_FALSE(other->BeginUpload(size, nullptr, false, &error));
    EXPECT_EQ(error.system_error, EINVAL);
    const UploadPartParams tiny{1, kFileHash, kVersionStamp};
    EXPECT_FALSE(other->BeginUpload(AzFileHandle::kMaxParts + 1, &tiny, false, &error));
    EXPECT_EQ(error.system_error, EINVAL);
    EXPECT_FALSE(handle->BeginUpload(size, &params, false, &error));
    EXPECT_EQ(error.system_error, EINVAL);
    // Reading needs no write mode, writing does.
    auto reader = Handle("plain.bin", OpenMode::Read);
    EXPECT_EQ(reader->WriteAt(data.data(), 10, 0, &result), 0u);
    EXPECT_EQ(result.system_error, EACCES);
}

// A stale part beyond a shrunk end never stands in for a missing part.
TEST_F(AzFileHandleTest, FlushCommitsOnlyTheDeclaredParts) {
    const ByteVector data = Bytes(3 * kPart, 6);
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    auto handle = Handle("flush.bin");
    ASSERT_TRUE(handle->BeginUpload(data.size(), &params, false, nullptr));
    ASSERT_EQ(WritePart(*handle, data, 1), kPart);
    ASSERT_EQ(WritePart(*handle, data, 3), kPart);
    // Parts 1 and 3: the size counts from the highest part, and there is
    // nothing to commit yet.
    EXPECT_EQ(handle->GetSize(), 3ull * kPart);
    EXPECT_TRUE(handle->Flush());
    EXPECT_FALSE(Blob("flush.bin").has_value());
    // Two parts now reach the size, but part 2 is missing.
    ASSERT_TRUE(handle->Truncate(2 * kPart));
    ErrorInfo error;
    EXPECT_FALSE(handle->Flush(&error));
    EXPECT_EQ(error.code, static_cast<uint64_t>(SE_FS_CLOUD_ERROR));
    EXPECT_FALSE(Blob("flush.bin").has_value());
    EXPECT_TRUE(handle->HasPendingUpload());
    EXPECT_FALSE(UploadOf("flush.bin").empty());
}

TEST_F(AzFileHandleTest, ServerStoppedDuringABlockUploadFailsThenResumesWhenBack) {
    const ByteVector data = Bytes(3 * kPart, 9);
    const UploadPartParams params{kPart, kFileHash, kVersionStamp};
    auto handle = Handle("outage.bin");
    ASSERT_TRUE(handle->BeginUpload(data.size(), &params, false, nullptr));
    ASSERT_EQ(WritePart(*handle, data, 1), kPart);
    clock.Take();
    server->Stop();
    IOResult result;
    EXPECT_EQ(WritePart(*handle, data, 2, &result), 0u);
    // Every attempt found nothing listening; the connection gave up after its ten.
    EXPECT_EQ(clock.Take().size(), static_cast<size_t>(CloudConnectionBase::kMaxAttempts));
    EXPECT_TRUE(result.HasError());
    EXPECT_NE(result.code, 0u);
    EXPECT_FALSE(result.message.empty());
    EXPECT_EQ(handle->GetLastError().code, result.code);
    EXPECT_TRUE(handle->HasPendingUpload());
    EXPECT_EQ(handle->GetSize(), uint64_t{kPart});
    handle->Close();
    ASSERT_TRUE(server->Restart()) << server->Failure();
    // Nothing was committed; a new handle takes the upload up again.
    EXPECT_FALSE(Blob("outage.bin").has_value());
    auto again = Handle("outage.bin");
    ASSERT_TRUE(again->BeginUpload(data.size(), &params, true, nullptr)) << again->GetLastError().ToString();
    EXPECT_EQ(again->GetSize(), uint64_t{kPart});
    for (uint64_t k = 2; k <= 3; ++k) ASSERT_EQ(WritePart(*again, data, k), kPart) << again->GetLastError().ToString();
    ASSERT_TRUE(again->Flush()) << again->GetLastError().ToString();
    EXPECT_EQ(Blob("outage.bin"), data);
    EXPECT_TRUE(UploadOf("outage.bin").empty());
}

// The copy request names its source inside this container: a path of
// another container or account is refused, never read as this
// container's blob of the same name.
TEST_F(AzFileHandleTest, CopiesStayInsideTheContainer) {
    const ByteVector data = Bytes(2000, 12);
    ASSERT_EQ(Handle("a.bin")->WriteAt(data.data(), 2000, 0), 2000u);
    const std::string other = server->NewContainerName("other");
    CloudStorage::Instance().Store<AzCredentials>().Set(Credentials(other), true);
    auto create = std::make_shared<AzCreateContainerRequest>();
    Connection(other)->Request(create);
    ASSERT_FALSE(create->response.IsError());
    const std::vector<std::string> refused = {
        PathOf("a.bin", other),
        std::string("cloud://azure/otheraccount/") + container + "/a.bin",
        "cloud://s3/us-east-1/" + container + "/a.bin",
        PathOf(""),
    };
    for (const std::string& source : refused) {
        AzFileHandle copy(PathOf("b.bin"), Transport());
        EXPECT_FALSE(copy.CopyFrom(source, FT_FILE)) << source;
        EXPECT_EQ(copy.GetLastError().system_error, EXDEV) << source;
        EXPECT_FALSE(Blob("b.bin").has_value()) << source;
    }
    auto record = std::make_shared<AzFSMetaImpl>();
    record->Set("mode", "33188", false);
    AzFileHandle copy(PathOf("b.bin"), Transport());
    ASSERT_TRUE(copy.CopyFromWithMeta(PathOf("a.bin"), FT_FILE, FSMeta(record))) << copy.GetLastError().ToString();
    EXPECT_EQ(Blob("b.bin"), data);
    auto properties = std::make_shared<AzGetBlobPropertiesRequest>("b.bin");
    Connection()->Request(properties);
    EXPECT_EQ(AzFSMetaImpl(properties->response.metadata).Get("mode", false).value_or("(none)"), "33188");
    ASSERT_TRUE(copy.CopyFrom(PathOf("b.bin"), FT_FILE));
}

TEST_F(AzFileHandleTest, DeletesAndClosedHandles) {
    ASSERT_EQ(Handle("gone.bin")->WriteAt("abc", 3, 0), 3u);
    AzFileHandle handle(PathOf("gone.bin"), Transport());
    ErrorInfo error;
    EXPECT_TRUE(handle.Delete(false, &error)) << error.ToString();
    EXPECT_FALSE(Blob("gone.bin").has_value());
    EXPECT_FALSE(handle.Delete(false, &error));
    EXPECT_EQ(error.system_error, ENOENT);
    EXPECT_FALSE(handle.AbortUpload(nullptr, &error));
    EXPECT_EQ(error.system_error, ENOENT);
    IOResult closed;
    uint8_t buffer[4];
    EXPECT_EQ(handle.ReadAt(buffer, 4, 0, &closed), 0u);
    EXPECT_EQ(closed.system_error, EBADF);
    EXPECT_EQ(handle.GetSize(&closed), 0u);
    EXPECT_EQ(closed.system_error, EBADF);
    auto reader = Handle("gone.bin", OpenMode::Read);
    EXPECT_EQ(reader->GetSize(&closed), 0u);
    EXPECT_EQ(closed.system_error, ENOENT);
}

// Recorded replies: a read of nothing sends nothing, and a reply longer
// than the range is no part of the blob the caller can use.
TEST_F(AzFileHandleTest, ReadsOfNothingAndRepliesLongerThanTheRange) {
    std::atomic<int> requests{0};
    HttpTestServer sink([&](const HttpTestServer::Request&) {
        ++requests;
        return HttpTestServer::Ok(std::string(100, 'x'));
    });
    AzCredentials credentials = Credentials("longer");
    credentials.endpoint = "127.0.0.1:" + std::to_string(sink.port());
    CloudStorage::Instance().Store<AzCredentials>().Set(credentials, true);
    AzFileHandle handle(std::string("cloud://azure/") + testsupport::AzuriteServer::kAccount + "/longer/a.bin",
                        Transport());
    ASSERT_TRUE(handle.Open(OpenMode::Read));
    std::vector<uint8_t> buffer(20, 0);
    IOResult result;
    EXPECT_EQ(handle.ReadAt(buffer.data(), 0, 0, &result), 0u);
    EXPECT_FALSE(result.HasError());
    EXPECT_EQ(requests.load(), 0);
    EXPECT_EQ(handle.ReadAt(buffer.data(), 10, 0, &result), 0u);
    EXPECT_EQ(requests.load(), 1);
    EXPECT_EQ(result.system_error, EIO);
    EXPECT_EQ(result.count, 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(20, 0));
}

}  // namespace az_file_handle_test
