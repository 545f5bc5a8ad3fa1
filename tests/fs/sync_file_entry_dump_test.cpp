// An entry's JSON dump in the log's and the console's forms, its slash path
// and the view event listeners read.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LineCapture.h"
#include "fs/FSAclStorage.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/PeerIDStorage.h"
#include "tree/TreeFixture.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

namespace {

// Tree with a peer table and an ACL store placed in its context, since the dump turns an entry's
// owner index and ACL id into text through them. The peer table is built without a folder key, and
// an untouched owner prints as forty zeros.
struct DumpTree : tree_fixture::Tree {
    DumpTree() {
        ctx->peerIds = std::make_shared<PeerIDStorage>(nullptr);
        ctx->acls = std::make_shared<FSAclStorage>();
    }
    // The folder is created only when the lookup misses, so a test can call this repeatedly with
    // the same folder. It is handed to Add as one name under the root, so callers pass a single
    // path component.
    SyncFileEntry* File(const std::string& folder, const std::string& name) {
        SyncFileEntry* parent = root().FindByPath(folder);
        if (parent == nullptr) parent = Add(&root(), folder);
        SyncFileEntry* e = Add(parent, name, FT_FILE);
        e->SetSizeRaw(1000);
        e->SetTimeRaw(5);
        // The word is written whole, replacing earlier flags. 0xD sets bits 0, 2 and 3, which with
        // the two named bits gives the fl_all text expected below.
        e->SetFlagsRaw(1u << SyncFileEntry::inTree | 0xD | 1u << SyncFileEntry::exists);
        return e;
    }
};

// Looks only at the type of the outermost value; tests that care about a member's content read it
// from the parsed dictionary.
bool ParsesAsObject(const std::string& text) {
    const BencEntity value = BencJson::FromJson(text);
    return value.GetType() == BENC_DICT;
}

}  // namespace

TEST(EntryDump, WholeLogFormOfAPlainFile) {
    // The log form is empty unless the debug mask allows it, so a capture with a suitable mask has
    // to be in place before the dump.
    LineCapture capture(LOG_FILES);
    DumpTree t;
    const SyncFileEntry* e = t.File("docs", "a.txt");
    // Comparing the whole string pins member order and the members an entry without extras leaves
    // out. Times never set print as -1. In fl_all the lowest bit comes first: 0xD reads 1011,
    // exists is the 1 in the fourth group and inTree the 1 in the sixth.
    EXPECT_EQ(e->DumpJson(*t.ctx, false),
              "{\"path\":\"docs/a.txt\",\"owner\":\"0000000000000000000000000000000000000000\",\"size\":1000,"
              "\"time\":5,\"mtime\":-1,\"ctime\":-1,\"rmtime\":-1,\"rctime\":-1,\"lstime\":-1,\"otime\":0,"
              "\"owner_write_times\":0,\"total_pieces\":0,\"have_pieces\":0,\"perm\":0,\"state\":1,\"type\":1,"
              "\"inode\":0,\"fl_invl\":0,\"fl_sel\":1,\"fl_asel\":0,\"fl_aself\":0,\"fl_ign\":0,"
              "\"fl_dehydrated\":0,\"fl_diskop\":0,\"fl_sph\":0,\"fl_wfullidx\":0,\"fl_exists\":1,\"fl_fupd\":0,"
              "\"fl_tfreckd\":0,\"fl_fex\":0,\"fl_all\":\"1011 0000 0000 0100 0000 0010 0000 0000\"}");
    // %O prints the same through the entry's own serializer.
    const std::unique_ptr<StringSerializable> fmt = e->GetAllFmt(*t.ctx);
    // StrFormat gets a bare pointer, so the owning fmt must outlive the call.
    EXPECT_EQ(StrFormat("%O", fmt.get()), e->DumpJson(*t.ctx, false));
}

TEST(EntryDump, LogFormFollowsTheDebugMaskTheConsoleFormDoesNot) {
    DumpTree t;
    const SyncFileEntry* e = t.File("docs", "a.txt");
    {
        LineCapture capture(0);
        EXPECT_EQ(e->DumpJson(*t.ctx, false), "");
        EXPECT_TRUE(ParsesAsObject(e->DumpJson(*t.ctx, true)));
    }
    {
        // No log at all, whatever debug options other tests made.
        struct NoLog : LogLineSink {
            // False from both mask queries means there is no mask to consult, a different path
            // from the mask of 0 tried above.
            bool LogMask(uint32_t*) const override { return false; }
            bool FeaturesMask(uint32_t*) const override { return false; }
            void WriteFormatted(const char*, va_list) override {}
            bool HasOutput() const override { return false; }
            void Flush() override {}
        } none;
        // The sink is process-wide and none lives on this stack, so the previous one is put back
        // before the scope ends. The checks between are EXPECT, not ASSERT, so a failure cannot
        // skip that.
        LogLineSink* const previous = SetLogLineSink(&none);
        EXPECT_EQ(e->DumpJson(*t.ctx, false), "");
        EXPECT_TRUE(ParsesAsObject(e->DumpJson(*t.ctx, true)));
        SetLogLineSink(previous);
    }
}

