// The language bundle reader against archives written here with zlib,
// including damaged ones.

#include "util/i18n/LanguageBundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/TestFiles.h"
#include "support/ZipBytes.h"

namespace {

using testsupport::TempDir;
using testsupport::Rewrite;
using testsupport::WriteFile;

using testsupport::ZipArchive;
using testsupport::ZipEntry;

// Readers come from Create and must go back through Destroy; tying that to the pointer covers
// tests that an ASSERT leaves early.
struct ReaderDeleter {
    void operator()(ArchiveReader* reader) const { ArchiveReader::Destroy(reader); }
};
using ReaderPtr = std::unique_ptr<ArchiveReader, ReaderDeleter>;

// start is the byte offset in the file at which the archive begins. Tests call Open themselves,
// because its result is part of what they check.
ReaderPtr MakeReader(const std::string& path, uint64_t start = 0) {
    return ReaderPtr(ArchiveReader::Create(path.c_str(), start));
}

// The entry as a string, or nullopt when the reader gives null. Checks the
// NUL the reader promises after the bytes.
std::optional<std::string> Read(ArchiveReader* reader, const char* name) {
    // No entry read in these tests has 12345 bytes, so a length that ReadEntry leaves unset cannot
    // pass for a right one.
    size_t length = 12345;
    char* data = ArchiveReader::ReadEntry(reader, name, &length);
    if (!data) return std::nullopt;
    EXPECT_EQ(data[length], '\0');
    std::string out(data, length);
    // The buffer belongs to the caller and is released with free, so the bytes are copied out
    // first.
    std::free(data);
    return out;
}

std::vector<std::string> Names(const ArchiveReader* reader) {
    std::vector<std::string> names;
    for (uint64_t i = 0; i < reader->EntryCount(); ++i) names.push_back(reader->EntryName(i));
    return names;
}

const std::string kEnglish = "Low disk space\nRemote peer\nDownloads\n";
const std::string kGerman = "Wenig Speicherplatz\nEntfernter Peer\nDownloads\n";

std::vector<ZipEntry> SampleItems() {
    ZipEntry english{"english.txt", kEnglish};
    ZipEntry german{"Deutsch!de.txt", kGerman};
    german.method = 0;
    // An extra field is a two-byte id, a two-byte little-endian size and the data: 05 00 announces
    // the five bytes after it, nine in total. It sits between name and data, so a reader that
    // skipped just the name would start nine bytes too early. The explicit length is needed
    // because of the zero byte.
    german.extra = std::string("\x75\x70\x05\x00\x01zzzz", 9);
    ZipEntry empty{"empty.txt", ""};
    return {english, german, empty};
}

TEST(LanguageBundle, ReadsStoredAndDeflatedEntriesInArchiveOrder) {
    TempDir dir("bundle");
    const std::string path = dir / "trovel.lng";
    std::vector<ZipEntry> items = SampleItems();
    // Bit 11 of the ZIP flags marks a UTF-8 name; it is set here but not on the second entry, so
    // utf8Name must differ between the two.
    items[0].flags = 0x0800;
    ASSERT_TRUE(WriteFile(path, ZipArchive(items)));

    ReaderPtr reader = MakeReader(path);
    ASSERT_TRUE(ArchiveReader::Open(reader.get()));
    EXPECT_EQ(Names(reader.get()), (std::vector<std::string>{"english.txt", "Deutsch!de.txt", "empty.txt"}));
    EXPECT_EQ(reader->entries[0].method, 8);
    EXPECT_EQ(reader->entries[0].utf8Name, 1);
    EXPECT_EQ(reader->entries[1].method, 0);
    EXPECT_EQ(reader->entries[1].utf8Name, 0);
    EXPECT_EQ(reader->entries[1].uncompressedSize, kGerman.size());

    EXPECT_EQ(Read(reader.get(), "english.txt"), kEnglish);
    EXPECT_EQ(Read(reader.get(), "Deutsch!de.txt"), kGerman);  // behind an extra field
    EXPECT_EQ(Read(reader.get(), "empty.txt"), std::string());
}

TEST(LanguageBundle, ReadsALargeDeflatedEntry) {
    TempDir dir("bundle");
    const std::string path = dir / "trovel.lng";
    std::string big;
    std::mt19937 random(7);
    // Random letters carry about 4.7 bits each, so the deflated data stays above 100,000 bytes
    // instead of collapsing as repeated text would.
    for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>('a' + random() % 26));
    ASSERT_TRUE(WriteFile(path, ZipArchive({{"big.txt", big}})));
    ReaderPtr reader = MakeReader(path);
    ASSERT_TRUE(ArchiveReader::Open(reader.get()));
    EXPECT_EQ(Read(reader.get(), "big.txt"), big);
}

