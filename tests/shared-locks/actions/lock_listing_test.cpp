// The lock listing engine on a real server: pages and their limits, the
// snapshot's age and owner, continuation after startFrom, and the CSV form.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shared-locks/SharedLocksTestHost.h"
#include "shared-locks/actions/SharedLocksListing.h"
#include "util/bencode/BencRender.h"

namespace lock_listing_test {

using sltest::Handle;
using sltest::LocksMessage;
using sltest::Peer;

// Drives the listing generator directly, without the action handler. Each test gives its servers
// ids of their own, apart from those that rely on two listings meeting in the same snapshot.
class LockListingTest : public ::testing::Test {
protected:
    // The clock stands still at 50000 until a test moves it, so snapshot ages can be checked to
    // the second. ClockAt restores the old time when the fixture goes away.
    LockListingTest() : clock_(50000) {}

    // The share id is twenty bytes of the given value. Request builds its key from the same bytes,
    // so a server and its requests must be given the same id.
    std::shared_ptr<SharedLocksServer> MakeFolderServer(uint8_t id) {
        SharedLocksServer::Options options;
        options.logId = "listing";
        options.hashes = &GetSha1Provider();
        options.selfId = Peer(0xAA);
        options.shareId = ByteVector(std::string(20, static_cast<char>(id)));
        return SharedLocksServer::Create(host_, options);
    }
    // A read handle of peer `from` on each path.
    static void Open(SharedLocksServer& server, uint8_t from, const std::vector<std::string>& paths,
                     const std::string& process = "proc") {
        // Sends one message for each path, all with the same startup token; the handles opened
        // earlier by this peer stay.
        for (const std::string& path : paths)
            server.OnPeerMessage({Peer(from), "peer", false},
                                 LocksMessage(1, Handle(path, 1, 7, [&](BencodedDict& d) {
                                                  d.InsertStringChecked("pn", process);
                                              })));
    }
    // Sorts by path and then by file name, both ascending, so the expected rows don't depend on
    // the order in which locks were opened. The query has no clause and thus matches every lock.
    LockListingRequest Request(const std::shared_ptr<SharedLocksServer>& server, uint8_t id) {
        LockListingRequest request;
        request.sort = {{sorters::FindSorter("path"), false}, {sorters::FindSorter("fileName"), false}};
        request.query = SharedLocksQuery::Create(nullptr, nullptr, CoreNow.load(), true);
        request.server = server;
        request.key = {ByteVector(std::string(20, static_cast<char>(id))), id};
        return request;
    }
    static std::vector<std::string> Files(const LockPage& page) {
        std::vector<std::string> out;
        const BencEntity* list = page.page.Get("lockedFiles");
        // A missing list ends the loop before the cast pointer is used, and the result is empty.
        for (size_t i = 0; list != nullptr && i < static_cast<const BencodedList*>(list)->GetCount(); ++i) {
            const BencodedDict* row = static_cast<const BencodedList*>(list)->GetDict(i);
            // A file at the top of the folder has an empty path, so "one" appears as "/one".
            out.push_back(row->GetStringCopy("path") + "/" + row->GetStringCopy("fileName"));
        }
        return out;
    }

