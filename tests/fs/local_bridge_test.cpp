/*
 * Runs the local-disk bridge against real temporary folders. The tests change the disk through the
 * bridge's handles or by direct system calls and check what lookups, listings and reads through
 * the bridge then say. WriteThrough, ReadThrough and ListThrough wrap the usual sequences of
 * opening, transferring and closing. Further tests cover extended attributes, asynchronous reads,
 * answers about the volume and the folder watcher. Where volumes differ, as with letter case, a
 * test asks the bridge or LocalFS first and expects accordingly.
 */
#include "fs/posix/FSBridgeImpl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "errors/ErrorInfo.h"
#include "fs/ShareContext.h"
#include "fs/notifier/SyncFolderNotify.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/Handle.h"
#include "fs/util/osfile/AsyncHandle.h"
#include "fs/util/osfile/PosixHandle.h"
#include "fs/NotifiedPaths.h"
#include "fs/OrdinaryUser.h"
#include "support/TestFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// The root need not exist: several tests pass a made-up path because they only create handles or
// handle names.
FSBridge LocalBridge(const std::string& root) { return CreateFSBridge(StorageType::Posix, root, FSBridgeParams()); }

// Succeeds only if all bytes were written without an error and the flush worked. The handle is
// closed on the failing paths after a successful open too, so a failed write leaves no descriptor
// behind.
bool WriteThrough(const FSBridgeImplBase& b, const std::string& path, const std::string& data, OpenMode mode) {
    auto h = b.OpenHandle(path, FT_FILE);
    if (!h->Open(mode)) return false;
    IOResult r;
    const uint32_t n = h->WriteAt(data.data(), static_cast<uint32_t>(data.size()), 0, &r);
    const bool ok = n == data.size() && !r.HasError() && h->Flush();
    h->Close();
    return ok;
}

// Failures come back as marked texts instead of an empty string, so they cannot pass for an empty
// file and show up in the message of a failed comparison.
std::string ReadThrough(const FSBridgeImplBase& b, const std::string& path) {
    auto h = b.OpenHandle(path, FT_FILE);
    if (!h->Open(OpenMode::Read)) return "<open failed>";
    std::string out(static_cast<size_t>(h->GetSize()), '\0');
    IOResult r;
    const uint32_t n = h->ReadAt(out.data(), static_cast<uint32_t>(out.size()), 0, &r);
    h->Close();
    if (r.HasError()) return "<read failed>";
    // The buffer was sized before the read, so a short read must cut it or zero bytes would remain
    // at the end.
    out.resize(n);
    return out;
}

struct Listed {
    FileType type;
    uint64_t mtime;
    uint64_t size;
};

// Lists a folder into a map by name, which makes the result independent of the order on disk. The
// type comes from the entry itself, time and size from a lookup made for that entry.
std::map<std::string, Listed> ListThrough(const FSBridgeImplBase& b, const std::string& folder) {
    std::map<std::string, Listed> out;
    // The loop runs while the enumeration has something to show, and that includes an error: a
    // missing folder gives one round, which the check inside turns into a test failure.
    for (SyncDirectoryEnum e = b.OpenDirectoryEnum(folder); e; e.Next()) {
        EXPECT_FALSE(e.GetError().HasError());
        const SyncFileInfo info = b.GetFileInfoForEntry(folder, e.GetEntry());
        out[e.GetName()] = {e.GetEntryType(), info.GetModificationTime(), info.GetSize()};
    }
    return out;
}

// ---- Files end to end ----

