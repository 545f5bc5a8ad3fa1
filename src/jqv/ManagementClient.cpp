#include "jqv/ManagementClient.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/FileSync.h"
#include "core/RunContext.h"
#include "core/SyncDiscovery.h"
#include "core/TransferEventsArchive.h"
#include "core/Upgrade.h"
#include "core/errors/SyncErrors.h"
#include "core/settings/GlobalSettingsValues.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "crypto/AppSecrets.h"
#include "net/DataPipeError.h"
#include "net/DataPipeInfo.h"
#include "net/EncryptHandlerPipe.h"
#include "net/NetGlobals.h"
#include "net/ServiceConnection.h"
#include "net/TlsHandler.h"
#include "torrent/TorrentSession.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"
#include "util/codec/Base64.h"
#include "util/time/Clocks.h"
#include "util/time/CachedClock.h"

namespace {

constexpr uint32_t kJqvLog = 0x10200000;
constexpr uint32_t kJqvAuthLog = 0x40200000;
constexpr int64_t kMessageSocketTimeout = 900;
constexpr int64_t kConfirmSeconds = 30;
constexpr int64_t kStateDumpSeconds = 600;

int64_t WallSeconds() { return CachedWallClock.load(std::memory_order_relaxed); }

std::string StandInToken() {
    uint8_t bytes[32];
    RandomBytesMt(bytes, sizeof bytes);
    return Base32Encode(bytes, sizeof bytes);
}

}  // namespace

// ---- context stand-in

void ManagedClientContextStandIn::EnsureClientToken() {
    if (!clientToken.View().empty()) return;
    LogPrintMasked(kJqvLog, "JQV[%p]: Generate new ClientToken", static_cast<void*>(this));
    clientToken = Secrets::String(StandInToken());
}

void ManagedClientContextStandIn::ResetServerIdentity() {
    LogPrintMasked(kJqvLog, "JQV[%p]: Server was changed", static_cast<void*>(this));
    clientToken = Secrets::String(std::string());
    serverFingerprint.reset();
    policyId = -1;
    policy = BencodedDict();
}

void ManagedClientContextStandIn::SetServerAddress(const std::string& text) {
    addresses = Addresses();
    addresses.serverAddress = ConfigAddress(text);
    ResetServerIdentity();
}

// ---- states

const char* ManagedClient::GetStateName(int state) {
    static const char* const kNames[] = {"NOT_CONFIGURED", "NOT_CONNECTED",    "WAITING_FOR_INCOMING_CONNECTION",
                                         "CONNECTING",     "CONNECTED",        "PENDING_APPROVAL",
                                         "DECLINED",       "STOPPED"};
    return state >= 0 && state <= STOPPED ? kNames[state] : "UNKNOWN";
}

ManagedClient::ManagedClient(std::shared_ptr<RunContext> runContext, Clock clock)
    : runContext_(std::move(runContext)), clock_(std::move(clock)), socket_(*this, kMessageSocketTimeout) {
    if (!clock_) clock_ = [] { return CachedSteadyClock.load(std::memory_order_relaxed); };
    if (runContext_ && runContext_->settings)
        timers_.SetShortInterval(runContext_->settings->Get<int>(tsid::agent_status_update_interval));
    if (SyncManager::syncManager != nullptr) eventsArchive_ = SyncManager::syncManager->GetEventsArchive();
    RandomBytesMt(reinterpret_cast<uint8_t*>(&messageCounter_), sizeof messageCounter_);
}

ManagedClient::~ManagedClient() { Shutdown(); }

void ManagedClient::Shutdown() {
    if (listening_) {
        SyncManager::RemoveListener(this);
        listening_ = false;
    }
    SyncDiscovery::SetConsoleAddressSource({});
    if (state_ != NOT_CONNECTED && state_ != NOT_CONFIGURED) SetState(NOT_CONNECTED, std::string());
    socket_.Close();
}

int64_t ManagedClient::Now() const { return clock_(); }

bool ManagedClient::NetworkRunning() const { return TorrentSession::GetState() == TorrentSession::kRunning; }

bool ManagedClient::IsRelayServerMode() const {
    return runContext_ && runContext_->settings && runContext_->settings->Get<bool>(tsid::proxy_server_enabled);
}

bool ManagedClient::IsPendingApproval() const {
    return state_ == PENDING_APPROVAL || (state_ == CONNECTING && context_.policy.GetDictMap().empty() && needsApproval_);
}

