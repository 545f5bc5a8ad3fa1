#include "jqv/ManagementClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "query/agent-tags/AgentTags.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "jqv/McWitness.h"
#include "core/scale/Cluster.h"
#include "core/scale/ClusterTransferShared.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/base/RunContext.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/services/TransferEventsArchive.h"
#include "core/state/Upgrade.h"
#include "errors/SyncErrors.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/AppSecrets.h"
#include "jqv/BandwidthScheduler.h"
#include "jqv/ConsoleEvents.h"
#include "jqv/CoreEventForwarder.h"
#include "jqv/MCActionsHandler.h"
#include "jqv/MCEventHandler.h"
#include "jqv/EventsSocket.h"
#include "net/http/HttpClientConnection.h"
#include "jqv/PolicyApplication.h"
#include "jqv/PolicyFolders.h"
#include "jqv/PolicyPreparation.h"
#include "jqv/PolicyStartIds.h"
#include "jqv/PolicySettings.h"
#include "jqv/PolicyTransferJobs.h"
#include "jqv/RealtimeSessions.h"
#include "jqv/StatusReports.h"
#include "jqv/quorbel-cpu/QuorbelCpuDispatcher.h"
#include "net/DataPipeError.h"
#include "net/DataPipeInfo.h"
#include "net/EncryptHandlerPipe.h"
#include "net/NetGlobals.h"
#include "net/Network.h"
#include "net/RelayServer.h"
#include "net/ServiceConnection.h"
#include "net/TlsHandler.h"
#include "core/agent/TorrentSession.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"
#include "util/string/strfmt.h"
#include "util/codec/Base64.h"
#include "util/time/Clocks.h"
#include "util/time/CachedClock.h"
#include "util/memory/MemArena.h"

namespace {

constexpr uint32_t kJqvLog = 0x10200000;
constexpr uint32_t kJqvAuthLog = 0x40200000;
constexpr int64_t kMessageSocketTimeout = 900;
constexpr int64_t kConfirmSeconds = 30;
constexpr int64_t kStateDumpSeconds = 600;
constexpr int64_t kLogFileErrorSeconds = 60;
constexpr int64_t kCustomPathSweepSeconds = 3600;
constexpr int64_t kDefaultCustomPathCacheTtl = 2592000;

uint64_t SeedCounter() {
    uint64_t seed = 0;
    RandomBytesMt(&seed, sizeof seed);
    return seed;
}

// Wall-clock seconds as the console reads them.
int64_t ConsoleTimestamp() {
    const DebugOptions* debug = GetDebugOptions();
    const int64_t adjust = debug != nullptr ? std::max<int64_t>(debug->managementServerTimeAdj, 0) : 0;
    return CachedWallClock.load(std::memory_order_relaxed) + adjust;
}

CoreState* GetCoreStateOrNull() {
    return SyncManager::syncManager != nullptr ? &SyncManager::syncManager->GetCoreState() : nullptr;
}

void AddCoreError(SYNC_ERROR code) {
    if (CoreState* state = GetCoreStateOrNull()) state->AddError(BaseError::kError, code, std::string(), 0, 0);
}

void RemoveCoreError(SYNC_ERROR code) {
    if (CoreState* state = GetCoreStateOrNull()) state->RemoveError(code, 0);
}

bool HasCoreError(SYNC_ERROR code) {
    CoreState* state = GetCoreStateOrNull();
    return state != nullptr && state->GetError(code) != nullptr;
}

int64_t WallSeconds() { return CachedWallClock.load(std::memory_order_relaxed); }

}  // namespace

// ---- states

const char* ManagedClient::GetStateName(int state) {
    static const char* const kNames[] = {"NOT_CONFIGURED", "NOT_CONNECTED",    "WAITING_FOR_INCOMING_CONNECTION",
                                         "CONNECTING",     "CONNECTED",        "PENDING_APPROVAL",
                                         "DECLINED",       "STOPPED"};
    return state >= 0 && state <= static_cast<int>(STOPPED) ? kNames[state] : "UNKNOWN";
}

