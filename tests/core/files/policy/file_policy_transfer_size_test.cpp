// The size counters of a folder under a file policy: what counts as pinned
// and hydrated, the stored and status forms, and what a recount keeps.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/files/folder/PeriodicScanResult.h"
#include "core/files/policy/FilePolicyCacheController.h"
#include "core/files/policy/FilePolicyFakeController.h"
#include "core/files/policy/FilePolicyTransferSize.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace file_policy_transfer_size_test {

using F = SyncFileEntry;
using Counter = TransferSize::SizeAndFiles;
using file_policy_fake::PolicyFilesController;

// Checks the counters of FilePolicyTransferSize against a real FilePolicyCacheController built
// from a small JSON policy over a fake files controller. Entries made by File pass through
// AddEntry, which fills the pinned and hydrated counters, while OnFileDownloaded and
// OnPeriodicScanFinished fill the redownloaded and excluded ones. The tests then read the counters
// directly, through a save and load, through the status dictionary and through a clone for a
// recount. Each test gets its own tree and controller, so counts never carry over from one test to
// the next.
struct FilePolicySizesTest : ::testing::Test {
    tree_fixture::Tree t;
    std::shared_ptr<PolicyFilesController> files = std::make_shared<PolicyFilesController>(t);
    std::unique_ptr<FilePolicyCacheController> controller;

    FilePolicySizesTest() {
        BencEntity policy = BencJson::FromJson(
            R"({"pinning": [], "hydration": ["hyd"], "exclusion": [], "sizeLimit": {"type": "absolute", "value": 777}})");
        controller = std::make_unique<FilePolicyCacheController>(files, static_cast<const BencodedDict&>(policy));
        // Starts each test with an empty job list, whatever building the controller put there.
        files->jobs.clear();
    }
    ~FilePolicySizesTest() override {
        // The controller goes first, so that jobs left by its destruction are dropped by the clear
        // that follows.
        controller.reset();
        files->jobs.clear();
    }

    // A created file of that size; complete on disk unless told otherwise.
    SyncFileEntry* File(const std::string& name, uint64_t size, bool selected, bool onDisk = true) {
        SyncFileEntry* e = t.Add(&t.root(), name, FT_FILE);
        e->SetSizeRaw(size);
        // With a single piece, having one or none makes the file complete or absent; there is no
        // partial state, and even a file of size 0 gets its piece.
        e->SetTotalPiecesRaw(1);
        e->SetHavePiecesRaw(onDisk ? 1 : 0);
        e->SetFlag(F::exists, onDisk);
        e->SetFlag(F::selected, selected);
        return e;
    }
};

// Pinned wins over hydrated: hyd-pinned matches the hydration rule, yet its 10 bytes are missing
// from the hydrated total. Pinned is 10 + 20 = 30, of which 10 are on disk; hydrated is 30 + 40 =
// 70, of which 30 are on disk. The unselected and the ignored file add to neither, though the
// ignored one is also marked always selected.
TEST_F(FilePolicySizesTest, PinnedAndHydratedCounts) {
    FilePolicyTransferSize sizes(controller.get());
    SyncFileEntry* pinnedHyd = File("hyd-pinned", 10, true);
    pinnedHyd->SetAlwaysSelectedInherited(true);
    SyncFileEntry* pinnedRemote = File("pinned-remote", 20, true, false);
    pinnedRemote->SetAlwaysSelectedInherited(true);
    SyncFileEntry* hydLocal = File("hyd-local", 30, true);
    SyncFileEntry* hydDehydrated = File("hyd-dehydrated", 40, false, false);
    hydDehydrated->SetFlag(F::dehydrated, true);
    SyncFileEntry* hydUnselected = File("hyd-unselected", 50, false);
    SyncFileEntry* excluded = File("hyd-ignored", 60, true);
    excluded->SetFlag(F::ignored, true);
    excluded->SetAlwaysSelectedInherited(true);
    for (SyncFileEntry* e : {pinnedHyd, pinnedRemote, hydLocal, hydDehydrated, hydUnselected, excluded})
        sizes.AddEntry(e, false, true);
    EXPECT_EQ(sizes.GetTotalPinned(), (Counter{30, 2}));
    EXPECT_EQ(sizes.GetLocalPinned(), (Counter{10, 1}));
    EXPECT_EQ(sizes.GetTotalHydrated(), (Counter{70, 2}));
    EXPECT_EQ(sizes.GetLocalHydrated(), (Counter{30, 1}));

    // Without the caller's flag, or without a controller, only the base counts.
    FilePolicyTransferSize unflagged(controller.get());
    unflagged.AddEntry(pinnedHyd, false, false);
    FilePolicyTransferSize detached(nullptr);
    detached.AddEntry(pinnedHyd, false, true);
    EXPECT_EQ(unflagged.GetTotalPinned(), Counter{});
    EXPECT_EQ(detached.GetTotalPinned(), Counter{});
    EXPECT_EQ(detached.GetTotalFolderSize(), (Counter{10, 1}));

    // A dehydrated file downloaded again.
    EXPECT_TRUE(sizes.OnFileDownloaded(hydDehydrated));
    // The call returns true for this file too, but it was not dehydrated, so the counter stays at
    // 40 bytes and one file.
    EXPECT_TRUE(sizes.OnFileDownloaded(hydLocal));
    EXPECT_EQ(sizes.GetRedownloaded(), (Counter{40, 1}));

    // The local and on-disk differences.
    FilePolicyTransferSize other(controller.get());
    other.AddEntry(hydLocal, false, true);
    EXPECT_TRUE(sizes.DiffersInSizeOnDisk(&other));
    FilePolicyTransferSize same(controller.get());
    for (SyncFileEntry* e : {pinnedHyd, pinnedRemote, hydLocal, hydDehydrated, hydUnselected, excluded})
        same.AddEntry(e, false, true);
    // The redownloaded 40 bytes exist only in sizes, so this also shows that they take no part in
    // the comparison.
    EXPECT_FALSE(sizes.DiffersInSizeOnDisk(&same));
    EXPECT_FALSE(sizes.DiffersInFilesOnDisk(&same));
    // An empty file adds one file and no bytes, which separates the two comparisons.
    same.AddEntry(File("hyd-more", 0, true), false, true);
    EXPECT_FALSE(sizes.DiffersInSizeOnDisk(&same));
    EXPECT_TRUE(sizes.DiffersInFilesOnDisk(&same));
}

