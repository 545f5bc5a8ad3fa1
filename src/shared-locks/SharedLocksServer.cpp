// The server object: creation, the message entry with its checks, the
// tree-comparison commands, the user names and the accessors.

#include "shared-locks/SharedLocksServer.h"

#include <algorithm>
#include <cstdarg>

#include "shared-locks/SharedLocksCommand.h"
#include "shared-locks/SharedLocksRegistry.h"
#include "util/bencode/BencRender.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kSVLogMask = LOG_FILES;
constexpr const char* kSVSource = QS_ASSERT_SOURCE("shared-locks/SharedLocksServer");
constexpr int kSVUnknownCommandLine = 1;

// Null counts as the wrong type, so a required key needs just this one call, while an optional key
// is first tested for presence.
bool SVIsText(const BencEntity* value) {
    return value != nullptr && (value->GetType() == BENC_STRING || value->GetType() == BENC_BYTES);
}
bool SVIsInt(const BencEntity* value) {
    return value != nullptr && (value->GetType() == BENC_INT || value->GetType() == BENC_BIGINT);
}
bool SVIsDict(const BencEntity* value) { return value != nullptr && value->GetType() == BENC_DICT; }

// Integers of a handle dictionary, and its texts.
constexpr const char* kSVIntKeys[] = {"a", "s", "i", "c", "v", "w", "m", "timeSinceOpen"};
constexpr const char* kSVTextKeys[] = {"pn", "un"};

uint32_t SVStartupToken(int64_t processStart, const PeerID& self) {
    // A negative start time becomes 0 and one beyond 32 bits becomes 0xFFFFFFFF, instead of
    // wrapping. The result is XORed with id bytes 12 to 15 read as little-endian: time 0x10 with
    // id bits 0xF0 gives 0xE0.
    const uint64_t clamped = processStart < 0 ? 0 : std::min<uint64_t>(uint64_t(processStart), 0xFFFFFFFFu);
    const uint32_t idBits = ByteOrder::LoadLE32(self.bytes.data() + 12);
    return static_cast<uint32_t>(clamped) ^ idBits;
}

}  // namespace

const char* SharedLocksServer::RevokeResultName(int32_t result) {
    switch (result) {
    case kRevokeOk: return "OK";
    case kNoLocksOnFile: return "NO_LOCKS_ON_FILE";
    case kNoLockWithSuchOwner: return "NO_LOCK_WITH_SUCH_OWNER";
    default: return "UNKNOWN";
    }
}

std::shared_ptr<SharedLocksServer> SharedLocksServer::Create(std::shared_ptr<SharedLocksHost> host, Options options) {
    // Both are used without a null check later: the constructor dereferences options.hashes for
    // the tree, and OnPeerMessage and Post call through host_.
    if (!host || options.hashes == nullptr) AssertFailed(kSVSource, __LINE__, kAssertCode);
    std::shared_ptr<SharedLocksServer> server(new SharedLocksServer(std::move(host), std::move(options)));
    // Entered here and not in the constructor, because the registry needs a shared_ptr that
    // already owns the object.
    SharedLocksRegistry::Enter(server->options_.shareId, server);
    return server;
}

// The later initialisers read options_ and not the parameter, which has been moved from by then.
// This needs options_ to be declared before those members in the class. The timeout clock starts
// at creation, so the first scan waits a full timeout.
SharedLocksServer::SharedLocksServer(std::shared_ptr<SharedLocksHost> host, Options options)
    : host_(std::move(host)),
      options_(std::move(options)),
      selfKey_(SLPeerKey(options_.selfId)),
      startupToken_(SVStartupToken(options_.processStartSeconds, options_.selfId)),
      tree_(*options_.hashes),
      lastTimeoutCheck_(CoreNow.load(std::memory_order_relaxed)) {
    Log("start");
}

SharedLocksServer::~SharedLocksServer() {
    // The row has to go before the memory is freed. Otherwise a later server allocated at the same
    // address could not be told from this one by Leave.
    SharedLocksRegistry::Leave(this);
    Log("stop");
}

// Effects posted but not yet run are dropped once this is set. OnPeerMessage does not look at the
// flag and goes on answering.
void SharedLocksServer::Stop() { stopped_ = true; }

