// Files of an Azure file share through their handle, on the Azure Files
// double: a missing file is created at its first length, writes go out in
// ranges of at most 4 MiB after the file has grown, the open modes, reads,
// times and attributes, copies within the share, and deletes of read-only
// files; what each costs in requests.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "cloud/AfServerTest.h"
#include "cloud/af/AfFileHandle.h"
#include "cloud/af/AfFileInfoImpl.h"
#include "cloud/af/requests/AfFileRequests.h"
#include "fs/LineCapture.h"

namespace af_file_handle_test {

using testsupport::AfServerTest;
using testsupport::AzureFilesServer;
using testsupport::CloudFault;

// Drives AfFileHandle objects against the share and checks both what a handle reports and which
// requests it cost. A test calls Mark() just before the step it measures; Done() then turns the
// request lines sent since into short words such as "create 30" or "range 0-9". They stay in the
// order sent, so one comparison fixes number, kind, order and byte ranges. Contents() fetches the
// stored bytes from the double and not through the handle, so a wrong offset cannot hide behind a
// read that is wrong in the same way.
constexpr uint64_t kMiB = 1024 * 1024;

class AfFileHandleTest : public AfServerTest {
protected:
    std::shared_ptr<AfFileHandle> Handle(const std::string& path) {
        return std::make_shared<AfFileHandle>(PathOf(path), Transport());
    }
    // What each request since Mark() did: "head", "get <range>", "create
    // <size>", "range <range>", "properties[ <size>]", "copy", "delete".
    std::vector<std::string> Done() const {
        std::vector<std::string> out;
        for (const std::string& line : Sent()) {
            const std::string method = line.substr(0, line.find(' '));
            const std::string range = Extra(line, " range=bytes=");
            const std::string size = Extra(line, " size=");
            // The order of these tests matters. Range writes and property changes are told by
            // their comp parameter before the size is looked at, because "properties 110" carries
            // a size too. What is left is a create if it has a size and a copy if it has none, so
            // a request of some new kind would show up here as "copy".
            if (method == "HEAD") out.push_back("head");
            else if (method == "DELETE") out.push_back("delete");
            else if (method == "GET") out.push_back("get" + (range.empty() ? "" : " " + range));
            else if (line.find("comp=range") != std::string::npos) out.push_back("range " + range);
            else if (line.find("comp=properties") != std::string::npos)
                out.push_back("properties" + (size.empty() ? "" : " " + size));
            else if (!size.empty()) out.push_back("create " + size);
            else out.push_back("copy");
        }
        return out;
    }
    // A failed fetch is noted without ending the test, and the caller's comparison still runs on
    // whatever was filled in.
    std::string Contents(const std::string& path) {
        std::string bytes;
        EXPECT_TRUE(server->Contents(share, path, &bytes)) << path;
        return bytes;
    }

private:
    // Cuts out what follows the key up to the next space: " size=110 " gives "110". At the end of
    // the line find() gives npos, and the huge length that results is clipped by substr(). A
    // missing key gives an empty string, which Done() takes as "no such value".
    static std::string Extra(const std::string& line, const std::string& key) {
        const size_t at = line.find(key);
        if (at == std::string::npos) return {};
        const size_t start = at + key.size();
        return line.substr(start, line.find(' ', start) - start);
    }
};

TEST_F(AfFileHandleTest, AMissingFileIsCreatedAtCloseOrNeverWhenDeleted) {
    auto handle = Handle("new.txt");
    Mark();
    // The one HEAD finds nothing, yet the open succeeds: the handle only remembers that the file
    // has still to be created.
    ASSERT_TRUE(handle->Open(OpenMode::ReadWrite)) << handle->GetLastError().ToString();
    EXPECT_EQ(Done(), (std::vector<std::string>{"head"}));
    EXPECT_TRUE(handle->IsOpen());
    EXPECT_EQ(handle->GetSize(), 0u);
    Mark();
    handle->Close();
    EXPECT_EQ(Done(), (std::vector<std::string>{"create 0"}));
    EXPECT_EQ(Contents("new.txt"), "");

    auto other = Handle("never.txt");
    ASSERT_TRUE(other->Open(OpenMode::ReadWrite));
    Mark();
    // Deleting a file that is still to be created just drops the pending create. Neither the close
    // nor the destructor run by reset() may bring it back.
    EXPECT_TRUE(other->Delete());
    other->Close();
    other.reset();
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(server->Contents(share, "never.txt", nullptr));
}

TEST_F(AfFileHandleTest, ANewFileWrittenAtOnceIsOneCreateAndRangesOfFourMiB) {
    std::string data(10 * kMiB, '\0');
    // The pattern repeats every 23 bytes, which does not divide 4 MiB: the ranges start with 'a',
    // 'b' and 'c' (4194304 % 23 is 1, 8388608 % 23 is 2), so swapped ranges would change the
    // contents.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    auto handle = Handle("big.bin");
    ASSERT_TRUE(handle->Open(OpenMode::ReadWrite));
    Mark();
    IOResult result;
    EXPECT_EQ(handle->WriteAt(data.data(), static_cast<uint32_t>(data.size()), 0, &result), data.size());
    EXPECT_EQ(result.count, data.size());
    // The create already has the final length, 10485760, so no resize comes between the ranges of
    // 4, 4 and 2 MiB. Both ends of a range are inclusive.
    EXPECT_EQ(Done(), (std::vector<std::string>{"create 10485760", "range 0-4194303", "range 4194304-8388607",
                                                "range 8388608-10485759"}));
    Mark();
    handle->Close();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Contents("big.bin"), data);
}

