// The web UI session cache with an injected clock: guests, full sessions,
// their expiry and eviction, tokens, and the session identifier.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "errors/SyncErrors.h"
#include "net/util/WebCache.h"
#include "net/util/WebUIGuid.h"
#include "util/net/SockAddr.h"
#include "net/util/WebCacheTestClock.h"

namespace {

using WebCacheTest::ClockedCache;
using WebCacheTest::OnScm;

// Different last bytes give different addresses, and so separate guest groups; the port is the
// same for all. For example, 1 gives 127.0.0.1.
SockAddr SessionClient(uint8_t lastByte) { return SockAddr::FromIPv4(0x7f000000u | lastByte, 40000); }

// What a page's first request does: a new guest, confirmed by that request.
WebUIGuid NewConfirmedGuest(const SockAddr& client) {
    // GetSession fills this in through the pointer. A failed assertion leaves just the lambda, so
    // the caller then still gets an identifier back and runs on.
    WebUIGuid id;
    OnScm([&] {
        WebCache::WebUISession* session = WebCache::GetSession(&id, true, &client);
        ASSERT_NE(session, nullptr);
        session->ClearUnconfirmed();
    });
    return id;
}

// The next request presents the identifier: the guest becomes a full session.
WebUIGuid NewFullSession(const SockAddr& client) {
    WebUIGuid id = NewConfirmedGuest(client);
    OnScm([&] {
        // Create is false, so the session must be found by its identifier. This lookup is what
        // promotes the guest, and it does so because NewConfirmedGuest cleared the unconfirmed
        // mark first.
        WebCache::WebUISession* session = WebCache::GetSession(&id, false, &client);
        ASSERT_NE(session, nullptr);
        EXPECT_FALSE(session->IsGuest());
    });
    return id;
}

// This is not a pure query. The lookup promotes a confirmed guest to a full session, counts as a
// use for eviction, and removes the guest if it has expired, so where a test calls it matters. The
// identifier is taken by value because GetSession wants a pointer it may write through.
bool SessionFound(WebUIGuid id, const SockAddr& client) {
    bool found = false;
    OnScm([&] { found = WebCache::GetSession(&id, false, &client) != nullptr; });
    return found;
}

size_t Guests() {
    size_t n = 0;
    OnScm([&] { n = WebCache::GuestCount(); });
    return n;
}

}  // namespace

TEST(WebUIGuidTest, IdentifiersAreTwentyAlphabetCharactersAndDiffer) {
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::set<std::string> seen;
    // With uniform draws, the chance that some character of the 62 never appears in 4,000 is about
    // 62 times (61/62) to the power 4,000, which is below 1e-26, so the coverage check at the end
    // does not fail by bad luck.
    std::set<char> used;
    for (int i = 0; i < 200; ++i) {
        const WebUIGuid id = WebUIGuid::Generate();
        const std::string text = id.Text();
        ASSERT_EQ(text.size(), WebUIGuid::kLength);
        for (char c : text) {
            EXPECT_NE(alphabet.find(c), std::string::npos) << text;
            used.insert(c);
        }
        EXPECT_TRUE(seen.insert(text).second) << "repeated identifier " << text;
    }
    // 4,000 draws reach every character of the alphabet.
    EXPECT_EQ(used.size(), alphabet.size());
}

TEST(WebUIGuidTest, ComparesTheFirstTwentyBytes) {
    const WebUIGuid zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_STREQ(zero.Text(), "");

    WebUIGuid id;
    // The text has 28 characters; the first 20 are kept and the last 8 dropped.
    id.Assign("abcdefghijABCDEFGHIJtrailing");
    EXPECT_STREQ(id.Text(), "abcdefghijABCDEFGHIJ");
    // Bytes after the twentieth do not count, but case does, and a text that is too short, empty
    // or null is unequal rather than an error.
    struct Row {
        const char* text;
        bool equal;
    } rows[] = {
        {"abcdefghijABCDEFGHIJ", true},
        {"abcdefghijABCDEFGHIJmore", true},
        {"abcdefghijABCDEFGHIj", false},
        {"abcdefghij", false},
        {"", false},
        {nullptr, false},
    };
    for (const Row& r : rows) EXPECT_EQ(id.Equals(r.text), r.equal) << (r.text ? r.text : "(null)");
    // The zero identifier matches no session's.
    EXPECT_FALSE(WebUIGuid::Generate().Equals(zero.Text()));
    // Too short a text leaves the zero identifier.
    id.Assign("short");
    // The identifier held a full text until now, so this also shows that a refused text clears the
    // old value instead of leaving it in place.
    EXPECT_TRUE(id.IsZero());
}

