/*
 * Drives MutexFileRecord through its life: a record builds an id from a share id, an instance
 * number and a cluster version, writes it to a file, and later compares the file with it. The
 * tests change the file behind the record's back and check the error code, the bytes on disk and
 * the record's two flags, written and overwrite. Those flags decide whether Check creates,
 * compares or replaces. The record is handed a storage bridge on each call, so bridges that answer
 * differently steer it down its other paths. The stored form must carry the same state over to a
 * new record.
 */
#include "fs/MutexFileRecord.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LineCapture.h"
#include "errors/ErrorInfo.h"
#include "fs/posix/FSBridgeImpl.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"
#include "util/memory/ByteVector.h"
#include "util/posix/ReplaceFile.h"

namespace {

using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A share id of n bytes that differs from one made with another seed.
std::string ShareId(size_t n, char seed = 'a') {
    std::string id;
    // The letters repeat after 26, so byte 26 equals byte 0. Seeds 'a' and 'A' give ids that
    // differ in every byte.
    for (size_t i = 0; i < n; ++i) id.push_back(static_cast<char>(seed + i % 26));
    return id;
}

ByteVector Bytes(const std::string& s) { return ByteVector(s.data(), s.size()); }

// The eight bytes of v, lowest first: 7 becomes one byte 07 and seven zero bytes. The cast keeps
// the low 8 bits of each shifted value.
std::string LE64(uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// Tells a file written in place (same number) from one replaced by a new file (another number).
// Gives 0 when nothing is there.
ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The record writes its keys without the enclosing dictionary, so "d" and "e" are put around them
// to make text that Parse can read.
std::string Serialized(const MutexFileRecord& record) {
    BencodeWriter w;
    w.WriteRaw("d");
    record.Serialize(w);
    w.WriteRaw("e");
    const ByteVector b = w.TakeBytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

BencodedDict Parse(const std::string& text) {
    BencEntity e;
    // A failed decode is recorded and the function goes on: the fatal ASSERT form cannot be used
    // where a value is returned.
    EXPECT_TRUE(Bencoding::DecodeAll(text.data(), text.size(), e));
    return static_cast<BencodedDict&>(e);
}

// A local folder as a cloud storage would answer.
class CloudLikeBridge : public FSBridgeImpl {
public:
    using FSBridgeImpl::FSBridgeImpl;
    // Changes one answer and nothing else: files are still opened locally, so a test can compare
    // the two kinds of storage on the same failure.
    bool IsCloud() const override { return true; }
};

// A local folder on storage that cannot rename.
class NoRenameBridge : public FSBridgeImpl {
public:
    using FSBridgeImpl::FSBridgeImpl;
    bool SupportsRename() const override { return false; }
};

// The members depend on each other in the order they are declared: dir_ makes the folder, service_
// and path_ are built from it, and bridge_ gets its path. The service folder itself comes into
// being in SetUp.
class MutexFileRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(::mkdir(service_.c_str(), 0755), 0);
    }

    // The service folder's names other than the ID files.
    std::set<std::string> Leftovers() const {
        // An empty result after a write means that the temporary file of a replacement did not
        // stay behind.
        std::set<std::string> names = ListDir(service_);
        names.erase("ID");
        names.erase("ID.1A2B");
        return names;
    }

    TempDir dir_{"mutexrec_"};
    const std::string service_ = dir_ / ".sync";
    const std::string path_ = service_ + "/ID";
    FSBridgeImpl bridge_{dir_.path(), FSBridgeParams()};
    LineCapture log_;
};

// The id is the share id, then the instance unless it is 0, then the version if there is one,
// within 64 bytes. A share id of 20 gives 20 + 8 + 8 = 36. One of 56 takes the instance and is
// full at 64; one of 60 takes neither; one of 65 is dropped whole.
TEST_F(MutexFileRecordTest, FileLayout) {
    struct Row {
        size_t shareIdLength;
        uint64_t instance;
        std::optional<uint64_t> clusterVersion;
        std::string expectedTail;  // after the share id (or the whole file when the id is left out)
        bool shareIdKept;
        std::string perAgentTail;  // what the per-agent file holds after the share id
    };
    // Eight different bytes, so a wrong byte order would show: the file has to hold 08 first and
    // 01 last.
    const uint64_t inst = 0x0102030405060708ull;
    const std::vector<Row> rows = {
        {20, 0, std::nullopt, "", true, ""},
        {20, inst, std::nullopt, LE64(inst), true, ""},
        {20, 0, 7, LE64(7), true, ""},
        {20, inst, 7, LE64(inst) + LE64(7), true, LE64(inst)},
        {48, inst, 9, LE64(inst) + LE64(9), true, LE64(inst)},
        {56, inst, 9, LE64(inst), true, ""},  // no room left for the version
        {60, inst, 9, "", true, ""},          // over 56: nothing appended
        {65, inst, std::nullopt, "", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shareIdLength);
        const std::string share = ShareId(row.shareIdLength);
        ::unlink(path_.c_str());
        // The arguments after the id are the instance, the cluster version, the overwrite flag and
        // the unbuffered flag. The file of the row before is removed first because a new record
        // compares itself with whatever it finds.
        MutexFileRecord shared(path_, Bytes(share), row.instance, row.clusterVersion, false, false);
        const std::string expected = (row.shareIdKept ? share : std::string()) + row.expectedTail;
        EXPECT_EQ(shared.GetId(), expected);
        EXPECT_FALSE(shared.Check(bridge_).HasError());
        EXPECT_EQ(ReadFile(path_), expected);
        EXPECT_TRUE(shared.IsWritten());
        // The row of 65 leaves an empty id, from which the 8 bytes below cannot be taken.
        if (expected.size() <= 8) continue;

        MutexFileRecord perAgent(shared, ".1A2B");
        EXPECT_EQ(perAgent.GetPath(), path_ + ".1A2B");
        EXPECT_FALSE(perAgent.GetClusterVersion().has_value());
        ::unlink(perAgent.GetPath().c_str());
        EXPECT_FALSE(perAgent.Write(bridge_).HasError());
        // The per-agent id is the shared one without its last 8 bytes, where the version stands:
        // 36 bytes become 28, the share id and the instance.
        EXPECT_EQ(ReadFile(perAgent.GetPath()), expected.substr(0, expected.size() - 8));
    }
    EXPECT_EQ(Leftovers(), std::set<std::string>());
}

// The file has to begin with the record's id. Bytes after it are ignored, but 19 of 20 bytes are
// already a mismatch. The create argument matters for a missing file alone, and buffered and
// unbuffered reads must agree.
TEST_F(MutexFileRecordTest, VerifyComparesThePrefixOnly) {
    const std::string id = ShareId(20);
    struct Row {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool create;
        SYNC_ERROR code;
        std::string after;
    };
    const std::vector<Row> rows = {
        {"exact", id, false, 0, id},
        {"longer", id + "trailing bytes", false, 0, id + "trailing bytes"},
        {"shorter", id.substr(0, 19), false, SE_SYNC_ID_CORRUPTED, id.substr(0, 19)},
        {"empty", std::string(), false, SE_SYNC_ID_CORRUPTED, ""},
        {"foreign", ShareId(20, 'A'), false, SE_SYNC_ID_CORRUPTED, ShareId(20, 'A')},
        {"missing", std::nullopt, false, SE_SYNC_ID_DELETED, ""},
        {"missing, create", std::nullopt, true, 0, id},
    };
    for (const bool unbuffered : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (unbuffered ? " unbuffered" : ""));
            ::unlink(path_.c_str());
            // No content and empty content are different cases: without a file the code is
            // SE_SYNC_ID_DELETED, while an empty file is SE_SYNC_ID_CORRUPTED.
            if (row.content) {
                ASSERT_TRUE(WriteFile(path_, *row.content));
            }
            MutexFileRecord record(path_, Bytes(id), 0, std::nullopt, false, unbuffered);
            const ErrorInfo r = record.Verify(bridge_, row.create);
            EXPECT_EQ(r.code, row.code);
            if (row.code == SE_SYNC_ID_DELETED) {
                EXPECT_EQ(r.system_error, ENOENT);
            }
            EXPECT_EQ(ReadFile(path_), row.after);
        }
    }
}

