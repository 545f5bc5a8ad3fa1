// What every cloud bridge and handle share: the bridge's answers, folder
// creation and emptiness through a provider's handles and listings, the
// handle's parsed path and errors, part sizes and the metadata readers.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/CloudFSBridge.h"
#include "cloud/CloudHandle.h"
#include "cloud/CloudMeta.h"
#include "errors/SyncErrors.h"
#include "fs/LineCapture.h"
#include "fs/notifier/SyncFolderNotify.h"
#include "fs/util/FileInfo.h"

namespace cloud_bases_test {

// A provider handle with nothing behind it: Create answers as told.
class StubCloudHandle final : public CloudHandle {
public:
    // The path goes to the base class, which parses it. The error to answer with is kept apart
    // from the handle's own last error, which stays untouched until Create runs.
    StubCloudHandle(const std::string& path, ErrorInfo createError) : CloudHandle(path), createError_(createError) {}
    bool Seek(uint64_t) override { return false; }
    bool Open(OpenMode, bool, int, int, bool) override { return false; }
    bool Truncate(uint64_t, ErrorInfo*) override { return false; }
    bool IsOpen() override { return false; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IOResult*) override { return 0; }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IOResult*) override { return 0; }
    bool CopyFrom(const std::string&, FileType) override { return false; }
    bool Delete(bool, ErrorInfo*) override { return false; }
    FileType GetType() override { return FT_DIRECTORY; }
    // SetError answers whether its argument is a failure and records it in the handle, hence the
    // negation. The caller's ErrorInfo is not written here, so an error that CreateFolder reports
    // must have been taken from the handle.
    bool Create(const CreateArg&, ErrorInfo*) override {
        ++creates;
        return !SetError(createError_);
    }
    int creates = 0;

private:
    ErrorInfo createError_;
};

// A listing of a fixed error, or of one entry.
class StubCloudListing final : public DirectoryEnumImplBase {
public:
    explicit StubCloudListing(ErrorInfo error) : error_(error) {}
    // Static storage, so the name outlives the listing, whatever the entry keeps of it.
    static constexpr std::string_view kName = "entry";
    DirectoryEntry GetEntry() const override { return DirectoryEntry(kName, FT_FILE, kName); }
    const ErrorInfo& GetError() const override { return error_; }
    // There is one entry and it is current from the start. Since IsValid stays true even for a
    // failed listing, a caller must look at the error before it trusts the entry.
    bool Next(bool) override { return false; }
    bool IsValid() const override { return true; }

private:
    ErrorInfo error_;
};

// A provider's bridge that answers what the base leaves open and records
// the handles and listings the base asks for.
class StubCloudBridge final : public CloudFSBridge {
public:
    bool IsCaseSensitive() const override { return true; }
    uint64_t GetMaxPathLength() const override { return 1024; }
    uint64_t GetMaxNameLength() const override { return 1024; }
    int64_t GetMaxPathDepth() const override { return -1; }
    std::string TruncateName(const std::string& name, size_t) const override { return name; }
    // The handle takes createError as it is at this moment, so a test has to set the error before
    // it calls the bridge.
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override {
        ++opened;
        openedType = type;
        lastHandle = std::make_shared<StubCloudHandle>(path, createError);
        return lastHandle;
    }
    std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string&, AsyncIO*) const override { return nullptr; }
    SyncFileInfo GetFileInfo(const std::string&, uint32_t) const override { return SyncFileInfo::MakeEmpty(); }
    SyncFileInfo GetFileInfoForEntry(const std::string&, const DirectoryEntry&) const override {
        return SyncFileInfo::MakeEmpty();
    }
    SyncFileInfo GetFileInfoForHandle(const std::shared_ptr<SyncHandle>&) const override {
        return SyncFileInfo::MakeEmpty();
    }
    // The call is counted even when no listing comes back, so a test can tell "asked and got none"
    // from "never asked".
    SyncDirectoryEnum OpenDirectoryEnum(const std::string&) const override {
        ++listed;
        if (!listing) return SyncDirectoryEnum();
        return SyncDirectoryEnum::Create(std::make_shared<StubCloudListing>(*listing));
    }

    ErrorInfo createError;
    std::optional<ErrorInfo> listing;  // none: no listing comes back
    // Mutable because the overridden methods that record into these members are const.
    mutable int opened = 0;
    mutable int listed = 0;
    mutable FileType openedType = FT_NONE;
    // Shared with the base, so the test can still read the handle's counter after the base has let
    // go of it.
    mutable std::shared_ptr<StubCloudHandle> lastHandle;
};