void SharedLocksServer::Log(const char* fmt, ...) const {
    // Tested first so that a disabled log category does not pay for building the prefix.
    if (!IsLogMaskEnabled(kSVLogMask)) return;
    va_list ap;
    va_start(ap, fmt);
    LogPrintPrefixedV(kSVLogMask, "SV[" + options_.logId + "]: ", fmt, ap);
    va_end(ap);
}

void SharedLocksServer::LogPeer(uint64_t key, const char* fmt, ...) const {
    if (!IsLogMaskEnabled(kSVLogMask)) return;
    char id[8];
    // The mask leaves at most four hex digits, so 0x12345 prints as 2345 and the text with its
    // terminator fits the buffer.
    std::snprintf(id, sizeof(id), "%04X", SLShortId(key) & 0xFFFF);
    va_list ap;
    va_start(ap, fmt);
    LogPrintPrefixedV(kSVLogMask, "SV[" + options_.logId + "][" + id + "]: ", fmt, ap);
    va_end(ap);
}

// Hands the collected effects to the host as one task that runs them in the order they were
// queued. Callers do this after releasing mutex_, so host code is not entered with the lock held.
// weak_from_this works only because Create puts the server under a shared_ptr.
void SharedLocksServer::Post(Effects&& effects) {
    if (effects.empty()) return;
    std::weak_ptr<SharedLocksServer> weak = weak_from_this();
    host_->PostToCore([weak, effects = std::move(effects)] {
        // The weak reference keeps a waiting batch from prolonging the server's life. If the
        // server is gone or stopped, the whole batch is dropped; the flag is read once, not
        // between effects.
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        for (const Effect& effect : effects) effect(*self->host_);
    });
}

void SharedLocksServer::SetLockTimeout(int64_t seconds) {
    // The exchange returns the old value in the same atomic step, so a change is logged once even
    // with concurrent callers. The new timeout takes effect at the next CheckTimeoutsLocked.
    if (lockTimeout_.exchange(seconds) != seconds) Log("lock timeout changed to %t s", seconds);
}

void SharedLocksServer::SetReportReadOnlyLockEvents(bool report) {
    if (reportReadOnlyLockEvents_.exchange(report) != report) Log("report RO lock events changed to %d", int(report));
}

// ---- Message checks

