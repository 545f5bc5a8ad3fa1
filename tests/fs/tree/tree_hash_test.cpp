// Entry hashes, children hashes and the tree hash: what peers compare.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/Sha1.h"
#include "fs/FSAclStorage.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"
#include "util/threads/CoTask.h"

namespace {

// Length in bytes of a SHA-1 digest, which is what the trees below produce.
constexpr size_t kL = 20;

// Builds the key and own peer ID from fixed bytes, so separately built trees share both and their
// hashes can be compared. Returns null if the key cannot be created.
std::shared_ptr<FolderKey> TreeHashKey() {
    ByteVector secret;
    for (uint8_t i = 0; i < 20; ++i) secret.push_back(static_cast<uint8_t>(11 + 5 * i));
    auto key = FolderKey::Create("A" + Base32Encode(secret), 1);
    PeerID own;
    for (uint8_t i = 0; i < 20; ++i) own.bytes[i] = static_cast<uint8_t>(0x40 + i);
    if (key) key->FormatShortPeerId(own);
    return key;
}

// A SHA-1 folder (sign mode 0) and its tree.
struct HashTree {
    // Declared before the tree so that it is destroyed after it; the tree also receives this same
    // shared context.
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::unique_ptr<SyncFileEntryTree> tree;

    // The sign mode, separator and root path are in place before the tree is constructed from the
    // context.
    HashTree() {
        ctx->SetKeyAndSettings(TreeHashKey(), nullptr);
        ctx->signFilesMode = 0;
        ctx->separator = '/';
        ctx->SetRootPath("/srv/f");
        tree = std::make_unique<SyncFileEntryTree>(ctx, nullptr, '/');
    }

    // Constructs the entry in the tree's own memory, fills it with raw setters and links it last.
    // The time follows from the size, so size 50 gives time 1050: equal paths and sizes yield
    // equal entries, and a changed size changes the time too.
    SyncFileEntry* Add(SyncFileEntry* parent, const std::string& name, FileType type, uint64_t size = 0) {
        void* memory = tree->GetAllocator().Alloc(sizeof(SyncFileEntry));
        auto* e = new (memory) SyncFileEntry(parent, name, tree->GetAllocator());
        e->SetTypeRaw(type);
        e->SetStateRaw(SyncFileEntry::kCreated);
        e->SetSizeRaw(size);
        e->SetTimeRaw(1000 + static_cast<uint32_t>(size));
        EXPECT_TRUE(tree->InsertEntry(parent, e)) << name;
        return e;
    }
    // "a/b/c.txt": folders made as needed, the last component a file.
    SyncFileEntry* AddPath(const std::string& path, uint64_t size) {
        // Walks down one component at a time. For "a/b/c.txt" it finds or makes "a", then "b"
        // below it, and adds "c.txt" as a file. A path must not end in a slash, or the last
        // component would be an empty name.
        SyncFileEntry* at = &tree->Root();
        size_t start = 0;
        for (;;) {
            const size_t slash = path.find('/', start);
            const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (slash == std::string::npos) return Add(at, name, FT_FILE, size);
            SyncFileEntry* next = at->FindByPath(name);
            // Reusing a folder that exists is what lets several paths share a prefix without
            // inserting duplicates.
            at = next != nullptr ? next : Add(at, name, FT_DIRECTORY);
            start = slash + 1;
        }
    }
    // Passing true forces a recalculation when the tree is stale, whereas false reports the
    // current standing.
    ByteVector Hash() { return tree->GetTreeHash(true); }
};

// The value that stands for "no current hash": a first byte of 1 and zeros after it. Built by hand
// so the tests do not compare the tree's marker with itself.
ByteVector Marker() {
    ByteVector m;
    m.resize(kL);
    std::memset(m.data(), 0, kL);
    m[0] = 1;
    return m;
}

// Out of name order on purpose, with files and folders mixed and one folder nested. The folder
// called "empty" is not empty: it holds a file of size 0.
const std::vector<std::pair<std::string, uint64_t>> kFiles = {
    {"b.txt", 10}, {"a.txt", 20}, {"docs/x", 30}, {"docs/y", 40}, {"docs/deep/z", 50}, {"empty/none", 0},
};

// Drives a calculation to its end; ResumeInnermost() returns false once nothing is left to resume.
void Resume(CoTask::EagerTask& run) {
    while (run.ResumeInnermost()) {
    }
}

}  // namespace