ManagedClient::ManagedClient(std::shared_ptr<RunContext> runContext, Clock clock)
    : runContext_(std::move(runContext)),
      clock_(std::move(clock)),
      socket_(*this, kMessageSocketTimeout),
      confirmations_(this, SeedCounter()) {
    if (!clock_) clock_ = [] { return CachedSteadyClock.load(std::memory_order_relaxed); };
    if (SyncManager::syncManager != nullptr) eventsArchive_ = SyncManager::syncManager->GetEventsArchive();
    jobs_ = std::make_unique<PolicyJobs>(*this, clock_);
    startIds_ = std::make_unique<PolicyStartIds>(
        *jobs_, this,
        [this]() -> const BencodedDict* { return context_.policy.GetDictMap().empty() ? nullptr : &context_.policy; },
        [this](const BencodedDict& policy) { ApplyPolicy(policy); });
    folders_ = std::make_unique<PolicyFolders>(*jobs_, *this, startIds_.get(),
                                               runContext_ ? runContext_->settings : nullptr, context_.customPathCache);
    transferJobs_ = std::make_unique<PolicyTransferJobs>(*this, *jobs_, *startIds_, *folders_, context_);
    status_ = std::make_unique<StatusReporter>(
        context_, timers_, jobs_->jobMap,
        StatusReporter::Links{[this] { return state_ == CONNECTED; },
                              [this](BencodedDict&& message) { SendMessage(std::move(message), false); },
                              [this](BencodedDict& block) { AddAgentPreferences(block); },
                              [this] { return LogPrefixState(); }},
        StatusReporter::Clocks{clock_, {}});
    status_->SetCore(SyncManager::syncManager);
    UpdateReportIntervals();
    realtime_ = std::make_unique<RealtimeSessions>(
        [this](BencodedDict&& message) { SendMessage(std::move(message), false); }, clock_);
    consoleEvents_ = std::make_shared<ConsoleEvents>(
        *jobs_, ConsoleEvents::Links{[this](BaseTransfer* transfer) { status_->SendStatus(false, transfer); },
                                     [this] { realtime_->SendFolderScanStatsNow(); }});
    SetLogErrorCallback([](int code, const std::string& message) {
        CoreState* state = GetCoreStateOrNull();
        if (state == nullptr) return;
        state->AddError(BaseError::kError, SE_LOGFILE_ERROR,
                        StrFormat("Log file operation failed, error code=%d, message=%s", code, message.c_str()), 0, 0);
        state->RemoveError(SE_LOGFILE_ERROR, kLogFileErrorSeconds);
    });
    // Left installed after the client goes: the core state is looked up each time.
    Memory::OnLowMemory = [] { AddCoreError(SE_NOT_ENOUGH_MEMORY); };
}

void ManagedClient::UpdateReportIntervals() {
    if (!runContext_ || !runContext_->settings) return;
    const ReportIntervals intervals = ReadReportIntervals(*runContext_->settings);
    status_->SetIntervals({intervals.status, intervals.resources, intervals.stats});
}

ManagedClient::~ManagedClient() { Shutdown(); }

void ManagedClient::Shutdown() {
    SetLogErrorCallback(nullptr);
    if (status_) status_->SetEventQueue(nullptr);
    if (eventHandler_) eventHandler_->CloseConnection();
    eventHandler_.reset();
    forwarder_.reset();
    actions_.reset();
    if (listening_) {
        SyncManager::RemoveListener(this);
        listening_ = false;
    }
    if (coreStateSlot_ != 0) {
        if (CoreState* coreState = GetCoreStateOrNull()) coreState->changed.Disconnect(coreStateSlot_);
        coreStateSlot_ = 0;
    }
    if (RelayServer::GetManagedClientLink() == this) RelayServer::SetManagedClientLink(nullptr);
    offeredTunnel_.reset();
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
    // The recovery keys go out once the console has been reached.
    if ((state == CONNECTED || state == PENDING_APPROVAL) && state_ == CONNECTING && GetAppSecrets().OnConsoleReached() &&
        SyncManager::syncManager != nullptr)
        SyncManager::syncManager->GetStateFile().RequestStateSave();
    LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: changing state from \"%s\" to \"%s\"", LogPrefixState(),
                   static_cast<long long>(context_.policyId), LogPrefixState(), GetStateName(static_cast<int>(state)));
    state_ = state;
    stateMessage_ = message;
    CoreLockGuard lock;
    confirmations_.FailAll();
    ForEachCoreListener([&](SyncCoreListener* listener) {
        listener->OnManagementClientStateChanged(static_cast<int32_t>(state), message);
    });
}

// ---- start, stop

void ManagedClient::Load(const BencEntity* value) {
    savedPresent_ = value != nullptr && value->GetType() == BENC_DICT;
    saved_ = savedPresent_ ? *static_cast<const BencodedDict*>(value) : BencodedDict();
}

