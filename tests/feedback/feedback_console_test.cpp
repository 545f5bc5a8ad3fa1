// The console's uploads on a real core to a server on 127.0.0.1: the token
// on every request, the progress ping and its end with a cancel, crash dumps
// only with the local setting, the events logs a request selects, the
// estimate, "Files not found", and secrets masked in what is sent while the
// files stay as they were.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "FeedbackFixture.h"
#include "core/services/TransferEventsArchive.h"
#include "settings/GlobalSettingsValues.h"
#include "feedback/AgentFeedback.h"
#include "feedback/FeedbackManager.h"
#include "feedback/LogMasking.h"
#include "crypto/SyncSecret.h"
#include "fs/DiskIO.h"
#include "jqv/TransferEventHandler.h"
#include "core/transfer/BaseTransfer.h"
#include "support/ZipReader.h"
#include "util/archive/ZipArchive.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/string/strfmt.h"

namespace feedback_console_test {

using feedbacktest::FeedbackFixture;
using feedbacktest::Has;
using feedbacktest::Target;

std::string FileName(const HttpTestServer::Request& request) {
    const std::string target = Target(request);
    // The leading '&' means the parameter is found only when it is not the first in the query. The
    // marker is 11 characters long, hence the offsets below. When no '&' follows, the length comes
    // out huge and substr() stops at the end of the target.
    const size_t at = target.find("&file_name=");
    if (at == std::string::npos) return std::string();
    return target.substr(at + 11, target.find('&', at + 11) - at - 11);
}

// The query value of key in a target, as sent.
std::string QueryValue(const std::string& target, const std::string& key) {
    size_t at = target.find("?" + key + "=");
    if (at == std::string::npos) at = target.find("&" + key + "=");
    if (at == std::string::npos) return "<none>";
    at += key.size() + 2;
    return target.substr(at, target.find('&', at) - at);
}

TEST(FeedbackLogMasking, SecretsInLogLinesAreHidden) {
    struct Case {
        std::string line, masked;
    };
    // The cases cover query strings, JSON with and without a blank after the colon, and sensitive
    // words inside longer keys such as readonlysecret. "monkey business" must not be taken for a
    // key, and "token=" has no value to hide, so no stars are added.
    const std::vector<Case> cases = {
        {"GET /gui/?token=abc123&t=5 HTTP/1.1", "GET /gui/?token=***&t=5 HTTP/1.1"},
        {R"(API: --> setsettings({"password":"hunter2","name":"x"}))", R"(API: --> setsettings({"password":"***","name":"x"}))"},
        {R"({"secret": "ABCDEF", "size": 3})", R"({"secret": "***", "size": 3})"},
        {"readonlysecret=B7 and client_token=Q", "readonlysecret=*** and client_token=***"},
        // No sensitive key: unchanged, byte for byte.
        {"size=10 name=\"a\" path=/x", "size=10 name=\"a\" path=/x"},
        {"monkey business", "monkey business"},
        {"token=", "token="},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskSecretsInLogText(c.line), c.masked) << c.line;
}

class FeedbackConsoleTest : public FeedbackFixture {
protected:
    void TearDown() override {
        // The settings are global to the process, so a value left on by one test would let crash
        // dumps into the next one.
        g_coreSettings.send_crash_dumps = 0;
        FeedbackFixture::TearDown();
    }
    // Holds the disk service pool until the returned promise is set.
    std::shared_ptr<std::promise<void>> HoldDiskPool() {
        // The job holds only the future, not the promise. If a test stops early on a failed
        // assertion, destroying the last reference to the promise also makes the future ready, so
        // the pool is not held forever.
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        core_->GetDiskIO()->RunAsync(DiskIO::kServicePoolId, [released] { released.wait(); }, [] {});
        return release;
    }
    // Returns the requests for exactly this path, in the order they arrived. The added '?' keeps a
    // longer path with the same beginning out, and also means that a request without a query is
    // not found.
    std::vector<HttpTestServer::Request> ReceivedAt(const std::string& path) {
        std::vector<HttpTestServer::Request> found;
        for (const HttpTestServer::Request& request : server_.Received())
            if (Target(request).rfind(path + "?", 0) == 0) found.push_back(request);
        return found;
    }
    std::vector<testsupport::ZipEntry> Unzipped(const HttpTestServer::Request& request) {
        // The copy goes to the test's own folder, not to the storage folder where the agent's
        // files and the temporary archives are looked for. Each call overwrites the previous copy.
        const std::string copy = files_.path() + "/received.zip";
        EXPECT_TRUE(testsupport::WriteFile(copy, request.body));
        return testsupport::ReadZip(copy);
    }
};

TEST_F(FeedbackConsoleTest, ALogUploadPingsWithItsProgressAndACancelStopsThePing) {
    // Holds both characters that separate query parameters. Sent raw, the token would be cut at
    // '&'; the test expects it escaped as a%3Db%26c.
    const std::string token = "a=b&c";
    // The pool is held before the report is created, so its preparation cannot finish first and
    // the ping finds it still at work.
    const std::shared_ptr<std::promise<void>> release = HoldDiskPool();
    const std::shared_ptr<AgentLogsFeedback> report = Locked([&] {
        return manager_->CreateAgentLogsFeedback(server_.Url("/logs"), server_.Url("/ping"), token, false, {0, 0},
                                                 false);
    });
    const int64_t due = Locked([&] { return report->PingDue(); });
    ASSERT_NE(due, 0);
    // Preparing: the ping goes with the report's progress.
    const unsigned percent = Locked([&] { return report->GetPercent(); });
    FireTimersAt(due);
    ASSERT_TRUE(WaitRequests(1));
    const std::string ping = Target(server_.Received().front());
    EXPECT_EQ(ping.rfind("/ping?token=", 0), 0u) << ping;
    EXPECT_EQ(QueryValue(ping, "token"), "a%3Db%26c");
    EXPECT_EQ(QueryValue(ping, "progress"), std::to_string(percent));
    EXPECT_EQ(QueryValue(ping, "attempt"), "4");
    Locked([&] {
        manager_->CancelByToken(token);
        // The ping ends with the cancel, not when the report is released.
        EXPECT_FALSE(report->IsPinging());
        EXPECT_EQ(report->PingDue(), 0);
        return true;
    });
    // Ten minutes past the due time, with the preparation still blocked: a ping that had survived
    // the cancel would go out here. The timers are fired once more after the report finishes, and
    // the count of one also shows that no log was uploaded.
    FireTimersAt(due + 10 * 60 * 1000);
    release->set_value();
    ASSERT_TRUE(WaitFinished(report));
    FireTimersAt(due + 20 * 60 * 1000);
    EXPECT_EQ(server_.Received().size(), 1u);
}

TEST_F(FeedbackConsoleTest, AFinishedLogUploadDropsItsPingAtTheNextTick) {
    const std::shared_ptr<AgentLogsFeedback> report = Locked([&] {
        return manager_->CreateAgentLogsFeedback(server_.Url("/logs"), server_.Url("/ping"), "t", false, {0, 0},
                                                 false);
    });
    ASSERT_TRUE(WaitFinished(report));
    // Finishing does not disarm the ping, so a due time is still set here. The next tick notices
    // that the report is finished and drops the ping without sending it.
    const int64_t due = Locked([&] { return report->PingDue(); });
    ASSERT_NE(due, 0);
    FireTimersAt(due);
    EXPECT_FALSE(Locked([&] { return report->IsPinging(); }));
    EXPECT_TRUE(ReceivedAt("/ping").empty());
}

TEST_F(FeedbackConsoleTest, CrashDumpsGoOnlyWhileTheLocalSettingAllowsThem) {
    const std::string dump = storage_.path() + "/agent.dmp";
    ASSERT_TRUE(testsupport::WriteFile(dump, "dump bytes"));
    // The name contains ".dmp" but does not end with it, so this file must not be collected. The
    // single name expected in the last case checks that.
    ASSERT_TRUE(testsupport::WriteFile(storage_.path() + "/agent.dmp.txt", "not a dump"));
    // The modification time becomes part of the archive's name, so it is read before any report
    // runs.
    const int64_t modified = static_cast<int64_t>(testsupport::Lstat(dump).st_mtime);
    struct Case {
        bool setting, asked;
        bool sent;
    };
    // Neither the local setting nor the request is enough alone. The dump goes only in the last
    // case, where both are on.
    for (const Case c : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
        SCOPED_TRACE(StrFormat("setting %d asked %d", c.setting, c.asked));
        g_coreSettings.send_crash_dumps = c.setting ? 1 : 0;
        // The server keeps its requests for the whole test, so each case looks only at those that
        // arrived after this count.
        const size_t before = server_.Received().size();
        const std::shared_ptr<AgentLogsFeedback> report = Locked([&] {
            return manager_->CreateAgentLogsFeedback(server_.Url("/logs"), "", "tok", false, {0, 0}, c.asked);
        });
        ASSERT_TRUE(WaitFinished(report));
        std::vector<std::string> names;
        const std::vector<HttpTestServer::Request> received = server_.Received();
        for (size_t i = before; i < received.size(); ++i) names.push_back(FileName(received[i]));
        if (!c.sent) {
            EXPECT_TRUE(names.empty());
            // A refused dump is never added to the report, rather than added and then failing to
            // send.
            EXPECT_EQ(report->GetFilesCount(), 0u);
            continue;
        }
        ASSERT_EQ(names, std::vector<std::string>{StrFormat("agent.dmp.%Ld.zip", modified)});
        EXPECT_TRUE(Has(Target(received[before]), "&type=2&"));
        EXPECT_EQ(QueryValue(Target(received[before]), "token"), "tok");
        const std::vector<testsupport::ZipEntry> entries = Unzipped(received[before]);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].content, "dump bytes");
        // The dump stays, its archive goes.
        EXPECT_TRUE(testsupport::Exists(dump));
        EXPECT_FALSE(testsupport::Exists(storage_.path() + "/" + names[0]));
    }
}

