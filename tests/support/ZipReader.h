// Reads a zip archive back entry by entry, for tests that check what the code wrote.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ZipEntry {
    std::string name;
    std::string content;
    uint64_t method = 0;  // 0 stored, 8 deflated
};

// Every entry in archive order; empty when the file is not a zip archive.
inline std::vector<ZipEntry> ReadZip(const std::string& path) {
    std::vector<ZipEntry> entries;
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) return entries;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[256];
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        ZipEntry entry{name, std::string(), info.compression_method};
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            char buffer[65536];
            int n;
            while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) entry.content.append(buffer, n);
            unzCloseCurrentFile(zip);
        }
        entries.push_back(std::move(entry));
    }
    unzClose(zip);
    return entries;
}

}  // namespace testsupport