// Joins code, system error, HTTP status and message with slashes, so two errors compare in one
// check and a mismatch prints all four. The message comes last, where a slash inside it cannot be
// taken for a separator between the numbers.
std::string ErrorFields(const ErrorInfo& e) {
    return std::to_string(e.code) + "/" + std::to_string(e.system_error) + "/" + std::to_string(e.http_status) + "/" +
           e.message;
}

// An error known by its HTTP status alone, as a server reply without a mapped system error would
// leave it.
ErrorInfo StatusError(int32_t status) {
    ErrorInfo e;
    e.http_status = status;
    return e;
}

TEST(CloudFSBridge, SharedAnswers) {
    const StubCloudBridge bridge;
    EXPECT_TRUE(bridge.IsCloud());
    // The capabilities a provider's bridge inherits unless it overrides them: no upload sessions,
    // no metadata implementation and no folder notifications.
    EXPECT_FALSE(bridge.SupportsUploadSession());
    EXPECT_EQ(bridge.GetSeparator(), '/');
    EXPECT_EQ(bridge.GetType(), StorageType::Posix);  // the provider's bridge names its type
    EXPECT_EQ(bridge.CreateFSMeta().GetImpl(), nullptr);
    EXPECT_EQ(bridge.CreateFolderNotify(nullptr, false), nullptr);
    ErrorInfo error;
    // Success is reported although no folder of the path was made. The sum of both counters below
    // covers handles and listings alike.
    EXPECT_TRUE(bridge.CreatePath("cloud://s3/r/b/x/y/z", &error));
    EXPECT_FALSE(error.HasError());
    EXPECT_EQ(bridge.opened + bridge.listed, 0) << "nothing is sent";
}

TEST(CloudFSBridge, NormalizePathDropsTrailingSlashes) {
    struct Case {
        const char* path;
        const char* normalized;
    };
    const StubCloudBridge bridge;
    // All slashes at the end go, however many there are, but a double slash inside stays: "b//x"
    // is a different object name from "b/x".
    for (const Case& c : {Case{"cloud://s3/r/b/dir/", "cloud://s3/r/b/dir"}, Case{"cloud://s3/r/b///", "cloud://s3/r/b"},
                          Case{"cloud://s3/r/b", "cloud://s3/r/b"}, Case{"///", ""}, Case{"/", ""}, Case{"", ""},
                          Case{"cloud://s3/r/b//x", "cloud://s3/r/b//x"}}) {
        SCOPED_TRACE(c.path);
        // The flag makes no difference to a cloud path, so both values must give the same text.
        EXPECT_EQ(bridge.NormalizePath(c.path, false), c.normalized);
        EXPECT_EQ(bridge.NormalizePath(c.path, true), c.normalized);
    }
}

TEST(CloudFSBridge, CreateFolderThroughAFolderHandle) {
    StubCloudBridge bridge;
    ErrorInfo error;
    EXPECT_TRUE(bridge.CreateFolder("cloud://s3/r/b/new", &error));
    // The handle must be asked for as a directory; the path itself carries no trailing slash that
    // would say so.
    EXPECT_EQ(bridge.openedType, FT_DIRECTORY);
    EXPECT_EQ(bridge.lastHandle->creates, 1);
    EXPECT_FALSE(error.HasError());

    // The handle of the first call is done with. The next call opens a new one, which picks up
    // this error.
    bridge.createError = ErrorInfo(SE_FS_CLOUD_ERROR, "refused");
    bridge.createError.http_status = 409;
    EXPECT_FALSE(bridge.CreateFolder("cloud://s3/r/b/new", &error));
    EXPECT_EQ(error.code, SE_FS_CLOUD_ERROR);
    EXPECT_EQ(error.message, "refused");
    // The status has to survive along with code and message, so the whole error is handed on and
    // not rebuilt from its code.
    EXPECT_EQ(error.http_status, 409);
    // The error argument is optional: the failure still shows in the return value.
    EXPECT_FALSE(bridge.CreateFolder("cloud://s3/r/b/new", nullptr));
}