TEST(LocalBridge, CreateWriteReadThroughHandles) {
    TempDir dir("br_local_");
    ASSERT_FALSE(dir.path().empty());
    const FSBridge b = LocalBridge(dir.path());
    ErrorInfo e;
    // Only the temporary folder exists so far, so this has to create the parent "docs" as well.
    ASSERT_TRUE(b->CreateFolder(dir / "docs/2024", &e));
    EXPECT_TRUE(b->IsDirectory(dir / "docs/2024"));

    const std::string file = dir / "docs/2024/report.txt";
    ASSERT_TRUE(WriteThrough(*b, file, "quarterly numbers", OpenMode::ReadWrite));
    EXPECT_EQ(ReadThrough(*b, file), "quarterly numbers");
    EXPECT_TRUE(b->IsFile(file));
    EXPECT_FALSE(b->IsDirectory(file));
    EXPECT_FALSE(b->IsNotFound(file));

    const SyncFileInfo info = b->GetFileInfo(file, 0);
    EXPECT_FALSE(info.GetError().HasError());
    EXPECT_EQ(info.GetFileType(), FT_FILE);
    EXPECT_EQ(info.GetSize(), 17u);
    EXPECT_TRUE(info.GetFileID().IsValid());

    // An empty file is created through a handle of kind 4.
    auto empty = b->OpenHandle(dir / "docs/empty", FT_EMPTY_FILE);
    EXPECT_FALSE(empty->IsOpen());
    EXPECT_EQ(empty->GetType(), FT_FILE);
    ASSERT_TRUE(empty->Create());
    empty->Close();
    // A lookup tells an empty file from one with contents, while a handle for either has the type
    // FT_FILE.
    EXPECT_EQ(b->GetFileInfo(dir / "docs/empty", 0).GetFileType(), FT_EMPTY_FILE);

    // Overwrite replaces the contents.
    ASSERT_TRUE(WriteThrough(*b, file, "v2", OpenMode::Overwrite));
    // The old text had 17 bytes, so getting exactly "v2" shows that its tail is gone too, not just
    // its first two bytes.
    EXPECT_EQ(ReadThrough(*b, file), "v2");
}

TEST(LocalBridge, LookupOfAnOpenHandleDescribesItsDescriptor) {
    TempDir dir("br_fdinfo_");
    const FSBridge b = LocalBridge(dir.path());
    ASSERT_TRUE(WriteFile(dir / "f", "12345"));
    auto h = b->OpenHandle(dir / "f", FT_FILE);
    ASSERT_TRUE(h->Open(OpenMode::Read));
    // The size is that of the open file behind the handle, which is why the same call fails once
    // the handle is closed.
    const SyncFileInfo info = b->GetFileInfoForHandle(h);
    EXPECT_FALSE(info.GetError().HasError());
    EXPECT_TRUE(info.IsFile());
    EXPECT_EQ(info.GetSize(), 5u);
    EXPECT_EQ(info.GetPath(), dir / "f");
    h->Close();
    // Closed: nothing to describe.
    EXPECT_EQ(b->GetFileInfoForHandle(h).GetError().system_error, EBADF);
}

TEST(LocalBridge, RenameMoveCopyAndDelete) {
    TempDir dir("br_move_");
    const FSBridge b = LocalBridge(dir.path());
    ErrorInfo e;
    ASSERT_TRUE(b->CreateFolder(dir / "in", &e));
    ASSERT_TRUE(b->CreateFolder(dir / "out", &e));
    ASSERT_TRUE(WriteThrough(*b, dir / "in/a.txt", "alpha", OpenMode::ReadWrite));
    ASSERT_TRUE(WriteThrough(*b, dir / "in/b.txt", "beta", OpenMode::ReadWrite));

    // Rename in place, then move across folders.
    ASSERT_TRUE(b->Rename(dir / "in/a.txt", dir / "in/a2.txt", &e));
    ASSERT_TRUE(b->Rename(dir / "in/a2.txt", dir / "out/a2.txt", &e));
    EXPECT_TRUE(b->IsNotFound(dir / "in/a2.txt"));
    EXPECT_EQ(ReadThrough(*b, dir / "out/a2.txt"), "alpha");

    // An existing target is never replaced.
    ErrorInfo clash;
    // A plain POSIX rename would silently replace the target, so the refusal has to come from the
    // bridge.
    EXPECT_FALSE(b->Rename(dir / "in/b.txt", dir / "out/a2.txt", &clash));
    EXPECT_EQ(clash.system_error, EEXIST);
    EXPECT_EQ(ReadThrough(*b, dir / "out/a2.txt"), "alpha");

    // Copy through a handle of the target.
    auto copy = b->OpenHandle(dir / "out/b-copy.txt", FT_FILE);
    // The handle stands for the target and is not opened first; the argument names the source.
    ASSERT_TRUE(copy->CopyFrom(dir / "in/b.txt", FT_FILE));
    EXPECT_EQ(ReadThrough(*b, dir / "out/b-copy.txt"), "beta");
    EXPECT_EQ(ReadThrough(*b, dir / "in/b.txt"), "beta");

    // Delete a file, then a whole folder.
    ASSERT_TRUE(b->OpenHandle(dir / "in/b.txt", FT_FILE)->Delete());
    EXPECT_TRUE(b->IsNotFound(dir / "in/b.txt"));
    ErrorInfo emptyErr;
    EXPECT_TRUE(b->IsFolderEmpty(dir / "in", &emptyErr));
    // The folder still holds a2.txt and b-copy.txt, so the delete has to take the contents along.
    ASSERT_TRUE(b->OpenHandle(dir / "out", FT_DIRECTORY)->Delete(true));
    EXPECT_TRUE(b->IsNotFound(dir / "out"));
    EXPECT_TRUE(b->IsNotFound(dir / "out/b-copy.txt"));
}

