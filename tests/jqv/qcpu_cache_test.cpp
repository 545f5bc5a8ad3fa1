// The response cache: its index and eviction, the database file across a
// reopening, the fall-back to memory, and the disk jobs' order and failures.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "fs/DiskIO.h"
#include "fs/Worker.h"
#include "jqv/QcpuTestSupport.h"
#include "jqv/quorbel-cpu/QuorbelCpuCache.h"
#include "support/RawDbTest.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

namespace qcpu_cache_test {

// Receives what the cache delivers.
class Delivered final : public QuorbelCpu::ITaskCallback {
public:
    void OnRequestComplete(const std::shared_ptr<QuorbelCpu::AbstractRequest>& request,
                           BencodedDict&& reply) override {
        EXPECT_EQ(request, nullptr);
        replies.push_back(BencToJson(reply));
    }
    void RemoveRequest(const std::shared_ptr<QuorbelCpu::AbstractRequest>&) override {}
    SyncFolder* GetOrCreateSyncFolder(const std::string&, const std::string&,
                                      const std::function<void(BencodedDict&)>&) override {
        return nullptr;
    }
    BaseTransfer* FindSyncFolder(const std::string&) override { return nullptr; }
    void RemoveFolder(SyncFolder*) override {}
    void LaunchScript(std::unique_ptr<ExecuteScriptJob>&) override {}
    std::vector<std::string> replies;
};

// Done once every job queued before it on the cache's worker has completed.
class CacheMarkerJob final : public Worker::Job {
public:
    explicit CacheMarkerJob(bool& done) : done_(done) {}
    bool Perform() override { return true; }
    bool Complete() override {
        done_ = true;
        return true;
    }
    int64_t GetPreferredWorker() const override { return 0; }

private:
    bool& done_;
};

// Without "n" the replies are short enough for the sizes of the eviction test.
QuorbelCpu::RequestId Id(const std::string& job) {
    return QuorbelCpu::RequestId(BencodedDictFromJson(R"({"job":")" + job + R"("})"));
}

QuorbelCpu::RequestId Id(const std::string& job, int n) {
    return QuorbelCpu::RequestId(BencodedDictFromJson(R"({"job":")" + job + R"(","n":)" + std::to_string(n) + "}"));
}

// The reply SendReply makes for id, padded to exactly size bencoded bytes.
BencodedDict ReplyOfSize(const QuorbelCpu::RequestId& id, size_t size) {
    for (size_t pad = 0;; ++pad) {
        BencodedDict reply;
        reply.Insert("reqId", id.Id());
        reply.InsertStringChecked("value", std::string(pad, 'v'));
        const size_t length = reply.SerializeToByteVector().size();
        if (length == size) return reply;
        if (length > size) {
            ADD_FAILURE() << "no reply of " << size << " bytes";
            return reply;
        }
    }
}

class QcpuCacheTest : public testsupport::RawDbTest {
protected:
    QcpuCacheTest() : RawDbTest("qcpu_cache_") {}

    void SetUp() override {
        RawDbTest::SetUp();
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        TakeNewLogTexts();
        diskIo_ = std::make_shared<DiskIO>(nullptr, false, [this] { return queueId_; });
        queueId_ = static_cast<int32_t>(diskIo_->RegisterQueue([] {}));
        // Several service threads: the cache must keep its jobs in order.
        int64_t service = DiskIO::kServicePoolId;
        diskIo_->EnsurePool(StorageType::Posix, service, std::string(), 4, false);
    }
    void TearDown() override {
        diskIo_->StopServiceThreads();
        diskIo_->ProcessQueue(queueId_);
        diskIo_.reset();
        RawDbTest::TearDown();
    }