// Events archives of two folders in the storage folder's events index, made
// before its first scan: hours of the current day.
class FeedbackEventsTest : public FeedbackConsoleTest {
protected:
    void SetUp() override {
        FeedbackConsoleTest::SetUp();
        // Kept by the scan: within the retention days.
        savedRetention_ = g_coreSettings.history_time_limit;
        // Has to be set before the scan below, which goes by it when deciding what to keep.
        g_coreSettings.history_time_limit = 30;
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        // Rounds down to the full hour and goes back two more, so both archived hours are already
        // over. With now = 20000 the hour starts at 18000 and hour_ is 10800; the archives cover
        // 10800 to 14400 and 14400 to 18000.
        hour_ = now - now % 3600 - 2 * 3600;
        for (const char* id : {"K1", "K2"}) {
            const std::string folder = storage_.path() + "/events/" + id;
            std::filesystem::create_directories(folder);
            for (int i = 0; i < 2; ++i) {
                const int64_t time = hour_ + i * 3600;
                const std::string name = StrFormat("events_log_%s_%Ld.txt", id, time);
                const std::string text = StrFormat("%s hour %d secret=S%d&x=1\n", id, i, i);
                // The archive's name is the log's name, which holds the start of the hour,
                // followed by the end of that hour. For a log starting at 10800 it ends in
                // ".10800.txt.14400.zip".
                const std::string path = StrFormat("%s/%s.%Ld.zip", folder.c_str(), name.c_str(), time + 3600);
                ASSERT_TRUE(ZipBuffer(ByteVector(text), name, path));
                // The short key is the folder id and the hour's index, so "K21" is the second hour
                // of K2. The tests name their expected archives this way.
                archives_[StrFormat("%s%d", id, i)] = path;
            }
        }
        Locked([&] {
            core_->GetEventsArchive()->StartScan();
            return true;
        });
        // StartScan() does not finish the work itself, so the archive is polled until it is ready.
        // The lock is taken anew for each check, which leaves it free in between.
        ASSERT_TRUE(WaitWhileCoreTicks([&] { return Locked([&] { return core_->GetEventsArchive()->IsReady(); }); }));
    }
    void TearDown() override {
        g_coreSettings.history_time_limit = savedRetention_;
        FeedbackConsoleTest::TearDown();
    }
    std::shared_ptr<AgentEventsLogsFeedback> Create(const std::vector<std::string>& folders, const std::string& rules,
                                                    bool estimate) {
        const BencEntity parsed = BencJson::FromJson(rules.empty() ? "{}" : rules);
        // dict points into parsed, so parsed has to stay alive until the manager call below
        // returns. Empty rules, or JSON that is not an object, are passed as null, meaning no
        // selection at all.
        const BencodedDict* dict =
            rules.empty() || parsed.GetType() != BENC_DICT ? nullptr : &static_cast<const BencodedDict&>(parsed);
        return Locked([&] {
            return manager_->CreateAgentEventsLogsFeedback(server_.Url("/events"), "ev", folders, dict, estimate);
        });
    }
    std::vector<std::string> Selected(const std::shared_ptr<AgentEventsLogsFeedback>& report) {
        std::vector<std::string> names;
        // Turns the report's paths back into short names. A path that is not one of the fixture's
        // archives is left out of the result.
        for (const std::string& path : report->GetArchivedLogs())
            for (const auto& [name, known] : archives_)
                if (known == path) names.push_back(name);
        return names;
    }