TEST(EntryDump, NamesAreEscapedForEachForm) {
    LineCapture capture;
    DumpTree t;
    struct Case {
        std::string name;
        std::string raw;      // how the log writes it
        std::string escaped;  // how the console reads it
    } cases[] = {
        {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines", "two\\nlines"},
        {std::string("bell\x07\r\x7F", 7), "bell\\u0007\\r\\u007F", "bell\\u0007\\r\\u007F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const SyncFileEntry* e = t.File("d", c.name);
        const std::string raw = e->DumpJson(*t.ctx, false);
        const std::string escaped = e->DumpJson(*t.ctx, true);
        EXPECT_NE(raw.find("\"path\":\"d/" + c.raw + "\""), std::string::npos) << raw;
        EXPECT_NE(escaped.find("\"path\":\"d/" + c.escaped + "\""), std::string::npos) << escaped;
        // A line break left in a name would split one log record into two.
        EXPECT_EQ(raw.find_first_of("\r\n"), std::string::npos);
        EXPECT_TRUE(ParsesAsObject(escaped)) << escaped;
        const BencEntity parsed = BencJson::FromJson(escaped);
        // Parsing must give back the exact name, so escaping loses nothing.
        EXPECT_EQ(static_cast<const BencodedDict&>(parsed).GetString("path"), "d/" + c.name);
    }
}

TEST(EntryDump, OptionalMembersInOrder) {
    LineCapture capture;
    DumpTree t;
    SyncFileEntry* e = t.File("docs", "l");
    PeerID peer;
    // Setting the first and last bytes shows that the id prints in storage order: AB first, 01
    // last.
    peer.bytes[0] = 0xAB;
    peer.bytes[19] = 0x01;
    // The entry stores the peer's index in the table, not the id itself; the dump resolves it
    // back.
    e->SetOwnerIDRaw(t.ctx->peerIds->GetOrAdd(peer).first);
    FileEntryExtra extra(e);
    const std::string link = "target", etag = "E1", disk = "L";
    ASSERT_TRUE(extra.Set(4, link.data(), link.size(), link.size() + 1));
    ASSERT_TRUE(extra.Set(6, etag.data(), etag.size(), etag.size() + 1));
    ASSERT_TRUE(extra.Set(1, disk.data(), disk.size(), disk.size() + 1));
    uint8_t hash[20] = {};
    hash[19] = 9;  // first eight bytes zero: no hash
    ASSERT_TRUE(extra.Set(3, hash, 20, 20));
    // Read as two little-endian 64-bit numbers: the first is 3, the second 4 + 1 * 256 = 260,
    // hence "3:260" below.
    const uint8_t fileId[16] = {3, 0, 0, 0, 0, 0, 0, 0, 4, 1};
    ASSERT_TRUE(extra.Set(28, fileId, 16, 16));
    ASSERT_TRUE(e->AddErrorStatus(SyncFileEntry::ErrorStatus(5)));
    // The sum is -2147483646, bit pattern 0x80000002, which the dump prints unsigned as
    // 2147483650.
    ASSERT_TRUE(e->AddErrorStatus(SyncFileEntry::ErrorStatus(-2147483647 - 1 + 2)));

    const std::string dump = e->DumpJson(*t.ctx, false);
    const size_t nameOnDisk = dump.find("\"name_on_disk\":\"L\"");
    const size_t owner = dump.find("\"owner\":\"AB00000000000000000000000000000000000001\"");
    const size_t linkAt = dump.find("\"link\":\"target\"");
    const size_t etagAt = dump.find("\"etag\":\"E1\"");
    // npos is the largest size_t, so once etagAt is known to be found, the chain of less-than
    // checks also proves that the other three members were found.
    ASSERT_NE(etagAt, std::string::npos) << dump;
    EXPECT_LT(nameOnDisk, owner);
    EXPECT_LT(owner, linkAt);
    EXPECT_LT(linkAt, etagAt);
    EXPECT_EQ(dump.find("file_hash"), std::string::npos);
    EXPECT_NE(dump.find("\"file_id\":\"3:260\",\"err_0\":5,\"err_1\":2147483650,\"size\""), std::string::npos) << dump;

    // One non-zero byte among the first eight is enough for the hash to appear, with the final 09
    // intact.
    hash[0] = 0xF0;
    ASSERT_TRUE(extra.Set(3, hash, 20, 20));
    EXPECT_NE(e->DumpJson(*t.ctx, false).find("\"file_hash\":\"F0000000000000000000000000000000000000" "09\""),
              std::string::npos);
}

TEST(EntryDump, AclTextRawInTheLogQuotedForTheConsole) {
    LineCapture capture;
    DumpTree t;
    SyncFileEntry* e = t.File("docs", "acl");
    BencodedDict dict;
    dict.InsertInt("type", 1);
    dict.InsertString("sd", "S", 1);
    std::unique_ptr<FSAclBase> acl = FSAclBase::FromDict(dict);
    const uint32_t id = t.ctx->acls->Intern(acl).first;
    ASSERT_TRUE(FileEntryExtra(e).Set(5, &id, 4, 4));
    // The text must be non-empty, or the search for key plus text would prove nothing about the
    // ACL.
    const std::string& text = t.ctx->acls->GetText(id);
    ASSERT_FALSE(text.empty());
    const std::string key = "\"acl_" + std::to_string(id) + "\":";
    // In the log form the ACL text follows the key without added quotes, so the match runs
    // straight from the colon through the text to the next comma.
    EXPECT_NE(e->DumpJson(*t.ctx, false).find(key + text + ","), std::string::npos);
    const std::string escaped = e->DumpJson(*t.ctx, true);
    EXPECT_TRUE(ParsesAsObject(escaped)) << escaped;
    const BencEntity parsed = BencJson::FromJson(escaped);
    EXPECT_EQ(static_cast<const BencodedDict&>(parsed).GetString(("acl_" + std::to_string(id)).c_str()), text);
}

// Groups of four run from the lowest bit up, so 13, binary 1101, reads 1011.
TEST(EntryDump, FlagWordGroups) {
    LineCapture capture;
    DumpTree t;
    SyncFileEntry* e = t.File("docs", "f");
    struct Case {
        uint32_t low;
        const char* groups;
    } cases[] = {
        {0x1, "1000 0000 0000 0000 0000 0010 0000 0000"},
        {13, "1011 0000 0000 0000 0000 0010 0000 0000"},
    };
    for (const Case& c : cases) {
        // Overwrites the word that File set, so exists is gone and the fourth group turns to 0000,
        // while inTree still shows in the sixth.
        e->SetFlagsRaw(1u << SyncFileEntry::inTree | c.low);
        EXPECT_NE(e->DumpJson(*t.ctx, false).find(std::string("\"fl_all\":\"") + c.groups + "\""), std::string::npos);
    }
}

TEST(EntryDump, StoredVersionMembers) {
    LineCapture capture;
    DumpTree t;
    SyncFileEntry* e = t.File("docs", "v");
    PVInfo version;
    version.type = 1;
    version.size = 10;
    version.otime = 7;
    e->SetPVInfo(version, *t.ctx);
    std::string dump = e->DumpJson(*t.ctx, false);
    // An unset mtime is still printed as -1, but an unset ctime is left out. The double brace
    // shows that the version is the last member of the dump.
    EXPECT_NE(dump.find(",\"pvi\":{\"t\":1,\"s\":10,\"mt\":-1,\"ot\":7}}"), std::string::npos) << dump;

    version.mtime = 40;
    version.ctime = 30;
    e->SetPVInfo(version, *t.ctx);
    // With ctime set, "ct" appears between "mt" and what follows, and the nested object must still
    // parse in the console form.
    dump = e->DumpJson(*t.ctx, true);
    EXPECT_NE(dump.find("\"pvi\":{\"t\":1,\"s\":10,\"mt\":40,\"ct\":30,"), std::string::npos) << dump;
    EXPECT_TRUE(ParsesAsObject(dump)) << dump;
}

TEST(EntryDump, SlashPath) {
    DumpTree t;
    SyncFileEntry* e = t.File("top", "leaf");
    // The root is a lone slash, yet its children do not start with two.
    EXPECT_EQ(t.root().GetSlashPath(), "/");
    EXPECT_EQ(e->GetParent()->GetSlashPath(), "/top");
    EXPECT_EQ(e->GetSlashPath(), "/top/leaf");
}