TEST(LocalBridge, CaseOnlyRenameNeverOverwritesAnotherFile) {
    TempDir dir("br_case_");
    const FSBridge b = LocalBridge(dir.path());
    ASSERT_TRUE(WriteFile(dir / "Report", "upper"));
    ErrorInfo e;
    // On such a volume the two spellings are two files, and the target counts as taken.
    if (b->IsCaseSensitive()) {
        ASSERT_TRUE(WriteFile(dir / "report", "lower"));
        EXPECT_FALSE(b->Rename(dir / "Report", dir / "report", &e));
        EXPECT_EQ(e.system_error, EEXIST);
        EXPECT_EQ(ReadFile(dir / "report"), "lower");
        EXPECT_EQ(ReadFile(dir / "Report"), "upper");
        // Frees the lower-case name so that the rename below can succeed here as well.
        ASSERT_EQ(::unlink((dir / "report").c_str()), 0);
    }
    // Where case is ignored, looking up the target finds the source itself; that must not be
    // mistaken for another file in the way.
    ASSERT_TRUE(b->Rename(dir / "Report", dir / "report", &e));
    // Reads the stored names, because on a volume that ignores case opening either spelling would
    // succeed and prove nothing.
    EXPECT_EQ(testsupport::ListDir(dir.path()), std::set<std::string>{"report"});
    EXPECT_EQ(ReadFile(dir / "report"), "upper");
}

// ---- Listings ----

TEST(LocalBridge, ListingReportsTypesAndTimes) {
    TempDir dir("br_list_");
    const FSBridge b = LocalBridge(dir.path());
    ErrorInfo e;
    ASSERT_TRUE(b->CreateFolder(dir / "sub", &e));
    ASSERT_TRUE(WriteThrough(*b, dir / "data.bin", std::string(1000, 'x'), OpenMode::ReadWrite));
    auto link = b->OpenHandle(dir / "link", FT_SYMLINK);
    // The target is relative and is stored as given, so it is later compared with "data.bin" and
    // not with a full path.
    ASSERT_TRUE(link->Create(CreateArg(std::string("data.bin"))));
    auto fileHandle = b->OpenHandle(dir / "data.bin", FT_FILE);
    // Times are set after the contents are written, since a write would move them again. The two
    // values differ, so mixed-up entries would be noticed.
    ASSERT_TRUE(fileHandle->SetModificationTime(1600000000));
    auto folderHandle = b->OpenHandle(dir / "sub", FT_DIRECTORY);
    ASSERT_TRUE(folderHandle->SetModificationTime(1500000000));

    const auto listed = ListThrough(*b, dir.path());
    // Three entries: the folder's own "." and ".." are not reported.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.at("data.bin").type, FT_FILE);
    EXPECT_EQ(listed.at("data.bin").mtime, 1600000000u);
    EXPECT_EQ(listed.at("data.bin").size, 1000u);
    EXPECT_EQ(listed.at("sub").type, FT_DIRECTORY);
    EXPECT_EQ(listed.at("sub").mtime, 1500000000u);
    EXPECT_EQ(listed.at("link").type, FT_SYMLINK);

    // The lookup describes the link itself unless asked to follow it.
    const SyncFileInfo l = b->GetFileInfo(dir / "link", 0);
    EXPECT_TRUE(l.IsSymlink());
    EXPECT_EQ(l.GetSymlinkTarget(), "data.bin");
    EXPECT_TRUE(b->GetFileInfo(dir / "link", LOOKUP_FOLLOW_SYMLINK).IsFile());
    // IsFile() judges the link itself, even though its target is a regular file.
    EXPECT_FALSE(b->IsFile(dir / "link"));
}

