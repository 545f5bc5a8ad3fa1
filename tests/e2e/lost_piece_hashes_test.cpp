// B indexed a file in full and announced it with its hash, and then its
// database lost the file's piece hashes (a kill before they were stored, a
// damaged table). B still serves the file, without them; A, which knows the
// hash and so waits for the piece hashes, takes the pieces as from a peer
// that has none. The file arrives within seconds, byte for byte.

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// Rows removed from the piece-hash tables of every folder database below
// storage; -1 when a database could not be changed.
int DropPieceHashes(const std::string& storage) {
    static const std::regex name("[0-9A-F]{40}\\.[0-9]+\\.db");
    int dropped = 0;
    for (const auto& item : std::filesystem::directory_iterator(storage)) {
        if (!std::regex_match(item.path().filename().string(), name)) continue;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(item.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return -1;
        }
        for (const char* table : {"meta", "partial_meta"}) {
            const std::string sql = std::string("DELETE FROM ") + table;
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
                sqlite3_close(db);
                return -1;
            }
            dropped += sqlite3_changes(db);
        }
        sqlite3_close(db);
    }
    return dropped;
}

TEST_F(TwoAgentsTest, AFileWhosePieceHashesTheSenderLostStillArrives) {
    const std::string bytes = RandomBytes((3u << 20) + 1234, 41);
    ASSERT_TRUE(PutFile(InB("lost-hashes.bin"), bytes));
    ConfigureBoth(false, "\"state_notify_interval\": 2,\n  ", "\"state_notify_interval\": 2,\n  ");
    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(PollUntil([&] {
        for (const std::string& line : LinesWith(b_->LogSinceStart(), "new entry (full state): {\"path\":\"lost-hashes.bin\""))
            if (line.find("\"file_hash\":\"") != std::string::npos) return true;
        return false;
    })) << LogTails();
    ASSERT_TRUE(b_->Stop(SIGTERM));
    ASSERT_GT(DropPieceHashes(b_->Storage()), 0);

    StartBoth();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(InA("lost-hashes.bin")) == bytes; },
                          std::chrono::seconds(30)))
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
        << " s\n"
        << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false));
    EXPECT_EQ(testsupport::ReadFile(InB("lost-hashes.bin")), bytes);
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