TEST(LanguageBundle, NamesAreComparedByteForByte) {
    TempDir dir("bundle");
    const std::string path = dir / "trovel.lng";
    ASSERT_TRUE(WriteFile(path, ZipArchive(SampleItems())));
    ReaderPtr reader = MakeReader(path);
    ASSERT_TRUE(ArchiveReader::Open(reader.get()));
    // Near misses of names that are in the archive: other case, one character short, a trailing
    // blank. None may match, so the lookup neither folds case nor trims.
    for (const char* name : {"English.txt", "ENGLISH.TXT", "english.tx", "english.txt ", "", "deutsch!de.txt"}) {
        EXPECT_EQ(Read(reader.get(), name), std::nullopt) << name;
    }
}

TEST(LanguageBundle, FileWithoutLocalHeaderAtStartHasNoEntries) {
    TempDir dir("bundle");
    const std::string path = dir / "trovel.lng";
    const std::string emptyZip = ZipArchive({});
    // An empty file, two letters, plain text, an archive without entries, and a good archive
    // behind four bytes of junk. The last shows that the reader expects a header exactly at the
    // start offset and does not search for one.
    for (const std::string& content : {std::string(), std::string("PK"), std::string("just some text, not an archive"),
                                       emptyZip, "junk" + ZipArchive(SampleItems())}) {
        ASSERT_TRUE(WriteFile(path, content));
        ReaderPtr reader = MakeReader(path);
        // Open succeeds with an empty list here; a false result is kept for cases such as an
        // absent file or a header the reader refuses.
        EXPECT_TRUE(ArchiveReader::Open(reader.get())) << content.size();
        EXPECT_EQ(reader->EntryCount(), 0u);
        EXPECT_EQ(Read(reader.get(), "english.txt"), std::nullopt);
    }
}

TEST(LanguageBundle, StartOffsetSkipsALeadingStub) {
    TempDir dir("bundle");
    const std::string path = dir / "trovel.lng";
    const std::string stub(100, 'x');
    ASSERT_TRUE(WriteFile(path, stub + ZipArchive(SampleItems())));

    ReaderPtr atStub = MakeReader(path, stub.size());
    ASSERT_TRUE(ArchiveReader::Open(atStub.get()));
    EXPECT_EQ(atStub->EntryCount(), 3u);
    EXPECT_EQ(Read(atStub.get(), "Deutsch!de.txt"), kGerman);

    // An offset of 1,048,576 lies far past the end of the file, which counts as an empty archive
    // and not as an error.
    ReaderPtr pastEnd = MakeReader(path, 1u << 20);
    EXPECT_TRUE(ArchiveReader::Open(pastEnd.get()));
    EXPECT_EQ(pastEnd->EntryCount(), 0u);
}

TEST(LanguageBundle, MissingFileFails) {
    TempDir dir("bundle");
    ReaderPtr reader = MakeReader(dir / "absent.lng");
    EXPECT_FALSE(ArchiveReader::Open(reader.get()));
    EXPECT_EQ(Read(reader.get(), "english.txt"), std::nullopt);
    EXPECT_EQ(ArchiveReader::Create(nullptr, 0), nullptr);
    EXPECT_FALSE(ArchiveReader::Open(nullptr));
    ArchiveReader::Destroy(nullptr);
}