// Three answers have to be told apart: the marker for a stale tree, an empty vector for a
// calculated tree without entries, and a digest otherwise.
TEST(TreeHash, NewTreeReportsTheStaleMarkerAndAnEmptyTreeHashesEmpty) {
    HashTree t;
    EXPECT_EQ(t.tree->GetTreeHash(false), Marker());
    EXPECT_TRUE(t.tree->IsStaleMarker(t.tree->GetTreeHash(false)));
    EXPECT_TRUE(t.Hash().empty());
    // The forced call left the root fresh, so the plain call now gives the empty result and no
    // longer the marker.
    EXPECT_TRUE(t.tree->GetTreeHash(false).empty());

    // Without force and without on-demand a stale root stays the marker.
    t.AddPath("a", 1);
    EXPECT_EQ(t.tree->GetTreeHash(false), Marker());
    t.tree->SetHashOnDemand(true);
    // With on-demand hashing the plain call calculates by itself, so a digest comes back without
    // force.
    EXPECT_EQ(t.tree->GetTreeHash(false).size(), kL);
    EXPECT_FALSE(t.tree->IsStaleMarker(t.tree->GetTreeHash(false)));
}

TEST(TreeHash, StaleMarkerRecognisedOnlyAtItsOwnLength) {
    HashTree t;
    ByteVector zeros;
    zeros.resize(kL);
    std::memset(zeros.data(), 0, kL);
    // Same leading bytes as the marker but 21 long, so a comparison of the common prefix alone
    // would wrongly accept it.
    ByteVector longer = Marker();
    longer.push_back(0);
    struct Case {
        ByteVector bytes;
        bool marker;
    } cases[] = {{zeros, false}, {Marker(), true}, {longer, false}, {ByteVector(), false}};
    for (const Case& c : cases) EXPECT_EQ(t.tree->IsStaleMarker(c.bytes), c.marker) << c.bytes.size();
    EXPECT_EQ(SyncFileEntryTree::GetStaleMarker(32).size(), 32u);
    EXPECT_EQ(SyncFileEntryTree::GetStaleMarker(32)[0], 1);
}

// The disk workers reading a folder's tree, the core thread and the status
// reports ask for markers at once, of one digest size or of several.
TEST(TreeHash, StaleMarkersHoldWhileThreadsOfOtherDigestSizesAskAtOnce) {
    constexpr int kRounds = 20000;
    // Two threads share a size and two use others, so both concurrent requests for one marker and
    // requests for different markers occur.
    const uint64_t sizes[] = {20, 20, 32, 48};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The size is captured by value because the loop variable ends with its iteration, while the
    // thread may still be running.
    for (const uint64_t size : sizes)
        threads.emplace_back([&, size] {
            for (int i = 0; i < kRounds; ++i) {
                // The marker comes back by reference, so it must stay intact while other threads
                // ask for other sizes; the length and both end bytes are checked.
                const ByteVector& marker = SyncFileEntryTree::GetStaleMarker(size);
                if (marker.size() != size || marker[0] != 1 || marker[size - 1] != 0) wrong.fetch_add(1);
            }
        });
    // Joined before the counter is read, and before the locals the threads refer to go away.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TreeHash, InsertionOrderDoesNotMatterButContentDoes) {
    HashTree forward, backward, changed;
    for (const auto& [path, size] : kFiles) forward.AddPath(path, size);
    for (auto it = kFiles.rbegin(); it != kFiles.rend(); ++it) backward.AddPath(it->first, it->second);
    // One file three levels down differs: its size becomes 51 and its time 1051. That has to reach
    // the root's hash.
    for (const auto& [path, size] : kFiles) changed.AddPath(path, path == "docs/deep/z" ? size + 1 : size);
    const ByteVector hash = forward.Hash();
    // Must hold before the comparisons mean anything, since two empty results would be equal as
    // well.
    ASSERT_EQ(hash.size(), kL);
    EXPECT_FALSE(forward.tree->IsStaleMarker(hash));
    EXPECT_EQ(backward.Hash(), hash);
    EXPECT_NE(changed.Hash(), hash);
    EXPECT_TRUE(forward.tree->Root().IsHashFresh());
}

