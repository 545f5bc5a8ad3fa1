// What is at a path of an Azure file share, looked up on the Azure Files
// double: files, folders and the share's root, the requests each lookup
// costs, the exact-name check of a share that matches names ignoring case,
// and the lookups it refuses.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cloud/AfServerTest.h"
#include "cloud/af/AfDirectoryEnumImpl.h"
#include "cloud/af/AfFileInfoImpl.h"

namespace af_file_info_test {

using testsupport::AfServerTest;
using testsupport::AzureFilesServer;

// Looks up one path at a time with AfFileInfoImpl and compares what it says with the requests it
// cost. The requests are sent while the object is constructed, so LookUp() marks the log first and
// Methods() afterwards names the requests of that lookup, in order. The next LookUp() starts the
// count anew, so Methods() has to be checked before it. The finished object holds kind, error and
// names, and the getters used here only read them.
class AfFileInfoTest : public AfServerTest {
protected:
    AfFileInfoImpl LookUp(const std::string& path, uint32_t flags = 0) {
        Mark();
        return AfFileInfoImpl(PathOf(path), flags, Transport());
    }
    // The methods of the requests sent since Mark(), listings as "LIST".
    std::vector<std::string> Methods() const {
        std::vector<std::string> out;
        for (const std::string& request : SentRequests())
            out.push_back(request.find("comp=list") != std::string::npos ? "LIST" : request.substr(0, request.find(' ')));
        return out;
    }
};

TEST_F(AfFileInfoTest, AFileCarriesItsPropertiesFromOneRequest) {
    ASSERT_TRUE(server->MakeFolders(share, "docs"));
    ASSERT_TRUE(server->PutFile(share, "docs/a b.txt", "0123456789"));
    const AfFileInfoImpl info = LookUp("docs/a b.txt");
    EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD"}));
    ASSERT_TRUE(info.IsFile()) << info.GetError().ToString();
    EXPECT_FALSE(info.IsDirectory());
    EXPECT_EQ(info.GetSize(), 10u);
    // An id above 2^63 does not fit a signed 64-bit number, so this fails if the id is clamped to
    // the signed range on its way.
    EXPECT_GT(info.GetFileID().low, 1ull << 63);
    EXPECT_EQ(info.GetFileID().high, 0u);
    // The cast matters: an unknown time of -1 would be a huge unsigned number and pass as greater
    // than 0.
    EXPECT_GT(static_cast<int64_t>(info.GetModificationTime()), 0);
    EXPECT_EQ(info.GetAccessTime(), info.GetModificationTime());
    EXPECT_GT(static_cast<int64_t>(info.GetCreationTime()), 0);
    EXPECT_FALSE(info.GetETag().empty());
    EXPECT_NE(info.GetETag().front(), '"');
    EXPECT_EQ(info.GetDeviceID(), static_cast<uint64_t>(-1));
    EXPECT_EQ(info.GetUID(), 0u);
    EXPECT_TRUE(info.GetOwnerName().empty());
    EXPECT_EQ(info.GetName(), PathOf("docs/a b.txt"));
}

TEST_F(AfFileInfoTest, LookupsCostTheRequestsTheirFlagsSay) {
    ASSERT_TRUE(server->MakeFolders(share, "docs/inner"));
    struct Case {
        const char* path;
        uint32_t flags;
        std::vector<std::string> requests;
        bool folder;
    };
    // The root costs the same single listing with or without the name check, and following
    // symlinks adds no request.
    const Case cases[] = {
        // A folder: the file attempt answers 404, then the folder's.
        {"docs/inner", 0, {"HEAD", "HEAD"}, true},
        // With the exact-name check the listing tells the kind: one lookup.
        {"docs/inner", LOOKUP_CHECK_STORED_NAME, {"LIST", "HEAD"}, true},
        {"docs", LOOKUP_CHECK_STORED_NAME | LOOKUP_FOLLOW_SYMLINK, {"LIST", "HEAD"}, true},
        // The share's root: one listing of one entry.
        {"", 0, {"LIST"}, true},
        {"", LOOKUP_CHECK_STORED_NAME, {"LIST"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
        const AfFileInfoImpl info = LookUp(c.path, c.flags);
        EXPECT_EQ(Methods(), c.requests);
        EXPECT_EQ(info.IsDirectory(), c.folder) << info.GetError().ToString();
        // A folder's entity tag stays empty, also when the reply has one.
        EXPECT_TRUE(info.GetETag().empty());
    }
    // The root is known only from a listing of what is in it, which gives no properties of the
    // root itself: times and size stay 0, and 0 here does not mean a date.
    const AfFileInfoImpl root = LookUp("");
    EXPECT_EQ(root.GetModificationTime(), 0u);
    EXPECT_EQ(root.GetCreationTime(), 0u);
    EXPECT_EQ(root.GetSize(), 0u);
}

TEST_F(AfFileInfoTest, NothingThereIsNotFound) {
    ASSERT_TRUE(server->MakeFolders(share, "docs"));
    const AfFileInfoImpl missing = LookUp("docs/none");
    // Absence takes two answers, one for a file and one for a folder of that name; a 404 to the
    // first alone proves nothing.
    EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD", "HEAD"}));
    EXPECT_TRUE(missing.IsNotFound());
    EXPECT_FALSE(missing.Exists());
    EXPECT_EQ(missing.GetError().http_status, 404);
    EXPECT_FALSE(missing.IsFile() || missing.IsDirectory());

    const AfFileInfoImpl below = LookUp("none/deeper", LOOKUP_CHECK_STORED_NAME);
    // The listing of the missing parent already fails with 404, which settles the matter without a
    // HEAD.
    EXPECT_EQ(Methods(), (std::vector<std::string>{"LIST"}));
    EXPECT_TRUE(below.IsNotFound());

    // Another failure is no proof of absence.
    ASSERT_TRUE(server->AddFault(testsupport::CloudFault(testsupport::CloudFault::Kind::Status, "HEAD", "docs", -1,
                                                         403, "AuthorizationFailure")));
    const AfFileInfoImpl refused = LookUp("docs");
    EXPECT_EQ(refused.GetError().http_status, 403);
    // Exists() is true as long as absence is not proven, so after a 403 it holds while neither
    // IsFile() nor IsDirectory() does. Code that needs a usable entry has to ask for the kind or
    // the error.
    EXPECT_TRUE(refused.Exists());
    EXPECT_FALSE(refused.IsDirectory());
}

TEST_F(AfFileInfoTest, TheExactNameCheckTakesOnlyTheNameItselfInAnotherCase) {
    ASSERT_TRUE(server->MakeFolders(share, "docs"));
    ASSERT_TRUE(server->PutFile(share, "docs/Report", "r"));
    ASSERT_TRUE(server->PutFile(share, "docs/summary.old", "s"));

    // The share matches ignoring case: without the check the file is found.
    EXPECT_TRUE(LookUp("docs/report").IsFile());

    const AfFileInfoImpl lower = LookUp("docs/report", LOOKUP_CHECK_STORED_NAME);
    EXPECT_EQ(Methods(), (std::vector<std::string>{"LIST"}));
    EXPECT_TRUE(lower.IsNotFound());
    // GetName() gives the spelling the share has stored and GetPath() the one asked for. A caller
    // can tell from the pair that "Report" is there in another case, even though the lookup itself
    // says not found.
    EXPECT_EQ(lower.GetName(), PathOf("docs/Report"));
    EXPECT_EQ(lower.GetPath(), PathOf("docs/report"));

    const AfFileInfoImpl exact = LookUp("docs/Report", LOOKUP_CHECK_STORED_NAME);
    EXPECT_TRUE(exact.IsFile()) << exact.GetError().ToString();
    EXPECT_EQ(exact.GetName(), PathOf("docs/Report"));

    // A longer name with the same beginning never stands for the name.
    const AfFileInfoImpl shorter = LookUp("docs/summary", LOOKUP_CHECK_STORED_NAME);
    EXPECT_EQ(Methods(), (std::vector<std::string>{"LIST"}));
    EXPECT_TRUE(shorter.IsNotFound());
    // With no entry equal to the name in any case, the name stays as it was asked for;
    // "summary.old" must not slip in as the stored spelling.
    EXPECT_EQ(shorter.GetName(), PathOf("docs/summary"));
}

TEST_F(AfFileInfoTest, FetchingTheStoredNameIsRefusedWithoutARequest) {
    ASSERT_TRUE(server->PutFile(share, "a", "x"));
    // The file is there, so the failure comes from the flag alone: ENOSYS, decided before any
    // request.
    const AfFileInfoImpl info = LookUp("a", LOOKUP_FETCH_STORED_NAME);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(info.GetError().system_error, ENOSYS);
    EXPECT_FALSE(info.IsFile());
}

TEST_F(AfFileInfoTest, TheRootOfAMissingShareGivesTheListingsError) {
    AfCredentials other = Credentials();
    other.container = "no-such-share";
    // Credentials are kept for an account and share together. Without an entry for this share the
    // lookup would be answered locally with 401, and the share's own 404 would never be seen.
    CloudStorage::Instance().Store<AfCredentials>().Set(other, true);
    Mark();
    const AfFileInfoImpl root(std::string("cloud://af/") + AzureFilesServer::kAccount + "/no-such-share", 0,
                              Transport());
    EXPECT_EQ(root.GetError().http_status, 404);
    EXPECT_FALSE(root.IsDirectory());
}

TEST_F(AfFileInfoTest, AListingEntryBecomesFileInformationWithoutARequest) {
    AfDirectoryEntry entry;
    entry.type = FT_FILE;
    entry.size = 42;
    entry.lastWriteTime = 1700000000;
    entry.creationTime = 1600000000;
    entry.etag = "0x8D1";
    entry.name = "b.txt";
    entry.fileId = 77;
    Mark();
    // The path is the folder, passed with its closing slash, followed by the entry's name. The
    // folder "docs" was not made on the share, and the constructor does not notice, because it
    // takes everything from the entry.
    const AfFileInfoImpl info(PathOf("docs") + "/", entry);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(info.IsFile());
    EXPECT_EQ(info.GetPath(), PathOf("docs/b.txt"));
    // The entry's name counts as the stored spelling already, so name and path are the same here.
    EXPECT_EQ(info.GetName(), info.GetPath());
    EXPECT_EQ(info.GetSize(), 42u);
    EXPECT_EQ(info.GetModificationTime(), 1700000000u);
    EXPECT_EQ(info.GetCreationTime(), 1600000000u);
    EXPECT_EQ(info.GetETag(), "0x8D1");
    EXPECT_EQ(info.GetFileID(), (FileID{0, 77}));
}

}  // namespace af_file_info_test
