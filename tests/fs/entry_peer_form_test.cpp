#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fs/EntryFormsFolder.h"
#include "fs/FileEntryExtra.h"
#include "fs/LineCapture.h"
#include "fs/SyncFileEntry.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"

namespace entry_peer_form_test {

using testsupport::EntryFormsFolder;

constexpr uint32_t kNameOnDiskField = 1;
constexpr uint32_t kSigField = 2;
constexpr uint32_t kHashField = 3;
constexpr uint32_t kAclField = 5;
constexpr uint32_t kCarriedField = 29;

std::string Repeat(size_t n, char c) { return std::string(n, c); }

std::set<std::string> Keys(const BencodedDict& d) {
    std::set<std::string> keys;
    for (const auto& [k, v] : d.GetDictMap()) keys.insert(k);
    return keys;
}

void SetText(BencodedDict& d, const char* key, const std::string& text) {
    d.Set(key, BencEntity()).SetString(text.data(), int64_t(text.size()));
}

BencodedDict& MainOf(BencodedDict& message) { return static_cast<BencodedDict&>(*message.Get("main")); }

// A valid file of 10 bytes in one piece, owned by the peer of bytes 7.
BencodedDict FileMessage(const std::vector<std::string>& path = {"docs", "a.txt"}) {
    BencodedDict message;
    BencodedDict& main = message.InsertDict("main");
    BencodedList& list = main.InsertList("path");
    for (const std::string& c : path) list.AppendString(c.data(), c.size());
    main.InsertInt64("time", 1000);
    main.InsertInt64("otime", 5);
    main.InsertString("owner", Repeat(20, 7).c_str(), 20);
    main.InsertInt64("type", FT_FILE);
    main.InsertInt64("mtime", 900);
    main.InsertInt64("size", 10);
    main.InsertInt64("npieces", 1);
    main.InsertString("hash", Repeat(20, '\xAB').c_str(), 20);
    main.InsertInt64("perm", 0644);
    main.InsertInt64("state", SyncFileEntry::kCreated);
    return message;
}

class EntryPeerFormTest : public ::testing::Test {
protected:
    SyncFileEntry Local(const std::string& path, FileType type, uint64_t size = 0, uint32_t pieces = 0) {
        SyncFileEntry e(f.ctx, PathVectorT<std::string>(path, '/'), ByteVector(), pieces, size, type);
        e.SetTimeRaw(1000);
        e.SetMTimeRaw(900);
        e.SetOwnerIDRaw(f.AddPeer(7));
        return e;
    }
    BencodedDict Written(const SyncFileEntry& e) {
        BencodedDict out;
        e.WriteBencoded(out, f.ctx);
        return out;
    }
    // The message read by a fresh folder on the same tables.
    SyncFileEntry Read(const BencodedDict& message) { return SyncFileEntry(f.ctx, message); }

