/*
 * Checks that magnet links are built and parsed back without loss, and that bad ones are refused
 * with their outputs in a known state. Parsed runs the parser on one link and owns the strings it
 * returns; Build runs the builder into a guarded buffer. The last tests cover callback events:
 * posting hands an event with its argument to an installed poster, and running it later calls the
 * function. The poster and g_recorder are global, so the posting test resets them itself.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/codec/Base64.h"
#include "util/threads/CallbackEvents.h"
#include "util/codec/Magnet.h"

namespace {

// The hash holds a zero byte, so comparisons need an explicit length; a C string would stop after
// 16 bytes.
const uint8_t kHash[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC,
                           0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0x00, 0xFF, 0x7F, 0x80};
const char kHashHex[] = "0123456789ABCDEFFEDCBA987654321000FF7F80";

// Owns the heap texts a parse hands out.
struct Parsed {
    bool ok = false;
    uint8_t hash[20];
    size_t hashLength = 0;
    char* name = reinterpret_cast<char*>(1);  // must be reset by the parse
    char* fl = reinterpret_cast<char*>(1);
    GrowArrayOf<char*> trackers, webSeeds;

    explicit Parsed(const char* link) {
        // The 0xEE filling lets a test see that a failed parse left the hash alone.
        std::memset(hash, 0xEE, sizeof(hash));
        ok = ParseMagnetLink(link, hash, &name, &fl, &trackers, &webSeeds, &hashLength);
    }
    // Runs after failed parses too, so the parser must have replaced the marker 1 in name and fl
    // with null or a heap string; freeing the marker would be undefined.
    ~Parsed() {
        std::free(name);
        std::free(fl);
        for (char* t : trackers) std::free(t);
        for (char* w : webSeeds) std::free(w);
    }
    std::vector<std::string> List(const GrowArrayOf<char*>& l) const { return {l.begin(), l.end()}; }
    // Returns the full 20 bytes even when a partial hash filled fewer.
    std::string Hash() const { return std::string(reinterpret_cast<const char*>(hash), sizeof(hash)); }
};

const std::string kExpectedHash(reinterpret_cast<const char*>(kHash), sizeof(kHash));

std::string Build(size_t size, const char* name, const std::vector<const char*>& trackers,
                  const std::vector<const char*>& seeds) {
    GrowArrayOf<char*> tr, ws;
    for (const char* t : trackers) tr.Append(const_cast<char*>(t));
    for (const char* w : seeds) ws.Append(const_cast<char*>(w));
    // The eight spare bytes hold #, so a write just past size shows at buf[size] without leaving
    // the vector.
    std::vector<char> buf(size + 8, '#');
    BuildMagnetLink(buf.data(), size, kHash, name, &tr, &ws);
    EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
    return std::string(buf.data());
}

TEST(MagnetLink, RoundTripsHashNameTrackersAndWebSeeds) {
    // The name and the second tracker contain characters such as & and = that separate fields in a
    // link, so they come back intact only if the builder escapes them.
    const char* name = "My Files + more/100% & done=yes";
    const std::vector<const char*> trackers = {"udp://tracker.example:6969/announce",
                                               "http://t.example/a?x=1&y=2"};
    const std::vector<const char*> seeds = {"https://seed.example/files/My Files"};
    const std::string link = Build(2048, name, trackers, seeds);
    EXPECT_EQ(link.rfind(std::string("magnet:?xt=urn:btih:") + kHashHex + "&dn=", 0), 0u) << link;

    Parsed p(link.c_str());
    ASSERT_TRUE(p.ok) << link;
    EXPECT_EQ(p.Hash(), kExpectedHash);
    EXPECT_EQ(p.hashLength, 20u);
    ASSERT_NE(p.name, nullptr);
    EXPECT_STREQ(p.name, name);
    EXPECT_EQ(p.fl, nullptr);
    EXPECT_EQ(p.List(p.trackers), std::vector<std::string>(trackers.begin(), trackers.end()));
    EXPECT_EQ(p.List(p.webSeeds), std::vector<std::string>(seeds.begin(), seeds.end()));
}

TEST(MagnetLink, Base32AndHexGiveTheSameHash) {
    const std::string b32 = Base32Encode(kHash, sizeof(kHash));
    ASSERT_EQ(b32.size(), 32u);
    std::string lower = b32;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& text : {std::string(kHashHex), b32, lower}) {
        Parsed p(("magnet:?xt=urn:btih:" + text).c_str());
        EXPECT_TRUE(p.ok) << text;
        EXPECT_EQ(p.Hash(), kExpectedHash) << text;
    }
}

TEST(MagnetLink, MalformedHashesAreRejectedAndLeaveTheHashAlone) {
    const std::string hex(kHashHex);
    const std::string b32 = Base32Encode(kHash, sizeof(kHash));
    // The G0, 1 and padding cases have a valid length, 40 or 32, so the characters themselves must
    // cause the refusal. Base32Decode would read that 1 as L.
    const std::string cases[] = {
        hex.substr(0, 39),                 // 39 digits: not a hash length
        hex.substr(0, 38) + "G0",          // not hexadecimal
        hex + "0",                         // 41 digits
        b32.substr(0, 31) + "1",           // outside the Base32 alphabet
        b32.substr(0, 20) + "============",  // padding inside a hash
        "",
    };
    for (const std::string& text : cases) {
        Parsed p(("magnet:?xt=urn:btih:" + text + "&dn=x").c_str());
        EXPECT_FALSE(p.ok) << text;
        EXPECT_EQ(p.Hash(), std::string(20, '\xEE')) << text;
        EXPECT_EQ(p.name, nullptr) << "the name is freed on failure";
    }
}

TEST(MagnetLink, DisplayNameDecodesPlusAndEscapes) {
    Parsed p("magnet:?xt=urn:btih:0123456789ABCDEFFEDCBA987654321000FF7F80&dn=a+b%20c");
    ASSERT_TRUE(p.ok);
    EXPECT_STREQ(p.name, "a b c");
}

TEST(MagnetLink, EscapedNulRejectsTheLink) {
    // A decoded zero would cut a C string short, a%00b reading as a. The link is refused even when
    // the zero sits in a key with a valid hash after it.
    const char* cases[] = {
        "magnet:?xt=urn:btih:0123456789ABCDEFFEDCBA987654321000FF7F80&dn=a%00b",
        "magnet:?xt=urn:btih:0123456789ABCDEFFEDCBA987654321000FF7F80&tr=x%00",
        "magnet:?x%00t=1&xt=urn:btih:0123456789ABCDEFFEDCBA987654321000FF7F80",
    };
    for (const char* link : cases) {
        Parsed p(link);
        EXPECT_FALSE(p.ok) << link;
        EXPECT_EQ(p.name, nullptr) << link;
    }
}

TEST(MagnetLink, KeysMatchByPrefixIgnoringCase) {
    // A suffix such as .2 does not change a key, so Tr.2 is a tracker. Trackers keep the order of
    // the link, and the unknown zz is skipped.
    Parsed p("MAGNET:?XT.1=URN:BTIH:0123456789abcdeffedcba987654321000ff7f80&DN=n&Tr.2=t1&tr=t2&WS=w&fl=f&zz=1");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.Hash(), kExpectedHash);
    EXPECT_STREQ(p.name, "n");
    EXPECT_STREQ(p.fl, "f");
    EXPECT_EQ(p.List(p.trackers), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(p.List(p.webSeeds), (std::vector<std::string>{"w"}));
}

// A pt hash may be shorter than 20 bytes, with hashLength counting bytes: 0123 gives 2. An odd
// digit count, a non-hex character or more than 20 bytes fails and reports 0.
TEST(MagnetLink, PartialHashReportsItsLength) {
    struct Case {
        const char* digits;
        bool ok;
        size_t length;
    } cases[] = {
        {"0123", true, 2},
        {"0123456789ABCDEFFEDCBA98765432100FF7F80A", true, 20},
        {"0123456789ABCDEFFEDCBA98765432100FF7F80A00", false, 0},  // 21 bytes do not fit
        {"012", false, 0},
        {"01x3", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        Parsed p((std::string("magnet:?pt=urn:btih:") + c.digits).c_str());
        EXPECT_EQ(p.ok, c.ok) << c.digits;
        EXPECT_EQ(p.hashLength, c.length) << c.digits;
    }
    Parsed two("magnet:?pt=urn:btih:ABCD");
    EXPECT_EQ(two.Hash().substr(0, 2), "\xAB\xCD");
}

TEST(MagnetLink, LastHashDecidesAndOtherLinksFail) {
    // Both hashes have 40 characters, so the bad Z in the second cancels the first success. In the
    // next check a bad pt before a good xt does no harm.
    EXPECT_FALSE(Parsed("magnet:?xt=urn:btih:0123456789ABCDEFFEDCBA98765432100FF7F80A"
                        "&xt=urn:btih:0123456789ABCDEFFEDCBA98765432100FF7F80Z").ok);
    EXPECT_TRUE(Parsed("magnet:?pt=urn:btih:zz&xt=urn:btih:0123456789ABCDEFFEDCBA98765432100FF7F80A").ok);
    // An ignored length does not reset an earlier success.
    EXPECT_TRUE(Parsed("magnet:?xt=urn:btih:0123456789ABCDEFFEDCBA98765432100FF7F80A&xt=urn:btih:ab").ok);
    for (const char* link : {"", "magnet:", "magnet:?", "magnet:?dn=x", "http://x/?xt=urn:btih:0123456789ABCDEF"
                                                                         "FEDCBA98765432100FF7F80A",
                             "magnet:?xt=urn:sha1:0123456789ABCDEFFEDCBA98765432100FF7F80A", "magnet:?&&=&xt"}) {
        EXPECT_FALSE(Parsed(link).ok) << link;
    }
    EXPECT_FALSE(ParseMagnetLink(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(MagnetLink, NullOutputsIgnoreTheirKeys) {
    const char* link = "magnet:?xt=urn:btih:0123456789ABCDEFFEDCBA98765432100FF7F80A&dn=n&tr=t&ws=w&fl=f";
    uint8_t hash[20];
    EXPECT_TRUE(ParseMagnetLink(link, hash, nullptr, nullptr, nullptr, nullptr, nullptr));
    // The hash is the one output a successful parse needs here: the call above drops the others
    // and passes.
    EXPECT_FALSE(ParseMagnetLink(link, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(MagnetLink, OverlongLinkIsRefusedWithoutStopping) {
    std::string link = "magnet:?xt=urn:btih:0123456789ABCDEFFEDCBA98765432100FF7F80A&dn=";
    // The hash in front is valid, so the length alone has to bring about the refusal.
    link.append(250000, 'a');
    EXPECT_FALSE(Parsed(link.c_str()).ok);
}

TEST(MagnetLink, BuildIntoSmallBuffersTruncatesAndTerminates) {
    // The fixed prefix is 20 characters, so 21 is the least size that holds it with its
    // terminator. Below that the result is an empty string, not a cut prefix.
    EXPECT_EQ(Build(21, "name", {"t"}, {}), "magnet:?xt=urn:btih:");
    EXPECT_EQ(Build(20, "name", {}, {}), "");
    EXPECT_EQ(Build(1, "name", {}, {}), "");
    const std::string full = Build(4096, "n m", {"t1", "t2"}, {"w1"});
    EXPECT_EQ(full, std::string("magnet:?xt=urn:btih:") + kHashHex + "&dn=n%20m&tr=t1&tr=t2&ws=w1");
    // Every cut is a prefix of the full link and fits its buffer.
    for (size_t size = 21; size <= full.size() + 1; ++size) {
        const std::string cut = Build(size, "n m", {"t1", "t2"}, {"w1"});
        EXPECT_LT(cut.size(), size);
        EXPECT_EQ(full.compare(0, cut.size(), cut), 0) << size;
    }
    // A null name still produces the dn key, with no value.
    EXPECT_EQ(Build(4096, nullptr, {}, {}), std::string("magnet:?xt=urn:btih:") + kHashHex + "&dn=");
}

// ---- Callback events ----

struct Recorder {
    void* userData = nullptr;
    intptr_t argument = 0, extra = 0;
    int calls = 0;
    intptr_t OnEvent(intptr_t arg) {
        ++calls;
        argument = arg;
        return arg * 2;
    }
};

// Plain function pointers cannot carry a capture, so RecordCall and RecordMagnetPost report
// through globals.
Recorder g_recorder;
std::vector<std::pair<uint32_t, void*>> g_magnetPosts;

intptr_t RecordCall(void* userData, intptr_t argument, intptr_t extra) {
    ++g_recorder.calls;
    g_recorder.userData = userData;
    g_recorder.argument = argument;
    g_recorder.extra = extra;
    return argument + extra;
}

void RecordMagnetPost(uint32_t code, void* argument) { g_magnetPosts.emplace_back(code, argument); }

TEST(CallbackEvent, PostQueuesTheEventAndRunCallsTheFunction) {
    g_recorder = Recorder();
    g_magnetPosts.clear();
    int tag = 0;
    // The event belongs to this test until a Post succeeds. The failed Post leaves it usable, so
    // the same object is posted again.
    auto* event = new CallbackEvent(&tag, &RecordCall);
    EXPECT_EQ(event->argument, 0);

    SetCallbackEventPoster(nullptr);
    EXPECT_FALSE(event->Post(5)) << "no main loop: the event stays the caller's";

    SetCallbackEventPoster(&RecordMagnetPost);
    EXPECT_TRUE(event->Post(40));
    // The poster is global; clearing it keeps later posts out of g_magnetPosts.
    SetCallbackEventPoster(nullptr);
    ASSERT_EQ(g_magnetPosts.size(), 1u);
    EXPECT_EQ(g_magnetPosts[0].first, 0x8026u);
    ASSERT_EQ(g_magnetPosts[0].second, event);
    EXPECT_EQ(g_recorder.calls, 0) << "posting does not run it";

    // What the main loop does with the message.
    auto* queued = static_cast<CallbackEvent*>(g_magnetPosts[0].second);
    // 40 was stored by Post and 2 comes from Run, giving 42. Run does not free the event, so
    // whoever takes it from the queue deletes it.
    EXPECT_EQ(queued->Run(2), 42);
    delete queued;
    EXPECT_EQ(g_recorder.calls, 1);
    EXPECT_EQ(g_recorder.userData, &tag);
    EXPECT_EQ(g_recorder.argument, 40);
    EXPECT_EQ(g_recorder.extra, 2);
}

TEST(CallbackEvent, MemberEventCallsTheMethodOnTheObject) {
    Recorder object;
    CallbackEvent* event = MemberCallbackEvent::Make(&object, &Recorder::OnEvent);
    EXPECT_EQ(event->userData, &object);
    event->argument = 21;
    // OnEvent takes one argument, so 999 is dropped and the stored 21 doubles to 42.
    EXPECT_EQ(event->Run(999), 42);
    delete event;
    EXPECT_EQ(object.calls, 1);
    EXPECT_EQ(object.argument, 21);
}

}  // namespace
