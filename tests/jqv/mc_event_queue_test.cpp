// The console event queue and its files: rows, ids, held events, expiry,
// the metadata and events files in every form, and what a failed write, a
// vanished or damaged file leave behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jqv/ManagementClient.h"
#include "jqv/McEventsFixture.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/posix/ReplaceFile.h"

namespace mc_event_queue_test {

using mc_events_support::McEventsFixture;

class McEventQueue : public McEventsFixture {};

TEST_F(McEventQueue, ErrorsAndWarningsGoToRowOneTheRestToRowZero) {
    struct Case {
        int32_t type;
        int row;
    };
    const Case cases[] = {{kHistoryError, 1}, {kHistoryWarning, 1}, {kHistoryInfo, 0}, {kHistoryTrace, 0},
                          {kHistoryFile, 0}};
    MCEventHandler& handler = MakeReady();
    uint64_t id = 0;
    for (const Case& c : cases) {
        Report(c.type);
        const std::vector<uint64_t> row = RowIds(c.row);
        ASSERT_FALSE(row.empty()) << "type " << c.type;
        EXPECT_EQ(row.back(), id) << "type " << c.type;
        ++id;
    }
    EXPECT_EQ(handler.GetQueuedEventsCount(false), 5u);
    EXPECT_EQ(RowIds(1), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(RowIds(0), (std::vector<uint64_t>{2, 3, 4}));
}

TEST_F(McEventQueue, AnEventTheFilterDropsTakesNoId) {
    settings_->Set<int>(tsid::events_logging_level, 2);
    MCEventHandler& handler = MakeReady();
    Report(kHistoryInfo);
    Report(kHistoryError);
    EXPECT_EQ(RowIds(1), (std::vector<uint64_t>{0}));
    EXPECT_TRUE(RowIds(0).empty());
    EXPECT_EQ(handler.NextEventId(), 1u);
}

TEST_F(McEventQueue, RecordCarriesTheFolderMetaOnlyWhenTheEventHasNone) {
    MCEventHandler& handler = MakeReady();
    std::map<uint64_t, std::unique_ptr<HistoryEventFilter>> filters;
    filters.emplace(0, std::make_unique<HistoryEventFilter>());
    filters.emplace(7, std::make_unique<HistoryEventFilter>());
    handler.SetTransfersInfo(std::move(filters), {{7, "folder-meta"}});
    handler.OnHistoryEvent(Event(kHistoryError), 7);
    handler.OnHistoryEvent(Event(kHistoryError), 0);
    handler.OnHistoryEvent(Event(kHistoryError, 7, "text", "own-meta"), 7);
    handler.OnHistoryEvent(Event(kHistoryError, 7, std::string("q\"\\\n\x01\x7f\xc3\xa9", 8), "m\t|"), 7);
    std::vector<std::string> records;
    {
        std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
        for (const QueuedEvent& event : handler.Caches().GetRow(1).front()->Events())
            records.push_back(Text(event.Record()));
    }
    ASSERT_EQ(records.size(), 4u);
    const std::string ts = std::to_string(wall_.load());
    EXPECT_EQ(records[0], "{\"id\":0,\"eid\":7,\"ts\":" + ts +
                              ",\"tick\":0,\"t\":1,\"e\":\"text\",\"src\":\"App\",\"meta\":\"folder-meta\","
                              "\"data\":{\"k\":1}}");
    EXPECT_EQ(records[1].find("\"meta\""), std::string::npos);
    EXPECT_NE(records[2].find("\"meta\":\"own-meta\""), std::string::npos);
    // Quotes, backslashes and control bytes escaped; other bytes as they are.
    EXPECT_NE(records[3].find("\"e\":\"q\\\"\\\\\\n\\u0001\x7f\xc3\xa9\",\"src\":\"App\",\"meta\":\"m\\t|\",\"data\":{\"k\":1}}"),
              std::string::npos)
        << records[3];
}

TEST_F(McEventQueue, The5001stEventOpensANewCacheWithItsOwnFile) {
    MCEventHandler& handler = MakeReady();
    Report(kHistoryInfo, 0, 5000);
    std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
    ASSERT_EQ(handler.Caches().GetRow(0).size(), 1u);
    const std::string first = handler.Caches().GetRow(0).front()->FileName();
    Report(kHistoryInfo);
    ASSERT_EQ(handler.Caches().GetRow(0).size(), 2u);
    const auto& second = *handler.Caches().GetRow(0).back();
    EXPECT_NE(second.FileName(), first);
    EXPECT_EQ(second.FirstId(), 5000u);
    EXPECT_EQ(second.TotalEvents(), 1u);
}

TEST_F(McEventQueue, EventsAreHeldUntilTheMetadataIsReadAndAPolicyApplied) {
    MCEventHandler& handler = Make();
    Report(kHistoryError);
    EXPECT_EQ(handler.PendingEventsCount(), 1u);
    EXPECT_EQ(handler.GetQueuedEventsCount(false), 0u);
    RunAsCoreThread([&] { handler.OnPolicyApplied(); });
    EXPECT_EQ(handler.PendingEventsCount(), 0u);
    EXPECT_EQ(RowIds(1), (std::vector<uint64_t>{0}));
}

TEST_F(McEventQueue, HeldEventsAreBoundedAndTraceAndFileEventsGoFirst) {
    MCEventHandler& handler = Make();
    // One error first, then the limit's worth of trace events, then more
    // errors: the errors stay, the oldest trace events make room.
    Report(kHistoryError);
    Report(kHistoryTrace, 0, static_cast<int>(MCEventHandler::kMaxPendingEvents));
    Report(kHistoryError, 0, 3);
    Report(kHistoryFile, 0, 2);
    EXPECT_EQ(handler.PendingEventsCount(), MCEventHandler::kMaxPendingEvents);
    TakeNewLogTexts();
    RunAsCoreThread([&] { handler.OnPolicyApplied(); });
    EXPECT_EQ(handler.GetQueuedEventsCount(false), MCEventHandler::kMaxPendingEvents);
    EXPECT_EQ(handler.Caches().GetTotalEvents(1), 4u);
    EXPECT_TRUE(Logged(TakeNewLogTexts(), "MCEvents: Dropped 6 held events over the limit of 10000"));
}

TEST_F(McEventQueue, ExpiryFollowsTheTimeToLive) {
    struct Case {
        int ttl;
        int64_t age;
        uint64_t left;
    };
    const Case cases[] = {{0, 30 * 86400, 2}, {172800, 172800 + 1, 0}, {172800, 172800 - 60, 2}};
    for (const Case& c : cases) {
        settings_->Set<int>(tsid::mc_events_ttl, c.ttl);
        MCEventHandler& handler = MakeReady();
        Report(kHistoryInfo);
        Report(kHistoryError);
        handler.Save();
        Drain();
        std::string file;
        {
            std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
            file = handler.Caches().GetRow(0).front()->FileName();
        }
        ASSERT_TRUE(Exists(file));
        wall_ += c.age;
        Tick();
        EXPECT_EQ(handler.GetQueuedEventsCount(false), c.left) << "ttl " << c.ttl << " age " << c.age;
        // A cache dropped whole takes its file along.
        EXPECT_EQ(Exists(file), c.left != 0) << "ttl " << c.ttl << " age " << c.age;
        wall_ -= c.age;
    }
}

TEST_F(McEventQueue, ClearEventsDeletesTheFiles) {
    MCEventHandler& handler = MakeReady();
    Report(kHistoryInfo, 0, 3);
    handler.Save();
    Drain();
    std::string file;
    {
        std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
        file = handler.Caches().GetRow(0).front()->FileName();
    }
    ASSERT_TRUE(Exists(file));
    TakeNewLogTexts();
    handler.ClearEvents();
    Drain();
    EXPECT_TRUE(Logged(TakeNewLogTexts(), "MCEvents: Removed 3 events"));
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(handler.GetQueuedEventsCount(false), 0u);
}

TEST_F(McEventQueue, CountsAtPriorityTwoAreZeroUnlessAllAreAskedFor) {
    MCEventHandler& handler = MakeReady();
    Report(kHistoryInfo, 0, 2);
    Report(kHistoryWarning);
    ASSERT_EQ(handler.GetPriority(), 2);
    EXPECT_EQ(handler.GetQueuedEventsCount(true), 0u);
    EXPECT_FALSE(handler.HasQueuedEvents(true));
    EXPECT_EQ(handler.GetOldestEventTime(true), 0);
    EXPECT_EQ(handler.GetQueuedEventsCount(false), 3u);
    EXPECT_TRUE(handler.HasQueuedEvents(false));
    EXPECT_EQ(handler.GetOldestEventTime(false), wall_.load());
}

TEST_F(McEventQueue, AConfirmationRemovesExactlyTheConfirmedRecords) {
    MCEventHandler& handler = MakeReady();
    Report(kHistoryInfo, 0, 3);
    QueuedEvents sent;
    {
        std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
        sent = handler.Caches().GetRow(0).front()->Events();
    }
    // While the batch is out the queue is cleared and fills again: the
    // confirmation of the old records removes none of the new ones.
    handler.ClearEvents();
    Report(kHistoryInfo, 0, 4);
    handler.OnEventsConfirmed(sent, {}, 0, 0);
    EXPECT_EQ(RowIds(0), (std::vector<uint64_t>{3, 4, 5, 6}));
    // A confirmation of part of the row leaves the rest in order.
    QueuedEvents part;
    {
        std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
        const auto& events = handler.Caches().GetRow(0).front()->Events();
        part.assign(events.begin(), events.begin() + 2);
    }
    handler.OnEventsConfirmed(part, {}, 0, 0);
    EXPECT_EQ(RowIds(0), (std::vector<uint64_t>{5, 6}));
}

// ---- files

class McEventFiles : public McEventsFixture {};

TEST_F(McEventFiles, AFreshAgentWritesOnlyTheNextEventId) {
    MCEventHandler& handler = MakeReady();
    handler.Save();
    Drain();
    EXPECT_EQ(ReadFile("clienthistory.dat"), "d13:next_event_idi0ee");
    TakeNewLogTexts();
    handler.Save();
    Drain();
    EXPECT_TRUE(Logged(TakeNewLogTexts(), "MCEvents: Skip events metadata saving: same hash "));
}

TEST_F(McEventFiles, NextEventIdAfterLoadingIsPastTheLargestLastId) {
    struct Case {
        int64_t next;
        uint64_t expected;
    };
    const Case cases[] = {{17, 42}, {100, 100}, {41, 42}, {42, 42}};
    for (const Case& c : cases) {
        WriteFile("clienthistorycache/clienthistory1.dat", "de");
        WriteFile("clienthistory.dat", "d13:next_event_idi" + std::to_string(c.next) +
                                           "e5:cacheld9:file_name37:clienthistorycache/clienthistory1.dat"
                                           "8:first_idi39e7:last_idi41e12:total_eventsi3eeee");
        MCEventHandler& handler = Make();
        EXPECT_EQ(handler.NextEventId(), c.expected) << "next_event_id " << c.next;
        EXPECT_EQ(handler.GetQueuedEventsCount(false), 3u);
    }
}

TEST_F(McEventFiles, EventsBelowTheExpectedFirstIdAreSkipped) {
    QueuedEvents events;
    for (uint64_t id = 10; id < 20; ++id)
        events.push_back(QueuedEvent::Loaded(id, 100 + static_cast<int64_t>(id),
                                     std::make_shared<const ByteVector>(std::string("{\"id\":") +
                                                                        std::to_string(id) + "}")));
    WriteFile("clienthistorycache/clienthistory2.dat", Text(EventsFiles::EncodeEvents(events)));
    // The metadata was written before the last confirmations: it says 3
    // events from 15 to 17; the file knows better.
    WriteFile("clienthistory.dat",
              "d13:next_event_idi20e8:cache_ewld9:file_name37:clienthistorycache/clienthistory2.dat"
              "8:first_idi15e7:last_idi17e12:total_eventsi3eeee");
    MCEventHandler& handler = Make();
    Tick();
    EXPECT_EQ(RowIds(1), (std::vector<uint64_t>{15, 16, 17, 18, 19}));
    std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
    const EventsCache& cache = *handler.Caches().GetRow(1).front();
    EXPECT_EQ(cache.TotalEvents(), 5u);
    EXPECT_EQ(cache.FirstId(), 15u);
    EXPECT_EQ(cache.LastId(), 19u);
    EXPECT_EQ(cache.FirstTime(), 115);
}

TEST_F(McEventFiles, ListFormsBecomeRecordsWithTheirKeysInOrder) {
    // The times are of 1970: kept however old.
    settings_->Set<int>(tsid::mc_events_ttl, 0);
    // An events file that is a list, and a metadata file with "events".
    WriteFile("clienthistorycache/clienthistory3.dat", "ld1:a3:xyz2:idi5e2:tsi90e1:zi1eee");
    WriteFile("clienthistory.dat",
              "d5:cacheld9:file_name37:clienthistorycache/clienthistory3.dat"
              "8:first_idi5e7:last_idi5e12:total_eventsi1eee"
              "6:eventsld1:b4:text2:idi8e2:tsi91eee13:next_event_idi9ee");
    MCEventHandler& handler = Make();
    Tick();
    std::vector<std::string> records;
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
        for (const auto& cache : handler.Caches().GetRow(0))
            for (const QueuedEvent& event : cache->Events()) {
                records.push_back(Text(event.Record()));
                ids.push_back(event.id);
            }
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{5, 8}));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "{\"a\":\"xyz\",\"id\":5,\"ts\":90,\"z\":1}");
    EXPECT_EQ(records[1], "{\"b\":\"text\",\"id\":8,\"ts\":91}");
    EXPECT_EQ(handler.NextEventId(), 9u);
}