    std::string DbPath() const { return dir_.path() + "/qcpuCache.db"; }
    QuorbelCpu::CacheConfig Config(uint64_t limit = 1 << 20) const {
        QuorbelCpu::CacheConfig config;
        config.path = DbPath();
        config.limit = limit;
        config.diskIo = diskIo_;
        return config;
    }
    // Every cache job queued so far has run and completed here.
    void Drain() {
        bool done = false;
        diskIo_->QueueJobOnDiskQueue(std::make_unique<CacheMarkerJob>(done));
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            diskIo_->ProcessQueue(queueId_);
            return done;
        }));
    }
    std::string Rows(const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
        std::string rows = RawDbTest::Rows(sql, db);
        sqlite3_close(db);
        return rows;
    }
    void RawExec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }
    static bool Logged(const std::vector<std::string>& lines, const std::string& needle) {
        for (const std::string& line : lines)
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<DiskIO> diskIo_;
    int32_t queueId_ = 0;
};

TEST_F(QcpuCacheTest, LeastRecentlyUsedRepliesAreEvictedAtTheLimit) {
    struct Case {
        bool lookUpFirst;
        std::list<std::string> left;
    };
    for (const Case& c : {Case{false, {Id("b").Key(), Id("c").Key()}},
                          Case{true, {Id("a").Key(), Id("c").Key()}}}) {
        SCOPED_TRACE(c.lookUpFirst);
        for (bool inMemory : {true, false}) {
            SCOPED_TRACE(inMemory);
            std::filesystem::remove(DbPath());
            std::shared_ptr<QuorbelCpu::CacheBase> cache;
            if (inMemory) {
                cache = std::make_shared<QuorbelCpu::InMemoryResponseCache>(100);
            } else {
                cache = std::make_shared<QuorbelCpu::DbResponseCache>(Config(100));
            }
            auto callback = std::make_shared<Delivered>();
            cache->Store(Id("a"), ReplyOfSize(Id("a"), 40));
            cache->Store(Id("b"), ReplyOfSize(Id("b"), 40));
            EXPECT_EQ(cache->GetTotal(), 80u);
            if (c.lookUpFirst) {
                EXPECT_TRUE(cache->TryComplete(Id("a"), callback));
            }
            cache->Store(Id("c"), ReplyOfSize(Id("c"), 30));
            EXPECT_EQ(cache->GetTotal(), 70u);
            EXPECT_EQ(cache->GetCount(), 2u);
            EXPECT_EQ(cache->GetIndexKeys(), c.left);
            Drain();
            if (!inMemory) {
                EXPECT_EQ(Rows("SELECT key FROM cache ORDER BY key"), c.left.front() + ";" + c.left.back() + ";");
            }
        }
    }
}

TEST_F(QcpuCacheTest, AReplyAtTheLimitIsEvictedAtOnceWithEveryOlderOne) {
    auto cache = std::make_shared<QuorbelCpu::DbResponseCache>(Config(100));
    cache->Store(Id("j", 1), ReplyOfSize(Id("j", 1), 40));
    cache->Store(Id("j", 2), ReplyOfSize(Id("j", 2), 100));
    EXPECT_EQ(cache->GetTotal(), 0u);
    EXPECT_EQ(cache->GetCount(), 0u);
    auto callback = std::make_shared<Delivered>();
    EXPECT_FALSE(cache->TryComplete(Id("j", 2), callback));
    // The write and its removal ran in that order on the one worker.
    Drain();
    EXPECT_EQ(Rows("SELECT count(*) FROM cache"), "0;");
}

