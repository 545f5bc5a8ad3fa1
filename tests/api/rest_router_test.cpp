// The REST router: the tree a route table builds, which handler a verb and a
// target reach, the entries the router adds to the parameters, and the
// process-wide list of groups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/RestResources.h"
#include "api/RestRouter.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace rest_router_test {

using namespace SyncApiCommon;

// Each route answers with its own status, so a case names the route it reaches.
struct RouterCall {
    uintptr_t userData = 0;
    int authState = -1;
    BencodedDict params;
};
std::vector<RouterCall> g_routerCalls;

int RecordRoute(uintptr_t userData, int authState, BencodedDict& params, std::string& contentType, std::string& body,
                SyncApiConnection*) {
    g_routerCalls.push_back({userData, authState, params});
    contentType = "text/plain";
    body = "route " + std::to_string(userData);
    return 200 + static_cast<int>(userData);
}

enum RouterRoute : int {
    kNoRoute = 0,
    kToken = 201,
    kGetClient = 202,
    kPatchClient = 203,
    kPatchTags = 204,
    kGetTags = 205,
    kRunsList = 206,
    kRunById = 207,
    kPatchTransfer = 208,
};

// The shape of the REST v3 table.
const RestRouteItem kRouterTable[] = {
    {kVerbGet, "/api/v3/token", &RecordRoute, 1},       {kVerbGet, "/api/v3/client", &RecordRoute, 2},
    {kVerbPatch, "/api/v3/client", &RecordRoute, 3},    {kVerbPatch, "/api/v3/tags", &RecordRoute, 4},
    {kVerbGet, "/api/v3/tags", &RecordRoute, 5},        {kVerbGet, "/api/v3/runs", &RecordRoute, 6},
    {kVerbGet, "/api/v3/runs/{run_id}", &RecordRoute, 7}, {kVerbPatch, "/api/v3/transfer", &RecordRoute, 8},
};

class RestRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_routerCalls.clear();
        group_ = std::make_unique<RouteGroup>(kRouterTable, std::size(kRouterTable));
    }
    void TearDown() override { g_routerCalls.clear(); }

    int Route(int verb, const std::string& target, BencodedDict& params) {
        std::string contentType = "application/json";
        std::string body;
        return RouteRequest(target, verb, 1, params, contentType, body, nullptr);
    }

    std::unique_ptr<RouteGroup> group_;
};

// "segment:verb" per node, children in brackets.
std::string DescribeRouterNodes(const std::vector<RouteGroup::Node>& nodes) {
    std::string out;
    for (const RouteGroup::Node& node : nodes) {
        if (!out.empty()) out += " ";
        out += node.segment + ":" + RestVerbName(node.verb);
        if (!node.children.empty()) out += "[" + DescribeRouterNodes(node.children) + "]";
    }
    return out;
}

TEST_F(RestRouterTest, TableBuildsOneTreeUnderTheCommonPrefix) {
    EXPECT_EQ(group_->Prefix(), "/api/v3/");
    EXPECT_EQ(DescribeRouterNodes(group_->Roots()),
              "api:ANY[v3:ANY[token:GET client:GET client:PATCH tags:PATCH tags:GET runs:GET runs:ANY[{run_id}:GET] "
              "transfer:PATCH]]");
}

TEST_F(RestRouterTest, VerbAndTargetReachTheirRoute) {
    struct Case {
        int verb;
        const char* target;
        int expected;
    };
    const Case cases[] = {
        {kVerbGet, "/api/v3/token", kToken},
        {kVerbGet, "/api/v3/token?x=1", kToken},
        {kVerbGet, "/api/v3/client", kGetClient},
        {kVerbPatch, "/api/v3/client", kPatchClient},
        {kVerbGet, "/api/v3/tags", kGetTags},
        {kVerbPatch, "/api/v3/tags", kPatchTags},
        {kVerbGet, "/api/v3/runs", kRunsList},
        // A trailing "/" after a route's last segment still reaches it.
        {kVerbGet, "/api/v3/runs/", kRunsList},
        {kVerbGet, "/api/v3/runs/42", kRunById},
        {kVerbGet, "/api/v3/runs/42/", kRunById},
        {kVerbPatch, "/api/v3/transfer", kPatchTransfer},
        // Deeper than any route, a verb no route has, an unknown name.
        {kVerbGet, "/api/v3/runs/42/x", kNoRoute},
        {kVerbHead, "/api/v3/client", kNoRoute},
        {kVerbPost, "/api/v3/client", kNoRoute},
        {kVerbGet, "/api/v3/transfer", kNoRoute},
        {kVerbGet, "/api/v3/tokenx", kNoRoute},
        {kVerbGet, "/api/v3/", kNoRoute},
        // Only the text after the last "//" counts: "client" is no root.
        {kVerbGet, "/api/v3//client", kNoRoute},
        {kVerbGet, "/api/v2/client", kNoRoute},
        // An inner node carries "any"; a request whose verb reads so finds no handler there.
        {kVerbAny, "/api/v3/runs/x", kNoRoute},
        {kVerbAny, "/api/v3", kNoRoute},
    };
    for (const Case& c : cases) {
        BencodedDict params;
        EXPECT_EQ(Route(c.verb, c.target, params), c.expected) << RestVerbName(c.verb) << " " << c.target;
    }
}