bool ManagedClient::Write(BencodeWriter& out, const char* key) {
    BencodedDict entry;
    context_.Save(entry.InsertDict("context"));
    out.WriteCString(key);
    const bool written = out.WriteEntity(entry);
    if (eventHandler_) eventHandler_->Save();
    return written;
}

bool ManagedClient::SaveEventsForShutdown() { return !eventHandler_ || eventHandler_->SaveForShutdown(); }

void ManagedClient::Start(std::shared_ptr<const SyncConfig::JQV> config) {
    Init(savedPresent_ ? &saved_ : nullptr, std::move(config));
    CheckConnection(true);
}

void ManagedClient::Init(const BencodedDict* saved, std::shared_ptr<const SyncConfig::JQV> config) {
    if (saved != nullptr) {
        const BencEntity* stored = saved->Get("context");
        if (stored != nullptr && stored->GetType() == BENC_DICT)
            context_.Load(*static_cast<const BencodedDict*>(stored));
        Upgrade::UpgradeArchivedLogs(*saved);
    }
    if (!eventHandler_) {
        MCEventHandler::Options options;
        options.steady = clock_;
        eventHandler_ = std::make_shared<MCEventHandler>(
            runContext_, [weak = weak_from_this()] {
                std::shared_ptr<ManagedClient> client = weak.lock();
                return client && client->state_ == CONNECTED;
            },
            std::move(options));
        eventHandler_->Init();
        status_->SetEventQueue(eventHandler_.get());
    }
    config_ = std::move(config);
    if (config_) ApplyServerConfig(*config_);
    LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: initialized. Server: %s", LogPrefixState(),
                   static_cast<long long>(context_.policyId), context_.addresses.GetServerText().c_str());
    if (!listening_ && SyncManager::syncManager != nullptr)
        listening_ = SyncManager::AddListener(CoreListener{this, "Managed Client listener"});
    if (!forwarder_)
        forwarder_ = std::make_unique<CoreEventForwarder>(
            *this, eventsArchive_,
            CoreEventForwarder::Marks{[this](const std::string& shareId) { status_->MarkShareChanged(shareId); },
                                      [this] { timers_.RequestFullStatus(); }});
    forwarder_->Attach();
    if (!actions_) CreateActionsHandler();
    if (eventsArchive_) eventsArchive_->StartScan();
    if (CoreState* coreState = GetCoreStateOrNull()) {
        if (coreStateSlot_ != 0) coreState->changed.Disconnect(coreStateSlot_);
        coreStateSlot_ = coreState->changed.Connect([weak = weak_from_this()](CoreState::Event) {
            std::shared_ptr<ManagedClient> client = weak.lock();
            if (!client) return;
            LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: errors core state has been changed", client->LogPrefixState(),
                           static_cast<long long>(client->context_.policyId));
            client->status_->SendStatus(false, nullptr);
        });
    }
    RelayServer::SetManagedClientLink(this);
    SyncDiscovery::SetConsoleAddressSource([weak = weak_from_this()] {
        std::shared_ptr<ManagedClient> client = weak.lock();
        return client ? client->context_.lastServerAddr : SockAddr();
    });
    if (!context_.eventsServerUrl.empty()) {
        eventHandler_->SetEventsServerUrl(context_.eventsServerUrl);
    } else {
        eventHandler_->SetEventsSender(GetEventsSenderFunc());
    }
    if (config_ && config_->cert_authority_fingerprint)
        context_.serverFingerprint = config_->cert_authority_fingerprint;
    const bool bootstrap = config_ && !config_->bootstrap_token.View().empty();
    needsApproval_ = bootstrap ? false : context_.serverFingerprint == nullptr;
    if (state_ == NOT_CONNECTED) {
        context_.EnsureClientToken();
        socket_.Close();
    }
}

