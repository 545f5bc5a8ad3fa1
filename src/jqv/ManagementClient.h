#pragma once
// ManagedClient: the agent's side of the management console. It keeps one
// TLS connection to the console (direct or through a relay), introduces the
// agent with a hello, follows the console's verdict, pins the console's
// certificate fingerprint and routes the console's messages.
//
// Threads: everything runs on the core thread ("mt"); the connection's pipes
// run on their pools' network threads and call back on the core thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/links/ConsoleClientLink.h"
#include "core/state/config/SyncConfig.h"
#include "events/SyncCoreListener.h"
#include "crypto/Secrets.h"
#include "jqv/ConnectivitySettings.h"
#include "jqv/ConsoleMessages.h"
#include "jqv/ConsoleTargets.h"
#include "jqv/ManagedClientContext.h"
#include "jqv/ManagementClientTimers.h"
#include "jqv/PolicyJobs.h"
#include "jqv/quorbel-cpu/QuorbelCpuRequest.h"
#include "net/RelaySocks.h"
#include "net/SyncPacket.h"
#include "util/bencode/BencTree.h"
#include "util/net/ConfigAddress.h"
#include "util/net/Transport.h"

class ByteVector;
class FolderKey;
class HttpClientConnection;
class HttpRequest;
class HistoryReporter;
class DataPipe;
class EncryptHandler;
class TransferEventsArchiveController;
struct DataPipeError;
struct RunContext;

class ConsoleEvents;
class CoreEventForwarder;
class MCActionsHandler;
class MCEventHandler;
class PolicyFolders;
class PolicyStartIds;
class RealtimeSessions;
class StatusReporter;
namespace PolicyApplication {
class DeferredReport;
}
namespace Scaleout {
template <class BaseTransfer>
class ClusterT;
}
class PolicyTransferJobs;