TEST_F(McEventFiles, JsonTextEscapesControlBytes) {
    BencodedDict value;
    value.InsertString("s", "a\x1f" "b\tc\"d\\e\n");
    ByteVector out;
    EventsFiles::AppendJson(out, value);
    EXPECT_EQ(Text(out), "{\"s\":\"a\\u001fb\\tc\\\"d\\\\e\\n\"}");
}

TEST_F(McEventFiles, ACacheWhoseFileVanishedIsDroppedAfterFiveFailedLoads) {
    MCEventHandler& handler = MakeReady();
    Report(kHistoryInfo, 0, 3);
    // A second cache behind it, kept in memory as the last one.
    std::string file;
    {
        std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
        file = handler.Caches().GetRow(0).front()->FileName();
    }
    handler.Save();
    Drain();
    ASSERT_TRUE(Exists(file));
    // Restarted: the cache is listed, unloaded, and its file then vanishes.
    handler_.reset();
    Drain();
    MCEventHandler& again = Make();
    ASSERT_EQ(again.GetQueuedEventsCount(false), 3u);
    std::filesystem::remove(dir_.File(file));
    TakeNewLogTexts();
    for (int load = 0; load < 5; ++load) Tick();
    EXPECT_TRUE(Logged(TakeNewLogTexts(), "doesn't exist"));
    Tick();
    EXPECT_EQ(again.GetQueuedEventsCount(false), 0u);
    std::lock_guard<std::recursive_mutex> hold(again.Mutex());
    EXPECT_TRUE(again.Caches().GetRow(0).empty());
}