    sltest::ClockAt clock_;
    std::shared_ptr<sltest::TestHost> host_ = std::make_shared<sltest::TestHost>();
};

TEST_F(LockListingTest, PagesMoveOnAndStartFromSkipsOnce) {
    auto server = MakeFolderServer(1);
    Open(*server, 0x11, {"d/a", "d/b", "d/c", "d/e", "d/f"});
    // With two rows a page and a start at 1, d/a is skipped and the pages are b, c and then e, f.
    // If the skip were repeated, the second page would begin at d/f.
    const struct {
        int64_t maxEntries;
        std::optional<int64_t> startFrom;
        std::vector<std::vector<std::string>> pages;  // the last one has no more
    } cases[] = {
        {2, std::nullopt, {{"d/a", "d/b"}, {"d/c", "d/e"}, {"d/f"}}},
        // Skipped once: the next pages go on, never back to the first.
        {2, 1, {{"d/b", "d/c"}, {"d/e", "d/f"}}},
        {1, 3, {{"d/e"}, {"d/f"}}},
        {10, 5, {{}}},
        {10, -1, {{}}},  // negative: every row skipped
        {-1, std::nullopt, {{"d/a", "d/b", "d/c", "d/e", "d/f"}}},  // no practical limit
    };
    for (const auto& c : cases) {
        // In the trace, -100 stands for a start that was not given, because -1 is itself one of
        // the cases.
        SCOPED_TRACE(testing::Message() << c.maxEntries << " from " << c.startFrom.value_or(-100));
        LockListingRequest request = Request(server, 1);
        // Converting -1 to an unsigned type gives the largest value, which is how a negative limit
        // comes to mean none.
        request.maxEntries = static_cast<uint64_t>(c.maxEntries);
        // Kept apart from the number, since a start of 0 could not otherwise be told from none at
        // all.
        request.startFromGiven = c.startFrom.has_value();
        request.startFrom = c.startFrom.value_or(0);
        LockListingGenerator generator(std::move(request));
        for (size_t i = 0; i < c.pages.size(); ++i) {
            const LockPage page = generator.Next();
            EXPECT_EQ(page.error, "");
            EXPECT_EQ(Files(page), c.pages[i]) << "page " << i;
            // Only the last expected page says that nothing follows; a start past the end gives
            // one empty page that is also the last.
            EXPECT_EQ(page.more, i + 1 < c.pages.size()) << "page " << i;
            // Skipped rows and rows on other pages are counted too, so each page reports 5.
            EXPECT_EQ(page.page.GetInt64("numberOfLocks"), 5);
        }
    }
}

TEST_F(LockListingTest, NoEntriesAPageTellsOnlyWhetherRowsMatch) {
    auto server = MakeFolderServer(1);
    auto empty = MakeFolderServer(2);
    Open(*server, 0x11, {"x"});
    for (const auto& [folder, id, more] :
         {std::tuple{server, uint8_t{1}, true}, std::tuple{empty, uint8_t{2}, false}}) {
        LockListingRequest request = Request(folder, id);
        request.maxEntries = 0;
        LockListingGenerator generator(std::move(request));
        const LockPage page = generator.Next();
        EXPECT_TRUE(Files(page).empty());
        // With no room for rows, this flag is the whole answer: true for the folder holding "x",
        // false for the empty one.
        EXPECT_EQ(page.more, more);
        // Compared with CoreWallNow, which ClockAt leaves alone; the fixture only holds CoreNow
        // still.
        EXPECT_EQ(page.page.GetInt64("currentTime"), CoreWallNow.load());
    }
}

TEST_F(LockListingTest, SnapshotAgeAndOwner) {
    auto first = MakeFolderServer(1);
    auto second = MakeFolderServer(2);
    Open(*first, 0x11, {"one"});
    Open(*second, 0x11, {"two"});
    // Each call makes a new generator, so rows that carry over from one call to the next come from
    // a snapshot kept outside it.
    auto list = [&](const std::shared_ptr<SharedLocksServer>& server, uint8_t id, int64_t maxCacheAge) {
        LockListingRequest request = Request(server, id);
        request.maxCacheAge = maxCacheAge;
        LockListingGenerator generator(std::move(request));
        const LockPage page = generator.Next();
        // The -7 shows up only if "cacheAge" is absent, and it matches none of the ages expected.
        return std::make_pair(Files(page), page.page.GetInt64("cacheAge", -7));
    };
    using Rows = std::vector<std::string>;
    EXPECT_EQ(list(first, 1, 0), std::make_pair(Rows{"/one"}, int64_t{0}));
    // Another folder's server gathers its own rows, whatever their job ids.
    EXPECT_EQ(list(second, 2, 1000).first, Rows{"/two"});
    EXPECT_EQ(list(first, 1, 1000).first, Rows{"/one"});
    // Opened after the snapshot was taken, so it tells apart a reused snapshot from a new one.
    Open(*first, 0x11, {"later"});
    // Within the same second a maxCacheAge of 0 reuses the snapshot ...
    EXPECT_EQ(list(first, 1, 0).first, Rows{"/one"});
    // The snapshot is now 3 seconds old. A limit of 5 still accepts it and reports the age 3; a
    // limit of 2 does not, so rows are gathered again and "/later" appears.
    clock_.Set(50003);
    EXPECT_EQ(list(first, 1, 5), std::make_pair(Rows{"/one"}, int64_t{3}));
    EXPECT_EQ(list(first, 1, 2).first, (Rows{"/later", "/one"}));
    Open(*first, 0x11, {"latest"});
    // ... a negative one gathers on every page.
    EXPECT_EQ(list(first, 1, -1).first, (Rows{"/later", "/latest", "/one"}));
    // A server replaced for the same folder is another instance.
    first.reset();
    auto replaced = MakeFolderServer(1);
    LockListingRequest request = Request(replaced, 1);
    // The share id is the same as before and an age of 1000 would accept the old rows, so only the
    // different instance keeps them out. The new server has no locks, hence the empty page.
    request.key.instance = 99;
    request.maxCacheAge = 1000;
    LockListingGenerator generator(std::move(request));
    EXPECT_TRUE(Files(generator.Next()).empty());
}

TEST_F(LockListingTest, AGoneServerEndsTheListingWithAnError) {
    auto server = MakeFolderServer(3);
    LockListingRequest request = Request(server, 3);
    // A negative age makes the next page go to the server instead of a snapshot.
    request.maxCacheAge = -1;
    LockListingGenerator generator(std::move(request));
    // This was the only owner left: the generator does not keep the server alive, and it notices
    // the loss on its next page.
    server.reset();
    EXPECT_NE(generator.Next().error, "");
    EXPECT_TRUE(generator.Done());
}

TEST_F(LockListingTest, CancelledListingEnds) {
    auto server = MakeFolderServer(4);
    LockListingGenerator generator(Request(server, 4));
    generator.Cancel();
    EXPECT_EQ(generator.Next().error, "Cancelled");
    EXPECT_TRUE(generator.Done());
    // The cancellation is reported once; asking a finished generator again gives no error.
    EXPECT_EQ(generator.Next().error, "");
}

TEST_F(LockListingTest, CsvHeaderAndQuoting) {
    // Without rows there is no header either, for a null list and for an empty one.
    EXPECT_EQ(LockRowsToCsv(nullptr), "");
    BencodedList none;
    EXPECT_EQ(LockRowsToCsv(&none), "");

    auto server = MakeFolderServer(5);
    // Each process name holds one character that forces quoting: a comma, a quote, a line feed or
    // a carriage return.
    Open(*server, 0x11, {"a"}, "with,comma");
    Open(*server, 0x11, {"b"}, "say \"hi\"");
    Open(*server, 0x11, {"c"}, "two\nlines");
    Open(*server, 0x11, {"d"}, "cr\rhere");
    LockListingRequest request = Request(server, 5);
    request.maxCacheAge = -1;
    LockListingGenerator generator(std::move(request));
    const LockPage page = generator.Next();
    const std::string csv = LockRowsToCsv(page.page.Get("lockedFiles"));
    std::vector<std::string> processes;
    const std::string header =
        "access,duration,exclusiveOwner,exclusiveOwnerName,fileName,lockAquiryTime,lockOwner,lockOwnerName,path,"
        "processName,shareAccess,userName";
    // The columns are in alphabetical order. The line break is part of the comparison, so an extra
    // column at the end would fail too.
    ASSERT_EQ(csv.substr(0, header.size() + 1), header + "\n");
    EXPECT_NE(csv.find(",\"with,comma\","), std::string::npos) << csv;
    // A quote inside a field is doubled, and the field as a whole is put in quotes.
    EXPECT_NE(csv.find(",\"say \"\"hi\"\"\","), std::string::npos) << csv;
    // Line breaks inside a field are quoted, so a reader keeps the row whole.
    EXPECT_NE(csv.find(",\"two\nlines\","), std::string::npos) << csv;
    EXPECT_NE(csv.find(",\"cr\rhere\","), std::string::npos) << csv;
    // Line breaks separate the rows and do not end the last one.
    EXPECT_NE(csv.back(), '\n');
}

}  // namespace lock_listing_test
