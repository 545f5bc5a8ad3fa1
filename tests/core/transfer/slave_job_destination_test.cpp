// Which destinations a receiving job refuses: its clean-up deletes what is
// not part of the job, so no place above or at the home or storage folder,
// nothing inside the storage folder and nothing the directory root forbids.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "errors/SyncErrors.h"
#include "support/TestFiles.h"
#include "core/transfer/SlaveJobDestination.h"

namespace {

// Runs one parameterised test over a table of paths and checks whether each is refused or accepted
// as a job's destination. Every case gets a fresh scratch folder with a home, a storage folder, a
// forbidden folder and two symbolic links. The case's path is turned into a real one below that
// folder, then judged against the protected places that the fixture filled in.
struct DestinationCase {
    // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
    // digits or underscores.
    const char* name;
    // Below the scratch folder unless it starts with '/' or is relative ("rel:").
    const char* path;
    bool refused;
};

class SlaveJobDestinations : public ::testing::TestWithParam<DestinationCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // Parents come before their children, since mkdir makes a single level and fails when the
        // parent is missing.
        for (const char* folder : {"users", "users/me", "store", "store/inner", "data", "forbidden"})
            ASSERT_EQ(::mkdir(dir_.File(folder).c_str(), 0700), 0) << folder;
        ASSERT_EQ(::symlink(dir_.File("users/me").c_str(), dir_.File("home-link").c_str()), 0);
        // symlink succeeds although its target is never created, which leaves a link that leads
        // nowhere.
        ASSERT_EQ(::symlink(dir_.File("nowhere").c_str(), dir_.File("dangling").c_str()), 0);
        places_.home = dir_.File("users/me");
        places_.storage = dir_.File("store");
        const std::string forbidden = dir_.File("forbidden");
        // Matches the folder itself or the prefix with its slash, so "forbidden/job" is denied
        // while a sibling such as "forbidden2" would be allowed.
        places_.allowed = [forbidden](const std::string& canonical) {
            return canonical != forbidden && canonical.rfind(forbidden + "/", 0) != 0;
        };
    }

    // "rel:data/job" gives the relative "data/job", and a bare "rel:" gives the empty path.
    std::string Resolve(const char* path) const {
        const std::string text = path;
        if (text.rfind("rel:", 0) == 0) return text.substr(4);
        if (!text.empty() && text[0] == '/') return text;
        return dir_.File(text);
    }

    testsupport::TempDir dir_{"slave-dest-"};
    SlaveJobProtectedPlaces places_;
};

TEST_P(SlaveJobDestinations, RefusedOrAccepted) {
    const DestinationCase& c = GetParam();
    const SYNC_ERROR code = CheckSlaveJobDestination(Resolve(c.path), places_);
    EXPECT_EQ(code, c.refused ? SE_FS_RESTRICTED_AREA : 0) << Resolve(c.path);
}

// RootByDots holds at any scratch depth: surplus ".." steps stay at "/", and stopping short still
// lands above home.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlaveJobDestinations,
    ::testing::Values(DestinationCase{"FileSystemRoot", "/", true},
                      DestinationCase{"RootByDots", "data/../../../../../../../..", true},
                      DestinationCase{"Home", "users/me", true},
                      DestinationCase{"HomeWithTrailingSlash", "users/me/", true},
                      DestinationCase{"AboveHome", "users", true},
                      DestinationCase{"LinkToHome", "home-link", true},
                      DestinationCase{"HomeByDots", "data/../users/me", true},
                      DestinationCase{"StorageFolder", "store", true},
                      DestinationCase{"InsideStorage", "store/inner", true},
                      DestinationCase{"NewFolderInsideStorage", "store/new/job", true},
                      DestinationCase{"DirectoryRootForbids", "forbidden/job", true},
                      DestinationCase{"Relative", "rel:data/job", true},
                      DestinationCase{"Empty", "rel:", true},
                      DestinationCase{"DanglingLink", "dangling", true},
                      DestinationCase{"OrdinaryFolder", "data", false},
                      DestinationCase{"NewFolder", "data/new/job", false},
                      DestinationCase{"BelowHome", "users/me/inbox", false}),
    [](const ::testing::TestParamInfo<DestinationCase>& info) { return std::string(info.param.name); });

}  // namespace