// One file taken through the states in order; each block starts from what the one before left on
// disk. The written flag changes the meaning of the same finding: foreign content is corruption
// for a written record and a folder of someone else's for one not yet written.
TEST_F(MutexFileRecordTest, CheckWritesOrVerifiesByWrittenFlag) {
    const std::string id = ShareId(20);
    const std::string foreign = ShareId(20, 'A');

    // Not written, no file: created.
    MutexFileRecord record(path_, Bytes(id), 0, std::nullopt, false, false);
    EXPECT_FALSE(record.Check(bridge_).HasError());
    EXPECT_TRUE(record.IsWritten());
    EXPECT_EQ(ReadFile(path_), id);

    // Written and deleted: reported, not recreated.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    EXPECT_EQ(record.Check(bridge_).code, SE_SYNC_ID_DELETED);
    EXPECT_FALSE(testsupport::Exists(path_));

    // Written and someone else's content: corrupted.
    ASSERT_TRUE(WriteFile(path_, foreign));
    EXPECT_EQ(record.Check(bridge_).code, SE_SYNC_ID_CORRUPTED);

    // Not written and someone else's content: the folder is not ours; the
    // file is left as it is.
    MutexFileRecord fresh(path_, Bytes(id), 0, std::nullopt, false, false);
    const ErrorInfo owner = fresh.Check(bridge_);
    EXPECT_EQ(owner.code, SE_FS_INVALID_FOLDER_OWNERSHIP);
    EXPECT_FALSE(fresh.IsWritten());
    EXPECT_EQ(ReadFile(path_), foreign);

    // Not written and the right content: written anew (a new file).
    ASSERT_TRUE(WriteFile(path_, id + "tail"));
    const ino_t before = Inode(path_);
    EXPECT_FALSE(fresh.Check(bridge_).HasError());
    EXPECT_TRUE(fresh.IsWritten());
    EXPECT_EQ(ReadFile(path_), id);
    // The new file is made while the old one still exists, so the two cannot share an inode
    // number. The bytes after the id are gone with the old file.
    EXPECT_NE(Inode(path_), before);

    // Written and the right content: only verified.
    const ino_t written = Inode(path_);
    EXPECT_FALSE(fresh.Check(bridge_).HasError());
    EXPECT_EQ(Inode(path_), written);

    // Overwrite: someone else's file is replaced without comparing.
    ASSERT_TRUE(WriteFile(path_, foreign));
    MutexFileRecord forced(path_, Bytes(id), 0, std::nullopt, true, false);
    EXPECT_FALSE(forced.Check(bridge_).HasError());
    // A write that succeeds uses up the overwrite flag, so the next Check compares again.
    EXPECT_FALSE(forced.IsOverwrite());
    EXPECT_EQ(ReadFile(path_), id);
    EXPECT_EQ(Leftovers(), std::set<std::string>());
}