    EntryFormsFolder f;
    LineCapture capture;
};

TEST_F(EntryPeerFormTest, WrittenKeysFollowTheType) {
    struct Case {
        const char* what;
        FileType type;
        uint64_t size;
        uint32_t pieces;
        std::set<std::string> keys;
    };
    const std::set<std::string> common = {"path", "state", "time", "otime", "owner", "type"};
    auto with = [&](std::set<std::string> more) {
        more.insert(common.begin(), common.end());
        return more;
    };
    const Case cases[] = {
        {"folder", FT_DIRECTORY, 0, 0, with({"perm"})},
        {"empty file", FT_EMPTY_FILE, 0, 0, with({"mtime", "size", "perm"})},
        {"file", FT_FILE, 10, 1, with({"mtime", "size", "hash", "npieces", "perm"})},
        {"stream", FT_STREAM, 10, 1, with({"size", "hash", "npieces"})},
        {"link", FT_SYMLINK, 0, 0, with({"link"})},
    };
    for (const Case& c : cases) {
        SyncFileEntry e = Local("d/x", c.type, c.size, c.pieces);
        BencodedDict out = Written(e);
        EXPECT_EQ(Keys(MainOf(out)), c.keys) << c.what;
        EXPECT_EQ(Keys(out), std::set<std::string>{"main"}) << c.what;
    }

    // ctime and write_times only when set; have and sig only when present.
    SyncFileEntry folder = Local("d", FT_DIRECTORY);
    folder.SetCTimeRaw(800);
    folder.SetWriteTimesRaw(2);
    BencodedDict out = Written(folder);
    EXPECT_EQ(MainOf(out).GetInt64("ctime", -1), 800);
    EXPECT_EQ(MainOf(out).GetInt64("write_times", -1), 2);
    EXPECT_EQ(MainOf(out).GetString("owner"), Repeat(20, 7));
}

TEST_F(EntryPeerFormTest, EmptyFileAndMissingHashSurviveTheRoundTrip) {
    SyncFileEntry empty = Local("e.txt", FT_EMPTY_FILE);
    BencodedDict out = Written(empty);
    EXPECT_EQ(MainOf(out).GetInt64("type", -1), FT_FILE);
    EXPECT_EQ(MainOf(out).GetInt64("size", -1), 0);
    SyncFileEntry back = Read(out);
    ASSERT_EQ(back.GetStateRaw(), SyncFileEntry::kCreated);
    EXPECT_EQ(back.GetType(), FT_EMPTY_FILE);

    // No stored hash: 20 zero bytes go out, and none is stored coming back.
    SyncFileEntry file = Local("f.bin", FT_FILE, 10, 1);
    out = Written(file);
    EXPECT_EQ(MainOf(out).GetString("hash"), Repeat(20, 0));
    back = Read(out);
    ASSERT_EQ(back.GetType(), FT_FILE);
    EXPECT_TRUE(back.GetHash().empty());
    EXPECT_EQ(back.GetSize(), 10u);
    EXPECT_EQ(back.GetTotalPieces(), 1u);
}

TEST_F(EntryPeerFormTest, ReadFileHasEveryFieldAndALocalOwner) {
    f.AddPeer(1);
    BencodedDict message = FileMessage();
    message.InsertInt64("have", 1);
    SyncFileEntry e = Read(message);
    ASSERT_EQ(e.GetStateRaw(), SyncFileEntry::kCreated);
    EXPECT_EQ(e.GetPath(), "docs/a.txt");
    EXPECT_EQ(e.GetName(), "a.txt");
    EXPECT_EQ(e.GetTimeRaw(), 1000u);
    EXPECT_EQ(e.GetOwnerTime(), 5u);
    EXPECT_EQ(e.GetMTimeRaw(), 900u);
    EXPECT_EQ(e.GetCTimeRaw(), SyncFileEntry::kUnsetTime);
    EXPECT_EQ(e.GetPerm(), 0644u);
    EXPECT_EQ(e.GetHash(), ByteVector(Repeat(20, '\xAB')));
    EXPECT_EQ(e.GetHavePiecesRaw(), 1u);
    EXPECT_EQ(e.GetOwnerID(), 1u);  // the second peer of the table
    EXPECT_EQ(*f.ctx.peerIds->Get(1), EntryFormsFolder::Peer(7));
    EXPECT_FALSE(FileEntryExtra(&e).Has(kCarriedField));

    // Written again, the main part is the one received.
    BencodedDict again = Written(e);
    EXPECT_TRUE(MainOf(again).Equals(MainOf(message)));
    EXPECT_EQ(again.GetInt64("have", 0), 1);
}

TEST_F(EntryPeerFormTest, StreamNeedsNoModificationTime) {
    BencodedDict message = FileMessage();
    MainOf(message).Set("type", BencEntity()).SetInt64(FT_STREAM);
    MainOf(message).Erase("mtime");
    MainOf(message).InsertInt64("ctime", 800);
    SyncFileEntry e = Read(message);
    ASSERT_EQ(e.GetStateRaw(), SyncFileEntry::kCreated);
    EXPECT_EQ(e.GetType(), FT_STREAM);
    EXPECT_EQ(e.GetMTimeRaw(), SyncFileEntry::kUnsetTime);
    // A stream reads no ctime, which is carried, and drops perm.
    EXPECT_EQ(e.GetCTimeRaw(), SyncFileEntry::kUnsetTime);
    EXPECT_EQ(e.GetPerm(), 0u);
    BencodedDict out = Written(e);
    EXPECT_EQ(MainOf(out).GetInt64("ctime", -1), 800);
}

TEST_F(EntryPeerFormTest, RefusedMessagesLogOnceAndAddNoRow) {
    f.InternAcl(EntryFormsFolder::PosixAcl(1));
    struct Case {
        const char* what;
        void (*change)(BencodedDict& main);
        const char* line;  // empty: refused without a line
    };
    const Case cases[] = {
        {"no npieces", [](BencodedDict& m) { m.Erase("npieces"); },
         "SyncFileEntry: failed to parse size=10 and npieces=0"},
        {"no mtime", [](BencodedDict& m) { m.Erase("mtime"); }, "SyncFileEntry: got dictionary with bad time"},
        {"no time", [](BencodedDict& m) { m.Erase("time"); }, "SyncFileEntry: got dictionary with bad time"},
        {"hash 21 bytes", [](BencodedDict& m) { SetText(m, "hash", Repeat(21, 'h')); },
         "SyncFileEntry: got dictionary with bad hash value"},
        {"no owner", [](BencodedDict& m) { m.Erase("owner"); }, "SyncFileEntry: got dictionary without file owner"},
        {"owner 19 bytes", [](BencodedDict& m) { SetText(m, "owner", Repeat(19, 7)); },
         "SyncFileEntry: got dictionary without file owner"},
        {"owner 21 bytes", [](BencodedDict& m) { SetText(m, "owner", Repeat(21, 7)); },
         "SyncFileEntry: got dictionary without file owner"},
        {"owner integer", [](BencodedDict& m) { m.Set("owner", BencEntity()).SetInt64(7); },
         "SyncFileEntry: got dictionary without file owner"},
        {"path not a list", [](BencodedDict& m) { SetText(m, "path", "a"); },
         "SyncFileEntry: got dictionary without path list"},
        {"acl without type", [](BencodedDict& m) { m.InsertList("acl").AppendDict().InsertInt("uid", 1); },
         "SyncFileEntry: failed to parse acl dict"},
        {"windows acl without sddl", [](BencodedDict& m) { m.InsertList("acl").AppendDict().InsertInt("type", 1); },
         "SyncFileEntry: failed to parse acl dict"},
        {"etag of 255 bytes", [](BencodedDict& m) { m.InsertString("etag", std::string(255, 'e').c_str(), 255); },
         ""},
    };
    for (const Case& c : cases) {
        BencodedDict message = FileMessage();
        c.change(MainOf(message));
        // The owner is new to the empty peer table; a new ACL comes last.
        MainOf(message).InsertList("acl").Append(EntryFormsFolder::PosixAcl(2));
        capture.Clear();
        SyncFileEntry e = Read(message);
        EXPECT_EQ(e.GetStateRaw(), SyncFileEntry::kUnknown) << c.what;
        const std::vector<std::string> lines = capture.Take();
        if (*c.line == 0) {
            EXPECT_TRUE(lines.empty()) << c.what;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.what;
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.what << ": " << lines[0];
        }
        EXPECT_EQ(f.ctx.peerIds->Size(), 0u) << c.what;
        EXPECT_EQ(f.ctx.acls->Size(), 1u) << c.what;
    }
}

TEST_F(EntryPeerFormTest, PathComponents) {
    struct Case {
        std::vector<std::string> path;
        bool accepted;
    };
    const Case cases[] = {
        {{"a", "b"}, true},
        {{"..", "b"}, false},
        {{"a", "."}, false},
        {{"a", ""}, false},
        {{"a/b"}, false},
        {{std::string("a\0b", 3)}, false},
        {{std::string(65534, 'n')}, true},
        {{std::string(65535, 'n')}, false},
    };
    for (const Case& c : cases) {
        SyncFileEntry e = Read(FileMessage(c.path));
        EXPECT_EQ(e.GetStateRaw() == SyncFileEntry::kCreated, c.accepted) << c.path.back().size();
        if (c.accepted) {
            EXPECT_EQ(e.GetName(), c.path.back());
        }
    }
    // A list element that is no string is a bad component.
    BencodedDict message = FileMessage();
    static_cast<BencodedList&>(*MainOf(message).Get("path")).AppendInt(5);
    capture.Clear();
    EXPECT_EQ(Read(message).GetStateRaw(), SyncFileEntry::kUnknown);
    EXPECT_TRUE(capture.Saw("SyncFileEntry: Got file with bad path component: "));
}

TEST_F(EntryPeerFormTest, BackslashNamesGetANameOnDiskOnlyOnBackslashStorages) {
    const std::string name = "a\\b";
    for (const char separator : {'\\', '/'}) {
        f.ctx.separator = separator;
        BencodedDict message = FileMessage({"d", name});
        // Keys the reader does not know never become the name on disk.
        MainOf(message).InsertString("name_on_disk", "/etc/passwd");
        SyncFileEntry e = Read(message);
        ASSERT_EQ(e.GetStateRaw(), SyncFileEntry::kCreated);
        EXPECT_EQ(e.GetName(), name);
        if (separator == '\\') {
            EXPECT_EQ(e.GetNameOnDisk(), "a_b");
        } else {
            EXPECT_FALSE(FileEntryExtra(&e).Has(kNameOnDiskField));
        }
    }
}

TEST_F(EntryPeerFormTest, SignatureIsKeptOnlyAtItsSize) {
    for (const size_t n : {63u, 64u, 65u}) {
        BencodedDict message = FileMessage();
        message.InsertString("sig", Repeat(n, 's').c_str(), int64_t(n));
        SyncFileEntry e = Read(message);
        ASSERT_EQ(e.GetStateRaw(), SyncFileEntry::kCreated);
        EXPECT_EQ(FileEntryExtra(&e).Has(kSigField), n == 64) << n;
        EXPECT_EQ(Written(e).GetString("sig"), n == 64 ? Repeat(64, 's') : std::string()) << n;
    }
}

TEST_F(EntryPeerFormTest, UnknownAndUnreadKeysAreCarriedBack) {
    // An unknown key on a file; "size" on a folder, which does not read it.
    BencodedDict message = FileMessage();
    MainOf(message).InsertString("x", "kept");
    SyncFileEntry file = Read(message);
    ASSERT_EQ(file.GetStateRaw(), SyncFileEntry::kCreated);
    BencodedDict out = Written(file);
    EXPECT_EQ(MainOf(out).GetString("x"), "kept");

    BencodedDict folderMessage = FileMessage({"d"});
    MainOf(folderMessage).Set("type", BencEntity()).SetInt64(FT_DIRECTORY);
    MainOf(folderMessage).Erase("npieces");
    MainOf(folderMessage).Erase("hash");
    SyncFileEntry folder = Read(folderMessage);
    ASSERT_EQ(folder.GetStateRaw(), SyncFileEntry::kCreated);
    EXPECT_EQ(folder.GetSize(), 0u);
    EXPECT_EQ(MainOf(out = Written(folder)).GetInt64("size", -1), 10);
    EXPECT_EQ(Keys(BencodedDict(folder.GetFieldBytes(kCarriedField))), (std::set<std::string>{"mtime", "size"}));

    // A carried-over key wins over the record's own value.
    folder.SetPermRaw(0700);
    BencodedDict carried;
    carried.InsertInt64("perm", 0755);
    const ByteVector bytes = carried.SerializeToByteVector();
    FileEntryExtra(&folder).Set(kCarriedField, bytes.data(), bytes.size(), bytes.size());
    EXPECT_EQ(MainOf(out = Written(folder)).GetInt64("perm", -1), 0755);
}

TEST_F(EntryPeerFormTest, AclsAreInternedOnePerKindInKindOrder) {
    BencodedDict message = FileMessage();
    BencodedList& acls = MainOf(message).InsertList("acl");
    acls.Append(EntryFormsFolder::WindowsAcl("O:BA"));
    acls.Append(EntryFormsFolder::PosixAcl(1));
    acls.Append(EntryFormsFolder::PosixAcl(2));  // same kind: dropped
    SyncFileEntry e = Read(message);
    ASSERT_EQ(e.GetStateRaw(), SyncFileEntry::kCreated);
    ASSERT_EQ(f.ctx.acls->Size(), 2u);
    const std::vector<uint32_t> ids = e.GetAclIds();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(f.ctx.acls->GetAclObject(ids[0])->GetType(), FSAclBase::kPosix);
    EXPECT_EQ(f.ctx.acls->GetAclObject(ids[1])->GetType(), FSAclBase::kWindows);
    EXPECT_EQ(f.ctx.acls->GetAcl(ids[0]).GetInt64("uid", -1), 1);

    // Written back as the dictionaries, in id order.
    BencodedDict out = Written(e);
    const auto* written = static_cast<const BencodedList*>(MainOf(out).Get("acl"));
    ASSERT_EQ(written->GetCount(), 2u);
    EXPECT_TRUE(written->At(0)->Equals(f.ctx.acls->GetAcl(ids[0])));
    EXPECT_TRUE(written->At(1)->Equals(f.ctx.acls->GetAcl(ids[1])));
    EXPECT_EQ(FileEntryExtra(&e).GetView(kAclField).size, 8u);
}

}  // namespace entry_peer_form_test