void ManagedClient::SetState(State state, const std::string& message) {
    if (state == state_ && message == stateMessage_) return;
    if ((state == CONNECTED || state == PENDING_APPROVAL) && state_ == CONNECTING) GetAppSecrets();
    LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: changing state from \"%s\" to \"%s\"", GetStateName(state_),
                   static_cast<long long>(context_.policyId), GetStateName(state_), GetStateName(state));
    state_ = state;
    stateMessage_ = message;
    CoreLockGuard lock;
    FailPendingConfirmations();
    ForEachCoreListener(
        [&](SyncCoreListener* listener) { listener->OnManagementClientStateChanged(state, message); });
}

void ManagedClient::FailPendingConfirmations() {
    std::map<std::string, PendingConfirmation> failing;
    failing.swap(pendingConfirmations_);
    for (auto& [id, entry] : failing)
        if (entry.onFailed) entry.onFailed();
}

// ---- start, stop

void ManagedClient::Load(const BencEntity* value) {
    savedPresent_ = value != nullptr && value->GetType() == BENC_DICT;
    saved_ = savedPresent_ ? *static_cast<const BencodedDict*>(value) : BencodedDict();
}

bool ManagedClient::Write(BencodeWriter& out, const char* key) {
    (void)out;
    (void)key;
    return true;
}

void ManagedClient::Start(std::shared_ptr<const SyncConfig::JQV> config) {
    Init(savedPresent_ ? &saved_ : nullptr, std::move(config));
    CheckConnection(true);
}

void ManagedClient::Init(const BencodedDict* saved, std::shared_ptr<const SyncConfig::JQV> config) {
    config_ = std::move(config);
    if (saved != nullptr) Upgrade::UpgradeArchivedLogs(*saved);
    if (eventsArchive_) eventsArchive_->StartScan();
    if (config_) context_.SetServerAddress(config_->host);
    if (config_ && config_->cert_authority_fingerprint)
        context_.serverFingerprint = config_->cert_authority_fingerprint;
    const bool bootstrap = config_ && !config_->bootstrap_token.View().empty();
    needsApproval_ = bootstrap ? false : context_.serverFingerprint == nullptr;
    const bool configured = !context_.addresses.GetServerText().empty();
    if (configured) context_.EnsureClientToken();
    SetState(configured ? NOT_CONNECTED : NOT_CONFIGURED, std::string());
    if (!listening_ && SyncManager::syncManager != nullptr) {
        listening_ = SyncManager::AddListener(CoreListener{this, "ManagedClient"});
    }
}

void ManagedClient::Stop() {
    if (state_ == STOPPED) return;
    SetState(STOPPED, std::string());
    socket_.Close();
}

void ManagedClient::Resume() {
    if (state_ != STOPPED) return;
    SetState(context_.addresses.GetServerText().empty() ? NOT_CONFIGURED : NOT_CONNECTED, std::string());
    if (state_ == NOT_CONFIGURED || !NetworkRunning()) return;
    if (state_ == NOT_CONNECTED || (state_ != CONNECTING && !socket_.IsConnected())) StartConnecting();
}

void ManagedClient::Disconnect(const std::string& message) {
    SetState(NOT_CONNECTED, message);
    socket_.Close();
}

void ManagedClient::CheckConnection(bool force) {
    switch (state_) {
        case NOT_CONFIGURED:
        case WAITING_FOR_INCOMING_CONNECTION:
        case CONNECTING:
            return;
        case CONNECTED:
        case PENDING_APPROVAL:
            if (SyncMessageSocket* socket = socket_.Current())
                if (ConsoleTimers::PingDue(Now(), socket->GetLastSendTime())) SendPing();
            return;
        default:
            break;
    }
    if (IsRelayServerMode()) {
        LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: RelayServer mode, rechecking connection immediately",
                       LogPrefixState(), static_cast<long long>(context_.policyId));
        EnsureConnected();
        return;
    }
    if (state_ == NOT_CONNECTED && !force) {
        const int64_t delay = timers_.ArmReconnect(authErrorCode_ != 0);
        if (delay >= 0)
            LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: connection will be rechecked in %u seconds",
                           GetStateName(NOT_CONNECTED), static_cast<long long>(context_.policyId),
                           static_cast<unsigned>(delay));
    }
    if ((timers_.ReconnectDue(Now()) || force) && NetworkRunning()) {
        timers_.ReconnectStarted(Now());
        EnsureConnected();
    }
}

bool ManagedClient::EnsureConnected() {
    if (state_ == NOT_CONFIGURED || state_ == DECLINED || state_ == STOPPED || !NetworkRunning()) return false;
    if (state_ != NOT_CONNECTED && (state_ == CONNECTING || socket_.IsConnected())) return socket_.IsConnected();
    return StartConnecting() && socket_.IsConnected();
}