bool SharedLocksServer::IsConfinedComponent(std::string_view name) const {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 is needed because the set includes the zero character; built from the
    // literal alone, the view would end before it.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Walks the handle tree depth first, with prefix as the path of the current level, and returns the
// first problem found or nullopt. After a failure prefix is left extended, so a caller must not
// reuse it.
std::optional<std::string> SharedLocksServer::ValidateHandles(const BencodedDict& n, std::string& prefix) const {
    for (const auto& [name, value] : n.GetDictMap()) {
        if (!IsConfinedComponent(name)) return "path component '" + name + "' is not confined";
        const size_t length = prefix.size();
        if (!prefix.empty()) prefix += '/';
        prefix += name;
        // Checked before descending, which also bounds the recursion: each level adds at least one
        // character, as empty names are refused above.
        if (prefix.size() > options_.maxPathLength) return "path over the folder's limit";
        if (value.GetType() != BENC_DICT) return "handle of '" + prefix + "' is not a dictionary";
        const auto& d = static_cast<const BencodedDict&>(value);
        for (const char* key : kSVIntKeys)
            if (d.Get(key) != nullptr && !SVIsInt(d.Get(key))) return std::string("\"") + key + "\" is not an integer";
        for (const char* key : kSVTextKeys)
            if (d.Get(key) != nullptr && !SVIsText(d.Get(key))) return std::string("\"") + key + "\" is not a text";
        if (const BencEntity* below = d.Get("n"); below != nullptr) {
            if (!SVIsDict(below)) return "\"n\" of '" + prefix + "' is not a dictionary";
            if (auto bad = ValidateHandles(static_cast<const BencodedDict&>(*below), prefix)) return bad;
        }
        // Cuts the path back for the next sibling: "a" grew to "a/b" for child b and returns to
        // length 1 before child c is appended.
        prefix.resize(length);
    }
    return std::nullopt;
}

// The handlers cast and dereference fields without testing them again, OnUserNames for instance,
// so whatever they rely on has to be checked here. An unknown command passes and is dealt with in
// OnMessageLocked.
std::optional<std::string> SharedLocksServer::Validate(const BencodedDict& message) const {
    const BencEntity* c = message.Get("c");
    if (!SVIsText(c)) return std::string("\"c\" is missing or not a text");
    const std::string_view command = c->GetStringView();
    if (command == "root") {
        if (message.Get("h") != nullptr && !SVIsText(message.Get("h"))) return std::string("\"h\" is not bytes");
    } else if (command == "get_nodes") {
        const BencEntity* p = message.Get("p");
        if (!SVIsText(p)) return std::string("\"p\" is missing or not a text");
        const std::string_view path = p->GetStringView();
        if (path.size() > options_.maxPathLength) return std::string("path over the folder's limit");
        // An empty path is accepted and must skip the loop, which would refuse it as an empty
        // component.
        if (!path.empty()) {
            size_t start = 0;
            for (;;) {
                const size_t end = path.find('/', start);
                // Each piece between slashes is tested by itself. "a//b" splits into "a", "" and
                // "b" and is refused for the empty one, as are paths with a leading or trailing
                // slash.
                if (!IsConfinedComponent(path.substr(start, end == path.npos ? path.npos : end - start)))
                    return "path '" + std::string(path) + "' is not confined";
                if (end == path.npos) break;
                start = end + 1;
            }
        }
    } else if (command == "locks") {
        if (message.Get("startup_token") != nullptr && !SVIsInt(message.Get("startup_token")))
            return std::string("\"startup_token\" is not an integer");
        if (const BencEntity* n = message.Get("n"); n != nullptr) {
            if (!SVIsDict(n)) return std::string("\"n\" is not a dictionary");
            std::string prefix;
            return ValidateHandles(static_cast<const BencodedDict&>(*n), prefix);
        }
    } else if (command == "user_names") {
        const BencEntity* users = message.Get("users");
        if (users == nullptr || users->GetType() != BENC_LIST) return std::string("\"users\" is missing or not a list");
        const auto& list = static_cast<const BencodedList&>(*users);
        for (size_t i = 0; i < list.GetCount(); ++i) {
            const BencodedDict* user = list.GetDict(i);
            if (user == nullptr || !SVIsText(user->Get("sid")) ||
                (user->Get("name") != nullptr && !SVIsText(user->Get("name"))) ||
                (user->Get("domain") != nullptr && !SVIsText(user->Get("domain"))))
                return std::string("a user is not {\"sid\", \"name\", \"domain\"}");
        }
    }
    return std::nullopt;
}

void SharedLocksServer::CollectPaths(const BencodedDict& n, const std::string& prefix, LocalVersions& out) const {
    for (const auto& [name, value] : n.GetDictMap()) {
        const std::string path = prefix.empty() ? name : prefix + '/' + name;
        const auto& d = static_cast<const BencodedDict&>(value);
        // Only an entry with both "a" and "s" states a handle; one with just "n" is a folder on
        // the way. If x holds only "n" with y, and y has both keys, the result is "x/y" alone. The
        // version stays empty until OnPeerMessage fills it in.
        if (d.Get("a") != nullptr && d.Get("s") != nullptr) out.emplace(path, std::nullopt);
        if (const BencEntity* below = d.Get("n"); below != nullptr)
            CollectPaths(static_cast<const BencodedDict&>(*below), path, out);
    }
}

// ---- Entry

BencodedDict SharedLocksServer::OnPeerMessage(const Sender& sender, const BencodedDict& message) {
    const uint64_t key = SLPeerKey(sender.id);
    BencodedDict reply;
    // A refused message returns before the mutex is taken, so it neither records the peer nor
    // touches the tree nor triggers a timeout check.
    if (auto bad = Validate(message)) {
        LogPeer(key, "refused malformed message: %s", bad->c_str());
        reply.InsertCString("c", "error");
        reply.InsertStringChecked("error", *bad);
        // The cast keeps the bits but can change the sign: token 0xFFFFFFFF is sent as -1, so a
        // reader has to compare it as 32 bits.
        reply.InsertInt("server_startup_token", static_cast<int32_t>(startupToken_));
        return reply;
    }
    // The files a "locks" message names are looked up now, before the lock.
    LocalVersions local;
    if (message.GetStringView("c") == "locks") {
        if (const BencEntity* n = message.Get("n"); n != nullptr)
            CollectPaths(static_cast<const BencodedDict&>(*n), std::string(), local);
        // Asking the host may take a while, and under mutex_ each lookup would hold up the other
        // peers and the readers.
        for (auto& [path, version] : local) version = host_->FindLocalVersion(path);
    }
    Effects effects;
    {
        std::unique_lock lock(mutex_);
        OnMessageLocked(sender, key, message, local, reply, effects);
    }
    Post(std::move(effects));
    return reply;
}

void SharedLocksServer::OnMessageLocked(const Sender& sender, uint64_t key, const BencodedDict& message,
                                        const LocalVersions& local, BencodedDict& reply, Effects& effects) {
    // Key 0 and our own key are left out because the lookups below answer for them directly. A
    // later message overwrites the entry, so a changed device name is picked up.
    if (key != 0 && key != selfKey_) peers_[key] = {sender.id, sender.name};
    const std::string_view command = message.GetStringView("c");
    if (command == "user_names") {
        OnUserNames(key, message);
        // Leaves the reply empty: this command gets no startup token and runs no timeout check.
        return;
    }
    if (command == "locks") {
        OnLocks(sender, key, message, local, reply, effects);
    } else if (command == "root") {
        OnRoot(key, message, reply);
    } else if (command == "get_nodes") {
        OnGetNodes(key, message, reply);
    } else {
        LogPeer(key, "Got unknown command '%s'", std::string(command).c_str());
        ReportAssertFailure(kSVSource, kSVUnknownCommandLine, kAssertCode);
    }
    reply.InsertInt("server_startup_token", static_cast<int32_t>(startupToken_));
    // Runs after the handler, so expiry is judged on the state this message left behind. An
    // unknown command gets here too.
    CheckTimeoutsLocked(effects);
}

// ---- Tree comparison

void SharedLocksServer::FillNodes(uint64_t key, SLNode& node, BencodedDict& reply) {
    reply.InsertCString("c", "nodes");
    BencodedDict& n = reply.InsertDict("n");
    LogPeer(key, "sending nodes for '%s'", node.GetPath().c_str());
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    for (const auto& child : node.Children()) {
        BencodedDict& item = n.InsertDict(std::string(child->Name()));
        if (child->HasLockData()) child->SerializeLockData(item, SLNode::Form::kNormal, now);
        // Has to come before SubtreeHash is read, or the peer could be sent a hash from before the
        // latest change.
        child->RecalcHashes(tree_.Hashes());
        item.InsertByteVector("h", child->SubtreeHash());
    }
}

void SharedLocksServer::OnRoot(uint64_t key, const BencodedDict& request, BencodedDict& reply) {
    const BencEntity* h = request.Get("h");
    const std::string_view remote = h != nullptr ? h->GetStringView() : std::string_view();
    const ByteVector& mine = tree_.RootHash();
    // The sizes are compared first because std::equal takes its length from mine alone and would
    // read past a shorter remote hash. The cast matters where char is signed: byte 0x80 would be
    // -128 there and never equal 128.
    const bool same = mine.size() == remote.size() && std::equal(mine.begin(), mine.end(), remote.begin(),
                                                                 [](uint8_t a, char b) { return a == uint8_t(b); });
    LogPeer(key, "processing root message, hashes %s", same ? "equal" : "differ");
    if (same)
        reply.InsertCString("c", "root_eq");
    else
        FillNodes(key, tree_.Root(), reply);
}

void SharedLocksServer::OnGetNodes(uint64_t key, const BencodedDict& request, BencodedDict& reply) {
    const std::string p = request.GetStringCopy("p");
    if (SLNode* node = tree_.Find(p); node != nullptr) {
        reply.InsertStringChecked("p", p);
        FillNodes(key, *node, reply);
        return;
    }
    LogPeer(key, "Node doesn't exists for file '%s' during 'get_nodes', sending error to the peer", p.c_str());
    // A missing node is told from a childless one by its reply: it has "error" and no "n", while a
    // childless node gets an empty "n" and no error.
    reply.InsertCString("c", "nodes");
    reply.InsertStringChecked("p", p);
    reply.InsertInt("error", 1);
}

// ---- User names

void SharedLocksServer::OnUserNames(uint64_t key, const BencodedDict& request) {
    const auto& users = static_cast<const BencodedList&>(*request.Get("users"));
    LogPeer(key, "received user_names: %s", BencToJson(users).c_str());
    for (size_t i = 0; i < users.GetCount(); ++i) {
        const BencodedDict& user = *users.GetDict(i);
        // Creates an empty list for a sid not seen before. Each list holds at most one pair per
        // peer key, so peers may name the same sid differently.
        auto& registered = userNames_[user.GetStringCopy("sid")];
        if (std::any_of(registered.begin(), registered.end(), [key](const auto& r) { return r.first == key; }))
            continue;  // a registration is never changed
        std::string name = user.GetStringCopy("name");
        std::string domain = user.GetStringCopy("domain");
        // Equal names share one object, but only the first registration is compared. If peers 1
        // and 2 send the same name and domain, both point to one object; if 3 and 4 then both send
        // another name, each gets its own.
        if (!registered.empty() && registered.front().second->name == name &&
            registered.front().second->domain == domain) {
            registered.emplace_back(key, registered.front().second);
        } else {
            registered.emplace_back(key, std::make_shared<SharedLocksUserInfo>(
                                             SharedLocksUserInfo{std::move(name), std::move(domain)}));
        }
    }
}

// The caller holds mutex_, shared being enough. The returned pointer may be used after the lock is
// released, since it shares ownership of the info.
std::shared_ptr<const SharedLocksUserInfo> SharedLocksServer::GetUserInfoLocked(const std::string& sid,
                                                                                uint64_t key) const {
    auto it = userNames_.find(sid);
    if (it == userNames_.end()) return nullptr;
    for (const auto& [peer, info] : it->second)
        if (peer == key) return info;
    return nullptr;
}

// Key 0 stands for no peer and gives the same default id as an unknown key, so a caller cannot
// tell the two apart.
PeerID SharedLocksServer::GetPeerIdByKeyLocked(uint64_t key) const {
    if (key == 0) return PeerID();
    if (key == selfKey_) return options_.selfId;
    auto it = peers_.find(key);
    return it != peers_.end() ? it->second.first : PeerID();
}

std::string SharedLocksServer::GetPeerNameLocked(uint64_t key) const {
    if (key == 0) return std::string();
    if (key == selfKey_) return options_.deviceName;
    auto it = peers_.find(key);
    return it != peers_.end() ? it->second.second : std::string();
}

std::shared_ptr<const SharedLocksUserInfo> SharedLocksServer::GetUserInfo(const std::string& sid, uint64_t key) const {
    // Code that already holds mutex_ has to call the Locked variant instead, as the same thread
    // may not lock it a second time.
    std::shared_lock lock(mutex_);
    return GetUserInfoLocked(sid, key);
}

PeerID SharedLocksServer::GetPeerIdByKey(uint64_t key) const {
    std::shared_lock lock(mutex_);
    return GetPeerIdByKeyLocked(key);
}

std::string SharedLocksServer::GetPeerName(uint64_t key) const {
    std::shared_lock lock(mutex_);
    return GetPeerNameLocked(key);
}

// ---- Listings

ByteVector SharedLocksServer::GetRootHash() {
    std::unique_lock lock(mutex_);
    return tree_.RootHash();
}

void SharedLocksServer::GetLocks(BencodedDict& dict) {
    BencEntity* locks = dict.Get("locks");
    // An existing "locks" dictionary is added to, so a caller can gather several listings in one;
    // a missing value or one of another type is replaced by an empty dictionary. The caller's
    // dictionary needs no lock, so mutex_ is taken only for reading the tree.
    if (locks == nullptr || locks->GetType() != BENC_DICT) locks = &dict.Set("locks", BencodedDict());
    std::shared_lock lock(mutex_);
    tree_.SerializeLocks(static_cast<BencodedDict&>(*locks), CoreNow.load(std::memory_order_relaxed));
}