void ManagedClient::ApplyServerConfig(const SyncConfig::JQV& config) {
    const bool hadConsole = !context_.addresses.GetServerText().empty();
    if (!context_.addresses.UpdateFromConfig(config.host, std::string_view())) {
        if (state_ != DECLINED) {
            ResetConnectionState();
            return;
        }
    } else {
        context_.ResetServerIdentity();
    }
    // What one console granted does not carry over to the next: the two
    // rights go back to their defaults, and the statistics and agent tags it
    // saw are dropped.
    if (runContext_ && runContext_->settings) {
        runContext_->settings->Reset(tsid::mc_can_manage_name);
        runContext_->settings->Reset(tsid::mc_restricted_access);
    }
    // The user's schedule was made under the old console; the first console
    // finds none of its own. The configuration's limits are not the old
    // console's and stay.
    BandwidthScheduler* scheduler = hadConsole ? BandwidthScheduler::Get() : nullptr;
    if (scheduler != nullptr) {
        const BandwidthScheduler::Limits configured = BandwidthScheduler::ConfiguredLimits();
        scheduler->DisableRules(BandwidthScheduler::kUser);
        scheduler->SetGlobalDownloadLimit(configured.down, BandwidthScheduler::kUser);
        scheduler->SetGlobalUploadLimit(configured.up, BandwidthScheduler::kUser);
    }
    if (SyncManager::syncManager != nullptr) {
        SyncManager::syncManager->ResetStatistics();
        SyncManager::syncManager->SetAgentTags(AgentTags(), false);
    }
    Disconnect(std::string());
    needsApproval_ = true;
}

bool ManagedClient::SetServerAddress(const std::string& text) {
    const std::string address = NormalizeServerAddress(text);
    if (address.empty()) return false;
    SyncConfig::JQV config;
    config.host = address;
    ApplyServerConfig(config);
    if (state_ == NOT_CONNECTED) {
        context_.EnsureClientToken();
        socket_.Close();
    }
    return true;
}

void ManagedClient::ResetConnectionState() {
    if (WaitForIncomingConnection()) {
        context_.EnsureClientToken();
        return;
    }
    SetState(context_.addresses.GetServerText().empty() ? NOT_CONFIGURED : NOT_CONNECTED, std::string());
}

void ManagedClient::Stop() {
    if (state_ == STOPPED) return;
    SetState(STOPPED, std::string());
    socket_.Close();
    offeredTunnel_.reset();
    if (eventHandler_) eventHandler_->CloseConnection();
}

void ManagedClient::Resume() {
    if (state_ != STOPPED) return;
    ResetConnectionState();
    if (state_ == NOT_CONFIGURED || state_ == DECLINED || state_ == STOPPED || !NetworkRunning()) return;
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
                if (ConsoleTimers::PingDue(Now(), socket->GetLastSendTime(), pingInterval_)) SendPing();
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
    socket_.StartAttempts(BuildConsoleTargets(addresses, socket_.attempts, ConfigAddress(),
                                              ServiceConfigAddresses(context_.serviceConfig.get())));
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
    std::shared_ptr<const std::vector<std::string>> hosts = trustedHostNames_.Get(hostText);
    // Without a pin: the local configuration's switch, else a first contact
    // whose certificate is logged so that approval can pin it.
    TlsCertCheck mode = TlsCertCheck::kVerify;
    if (fingerprint == nullptr) mode = disabled ? TlsCertCheck::kDisabled : TlsCertCheck::kFirstContact;
    return std::make_unique<FingerprintCheckTLSEncryptHandler>(fingerprint, std::move(hosts), caPath, mode,
                                                               context_.addresses.serverAddress.GetHost());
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
    context_.OnConnectionEstablished(remote, socket->GetTransport());
    LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: established outbound connection [%p] - local: %A, remote: %A",
                   LogPrefixState(), static_cast<long long>(context_.policyId), static_cast<void*>(socket), &local,
                   &remote);
    if (IsPendingApproval()) {
        SetState(PENDING_APPROVAL, std::string());
    } else if (IsRelayServerMode() && SyncManager::syncManager != nullptr) {
        // The context took the console's address: keep it.
        SyncManager::syncManager->GetStateFile().RequestStateSave();
    }
    if (socket_.IsConnected()) {
        context_.lastSeen = static_cast<uint64_t>(WallSeconds());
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
    // A tunnel refused earlier gets its next chance once a second.
    if (offeredTunnel_) ConnectVia(std::move(offeredTunnel_));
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
            context_.lastSeen = static_cast<uint64_t>(WallSeconds());
            status_->Tick();
            realtime_->Tick();
            break;
        default:
            break;
    }
    confirmations_.Expire(now);
    if (eventsArchive_) eventsArchive_->RemoveExpired();
    jobs_->PruneReportedFailures();
    // A policy that did not succeed goes again until it does or a newer one
    // comes.
    if (!context_.policy.GetDictMap().empty() &&
        PolicyApplication::ReapplyDue(now, policyReceivedTime_, context_.policy.GetInt64("id", -1), context_.policyId))
        ReapplyPolicy();
    if (now - lastStateDumpTime_ > kStateDumpSeconds && IsLogMaskEnabled(kJqvLog)) {
        const std::string policy = MaskingJsonWriter::MaskedJson(context_.policy);
        LogPrintMasked(kJqvLog, "JQV[%p]: Latest policy: %s", static_cast<void*>(this), policy.c_str());
        const std::string status = MaskingJsonWriter::MaskedJson(context_.lastStatus);
        LogPrintMasked(kJqvLog, "JQV[%p]: Status message: %s", static_cast<void*>(this), status.c_str());
        const std::string resources = MaskingJsonWriter::MaskedJson(context_.lastResources);
        LogPrintMasked(kJqvLog, "JQV[%p]: Resources message: %s", static_cast<void*>(this), resources.c_str());
        lastStateDumpTime_ = now;
    }
    SweepCustomPathCache(now);
}