TEST_F(QcpuCacheTest, TheDatabaseIsLoadedAgainWithItsSizes) {
    std::list<std::string> keys;
    uint64_t total = 0;
    {
        auto cache = std::make_shared<QuorbelCpu::DbResponseCache>(Config(1000));
        for (int n = 1; n <= 4; ++n) cache->Store(Id(n % 2 ? "odd" : "even", n), ReplyOfSize(Id("x", n), 39 + n));
        // Moved to the back in memory only: after a restart the oldest row goes first.
        EXPECT_TRUE(cache->TryComplete(Id("odd", 1), std::make_shared<Delivered>()));
        keys = cache->GetIndexKeys();
        total = cache->GetTotal();
        Drain();
    }
    EXPECT_EQ(Rows("SELECT type, name FROM sqlite_master WHERE name IN ('cache', 'cache_idx') ORDER BY name"),
              "table|cache;index|cache_idx;");
    auto again = std::make_shared<QuorbelCpu::DbResponseCache>(Config(1000));
    EXPECT_EQ(again->GetCount(), 4u);
    EXPECT_EQ(again->GetTotal(), total);
    keys.push_front(keys.back());
    keys.pop_back();
    EXPECT_EQ(again->GetIndexKeys(), keys);

    auto callback = std::make_shared<Delivered>();
    EXPECT_TRUE(again->TryComplete(Id("even", 2), callback));
    EXPECT_TRUE(callback->replies.empty());
    Drain();
    EXPECT_EQ(callback->replies, std::vector<std::string>{BencToJson(ReplyOfSize(Id("x", 2), 41))});
}

TEST_F(QcpuCacheTest, AnUnusableDatabaseFallsBackToMemory) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a folder in its place", [](const std::string& path) { std::filesystem::create_directory(path); },
         "Failed to initialize QCPU cache DB"},
        {"not a database",
         [](const std::string& path) { std::ofstream(path) << std::string(4096, 'x'); },
         "Failed to initialize QCPU cache DB"},
        {"a key that is not a dictionary",
         [](const std::string& path) {
             sqlite3* db = nullptr;
             sqlite3_open(path.c_str(), &db);
             sqlite3_exec(db,
                          "CREATE TABLE cache(key TEXT NOT NULL PRIMARY KEY, jobRunId TEXT NOT NULL, value BLOB "
                          "NOT NULL); INSERT INTO cache VALUES('[1]', 'j', x'00')",
                          nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "RequestId failed parsing json [1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(DbPath());
        c.spoil(DbPath());
        TakeNewLogTexts();
        std::shared_ptr<QuorbelCpu::ICache> cache = QuorbelCpu::MakeCache(Config());
        EXPECT_TRUE(Logged(TakeNewLogTexts(), "Failed setting up cache, using in-memory fall back: " + c.why));
        ASSERT_NE(std::dynamic_pointer_cast<QuorbelCpu::InMemoryResponseCache>(cache), nullptr);
        // Answers are still given, at once.
        BencodedDict reply = ReplyOfSize(Id("j", 1), 40);
        cache->Store(Id("j", 1), reply);
        auto callback = std::make_shared<Delivered>();
        EXPECT_TRUE(cache->TryComplete(Id("j", 1), callback));
        EXPECT_EQ(callback->replies, std::vector<std::string>{BencToJson(reply)});
    }
}

TEST_F(QcpuCacheTest, RetainJobRunsDropsIndexEntriesWithTheirRows) {
    for (bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory);
        std::filesystem::remove(DbPath());
        std::shared_ptr<QuorbelCpu::CacheBase> cache;
        if (inMemory) {
            cache = std::make_shared<QuorbelCpu::InMemoryResponseCache>(1000);
        } else {
            cache = std::make_shared<QuorbelCpu::DbResponseCache>(Config(1000));
        }
        for (const char* job : {"a", "b", "c"}) cache->Store(Id(job, 1), ReplyOfSize(Id(job, 1), 40));
        cache->RetainJobRuns({"b", "zz"});
        EXPECT_EQ(cache->GetIndexKeys(), (std::list<std::string>{Id("b", 1).Key()}));
        EXPECT_EQ(cache->GetTotal(), 40u);
        auto callback = std::make_shared<Delivered>();
        EXPECT_FALSE(cache->TryComplete(Id("a", 1), callback));
        cache->RetainJobRuns({});
        EXPECT_EQ(cache->GetCount(), 0u);
        EXPECT_EQ(cache->GetTotal(), 0u);
        EXPECT_FALSE(cache->TryComplete(Id("b", 1), callback));
        Drain();
        EXPECT_TRUE(callback->replies.empty());
        if (!inMemory) {
            EXPECT_EQ(Rows("SELECT count(*) FROM cache"), "0;");
        }
    }
}