TEST(LocalBridge, ListingOfEmptyAndMissingFolders) {
    TempDir dir("br_list_empty_");
    const FSBridge b = LocalBridge(dir.path());
    // An empty folder gives an enumeration that is false from the start, whereas a missing one is
    // true and carries the error. Callers must therefore look at GetError() before using an entry.
    EXPECT_FALSE(b->OpenDirectoryEnum(dir.path()));
    EXPECT_FALSE(b->OpenDirectoryEnumWithFlags(dir.path(), LOOKUP_CHECK_STORED_NAME));
    const SyncDirectoryEnum missing = b->OpenDirectoryEnum(dir / "missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.GetError().system_error, ENOENT);
}

TEST(LocalBridge, NamesAreTheBytesGiven) {
    TempDir dir("br_bytes_");
    const FSBridge b = LocalBridge(dir.path());
    // Precomposed and decomposed forms of one name are two names here.
    const std::string composed = "caf\xC3\xA9";
    // Both look the same when printed but differ in length, 5 bytes against 6, so a lookup by
    // bytes cannot match one with the other.
    const std::string decomposed = "cafe\xCC\x81";
    ASSERT_TRUE(WriteThrough(*b, dir / composed, "1", OpenMode::ReadWrite));
    EXPECT_EQ(testsupport::ListDir(dir.path()), std::set<std::string>{composed});
    EXPECT_TRUE(b->IsNotFound(dir / decomposed));
    const auto listed = ListThrough(*b, dir.path());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.begin()->first, composed);
    EXPECT_EQ(b->NormalizePath(dir / composed, true), dir / composed);
}

// Another spelling of a name is the item whose name composes (NFC) to the
// same: the pure forms are looked up, and a name mixing both forms is found
// by the folder's names. The name asked for itself, the names to skip, other
// names and ASCII names are never another spelling.
TEST(LocalBridge, AnotherSpellingOfANameIsFoundInAnyForm) {
    // A hex escape takes in all hex digits that follow it, so the letter after one must not be
    // among a to f; the "t" here is not.
    const std::string composed = "\xC3\xA9t\xC3\xA9", decomposed = "e\xCC\x81te\xCC\x81",
                      mixed = "e\xCC\x81t\xC3\xA9", otherMixed = "\xC3\xA9te\xCC\x81";
    // The files named in onDisk are created, asked is looked up, and found is the name expected
    // back unless skip rules it out.
    struct Case {
        const char* what;
        std::vector<std::string> onDisk;
        std::string asked;
        std::vector<std::string> skip;
        std::string found;  // empty: none
    };
    // In the case of two mixes, mixed begins with the letter e (0x65) and otherMixed with 0xC3, so
    // mixed comes first in byte order although it is created second.
    const Case cases[] = {
        {"composed asked, decomposed there", {decomposed}, composed, {}, decomposed},
        {"decomposed asked, composed there", {composed}, decomposed, {}, composed},
        {"composed asked, a mix there", {mixed}, composed, {}, mixed},
        {"decomposed asked, a mix there", {otherMixed}, decomposed, {}, otherMixed},
        {"a mix asked, the other mix there", {otherMixed}, mixed, {}, otherMixed},
        {"a pure form before a mix", {mixed, decomposed}, composed, {}, decomposed},
        {"of two mixes the first in byte order", {otherMixed, mixed}, composed, {}, mixed},
        {"only the name itself there", {mixed}, mixed, {}, ""},
        {"a skipped spelling is no other", {decomposed}, composed, {decomposed}, ""},
        {"a skipped mix is no other", {mixed}, composed, {mixed}, ""},
        {"another name is no spelling", {"e\xCC\x81t\xC3\xA8", "ete"}, composed, {}, ""},
        {"an ASCII name has none", {"cafe"}, "cafe", {}, ""},
        {"an empty folder", {}, composed, {}, ""},
    };
    // Each case has a folder of its own, since a file left over from another case could be found
    // as a spelling.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("br_respelled_");
        const FSBridge b = LocalBridge(dir.path());
        for (const std::string& name : c.onDisk) ASSERT_TRUE(WriteFile(dir / name, name));
        // The last argument lists names that must not be returned, even if they compose to the
        // same name.
        const SyncFileInfo info = b->FindRespelled(dir / c.asked, 0, c.skip);
        if (c.found.empty()) {
            EXPECT_TRUE(info.IsNull()) << info.GetPath();
            continue;
        }
        ASSERT_FALSE(info.IsNull());
        EXPECT_EQ(info.GetPath(), dir / c.found);
        EXPECT_TRUE(info.IsFile());
    }
    // A folder mixing both forms, below another spelled otherwise.
    TempDir dir("br_respelled_path_");
    const FSBridge b = LocalBridge(dir.path());
    ASSERT_TRUE(std::filesystem::create_directories(dir / (decomposed + "/" + mixed)));
    // Only the last name is given in another form; the parent is spelled as it is on disk.
    const SyncFileInfo folder = b->FindRespelled(dir / (decomposed + "/" + composed), 0);
    ASSERT_FALSE(folder.IsNull());
    EXPECT_EQ(folder.GetPath(), dir / (decomposed + "/" + mixed));
    EXPECT_TRUE(folder.IsDirectory());
    // A folder that is not there has no names to find.
    EXPECT_TRUE(b->FindRespelled(dir / (composed + "/" + composed), 0).IsNull());
}