void ManagedClient::SweepCustomPathCache(int64_t now) {
    if (context_.lastCustomPathSweep != 0 && now - context_.lastCustomPathSweep < kCustomPathSweepSeconds) return;
    context_.lastCustomPathSweep = now;
    const int64_t ttl = runContext_ && runContext_->settings
                            ? runContext_->settings->Get<int>(tsid::mc_custom_path_cache_ttl)
                            : kDefaultCustomPathCacheTtl;
    folders_->SweepCustomPaths(ttl);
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
    if (!ConsoleSendAllowed(state_, IsPendingApproval(), message.GetString("m"))) return {};
    const std::string id = confirm ? confirmations_.NextId() : std::string();
    ConsoleFrame::Written written = ConsoleFrame::WriteMessage(
        std::move(message), ConsoleTimestamp(), id,
        [socket](uint64_t n) { return socket->AllocPacketWithHeader(n, MaskingJsonWriter::kHeaderRoom); });
    const std::string_view shown = written.LogText();
    LogPrintMasked(kJqvLog, "JQV[%p]: sending message: %.*s", static_cast<void*>(this), static_cast<int>(shown.size()),
                   shown.data());
    socket->SendPacket(std::move(written.text));
    return id;
}

std::string ManagedClient::SendSerializedMessage(ByteVector&& json, bool confirm) {
    if (state_ == NOT_CONFIGURED || state_ == DECLINED || state_ == STOPPED || !NetworkRunning()) return {};
    if (state_ == NOT_CONNECTED || (state_ != CONNECTING && !socket_.IsConnected()))
        if (!StartConnecting()) return {};
    SyncMessageSocket* socket = socket_.Current();
    if (socket == nullptr) return {};
    std::string id = confirm ? confirmations_.NextId() : std::string();
    Memory::ArenaSpan text = ConsoleFrame::AppendEnvelope(
        std::move(json), ConsoleTimestamp(), id,
        [socket](uint64_t n) { return socket->AllocPacketWithHeader(n, MaskingJsonWriter::kHeaderRoom); });
    if (text.length == 0) return {};
    socket->SendPacket(std::move(text));
    return id;
}

void ManagedClient::SendWithConfirmation(ByteVector&& json, ConsoleConfirmations::OnConfirmed onConfirmed,
                                         ConsoleConfirmations::OnFailed onFailed) {
    const std::string id = SendSerializedMessage(std::move(json), true);
    if (!onConfirmed && !onFailed) return;
    confirmations_.Register(id, Now(), std::move(onConfirmed), std::move(onFailed));
}

std::function<void(ByteVector&&, ConsoleConfirmations::OnConfirmed, ConsoleConfirmations::OnFailed)>
ManagedClient::GetEventsSenderFunc() {
    return [weak = weak_from_this()](ByteVector&& json, ConsoleConfirmations::OnConfirmed onConfirmed,
                                     ConsoleConfirmations::OnFailed onFailed) {
        if (std::shared_ptr<ManagedClient> client = weak.lock())
            client->SendWithConfirmation(std::move(json), std::move(onConfirmed), std::move(onFailed));
    };
}

// ---- receiving