TEST_F(QcpuCacheTest, AStoreOfTheSameIdReplacesTheReply) {
    auto cache = std::make_shared<QuorbelCpu::DbResponseCache>(Config(1000));
    cache->Store(Id("j", 1), ReplyOfSize(Id("j", 1), 40));
    cache->Store(Id("j", 1), ReplyOfSize(Id("j", 1), 45));
    EXPECT_EQ(cache->GetCount(), 1u);
    EXPECT_EQ(cache->GetTotal(), 45u);
    Drain();
    EXPECT_EQ(Rows("SELECT jobRunId, length(value) FROM cache"), "j|45;");
}

TEST_F(QcpuCacheTest, AFailedStatementFailsItsOwnJobOnly) {
    auto cache = std::make_shared<QuorbelCpu::DbResponseCache>(Config(1000));
    RawExec("DROP TABLE cache");
    cache->Store(Id("j", 1), ReplyOfSize(Id("j", 1), 40));
    Drain();
    // No hit without a value behind it.
    auto callback = std::make_shared<Delivered>();
    EXPECT_FALSE(cache->TryComplete(Id("j", 1), callback));
    EXPECT_EQ(cache->GetCount(), 0u);

    RawExec("CREATE TABLE cache(key TEXT NOT NULL PRIMARY KEY, jobRunId TEXT NOT NULL, value BLOB NOT NULL)");
    cache->Store(Id("j", 2), ReplyOfSize(Id("j", 2), 40));
    EXPECT_TRUE(cache->TryComplete(Id("j", 2), callback));
    Drain();
    EXPECT_EQ(callback->replies.size(), 1u);
}

TEST_F(QcpuCacheTest, AReadForAJobThatIsGoneDeliversNothing) {
    auto cache = std::make_shared<QuorbelCpu::DbResponseCache>(Config(1000));
    cache->Store(Id("j", 1), ReplyOfSize(Id("j", 1), 40));
    auto callback = std::make_shared<Delivered>();
    EXPECT_TRUE(cache->TryComplete(Id("j", 1), callback));
    std::weak_ptr<Delivered> watched = callback;
    callback.reset();
    Drain();
    EXPECT_TRUE(watched.expired());
}

TEST_F(QcpuCacheTest, SettingsTextNeverBecomesSql) {
    struct Case {
        int synchronous;
        std::string journal;
        std::string mode;
    };
    // A mode other than WAL lasts only for its connection: DELETE is what a
    // reader sees once WAL is left.
    for (const Case& c : {Case{2, "WAL; DROP TABLE cache", "wal"}, Case{9, "delete", "delete"},
                          Case{-1, "", "wal"}}) {
        SCOPED_TRACE(c.journal);
        std::filesystem::remove(DbPath());
        {
            auto cache = std::make_shared<QuorbelCpu::DbResponseCache>(Config());
            cache->Store(Id("j", 1), ReplyOfSize(Id("j", 1), 40));
            Drain();
        }
        QuorbelCpu::CacheConfig config = Config();
        config.synchronous = c.synchronous;
        config.journal = c.journal;
        auto cache = std::make_shared<QuorbelCpu::DbResponseCache>(config);
        EXPECT_EQ(cache->GetCount(), 1u);
        EXPECT_EQ(Rows("PRAGMA journal_mode"), c.mode + ";");
        EXPECT_EQ(Rows("SELECT count(*) FROM cache"), "1;");
    }
    EXPECT_EQ(QuorbelCpu::CacheConfig::SynchronousOrDefault(3), 3);
    EXPECT_EQ(QuorbelCpu::CacheConfig::SynchronousOrDefault(4), 2);
    EXPECT_EQ(QuorbelCpu::CacheConfig::JournalOrDefault("off"), "off");
    EXPECT_EQ(QuorbelCpu::CacheConfig::JournalOrDefault("WAL; DROP TABLE cache"), "WAL");
}

}  // namespace qcpu_cache_test
