/*
 * Keeps one tracker reachable through up to four parallel connections, a lower slot number meaning
 * a better one. Start opens slots and re-arms itself until a socket connects. Socket events then
 * move two indexes: the current slot, which is connected, and the functional slot, which has also
 * delivered a dictionary. A message on a better slot closes the worse ones, a one-second check
 * fails slots whose answer is overdue, and a slower timer retries the better slots. kNoSlot is
 * greater than every real slot, so plain comparisons and std::min treat it as the worst choice.
 */
#include "net/TrackerServer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/ConnectionPool.h"
#include "net/EncryptHandlerPipe.h"
#include "net/NetGlobals.h"
#include "net/ServiceConnection.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/net/ConfigAddress.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/threads/ThreadTimer.h"
#include "util/time/CachedClock.h"

namespace Tracker {

namespace {

constexpr uint32_t kTrackerLog = 1;
// Set on a TCP pipe: a service connection.
constexpr uint8_t kServiceTraffic = 1;

// Waiting for answers is measured with the steady clock, so a change of the system time cannot
// make a slot fail; the wall clock supplies the slot times that ReportStatus shows.
int64_t SteadyNow() { return CachedSteadyClock.load(std::memory_order_relaxed); }
int64_t WallNow() { return CachedWallClock.load(std::memory_order_relaxed); }


// Compares whole entries without trimming them. For "utp;tcp" and "tcp" the first pass compares
// "utp" and removes four characters, the semicolon included; the second compares the rest and
// succeeds. In "utp; tcp" the second entry starts with a space and does not match "tcp".
bool HasToken(std::string_view list, std::string_view token) {
    for (;;) {
        const size_t semicolon = list.find(';');
        if (list.substr(0, semicolon) == token) return true;
        if (semicolon == std::string_view::npos) return false;
        list.remove_prefix(semicolon + 1);
    }
}

}  // namespace

// Clears the port on a copy first, so that a wildcard address counts as absent even when it
// carries the tracker's port.
bool IsAllZero(const SockAddr& address) {
    SockAddr bare = address;
    bare.port = 0;
    return !bare.IsSpecified();
}

// Without a default message-thread configuration the timer is still returned but is not registered
// here. The caller stores the result in one of the timer members, and replacing or resetting that
// member gives the timer up.
template <class Fn>
std::shared_ptr<ThreadTimer> Server::AddTimer(int64_t delaySeconds, int64_t periodSeconds, Fn fn) {
    // The timer is the server's own: it never outlives the server.
    auto timer = std::make_shared<CoarseThreadTimer>(std::move(fn), delaySeconds, periodSeconds);
    if (DataPipeMessageThreadConfig* config = DataPipeMessageThreadConfig::GetDefault()) config->AddTimer(timer);
    return timer;
}

Server::Server(std::shared_ptr<TransferSettings> settings, const SockAddr& ipv4, const SockAddr& ipv6,
               IListener* listener, int64_t upgradePeriodSeconds)
    : settings_(std::move(settings)), ipv4_(ipv4), ipv6_(ipv6), listener_(listener) {
    upgradeTask_ = AddTimer(upgradePeriodSeconds, upgradePeriodSeconds, [this] {
        // The strong reference lasts for the whole run: a listener called from inside may release
        // the server, and the members must stay valid until the callback returns.
        std::shared_ptr<Server> self = weak_from_this().lock();
        TryBetterConnections();
    });
}

Server::~Server() {
    LogPrintMasked(kTrackerLog, "TRACKER[%A, %A] releasing", &ipv4_, &ipv6_);
    // Connections go before the timers, and the listener hears of no state change from here.
    for (std::shared_ptr<SyncMessageSocket>& connection : connections_) connection.reset();
    startTimer_.reset();
    checkTask_.reset();
    upgradeTask_.reset();
}

// ---- slots

bool Server::IsSlotAllowed(int slot) const {
    // Read again for each attempt to open a slot, so a changed setting applies from the next
    // attempt on; connections that are already open are not closed by it.
    if (IsIPv4Slot(slot) ? g_coreSettings.net_disable_ipv4 != 0 : g_coreSettings.net_disable_ipv6 != 0) return false;
    const std::string protocols =
        settings_ != nullptr ? settings_->Get<std::string>(tsid::tracker_protocols) : std::string("utp;tcp");
    return HasToken(protocols, IsUtpSlot(slot) ? "utp" : "tcp");
}

// Returns -1 for null and for a socket the server has already let go. The event handlers rely on
// this to ignore late events of dropped connections.
int Server::FindSlot(const SyncMessageSocket* socket) const {
    for (int s = 0; s < kSlotCount; ++s)
        if (socket != nullptr && connections_[s].get() == socket) return s;
    return -1;
}

// Looks at worse slots only. With slots 1 and 3 connected, a start from 1 gives 3 and a start from
// 3 gives kNoSlot.
int Server::NextConnectedSlot(int after) const {
    for (int s = after + 1; s < kSlotCount; ++s)
        if (slots_[s].status == kSlotConnected) return s;
    return kNoSlot;
}

// Clearing waitingSince keeps the next connection in this slot from inheriting an old wait and
// failing early. errorText is left alone, so a caller with a new text has to set it afterwards.
void Server::SetSlot(int slot, SlotStatus status, SYNC_ERROR error) {
    Slot& record = slots_[slot];
    record.status = status;
    record.error = error;
    record.time = WallNow();
    record.waitingSince = 0;
}

// Lets go of the connection only. Its three callers each pair it with SetSlot, since a slot left
// as connected without a connection would still be found by NextConnectedSlot.
void Server::DropConnection(int slot) { connections_[slot].reset(); }

// ---- connecting

void Server::Start() {
    // A slot that has answered ends the retries here, before the timer is armed again.
    if (functionalSlot_ != kNoSlot) return;
    const int* preferred = listener_->GetPreferredSlot();
    const int p = preferred != nullptr && *preferred >= 0 && *preferred < kSlotCount ? *preferred : kNoSlot;
    // Each run arms the next one, 2 seconds later, until OnSocketConnected drops the timer. After
    // that nothing in the class calls Start: lost connections come back through the upgrade timer
    // or a new call from outside.
    startTimer_ = AddTimer(kStartRetrySeconds, 0, [this] {
        std::shared_ptr<Server> self = weak_from_this().lock();
        Start();
    });
    if (p == kNoSlot) {
        OpenAllSlots();
        return;
    }
    const SlotStatus status = slots_[p].status;
    // The preferred slot gets one head start. With slot 3 preferred, the first run opens 3 alone;
    // 2 seconds later preferredFirst_ is false, or the slot is still connecting, and the other
    // slots are opened too. If slot 3 cannot be opened at all, the others follow at once.
    if ((status == kSlotNone || status == kSlotFailed) && preferredFirst_) {
        preferredFirst_ = false;
        if (OpenSlot(p) != nullptr) {
            SetState(kConnecting, p);
            return;
        }
    }
    OpenAllSlots();
}

void Server::OpenAllSlots() {
    // With a current slot the state stays as it is, so opening further slots does not report a
    // connected server as connecting.
    if (currentSlot_ == kNoSlot) SetState(kConnecting, kNoSlot);
    for (int s = 0; s < kSlotCount; ++s) {
        const SlotStatus status = slots_[s].status;
        if (status == kSlotNone || status == kSlotFailed) OpenSlot(s);
    }
}

SyncMessageSocket* Server::OpenSlot(int slot) {
    // Makes the call harmless for a slot in use, which TryBetterConnections depends on.
    if (connections_[slot] != nullptr) return connections_[slot].get();
    Attempt attempt = Attempt::kNone;
    std::shared_ptr<SyncMessageSocket> connection = OpenConnection(SlotAddress(slot), slot, &attempt);
    if (connection == nullptr) {
        // A paused pool changes nothing; nothing attempted fails the slot
        // without an error (the error text of an earlier failure stays).
        if (attempt == Attempt::kNone) SetSlot(slot, kSlotFailed, 0);
        return nullptr;
    }
    connections_[slot] = connection;
    // Set directly and not through SetSlot, so that the error and time of an earlier failure
    // survive the new attempt. OnSocketClosed reads that error to tell a retry from a first try.
    slots_[slot].status = kSlotConnecting;
    slots_[slot].waitingSince = 0;
    // The connection may be dropped before the network thread gets to this. The weak pointer is
    // tested first, so the raw pointer is not used after the socket is gone.
    connection->RunOnNetworkThread([socket = connection.get(), alive = std::weak_ptr<SyncMessageSocket>(connection)] {
        if (!alive.expired()) socket->StackInitialized();
    });
    return connection.get();
}

std::shared_ptr<SyncMessageSocket> Server::OpenConnection(const SockAddr& address, int slot, Attempt* attempt) {
    *attempt = Attempt::kNone;
    // Leaves the attempt at kNone, which OpenSlot turns into a failed slot. A refusing pool,
    // below, yields kRefused instead and the slot keeps its status.
    if (IsAllZero(address) || !IsSlotAllowed(slot)) return nullptr;
    const TRANSPORT kind = IsUtpSlot(slot) ? uTP : TCP;
    // No UDP manager of the family (IPv6 off, UDP transports not started): nothing to attempt.
    ConnectionPool* pool = kind == TCP ? &Net::GetServicePool() : Net::GetPoolForTransport(address, kind);
    if (pool == nullptr) return nullptr;
    if (pool->paused() || !pool->accepting()) {
        *attempt = Attempt::kRefused;
        return nullptr;
    }
    ServiceConnectRequest request(settings_, Net::GetServiceLinks(), ConfigAddress(address), kind, nullptr);
    request.pool = pool;
    request.plain = true;
    request.details.flags = kServiceTraffic;
    EncryptHandlerPipe* lower = CreateServiceConnection(request);
    // No pipe could be made (the route's pool refused it): the slot fails without an error.
    if (lower == nullptr) return nullptr;
    const int64_t timeout = settings_ != nullptr ? settings_->Get<int>(tsid::net_default_timeout)
                                                 : ConnectionPool::kNetDefaultTimeout;
    auto* socket = new SyncMessageSocket(pool, this, timeout);
    // The lower pipe is bound before the chain is shared and returned, because OpenSlot starts it
    // right after storing it.
    socket->BindWithNextMT(lower);
    std::shared_ptr<SyncMessageSocket> connection =
        std::static_pointer_cast<SyncMessageSocket>(DataPipe::MakeShared(socket));
    *attempt = Attempt::kMade;
    LogPrintMasked(kTrackerLog, "TRACKER[%A, %A] opening connection to %A/%s[%p]", &ipv4_, &ipv6_, &address,
                   socket->GetTransportName(), static_cast<void*>(socket));
    return connection;
}

// ---- socket events

void Server::OnSocketConnected(SyncMessageSocket* socket) {
    // Held because the listener may release the last outside reference during the call.
    std::shared_ptr<Server> self = weak_from_this().lock();
    // The server watches answers itself.
    socket->ClearTimeoutMT();
    const int s = FindSlot(socket);
    if (s < 0) return;
    LogPrintMasked(kTrackerLog, "TRACKER[%A, %A] connected to %A/%s[%p]", &ipv4_, &ipv6_, &SlotAddress(s),
                   socket->GetTransportName(), static_cast<void*>(socket));
    const int* preferred = listener_->GetPreferredSlot();
    // The preferred slot has proved itself again, so a later Start may give it the head start once
    // more.
    if (preferred != nullptr && *preferred == s) preferredFirst_ = true;
    // A repeated event for a slot that is already connected changes nothing further.
    if (slots_[s].status != kSlotConnecting) return;
    slots_[s].status = kSlotConnected;
    slots_[s].time = WallNow();
    startTimer_.reset();
    // A connection no better than the functional one is marked as connected but does not become
    // current. With no functional slot the bound is 4, so every slot passes.
    if (s >= functionalSlot_) return;
    // If slot 3 connects first, current goes from 4 to 3; slot 1 then makes it 1, and a later slot
    // 2 leaves it at 1. The listener is told of each of these slots through SetState.
    currentSlot_ = std::min(currentSlot_, s);
    SetState(kConnected, s);
    // Made once and then kept; CheckConnections returns at once while the state is not connected.
    if (checkTask_ == nullptr) {
        checkTask_ = AddTimer(1, 1, [this] {
            std::shared_ptr<Server> held = weak_from_this().lock();
            CheckConnections();
        });
    }
}

void Server::OnSocketPacket(SyncMessageSocket* socket, ByteVectorArenaAdapter&& payload) {
    std::shared_ptr<Server> self = weak_from_this().lock();
    const int s = FindSlot(socket);
    if (s < 0) return;
    BencodedDict message(static_cast<const ByteVector&>(payload));
    // Data that is not a dictionary leaves waitingSince running, so a tracker that sends nothing
    // else still times out.
    if (message.GetType() != BENC_DICT) {
        LogPrintMasked(kTrackerLog, "TRACKER[%A, %A] got corrupted packet from %A/%s[%p]: %O", &ipv4_, &ipv6_,
                       &SlotAddress(s), socket->GetTransportName(), static_cast<void*>(socket),
                       static_cast<const StringSerializable*>(&payload));
        return;
    }
    const std::string json = BencToSafeJson(message);
    LogPrintMasked(kTrackerLog, "TRACKER[%A, %A] got message from %A/%s[%p]: %s", &ipv4_, &ipv6_, &SlotAddress(s),
                   socket->GetTransportName(), static_cast<void*>(socket), json.c_str());
    // An empty dictionary is no answer.
    if (!message.GetDictMap().empty()) {
        Slot& record = slots_[s];
        record.waitingSince = 0;
        record.error = 0;
        record.errorText.clear();
        record.time = WallNow();
    }
    // Called before the functional slot moves: inside the callback functionalSlot() still gives
    // the earlier value.
    listener_->OnServerMessage(self, message);
    // With functional slot 3, a message on slot 0 makes it 0 and closes slots 1 to 3. A message on
    // a worse slot moves nothing.
    if (s < functionalSlot_) {
        functionalSlot_ = s;
        ShutdownUnusedConnections();
    }
}

void Server::OnSocketClosed(SyncMessageSocket* socket, const DataPipeError& error) {
    std::shared_ptr<Server> self = weak_from_this().lock();
    const int s = FindSlot(socket);
    if (s < 0) return;
    const int before = currentSlot_;
    // The search starts behind the closing slot, so it does not matter that this slot is still
    // marked as connected here.
    if (s == currentSlot_) currentSlot_ = NextConnectedSlot(s);
    if (s == functionalSlot_) functionalSlot_ = NextConnectedSlot(s);
    SYNC_ERROR code = error.code();
    std::string text = error.message();
    LogPrintMasked(kTrackerLog, "TRACKER[%A, %A] closing connection to %A/%s[%p] - reason: EOF, error: %Lu (%s)",
                   &ipv4_, &ipv6_, &SlotAddress(s), socket->GetTransportName(), static_cast<void*>(socket),
                   static_cast<unsigned long long>(code), text.c_str());
    // An orderly close carries no code. It gets one, because the test below counts a reconnecting
    // slot as failed only if it has an error.
    if (code == 0) {
        code = SE_TRACKER_CONNECTION_CLOSED;
        text = "Tracker connection is closed by server";
    }
    SetSlot(s, kSlotFailed, code);
    slots_[s].errorText = std::move(text);
    DropConnection(s);
    // Another connected slot has taken over, so the state stays connected and no change is
    // reported.
    if (currentSlot_ != kNoSlot) return;
    // Slots worse than the former current one are left out of the verdict. If slot 1 was current,
    // only 0 and 1 are looked at; if there was none, all four are.
    const int last = before == kNoSlot ? kSlotCount - 1 : before;
    bool allFailed = true;
    for (int i = 0; i <= last; ++i) {
        const Slot& record = slots_[i];
        // A slot that is connecting with an error still set is a retry after a failure and counts
        // as failed. A first attempt has error 0 and keeps the state at connecting.
        if (record.status != kSlotFailed && !(record.status == kSlotConnecting && record.error != 0)) allFailed = false;
    }
    SetState(allFailed ? kFailed : kConnecting, kNoSlot);
}

// ---- upkeep

void Server::ShutdownUnusedConnections() {
    // Slot 3 has no worse slot to close, and 4 means that no slot has answered yet.
    if (functionalSlot_ > 2) return;
    for (int s = functionalSlot_ + 1; s < kSlotCount; ++s) {
        if (connections_[s] == nullptr) continue;
        SyncMessageSocket* socket = connections_[s].get();
        LogPrintMasked(kTrackerLog,
                       "TRACKER[%A, %A] shutting down unused connection to %A/%s[%p] - known functional connection: "
                       "[%p]",
                       &ipv4_, &ipv6_, &SlotAddress(s), socket->GetTransportName(), static_cast<void*>(socket),
                       static_cast<void*>(connections_[functionalSlot_].get()));
        // The hook runs while the server still holds the connection, so the pointer is valid
        // during the call.
        OnConnectionUnused(socket);
        DropConnection(s);
        // Closed by choice and not by failure: status none with error 0 lets a later OpenAllSlots
        // open it again.
        SetSlot(s, kSlotNone, 0);
    }
    // Requests go on the current slot: it must not name a closed connection.
    if (currentSlot_ != kNoSlot && connections_[currentSlot_] == nullptr) currentSlot_ = functionalSlot_;
}

void Server::CheckConnections() {
    if (state_ != kConnected) return;
    // Both indexes are copied, because the first check may already move currentSlot_ and
    // functionalSlot_.
    const int current = currentSlot_;
    const int functional = functionalSlot_;
    SyncMessageSocket* currentConnection = current != kNoSlot ? connections_[current].get() : nullptr;
    // When both indexes name the same connection it is checked once, as the current one.
    SyncMessageSocket* functionalConnection =
        functional != kNoSlot && connections_[functional].get() != currentConnection ? connections_[functional].get()
                                                                                      : nullptr;
    if (currentConnection == nullptr && functionalConnection == nullptr) return;
    int checked = 0;
    int failed = 0;
    if (currentConnection != nullptr) {
        ++checked;
        if (!CheckConnection(current)) {
            ++failed;
            currentSlot_ = NextConnectedSlot(current);
            if (functionalSlot_ == current) functionalSlot_ = currentSlot_;
        }
    }
    if (functionalConnection != nullptr) {
        ++checked;
        if (!CheckConnection(functional)) {
            ++failed;
            const int next = NextConnectedSlot(functional);
            // The first check may have moved the current slot onto this one. With current 0 and
            // functional 3, a failure of 0 makes current 3; if 3 fails as well, both become 4, and
            // two failures out of two checks set the state to failed.
            if (currentSlot_ == functional) currentSlot_ = next;
            functionalSlot_ = next;
        }
    }
    if (failed == checked) SetState(kFailed, kNoSlot);
}

bool Server::CheckConnection(int slot) {
    Slot& record = slots_[slot];
    SyncMessageSocket* socket = connections_[slot].get();
    const int64_t now = SteadyNow();
    // The limit itself still passes: a wait begun at 100 is accepted at 130 and fails at 131.
    if (record.waitingSince != 0 && now - record.waitingSince > kAnswerSeconds) {
        LogPrintMasked(kTrackerLog, "TRACKER[%A, %A] tracker %A/%s didn't responded in %d seconds. shutdown connection %p",
                       &ipv4_, &ipv6_, &SlotAddress(slot), IsUtpSlot(slot) ? "uTP" : "TCP",
                       static_cast<int>(kAnswerSeconds), static_cast<void*>(socket));
        SetSlot(slot, kSlotFailed, SE_TRACKER_NOT_RESPONDING);
        record.errorText = "Tracker not responding";
        DropConnection(slot);
        return false;
    }
    // An empty body with 4 bytes of room in front. waitingSince is not touched, so no answer is
    // expected to it.
    if (now - socket->GetLastSendTime() > kKeepAliveSeconds) socket->SendPacket(socket->AllocPacketWithHeader(0, 4));
    return true;
}

void Server::TryBetterConnections() {
    const int last = currentSlot_ == kNoSlot ? kSlotCount - 1 : currentSlot_;
    // The current slot is included, but OpenSlot returns at once for a connection that exists.
    // With current slot 2 this retries 0 and 1; without a current slot it tries all four.
    for (int s = 0; s <= last; ++s) OpenSlot(s);
}

void Server::SetState(State state, int slot) {
    std::shared_ptr<Server> self = weak_from_this().lock();
    if (state == state_) {
        // The connected state is reported again because the slot may be a different one.
        if (state == kConnected) listener_->OnServerStateChanged(self, state, slot);
        return;
    }
    LogPrintMasked(kTrackerLog, "TRACKER[%A, %A] switching state from %d to %d", &ipv4_, &ipv6_,
                   static_cast<int>(state_), static_cast<int>(state));
    // Stored before the call, so a listener that asks for state() sees the new value.
    state_ = state;
    listener_->OnServerStateChanged(self, state, slot);
}

// ---- sending and reading

void Server::Send(int slot, const BencodedDict& message) {
    SyncMessageSocket* socket = slot >= 0 && slot < kSlotCount ? connections_[slot].get() : nullptr;
    if (socket == nullptr) return;
    Memory::ArenaSpan bytes = Bencoding::SerializeReserved(message, 0, kMessageHeadroom);
    const std::string json = BencToSafeJson(message);
    LogPrintMasked(kTrackerLog, "TRACKER[%A, %A] sending to %A/%s[%p]: %s", &ipv4_, &ipv6_, &SlotAddress(slot),
                   socket->GetTransportName(), static_cast<void*>(socket), json.c_str());
    socket->SendPacket(std::move(bytes));
    // The wait counts from the first unanswered message. Messages sent at 100 and 120 give 100, so
    // sending more often does not postpone the timeout.
    if (slots_[slot].waitingSince == 0) slots_[slot].waitingSince = SteadyNow();
}

TRANSPORT Server::GetActiveTransport() const {
    if (state_ != kConnected) return UNKNOWN;
    const int s = functionalSlot_ != kNoSlot ? functionalSlot_ : currentSlot_;
    return IsUtpSlot(s) ? uTP : TCP;
}

int Server::GetActiveAddressFamily() const {
    const int s = functionalSlot_ != kNoSlot ? functionalSlot_ : currentSlot_;
    if (s == kNoSlot) return 0;
    return IsIPv4Slot(s) ? SockAddr::kFamilyIPv4 : SockAddr::kFamilyIPv6;
}

void Server::ReportStatus(BencodedDict& report) const {
    // Both transports are listed for a present address, including a slot that was not opened yet,
    // which shows time 0.
    auto add = [&](const SockAddr& address, int tcpSlot, int utpSlot) {
        if (IsAllZero(address)) return;
        BencodedDict& entry = report.InsertDict(StrFormat("%A", &address));
        for (const auto& [name, slot] : {std::pair<const char*, int>{"TCP", tcpSlot}, {"uTP", utpSlot}}) {
            const Slot& record = slots_[slot];
            BencodedDict& item = entry.InsertDict(name);
            item.InsertInt64("t", record.time);
            const std::string error = SyncErrorName(record.error);
            item.InsertString("error", error.data(), static_cast<int64_t>(error.size()));
            // The text can be older than the error beside it, since SetSlot does not clear it; a
            // received dictionary that is not empty does.
            if (!record.errorText.empty()) {
                const std::string msg = "error: " + record.errorText;
                item.InsertString("msg", msg.data(), static_cast<int64_t>(msg.size()));
            }
        }
    };
    add(ipv4_, 3, 0);
    add(ipv6_, 2, 1);
}

}  // namespace Tracker