bool ManagedClient::WaitForIncomingConnection() {
    if (!IsRelayServerMode()) return false;
    LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: RelayServer: waiting for incoming connection from management console",
                   LogPrefixState(), static_cast<long long>(context_.policyId));
    SetState(WAITING_FOR_INCOMING_CONNECTION, std::string());
    return true;
}

bool ManagedClient::StartConnecting() {
    if (WaitForIncomingConnection()) return false;
    const auto& addresses = context_.addresses;
    LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: creating new connection to \"%s\"", LogPrefixState(),
                   static_cast<long long>(context_.policyId), addresses.GetServerText().c_str());
    const bool split = !addresses.proxyAddress.GetText().empty() || !addresses.directAddress.GetText().empty();
    std::vector<ConnectTarget> targets;
    targets.push_back({split ? addresses.directAddress : addresses.serverAddress, TCP, false});
    targets.push_back({split ? addresses.proxyAddress : addresses.serverAddress, PROXY, false});
    ++socket_.attempts;
    socket_.Close();
    for (const ConnectTarget& target : targets) socket_.StartAttempt(target);
    authErrorCode_ = authErrorCode_;
    SetState(CONNECTING, std::string());
    ++connectCount_;
    return true;
}

std::unique_ptr<EncryptHandler> ManagedClient::CreateEncryptHandler() {
    std::shared_ptr<const ByteVector> fingerprint;
    const bool disabled = config_ && config_->disable_cert_check;
    if ((!disabled && !needsApproval_) || IsRelayServerMode()) fingerprint = context_.serverFingerprint;
    std::string hostText;
    std::string caPath;
    if (runContext_ && runContext_->settings) {
        hostText = runContext_->settings->Get<std::string>(tsid::allow_server_trusted_cert_hostname);
        caPath = runContext_->settings->Get<std::string>(tsid::mc_ca_path);
    }
    if (hostText != trustedHostText_) {
        trustedHostNames_.reset();
        if (!hostText.empty()) {
            auto names = std::make_shared<std::vector<std::string>>(SplitString(hostText, ";, ", false));
            trustedHostNames_ = std::move(names);
        }
        trustedHostText_ = hostText;
    }
    // First contact: no pin yet, the certificate is taken as it comes.
    const bool firstContact = fingerprint == nullptr;
    return std::make_unique<FingerprintCheckTLSEncryptHandler>(fingerprint, trustedHostNames_, caPath,
                                                               disabled || firstContact);
}

// ---- connection events

void ManagedClient::OnConnectionEstablished(SyncMessageSocket* socket) {
    authErrorCode_ = 0;
    SockAddr remote;
    SockAddr local;
    if (const auto& info = socket->info()) {
        remote = info->remote().GetOrEmpty();
        local = info->local().GetOrEmpty();
    }
    context_.lastServerAddr = ConfigAddress(remote);
    context_.lastSeen = WallSeconds();
    LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: established outbound connection [%p] - local: %A, remote: %A",
                   LogPrefixState(), static_cast<long long>(context_.policyId), static_cast<void*>(socket), &local,
                   &remote);
    if (IsPendingApproval()) SetState(PENDING_APPROVAL, std::string());
    if (socket_.IsConnected()) {
        context_.lastSeen = WallSeconds();
        SendHello();
    }
}

void ManagedClient::OnDisconnected(const DataPipeError& error) {
    const std::string text = error.ToString();
    LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: connection reached EOF - error: %s", LogPrefixState(),
                   static_cast<long long>(context_.policyId), text.c_str());
    SetState(NOT_CONNECTED, error.message());
    socket_.Close();
    {
        CoreLockGuard lock;
        const int64_t code = static_cast<int64_t>(error.code());
        const std::string message = error.message();
        ForEachCoreListener(
            [&](SyncCoreListener* listener) { listener->OnManagementConnectionError(code, message); });
    }
    if (IsRelayServerMode() || connectCount_ <= 2) CheckConnection(true);
}

// ---- tick

