#include "net/util/WebCache.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex g_cacheLock;
// Never destroyed: the service loop may still pass while statics go at exit.
std::vector<WebCache::Session*>& Sessions() {
    static auto* sessions = new std::vector<WebCache::Session*>();
    return *sessions;
}

}  // namespace

namespace WebCache {

void AddSession(Session* session) {
    std::lock_guard<std::mutex> hold(g_cacheLock);
    Sessions().push_back(session);
}

void RemoveSession(Session* session) {
    std::lock_guard<std::mutex> hold(g_cacheLock);
    auto& sessions = Sessions();
    sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
}

void DeliverSessionEvents() {
    std::lock_guard<std::mutex> hold(g_cacheLock);
    for (Session* session : Sessions())
        if (session->HasPendingEvents()) session->DeliverPendingEvents();
}

}  // namespace WebCache