TEST_F(ClockedCache, ANewSessionIsAGuestUntilItsIdentifierComesBack) {
    const SockAddr client = SessionClient(1);
    WebUIGuid id;
    OnScm([&] {
        WebCache::WebUISession* session = WebCache::GetSession(&id, true, &client);
        ASSERT_NE(session, nullptr);
        EXPECT_FALSE(id.IsZero());
        EXPECT_TRUE(session->Id().Equals(id.Text()));
        EXPECT_TRUE(session->IsGuest());
        EXPECT_TRUE(session->IsUnconfirmed());
        // A long poll on it is refused; the request that made it confirms it.
        EXPECT_EQ(session->AddWaitingRequest(nullptr), SE_WU_CONNECTION_NOT_INITIALIZED);
        // The refused poll has not confirmed the session; that takes the explicit call below.
        EXPECT_TRUE(session->IsUnconfirmed());
        session->ClearUnconfirmed();
        EXPECT_EQ(WebCache::GuestCount(), 1u);
        EXPECT_EQ(WebCache::ActiveCount(), 0u);
    });
    OnScm([&] {
        WebCache::WebUISession* session = WebCache::GetSession(&id, false, &client);
        ASSERT_NE(session, nullptr);
        EXPECT_FALSE(session->IsGuest());
        EXPECT_EQ(WebCache::GuestCount(), 0u);
        // The guest was the only one of its address, so its group disappears with the promotion
        // and no empty group stays behind.
        EXPECT_EQ(WebCache::GroupCount(), 0u);
        EXPECT_EQ(WebCache::ActiveCount(), 1u);
        // An unknown identifier without create finds nothing and makes nothing.
        WebUIGuid other = WebUIGuid::Generate();
        EXPECT_EQ(WebCache::GetSession(&other, false, &client), nullptr);
        // Even with create set, a call with neither an identifier to fill nor a client address
        // makes no session.
        EXPECT_EQ(WebCache::GetSession(nullptr, true, nullptr), nullptr);
        EXPECT_EQ(WebCache::ActiveCount() + WebCache::GuestCount(), 1u);
    });
}

TEST_F(ClockedCache, AnUnconfirmedGuestPresentedAgainStaysAGuest) {
    const SockAddr client = SessionClient(2);
    WebUIGuid id;
    // ClearUnconfirmed is left out on purpose: without it the lookup in the next pass finds the
    // session but does not promote it.
    OnScm([&] { ASSERT_NE(WebCache::GetSession(&id, true, &client), nullptr); });
    OnScm([&] {
        WebCache::WebUISession* session = WebCache::GetSession(&id, false, &client);
        ASSERT_NE(session, nullptr);
        EXPECT_TRUE(session->IsGuest());
        EXPECT_EQ(WebCache::ActiveCount(), 0u);
    });
}

TEST_F(ClockedCache, AGuestExpiresAfterTenMinutesAndIsSweptWithinFiveMore) {
    const SockAddr client = SessionClient(3);
    const int64_t t0 = Start();
    // The first lookup only notes the sweep time; the guest is made a second later.
    OnScm([&] { WebCache::GetSession(nullptr, false, &client); });
    // One second off the sweep times makes the guest 599 s old at the sweep of t0+600, so that
    // sweep keeps it and its expiry falls between two sweeps.
    SetNow(t0 + 1);
    NewConfirmedGuest(client);
    struct Step {
        int64_t at;
        size_t guests;
    } steps[] = {
        {t0 + 300, 1},  // sweep: 299 s old
        {t0 + 600, 1},  // sweep: 599 s old
        {t0 + 601, 1},  // expired, next sweep not due
        {t0 + 899, 1},
        {t0 + 900, 0},  // swept 299 s after it expired
    };
    for (const Step& s : steps) {
        SetNow(s.at);
        // A lookup without an identifier finds nothing but still runs a sweep that is due, which
        // makes it the means of driving sweeps here.
        OnScm([&] { WebCache::GetSession(nullptr, false, &client); });
        EXPECT_EQ(Guests(), s.guests) << "at t0+" << (s.at - t0);
    }
}

TEST_F(ClockedCache, ALookupThatMeetsAnExpiredGuestRemovesIt) {
    const SockAddr client = SessionClient(4);
    OnScm([&] { WebCache::GetSession(nullptr, false, &client); });
    SetNow(Start() + 1);
    const WebUIGuid id = NewConfirmedGuest(client);
    SetNow(Start() + 400);
    OnScm([&] { WebCache::GetSession(nullptr, false, &client); });  // a sweep, 399 s old
    // The guest was made at Start()+1, so it is now exactly 600 s old and expired. The last sweep
    // ran 201 s ago, too recently for another.
    SetNow(Start() + 601);
    // Counting does not remove expired guests, so this one is still included until the lookup
    // below meets it.
    EXPECT_EQ(Guests(), 1u);
    EXPECT_FALSE(SessionFound(id, client));  // the next sweep is not due
    EXPECT_EQ(Guests(), 0u);
}

