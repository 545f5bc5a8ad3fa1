#include "util/process/Version.h"

#include <cstdio>

#include "util/print/LogPrint.h"

Version::Version(uint32_t packed)
    : major(static_cast<int32_t>(packed >> 24)),
      minor(static_cast<int32_t>((packed >> 16) & 0xff)),
      build(static_cast<int32_t>(packed & 0xff)) {}

void Version::Parse(const std::string& text) {
    major = minor = build = revision = 0;
    std::sscanf(text.c_str(), "%d.%d.%d.%d", &major, &minor, &build, &revision);
}

std::string Version::ToString(int parts) const {
    char buf[64];
    int n;
    switch (parts) {
        case 1: n = std::snprintf(buf, sizeof(buf), "%d", major); break;
        case 2: n = std::snprintf(buf, sizeof(buf), "%d.%d", major, minor); break;
        case 3: n = std::snprintf(buf, sizeof(buf), "%d.%d.%d", major, minor, build); break;
        case 4: n = std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", major, minor, build, revision); break;
        default:
            ReportAssertFailure(QS_ASSERT_SOURCE("util/Version"), 69, kAssertCode);
            return std::string();
    }
    return std::string(buf, static_cast<size_t>(n));
}

int Version::Compare(const Version& a, const Version& b) {
    const uint32_t x[4] = {uint32_t(a.major), uint32_t(a.minor), uint32_t(a.build), uint32_t(a.revision)};
    const uint32_t y[4] = {uint32_t(b.major), uint32_t(b.minor), uint32_t(b.build), uint32_t(b.revision)};
    for (int i = 0; i < 4; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

const char* GetSourceRevision() { return QUORBEL_SOURCE_REVISION; }

Version GetAppVersion() {
    return Version(QUORBEL_VERSION_MAJOR, QUORBEL_VERSION_MINOR, QUORBEL_VERSION_PATCH, QUORBEL_VERSION_BUILD);
}
