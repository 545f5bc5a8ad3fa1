/*
 * Tests how a storage root is probed for its abilities and how the results are kept between runs.
 * A controller is loaded with a bridge, a root, stored state and peer bytes; TakeProbes then
 * measures what the state leaves unset, and the results are read through getters or the saved
 * text. Local roots are temporary folders checked against direct system calls, while fake bridges
 * stand in for a stalled asynchronous write and for cloud roots. Cloud results also depend on one
 * shared endpoint lookup, which has to be installed before the probes are taken and removed
 * afterwards.
 */
#include <aio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/CloudEndpointLookup.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/util/Handle.h"
#include "fs/util/osfile/PosixHandle.h"
#include "fs/LineCapture.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"

namespace fs_probes_test {

using testsupport::TempDir;

// The last two bytes matter: written as upper-case hex they end the probe file's name,
// .fsprobeABCD.
const ByteVector kPeer(std::string("\x01\x02\x03\x04\xAB\xCD", 6));

// Rooted at "/", so the tests can hand over absolute paths.
FSBridge LocalBridge() { return CreateFSBridge(StorageType::Posix, "/", FSBridgeParams()); }

std::string SaveText(const FSProbesController& probes) {
    BencodeWriter w;
    // Save writes only the fs_probes key and its dictionary, so the enclosing dictionary has to be
    // opened and closed here to make the text decodable.
    w.WriteRaw("d");
    probes.Save(w);
    w.WriteRaw("e");
    const ByteVector b = w.TakeBytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

BencodedDict Parse(const std::string& text) {
    BencEntity e;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The cast below relies on the text being a dictionary at its top level,
    // which holds for what SaveText builds.
    EXPECT_TRUE(Bencoding::DecodeAll(text.data(), text.size(), e));
    return static_cast<BencodedDict&>(e);
}

TEST(FSProbes, MissingRootOnlySkips) {
    TempDir dir("probes_");
    FSProbesController probes;
    probes.Load(nullptr, LocalBridge(), dir / "missing", '/', BencodedDict(), "f", kPeer);
    probes.TakeProbes();
    // The run counts as done although nothing was measured. The saved text holds only the probe
    // file's name, so every ability stays unset, and the missing root is not created.
    EXPECT_TRUE(probes.ProbesRun());
    EXPECT_EQ(SaveText(probes), "d9:fs_probesd16:probes_file_name12:.fsprobeABCDee");
    EXPECT_FALSE(testsupport::Exists(dir / "missing"));
}

TEST(FSProbes, NeverLoadedTakesNothing) {
    FSProbesController probes;
    EXPECT_FALSE(probes.IsLoaded());
    probes.TakeProbes();
    // Unlike a missing root, a controller that was never loaded does not even count as having run.
    EXPECT_FALSE(probes.ProbesRun()) << "nothing to probe with";
    EXPECT_FALSE(probes.AsyncIOResult().set);
}

// The folder may move its root on its own thread while a worker takes the
// probes of the old one: the probes finish in the root they started in, and
// the root the folder set last stays.
TEST(FSProbes, ARootMovedWhileProbesRunIsKept) {
    TempDir dir("probes_");
    // The root is a file on purpose: the probes then switch to its parent folder, and it is this
    // change of root that must not overwrite one set meanwhile by the other thread.
    const std::string file = dir / "root-file";
    ASSERT_TRUE(testsupport::WriteFile(file, "x"));
    FSProbesController probes;
    probes.Load(nullptr, LocalBridge(), file, '/', BencodedDict(), "f", kPeer);
    std::thread worker([&] { probes.TakeProbes(); });
    // None of these folders exists. Whether the worker starts before, between or after the calls,
    // the last path has to win, so the test does not depend on timing.
    for (int i = 0; i < 200; ++i) probes.SetRootPath(dir / ("moved" + std::to_string(i)), '/');
    // Joined before the checks, since until then the worker could still change the root or have
    // its probe file on disk.
    worker.join();
    const std::string last = dir / "moved199";
    EXPECT_EQ(probes.GetRootPath(), last);
    EXPECT_FALSE(testsupport::Exists(dir / ".fsprobeABCD"));
}

TEST(FSProbes, LocalFolderAgreesWithDirectCalls) {
    TempDir dir("probes_");
    const std::string file = dir / "root-file";
    ASSERT_TRUE(testsupport::WriteFile(file, "x"));
    ASSERT_TRUE(testsupport::WriteFile(dir / ".ABCD", "user data"));  // a user's name, not ours
    FSProbesController probes;
    probes.Load(nullptr, LocalBridge(), file, '/', BencodedDict(), "f", kPeer);
    probes.TakeProbes();
    EXPECT_EQ(probes.GetRootPath(), dir.path());  // a file root probes its parent
    EXPECT_EQ(testsupport::ReadFile(dir / ".ABCD"), "user data");
    EXPECT_FALSE(testsupport::Exists(dir / ".fsprobeABCD"));

    // The same abilities measured directly in the same folder.
    const std::string direct = dir / "direct";
    ASSERT_TRUE(testsupport::WriteFile(direct, ""));
    // Support depends on the file system under the temporary folder, so the expected value is
    // measured instead of fixed. Streams count as supported where a user extended attribute can be
    // set.
    const bool xattr = ::lsetxattr(direct.c_str(), "user.probe", "testdata", 8, 0) == 0;
    EXPECT_EQ(probes.AreStreamsSupported(), xattr);

    // A file system without direct I/O can refuse already at the open, which then counts as
    // unsupported rather than as a failed test.
    const int fd = ::open((dir / "odirect").c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
    bool unbuffered = fd >= 0;
    if (fd >= 0) {
        // Direct I/O needs an aligned buffer, length and offset; 4096 is used for the first two
        // and the offset is 0.
        void* buf = std::aligned_alloc(4096, 4096);
        std::memset(buf, 7, 4096);
        // Both transfers have to move the whole block; a short count means unsupported.
        unbuffered = ::pwrite(fd, buf, 4096, 0) == 4096 && ::pread(fd, buf, 4096, 0) == 4096;
        std::free(buf);
        ::close(fd);
    }
    EXPECT_EQ(probes.IsUnbufferedIOSupported(), unbuffered);

    const int afd = ::open((dir / "aio").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(afd, 0);
    // 31 characters and the terminating zero fill the array, so sizeof gives 32 bytes to write.
    char data[32] = "0123456789abcdef0123456789abcde";
    struct aiocb cb;
    // Cleared first, so that fields not set below, such as the file offset, are zero.
    std::memset(&cb, 0, sizeof cb);
    cb.aio_fildes = afd;
    cb.aio_buf = data;
    cb.aio_nbytes = sizeof data;
    bool aio = ::aio_write(&cb) == 0;
    if (aio) {
        // aio_suspend can return early, for instance on a signal, so the loop asks aio_error again
        // each time. Control block and buffer have to stay alive until the write has finished.
        const struct aiocb* list[] = {&cb};
        while (::aio_error(&cb) == EINPROGRESS) ::aio_suspend(list, 1, nullptr);
        // aio_return may be called only once for a request, and only after it has completed. A
        // short write counts as unsupported.
        aio = ::aio_return(&cb) == static_cast<ssize_t>(sizeof data);
    }
    ::close(afd);
    EXPECT_EQ(probes.IsAsyncIOSupported(), aio);

    EXPECT_FALSE(probes.IsCTimeSupported());  // Linux cannot set a creation time
    EXPECT_FALSE(probes.IsGetFinalPathByHandleSupported());
    EXPECT_FALSE(probes.IsExtDirInfoSupported());
    EXPECT_TRUE(probes.IsOpenCreateNewSupported());
    EXPECT_FALSE(probes.AreETagsSupported());
    EXPECT_TRUE(probes.AreFakeFoldersSupported());
    EXPECT_EQ(probes.GetMTimeResolution(), 0u);
    EXPECT_FALSE(probes.GetFileSystemType().empty());
    EXPECT_TRUE(probes.IsFolderNotifySupported());

    // Saved, loaded, saved again: the same bytes, in the writer's order.
    const std::string saved = SaveText(probes);
    // The order is the writer's own and not alphabetical: mtime_resolution comes before ctime, and
    // unbuffered_io before fake_folders.
    EXPECT_LT(saved.find("probes_file_name"), saved.find("open_create_new_api"));
    EXPECT_LT(saved.find("mtime_resolution"), saved.find("ctime"));
    EXPECT_LT(saved.find("file_system_type"), saved.find("folder_notify"));
    EXPECT_LT(saved.find("unbuffered_io"), saved.find("fake_folders"));
    FSProbesController again;
    // The peer bytes are empty this time, so the probe file's name can come only from the saved
    // state. If it were not read back, the second text would differ.
    again.Load(nullptr, LocalBridge(), dir.path(), '/', Parse(saved), "f", ByteVector());
    EXPECT_EQ(SaveText(again), saved);

    // All set: nothing is measured, a leftover probe file is deleted.
    ASSERT_TRUE(testsupport::WriteFile(dir / ".fsprobeABCD", "left"));
    again.TakeProbes();
    EXPECT_EQ(SaveText(again), saved);
    EXPECT_FALSE(testsupport::Exists(dir / ".fsprobeABCD"));
}

TEST(FSProbes, StoredProbeNameOnlyInItsOwnForm) {
    // A stored name is taken only as .fsprobe followed by exactly four upper-case hex digits;
    // otherwise the name is built from the peer bytes. This matters because the probes delete the
    // file of that name, and a stored path with ".." would lead them out of the root.
    const struct {
        const char* stored;
        const char* used;
    } rows[] = {
        {".fsprobe12EF", ".fsprobe12EF"}, {".fsprobe12ef", ".fsprobeABCD"}, {".ABCD", ".fsprobeABCD"},
        {"../../etc/x", ".fsprobeABCD"},  {"", ".fsprobeABCD"},             {".fsprobe12EF0", ".fsprobeABCD"},
    };
    for (const auto& r : rows) {
        BencodedDict state;
        state.InsertDict("fs_probes").InsertCString("probes_file_name", r.stored);
        FSProbesController probes;
        probes.Load(nullptr, LocalBridge(), "/tmp", '/', state, "f", kPeer);
        EXPECT_EQ(probes.GetProbesFileName(), r.used) << r.stored;
    }
    FSProbesController zero;
    // Nothing is stored here, so the name comes from the peer. Zero bytes are written out as
    // digits, which keeps the name at its fixed length.
    zero.Load(nullptr, LocalBridge(), "/tmp", '/', BencodedDict(), "f", ByteVector(std::string(20, '\0')));
    EXPECT_EQ(zero.GetProbesFileName(), ".fsprobe0000");
}

TEST(FSProbes, FolderNotifyByFileSystemType) {
    // The type is compared exactly: "NFS" turns notifications off while "nfs" does not. A type
    // that is not known leaves them on.
    const struct {
        const char* type;
        bool notify;
    } rows[] = {{"NFS", false}, {"NFS4", false}, {"CIFS", false}, {"SMB2", false}, {"SMB3", false},
                {"nfs", true},  {"EXT4", true},  {"UNKNOWN", true}};
    TempDir dir("probes_");
    for (const auto& r : rows) {
        BencodedDict state;
        BencodedDict& d = state.InsertDict("fs_probes");
        d.InsertCString("file_system_type", r.type);
        // Each key but folder_notify is given. A stored 0 counts as set, so the only probe left is
        // the one that derives its answer from the stored file system type.
        for (const char* k : {"open_create_new_api", "alternate_data_streams", "async_io", "etags", "mtime_resolution",
                              "ctime", "ext_dir_info_win32", "opplocks", "unbuffered_io", "fake_folders"})
            d.InsertInt(k, 0);
        FSProbesController probes;
        probes.Load(nullptr, LocalBridge(), dir.path(), '/', state, "f", kPeer);
        probes.TakeProbes();
        EXPECT_EQ(probes.IsFolderNotifySupported(), r.notify) << r.type;
    }
}

TEST(FSProbes, ETagEndpointPatterns) {
    // Patterns are separated by semicolons and are case-sensitive; * and ? are wildcards. The
    // question mark stands for exactly one character: "a.?" matches "a.b" but not "a.bc". An empty
    // pattern matches only an empty endpoint, whether it is the whole list or sits between two
    // semicolons as in "x;;y". One match is enough to disallow ETags.
    const struct {
        const char* endpoint;
        const char* patterns;
        bool allowed;
    } rows[] = {
        {"s3.backblaze.com", "*backblaze*", false}, {"s3.amazonaws.com", "*backblaze*", true},
        {"", "", false},                            {"host", "", true},
        {"a.b", "x;a.?", false},                    {"a.bc", "x;a.?", true},
        {"Backblaze", "*backblaze*", true},         {"host", "x;;y", true},
        {"", "x;;y", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(FSProbesController::EndpointAllowsETags(r.endpoint, r.patterns), r.allowed)
            << r.endpoint << " / " << r.patterns;
}

// A bridge whose asynchronous handles accept a write and never complete it.
class SilentAsyncHandle : public FileHandle {
public:
    using FileHandle::FileHandle;
    bool IsAsync() override { return true; }
    bool Open(OpenMode, bool, int, int, bool) override { return true; }
    // Returns without filling the result or signalling completion, so the caller is left waiting
    // for a write that stays pending.
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IOResult*) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IOResult*) override { return 0; }
    void CancelAsync() override { cancelled = true; }
    // Static because the bridge creates the handle and the test never holds a pointer to it. It is
    // not reset anywhere, so another test using this class would have to clear it first.
    static inline bool cancelled = false;
};

class SilentAioBridge : public FSBridgeImplFaulty {
public:
    // Hands out the silent handle whatever the path; the AsyncIO object is not told of it.
    std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string& path, AsyncIO*) const override {
        return std::make_shared<SilentAsyncHandle>(path);
    }
    // The probes skip a root they cannot find, so the bridge has to answer for the path itself.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override {
        return SyncFileInfo(path, flags);
    }
};

TEST(FSProbes, AioCompletionThatNeverComesEndsAtTheLimit) {
    TempDir dir("probes_");
    BencodedDict state;
    BencodedDict& d = state.InsertDict("fs_probes");
    // async_io is the one key left out, so only the asynchronous write is probed and the other
    // probes do not reach this bridge.
    for (const char* k : {"open_create_new_api", "alternate_data_streams", "etags", "mtime_resolution", "ctime",
                          "folder_notify", "ext_dir_info_win32", "opplocks", "unbuffered_io", "fake_folders"})
        d.InsertInt(k, 0);
    d.InsertCString("file_system_type", "EXT4");
    FSProbesController probes;
    probes.Load(nullptr, std::make_shared<SilentAioBridge>(), dir.path(), '/', state, "f", kPeer);
    // Has to be set before the probes are taken. It bounds the wait for the completion, so the
    // test ends soon after 50 ms.
    probes.SetAsyncWait(std::chrono::milliseconds(50));
    probes.TakeProbes();
    // Running out of time leaves the result unset instead of storing "unsupported", and the
    // pending write is cancelled.
    EXPECT_FALSE(probes.AsyncIOResult().set);
    EXPECT_TRUE(SilentAsyncHandle::cancelled);
}

// A cloud root that exists as a folder; nothing in it is ever opened.
class CloudRootBridge : public FSBridgeImplFaulty {
public:
    explicit CloudRootBridge(std::string folder) : folder_(std::move(folder)) {}
    bool IsCloud() const override { return true; }
    // The path asked for is ignored and the real local folder is described instead, so every cloud
    // root in the table looks like an existing folder. That folder has to exist for as long as the
    // probes run.
    SyncFileInfo GetFileInfo(const std::string&, uint32_t flags) const override {
        return LocalBridge()->GetFileInfo(folder_, flags);
    }

private:
    std::string folder_;
};

// Installs the lookup of a registry that knows the given endpoints by
// provider and storage key, and records what was asked.
class InstalledEndpoints {
public:
    explicit InstalledEndpoints(std::map<std::pair<std::string, std::string>, std::string> known)
        : known_(std::move(known)) {
        // The lookup captures this, so the object must stay where it is and outlive every question
        // asked through it.
        SetCloudEndpointLookup([this](std::string_view provider, std::string_view key) -> std::optional<std::string> {
            // Recorded before the search, so questions about unknown buckets are counted as well.
            // The views are copied into strings because they need not outlive the call.
            asked.emplace_back(std::string(provider) + " " + std::string(key));
            const auto it = known_.find({std::string(provider), std::string(key)});
            if (it == known_.end()) return std::nullopt;
            return it->second;
        });
    }
    // Removes the lookup before the captured object is gone. It clears whatever is installed at
    // that moment, so the lifetimes of two such objects must not overlap.
    ~InstalledEndpoints() { SetCloudEndpointLookup(nullptr); }
    std::vector<std::string> asked;

private:
    std::map<std::pair<std::string, std::string>, std::string> known_;
};

// Only the times and the ETags are left to take.
BencodedDict AllButTimesAndETags() {
    BencodedDict state;
    BencodedDict& d = state.InsertDict("fs_probes");
    // The stored zeros only mark these probes as done; their values play no part in the cloud
    // test.
    for (const char* k : {"open_create_new_api", "alternate_data_streams", "async_io", "ctime", "folder_notify",
                          "ext_dir_info_win32", "opplocks", "unbuffered_io", "fake_folders"})
        d.InsertInt(k, 0);
    d.InsertCString("file_system_type", "CLOUD");
    return state;
}

// The modification-time resolution and the ETag rule of cloud roots come
// from the provider and, for S3, from the endpoint of the bucket's
// credentials: the default endpoint keeps one-second times, any other
// (an empty one too) may keep two-second steps; ETags follow the patterns
// of etag_disable_endpoints. A bucket without credentials stays unset.
TEST(FSProbes, CloudRootsTakeTimesAndETagsFromProviderAndEndpoint) {
    // Passed as the default when the saved numbers are read, which tells a missing key apart from
    // a stored 0.
    constexpr int kUnset = -1;
    struct Case {
        const char* root;
        const char* patterns;  // null: the setting's default
        // The saved number is a code, not seconds: 0 stands for one-second times and 1 for
        // two-second steps.
        int mtime;             // kUnset, else the resolution
        int etags;             // kUnset, else 0 or 1
        // Provider and storage key joined by a space. For "cloud:/s3/eu-west-1/loopback/dir" this
        // is "s3 loopback": region and subfolder are not part of the key, and one or two slashes
        // after the scheme make no difference.
        const char* asked;     // the lookup's question, empty for none
        const char* logged;    // a line that must be logged, empty for none
        // S3 asks twice, once for the times and once for the ETags. The other providers need the
        // endpoint for the ETags alone, so their rows say 1.
        size_t questions = 2;  // how often it is asked
    };
    const Case cases[] = {
        {"cloud://s3/eu-west-1/aws", nullptr, 0, 1, "s3 aws", ""},
        {"cloud:/s3/eu-west-1/loopback/dir", nullptr, 1, 1, "s3 loopback",
         "FC[f]: set mtime resolution to 2 for non-default s3 endpoint 127.0.0.1:9000"},
        {"cloud://s3/eu-west-1/empty", nullptr, 1, 1, "s3 empty",
         "FC[f]: set mtime resolution to 2 for non-default s3 endpoint "},
        {"cloud://s3/eu-west-1/b2", nullptr, 1, 0, "s3 b2",
         "FC[f]: mark etags as unsupported, endpoint \"s3.eu-central-003.backblazeb2.com\" matches pattern "
         "\"*backblaze*\""},
        {"cloud://s3/eu-west-1/loopback", "x;127.0.0.?:*", 1, 0, "s3 loopback",
         "FC[f]: mark etags as unsupported, endpoint \"127.0.0.1:9000\" matches pattern \"127.0.0.?:*\""},
        {"cloud://s3/eu-west-1/aws", "", 0, 1, "s3 aws", ""},
        // An empty pattern matches only an empty endpoint.
        {"cloud://s3/eu-west-1/empty", "", 1, 0, "s3 empty", ""},
        {"cloud://s3/eu-west-1/unknown", nullptr, kUnset, kUnset, "s3 unknown", ""},
        // Azure Files: fixed times; the ETag rule asks for account and share.
        {"cloud://af/account/share", nullptr, 0, 1, "af account/share", "", 1},
        {"cloud:/af/account/share/dir", nullptr, 0, 1, "af account/share", "", 1},
        {"cloud://af/account/share", "file.core.*", 0, 0, "af account/share",
         "FC[f]: mark etags as unsupported, endpoint \"file.core.windows.net\" matches pattern \"file.core.*\"", 1},
        {"cloud://af/account/other", nullptr, 0, kUnset, "af account/other", "", 1},
        // OneDrive: fixed times; the ETag rule asks for tenant, site and drive.
        {"cloud://od/tenant/sites/drive", nullptr, 0, 1, "od tenant/sites/drive", "", 1},
        {"cloud:/od/tenant/sites/drive/dir", "x;127.0.0.?:*", 0, 0, "od tenant/sites/drive",
         "FC[f]: mark etags as unsupported, endpoint \"127.0.0.1:8080/v1.0\" matches pattern \"127.0.0.?:*\"", 1},
        {"cloud://od/tenant/sites/other", nullptr, 0, kUnset, "od tenant/sites/other", "", 1},
        // Google Storage: the ETag rule asks for the bucket; the times stay
        // unset.
        {"cloud://gs/project/bucket", nullptr, kUnset, 1, "gs bucket", "", 1},
        {"cloud:/gs/project/bucket/dir", "x;gs.test:*", kUnset, 0, "gs bucket",
         "FC[f]: mark etags as unsupported, endpoint \"gs.test:8443\" matches pattern \"gs.test:*\"", 1},
        {"cloud://gs/project/other", nullptr, kUnset, kUnset, "gs other", "", 1},
        // Azure Blob: the ETag rule asks for the account and container; the
        // times stay unset, nothing is measured in cloud storage.
        {"cloud://azure/account/container", nullptr, kUnset, 1, "azure account/container", "", 1},
        {"cloud://azure/account/container/dir", "", kUnset, 1, "azure account/container", "", 1},
        {"cloud://azure/devstoreaccount1/sync", "x;127.0.0.?:*", kUnset, 0, "azure devstoreaccount1/sync",
         "FC[f]: mark etags as unsupported, endpoint \"127.0.0.1:10000\" matches pattern \"127.0.0.?:*\"", 1},
        {"cloud://azure/account/other", nullptr, kUnset, kUnset, "azure account/other", "", 1},
    };
    TempDir dir("probes_");
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " / " + (c.patterns ? c.patterns : "(default)"));
        // A new lookup for each case, so the recorded questions start empty. The rows ending in
        // "unknown" or "other" rely on their keys being absent here.
        InstalledEndpoints endpoints({{{"s3", "aws"}, std::string(kS3DefaultEndpoint)},
                                      {{"s3", "loopback"}, "127.0.0.1:9000"},
                                      {{"s3", "empty"}, ""},
                                      {{"s3", "b2"}, "s3.eu-central-003.backblazeb2.com"},
                                      {{"azure", "account/container"}, "blob.core.windows.net"},
                                      {{"af", "account/share"}, "file.core.windows.net"},
                                      {{"azure", "devstoreaccount1/sync"}, "127.0.0.1:10000"},
                                      {{"od", "tenant/sites/drive"}, "127.0.0.1:8080/v1.0"},
                                      {{"gs", "bucket"}, "gs.test:8443"}});
        // Each case gets its own child settings, so patterns set for one do not carry over to the
        // next.
        auto settings = TransferSettings::CreateChild(*root);
        // A null leaves the default patterns in force, while "" is a real override that consists
        // of a single empty pattern.
        if (c.patterns) settings->Set<std::string>(tsid::etag_disable_endpoints, c.patterns);
        // Created before the probes run, so that the lines they log are caught.
        LineCapture capture;
        FSProbesController probes;
        probes.Load(settings, std::make_shared<CloudRootBridge>(dir.path()), c.root, '/', AllButTimesAndETags(), "f",
                    kPeer);
        probes.TakeProbes();
        EXPECT_EQ(probes.GetRootPath(), c.root);
        // Checked through the saved text because the getters hide whether a value was ever set.
        const BencodedDict saved = Parse(SaveText(probes));
        const BencEntity* entry = saved.Get("fs_probes");
        // Fatal checks, since the cast below needs an entry that exists and is a dictionary. A
        // failure here ends the test and skips the remaining cases.
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->GetType(), BENC_DICT);
        const BencodedDict* d = static_cast<const BencodedDict*>(entry);
        EXPECT_EQ(d->GetInt("mtime_resolution", kUnset), c.mtime);
        EXPECT_EQ(d->GetInt("etags", kUnset), c.etags);
        // An unset resolution reads as 0, the same as the one-second case.
        EXPECT_EQ(probes.GetMTimeResolution(), c.mtime == kUnset ? 0u : static_cast<uint32_t>(c.mtime));
        // Unset ETags read as supported: kUnset is not 0, so only a stored 0 gives false.
        EXPECT_EQ(probes.AreETagsSupported(), c.etags != 0);
        // One question per probe that asks, about the storage key.
        const std::vector<std::string> asked =
            *c.asked ? std::vector<std::string>(c.questions, c.asked) : std::vector<std::string>();
        // Comparing the whole list catches a surplus or a missing question as well as a wrong key.
        EXPECT_EQ(endpoints.asked, asked);
        if (*c.logged) {
            bool found = false;
            // Only part of a line has to match, so whatever else the logger puts on it does not
            // matter.
            for (const std::string& line : capture.Lines()) found = found || line.find(c.logged) != std::string::npos;
            EXPECT_TRUE(found) << c.logged;
        }
    }
}

// Without a lookup installed nothing is known of any bucket.
TEST(FSProbes, EndpointLookupAnswersOnlyWhileInstalled) {
    // Clears the lookup first, so the result does not depend on what ran before. With none
    // installed the answer is empty rather than an error.
    SetCloudEndpointLookup(nullptr);
    EXPECT_EQ(LookupCloudEndpoint("s3", "photos"), std::nullopt);
    SetCloudEndpointLookup([](std::string_view provider, std::string_view key) -> std::optional<std::string> {
        if (provider == "s3" && key == "photos") return std::string("host:1");
        return std::nullopt;
    });
    EXPECT_EQ(LookupCloudEndpoint("s3", "photos"), std::optional<std::string>("host:1"));
    EXPECT_EQ(LookupCloudEndpoint("s3", "other"), std::nullopt);
    // The provider is part of the question: the key known for s3 gives nothing under gs.
    EXPECT_EQ(LookupCloudEndpoint("gs", "photos"), std::nullopt);
    // Taken out again, so the lambda does not answer for later tests; the check below confirms
    // that the known key is forgotten.
    SetCloudEndpointLookup(nullptr);
    EXPECT_EQ(LookupCloudEndpoint("s3", "photos"), std::nullopt);
}

}  // namespace fs_probes_test