void ManagedClient::ProcessMessage(const uint8_t* bytes, size_t length) {
    const long long policyId = static_cast<long long>(context_.policyId);
    ConsoleIncoming incoming = ParseConsoleMessage(bytes, length);
    if (incoming.status == ConsoleIncoming::Status::kNotJson) {
        if (!incoming.partialJson.empty()) {
            LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: failed to parse JSON message: %s, partial content: %s",
                           LogPrefixState(), policyId, incoming.reason.c_str(), incoming.partialJson.c_str());
            if (incoming.type == "policy") AddCoreError(SE_POLICY_JSON_ERROR);
        } else {
            LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: failed to parse JSON message: %s", LogPrefixState(), policyId,
                           incoming.reason.c_str());
        }
        return;
    }
    if (incoming.status == ConsoleIncoming::Status::kInvalid) {
        ReportAssertFailure(QS_ASSERT_SOURCE("jqv/ManagementClient"), __LINE__, kAssertCode);
        LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: received invalid message", LogPrefixState(), policyId);
        return;
    }
    if (SyncManager::syncManager != nullptr && SyncManager::syncManager->IsShutdownStarted()) {
        LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: skip received data message after SyncManager::Shutdown()",
                       LogPrefixState(), policyId);
        return;
    }
    // Policies carry keys and tokens: their texts are wiped once handled.
    const Secrets::BencodedDictWipe held(std::move(incoming.message));
    const BencodedDict& message = held.Get();
    // The masked text of a large policy costs as much as its parse: only
    // when the line is written.
    if (IsLogMaskEnabled(kJqvLog)) {
        const bool request = incoming.kind == ConsoleMessageKind::kAction ||
                             incoming.kind == ConsoleMessageKind::kActionCancel ||
                             incoming.kind == ConsoleMessageKind::kQuorbelCpu;
        const std::string shown = MaskingJsonWriter::MaskedJson(
            message, request ? &ConsoleRequestLogKeys : &MaskingJsonWriter::ReceivedMessageKeys, length);
        LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: received \"%s\" message: %s", LogPrefixState(), policyId,
                       incoming.type.c_str(), shown.c_str());
    }
    // Before a console is pinned only these pass (and a bootstrap agent's
    // first policy, which pins it).
    const ConsoleMessageKind kind = incoming.kind;
    const bool bootstrap = config_ && !config_->bootstrap_token.View().empty();
    if (context_.serverFingerprint == nullptr && kind != ConsoleMessageKind::kStatus &&
        kind != ConsoleMessageKind::kConfirm && kind != ConsoleMessageKind::kPing &&
        !(kind == ConsoleMessageKind::kPolicy && bootstrap)) {
        LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: \"%s\" dropped: the console is not pinned yet", LogPrefixState(),
                       policyId, incoming.type.c_str());
        return;
    }
    switch (kind) {
        case ConsoleMessageKind::kPolicy:
            ProcessPolicy(message);
            break;
        case ConsoleMessageKind::kStatus:
            if (!ProcessStatus(message)) {
                SetState(NOT_CONNECTED, std::string());
                socket_.Close();
                if (IsRelayServerMode() || connectCount_ <= 2) CheckConnection(true);
            }
            break;
        case ConsoleMessageKind::kPing:
            LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: Received ping message", LogPrefixState(), policyId);
            break;
        case ConsoleMessageKind::kConfirm:
            confirmations_.Confirm(message);
            break;
        case ConsoleMessageKind::kEvent:
            consoleEvents_->Process(message);
            break;
        case ConsoleMessageKind::kAction:
            if (actions_) actions_->OnAction(message);
            break;
        case ConsoleMessageKind::kActionCancel:
            if (actions_) SendMessage(actions_->OnActionCancel(message), false);
            break;
        case ConsoleMessageKind::kQuorbelCpu:
            QuorbelCpu::IRequestDispatcher::Instance()->ProcessRequest(message);
            break;
        default:
            LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: unsupported \"%s\" message type", LogPrefixState(), policyId,
                           incoming.type.c_str());
            break;
    }
}