// ---- Streams ----

TEST(LocalBridge, StreamsAreExtendedAttributes) {
    TempDir dir("br_stream_");
    const FSBridge b = LocalBridge(dir.path());
    const std::string file = dir / "tagged.txt";
    ASSERT_TRUE(WriteThrough(*b, file, "body", OpenMode::ReadWrite));
    // Streams are kept as user attributes, which not all file systems offer. Trying one first
    // turns a missing feature into a skipped test instead of a failure.
    if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs: " << errno;
    // The probe must go, or it would be counted as a second stream below.
    ASSERT_EQ(::removexattr(file.c_str(), "user.probe"), 0);

    // A stream is addressed as if it were an item below its file: the file's path, a slash and the
    // stream's name.
    auto s = b->OpenHandle(file + "/colour", FT_STREAM);
    EXPECT_EQ(s->GetType(), FT_STREAM);
    ASSERT_TRUE(s->Open(OpenMode::Overwrite));
    const std::string value = "deep blue";
    EXPECT_EQ(s->Write(value.data(), static_cast<uint32_t>(value.size())), value.size());
    ASSERT_TRUE(s->Flush());
    s->Close();

    SyncFileInfo info = b->GetFileInfo(file, 0);
    // Loads the list of streams into the lookup; GetCachedStreams() is read only after that. Each
    // entry pairs a name with a size, here 9 bytes for "deep blue".
    ASSERT_TRUE(info.GetStreams());
    ASSERT_EQ(info.GetCachedStreams().size(), 1u);
    EXPECT_EQ(info.GetCachedStreams()[0].second, value.size());

    auto r = b->OpenHandle(file + "/colour", FT_STREAM);
    ASSERT_TRUE(r->Open(OpenMode::Read));
    std::string back(value.size(), '\0');
    EXPECT_TRUE(r->ReadBuffer(back.data(), static_cast<uint32_t>(back.size())));
    EXPECT_EQ(back, value);
    // A stream has no descriptor of its own to describe.
    EXPECT_EQ(b->GetFileInfoForHandle(r).GetError().system_error, EBADF);
    r->Close();
    // Writing the stream has left the file's own contents alone.
    EXPECT_EQ(ReadThrough(*b, file), "body");

    ASSERT_TRUE(b->OpenHandle(file + "/colour", FT_STREAM)->Delete());
    // A new lookup is needed, because the earlier one holds the list it loaded before the delete.
    SyncFileInfo after = b->GetFileInfo(file, 0);
    ASSERT_TRUE(after.GetStreams());
    EXPECT_TRUE(after.GetCachedStreams().empty());
}

// ---- Asynchronous handles ----

class Completions : public AsyncIO {
public:
    void BeginRequest(uint64_t) override {}
    // Counts under the lock that WaitFor() tests under, so a completion arriving just before the
    // wait is not missed.
    void EndRequest(uint64_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        cv_.notify_all();
    }
    // The count is a total since the object was made, not per call. The limit of 60 seconds turns
    // a lost completion into a failed test instead of a hang.
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return finished_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int finished_ = 0;
};

TEST(LocalBridge, AsyncHandleReadsThroughItsOwner) {
    TempDir dir("br_async_");
    const FSBridge b = LocalBridge(dir.path());
    ASSERT_TRUE(WriteFile(dir / "f", "asynchronous"));
    // Declared before the handle, which is given its address, so the handle is destroyed first.
    Completions owner;
    auto h = b->OpenAsyncHandle(dir / "f", &owner);
    EXPECT_TRUE(h->IsAsync());
    ASSERT_TRUE(h->Open(OpenMode::Read));
    std::string buf(12, '\0');
    IOResult r;
    // Returns 0 because the read is only started here. The buffer and the result must stay alive
    // and untouched until the owner hears of the end; the byte count then stands in r.
    EXPECT_EQ(h->ReadAt(buf.data(), 12, 0, &r), 0u);
    ASSERT_TRUE(owner.WaitFor(1));
    EXPECT_FALSE(r.HasError());
    EXPECT_EQ(r.count, 12u);
    EXPECT_EQ(buf, "asynchronous");
    h->Close();
}

