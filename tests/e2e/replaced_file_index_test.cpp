// The file index ("storage.db") of an agent whose user rewrites, replaces,
// removes or renames a file keeps no row of the file's old content under a
// path that no longer holds it, also after a restart; and a new file with
// that old content, made on the other side afterwards, arrives with its own
// bytes.

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "fs/storage/SqliteDb.h"

namespace e2e {
namespace {

// Both agents index their files for local copies and hash a new file before
// they announce it; the state goes out every two seconds.
constexpr const char* kIndexedFolder =
    "\"file_deduplication\": true,\n  \"lazy_indexing\": false,\n  \"state_notify_interval\": 2,\n  ";

// The index's rows: the content hashes (hex) under each path; read while the
// agent is stopped.
using IndexRows = std::map<std::string, std::vector<std::string>>;

IndexRows ReadIndex(const Agent& agent) {
    IndexRows rows;
    SqliteDb db(agent.Storage() + "/storage.db");
    if (!db.Open()) return {{"<storage.db does not open>", {}}};
    SqliteStatement query(db, "SELECT path, hex(hash) FROM files");
    for (SqliteRow row = query.Step(); row; row = query.Step()) {
        std::string path;
        std::string hash;
        row.ReadText(path).ReadText(hash);
        rows[path].push_back(hash);
    }
    return rows;
}

std::vector<std::string> RowsOf(const IndexRows& rows, const std::string& path) {
    const auto found = rows.find(path);
    return found == rows.end() ? std::vector<std::string>() : found->second;
}

std::string Describe(const IndexRows& rows) {
    std::string text;
    for (const auto& [path, hashes] : rows)
        for (const std::string& hash : hashes) text += path + " " + hash + "; ";
    return text;
}

// The hashes the agent's log gives for the index rows it wrote for path, in
// order.
std::vector<std::string> AddedHashes(const std::string& log, const std::string& path) {
    const std::string marker = "GS: Added file \"" + path + "\" with hash ";
    std::vector<std::string> hashes;
    for (const std::string& line : LinesWith(log, marker)) {
        const size_t at = line.find(marker) + marker.size();
        hashes.push_back(line.substr(at, line.find_first_not_of("0123456789ABCDEF", at) - at));
    }
    return hashes;
}

TEST_F(TwoAgentsTest, AFileChangedByItsUserLeavesNoStaleRowInTheIndex) {
    enum class Change { kRewrite, kMovedOver, kRenamedOver, kRemove, kRename };
    struct Case {
        const char* what;
        Change change;
    };
    const Case cases[] = {
        {"rewritten in place", Change::kRewrite},
        {"replaced by a file moved in from outside", Change::kMovedOver},
        {"replaced by a file of the folder renamed over it", Change::kRenamedOver},
        {"removed", Change::kRemove},
        {"renamed", Change::kRename},
    };
    // Several pieces, so that a copy from a changed file could be partly right.
    constexpr size_t kSize = 3u << 20;
    std::vector<std::string> old(std::size(cases));
    std::vector<std::string> changed(std::size(cases));
    std::set<std::string> written;
    const auto name = [](size_t i, const char* stem) { return std::string(stem) + std::to_string(i) + ".bin"; };
    const auto replaced = [&](size_t i) {
        return cases[i].change == Change::kRewrite || cases[i].change == Change::kMovedOver ||
               cases[i].change == Change::kRenamedOver;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        old[i] = RandomBytes(kSize, uint32_t(100 + i));
        ASSERT_TRUE(PutFile(InA(name(i, "x")), old[i]));
        written.insert(old[i]);
    }
    ConfigureBoth(false, kIndexedFolder, kIndexedFolder);
    ASSERT_TRUE(testsupport::WriteFile(a_->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
    ASSERT_TRUE(testsupport::WriteFile(b_->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    // A's user changes each file; B follows.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = InA(name(i, "x"));
        if (replaced(i)) {
            // The first half stays: the pieces there still match the old content.
            changed[i] = old[i].substr(0, kSize / 2) + RandomBytes(kSize - kSize / 2, uint32_t(200 + i));
            written.insert(changed[i]);
        }
        const std::string outside = root_.path() + "/" + name(i, "staged");
        const std::string beside = path + ".new";
        switch (cases[i].change) {
            case Change::kRewrite:
                ASSERT_TRUE(testsupport::WriteFile(path, changed[i]));
                break;
            case Change::kMovedOver:
                ASSERT_TRUE(testsupport::WriteFile(outside, changed[i]));
                ASSERT_EQ(::rename(outside.c_str(), path.c_str()), 0);
                break;
            case Change::kRenamedOver:
                ASSERT_TRUE(testsupport::WriteFile(beside, changed[i]));
                ASSERT_EQ(::rename(beside.c_str(), path.c_str()), 0);
                break;
            case Change::kRemove:
                ASSERT_EQ(::unlink(path.c_str()), 0);
                break;
            case Change::kRename:
                ASSERT_EQ(::rename(path.c_str(), InA(name(i, "z")).c_str()), 0);
                break;
        }
    }
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    // The index, as the next start finds it: on A a replaced file's row holds
    // its new content only and the other paths none; B, which took A's
    // changes, no more.
    StopBoth(SIGTERM);
    const IndexRows indexA = ReadIndex(*a_);
    const IndexRows indexB = ReadIndex(*b_);
    const std::string logA = a_->Log();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string x = name(i, "x");
        std::vector<std::string> expected;
        if (replaced(i)) {
            const std::vector<std::string> added = AddedHashes(logA, x);
            ASSERT_GE(added.size(), 2u) << logA;
            ASSERT_NE(added.front(), added.back());
            expected = {added.back()};
        }
        EXPECT_EQ(RowsOf(indexA, x), expected) << "A: " << Describe(indexA);
        EXPECT_EQ(RowsOf(indexA, x + ".new"), std::vector<std::string>()) << "A: " << Describe(indexA);
        const std::vector<std::string> onB = RowsOf(indexB, x);
        EXPECT_TRUE(onB.empty() || onB == expected) << "B: " << Describe(indexB);
    }

    // B's user makes a new file with each old content while both are down;
    // A starts once B has hashed them all, so that A hears of each with its
    // hash, and gets its true bytes, whatever A's index offers.
    for (size_t i = 0; i < std::size(cases); ++i) ASSERT_TRUE(PutFile(InB(name(i, "y")), old[i]));
    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(PollUntil([&] {
        const std::string log = b_->LogSinceStart();
        for (size_t i = 0; i < std::size(cases); ++i)
            if (log.find("GS: Added file \"" + name(i, "y") + "\"") == std::string::npos) return false;
        return true;
    })) << LogTails();
    ASSERT_TRUE(a_->Start());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InA(name(i, "y"))) == old[i]; })) << LogTails();
    }
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        for (const std::string& folder : {folderA_, folderB_}) {
            const std::string x = folder + "/" + name(i, "x");
            switch (cases[i].change) {
                case Change::kRewrite:
                case Change::kMovedOver:
                case Change::kRenamedOver:
                    EXPECT_EQ(testsupport::ReadFile(x), changed[i]);
                    break;
                case Change::kRemove:
                    EXPECT_FALSE(testsupport::Exists(x));
                    break;
                case Change::kRename:
                    EXPECT_EQ(testsupport::ReadFile(folder + "/" + name(i, "z")), old[i]);
                    break;
            }
        }
    }
    // Nothing in either archive is anything but a version a user wrote.
    for (const std::string& folder : {folderA_, folderB_})
        for (const std::string& content : ArchivedContents(folder))
            EXPECT_TRUE(written.count(content)) << folder << ": an archived file of " << content.size() << " bytes";
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