TEST_F(RestRouterTest, RunByIdGetsPathMethodAndParameter) {
    BencodedDict params;
    ASSERT_EQ(Route(kVerbGet, "/api/v3/runs/42?x=1", params), kRunById);
    ASSERT_EQ(g_routerCalls.size(), 1u);
    EXPECT_EQ(g_routerCalls[0].userData, 7u);
    EXPECT_EQ(g_routerCalls[0].authState, 1);
    EXPECT_EQ(BencToJson(g_routerCalls[0].params), R"({"##METHOD":"GET","##PATH":"/api/v3/runs/42","#run_id":"42"})");
}

TEST_F(RestRouterTest, ClientPathKeptClientParameterReplaced) {
    BencodedDict params;
    params.InsertCString("##PATH", "/mine");
    params.InsertCString("##METHOD", "MINE");
    params.InsertCString("#run_id", "7");
    params.InsertCString("x", "1");
    ASSERT_EQ(Route(kVerbGet, "/api/v3/runs/42", params), kRunById);
    EXPECT_EQ(BencToJson(params), R"({"##METHOD":"MINE","##PATH":"/mine","#run_id":"42","x":"1"})");
}

TEST_F(RestRouterTest, UnroutedRequestStillGetsPathAndMethod) {
    BencodedDict params;
    EXPECT_EQ(Route(kVerbPatch, "/api/v3/nothing?a=b", params), kNoRoute);
    EXPECT_EQ(BencToJson(params), R"({"##METHOD":"PATCH","##PATH":"/api/v3/nothing"})");
    EXPECT_TRUE(g_routerCalls.empty());
}

TEST_F(RestRouterTest, RestPathIsAnyTargetUnderARegisteredPrefix) {
    struct Case {
        const char* path;
        bool expected;
    };
    const Case cases[] = {
        {"/api/v3/", true},  {"/api/v3/token", true}, {"/api/v3/x/y", true}, {"/api/v3", false},
        {"/api/v2/", false}, {"/api", false},         {"", false},           {"/API/V3/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsRestPath(c.path), c.expected) << c.path;
    group_.reset();
    EXPECT_FALSE(IsRestPath("/api/v3/token"));
}

TEST_F(RestRouterTest, DestroyedGroupLeavesTheOthersRouting) {
    const RestRouteItem other[] = {{kVerbGet, "/other/ping", &RecordRoute, 9}};
    RouteGroup second(other, std::size(other));
    EXPECT_EQ(second.Prefix(), "/other/ping");
    group_.reset();
    BencodedDict params;
    EXPECT_EQ(Route(kVerbGet, "/other/ping", params), 209);
    EXPECT_EQ(Route(kVerbGet, "/api/v3/token", params), kNoRoute);
    EXPECT_TRUE(IsRestPath("/other/ping"));
}

TEST(RestRouterPrefix, CutAfterLastSlashBeforeDifferenceOrParameter) {
    struct Case {
        std::vector<const char*> paths;
        const char* prefix;
    };
    const Case cases[] = {
        {{"/a/b/c"}, "/a/b/c"},
        {{"/a/b/c", "/a/b/d"}, "/a/b/"},
        {{"/a/bc", "/a/bd"}, "/a/"},
        {{"/a/b/{id}", "/a/b/{id}"}, "/a/b/"},
        {{"/a/b/c", "/a/b"}, "/a/"},
        {{"/a/b", "/x"}, "/"},
    };
    for (const Case& c : cases) {
        std::vector<RestRouteItem> items;
        for (const char* path : c.paths) items.push_back({kVerbGet, path, &RecordRoute, 1});
        RouteGroup group(items.data(), items.size());
        EXPECT_EQ(group.Prefix(), c.prefix) << c.paths.front();
    }
}

TEST(RestRouterVerbs, NamesByIndex) {
    const char* expected[] = {"GET", "HEAD", "POST", "PUT", "", "DELETE", "", "PATCH", "ANY", ""};
    for (int verb = 0; verb < 10; ++verb) EXPECT_STREQ(RestVerbName(verb), expected[verb]) << verb;
    EXPECT_STREQ(RestVerbName(-1), "");
}

// A group still registered when the program exits removes itself from the
// list during the exit's destructors; the list must still be there then.
TEST(RestRouterExit, GroupsLeftRegisteredAtExitLeaveCleanly) {
    // Other tests of the binary leave threads running: the child re-executes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RegisterRestRoutes();
            static RouteGroup lastingGroup(kRouterTable, std::size(kRouterTable));
            std::exit(IsRestPath("/api/v3/token") ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace rest_router_test