void ManagedClient::OnSecondsTick(int64_t /*wallSeconds*/) {
    if (state_ == NOT_CONFIGURED || state_ == WAITING_FOR_INCOMING_CONNECTION || state_ == DECLINED) return;
    CheckConnection(false);
    const int64_t now = Now();
    switch (state_) {
        case CONNECTING:
            if (IsPendingApproval()) return;
            break;
        case PENDING_APPROVAL:
            return;
        case CONNECTED:
            context_.lastSeen = WallSeconds();
            break;
        default:
            break;
    }
    for (auto it = pendingConfirmations_.begin(); it != pendingConfirmations_.end();) {
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        std::function<void()> failed = std::move(it->second.onFailed);
        it = pendingConfirmations_.erase(it);
        if (failed) failed();
    }
    if (eventsArchive_) eventsArchive_->RemoveExpired();
    if (now - lastStateDumpTime_ > kStateDumpSeconds) {
        const std::string policy = BencToSafeJson(context_.policy);
        LogPrintMasked(kJqvLog, "JQV[%p]: Latest policy: %s", static_cast<void*>(this), policy.c_str());
        lastStateDumpTime_ = now;
    }
}

// ---- sending

void ManagedClient::SendPing() {
    BencodedDict ping;
    ping.InsertStringChecked("m", "ping");
    SendMessage(std::move(ping), false);
}

std::string ManagedClient::SendMessage(BencodedDict&& message, bool confirm) {
    if (state_ == NOT_CONFIGURED || state_ == DECLINED || state_ == STOPPED || !NetworkRunning()) return {};
    if (state_ == NOT_CONNECTED || (state_ != CONNECTING && !socket_.IsConnected()))
        if (!StartConnecting()) return {};
    SyncMessageSocket* socket = socket_.Current();
    if (socket == nullptr) return {};
    const std::string type = message.GetString("m");
    bool allowed = false;
    switch (state_) {
        case CONNECTED:
            allowed = true;
            break;
        case PENDING_APPROVAL:
            allowed = type == "ping" || type == "id";
            break;
        case CONNECTING:
            allowed = type == "id" || (type == "ping" && IsPendingApproval());
            break;
        default:
            break;
    }
    if (!allowed) return {};
    message.InsertInt64("ts", WallSeconds());
    std::string id;
    if (confirm) {
        id = std::to_string(messageCounter_++);
        message.InsertStringChecked("confirmId", id);
    }
    const std::string wire = BencToJson(message);
    const std::string shown = BencToSafeJson(message);
    LogPrintMasked(kJqvLog, "JQV[%p]: sending message: %s", static_cast<void*>(this), shown.c_str());
    Memory::ArenaSpan span = socket->AllocPacketWithHeader(wire.size(), 40);
    if (span.length < wire.size()) return {};
    std::memcpy(span.data, wire.data(), wire.size());
    span.length = wire.size();
    socket->SendPacket(std::move(span));
    return id;
}

// ---- receiving

void ManagedClient::ProcessMessage(const uint8_t* bytes, size_t length) {
    BencJson::Parser parser(1);
    const bool parsed = parser.Feed(reinterpret_cast<const char*>(bytes), static_cast<int64_t>(length)) &&
                        parser.Finish();
    if (!parsed) {
        LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: failed to parse JSON message: %s", LogPrefixState(),
                       static_cast<long long>(context_.policyId), parser.Error().c_str());
        return;
    }
    const BencodedDict* message = parser.Root().GetCount() > 0 ? parser.Root().GetDict(0) : nullptr;
    const std::string type = message != nullptr ? message->GetString("m") : std::string();
    if (type.empty()) {
        LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: received invalid message", LogPrefixState(),
                       static_cast<long long>(context_.policyId));
        return;
    }
    if (SyncManager::syncManager != nullptr && SyncManager::syncManager->IsShutdownStarted()) {
        LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: skip received data message after SyncManager::Shutdown()",
                       LogPrefixState(), static_cast<long long>(context_.policyId));
        return;
    }
    const std::string shown = BencToSafeJson(*message);
    LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: received \"%s\" message: %s", LogPrefixState(),
                   static_cast<long long>(context_.policyId), type.c_str(), shown.c_str());
    // Before a pin exists only these are taken (and a bootstrap agent's first policy).
    const bool bootstrap = config_ && !config_->bootstrap_token.View().empty();
    if (needsApproval_ && context_.serverFingerprint == nullptr && type != "status" && type != "confirm" &&
        type != "ping" && !(type == "policy" && bootstrap)) {
        LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: \"%s\" dropped before the console is pinned", LogPrefixState(),
                       static_cast<long long>(context_.policyId), type.c_str());
        return;
    }
    if (type == "status") {
        if (!ProcessStatus(*message)) {
            SetState(NOT_CONNECTED, std::string());
            socket_.Close();
            if (IsRelayServerMode() || connectCount_ <= 2) CheckConnection(true);
        }
    } else if (type == "ping") {
        LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: Received ping message", LogPrefixState(),
                       static_cast<long long>(context_.policyId));
    } else if (type == "policy") {
        context_.policy = *message;
        context_.policyId = message->GetInt64("id", -1);
        SetState(CONNECTED, std::string());
    } else {
        LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: unsupported \"%s\" message type", LogPrefixState(),
                       static_cast<long long>(context_.policyId), type.c_str());
    }
}

