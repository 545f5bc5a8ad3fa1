// Moving a partial-metadata record to a new identity: a stored record moves
// at once, a record still waiting to be flushed is replaced so that the
// flush cannot bring the old identity back, and a record made for another
// identity is left alone; a version copied over an entry takes its record
// along.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/db/UpdatePartialMetadataIdentJob.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"

namespace update_partial_metadata_ident_job_test {

ByteVector B(const std::string& s) { return ByteVector(s); }
std::string S(const ByteVector& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

class DbController final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    // A stored path taken as given, as the testdb tool does.
    void OpenAt(const std::string& path, const TransferSettings& settings) {
        BencodedDict stored;
        stored.InsertString("db_path", path.c_str());
        Database().TrustStoredPath();
        Database().LoadConfig(stored);
        Database().Get()->Open(settings, 0);
    }
};

bool Flush(SyncDb& db) {
    SqliteTransaction transaction(&db.GetMainDb());
    return db.FlushKeyValueTables();
}

TEST(UpdatePartialMetadataIdentJob, MovesTheRecordOfTheOldIdentityOnly) {
    enum class Before { kNothing, kStored, kPending, kStoredForAnother, kPendingForAnother };
    struct Row {
        const char* name;
        Before before;
        // What the new identity reads after the job and a flush; empty: nothing.
        const char* moved;
    } rows[] = {
        {"stored record", Before::kStored, "data"},
        {"record waiting for the flush", Before::kPending, "data"},
        {"no record", Before::kNothing, ""},
        {"stored for another identity", Before::kStoredForAnother, ""},
        {"waiting for another identity", Before::kPendingForAnother, ""},
    };
    for (const Row& r : rows) {
        testsupport::TempDir dir("qpartial");
        auto settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        auto ctx = std::make_shared<ShareContext>();
        ctx->SetKeyAndSettings(testsupport::TestFolderKey(7, testsupport::CountingPeer(1)), settings);
        auto fc = std::make_shared<DbController>(settings, ctx);
        fc->OpenAt(dir / "f.db", *settings);
        SyncDb& db = *fc->Database().Get();
        ASSERT_EQ(db.GetErrorCode(), 0) << r.name;
        switch (r.before) {
            case Before::kNothing: break;
            case Before::kStored: ASSERT_TRUE(db.WritePartialMetaNow(B("k"), B("old"), B("data"))); break;
            case Before::kPending: db.SetPartialMeta(B("k"), B("old"), B("data")); break;
            case Before::kStoredForAnother: ASSERT_TRUE(db.WritePartialMetaNow(B("k"), B("other"), B("data"))); break;
            case Before::kPendingForAnother: db.SetPartialMeta(B("k"), B("other"), B("data")); break;
        }
        UpdatePartialMetadataIdentJob job(fc.get(), B("k"), B("old"), B("new"));
        ASSERT_EQ(job.GetNextState(fc.get()), EntryJobState::PerformDisk) << r.name;
        EXPECT_TRUE(job.Perform(fc.get())) << r.name;
        EXPECT_TRUE(job.Complete(fc.get())) << r.name;
        ASSERT_TRUE(Flush(db)) << r.name;
        EXPECT_EQ(S(db.GetPartialMeta(B("k"), B("new"))), r.moved) << r.name;
        // A record of another identity keeps it.
        if (r.before == Before::kStoredForAnother || r.before == Before::kPendingForAnother) {
            EXPECT_EQ(S(db.GetPartialMeta(B("k"), B("other"))), "data") << r.name;
        }
    }
}

// A version copied over an entry that holds pieces takes the entry's
// partial metadata along to the new signature: the pieces hashed for the
// old version serve the new one. An entry without pieces has none to take.
TEST(UpdatePartialMetadataIdentJob, ACopiedVersionTakesThePartialMetadataAlong) {
    testsupport::TempDir dir("qpartial");
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    auto ctx = std::make_shared<ShareContext>();
    ctx->SetKeyAndSettings(testsupport::TestFolderKey(7, testsupport::CountingPeer(1)), settings);
    auto fc = std::make_shared<DbController>(settings, ctx);
    fc->OpenAt(dir / "f.db", *settings);
    SyncDb& db = *fc->Database().Get();
    ASSERT_EQ(db.GetErrorCode(), 0);
    const PathVectorT<std::string> path("big.bin", '/');
    for (const bool withPieces : {true, false}) {
        SCOPED_TRACE(withPieces);
        SyncFileEntry local(*ctx, path, ByteVector(), 3, 3 * 32768, FT_FILE);
        local.SetOTime(100);
        if (withPieces) local.OnDownloadFinished(*ctx);
        fc->SavePartialMetadata(local, B("hashes"));
        const ByteVector before = local.GetSignature();
        SyncFileEntry owners(*ctx, path, ByteVector(std::string(20, 'h')), 3, 3 * 32768, FT_FILE);
        owners.SetOTime(200);
        fc->CopyVersionFrom(&local, &owners, true);
        ASSERT_NE(local.GetSignature(), before);
        const auto [moved, notPending] = db.GetPendingPartialMeta(local.GetPathHash(), local.GetSignature());
        EXPECT_FALSE(notPending);
        EXPECT_EQ(S(moved), withPieces ? "hashes" : "");
    }
}

}  // namespace update_partial_metadata_ident_job_test
