#pragma once
// Byte-level helpers for tests that build ZIP archives by hand.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Raw DEFLATE (no zlib header), as ZIP entries hold it.
inline std::string RawDeflate(const std::string& data) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A gzip member of stored deflate blocks: its size is the data's plus 18,
// plus 5 per block of up to 65535 bytes, whatever the data holds.
inline std::string GzipStored(const std::string& data) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(data.size() - at, 65535);
        out.push_back(at + n == data.size() ? 1 : 0);
        out.push_back(char(n & 0xFF));
        out.push_back(char(n >> 8));
        out.push_back(char(~n & 0xFF));
        out.push_back(char((~n >> 8) & 0xFF));
        out.append(data, at, n);
        at += n;
    } while (at < data.size());
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    for (int i = 0; i < 4; ++i) out.push_back(char((crc >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i) out.push_back(char((data.size() >> (8 * i)) & 0xFF));
    return out;
}

// Little-endian fields.
inline void Put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// One entry of a hand-made archive. The optional fields put values that
// differ from the truth in both headers, for damaged archives; a name ending
// in "/" is a folder entry.
struct ZipEntry {
    ZipEntry(std::string n, std::string d, uint16_t m = 8) : name(std::move(n)), data(std::move(d)), method(m) {}
    std::string name;
    std::string data;
    uint16_t method = 8;  // 8 deflated, 0 stored
    uint16_t flags = 0;
    std::string extra;  // local header only
    std::optional<uint32_t> compressedSize;
    std::optional<uint32_t> uncompressedSize;
    std::optional<uint32_t> crc;
};

// Local headers (30 bytes each, then name, extra and body), then a central
// directory, as ZIP writers lay them out.
inline std::string ZipArchive(const std::vector<ZipEntry>& entries) {
    std::string zip;
    std::string central;
    for (const ZipEntry& entry : entries) {
        const std::string body = entry.method == 8 ? RawDeflate(entry.data) : entry.data;
        const uint32_t crc = entry.crc.value_or(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        const uint32_t packed = entry.compressedSize.value_or(static_cast<uint32_t>(body.size()));
        const uint32_t plain = entry.uncompressedSize.value_or(static_cast<uint32_t>(entry.data.size()));
        const uint32_t offset = static_cast<uint32_t>(zip.size());
        Put32(zip, 0x04034B50);
        Put16(zip, 20);
        Put16(zip, entry.flags);
        Put16(zip, entry.method);
        Put16(zip, 0);     // time
        Put16(zip, 0x21);  // date: 1980-01-01
        Put32(zip, crc);
        Put32(zip, packed);
        Put32(zip, plain);
        Put16(zip, static_cast<uint32_t>(entry.name.size()));
        Put16(zip, static_cast<uint32_t>(entry.extra.size()));
        zip += entry.name + entry.extra + body;

        Put32(central, 0x02014B50);
        Put16(central, 20);
        Put16(central, 20);
        Put16(central, entry.flags);
        Put16(central, entry.method);
        Put16(central, 0);
        Put16(central, 0x21);
        Put32(central, crc);
        Put32(central, packed);
        Put32(central, plain);
        Put16(central, static_cast<uint32_t>(entry.name.size()));
        Put16(central, 0);  // extra
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        Put32(central, !entry.name.empty() && entry.name.back() == '/' ? 0x10 : 0);
        Put32(central, offset);
        central += entry.name;
    }
    const uint32_t centralOffset = static_cast<uint32_t>(zip.size());
    zip += central;
    Put32(zip, 0x06054B50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, static_cast<uint32_t>(entries.size()));
    Put16(zip, static_cast<uint32_t>(entries.size()));
    Put32(zip, static_cast<uint32_t>(central.size()));
    Put32(zip, centralOffset);
    Put16(zip, 0);
    return zip;
}

}  // namespace testsupport