TEST(LanguageBundle, UnsupportedHeadersFailTheWholeList) {
    struct Case {
        const char* what;
        ZipEntry item;
    };
    ZipEntry descriptor{"d.txt", "data"};
    // With flag bit 3 the sizes follow the data in a descriptor and the header cannot be relied on
    // for them, so a walk from header to header would not know where the next one starts.
    descriptor.flags = 0x0008;
    ZipEntry encrypted{"e.txt", "data"};
    encrypted.flags = 0x0001;
    ZipEntry storedSizesDiffer{"s.txt", "data"};
    storedSizesDiffer.method = 0;
    storedSizesDiffer.uncompressedSize = 5;
    ZipEntry otherMethod{"m.txt", "data"};
    otherMethod.method = 12;
    ZipEntry longName{std::string(1025, 'n'), "data"};
    ZipEntry hugeDeflated{"h.txt", "data"};
    // 0x80000000 is 2^31, one more than a signed 32-bit number holds.
    hugeDeflated.compressedSize = 0x80000000u;
    ZipEntry hugeStored{"h.txt", "data"};
    hugeStored.method = 0;
    hugeStored.compressedSize = 0x80000000u;
    // Both sizes are raised together; otherwise the entry would fail for unequal stored sizes and
    // the size limit would go untested.
    hugeStored.uncompressedSize = 0x80000000u;
    const Case cases[] = {
        {"data descriptor", descriptor}, {"encrypted", encrypted},     {"stored sizes differ", storedSizesDiffer},
        {"method 12", otherMethod},      {"name of 1025", longName},   {"deflated 2 GiB", hugeDeflated},
        {"stored 2 GiB", hugeStored},
    };
    TempDir dir("bundle");
    const std::string path = dir / "trovel.lng";
    for (const Case& c : cases) {
        // A good entry first: a failure must not leave a partial list behind.
        ASSERT_TRUE(WriteFile(path, ZipArchive({{"english.txt", kEnglish}, c.item})));
        ReaderPtr reader = MakeReader(path);
        EXPECT_FALSE(ArchiveReader::Open(reader.get())) << c.what;
        EXPECT_EQ(reader->EntryCount(), 0u) << c.what;
    }

    // 1,024 characters is still a name.
    ASSERT_TRUE(WriteFile(path, ZipArchive({{std::string(1024, 'n'), "data"}})));
    ReaderPtr reader = MakeReader(path);
    EXPECT_TRUE(ArchiveReader::Open(reader.get()));
    EXPECT_EQ(Read(reader.get(), std::string(1024, 'n').c_str()), "data");
}

// The headers here are acceptable, so Open succeeds and lists the entry; a failure belongs to that
// one entry and comes from ReadEntry.
TEST(LanguageBundle, EntrySizesAreCheckedBeforeReading) {
    struct Case {
        const char* what;
        ZipEntry item;
        std::optional<std::string> expected;
    };
    ZipEntry overCap{"x.txt", "data"};
    overCap.uncompressedSize = kArchiveMaxEntrySize + 1;
    ZipEntry atCapButLies{"x.txt", "data"};
    atCapButLies.uncompressedSize = kArchiveMaxEntrySize;  // read, then inflate ends early
    ZipEntry tooSmall{"x.txt", "more data than declared"};
    // The 23 bytes inflate past the declared 4, so the read must fail and not return the first
    // four.
    tooSmall.uncompressedSize = 4;
    ZipEntry tooLarge{"x.txt", "data"};
    // Declaring too much is tolerated: the result has the four bytes that were inflated, not 100.
    tooLarge.uncompressedSize = 100;
    ZipEntry pastEnd{"x.txt", "data"};
    pastEnd.method = 0;
    // 0x7000000 is 117,440,512 bytes, far beyond the end of this small file. Both sizes are set so
    // that the stored entry still passes the check for equal sizes.
    pastEnd.compressedSize = pastEnd.uncompressedSize = 0x7000000;
    ZipEntry storedBadCrc{"x.txt", "data"};
    storedBadCrc.method = 0;
    storedBadCrc.crc = 0x12345678;
    ZipEntry deflatedBadCrc{"x.txt", "data"};
    deflatedBadCrc.crc = 0x12345678;
    const Case cases[] = {
        {"over the cap", overCap, std::nullopt},
        {"stored, CRC differs", storedBadCrc, std::nullopt},
        {"deflated, CRC differs", deflatedBadCrc, std::nullopt},
        {"declared at the cap", atCapButLies, "data"},
        {"inflates past the declared size", tooSmall, std::nullopt},
        {"inflates to less than declared", tooLarge, "data"},
        {"data past the end of the file", pastEnd, std::nullopt},
    };
    TempDir dir("bundle");
    const std::string path = dir / "trovel.lng";
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(path, ZipArchive({c.item})));
        ReaderPtr reader = MakeReader(path);
        ASSERT_TRUE(ArchiveReader::Open(reader.get())) << c.what;
        EXPECT_EQ(Read(reader.get(), "x.txt"), c.expected) << c.what;
    }
}

TEST(LanguageBundle, CorruptDeflateDataGivesNull) {
    TempDir dir("bundle");
    const std::string path = dir / "trovel.lng";
    std::string zip = ZipArchive({{"x.txt", "Some text that deflates to a few bytes."}});
    // The deflated data follows the 30-byte header and the 5-byte name.
    zip[35] = static_cast<char>(0xFF);  // reserved block type
    ASSERT_TRUE(WriteFile(path, zip));
    ReaderPtr reader = MakeReader(path);
    // Open still succeeds: the damage lies in the entry's data, not in its header, and shows up
    // when the entry is inflated.
    ASSERT_TRUE(ArchiveReader::Open(reader.get()));
    EXPECT_EQ(Read(reader.get(), "x.txt"), std::nullopt);
}