TEST(TreeHash, LargeFolderWithPendingChildrenHashesInNameOrder) {
    // Past the pending threshold new names wait in the pending part; the
    // hash must see them merged into name order.
    HashTree up, down;
    // Goes 300 past the threshold, so both folders have names in the pending part when they are
    // hashed.
    const int n = static_cast<int>(FileEntryArray::kPendingThreshold) + 300;
    SyncFileEntry* a = up.Add(&up.tree->Root(), "big", FT_DIRECTORY);
    SyncFileEntry* b = down.Add(&down.tree->Root(), "big", FT_DIRECTORY);
    for (int i = 0; i < n; ++i) up.Add(a, "f" + std::to_string(i), FT_FILE, 1);
    // The reverse of the loop above. Neither follows text order, where "f10" comes before "f2", so
    // equal hashes require a real sort and not just a kept sequence.
    for (int i = n; i-- > 0;) down.Add(b, "f" + std::to_string(i), FT_FILE, 1);
    EXPECT_EQ(up.Hash(), down.Hash());
}

TEST(TreeHash, ChangeMarksStaleAndRecalculationRestoresTheSameHash) {
    HashTree t;
    for (const auto& [path, size] : kFiles) t.AddPath(path, size);
    const ByteVector before = t.Hash();
    SyncFileEntry* z = t.tree->FindByPath("docs/deep/z");
    ASSERT_NE(z, nullptr);
    // Kept as a copy, because the entry's hash is replaced by the recalculation below.
    const ByteVector entryHash = z->GetEntryHash();
    ASSERT_EQ(entryHash.size(), kL);

    // SetTime, unlike the SetTimeRaw used while building, makes the entry and the folders above it
    // stale.
    z->SetTime(77);
    EXPECT_TRUE(t.tree->IsStaleMarker(t.tree->GetTreeHash(false)));
    EXPECT_FALSE(t.tree->FindByPath("docs")->IsHashFresh());
    const ByteVector after = t.Hash();
    EXPECT_NE(after, before);
    EXPECT_NE(z->GetEntryHash(), entryHash);
    // Fresh folders beside the change kept their hashes.
    EXPECT_TRUE(t.tree->FindByPath("empty")->IsHashFresh());

    // 1050 is the time Add gave this file of size 50, so the content is back to what was first
    // hashed, and the hash depends on content alone and not on the history of changes.
    z->SetTime(1050);
    EXPECT_EQ(t.Hash(), before);
}

TEST(TreeHash, ChildAddedWhileSuspendedAbandonsTheFolder) {
    HashTree t, reference;
    for (const char* p : {"d/x", "d/y"}) t.AddPath(p, 5);
    for (const char* p : {"d/x", "d/y", "d/z"}) reference.AddPath(p, 5);

    // With zeros for both values the calculation suspends at its checks, so the test can stop it
    // at a chosen step.
    CoUtil::Scheduler everyCheck{0, 0};
    CoTask::EagerTask run = t.tree->CalcTreeHash(everyCheck);
    // Suspended at the root's check, then at d's, then inside d's first pass.
    ASSERT_TRUE(run.ResumeInnermost());
    ASSERT_TRUE(run.ResumeInnermost());
    EXPECT_TRUE(t.tree->IsHashCalcRunning());
    // Changes the folder between two resumes, when names already gathered no longer match its
    // children.
    t.Add(t.tree->FindByPath("d"), "z", FT_FILE, 5);
    Resume(run);

    EXPECT_FALSE(t.tree->IsHashCalcRunning());
    // The abandoned run must not mark the folder fresh, or the hash without "z" would be taken as
    // current.
    EXPECT_TRUE(t.tree->FindByPath("d")->IsChildrenHashStale());
    EXPECT_TRUE(t.tree->IsStaleMarker(t.tree->GetTreeHash(false)));
    // A new run from the stale state gives what a tree built with all three files gives.
    EXPECT_EQ(t.Hash(), reference.Hash());
}

TEST(TreeHash, DestroyingASuspendedCalculationLeavesTheTreeStale) {
    HashTree t, reference;
    for (const auto& [path, size] : kFiles) {
        t.AddPath(path, size);
        reference.AddPath(path, size);
    }
    {
        // The scheduler is declared before the task and so outlives it; the closing brace destroys
        // the task while it is suspended.
        CoUtil::Scheduler everyCheck{0, 0};
        CoTask::EagerTask run = t.tree->CalcTreeHash(everyCheck);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(run.ResumeInnermost());
    }
    // Destroying the task must also release the running state, otherwise the forced hash below
    // could not start a calculation of its own.
    EXPECT_FALSE(t.tree->IsHashCalcRunning());
    EXPECT_TRUE(t.tree->IsStaleMarker(t.tree->GetTreeHash(false)));
    EXPECT_EQ(t.Hash(), reference.Hash());
}