TEST_F(McEventFiles, ADamagedEventsFileFailsItsLoadsAndTheOtherCachesStay) {
    const char* const damaged[] = {"d11:events_jsonld1:ii1e1:ti5e1:e2:{}e",  // truncated
                                   "garbage", "d11:events_jsoni3ee"};
    for (const char* bytes : damaged) {
        QueuedEvents good{QueuedEvent::Loaded(7, wall_, std::make_shared<const ByteVector>(std::string("{}")))};
        WriteFile("clienthistorycache/clienthistory4.dat", bytes);
        WriteFile("clienthistorycache/clienthistory5.dat", Text(EventsFiles::EncodeEvents(good)));
        WriteFile("clienthistory.dat",
                  "d13:next_event_idi8e5:cacheld9:file_name37:clienthistorycache/clienthistory4.dat"
                  "8:first_idi1e7:last_idi1e12:total_eventsi1eee"
                  "8:cache_ewld9:file_name37:clienthistorycache/clienthistory5.dat"
                  "8:first_idi7e7:last_idi7e12:total_eventsi1eeee");
        MCEventHandler& handler = Make();
        for (int load = 0; load < 6; ++load) Tick();
        EXPECT_EQ(handler.Caches().GetTotalEvents(0), 0u) << bytes;
        EXPECT_EQ(RowIds(1), (std::vector<uint64_t>{7})) << bytes;
        EXPECT_EQ(handler.NextEventId(), 8u);
    }
}

