// OneDrive file information and folder handles against the Graph double
// on loopback: lookups of a missing item, a folder, a file with and
// without "fileSystemInfo", the drive's root, a lookup that fails and one
// that succeeds afterwards; information from a listing entry without any
// request; folders created (an existing one is no failure, a file of that
// name is), deleted (a folder already gone too) and time-stamped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/ODServerTest.h"
#include "cloud/od/ODFileInfoImpl.h"
#include "cloud/od/ODFolderHandle.h"
#include "cloud/od/requests/ODDriveItemInfo.h"
#include "fs/LineCapture.h"

namespace od_file_info_test {

constexpr char kMtime[] = "2021-06-07T08:09:10.0000000Z";
constexpr int64_t kMtimeSeconds = 1623053350;
constexpr char kCtime[] = "2021-01-02T03:04:05Z";
constexpr int64_t kCtimeSeconds = 1609556645;

// A JSON text of the bytes (quotes and backslashes escaped).
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

bool Logged(LineCapture& log, const std::string& text) {
    for (const std::string& line : log.Take())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class ODFileInfoTest : public testsupport::ODServerTest {
protected:
    void Items() {
        ASSERT_TRUE(graph->Configure(std::string(R"({"items":{"drive-1:Docs/a.txt":{"content":"hello","mtime":")") +
                                     kMtime + R"(","ctime":")" + kCtime +
                                     R"("},"drive-1:Docs/bare.bin":{"content":"xy","no_fs_info":true},)"
                                     R"("drive-1:Empty":{"folder":true}}})"));
    }
};

TEST_F(ODFileInfoTest, LookupsAnswerWhatGraphDescribes) {
    Items();
    struct Case {
        const char* item;
        bool found, file, folder;
        uint64_t size;
        int64_t mtime, ctime;
    };
    const Case cases[] = {
        {"Docs/a.txt", true, true, false, 5, kMtimeSeconds, kCtimeSeconds},
        {"Docs/bare.bin", true, true, false, 2, -1, -1},
        {"Docs", true, false, true, 7, -2, -2},
        {"Empty", true, false, true, 0, -2, -2},
        {"", true, false, true, 7, -2, -2},
        {"Docs/missing.txt", false, false, false, 0, -1, -1},
        {"Nowhere/a.txt", false, false, false, 0, -1, -1},
    };
    for (const Case& c : cases) {
        ODFileInfoImpl info(PathOf(c.item), Transport());
        EXPECT_EQ(info.Exists(), c.found) << c.item << ": " << info.GetError().Format(true);
        EXPECT_EQ(info.IsNotFound(), !c.found) << c.item;
        EXPECT_EQ(info.IsFile(), c.file) << c.item;
        EXPECT_EQ(info.IsDirectory(), c.folder) << c.item;
        EXPECT_FALSE(info.IsSymlink());
        EXPECT_EQ(info.GetSize(), c.size) << c.item;
        // -2: a time the double sets itself (now); only that there is one.
        if (c.mtime != -2) {
            EXPECT_EQ(static_cast<int64_t>(info.GetModificationTime()), c.mtime) << c.item;
            EXPECT_EQ(static_cast<int64_t>(info.GetCreationTime()), c.ctime) << c.item;
        } else {
            EXPECT_GT(static_cast<int64_t>(info.GetModificationTime()), 0) << c.item;
        }
        EXPECT_EQ(info.GetAccessTime(), info.GetModificationTime()) << c.item;
        EXPECT_EQ(info.GetName(), c.found ? PathOf(c.item) : std::string()) << c.item;
        EXPECT_EQ(info.GetFileID(), FileID());
        EXPECT_EQ(info.GetDeviceID(), static_cast<uint64_t>(-1));
        EXPECT_EQ(info.GetETag().empty(), !c.found) << c.item;
        EXPECT_TRUE(info.GetStreams());
        if (!c.found) {
            EXPECT_EQ(info.GetError().system_error, 2) << c.item;
        }
    }
    EXPECT_EQ(GraphRequests().front(), std::string("GET ") + kDriveRoot +
                                     ":/Docs%2Fa.txt?%24select=eTag%2Cname%2Csize%2CfileSystemInfo%2Cfolder%2Cfile 200");
}

