// An owner that lost its record of its own version before it hashed it:
// the peers that hold the version wait for its owner's hash, and no one
// serves it. A's new file, indexed without its hash, reaches B; A is killed
// before it tells B the hashed version. While A is down its user renames the
// file and A's files database is emptied: started again, A knows nothing of
// the file and B's entry of it, owned by A, names a version no one can serve
// (B waits for its owner's hash, A holds the bytes no more). A takes it for
// removed here, as its user did: both sides end with the new name alone, B's
// copy of the old one in its archive. The second test: the owner holds
// another version's bytes when its lost version comes back.

#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "e2e/AgentRing.h"
#include "e2e/TwoAgents.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "support/TestFiles.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"

namespace e2e {
namespace {

TEST_F(TwoAgentsTest, AnOwnerThatLostItsUnhashedFileAndItsRecordTakesTheFileForRemoved) {
    ASSERT_TRUE(PutFile(InA("first.bin"), RandomBytes(1000, 1)));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    // B may hear the hashed version before A is killed: then A starts again
    // as it was, and another new file tries again.
    constexpr int kTries = 5;
    std::string name, bytes;
    bool unhashedOnly = false;
    for (int i = 0; i < kTries; ++i) {
        name = "x" + std::to_string(i) + ".bin";
        bytes = RandomBytes(34769, 9 + uint32_t(i));
        ASSERT_TRUE(PutFile(InA(name), bytes));
        // The log is written behind the files: the file in place is the first sign.
        ASSERT_TRUE(PollSoon([&] { return testsupport::ReadFile(InB(name)) == bytes; })) << LogTails();
        ASSERT_TRUE(a_->Stop(SIGKILL));
        ASSERT_TRUE(PollUntil([&] {
            return !LinesWith(b_->LogSinceStart(), "Finished downloading file \"" + InB(name) + "\"").empty();
        }));
        unhashedOnly = true;
        for (const std::string& line : LinesWith(b_->LogSinceStart(), "got file from remote"))
            if (line.find("\"path\":\"" + name + "\"") != std::string::npos &&
                line.find("\"file_hash\"") != std::string::npos)
                unhashedOnly = false;
        if (unhashedOnly) break;
        // A file met by the start's scan is hashed there: the next is written after it.
        ASSERT_TRUE(a_->Start());
        ASSERT_TRUE(PollUntil([&] { return !LinesWith(a_->LogSinceStart(), "finished periodic scan").empty(); }));
        ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    }
    ASSERT_TRUE(unhashedOnly) << "B heard every file's hashed version before A was killed";

    ASSERT_EQ(::rename(InA(name).c_str(), InA("y.bin").c_str()), 0);
    ASSERT_TRUE(EmptyFilesDatabases(a_->Storage()));
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    EXPECT_EQ(testsupport::ReadFile(InA("y.bin")), bytes);
    EXPECT_EQ(testsupport::ReadFile(InB("y.bin")), bytes);
    EXPECT_TRUE(ArchivedContents(folderB_).count(bytes));
    StopBoth(SIGTERM);
}

// Bytes written outside the folder with the given modification time, then
// moved in whole, as a copy that keeps its times lands.
::testing::AssertionResult MoveInWithMtime(const AgentRing& ring, int agent, const std::string& name,
                                           const std::string& bytes, int64_t mtime) {
    const std::string staged = ring.root / ("staged-" + name);
    if (!PutFile(staged, bytes) || !SetMtime(staged, mtime)) return ::testing::AssertionFailure() << "cannot stage " << name;
    if (::rename(staged.c_str(), ring.In(agent, name).c_str()) != 0)
        return ::testing::AssertionFailure() << "cannot move " << name << " in";
    return ::testing::AssertionSuccess();
}

// The versions of the lost-version tests.
struct LostVersion {
    std::string name;
    std::string peers;
    std::string users;
};

// A's file reaches B and C; while A is down B's user writes the file over
// with bytes of an older modification time, a change that comes after A's
// version all the same. C takes B's version before B hashes it, and B is
// killed with its files database emptied. Started again beside A alone, B
// indexes its bytes anew under that older time, A's version beats them and
// B places A's bytes. Left with A and B running, C stopped holding B's lost
// version.
void LoseUnhashedVersion(AgentRing& ring, LostVersion& lost) {
    ASSERT_TRUE(ring.Configure());
    ASSERT_TRUE(ring.StartWithContentOnA({{"first.bin", RandomBytes(1000, 1)}}));
    ASSERT_TRUE(ring.AllHold({{"first.bin", RandomBytes(1000, 1)}}));

    const int64_t now = int64_t(::time(nullptr));
    // C may hear B's hashed version before B is killed: then another file
    // tries again.
    constexpr int kTries = 5;
    std::string& name = lost.name;
    bool unhashedOnly = false;
    for (int i = 0; i < kTries && !unhashedOnly; ++i) {
        name = "x" + std::to_string(i) + ".bin";
        lost.peers = RandomBytes(41000, 20 + uint32_t(i));
        lost.users = RandomBytes(37000, 40 + uint32_t(i));
        if (i > 0) {
            ASSERT_TRUE(ring.agents[kA]->Start());
            ASSERT_TRUE(ring.agents[kB]->Start());
        }
        ASSERT_TRUE(MoveInWithMtime(ring, kA, name, lost.peers, now - 100));
        ASSERT_TRUE(PollUntil([&] {
            return testsupport::ReadFile(ring.In(kB, name)) == lost.peers &&
                   testsupport::ReadFile(ring.In(kC, name)) == lost.peers;
        })) << Tail(ring.agents[kC]->LogSinceStart(), 40);
        ASSERT_TRUE(ring.agents[kA]->Stop(SIGTERM));

        const size_t seen = ring.agents[kC]->LogSinceStart().size();
        ASSERT_TRUE(MoveInWithMtime(ring, kB, name, lost.users, now - 200));
        ASSERT_TRUE(PollSoon([&] { return testsupport::ReadFile(ring.In(kC, name)) == lost.users; }))
            << Tail(ring.agents[kC]->LogSinceStart(), 40);
        ASSERT_TRUE(ring.agents[kB]->Stop(SIGKILL));
        ASSERT_TRUE(ring.agents[kC]->Stop(SIGTERM));
        unhashedOnly = true;
        const std::string since = ring.agents[kC]->LogSinceStart().substr(seen);
        for (const std::string& line : LinesWith(since, "got file from remote"))
            if (line.find("\"path\":\"" + name + "\"") != std::string::npos &&
                line.find("\"file_hash\"") != std::string::npos)
                unhashedOnly = false;
        if (unhashedOnly) break;
        ASSERT_TRUE(ring.agents[kC]->Start());
    }
    ASSERT_TRUE(unhashedOnly) << "C heard every file's hashed version before B was killed";

    ASSERT_TRUE(EmptyFilesDatabases(ring.agents[kB]->Storage()));
    ASSERT_TRUE(ring.agents[kA]->Start());
    ASSERT_TRUE(ring.agents[kB]->Start());
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(ring.In(kB, name)) == lost.peers; }))
        << Tail(ring.agents[kB]->LogSinceStart(), 40);
}

