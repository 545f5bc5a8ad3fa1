/*
 * Checks the binary network form of a SyncFileEntry in both directions: WriteNet produces it, and
 * a constructor that also takes the sender's peer id reads it. Form lays the same bytes out by
 * hand, so a test can alter single values and expect either a refusal with one log line or an
 * entry that writes the bytes back unchanged. Owner and ACL ids are local to an agent, so reading
 * translates them through the folder's tables or takes them from a base entry. The signing form
 * avoids such ids, which is shown by comparing two folders that number the same owner differently.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/EntryFormsFolder.h"
#include "fs/FileEntryExtra.h"
#include "fs/LineCapture.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/TreeFixture.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"

namespace entry_net_form_test {

using testsupport::EntryFormsFolder;

// Each number is the field's key in FileEntryExtra, and for fields 2 to 6 also its bit in the
// presence word: the hash, field 3, is announced by 1 << 3 = 8.
constexpr uint32_t kSigField = 2;
constexpr uint32_t kHashField = 3;
constexpr uint32_t kLinkField = 4;
constexpr uint32_t kAclField = 5;
constexpr uint32_t kEtagField = 6;
// These two keep what a received form holds beyond the known layout, so that it can be written out
// again.
constexpr uint32_t kCarriedMainField = 29;
constexpr uint32_t kCarriedExtraField = 30;

// The top byte is widened before its shift, because a promoted int would be shifted into its sign
// bit for values from 0x80 up.
uint32_t LE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Low word first, so the eight bytes are little-endian as a whole.
void Put64(std::vector<uint8_t>& out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}

// A network form as a peer sends it: a created file of 10 bytes in one
// piece unless changed.
struct Form {
    uint32_t m = 56;
    // The form states the main part size twice, in the header and in the type word. This second
    // copy is separate from m so that a test can make them disagree; a test that changes m must
    // change both.
    uint32_t packedSize = 56;
    // Bit n announces field n in the extra part. Bytes does not derive it from extra, so a test
    // sets the two together.
    uint32_t presence = 0;
    // An id in the sender's numbering, not in the reader's.
    uint32_t owner = 0;
    uint32_t type = FT_FILE;
    uint64_t size = 10;
    uint32_t pieces = 1;
    std::vector<uint8_t> tail;   // main-part bytes past the 56 known ones
    std::vector<uint8_t> extra;  // the extra part
    std::string path = "d/f";

    // The buffer is a 4-byte header, a main part of m bytes, the extra part and then the path,
    // which has no length of its own and runs to the end. The order of the writes fixes the
    // offsets that tests rely on: flags at 48, the type word at 52, presence at 56. The presence
    // word closes the 56 known bytes, so the tail follows it.
    ByteVector Bytes() const {
        std::vector<uint8_t> out;
        // The low ten bits hold the main part size and the rest the extra part size: 3 extra bytes
        // give 3 << 10 | 56 = 3128.
        Put32(out, static_cast<uint32_t>(extra.size()) << 10 | m);
        Put32(out, 1000);  // time
        Put32(out, 0644);  // perm
        Put32(out, pieces);
        Put32(out, 0);  // have
        Put64(out, size);
        Put64(out, 5);  // otime
        Put32(out, 900);         // mtime
        Put32(out, 0xFFFFFFFF);  // ctime
        Put32(out, owner);
        Put32(out, SyncFileEntry::kDefaultFlags);
        // The main part size sits from bit 22 up, the type from bit 6 and the state from bit 2.
        Put32(out, packedSize << 22 | type << 6 | SyncFileEntry::kCreated << 2);
        Put32(out, presence);
        out.insert(out.end(), tail.begin(), tail.end());
        out.insert(out.end(), extra.begin(), extra.end());
        out.insert(out.end(), path.begin(), path.end());
        return ByteVector(out.data(), out.size());
    }
};

class EntryNetFormTest : public ::testing::Test {
protected:
    // Registers the peer that Read names as the sender; without it even the sender's own id 0
    // could not be translated.
    EntryNetFormTest() { senderId = f.AddPeer(0x51); }

    // The base stands for the local entry, which supplies owner and ACL ids where the sender's
    // have no mapping yet.
    SyncFileEntry Read(const ByteVector& bytes, const SyncFileEntry* base = nullptr) {
        return SyncFileEntry(f.ctx, bytes.data(), bytes.size(), EntryFormsFolder::Peer(0x51), base);
    }
    // A constructor has no result to return, so a refused form shows as an entry left in state
    // kUnknown.
    static bool Accepted(const SyncFileEntry& e) { return e.GetStateRaw() != SyncFileEntry::kUnknown; }
    static ByteVector Net(const SyncFileEntry& e) {
        ByteVector out;
        e.WriteNet(out);
        return out;
    }
    // One line that contains the text since the last call.
    void ExpectLine(const std::string& text, const std::string& what) {
        const std::vector<std::string> lines = capture.Take();
        // A failed assert leaves just this helper, not the calling test, but it keeps lines[0]
        // from being read when nothing was logged.
        ASSERT_EQ(lines.size(), 1u) << what;
        EXPECT_NE(lines[0].find(text), std::string::npos) << what << ": " << lines[0];
    }

    EntryFormsFolder f;
    uint32_t senderId = 0;
    LineCapture capture;
};

TEST_F(EntryNetFormTest, LocalRecordsGiveTheCompactForm) {
    SyncFileEntry folder(f.ctx, PathVectorT<std::string>("d", '/'), FT_DIRECTORY);
    ByteVector out = Net(folder);
    // 4 header bytes, 56 of main part and the one-byte path "d", which is therefore byte 60.
    ASSERT_EQ(out.size(), 61u);
    EXPECT_EQ(LE32(out.data()), 56u);
    EXPECT_EQ(out[60], 0x64);
    EXPECT_EQ(LE32(out.data() + 52) >> 22, 56u);
    // Bits 10 to 17 are zero in the form; the reader sets the version itself, as the round trip
    // below gets 1 from a form that carries 0.
    EXPECT_EQ(LE32(out.data() + 52) >> 10 & 0xFF, 0u);  // no layout version on the wire

    ByteVector hash(std::string(20, '\x11'));
    SyncFileEntry file(f.ctx, PathVectorT<std::string>("d/f", '/'), hash, 1, 10, FT_FILE);
    out = Net(file);
    // One length byte and 20 bytes of hash.
    EXPECT_EQ(LE32(out.data()) >> 10, 21u);
    EXPECT_EQ(LE32(out.data() + 56), 1u << kHashField);
    const uint8_t ids[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    FileEntryExtra(&file).Set(kAclField, ids, sizeof(ids), sizeof(ids));
    out = Net(file);
    // The ACL field adds a length byte and two 4-byte ids: 21 + 1 + 8 = 30.
    EXPECT_EQ(LE32(out.data()) >> 10, 30u);
    EXPECT_EQ(std::string(out.end() - 3, out.end()), "d/f");
}

TEST_F(EntryNetFormTest, TreeEntriesSendTheirPathBelowTheRoot) {
    tree_fixture::Tree t;
    SyncFileEntry* a = t.Add(&t.root(), "a");
    SyncFileEntry* b = t.Add(a, "b");
    SyncFileEntry* c = t.Add(b, "c", FT_EMPTY_FILE);
    c->SetTimeRaw(1000);
    c->SetMTimeRaw(900);
    c->SetOwnerIDRaw(senderId);
    const ByteVector out = Net(*c);
    // The path is put together from the entry's parents and leaves out the root.
    EXPECT_EQ(std::string(out.end() - 5, out.end()), "a/b/c");
    SyncFileEntry back = Read(out);
    ASSERT_TRUE(Accepted(back));
    EXPECT_EQ(back.GetPath(), "a/b/c");
    EXPECT_EQ(back.GetType(), FT_EMPTY_FILE);
    // The same form but for the flags, which stay each agent's own.
    ByteVector again = Net(back);
    ByteVector sent = out;
    ASSERT_EQ(again.size(), sent.size());
    // Bytes 48 to 51 are the flags word. It is cleared in both copies, so every other byte must
    // match.
    std::memset(again.data() + 48, 0, 4);
    std::memset(sent.data() + 48, 0, 4);
    EXPECT_EQ(again, sent);

    BencodedDict message;
    c->WriteBencoded(message, f.ctx);
    const auto* main = static_cast<const BencodedDict*>(message.Get("main"));
    const auto* path = static_cast<const BencodedList*>(main->Get("path"));
    // The bencoded message holds the path as a list of components, again without the root.
    ASSERT_EQ(path->GetCount(), 3u);
    EXPECT_EQ(path->GetString(0), "a");
    EXPECT_EQ(path->GetString(2), "c");
}

TEST_F(EntryNetFormTest, RoundTripTranslatesTheOwnerAndRepeatsTheBytes) {
    Form form;
    form.presence = 1u << kHashField | 1u << kEtagField;
    // Values follow each other in ascending field order, here hash then etag. The etag's length 3
    // counts its closing NUL, which GetEtag leaves out.
    form.extra = {20};
    form.extra.insert(form.extra.end(), 20, 0x22);
    form.extra.insert(form.extra.end(), {3, 'e', 't', 0});
    const ByteVector bytes = form.Bytes();
    SyncFileEntry e = Read(bytes);
    ASSERT_TRUE(Accepted(e));
    EXPECT_EQ(e.GetPath(), "d/f");
    EXPECT_EQ(e.GetName(), "f");
    EXPECT_EQ(e.GetSize(), 10u);
    EXPECT_EQ(e.GetMTimeRaw(), 900u);
    EXPECT_EQ(e.GetHash(), ByteVector(std::string(20, '\x22')));
    EXPECT_EQ(e.GetEtag(), "et");
    EXPECT_EQ(e.GetLayoutVersion(), 1u);
    // The sender's id 0 is the sender, found without any earlier mapping.
    EXPECT_EQ(e.GetOwnerID(), senderId);
    EXPECT_EQ(Net(e), bytes);
}

TEST_F(EntryNetFormTest, CarriedPartsAreWrittenBackByteForByte) {
    struct Case {
        const char* what;
        uint32_t m;
        uint32_t presence;
        std::vector<uint8_t> tail;
        std::vector<uint8_t> extraTail;
        uint32_t carriedWord;
    };
    const Case cases[] = {
        {"main part of 64", 64, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {}, 0},
        {"bit 9 and 5 bytes after field 7", 56, 1u << 9, {}, {9, 8, 7, 6, 5}, 0x200},
        {"bit 12 without bytes", 56, 1u << 12, {}, {}, 0x1000},
    };
    for (const Case& c : cases) {
        Form form;
        // Both copies of the size change together, or the form would be refused as inconsistent.
        form.m = form.packedSize = c.m;
        form.presence = c.presence | 1u << kHashField;
        form.tail = c.tail;
        // A known field comes first, so the reader has to find where the known values end: in the
        // second case the extra part is 26 bytes, of which the hash takes 21 and the last 5 are
        // carried.
        form.extra = {20};
        form.extra.insert(form.extra.end(), 20, 0x33);
        form.extra.insert(form.extra.end(), c.extraTail.begin(), c.extraTail.end());
        const ByteVector bytes = form.Bytes();
        SyncFileEntry e = Read(bytes);
        ASSERT_TRUE(Accepted(e)) << c.what;
        EXPECT_EQ(e.GetFieldBytes(kCarriedMainField), ByteVector(c.tail.data(), c.tail.size())) << c.what;
        // The carried value is a word with the unknown presence bits, followed by the leftover
        // bytes: 4 + 5 = 9 for bit 9, and just the 4 for bit 12.
        const ByteVector carried = e.GetFieldBytes(kCarriedExtraField);
        if (c.carriedWord == 0) {
            EXPECT_TRUE(carried.empty()) << c.what;
        } else {
            ASSERT_EQ(carried.size(), 4 + c.extraTail.size()) << c.what;
            EXPECT_EQ(LE32(carried.data()), c.carriedWord) << c.what;
            EXPECT_TRUE(std::equal(c.extraTail.begin(), c.extraTail.end(), carried.begin() + 4)) << c.what;
        }
        // The mask covers bits 8 to 14. Unknown bits live in the carried word and not in the
        // entry's own presence word; WriteNet has to merge them back for the bytes to match.
        EXPECT_EQ(e.GetExtraPresence() & 0x7F00u, 0u) << c.what;
        EXPECT_EQ(Net(e), bytes) << c.what;
    }
}

TEST_F(EntryNetFormTest, MalformedFormsAreRefusedWithTheirLine) {
    struct Case {
        const char* what;
        void (*change)(Form&);
        const char* line;
    };
    // The lines show how fields are measured. A hash has a one-byte length, so 20 needs 21 bytes
    // and the 3 present are too few. A signature has a fixed size and no length, hence 64. A
    // link's length takes two bytes, so a single byte cannot even hold the prefix. The 21-byte
    // hash does fit its extra part and fails on the value itself. ACL ids are 4 bytes each, so 5
    // bytes cannot be split. The path with a NUL is built with an explicit length, as the literal
    // would otherwise end at "a/b".
    const Case cases[] = {
        {"presence bit 0", [](Form& x) { x.presence = 1; }, "got local fields in extra bits 1"},
        {"presence bit 1", [](Form& x) { x.presence = 2; }, "got local fields in extra bits 2"},
        {"presence bit 15", [](Form& x) { x.presence = 0x8000; }, "got local fields in extra bits 8000"},
        {"packed size differs", [](Form& x) { x.packedSize = 57; }, "main part size is inconsistent 56/57"},
        {"prefix past the extra part", [](Form& x) { x.presence = 1u << kLinkField, x.extra = {5}; },
         "field 4 size prefix exceeds range"},
        {"value past the extra part", [](Form& x) { x.presence = 1u << kHashField, x.extra = {20, 1, 2}; },
         "field 3 size 21 exceeds range"},
        {"signature past the extra part", [](Form& x) { x.presence = 1u << kSigField, x.extra = {1}; },
         "field 2 size 64 exceeds range"},
        {"hash of 21 bytes", [](Form& x) { x.presence = 1u << kHashField, x.extra.assign(22, 1), x.extra[0] = 21; },
         "field 3 value of size 21 is malformed"},
        {"link without its NUL", [](Form& x) { x.presence = 1u << kLinkField, x.extra = {2, 0, 'a', 'b'}; },
         "field 4 value of size 2 is malformed"},
        {"etag without its NUL", [](Form& x) { x.presence = 1u << kEtagField, x.extra = {2, 'a', 'b'}; },
         "field 6 value of size 2 is malformed"},
        {"acl ids of 5 bytes", [](Form& x) { x.presence = 1u << kAclField, x.extra = {5, 0, 0, 0, 0, 0}; },
         "field 5 value of size 5 is malformed"},
        {"empty component", [](Form& x) { x.path = "a//b"; }, "path component is empty"},
        {"leading slash", [](Form& x) { x.path = "/a"; }, "path component is empty"},
        {"trailing slash", [](Form& x) { x.path = "a/"; }, "path component is empty"},
        {"dot dot", [](Form& x) { x.path = "a/../b"; }, "path component \"..\" is illegal"},
        {"dot", [](Form& x) { x.path = "."; }, "path component \".\" is illegal"},
        {"NUL in a component", [](Form& x) { x.path = std::string("a/b\0c", 5); }, "path component \"b\" is illegal"},
        {"name of 65535 bytes", [](Form& x) { x.path = std::string(65535, 'n'); }, "name \""},
    };
    for (const Case& c : cases) {
        Form form;
        c.change(form);
        // ExpectLine wants exactly one line, so lines from before this case must go.
        capture.Clear();
        EXPECT_FALSE(Accepted(Read(form.Bytes()))) << c.what;
        ExpectLine(c.line, c.what);
        // Nothing was translated: the conversion tables did not grow.
        EXPECT_EQ(f.ctx.conversionTables->TableSize(0), 0u) << c.what;
    }

    // Sizes: 60 bytes are too few; a header may not claim more than is sent.
    ByteVector bytes = Form().Bytes();
    // Header and main part alone take 60 bytes, which leaves none for a path.
    bytes.resize(60);
    EXPECT_FALSE(Accepted(Read(bytes)));
    ExpectLine("size 60 is less than minimal", "60 bytes");
    Form claims;
    claims.extra = {1, 2, 3};
    bytes = claims.Bytes();
    // Without the path 63 bytes are left, which the header, main part and extra part use up.
    bytes.resize(bytes.size() - claims.path.size());
    EXPECT_FALSE(Accepted(Read(bytes)));
    ExpectLine("main/extra part 56/3 on buffer of size", "claims more");

    // An empty link is dropped, not refused.
    Form link;
    link.type = FT_SYMLINK;
    link.size = link.pieces = 0;
    link.presence = 1u << kLinkField;
    // Both length bytes are zero, so the link is present but has no text, not even a NUL.
    link.extra = {0, 0};
    SyncFileEntry e = Read(link.Bytes());
    ASSERT_TRUE(Accepted(e));
    EXPECT_FALSE(FileEntryExtra(&e).Has(kLinkField));
}

TEST_F(EntryNetFormTest, OwnersAndAclsAreTranslatedOrRefusedBeforeAnyRow) {
    SyncFileEntry base(f.ctx, PathVectorT<std::string>("d/f", '/'), FT_FILE);
    base.SetOwnerIDRaw(7);
    const uint8_t baseIds[8] = {4, 0, 0, 0, 6, 0, 0, 0};
    FileEntryExtra(&base).Set(kAclField, baseIds, sizeof(baseIds), sizeof(baseIds));

    Form withAcls;
    withAcls.presence = 1u << kAclField;
    // Length 8, then the sender's ACL ids 0 and 1. The form below has length 4 and id 1 alone.
    withAcls.extra = {8, 0, 0, 0, 0, 1, 0, 0, 0};
    Form oneAcl;
    oneAcl.presence = 1u << kAclField;
    oneAcl.extra = {4, 1, 0, 0, 0};

    // An unknown sender, or a base with another count of ACL ids: refused
    // before the conversion tables are touched.
    const PeerID stranger = EntryFormsFolder::Peer(0x99);
    capture.Clear();
    const ByteVector bytes = withAcls.Bytes();
    // The sender is not a registered peer, so its owner id 0 stands for nobody known here.
    EXPECT_FALSE(Accepted(SyncFileEntry(f.ctx, bytes.data(), bytes.size(), stranger, nullptr)));
    ExpectLine("ConstructFromNet: invalid owner id 0", "stranger");
    SyncFileEntry oneIdBase = base;
    // Changes the copy alone; base must keep both ids for the reads further down.
    FileEntryExtra(&oneIdBase).Set(kAclField, baseIds, 4, 4);
    EXPECT_FALSE(Accepted(Read(withAcls.Bytes(), &oneIdBase)));
    ExpectLine("2 acl ids for the 1 of the local entry", "base count");
    EXPECT_EQ(f.ctx.conversionTables->TableSize(ConversionTableStorage::kOwnerIds), 0u);
    // The one peer is the sender from the fixture: refusing the stranger did not register it.
    EXPECT_EQ(f.ctx.peerIds->Size(), 1u);

    // The ACL table of the sender has no ids yet: only a base can name them.
    EXPECT_FALSE(Accepted(Read(withAcls.Bytes())));
    ExpectLine("ConstructFromNet: invalid acl id 0", "untranslated acl");
    // Without a mapping the ids are taken from the base by position, which is why the counts have
    // to agree: 0 and 1 become 4 and 6.
    SyncFileEntry e = Read(withAcls.Bytes(), &base);
    ASSERT_TRUE(Accepted(e));
    EXPECT_EQ(e.GetAclIds(), (std::vector<uint32_t>{4, 6}));
    EXPECT_EQ(e.GetOwnerID(), senderId);

    ConversionTableStorage& tables = *f.ctx.conversionTables;
    // The arguments are the table, the sender, the local id and last the sender's id, so the
    // sender's 0 means 9 here and its 1 means 3.
    ASSERT_TRUE(tables.Set(ConversionTableStorage::kAclIds, senderId, 9, 0));
    ASSERT_TRUE(tables.Set(ConversionTableStorage::kAclIds, senderId, 3, 1));
    e = Read(withAcls.Bytes());
    ASSERT_TRUE(Accepted(e));
    EXPECT_EQ(e.GetAclIds(), (std::vector<uint32_t>{9, 3}));
    // Translation goes by the id and not by its position: a lone id 1 gives 3, although it comes
    // first in the list.
    e = Read(oneAcl.Bytes());
    EXPECT_EQ(e.GetAclIds(), (std::vector<uint32_t>{3}));

    // An owner id the sender never mapped: the base's owner, else refused.
    Form foreignOwner;
    foreignOwner.owner = 4;
    capture.Clear();
    EXPECT_FALSE(Accepted(Read(foreignOwner.Bytes())));
    ExpectLine("ConstructFromNet: invalid owner id 4", "unmapped owner");
    // With no row for the sender's id 4, the base's owner 7 is kept.
    e = Read(foreignOwner.Bytes(), &base);
    ASSERT_TRUE(Accepted(e));
    EXPECT_EQ(e.GetOwnerID(), 7u);
    const uint32_t other = f.AddPeer(0x61);
    ASSERT_TRUE(tables.Set(ConversionTableStorage::kOwnerIds, senderId, other, 1));
    ASSERT_TRUE(tables.Set(ConversionTableStorage::kOwnerIds, senderId, other, 2));
    ASSERT_TRUE(tables.Set(ConversionTableStorage::kOwnerIds, senderId, other, 3));
    // The sender's id 4 now maps to local id 0.
    ASSERT_TRUE(tables.Set(ConversionTableStorage::kOwnerIds, senderId, 0, 4));
    e = Read(foreignOwner.Bytes(), &base);
    // Local id 0 is a real translation and wins over the base's owner. A lookup that took 0 for
    // "not found" would give 7 here.
    EXPECT_EQ(e.GetOwnerID(), 0u);
}

TEST_F(EntryNetFormTest, SigningFormNamesOwnerAndAclsPortably) {
    EntryFormsFolder other;
    // The two extra peers, and the extra ACL interned below, shift the numbering, so the same
    // owner gets a different local id in this folder.
    other.AddPeer(0x70);
    other.AddPeer(0x71);
    const uint32_t ownerHere = f.AddPeer(0x42);
    const uint32_t ownerThere = other.AddPeer(0x42);
    // With equal ids the comparison of the two forms would prove nothing about translation.
    ASSERT_NE(ownerHere, ownerThere);
    const uint32_t aclHere = f.InternAcl(EntryFormsFolder::PosixAcl(1));
    other.InternAcl(EntryFormsFolder::PosixAcl(9));
    const uint32_t aclThere = other.InternAcl(EntryFormsFolder::PosixAcl(1));

    auto make = [](EntryFormsFolder& folder, uint32_t owner, uint32_t acl) {
        SyncFileEntry e(folder.ctx, PathVectorT<std::string>("d/f", '/'), ByteVector(std::string(20, '\x44')), 1, 10,
                        FT_FILE);
        e.SetTimeRaw(1000);
        e.SetOwnerIDRaw(owner);
        // Just the low byte of the id is stored, so this holds for ids below 256; the other id
        // arrays in this test depend on the same.
        uint8_t ids[4] = {uint8_t(acl), 0, 0, 0};
        FileEntryExtra(&e).Set(kAclField, ids, 4, 4);
        return e;
    };
    auto signing = [](const SyncFileEntry& e, EntryFormsFolder& folder) {
        ByteVector out;
        e.WriteSigningForm(out, folder.ctx);
        return out;
    };
    SyncFileEntry here = make(f, ownerHere, aclHere);
    const ByteVector form = signing(here, f);
    EXPECT_EQ(signing(make(other, ownerThere, aclThere), other), form);
    // Ends with the owner's peer id and the ACL's digest.
    const ByteVector& digest = f.ctx.acls->GetDigest(aclHere);
    // Makes sure that stepping back from the end by the digest and one more byte stays inside the
    // buffer.
    ASSERT_GT(form.size(), 20 + digest.size());
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), form.end() - digest.size()));
    EXPECT_EQ(form[form.size() - digest.size() - 1], 0x42);

    // Piece state, flags and the signature are outside the signed bytes, so they can change
    // without altering what was signed. The signature has to be, since it is made from this form.
    SyncFileEntry changed = here;
    changed.SetHavePiecesRaw(1);
    // Toggling the bit gives a different value whatever the flags were.
    changed.SetFlagsRaw(changed.GetFlags() ^ 0x8);
    const uint8_t sig[64] = {7};
    FileEntryExtra(&changed).Set(kSigField, sig, 64, 64);
    EXPECT_EQ(signing(changed, f), form);
    changed.SetOwnerIDRaw(f.AddPeer(0x43));
    EXPECT_NE(signing(changed, f), form);
    uint8_t otherAcl[4] = {uint8_t(f.InternAcl(EntryFormsFolder::PosixAcl(2))), 0, 0, 0};
    // Starts again from the unchanged entry, so the ACL is the one difference.
    SyncFileEntry aclChanged = here;
    FileEntryExtra(&aclChanged).Set(kAclField, otherAcl, 4, 4);
    EXPECT_NE(signing(aclChanged, f), form);

    // Two ACLs: the digests of kinds 0 and 1 in that order.
    const uint32_t windows = f.InternAcl(EntryFormsFolder::WindowsAcl("O:BA"));
    // The Windows ACL is stored first, yet its digest comes last in the form: the order follows
    // the kind of ACL and not the order of the ids, which may differ between agents.
    const uint8_t both[8] = {uint8_t(windows), 0, 0, 0, uint8_t(aclHere), 0, 0, 0};
    FileEntryExtra(&aclChanged).Set(kAclField, both, 8, 8);
    const ByteVector two = signing(aclChanged, f);
    const ByteVector& windowsDigest = f.ctx.acls->GetDigest(windows);
    EXPECT_TRUE(std::equal(windowsDigest.begin(), windowsDigest.end(), two.end() - windowsDigest.size()));
    // Steps back over both digests to reach the start of the POSIX one.
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), two.end() - windowsDigest.size() - digest.size()));
}

}  // namespace entry_net_form_test
