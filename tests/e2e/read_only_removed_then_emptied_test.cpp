// Three agents on loopback, C with the folder's read-only secret. C's user
// removes a file, which C marks changed there; A's user then replaces the
// file by a version without bytes (empties it, puts a link or a folder at
// its name), which C makes again, as it makes any such item its user
// removed. From then on C holds the folder's version and follows the
// folder: A's user's next bytes reach C too.

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/AgentRing.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

constexpr int kWriter = 0, kReader = 2;

struct WithoutBytes {
    const char* name;
    std::function<bool(const std::string& path)> make;
    mode_t kind;
};

TEST(ReadOnlyRemovedThenEmptied, AFileItsUserRemovedFollowsTheFolderOnceAVersionWithoutBytesIsMadeAgain) {
    const std::vector<WithoutBytes> cases = {
        {"emptied", [](const std::string& path) { return PutFile(path, ""); }, S_IFREG},
        {"link", [](const std::string& path) {
             return ::unlink(path.c_str()) == 0 && ::symlink("nothing-here", path.c_str()) == 0;
         }, S_IFLNK},
        {"folder", [](const std::string& path) {
             return ::unlink(path.c_str()) == 0 && ::mkdir(path.c_str(), 0755) == 0;
         }, S_IFDIR},
    };
    for (const WithoutBytes& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRing ring(3, std::string("ro-removed-") + c.name);
        ASSERT_TRUE(ring.Configure({kReader}));
        const std::string first = RandomBytes(3000, 1);
        ASSERT_TRUE(ring.StartWithContentOnA({{"f.bin", first}}));
        ASSERT_TRUE(ring.AllHold({{"f.bin", first}}));
        Agent& reader = *ring.agents[kReader];

        ASSERT_EQ(::unlink(ring.In(kReader, "f.bin").c_str()), 0);
        const std::string marked = "(R/O): Set invalidate to 1 for entry \"" + ring.In(kReader, "f.bin") + "\"";
        ASSERT_TRUE(PollUntil([&] { return reader.LogSinceStart().find(marked) != std::string::npos; }))
            << Tail(reader.LogSinceStart(), 40);

        ASSERT_TRUE(c.make(ring.In(kWriter, "f.bin")));
        ASSERT_TRUE(PollUntil([&] {
            return ring.Has(kReader, "f.bin") &&
                   (testsupport::Lstat(ring.In(kReader, "f.bin")).st_mode & S_IFMT) == c.kind;
        })) << Tail(reader.LogSinceStart(), 40);

        const std::string last = RandomBytes(4100, 2);
        ASSERT_EQ(::remove(ring.In(kWriter, "f.bin").c_str()), 0);
        ASSERT_TRUE(PutFile(ring.In(kWriter, "f.bin"), last));
        EXPECT_TRUE(ring.AllHold({{"f.bin", last}})) << Tail(reader.LogSinceStart(), 40);
        for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
    }
}

}  // namespace
}  // namespace e2e