TEST_F(FilePolicySizesTest, StoredAndStatusForms) {
    FilePolicyTransferSize sizes(controller.get());
    SyncFileEntry* pinned = File("p", 5, true);
    pinned->SetAlwaysSelectedInherited(true);
    sizes.AddEntry(pinned, false, true);
    PeriodicScanResult scan;
    scan.excludedSizeOnDisk = 900;
    scan.excludedFilesOnDisk = 3;
    // The excluded counter comes from the scan result alone; no entry here is excluded.
    EXPECT_TRUE(sizes.OnPeriodicScanFinished(&scan, nullptr));
    EXPECT_EQ(sizes.GetLocalExcluded(), (Counter{900, 3}));

    BencodeWriter writer;
    // Save writes bare key and value pairs, so the caller supplies the dictionary's opening and
    // closing marks; without them the bytes could not be loaded below.
    writer.WriteRaw("d");
    ASSERT_TRUE(sizes.Save(writer));
    writer.WriteRaw("e");
    const ByteVector& bytes = writer.Bytes();
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Pins the order as well as the values: the policy's keys follow "type", although
    // totalHydratedSize_size would sort before it.
    EXPECT_NE(text.find("trashManagedSize_filesi0e4:type10:filePolicy22:totalHydratedSize_sizei0e"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("28:localExcludedSizeOnDisk_sizei900e29:localExcludedSizeOnDisk_filesi3e27:"
                        "redownloadedSizeOnDisk_sizei0e"),
              std::string::npos)
        << text;
    std::unique_ptr<TransferSize> loaded = TransferSize::Create(BencodedDict(bytes));
    auto* policy = dynamic_cast<FilePolicyTransferSize*>(loaded.get());
    ASSERT_NE(policy, nullptr);
    // The controller is not part of the stored form, so a loaded object has none until it is given
    // one.
    EXPECT_EQ(policy->GetController(), nullptr);
    EXPECT_EQ(policy->GetTotalPinned(), (Counter{5, 1}));
    EXPECT_EQ(policy->GetLocalExcluded(), (Counter{900, 3}));
    EXPECT_EQ(policy->GetTreeSize(), sizes.GetTreeSize());

    // Status: the limit first; a value already there stays; a "filePolicy"
    // that is not a dictionary is replaced.
    BencodedDict status;
    status.InsertInt64("filePolicy", 1);
    sizes.FillStats(status);
    const auto* fp = static_cast<const BencodedDict*>(status.Get("filePolicy"));
    ASSERT_EQ(fp->GetType(), BENC_DICT);
    // Thirteen keys: the limit, plus bytes and a file count for each of the six policy counters (1
    // + 6 * 2).
    EXPECT_EQ(fp->GetDictMap().size(), 13u);
    // The limit is read from the controller's policy. The default of -1 tells a missing key from a
    // stored 0.
    EXPECT_EQ(fp->GetInt64("cacheSizeLimitBytes", -1), 777);
    EXPECT_EQ(fp->GetInt64("totalPinnedFilesCount", -1), 1);
    EXPECT_EQ(fp->GetInt64("localExcludedFilesBytes", -1), 900);
    EXPECT_NE(status.Get("size"), nullptr);
    BencodedDict kept;
    kept.InsertDict("filePolicy").InsertInt64("cacheSizeLimitBytes", 5);
    policy->FillStats(kept);
    // The loaded object has no controller and would write 0 here, so the 5 shows that the existing
    // value was kept.
    EXPECT_EQ(static_cast<const BencodedDict*>(kept.Get("filePolicy"))->GetInt64("cacheSizeLimitBytes", -1), 5);
    BencodedDict detached;
    policy->FillStats(detached);
    EXPECT_EQ(static_cast<const BencodedDict*>(detached.Get("filePolicy"))->GetInt64("cacheSizeLimitBytes", -1), 0);
}

TEST_F(FilePolicySizesTest, RecountKeepsEventCounters) {
    FilePolicyTransferSize sizes(controller.get());
    SyncFileEntry* hyd = File("hyd", 8, false, false);
    hyd->SetFlag(F::dehydrated, true);
    sizes.AddEntry(hyd, false, true);
    sizes.OnFileDownloaded(hyd);
    PeriodicScanResult scan{70, 7};
    sizes.OnPeriodicScanFinished(&scan, nullptr);
    // A recount adds the entries anew, so totals derived from them must start at zero or they
    // would be counted twice. Downloads and scan results cannot be recovered from the entries, so
    // the clone carries those over, together with the controller.
    std::unique_ptr<TransferSize> recount = sizes.CloneForRecount();
    auto* clone = dynamic_cast<FilePolicyTransferSize*>(recount.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetController(), controller.get());
    EXPECT_EQ(clone->GetRedownloaded(), (Counter{8, 1}));
    EXPECT_EQ(clone->GetLocalExcluded(), (Counter{70, 7}));
    EXPECT_EQ(clone->GetTotalHydrated(), Counter{});
    EXPECT_EQ(clone->GetTotalFolderSize(), Counter{});
}

}  // namespace file_policy_transfer_size_test