TEST_F(AfFileHandleTest, ABusyShareIsAskedAgainWithTheSameRange) {
    auto handle = Handle("busy.bin");
    ASSERT_TRUE(handle->Open(OpenMode::ReadWrite));
    // This creates the file with its 8 bytes before the fault is set and the mark taken, so only
    // the range write is counted below.
    ASSERT_TRUE(handle->Truncate(8));
    ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Status, "PUT", "comp=range", 1, 503)));
    // Empties the record of waits, so that the one entry found after the write is the pause before
    // the repeat.
    clock.Take();
    Mark();
    EXPECT_EQ(handle->WriteAt("abcdefgh", 8, 0), 8u) << handle->GetLastError().ToString();
    EXPECT_EQ(Done(), (std::vector<std::string>{"range 0-7", "range 0-7"}));
    EXPECT_EQ(clock.Take().size(), 1u);
    handle->Close();
    EXPECT_EQ(Contents("busy.bin"), "abcdefgh");

    // Refused for good: the earlier ranges stay, the write fails.
    auto refused = Handle("refused.bin");
    ASSERT_TRUE(refused->Open(OpenMode::ReadWrite));
    CloudFault second(CloudFault::Kind::Status, "PUT", "comp=range", -1, 403);
    // Lets the first range through and refuses the next: 5 MiB go out as one range of 4 MiB and
    // one of 1 MiB.
    second.skip = 1;
    ASSERT_TRUE(server->AddFault(second));
    IOResult result;
    const std::string data(5 * kMiB, 'z');
    // The count is 0 although 4 MiB were stored. A failed write reports no partial success, so a
    // caller has to take the whole span as unwritten.
    EXPECT_EQ(refused->WriteAt(data.data(), static_cast<uint32_t>(data.size()), 0, &result), 0u);
    EXPECT_EQ(result.http_status, 403);
    EXPECT_EQ(refused->GetLastError().http_status, 403);
    server->ClearFaults();
    refused->Close();
    // The file was created at its full 5 MiB before any range was sent, so the refused last MiB
    // reads as zeros and the file is not shorter.
    EXPECT_EQ(Contents("refused.bin"), std::string(4 * kMiB, 'z') + std::string(kMiB, '\0'));
}