class ManagedClient final : public ConsoleClient,
                            public SyncCoreListener,
                            public PolicyJobHost,
                            public RelayServer::ManagedClientLink,
                            public QuorbelCpu::IServerMsgCallback,
                            public std::enable_shared_from_this<ManagedClient> {
public:
    using Context = ManagedClientContext;

    using State = ManagedClientState;
    using enum ManagedClientState;
    static const char* GetStateName(int state);
    static const char* GetStateName(State state) { return GetStateName(static_cast<int>(state)); }

    using ConnectTarget = ConsoleTarget;

    // The console connection: the attempts under way and the one current.
    class Socket final : public SyncMessageSocket::Listener {
    public:
        struct Entry {
            std::shared_ptr<DataPipe> pipe;
            SyncMessageSocket* socket = nullptr;
            ConfigAddress address;
            TRANSPORT transport = TCP;
            bool recovery = false;
        };

        Socket(ManagedClient& owner, int64_t timeout) : owner_(owner), timeout_(timeout) {}
        ~Socket();

        void StartAttempt(const ConnectTarget& target);
        bool StartAttempts(const std::vector<ConnectTarget>& targets);
        // Relay-server mode: the console connection over the tunnel.
        void ConnectVia(std::unique_ptr<RelayServer::SocksConnection, DataPipeDeleter> tunnel);
        void Close();
        // The inactivity time-out of the current connection, changed on its
        // network thread.
        void SetTimeout(int64_t seconds);
        bool IsConnected() const { return current_.has_value(); }
        SyncMessageSocket* Current() const { return current_ ? current_->socket : nullptr; }
        const std::optional<Entry>& CurrentEntry() const { return current_; }
        size_t PendingCount() const { return pending_.size(); }
        uint32_t attempts = 0;

        void OnSocketConnected(SyncMessageSocket* socket) override;
        void OnSocketPacket(SyncMessageSocket* socket, ByteVectorArenaAdapter&& payload) override;
        void OnSocketClosed(SyncMessageSocket* socket, const DataPipeError& error) override;

    private:
        bool Accept(Entry&& entry);

        ManagedClient& owner_;
        int64_t timeout_;
        std::optional<Entry> current_;
        std::vector<Entry> pending_;
    };

    // Steady coarse seconds; tests give their own.
    using Clock = std::function<int64_t()>;

    explicit ManagedClient(std::shared_ptr<RunContext> runContext, Clock clock = {});
    ~ManagedClient() override;
    ManagedClient(const ManagedClient&) = delete;
    ManagedClient& operator=(const ManagedClient&) = delete;

    // ---- ConsoleClient
    void Load(const BencEntity* value) override;
    bool Write(BencodeWriter& out, const char* key) override;
    void Start(std::shared_ptr<const SyncConfig::JQV> config) override;
    void Stop() override;
    void Resume() override;
    bool SaveEventsForShutdown() override;
    void Shutdown() override;
    int32_t GetConnectionState() const override { return static_cast<int32_t>(state_); }

    // With the saved "JQV" entry (null: none).
    void Init(const BencodedDict* saved, std::shared_ptr<const SyncConfig::JQV> config);
    // The configured console: a changed address forgets the old console.
    void ApplyServerConfig(const SyncConfig::JQV& config);
    // A console address given by the user (local API, web UI); the stored
    // configuration stays. False when the text names no address.
    bool SetServerAddress(const std::string& text);
    void ResetConnectionState();

    State GetState() const { return state_; }
    const std::string& GetStateMessage() const { return stateMessage_; }
    void SetState(State state, const std::string& message);
    bool IsPendingApproval() const;
    bool IsRelayServerMode() const;
    void CheckConnection(bool force);
    bool EnsureConnected();
    void Disconnect(const std::string& message);
    bool StartConnecting();
    bool WaitForIncomingConnection();

    // Sending: the confirmation id, empty when none was asked for or nothing
    // was sent.
    std::string SendMessage(BencodedDict&& message, bool confirm);
    // A complete JSON object written by its sender; no type gate, no log.
    std::string SendSerializedMessage(ByteVector&& json, bool confirm);
    void SendWithConfirmation(ByteVector&& json, ConsoleConfirmations::OnConfirmed onConfirmed,
                              ConsoleConfirmations::OnFailed onFailed);
    // SendWithConfirmation through a weak reference: once the client is
    // gone, a call does nothing and neither callback runs.
    std::function<void(ByteVector&&, ConsoleConfirmations::OnConfirmed, ConsoleConfirmations::OnFailed)>
    GetEventsSenderFunc();
    // An HTTP request through the console: on a new connection along the
    // console connection's route, announced with target by a "fwdToEvents"
    // frame; in relay-server mode on a console SOCKS tunnel (waiting for one
    // when none is free); with events_connection_use_mc off, an ordinary
    // connection. Null without a route or a connection. Core thread.
    std::shared_ptr<HttpClientConnection> OpenEventsConnection(HttpRequest&& request,
                                                               std::function<void(HttpClientConnection&)> callback,
                                                               const std::string& target);
    // The console event queue, made at Init (null before).
    MCEventHandler* GetEventHandler() const { return eventHandler_.get(); }
    size_t WaitingConfirmations() const { return confirmations_.size(); }
    void SendPing();
    void SendHello();
    void ProcessMessage(const uint8_t* bytes, size_t length);

    // Hello and verdicts.
    bool ProcessStatus(const BencodedDict& message);
    bool ProcessAuthStatus(const BencodedDict& message);
    bool TakeServerFingerprint();
    bool NeedsApproval() const { return needsApproval_; }
    const Context& GetContext() const { return context_; }
    Context& GetContext() { return context_; }
    uint64_t GetConnectCount() const { return connectCount_; }
    int32_t GetAuthErrorCode() const { return authErrorCode_; }
    Socket& GetSocket() { return socket_; }
    const ConsoleTimers& GetTimers() const { return timers_; }

    // The encrypt handler of one attempt.
    std::unique_ptr<EncryptHandler> CreateEncryptHandler();

    // Relay-server mode: the console's tunnel into this agent's relay server.
    void ConnectVia(std::unique_ptr<RelayServer::SocksConnection, DataPipeDeleter> tunnel) override;

    // ---- Policy: every step of a policy, in a fixed order, each one's
    // status ORed; true when the combined status has the applied bit.
    // Without withTags the "tags" step is left out.
    bool ApplyPolicy(const BencodedDict& policy, bool withTags = true);
    // The stored policy again, without its "tags"; false when none is stored.
    bool ReapplyPolicy();
    // The job list of "folders": extra transfers removed or expired, then
    // the jobs in "jid" order through the job list.
    PolicyStatus ApplyFolders(const BencodedDict& folders, const BencodedDict* scripts, int64_t ts);
    PolicyStatus ApplySharesList(const std::vector<const BencodedDict*>& list, const BencodedDict* scripts,
                                 int64_t ts);
    // The "Apply policy" history event; the applied id moves only on success.
    void ReportPolicyApplied(int64_t id, PolicyStatus status);
    PolicyJobs& GetJobs() { return *jobs_; }
    // The console's clock at the last applied policy, and the steady second
    // it was taken.
    int64_t GetConsoleTs() const { return consoleTs_; }
    int64_t GetConsoleTsTime() const { return consoleTsTime_; }

    // ---- Connectivity settings: events servers, ping interval, and the
    // trackers, relays and push proxies installed as the default folder
    // configuration. 8 when host names are being resolved: the join then
    // reports the policy once the lookup has finished.
    using ServiceAddressMap = Connectivity::ServiceAddressMap;
    using ServicesApplier = std::function<PolicyStatus(int32_t error, const ServiceAddressMap& services)>;
    PolicyStatus ProcessConnectivitySettings(const BencodedDict& settings, int64_t id,
                                             std::shared_ptr<PolicyApplication::DeferredReport> join);
    // Resolves the host names of serviceAddresses_ and calls apply; its
    // result when it could call it at once, else none.
    std::optional<PolicyStatus> UpdateServicesAddresses(ServicesApplier apply);
    // 4 when the default configuration changed while CONNECTED, else 2.
    PolicyStatus ApplyConnectivitySettings(const ServiceAddressMap& services);
    void ApplyEventsServers(const std::vector<std::string>& servers);
    std::string ExpandManagementHost(const std::string& text) const;
    // The console address tried first, as text.
    std::string GetServerAddressText() const;
    const ServiceAddressMap& GetServiceAddresses() const { return serviceAddresses_; }
    uint32_t GetPingInterval() const { return pingInterval_; }

    // ---- Cluster election witness (McWitness.cpp)
    // "electClusterLeader" for a cluster's term; dropped unless CONNECTED.
    void SendElectClusterLeader(const std::string& clusterId, uint32_t elv, uint64_t clv, uint32_t lifetime);
    // The console's clock as estimated here: the last applied policy's "ts"
    // plus the seconds since it was applied; the wall clock before any.
    int64_t GetConsoleTime() const;
    // The console's "electedClusterLeader" action, for the witness it names.
    void ProcessElectedClusterLeader(const BencodedDict& action);
    // An "ha" cluster's role may have changed (the cluster calls it through
    // the listener Install gives it): unless NOT_CONFIGURED the cluster is
    // kept weakly for the next status report, which is made due. Outside
    // CONNECTED it waits there.
    void OnClusterChange(const std::shared_ptr<Scaleout::ClusterT<BaseTransfer>>& cluster);

    // ---- Remote functions: a reply to the console, and the folder of a
    // "workflowTransfer" entry applied as a "sync" entry.
    void SendServerMessage(BencodedDict&& reply) override;
    BaseTransfer* CreateSyncTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& policy) override;

    // ---- PolicyJobHost
    const char* JobLogState() const override { return LogPrefixState(); }
    int64_t JobLogPolicyId() const override { return context_.policyId; }
    HistoryReporter* JobHistoryReporter() const override;
    int ProcessSyncFolder(const std::shared_ptr<PolicyJobEntry>& entry, int folderClass) override;
    int ProcessTransferJob(const std::shared_ptr<PolicyJobEntry>& entry, const BencodedDict* scripts) override;
    int ProcessWorkflowJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& job) override;
    bool ApplyWorkflowTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& job) override;
    // A job's error or custom status goes to the console at once.
    void ReportJobError(const std::shared_ptr<FolderKey>& key, SYNC_ERROR code, const std::string& text) override;
    void ReportJobStatus(const std::shared_ptr<FolderKey>& key, const std::string& status) override;

    // ---- SyncCoreListener
    void OnSecondsTick(int64_t wallSeconds) override;
    // At most hourly: the remembered user paths are refreshed and aged out.
    void SweepCustomPathCache(int64_t now);

    // ---- Connection events (from Socket)
    void OnConnectionEstablished(SyncMessageSocket* socket);
    void OnDisconnected(const DataPipeError& error);