// ---- socket

ManagedClient::Socket::~Socket() { Close(); }

void ManagedClient::Socket::Close() {
    current_.reset();
    pending_.clear();
}

bool ManagedClient::Socket::StartAttempts(const std::vector<ConnectTarget>& targets) {
    ++attempts;
    Close();
    for (const ConnectTarget& target : targets) StartAttempt(target);
    return true;
}

void ManagedClient::Socket::StartAttempt(const ConnectTarget& target) {
    if (target.address.GetText().empty()) return;
    ServiceConnectRequest request(owner_.runContext_ ? owner_.runContext_->settings : nullptr,
                                  Net::GetServiceLinks(), target.address, target.transport,
                                  ServiceRouteDetails{PeerID::CreateMCPeerID(), 0, 0, 0});
    if (target.transport != PROXY && target.transport != PROXY_UTP3) {
        request.directAddress = target.address;
        request.pool = &Net::GetServicePool();
    }
    request.handler = owner_.CreateEncryptHandler();
    EncryptHandlerPipe* lower = CreateServiceConnection(request);
    if (lower == nullptr) return;
    LogPrintMasked(kJqvLog, "JQV[%p]: connecting to %s/%s %s", static_cast<void*>(&owner_),
                   target.address.GetText().c_str(), TransportName(target.transport),
                   target.recovery ? "(recovery)" : "");
    ConnectionPool* pool = lower->owner();
    if (pool == nullptr || pool->paused()) {
        DataPipe::Delete(lower);
        return;
    }
    auto* socket = new SyncMessageSocket(pool, this, timeout_);
    socket->BindWithNextMT(lower);
    std::shared_ptr<DataPipe> pipe = DataPipe::MakeShared(socket);
    pending_.push_back(Entry{pipe, socket, target.address, target.transport, target.recovery});
    socket->RunOnNetworkThread([socket, alive = std::weak_ptr<DataPipe>(pipe)] {
        if (!alive.expired()) socket->StackInitialized();
    });
}

void ManagedClient::Socket::OnSocketConnected(SyncMessageSocket* socket) {
    auto found = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return e.socket == socket; });
    if (found == pending_.end()) return;
    Entry entry = std::move(*found);
    pending_.erase(found);
    LogPrintMasked(kJqvLog, "JQV[%p]: using connection %s/%s", static_cast<void*>(&owner_),
                   entry.address.GetText().c_str(), TransportName(entry.transport));
    if (!entry.recovery) attempts = 0;
    pending_.clear();
    if (Accept(std::move(entry))) owner_.OnConnectionEstablished(socket);
}

bool ManagedClient::Socket::Accept(Entry&& entry) {
    if (current_) {
        LogPrintMasked(kJqvLog, "JQV[%p]: ignored second connection on socket=%p", static_cast<void*>(&owner_),
                       static_cast<void*>(entry.socket));
        return false;
    }
    current_ = std::move(entry);
    return true;
}

void ManagedClient::Socket::OnSocketPacket(SyncMessageSocket* socket, ByteVectorArenaAdapter&& payload) {
    if (!current_ || current_->socket != socket) return;
    const ByteVector& bytes = payload;
    owner_.ProcessMessage(bytes.data(), bytes.size());
}

void ManagedClient::Socket::OnSocketClosed(SyncMessageSocket* socket, const DataPipeError& error) {
    LogPrintMasked(kJqvLog, "JQV[%p]: lost socket=%p", static_cast<void*>(&owner_), static_cast<void*>(socket));
    std::erase_if(pending_, [&](const Entry& e) { return e.socket == socket; });
    if (current_) {
        if (current_->socket != socket) return;
        current_.reset();
    } else if (!pending_.empty()) {
        return;
    }
    owner_.OnDisconnected(error);
}

// ---- install

namespace ManagementClient {

void Install() {
    SetConsoleClientMaker([](const std::shared_ptr<RunContext>& context) -> std::shared_ptr<ConsoleClient> {
        return std::make_shared<ManagedClient>(context);
    });
}

void Uninstall() { SetConsoleClientMaker({}); }

}  // namespace ManagementClient