// Every agent ends with A's bytes, B's user's in an archive; an earlier
// try's file with B's user's bytes, hashed and newest.
void ExpectPeersBytesEverywhere(AgentRing& ring, const LostVersion& lost) {
    FolderContent expected = {{"first.bin", RandomBytes(1000, 1)}, {lost.name, lost.peers}};
    for (int i = 0; "x" + std::to_string(i) + ".bin" != lost.name; ++i)
        expected["x" + std::to_string(i) + ".bin"] = RandomBytes(37000, 40 + uint32_t(i));
    EXPECT_TRUE(ring.AllHold(expected)) << Tail(ring.agents[kC]->LogSinceStart(), 40)
                                        << Tail(ring.agents[kB]->LogSinceStart(), 40);
    bool kept = false;
    for (int i = 0; i < ring.Count(); ++i) kept = kept || ArchivedContents(ring.folders[i]).count(lost.users) != 0;
    EXPECT_TRUE(kept) << "no archive holds B's user's bytes";
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// Then C comes back with B's lost version, newer than A's: every agent
// wants it, C serves no version its owner has not hashed, and B, its owner,
// holds other bytes. B gives the version up for the bytes it holds.
TEST(LostUnhashedVersion, AnOwnerHoldingOtherBytesGivesUpItsLostUnhashedVersion) {
    AgentRing ring(3, "lost-unhashed-held");
    LostVersion lost;
    ASSERT_NO_FATAL_FAILURE(LoseUnhashedVersion(ring, lost));
    ASSERT_TRUE(ring.agents[kC]->Start());
    ExpectPeersBytesEverywhere(ring, lost);
}

// The row of path in the files database of an agent's storage; empty when
// there is none. With row given, it is written in its place instead.
std::string FileRow(const std::string& storage, const std::string& path, const std::string* row = nullptr) {
    static const std::regex files("[0-9A-F]{40}\\.[0-9]+\\.files2\\.db");
    for (const auto& item : std::filesystem::directory_iterator(storage)) {
        if (!std::regex_match(item.path().filename().string(), files)) continue;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(item.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return {};
        }
        sqlite3_stmt* stmt = nullptr;
        const char* sql = row != nullptr ? "UPDATE files SET data = ?2 WHERE path = ?1" : "SELECT data FROM files WHERE path = ?1";
        std::string out;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_blob(stmt, 1, path.data(), int(path.size()), SQLITE_TRANSIENT);
            if (row != nullptr) sqlite3_bind_blob(stmt, 2, row->data(), int(row->size()), SQLITE_TRANSIENT);
            const int step = sqlite3_step(stmt);
            if (step == SQLITE_ROW)
                out.assign(static_cast<const char*>(sqlite3_column_blob(stmt, 0)), size_t(sqlite3_column_bytes(stmt, 0)));
            else if (step == SQLITE_DONE && row != nullptr && sqlite3_changes(db) == 1)
                out = *row;
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        if (!out.empty()) return out;
    }
    return {};
}

std::unique_ptr<SyncFileEntry> ReadRow(const std::string& row, const std::string& path, const ShareContext& ctx) {
    const auto* data = reinterpret_cast<const uint8_t*>(row.data());
    return std::make_unique<SyncFileEntry>(data, row.size(), PathVectorT<std::string>(path, '/'), nullptr, ctx,
                                           SyncFileEntry::ComputeBinaryChecksum(data, row.size(), path, '/'));
}

// An agent of an earlier build took B's lost version in from C without
// giving it up, and kept it as a download: its own version, not on its
// disk, the record of A's bytes at the path still the file's. Started on
// this build, it gives the version up at the download: every agent ends
// with A's bytes, as when the version came to this build.
TEST(LostUnhashedVersion, AnOwnerLeftDownloadingItsLostUnhashedVersionByAnEarlierBuildGivesItUp) {
    AgentRing ring(3, "lost-unhashed-upgraded");
    LostVersion lost;
    ASSERT_NO_FATAL_FAILURE(LoseUnhashedVersion(ring, lost));
    ASSERT_TRUE(ring.agents[kB]->Stop(SIGTERM));
    // B's row as the earlier build left it: C's version, owned by B (the
    // row's owner 0 is the agent itself), none of its pieces here, and
    // B's record of what its disk holds.
    const std::string held = FileRow(ring.agents[kB]->Storage(), lost.name);
    const std::string lostRow = FileRow(ring.agents[kC]->Storage(), lost.name);
    ASSERT_FALSE(held.empty());
    ASSERT_FALSE(lostRow.empty());
    ShareContext ctx;
    const std::unique_ptr<SyncFileEntry> here = ReadRow(held, lost.name, ctx);
    const std::unique_ptr<SyncFileEntry> version = ReadRow(lostRow, lost.name, ctx);
    ASSERT_EQ(version->GetSize(), lost.users.size());
    ASSERT_TRUE(version->HasNoHash());
    ASSERT_EQ(here->GetSize(), lost.peers.size());
    version->SetOwnerIDRaw(0);
    version->SetInode(here->GetInode());
    version->SetExists(false, 0, ctx);
    version->SetPVInfo(here->GetPVInfo(), ctx, false);
    ByteVector written;
    version->WriteBinary(written);
    const std::string row(reinterpret_cast<const char*>(written.data()), written.size());
    ASSERT_EQ(FileRow(ring.agents[kB]->Storage(), lost.name, &row), row);

    ASSERT_TRUE(ring.agents[kB]->Start());
    ASSERT_TRUE(ring.agents[kC]->Start());
    ExpectPeersBytesEverywhere(ring, lost);
}

}  // namespace
}  // namespace e2e