// The version on disk may rise but not fall. A lower one is replaced by the asked one, an equal
// one passes, and a higher one is refused and stays in the file. The last two rows would turn
// around if the numbers were compared as signed.
TEST_F(MutexFileRecordTest, ClusterVersions) {
    const std::string share = ShareId(20);
    struct Row {
        uint64_t onDisk;
        uint64_t mine;
        SYNC_ERROR code;
        uint64_t after;
    };
    const std::vector<Row> rows = {
        {6, 7, 0, 7},
        {7, 7, 0, 7},
        {8, 7, SE_CLUSTER_VERSION_IS_OLD, 8},
        {~0ull, 1, SE_CLUSTER_VERSION_IS_OLD, ~0ull},  // unsigned: all ones is the greatest
        {1, 1ull << 63, 0, 1ull << 63},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.onDisk);
        ::unlink(path_.c_str());
        // The record is first written with the version meant to be on disk; the call below then
        // asks for another one.
        MutexFileRecord record(path_, Bytes(share), 0, row.onDisk, false, false);
        ASSERT_FALSE(record.Check(bridge_).HasError());
        const ErrorInfo r = record.CheckClusterVersion(bridge_, false, row.mine);
        EXPECT_EQ(r.code, row.code);
        // The record takes the asked version even when it is refused: with 8 on disk and 7 asked,
        // the file keeps 8 and the record holds 7.
        EXPECT_EQ(record.GetClusterVersion(), std::optional<uint64_t>(row.mine));
        EXPECT_EQ(ReadFile(path_), share + LE64(row.after));
    }
    EXPECT_TRUE(log_.Saw("upgrading cluster version to 9223372036854775808"));

    // Another share's file with a version in the same place is a mismatch.
    ASSERT_TRUE(WriteFile(path_, ShareId(20, 'A') + LE64(3)));
    MutexFileRecord record(path_, Bytes(share), 0, 7, false, false);
    // The right content lets Check pass and marks the record as written before the file is swapped
    // for a foreign one.
    ASSERT_TRUE(WriteFile(path_, share + LE64(7)));
    ASSERT_FALSE(record.Check(bridge_).HasError());
    ASSERT_TRUE(WriteFile(path_, ShareId(20, 'A') + LE64(3)));
    // The share id is compared before the version counts. Judged by the version alone, 3 is below
    // 7 and the foreign file would be upgraded.
    EXPECT_EQ(record.CheckClusterVersion(bridge_, false, 7).code, SE_SYNC_ID_CORRUPTED);
    EXPECT_TRUE(log_.Saw("share id mismatch"));

    // A record without a version keeps its id whatever version is asked.
    MutexFileRecord plain(path_, Bytes(share), 0, std::nullopt, true, false);
    // With the overwrite flag on, the foreign file left from above is replaced. It now holds the
    // 20 bytes of the share id, and the 5 is not appended.
    EXPECT_FALSE(plain.CheckClusterVersion(bridge_, false, 5).HasError());
    EXPECT_EQ(ReadFile(path_), share);
}

