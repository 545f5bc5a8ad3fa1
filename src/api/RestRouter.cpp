#include "api/RestRouter.h"

#include <algorithm>
#include <mutex>

#include "util/bencode/bencoding.h"

namespace SyncApiCommon {

namespace {

// The process-wide list of groups, in registration order. Never destroyed:
// a group that outlives main (a static one, or one not unregistered before
// exit) still removes itself from it during the exit's destructors.
std::mutex g_restGroupsLock;
std::vector<RouteGroup*>& RestGroups() {
    static auto* groups = new std::vector<RouteGroup*>;
    return *groups;
}

// The first segment of a relative path and the text after its "/".
struct RestSplit {
    std::string_view segment;
    std::string_view rest;
    bool more = false;
};

RestSplit SplitRestSegment(std::string_view path) {
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) return {path, {}, false};
    return {path.substr(0, slash), path.substr(slash + 1), true};
}

bool IsPathParameter(std::string_view segment) {
    return segment.size() >= 3 && segment.front() == '{' && segment.back() == '}';
}

// A registered path without its leading "/" and its query.
std::string_view RoutePathBody(const char* path) {
    std::string_view text(path == nullptr ? "" : path);
    text = text.substr(0, text.find('?'));
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

RouteGroup::Node BuildRestNode(std::string_view path, const RestRouteItem& item) {
    RouteGroup::Node node;
    const RestSplit split = SplitRestSegment(path);
    node.segment = std::string(split.segment);
    if (split.more && !split.rest.empty()) {
        node.verb = kVerbAny;
        node.children.push_back(BuildRestNode(split.rest, item));
    } else {
        node.verb = item.verb;
        node.handler = item.handler;
        node.userData = item.userData;
    }
    return node;
}

void InsertRestBelow(RouteGroup::Node& node, std::string_view rest, const RestRouteItem& item) {
    // A route that ends where another already does keeps the first handler.
    if (rest.empty()) return;
    const RestSplit split = SplitRestSegment(rest);
    const bool deeper = split.more && !split.rest.empty();
    const int verb = deeper ? kVerbAny : item.verb;
    for (RouteGroup::Node& child : node.children) {
        if (child.segment == split.segment && child.verb == verb) {
            InsertRestBelow(child, deeper ? split.rest : std::string_view(), item);
            return;
        }
    }
    node.children.push_back(BuildRestNode(rest, item));
}

// Rule for one node and one segment: inner nodes carry "any", a route's end
// its verb; "{...}" takes any segment.
bool RestNodeTakes(const RouteGroup::Node& node, std::string_view segment, bool more, int verb) {
    if (node.verb != (more ? kVerbAny : verb)) return false;
    return IsPathParameter(node.segment) || node.segment == segment;
}

// Depth first without backtracking: the first child that takes the next
// segment is the only one tried.
const RouteGroup::Node* MatchRestNode(const RouteGroup::Node& node, std::string_view path, int verb,
                                      BencodedDict& params) {
    const RestSplit split = SplitRestSegment(path);
    const bool more = !split.rest.empty();
    if (!RestNodeTakes(node, split.segment, more, verb)) return nullptr;
    const RouteGroup::Node* found = &node;
    if (more) {
        const RestSplit next = SplitRestSegment(split.rest);
        const bool nextMore = !next.rest.empty();
        auto child = std::find_if(node.children.begin(), node.children.end(), [&](const RouteGroup::Node& c) {
            return RestNodeTakes(c, next.segment, nextMore, verb);
        });
        if (child == node.children.end()) return nullptr;
        found = MatchRestNode(*child, split.rest, verb, params);
        if (found == nullptr) return nullptr;
    }
    if (IsPathParameter(node.segment)) {
        const std::string key = "#" + node.segment.substr(1, node.segment.size() - 2);
        params.Erase(key.c_str());
        params.InsertString(key.c_str(), split.segment.data(), int64_t(split.segment.size()));
    }
    return found;
}

}  // namespace

const char* RestVerbName(int verb) {
    static const char* const kNames[] = {"GET", "HEAD", "POST", "PUT", "", "DELETE", "", "PATCH", "ANY"};
    if (verb < 0 || verb > kVerbAny) return "";
    return kNames[verb];
}

RouteGroup::RouteGroup(const RestRouteItem* items, size_t count) {
    if (count > 0) prefix_ = items[0].path == nullptr ? "" : items[0].path;
    for (size_t i = 0; i < count; ++i) Add(items[i]);
    std::lock_guard<std::mutex> lock(g_restGroupsLock);
    RestGroups().push_back(this);
}

RouteGroup::~RouteGroup() {
    std::lock_guard<std::mutex> lock(g_restGroupsLock);
    auto& groups = RestGroups();
    auto it = std::find(groups.begin(), groups.end(), this);
    if (it != groups.end()) groups.erase(it);
}

void RouteGroup::Add(const RestRouteItem& item) {
    const std::string_view body = RoutePathBody(item.path);
    const RestSplit split = SplitRestSegment(body);
    const bool deeper = split.more && !split.rest.empty();
    bool taken = false;
    for (Node& root : roots_) {
        if (root.segment == split.segment && root.verb == (deeper ? kVerbAny : item.verb)) {
            InsertRestBelow(root, deeper ? split.rest : std::string_view(), item);
            taken = true;
            break;
        }
    }
    if (!taken) roots_.push_back(BuildRestNode(body, item));

    // The prefix ends after the last "/" before the first difference or the
    // first path parameter.
    const std::string_view path(item.path == nullptr ? "" : item.path);
    size_t lastSlash = std::string::npos;
    for (size_t i = 0; i < prefix_.size(); ++i) {
        if (i >= path.size() || path[i] != prefix_[i] || path[i] == '{') {
            prefix_.resize(lastSlash == std::string::npos ? 0 : lastSlash + 1);
            return;
        }
        if (path[i] == '/') lastSlash = i;
    }
}

bool RouteGroup::Matches(std::string_view path) const {
    return path.size() >= prefix_.size() && path.compare(0, prefix_.size(), prefix_) == 0;
}

int RouteGroup::Invoke(std::string_view path, int verb, int authState, BencodedDict& params, std::string& contentType,
                       std::string& body, SyncApiConnection* connection) const {
    std::string_view relative = path;
    const size_t doubleSlash = path.rfind("//");
    if (doubleSlash != std::string_view::npos)
        relative = path.substr(doubleSlash + 2);
    else if (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    for (const Node& root : roots_) {
        const Node* node = MatchRestNode(root, relative, verb, params);
        if (node == nullptr) continue;
        // A request whose verb reads as "any" ends on an inner node.
        if (node->handler == nullptr) return 0;
        return node->handler(node->userData, authState, params, contentType, body, connection);
    }
    return 0;
}

bool IsRestPath(std::string_view path) {
    std::lock_guard<std::mutex> lock(g_restGroupsLock);
    for (const RouteGroup* group : RestGroups())
        if (group->Matches(path)) return true;
    return false;
}

int RouteRequest(std::string_view target, int verb, int authState, BencodedDict& params, std::string& contentType,
                 std::string& body, SyncApiConnection* connection) {
    const std::string_view path = target.substr(0, target.find('?'));
    // A client's own entries of these names stay (InsertString keeps them).
    params.InsertString("##PATH", path.data(), int64_t(path.size()));
    params.InsertString("##METHOD", RestVerbName(verb), -1);
    std::vector<const RouteGroup*> groups;
    {
        std::lock_guard<std::mutex> lock(g_restGroupsLock);
        groups.assign(RestGroups().begin(), RestGroups().end());
    }
    // Groups are destroyed only on the core thread, which runs this too.
    for (const RouteGroup* group : groups) {
        if (!group->Matches(path)) continue;
        const int status = group->Invoke(path, verb, authState, params, contentType, body, connection);
        if (status != 0) return status;
    }
    return 0;
}

}  // namespace SyncApiCommon