TEST_F(ODFileInfoTest, ALookupStartsAfreshEachTime) {
    ODFileInfoImpl info(PathOf("later.txt"), Transport());
    EXPECT_TRUE(info.IsNotFound());
    ASSERT_TRUE(graph->Configure(R"({"items":{"drive-1:later.txt":{"content":"abc"}}})"));
    EXPECT_TRUE(info.Refresh(0));
    EXPECT_TRUE(info.IsFile());
    EXPECT_EQ(info.GetSize(), 3u);
    // Refused, then gone: nothing of the file is left in the answer.
    ASSERT_TRUE(graph->Fault(R"({"match":"later.txt","status":403})"));
    EXPECT_FALSE(info.Refresh(0));
    EXPECT_EQ(info.GetError().system_error, 13);
    EXPECT_TRUE(info.Exists());
    EXPECT_FALSE(info.IsFile());
    EXPECT_EQ(info.GetSize(), 0u);
    // Broken replies are the lookup's failure, never an item.
    for (const std::string body : {"not json", R"({"name":"later.txt","si)", "[]"}) {
        ASSERT_TRUE(graph->Fault(R"({"match":"later.txt","status":200,"body":)" + Quoted(body) + "}"));
        EXPECT_FALSE(info.Refresh(0)) << body;
        EXPECT_FALSE(info.IsFile()) << body;
        EXPECT_FALSE(info.IsDirectory()) << body;
        EXPECT_TRUE(info.GetError().HasError()) << body;
    }
}

TEST_F(ODFileInfoTest, AListingEntryAnswersWithoutARequest) {
    ODDriveItemInfo entry;
    entry.name = "a.txt";
    entry.type = FT_FILE;
    entry.size = 42;
    entry.modificationTime = kMtimeSeconds;
    entry.creationTime = kCtimeSeconds;
    entry.etag = "\"e1\"";
    const ODFileInfoImpl info(PathOf("Docs"), entry);
    EXPECT_EQ(info.GetPath(), PathOf("Docs/a.txt"));
    EXPECT_EQ(info.GetName(), PathOf("Docs/a.txt"));
    EXPECT_TRUE(info.IsFile());
    EXPECT_EQ(info.GetSize(), 42u);
    EXPECT_EQ(static_cast<int64_t>(info.GetModificationTime()), kMtimeSeconds);
    EXPECT_EQ(static_cast<int64_t>(info.GetCreationTime()), kCtimeSeconds);
    EXPECT_EQ(info.GetETag(), "\"e1\"");
    entry.type = FT_DIRECTORY;
    entry.name = "sub";
    const ODFileInfoImpl folder(kRoot, entry);
    EXPECT_EQ(folder.GetPath(), PathOf("sub"));
    EXPECT_TRUE(folder.IsDirectory());
    EXPECT_TRUE(GraphRequests().empty());
}

TEST_F(ODFileInfoTest, FoldersAreCreatedOnceAndAFileOfThatNameFailsIt) {
    ASSERT_TRUE(graph->Configure(R"({"items":{"drive-1:A/file":{"content":"f"}}})"));
    struct Case {
        const char* item;
        bool good;
        int status;
    };
    const Case cases[] = {
        {"A", true, 200},        // exists: Graph's 409, no failure
        {"A/B", true, 200},      // made
        {"A/B", true, 200},      // again
        {"A/file", false, 409},  // a file has the name
        {"X/Y", false, 404},     // no parent
        {"", true, 200},         // the root, nothing sent
    };
    for (const Case& c : cases) {
        ODFolderHandle folder(PathOf(c.item), Transport());
        ErrorInfo out;
        EXPECT_EQ(folder.Create(CreateArg(), &out), c.good) << c.item << ": " << out.Format(true);
        EXPECT_EQ(out.http_status, c.status) << c.item;
        EXPECT_EQ(folder.GetLastError().http_status, c.status) << c.item;
    }
    EXPECT_EQ(graph->Items(kDrive), (std::vector<std::string>{"A/", "A/B/",
                                                             "A/file 1 252f10c83610ebca1a059c0bae8255eba2f95be4d1d7bcfa89d7248a82d9f111"}));
    const std::string create = std::string("POST ") + kDriveRoot;
    EXPECT_EQ(GraphRequests(), (std::vector<std::string>{
                             create + "/children?%40microsoft.graph.conflictBehavior=replace 409",
                             std::string("GET ") + kDriveRoot +
                                 ":/A?%24select=eTag%2Cname%2Csize%2CfileSystemInfo%2Cfolder%2Cfile 200",
                             create + ":/A:/children?%40microsoft.graph.conflictBehavior=replace 201",
                             create + ":/A:/children?%40microsoft.graph.conflictBehavior=replace 409",
                             std::string("GET ") + kDriveRoot +
                                 ":/A%2FB?%24select=eTag%2Cname%2Csize%2CfileSystemInfo%2Cfolder%2Cfile 200",
                             create + ":/A:/children?%40microsoft.graph.conflictBehavior=replace 409",
                             std::string("GET ") + kDriveRoot +
                                 ":/A%2Ffile?%24select=eTag%2Cname%2Csize%2CfileSystemInfo%2Cfolder%2Cfile 200",
                             create + ":/X:/children?%40microsoft.graph.conflictBehavior=replace 404",
                         }));
}

