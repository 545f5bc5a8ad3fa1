#include "net/util/WebCache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "errors/SyncErrors.h"
#include "crypto/Sha1.h"
#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "net/http/HttpRequestHandler.h"
#include "net/http/ServerResponse.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/print/LogPrint.h"
#include "util/time/Clocks.h"

namespace WebCache {
namespace {

std::atomic<CoreSide*> g_webCacheCore{nullptr};

int64_t WebCacheSystemClock() { return static_cast<int64_t>(std::time(nullptr)); }
std::atomic<Clock> g_webCacheClock{&WebCacheSystemClock};

// The guests of one client address, most recent first.
struct GuestGroup {
    SockAddr address;
    std::deque<WebUISession*> sessions;
};

// Both lists, most recently used first. Never destroyed: the service loop
// may still pass while statics go at exit.
struct WebCacheLists {
    std::deque<WebUISession*> active;
    std::deque<GuestGroup*> groups;
    int64_t lastSweep = 0;  // 0: no lookup yet
};

WebCacheLists& Lists() {
    static auto* lists = new WebCacheLists();
    return *lists;
}

void RunOnCore(std::function<void()> task) {
    if (CoreSide* core = g_webCacheCore.load(std::memory_order_acquire)) core->PostToCoreThread(std::move(task));
    else task();
}

// Sessions are freed on the core thread, after the listener changes posted
// before them.
void DeleteSession(WebUISession* session) {
    RunOnCore([session] { delete session; });
}

void DeleteGroup(GuestGroup* group) {
    for (WebUISession* session : group->sessions) DeleteSession(session);
    delete group;
}

bool SameAddressBytes(const SockAddr& a, const SockAddr& b) { return std::memcmp(a.addr, b.addr, sizeof(a.addr)) == 0; }

// Removes and deletes the group's expired sessions.
void DropExpiredGuests(GuestGroup& group, int64_t now) {
    auto& sessions = group.sessions;
    for (auto it = sessions.begin(); it != sessions.end();) {
        if ((*it)->IsExpired(now)) {
            DeleteSession(*it);
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
}

void SweepGuests(WebCacheLists& lists, int64_t now) {
    if (lists.lastSweep == 0) {
        lists.lastSweep = now;
        return;
    }
    if (now - lists.lastSweep < kGuestSweepInterval) return;
    lists.lastSweep = now;
    for (auto it = lists.groups.begin(); it != lists.groups.end();) {
        DropExpiredGuests(**it, now);
        if ((*it)->sessions.empty()) {
            DeleteGroup(*it);
            it = lists.groups.erase(it);
        } else {
            ++it;
        }
    }
}

void PutAsGuest(WebCacheLists& lists, WebUISession* session, const SockAddr& address) {
    auto found = std::find_if(lists.groups.begin(), lists.groups.end(),
                              [&](GuestGroup* group) { return SameAddressBytes(group->address, address); });
    GuestGroup* group = nullptr;
    if (found != lists.groups.end()) {
        group = *found;
        lists.groups.erase(found);
    } else {
        group = new GuestGroup{address, {}};
        while (lists.groups.size() >= kGroupLimit) {
            DeleteGroup(lists.groups.back());
            lists.groups.pop_back();
        }
    }
    lists.groups.push_front(group);
    while (group->sessions.size() >= kGuestLimit) {
        DeleteSession(group->sessions.back());
        group->sessions.pop_back();
    }
    group->sessions.push_front(session);
}

void PutActive(WebCacheLists& lists, WebUISession* session) {
    while (lists.active.size() >= kActiveLimit) {
        DeleteSession(lists.active.back());
        lists.active.pop_back();
    }
    lists.active.push_front(session);
}

// Takes the guest with the identifier out of its group; null when none.
WebUISession* TakeGuest(WebCacheLists& lists, const char* text, int64_t now) {
    for (size_t g = 0; g < lists.groups.size();) {
        GuestGroup* group = lists.groups[g];
        DropExpiredGuests(*group, now);
        auto found = std::find_if(group->sessions.begin(), group->sessions.end(),
                                  [&](WebUISession* s) { return s->Id().Equals(text); });
        if (found == group->sessions.end()) {
            if (group->sessions.empty()) {
                DeleteGroup(group);
                lists.groups.erase(lists.groups.begin() + static_cast<std::ptrdiff_t>(g));
            } else {
                ++g;
            }
            continue;
        }
        WebUISession* session = *found;
        group->sessions.erase(found);
        lists.groups.erase(lists.groups.begin() + static_cast<std::ptrdiff_t>(g));
        if (group->sessions.empty()) DeleteGroup(group);
        else lists.groups.push_front(group);
        return session;
    }
    return nullptr;
}

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length) {
    uint8_t diff = 0;
    for (size_t i = 0; i < length; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

constexpr size_t kTokenBytes = 48;

void TokenDigest(const uint8_t key[20], const uint8_t nonce[20], const uint8_t stamp[8], uint8_t out[20]) {
    Sha1 sha;
    sha.Update(key, 20);
    sha.Update(nonce, 20);
    sha.Update(stamp, 8);
    sha.Final(out, 20);
}

}  // namespace

void SetCoreSide(CoreSide* side) { g_webCacheCore.store(side, std::memory_order_release); }

namespace {
std::atomic<SessionRelays*> g_webCacheRelays{nullptr};
}

void SetSessionRelays(SessionRelays* relays) { g_webCacheRelays.store(relays, std::memory_order_release); }

void SetClock(Clock clock) { g_webCacheClock.store(clock ? clock : &WebCacheSystemClock, std::memory_order_release); }

int64_t Now() { return g_webCacheClock.load(std::memory_order_acquire)(); }

// ---- WebUISession

WebUISession::WebUISession(const WebUIGuid& id, const SockAddr& address, int64_t now)
    : id_(id), created_(now), lastUsed_(now), peer_(address), local_(address) {}

WebUISession::~WebUISession() {
    // Registration changes are posted in order, so one may be on its way even
    // when the flag is clear: leave the list either way.
    Unregister(g_webCacheCore.load(std::memory_order_acquire));
    listening_.store(false, std::memory_order_release);
    waiting_.clear();
}

void WebUISession::Register(CoreSide* core) {
    if (core == nullptr || registered_ != nullptr) return;
    relays_ = g_webCacheRelays.load(std::memory_order_acquire);
    registered_ = relays_ != nullptr ? relays_->Make(this) : this;
    core->AddListener(registered_, "WebCache");
}

void WebUISession::Unregister(CoreSide* core) {
    SyncCoreListener* registered = registered_ != nullptr ? registered_ : this;
    if (core != nullptr) core->RemoveListener(registered);
    if (registered_ != nullptr && registered_ != this && relays_ != nullptr) relays_->Drop(registered_);
    registered_ = nullptr;
    relays_ = nullptr;
}

bool WebUISession::IsExpired(int64_t now) const {
    return now - created_ >= (guest_ ? kGuestLifetime : kSessionLifetime);
}

bool WebUISession::OnEvent(int id, const std::string& value, bool deferred) {
    const bool listening = IsListening();
    LogPrintMasked(LOG_API, "WebUISession call callback %d, ListeningSyncEvents = %d", id, listening ? 1 : 0);
    if (!listening) return false;
    std::lock_guard<std::recursive_mutex> hold(queueLock_);
    while (events_.size() >= kEventLimit) events_.pop_back();
    events_.push_front(Event{id, value, deferred, Now()});
    return true;
}

int64_t WebUISession::AddWaitingRequest(std::shared_ptr<HttpServer::RequestHandler> handler) {
    if (guest_) return SE_WU_CONNECTION_NOT_INITIALIZED;
    if (unconfirmed_) {
        unconfirmed_ = false;
        return SE_WU_CONNECTION_NOT_INITIALIZED;
    }
    while (waiting_.size() >= kWaitingLimit) {
        std::shared_ptr<HttpServer::RequestHandler> oldest = std::move(waiting_.front());
        waiting_.pop_front();
        if (oldest) oldest->SendTooManyConnections();
    }
    waiting_.push_back(std::move(handler));
    lastPoll_ = Now();
    if (!IsListening()) {
        WebUISession* self = this;
        RunOnCore([self] { self->Register(g_webCacheCore.load(std::memory_order_acquire)); });
        listening_.store(true, std::memory_order_release);
        LogPrintMasked(LOG_API, "****** WebUI Added as listener: %p (count=%zu)", static_cast<void*>(this),
                       waiting_.size());
    }
    return 0;
}

void WebUISession::DeliverEvents() {
    if (waiting_.empty()) return;
    std::string json;
    {
        std::lock_guard<std::recursive_mutex> hold(queueLock_);
        if (events_.empty()) return;
        BencodedDict reply;
        BencodedList& list = reply.InsertList("value");
        for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
            BencodedDict& entry = list.AppendDict();
            entry.InsertInt("id", it->id);
            entry.InsertInt64("time", it->time);
            entry.InsertString("value", it->value.data(), static_cast<int64_t>(it->value.size()));
        }
        events_.clear();
        json = BencToJson(reply);
    }
    std::deque<std::shared_ptr<HttpServer::RequestHandler>> answered;
    answered.swap(waiting_);
    for (auto& handler : answered)
        if (handler) handler->SendResponse(HttpServer::Response(json, "application/json; charset=utf-8"));
}

size_t WebUISession::QueuedCount() {
    std::lock_guard<std::recursive_mutex> hold(queueLock_);
    return events_.size();
}

void WebUISession::SetClient(const SockAddr& peer, const SockAddr& local, std::string_view userAgent) {
    peer_ = peer;
    local_ = local;
    userAgent_.assign(userAgent);
}

void WebUISession::StopListeningIfIdle(int64_t now) {
    if (!IsListening() || !waiting_.empty() || now - lastPoll_ <= kPollGrace) return;
    {
        std::lock_guard<std::recursive_mutex> hold(queueLock_);
        events_.clear();
    }
    WebUISession* self = this;
    RunOnCore([self] { self->Unregister(g_webCacheCore.load(std::memory_order_acquire)); });
    listening_.store(false, std::memory_order_release);
}

// ---- Tokens

std::string WebUISession::MakeToken() {
    if (!hasKey_) {
        RandomBytesMt(key_, sizeof(key_));
        hasKey_ = true;
    }
    if (!hasNonce_) {
        RandomBytesMt(nonce_, sizeof(nonce_));
        hasNonce_ = true;
    }
    uint8_t token[kTokenBytes];
    const uint64_t now = static_cast<uint64_t>(Now());
    uint8_t* stamp = token + 40;
    for (int i = 0; i < 8; ++i) stamp[i] = static_cast<uint8_t>(now >> (8 * i));
    std::memcpy(token + 20, nonce_, 20);
    TokenDigest(key_, nonce_, stamp, token);
    size_t length = 0;
    char* text = Base64EncodeRaw(token, sizeof(token), &length, false, true);
    std::string out(text, length);
    std::free(text);
    return out;
}

ByteVector WebUISession::BuildWithToken(std::string_view prefix, std::string_view suffix) {
    const std::string token = MakeToken();
    ByteVector out;
    out.reserve(prefix.size() + token.size() + suffix.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), token.begin(), token.end());
    out.insert(out.end(), suffix.begin(), suffix.end());
    return out;
}

bool WebUISession::CheckToken(std::string_view text) {
    if (!hasKey_) return false;
    uint8_t token[kTokenBytes];
    if (Base64DecodeInto(token, sizeof(token), text.data(), text.size()) != static_cast<int64_t>(kTokenBytes))
        return false;
    uint8_t digest[20];
    TokenDigest(key_, token + 20, token + 40, digest);
    if (!ConstantTimeEqual(digest, token, sizeof(digest))) return false;
    if (hasNonce_ && ConstantTimeEqual(token + 20, nonce_, sizeof(nonce_))) return true;
    uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp |= static_cast<uint64_t>(token[40 + i]) << (8 * i);
    return Now() - static_cast<int64_t>(stamp) < kTokenLifetime;
}

void WebUISession::DropNonce() { hasNonce_ = false; }

// ---- The lists

WebUISession* GetSession(WebUIGuid* id, bool create, const SockAddr* address) {
    WebCacheLists& lists = Lists();
    const int64_t now = Now();
    SweepGuests(lists, now);

    if (id != nullptr && address != nullptr) {
        const char* text = id->Text();
        for (auto it = lists.active.begin(); it != lists.active.end();) {
            WebUISession* session = *it;
            if (session->IsExpired(now)) {
                DeleteSession(session);
                it = lists.active.erase(it);
                continue;
            }
            if (session->Id().Equals(text)) {
                session->lastUsed_ = now;
                if (it != lists.active.begin()) {
                    lists.active.erase(it);
                    lists.active.push_front(session);
                }
                return session;
            }
            ++it;
        }
        if (WebUISession* session = TakeGuest(lists, text, now)) {
            session->lastUsed_ = now;
            if (session->unconfirmed_) {
                PutAsGuest(lists, session, *address);
            } else {
                session->guest_ = false;
                PutActive(lists, session);
            }
            return session;
        }
    }
    if (address == nullptr || !create) return nullptr;

    const WebUIGuid fresh = WebUIGuid::Generate();
    if (id != nullptr) *id = fresh;
    auto* session = new WebUISession(fresh, *address, now);
    PutAsGuest(lists, session, *address);
    return session;
}

void DeliverSessionEvents() {
    // A delivery sends on connections, which never reenters the lists.
    for (WebUISession* session : Lists().active)
        if (session->IsListening()) session->DeliverEvents();
}

void SecondsTick() {
    // A stopped pool would keep the posts until it runs again.
    ServiceConnectionManager& pool = Net::GetServicePool();
    if (pool.inLoop()) pool.QueueNT([] { RunSecondsWork(); });
}

void RunSecondsWork() {
    WebCacheLists& lists = Lists();
    const int64_t now = Now();
    for (WebUISession* session : lists.active) session->StopListeningIfIdle(now);
    for (GuestGroup* group : lists.groups)
        for (WebUISession* session : group->sessions) session->StopListeningIfIdle(now);
}

void ReleaseWaitingRequests() {
    WebCacheLists& lists = Lists();
    // Moved out first: a handler's release may close its connection.
    std::vector<std::shared_ptr<HttpServer::RequestHandler>> released;
    auto take = [&](WebUISession* session) {
        for (auto& handler : session->waiting_) released.push_back(std::move(handler));
        session->waiting_.clear();
    };
    for (WebUISession* session : lists.active) take(session);
    for (GuestGroup* group : lists.groups)
        for (WebUISession* session : group->sessions) take(session);
    released.clear();
}

size_t ActiveCount() { return Lists().active.size(); }

size_t GroupCount() { return Lists().groups.size(); }

size_t GuestCount() {
    size_t count = 0;
    for (GuestGroup* group : Lists().groups) count += group->sessions.size();
    return count;
}

void Clear() {
    WebCacheLists& lists = Lists();
    for (WebUISession* session : lists.active) DeleteSession(session);
    lists.active.clear();
    for (GuestGroup* group : lists.groups) DeleteGroup(group);
    lists.groups.clear();
    lists.lastSweep = 0;
}

}  // namespace WebCache
