#pragma once
// Four-part version numbers: parsed from and printed as dotted text, ordered
// field by field with each field taken as unsigned (so -1 sorts last).

#include <cstdint>
#include <string>

struct Version {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
    int32_t revision = 0;

    Version() = default;
    Version(int32_t major_, int32_t minor_, int32_t build_, int32_t revision_)
        : major(major_), minor(minor_), build(build_), revision(revision_) {}
    explicit Version(const std::string& text) { Parse(text); }
    // Major from bits 24-31, minor from 16-23, build from 0-7.
    explicit Version(uint32_t packed);

    // "%d.%d.%d.%d" after clearing all fields: missing trailing parts stay 0,
    // anything after the fourth number is ignored.
    void Parse(const std::string& text);
    // The first `parts` fields (1 to 4) joined by '.'; any other count is a
    // programming error and gives an empty text.
    std::string ToString(int parts = 4) const;

    friend bool operator<(const Version& a, const Version& b) { return Compare(a, b) < 0; }
    friend bool operator>(const Version& a, const Version& b) { return Compare(a, b) > 0; }
    friend bool operator==(const Version& a, const Version& b) { return Compare(a, b) == 0; }

private:
    static int Compare(const Version& a, const Version& b);
};

// The running build's version.
Version GetAppVersion();
// The source revision the build was made from (a git commit id in hex);
// forty zeros when the sources were not a git checkout.
const char* GetSourceRevision();