TEST(CloudFSBridge, IsFolderEmptyByItsListing) {
    struct Case {
        const char* what;
        std::optional<ErrorInfo> listing;
        bool empty;
        bool errorCopied;
    };
    // A folder that cannot be listed because it is missing counts as empty and is no error. Other
    // failures answer "not empty" and hand the error out, so an unknown state is never taken for
    // an empty folder. The stub's entry is valid in each listing, so the result hangs on the error
    // being looked at first.
    const Case cases[] = {
        {"no listing", std::nullopt, true, false},
        {"entries", ErrorInfo(), false, false},
        {"missing folder", ErrorInfo(static_cast<int32_t>(ENOENT)), true, false},
        {"forbidden", ErrorInfo(static_cast<int32_t>(EACCES)), false, true},
        {"server error", StatusError(503), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new bridge for each case, so its counter starts at zero.
        StubCloudBridge bridge;
        bridge.listing = c.listing;
        ErrorInfo error;
        EXPECT_EQ(bridge.IsFolderEmpty("cloud://af/acct/share/dir", &error), c.empty);
        // Checked before the second call below, which would raise the count to 2.
        EXPECT_EQ(bridge.listed, 1);
        EXPECT_EQ(error.HasError(), c.errorCopied);
        if (c.errorCopied) {
            EXPECT_EQ(ErrorFields(error), ErrorFields(*c.listing));
        }
        EXPECT_EQ(bridge.IsFolderEmpty("cloud://af/acct/share/dir", nullptr), c.empty);
    }
}

TEST(CloudFSBridgeDeathTest, PathByFileIdAndRenameAreProgrammingErrors) {
    // The threadsafe style starts the test program anew for each death check instead of just
    // forking, so threads left by other tests in the process cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const StubCloudBridge bridge;
    // Neither call reports an error that a caller could handle: the process itself has to end.
    EXPECT_DEATH(bridge.GetPathByFileID(FileID()), "");
    EXPECT_DEATH(bridge.Rename("cloud://s3/r/b/a", "cloud://s3/r/b/c", nullptr), "");
}

TEST(CloudHandle, KeepsTheParsedPath) {
    // A single slash after "cloud:" is accepted, and GetPath returns the text as it was given.
    // After provider and region comes the bucket "photos"; the rest, "2019/a.jpg", is the path
    // without a leading slash.
    StubCloudHandle handle("cloud:/s3/eu-west-1/photos/2019/a.jpg", ErrorInfo());
    EXPECT_EQ(handle.GetPath(), "cloud:/s3/eu-west-1/photos/2019/a.jpg");
    EXPECT_TRUE(handle.GetCloudPath().IsValid());
    EXPECT_EQ(handle.GetCloudPath().GetBucket(), "photos");
    EXPECT_EQ(handle.GetCloudPath().GetPath(), "2019/a.jpg");
    // The answer is false: a cloud handle has no such flag to clear.
    EXPECT_FALSE(handle.ClearImmutableFlag());
}

TEST(CloudHandle, APathWithABackslashIsReportedAndTheHandleWorks) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    // Empties the capture, so that the count below holds just what the constructor logs.
    log.Take();
    StubCloudHandle handle("cloud://s3/eu-west-1/photos/dir\\a.jpg", ErrorInfo());
    const std::vector<std::string> lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("sync/cloud/CloudHandle"), std::string::npos) << lines[0];
    // The backslash is kept as part of the name and not turned into a separator.
    EXPECT_EQ(handle.GetCloudPath().GetPath(), "dir\\a.jpg");
    EXPECT_TRUE(handle.Create(CreateArg(), nullptr));
    // Without a backslash nothing is reported.
    StubCloudHandle plain("cloud://s3/eu-west-1/photos/a.jpg", ErrorInfo());
    // The capture was last emptied before Create above, so this also shows that Create logged
    // nothing about the path.
    EXPECT_TRUE(log.Take().empty());
}