// A process without free descriptors says nothing about the id file, so on local storage the
// record reports that state by its own code, with no system error. On cloud storage the same
// failure becomes a denied access that carries EMFILE.
TEST_F(MutexFileRecordTest, TooManyOpenFiles) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker needs descriptors of its own to look
    // at memory, and finds none left here.
    GTEST_SKIP() << "needs every descriptor taken, which the sanitizer runtime cannot bear";
#endif
    const std::string id = ShareId(20);
    ASSERT_TRUE(WriteFile(path_, id));
    // Runs in a process of its own through EXPECT_EXIT, so the lowered limit and the used-up
    // descriptors do not reach other tests.
    auto child = [this, &id] {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Lowers the soft limit so that the loop below ends after a few dozen opens; the hard
        // limit stays as getrlimit gave it.
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        // The loop has to end for want of descriptors. Exit codes 3 and 4 tell a failed
        // preparation from a failed check, which gives 1.
        if (errno != EMFILE) std::_Exit(4);

        MutexFileRecord local(path_, Bytes(id), 0, std::nullopt, false, false);
        const ErrorInfo r = local.Verify(bridge_, false);
        EXPECT_EQ(r.code, SE_TOO_MANY_OPEN_FILES);
        EXPECT_EQ(r.system_error, 0);
        EXPECT_EQ(r.http_status, 200);
        EXPECT_EQ(r.message, "");

        CloudLikeBridge cloud(dir_.path(), FSBridgeParams());
        const ErrorInfo c = local.Verify(cloud, false);
        EXPECT_EQ(c.code, SE_SYNC_ID_ACCESS_DENIED);
        EXPECT_EQ(c.system_error, EMFILE);
        // The parent sees the exit code alone, so failed checks are folded into it. _Exit runs no
        // destructors, so the temporary folder is left for the parent to remove.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Each row lets one step of the replacement fail and keeps the real calls for the others. The old
// file has to survive each of them, since the rename that would put the new one in its place is
// the last step and did not succeed.
TEST_F(MutexFileRecordTest, AFailedReplaceKeepsTheOldFile) {
    const std::string old = ShareId(20, 'A');
    struct Row {
        const char* step;
        ReplaceFileCalls calls;
    };
    const ReplaceFileCalls& sys = DefaultReplaceFileCalls();
    const std::vector<Row> rows = {
        {"write", {sys.open, [](int, const void*, size_t) -> ssize_t { errno = ENOSPC; return -1; }, sys.fsync,
                   sys.rename}},
        {"fsync", {sys.open, sys.write, [](int) { errno = EIO; return -1; }, sys.rename}},
        {"rename", {sys.open, sys.write, sys.fsync, [](const char*, const char*) { errno = EACCES; return -1; }}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        ASSERT_TRUE(WriteFile(path_, old));
        MutexFileRecord record(path_, Bytes(ShareId(20)), 0, std::nullopt, true, false);
        SetReplaceFileCalls(&row.calls);
        const ErrorInfo r = record.Check(bridge_);
        // The calls are set for the whole process, so they are reset before any check runs and
        // before the next row.
        SetReplaceFileCalls(nullptr);
        EXPECT_EQ(r.code, SE_SYNC_ID_ACCESS_DENIED);
        EXPECT_NE(r.system_error, 0);
        // Both flags stay as they were, so a later Check tries the overwrite again.
        EXPECT_FALSE(record.IsWritten());
        EXPECT_TRUE(record.IsOverwrite());
        EXPECT_EQ(ReadFile(path_), old);
        EXPECT_EQ(Leftovers(), std::set<std::string>());
    }
    EXPECT_TRUE(log_.Saw("unable to write to mutex file"));
}

// Without rename the file is rewritten where it stands, so the inode stays the same. The old
// content is longer on purpose: without truncation, 80 of the 100 bytes would remain after the 20
// of the id.
TEST_F(MutexFileRecordTest, StorageWithoutRenameWritesInPlace) {
    NoRenameBridge bridge(dir_.path(), FSBridgeParams());
    const std::string id = ShareId(20);
    ASSERT_TRUE(WriteFile(path_, std::string(100, 'x')));
    const ino_t before = Inode(path_);
    MutexFileRecord record(path_, Bytes(id), 0, std::nullopt, true, false);
    EXPECT_FALSE(record.Check(bridge).HasError());
    EXPECT_EQ(ReadFile(path_), id);
    EXPECT_EQ(Inode(path_), before);

    // The folder is gone: the handle cannot be opened.
    MutexFileRecord lost(dir_ / "gone/ID", Bytes(id), 0, std::nullopt, true, false);
    const ErrorInfo r = lost.Write(bridge);
    EXPECT_EQ(r.code, SE_SYNC_ID_ACCESS_DENIED);
    EXPECT_EQ(r.system_error, ENOENT);
    EXPECT_FALSE(lost.IsWritten());
}

// A written record without a version deletes the file without looking at it; one never written
// leaves it alone. A record with a version compares first: a foreign file stays and is no error, a
// newer version or an unreadable path is one, and a file already gone counts as removed.
TEST_F(MutexFileRecordTest, Remove) {
    const std::string share = ShareId(20);
    struct Row {
        const char* name;
        std::optional<uint64_t> clusterVersion;
        bool written;
        int replaceWith;  // 0 keep ours, 1 another share's id, 2 newer version, 3 a folder, 4 nothing
        SYNC_ERROR code;
        bool fileStays;
        bool writtenAfter;
    };
    const std::vector<Row> rows = {
        {"plain", std::nullopt, true, 0, 0, false, false},
        {"plain, foreign: not verified", std::nullopt, true, 1, 0, false, false},
        {"never written", std::nullopt, false, 0, 0, true, false},
        {"clustered, ours", 5, true, 0, 0, false, false},
        {"clustered, foreign", 5, true, 1, 0, true, true},
        {"clustered, newer", 5, true, 2, SE_CLUSTER_VERSION_IS_OLD, true, true},
        {"clustered, unreadable", 5, true, 3, SE_SYNC_ID_ACCESS_DENIED, true, true},
        {"clustered, already gone", 5, true, 4, 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::rmdir(path_.c_str());
        ::unlink(path_.c_str());
        MutexFileRecord record(path_, Bytes(share), 0, row.clusterVersion, false, false);
        // A record that was never written still gets a file with matching content, so that the row
        // can show it stays.
        if (row.written) ASSERT_FALSE(record.Check(bridge_).HasError());
        else ASSERT_TRUE(WriteFile(path_, share));
        switch (row.replaceWith) {
            // The foreign file carries the same version 5, so the share id is all that differs.
            // The next case keeps the share id and raises the version to 6.
            case 1: ASSERT_TRUE(WriteFile(path_, ShareId(20, 'A') + LE64(5))); break;
            case 2: ASSERT_TRUE(WriteFile(path_, share + LE64(6))); break;
            // A folder at the path cannot be read as a file, which makes the comparison itself
            // fail.
            case 3: ASSERT_EQ(::unlink(path_.c_str()), 0); ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0); break;
            case 4: ASSERT_EQ(::unlink(path_.c_str()), 0); break;
            default: break;
        }
        const ErrorInfo r = record.Remove(bridge_);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(testsupport::Exists(path_), row.fileStays);
        EXPECT_EQ(record.IsWritten(), row.writtenAfter);
    }

    // A failed deletion is reported.
    ::rmdir(path_.c_str());
    MutexFileRecord record(path_, Bytes(share), 0, std::nullopt, false, false);
    ASSERT_FALSE(record.Check(bridge_).HasError());
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
    // A folder with something in it can be removed neither as a file nor as an empty folder. The
    // record has no version, so Remove goes straight to the deletion.
    ASSERT_TRUE(WriteFile(path_ + "/inside", "x"));
    const ErrorInfo r = record.Remove(bridge_);
    EXPECT_EQ(r.code, SE_SYNC_ID_DELETED);
    EXPECT_NE(r.system_error, 0);
    // The flag is cleared by a deletion that worked, so the record can be asked to remove the file
    // again.
    EXPECT_TRUE(record.IsWritten());
}

TEST_F(MutexFileRecordTest, StoredForm) {
    const std::string share = ShareId(20);
    MutexFileRecord shared(path_, Bytes(share), 0x0102030405060708ull, 7, false, false);
    ASSERT_FALSE(shared.Check(bridge_).HasError());
    const std::string id = share + LE64(0x0102030405060708ull) + LE64(7);
    // The id is stored whole, 20 + 8 + 8 = 36 bytes, with the version at its end and once more as
    // a number under "cver". The per-agent record stores its flags alone, as its id can be derived
    // from the shared one.
    EXPECT_EQ(Serialized(shared), "d2:wri1e3:ovri0e2:id36:" + id + "4:cveri7ee");
    MutexFileRecord perAgent(shared, ".1A2B");
    EXPECT_EQ(Serialized(perAgent), "d2:wri1e3:ovri0ee");

    // Back from the stored form.
    MutexFileRecord loaded(path_, Bytes(share), false);
    loaded.Load(Parse(Serialized(shared)));
    EXPECT_EQ(loaded.GetId(), id);
    EXPECT_EQ(loaded.GetClusterVersion(), std::optional<uint64_t>(7));
    EXPECT_TRUE(loaded.IsWritten());
    // The written flag came back with the state, so this compares the loaded id with the file that
    // the first record wrote.
    EXPECT_FALSE(loaded.Check(bridge_).HasError());
    // The parsed dictionary is a temporary that ends with this statement; later calls on the
    // record cannot rely on it.
    MutexFileRecord loadedAgent(loaded, ".1A2B", &static_cast<const BencodedDict&>(Parse("d2:wri0e3:ovri1ee")));
    EXPECT_EQ(loadedAgent.GetId(), share + LE64(0x0102030405060708ull));
    EXPECT_FALSE(loadedAgent.IsWritten());
    EXPECT_TRUE(loadedAgent.IsOverwrite());

    // The older stored form gives the per-agent record the whole share id
    // with overwrite on: its file is written with the share id.
    MutexFileRecord legacyShared(path_, Bytes(share), false);
    legacyShared.Load(Parse("d2:id20:" + share + "2:wri1ee"));
    const BencodedDict legacyAgentState = Parse("d2:id20:" + share + "3:ovri1e2:wri0ee");
    MutexFileRecord legacyAgent(legacyShared, ".1A2B", &legacyAgentState);
    // All 20 bytes, although a per-agent id derived from the shared one would lose its last 8 and
    // be left with 12.
    EXPECT_EQ(legacyAgent.GetId(), share);
    EXPECT_FALSE(legacyAgent.Check(bridge_).HasError());
    EXPECT_EQ(ReadFile(legacyAgent.GetPath()), share);

    // A version that is no integer reads as 0.
    MutexFileRecord odd(path_, Bytes(share), false);
    odd.Load(Parse("d2:id28:" + share + LE64(3) + "4:cver1:xe"));
    // The version is present with the value 0, which is not the same as a record without a
    // version.
    EXPECT_EQ(odd.GetClusterVersion(), std::optional<uint64_t>(0));
}

// Stored state that cannot be right is not loaded: an id longer than 64 bytes, or a version next
// to an id of 8 bytes, which the version would fill alone. The record is left unwritten with
// overwrite on, so the next Check puts a good file in place.
TEST_F(MutexFileRecordTest, StoredStateBreakingTheRulesIsWrittenAnew) {
    const std::string share = ShareId(20);
    struct Row {
        const char* name;
        std::string stored;
        std::optional<uint64_t> clusterVersion;
    };
    const std::vector<Row> rows = {
        {"id over 64 bytes", "d2:wri1e3:ovri0e2:id65:" + std::string(65, 'z') + "e", std::nullopt},
        {"version beside 8 bytes", "d2:wri1e3:ovri0e2:id8:12345678" "4:cveri3ee", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Foreign content on disk: without the overwrite flag the Check below would refuse the
        // folder as someone else's.
        ASSERT_TRUE(WriteFile(path_, "something else"));
        MutexFileRecord record(path_, Bytes(share), false);
        record.Load(Parse(row.stored));
        EXPECT_TRUE(log_.Saw("dropped"));
        EXPECT_EQ(record.GetClusterVersion(), row.clusterVersion);
        EXPECT_FALSE(record.IsWritten());
        EXPECT_TRUE(record.IsOverwrite());
        EXPECT_FALSE(record.Check(bridge_).HasError());
        EXPECT_TRUE(record.IsWritten());
        EXPECT_EQ(ReadFile(path_), record.GetId());
    }
}

}  // namespace
