// Which keys a folder can hold as paths: the ones another client may have
// written that would name a path outside the folder, two paths or none.

#include <gtest/gtest.h>

#include <string>

#include "cloud/CloudKeyNames.h"

namespace cloud_key_names_test {

TEST(CloudKeyNames, OnlyNamesBelowTheFolderAreUsable) {
    using F = CloudKeyFault;
    const struct {
        std::string key;
        const char* prefix;
        uint64_t size;
        bool nested;
        CloudKeyFault fault;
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
        EXPECT_EQ(CloudCheckKey(c.key, c.prefix, c.size, c.nested), c.fault)
            << CloudPrintableKey(c.key) << " under " << c.prefix;
    }
}

TEST(CloudKeyNames, LogTextShowsEveryByte) {
    EXPECT_EQ(CloudPrintableKey(std::string("a\0b\n\\c\x7f", 7)), "a\\x00b\\x0a\\\\c\\x7f");
    EXPECT_EQ(CloudPrintableKey("docs/é.txt"), "docs/é.txt");
}

}  // namespace cloud_key_names_test