TEST_F(ClockedCache, AFullSessionLastsFourteenDaysFromItsCreation) {
    const SockAddr client = SessionClient(5);
    const WebUIGuid id = NewFullSession(client);
    // The steps run in order on one session, and each successful lookup is a use. The last row
    // still fails, so use does not extend the lifetime, and the session is already gone at exactly
    // kSessionLifetime.
    struct Step {
        int64_t after;
        bool found;
    } steps[] = {
        {600, true},
        {7 * 24 * 3600, true},
        {WebCache::kSessionLifetime - 1, true},
        {WebCache::kSessionLifetime, false},
    };
    for (const Step& s : steps) {
        SetNow(Start() + s.after);
        EXPECT_EQ(SessionFound(id, client), s.found) << "after " << s.after << " s";
    }
    // Starting at 1 makes the check below fail if the count is never read.
    size_t active = 1;
    OnScm([&] { active = WebCache::ActiveCount(); });
    EXPECT_EQ(active, 0u);
}

TEST_F(ClockedCache, TheLeastRecentlyUsedGoWhenAListIsFull) {
    // Ten full sessions; the first is used again, so the eleventh evicts the second.
    std::vector<WebUIGuid> full;
    for (uint8_t i = 0; i < WebCache::kActiveLimit; ++i) full.push_back(NewFullSession(SessionClient(10 + i)));
    EXPECT_TRUE(SessionFound(full[0], SessionClient(10)));
    NewFullSession(SessionClient(30));
    EXPECT_TRUE(SessionFound(full[0], SessionClient(10)));
    // After full[0] was used again, full[1] was the least recently used of the ten, so the
    // eleventh session pushed it out.
    EXPECT_FALSE(SessionFound(full[1], SessionClient(11)));
    EXPECT_TRUE(SessionFound(full[2], SessionClient(12)));

    // Five guests of one address: a sixth drops the oldest. Guests from other
    // ports of the same address share the group.
    std::vector<WebUIGuid> guests;
    for (uint16_t port = 1; port <= WebCache::kGuestLimit + 1; ++port) {
        SockAddr client = SockAddr::FromIPv4(0x7f000063u, port);
        guests.push_back(NewConfirmedGuest(client));
    }
    size_t groups = 0;
    OnScm([&] { groups = WebCache::GroupCount(); });
    EXPECT_EQ(groups, 1u);
    EXPECT_EQ(Guests(), WebCache::kGuestLimit);
    // Presenting a confirmed guest again makes it full; the oldest is gone.
    EXPECT_FALSE(SessionFound(guests[0], SockAddr::FromIPv4(0x7f000063u, 1)));
    // guests[1] was made from port 2 but is presented from port 1, and is still found.
    EXPECT_TRUE(SessionFound(guests[1], SockAddr::FromIPv4(0x7f000063u, 1)));

    // Eleven addresses: the group of the first goes.
    OnScm([] { WebCache::Clear(); });
    // The last bytes run from 100 upwards, one guest per address, so each guest has a group of its
    // own. The Clear above keeps the earlier group out of the count.
    for (uint8_t i = 0; i < WebCache::kGroupLimit + 1; ++i) NewConfirmedGuest(SessionClient(100 + i));
    OnScm([&] { groups = WebCache::GroupCount(); });
    EXPECT_EQ(groups, WebCache::kGroupLimit);
    // Dropping a group drops its guests too, so with one guest in each the two totals agree.
    EXPECT_EQ(Guests(), WebCache::kGroupLimit);
}