// Frames suspended inside a folder that goes must not touch it again; the
// freed slots are taken at once by new entries, as a busy core would.
TEST(TreeHash, FolderFreedWhileSuspendedAbandonsTheCalculation) {
    // The four removals cover a folder above the suspended one, that folder itself, its children
    // only, and a single file in it.
    enum Removal { kRemoveD, kRemoveE, kDestroyChildrenOfE, kRemoveLeaf };
    const std::vector<std::string> base = {"d/e/x", "d/e/y", "d/e/w", "d/f", "g"};
    for (const Removal removal : {kRemoveD, kRemoveE, kDestroyChildrenOfE, kRemoveLeaf}) {
        // Has no upper limit: each round builds new trees and suspends one step later, until the
        // calculation finishes within the given steps and the break ends the loop.
        for (int steps = 1;; ++steps) {
            HashTree t, reference;
            for (const std::string& p : base) t.AddPath(p, 5);
            CoUtil::Scheduler everyCheck{0, 0};
            CoTask::EagerTask run = t.tree->CalcTreeHash(everyCheck);
            bool suspended = true;
            for (int i = 0; i < steps && suspended; ++i) suspended = run.ResumeInnermost();
            if (!suspended) break;  // every suspension point was tried
            switch (removal) {
                case kRemoveD:
                    t.tree->RemoveEntry(t.tree->FindByPath("d"));
                    break;
                case kRemoveE:
                    t.tree->RemoveEntry(t.tree->FindByPath("d/e"));
                    break;
                case kDestroyChildrenOfE:
                    t.tree->DestroyChildren(t.tree->FindByPath("d/e"));
                    break;
                case kRemoveLeaf:
                    t.tree->RemoveEntry(t.tree->FindByPath("d/e/y"));
                    break;
            }
            // Added between removal and resume, so that a stale pointer kept by a frame would meet
            // live data of another entry.
            for (const char* p : {"n/a", "n/b", "n/c/d"}) t.AddPath(p, 7);
            Resume(run);
            EXPECT_FALSE(t.tree->IsHashCalcRunning());

            for (const std::string& p : base) {
                // rfind with position 0 tests for a prefix, so "d/" matches d/e/x and d/f but not
                // "g".
                const bool gone = (removal == kRemoveD && p.rfind("d/", 0) == 0) ||
                                  ((removal == kRemoveE || removal == kDestroyChildrenOfE) && p.rfind("d/e/", 0) == 0) ||
                                  (removal == kRemoveLeaf && p == "d/e/y");
                if (!gone) reference.AddPath(p, 5);
            }
            // DestroyChildren leaves "d/e" in place as a folder without children, so the reference
            // needs it too; no remaining path would create it.
            if (removal == kDestroyChildrenOfE) reference.Add(reference.tree->FindByPath("d"), "e", FT_DIRECTORY);
            for (const char* p : {"n/a", "n/b", "n/c/d"}) reference.AddPath(p, 7);
            EXPECT_EQ(t.Hash(), reference.Hash()) << "removal " << removal << " after " << steps << " steps";
        }
    }
}

// Excluding a top-level folder must hash like a tree that never had it, without storing that
// partial result in the tree.
TEST(TreeHash, WithoutATopLevelChildEqualsTheTreeThatLacksIt) {
    HashTree full, lacking;
    for (const auto& [path, size] : kFiles) {
        full.AddPath(path, size);
        if (path.rfind("docs/", 0) != 0) lacking.AddPath(path, size);
    }
    const ByteVector fullHash = full.Hash();
    CoUtil::Scheduler s{0, 0};
    ByteVector without;
    // The result is written through a reference, so the vector has to outlive the task and is
    // filled only after the task has run to its end.
    CoTask::EagerTask run = full.tree->CalcTreeHashWithout(s, full.tree->FindByPath("docs"), without);
    Resume(run);
    EXPECT_EQ(without, lacking.Hash());
    // The tree itself is untouched by the exclusion.
    EXPECT_EQ(full.tree->GetTreeHash(false), fullHash);

    ByteVector whole;
    // With null nothing is excluded and the result is the ordinary tree hash.
    CoTask::EagerTask all = full.tree->CalcTreeHashWithout(s, nullptr, whole);
    Resume(all);
    EXPECT_EQ(whole, fullHash);

    // A sole child that is the excluded one gives nothing.
    HashTree single;
    SyncFileEntry* only = single.AddPath("only", 1);
    // Starts out non-empty, so that an empty vector afterwards shows the calculation cleared it.
    ByteVector none = Marker();
    CoTask::EagerTask one = single.tree->CalcTreeHashWithout(s, only, none);
    Resume(one);
    EXPECT_TRUE(none.empty());
}

