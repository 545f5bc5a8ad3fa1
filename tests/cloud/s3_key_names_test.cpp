// Which keys a folder can hold as paths: the ones another client may have
// written that would name a path outside the folder, two paths or none.

#include <gtest/gtest.h>

#include <string>

#include "cloud/s3/S3KeyNames.h"

namespace s3_key_names_test {

TEST(S3KeyNames, OnlyNamesBelowTheFolderAreUsable) {
    using F = S3KeyFault;
    const struct {
        std::string key;
        const char* prefix;
        uint64_t size;
        bool nested;
        S3KeyFault fault;
    } cases[] = {
        {"docs/a.txt", "docs/", 5, false, F::kNone},
        {"docs/sub/", "docs/", 0, false, F::kNone},
        {"docs/sub/b.txt", "docs/", 3, true, F::kNone},
        {"top.txt", "", 1, false, F::kNone},
        {"...", "", 0, false, F::kNone},
        {"docs/.hidden", "docs/", 0, false, F::kNone},
        // A child's key below another child in a listing of children.
        {"docs/sub/b.txt", "docs/", 3, false, F::kNotChild},
        {"other/a.txt", "docs/", 1, false, F::kOutsideFolder},
        {"doc", "docs/", 1, false, F::kOutsideFolder},
        {"docs//x", "docs/", 1, true, F::kEmptyName},
        {"docs//", "docs/", 0, false, F::kEmptyName},
        {"docs/a//", "docs/", 0, true, F::kEmptyName},
        {"docs/./x", "docs/", 1, true, F::kDotName},
        {"docs/..", "docs/", 0, false, F::kDotName},
        {"docs/../../etc/passwd", "docs/", 9, true, F::kDotName},
        {"docs/x/../", "docs/", 0, true, F::kDotName},
        {"..", "", 1, false, F::kDotName},
        {std::string("docs/a\0b", 8), "docs/", 1, false, F::kNul},
        // A marker object with content: a folder and a file at once.
        {"docs/x/", "docs/", 7, false, F::kMarkerWithContent},
        {"docs/x/", "docs/", 0, false, F::kNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S3CheckKey(c.key, c.prefix, c.size, c.nested), c.fault)
            << S3PrintableKey(c.key) << " under " << c.prefix;
    }
}

TEST(S3KeyNames, LogTextShowsEveryByte) {
    EXPECT_EQ(S3PrintableKey(std::string("a\0b\n\\c\x7f", 7)), "a\\x00b\\x0a\\\\c\\x7f");
    EXPECT_EQ(S3PrintableKey("docs/é.txt"), "docs/é.txt");
}

}  // namespace s3_key_names_test