// The write, the fsync or the rename of a save fails in turn.
int g_failing = 0;
ssize_t FailingWrite(int fd, const void* data, size_t length) {
    if (g_failing == 0) {
        errno = EIO;
        return -1;
    }
    return DefaultReplaceFileCalls().write(fd, data, length);
}
int FailingFsync(int fd) {
    if (g_failing == 1) {
        errno = EIO;
        return -1;
    }
    return DefaultReplaceFileCalls().fsync(fd);
}
int FailingRename(const char* from, const char* to) {
    if (g_failing == 2) {
        errno = EIO;
        return -1;
    }
    return DefaultReplaceFileCalls().rename(from, to);
}

TEST_F(McEventFiles, AFailedSaveLeavesThePreviousFilesLoadableAndLosesNoId) {
    for (int step = 0; step < 3; ++step) {
        MCEventHandler& handler = MakeReady();
        Report(kHistoryInfo, 0, 2);
        handler.Save();
        Drain();
        const std::string metadataBefore = ReadFile("clienthistory.dat");
        std::string file;
        {
            std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
            file = handler.Caches().GetRow(0).front()->FileName();
        }
        const std::string eventsBefore = ReadFile(file);
        ASSERT_FALSE(eventsBefore.empty());

        Report(kHistoryInfo);
        g_failing = step;
        const ReplaceFileCalls calls{DefaultReplaceFileCalls().open, FailingWrite, FailingFsync, FailingRename};
        SetReplaceFileCalls(&calls);
        handler.Save();
        Drain();
        SetReplaceFileCalls(nullptr);
        EXPECT_EQ(ReadFile("clienthistory.dat"), metadataBefore) << "step " << step;
        EXPECT_EQ(ReadFile(file), eventsBefore) << "step " << step;
        {
            std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
            const EventsCache& cache = *handler.Caches().GetRow(0).front();
            EXPECT_TRUE(cache.Modified()) << "step " << step;
            EXPECT_FALSE(cache.OnDisk()) << "step " << step;
        }
        // The same content goes out again: the failed write kept no hash.
        TakeNewLogTexts();
        handler.Save();
        Drain();
        EXPECT_FALSE(Logged(TakeNewLogTexts(), "Skip events metadata saving")) << "step " << step;
        EXPECT_NE(ReadFile("clienthistory.dat"), metadataBefore) << "step " << step;

        // A restart finds the three events and ids past them.
        handler_.reset();
        Drain();
        MCEventHandler& again = Make();
        Tick();
        EXPECT_EQ(RowIds(0), (std::vector<uint64_t>{0, 1, 2})) << "step " << step;
        EXPECT_EQ(again.NextEventId(), 3u) << "step " << step;
        handler_.reset();
        Drain();
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
    }
}