// ---- Handle kinds ----

TEST(LocalBridge, HandleKindsFollowTheFileType) {
    const FSBridge b = LocalBridge("/nonexistent-root");
    struct Case {
        FileType asked;
        FileType got;
    };
    for (const Case& c : {Case{FT_FILE, FT_FILE}, Case{FT_EMPTY_FILE, FT_FILE}, Case{FT_DIRECTORY, FT_DIRECTORY},
                          Case{FT_SYMLINK, FT_SYMLINK}, Case{FT_STREAM, FT_STREAM}}) {
        SCOPED_TRACE(static_cast<int>(c.asked));
        // The path does not exist, so making a handle cannot depend on the disk: the kind follows
        // from the type asked for, and the file is touched only on opening.
        auto h = b->OpenHandle("/nonexistent-root/x/y", c.asked);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->GetType(), c.got);
        EXPECT_FALSE(h->IsOpen());
        EXPECT_FALSE(h->IsAsync());
    }
    EXPECT_NE(dynamic_cast<SymlinkHandle*>(b->OpenHandle("/x", FT_SYMLINK).get()), nullptr);
    // The path is put together again from its parts, with the separator the vector was given.
    auto viaPath = OpenHandleForPathVector(*b, PathVectorT<std::string>("/a/b/c", '/'), FT_FILE);
    EXPECT_EQ(viaPath->GetPath(), "/a/b/c");
}

TEST(LocalBridge, HandleForALookupTakesItsPathAndKind) {
    TempDir dir("br_forinfo_");
    const FSBridge b = LocalBridge(dir.path());
    ASSERT_TRUE(WriteFile(dir / "f", "x"));
    auto h = OpenHandleForFileInfo(*b, b->GetFileInfo(dir / "f", 0));
    EXPECT_EQ(h->GetPath(), dir / "f");
    EXPECT_EQ(h->GetType(), FT_FILE);
    // The kind is taken from the lookup, so a caller need not know whether the path is a file or a
    // folder.
    auto d = OpenHandleForFileInfo(*b, b->GetFileInfo(dir.path(), 0));
    EXPECT_EQ(d->GetType(), FT_DIRECTORY);
}

TEST(LocalBridgeDeathTest, HandleOfNoKindIsAProgrammingError) {
    // This style starts the test program anew for the dying statement instead of continuing in a
    // fork, which suits a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FSBridge b = LocalBridge("/x");
    EXPECT_DEATH(b->OpenHandle("/x/y", FT_NONE), "");
    EXPECT_DEATH(b->OpenHandle("/x/y", static_cast<FileType>(6)), "");
}

// ---- Lookups ----

TEST(LocalBridge, LookupOfAMissingPath) {
    TempDir dir("br_missing_");
    const FSBridge b = LocalBridge(dir.path());
    const SyncFileInfo info = b->GetFileInfo(dir / "nope", 0);
    EXPECT_TRUE(info.IsNotFound());
    EXPECT_FALSE(info.Exists());
    EXPECT_EQ(info.GetFileType(), FT_NONE);
    EXPECT_TRUE(b->IsNotFound(dir / "nope"));
    // A missing parent folder also counts as not found, not as some other error.
    EXPECT_TRUE(b->IsNotFound(dir / "nope/deeper"));
    EXPECT_FALSE(b->IsFile(dir / "nope"));
    EXPECT_FALSE(b->IsDirectory(dir / "nope"));
}

TEST(LocalBridge, StoredNameCheckThroughTheBridge) {
    TempDir dir("br_stored_");
    const FSBridge b = LocalBridge(dir.path());
    ASSERT_TRUE(WriteFile(dir / "File.txt", "x"));
    // The check compares the name given with the one stored on disk, so the exact spelling must
    // pass.
    EXPECT_FALSE(b->GetFileInfo(dir / "File.txt", LOOKUP_CHECK_STORED_NAME).GetError().HasError());
    if (b->IsCaseSensitive()) {
        EXPECT_TRUE(b->GetFileInfo(dir / "file.txt", LOOKUP_CHECK_STORED_NAME).IsNotFound());
    }
}