void ManagedClient::ProcessPolicy(const BencodedDict& policy) {
    RemoveCoreError(SE_POLICY_JSON_ERROR);
    if (HasCoreError(SE_SETTINGS_NO_ACCESS)) return;
    // A bootstrap agent pins the console that brings its first policy.
    if (context_.serverFingerprint == nullptr && !TakeServerFingerprint()) {
        LogPrintMasked(kJqvAuthLog, "JQV[%p]: Auth failed: can't get server fingerprint", static_cast<void*>(this));
        return;
    }
    needsApproval_ = false;
    BencodedDict prepared = policy;
    PreparePolicy(prepared, this);
    ApplyPolicy(prepared);
    ForgetAppliedWebUiPassword(prepared);
    // Kept whatever the result: a failed policy is tried again.
    context_.policy = std::move(prepared);
    SetState(CONNECTED, std::string());
    status_->SendStatus(true, nullptr);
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
    // A recovery target that connects means the configured addresses are
    // wrong; counting goes on until a regular target succeeds again.
    if (entry.recovery) {
        AddCoreError(SE_MANAGEMENT_SERVER_BAD_ADDRESS);
    } else {
        attempts = 0;
        RemoveCoreError(SE_MANAGEMENT_SERVER_BAD_ADDRESS);
    }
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
    // The relay server lets relayed connections to the console through
    // once the console connection is the agent's own.
    if (owner_.IsRelayServerMode())
        if (std::shared_ptr<RelayServer::Server> server = Net::GetProxyServer())
            if (server->socks()) server->socks()->OnMcConnectionValidated();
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

// ---- events connections

std::shared_ptr<HttpClientConnection> ManagedClient::OpenEventsConnection(
    HttpRequest&& request, std::function<void(HttpClientConnection&)> callback, const std::string& target) {
    std::shared_ptr<TransferSettings> settings = runContext_ ? runContext_->settings : nullptr;
    if (settings && !settings->Get<bool>(tsid::events_connection_use_mc))
        return HttpClientConnection::SendRequest(std::move(request), std::move(callback), false);
    if (IsRelayServerMode()) {
        // The console reaches this agent only through its SOCKS tunnels: the
        // stream waits on one (or for one) in the relay server.
        std::shared_ptr<RelayServer::Server> server = Net::GetProxyServer();
        if (!server || !server->socks()) return nullptr;
        ConnectionPool* pool = server->GetMainPool();
        if (pool == nullptr || pool->paused()) return nullptr;
        auto* lower = new EncryptHandlerPipe(pool, settings, CreateEncryptHandler());
        std::shared_ptr<HttpClientConnection> connection =
            StackEventsConnection(std::move(request), std::move(callback), target, lower, settings);
        LogPrintMasked(kJqvLog, "JQV[%p]: events connection via the relay server's console tunnel",
                       static_cast<void*>(this));
        // Held through the attach by the top of the stack, which owns the
        // pipes below it.
        server->socks()->AttachToSocksConnection(std::shared_ptr<DataPipe>(connection, lower), SockAddr::FromIPv4(0, 0));
        StartEventsConnection(connection);
        return connection;
    }
    const std::optional<Socket::Entry>& current = socket_.CurrentEntry();
    if (!current) return nullptr;
    ServiceConnectRequest connect(settings, Net::GetServiceLinks(), current->address, current->transport,
                                  ServiceRouteDetails{PeerID::CreateMCPeerID(), 0, 0, 0});
    if (current->transport != PROXY && current->transport != PROXY_UTP3) {
        connect.directAddress = current->address;
        connect.pool = &Net::GetServicePool();
    }
    connect.handler = CreateEncryptHandler();
    EncryptHandlerPipe* lower = CreateServiceConnection(connect);
    if (lower == nullptr) return nullptr;
    ConnectionPool* pool = lower->owner();
    if (pool == nullptr || pool->paused()) {
        DataPipe::Delete(lower);
        return nullptr;
    }
    std::shared_ptr<HttpClientConnection> connection =
        StackEventsConnection(std::move(request), std::move(callback), target, lower, settings);
    LogPrintMasked(kJqvLog, "JQV[%p]: events connection to %s/%s", static_cast<void*>(this),
                   current->address.GetText().c_str(), TransportName(current->transport));
    StartEventsConnection(connection);
    return connection;
}

// HTTP over [HTTPS over] the events socket over lower, on lower's pool.
std::shared_ptr<HttpClientConnection> ManagedClient::StackEventsConnection(
    HttpRequest&& request, std::function<void(HttpClientConnection&)> callback, const std::string& target,
    DataPipe* lower, const std::shared_ptr<TransferSettings>& settings) {
    ConnectionPool* pool = lower->owner();
    const PeerID peer = SyncManager::syncManager != nullptr ? SyncManager::syncManager->GetStateFile().GetPeerId()
                                                            : PeerID();
    auto* events = new EventsSocket(pool, target, peer);
    events->BindWithNextMT(lower);
    std::shared_ptr<HttpClientConnection> connection =
        HttpClientConnection::MakeShared(new HttpClientConnection(pool, false));
    DataPipe* below = events;
    if (request.url.IsSecure()) {
        auto* https = new EncryptHandlerPipe(pool, settings, connection->MakeHttpsHandler(request.url.GetHost()));
        https->BindWithNextMT(events);
        below = https;
    }
    connection->BindWithNextMT(below);
    connection->SendRequestWhenConnected(std::move(request), std::move(callback));
    return connection;
}

void ManagedClient::StartEventsConnection(const std::shared_ptr<HttpClientConnection>& connection) {
    HttpClientConnection* top = connection.get();
    top->RunOnNetworkThread([top, alive = std::weak_ptr<HttpClientConnection>(connection)] {
        if (!alive.expired()) top->StackInitialized();
    });
}

// ---- relay-server mode

void ManagedClient::ConnectVia(std::unique_ptr<RelayServer::SocksConnection, DataPipeDeleter> tunnel) {
    if (!tunnel || state_ == STOPPED || tunnel->state() >= DataPipe::kError) return;
    if (state_ != WAITING_FOR_INCOMING_CONNECTION || socket_.IsConnected()) {
        // Not now: kept for the next tick rather than posted back at once,
        // which would spin the core thread while a connection stands.
        offeredTunnel_ = std::move(tunnel);
        return;
    }
    const SockAddr source = tunnel->SourceAddress();
    LogPrintMasked(kJqvLog, "JQV[%s][%Ld]: creating new connection to %a via socks tunnel %p", LogPrefixState(),
                   static_cast<long long>(context_.policyId), &source, static_cast<void*>(tunnel.get()));
    SetState(CONNECTING, std::string());
    ++connectCount_;
    socket_.ConnectVia(std::move(tunnel));
}

void ManagedClient::Socket::ConnectVia(std::unique_ptr<RelayServer::SocksConnection, DataPipeDeleter> tunnel) {
    Close();
    ConnectionPool* pool = tunnel->owner();
    if (pool == nullptr || pool->paused()) return;
    auto* encrypt = new EncryptHandlerPipe(pool, owner_.runContext_ ? owner_.runContext_->settings : nullptr,
                                           owner_.CreateEncryptHandler());
    auto* socket = new SyncMessageSocket(pool, this, timeout_);
    socket->BindWithNextMT(encrypt);
    std::shared_ptr<DataPipe> pipe = DataPipe::MakeShared(socket);
    pending_.push_back(Entry{pipe, socket, ConfigAddress(tunnel->SourceAddress()), PROXY, false});
    LogPrintMasked(kJqvLog, "JQV[%p]: ConnectVia tunnel=%p direct=%p", static_cast<void*>(&owner_),
                   static_cast<void*>(tunnel.get()), static_cast<void*>(socket));
    // The chain owns the tunnel from here on.
    RelayServer::SocksConnection* below = tunnel.release();
    socket->RunOnNetworkThread([socket, encrypt, below, alive = std::weak_ptr<DataPipe>(pipe)] {
        if (alive.expired()) {
            below->DeletePipePtr();
            return;
        }
        below->Attach(encrypt);
        socket->StackInitialized();
    });
}

// ---- cluster roles

void ManagedClient::OnClusterChange(const std::shared_ptr<Scaleout::ClusterT<BaseTransfer>>& cluster) {
    if (state_ == NOT_CONFIGURED || !cluster) return;
    status_->MarkClusterChanged(cluster);
    timers_.RequestStatus();
}

// ---- install

namespace ManagementClient {

void Install(ManagedClient::Clock clock) {
    SetConsoleClientMaker([clock](const std::shared_ptr<RunContext>& context) -> std::shared_ptr<ConsoleClient> {
        return std::make_shared<ManagedClient>(context, clock);
    });
    // Only a managed agent's clusters count the console as a voter: an
    // unmanaged one's witness would never answer and raise the quorum.
    Scaleout::SetClusterWitnessProvider([](const Scaleout::ClusterID& id) -> std::shared_ptr<Scaleout::ElectionWitness> {
        const SyncManager* core = SyncManager::syncManager;
        if (core == nullptr || core->GetConsoleClient() == nullptr) return nullptr;
        return McWitness::Get(id);
    });
    Scaleout::ClusterT<BaseTransfer>::SetChangeListener(
        [](const std::shared_ptr<Scaleout::ClusterT<BaseTransfer>>& cluster) {
            SyncManager* core = SyncManager::syncManager;
            auto* client = core != nullptr ? dynamic_cast<ManagedClient*>(core->GetConsoleClient()) : nullptr;
            if (client != nullptr) client->OnClusterChange(cluster);
        });
}

void Uninstall() {
    Scaleout::ClusterT<BaseTransfer>::SetChangeListener({});
    Scaleout::SetClusterWitnessProvider({});
    SetConsoleClientMaker({});
}

}  // namespace ManagementClient