TEST(TreeHashDeathTest, MisuseIsFatal) {
    HashTree t;
    SyncFileEntry* a = t.AddPath("a", 1);
    // Leaves "a" fresh, the condition under which storing an entry hash is fatal.
    t.Hash();
    ASSERT_TRUE(a->IsHashFresh());
    const uint8_t bytes[kL] = {1};
    EXPECT_DEATH(a->SetEntryHash(bytes, kL), "");
    // Makes the tree stale again, so the block below begins with a calculation to do; the second
    // one starting while the first is unfinished is the fatal step.
    a->SetTime(5);
    CoUtil::Scheduler s{0, 0};
    EXPECT_DEATH(
        {
            CoTask::EagerTask first = t.tree->CalcTreeHash(s);
            CoTask::EagerTask second = t.tree->CalcTreeHash(s);
        },
        "");
    SyncFileEntry* other = t.AddPath("b", 1);
    HashTree single;
    single.AddPath("only", 1);
    ByteVector out;
    // The excluded entry belongs to another tree, not to the one being hashed.
    EXPECT_DEATH({ CoTask::EagerTask run = single.tree->CalcTreeHashWithout(s, other, out); }, "");
}

// The sign-mode-0 input, written out by hand: its layout is what other
// agents hash too.
TEST(EntryHash, SignModeZeroInputLayout) {
    // The fields get distinct values where possible, so swapped or missing parts of the input
    // change the digest.
    HashTree t;
    SyncFileEntry* e = t.AddPath("docs/a.txt", 1000);
    e->SetPermRaw(0644);
    e->SetTotalPiecesRaw(4);
    e->SetOwnerTimeRaw(0x0102030405060708ull);
    e->SetMTimeRaw(3);
    uint8_t content[20];
    for (int i = 0; i < 20; ++i) content[i] = static_cast<uint8_t>(0xC0 + i);
    ASSERT_TRUE(FileEntryExtra(e).Set(3, content, 20, 20));

    // Two ACLs of kinds 1 and 0, stored in that order: fed kind 0 first.
    BencodedDict posixDict;
    posixDict.InsertInt("type", 0);
    posixDict.InsertInt("mode", 0644);
    BencodedDict winDict;
    winDict.InsertInt("type", 1);
    winDict.InsertString("sd", "S", 1);
    std::unique_ptr<FSAclBase> posix = FSAclBase::FromDict(posixDict);
    std::unique_ptr<FSAclBase> win = FSAclBase::FromDict(winDict);
    const uint32_t posixId = t.ctx->acls->Intern(posix).first;
    const uint32_t winId = t.ctx->acls->Intern(win).first;

    struct Case {
        // The single entry serves all cases in turn, so each must also remove what the one before
        // it stored; an empty value does that.
        const char* name;
        std::string netExtra;   // field 30
        uint32_t mainPart;
        std::string carried;    // field 29
        std::vector<uint32_t> acls;
    } cases[] = {
        {"plain", "", 56, "", {}},
        {"network extra", std::string("\x01\x02\x03\x04XYZ", 7), 56, "", {}},
        {"short network extra", std::string("\x09\x08", 2), 56, "", {}},
        {"long main part", "", 60, "TAIL", {}},
        {"one acl", "", 56, "", {winId}},
        {"two acls", "", 56, "", {winId, posixId}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileEntryExtra extra(e);
        extra.SetOrRemove(30, c.netExtra.data(), c.netExtra.size());
        extra.SetOrRemove(29, c.carried.data(), c.carried.size());
        // Four bytes for each ACL id, in the order listed, which is not the order they are fed in.
        extra.SetOrRemove(5, c.acls.data(), c.acls.size() * 4);
        e->SetMainPartSize(c.mainPart);

        std::string m;
        // Writes the lowest byte first whatever the host's byte order, as does the 64-bit form
        // below.
        auto u32 = [&m](uint32_t v) {
            for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>(v >> (8 * i)));
        };
        auto u64 = [&m](uint64_t v) {
            for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>(v >> (8 * i)));
        };
        // The two lengths share one word: 20 * 1024 | 56 is 20536. A 7-byte extra adds 3 * 1024
        // and gives 23608. A 2-byte extra makes the difference wrap, which in 32 bits subtracts
        // 2048 and gives 18488.
        uint32_t a = 20 * 1024 | c.mainPart;
        uint32_t b = 0;
        if (!c.netExtra.empty()) {
            a += static_cast<uint32_t>(c.netExtra.size() - 4) * 1024;
            // The first four bytes of the extra form a little-endian word, so 01 02 03 04 becomes
            // 0x04030201 and the short 09 08 becomes 0x0809. The uint8_t cast keeps bytes above
            // 0x7F from being sign-extended.
            for (size_t i = 0; i < 4 && i < c.netExtra.size(); ++i) b |= uint32_t(uint8_t(c.netExtra[i])) << (8 * i);
        }
        u32(a);
        u32(e->GetTimeRaw());
        u32(0644);
        u32(4);
        u32(0);
        u64(1000);
        u64(0x0102030405060708ull);
        u32(3);
        u32(0xFFFFFFFF);
        // Bits 10 to 17 of the packed word are cleared before hashing, so they do not affect what
        // peers compare.
        u32(e->GetPacked() & ~(0xFFu << 10));
        // The low three presence bits are dropped, and the extra's leading word is merged into the
        // same field.
        u32((e->GetExtraPresence() & 0xF8) | b);
        // The carried bytes count only when the main part exceeds 56, so just the case with 60
        // feeds "TAIL".
        if (c.mainPart >= 57) m += c.carried;
        m.append(reinterpret_cast<const char*>(content), 20);
        // What follows the first four bytes, "XYZ" in the 7-byte case; the 2-byte extra has
        // already been used up.
        if (c.netExtra.size() > 4) m += c.netExtra.substr(4);
        m += "docs/a.txt";
        const PeerID& own = t.ctx->folderKey->GetPeerID();
        m.append(reinterpret_cast<const char*>(own.bytes.data()), 20);
        // Stored as kind 1 then kind 0 but fed as kind 0 first, so the digest does not depend on
        // the stored order.
        const std::vector<uint32_t> fed = c.acls.size() == 2 ? std::vector<uint32_t>{posixId, winId} : c.acls;
        for (uint32_t id : fed) {
            const ByteVector& d = t.ctx->acls->GetDigest(id);
            ASSERT_EQ(d.size(), 20u);
            m.append(reinterpret_cast<const char*>(d.data()), d.size());
        }
        Sha1 sha;
        sha.Update(m.data(), m.size());
        ByteVector expected;
        expected.resize(20);
        sha.Final(expected.data(), 20);
        // Calculated directly from the entry and the context, so no stored hash or freshness flag
        // takes part.
        EXPECT_EQ(e->CalcEntryHash(*t.ctx), expected);
    }
}

