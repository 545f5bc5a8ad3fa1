// A download whose partial file goes away before the download is placed (the
// job of a newer version of the file discards it): the version in the folder
// is not moved aside for a download that is not there, and a later try
// brings the new version, the old one kept in the archive.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr uint64_t kVanishedBytes = 24u << 20;

bool VanishedArchiveHolds(const std::string& folder, const std::string& content) {
    for (const auto& [path, item] : ReadTree(folder + "/.sync/Archive", true))
        if (!item.directory && item.content == content) return true;
    return false;
}

TEST_F(TwoAgentsTest, TheFileStaysWhenTheDownloadReplacingItLostItsPartialFile) {
    const std::string first = RandomBytes(100000, 61);
    ASSERT_TRUE(PutFile(InA("doc.bin"), first));
    // A hashes in full, so B checks every piece. B downloads at 4 MB/s (the
    // limit spares a local peer unless asked), so the new version takes about
    // six seconds, and retries a failed file after five.
    ConfigureBoth(false, "\"lazy_indexing\": false,\n  ",
                  "\"download_limit\": 4096,\n  \"rate_limit_local_peers\": true,\n  "
                  "\"reset_file_error_interval\": 5,\n  ");
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));
    ASSERT_EQ(testsupport::ReadFile(InB("doc.bin")), first);

    ASSERT_TRUE(PutLargeRandomFile(root_ / "staging.bin", InA("doc.bin"), kVanishedBytes));
    const std::string second = testsupport::ReadFile(InA("doc.bin"));
    const std::string service = folderB_ + "/.sync";
    std::string partial;
    ASSERT_TRUE(PollUntil([&] {
        for (const std::string& name : PartialFiles(service))
            if (testsupport::Lstat(service + "/" + name).st_size > 0) {
                partial = service + "/" + name;
                return true;
            }
        return false;
    })) << LogTails();
    // The download goes on into the file it holds open.
    ASSERT_EQ(::unlink(partial.c_str()), 0);

    // Until B holds the new version, the old one stays where it was. Placing
    // a download moves the old version aside just before the new one takes
    // its name: only an absence longer than that counts.
    std::string seen;
    std::chrono::steady_clock::time_point absentSince{};
    const bool replaced = PollUntil(
        [&] {
            struct stat st;
            if (::lstat(InB("doc.bin").c_str(), &st) != 0) {
                const auto now = std::chrono::steady_clock::now();
                if (absentSince == std::chrono::steady_clock::time_point{}) absentSince = now;
                if (now - absentSince < std::chrono::seconds(3)) return false;
                seen = "doc.bin is gone from B";
                return true;
            }
            absentSince = {};
            if (static_cast<uint64_t>(st.st_size) != kVanishedBytes) return false;
            seen = testsupport::ReadFile(InB("doc.bin")) == second ? "" : "doc.bin holds other bytes";
            return true;
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(replaced) << "B never took the new version\n" << LogTails();
    ASSERT_EQ(seen, "") << LogTails();
    EXPECT_TRUE(VanishedArchiveHolds(folderB_, first)) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false));
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