TEST_F(AfFileHandleTest, TheFinalLengthFirstThenPiecesInAnyOrder) {
    // As the torrent storage writes a preallocated file.
    auto handle = Handle("pieces.bin");
    ASSERT_TRUE(handle->Open(OpenMode::ReadWrite));
    Mark();
    // A length given to a file still to be created is sent at once as its create. The pieces then
    // all lie inside the file and need no resize, whatever their order.
    ASSERT_TRUE(handle->Allocate(30));
    EXPECT_EQ(handle->GetSize(), 30u);
    EXPECT_EQ(handle->WriteAt("cccccccccc", 10, 20), 10u);
    EXPECT_EQ(handle->WriteAt("aaaaaaaaaa", 10, 0), 10u);
    EXPECT_EQ(handle->WriteAt("bbbbbbbbbb", 10, 10), 10u);
    EXPECT_EQ(Done(), (std::vector<std::string>{"create 30", "range 20-29", "range 0-9", "range 10-19"}));
    handle->Close();
    EXPECT_EQ(Contents("pieces.bin"), "aaaaaaaaaabbbbbbbbbbcccccccccc");
}

TEST_F(AfFileHandleTest, OpenModesOnAnExistingFile) {
    const std::string hundred(100, 'x');
    ASSERT_TRUE(server->PutFile(share, "f.txt", hundred));
    {
        // Append: the position is the end; a write there grows the file first.
        auto handle = Handle("f.txt");
        ASSERT_TRUE(handle->Open(OpenMode::Append));
        EXPECT_EQ(handle->GetSize(), 100u);
        Mark();
        EXPECT_EQ(handle->Write("0123456789", 10), 10u);
        // A range write does not lengthen a file on this service, so the length is set to 110
        // first. Ten bytes from position 100 end at 109.
        EXPECT_EQ(Done(), (std::vector<std::string>{"properties 110", "range 100-109"}));
        EXPECT_EQ(handle->GetSize(), 110u);
        handle->Close();
        EXPECT_EQ(Contents("f.txt"), hundred + "0123456789");
    }
    {
        auto handle = Handle("f.txt");
        Mark();
        ASSERT_TRUE(handle->Open(OpenMode::Overwrite));
        // An existing file is emptied by setting its length to 0; it is neither deleted nor
        // created anew. It still holds the 110 bytes of the block above, so these blocks depend on
        // their order.
        EXPECT_EQ(Done(), (std::vector<std::string>{"head", "properties 0"}));
        EXPECT_EQ(handle->GetSize(), 0u);
        handle->Close();
        EXPECT_EQ(Contents("f.txt"), "");
    }
    {
        auto handle = Handle("f.txt");
        EXPECT_FALSE(handle->Open(OpenMode::CreateExclusive));
        EXPECT_EQ(handle->GetLastError().system_error, EEXIST);
        EXPECT_FALSE(handle->IsOpen());
    }
    // These modes need a file that is there. The failure keeps both codes, the service's 404 and
    // the ENOENT made from it.
    for (const OpenMode mode : {OpenMode::Read, OpenMode::ReadOnly, OpenMode::ReadWriteExisting}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto missing = Handle("missing.txt");
        EXPECT_FALSE(missing->Open(mode));
        EXPECT_EQ(missing->GetLastError().system_error, ENOENT);
        EXPECT_EQ(missing->GetLastError().http_status, 404);
        EXPECT_FALSE(missing->IsOpen());
    }
}