private:
    // The events connection's stack above lower, and its start on lower's
    // network thread.
    std::shared_ptr<HttpClientConnection> StackEventsConnection(HttpRequest&& request,
                                                                std::function<void(HttpClientConnection&)> callback,
                                                                const std::string& target, DataPipe* lower,
                                                                const std::shared_ptr<TransferSettings>& settings);
    static void StartEventsConnection(const std::shared_ptr<HttpClientConnection>& connection);
    // The handler of "action" and "action_cancel", made at Init with its
    // one-thread action pool (ManagementClientActions.cpp).
    void CreateActionsHandler();
    void OnAuthApproved();
    void OnAuthPending(const BencodedDict& message);
    void OnAuthDeclined(const BencodedDict& message);
    void OnAuthError(const BencodedDict& message);
    void AddAgentPreferences(BencodedDict& block) const;
    bool NetworkRunning() const;
    int64_t Now() const;
    void FailPendingConfirmations();
    const char* LogPrefixState() const { return GetStateName(static_cast<int>(state_)); }
    void ProcessPolicy(const BencodedDict& policy);
    // One job of the list: its folder key and type to the collector; 1 when
    // its key cannot be made.
    using JobCollector = std::function<int(const std::string& type, std::shared_ptr<FolderKey> key)>;
    int AddPolicyJob(const BencodedDict& item, const JobCollector& collector, int64_t ts);
    PolicyStatus ApplyAdvancedSettingsStep(const BencodedDict& settings);
    PolicyStatus ApplyTagsStep(const BencodedList& tags);
    // The report triggers' intervals from the settings.
    void UpdateReportIntervals();
    void UpdateTagMacrosStep();
    void RemoveExtraTransfers(const PolicyJobIds& ids, bool deleteFiles);

    std::shared_ptr<RunContext> runContext_;
    Clock clock_;
    State state_ = NOT_CONFIGURED;
    std::string stateMessage_;
    Socket socket_;
    // The console event queue; the status reporter reads it.
    std::shared_ptr<MCEventHandler> eventHandler_;
    std::shared_ptr<const SyncConfig::JQV> config_;
    int32_t authErrorCode_ = 0;
    int64_t lastStateDumpTime_ = 0;
    Context context_;
    uint64_t connectCount_ = 0;
    ConsoleTimers timers_;
    std::shared_ptr<TransferEventsArchiveController> eventsArchive_;
    bool needsApproval_ = false;
    bool listening_ = false;
    // The saved "JQV" entry until Init takes it.
    BencodedDict saved_;
    bool savedPresent_ = false;
    TrustedHostNames trustedHostNames_;
    // The core state's change signal (0: not connected).
    uint64_t coreStateSlot_ = 0;
    ConsoleConfirmations confirmations_;
    // A console tunnel offered while it could not be taken; offered again
    // at the next tick.
    std::unique_ptr<RelayServer::SocksConnection, DataPipeDeleter> offeredTunnel_;
    // The console's job list and the start ids of its transfers.
    std::unique_ptr<PolicyJobs> jobs_;
    std::unique_ptr<PolicyStartIds> startIds_;
    std::unique_ptr<PolicyFolders> folders_;
    std::unique_ptr<PolicyTransferJobs> transferJobs_;
    std::unique_ptr<StatusReporter> status_;
    // The console's realtime data sessions, and its "event" messages.
    std::unique_ptr<RealtimeSessions> realtime_;
    std::shared_ptr<ConsoleEvents> consoleEvents_;
    // Core and folder events marked for the reports; joins the core's
    // listeners at Init.
    std::unique_ptr<CoreEventForwarder> forwarder_;
    std::shared_ptr<MCActionsHandler> actions_;
    int64_t consoleTs_ = 0;
    int64_t consoleTsTime_ = 0;
    // Steady second of the last application.
    int64_t policyReceivedTime_ = 0;
    uint32_t pingInterval_ = Connectivity::kDefaultPingInterval;
    ServiceAddressMap serviceAddresses_;
};

namespace ManagementClient {
// Hands the core its maker of the management client; the client's steady
// seconds come from clock (empty: the core's cached clock; tests give their
// own).
void Install(ManagedClient::Clock clock = {});
void Uninstall();
}  // namespace ManagementClient