TEST(LocalBridge, PathByFileIdIsNotOffered) {
    TempDir dir("br_fileid_");
    const FSBridge b = LocalBridge(dir.path());
    ASSERT_TRUE(WriteFile(dir / "f", "x"));
    EXPECT_FALSE(b->SupportsPathByFileID());
    // The ID comes from a lookup of a file that exists, so the empty answer means that the service
    // is not offered, not that the file is gone.
    EXPECT_EQ(b->GetPathByFileID(b->GetFileInfo(dir / "f", 0).GetFileID()), "");
}

TEST(LocalBridge, PathContextRefreshReplacesTheLookup) {
    TempDir dir("br_ctx_");
    const FSBridge b = LocalBridge(dir.path());
    FolderPathContext ctx(nullptr, PathVectorT<std::string>("f", '/'), dir / "f", nullptr, nullptr);
    ctx.Refresh(*b, 0);
    ASSERT_TRUE(ctx.lookup);
    EXPECT_TRUE(ctx.lookup->IsNotFound());
    // Besides keeping the old result readable, this reference keeps its memory in use, so the new
    // lookup cannot land at the same address and spoil the pointer comparison.
    const std::shared_ptr<SyncFileInfo> before = ctx.lookup;
    ASSERT_TRUE(WriteFile(dir / "f", "abc"));
    ctx.Refresh(*b, 0);
    EXPECT_NE(ctx.lookup, before);
    EXPECT_TRUE(before->IsNotFound());  // holders of the old lookup keep it
    EXPECT_TRUE(ctx.lookup->IsFile());
    EXPECT_EQ(ctx.lookup->GetSize(), 3u);
}

// ---- Volume answers ----

TEST(LocalBridge, CaseSensitivityIsProbedOnTheRootsVolume) {
    TempDir dir("br_probe_");
    const std::string root = dir / "root";
    const FSBridge b = LocalBridge(root);
    // No root yet: the safe answer, and not kept.
    EXPECT_FALSE(b->IsCaseSensitive());
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    // Asks LocalFS directly, since the right answer depends on the volume the test runs on.
    const bool expected = LocalFS::IsCaseSensitiveFolder(root.c_str());
    EXPECT_EQ(b->IsCaseSensitive(), expected);
    // The probe leaves nothing behind, and its answer is kept for the root.
    EXPECT_TRUE(testsupport::ListDir(root).empty());
    // Without a root a new probe would say false, as it did before the mkdir. On a case-sensitive
    // volume, getting the expected answer again shows that it was kept.
    ASSERT_EQ(::rmdir(root.c_str()), 0);
    EXPECT_EQ(b->IsCaseSensitive(), expected);
    // A bridge made for the answers of a kind has no root to probe.
    EXPECT_FALSE(CreateFSBridgeForType(StorageType::Posix)->IsCaseSensitive());
}

TEST(LocalBridge, CaseSensitivityOfARootReachedThroughALink) {
    TempDir dir("br_probe_link_");
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    const bool expected = LocalFS::IsCaseSensitiveFolder((dir / "real").c_str());
    EXPECT_EQ(LocalBridge(dir / "alias")->IsCaseSensitive(), expected);
    // The probe goes through the link and works in the real folder, so that is where leftovers
    // would be.
    EXPECT_TRUE(testsupport::ListDir(dir / "real").empty());
}

TEST(LocalBridge, UnwritableRootIsAskedAgainLater) {
    TempDir dir("br_probe_ro_");
    // Permissions do not bind the superuser: the probe runs as an ordinary user.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string root = dir / "root";
    // The ASSERT lines in here leave only the lambda, not the whole test, so nothing that relies
    // on them may follow it.
    testsupport::AsOrdinaryUser([&] {
        // Without write permission the probe cannot do its work in the root, and the answer is
        // false for want of a better one.
        ASSERT_EQ(::mkdir(root.c_str(), 0555), 0);
        const FSBridge b = LocalBridge(root);
        EXPECT_FALSE(b->IsCaseSensitive());
        // The same bridge is asked again after this, so the earlier false must not have been kept.
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        EXPECT_EQ(b->IsCaseSensitive(), LocalFS::IsCaseSensitiveFolder(root.c_str()));
    });
}

TEST(LocalBridge, CaseSensitivityProbedFromManyThreadsAgrees) {
    TempDir dir("br_probe_mt_");
    const FSBridge b = LocalBridge(dir.path());
    const bool expected = LocalFS::IsCaseSensitiveFolder(dir.path().c_str());
    std::vector<std::thread> threads;
    // Holds int and not bool: a vector of bool packs its elements into shared bytes, and threads
    // writing neighbouring ones would race. The -1 marks an answer that was never given.
    std::vector<int> answers(8, -1);
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = b->IsCaseSensitive() ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (int a : answers) EXPECT_EQ(a, expected ? 1 : 0);
    // However many threads probed at the same time, none may leave a file behind.
    EXPECT_TRUE(testsupport::ListDir(dir.path()).empty());
}