TEST_F(McEventFiles, EventsAddedDuringASaveKeepTheCacheModified) {
    MCEventHandler& handler = MakeReady();
    Report(kHistoryInfo, 0, 2);
    {
        std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
        handler.Save();
        // The job is queued, not completed: an event comes meanwhile.
        Report(kHistoryInfo);
    }
    Drain();
    {
        std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
        const EventsCache& cache = *handler.Caches().GetRow(0).front();
        EXPECT_TRUE(cache.Modified());
        EXPECT_TRUE(cache.OnDisk());
    }
    handler.Save();
    Drain();
    handler_.reset();
    Drain();
    Make();
    Tick();
    EXPECT_EQ(RowIds(0), (std::vector<uint64_t>{0, 1, 2}));
}

// A stop's last save comes while the one before it is still being written:
// it is skipped, and the shutdown's save brings the events queued in between.
TEST_F(McEventFiles, TheShutdownSaveKeepsWhatASkippedSaveLeftOut) {
    MCEventHandler& handler = MakeReady();
    Report(kHistoryInfo, 0, 2);
    {
        std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
        handler.Save();
        Report(kHistoryInfo, 0, 3);
        handler.Save();
        EXPECT_FALSE(handler.SaveForShutdown()) << "a write is still running";
    }
    int rounds = 0;
    while (!handler.SaveForShutdown() && rounds++ < 10) Drain();
    EXPECT_TRUE(handler.SaveForShutdown());
    handler_.reset();
    Drain();
    MCEventHandler& again = Make();
    Tick();
    EXPECT_EQ(RowIds(0), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(again.NextEventId(), 5u);
}

// A write that fails at the stop is not tried again: the stop goes on.
TEST_F(McEventFiles, AFailedShutdownSaveEndsTheWait) {
    MCEventHandler& handler = MakeReady();
    Report(kHistoryInfo, 0, 2);
    g_failing = 0;
    const ReplaceFileCalls calls{DefaultReplaceFileCalls().open, FailingWrite, FailingFsync, FailingRename};
    SetReplaceFileCalls(&calls);
    int rounds = 0;
    while (!handler.SaveForShutdown() && rounds++ < 10) Drain();
    SetReplaceFileCalls(nullptr);
    EXPECT_LT(rounds, 10);
    EXPECT_TRUE(handler.SaveForShutdown());
}

TEST_F(McEventFiles, ATakenCacheFileNameIsDrawnAgain) {
    std::vector<uint32_t> numbers{0xabc, 0xabc, 0xdef};
    size_t next = 0;
    EventsFiles::SetNameSourceForTesting([&] { return numbers[std::min(next++, numbers.size() - 1)]; });
    WriteFile("clienthistorycache/clienthistoryabc.dat", "someone else's");
    MCEventHandler& handler = MakeReady();
    Report(kHistoryInfo);
    handler.Save();
    Drain();
    EXPECT_EQ(ReadFile("clienthistorycache/clienthistoryabc.dat"), "someone else's");
    std::lock_guard<std::recursive_mutex> hold(handler.Mutex());
    const EventsCache& cache = *handler.Caches().GetRow(0).front();
    EXPECT_EQ(cache.FileName(), "clienthistorycache/clienthistorydef.dat");
    EXPECT_TRUE(cache.OnDisk());
    EXPECT_TRUE(Exists(cache.FileName()));
}

}  // namespace mc_event_queue_test