TEST_F(AfFileHandleTest, ReadsAreRangedAndNeverPastTheBuffer) {
    ASSERT_TRUE(server->PutFile(share, "r.txt", "0123456789"));
    auto handle = Handle("r.txt");
    ASSERT_TRUE(handle->Open(OpenMode::Read));
    char buffer[16] = {};
    Mark();
    IOResult result;
    EXPECT_EQ(handle->ReadAt(buffer, 4, 3, &result), 4u);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    EXPECT_EQ(result.count, 4u);
    // Past the end: the shorter rest.
    EXPECT_EQ(handle->ReadAt(buffer, 8, 6), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // Nothing asked for: nothing sent (no range would read the whole file).
    EXPECT_EQ(handle->ReadAt(buffer, 0, 0, &result), 0u);
    // The second range still asks for all 8 bytes, 6 to 13, though the file ends at 9: the handle
    // does not cut the request to the size it knows but takes the count from the reply.
    EXPECT_EQ(Done(), (std::vector<std::string>{"get 3-6", "get 6-13"}));
    EXPECT_FALSE(handle->GetLastError().HasError());

    // A reply longer than the range fails the read; the buffer is untouched.
    CloudFault longer(CloudFault::Kind::Reply, "GET", "r.txt", 1, 206);
    // Ten bytes answer a range of two. Copying them all would run past the small buffer, and
    // copying only two would hide a reply that does not fit the request.
    longer.body = "0123456789";
    ASSERT_TRUE(server->AddFault(longer));
    char small[4] = {'-', '-', '-', '-'};
    EXPECT_EQ(handle->ReadAt(small, 2, 0, &result), 0u);
    EXPECT_EQ(result.system_error, EIO);
    EXPECT_EQ(std::string(small, 4), "----");

    // An error reply is the handle's and the record's.
    ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Status, "GET", "r.txt", 1, 404)));
    EXPECT_EQ(handle->ReadAt(buffer, 2, 0, &result), 0u);
    EXPECT_EQ(result.http_status, 404);
    EXPECT_EQ(handle->GetLastError().system_error, ENOENT);
}

TEST_F(AfFileHandleTest, AWriteOnAHandleOpenedForReadingIsRefused) {
    ASSERT_TRUE(server->PutFile(share, "ro.txt", "abc"));
    auto handle = Handle("ro.txt");
    ASSERT_TRUE(handle->Open(OpenMode::Read));
    Mark();
    IOResult result;
    // The open mode is checked before anything is sent, so the refusal costs no request.
    EXPECT_EQ(handle->WriteAt("x", 1, 0, &result), 0u);
    EXPECT_EQ(result.system_error, EACCES);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(AfFileHandleTest, TimesAndAttributesCreateAPendingFileFirst) {
    auto handle = Handle("t.txt");
    ASSERT_TRUE(handle->Open(OpenMode::CreateExclusive));
    Mark();
    // The times need a file to belong to, so the pending create goes out first. SetAttributes()
    // then finds the file made, hence one create for two changes.
    EXPECT_TRUE(handle->SetTimes(1700000000, 1600000000));
    EXPECT_TRUE(handle->SetAttributes(AF_ATTR_HIDDEN));
    EXPECT_EQ(Done(), (std::vector<std::string>{"create 0", "properties", "properties"}));
    EXPECT_EQ(handle->GetModificationTime(), 1700000000u);
    handle->Close();
    // A fresh lookup shows that the times reached the share and are not just remembered by the
    // handle. They were set before the attributes, so it also shows that the second change left
    // them alone.
    const AfFileInfoImpl info(PathOf("t.txt"), 0, Transport());
    EXPECT_EQ(info.GetModificationTime(), 1700000000u);
    EXPECT_EQ(info.GetCreationTime(), 1600000000u);
    auto head = std::make_shared<AfGetFilePropertiesRequest>("t.txt", FT_FILE);
    MakeAfConnection(CloudPathT<std::string>(PathOf("t.txt")), Transport())->Request(head);
    EXPECT_EQ(head->response.attributes, AF_ATTR_HIDDEN);
}

TEST_F(AfFileHandleTest, AReadOnlyFileIsMadeWritableToBeDeleted) {
    ASSERT_TRUE(server->PutFile(share, "locked.txt", "abc"));
    ASSERT_TRUE(server->SetAttributes(share, "locked.txt", "ReadOnly | Hidden"));
    auto handle = Handle("locked.txt");
    Mark();
    // The handle was never opened. After the first refusal it reads the attributes, takes the
    // read-only one away and deletes again, which makes the four requests below.
    EXPECT_TRUE(handle->Delete()) << handle->GetLastError().ToString();
    EXPECT_EQ(Done(), (std::vector<std::string>{"delete", "head", "properties", "delete"}));
    EXPECT_FALSE(server->Contents(share, "locked.txt", nullptr));

    // A refusal for another reason stays the failure.
    ASSERT_TRUE(server->PutFile(share, "busy.txt", "abc"));
    ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Status, "DELETE", "busy.txt", -1, 409,
                                            "SharingViolation")));
    auto busy = Handle("busy.txt");
    Mark();
    EXPECT_FALSE(busy->Delete());
    // The HEAD shows no read-only attribute, so nothing is changed and no second delete is sent.
    // The error kept is the delete's 409, although a successful HEAD came after it.
    EXPECT_EQ(Done(), (std::vector<std::string>{"delete", "head"}));
    EXPECT_EQ(busy->GetLastError().http_status, 409);
}

