/*
 * Checks how bind and LAN expressions are parsed, matched against addresses and turned into bind
 * addresses. ParseBindingExpression builds a tree of nodes, asking a resolver about interface
 * names, and Matches then tests one address against the tree. InterfaceBindings puts a bind
 * expression and a LAN expression together; Init installs an instance for the whole process, which
 * Current and Net::IsLanAddress consult, and Reset removes it. Most tests pass in a made-up
 * interface list, so the machine's own interfaces do not matter to them. The later ones cover
 * replacement under a concurrent reader, very long expressions on a small stack, and numeric
 * address text.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fs/LineCapture.h"
#include "net/util/InterfaceBindings.h"
#include "support/ParsedAddress.h"

namespace {

using testsupport::ParsedAddress;

// en0: 192.168.1.37/24 and fe80::1/64 (hardware a4:83:e7:01:02:03); en1: 10.0.0.5/8.
NetworkInterfaceList BindingsInterfaces() {
    NetworkInterfaceList list;
    NetworkInterface en0;
    en0.name = "en0";
    en0.hardwareAddress = "a4:83:e7:01:02:03";
    en0.AddAddress(ParsedAddress("192.168.1.37"), ParsedAddress("255.255.255.0"), 0);
    SockAddr linkLocal = ParsedAddress("fe80::1");
    // The address text names no scope, so it is set by hand; BindAddressesPerFamily expects this 2
    // to come back.
    linkLocal.scope = 2;
    en0.AddAddress(linkLocal, ParsedAddress("ffff:ffff:ffff:ffff::"), 0);
    NetworkInterface en1;
    en1.name = "en1";
    en1.AddAddress(ParsedAddress("10.0.0.5"), ParsedAddress("255.0.0.0"), 0);
    list.emplace("en0", en0);
    list.emplace("en1", en1);
    return list;
}

class BindingsTest : public ::testing::Test {
protected:
    // An installed instance would outlive its test and change what the next one sees. Reset does
    // not forget the last readable binding, though: an unreadable text given to Init afterwards
    // still falls back to it.
    void TearDown() override { InterfaceBindings::Reset(); }

    InterfaceResolver resolver{BindingsInterfaces()};
    LineCapture log;
};

TEST_F(BindingsTest, EveryParseErrorIsLoggedAndLeavesTheExpressionEmpty) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // For a bad mask the message names only the part after the slash, while "a/b/c" is reported
    // whole. A length of 0 or 33 is refused, and 99999999999, too large for 32 bits, is refused
    // rather than wrapped to a smaller number.
    const Case cases[] = {
        {"en0 en1", "expected operator before: en1"},
        {"en0 |", "expected operand: <end>"},
        {"en0 & | en1", "expected operand: | en1"},
        {"", "expected operand: <end>"},
        {"(en0", "syntax error"},
        {"en0)", "syntax error, unmatched paren"},
        {"!!en0", "syntax error, no enough operands"},
        {"| en0", "syntax error, no enough operands"},
        {"a/b/c", "unrecognized token: a/b/c"},
        {"192.168.1.0/0", "unrecognized token: 0"},
        {"192.168.1.0/33", "unrecognized token: 33"},
        {"192.168.1.0/99999999999", "unrecognized token: 99999999999"},
        {"10.0.0.0/nonsense", "unrecognized token: nonsense"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        log.Clear();
        // The result is used without a null check: a parse error gives an empty expression, not a
        // null pointer.
        EXPECT_TRUE(ParseBindingExpression(c.text, resolver)->IsEmpty());
        EXPECT_TRUE(log.Has(std::string("Failed parsing ") + c.text + ": " + c.reason)) << testing::PrintToString(log.Lines());
    }
}

TEST_F(BindingsTest, ExpressionsMatchByPrecedenceMasksAndInterfaces) {
    struct Case {
        const char* expression;
        const char* address;
        bool matches;
    };
    const Case cases[] = {
        {"192.168.1.0/24", "192.168.1.20", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"192.168.1.0/24", "::ffff:192.168.1.20", true},  // read back as IPv4
        {"192.168.1.0/24", "fe80::1", false},
        {"192.168.1.0/255.255.255.0", "192.168.1.20", true},
        {"192.168.1.0/255.255.255.0", "192.168.2.1", false},
        {"192.168.1.5:80", "192.168.1.5", true},  // the port takes no part
        // "|" is looser than "&": 10.0.0.1 | (10.0.0.2 & 10.0.0.3).
        {"10.0.0.1 | 10.0.0.2 & 10.0.0.3", "10.0.0.1", true},
        {"10.0.0.1 | 10.0.0.2 & 10.0.0.3", "10.0.0.2", false},
        {"(10.0.0.1 | 10.0.0.2) & 10.0.0.3", "10.0.0.1", false},
        // "!" binds tightest: (!10.0.0.1) & 10.0.0.0/8.
        {"!10.0.0.1 & 10.0.0.0/8", "10.0.0.1", false},
        {"!10.0.0.1 & 10.0.0.0/8", "10.0.0.9", true},
        {"!10.0.0.1 & 10.0.0.0/8", "11.0.0.1", false},
        {"en0", "192.168.1.99", true},  // the interface's netmask applies
        {"en0", "10.0.0.5", false},
        {"en0", "fe80::1", true},
        {"en0 & !169.254.0.0/16", "192.168.1.1", true},
        {"(en0 | en1) & 192.168.0.0/255.255.0.0", "10.0.0.5", false},
        {"a4:83:e7:01:02:03", "192.168.1.37", true},
        {"fe80::/10", "fe80::abcd", true},
        {"fe80::/10", "192.168.1.37", false},
        {"no-such-if", "192.168.1.37", false},
        {"!no-such-if", "192.168.1.37", true},
        {"en0\xC3\xA9", "192.168.1.37", false},  // the high bytes belong to the name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " ? " + c.address);
        const std::unique_ptr<BindingNode> root = ParseBindingExpression(c.expression, resolver);
        // An unknown name is no parse error. It becomes a node that matches nothing, so the tree
        // is not empty and "!no-such-if" matches any address.
        ASSERT_FALSE(root->IsEmpty());
        EXPECT_EQ(root->Matches(ParsedAddress(c.address)), c.matches);
    }
    EXPECT_TRUE(log.Has("unknown entity no-such-if, replaced with no-match"));
    EXPECT_TRUE(log.Has("unknown entity en0\xC3\xA9, replaced with no-match"));
}

TEST_F(BindingsTest, OlderListFormIsUpgradedAndAccepted) {
    struct Case {
        const char* text;
        const char* upgraded;
    };
    const Case cases[] = {
        {"192.168.1.10, 10.0.0.5", "192.168.1.10 | 10.0.0.5"},
        {"192.168.1.10,10.0.0.0/8", "192.168.1.10 | 10.0.0.0/8"},
        {"en0, 10.0.0.5", "10.0.0.5"},
        {"[::1] fe80::/10", "[::1] | fe80::/10"},
        {"en0 garbage", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(UpgradeBindingStr(c.text), c.upgraded) << c.text;

    EXPECT_TRUE(IsAcceptableBindInterface("192.168.1.10, 10.0.0.5"));
    EXPECT_TRUE(IsAcceptableBindInterface(""));
    // Acceptable means readable, not useful: an unknown interface passes although it matches no
    // address. The empty text passes too, as the wish for no binding, although the expression
    // parser reports an error for it.
    EXPECT_TRUE(IsAcceptableBindInterface("no-such-interface"));
    EXPECT_FALSE(IsAcceptableBindInterface("en0 &"));

    const InterfaceBindings bindings("192.168.1.37, 10.0.0.5", "", BindingsInterfaces());
    EXPECT_TRUE(bindings.HasBinding());
    // The address of en1 matches the list as well, but a single address is returned, here the one
    // of en0.
    EXPECT_EQ(bindings.GetBindAddress(SockAddr::kFamilyIPv4), ParsedAddress("192.168.1.37"));
}

TEST_F(BindingsTest, BindAddressesPerFamily) {
    const InterfaceBindings byName("en0", "", BindingsInterfaces());
    EXPECT_EQ(byName.GetBindAddress(SockAddr::kFamilyIPv4), ParsedAddress("192.168.1.37"));
    const SockAddr v6 = byName.GetBindAddress(SockAddr::kFamilyIPv6);
    EXPECT_EQ(v6, ParsedAddress("fe80::1"));
    // The text compared above names no scope, so the scope is checked by itself.
    EXPECT_EQ(v6.scope, 2u);  // the system's scope stays

    const InterfaceBindings byNetwork("192.168.1.0/24", "", BindingsInterfaces());
    // No IPv6 address lies in an IPv4 network, so this family falls back to the wildcard.
    EXPECT_EQ(byNetwork.GetBindAddress(SockAddr::kFamilyIPv6), SockAddr::MakeAny(true));

    const InterfaceBindings none("", "", BindingsInterfaces());
    EXPECT_EQ(none.GetBindAddress(SockAddr::kFamilyIPv4), SockAddr::FromIPv4(0, 0));
    EXPECT_EQ(none.GetBindAddress(SockAddr::kFamilyIPv6), SockAddr::MakeAny(true));

    // Family 0 marks failure here: the text is IPv4 but IPv6 was asked for.
    EXPECT_EQ(byName.ResolveAddressText(SockAddr::kFamilyIPv6, "192.168.1.10").family, 0);
    EXPECT_EQ(byName.ResolveAddressText(SockAddr::kFamilyIPv6, "en0"), ParsedAddress("fe80::1"));
    // A numeric address is taken as written, port included, even though no interface in the list
    // has it: 0xC0A8010A is 192.168.1.10.
    EXPECT_EQ(byName.ResolveAddressText(SockAddr::kFamilyIPv4, "192.168.1.10:80"), SockAddr::FromIPv4(0xC0A8010A, 80));
    EXPECT_EQ(byName.ResolveAddressText(SockAddr::kFamilyIPv4, "en0 &").family, 0);
    EXPECT_EQ(byName.ResolveAddressText(SockAddr::kFamilyIPv4, "en1 & 192.168.0.0/16").family, 0);
}

TEST_F(BindingsTest, LanExpressionReplacesThePrivateRanges) {
    const SockAddr privateHome = ParsedAddress("192.168.1.5");
    SockAddr inProcess;
    inProcess.family = SockAddr::kFamilyInProc;
    EXPECT_TRUE(Net::IsLanAddress(privateHome));  // no bindings: the private ranges

    InterfaceBindings::Init("", "10.0.0.0/8");
    EXPECT_FALSE(Net::IsLanAddress(privateHome));
    EXPECT_TRUE(Net::IsLanAddress(ParsedAddress("10.1.2.3")));
    EXPECT_TRUE(Net::IsLanAddress(inProcess));
    // The installed bindings know only the expression. It is Net::IsLanAddress that counts the
    // in-process family as local, so callers that go to the instance directly get another answer.
    EXPECT_FALSE(InterfaceBindings::Current()->IsLanAddress(inProcess));

    // A LAN expression that does not parse falls back to the private ranges.
    InterfaceBindings::Init("", "10.0.0.0/33");
    EXPECT_TRUE(Net::IsLanAddress(privateHome));
    EXPECT_FALSE(Net::IsLanAddress(ParsedAddress("8.8.8.8")));

    InterfaceBindings::Reset();
    EXPECT_TRUE(Net::IsLanAddress(privateHome));
}

TEST_F(BindingsTest, UnreadableBindingKeepsThePreviousOneInsteadOfTheWildcard) {
    InterfaceBindings::Init("127.0.0.1", "");
    ASSERT_EQ(InterfaceBindings::Current()->GetBindAddress(SockAddr::kFamilyIPv4), SockAddr::FromIPv4(0x7F000001, 0));

    InterfaceBindings::Init("lo &", "");  // fails as an expression and as a list
    EXPECT_EQ(InterfaceBindings::Current()->GetBindAddress(SockAddr::kFamilyIPv4), SockAddr::FromIPv4(0x7F000001, 0));
    EXPECT_EQ(InterfaceBindings::Current()->GetBindingText(), "127.0.0.1");
    EXPECT_TRUE(log.Has("Bindings: bind_interface lo & cannot be read, keeping 127.0.0.1"));

    // Also across a network stop and start.
    InterfaceBindings::Reset();
    InterfaceBindings::Init("(", "");
    // Reset removed the instance, so the fallback address has to be kept somewhere that outlives
    // it.
    EXPECT_EQ(GetBindAddress(SockAddr::kFamilyIPv4), SockAddr::FromIPv4(0x7F000001, 0));
}

TEST_F(BindingsTest, ReadersNeverSeeAFreedInstanceWhileItIsReplaced) {
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::thread reader([&] {
        const SockAddr address = ParsedAddress("10.1.2.3");
        while (!stop.load()) {
            // Both answers are right; a freed instance is what the sanitizers catch.
            Net::IsLanAddress(address);
            ++answers;
        }
    });
    for (int i = 0; i < 200; ++i) {
        InterfaceBindings::Init("", i % 2 ? "10.0.0.0/8" : "192.168.0.0/16");
        if (i % 50 == 0) InterfaceBindings::Reset();
    }
    // Must come before the join, since the reader loops until it sees the flag.
    stop = true;
    reader.join();
    // Without this the test could pass with a reader that never asked anything.
    EXPECT_GT(answers.load(), 0);
}

// Runs fn on a thread with a small stack, as network threads have.
void BindingsOnSmallStack(void (*fn)(void*), void* arg) {
    // Lives on the caller's stack, which is valid because the join below waits until the thread
    // has finished with it.
    struct Call {
        void (*fn)(void*);
        void* arg;
    } call{fn, arg};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 256 KiB is far too little for one stack frame per operand when an expression has 100,000 of
    // them.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* c = static_cast<Call*>(p);
                      c->fn(c->arg);
                      return nullptr;
                  },
                  &call),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(BindingsLongChains, ThousandsOfOperandsNeedNoDeepStack) {
    struct Results {
        std::string orChain;
        std::string andChain;
        // Each flag starts as the opposite of what is expected, so the test fails if the thread
        // could not be started.
        bool orLast = false, orNone = true, andMiddle = true, andOther = false;
    } r;
    for (int i = 0; i < 100000; ++i) r.orChain += "1.1.1.1 | ";
    r.orChain += "10.0.0.1";
    for (int i = 0; i < 100000; ++i) r.andChain += "!10.0.0." + std::to_string(i % 200) + " & ";
    r.andChain += "10.0.0.0/8";
    BindingsOnSmallStack(
        [](void* p) {
            auto* r = static_cast<Results*>(p);
            const NoValueResolver resolver;
            // The trees are also destroyed on this thread, so freeing a long chain must not
            // recurse once per operand either.
            const std::unique_ptr<BindingNode> orRoot = ParseBindingExpression(r->orChain, resolver);
            r->orLast = orRoot->Matches(SockAddr::FromIPv4(0x0A000001, 0));
            r->orNone = orRoot->Matches(SockAddr::FromIPv4(0x0A000002, 0));
            const std::unique_ptr<BindingNode> andRoot = ParseBindingExpression(r->andChain, resolver);
            r->andMiddle = andRoot->Matches(SockAddr::FromIPv4(0x0A000064, 0));
            r->andOther = andRoot->Matches(SockAddr::FromIPv4(0x0A0001FF, 0));
        },
        &r);
    EXPECT_TRUE(r.orLast);
    EXPECT_FALSE(r.orNone);
    EXPECT_FALSE(r.andMiddle);  // 10.0.0.100 is excluded
    EXPECT_TRUE(r.andOther);
}

TEST(BindingsAddressText, NumericFormsAndTheirFamilies) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t family;
        uint16_t port;
    };
    // IPv4 text gives family 2 and IPv6 text 30, and a failed parse still reports one of them. A
    // mapped IPv4 address in brackets becomes plain IPv4. Without brackets "::1:80" is read wholly
    // as an address, so its port is 0.
    const Case cases[] = {
        {"192.0.2.1:80", true, 2, 80},   {"192.0.2.1:65536", false, 2, 0}, {"[::1]:443", true, 30, 443},
        {"[::ffff:192.0.2.1]:80", true, 2, 80}, {"::1:80", true, 30, 0},   {"010.0.0.1", true, 2, 0},
        {"1.2.3", false, 30, 0},         {"", false, 30, 0},               {"[::1", false, 30, 0},
        {"fe80::1%eth0", true, 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as the opposite of the expected result, so Parse has to write the flag on success
        // and on failure.
        bool ok = !c.ok;
        const SockAddr a = SockAddr::Parse(c.text, &ok);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(a.family, c.family);
        EXPECT_EQ(a.port, c.port);
    }
}

}  // namespace