TEST_F(ODFileInfoTest, AFolderIsDeletedWithWhatItHoldsOnceOrTwice) {
    ASSERT_TRUE(graph->Configure(R"({"items":{"drive-1:A/B/c.txt":{"content":"c"},"drive-1:D":{"folder":true}}})"));
    LineCapture log;
    for (const bool recursive : {true, false}) {
        ODFolderHandle folder(PathOf(recursive ? "A" : "D"), Transport());
        ErrorInfo out;
        EXPECT_TRUE(folder.Delete(recursive, &out)) << out.Format(true);
        EXPECT_TRUE(Logged(log, std::string("]: delete folder request, recursive = ") + (recursive ? "1" : "0")));
        // Gone already: what was asked for.
        EXPECT_TRUE(folder.Delete(recursive, &out)) << out.Format(true);
    }
    EXPECT_TRUE(graph->Items(kDrive).empty());
    EXPECT_EQ(GraphRequests(), (std::vector<std::string>{
                             std::string("DELETE ") + kDriveRoot + ":/A 204",
                             std::string("DELETE ") + kDriveRoot + ":/A 404",
                             std::string("DELETE ") + kDriveRoot + ":/D 204",
                             std::string("DELETE ") + kDriveRoot + ":/D 404",
                         }));
    ASSERT_TRUE(graph->Configure(R"({"items":{"drive-1:E":{"folder":true}}})"));
    ASSERT_TRUE(graph->Fault(R"({"match":"DELETE","status":403})"));
    ODFolderHandle refused(PathOf("E"), Transport());
    ErrorInfo out;
    EXPECT_FALSE(refused.Delete(true, &out));
    EXPECT_EQ(out.system_error, 13);
    EXPECT_EQ(refused.GetLastError().system_error, 13);
}

TEST_F(ODFileInfoTest, FolderTimesAreSetAndAMissingFolderFails) {
    ASSERT_TRUE(graph->Configure(R"({"items":{"drive-1:F":{"folder":true}},"log_bodies":true})"));
    ODFolderHandle folder(PathOf("F"), Transport());
    ErrorInfo out;
    EXPECT_TRUE(folder.SetTimes(kMtimeSeconds, -1, &out)) << out.Format(true);
    const ODFileInfoImpl info(PathOf("F"), Transport());
    EXPECT_EQ(static_cast<int64_t>(info.GetModificationTime()), kMtimeSeconds);
    ODFolderHandle missing(PathOf("G"), Transport());
    EXPECT_FALSE(missing.SetTimes(static_cast<uint64_t>(-1), kCtimeSeconds, &out));
    EXPECT_EQ(out.system_error, 2);
    EXPECT_EQ(missing.GetLastError().system_error, 2);
    EXPECT_EQ(GraphRequests().front(), std::string("PATCH ") + kDriveRoot + ":/F 200 body=" +
                                           R"({"fileSystemInfo":{"lastModifiedDateTime":")" + kMtime + R"("}})");
}

}  // namespace od_file_info_test