TEST_F(AfFileHandleTest, ACopyIsTakenFromTheHandlesShareOnly) {
    ASSERT_TRUE(server->PutFile(share, "src.txt", "content"));
    auto handle = Handle("dst.txt");
    ASSERT_TRUE(handle->Open(OpenMode::ReadWrite));
    Mark();
    EXPECT_TRUE(handle->CopyFrom(PathOf("src.txt"), FT_FILE)) << handle->GetLastError().ToString();
    // The HEAD after the copy brings the new length, 7 for "content". Without it the handle would
    // still hold the size 0 of its pending file.
    EXPECT_EQ(Done(), (std::vector<std::string>{"copy", "head"}));
    // The copy is the file: the close creates nothing over it, and a write
    // knows its length.
    EXPECT_EQ(handle->GetSize(), 7u);
    EXPECT_EQ(handle->WriteAt("C", 1, 0), 1u);
    Mark();
    handle->Close();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Contents("dst.txt"), "Content");

    // One source differs in the share, the other in the account; either is enough to be refused
    // with EXDEV before a request is sent.
    const std::string otherShare = std::string("cloud://af/") + AzureFilesServer::kAccount + "/other/src.txt";
    const std::string otherAccount = "cloud://af/someone/" + share + "/src.txt";
    for (const std::string& source : {otherShare, otherAccount}) {
        auto copy = Handle("dst2.txt");
        Mark();
        EXPECT_FALSE(copy->CopyFrom(source, FT_FILE)) << source;
        EXPECT_EQ(copy->GetLastError().system_error, EXDEV);
        EXPECT_TRUE(Sent().empty());
    }
}

TEST_F(AfFileHandleTest, ACreateThatFailsAtCloseIsReportedNotLost) {
    // Only PUT requests are refused, so the HEAD of the open passes and the failure first appears
    // when the file is to be created.
    ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Status, "PUT", "late.txt", -1, 403,
                                            "AuthorizationFailure")));
    auto handle = Handle("late.txt");
    ASSERT_TRUE(handle->Open(OpenMode::ReadWrite));
    handle->Close();
    // The close still ends with the handle closed; the failure is found in its last error, which a
    // caller has to read after Close().
    EXPECT_EQ(handle->GetLastError().http_status, 403);
    EXPECT_FALSE(handle->IsOpen());

    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    // Drops the lines the first handle's close may have logged, so that the line looked for below
    // comes from the second handle.
    log.Take();
    auto dropped = Handle("late.txt");
    ASSERT_TRUE(dropped->Open(OpenMode::ReadWrite));
    // The destructor is the last chance to create the file, and afterwards there is no handle left
    // to ask for an error: the log line is the only report.
    dropped.reset();
    bool reported = false;
    for (const std::string& line : log.Take())
        reported = reported || line.find("the file was not created") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_FALSE(server->Contents(share, "late.txt", nullptr));
}

}  // namespace af_file_handle_test