// ---- the console route's sender and the ids a batch may carry

namespace mc_event_queue_test {

TEST(McEventsSender, ASenderOfAClientThatIsGoneRunsNoCallback) {
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    auto context = std::make_shared<RunContext>();
    context->settings = settings;
    auto client = std::make_shared<ManagedClient>(context, [] { return int64_t{1000}; });
    auto sender = client->GetEventsSenderFunc();
    int confirmed = 0;
    int failed = 0;
    // Not connected: nothing goes out and the failure is told at once.
    sender(ByteVector(std::string("{\"m\":\"events\"}")), [&](const BencodedDict*) { ++confirmed; },
           [&] { ++failed; });
    EXPECT_EQ(confirmed, 0);
    EXPECT_EQ(failed, 1);
    client.reset();
    sender(ByteVector(std::string("{\"m\":\"events\"}")), [&](const BencodedDict*) { ++confirmed; },
           [&] { ++failed; });
    EXPECT_EQ(confirmed, 0);
    EXPECT_EQ(failed, 1);
}

TEST_F(McEventQueue, ABatchCarriesOnlyIdsTheMetadataFileCovers) {
    MCEventHandler& handler = MakeReady(true);
    std::vector<ByteVector> sent;
    handler.SetEventsSender([&](ByteVector&& body, MCEventHandler::ReplyCallback, MCEventHandler::FailureCallback) {
        sent.push_back(std::move(body));
    });
    Report(kHistoryError, 0, 3);
    // The first batch asks for the priority; its answer sends the next one
    // at once, which waits for clienthistory.dat to hold ids past its own:
    // after a crash no id the console confirmed is given out again.
    handler.SendEvents();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(Text(sent[0]).find("\"events\":[]"), std::string::npos);
    sent.clear();
    handler.OnEventsConfirmed({}, {}, 0, 0);
    EXPECT_TRUE(sent.empty());
    Drain();
    EXPECT_EQ(ReadFile("clienthistory.dat").rfind("d13:next_event_idi3e", 0), 0u);
    steady_ += 60;
    handler.SendEvents();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(Text(sent[0]).find("\"id\":2"), std::string::npos);
    // Restarted without another save: the ids go on from there.
    handler_.reset();
    Drain();
    MCEventHandler& again = Make();
    EXPECT_EQ(again.NextEventId(), 3u);
}

}  // namespace mc_event_queue_test