// In this mode the input is the serialized main-part dictionary in place of the packed layout, so
// the dictionary's exact bytes are what has to match between peers.
TEST(EntryHash, SignModeOneHashesTheMainPart) {
    HashTree t;
    t.ctx->signFilesMode = 1;
    SyncFileEntry* e = t.AddPath("a.txt", 9);
    BencodedDict main;
    e->WriteMainPart(main, *t.ctx);
    const ByteVector bytes = main.SerializeToByteVector();
    Sha1 sha;
    sha.Update(bytes);
    ByteVector expected;
    expected.resize(20);
    sha.Final(expected.data(), 20);
    EXPECT_EQ(e->CalcEntryHash(*t.ctx), expected);
}

TEST(EntryHash, StoredHashWithEightLeadingZerosCountsAsAbsent) {
    HashTree t;
    SyncFileEntry* e = t.AddPath("a", 1);
    uint8_t stored[kL] = {};
    // Bytes 0 to 7 stay zero and only the ninth is set, so the value is not all zero and still
    // reads as no hash.
    stored[8] = 7;
    e->SetEntryHash(stored, kL);
    EXPECT_TRUE(e->GetEntryHash().empty());
    e->SetFlag(SyncFileEntry::needChildrenTreeHash, false);
    EXPECT_TRUE(e->GetOwnHash().empty());
    // The smallest change that makes it count: one of the first eight bytes is now non-zero.
    stored[7] = 1;
    // Needed before the second store, since SetEntryHash on a fresh entry is fatal.
    e->InvalidateTreeHash();
    e->SetEntryHash(stored, kL);
    EXPECT_EQ(e->GetEntryHash(), ByteVector(stored, kL));
    EXPECT_EQ(e->GetOwnHash(), ByteVector(stored, kL));
}
