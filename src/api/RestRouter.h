#pragma once
// The REST router: maps a REST request (verb and target) to a handler and
// calls it with the request's parameter dictionary. Routes come in groups;
// a group is a small tree of path segments under a common prefix, and the
// process keeps one list of groups in registration order.
//
// The router adds to the parameters "##PATH" (the target without its query),
// "##METHOD" (the verb's name) and, for each matched "{name}" segment, "#name"
// (the segment's text). A client's own "##PATH" or "##METHOD" stays; a
// client's "#name" is replaced by the matched segment.
//
// Threads: groups are made and destroyed on the core thread during start-up
// and shutdown; IsRestPath is also asked on the HTTP server's thread. The list
// is guarded by one mutex, held only while it is read or changed (never while
// a handler runs). RouteRequest and the handlers run on the core thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class BencodedDict;
class SyncApiConnection;

namespace SyncApiCommon {

// The request's HttpMethod for 0 to 7; kVerbAny on inner nodes of a tree.
enum RestVerb : int {
    kVerbGet = 0,
    kVerbHead = 1,
    kVerbPost = 2,
    kVerbPut = 3,
    kVerbList = 4,
    kVerbDelete = 5,
    kVerbOptions = 6,
    kVerbPatch = 7,
    kVerbAny = 8,
};

// A handler's status when it will send the reply itself later.
constexpr int kRestReplyLater = -256;

// Returns the HTTP status of the reply, 0 when it does not take the request,
// or kRestReplyLater. contentType arrives as "application/json". Core thread.
using RestHandler = int (*)(uintptr_t userData, int authState, BencodedDict& params, std::string& contentType,
                            std::string& body, SyncApiConnection* connection);

struct RestRouteItem {
    int verb;
    // Begins with "/"; a segment "{name}" matches any segment.
    const char* path;
    RestHandler handler;
    uintptr_t userData;
};

// The name "##METHOD" carries: "GET", "HEAD", "POST", "PUT", "", "DELETE",
// "", "PATCH", "ANY"; the empty name for any other index.
const char* RestVerbName(int verb);

// One tree of routes; adds itself to the process-wide list when made and
// removes itself when destroyed.
class RouteGroup {
public:
    RouteGroup(const RestRouteItem* items, size_t count);
    ~RouteGroup();
    RouteGroup(const RouteGroup&) = delete;
    RouteGroup& operator=(const RouteGroup&) = delete;

    // The common prefix of the routes, ending after a "/".
    const std::string& Prefix() const { return prefix_; }
    // The path (no query) begins with the prefix.
    bool Matches(std::string_view path) const;
    // The status of the handler of the route the path leads to, 0 when none.
    int Invoke(std::string_view path, int verb, int authState, BencodedDict& params, std::string& contentType,
               std::string& body, SyncApiConnection* connection) const;

    struct Node {
        std::string segment;
        RestHandler handler = nullptr;
        int verb = kVerbAny;
        uintptr_t userData = 0;
        std::vector<Node> children;
    };
    const std::vector<Node>& Roots() const { return roots_; }

private:
    void Add(const RestRouteItem& item);

    std::vector<Node> roots_;
    std::string prefix_;
};

// Some registered group's prefix begins the path. Any thread.
bool IsRestPath(std::string_view path);

// The target may carry a query; it is cut at the first "?". The status of the
// first group whose route takes the request, else 0. Core thread.
int RouteRequest(std::string_view target, int verb, int authState, BencodedDict& params, std::string& contentType,
                 std::string& body, SyncApiConnection* connection);

// The REST v3 group ("/api/v3/..."): made once when the core starts,
// destroyed again at shutdown. A second registration keeps the first group.
void RegisterRestRoutes();
void UnregisterRestRoutes();

}  // namespace SyncApiCommon
