#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "fs/util/osfile/TempNames.h"
#include "support/TestFiles.h"
#include "util/string/strfmt.h"

namespace {

using namespace testsupport;

// Sets or clears TMPDIR for a scope.
class ScopedTmpDir {
public:
    explicit ScopedTmpDir(const char* value) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (value) ::setenv("TMPDIR", value, 1);
        else ::unsetenv("TMPDIR");
    }
    ~ScopedTmpDir() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

std::string TempPath(size_t size = 1024) {
    std::string buffer(size, '#');
    const size_t len = GetTempPath(size, buffer.data());
    EXPECT_EQ(buffer[len], '\0');
    return buffer.substr(0, len);
}

TEST(TempNamesTest, TempPathFromEnvironment) {
    struct Case {
        const char* tmpdir;
        const char* expected;
    };
    for (const Case& c : {Case{nullptr, "/tmp"}, Case{"/var/folders/x/", "/var/folders/x"},
                          Case{"/data/tmp", "/data/tmp"}, Case{"/a//", "/a/"}, Case{"", ""}}) {
        SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
        ScopedTmpDir env(c.tmpdir);
        EXPECT_EQ(TempPath(), c.expected);
    }
}

TEST(TempNamesTest, TempPathTooLongIsRefusedNotCut) {
    ScopedTmpDir env("/var/folders/x");
    EXPECT_EQ(TempPath(15), "/var/folders/x");
    char small[8] = "#######";
    errno = 0;
    EXPECT_EQ(GetTempPath(sizeof(small), small), 0u);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(small[0], '\0');
}

TEST(TempNamesTest, NameFormatAndDefaultExtension) {
    ScopedTmpDir env("/var/folders/x/");
    std::string path;
    std::string extension;
    GetTempFileName(&path, &extension);
    EXPECT_EQ(extension, "qvm");
    const std::string pid = StrFormat("%08x", static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(std::regex_match(path, std::regex("/var/folders/x/" + pid + "-[0-9a-f]{4,}\\.qvm"))) << path;

    extension = "part";
    GetTempFileName(&path, &extension);
    EXPECT_EQ(extension, "part");
    EXPECT_TRUE(std::regex_match(path, std::regex("/var/folders/x/" + pid + "-[0-9a-f]{4,}\\.part"))) << path;
}

TEST(TempNamesTest, NamesAreDistinctUnguessableAndFree) {
    TempDir dir("temp_names_test.");
    ScopedTmpDir env(dir.path().c_str());
    std::set<std::string> names;
    std::set<std::string> tails;
    for (int i = 0; i < 200; ++i) {
        std::string path;
        std::string extension = "tmp";
        GetTempFileName(&path, &extension);
        ASSERT_EQ(path.rfind(dir.path() + "/", 0), 0u) << path;
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
        names.insert(path);
        // Beyond the counter's digits: the random part differs every time.
        tails.insert(path.substr(path.size() - 4 - 16, 16));
        if (i % 2 == 0) {
            ASSERT_TRUE(WriteFile(path, "taken"));
        }
    }
    EXPECT_EQ(names.size(), 200u);
    EXPECT_EQ(tails.size(), 200u);
}

TEST(TempNamesTest, EmptyFolderGivesEmptyName) {
    for (const char* value : {"", "/"}) {
        ScopedTmpDir env(value);
        std::string path = "previous";
        std::string extension;
        GetTempFileName(&path, &extension);
        EXPECT_EQ(path, "");
    }
}

}  // namespace