TEST(LocalBridge, FileSystemTypeOfTheVolume) {
    TempDir dir("br_fstype_");
    const FSBridge b = LocalBridge(dir.path());
    std::string expected;
    ASSERT_TRUE(LocalFS::GetFileSystemType(dir.path().c_str(), &expected));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(b->GetFileSystemType(dir.path()), expected);
    // A path that cannot be examined gives a fixed text, so callers get a printable name in this
    // case too.
    EXPECT_EQ(b->GetFileSystemType(dir / "missing"), "UNKNOWN");
}

TEST(LocalBridge, NormalizePath) {
    TempDir dir("br_norm_");
    const FSBridge b = LocalBridge(dir.path());
    ErrorInfo e;
    ASSERT_TRUE(b->CreateFolder(dir / "real/inner", &e));
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    // Keep-as-is: doubled and trailing separators go, links stay.
    EXPECT_EQ(b->NormalizePath(dir.path() + "//alias//inner/", true), dir / "alias/inner");
    // The root is nothing but a separator, so the rule that drops trailing ones must spare it.
    EXPECT_EQ(b->NormalizePath("/", true), "/");
    EXPECT_EQ(b->NormalizePath("", true), "");
    // Otherwise links and dot components are resolved.
    EXPECT_EQ(b->NormalizePath(dir.path() + "//alias/./inner/../inner/", false), dir / "real/inner");
}

TEST(LocalBridge, TruncateNameKeepsTheExtension) {
    const FSBridge b = LocalBridge("/x");
    const std::string name = std::string(300, 'n') + ".txt";
    // The name has 304 bytes; to fit 255 with its four-byte extension, 251 of the leading letters
    // remain.
    const std::string cut = b->TruncateName(name, 255);
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.substr(cut.size() - 4), ".txt");
    EXPECT_EQ(b->TruncateName("short.txt", 255), "short.txt");
}

TEST(LocalBridge, NoMetadataOnLocalDisks) {
    const FSBridge b = LocalBridge("/x");
    EXPECT_FALSE(b->CreateFSMeta().HasImpl());
    EXPECT_FALSE(b->CreateFSMetaFromAttributes(FSMetaImplBase::Attributes(), ShareContext()).HasImpl());
}

// ---- Watcher ----

TEST(LocalBridge, WatcherFromTheBridgeReportsAChange) {
    TempDir dir("br_watch_");
    const FSBridge b = LocalBridge(dir.path());
    // Declared before the watcher, which reports to it by pointer, so it is still there when the
    // watcher goes away.
    NotifiedPaths recorder;
    std::unique_ptr<SyncFolderNotify> watcher = b->CreateFolderNotify(&recorder, true);
    ASSERT_TRUE(watcher);
    watcher->AddPath(dir.path(), true);
    // AddPath() is followed by Update() here, and the loop below calls Update() again after each
    // write.
    watcher->Update();
    const std::string file = dir / "new.txt";
    int round = 0;
    // The watch may not be in place at the first write: write again each
    // round until the change is reported.
    const bool seen = WaitUntil([&] {
        // The condition is polled many times, but it writes only on the calls numbered 0, 100, 200
        // and so on, which leaves time for a report to arrive in between.
        if (round++ % 100 == 0) {
            WriteThrough(*b, file, "round " + std::to_string(round), OpenMode::Overwrite);
            watcher->Update();
        }
        return recorder.Has(file);
    });
    EXPECT_TRUE(seen);
    // Ends the watch before the recorder and the folder it refers to are torn down.
    watcher.reset();
}

TEST(LocalBridge, NoWatcherWithoutNotifications) {
    const FSBridge b = CreateFSBridge(StorageType::PosixNoNotify, "/x", FSBridgeParams());
    NotifiedPaths recorder;
    // The result is null for this storage type, so callers must test it before adding paths.
    EXPECT_EQ(b->CreateFolderNotify(&recorder, true), nullptr);
    EXPECT_EQ(b->GetType(), StorageType::PosixNoNotify);
    // Otherwise it is the local bridge.
    EXPECT_EQ(b->OpenHandle("/x/y", FT_FILE)->GetType(), FT_FILE);
}

}  // namespace