TEST_F(ClockedCache, ATokenHoldsWhileItsNonceDoesOrFor1801Seconds) {
    const SockAddr client = SessionClient(6);
    const WebUIGuid id = NewFullSession(client);
    const WebUIGuid otherId = NewFullSession(SessionClient(7));
    std::string first;
    std::string second;
    std::string other;
    OnScm([&] {
        WebUIGuid lookup = id;
        WebCache::WebUISession* session = WebCache::GetSession(&lookup, false, &client);
        ASSERT_NE(session, nullptr);
        EXPECT_FALSE(session->CheckToken("")) << "no key yet";
        first = session->MakeToken();
        // Dropping the nonce makes the next token use a new one, so first now depends on its age
        // while second is tied to the current nonce.
        session->DropNonce();
        second = session->MakeToken();
        const ByteVector page = session->BuildWithToken("<a href='?token=", "'>");
        const std::string text(page.begin(), page.end());
        EXPECT_EQ(text.size(), 16 + 64 + 2u);
        EXPECT_EQ(text.substr(0, 16), "<a href='?token=");
        // The prefix takes positions 0 to 15 and the 64-character token 16 to 79, so the suffix
        // begins at 80.
        EXPECT_EQ(text.substr(80), "'>");
        WebUIGuid otherLookup = otherId;
        // The other session was created from a different address, yet it is found with this
        // client: a full session is looked up by its identifier, not by where the request comes
        // from.
        WebCache::WebUISession* stranger = WebCache::GetSession(&otherLookup, false, &client);
        ASSERT_NE(stranger, nullptr);
        other = stranger->MakeToken();
    });
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_of("+/="), std::string::npos) << "URL-safe alphabet";
    std::string tampered = second;
    // The replacement always differs from the character it replaces, so the token is really
    // changed whatever was drawn.
    tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
    struct Row {
        const char* name;
        int64_t after;
        const std::string* token;
        bool valid;
    } rows[] = {
        {"old nonce, fresh", 0, &first, true},
        {"old nonce, 1800 s", 1800, &first, true},
        {"old nonce, 1801 s", 1801, &first, false},
        {"current nonce, a day later", 24 * 3600, &second, true},
        {"tampered", 0, &tampered, false},
        {"another session's", 0, &other, false},
    };
    for (const Row& r : rows) {
        // The last two rows set the clock back to Start(), so their tokens are refused for their
        // content and not for their age.
        SetNow(Start() + r.after);
        // Starting from the opposite of the expected value makes a row fail if its check never
        // runs.
        bool valid = !r.valid;
        OnScm([&] {
            WebUIGuid lookup = id;
            WebCache::WebUISession* session = WebCache::GetSession(&lookup, false, &client);
            ASSERT_NE(session, nullptr);
            valid = session->CheckToken(*r.token);
            // A token cut from 64 to 60 characters is refused in every row, including those whose
            // full token is valid.
            EXPECT_FALSE(session->CheckToken(r.token->substr(0, 60)));
        });
        EXPECT_EQ(valid, r.valid) << r.name;
    }
}

TEST_F(ClockedCache, EventsQueueOnlyWhileTheSessionListens) {
    const SockAddr client = SessionClient(8);
    const WebUIGuid id = NewFullSession(client);
    // Each step runs in its own pass of the service loop, after the loop's
    // delivery of the pass before.
    struct Step {
        // The rows build on each other: each starts from the subscription, parked poll and queue
        // that the row before left. The last two fields are what the following pass sees, not the
        // state right after the events.
        const char* name;
        int64_t after;
        bool poll;
        bool tick;
        int events;
        bool listening;
        size_t waiting;
        size_t queued;
    } steps[] = {
        {"not listening: events are dropped", 0, false, false, 3, false, 0, 0},
        {"a parked poll subscribes", 0, true, false, 0, true, 1, 0},
        {"a poll still waits after 31 s", 31, false, true, 0, true, 1, 0},
        {"events answer the poll", 31, false, false, 26, true, 0, 0},
        {"queued without a poll", 31, false, false, 2, true, 0, 2},
        {"31 s without a poll: unsubscribed, queue dropped", 31, false, true, 0, false, 0, 0},
        {"and later events are dropped", 32, false, false, 1, false, 0, 0},
    };
    for (const Step& s : steps) {
        SetNow(Start() + s.after);
        OnScm([&] {
            WebUIGuid lookup = id;
            WebCache::WebUISession* session = WebCache::GetSession(&lookup, false, &client);
            ASSERT_NE(session, nullptr);
            if (s.poll) {
                // The same call that is refused on an unconfirmed guest returns 0 on this full
                // session, and it also starts the subscription.
                EXPECT_EQ(session->AddWaitingRequest(nullptr), 0) << s.name;
            }
            // The timed work runs before the row's events. At 31 s it leaves the session
            // subscribed while a poll is parked, but ends the subscription once the poll has been
            // answered and none has replaced it.
            if (s.tick) WebCache::RunSecondsWork();
            // OnEvent's result says whether the event was accepted. The 26 events of the fourth
            // row all leave with the one parked poll, while the two of the fifth find no poll and
            // stay queued.
            for (int i = 0; i < s.events; ++i) EXPECT_EQ(session->OnEvent(i, "{}", false), s.listening) << s.name;
        });
        // A second pass is needed because delivery happens between passes; counts read in the
        // first would still show the parked poll and the undelivered events.
        OnScm([&] {
            WebUIGuid lookup = id;
            WebCache::WebUISession* session = WebCache::GetSession(&lookup, false, &client);
            ASSERT_NE(session, nullptr);
            EXPECT_EQ(session->IsListening(), s.listening) << s.name;
            EXPECT_EQ(session->WaitingCount(), s.waiting) << s.name;
            EXPECT_EQ(session->QueuedCount(), s.queued) << s.name;
        });
    }
}