TEST(LanguageBundle, ReplacedFileIsReadAgainBeforeTheEntry) {
    TempDir dir("bundle");
    const std::string path = dir / "trovel.lng";
    ASSERT_TRUE(WriteFile(path, ZipArchive({{"a.txt", "first"}})));
    ReaderPtr reader = MakeReader(path);
    ASSERT_TRUE(ArchiveReader::Open(reader.get()));

    // Replaced by rename within the same second: the entry now sits elsewhere.
    const std::string next = dir / "next.lng";
    // The padding entry moves a.txt to a later offset, so a reader that trusted its old list would
    // read from the wrong place.
    ASSERT_TRUE(WriteFile(next, ZipArchive({{"padding.txt", std::string(300, 'p')}, {"a.txt", "second"}})));
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    // Open is not called again: ReadEntry itself must notice the new file and list it afresh
    // before looking up the name.
    EXPECT_EQ(Read(reader.get(), "a.txt"), "second");
    EXPECT_EQ(Names(reader.get()), (std::vector<std::string>{"padding.txt", "a.txt"}));

    // Rewritten in place.
    ASSERT_TRUE(WriteFile(path, ZipArchive({{"a.txt", "third, and longer"}})));
    EXPECT_EQ(Read(reader.get(), "a.txt"), "third, and longer");
    EXPECT_EQ(reader->EntryCount(), 1u);

    // Replaced by something that is not an archive at all.
    ASSERT_TRUE(WriteFile(path, "gone"));
    EXPECT_EQ(Read(reader.get(), "a.txt"), std::nullopt);
    // The old list must be dropped too, or it would still name an entry the file does not have.
    EXPECT_EQ(reader->EntryCount(), 0u);
}

// Whatever the damage, the reader answers null or the entry as it was written.
void ExpectSafe(ArchiveReader* reader, const std::vector<ZipEntry>& items) {
    for (const ZipEntry& item : items) {
        size_t length = 0;
        char* data = ArchiveReader::ReadEntry(reader, item.name.c_str(), &length);
        // Null is an accepted answer for a damaged archive. When bytes do come back they must
        // equal the original, which a plain bounds check would not ensure.
        if (!data) continue;
        EXPECT_LE(length, kArchiveMaxEntrySize);
        EXPECT_EQ(data[length], '\0');
        EXPECT_EQ(std::string(data, length), item.data) << item.name;
        std::free(data);
    }
}

TEST(LanguageBundle, TruncatedArchivesNeverReadOutOfBounds) {
    TempDir dir("bundle");
    const std::string path = dir / "trovel.lng";
    const std::vector<ZipEntry> items = SampleItems();
    const std::string zip = ZipArchive(items);
    for (size_t cut = 0; cut < zip.size(); ++cut) {
        ASSERT_TRUE(Rewrite(path, zip.substr(0, cut)));
        ReaderPtr reader = MakeReader(path);
        // Either result is acceptable for a cut archive, and the reads that follow must behave
        // after both.
        ArchiveReader::Open(reader.get());
        ExpectSafe(reader.get(), items);
    }
}

TEST(LanguageBundle, CorruptedArchivesNeverReadOutOfBounds) {
    TempDir dir("bundle");
    const std::string path = dir / "trovel.lng";
    const std::vector<ZipEntry> items = SampleItems();
    const std::string zip = ZipArchive(items);
    // Every byte flipped in turn, then random multi-byte damage.
    for (size_t at = 0; at < zip.size(); ++at) {
        std::string damaged = zip;
        damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
        ASSERT_TRUE(Rewrite(path, damaged));
        ReaderPtr reader = MakeReader(path);
        ArchiveReader::Open(reader.get());
        ExpectSafe(reader.get(), items);
    }
    // The fixed seed makes a failing round repeatable. Up to four bytes change per round, so
    // damage can hit several fields at once, such as a size and the checksum.
    std::mt19937 random(1234);
    for (int round = 0; round < 300; ++round) {
        std::string damaged = zip;
        for (int n = 0; n < 4; ++n) damaged[random() % damaged.size()] = static_cast<char>(random());
        ASSERT_TRUE(Rewrite(path, damaged));
        ReaderPtr reader = MakeReader(path);
        ArchiveReader::Open(reader.get());
        ExpectSafe(reader.get(), items);
    }
}

}  // namespace