TEST(CloudHandle, FailedResponsesBecomeTheHandlesError) {
    struct Case {
        const char* what;
        ErrorInfo error;
        bool failed;
    };
    // The failure has a status and a code of its own; both have to arrive, along with the message.
    ErrorInfo coded(SE_FS_CLOUD_ERROR, "SlowDown");
    coded.http_status = 503;
    ErrorInfo transport(static_cast<int32_t>(ECONNREFUSED));
    // No reply came, so there is no status to judge by. The system error alone must make this a
    // failure.
    transport.http_status = 0;
    // The cases sit on the edges of the success range: 299 is the last status that passes, while
    // 199 and 300 fail.
    const Case cases[] = {
        {"200", ErrorInfo(), false},
        {"204", StatusError(204), false},
        {"299", StatusError(299), false},
        {"300", StatusError(300), true},
        {"404", ErrorInfo(static_cast<int32_t>(ENOENT)), true},
        {"503 with a code", coded, true},
        {"local failure without a status", transport, true},
        {"199", StatusError(199), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StubCloudHandle handle("cloud://s3/r/b/o", ErrorInfo());
        // A later success must not wipe this error, so each case starts with one in place. For a
        // failure it is replaced.
        handle.lastError = ErrorInfo(SE_FS_FILE_CHANGED);  // an earlier failure
        const ErrorInfo before = handle.lastError;
        CloudResponse response;
        response.error = c.error;
        ErrorInfo out;
        EXPECT_EQ(handle.SetErrorFromResponse(response, &out), c.failed);
        EXPECT_EQ(ErrorFields(handle.lastError), ErrorFields(c.failed ? c.error : before));
        // The caller's error is filled on failure alone; after a success it still equals a fresh
        // one.
        EXPECT_EQ(ErrorFields(out), ErrorFields(c.failed ? c.error : ErrorInfo()));
        // The same call without an error to fill, and then the plain setter, must judge the
        // response alike.
        EXPECT_EQ(handle.SetErrorFromResponse(response), c.failed);
        EXPECT_EQ(handle.SetError(c.error, nullptr), c.failed);
    }
}

TEST(CloudHandle, PartSizes) {
    constexpr uint64_t MiB = 1024 * 1024;
    struct Case {
        uint64_t part, partSize, total, expected;
    };
    // Parts count from 1, and part n starts at (n - 1) * partSize. Part 3 of 12 MiB in 5 MiB parts
    // starts at 10 MiB and gets the 2 MiB left; part 0 and parts past the end get 0. With a part
    // size of 2^63, part 3 starts at 2^64, which wraps to 0 in 64 bits and would look like a full
    // part. With 2^63 - 1 it starts at 2^64 - 2, so one byte is left.
    const Case cases[] = {
        {1, 5 * MiB, 12 * MiB, 5 * MiB},
        {2, 5 * MiB, 12 * MiB, 5 * MiB},
        {3, 5 * MiB, 12 * MiB, 2 * MiB},
        {4, 5 * MiB, 12 * MiB, 0},
        {0, 5 * MiB, 12 * MiB, 0},
        {1, 5 * MiB, 3, 3},
        {2, 5, 10, 5},
        {3, 5, 10, 0},
        {1, 5, 0, 0},
        // A start past 2^64 is past the end, never a wrapped offset.
        {3, UINT64_MAX / 2 + 1, UINT64_MAX, 0},
        {2, UINT64_MAX / 2, UINT64_MAX, UINT64_MAX / 2},
        {3, UINT64_MAX / 2, UINT64_MAX, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CloudHandle::GetPartSize(c.part, c.partSize, c.total), c.expected)
            << c.part << " " << c.partSize << " " << c.total;
}

TEST(CloudMeta, Values) {
    // "encoded" mixes upper and lower case hex digits and holds a line break and a character of
    // three UTF-8 bytes. The last three entries hold a "%" without two hex digits after it.
    const CloudMetaMap meta = {
        {"plain", "Jane Doe"}, {"encoded", "Jane%20%20Doe%0A%e2%82%ac"}, {"odd", "100%"}, {"short", "%4"},
        {"nothex", "%zz%4g"},
    };
    struct Case {
        const char* key;
        bool decode;
        std::optional<std::string> value;
    };
    // Decoding is lenient: an escape that is not well formed stays in the text as it is, so "100%"
    // and "%zz%4g" come back unchanged. An absent key gives no value at all.
    const Case cases[] = {
        {"plain", false, "Jane Doe"},
        {"plain", true, "Jane Doe"},
        {"encoded", false, "Jane%20%20Doe%0A%e2%82%ac"},
        {"encoded", true, "Jane  Doe\n\xe2\x82\xac"},
        {"odd", true, "100%"},
        {"short", true, "%4"},
        {"nothex", true, "%zz%4g"},
        {"absent", true, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(GetMetaValue(meta, c.key, c.decode), c.value) << c.key;
}

TEST(CloudMeta, Numbers) {
    // "max" is 2^64 - 1, the largest value that fits, and "over" is one more. "wide" has 21
    // digits, one more than any 64-bit number needs.
    const CloudMetaMap meta = {
        {"mtime", "1546300800.123"}, {"plain", "42"},     {"zeros", "000123"},
        {"letter", "12a"},           {"empty", ""},        {"point", ".5"},
        {"max", "18446744073709551615"}, {"over", "18446744073709551616"},
        {"wide", "123456789012345678901"}, {"negative", "-1"}, {"blank", " 1"},
    };
    struct Case {
        const char* key;
        std::optional<uint64_t> value;
    };
    // Digits are read up to a decimal point and the fraction is dropped, not rounded:
    // "1546300800.123" gives 1546300800. At least one digit must come before the point. Another
    // character, a sign or a blank gives no value, and an overflow does so too instead of
    // wrapping.
    const Case cases[] = {
        {"mtime", 1546300800},  {"plain", 42},           {"zeros", 123},        {"letter", std::nullopt},
        {"empty", std::nullopt}, {"point", std::nullopt}, {"max", UINT64_MAX},   {"over", std::nullopt},
        {"wide", std::nullopt},  {"negative", std::nullopt}, {"blank", std::nullopt}, {"absent", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(GetMetaNumber(meta, c.key), c.value) << c.key;
}

TEST(CloudMeta, Bytes) {
    const CloudMetaMap meta = {{"mixed", "aB0f"}, {"odd", "aB0f7"}, {"one", "a"}, {"none", ""}, {"junk", "zz1x"}};
    struct Case {
        const char* key;
        std::optional<std::vector<uint8_t>> bytes;
    };
    // Two hex digits make a byte, in either case. A last digit without a partner is dropped:
    // "aB0f7" gives AB 0F, and "a" gives a present value of no bytes. In "1x" the first digit
    // still counts, which makes 0x10.
    const Case cases[] = {
        {"mixed", std::vector<uint8_t>{0xAB, 0x0F}},
        {"odd", std::vector<uint8_t>{0xAB, 0x0F}},
        {"one", std::vector<uint8_t>{}},
        {"none", std::vector<uint8_t>{}},
        // Another character counts as 0.
        {"junk", std::vector<uint8_t>{0x00, 0x10}},
        {"absent", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::optional<ByteVector> bytes = GetMetaBytes(meta, c.key);
        // Both sides must agree on presence before the next lines look inside, or the expected
        // value could be dereferenced while it is absent.
        ASSERT_EQ(bytes.has_value(), c.bytes.has_value());
        if (bytes) {
            EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), *c.bytes);
        }
    }
}

}  // namespace cloud_bases_test