    int64_t savedRetention_ = 0;
    int64_t hour_ = 0;
    std::map<std::string, std::string> archives_;
};

TEST_F(FeedbackEventsTest, RulesSelectTheArchivesOfEachNamedFolder) {
    const int64_t h0 = hour_;
    const int64_t h1 = hour_ + 3600;
    const int64_t day = h0 - h0 % 86400;
    // Bit n of a mask stands for hour n of the day, counted from the day's first second. If h0 is
    // 05:00 UTC, h0 - day is 18000, the hour is 5 and the mask is 32.
    const uint32_t bit0 = 1u << ((h0 - day) / 3600);
    struct Case {
        std::string rules;
        std::vector<std::string> folders;
        std::vector<std::string> selected;
    };
    // The first range starts exactly where K10 ends and selects K11 only, so touching at the edge
    // is not an overlap. A range with a zero bound, an empty mask and a value of the wrong type
    // each count as no rule, while a reversed range is a rule that matches nothing.
    const std::vector<Case> cases = {
        {"", {"K1", "K2"}, {"K10", "K11", "K20", "K21"}},
        {StrFormat(R"({"ranges":[{"start":%Ld,"end":%Ld}]})", h1, h1 + 60), {"K1"}, {"K11"}},
        // A 0 end or start: ignored, so every archive.
        {StrFormat(R"({"ranges":[{"start":%Ld,"end":0}]})", h1), {"K2"}, {"K20", "K21"}},
        {StrFormat(R"({"ranges":[{"start":0,"end":%Ld}]})", h1), {"K2"}, {"K20", "K21"}},
        // Reversed: nothing.
        {StrFormat(R"({"ranges":[{"start":%Ld,"end":%Ld}]})", h1, h0), {"K1"}, {}},
        {StrFormat(R"({"masks":[{"day":%Ld,"mask":%u}]})", day, bit0), {"K1"}, {"K10"}},
        {StrFormat(R"({"masks":[{"day":%Ld,"mask":0}]})", day), {"K1"}, {"K10", "K11"}},
        {R"({"ranges":7})", {"K1"}, {"K10", "K11"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        // Created as an estimate, so the selection is made without uploading the archives.
        const std::shared_ptr<AgentEventsLogsFeedback> report = Create(c.folders, c.rules, true);
        std::vector<std::string> selected = Selected(report);
        // The order in which the report lists its archives is not part of what is checked.
        std::sort(selected.begin(), selected.end());
        EXPECT_EQ(selected, c.selected);
        // No folder runs under these names: archives only.
        EXPECT_TRUE(report->GetCurrentLogs().empty());
        // Each report finishes before the next is created, so that no work from one case runs into
        // another.
        ASSERT_TRUE(WaitFinished(report));
    }
}

TEST_F(FeedbackEventsTest, AnEstimateSendsTheSizeOnlyAndNothingFoundSendsTheError) {
    const std::shared_ptr<AgentEventsLogsFeedback> estimate = Create({"K1"}, "", true);
    ASSERT_TRUE(WaitFinished(estimate));
    EXPECT_EQ(estimate->GetState(), BaseFeedback::State::Done);
    // The estimate adds up the sizes of the zip files on disk, not of the logs inside them.
    const uint64_t size = static_cast<uint64_t>(testsupport::Lstat(archives_["K10"]).st_size +
                                                testsupport::Lstat(archives_["K11"]).st_size);
    std::vector<HttpTestServer::Request> received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(QueryValue(Target(received[0]), "size"), std::to_string(size));
    // An empty result means that the request has no file_name parameter at all: only the number is
    // sent.
    EXPECT_EQ(FileName(received[0]), "");
    EXPECT_EQ(QueryValue(Target(received[0]), "type"), "3");
    EXPECT_EQ(QueryValue(Target(received[0]), "token"), "ev");

    // A named folder without any logs is an error that the server is told about, and the report
    // ends as DoneWithErrors. The case below, with no folder named, is different: it ends as Done
    // and sends nothing, so the request count stays at two.
    const std::shared_ptr<AgentEventsLogsFeedback> none = Create({"nobody"}, "", true);
    ASSERT_TRUE(WaitFinished(none));
    EXPECT_EQ(none->GetState(), BaseFeedback::State::DoneWithErrors);
    received = server_.Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(QueryValue(Target(received[1]), "error"), "1");
    EXPECT_EQ(received[1].body, R"({"msg":"Files not found"})");
    EXPECT_EQ(QueryValue(Target(received[1]), "size"), "<none>");

    // No folder named: nothing to say.
    const std::shared_ptr<AgentEventsLogsFeedback> empty = Create({}, "", true);
    ASSERT_TRUE(WaitFinished(empty));
    EXPECT_EQ(empty->GetState(), BaseFeedback::State::Done);
    EXPECT_EQ(server_.Received().size(), 2u);
}

TEST_F(FeedbackEventsTest, SentArchivesHaveTheirSecretsMaskedAndStayAsTheyWere) {
    // Read before the report runs, to compare with the file byte for byte afterwards.
    const std::string original = testsupport::ReadFile(archives_["K20"]);
    const std::shared_ptr<AgentEventsLogsFeedback> report =
        Create({"K2"}, StrFormat(R"({"ranges":[{"start":%Ld,"end":%Ld}]})", hour_, hour_ + 60), false);
    ASSERT_TRUE(WaitFinished(report));
    EXPECT_EQ(report->GetState(), BaseFeedback::State::Done);
    const std::vector<HttpTestServer::Request> received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    const std::vector<testsupport::ZipEntry> entries = Unzipped(received[0]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, StrFormat("events_log_K2_%Ld.txt", hour_));
    // Masking stops at the '&': the value S0 is replaced while "&x=1" after it is kept.
    EXPECT_EQ(entries[0].content, "K2 hour 0 secret=***&x=1\n");
    // The archive on disk is untouched; the masked copy is gone.
    EXPECT_EQ(testsupport::ReadFile(archives_["K20"]), original);
    EXPECT_FALSE(testsupport::Exists(storage_.path() + "/" + FileName(received[0])));
}

// A running folder with its events log: the hour's file being written goes
// too, zipped with its secrets masked; an estimate counts a tenth of it.
class FeedbackRunningFolderTest : public FeedbackConsoleTest {
protected:
    void SetUp() override {
        FeedbackConsoleTest::SetUp();
        // The base SetUp() has already built a manager on the first core. It is released before
        // the core is started again, and a new one is made on the new core_ below.
        Locked([&] {
            manager_.reset();
            return true;
        });
        // Installed before the core starts, so the folder is added to a core that already has
        // events logging.
        TransferEventsLogging::Install();
        ASSERT_NO_FATAL_FAILURE(StartCore());
        Locked([&] {
            manager_ = std::make_unique<FeedbackManager>(core_);
            return true;
        });
        const std::string dir = files_.path() + "/running";
        std::filesystem::create_directories(dir);
        folder_ = Locked([&]() -> BaseTransfer* {
            std::string error;
            EXPECT_EQ(core_->AddFolder(dir, GenerateSyncSecret(), false, true, &error), SE_NO_ERROR) << error;
            // AddFolder() returns only an error code, so the new folder is found again by its
            // path.
            for (BaseTransfer* transfer : core_->GetFolders())
                if (transfer->GetPath() == dir) return transfer;
            return nullptr;
        });
        ASSERT_NE(folder_, nullptr);
        // A folder the console made has its name; this one is named here.
        Locked([&] {
            if (folder_->GetEventsLog() != nullptr) folder_->GetEventsLog()->SetName("running");
            return true;
        });
        ASSERT_TRUE(WaitWhileCoreTicks([&] {
            return Locked([&] {
                // The cast gives null both when the folder has no events log and when the log is
                // of another type, and in either case the wait goes on. The log's path may still
                // be empty at first. The name and the path are taken under one lock, so they
                // belong together.
                const auto* log = dynamic_cast<const TransferEventHandler*>(folder_->GetEventsLog());
                if (log == nullptr || log->GetLogPath().empty()) return false;
                name_ = folder_->GetKeyIdText();
                current_ = log->GetLogPath();
                return true;
            });
        }));
        std::filesystem::create_directories(std::filesystem::path(current_).parent_path());
        // Puts a known line with a password in the file, so the test can state the masked text and
        // the size exactly.
        ASSERT_TRUE(testsupport::WriteFile(current_, "2026 | INF | App | | login | {\"password\":\"pw1\"}\n"));
    }
    void TearDown() override {
        FeedbackConsoleTest::TearDown();
        // Comes after the base TearDown(), so logging is still installed while the manager and its
        // reports go away.
        TransferEventsLogging::Uninstall();
    }

    // Borrowed from the core's list of folders, not owned by the fixture.
    BaseTransfer* folder_ = nullptr;
    // The folder's key id text, which is how a request names a folder. It is not the "running"
    // name given to the log.
    std::string name_;
    std::string current_;
};

TEST_F(FeedbackRunningFolderTest, TheCurrentEventsLogGoesMaskedAndAnEstimateCountsATenth) {
    // Serves twice: to show that the live log is not changed by masking, and to give the size the
    // estimate is worked out from.
    const std::string original = testsupport::ReadFile(current_);
    const std::shared_ptr<AgentEventsLogsFeedback> report = Locked([&] {
        return manager_->CreateAgentEventsLogsFeedback(server_.Url("/events"), "ev", {name_}, nullptr, false);
    });
    EXPECT_EQ(std::vector<std::string>(report->GetCurrentLogs().begin(), report->GetCurrentLogs().end()),
              std::vector<std::string>{current_});
    ASSERT_TRUE(WaitFinished(report));
    EXPECT_EQ(report->GetState(), BaseFeedback::State::Done);
    std::vector<HttpTestServer::Request> received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    const std::string base = current_.substr(current_.rfind('/') + 1);
    // The upload is named after the log file with more added up to ".part.zip", while the entry
    // inside the archive keeps the plain name.
    EXPECT_EQ(FileName(received[0]).rfind(base + ".", 0), 0u) << FileName(received[0]);
    EXPECT_TRUE(Has(FileName(received[0]), ".part.zip")) << FileName(received[0]);
    const std::vector<testsupport::ZipEntry> entries = Unzipped(received[0]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, base);
    EXPECT_EQ(entries[0].content, "2026 | INF | App | | login | {\"password\":\"***\"}\n");
    EXPECT_EQ(testsupport::ReadFile(current_), original);

    const std::shared_ptr<AgentEventsLogsFeedback> estimate = Locked([&] {
        return manager_->CreateAgentEventsLogsFeedback(server_.Url("/events"), "ev", {name_}, nullptr, true);
    });
    ASSERT_TRUE(WaitFinished(estimate));
    received = server_.Received();
    ASSERT_EQ(received.size(), 2u);
    // The log being written is not compressed yet, so the estimate takes a tenth of its size
    // instead of the whole, unlike the finished archives. The division drops the remainder: the 48
    // bytes written in SetUp() are reported as 4.
    EXPECT_EQ(QueryValue(Target(received[1]), "size"), std::to_string(original.size() / 10));
}

}  // namespace feedback_console_test
